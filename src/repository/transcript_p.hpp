#pragma once

// Shared between the source files of the transcript module only: the hidden keys and path rules, the
// disk answers a pass takes, and what the storage memo keeps between passes.

#ifndef MOVUNA_TRANSCRIPT_INTERNAL
#error "transcript_p.hpp belongs to the transcript module"
#endif

#include "repository/document_sidecar.hpp"
#include "repository/transcript.hpp"

#include <algorithm>
#include <deque>
#include <memory_resource>
#include <map>
#include <set>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>
#include <utility>

#include "base/parallel_runs.hpp"
#include "base/sorted_pairs.hpp"
#include "base/string_hash.hpp"
#include "base/url.hpp"
#include "json/record_fingerprint.hpp"
#include "json/writer.hpp"
#include "repository/change_watch.hpp"
#include "repository/fs_utils.hpp"
#include "repository/legacy_transcript_html.hpp"
#include "repository/paths.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/rich_text.hpp"
#include "repository/task_match.hpp"
#include "state/error_text.hpp"
#include "state/record_digest.hpp"
#include "state/text.hpp"
#include "state/time_text.hpp"

namespace fs = std::filesystem;

namespace repository::transcript
{

constexpr std::string_view TranscriptTextPathKey = hidden_keys::TranscriptTextPath;
constexpr std::string_view OcrTextPathKey = hidden_keys::OcrSubtitleTextPath;
constexpr std::string_view SpeechHashKey = hidden_keys::WorkingSpeechSha256;
constexpr std::string_view OcrHashKey = hidden_keys::WorkingOcrSha256;
constexpr std::string_view DocumentPathKey = hidden_keys::WorkingDocumentSidecarPath;
constexpr std::string_view DocumentHashKey = hidden_keys::WorkingDocumentSha256;
constexpr std::string_view OcrSubtitleTextKey = hidden_keys::OcrSubtitleText;

[[nodiscard]] inline std::string stem_of(fs::path const& video)
{
    auto const stem = video.stem().string();
    if (stem.empty() || url::utf8_lossy(stem) != stem)
    {
        return "video";
    }
    return stem;
}

[[nodiscard]] inline fs::path folder_of(fs::path const& video)
{
    return video.has_parent_path() ? video.parent_path() : fs::path(".");
}

[[nodiscard]] inline fs::path material_folder(fs::path const& root)
{
    return root / std::string(relink::MaterialFolderName);
}

[[nodiscard]] inline bool lies_inside_root(fs::path const& root, fs::path const& path)
{
    return relink::repository_relative_path(root, path).has_value();
}

[[nodiscard]] inline fs::path resolve_stored(fs::path const& root, std::string_view text)
{
    auto path = relink::normalize_local_path_input(text);
    return path.is_absolute() ? path : root / path;
}

[[nodiscard]] inline fs::path resolved(fs::path const& path)
{
    std::error_code error;
    auto out = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : out;
}

[[nodiscard]] inline std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.string());
}

[[nodiscard]] inline bool is_plain_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

