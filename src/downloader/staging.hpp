#pragma once

// Where a yt-dlp run writes and how its result is found. Every run of every platform writes into a
// hidden folder of its task inside the download folder ("." + prefix + "-" + the task's id), one
// subfolder per kind of attempt, so concurrent tasks never adopt or delete each other's files and a
// paused, failed or killed run leaves its partial files where the task's next run continues them. The
// result is the newest video file of the run's folder; the finished video is published into the
// download folder under a name no other file holds. A task's folder goes when the task completes, is
// cancelled or deleted, or no longer owns it at a sweep.
//
// Threading: each function touches only the folder and files given; any thread may call them.
// Errors: create(), open() and publish_staged_download() return a user-facing sentence; the snapshot
// functions never fail (unreadable entries are invisible).
//
// Leftovers: a run holds an exclusive flock on its task's folder for its whole life (the system drops
// it when the process dies); remove_orphaned_staging_folders() removes the folders that no live run
// holds and no task owns. Creation takes a shared flock on the download folder and the sweep an
// exclusive one, so a sweep never sees a folder between its creation and its run's lock.
//
// Member invariants: a TemporaryDownloadDirectory or TaskStaging owns `path_` and the locked descriptor
// `lock_fd_` until it is destroyed or moved from (then `path_` is empty, `lock_fd_` is -1 and nothing is
// removed).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "state/task_record.hpp"

namespace downloader::staging
{

inline constexpr std::string_view DownloadPrefix = "movuna-ytdlp";
inline constexpr std::string_view NoValidStagedVideoText = "下载暂存目录没有生成有效视频文件";
inline constexpr std::string_view PublishFailedText = "B站最终视频发布失败";

class TemporaryDownloadDirectory
{
  public:
    [[nodiscard]] static Result<TemporaryDownloadDirectory> create(std::filesystem::path const& parent,
                                                                   std::string_view prefix);
    TemporaryDownloadDirectory(TemporaryDownloadDirectory&& other) noexcept
        : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1))
    {
    }
    TemporaryDownloadDirectory& operator=(TemporaryDownloadDirectory&&) = delete;
    TemporaryDownloadDirectory(TemporaryDownloadDirectory const&) = delete;
    TemporaryDownloadDirectory& operator=(TemporaryDownloadDirectory const&) = delete;
    ~TemporaryDownloadDirectory();

    [[nodiscard]] std::filesystem::path const& path() const noexcept { return path_; }

  private:
    TemporaryDownloadDirectory(std::filesystem::path path, int lock_fd)
        : path_(std::move(path)), lock_fd_(lock_fd)
    {
    }
    std::filesystem::path path_;
    int lock_fd_ = -1;
};

// One run's hold on its task's folder: the task's folder (made when missing) locked for the run, and the
// run's own subfolder in it, named by `run_key` (the same key for the same kind of attempt, so a later
// run of that attempt continues what an earlier one left). Going away keeps every file; only folders
// left empty are removed.
class TaskStaging
{
  public:
    [[nodiscard]] static Result<TaskStaging>
    open(std::filesystem::path const& download_folder, uuid::Uuid const& task_id, std::string_view run_key);
    TaskStaging(TaskStaging&& other) noexcept
        : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1))
    {
    }
    TaskStaging& operator=(TaskStaging&&) = delete;
    TaskStaging(TaskStaging const&) = delete;
    TaskStaging& operator=(TaskStaging const&) = delete;
    ~TaskStaging();

    // The run's subfolder, where yt-dlp writes.
    [[nodiscard]] std::filesystem::path const& path() const noexcept { return path_; }
    // Removes everything in the run's subfolder (a finished run's leftovers that nothing continues).
    void clear() const;

  private:
    TaskStaging(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
    std::filesystem::path path_;
    int lock_fd_ = -1;
};

// The folder of a task's runs inside the download folder.
[[nodiscard]] std::filesystem::path task_staging_folder(std::filesystem::path const& download_folder,
                                                        uuid::Uuid const& task_id);

// Whether a task keeps its staging folder: it may still run (queued, downloading, paused) or be retried
// (failed and still shown in the task center).
[[nodiscard]] bool owns_staging(state::DownloadTaskSnapshot const& task);
// The ids of the tasks of `tasks` that keep theirs.
[[nodiscard]] std::set<uuid::Uuid> staging_owners(state::TaskList const& tasks);

