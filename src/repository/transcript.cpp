#include "repository/transcript.hpp"
#include "repository/document_sidecar.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "legacy_transcript_html.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/relink.hpp"
#include "repository/task_match.hpp"
#include "rich_text.hpp"
#include "state/error_text.hpp"
#include "state/record_digest.hpp"
#include "state/text.hpp"
#include "state/time_text.hpp"
#include "url.hpp"
#include "json/writer.hpp"

namespace fs = std::filesystem;

namespace repository::transcript
{

namespace
{

constexpr std::string_view TranscriptTextPathKey = "__transcriptTextPath";
constexpr std::string_view OcrTextPathKey = "__ocrSubtitleTextPath";
constexpr std::string_view SpeechHashKey = "__workingSpeechSHA256";
constexpr std::string_view OcrHashKey = "__workingOCRSHA256";
constexpr std::string_view DocumentPathKey = "__workingDocumentSidecarPath";
constexpr std::string_view DocumentHashKey = "__workingDocumentSHA256";
constexpr std::string_view OcrSubtitleTextKey = "__ocrSubtitleText";

[[nodiscard]] std::string stem_of(fs::path const& video)
{
    auto const stem = video.stem().string();
    if (stem.empty() || url::utf8_lossy(stem) != stem)
    {
        return "video";
    }
    return stem;
}

[[nodiscard]] fs::path folder_of(fs::path const& video)
{
    return video.has_parent_path() ? video.parent_path() : fs::path(".");
}

[[nodiscard]] fs::path material_folder(fs::path const& root)
{
    return root / std::string(relink::MaterialFolderName);
}

[[nodiscard]] bool lies_inside_root(fs::path const& root, fs::path const& path)
{
    return relink::repository_relative_path(root, path).has_value();
}

[[nodiscard]] fs::path resolve_stored(fs::path const& root, std::string_view text)
{
    auto path = relink::normalize_local_path_input(text);
    return path.is_absolute() ? path : root / path;
}

[[nodiscard]] fs::path resolved(fs::path const& path)
{
    std::error_code error;
    auto out = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : out;
}

[[nodiscard]] std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.string());
}

[[nodiscard]] bool is_plain_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

using fs_utils::read_whole_file;

[[nodiscard]] std::string kind_text(TextKind kind)
{
    return kind == TextKind::Ocr ? "ocr" : "speech";
}

[[nodiscard]] bool understood_layout(state::VideoItem const& record)
{
    return rich_text::transcript_rich_html_normalization_is_supported(record.custom_field_values,
                                                                      record.extra_fields);
}

[[nodiscard]] std::string outside_text(std::string_view label, fs::path const& path)
{
    return "保存" + std::string(label) + "外链文件失败（" + path_text(path) +
           "）：目标越过了视频库的“视频下载与文稿”文件夹边界";
}

struct TextSlot
{
    TextKind kind;
    std::optional<std::string> state::VideoItem::*text;
    std::optional<std::string> state::VideoItem::*path;
    std::string_view path_key;
    std::string_view hash_key;
    std::string_view label;
};

constexpr TextSlot SpeechSlot{TextKind::Speech,
                              &state::VideoItem::transcript_text,
                              &state::VideoItem::transcript_path,
                              TranscriptTextPathKey,
                              SpeechHashKey,
                              SpeechLabel};
constexpr TextSlot OcrSlot{TextKind::Ocr,
                           &state::VideoItem::ocr_text,
                           &state::VideoItem::ocr_transcript_path,
                           OcrTextPathKey,
                           OcrHashKey,
                           OcrLabel};

[[nodiscard]] std::optional<std::string> recorded_path(state::VideoItem const& record, TextSlot const& slot)
{
    if (auto const& path = record.*(slot.path))
    {
        return path;
    }
    return relink::video_extra_field(record, slot.path_key);
}

// Files written in this save, by resolved path, with the record that wrote them.
using Claims = std::map<std::string, uuid::Uuid, std::less<>>;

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
            return resolved(path);
        }
        return folder(path.parent_path()) / name;
    }

    fs::path folder(fs::path const& path)
    {
        auto const key = path.string();
        if (auto const it = cache_.find(key); it != cache_.end())
        {
            return it->second;
        }
        return cache_.emplace(key, resolved(path)).first->second;
    }

  private:
    std::map<std::string, fs::path, std::less<>> cache_;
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
                                        FolderResolver& resolver)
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
    auto const taken = claims.find(path_text(path));
    if ((taken != claims.end() && taken->second != record.id) ||
        path.native().find('\0') != std::string::npos)
    {
        path = resolver.file(working_document_sidecar_dir(root) /
                             (uuid::to_string(record.id) + "." + kind_text(slot.kind) + ".txt"));
    }
    if (!relink::repository_relative_path(material, resolver.folder(path.parent_path())))
    {
        return make_error(ErrorKind::Invalid, outside_text(slot.label, path));
    }
    claims.insert_or_assign(path_text(path), record.id);
    auto const hash = working_content_sha256(*text);
    auto const stored = record.custom_field_values.find(slot.hash_key);
    bool const current =
        stored != record.custom_field_values.end() && stored->second == hash && is_plain_file(path);
    if (!current)
    {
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
                                            FolderResolver& resolver)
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
        stored != record.custom_field_values.end() && stored->second == *hash && is_plain_file(path);
    if (!current)
    {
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
        auto back = read_whole_file(path);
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
    auto content = read_whole_file(path);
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
    auto content = read_whole_file(path);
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
    return key == "__ocrSubtitleText" || key == "__transcriptRichHTML" || key == "__ocrTranscriptRichHTML" ||
           key == "__aiTranscriptApplyBackup" || key == "__creativeTranscriptMarkdown" ||
           key.starts_with("__aiTranscriptApplyBackup.") ||
           key.starts_with("__creativeTranscriptMarkdown.") ||
           key.starts_with("__transcriptFormatBackup.creative.");
}

