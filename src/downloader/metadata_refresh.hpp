#pragma once

// Metadata refresh: tasks of the kind "metadata" that fetch what the platform knows about records
// already in the library (author, publish time, cover, counts) and complete what the local file tells
// (duration, resolution, size, first frame, cover file), then write the result into the record and
// its tasks. The tasks live in the task history with the downloads; they have their own queue, their
// own limit (min(max(maxConcurrentDownloadTasks, 1), 4) running at once) and one thread each.
//
// Roads in: the user's batch command (queue_video_metadata_refresh), the rule that runs after every
// download (enqueue_post_download_metadata_if_needed), and the drain (drain_metadata_queue), which the
// task commands and ending workers call too.
//
// Threading: every function that takes a Host may be called from any thread that does not hold the
// state lock; they take it themselves (the state lock is outermost; the running-task registry's own
// lock is a leaf). The worker holds the state lock only to read its inputs and to apply its result;
// network and local work run with no lock held. The functions over an AppState take no lock: their
// callers hold the state lock.
// Errors: the Chinese sentences below, the lock's ("状态锁已损坏"), the load's and the save's.
// A stop request (pause or cancel), the stop marker of a stopped yt-dlp child and a library that may
// not be changed end a worker quietly; the network sources never fail a task by themselves: their
// failures become the note, which decides the failure text only when nothing new was found.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "downloader/enrichment.hpp"
#include "downloader/progress.hpp"
#include "downloader/ytdlp.hpp"
#include "repository/task_update.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/task_registries.hpp"
#include "state/time_text.hpp"