// Takes a task's folder out of the way of its task: renamed to a name no task owns, so a sweep may
// remove whatever a removal leaves. Nothing when the folder is missing or a live run holds it (that run
// settles it when it ends). Returns the new path, for the caller to remove where time does not matter.
[[nodiscard]] std::optional<std::filesystem::path> detach_task_staging(std::filesystem::path const& download_folder,
                                                                       uuid::Uuid const& task_id);
// detach_task_staging() and the removal at once.
void discard_task_staging(std::filesystem::path const& download_folder, uuid::Uuid const& task_id);

// A folder changed this long before the owners were read may still belong to a task they do not know.
inline constexpr std::chrono::seconds SweepYoungFolderMargin{2};

// Removes every staging folder of `prefix` directly inside `download_folder` that no live run holds and
// no task of `owners` owns (left by a killed run, or by a task that went); returns how many were
// removed. `owners_read_at` is when the owners were read: a folder changed since then (less the margin)
// stays, as it may belong to a task added meanwhile. Links and other entries are left alone.
std::size_t remove_orphaned_staging_folders(std::filesystem::path const& download_folder,
                                            std::set<uuid::Uuid> const& owners,
                                            std::filesystem::file_time_type owners_read_at,
                                            std::string_view prefix = DownloadPrefix);

// A run's thumbnail waits in the download folder, out of its run's folder, until the enrichment moves it
// into "封面图" or removes it: ".movuna-thumbnail-{task id}-{uuid}{extension}", the extension lower-case
// (".jpg", ".jpeg", ".png" or ".webp"). A process killed in between leaves it there.
inline constexpr std::string_view HeldThumbnailPrefix = ".movuna-thumbnail-";
[[nodiscard]] std::filesystem::path held_thumbnail_path(std::filesystem::path const& download_folder,
                                                        uuid::Uuid const& task_id,
                                                        std::string_view extension);
// Removes the held thumbnails directly inside `download_folder` whose task `running` (asked once the
// folder was listed) does not name: a file listed then whose task is not running has lost its owner, who
// would have taken it before the task's claim ended. Names of the form without a task id (written by
// earlier versions) have no live owner either. Only regular files of exactly these names; nothing goes
// when `running` cannot tell (none). Returns how many were removed.
std::size_t remove_orphaned_thumbnails(std::filesystem::path const& download_folder,
                                       std::function<std::optional<std::set<uuid::Uuid>>()> const& running);

// mp4, mov, m4v, mkv, avi in any letter case.
[[nodiscard]] bool is_video_path(std::filesystem::path const& path);
// ".part", ".ytdl", ".tmp", ".temp" at the end of the lower-cased path.
[[nodiscard]] bool is_partial_path(std::filesystem::path const& path);

struct FileStamp
{
    std::uintmax_t size = 0;
    std::optional<std::filesystem::file_time_type> modified;
    friend bool operator==(FileStamp const&, FileStamp const&) = default;
};

class DownloadDirectorySnapshot
{
  public:
    // The regular files directly inside the folder; subfolders are not entered.
    [[nodiscard]] static DownloadDirectorySnapshot capture(std::filesystem::path const& folder);

    // The newest non-empty video file that is new or changed since the snapshot.
    [[nodiscard]] std::optional<std::filesystem::path>
    newest_changed_video(std::filesystem::path const& folder) const;

    // Removes the partial files and empty video files that appeared since the snapshot.
    void cleanup_new_partial_files(std::filesystem::path const& folder) const;

    [[nodiscard]] std::map<std::filesystem::path, FileStamp> const& files() const noexcept { return files_; }

  private:
    std::map<std::filesystem::path, FileStamp> files_;
};

// Removes the empty video files directly inside `folder`: yt-dlp takes a video of the final name for a
// finished download and would never write it again.
void remove_empty_videos(std::filesystem::path const& folder);

// Moves a staged video into the target folder under its own name, or, when taken, under
// "{stem}-{YYYYMMDD}-{uuid}.{ext}". Never replaces an existing file, also one that appears meanwhile.
[[nodiscard]] Result<std::filesystem::path>
publish_staged_download(std::filesystem::path const& staged, std::filesystem::path const& target_folder);

} // namespace downloader::staging
