#include "shell/lifecycle_backend.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "downloader/download_worker.hpp"
#include "downloader/staging.hpp"
#include "repository/fs_utils.hpp"
#include "repository/state_library.hpp"
#include "repository/temporary_sweep.hpp"
#include "state/runtime_log.hpp"
#include "state/task_record.hpp"

namespace lifecycle_backend
{
namespace
{

using state::DownloadTaskSnapshot;

std::string_view custom_value(DownloadTaskSnapshot const& task, std::string_view key)
{
    auto const it = task.custom_field_values.find(key);
    return it == task.custom_field_values.end() ? std::string_view() : std::string_view(it->second);
}

bool is_capture(DownloadTaskSnapshot const& task)
{
    return custom_value(task, SourceModeKey) == BrowserCaptureMode;
}

bool is_recognition(DownloadTaskSnapshot const& task)
{
    return state::is_transcription_task(task) || state::is_ocr_task(task) || state::is_metadata_task(task);
}

// Tasks the tray may resume or pause: metadata refreshes and in-app captures are left to their own
// views (a capture's short-lived credentials cannot be resumed from the tray).
bool tray_controllable(DownloadTaskSnapshot const& task)
{
    return !state::is_metadata_task(task) && !is_capture(task);
}

} // namespace

RestTexts startup_rest_texts()
{
    return {StartupCaptureText, StartupRecognitionText, StartupPausedText};
}

RestTexts exit_rest_texts(bool system_exit)
{
    return {ExitCaptureText,
            system_exit ? SystemExitRecognitionText : QuitRecognitionText,
            system_exit ? SystemExitPausedText : QuitPausedText};
}

bool is_interrupted_task(DownloadTaskSnapshot const& task)
{
    return task.state_raw == state::task_state::Downloading || task.state_raw == state::task_state::Queued ||
           (task.state_raw == state::task_state::Paused && is_capture(task));
}

RestOutcome rest_interrupted_tasks(state::AppState& state, RestTexts const& texts, state::Clock const& clock)
{
    RestOutcome outcome;
    auto const rest = [&](DownloadTaskSnapshot& task)
    {
        if (task.state_raw == state::task_state::Downloading)
        {
            outcome.were_downloading.push_back(task.id);
        }
        task.speed_bytes_per_second.reset();
        if (is_capture(task))
        {
            task.state_raw = std::string(state::task_state::Failed);
            task.progress = 0.0;
            task.failed_at = state::now_text(clock);
            task.message = std::string(texts.capture);
            ++outcome.counts.expired_captures;
        }
        else if (is_recognition(task))
        {
            task.state_raw = std::string(state::task_state::Failed);
            task.failed_at = state::now_text(clock);
            task.message = std::string(texts.recognition);
            ++outcome.counts.retryable_recognitions;
        }
        else
        {
            task.state_raw = std::string(state::task_state::Paused);
            task.message = std::string(texts.paused);
            ++outcome.counts.paused_downloads;
        }
        outcome.changed.push_back(task);
    };
    // Only the interrupted tasks are reached for writing: the others stay shared with the store's cache.
    state.download_task_history.change_where(is_interrupted_task, rest);
    update_recovery_video_statuses(state, outcome.changed);
    for (auto const& task : outcome.changed)
    {
        state::push_task_runtime_log(state.runtime_logs, task, clock);
    }
    return outcome;
}

InterruptedTaskCounts recover_interrupted_tasks_on_startup(state::AppState& state, state::Clock const& clock)
{
    RestOutcome const outcome = rest_interrupted_tasks(state, startup_rest_texts(), clock);
    if (outcome.counts.total() > 0)
    {
        state.status_text = "已恢复上次中断任务：" + rest_summary(outcome.counts);
    }
    return outcome.counts;
}

std::string rest_summary(InterruptedTaskCounts const& counts)
{
    std::string text = "下载暂停 " + std::to_string(counts.paused_downloads) + " 个，识别可重试 " +
                       std::to_string(counts.retryable_recognitions) + " 个";
    if (counts.expired_captures > 0)
    {
        text += "，临时捕获失效 " + std::to_string(counts.expired_captures) + " 个";
    }
    return text;
}

void update_recovery_video_statuses(state::AppState& state, state::TaskList const& tasks)
{
    for (auto const& task : tasks)
    {
        state::sync_recognition_video_status(state, task, state::task_state::Failed);
    }
}

std::vector<tray_lifecycle::TrayTask> tray_tasks(state::AppState const& state)
{
    std::vector<tray_lifecycle::TrayTask> tasks;
    tasks.reserve(state.download_task_history.size());
    for (auto const& task : std::as_const(state.download_task_history))
    {
        tray_lifecycle::TrayTask entry;
        entry.state_raw = task.state_raw;
        if (auto const it = task.custom_field_values.find(state::task_key::Kind);
            it != task.custom_field_values.end())
        {
            entry.task_kind = it->second;
        }
        if (auto const it = task.custom_field_values.find(SourceModeKey);
            it != task.custom_field_values.end())
        {
            entry.source_mode = it->second;
        }
        entry.hidden_from_center = state::task_hidden_from_center(task);
        tasks.push_back(std::move(entry));
    }
    return tasks;
}

LifecycleBackend::LifecycleBackend(movuna_backend::MovunaBackend backend,
                                   state_store::StateStore& store,
                                   state::TaskRegistries& registries,
                                   state::Clock const& clock,
                                   std::chrono::milliseconds exit_lock_wait)
    : backend_(std::move(backend)), store_(store), registries_(registries), clock_(clock),
      exit_lock_wait_(exit_lock_wait)
{
}

bool LifecycleBackend::exit_requested() const
{
    return backend_.exit_requested->load();
}

bool LifecycleBackend::mark_exit_requested()
{
    bool const previous = backend_.exit_requested->exchange(true);
    registries_.request_exit();
    return previous;
}

bool LifecycleBackend::update_installing() const
{
    return backend_.update_installing->load();
}

Result<std::string> LifecycleBackend::read_clipboard_text()
{
    if (!clipboard_reader_)
    {
        return make_error(ErrorKind::NotFound, std::string(NoClipboardText));
    }
    auto text = clipboard_reader_();
    if (!text)
    {
        return text;
    }
    if (text->empty())
    {
        return make_error(ErrorKind::NotFound, std::string(NoClipboardText));
    }
    return text;
}

Result<std::string> LifecycleBackend::add_download_tasks_from_text(std::string const& text)
{
    if (!download_command_host_)
    {
        return make_error(ErrorKind::Internal, "下载任务服务尚未就绪，请稍后重试");
    }
    auto added =
        commands::download_tasks::add_download_task_inner(download_command_host_(), text, true, false);
    if (!added)
    {
        return std::move(added).error();
    }
    return std::move(added->status_text);
}

Result<std::string> LifecycleBackend::start_tasks_from_tray()
{
    if (exit_requested())
    {
        return make_error(ErrorKind::Cancelled, std::string(ExitingText));
    }
    std::string status;
    {
        auto locked = state_store::lock_and_load(backend_, store_, TaskLockBrokenText);
        if (!locked)
        {
            return locked.error();
        }
        state::AppState state = std::move(locked->state);
        if (auto allowed = repository::state_library::guard_editable(state, "开始任务");
            !allowed)
        {
            return allowed.error();
        }
        state::TaskList resumed;
        state.download_task_history.change_where(
            [](DownloadTaskSnapshot const& task)
            { return task.state_raw == state::task_state::Paused && tray_controllable(task); },
            [&resumed](DownloadTaskSnapshot& task)
            {
                task.state_raw = std::string(state::task_state::Queued);
                task.message = std::string("已从系统托盘继续，等待处理");
                task.failed_at.reset();
                resumed.push_back(task);
            });
        for (auto const& task : resumed)
        {
            state::push_task_runtime_log(state.runtime_logs, task, clock_);
        }
        auto const queued = std::count_if(state.download_task_history.cbegin(),
                                          state.download_task_history.cend(),
                                          [](DownloadTaskSnapshot const& task)
                                          { return task.state_raw == state::task_state::Queued; });
        if (!resumed.empty())
        {
            status = "已从系统托盘继续 " + std::to_string(resumed.size()) + " 个暂停任务";
        }
        else if (queued > 0)
        {
            status = "已从系统托盘触发 " + std::to_string(queued) + " 个等待任务";
        }
        else
        {
            status = "当前没有可开始或继续的任务";
        }
        state.status_text = status;
        if (auto saved = save_library_and_state(state); !saved)
        {
            return saved.error();
        }
        // A stop request left by the pause would make the resumed task's worker stop at once.
        for (auto const& task : resumed)
        {
            state::clear_download_stop_request(registries_, task.id);
        }
    }
    if (auto started = drain_task_queues_ ? drain_task_queues_() : Result<void>{}; !started)
    {
        return started.error();
    }
    return status;
}

Result<std::string> LifecycleBackend::pause_current_task_from_tray()
{
    std::string status;
    uuid::Uuid paused_id;
    bool was_downloading = false;
    {
        auto locked = state_store::lock_and_load(backend_, store_, TaskLockBrokenText);
        if (!locked)
        {
            return std::move(locked).error();
        }
        state::AppState& state = locked->state;
        auto& tasks = state.download_task_history;
        auto pick = [&](std::string_view wanted)
        {
            return std::find_if(tasks.begin(),
                                tasks.end(),
                                [&](DownloadTaskSnapshot const& task)
                                { return task.state_raw == wanted && tray_controllable(task); });
        };
        auto current = pick(state::task_state::Downloading);
        if (current == tasks.end())
        {
            current = pick(state::task_state::Queued);
        }
        if (current == tasks.end())
        {
            return make_error(ErrorKind::NotFound, std::string(NothingToPauseText));
        }
        was_downloading = current->state_raw == state::task_state::Downloading;
        current->state_raw = std::string(state::task_state::Paused);
        current->message = std::string("已从系统托盘暂停，可点击开始任务继续");
        state::push_task_runtime_log(state.runtime_logs, *current, clock_);
        status = "已从系统托盘暂停任务 " + state::task_sequence_label(current->sequence_number);
        state.status_text = status;
        paused_id = current->id;
        if (auto saved = save_library_and_state(state); !saved)
        {
            return saved.error();
        }
        // As the pause command does: the worker sees the request before its process is stopped, so it
        // ends instead of starting its next attempt.
        state::request_download_stop(registries_, paused_id);
    }
    if (was_downloading)
    {
        state::stop_task_process(registries_, paused_id);
    }
    if (auto guard = backend_.ephemeral_download_payloads->mutex.lock())
    {
        backend_.ephemeral_download_payloads->value.erase(uuid::to_string(paused_id));
    }
    if (auto started = drain_task_queues_ ? drain_task_queues_() : Result<void>{}; !started)
    {
        return started.error();
    }
    return status;
}

void LifecycleBackend::write_status_text(std::string const& text)
{
    auto locked = state_store::lock_and_load(backend_, store_);
    if (!locked)
    {
        return;
    }
    state::AppState state = std::move(locked->state);
    state.status_text = text;
    (void)store_.save_state(state);
}

Result<void> LifecycleBackend::prepare_for_safe_exit(bool system_exit)
{
    // AI requests hold no state lock and stop at their next check, so they are told first and the
    // exit never waits on the lock behind a reply that is still coming.
    if (ai_requests_)
    {
        (void)ai_requests_->cancel_all();
    }
    auto clear_payloads = [this]
    {
        if (auto payloads = backend_.ephemeral_download_payloads->mutex.lock())
        {
            backend_.ephemeral_download_payloads->value.clear();
        }
    };
    // Workers are told before the wait, so those that can end on their own do, and none starts
    // another attempt while the exit waits.
    for (auto const& task_id : registries_.running_tasks())
    {
        state::request_download_stop(registries_, task_id);
    }
    for (auto const& [task_id, pid] : registries_.task_processes())
    {
        state::request_download_stop(registries_, task_id);
    }
    auto waited = backend_.state_lock->try_lock_for(exit_lock_wait_);
    if (!waited)
    {
        // A command stuck under the lock would keep the application alive for ever. Every save is
        // atomic, so the files on disk are whole; only this exit's final save is given up.
        stop_all_task_processes();
        clear_payloads();
        std::fprintf(stderr, "[Movuna] %s\n", std::string(ExitLockTimeoutText).c_str());
        return make_error(ErrorKind::Cancelled, std::string(ExitLockTimeoutText));
    }
    auto guard = std::move(*waited);
    if (!guard)
    {
        return make_error(ErrorKind::BrokenLock, std::string(ExitLockBrokenText));
    }
    auto loaded = store_.load_state();
    if (!loaded)
    {
        return loaded.error();
    }
    state::AppState state = std::move(loaded).value();
    // Every worker is told to stop before any process is: a worker whose child is stopped would
    // otherwise go on to its next attempt and start a new child that nobody stops.
    std::set<uuid::Uuid> to_stop;
    for (auto const& task : std::as_const(state.download_task_history))
    {
        if (is_interrupted_task(task))
        {
            to_stop.insert(task.id);
        }
    }
    for (auto const& [task_id, pid] : registries_.task_processes())
    {
        to_stop.insert(task_id);
    }
    for (auto const& task_id : to_stop)
    {
        state::request_download_stop(registries_, task_id);
    }
    if (std::none_of(state.download_task_history.cbegin(), state.download_task_history.cend(), is_interrupted_task))
    {
        stop_all_task_processes();
        clear_payloads();
        return {};
    }
    RestOutcome const outcome = rest_interrupted_tasks(state, exit_rest_texts(system_exit), clock_);
    state.status_text = std::string(system_exit ? "系统退出前已保存" : "安全退出前已保存") + "：" +
                        rest_summary(outcome.counts);
    for (auto const& task_id : outcome.were_downloading)
    {
        state::stop_task_process(registries_, task_id);
    }
    stop_all_task_processes();
    clear_payloads();
    return save_library_and_state(state);
}

std::vector<std::string> LifecycleBackend::join_tracked_monitors()
{
    return state::join_tracked_monitors_for(registries_, ExitThreadWait);
}

Result<std::uint64_t> LifecycleBackend::restore_interrupted_tasks_on_startup()
{
    std::optional<std::filesystem::path> library_root;
    std::set<uuid::Uuid> staging_owners;
    auto const owners_read_at = std::filesystem::file_time_type::clock::now();
    auto restored = [&]() -> Result<std::uint64_t>
    {
        auto locked = state_store::lock_and_load(backend_, store_, RestoreLockBrokenText);
        if (!locked)
        {
            return locked.error();
        }
        state::AppState state = std::move(locked->state);
        if (state.active_library)
        {
            library_root = state.active_library->root_path;
            // Whether or not this start saves the library, what saves killed with the last run left
            // beside its file goes now.
            std::filesystem::path const file = state.active_library->database_path;
            repository::temporary_sweep::remove_abandoned_temporaries_once(
                file.parent_path(),
                {file.filename().string(), repository::fs_utils::last_good_sidecar_path(file).filename().string()});
        }
        InterruptedTaskCounts const counts = recover_interrupted_tasks_on_startup(state, clock_);
        staging_owners = downloader::staging::staging_owners(state.download_task_history);
        // Saved also when nothing changed, as every start has done.
        if (auto saved = counts.total() > 0 ? save_library_and_state(state) : store_.save_state(state);
            !saved)
        {
            return saved.error();
        }
        return counts.total();
    }();
    // The staging folders that no task keeps (the killed run's of a task that went, or of an older
    // version); outside the state lock, as removing large partial files takes a while. The downloads
    // the last run was making are paused now and keep theirs, to continue them.
    if (library_root)
    {
        auto const download_folder = *library_root / std::string(downloader::download_worker::DownloadFolderName);
        (void)downloader::staging::remove_orphaned_staging_folders(download_folder, staging_owners, owners_read_at);
        // A thumbnail a killed run had taken out of its folder, waiting for the enrichment that never came.
        (void)downloader::staging::remove_orphaned_thumbnails(download_folder,
                                                              [this]() -> std::optional<std::set<uuid::Uuid>>
                                                              {
                                                                  auto running = registries_.running_tasks_or("");
                                                                  return running ? std::optional(std::move(running).value())
                                                                                 : std::nullopt;
                                                              });
    }
    return restored;
}

void LifecycleBackend::stop_all_task_processes()
{
    for (auto const& [task_id, pid] : registries_.task_processes())
    {
        state::stop_task_process(registries_, task_id);
    }
}

Result<state::AppState> LifecycleBackend::load_state_snapshot()
{
    auto locked = state_store::lock_and_load(backend_, store_);
    if (!locked)
    {
        return std::move(locked).error();
    }
    return std::move(locked->state);
}

Result<void> LifecycleBackend::save_library_and_state(state::AppState& state)
{
    return store_.save_library_and_state(state);
}

} // namespace lifecycle_backend
