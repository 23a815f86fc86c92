#pragma once

// Bringing outside material into the open library: local video files (with the cover, first frame,
// transcript, subtitle and OCR text lying beside them under the same name), the folder walk that finds
// them, and tables of links or records (CSV, TSV, HTML tables and HTML saved as ".xls") read into rows
// and turned into records.
//
// A local import runs in two halves so that no child process runs under the state lock:
// prepare_local_import copies the video (never over an existing file), probes it, makes or copies the
// first frame and copies the sidecars, all without the lock; commit_local_import then runs under the
// lock on a freshly loaded state, checks again that no record holds the file, and adds the record and
// its completed task. A prepared import that is not committed removes every file it made.
//
// Threading: prepare_local_import blocks while ffprobe and ffmpeg run (each time-limited and, with a
// registry, registered under the import task's id so that exit stops it); callers must not hold the
// state lock. The rest are plain functions; callers that change a state hold the state lock.
// Errors: complete Chinese sentences; nothing here saves the library or the state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "downloader/enrichment.hpp"
#include "json/record.hpp"
#include "repository/records.hpp"
#include "state/active_library.hpp"
#include "state/app_state.hpp"
#include "state/task_record.hpp"
#include "state/task_registries.hpp"
#include "state/time_text.hpp"
#include "state/video_record.hpp"

namespace repository::import
{

inline constexpr std::string_view StillEmptyPrefix = "视频文件仍为空或尚未写入完成：";
inline constexpr std::string_view StillWritingPrefix = "视频文件在导入过程中仍在写入，请稍后重试：";
inline constexpr std::string_view ImportDoneText = "本地导入完成";

// ---------------------------------------------------------------------------------------------------
// Local videos

// Appends the video files under `folder` (hidden entries skipped, links to folders not followed, each
// folder read once), then sorts the whole list by path and drops entries whose path key equals the one
// before.
void collect_video_files(std::filesystem::path const& folder,
                         bool recursive,
                         std::vector<std::filesystem::path>& files);

// The walk of collect_video_files alone: the files in listing order, and those that are links (only
// they may name a file another entry names).
struct ListedVideos
{
    std::vector<std::filesystem::path> files;
    std::vector<std::string> links;
};
[[nodiscard]] ListedVideos list_video_files(std::filesystem::path const& folder, bool recursive);
// The same walk handing each file's path and whether it is a link to `found`, which copies what it keeps
// (the text is reused for the next entry).
using VideoFileVisitor = std::function<void(std::string const& path, bool link)>;
void visit_video_files(std::filesystem::path const& folder, bool recursive, VideoFileVisitor const& found);

// The order of std::filesystem::path comparison (component by component), cheaper for long paths.
[[nodiscard]] bool path_less(std::filesystem::path const& left, std::filesystem::path const& right);
[[nodiscard]] bool path_text_less(std::string_view left, std::string_view right);

// "{stem}{suffix}.{extension}" beside `source`, suffix by suffix and within one suffix extension by
// extension; empty when the source has no folder or its stem is not UTF-8.
[[nodiscard]] std::vector<std::filesystem::path>
same_stem_candidate_paths(std::filesystem::path const& source,
                          std::vector<std::string_view> const& suffixes,
                          std::vector<std::string_view> const& extensions);

[[nodiscard]] std::vector<std::string_view> const& cover_suffixes();
[[nodiscard]] std::vector<std::string_view> const& first_frame_suffixes();
[[nodiscard]] std::vector<std::string_view> const& transcript_suffixes();

// Copies a video that may still be written into the library (never over an existing file): the
// source's size and time must be the same before and after the copy and the copy as long as the
// source. Failures: StillEmptyPrefix + path, StillWritingPrefix + path (the copy removed), the copy's
// own sentences.
[[nodiscard]] Result<void> stable_atomic_copy_local_video(std::filesystem::path const& root,
                                                          std::filesystem::path const& source,
                                                          std::filesystem::path const& destination);

// The first "{stem}.{ext}", "{stem}-2.{ext}", ... in `folder` under which neither the video nor its
// transcript, OCR text or subtitle ("{stem}.txt", "{stem}.ocr.txt", "{stem}.srt") exists, so that a
// copied video never takes over another video's texts. The folder is created first.
[[nodiscard]] Result<std::filesystem::path> free_video_path(std::filesystem::path const& folder,
                                                            std::string_view file_name);

// Copies an image into `folder` of the library under `name` or its first free variant; a file there
// with the same bytes is reused. Nothing on failure. `created`, when given, tells whether the file was
// made now (false: an identical one was reused).
[[nodiscard]] std::optional<std::filesystem::path> copy_asset_file(std::filesystem::path const& root,
                                                                   std::filesystem::path const& folder,
                                                                   std::string const& name,
                                                                   std::filesystem::path const& source,
                                                                   bool* created = nullptr);

// The tools of a local import; either may be missing, which only skips the steps that need it.
struct ImportTools
{
    std::optional<std::filesystem::path> ffmpeg;
    std::optional<std::filesystem::path> ffprobe;
    state::TaskRegistries* registries = nullptr; // children registered under the import task's id
};

// The work of one import done before the lock: the files made and what they say.
class PreparedImport
{
  public:
    PreparedImport() = default;
    PreparedImport(PreparedImport&& other) noexcept;
    PreparedImport& operator=(PreparedImport&& other) noexcept;
    PreparedImport(PreparedImport const&) = delete;
    PreparedImport& operator=(PreparedImport const&) = delete;
    // Removes the files it made unless the import was committed.
    ~PreparedImport();

