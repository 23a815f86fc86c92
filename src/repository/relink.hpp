#pragma once

// Where a record's files are: the hidden keys that carry paths and other facts without a field of their
// own, the normalisation of paths typed, pasted, dropped or stored by anyone, and the resolution of a
// record's video file from its stored path, its library-relative key, its first path and its name.
//
// Hidden keys are entries whose name begins with "__". Readers look in `customFieldValues` first (a value
// there counts even when blank) and then in the record's map of unknown keys, where only a JSON string
// counts; writers keep a non-blank value in `customFieldValues` only and remove the key from both maps
// for a blank value.
//
// Threading: pure functions over values; the path functions read the file system only. Callers hold the
// state lock when they change records. Errors: none; a path that cannot be examined counts as absent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "json/record_fingerprint.hpp"
#include "repository/record_prints.hpp"
#include "state/app_state.hpp"
#include "state/task_record.hpp"
#include "state/time_text.hpp"
#include "state/video_record.hpp"

namespace repository::relink
{

inline constexpr std::string_view MaterialFolderName = "视频下载与文稿";
inline constexpr std::string_view CoverFolderName = "封面图";
inline constexpr std::string_view FirstFrameFolderName = "视频首帧";

// The library's own folders under `root` that its save passes look into: the root, the material folder
// and its documents folder, the cover and first-frame folders.
[[nodiscard]] std::vector<std::string> library_folders(std::filesystem::path const& root);

// The trimmed text; a "file://" URL (lower-case scheme) on no host or on "localhost" becomes its path
// with each segment percent-decoded.
[[nodiscard]] std::filesystem::path normalize_local_path_input(std::string_view text);
// The same as a text (no path object is made).
[[nodiscard]] std::string normalize_local_path_text(std::string_view text);

[[nodiscard]] std::optional<std::string> video_extra_field(state::VideoItem const& record,
                                                           std::string_view key);
void set_video_extra_field(state::VideoItem& record,
                           std::string_view key,
                           std::optional<std::string_view> value);

// A task key from `customFieldValues` only; absent when missing or blank, else the stored text unchanged.
[[nodiscard]] std::optional<std::string> task_path_field(state::DownloadTaskSnapshot const& task,
                                                         std::string_view key);

// The file name part of a stored path written with "/" or "\" (trimmed, trailing separators dropped).
[[nodiscard]] std::string portable_file_name(std::string_view text);

// `root` joined with a stored relative path split at "/" and "\"; absent when a segment is ".." or holds
// ":" (so "../x" and "C:x" never resolve).
[[nodiscard]] std::optional<std::filesystem::path> portable_relative_path(std::filesystem::path const& root,
                                                                          std::string_view relative);

// `path` relative to `root` with "/" separators ("" for the root itself); absent when `root` is not a
// component-wise prefix of `path`.
[[nodiscard]] std::optional<std::string> repository_relative_path(std::filesystem::path const& root,
                                                                  std::filesystem::path const& path);

// A path written on another system: a drive letter, a network share or a "file:///c:/" URL.
[[nodiscard]] bool is_foreign_video_path(std::string_view text);

// The local path of an existing regular video file named by a stored text; absent for foreign paths.
[[nodiscard]] std::optional<std::filesystem::path> existing_local_video_path(std::string_view text);

// A name index of video files built for a batch of lookups (by the caller), discarded afterwards. The
// paths lie in one text and each name leads to its files through an open-addressing table, so indexing
// many files costs few allocations.
class VideoPathIndex
{
  public:
    // The video files under each existing folder (recursively, hidden entries skipped), folders whose
    // compare texts repeat walked once; names that are not UTF-8 are not indexed.
    [[nodiscard]] static VideoPathIndex build(std::vector<std::filesystem::path> const& folders);
    // The given files as one folder's walk would give them (each name's files put in path order).
    [[nodiscard]] static VideoPathIndex of_files(std::vector<std::filesystem::path> const& files);

    // The files of that exact file name, or of that loose name (see loose_name): each name's files in
    // path order, a later folder's after an earlier one's; empty when there are none.
    [[nodiscard]] std::vector<std::filesystem::path> files_named(std::string_view name) const;
    [[nodiscard]] std::vector<std::filesystem::path> files_loosely_named(std::string_view loose) const;
    // The first of those.
    [[nodiscard]] std::optional<std::filesystem::path> first_named(std::string_view name) const;
    [[nodiscard]] std::optional<std::filesystem::path> first_loosely_named(std::string_view loose) const;

