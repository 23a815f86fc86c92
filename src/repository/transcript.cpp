#define MOVUNA_TRANSCRIPT_INTERNAL
#include "repository/transcript_p.hpp"
#include "repository/write_capture.hpp"

namespace repository::transcript
{

namespace
{
// Resolving a folder costs a lookup per path component; most records of a save share a few folders, so
// a save resolves each folder once.
class FolderResolver
{
  public:
    fs::path file(fs::path const& path)
    {
        auto const name = path.filename();
        if (name.empty() || name == "." || name == "..")
        {
            auto out = resolved(path);
            note(true, path.string(), out);
            return out;
        }
        return folder(path.parent_path()) / name;
    }

    fs::path folder(fs::path const& path)
    {
        auto key = path.string();
        auto it = cache_.find(key);
        if (it == cache_.end())
        {
            it = cache_.emplace(key, resolved(path)).first;
        }
        note(false, std::move(key), it->second);
        return it->second;
    }

    // Every resolution from now on is also noted in `log` (none: not noted).
    void note_to(std::vector<FolderFact>* log) { log_ = log; }

    // Each noted resolution gives the same folder in this pass.
    [[nodiscard]] bool holds(std::shared_ptr<std::vector<FolderFact> const> const& shared)
    {
        // Most records of a library name the same few folders: the same facts as the last ones that
        // held hold again (folders are resolved once a pass; whole paths are resolved each time).
        if (shared != nullptr && shared == last_held_shared_)
        {
            return true;
        }
        static std::vector<FolderFact> const none;
        auto const& facts = shared != nullptr ? *shared : none;
        if (!facts.empty() && facts == last_held_)
        {
            last_held_shared_ = shared;
            return true;
        }
        auto* const log = std::exchange(log_, nullptr);
        bool const same = std::all_of(facts.begin(),
                                      facts.end(),
                                      [this](FolderFact const& fact)
                                      {
                                          if (fact.whole)
                                          {
                                              return resolved(fs::path(fact.key)).native() == fact.resolved;
                                          }
                                          auto const it = cache_.find(fact.key);
                                          return (it != cache_.end() ? it->second : folder(fs::path(fact.key)))
                                                     .native() == fact.resolved;
                                      });
        log_ = log;
        if (same && std::none_of(facts.begin(), facts.end(), [](FolderFact const& fact) { return fact.whole; }))
        {
            last_held_ = facts;
            last_held_shared_ = shared;
        }
        return same;
    }

  private:
    void note(bool whole, std::string key, fs::path const& out)
    {
        if (log_ == nullptr)
        {
            return;
        }
        // A record asks for the same few folders again and again; once is enough to check them.
        bool const known = std::any_of(log_->begin(),
                                       log_->end(),
                                       [&](FolderFact const& fact)
                                       { return !whole && !fact.whole && fact.key == key; });
        if (!known)
        {
            log_->push_back({whole, std::move(key), out.native()});
        }
    }