    std::filesystem::path root;
    std::filesystem::path source;
    std::filesystem::path destination;
    uuid::Uuid task_id;
    downloader::DownloadEnrichment enrichment;
    std::optional<std::filesystem::path> transcript; // the target path whenever a candidate was found
    std::optional<std::string> transcript_text;
    std::optional<std::filesystem::path> subtitle;
    std::optional<std::filesystem::path> ocr;
    std::optional<std::string> ocr_text;
    std::vector<std::filesystem::path> created; // in creation order

    void mark_committed() noexcept { created.clear(); }
};

// Steps before the record: the skip checks against `known` (a state loaded earlier; the commit checks
// again), the destination and the stable copy, the probe, the cover, the first frame and the sidecars.
// nothing: skipped (not a regular video file, or already recorded). Errors: the free-name and stable-copy
// sentences; nothing is left behind then.
[[nodiscard]] Result<std::optional<PreparedImport>> prepare_local_import(state::AppState const& known,
                                                                         std::filesystem::path const& root,
                                                                         std::filesystem::path const& source,
                                                                         bool copy,
                                                                         ImportTools const& tools);

// Under the state lock on a freshly loaded state: adds the record (first in `videos`) and its completed
// task (first in the task history) and returns true; false when a record now holds the source or the
// destination, and the prepared files are then removed.
[[nodiscard]] bool commit_local_import(state::AppState& state,
                                       state::ActiveLibrary const& library,
                                       PreparedImport&& prepared,
                                       state::Clock const& clock = state::system_clock());

// Both halves at once, for a caller that already holds the lock and runs no child (tests, the watched
// folder without tools). true: imported; false: skipped.
[[nodiscard]] Result<bool> import_video_to_repository(state::AppState& state,
                                                      state::ActiveLibrary const& library,
                                                      std::filesystem::path const& source,
                                                      bool copy,
                                                      ImportTools const& tools = {},
                                                      state::Clock const& clock = state::system_clock());

// A batch of prepared imports made into records before the state lock: each record and its task are
// built, and their paths normalised and covers attached in a copy of `known`, the state the batch was
// prepared from; the path keys of that state are resolved too. The hold that adds them then only checks
// for records that hold a source or destination by now and inserts the rest.
class ImportBatch
{
  public:
    // Errors: the cover folder's listing error; the prepared files are removed with the batch then.
    [[nodiscard]] static Result<ImportBatch> make(state::AppState const& known,
                                                  state::ActiveLibrary const& library,
                                                  std::vector<PreparedImport> prepared,
                                                  state::Clock const& clock = state::system_clock());

    // Under the state lock on a freshly loaded state: in preparation order, adds each record (first in
    // `videos`) with its task (first in the task history) unless a record now holds its source or
    // destination, and calls `added` with the state and the new record right after. Returns how many were
    // skipped; their files go with the batch.
    template <typename Added>
    std::uint64_t commit(state::AppState& state, Added const& added)
    {
        std::uint64_t const skipped = add_to(state, added);
        keep_added();
        return skipped;
    }

    // commit in two steps, for a caller whose save may find the state changed meanwhile and add the
    // batch again to what it finds then: add_to may run any number of times, each on a fresh state, and
    // keep_added keeps the files of the records the last add_to added (the others go with the batch).
    template <typename Added>
    std::uint64_t add_to(state::AppState& state, Added const& added)
    {
        std::uint64_t skipped = 0;
        records::VideoKeys keys(state, &keys_);
        added_.assign(prepared_.size(), false);
        for (std::size_t i = 0; i < prepared_.size(); ++i)
        {
            if (!insert(state, keys, i))
            {
                ++skipped;
                continue;
            }
            added(state, state.videos.front(), prepared_[i]);
        }
        return skipped;
    }
    void keep_added() noexcept;

  private:
    ImportBatch() = default;
    bool insert(state::AppState& state, records::VideoKeys& keys, std::size_t i);