    [[nodiscard]] std::uint64_t indexed_file_count() const noexcept { return files_.size(); }

  private:
    struct File
    {
        std::size_t path = 0; // offset in paths_
        std::uint32_t path_size = 0;
        std::uint32_t name_size = 0; // the name ends the path
        std::size_t loose = 0; // offset in loose_
        std::uint32_t loose_size = 0;
        std::uint32_t folder = 0; // which walked folder
    };
    // One kind of name: a group per distinct name, its files' positions in members[start[g], start[g + 1]).
    struct Names
    {
        std::vector<std::uint32_t> slots; // group + 1, 0 for a free slot
        std::vector<std::uint32_t> first; // a file of each group, whose name is the group's
        std::vector<std::uint32_t> start;
        std::vector<std::uint32_t> members;
    };
    enum class Kind : std::uint8_t
    {
        Exact,
        Loose,
    };

    void add(std::string_view path);
    void finish();
    void group(Kind kind);
    [[nodiscard]] std::string_view key(Kind kind, std::uint32_t file) const;
    [[nodiscard]] std::string_view path(std::uint32_t file) const;
    [[nodiscard]] std::pair<std::uint32_t const*, std::uint32_t const*> find(Kind kind, std::string_view key) const;
    [[nodiscard]] std::vector<std::filesystem::path> listed(Kind kind, std::string_view key) const;
    [[nodiscard]] std::optional<std::filesystem::path> first_of(Kind kind, std::string_view key) const;

