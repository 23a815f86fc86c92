#define MOVUNA_EXPORT_INTERNAL
#include "repository/export.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/held_file.hpp"
#include "base/parallel_runs.hpp"
#include "base/spilled_texts.hpp"
#include "json/record_fingerprint.hpp"
#include "json/sorted_record.hpp"
#include "repository/export_p.hpp"
#include "state/record_digest.hpp"
#include "state/text.hpp"

namespace repository::export_
{

namespace
{

// The working text; nothing when `bodies_set_aside_correctly` rejects the packaged records.
std::optional<Result<std::string>>
working_text(state::AppState const& state,
             WorkingTextOptions const& options,
             std::function<bool(state::LibraryDatabase const&)> const& bodies_set_aside_correctly);

// The package's own facts around a prepared database: name, time, purpose; the runtime log emptied.
void finish_package(state::MacDatabasePackage& package, std::string const& library_name, state::Clock const& clock);

// A packaged record's document bodies dropped, when the options drop them and its layout allows.
// `extra_fields`: the record's keys it does not know, when they are not (yet) in `record` itself.
template <typename Record>
void drop_record_bodies(Record& record,
                        WorkingTextOptions const& options,
                        json::Object const* extra_fields = nullptr)
{
    if (!options.drop_document_bodies || !options.rich_html_supported ||
        !options.rich_html_supported(record.custom_field_values,
                                     extra_fields != nullptr ? *extra_fields : record.extra_fields))
    {
        return;
    }
    record.transcript_text.reset();
    if constexpr (std::is_same_v<Record, state::VideoItem>) // tasks keep no OCR text of their own
    {
        record.ocr_text.reset();
    }
    strip_document_bodies(record.custom_field_values, record.extra_fields);
}

// What library_database_text_in_place takes out of one record's maps and text fields: the map entries
// as nodes, so putting them back allocates nothing.
struct RecordBodies
{
    std::optional<std::string> transcript_text;
    std::optional<std::string> ocr_text;
    std::vector<state::TextMap::node_type> custom;
    std::vector<json::Object::node_type> extra;
};

template <typename Record>
void take_bodies(Record& record, RecordBodies& bodies)
{
    bodies.transcript_text = std::exchange(record.transcript_text, std::nullopt);
    if constexpr (std::is_same_v<Record, state::VideoItem>) // tasks keep no OCR text of their own
    {
        bodies.ocr_text = std::exchange(record.ocr_text, std::nullopt);
    }
    for (auto it = record.custom_field_values.begin(); it != record.custom_field_values.end();)
    {
        auto const next = std::next(it);
        if (is_known_document_content_field(it->first))
        {
            bodies.custom.push_back(record.custom_field_values.extract(it));
        }
        it = next;
    }
    for (auto it = record.extra_fields.begin(); it != record.extra_fields.end();)
    {
        auto const next = std::next(it);
        if (is_known_document_content_field(it->first))
        {
            bodies.extra.push_back(record.extra_fields.extract(it));
        }
        it = next;
    }
}

template <typename Record>
void put_bodies_back(Record& record, RecordBodies& bodies)
{
    record.transcript_text = std::move(bodies.transcript_text);
    if constexpr (std::is_same_v<Record, state::VideoItem>) // tasks keep no OCR text of their own
    {
        record.ocr_text = std::move(bodies.ocr_text);
    }
    for (auto& node : bodies.custom)
    {
        record.custom_field_values.insert(std::move(node));
    }
    for (auto& node : bodies.extra)
    {
        record.extra_fields.insert(std::move(node));
    }
}

// The bodies and the runtime log of a state, set aside until destroyed.
class BodiesAside
{
  public:
    BodiesAside(state::AppState& state, WorkingTextOptions const& options) : state_(state)
    {
        logs_ = std::move(state_.runtime_logs);
        state_.runtime_logs.clear();
        if (!options.drop_document_bodies || !options.rich_html_supported)
        {
            return;
        }
        auto const aside = [&](auto& records, auto& kept)
        {
            kept.resize(records.size());
            for (std::size_t i = 0; i < records.size(); ++i)
            {
                if (options.rich_html_supported(records[i].custom_field_values, records[i].extra_fields))
                {
                    kept[i].emplace();
                    take_bodies(records[i], *kept[i]);
                }
            }
        };
        aside(state_.videos, videos_);
        aside(state_.download_task_history, tasks_);
        aside(state_.deleted_task_history, deleted_);
    }
    BodiesAside(BodiesAside const&) = delete;
    BodiesAside& operator=(BodiesAside const&) = delete;
    ~BodiesAside()
    {
        state_.runtime_logs = std::move(logs_);
        auto const back = [](auto& records, auto& kept)
        {
            for (std::size_t i = 0; i < kept.size(); ++i)
            {
                if (kept[i])
                {
                    put_bodies_back(records[i], *kept[i]);
                }
            }
        };
        back(state_.videos, videos_);
        back(state_.download_task_history, tasks_);
        back(state_.deleted_task_history, deleted_);
    }