namespace metadata_refresh
{

inline constexpr std::string_view TaskKind = "metadata";
inline constexpr std::string_view TriggerManual = "manual";
inline constexpr std::string_view TriggerDownload = "download";
inline constexpr std::string_view BatchAction = "批量识别封面图和用户数据";
inline constexpr std::string_view EmptySelectionText = "请先选择需要识别的视频";
inline constexpr std::string_view MissingYtDlpNote = "未找到 yt-dlp，网络作者和互动数据无法刷新";
inline constexpr std::string_view XiaohongshuNoDataNote =
    "小红书页面未返回作品数据，可能需要先在浏览器完成登录或验证码";
inline constexpr std::string_view NothingNewText = "未获取到可更新的封面、作者或互动数据";
// The error text with which a stopped yt-dlp run ends; never a failure.
inline constexpr std::string_view StopMarker = downloader::progress::StopMarker;
inline constexpr std::chrono::seconds YtDlpAttemptTimeLimit{90};

// The network sources of one refresh. Each is optional: an unset reader is a source that finds
// nothing (the yt-dlp reader, the Xiaohongshu page) or is skipped (the Douyin pages, the WeChat
// Channels resolver, which then leaves the link to yt-dlp). All run on the worker thread without locks.
struct Sources
{
    // yt-dlp's metadata of `link`, trying `attempts` in order, each child registered with the task and
    // limited to YtDlpAttemptTimeLimit; a stopped child gives StopMarker as the error.
    std::function<Result<downloader::DownloadEnrichment>(
        std::filesystem::path const& ytdlp,
        state::AppSettings const& settings,
        std::string const& link,
        std::vector<downloader::ytdlp::YtDlpAttempt> const& attempts,
        uuid::Uuid const& task_id)>
        read_ytdlp;
    // The canonical video link of a Douyin link; nothing keeps the link as it is. The page readers
    // register their children with the task like the yt-dlp reader.
    std::function<std::optional<std::string>(std::string const& link, uuid::Uuid const& task_id)>
        douyin_canonical_link;
    std::function<Result<downloader::DownloadEnrichment>(state::AppSettings const& settings,
                                                         std::string const& link)>
        wechat_channels;
    // The work page's data; nothing when the fetch failed or the page held none.
    std::function<std::optional<downloader::DownloadEnrichment>(std::string const& link, uuid::Uuid const& task_id)>
        xiaohongshu_page;
    std::function<Result<downloader::DownloadEnrichment>(std::string const& link, uuid::Uuid const& task_id)>
        douyin_pages;
    // Local facts of the video file (probe, first frame, cover file); unset: none added.
    std::function<downloader::DownloadEnrichment(std::filesystem::path const& library_root,
                                                 std::filesystem::path const& video,
                                                 downloader::DownloadEnrichment enrichment,
                                                 uuid::Uuid const& task_id)>
        enrich_local;
};

// What the refresh needs from the application. The caller keeps the store and registries alive for as
// long as workers can run.
struct Host
{
    state_store::StateStore* store = nullptr; // required
    movuna_backend::MovunaBackend backend;
    state::TaskRegistries* registries = nullptr; // required
    state::Clock const* clock = &state::system_clock();
    repository::task_update::Host update; // the stage reports
    // Starts `body` on a thread of its own (tracked, so the exit waits for it); false when none could
    // be started. Unset, or false: the claim is released and the task fails ("无法启动元数据识别线程").
    std::function<bool(std::function<void()>)> spawn;
    // yt-dlp is looked for in the user-data "bin" folder, then these folders.
    std::vector<std::filesystem::path> tool_directories;
    std::optional<std::filesystem::path> home; // for the browser cookie stores of the yt-dlp attempts
    Sources sources;
};

// ---- pure rules ----

// "抖音", "快手", "B站", "小红书", "视频号", "YouTube", "未知", "其他视频" (trimmed, exact).
[[nodiscard]] bool platform_supports_metadata_refresh(std::string_view platform);
// A nickname that is not blank, a cover file that exists, and at least one count.
[[nodiscard]] bool post_download_metadata_is_complete(state::VideoItem const& video);
// The first present one of sourceLink, link, shareLink, when it begins with http:// or https://
// (after trimming); a present but unusable value ends the search.
[[nodiscard]] std::optional<std::string> video_metadata_link(state::VideoItem const& video);
// What the record already has that a refresh keeps when no source says otherwise.
[[nodiscard]] downloader::DownloadEnrichment existing_metadata_seed(state::VideoItem const& video);

// ---- changes of a loaded state (the caller holds the state lock and saves) ----

struct EnqueueOutcome
{
    std::vector<uuid::Uuid> created; // in creation order; the last one is first in the task history
    std::size_t skipped = 0;
};

// One task per distinct record id that exists and has no queued or running metadata task; every id
// counts as skipped without an open library. All tasks of one call share a batch id.
[[nodiscard]] EnqueueOutcome
enqueue_metadata_tasks_in_state(state::AppState& state,
                                std::vector<uuid::Uuid> const& ids,
                                std::string_view trigger,
                                state::Clock const& clock = state::system_clock());

// Writes the worker's result: "completed" when it brings something new (author, publish time, a count,
// a new cover file), "failed" with the note or NothingNewText otherwise, "failed" when the record is
// gone. Leaves a task alone unless it is a queued or running metadata task.
void apply_metadata_result_to_state(state::AppState& state,
                                    uuid::Uuid const& task_id,
                                    uuid::Uuid const& record_id,
                                    downloader::DownloadEnrichment const& enrichment,
                                    std::optional<std::string> const& note,
                                    std::filesystem::path const& library_root,
                                    state::Clock const& clock = state::system_clock());

// Once no task of the task's batch is queued or running: "封面图和用户数据识别完成：成功 {}，失败 {}，取消
// {}".
void refresh_metadata_batch_summary(state::AppState& state, uuid::Uuid const& task_id);

// Copies the record's refreshed metadata and cover into every task-history and trash entry that
// belongs to it.
void sync_video_metadata_to_tasks(state::AppState& state,
                                  uuid::Uuid const& record_id,
                                  std::filesystem::path const& library_root);

// ---- commands, queue and worker ----

// The IPC command "refresh_video_metadata_batch": creates the tasks (trigger "manual"), saves, drains
// the queue and returns the saved state with its task list newest first.
[[nodiscard]] Result<state::AppState> queue_video_metadata_refresh(Host const& host,
                                                                   std::vector<uuid::Uuid> const& ids);

// After a download task's worker has ended: at most one task (trigger "download") for its new record
// when the platform supports a refresh and the record still lacks data. True when one was created.
[[nodiscard]] Result<bool> enqueue_post_download_metadata_if_needed(Host const& host,
                                                                    uuid::Uuid const& task_id);

// Starts queued metadata tasks within the limit, each claimed in the running set first.
[[nodiscard]] Result<void> drain_metadata_queue(Host const& host);

// The thread of one claimed task: the worker, its failure, the claim's release, the next drain.
void spawn_metadata_worker(Host const& host, uuid::Uuid const& task_id);

// The chain of sources for one task, ending in apply_metadata_result_to_state.
[[nodiscard]] Result<void> run_metadata_worker(Host const& host, uuid::Uuid const& task_id);

// Fails the task with the text (links and secrets masked) when it is still a queued or running
// metadata task; otherwise changes nothing.
[[nodiscard]] Result<void>
fail_metadata_task(Host const& host, uuid::Uuid const& task_id, std::string_view text);

} // namespace metadata_refresh