    std::string paths_;
    std::string loose_;
    std::vector<File> files_;
    Names exact_;
    Names loose_names_;
    std::uint32_t folder_ = 0;
};

// Appends loose_name(file_name) to `out` (an index of many names keeps them in one text).
void append_loose_name(std::string_view file_name, std::string& out);

// The file name with Unicode white space, '-', '.' and '_' removed and the rest fully lower-cased.
[[nodiscard]] std::string loose_name(std::string_view file_name);

// The names a record's file may go by, in lookup order: its file name, the name part of its stored
// path and of its original path (blank names and repeats left out).
[[nodiscard]] std::vector<std::string> candidate_video_names(state::VideoItem const& record);

// The record's video file: stored path, relative key under the root, original key, then each candidate
// name in the material folder, then (with an index) exact and loose names.
[[nodiscard]] std::optional<std::filesystem::path> resolve_video_item_path(
    state::VideoItem const& record, std::filesystem::path const& root, VideoPathIndex const* index = nullptr);

[[nodiscard]] std::string title_for_video(state::VideoItem const& record);

// ---------------------------------------------------------------------------------------------------
// Covers, first frames and packaged files. An image is a regular file with a non-empty stem and the
// extension jpg, jpeg, png or webp (any ASCII case); a folder or a bare ".jpg" never counts.

[[nodiscard]] bool is_image_path(std::filesystem::path const& path);

// The image files directly inside `folder`, in listing order; empty when it cannot be listed.
[[nodiscard]] std::vector<std::filesystem::path> repository_image_paths(std::filesystem::path const& folder);

// The first image whose stem contains the video's stem or is contained in it (case-sensitive).
[[nodiscard]] std::optional<std::filesystem::path>
find_repository_cover_for_video_in_paths(std::vector<std::filesystem::path> const& images,
                                         std::string_view video);
[[nodiscard]] std::optional<std::filesystem::path>
find_repository_cover_for_video(std::filesystem::path const& folder, std::string_view video);

// "{stem}-首帧", "{stem}-frame" and "{stem}" with jpg, jpeg, png, webp in `folder`, in that order; then
// the cover match of "{stem}-首帧.jpg" over `images`.
[[nodiscard]] std::optional<std::filesystem::path>
find_repository_first_frame_for_video_in_paths(std::filesystem::path const& folder,
                                               std::vector<std::filesystem::path> const& images,
                                               std::string_view video);
[[nodiscard]] std::optional<std::filesystem::path>
find_repository_first_frame_for_video(std::filesystem::path const& folder, std::string_view video);

// The first existing of: the stored cover (web addresses skipped), the relative cover under the root,
// the original cover, `folder`/`file_name`. A match must be an image file.
[[nodiscard]] std::optional<std::filesystem::path>
resolve_repository_cover_path(std::optional<std::string_view> stored,
                              std::optional<std::string_view> relative,
                              std::optional<std::string_view> original,
                              std::filesystem::path const& root,
                              std::filesystem::path const& folder,
                              std::optional<std::string_view> file_name);

// A stored asset path (absolute, or relative to the root) of an existing regular file; nothing for URLs
// and "data:" texts.
[[nodiscard]] std::optional<std::filesystem::path>
existing_packaged_file_path(std::filesystem::path const& root, std::string_view stored);

// Copies the video's same-stem subtitle beside the packaged video ("{packaged stem}.srt"); absent when
// there is none. Errors: the subtitle locator's, the bounded reader's and the atomic copy's texts.
[[nodiscard]] Result<std::optional<std::filesystem::path>>
copy_subtitle_sidecar_for_package(std::filesystem::path const& source_video,
                                  std::filesystem::path const& packaged_video);

struct SidecarText
{
    std::string text; // trimmed, not empty
    std::filesystem::path path;
    friend bool operator==(SidecarText const&, SidecarText const&) = default;
};

// "{video minus extension}.txt", then the older "{stem}-转写.txt": the first non-blank one. A file that
// exists but does not read as UTF-8 ends the search.
[[nodiscard]] std::optional<SidecarText> transcript_text_from_sidecar(std::filesystem::path const& video);

// ---------------------------------------------------------------------------------------------------
// Repository path normalisation: every record and task of the state brought in line with the files
// under `root` (video paths and their keys, material mode, sizes, transcript and OCR files beside the
// video, covers, first frames), then the record's transcript state mirrored onto the tasks of its file.
// Reads the file system only; never fails (what cannot be examined counts as absent). Last, every
// record's attachment list is put in normal form and copied onto its tasks.
void normalize_repository_paths(state::AppState& state, std::filesystem::path const& root);

// The same pass, remembering between runs what it found, so that a run re-examines only what changed.
// A task or record is passed over only when an earlier run left this exact value unchanged under the
// same root, every file fact it read then (metadata of each path looked at, or its absence; a file read
// is keyed on that metadata) still holds, the image folder listings it consulted are the same, and the
// text files it claimed are still free for it. Each distinct path is looked at once per run. The state
// comes out byte for byte as normalize_repository_paths leaves it.
//
// Threading: one run at a time (an internal lock); callers hold the state lock as for the free function.
// Errors: none, as above. Memory: entries for values not seen in the last run are dropped.
class NormalisationMemo
{
  public:
    // Long lists are fingerprinted on a few threads, each with at least this many records and tasks.
    static constexpr std::size_t DefaultRecordsPerThread = 640;
    // `seed`: of its fingerprints, which it hands to the save's later passes (see normalize_repository_paths).
    explicit NormalisationMemo(std::size_t records_per_thread = DefaultRecordsPerThread,
                               std::uint64_t seed = json::random_seed());
    NormalisationMemo(NormalisationMemo const&) = delete;
    NormalisationMemo& operator=(NormalisationMemo const&) = delete;
    ~NormalisationMemo();

    // `prints`, when given, is left holding every record's and task's print as the pass leaves them
    // (or nothing known), for the passes of the same save after it.
    void normalize_repository_paths(state::AppState& state,
                                    std::filesystem::path const& root,
                                    RecordPrints* prints = nullptr);

    // How many tasks and records the last run passed over (for tests and benchmarks).
    [[nodiscard]] std::size_t last_skipped() const noexcept;
    // How many tasks the last run mirrored their records' transcripts onto (not passed over).
    [[nodiscard]] std::size_t last_mirrored() const noexcept;
    // How many entries it keeps (for tests: what a run did not use is dropped).
    [[nodiscard]] std::size_t kept_entries() const noexcept;

    struct Data;

  private:
    std::unique_ptr<Data> data_;
};

// ---------------------------------------------------------------------------------------------------
// Relinking a record to a file the user or a search found, and resolving records for actions.

enum class RepositoryMaterialRelinkMode : std::uint8_t
{
    LinkInPlace,
    CopyIntoRepository,
    MoveIntoRepository,
};

// "copy"/"copyintorepository" and "move"/"moveintorepository" (trimmed, ASCII case ignored); anything
// else is in place.
[[nodiscard]] RepositoryMaterialRelinkMode parse_relink_mode(std::string_view text);

// The paths one relink created; unless committed, they are deleted newest first when it goes (a failed
// deletion is passed over).
class RelinkCopyRollback
{
  public:
    explicit RelinkCopyRollback(std::filesystem::path root) : root_(std::move(root)) {}
    RelinkCopyRollback(RelinkCopyRollback const&) = delete;
    RelinkCopyRollback& operator=(RelinkCopyRollback const&) = delete;
    ~RelinkCopyRollback();