[[nodiscard]] inline bool exists_at(fs::path const& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

using fs_utils::read_whole_file;

// One answer a pass took from the disk: whether `path` is a regular file, or whether it exists.
struct FileFact
{
    std::string path;
    bool regular = false; // the question: regular file (else: exists)
    bool answer = false;
};

// What a folder resolved to for a pass (`whole`: a path resolved as a whole).
struct FolderFact
{
    bool whole = false;
    std::string key;
    std::string resolved;

    friend bool operator==(FolderFact const&, FolderFact const&) = default;
};

// The claim a record's text took in the sidecar pass: the file the rules chose first, whether another
// record already held it, and the file written to.
struct ClaimFact
{
    std::string first;
    bool taken = false;
    std::string chosen;
};

// Everything a pass read while working on one record beyond the record itself. `opaque`: it also read
// a file's content or wrote, which these facts cannot vouch for.
// Stat answers shared by the records of one pass, so that a file several records check is asked once;
// forgotten whenever the pass may have written or deleted a file.
class DiskAnswers
{
  public:
    [[nodiscard]] bool ask(std::string const& path, bool regular)
    {
        auto it = answers_.find(path);
        if (it == answers_.end())
        {
            it = answers_.emplace(path, stat_answer(path)).first;
        }
        return regular ? it->second.regular : it->second.exists;
    }

    // What fs::exists and fs::is_regular_file (with an error code) answer: a failed stat is neither.
    [[nodiscard]] static bool ask_once(std::string const& path, bool regular)
    {
        auto const answer = stat_answer(path);
        return regular ? answer.regular : answer.exists;
    }

    void forget() { answers_.clear(); }

  private:
    struct Answer
    {
        bool exists = false;
        bool regular = false;
    };

    [[nodiscard]] static Answer stat_answer(std::string const& path)
    {
        struct stat info
        {
        };
        if (::stat(path.c_str(), &info) != 0)
        {
            return {};
        }
        return {true, S_ISREG(info.st_mode)};
    }

    std::unordered_map<std::string, Answer> answers_;
};

struct Trace
{
    DiskAnswers* answers = nullptr; // none: every question goes to the disk
    std::vector<FileFact> files;
    std::vector<FolderFact> folders;
    std::vector<ClaimFact> claims;
    std::optional<std::pair<std::string, std::string>> verified_added;
    bool verified_looked_up = false;
    std::optional<std::string> verified_seen;
    bool opaque = false;
};

[[nodiscard]] inline bool ask_disk(std::string const& path, bool regular, DiskAnswers* answers)
{
    return answers != nullptr ? answers->ask(path, regular) : DiskAnswers::ask_once(path, regular);
}

[[nodiscard]] inline bool probe(fs::path const& path, bool regular, Trace* trace)
{
    if (trace == nullptr)
    {
        return regular ? is_plain_file(path) : exists_at(path);
    }
    bool const answer = ask_disk(path.native(), regular, trace->answers);
    trace->files.push_back({path.native(), regular, answer});
    return answer;
}

[[nodiscard]] inline bool probe_regular(fs::path const& path, Trace* trace)
{
    return probe(path, true, trace);
}

[[nodiscard]] inline bool probe_exists(fs::path const& path, Trace* trace)
{
    return probe(path, false, trace);
}

// Every recorded answer is still the disk's answer.
// What the folder watch vouches for when a kept entry's files are checked: the files of round `asked`
// it vouches for are not asked; those asked are noted, for their folders to be watched.
struct Vouching
{
    ChangeWatch const* watch = nullptr;
    std::uint64_t asked = 0;
    AskedFiles* noted = nullptr;
    std::size_t worker = 0;
};

[[nodiscard]] inline bool files_hold(std::vector<FileFact> const& facts, DiskAnswers* answers = nullptr, Vouching const& vouching = {})
{
    return std::all_of(facts.begin(),
                       facts.end(),
                       [&](FileFact const& fact)
                       {
                           if (vouching.watch != nullptr && vouching.watch->unchanged_since(fact.path, vouching.asked))
                           {
                               return true;
                           }
                           if (vouching.noted != nullptr)
                           {
                               vouching.noted->note(vouching.worker, fact.path);
                           }
                           return ask_disk(fact.path, fact.regular, answers) == fact.answer;
                       });
}

// After the sidecar pass writes, what its kept entries' files answer is asked again; the first few times
// on a few threads for every entry at once (a save that writes one record, as a download's reports do,
// would otherwise ask the files of every record after it one at a time), then one entry at a time.
constexpr int AskedAgainAtOnce = 4;

template <typename... Fields>
[[nodiscard]] inline std::uint64_t print_of(std::uint64_t seed, Fields const&... fields)
{
    json::Fingerprint print(seed);
    (json::feed(print, fields), ...);
    return print.value();
}

// The fingerprint of what the migration and the sidecar pass read and change of a record: its id and
// the fields video_migration_record takes; neither pass uses any other.
[[nodiscard]] inline std::uint64_t storage_print(state::VideoItem const& video, std::uint64_t seed)
{
    return print_of(seed,
                    video.id,
                    video.downloaded_video_path,
                    video.transcript_text,
                    video.ocr_text,
                    video.transcript_path,
                    video.ocr_transcript_path,
                    video.transcript_source,
                    video.custom_field_values,
                    video.extra_fields);
}

// The same for a task (the rest of what the migration reads of it is in the layout fingerprint). A trash
// entry's whole stored record, most of the entry, is left out: no migration step reads or writes it (they
// read and remove named keys only).
[[nodiscard]] inline std::uint64_t storage_print(state::DownloadTaskSnapshot const& task, std::uint64_t seed)
{
    json::Fingerprint print(seed);
    json::feed(print, task.id);
    json::feed(print, task.downloaded_video_path);
    json::feed(print, task.transcript_text);
    json::feed(print, task.custom_field_values);
    auto const& extra = task.extra_fields;
    std::string_view const stored = hidden_keys::DeletedVideoItem;
    print.word(json::fingerprint_detail::Map);
    print.word(extra.size() - extra.count(stored));
    for (auto const& [name, member] : extra)
    {
        if (name != stored)
        {
            print.bytes(name);
            json::feed(print, member);
        }
    }
    return print.value();
}

inline void mark_opaque(Trace* trace)
{
    if (trace != nullptr)
    {
        trace->opaque = true;
    }
}

// The files beside a record's video that migration reads and writes: "{video minus extension}.txt"
// and "{stem}.ocr.txt", or the record's own names in the documents folder when another record already
// holds them in this pass.
// A path held as its text alone and made a path where it is used: a path also keeps a list of its
// components (a dozen allocations for a path of a few long names), and the layout memo holds three
// per record for as long as the library is open.
class PathText
{
  public:
    PathText() = default;
    PathText(fs::path const& path) : text_(path.native()) {} // NOLINT(google-explicit-constructor)
    operator fs::path() const { return fs::path(text_); }    // NOLINT(google-explicit-constructor)

    [[nodiscard]] std::string const& native() const noexcept { return text_; }

    // Equal as the paths are ("a//b" names what "a/b" names); the same text needs no path made.
    friend bool operator==(PathText const& a, PathText const& b)
    {
        return a.text_ == b.text_ || fs::path(a.text_) == fs::path(b.text_);
    }

  private:
    std::string text_;
};

[[nodiscard]] inline std::string path_text(PathText const& path)
{
    return url::utf8_lossy(path.native());
}

struct MigrationFiles
{
    std::optional<PathText> video;
    std::optional<PathText> speech_file;
    std::optional<PathText> ocr_file;

    friend bool operator==(MigrationFiles const&, MigrationFiles const&) = default;
};

// A record's or task's files in a layout, shared between the layouts and the tasks that have them: a path
// is a dozen allocations, and a layout of 10,000 records made from the last one copies none of them.
using SharedMigrationFiles = std::shared_ptr<MigrationFiles const>;

[[nodiscard]] inline bool same_files(SharedMigrationFiles const& a, SharedMigrationFiles const& b)
{
    return a == b || *a == *b;
}

[[nodiscard]] inline std::string kind_text(TextKind kind)
{
    return kind == TextKind::Ocr ? "ocr" : "speech";
}

[[nodiscard]] inline bool understood_layout(state::VideoItem const& record)
{
    return rich_text::transcript_rich_html_normalization_is_supported(record.custom_field_values,
                                                                      record.extra_fields);
}

[[nodiscard]] inline std::string outside_text(std::string_view label, fs::path const& path)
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

[[nodiscard]] inline std::optional<std::string> recorded_path(state::VideoItem const& record, TextSlot const& slot)
{
    if (auto const& path = record.*(slot.path))
    {
        return path;
    }
    return relink::video_extra_field(record, slot.path_key);
}

// Files written in this save, by resolved path, with the record that wrote them. Most records of a
// save take again the claims an earlier save kept for them: those are held as views of the kept text
// (which the pass keeps until it ends); a new claim's text is copied here.
class Claims
{
  public:
    void reserve(std::size_t count) { holders_.reserve(count); }

    [[nodiscard]] uuid::Uuid const* holder(std::string_view file) const
    {
        auto const found = holders_.find(file);
        return found != holders_.end() ? &found->second : nullptr;
    }

    // `file` outlives this table.
    void hold_kept(std::string_view file, uuid::Uuid const& id) { holders_.insert_or_assign(file, id); }

    void hold(std::string file, uuid::Uuid const& id)
    {
        if (auto const found = holders_.find(file); found != holders_.end())
        {
            found->second = id;
            return;
        }
        holders_.emplace(owned_.emplace_back(std::move(file)), id);
    }

  private:
    std::pmr::monotonic_buffer_resource arena_; // the table's nodes, freed at once with it
    std::pmr::unordered_map<std::string_view, uuid::Uuid> holders_{&arena_};
    std::deque<std::string> owned_; // a deque: its texts stay where they are as it grows
};

// A record the migration left as it found it, by stat answers alone.
struct MigratedVideo
{
    uuid::Uuid id{};
    bool fixpoint = false;
    std::uint64_t print = 0;       // the record's value
    std::uint64_t tasks_print = 0; // its tasks' values, in order, as the pass found them
    std::vector<FileFact> files;
    std::optional<std::pair<std::string, std::string>> verified_added;
};

struct MigratedTask
{
    uuid::Uuid id{};
    bool fixpoint = false;
    std::uint64_t print = 0;
    std::vector<FileFact> files;
    bool verified_looked_up = false;
    std::optional<std::string> verified_seen;
    // A trash entry's OCR file, which no record of the pass verifies (its record is gone), as the entry's
    // own migration read it: path text -> SHA-256 of the trimmed text. It stands for the next pass while
    // the migration's folder watch reports nothing under that name. Held apart: most tasks have none, and
    // every task of a large library keeps an entry.
    std::shared_ptr<std::pair<std::string, std::string> const> own_ocr;
};

// What ties a migration's records together: which tasks are a video's (by position in the download
// history, then the trash) and which files each record may use (the claims). All of it follows from
// the fields the layout fingerprint covers.
struct MigrationLayout
{
    std::vector<std::vector<std::size_t>> tasks_by_video;
    // Shared with a later layout while the records' part of it stays the same (see VideoFilesLayout).
    std::shared_ptr<std::vector<SharedMigrationFiles> const> video_files =
        std::make_shared<std::vector<SharedMigrationFiles> const>();
    std::vector<SharedMigrationFiles> task_files;
};

// The records' files of a layout and the claims they made, kept for the next layout while the records'
// parts of it (and the root) stay the same: a task added or changed, as each download makes, changes
// only which tasks are whose and the tasks' own files. Records only added or only removed are worked
// into it too.
struct VideoFilesLayout
{
    std::uint64_t print = 0;
    std::vector<std::uint64_t> parts; // each record's part of the layout, in order
    std::shared_ptr<std::vector<SharedMigrationFiles> const> files;
    MigrationClaims claims;
    std::vector<uuid::Uuid> ids; // each record's id, in order (empty: not kept)
    fs::path root;
};

// A record the sidecar pass left as it found it.
struct PersistedRecord
{
    std::uint64_t print = 0;
    std::uint64_t pass = 0; // the last pass that saw it
    std::vector<FileFact> files;
    // Most records resolve the same few folders: entries made one after another share equal facts.
    std::shared_ptr<std::vector<FolderFact> const> folders;
    std::vector<ClaimFact> claims;
};

struct StorageMemo::Kept
{
    Kept(std::size_t per_thread, std::uint64_t print_seed)
        : seed(print_seed),
          records_per_thread(std::max<std::size_t>(per_thread, 1)),
          video_storage(per_thread),
          task_storage(per_thread),
          video_layout(per_thread),
          task_layout(per_thread)
    {
    }

    std::mutex mutex; // held while a pass uses the others
    std::uint64_t const seed;
    std::size_t const records_per_thread;
    // Parts of the save's record prints (RecordPrints) that the passes key on, by the whole print.
    DerivedPrints video_storage; // storage_print, for the migration and the sidecar pass
    DerivedPrints task_storage;
    DerivedPrints video_layout; // the part of layout_print each record and task gives
    DerivedPrints task_layout;

    // Migration: entries by position, valid while the layout fingerprint stays the same.
    std::optional<std::uint64_t> layout_print;
    std::optional<std::uint64_t> layout_tasks_print; // the tasks' part of it
    MigrationLayout layout;
    std::optional<VideoFilesLayout> video_files;
    std::vector<MigratedVideo> videos;
    std::vector<MigratedTask> tasks;
    // Whether no id is held twice in `videos` (in `tasks`), where known.
    bool video_ids_distinct = false;
    bool task_ids_distinct = false;
    std::size_t migrated = 0;
    bool claimed_all = false;         // the last pass claimed every record's files again
    std::uint64_t migrations = 0;     // counts the passes
    std::uint64_t entries_made = 0;   // the pass that made or checked `videos` and `tasks`
    ChangeWatch migration_watch;      // vouches for their files between passes
    std::string migration_root;       // the library the watch is for

    // Sidecar pass: entries by record id, for the root and resolved material folder they were made under.
    std::string root;
    std::string material;
    std::uint64_t passes = 0;
    std::unordered_map<uuid::Uuid, PersistedRecord, uuid::Hash> records;
    std::size_t persisted = 0;
    ChangeWatch sidecar_watch; // vouches for the files of `records` between passes
};

// Where a record's texts lay before a pass recorded other paths for them.
struct RecordedPaths
{
    std::size_t place = 0;
    std::optional<std::string> transcript_path;
    std::optional<std::string> ocr_transcript_path;
};

// A pass that records where a record's texts lie (its first transcript's file) changes that record's
// part of the migration's layout after the layout was made, and the next migration would claim every
// record's files again. The kept layout takes the records' new parts where a full layout made now
// gives every record the same files; `memo`'s lock held.
void follow_recorded_paths(StorageMemo::Kept& memo,
                           state::VideoList const& videos,
                           std::filesystem::path const& root,
                           std::vector<RecordedPaths> const& moved_paths);

} // namespace repository::transcript