    // Whether the records the text drops bodies from are exactly the ones set aside.
    [[nodiscard]] bool matches(state::LibraryDatabase const& database, WorkingTextOptions const& options) const
    {
        if (!options.drop_document_bodies || !options.rich_html_supported)
        {
            return true;
        }
        auto const same = [&](auto const& records, auto const& kept)
        {
            if (records.size() != kept.size())
            {
                return false;
            }
            for (std::size_t i = 0; i < records.size(); ++i)
            {
                if (options.rich_html_supported(records[i].custom_field_values, records[i].extra_fields) !=
                    kept[i].has_value())
                {
                    return false;
                }
            }
            return true;
        };
        return same(database.videos, videos_) && same(database.download_task_history, tasks_) &&
               same(database.deleted_task_history, deleted_);
    }

  private:
    state::AppState& state_;
    std::vector<state::RuntimeLogEntry> logs_;
    std::vector<std::optional<RecordBodies>> videos_;
    std::vector<std::optional<RecordBodies>> tasks_;
    std::vector<std::optional<RecordBodies>> deleted_;
};

} // namespace

namespace
{

using RichHtmlTest = bool (*)(state::TextMap const&, json::Object const&);

// A record's text as it is kept: in the heap, or in a file of texts written ahead (base/spilled_texts.hpp),
// which the library file's write copies from without bringing them into the process.
using KeptBytes = state::RecordFileText;

struct KeptText
{
    std::uint64_t fingerprint = 0; // of the record the text was written from
    // Shared with the working texts written with it; let go once the file holding it is held open
    // (the text is read back from there).
    KeptBytes text;
    // SHA-256 of the text in hex, held in the entry itself: every save reads each entry's digest.
    std::array<char, 64> digest{};
    std::uint64_t used = 0; // the working text that last used it
    // Where the text lies in working text `in_text` (offset, size), and a cheap hash of its bytes: bytes
    // read back from a file that someone wrote into in place do not match it and are written anew.
    std::uint64_t in_text = 0;
    std::size_t at = 0;
    std::size_t size = 0;
    std::uint64_t hash = 0;
};

using KeptTexts = std::unordered_map<uuid::Uuid, KeptText, uuid::Hash>;

} // namespace

struct RecordTexts::Kept
{
    Kept(std::size_t per_thread, std::uint64_t print_seed)
        : records_per_thread(std::max<std::size_t>(per_thread, 1)), seed(print_seed)
    {
    }

