#pragma once

// One yt-dlp download attempt from start to published file: its folder in the task's staging folder
// (for every platform), the command line, the child registered with its task, the run with progress,
// the stop check and the time limit, and the newest video of its folder published into the download
// folder without replacing any file. What a failed or stopped run wrote stays in its folder, where the
// task's next run of the same attempt continues it; the task's folder goes with the task (see
// downloader/staging.hpp).
//
// Threading: blocks the task's worker thread for the length of the run; calls the reporter on it.
// Errors: carried in AttemptOutcome, never thrown.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "downloader/progress.hpp"
#include "downloader/ytdlp.hpp"
#include "state/settings.hpp"

namespace state
{
class TaskRegistries;
}

namespace downloader::ytdlp_attempt
{

inline constexpr std::string_view NoNewVideoText = "yt-dlp 返回成功，但没有生成新的有效视频文件";

struct AttemptRequest
{
    std::filesystem::path ytdlp;
    state::AppSettings const* settings = nullptr;
    std::string link;
    std::filesystem::path download_folder;
    std::optional<std::filesystem::path> ffmpeg;
    ytdlp::YtDlpAttempt attempt;
    std::vector<std::filesystem::path> search_directories;
    std::string platform_label;
    std::chrono::milliseconds time_limit = progress::DownloadTimeLimit;
    // Set: asked throughout the run; true ends it like a stop request (the caller no longer wants it).
    std::function<bool()> abandoned;
};

enum class AttemptEnd : std::uint8_t
{
    Published,   // `file` is the new video in the download folder (not yet validated or renamed)
    Failed,      // `error` records the failure; the next attempt may run (also after the time limit)
    Stopped,     // the task was asked to stop: end quietly
    StartFailed, // yt-dlp could not be started or waited for: `message` holds the system's reason
    Refused,     // nothing ran: `message` is the task's failure sentence (staging folder, link)
};

struct AttemptOutcome
{
    AttemptEnd end = AttemptEnd::Failed;
    std::optional<std::filesystem::path> file;
    // The thumbnail this run wrote for `file` (same stem exactly), moved into the download folder under
    // a hidden name; the caller takes it as the cover or removes it.
    std::optional<std::filesystem::path> thumbnail;
    std::optional<ytdlp::YtDlpAttemptError> error;
    std::string message;
};

[[nodiscard]] AttemptOutcome run_download_attempt(AttemptRequest const& request,
                                                  state::TaskRegistries& registries,
                                                  uuid::Uuid const& task_id,
                                                  progress::TransferReporter& reporter);

} // namespace downloader::ytdlp_attempt