    string_hash::Map<fs::path> cache_;
    std::vector<FolderFact>* log_ = nullptr;
    std::vector<FolderFact> last_held_; // of folders only
    std::shared_ptr<std::vector<FolderFact> const> last_held_shared_; // the same facts, as last shared
};

[[nodiscard]] fs::path preferred_path_with(FolderResolver& resolver,
                                           fs::path const& root,
                                           state::VideoItem const& record,
                                           std::optional<std::string_view> recorded,
                                           TextKind kind)
{
    // A NUL byte would end the name for the system, which would then write the file before it.
    if (recorded && !state::is_blank(*recorded) && recorded->find('\0') == std::string_view::npos)
    {
        // A path from a library file is trusted only when, resolved, it stays in the material folder.
        auto const path = resolver.file(resolve_stored(root, *recorded));
        if (relink::repository_relative_path(resolver.folder(material_folder(root)), path))
        {
            return path;
        }
    }
    if (record.downloaded_video_path && !state::is_blank(*record.downloaded_video_path))
    {
        auto const video = resolve_stored(root, *record.downloaded_video_path);
        if (lies_inside_root(root, video))
        {
            return kind == TextKind::Ocr ? preferred_ocr_sidecar_path(root, video)
                                         : preferred_transcript_sidecar_path(root, video);
        }
    }
    return working_document_sidecar_dir(root) / (uuid::to_string(record.id) + "." + kind_text(kind) + ".txt");
}

[[nodiscard]] Result<void> persist_text(state::VideoItem& record,
                                        fs::path const& root,
                                        fs::path const& material,
                                        TextSlot const& slot,
                                        Claims& claims,
                                        FolderResolver& resolver,
                                        Trace* trace)
{
    auto const& text = record.*(slot.text);
    if (!text || state::is_blank(*text))
    {
        return {};
    }
    auto const recorded = recorded_path(record, slot);
    auto path = resolver.file(
        preferred_path_with(resolver,
                            root,
                            record,
                            recorded ? std::optional<std::string_view>(*recorded) : std::nullopt,
                            slot.kind));
    // Two videos with one stem in different folders would share "{stem}.txt": the later record takes
    // a name of its own instead of overwriting the other's text; so does a name holding a NUL byte
    // (from the video's own name).
    auto first = path_text(path);
    auto const* const holder = claims.holder(first);
    bool const taken = holder != nullptr && *holder != record.id;
    if (taken || path.native().find('\0') != std::string::npos)
    {
        path = resolver.file(working_document_sidecar_dir(root) /
                             (uuid::to_string(record.id) + "." + kind_text(slot.kind) + ".txt"));
    }
    if (!relink::repository_relative_path(material, resolver.folder(path.parent_path())))
    {
        return make_error(ErrorKind::Invalid, outside_text(slot.label, path));
    }
    auto chosen = path_text(path);
    claims.hold(chosen, record.id);
    if (trace != nullptr)
    {
        trace->claims.push_back({std::move(first), taken, std::move(chosen)});
    }
    auto const hash = working_content_sha256(*text);
    auto const stored = record.custom_field_values.find(slot.hash_key);
    bool const current =
        stored != record.custom_field_values.end() && stored->second == hash && probe_regular(path, trace);
    if (!current)
    {
        mark_opaque(trace);
        if (auto written = verified_write_working_text(root, path, *text, slot.label); !written)
        {
            return written;
        }
    }
    auto const stored_text = path_text(path);
    record.*(slot.path) = stored_text;
    relink::set_video_extra_field(record, slot.path_key, stored_text);
    record.custom_field_values.insert_or_assign(std::string(slot.hash_key), hash);
    return {};
}

[[nodiscard]] WorkingDocumentSidecar document_of(state::VideoItem const& record)
{
    WorkingDocumentSidecar sidecar;
    sidecar.schema_version = 1;
    sidecar.video_id = uuid::to_string(record.id);
    sidecar.updated_at = state::now_text();
    for (auto const& [key, value] : record.custom_field_values)
    {
        if (is_known_document_content_field(key))
        {
            sidecar.custom_field_values.emplace(key, value);
        }
    }
    for (auto const& [key, value] : record.extra_fields)
    {
        if (is_known_document_content_field(key))
        {
            sidecar.extra_fields.emplace(key, value);
        }
    }
    return sidecar;
}

[[nodiscard]] Result<void> persist_document(state::VideoItem& record,
                                            fs::path const& root,
                                            fs::path const& material,
                                            FolderResolver& resolver,
                                            Trace* trace)
{
    auto const sidecar = document_of(record);
    if (sidecar.custom_field_values.empty() && sidecar.extra_fields.empty())
    {
        return {};
    }
    auto const path = working_document_sidecar_path(root, record.id);
    auto hash = working_document_sha256(sidecar);
    if (!hash)
    {
        return std::move(hash).error();
    }
    auto const stored = record.custom_field_values.find(DocumentHashKey);
    bool const current =
        stored != record.custom_field_values.end() && stored->second == *hash && probe_regular(path, trace);
    if (!current)
    {
        mark_opaque(trace);
        if (!relink::repository_relative_path(material, resolver.folder(path.parent_path())))
        {
            return make_error(ErrorKind::Invalid, outside_text("创作文稿", path));
        }
        if (auto written = fs_utils::library_write_text(root, path, working_document_sidecar_text(sidecar));
            !written)
        {
            return make_error(written.error().kind,
                              "保存创作文稿外链文件失败（" + path_text(path) + "）：" +
                                  written.error().message);
        }
        auto back = read_whole_file(path, fs_utils::TextReadCap);
        if (!back)
        {
            return std::move(back).error();
        }
        auto parsed = json::read_text<WorkingDocumentSidecar>(*back);
        if (!parsed)
        {
            return make_error(ErrorKind::Io,
                              "创作文稿外链文件回读校验失败（" + path_text(path) + "）：" +
                                  parsed.error().message);
        }
        auto const back_hash = working_document_sha256(*parsed);
        if (!back_hash || *back_hash != *hash)
        {
            return make_error(ErrorKind::Io, "创作文稿外链文件回读内容不一致：" + path_text(path));
        }
    }
    auto const relative = relink::repository_relative_path(root, path);
    relink::set_video_extra_field(record, DocumentPathKey, relative ? *relative : path_text(path));
    record.custom_field_values.insert_or_assign(std::string(DocumentHashKey), *hash);
    return {};
}

void hydrate_text(state::VideoItem& record, fs::path const& root, TextSlot const& slot)
{
    auto const& text = record.*(slot.text);
    if (text && !state::is_blank(*text))
    {
        return;
    }
    auto const recorded = recorded_path(record, slot);
    if (!recorded || state::is_blank(*recorded))
    {
        return;
    }
    auto const path = resolve_stored(root, *recorded);
    if (!is_plain_file(path))
    {
        return;
    }
    auto content = read_whole_file(path, fs_utils::TextReadCap);
    if (!content || !state::is_valid_utf8(*content) || state::is_blank(*content))
    {
        return;
    }
    auto const stored_text = path_text(path);
    record.custom_field_values.insert_or_assign(std::string(slot.hash_key), working_content_sha256(*content));
    if (slot.kind == TextKind::Ocr)
    {
        record.custom_field_values.insert_or_assign(std::string(OcrSubtitleTextKey), *content);
    }
    record.*(slot.text) = std::move(*content);
    record.*(slot.path) = stored_text;
    relink::set_video_extra_field(record, slot.path_key, stored_text);
}

void hydrate_document(state::VideoItem& record, fs::path const& root)
{
    auto const recorded = relink::video_extra_field(record, DocumentPathKey);
    if (!recorded || state::is_blank(*recorded))
    {
        return;
    }
    // Every save hydrates before it persists: a record whose document already equals what was last
    // written or read would only read the same members back, so its file is not opened again.
    if (auto const stored = record.custom_field_values.find(DocumentHashKey);
        stored != record.custom_field_values.end())
    {
        auto const current = document_of(record);
        if (!current.custom_field_values.empty() || !current.extra_fields.empty())
        {
            if (auto const hash = working_document_sha256(current); hash && *hash == stored->second)
            {
                return;
            }
        }
    }
    auto const path = resolve_stored(root, *recorded);
    std::error_code error;
    if (!fs::is_regular_file(path, error))
    {
        return;
    }
    auto const size = fs::file_size(path, error);
    if (error || size > MaxDocumentSidecarBytes)
    {
        return;
    }
    auto content = read_whole_file(path, fs_utils::TextReadCap);
    if (!content || !state::is_valid_utf8(*content))
    {
        return;
    }
    auto sidecar = json::read_text<WorkingDocumentSidecar>(*content);
    if (!sidecar || (!state::is_blank(sidecar->video_id) && sidecar->video_id != uuid::to_string(record.id)))
    {
        return;
    }
    auto const hash = working_document_sha256(*sidecar);
    for (auto& [key, value] : sidecar->custom_field_values)
    {
        if (is_known_document_content_field(key))
        {
            record.custom_field_values.insert_or_assign(key, std::move(value));
        }
    }
    for (auto& [key, value] : sidecar->extra_fields)
    {
        if (is_known_document_content_field(key))
        {
            record.extra_fields.insert_or_assign(key, std::move(value));
        }
    }
    if (hash)
    {
        record.custom_field_values.insert_or_assign(std::string(DocumentHashKey), *hash);
    }
}

} // namespace

fs::path ocr_sidecar_path(fs::path const& video)
{
    return folder_of(video) / (stem_of(video) + ".ocr.txt");
}

fs::path legacy_transcript_sidecar_path(fs::path const& video)
{
    return folder_of(video) / (stem_of(video) + "-转写.txt");
}

namespace
{

[[nodiscard]] fs::path preferred_in(fs::path const& root, fs::path const& video, std::string_view suffix)
{
    auto const folder = lies_inside_root(root, video) ? material_folder(root) : folder_of(video);
    return folder / (stem_of(video) + std::string(suffix));
}

} // namespace

fs::path preferred_transcript_sidecar_path(fs::path const& root, fs::path const& video)
{
    return preferred_in(root, video, ".txt");
}

fs::path preferred_ocr_sidecar_path(fs::path const& root, fs::path const& video)
{
    return preferred_in(root, video, ".ocr.txt");
}

fs::path preferred_subtitle_sidecar_path(fs::path const& root, fs::path const& video)
{
    return preferred_in(root, video, ".srt");
}

fs::path working_document_sidecar_dir(fs::path const& root)
{
    return material_folder(root) / std::string(DocumentsFolderName);
}

fs::path working_document_sidecar_path(fs::path const& root, uuid::Uuid const& id)
{
    return working_document_sidecar_dir(root) / (uuid::to_string(id) + ".json");
}

bool resolves_inside(fs::path const& folder, fs::path const& path)
{
    auto const base = resolved(folder);
    auto const target = resolved(path);
    return relink::repository_relative_path(base, target).has_value();
}

fs::path preferred_working_text_path(fs::path const& root,
                                     state::VideoItem const& record,
                                     std::optional<std::string_view> recorded,
                                     TextKind kind)
{
    FolderResolver resolver;
    return preferred_path_with(resolver, root, record, recorded, kind);
}

std::string working_content_sha256(std::string_view text)
{
    state::Sha256 hash;
    hash.update(text);
    return hash.hex_digest();
}

Result<std::string> working_document_sha256(WorkingDocumentSidecar const& sidecar)
{
    std::string buffer;
    json::Writer writer(buffer, json::Style::Compact);
    writer.begin_array();
    writer.begin_object();
    for (auto const& [key, value] : sidecar.custom_field_values)
    {
        writer.key(key);
        writer.string(value);
    }
    writer.end_object();
    writer.begin_object();
    for (auto const& [key, value] : sidecar.extra_fields)
    {
        writer.key(key);
        writer.value(value);
    }
    writer.end_object();
    writer.end_array();
    return working_content_sha256(buffer);
}

std::string working_document_sidecar_text(WorkingDocumentSidecar const& sidecar)
{
    return json::to_text(sidecar, json::Style::Pretty);
}

bool is_known_document_content_field(std::string_view key)
{
    return key == hidden_keys::OcrSubtitleText || key == hidden_keys::TranscriptRichHtml || key == hidden_keys::OcrTranscriptRichHtml ||
           key == hidden_keys::AiTranscriptApplyBackup || key == hidden_keys::CreativeTranscriptMarkdown ||
           key.starts_with(hidden_keys::AiTranscriptApplyBackupPrefix) ||
           key.starts_with(hidden_keys::CreativeTranscriptMarkdownPrefix) ||
           key.starts_with(hidden_keys::TranscriptFormatBackupCreativePrefix);
}

Result<void> verified_write_working_text(fs::path const& root,
                                         fs::path const& path,
                                         std::string_view text,
                                         std::string_view label)
{
    auto const shown = path_text(path);
    auto const existing = read_whole_file(path, fs_utils::TextReadCap);
    if (!existing || *existing != text)
    {
        if (auto written = fs_utils::library_write_text(root, path, text); !written)
        {
            return make_error(written.error().kind,
                              "保存" + std::string(label) + "外链文件失败（" + shown + "）：" +
                                  written.error().message);
        }
    }
    auto const back = read_whole_file(path, fs_utils::TextReadCap);
    if (!back)
    {
        return make_error(ErrorKind::Io,
                          "回读" + std::string(label) + "外链文件失败（" + shown + "）：" +
                              back.error().message);
    }
    if (*back != text)
    {
        return make_error(ErrorKind::Io, std::string(label) + "外链文件回读校验失败：" + shown);
    }
    return {};
}


StorageMemo::StorageMemo(std::size_t records_per_thread, std::uint64_t seed)
    : kept_(std::make_unique<Kept>(records_per_thread, seed))
{
}
StorageMemo::~StorageMemo() = default;

std::size_t StorageMemo::last_migrated() const noexcept
{
    return kept_->migrated;
}

bool StorageMemo::last_claimed_all() const noexcept
{
    return kept_->claimed_all;
}

std::size_t StorageMemo::last_persisted() const noexcept
{
    return kept_->persisted;
}

namespace
{

// Replays a kept record of the sidecar pass: its file and folder answers still hold and its texts'
// claims come out as they did; then takes those claims again, as persisting it would.
// `files_held`: whether the files it read are as they were (files_hold of its files).
[[nodiscard]] bool replay_persisted(PersistedRecord const& kept,
                                    uuid::Uuid const& id,
                                    Claims& claims,
                                    FolderResolver& resolver,
                                    bool files_held)
{
    if (!files_held || !resolver.holds(kept.folders))
    {
        return false;
    }
    for (auto const& claim : kept.claims)
    {
        auto const* const holder = claims.holder(claim.first);
        if ((holder != nullptr && *holder != id) != claim.taken)
        {
            return false; // persisting it again takes the same claims before it differs
        }
        claims.hold_kept(claim.chosen, id);
    }
    return true;
}

[[nodiscard]] Result<void> persist_record(state::VideoItem& record,
                                          fs::path const& root,
                                          fs::path const& material,
                                          Claims& claims,
                                          FolderResolver& resolver,
                                          Trace* trace)
{
    resolver.note_to(trace != nullptr ? &trace->folders : nullptr);
    Result<void> done;
    for (auto const* slot : {&SpeechSlot, &OcrSlot})
    {
        if (done = persist_text(record, root, material, *slot, claims, resolver, trace); !done)
        {
            break;
        }
    }
    if (done)
    {
        done = persist_document(record, root, material, resolver, trace);
    }
    resolver.note_to(nullptr);
    return done;
}

// A record persisted on a worker thread before the pass's loop reaches it, on claims and a capture of
// the worker's own (nothing it does reaches the disk). `asked`: the worker came to it (`understood`
// says whether its layout is one the pass persists); `made`: persisted needing no write and without
// error, `record` then the record as persisted when that differs from it, with its prints.
struct PersistedAhead
{
    bool asked = false;
    bool understood = false;
    bool made = false;
    std::optional<state::VideoItem> record;
    Trace trace; // its folders in `folders` instead
    // Equal facts of records one after another shared, as the pass shares them in its entries.
    std::shared_ptr<std::vector<FolderFact> const> folders;
    std::uint64_t print = 0;                 // storage_print of the record as persisted
    std::optional<std::uint64_t> whole_print; // its json::fingerprint, when asked for
};

// The records at `places` (in order) persisted ahead, each run of them on a thread of its own. A run
// stops at its first record that would write: what comes after it may read that write.
[[nodiscard]] std::vector<PersistedAhead> persist_ahead(state::VideoList const& videos,
                                                        std::vector<std::size_t> const& places,
                                                        fs::path const& root,
                                                        fs::path const& material,
                                                        std::uint64_t seed,
                                                        std::optional<std::uint64_t> whole_seed,
                                                        std::size_t per_thread)
{
    std::vector<PersistedAhead> out(places.size());
    parallel_runs::for_each_run(
        places.size(),
        per_thread,
        "lib-persist",
        [&](std::size_t begin, std::size_t end, unsigned)
        {
            fs_utils::WriteCapture own;
            fs_utils::CaptureScope const scope(own);
            FolderResolver resolver;
            Claims claims;
            std::shared_ptr<std::vector<FolderFact> const> last_folders;
            for (std::size_t k = begin; k < end; ++k)
            {
                auto const& seen = videos[places[k]];
                auto& ahead = out[k];
                ahead.asked = true;
                ahead.understood = understood_layout(seen);
                if (!ahead.understood)
                {
                    continue;
                }
                state::VideoItem record = seen;
                bool done = false;
                try
                {
                    done = persist_record(record, root, material, claims, resolver, &ahead.trace).has_value();
                }
                catch (...)
                {
                    done = false;
                }
                if (!done || ahead.trace.opaque || !own.empty())
                {
                    ahead = PersistedAhead{true, true};
                    return;
                }
                if (last_folders == nullptr || *last_folders != ahead.trace.folders)
                {
                    last_folders = std::make_shared<std::vector<FolderFact> const>(std::move(ahead.trace.folders));
                }
                ahead.trace.folders = {};
                ahead.folders = last_folders;
                ahead.print = storage_print(record, seed);
                if (whole_seed)
                {
                    ahead.whole_print = json::fingerprint(record, *whole_seed);
                }
                if (!(record == seen))
                {
                    ahead.record = std::move(record);
                }
                ahead.made = true;
            }
        });
    return out;
}

// Whether the claims a record took ahead come out the same on the pass's `claims`: each file it
// asked for held by another record exactly when it was ahead (a claim it took itself before counts
// as its own).
[[nodiscard]] bool claims_stand(std::vector<ClaimFact> const& taken, Claims const& claims, uuid::Uuid const& id)
{
    for (std::size_t k = 0; k < taken.size(); ++k)
    {
        auto const& claim = taken[k];
        bool const own = std::any_of(taken.begin(),
                                     taken.begin() + static_cast<std::ptrdiff_t>(k),
                                     [&](ClaimFact const& earlier) { return earlier.chosen == claim.first; });
        auto const* const holder = claims.holder(claim.first);
        if (!own && (holder != nullptr && *holder != id) != claim.taken)
        {
            return false;
        }
        if (own && claim.taken)
        {
            return false;
        }
    }
    return true;
}

} // namespace

Result<void> persist_working_library_document_sidecars(state::VideoList& open_videos,
                                                       fs::path const& root,
                                                       StorageMemo* memo,
                                                       RecordPrints* record_prints)
{
    // Records are read through `videos` and opened for writing only when persisted again, so that the
    // others stay shared with the state store's cache.
    state::VideoList const& videos = open_videos;
    RecordPrints* const whole =
        memo != nullptr && record_prints != nullptr && record_prints->videos_usable(videos, memo->kept().seed)
            ? record_prints
            : nullptr;
    if (record_prints != nullptr)
    {
        record_prints->forget(); // until the pass is through
    }
    FolderResolver resolver;
    auto const material = resolver.folder(material_folder(root));
    Claims claims;
    if (memo == nullptr)
    {
        for (std::size_t i = 0; i < videos.size(); ++i)
        {
            if (understood_layout(videos[i]))
            {
                if (auto done = persist_record(open_videos[i], root, material, claims, resolver, nullptr); !done)
                {
                    return done;
                }
            }
        }
        return {};
    }
    auto& kept = memo->kept();
    std::lock_guard const lock(kept.mutex);
    // The material folder as resolved decides each record's boundary check without being noted.
    if (kept.root != root.native() || kept.material != material.native())
    {
        kept.records.clear();
        kept.sidecar_watch.reset();
        kept.root = root.native();
        kept.material = material.native();
    }
    auto const pass = ++kept.passes;
    kept.persisted = 0;
    // As in the migration: the prints in runs, the records only read meanwhile.
    auto const print_of = [&](std::size_t i) { return storage_print(videos[i], kept.seed); };
    auto const prints = whole != nullptr
                            ? kept.video_storage.of(whole->videos, print_of)
                            : parallel_runs::map_indices(videos.size(), kept.records_per_thread, "lib-prints", print_of);
    // Whether the files of each record's entry are as they were, asked on a few threads before anything
    // is written; once a record has been persisted again (which writes, and makes, replaces or removes
    // its entry), the entries after it are looked up and asked again: on a few threads the first few
    // times, then each on the spot.
    struct Looked
    {
        PersistedRecord* entry = nullptr; // of the record's id, when its print is the record's
        bool held = false;
    };
    // The first time, the folder watch vouches for what it can (nothing has been written yet).
    kept.sidecar_watch.begin_round(pass);
    watch_before_asking(kept.sidecar_watch, relink::library_folders(root), videos);
    AskedFiles asked(parallel_runs::MaxWorkers);
    auto const look = [&](std::size_t i, Vouching const& vouching) -> Looked
    {
        auto const found = kept.records.find(videos[i].id);
        if (found == kept.records.end() || found->second.print != prints[i])
        {
            return {};
        }
        auto with = vouching;
        with.asked = found->second.pass;
        return Looked{&found->second, files_hold(found->second.files, nullptr, with)};
    };
    std::vector<Looked> looked(videos.size());
    parallel_runs::for_each_run(videos.size(),
                                kept.records_per_thread,
                                "lib-check",
                                [&](std::size_t begin, std::size_t end, unsigned worker)
                                {
                                    for (std::size_t i = begin; i < end; ++i)
                                    {
                                        looked[i] = look(i, Vouching{&kept.sidecar_watch, 0, &asked, worker});
                                    }
                                });
    asked.watch_folders(kept.sidecar_watch);
    claims.reserve(videos.size() * 2);
    std::vector<decltype(kept.records)::node_type> retired;
    std::size_t marked = 0; // entries of this pass: when all are, none is left to drop
    std::shared_ptr<std::vector<FolderFact> const> last_folders;
    auto const share_folders = [&last_folders](std::vector<FolderFact> folders)
    {
        if (last_folders == nullptr || *last_folders != folders)
        {
            last_folders = std::make_shared<std::vector<FolderFact> const>(std::move(folders));
        }
        return last_folders;
    };
    auto const share_shared = [&last_folders](std::shared_ptr<std::vector<FolderFact> const> folders)
    {
        if (last_folders == nullptr || *last_folders != *folders)
        {
            last_folders = std::move(folders);
        }
        return last_folders;
    };
    // The records no entry speaks for (after a layout switch or a start, every one) persisted ahead on
    // a few threads when they are many and no write is held back yet that they might read: the loop
    // takes each as made ahead while no record before it wrote and its claims come out the same, and
    // persists it itself otherwise.
    std::vector<std::size_t> ahead_places;
    std::vector<PersistedAhead> ahead;
    if (auto const* outer = fs_utils::current_capture(); outer == nullptr || outer->empty())
    {
        for (std::size_t i = 0; i < videos.size(); ++i)
        {
            if (looked[i].entry == nullptr)
            {
                ahead_places.push_back(i);
            }
        }
        if (parallel_runs::worker_count(ahead_places.size(), kept.records_per_thread) > 1)
        {
            ahead = persist_ahead(videos,
                                  ahead_places,
                                  root,
                                  material,
                                  kept.seed,
                                  whole != nullptr ? std::optional<std::uint64_t>(whole->seed) : std::nullopt,
                                  kept.records_per_thread);
        }
        else
        {
            ahead_places.clear();
        }
    }
    std::size_t next_ahead = 0;
    bool ahead_stands = !ahead.empty(); // until a record of the loop writes
    std::vector<RecordedPaths> moved_paths;
    std::size_t writes = 0;      // records persisted again so far
    std::size_t asked_after = 0; // the writes `looked` was made after
    int asked_again = 0;
    for (std::size_t i = 0; i < videos.size(); ++i)
    {
        if (asked_after != writes && asked_again < AskedAgainAtOnce)
        {
            ++asked_again;
            parallel_runs::for_each_run(videos.size() - i,
                                        kept.records_per_thread,
                                        "lib-check",
                                        [&](std::size_t begin, std::size_t end, unsigned)
                                        {
                                            for (std::size_t k = i + begin; k < i + end; ++k)
                                            {
                                                looked[k] = look(k, {});
                                            }
                                        });
            asked_after = writes;
        }
        bool const current = asked_after == writes;
        auto const& seen = videos[i];
        auto const print = prints[i];
        PersistedRecord* entry = looked[i].entry;
        if (!current)
        {
            auto const found = kept.records.find(seen.id);
            entry = found != kept.records.end() && found->second.print == print ? &found->second : nullptr;
        }
        if (entry != nullptr &&
            replay_persisted(*entry, seen.id, claims, resolver, current ? looked[i].held : files_hold(entry->files)))
        {
            marked += entry->pass != pass ? 1 : 0;
            entry->pass = pass;
            continue;
        }
        while (next_ahead < ahead.size() && ahead_places[next_ahead] < i)
        {
            ++next_ahead;
        }
        PersistedAhead* const met = next_ahead < ahead.size() && ahead_places[next_ahead] == i && ahead[next_ahead].asked
                                        ? &ahead[next_ahead]
                                        : nullptr;
        if (met != nullptr ? !met->understood : !understood_layout(seen))
        {
            continue;
        }
        RecordedPaths before{i, seen.transcript_path, seen.ocr_transcript_path};
        PersistedAhead* const early =
            ahead_stands && met != nullptr && met->made && claims_stand(met->trace.claims, claims, seen.id) ? met : nullptr;
        // Persisted on a copy, kept when changed: after a layout switch every record is new to the memo
        // and most are already as their files say, so reaching them all for writing would hold the
        // library once more while the pass runs. The copy is put in whole: reaching a shared record
        // for writing would copy it again, texts and all, only to overwrite it.
        std::optional<state::VideoItem> changed;
        auto const keep = [&]
        {
            if (changed)
            {
                open_videos.replace(i, std::move(*changed));
            }
        };
        ++kept.persisted;
        Trace trace;
        std::shared_ptr<std::vector<FolderFact> const> early_folders;
        ++writes;
        if (early != nullptr)
        {
            trace = std::move(early->trace);
            early_folders = std::move(early->folders);
            changed = std::move(early->record);
            for (auto const& claim : trace.claims)
            {
                claims.hold(claim.chosen, seen.id);
            }
        }
        else
        {
            state::VideoItem persisted = seen;
            auto done = persist_record(persisted, root, material, claims, resolver, &trace);
            if (!(persisted == seen))
            {
                changed = std::move(persisted);
            }
            if (!done)
            {
                keep();
                kept.records.clear();
                return done;
            }
            ahead_stands = ahead_stands && !trace.opaque;
        }
        state::VideoItem const& record = changed ? *changed : seen;
        if (record.transcript_path != before.transcript_path ||
            record.ocr_transcript_path != before.ocr_transcript_path)
        {
            moved_paths.push_back(std::move(before));
        }
        if (whole != nullptr)
        {
            whole->videos[i] = early != nullptr && early->whole_print ? *early->whole_print
                                                                      : json::fingerprint(record, whole->seed);
        }
        // The claims table may hold views of the entry it replaces: that one lasts as long as the table.
        if (auto was = kept.records.extract(record.id))
        {
            marked -= was.mapped().pass == pass ? 1 : 0;
            retired.push_back(std::move(was));
        }
        if (!trace.opaque && (early != nullptr ? early->print : storage_print(record, kept.seed)) == print)
        {
            kept.records.emplace(
                record.id,
                PersistedRecord{print,
                                pass,
                                std::move(trace.files),
                                early_folders != nullptr ? share_shared(std::move(early_folders))
                                                         : share_folders(std::move(trace.folders)),
                                std::move(trace.claims)});
            ++marked;
        }
        keep();
    }
    if (marked != kept.records.size())
    {
        std::erase_if(kept.records, [pass](auto const& entry) { return entry.second.pass != pass; });
    }
    follow_recorded_paths(kept, videos, root, moved_paths);
    if (whole != nullptr)
    {
        whole->known = true;
    }
    return {};
}

void forget_document_sidecar(state::VideoItem& record)
{
    relink::set_video_extra_field(record, DocumentPathKey, std::nullopt);
    record.custom_field_values.erase(std::string(DocumentHashKey));
}

void hydrate_video_document_sidecars(state::VideoList& videos, fs::path const& root)
{
    for (auto& record : videos)
    {
        if (!understood_layout(record))
        {
            continue;
        }
        hydrate_text(record, root, SpeechSlot);
        hydrate_text(record, root, OcrSlot);
        hydrate_document(record, root);
    }
}

std::vector<fs::path> hydration_sources(state::VideoItem const& record, fs::path const& root)
{
    // In step with hydrate_text and hydrate_document: a blank text's recorded file, the recorded
    // document (even when its hash would spare the read).
    std::vector<fs::path> out;
    if (!understood_layout(record))
    {
        return out;
    }
    for (auto const* slot : {&SpeechSlot, &OcrSlot})
    {
        auto const& text = record.*(slot->text);
        if (text && !state::is_blank(*text))
        {
            continue;
        }
        if (auto const recorded = recorded_path(record, *slot); recorded && !state::is_blank(*recorded))
        {
            out.push_back(resolve_stored(root, *recorded));
        }
    }
    if (auto const recorded = relink::video_extra_field(record, DocumentPathKey);
        recorded && !state::is_blank(*recorded))
    {
        out.push_back(resolve_stored(root, *recorded));
    }
    return out;
}

} // namespace repository::transcript
