#pragma once

// Where a yt-dlp run writes and how its result is found: every attempt writes into a hidden folder of
// its own inside the download folder ("." + prefix + "-" + a fresh UUID), removed with everything in it
// when the attempt ends; the result is the newest new-or-changed video file in that folder compared with
// a snapshot taken before the run; partial leftovers are removed; and the finished video is published
// into the download folder under a name no other file holds. Because every attempt of every platform
// has its own folder, concurrent tasks never adopt or delete each other's files.
//
// Threading: each function touches only the folder and files given; any thread may call them.
// Errors: create() and publish_staged_download() return a user-facing sentence; the snapshot functions
// never fail (unreadable entries are invisible).
//
// Leftovers: a hard kill during a run leaves its folder behind. An owner therefore holds an exclusive
// flock on its folder for its whole life (the system drops it when the process dies), and
// remove_orphaned_staging_folders() removes the folders whose lock nobody holds. Creation takes a shared
// flock on the download folder and the sweep an exclusive one, so a sweep never sees a folder between
// its creation and its owner's lock.
//
// Member invariants: a TemporaryDownloadDirectory owns `path_` and the locked descriptor `lock_fd_`
// until it is destroyed or moved from (then `path_` is empty, `lock_fd_` is -1 and nothing is removed).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.hpp"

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

// Removes every staging folder of `prefix` directly inside `download_folder` that no live owner holds
// (left by a killed run); returns how many were removed. Links and other entries are left alone.
std::size_t remove_orphaned_staging_folders(std::filesystem::path const& download_folder,
                                            std::string_view prefix = DownloadPrefix);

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

// Moves a staged video into the target folder under its own name, or, when taken, under
// "{stem}-{YYYYMMDD}-{uuid}.{ext}". Never replaces an existing file, also one that appears meanwhile.
[[nodiscard]] Result<std::filesystem::path>
publish_staged_download(std::filesystem::path const& staged, std::filesystem::path const& target_folder);

} // namespace downloader::staging