Result<void> verified_write_working_text(fs::path const& root,
                                         fs::path const& path,
                                         std::string_view text,
                                         std::string_view label)
{
    auto const shown = path_text(path);
    auto const existing = read_whole_file(path);
    if (!existing || *existing != text)
    {
        if (auto written = fs_utils::library_write_text(root, path, text); !written)
        {
            return make_error(written.error().kind,
                              "保存" + std::string(label) + "外链文件失败（" + shown + "）：" +
                                  written.error().message);
        }
    }
    auto const back = read_whole_file(path);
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

Result<void> persist_working_library_document_sidecars(std::vector<state::VideoItem>& videos,
                                                       fs::path const& root)
{
    FolderResolver resolver;
    auto const material = resolver.folder(material_folder(root));
    Claims claims;
    for (auto& record : videos)
    {
        if (!understood_layout(record))
        {
            continue;
        }
        for (auto const* slot : {&SpeechSlot, &OcrSlot})
        {
            if (auto done = persist_text(record, root, material, *slot, claims, resolver); !done)
            {
                return done;
            }
        }
        if (auto done = persist_document(record, root, material, resolver); !done)
        {
            return done;
        }
    }
    return {};
}

void forget_document_sidecar(state::VideoItem& record)
{
    relink::set_video_extra_field(record, DocumentPathKey, std::nullopt);
    record.custom_field_values.erase(std::string(DocumentHashKey));
}

void hydrate_video_document_sidecars(std::vector<state::VideoItem>& videos, fs::path const& root)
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

// ---------------------------------------------------------------------------------------------------
// Transcript storage migration

namespace
{

constexpr std::string_view SchemaKey = "__transcriptStorageSchema";
constexpr std::string_view SourceKey = "__transcriptSource";
constexpr std::string_view SpeechHtmlKey = "__transcriptRichHTML";
constexpr std::string_view OcrHtmlKey = "__ocrTranscriptRichHTML";
constexpr std::string_view OldOcrPathKeys[] = {"__ocrTranscriptTextPath",
                                               "__ocrTranscriptSrtPath",
                                               "__ocrSubtitleSRTPath",
                                               "__ocrSubtitlePath",
                                               "__ocrTranscriptPath"};
constexpr std::string_view V21CandidateKey = "__v21CandidateReadOnly";

[[nodiscard]] std::optional<std::string> task_key_value(state::DownloadTaskSnapshot const& task,
                                                        std::string_view key)
{
    TranscriptStorageMigrationRecord probe;
    probe.custom_field_values = task.custom_field_values;
    probe.extra_fields = task.extra_fields;
    return migration_field(probe, key);
}

[[nodiscard]] bool non_blank(std::optional<std::string> const& text)
{
    return text && !state::is_blank(*text);
}

void erase_everywhere(TranscriptStorageMigrationRecord& record, std::string_view key)
{
    if (auto const it = record.custom_field_values.find(key); it != record.custom_field_values.end())
    {
        record.custom_field_values.erase(it);
    }
    if (auto const it = record.extra_fields.find(key); it != record.extra_fields.end())
    {
        record.extra_fields.erase(it);
    }
}

template <typename Map>
void erase_key(Map& map, std::string_view key)
{
    if (auto const it = map.find(key); it != map.end())
    {
        map.erase(it);
    }
}

[[nodiscard]] std::string documents_text_name(std::string_view owner, TextKind kind)
{
    return std::string(owner) + "." + kind_text(kind) + ".txt";
}

// Writes only inside the material folder; a target elsewhere reports "not written" without error.
[[nodiscard]] Result<bool> write_inside(fs::path const& root,
                                        fs::path const& path,
                                        std::string_view text,
                                        std::string_view label,
                                        bool& written_here)
{
    written_here = false;
    if (!resolves_inside(material_folder(root), path))
    {
        return false;
    }
    written_here = true;
    return write_migration_sidecar(root, path, text, label);
}

// The files beside a record's video that migration reads and writes: "{video minus extension}.txt"
// and "{stem}.ocr.txt", or the record's own names in the documents folder when another record already
// holds them in this pass.
struct MigrationFiles
{
    std::optional<fs::path> video;
    std::optional<fs::path> speech_file;
    std::optional<fs::path> ocr_file;
};

[[nodiscard]] MigrationFiles migration_files(fs::path const& root,
                                            std::optional<std::string> const& video_path,
                                            MigrationClaims* claims,
                                            std::string_view owner)
{
    MigrationFiles files;
    if (!non_blank(video_path))
    {
        return files;
    }
    fs::path const path(*video_path);
    files.video = path.is_absolute() ? path : root / path;
    auto speech = *files.video;
    speech.replace_extension("txt");
    files.speech_file = speech;
    files.ocr_file = ocr_sidecar_path(*files.video);
    if (claims != nullptr && !owner.empty())
    {
        if (!claims->take(*files.speech_file, owner))
        {
            files.speech_file = working_document_sidecar_dir(root) / documents_text_name(owner, TextKind::Speech);
        }
        if (!claims->take(*files.ocr_file, owner))
        {
            files.ocr_file = working_document_sidecar_dir(root) / documents_text_name(owner, TextKind::Ocr);
        }
    }
    return files;
}

} // namespace

TranscriptStorageMigrationRecord video_migration_record(state::VideoItem const& video)
{
    return TranscriptStorageMigrationRecord{video.downloaded_video_path,
                                            video.transcript_text,
                                            video.ocr_text,
                                            video.transcript_path,
                                            video.ocr_transcript_path,
                                            video.transcript_source,
                                            video.custom_field_values,
                                            video.extra_fields};
}

TranscriptStorageMigrationRecord task_migration_record(state::DownloadTaskSnapshot const& task)
{
    std::optional<std::string> ocr_path = task_key_value(task, OcrTextPathKey);
    for (auto const key : OldOcrPathKeys)
    {
        if (ocr_path)
        {
            break;
        }
        ocr_path = task_key_value(task, key);
    }
    return TranscriptStorageMigrationRecord{task.downloaded_video_path,
                                            task.transcript_text,
                                            task_key_value(task, OcrSubtitleTextKey),
                                            task_key_value(task, TranscriptTextPathKey),
                                            ocr_path,
                                            task_key_value(task, SourceKey),
                                            task.custom_field_values,
                                            task.extra_fields};
}

bool supported_transcript_source(std::string_view source)
{
    for (auto const allowed :
         {"", "speech", "manual", "ocr", "creative", "ocrSubtitle", "srtSubtitle", "transcription"})
    {
        if (source == allowed)
        {
            return true;
        }
    }
    return false;
}

std::optional<std::string> migration_field(TranscriptStorageMigrationRecord const& record,
                                           std::string_view key)
{
    if (auto const it = record.custom_field_values.find(key); it != record.custom_field_values.end())
    {
        return state::is_blank(it->second) ? std::nullopt : std::optional<std::string>(it->second);
    }
    if (auto const it = record.extra_fields.find(key);
        it != record.extra_fields.end() && it->second.is_string())
    {
        auto text = it->second.get<std::string>();
        return state::is_blank(text) ? std::nullopt : std::optional<std::string>(std::move(text));
    }
    return std::nullopt;
}

fs::path resolve_migration_path(fs::path const& root, std::string_view text)
{
    return resolve_stored(root, text);
}

std::string read_migration_text(fs::path const& path)
{
    // Most of these files do not exist; a failure needs no error text.
    int failed = 0;
    auto content = fs_utils::read_whole_file(path, failed);
    if (!content || !state::is_valid_utf8(*content))
    {
        return {};
    }
    return std::string(state::trim(*content));
}

Result<bool> write_migration_sidecar(fs::path const& root,
                                     fs::path const& path,
                                     std::string_view text,
                                     std::string_view label)
{
    auto const trimmed = state::trim(text);
    if (read_migration_text(path) == trimmed)
    {
        return false;
    }
    if (auto written = fs_utils::library_write_text(root, path, text); !written)
    {
        return make_error(written.error().kind,
                          "迁移" + std::string(label) + "失败（" + path_text(path) + "）：" +
                              written.error().message);
    }
    return true;
}

bool transcript_record_is_migratable(TranscriptStorageMigrationRecord const& record)
{
    if (!rich_text::transcript_rich_html_normalization_is_supported(record.custom_field_values,
                                                                    record.extra_fields))
    {
        return false;
    }
    auto const schema = migration_field(record, SchemaKey);
    if (schema && *schema != CurrentStorageSchema && *schema != DualPlainTextSchema)
    {
        return false;
    }
    if (!supported_transcript_source(migration_field(record, SourceKey).value_or(std::string())))
    {
        return false;
    }
    return !record.transcript_source || supported_transcript_source(state::trim(*record.transcript_source));
}

bool MigrationClaims::take(fs::path const& path, std::string_view owner)
{
    auto const [it, inserted] = owners_.emplace(path_text(path.lexically_normal()), std::string(owner));
    return inserted || it->second == owner;
}

Result<bool> migrate_transcript_record(fs::path const& root,
                                       TranscriptStorageMigrationRecord& record,
                                       MigrationClaims* claims,
                                       std::string_view owner)
{
    if (!transcript_record_is_migratable(record))
    {
        return false;
    }
    auto const before = record;
    bool files_changed = false;

    auto const schema = migration_field(record, SchemaKey).value_or(std::string());
    auto const source =
        migration_field(record, SourceKey).value_or(record.transcript_source.value_or(std::string()));
    bool const ocr_era =
        schema != CurrentStorageSchema && schema != DualPlainTextSchema && source == "ocrSubtitle";

    auto const [video, speech_file, ocr_file] = migration_files(root, record.video_path, claims, owner);

    auto const recorded_speech_text = non_blank(record.transcript_path)
                                          ? record.transcript_path
                                          : migration_field(record, TranscriptTextPathKey);
    std::string speech_text = speech_file ? read_migration_text(*speech_file) : std::string();
    if (speech_text.empty() && recorded_speech_text)
    {
        speech_text = read_migration_text(resolve_migration_path(root, *recorded_speech_text));
    }

    auto const inline_ocr_source = migration_field(record, OcrSubtitleTextKey);
    std::string const inline_ocr(
        state::trim(inline_ocr_source ? *inline_ocr_source : record.ocr_text.value_or(std::string())));

    std::optional<fs::path> recorded_ocr;
    if (non_blank(record.ocr_transcript_path))
    {
        recorded_ocr = resolve_migration_path(root, *record.ocr_transcript_path);
    }
    else
    {
        auto text = migration_field(record, OcrTextPathKey);
        for (auto const key : OldOcrPathKeys)
        {
            if (text)
            {
                break;
            }
            text = migration_field(record, key);
        }
        if (text)
        {
            recorded_ocr = resolve_migration_path(root, *text);
        }
    }
    std::string ocr_file_text = recorded_ocr ? read_migration_text(*recorded_ocr) : std::string();
    if (ocr_file_text.empty() && ocr_file)
    {
        ocr_file_text = read_migration_text(*ocr_file);
    }

    std::string ocr_text;
    if (!inline_ocr.empty())
    {
        ocr_text = inline_ocr;
    }
    else if (!ocr_file_text.empty())
    {
        ocr_text = ocr_file_text;
    }
    else if (ocr_era)
    {
        std::string const transcript(state::trim(record.transcript_text.value_or(std::string())));
        ocr_text = transcript.empty() ? speech_text : transcript;
    }

    bool duplicate_speech = false;
    if (ocr_era)
    {
        duplicate_speech = !speech_text.empty() && speech_text == ocr_text;
        record.transcript_text =
            speech_text.empty() || duplicate_speech ? std::nullopt : std::optional<std::string>(speech_text);
        record.transcript_path = record.transcript_text && speech_file
                                     ? std::optional<std::string>(path_text(*speech_file))
                                     : std::nullopt;
        if (!record.transcript_text)
        {
            erase_everywhere(record, TranscriptTextPathKey);
        }
    }

    auto const speech_html = ocr_era ? std::nullopt : migration_field(record, SpeechHtmlKey);
    auto ocr_html = migration_field(record, OcrHtmlKey);
    if (!ocr_html && ocr_era)
    {
        ocr_html = migration_field(record, SpeechHtmlKey);
    }
    if (speech_html)
    {
        auto const fallback = non_blank(record.transcript_text) ? *record.transcript_text : speech_text;
        record.transcript_text =
            legacy_transcript_html::legacy_transcript_html_to_markdown(*speech_html, fallback);
    }
    if (ocr_html)
    {
        ocr_text = legacy_transcript_html::legacy_transcript_html_to_markdown(*ocr_html, ocr_text);
    }

    if (!ocr_file)
    {
        if (recorded_ocr)
        {
            record.ocr_transcript_path = path_text(*recorded_ocr);
        }
    }
    else if (!state::is_blank(ocr_text))
    {
        bool inside = false;
        auto written = write_inside(root, *ocr_file, ocr_text, MigrationOcrLabel, inside);
        if (!written)
        {
            return std::move(written).error();
        }
        files_changed = files_changed || *written;
        if (inside)
        {
            record.ocr_transcript_path = path_text(*ocr_file);
        }
    }
    if (speech_html && speech_file && non_blank(record.transcript_text))
    {
        bool inside = false;
        auto written =
            write_inside(root, *speech_file, *record.transcript_text, MigrationSpeechLabel, inside);
        if (!written)
        {
            return std::move(written).error();
        }
        files_changed = files_changed || *written;
        if (inside)
        {
            record.transcript_path = path_text(*speech_file);
        }
    }
    if (ocr_era && duplicate_speech && speech_file && ocr_file &&
        read_migration_text(*ocr_file) == state::trim(ocr_text) && is_plain_file(*speech_file) &&
        resolves_inside(material_folder(root), *speech_file))
    {
        if (fs_utils::library_remove_file(root, *speech_file))
        {
            files_changed = true;
        }
    }

    record.ocr_text = state::is_blank(ocr_text) ? std::nullopt : std::optional<std::string>(ocr_text);
    if (record.ocr_text)
    {
        record.custom_field_values.insert_or_assign(std::string(OcrSubtitleTextKey), *record.ocr_text);
        if (record.ocr_transcript_path)
        {
            record.custom_field_values.insert_or_assign(std::string(OcrTextPathKey),
                                                        *record.ocr_transcript_path);
        }
    }
    if (record.transcript_path)
    {
        record.custom_field_values.insert_or_assign(std::string(TranscriptTextPathKey),
                                                    *record.transcript_path);
    }
    erase_everywhere(record, SpeechHtmlKey);
    erase_everywhere(record, OcrHtmlKey);
    for (auto const key : OldOcrPathKeys)
    {
        erase_everywhere(record, key);
    }
    record.custom_field_values.insert_or_assign(std::string(SchemaKey), std::string(CurrentStorageSchema));
    erase_key(record.extra_fields, SchemaKey);

    if (!migration_field(record, SourceKey))
    {
        std::optional<std::string> chosen;
        if (non_blank(record.transcript_text))
        {
            chosen = "speech";
        }
        else if (record.ocr_text)
        {
            chosen = "ocrSubtitle";
        }
        if (chosen)
        {
            record.custom_field_values.insert_or_assign(std::string(SourceKey), *chosen);
            record.transcript_source = chosen;
        }
    }
    return files_changed || record != before;
}

namespace
{

// Which tasks belong to which video, by the one matching rule, without comparing every pair.
class TaskIndex
{
  public:
    explicit TaskIndex(state::AppState& state)
    {
        for (auto* list : {&state.download_task_history, &state.deleted_task_history})
        {
            for (auto& task : *list)
            {
                tasks_.push_back(&task);
                index_.add(task_match::task_facts(task));
            }
        }
    }

    [[nodiscard]] std::vector<state::DownloadTaskSnapshot*> tasks_of(state::VideoItem const& video) const
    {
        std::vector<state::DownloadTaskSnapshot*> out;
        for (auto const index : index_.matches(task_match::video_facts(video)))
        {
            out.push_back(tasks_[index]);
        }
        return out;
    }

  private:
    std::vector<state::DownloadTaskSnapshot*> tasks_; // download history, then trash, in order
    task_match::TaskIndex index_;
};

constexpr std::string_view CopiedFromTaskKeys[] = {"__transcriptRichHTML",
                                                   "__ocrTranscriptRichHTML",
                                                   "__ocrSubtitleText",
                                                   "__ocrSubtitleTextPath",
                                                   "__transcriptTextPath",
                                                   "__transcriptSource",
                                                   "__transcriptStorageSchema",
                                                   "__ocrTranscriptTextPath",
                                                   "__ocrTranscriptSrtPath",
                                                   "__ocrSubtitleSRTPath",
                                                   "__ocrSubtitlePath",
                                                   "__ocrTranscriptPath"};
constexpr std::string_view MirroredToTaskKeys[] = {"__ocrSubtitleText",
                                                   "__ocrSubtitleTextPath",
                                                   "__transcriptTextPath",
                                                   "__transcriptSource",
                                                   "__transcriptStorageSchema"};

void write_back(state::VideoItem& video, TranscriptStorageMigrationRecord&& record)
{
    video.transcript_text = std::move(record.transcript_text);
    video.ocr_text = std::move(record.ocr_text);
    video.transcript_path = std::move(record.transcript_path);
    video.ocr_transcript_path = std::move(record.ocr_transcript_path);
    if (record.transcript_source)
    {
        video.transcript_source = std::move(record.transcript_source);
    }
    else if (auto const it = record.custom_field_values.find(SourceKey);
             it != record.custom_field_values.end())
    {
        video.transcript_source = it->second;
    }
    else
    {
        video.transcript_source.reset();
    }
    video.custom_field_values = std::move(record.custom_field_values);
    video.extra_fields = std::move(record.extra_fields);
}

[[nodiscard]] std::optional<std::string> video_key_value(state::VideoItem const& video, std::string_view key)
{
    if (auto const it = video.custom_field_values.find(key); it != video.custom_field_values.end())
    {
        return it->second;
    }
    if (auto const it = video.extra_fields.find(key);
        it != video.extra_fields.end() && it->second.is_string())
    {
        return it->second.get<std::string>();
    }
    return std::nullopt;
}

struct HtmlChoice
{
    std::optional<std::string> speech;
    std::optional<std::string> ocr;
};

[[nodiscard]] HtmlChoice html_choice(TranscriptStorageMigrationRecord const& record)
{
    auto const schema = migration_field(record, SchemaKey).value_or(std::string());
    auto const source =
        migration_field(record, SourceKey).value_or(record.transcript_source.value_or(std::string()));
    bool const ocr_era =
        schema != CurrentStorageSchema && schema != DualPlainTextSchema && source == "ocrSubtitle";
    HtmlChoice choice;
    if (!ocr_era)
    {
        choice.speech = migration_field(record, SpeechHtmlKey);
    }
    choice.ocr = migration_field(record, OcrHtmlKey);
    if (!choice.ocr && ocr_era)
    {
        choice.ocr = migration_field(record, SpeechHtmlKey);
    }
    return choice;
}

// migration_field over a record's two maps.
[[nodiscard]] std::optional<std::string_view> map_field(state::TextMap const& custom,
                                                        json::Object const& extra,
                                                        std::string_view key)
{
    if (auto const it = custom.find(key); it != custom.end())
    {
        return state::is_blank(it->second) ? std::nullopt : std::optional<std::string_view>(it->second);
    }
    if (auto const it = extra.find(key); it != extra.end() && it->second.is_string())
    {
        auto const& text = it->second.get_ref<std::string const&>();
        return state::is_blank(text) ? std::nullopt : std::optional<std::string_view>(text);
    }
    return std::nullopt;
}

[[nodiscard]] std::optional<std::string_view> custom_value(state::TextMap const& custom, std::string_view key)
{
    auto const it = custom.find(key);
    return it == custom.end() ? std::nullopt : std::optional<std::string_view>(it->second);
}

// transcript_record_is_migratable without building the working copy.
[[nodiscard]] bool maps_migratable(state::TextMap const& custom,
                                   json::Object const& extra,
                                   std::optional<std::string_view> transcript_source)
{
    if (!rich_text::transcript_rich_html_normalization_is_supported(custom, extra))
    {
        return false;
    }
    auto const schema = map_field(custom, extra, SchemaKey);
    if (schema && *schema != CurrentStorageSchema && *schema != DualPlainTextSchema)
    {
        return false;
    }
    if (!supported_transcript_source(map_field(custom, extra, SourceKey).value_or(std::string_view())))
    {
        return false;
    }
    return !transcript_source || supported_transcript_source(state::trim(*transcript_source));
}

[[nodiscard]] bool has_key(state::TextMap const& custom, json::Object const& extra, std::string_view key)
{
    return custom.find(key) != custom.end() || extra.find(key) != extra.end();
}

// The keys of a record that migration has already brought to the current layout: the schema written,
// no HTML copy or older OCR key left, a source recorded. Such a record changes only through its texts.
[[nodiscard]] bool keys_current(state::TextMap const& custom, json::Object const& extra)
{
    if (custom_value(custom, SchemaKey) != std::optional<std::string_view>(CurrentStorageSchema) ||
        extra.find(SchemaKey) != extra.end())
    {
        return false;
    }
    for (auto const key : {SpeechHtmlKey, OcrHtmlKey})
    {
        if (has_key(custom, extra, key))
        {
            return false;
        }
    }
    for (auto const key : OldOcrPathKeys)
    {
        if (has_key(custom, extra, key))
        {
            return false;
        }
    }
    auto const source = custom_value(custom, SourceKey);
    return source && !state::is_blank(*source) && supported_transcript_source(*source);
}

[[nodiscard]] bool exists_at(fs::path const& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

// OCR files proven, in this pass, to hold a text: file path text -> SHA-256 of the trimmed text.
using VerifiedOcrFiles = std::map<std::string, std::string, std::less<>>;

// True when migrating `video` (with its tasks) would change neither a file nor a field: the test that
// lets a save skip the records it did not touch, without reading their files. It errs towards false;
// the full migration then decides. Takes the same file claims as the full migration.
[[nodiscard]] bool video_already_current(fs::path const& root,
                                         state::VideoItem const& video,
                                         std::vector<state::DownloadTaskSnapshot*> const& tasks,
                                         MigrationFiles const& files,
                                         VerifiedOcrFiles& verified)
{
    auto const& custom = video.custom_field_values;
    auto const& extra = video.extra_fields;
    if (!maps_migratable(custom, extra, video.transcript_source) || !keys_current(custom, extra))
    {
        return false;
    }
    // Nothing to take over from the tasks.
    for (auto const* task : tasks)
    {
        auto const task_source = map_field(task->custom_field_values, task->extra_fields, SourceKey);
        if (!maps_migratable(task->custom_field_values, task->extra_fields, task_source))
        {
            continue;
        }
        if (!non_blank(video.transcript_text) &&
            (video.transcript_text.has_value() || task->transcript_text.has_value()))
        {
            return false;
        }
        if (!non_blank(video.ocr_text) &&
            (video.ocr_text.has_value() ||
             map_field(task->custom_field_values, task->extra_fields, OcrSubtitleTextKey)))
        {
            return false;
        }
        for (auto const key : CopiedFromTaskKeys)
        {
            if (!map_field(custom, extra, key) && map_field(task->custom_field_values, task->extra_fields, key))
            {
                return false;
            }
        }
    }
    if (video.transcript_path &&
        custom_value(custom, TranscriptTextPathKey) != std::optional<std::string_view>(*video.transcript_path))
    {
        return false;
    }
    auto const inline_source = map_field(custom, extra, OcrSubtitleTextKey);
    auto const inline_ocr =
        state::trim(inline_source ? *inline_source : std::string_view(video.ocr_text ? *video.ocr_text : ""));
    if (!inline_ocr.empty())
    {
        if (video.ocr_text != std::optional<std::string>(std::string(inline_ocr)) ||
            custom_value(custom, OcrSubtitleTextKey) != std::optional<std::string_view>(inline_ocr))
        {
            return false;
        }
        if (files.ocr_file)
        {
            // The sidecar pass recorded this text's hash for this very file: the file holds it.
            auto const file_text = path_text(*files.ocr_file);
            auto const hash = working_content_sha256(inline_ocr);
            if (video.ocr_transcript_path != std::optional<std::string>(file_text) ||
                custom_value(custom, OcrTextPathKey) != std::optional<std::string_view>(file_text) ||
                custom_value(custom, OcrHashKey) != std::optional<std::string_view>(hash) ||
                !is_plain_file(*files.ocr_file))
            {
                return false;
            }
            verified.insert_or_assign(file_text, hash);
            return true;
        }
        if (!video.ocr_transcript_path)
        {
            return !map_field(custom, extra, OcrTextPathKey);
        }
        auto const resolved_text = path_text(resolve_migration_path(root, *video.ocr_transcript_path));
        return !state::is_blank(*video.ocr_transcript_path) && resolved_text == *video.ocr_transcript_path &&
               custom_value(custom, OcrTextPathKey) == std::optional<std::string_view>(resolved_text);
    }
    // No OCR text: one appears only from a file, and none may exist.
    if (video.ocr_text)
    {
        return false;
    }
    std::optional<fs::path> recorded;
    if (non_blank(video.ocr_transcript_path))
    {
        recorded = resolve_migration_path(root, *video.ocr_transcript_path);
    }
    else if (auto const text = map_field(custom, extra, OcrTextPathKey))
    {
        recorded = resolve_migration_path(root, *text);
    }
    if ((recorded && exists_at(*recorded)) || (files.ocr_file && exists_at(*files.ocr_file)))
    {
        return false;
    }
    if (!files.ocr_file && recorded)
    {
        return video.ocr_transcript_path == std::optional<std::string>(path_text(*recorded));
    }
    return true;
}

// The same test for a task, whose OCR file is its record's (the record's pass verified it).
[[nodiscard]] bool task_already_current(fs::path const& root,
                                        state::DownloadTaskSnapshot const& task,
                                        MigrationFiles const& files,
                                        VerifiedOcrFiles const& verified)
{
    auto const& custom = task.custom_field_values;
    auto const& extra = task.extra_fields;
    if (!maps_migratable(custom, extra, map_field(custom, extra, SourceKey)) || !keys_current(custom, extra))
    {
        return false;
    }
    if (map_field(custom, extra, TranscriptTextPathKey) && !map_field(custom, {}, TranscriptTextPathKey))
    {
        return false; // only in the unknown-keys map: migration would copy it over
    }
    auto const inline_source = map_field(custom, extra, OcrSubtitleTextKey);
    auto const inline_ocr = state::trim(inline_source.value_or(std::string_view()));
    if (!inline_ocr.empty())
    {
        if (custom_value(custom, OcrSubtitleTextKey) != std::optional<std::string_view>(inline_ocr))
        {
            return false;
        }
        if (files.ocr_file)
        {
            auto const file_text = path_text(*files.ocr_file);
            auto const found = verified.find(file_text);
            return found != verified.end() && found->second == working_content_sha256(inline_ocr) &&
                   custom_value(custom, OcrTextPathKey) == std::optional<std::string_view>(file_text);
        }
        auto const recorded = map_field(custom, extra, OcrTextPathKey);
        if (!recorded)
        {
            return true;
        }
        auto const resolved_text = path_text(resolve_migration_path(root, *recorded));
        return custom_value(custom, OcrTextPathKey) == std::optional<std::string_view>(resolved_text);
    }
    auto const recorded = map_field(custom, extra, OcrTextPathKey);
    return !(recorded && exists_at(resolve_migration_path(root, *recorded))) &&
           !(files.ocr_file && exists_at(*files.ocr_file));
}

} // namespace

Result<std::uint64_t> migrate_dual_transcript_storage(state::AppState& state)
{
    if (state.open_mode == state::OpenModeStandaloneReadOnly || !state.active_library ||
        state.active_library->read_only)
    {
        return std::uint64_t{0};
    }
    fs::path const root = state.active_library->root_path;
    TaskIndex const index(state);
    std::vector<std::vector<state::DownloadTaskSnapshot*>> tasks_by_video;
    tasks_by_video.reserve(state.videos.size());
    for (auto const& video : state.videos)
    {
        tasks_by_video.push_back(index.tasks_of(video));
    }

    // Files beside a video already recorded by a record stay that record's.
    MigrationClaims claims;
    for (auto const& video : state.videos)
    {
        auto const owner = uuid::to_string(video.id);
        for (auto const& text : {video.transcript_path, video.ocr_transcript_path})
        {
            if (non_blank(text))
            {
                (void)claims.take(resolve_stored(root, *text), owner);
            }
        }
    }

    std::uint64_t changed = 0;
    VerifiedOcrFiles verified;
    for (std::size_t i = 0; i < state.videos.size(); ++i)
    {
        auto& video = state.videos[i];
        auto const owner = uuid::to_string(video.id);
        auto const files = migration_files(root, video.downloaded_video_path, &claims, owner);
        if (video_already_current(root, video, tasks_by_video[i], files, verified))
        {
            if (!video.transcript_source)
            {
                video.transcript_source = video.custom_field_values.find(SourceKey)->second;
            }
            continue;
        }
        auto record = video_migration_record(video);
        for (auto const* task : tasks_by_video[i])
        {
            auto const task_record = task_migration_record(*task);
            if (!transcript_record_is_migratable(record) || !transcript_record_is_migratable(task_record))
            {
                continue;
            }
            if (!non_blank(record.transcript_text))
            {
                record.transcript_text = task_record.transcript_text;
            }
            if (!non_blank(record.ocr_text))
            {
                record.ocr_text = task_record.ocr_text;
            }
            for (auto const key : CopiedFromTaskKeys)
            {
                if (migration_field(record, key))
                {
                    continue;
                }
                if (auto value = migration_field(task_record, key))
                {
                    record.custom_field_values.insert_or_assign(std::string(key), std::move(*value));
                }
            }
        }
        auto migrated = migrate_transcript_record(root, record, &claims, owner);
        if (!migrated)
        {
            return std::move(migrated).error();
        }
        write_back(video, std::move(record));
        changed += *migrated ? 1 : 0;
        if (files.ocr_file && non_blank(video.ocr_text) &&
            video.ocr_transcript_path == std::optional<std::string>(path_text(*files.ocr_file)))
        {
            verified.insert_or_assign(path_text(*files.ocr_file), working_content_sha256(state::trim(*video.ocr_text)));
        }
    }

    std::map<state::DownloadTaskSnapshot const*, std::string> owner_of_task;
    for (std::size_t i = 0; i < state.videos.size(); ++i)
    {
        auto const& video = state.videos[i];
        bool const video_migratable =
            maps_migratable(video.custom_field_values, video.extra_fields, video.transcript_source);
        for (auto* task : tasks_by_video[i])
        {
            owner_of_task.emplace(task, uuid::to_string(video.id));
            if (!video_migratable ||
                !maps_migratable(task->custom_field_values,
                                 task->extra_fields,
                                 map_field(task->custom_field_values, task->extra_fields, SourceKey)))
            {
                continue;
            }
            task->transcript_text = video.transcript_text;
            for (auto const key : MirroredToTaskKeys)
            {
                if (auto value = video_key_value(video, key))
                {
                    task->custom_field_values.insert_or_assign(std::string(key), std::move(*value));
                }
                else
                {
                    erase_key(task->custom_field_values, key);
                    erase_key(task->extra_fields, key);
                }
            }
            for (auto const key : {SpeechHtmlKey, OcrHtmlKey})
            {
                erase_key(task->custom_field_values, key);
                erase_key(task->extra_fields, key);
            }
            for (auto const key : OldOcrPathKeys)
            {
                erase_key(task->custom_field_values, key);
                erase_key(task->extra_fields, key);
            }
        }
    }

    for (auto* list : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto& task : *list)
        {
            // A task writes its record's files, never a file of its own.
            auto const found = owner_of_task.find(&task);
            auto const owner = found != owner_of_task.end() ? found->second : uuid::to_string(task.id);
            auto const files = migration_files(root, task.downloaded_video_path, &claims, owner);
            if (task_already_current(root, task, files, verified))
            {
                continue;
            }
            auto record = task_migration_record(task);
            auto migrated = migrate_transcript_record(root, record, &claims, owner);
            if (!migrated)
            {
                return std::move(migrated).error();
            }
            task.transcript_text = std::move(record.transcript_text);
            task.custom_field_values = std::move(record.custom_field_values);
            task.extra_fields = std::move(record.extra_fields);
            changed += *migrated ? 1 : 0;
        }
    }
    return changed;
}

std::uint64_t project_legacy_transcripts_for_read_only_view(state::AppState& state)
{
    bool const read_only = state.open_mode == state::OpenModeStandaloneReadOnly ||
                           (state.active_library && state.active_library->read_only);
    if (!read_only)
    {
        return 0;
    }
    if (state.library_format_version == 2)
    {
        if (auto const it = state.library_package_extra_fields.find(V21CandidateKey);
            it != state.library_package_extra_fields.end() && it->second.is_boolean() &&
            it->second.get<bool>())
        {
            return 0;
        }
    }
    std::uint64_t filled = 0;
    for (auto& video : state.videos)
    {
        auto const record = video_migration_record(video);
        if (!transcript_record_is_migratable(record))
        {
            continue;
        }
        auto const html = html_choice(record);
        auto const fill = [&](std::optional<std::string>& text, std::optional<std::string> const& source)
        {
            if (non_blank(text) || !source)
            {
                return;
            }
            auto converted = legacy_transcript_html::legacy_transcript_html_to_markdown(*source, "");
            if (!state::is_blank(converted))
            {
                text = std::move(converted);
                ++filled;
            }
        };
        fill(video.transcript_text, html.speech);
        fill(video.ocr_text, html.ocr);
    }
    return filled;
}

} // namespace repository::transcript