    struct Entry
    {
        state::VideoItem video;
        state::DownloadTaskSnapshot task;
        std::string source_key;
        std::string destination_key;
    };
    std::vector<PreparedImport> prepared_;
    std::vector<Entry> entries_;
    std::vector<bool> added_; // by the last add_to
    records::VideoKeys keys_;
};

// ---------------------------------------------------------------------------------------------------
// Tables

inline constexpr std::uint64_t MaxTableFileBytes = std::uint64_t{512} * 1024 * 1024;
inline constexpr std::string_view TableTooLargeText = "表格文件超过安全读取上限（512 MiB），源文件未修改";
inline constexpr std::string_view TableEmptyText = "表格为空或无法识别";
inline constexpr std::string_view TableHeaderMissingText = "表格缺少表头";

using TableRow = state::TextMap;

struct ParsedTable
{
    std::vector<std::string> columns;
    std::vector<TableRow> rows;
    std::string delimiter; // "html", "tab" or "comma"
};

// Whether a ">" lies at or after `position`, and the position just after it.
[[nodiscard]] std::pair<bool, std::size_t> html_tag_end(std::string_view text, std::size_t position);

// Reads a table file. Errors: TableTooLargeText above MaxTableFileBytes, the read's display text (also
// for text that is not UTF-8), TableEmptyText, TableHeaderMissingText.
[[nodiscard]] Result<ParsedTable> parse_table_file_with_columns(std::filesystem::path const& path);
// The same over text already read, with the file's lower-cased extension.
[[nodiscard]] Result<ParsedTable> parse_table_text(std::string_view text, std::string_view extension);

using TableMapping = state::TextMap; // field name → header text

[[nodiscard]] TableMapping detect_table_mapping(std::vector<std::string> const& columns);
[[nodiscard]] state::VideoItem video_from_table_row(TableRow const& row,
                                                    TableMapping const& mapping,
                                                    state::Clock const& clock = state::system_clock());
[[nodiscard]] bool is_valid_import_video(state::VideoItem const& record);
[[nodiscard]] std::vector<std::string> video_dedupe_keys(state::VideoItem const& record);

// The running counters and warnings of a table import that the asset copies add to.
struct TableImportResult
{
    std::uint64_t covers_copied = 0;
    std::uint64_t transcripts_copied = 0;
    std::uint64_t asset_failures = 0;
    std::vector<std::string> warnings;
    // The files the migrations made (not those reused), in order: a caller that leaves the record out
    // removes them.
    std::vector<std::filesystem::path> created;
};

// A cover named by a table row is copied only when it is a regular jpg, jpeg, png or webp file of at
// most 64 MiB whose first bytes match its format, to a free name in `covers_folder` (an identical file
// there is reused); a transcript only when it is a regular UTF-8 text file of at most 16 MiB. A refused
// file counts as a failure with the copy-failure warning.
inline constexpr std::uint64_t MaxTableCoverBytes = std::uint64_t{64} * 1024 * 1024;
inline constexpr std::uint64_t MaxTableTranscriptBytes = std::uint64_t{16} * 1024 * 1024;
// The content of a file that outside input names as a cover: a regular jpg, jpeg, png or webp file of
// at most MaxTableCoverBytes whose first bytes match its extension; nothing otherwise.
[[nodiscard]] std::optional<std::string> checked_cover_content(std::filesystem::path const& path);
// The content of a file that outside input names as a transcript: a regular UTF-8 text file of at most
// MaxTableTranscriptBytes; nothing otherwise.
[[nodiscard]] std::optional<std::string> checked_transcript_content(std::filesystem::path const& path);
void migrate_cover_for_imported_video(state::VideoItem& record,
                                      std::filesystem::path const& root,
                                      std::filesystem::path const& covers_folder,
                                      TableImportResult& result);
void migrate_transcript_for_imported_video(state::VideoItem& record,
                                           std::filesystem::path const& root,
                                           std::filesystem::path const& video_folder,
                                           TableImportResult& result);

// The answer of the table preview.
struct TableImportPreview
{
    std::string path;
    std::string file_name;
    std::string delimiter;
    std::uint64_t total_rows = 0;
    std::uint64_t valid_rows = 0;
    std::uint64_t duplicate_rows = 0;
    std::uint64_t invalid_rows = 0;
    std::vector<std::string> columns;
    TableMapping detected_mapping;
    std::vector<TableRow> sample_rows;
    std::vector<std::string> warnings;
};

} // namespace repository::import

template <>
struct json::RecordTraits<repository::import::TableImportPreview>
{
    using R = repository::import::TableImportPreview;
    static constexpr std::string_view name = "TableImportPreview";
    static constexpr auto fields = std::make_tuple(json::field("path", &R::path),
                                                   json::field("fileName", &R::file_name),
                                                   json::field("delimiter", &R::delimiter),
                                                   json::field("totalRows", &R::total_rows),
                                                   json::field("validRows", &R::valid_rows),
                                                   json::field("duplicateRows", &R::duplicate_rows),
                                                   json::field("invalidRows", &R::invalid_rows),
                                                   json::field("columns", &R::columns),
                                                   json::field("detectedMapping", &R::detected_mapping),
                                                   json::field("sampleRows", &R::sample_rows),
                                                   json::field("warnings", &R::warnings));
};