    std::size_t const records_per_thread;
    std::mutex mutex; // held while a working text uses the others
    std::uint64_t const seed;
    std::string root;
    RichHtmlTest rich_html_supported = nullptr;
    bool drop_bodies = false;
    std::uint64_t texts = 0;
    std::size_t rendered = 0;
    std::size_t used = 0; // entries the current text has used
    KeptTexts videos;
    // Active and deleted tasks alike: both lists package a task the same way.
    KeptTexts tasks;
    std::optional<std::string> digest;
    std::size_t last_size = 0; // of the last text's own text (between the record texts)
    // The whole size of the last working text `texts`, when it was made with these texts (none after a
    // failure or a text made without them).
    std::optional<std::size_t> whole_size;
    // The file that holds working text `file_text`, held open; texts of it are read back from there.
    std::shared_ptr<HeldFile const> file;
    std::uint64_t file_text = 0;
};

RecordTexts::RecordTexts(std::size_t records_per_thread, std::uint64_t seed)
    : kept_(std::make_unique<Kept>(records_per_thread, seed))
{
}
RecordTexts::~RecordTexts() = default;

std::size_t RecordTexts::last_rendered() const noexcept
{
    return kept_->rendered;
}

std::optional<std::string> RecordTexts::last_digest() const
{
    std::lock_guard const lock(kept_->mutex);
    return kept_->digest;
}

std::uint64_t RecordTexts::last_text() const
{
    std::lock_guard const lock(kept_->mutex);
    return kept_->texts;
}

std::size_t RecordTexts::texts_in_memory() const
{
    std::lock_guard const lock(kept_->mutex);
    std::size_t count = 0;
    for (auto const* texts : {&kept_->videos, &kept_->tasks})
    {
        for (auto const& [id, entry] : *texts)
        {
            count += entry.text != nullptr ? 1 : 0;
        }
    }
    return count;
}

void RecordTexts::written(std::uint64_t text, std::filesystem::path const& file)
{
    std::size_t size = 0;
    {
        std::lock_guard const lock(kept_->mutex);
        if (kept_->texts != text || !kept_->whole_size)
        {
            return;
        }
        size = *kept_->whole_size;
    }
    auto held = HeldFile::open(file, size);
    if (held == nullptr)
    {
        return;
    }
    // Let go after the lock: ten thousand texts take a while to free.
    std::vector<KeptBytes> gone;
    std::lock_guard const lock(kept_->mutex);
    if (kept_->texts != text || kept_->whole_size != size)
    {
        return;
    }
    kept_->file = std::move(held);
    kept_->file_text = text;
    gone.reserve(kept_->videos.size() + kept_->tasks.size());
    for (auto* texts : {&kept_->videos, &kept_->tasks})
    {
        for (auto& [id, entry] : *texts)
        {
            if (entry.in_text == text && entry.text != nullptr)
            {
                gone.push_back(std::move(entry.text));
            }
        }
    }
}

namespace
{

// The depth of a record in the package: the package, its "state", the list.
constexpr std::size_t RecordDepth = 3;

// The record's named fields alone: its keys it does not know are left out.
template <typename Record>
Record named_fields_of(Record const& source)
{
    Record out;
    std::apply([&](auto const&... fields) { ((out.*fields.member = source.*fields.member), ...); },
               json::RecordTraits<Record>::fields);
    return out;
}

// One record packaged alone, exactly as the whole-state route packages it inside its list, and written
// at its depth so that its lines carry the indent they have there; the text starts at its own brace.
template <typename Record>
std::string
render_record(Record const& source, std::filesystem::path const& root, WorkingTextOptions const& options)
{
    // The record is prepared on a copy. Its keys it does not know (a trash entry's whole record as a
    // tree) are copied only when the preparation may change them; else they are written from the source.
    bool const unknown_kept = package_preparation_keeps(source.extra_fields);
    Record record = unknown_kept ? named_fields_of(source) : source;
    if constexpr (std::is_same_v<Record, state::DownloadTaskSnapshot>)
    {
        if (record.message)
        {
            record.message = sanitize_export_text(*record.message);
        }
    }
    prepare_record_paths(record, root);
    drop_record_bodies(record, options, unknown_kept ? &source.extra_fields : nullptr);
    std::string text;
    json::Writer writer(text, json::Style::Pretty);
    for (std::size_t i = 0; i < RecordDepth; ++i)
    {
        writer.begin_array();
    }
    if (unknown_kept)
    {
        json::write_sorted_with_unknown<ExportScrubFilter>(writer, record, source.extra_fields);
    }
    else
    {
        json::write_sorted<ExportScrubFilter>(writer, record);
    }
    return text.substr(text.find('{'));
}

[[nodiscard]] std::string sha256_of(std::string_view text)
{
    state::Sha256 hash;
    hash.update(text);
    return hash.hex_digest();
}

[[nodiscard]] std::array<char, 64> digest_of(std::string_view text)
{
    std::string const hex = sha256_of(text);
    std::array<char, 64> digest{};
    std::copy_n(hex.begin(), std::min(hex.size(), digest.size()), digest.begin());
    return digest;
}

template <typename Record>
[[nodiscard]] std::optional<std::size_t> place_in(Record const& record, SharedList<Record> const& list, std::size_t& next)
{
    // The writer goes through each list in order, so the record is the one after the last found.
    if (next < list.size() && &list[next] == &record)
    {
        return next++;
    }
    return std::nullopt;
}

// A record's fingerprint and the text kept under its id when the writing began (none: no text), with
// a reference to that text and its size taken on the lookup's thread: the writer, on one thread, then
// puts the text in without reaching its reference count (ten thousand memory reads a save).
struct Lookup
{
    std::uint64_t print = 0;
    KeptText* entry = nullptr;
    KeptBytes piece;
    std::size_t size = 0;
    // The kept text when it lies in the held file: `in_file` found so; `file_view` its bytes read back
    // and found whole (their hash the entry's), kept alive by `file_bytes`.
    bool in_file = false;
    std::string_view file_view;
    std::shared_ptr<void const> file_bytes;
    // The record's text, its digest and hash written ahead on a lookup thread, when no kept text matched.
    KeptBytes fresh;
    std::array<char, 64> fresh_digest{};
    std::uint64_t fresh_hash = 0;
};

// A kept text the writer can put in as it is: in memory, or read back whole from the held file.
[[nodiscard]] bool usable(Lookup const& lookup) noexcept
{
    return lookup.entry != nullptr && lookup.entry->fingerprint == lookup.print &&
           (lookup.entry->text != nullptr || lookup.file_bytes != nullptr);
}

// The lookups of one record list, in its order.
struct ListLookups
{
    std::vector<Lookup> videos;
    std::vector<Lookup> tasks;
    std::vector<Lookup> deleted;
};

// Fingerprinting every record is most of the cost of a text that changes few of them, and the records
// are independent: large libraries share them among a few threads (parallel_runs).

// `prints`: the records' fingerprints under `seed` when the save had them (none: printed here).
template <typename Record>
void look_up(SharedList<Record> const& records,
             std::uint64_t const* prints,
             KeptTexts& texts,
             std::uint64_t seed,
             std::uint64_t file_text,
             std::vector<Lookup>& out,
             std::size_t begin,
             std::size_t end)
{
    for (std::size_t i = begin; i < end; ++i)
    {
        auto const found = texts.find(records[i].id);
        auto& lookup = out[i];
        lookup.print = prints != nullptr ? prints[i] : item_print(records, i, seed);
        if (found != texts.end())
        {
            lookup.entry = &found->second;
            if (found->second.fingerprint == lookup.print && found->second.text != nullptr)
            {
                lookup.piece = found->second.text;
                lookup.size = lookup.piece->size();
            }
            else if (found->second.fingerprint == lookup.print && file_text != 0 &&
                     found->second.in_text == file_text)
            {
                lookup.in_file = true;
            }
        }
    }
}

// Fingerprints and kept texts of every record of the three lists. The threads only read the records
// and the kept texts (nothing changes them meanwhile) and each writes its own run of the lookups.
// `prints`: the save's prints of these lists, when usable under the kept texts' seed.
[[nodiscard]] ListLookups
look_up_all(state::LibraryDatabase const& database, RecordTexts::Kept& kept, RecordPrints const* prints)
{
    ListLookups lookups;
    lookups.videos.resize(database.videos.size());
    lookups.tasks.resize(database.download_task_history.size());
    lookups.deleted.resize(database.deleted_task_history.size());
    std::size_t const videos = database.videos.size();
    std::size_t const live = videos + database.download_task_history.size();
    std::size_t const total = live + database.deleted_task_history.size();
    std::uint64_t const file_text = kept.file != nullptr ? kept.file_text : 0;
    // One run of the three lists taken as one sequence: videos, live tasks, deleted tasks.
    auto const run = [&](std::size_t begin, std::size_t end)
    {
        auto const part = [&](auto const& records,
                              std::uint64_t const* printed,
                              KeptTexts& texts,
                              std::vector<Lookup>& out,
                              std::size_t first)
        {
            std::size_t const from = std::clamp(begin, first, first + records.size()) - first;
            std::size_t const to = std::clamp(end, first, first + records.size()) - first;
            look_up(records, printed, texts, kept.seed, file_text, out, from, to);
        };
        std::uint64_t const* const video_prints = prints != nullptr ? prints->videos.data() : nullptr;
        std::uint64_t const* const task_prints = prints != nullptr ? prints->tasks.data() : nullptr;
        part(database.videos, video_prints, kept.videos, lookups.videos, 0);
        part(database.download_task_history, task_prints, kept.tasks, lookups.tasks, videos);
        part(database.deleted_task_history,
             task_prints != nullptr ? task_prints + database.download_task_history.size() : nullptr,
             kept.tasks,
             lookups.deleted,
             live);
    };
    parallel_runs::for_each_run(total,
                                kept.records_per_thread,
                                "lib-text",
                                [&run](std::size_t begin, std::size_t end, unsigned) { run(begin, end); });
    return lookups;
}

// Kept texts that lie in the held file are read back from it before the new file is written (the old
// one stays whole until the new one is renamed over it): the stretches of the records that are needed,
// those next to each other (a record list's texts are) in one read, and each text checked against its
// hash on a few threads. A text that does not read back whole is written anew, as a missing one.
void read_back(RecordTexts::Kept& kept, ListLookups& lookups)
{
    std::vector<Lookup*> wanted;
    for (auto* list : {&lookups.videos, &lookups.tasks, &lookups.deleted})
    {
        for (auto& lookup : *list)
        {
            if (lookup.in_file)
            {
                wanted.push_back(&lookup);
            }
        }
    }
    if (wanted.empty() || kept.file == nullptr)
    {
        return;
    }
    std::sort(wanted.begin(),
              wanted.end(),
              [](Lookup const* a, Lookup const* b) { return a->entry->at < b->entry->at; });
    // Stretches further apart than this are read on their own: the bytes between them are not kept.
    constexpr std::size_t Gap = 64 * 1024;
    std::size_t first = 0;
    while (first < wanted.size())
    {
        std::size_t const begin = wanted[first]->entry->at;
        std::size_t end = begin + wanted[first]->entry->size;
        std::size_t last = first + 1;
        while (last < wanted.size() && wanted[last]->entry->at <= end + Gap)
        {
            end = std::max(end, wanted[last]->entry->at + wanted[last]->entry->size);
            ++last;
        }
        auto const bytes = kept.file->read(begin, end - begin);
        for (std::size_t k = first; k < last; ++k)
        {
            auto& lookup = *wanted[k];
            std::size_t const offset = lookup.entry->at - begin;
            if (offset + lookup.entry->size <= bytes->size())
            {
                lookup.file_view = std::string_view(*bytes).substr(offset, lookup.entry->size);
                lookup.file_bytes = bytes;
            }
        }
        first = last;
    }
    std::uint64_t const seed = kept.seed;
    parallel_runs::for_each_run(wanted.size(),
                                kept.records_per_thread,
                                "lib-read",
                                [&](std::size_t begin, std::size_t end, unsigned)
                                {
                                    for (std::size_t k = begin; k < end; ++k)
                                    {
                                        auto& lookup = *wanted[k];
                                        if (lookup.file_bytes != nullptr &&
                                            json::text_fingerprint(lookup.file_view, seed) != lookup.entry->hash)
                                        {
                                            lookup.file_view = {};
                                            lookup.file_bytes.reset();
                                        }
                                    }
                                });
}

// A record's text takes about thirty times as long to write as to look up: the texts no kept one
// matches (every record after a restart), once there are a few dozen, are written ahead on a few
// threads, each into its own lookup, so that the writer only puts them in. A text that cannot be
// written ahead is left to the writer, which meets the same failure where it would have without this.
void write_ahead(state::LibraryDatabase const& database,
                 ListLookups& lookups,
                 std::filesystem::path const& root,
                 WorkingTextOptions const& options,
                 std::size_t records_per_thread,
                 std::uint64_t seed)
{
    std::size_t const per_thread = std::max<std::size_t>(records_per_thread / 32, 1);
    auto const missing = [](Lookup const& lookup) { return !usable(lookup); };
    auto const ahead = [&](auto const& records, std::vector<Lookup>& out)
    {
        std::vector<std::size_t> places;
        for (std::size_t i = 0; i < out.size(); ++i)
        {
            if (missing(out[i]))
            {
                places.push_back(i);
            }
        }
        if (places.size() < 2 * per_thread)
        {
            return;
        }
        // The texts go into a file of their own in the library's folder as they are made, a stretch at a
        // time, rather than stay in the heap until the file is written: a large library's are hundreds
        // of MiB, made while its records may be held twice over (the storage job's learning). Where no
        // such file can be made, they stay in memory.
        auto spill = SpilledTexts::create(root);
        std::vector<SpilledSpot> spots(spill != nullptr ? places.size() : 0);
        parallel_runs::for_each_run(places.size(),
                                    per_thread,
                                    "lib-render",
                                    [&](std::size_t begin, std::size_t end, unsigned)
                                    {
                                        std::optional<SpilledRun> run;
                                        if (spill != nullptr)
                                        {
                                            run.emplace(*spill, spots);
                                        }
                                        for (std::size_t k = begin; k < end; ++k)
                                        {
                                            auto& lookup = out[places[k]];
                                            try
                                            {
                                                auto text = render_record(records[places[k]], root, options);
                                                lookup.fresh_digest = digest_of(text);
                                                lookup.fresh_hash = json::text_fingerprint(text, seed);
                                                if (!run)
                                                {
                                                    lookup.fresh = kept_piece(std::move(text));
                                                    continue;
                                                }
                                                run->add(k, text);
                                            }
                                            catch (...)
                                            {
                                                // Left to the writer; the texts gathered before it go
                                                // out now.
                                                lookup.fresh.reset();
                                                if (run)
                                                {
                                                    run->skip(k);
                                                }
                                            }
                                        }
                                        if (run)
                                        {
                                            run->finish();
                                        }
                                    });
        if (spill == nullptr)
        {
            return;
        }
        bool const sealed = spill->seal();
        std::shared_ptr<void const> const owner = spill;
        for (std::size_t k = 0; k < places.size(); ++k)
        {
            auto& lookup = out[places[k]];
            if (sealed && spots[k].size != 0)
            {
                lookup.fresh = KeptBytes(owner, spill->view(spots[k].at, spots[k].size));
            }
            else
            {
                lookup.fresh.reset(); // left to the writer
            }
        }
    };
    ahead(database.videos, lookups.videos);
    ahead(database.download_task_history, lookups.tasks);
    ahead(database.deleted_task_history, lookups.deleted);
}

// The one working text being written on this thread with kept record texts.
struct KeptWriting
{
    RecordTexts::Kept& kept;
    std::filesystem::path const& root;
    WorkingTextOptions const& options;
    state::LibraryDatabase const& database; // whose record lists take kept texts
    ListLookups& lookups;                   // of the database's lists (their pieces are taken)
    PiecedText& out;                        // the writer appends to its own text
    // Where each record text went in the own text of `out` and its digest, 64 characters each.
    std::vector<std::size_t>& places;
    std::string& digests;
    // Where the next record of each list is expected.
    mutable std::size_t next_video = 0;
    mutable std::size_t next_task = 0;
    mutable std::size_t next_deleted = 0;

