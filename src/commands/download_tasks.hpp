#pragma once

// The commands of the task center for download tasks: adding links (one, a pasted text, a list) and
// steering tasks one by one or all at once (pause, resume, retry, cancel, delete). Each takes the state
// lock, reloads the state, refuses when the library is not editable, changes, saves the library file
// and then state.json, releases the lock, and only then stops child processes or drains the queue.
//
// Threading: command threads; the caller must not hold the state lock.
// Errors: the Chinese sentences named below, the lock's, the load's and the save's; a refusal changes
// nothing on disk.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/task_registries.hpp"
#include "state/time_text.hpp"

namespace commands::download_tasks
{

inline constexpr std::string_view ExitingText = "Movuna 正在安全退出，已停止接收新任务";
inline constexpr std::string_view EmptyLinkText = "下载链接不能为空";
inline constexpr std::string_view NoLinkText = "没有从粘贴内容中识别到 http/https 视频链接";
inline constexpr std::string_view NoLibraryText = "请先创建或打开一个视频库";
inline constexpr std::string_view EmptyBatchText = "没有可加入任务中心的链接";
inline constexpr std::string_view TaskNotFoundText = "未找到下载任务";
// A pasted text (or one link of a batch) above this size is refused before the state lock is taken.
inline constexpr std::size_t PastedTextCapBytes = 64 * 1024;
inline constexpr std::string_view PastedTextTooLongText = "粘贴的内容过长，请只粘贴视频链接或分享文案";

struct CommandHost
{
    state_store::StateStore* store = nullptr;
    movuna_backend::MovunaBackend backend;
    state::TaskRegistries* registries = nullptr;
    state::Clock const* clock = &state::system_clock();
    // The queue drains that follow a change (download first); unset: none.
    std::function<Result<void>()> drain_downloads;
    // The metadata queue's drain (after a retry) and its batch summary (after a cancel, under the
    // state lock); unset: none.
    std::function<Result<void>()> drain_metadata;
    // The recognition queues' drains, after the others (resume, retry, resume all); unset: none.
    std::function<Result<void>()> drain_transcription;
    std::function<Result<void>()> drain_ocr;
    std::function<void(state::AppState&, uuid::Uuid const&)> refresh_metadata_batch_summary;
};

// Adds one task for `link` to a state the caller loaded under the state lock and will save.
[[nodiscard]] Result<void> add_download_task_to_state(state::AppState& state,
                                                      std::string_view link,
                                                      std::optional<std::string> share_text,
                                                      std::string_view platform,
                                                      bool allow_duplicate,
                                                      state::Clock const& clock = state::system_clock());

[[nodiscard]] Result<state::AppState>
add_download_task_inner(CommandHost const& host, std::string_view text, bool drain, bool allow_duplicate);
[[nodiscard]] Result<state::AppState>
add_download_task(CommandHost const& host, std::string_view link, bool allow_duplicate);
[[nodiscard]] Result<state::AppState> add_batch_download_tasks(CommandHost const& host,
                                                               std::vector<std::string> const& links,
                                                               bool queue_only,
                                                               bool allow_duplicate);

enum class TaskAction : std::uint8_t
{
    Pause,
    Resume,
    Retry,
    Cancel,
    Delete,
};

[[nodiscard]] Result<state::AppState>
control_download_task(CommandHost const& host, TaskAction action, std::string_view task_id);
// The task center's row buttons: control_download_task with one action each.
[[nodiscard]] Result<state::AppState> pause_download_task(CommandHost const& host, std::string_view task_id);
[[nodiscard]] Result<state::AppState> resume_download_task(CommandHost const& host, std::string_view task_id);
[[nodiscard]] Result<state::AppState> retry_download_task(CommandHost const& host, std::string_view task_id);
[[nodiscard]] Result<state::AppState> cancel_download_task(CommandHost const& host, std::string_view task_id);
[[nodiscard]] Result<state::AppState> delete_download_task(CommandHost const& host, std::string_view task_id);
[[nodiscard]] Result<state::AppState> pause_all_download_tasks(CommandHost const& host);
[[nodiscard]] Result<state::AppState> resume_all_download_tasks(CommandHost const& host);

// Lock, load, guard with `action`, change, save library and state.json: the discipline of every
// command here. `change` returns the outcome or a refusal; a refusal saves nothing. `after_save`, when
// given, runs once both files are written, still under the state lock; a failed save skips it.
[[nodiscard]] Result<state::AppState> locked_change(CommandHost const& host,
                                                    std::string_view action,
                                                    std::function<Result<void>(state::AppState&)> const& change,
                                                    std::function<void()> const& after_save = {});

// The download folder of the open library, where the tasks' staging folders lie; none without a library.
[[nodiscard]] std::optional<std::filesystem::path> download_folder_of(state::AppState const& state);
// Removes a task's staging folder taken aside (downloader::staging::detach_task_staging); nothing when
// none was. Meant for after the state lock: large partial files take a while to remove.
void remove_taken_staging(std::optional<std::filesystem::path> const& folder);

// The task list ordered by `createdAt` as text, newest first, ties in their order.
void sort_tasks_newest_first(state::AppState& state);

} // namespace commands::download_tasks

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::download_tasks::add_download_task_inner;
using commands::download_tasks::add_download_task_to_state;
using commands::download_tasks::retry_download_task;
using commands::download_tasks::resume_download_task;
using commands::download_tasks::add_batch_download_tasks;
using commands::download_tasks::add_download_task;
using commands::download_tasks::cancel_download_task;
using commands::download_tasks::delete_download_task;
using commands::download_tasks::pause_all_download_tasks;
using commands::download_tasks::pause_download_task;
using commands::download_tasks::resume_all_download_tasks;
} // namespace commands