    enum class Way : std::uint8_t
    {
        InPlace,
        Copy,
    };
    // The path to record: the source in place or when source and target are one path, else the copy.
    // A copy never replaces an existing target. Errors: the folder creation's and the copy's texts.
    [[nodiscard]] Result<std::filesystem::path> transfer(std::filesystem::path const& source,
                                                         std::filesystem::path const& target,
                                                         Way way);
    void commit() noexcept { committed_ = true; }
    [[nodiscard]] std::vector<std::filesystem::path> const& created_paths() const noexcept { return created_; }

  private:
    std::filesystem::path root_;
    std::vector<std::filesystem::path> created_;
    bool committed_ = false;
};

// What a relink did on disk beyond the record: the copies it made (for a caller whose save fails) and,
// when moving, the sources to delete once the library and the state are saved.
struct RelinkOutcome
{
    std::filesystem::path video;
    std::vector<std::filesystem::path> created;
    std::vector<std::filesystem::path> move_sources;
};

[[nodiscard]] std::optional<std::filesystem::path> relink_cover_for_source(std::filesystem::path const& source,
                                                                           std::filesystem::path const& root);
[[nodiscard]] std::optional<std::filesystem::path>
relink_first_frame_for_source(std::filesystem::path const& source, std::filesystem::path const& root);

// Points the record at `source` in the mode given and brings its transcript, OCR text, subtitle, cover
// and first frame along; the record and its tasks change in memory only. A failure leaves the record
// unchanged and no new file. Moved sources are not deleted here (see RelinkOutcome). Errors:
// "重新链接失败：不是可用的视频文件：{}", "请先打开视频库", "未找到要重新链接的视频记录", folder and copy texts.
[[nodiscard]] Result<RelinkOutcome> relink_video_record(state::AppState& state,
                                                        uuid::Uuid const& id,
                                                        std::filesystem::path const& source,
                                                        RepositoryMaterialRelinkMode mode,
                                                        state::Clock const& clock = state::system_clock());

// Deletes the move sources of relinks whose change has been saved; failures are passed over.
void delete_moved_sources(std::vector<std::filesystem::path> const& sources);
// Deletes copies of relinks whose change was not saved, newest first, inside `root` only.
void delete_unsaved_copies(std::filesystem::path const& root, std::vector<std::filesystem::path> const& created);

// As resolve_video_item_path, but several equally good same-name candidates are an error
// ("找到 {} 个同名候选，无法安全自动重链：{}"); the recorded size picks the nearest one when that is unique.
[[nodiscard]] Result<std::optional<std::filesystem::path>>
resolve_video_item_path_unambiguous(state::VideoItem const& record,
                                    std::filesystem::path const& root,
                                    VideoPathIndex const& index);

[[nodiscard]] std::vector<std::filesystem::path> candidate_video_relink_roots(state::AppState const& state);

// How an index is made from folders; tests count the builds.
using IndexBuilder = std::function<VideoPathIndex(std::vector<std::filesystem::path> const&)>;

// Resolves the records and relinks in place those found elsewhere (only unambiguous finds); the index
// is built at most once, and only when a record's stored paths all miss. Each id maps to its path or
// its error sentence.
[[nodiscard]] std::map<uuid::Uuid, Result<std::filesystem::path>>
resolve_videos_for_action(state::AppState& state,
                          std::vector<uuid::Uuid> const& ids,
                          state::Clock const& clock = state::system_clock(),
                          IndexBuilder const& build_index = {});
[[nodiscard]] Result<std::filesystem::path> resolve_video_for_action(state::AppState& state,
                                                                     uuid::Uuid const& id,
                                                                     state::Clock const& clock = state::system_clock());
[[nodiscard]] Result<std::filesystem::path> resolve_video_for_read_only_view(state::AppState const& state,
                                                                             uuid::Uuid const& id);

// The records the relink-from-folder command works on: with `ids`, exactly those; otherwise every
// record whose video path is absent, foreign or names no existing regular file.
[[nodiscard]] bool record_needs_relink(state::VideoItem const& record);

} // namespace repository::relink