    template <typename Record>
    bool write(json::Writer& writer, Record const& record, KeptTexts& texts) const
    {
        Lookup* lookup = nullptr;
        if constexpr (std::is_same_v<Record, state::VideoItem>)
        {
            auto const at = place_in(record, database.videos, next_video);
            if (!at)
            {
                return false;
            }
            lookup = &lookups.videos[*at];
        }
        else if (auto const live = place_in(record, database.download_task_history, next_task))
        {
            lookup = &lookups.tasks[*live];
        }
        else if (auto const deleted = place_in(record, database.deleted_task_history, next_deleted))
        {
            lookup = &lookups.deleted[*deleted];
        }
        else
        {
            return false;
        }
        // An earlier record of this text with the same id may have added or replaced the entry since the
        // lookup: the fingerprint is compared with the entry as it is now.
        KeptText* entry = lookup->entry;
        bool added = false;
        if (entry == nullptr)
        {
            auto const [found, inserted] = texts.try_emplace(record.id);
            entry = &found->second;
            added = inserted;
        }
        // A kept text is put in from memory, or from the held file when it read back whole there.
        bool const from_file = entry->text == nullptr && lookup->file_bytes != nullptr;
        if (added || entry->fingerprint != lookup->print || (entry->text == nullptr && !from_file))
        {
            // Made before the entry changes, so that a failure leaves no text beside a fingerprint it
            // was not made from.
            auto text = std::move(lookup->fresh);
            std::array<char, 64> digest = lookup->fresh_digest;
            std::uint64_t hash = lookup->fresh_hash;
            if (text == nullptr)
            {
                text = kept_piece(render_record(record, root, options));
                digest = digest_of(*text);
                hash = json::text_fingerprint(*text, kept.seed);
            }
            // Still counted as used when a record of this text with the same id used it already.
            *entry = KeptText{lookup->print, std::move(text), digest, entry->used};
            entry->hash = hash;
            ++kept.rendered;
        }
        if (entry->used != kept.texts)
        {
            entry->used = kept.texts;
            ++kept.used;
        }
        // The writer puts the separator and indent in front of a value; the kept text takes the place
        // of the placeholder value written after them.
        constexpr std::string_view Placeholder = "null";
        writer.null();
        auto& own = out.own();
        own.resize(own.size() - Placeholder.size());
        places.push_back(own.size());
        std::size_t const at = out.size();
        if (entry->text == nullptr)
        {
            out.append_piece(lookup->file_bytes, lookup->file_view);
        }
        else if (lookup->piece != nullptr && lookup->piece.owner() == entry->text.owner() &&
                 lookup->piece->data() == entry->text->data())
        {
            out.append_piece(lookup->piece.owner(), *lookup->piece);
        }
        else
        {
            out.append_piece(entry->text.owner(), *entry->text);
        }
        entry->in_text = kept.texts;
        entry->at = at;
        entry->size = out.size() - at;
        digests.append(entry->digest.data(), entry->digest.size());
        return true;
    }
};

thread_local KeptWriting const* active_kept_writing = nullptr;

struct KeptTextFilter : ExportScrubFilter
{
    static bool write_element(json::Writer& writer, state::VideoItem const& record)
    {
        return active_kept_writing != nullptr &&
               active_kept_writing->write(writer, record, active_kept_writing->kept.videos);
    }
    static bool write_element(json::Writer& writer, state::DownloadTaskSnapshot const& record)
    {
        return active_kept_writing != nullptr &&
               active_kept_writing->write(writer, record, active_kept_writing->kept.tasks);
    }
};

// SHA-256 over the own text between the record texts, each stretch after its length, and the record
// texts' own digests in their places (`places`: offsets in the own text): equal digests mean equal
// texts, and no record text is hashed again.
[[nodiscard]] std::string
text_digest(std::string_view own, std::vector<std::size_t> const& places, std::string_view digests)
{
    state::Sha256 hash;
    std::size_t at = 0;
    auto const stretch = [&](std::size_t end)
    {
        hash.update(std::to_string(end - at));
        hash.update(":");
        hash.update(own.substr(at, end - at));
        at = end;
    };
    for (std::size_t i = 0; i < places.size(); ++i)
    {
        stretch(places[i]);
        hash.update(digests.substr(i * 64, 64));
    }
    stretch(own.size());
    return hash.hex_digest();
}

// The working text of a state with an open library, records taken from the kept texts where their
// fingerprints are unchanged. The record lists and the runtime log are lent to the package while it is
// written and are back in `state` when this returns, however it returns.
Result<PiecedText> working_text_with_kept(state::AppState& state, WorkingTextOptions const& options)
{
    auto& kept = options.record_texts->kept();
    std::lock_guard const lock(kept.mutex);
    kept.digest.reset();
    kept.whole_size.reset();
    std::filesystem::path const root = state.active_library->root_path;
    bool const drop_bodies = options.drop_document_bodies && options.rich_html_supported;
    RichHtmlTest const rich_html_supported =
        drop_bodies ? *options.rich_html_supported.target<RichHtmlTest>() : nullptr;
    if (kept.root != root.native() || kept.drop_bodies != drop_bodies ||
        kept.rich_html_supported != rich_html_supported)
    {
        kept.videos.clear();
        kept.tasks.clear();
        kept.file.reset();
        kept.root = root.native();
        kept.drop_bodies = drop_bodies;
        kept.rich_html_supported = rich_html_supported;
    }
    ++kept.texts;
    kept.rendered = 0;
    kept.used = 0;
    state::Clock const& clock = options.clock ? *options.clock : state::system_clock();
    std::string const library_name = state.active_library->display_name;
    // Taken while the lists are still the state's, to check them against.
    RecordPrints const* const usable_prints =
        options.record_prints != nullptr && options.record_prints->usable_for(state, kept.seed) ? options.record_prints
                                                                                                 : nullptr;

    struct Lent
    {
        state::AppState& state;
        state::VideoList videos;
        state::TaskList tasks;
        state::TaskList deleted;
        std::vector<state::RuntimeLogEntry> logs;
        explicit Lent(state::AppState& s)
            : state(s),
              videos(std::move(s.videos)),
              tasks(std::move(s.download_task_history)),
              deleted(std::move(s.deleted_task_history)),
              logs(std::move(s.runtime_logs))
        {
            s.videos.clear();
            s.download_task_history.clear();
            s.deleted_task_history.clear();
            s.runtime_logs.clear();
        }
        Lent(Lent const&) = delete;
        Lent& operator=(Lent const&) = delete;
        ~Lent()
        {
            state.videos = std::move(videos);
            state.download_task_history = std::move(tasks);
            state.deleted_task_history = std::move(deleted);
            state.runtime_logs = std::move(logs);
        }
    } lent(state);

    state::MacDatabasePackage package;
    {
        // What is left of the state without its records and log is small: the settings, the archive.
        state::AppState copy = state;
        scrub_export_private_state(copy);
        package.state = state::LibraryDatabase::from(std::move(copy), clock);
    }
    prepare_library_package_paths(package.state, root);
    finish_package(package, library_name, clock);
    // The records as the state holds them: each is packaged on its own when its text is written.
    package.state.videos = std::move(lent.videos);
    package.state.download_task_history = std::move(lent.tasks);
    package.state.deleted_task_history = std::move(lent.deleted);
    struct Return
    {
        Lent& lent;
        state::LibraryDatabase& database;
        ~Return()
        {
            lent.videos = std::move(database.videos);
            lent.tasks = std::move(database.download_task_history);
            lent.deleted = std::move(database.deleted_task_history);
        }
    } const back{lent, package.state};
    PiecedText text;
    std::vector<std::size_t> places;
    std::string digests;
    std::size_t const records = package.state.videos.size() + package.state.download_task_history.size() +
                                package.state.deleted_task_history.size();
    places.reserve(records);
    digests.reserve(records * 64);
    ListLookups lookups;
    KeptWriting const writing{kept, root, options, package.state, lookups, text, places, digests};
    auto const previous = std::exchange(active_kept_writing, &writing);
    try
    {
        lookups = look_up_all(package.state, kept, usable_prints);
        read_back(kept, lookups);
        write_ahead(package.state, lookups, root, options, kept.records_per_thread, kept.seed);
        // The own text is what lies between the records: the last one's size with room for a few more.
        text.own().reserve(kept.last_size + kept.last_size / 16 + 4096);
        json::Writer writer(text.own(), json::Style::Pretty);
        json::write_sorted<KeptTextFilter>(writer, package);
        kept.last_size = text.own().size();
        kept.digest = text_digest(text.own(), places, digests);
        kept.whole_size = text.size();
    }
    catch (std::exception const& error)
    {
        active_kept_writing = previous;
        kept.videos.clear();
        kept.tasks.clear();
        kept.digest.reset();
        return make_error(ErrorKind::Internal, error.what());
    }
    active_kept_writing = previous;
    if (options.made != nullptr)
    {
        *options.made = KeptTextMark{kept.texts, kept.digest};
    }
    // Usually every kept text was used again: no need to visit them all to find none to let go.
    if (kept.used != kept.videos.size() + kept.tasks.size())
    {
        std::erase_if(kept.videos, [&](auto const& entry) { return entry.second.used != kept.texts; });
        std::erase_if(kept.tasks, [&](auto const& entry) { return entry.second.used != kept.texts; });
    }
    return text;
}

} // namespace

Result<std::string> library_database_text_in_place(state::AppState& state, WorkingTextOptions const& options)
{
    auto text = library_database_pieces_in_place(state, options);
    if (!text)
    {
        return std::move(text).error();
    }
    if (text->size() == text->own().size())
    {
        return std::move(text->own());
    }
    return text->joined();
}

Result<PiecedText> library_database_pieces_in_place(state::AppState& state, WorkingTextOptions const& options)
{
    if (!is_v21_candidate_state(state) && state.active_library && options.record_texts != nullptr)
    {
        // A layout test that is not a plain function may answer differently another time: no kept texts.
        if (!options.drop_document_bodies || !options.rich_html_supported ||
            options.rich_html_supported.target<RichHtmlTest>() != nullptr)
        {
            return working_text_with_kept(state, options);
        }
        std::lock_guard const lock(options.record_texts->kept().mutex);
        options.record_texts->kept().digest.reset();
        options.record_texts->kept().whole_size.reset();
    }
    auto const whole = [](Result<std::string> text) -> Result<PiecedText>
    {
        if (!text)
        {
            return std::move(text).error();
        }
        return PiecedText(std::move(*text));
    };
    if (is_v21_candidate_state(state) || !state.active_library)
    {
        return whole(library_database_text(state, options));
    }
    std::optional<Result<std::string>> text;
    {
        BodiesAside const aside(state, options);
        text = working_text(
            state, options, [&](state::LibraryDatabase const& database) { return aside.matches(database, options); });
    }
    if (!text)
    {
        // The layout check read a record differently once its paths were packaged: take the plain way.
        return whole(library_database_text(state, options));
    }
    return whole(std::move(*text));
}

Result<std::string> library_database_text(state::AppState const& state, WorkingTextOptions const& options)
{
    return *working_text(state, options, {});
}

namespace
{

std::optional<Result<std::string>>
working_text(state::AppState const& state,
             WorkingTextOptions const& options,
             std::function<bool(state::LibraryDatabase const&)> const& bodies_set_aside_correctly)
{
    if (is_v21_candidate_state(state))
    {
        return make_error(ErrorKind::Invalid, std::string(V21CandidateSaveRefusedText));
    }
    if (!state.active_library)
    {
        return make_error(ErrorKind::Invalid, std::string(NoOpenLibraryText));
    }
    state::Clock const& clock = options.clock ? *options.clock : state::system_clock();
    std::filesystem::path const root = state.active_library->root_path;
    std::string const library_name = state.active_library->display_name;

    // The one copy of the state: scrubbed, then moved into the document.
    state::AppState copy = state;
    scrub_export_private_state(copy);
    state::MacDatabasePackage package;
    package.state = state::LibraryDatabase::from(std::move(copy), clock);
    auto& database = package.state;
    prepare_library_package_paths(database, root);
    for (auto& video : database.videos)
    {
        drop_record_bodies(video, options);
    }
    for (auto* list : {&database.download_task_history, &database.deleted_task_history})
    {
        for (auto& task : *list)
        {
            drop_record_bodies(task, options);
        }
    }
    if (bodies_set_aside_correctly && !bodies_set_aside_correctly(database))
    {
        return std::nullopt;
    }
    finish_package(package, library_name, clock);
    return sanitized_export_package_text(package);
}

void finish_package(state::MacDatabasePackage& package, std::string const& library_name, state::Clock const& clock)
{
    auto& database = package.state;
    database.runtime_logs.clear();
    package.format_version = std::max<std::uint32_t>(1, database.package_format_version);
    package.app_version = database.package_app_version;
    package.database_name = state::is_blank(database.settings.database_display_name)
                                ? library_name
                                : database.settings.database_display_name;
    package.exported_at = state::now_text(clock);
    package.package_purpose = std::string(state::WorkingLibraryPurpose);
    package.embedded_content = state::working_library_embedded_content();
    package.extra_fields = database.package_extra_fields;
}

} // namespace

} // namespace repository::export_
