#include "commands/download_tasks.hpp"

#include <algorithm>

#include "base/uuid.hpp"
#include "downloader/download_worker.hpp"
#include "downloader/links.hpp"
#include "downloader/platform.hpp"
#include "downloader/staging.hpp"
#include "repository/relink_keys.hpp"
#include "repository/state_library.hpp"
#include "state/error_text.hpp"
#include "state/runtime_log.hpp"
#include "state/task_record.hpp"
#include "state/text.hpp"

namespace commands::download_tasks
{

namespace ts = state::task_state;

namespace
{

constexpr std::string_view TaskKindKey = hidden_keys::TaskKind;
constexpr std::string_view SourceModeKey = hidden_keys::SourceMode;
constexpr std::string_view HiddenKey = hidden_keys::TaskCenterHidden;

bool is_capture(state::DownloadTaskSnapshot const& task)
{
    auto const found = task.custom_field_values.find(SourceModeKey);
    return found != task.custom_field_values.end() && found->second == "browserCapture";
}

// The transcription queue, then the OCR queue; the first failure ends the rest.
Result<void> drain_recognition(CommandHost const& host)
{
    for (auto const* drain : {&host.drain_transcription, &host.drain_ocr})
    {
        if (*drain)
        {
            if (auto drained = (*drain)(); !drained)
            {
                return drained;
            }
        }
    }
    return {};
}

void remove_payload(CommandHost const& host, uuid::Uuid const& id)
{
    auto& payloads = *host.backend.ephemeral_download_payloads;
    if (auto guard = payloads.mutex.lock())
    {
        payloads.value.erase(uuid::to_string(id));
    }
}

std::string number_label(state::DownloadTaskSnapshot const& task)
{
    return state::task_sequence_label(task.sequence_number);
}

} // namespace

std::optional<std::filesystem::path> download_folder_of(state::AppState const& state)
{
    if (!state.active_library)
    {
        return std::nullopt;
    }
    return std::filesystem::path(state.active_library->root_path) /
           std::string(downloader::download_worker::DownloadFolderName);
}

void remove_taken_staging(std::optional<std::filesystem::path> const& folder)
{
    if (folder)
    {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
    }
}

Result<state::AppState> locked_change(CommandHost const& host,
                                      std::string_view action,
                                      std::function<Result<void>(state::AppState&)> const& change,
                                      std::function<void()> const& after_save)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto state = std::move(locked->state);
    if (auto allowed = repository::state_library::guard_editable(state, action);
        !allowed)
    {
        return std::move(allowed).error();
    }
    if (auto changed = change(state); !changed)
    {
        return std::move(changed).error();
    }
    if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        return std::move(saved).error();
    }
    if (after_save)
    {
        after_save();
    }
    return state;
}

void sort_tasks_newest_first(state::AppState& state)
{
    state.download_task_history.stable_sort([](auto const& a, auto const& b)
                                            { return a.created_at > b.created_at; });
}

Result<void> add_download_task_to_state(state::AppState& state,
                                        std::string_view link,
                                        std::optional<std::string> share_text,
                                        std::string_view platform,
                                        bool allow_duplicate,
                                        state::Clock const& clock)
{
    if (!state.active_library)
    {
        return make_error(ErrorKind::Invalid, std::string(NoLibraryText));
    }
    auto canonical = downloader::links::canonical_download_link(link);
    if (!canonical)
    {
        return std::move(canonical).error();
    }
    if (auto allowed =
            downloader::links::ensure_download_link_can_enqueue(state, *canonical, allow_duplicate);
        !allowed)
    {
        return allowed;
    }
    auto const date = state::current_date_text(clock);
    auto sequence = downloader::links::next_daily_download_sequence(state, date);
    if (!sequence)
    {
        return std::move(sequence).error();
    }
    state::DownloadTaskSnapshot task;
    task.id = uuid::new_v4();
    task.folder_id = uuid::v5_url(state.active_library->root_path);
    task.link = *canonical;
    task.source_platform = std::string(platform);
    task.sequence_date = date;
    task.sequence_number = *sequence;
    task.created_at = state::now_text(clock);
    task.state_raw = std::string(ts::Queued);
    task.progress = 0.0;
    task.message = "等待下载";
    task.publish_text = share_text;
    state.download_task_history.insert(state.download_task_history.begin(), task);
    auto const& added = state.download_task_history.front();
    state::push_runtime_log(state.runtime_logs,
                            "下载",
                            "info",
                            &added,
                            "发现下载任务",
                            share_text ? "已从分享文案提取视频链接，等待下载" : "已加入任务中心，等待下载",
                            share_text ? std::string_view(*share_text) : link,
                            clock);
    return {};
}

namespace
{

// The body of the add commands, for a text whose size was checked.
[[nodiscard]] Result<state::AppState>
add_links(CommandHost const& host, std::string_view text, bool drain, bool allow_duplicate)
{
    if (host.backend.exit_requested->load() || host.registries->exit_requested())
    {
        return make_error(ErrorKind::Cancelled, std::string(ExitingText));
    }
    auto saved = locked_change(
        host,
        "新增下载任务",
        [&](state::AppState& state) -> Result<void>
        {
            auto const trimmed = state::trim(text);
            if (trimmed.empty())
            {
                return make_error(ErrorKind::Invalid, std::string(EmptyLinkText));
            }
            auto const links = downloader::links::extract_video_links(trimmed);
            if (links.empty())
            {
                return make_error(ErrorKind::Invalid, std::string(NoLinkText));
            }
            for (auto const& link : links)
            {
                std::optional<std::string> share;
                if (link != trimmed)
                {
                    share = std::string(trimmed);
                }
                if (auto added = add_download_task_to_state(state,
                                                            link,
                                                            share,
                                                            downloader::platform::infer_platform(link),
                                                            allow_duplicate,
                                                            *host.clock);
                    !added)
                {
                    return added;
                }
            }
            if (links.size() == 1)
            {
                bool const shared = trimmed.find('\n') != std::string_view::npos ||
                                    trimmed.find(' ') != std::string_view::npos;
                state.status_text = shared ? "已从分享文本提取链接并添加下载任务" : "已添加下载任务";
            }
            else
            {
                state.status_text = "已识别 " + std::to_string(links.size()) + " 个链接并加入任务中心";
            }
            return {};
        });
    if (!saved)
    {
        return saved;
    }
    if (drain && host.drain_downloads)
    {
        if (auto drained = host.drain_downloads(); !drained)
        {
            return std::move(drained).error();
        }
    }
    auto state = std::move(saved).value();
    sort_tasks_newest_first(state);
    return state;
}

} // namespace

Result<state::AppState>
add_download_task_inner(CommandHost const& host, std::string_view text, bool drain, bool allow_duplicate)
{
    // Checked before the state lock: extracting links from a huge paste would hold it for seconds, and
    // the text would be stored as the task's share text.
    if (text.size() > PastedTextCapBytes)
    {
        return make_error(ErrorKind::Invalid, std::string(PastedTextTooLongText));
    }
    return add_links(host, text, drain, allow_duplicate);
}

Result<state::AppState>
add_download_task(CommandHost const& host, std::string_view link, bool allow_duplicate)
{
    return add_download_task_inner(host, link, true, allow_duplicate);
}

Result<state::AppState> add_batch_download_tasks(CommandHost const& host,
                                                 std::vector<std::string> const& links,
                                                 bool queue_only,
                                                 bool allow_duplicate)
{
    std::string joined;
    for (auto const& link : links)
    {
        if (link.size() > PastedTextCapBytes)
        {
            return make_error(ErrorKind::Invalid, std::string(PastedTextTooLongText));
        }
        if (state::trim(link).empty())
        {
            continue;
        }
        if (!joined.empty())
        {
            joined.push_back('\n');
        }
        joined += link;
    }
    if (state::trim(joined).empty())
    {
        return make_error(ErrorKind::Invalid, std::string(EmptyBatchText));
    }
    return add_links(host, joined, !queue_only, allow_duplicate);
}

Result<state::AppState>
control_download_task(CommandHost const& host, TaskAction action, std::string_view task_id)
{
    auto parsed = uuid::parse(state::trim(task_id));
    if (!parsed)
    {
        return make_error(ErrorKind::Invalid, state::display_error(parsed.error()));
    }
    auto const id = *parsed;
    if (action == TaskAction::Resume &&
        (host.backend.exit_requested->load() || host.registries->exit_requested()))
    {
        return make_error(ErrorKind::Cancelled, std::string(ExitingText));
    }
    static constexpr std::array<std::string_view, 5> ActionNames{
        "暂停任务", "继续任务", "重试任务", "取消任务", "删除任务"};
    std::string previous_state;
    // What the workers are told (stop requests, the deleted task's process and payload) follows the
    // saved state only: a stop requested for a change whose save failed would end the worker of a task
    // that stays "downloading" on disk, or restart a still "queued" one without end.
    std::function<void()> tell_workers;
    // A cancelled or deleted task's partial download goes; a paused or failed one keeps it for its next
    // run. Taken aside under the state lock (a retry saved later must find none), removed after it.
    std::optional<std::filesystem::path> drop_staging_in;
    std::optional<std::filesystem::path> dropped_staging;
    auto refuse = [](std::string_view text) { return make_error(ErrorKind::Invalid, std::string(text)); };
    auto saved = locked_change(
        host,
        ActionNames[static_cast<std::size_t>(action)],
        [&](state::AppState& state) -> Result<void>
        {
            auto& tasks = state.download_task_history;
            auto found = std::find_if(tasks.begin(), tasks.end(), [&](auto const& t) { return t.id == id; });
            if (found == tasks.end())
            {
                return refuse(action == TaskAction::Delete ? "未找到任务" : TaskNotFoundText);
            }
            auto& task = *found;
            previous_state = task.state_raw;
            auto const& s = task.state_raw;
            std::string status;
            switch (action)
            {
            case TaskAction::Pause:
                if (state::is_metadata_task(task))
                {
                    return refuse("元数据识别任务不支持暂停，请使用取消后重试");
                }
                if (is_capture(task))
                {
                    return refuse("浏览器捕获凭据只在本次播放期间有效，不能暂停；可取消后重新播放并捕获");
                }
                if (s != ts::Queued && s != ts::Downloading)
                {
                    return refuse("当前任务状态不支持暂停");
                }
                tell_workers = [&] { state::request_download_stop(*host.registries, id); };
                task.state_raw = std::string(ts::Paused);
                task.message = "任务已暂停，可在任务中心继续";
                state::sync_recognition_video_status(state, task, ts::Paused);
                status = "已暂停任务 " + number_label(task);
                break;
            case TaskAction::Resume:
                if (state::is_metadata_task(task))
                {
                    return refuse("元数据识别任务不支持继续，请使用取消后重试");
                }
                if (is_capture(task))
                {
                    return refuse("浏览器捕获任务不能继续，请重新播放页面视频并再次捕获");
                }
                if (s != ts::Paused)
                {
                    return refuse("只有已暂停任务可以继续");
                }
                tell_workers = [&] { state::clear_download_stop_request(*host.registries, id); };
                task.state_raw = std::string(ts::Queued);
                task.progress = 0.0;
                task.message = "任务已恢复，等待重新下载";
                task.failed_at.reset();
                task.custom_field_values.erase(std::string(HiddenKey));
                state::sync_recognition_video_status(state, task, ts::Queued);
                status = "已恢复任务 " + number_label(task);
                break;
            case TaskAction::Retry:
                if (is_capture(task))
                {
                    return refuse("浏览器临时凭据已失效，不能重试；请重新播放页面视频并再次捕获");
                }
                if (s != ts::Failed && s != ts::Paused && s != ts::Cancelled)
                {
                    return refuse("当前任务状态不支持重试");
                }
                tell_workers = [&] { state::clear_download_stop_request(*host.registries, id); };
                task.state_raw = std::string(ts::Queued);
                task.progress = 0.0;
                task.message = "任务已重新排队";
                task.completed_at.reset();
                task.failed_at.reset();
                task.custom_field_values.erase(std::string(HiddenKey));
                state::sync_recognition_video_status(state, task, ts::Queued);
                status = "已重新加入队列 " + number_label(task);
                break;
            case TaskAction::Cancel:
                if (s == ts::Completed || s == ts::Cancelled)
                {
                    return refuse("当前任务状态不支持取消");
                }
                tell_workers = [&] { state::request_download_stop(*host.registries, id); };
                drop_staging_in = download_folder_of(state);
                task.state_raw = std::string(ts::Cancelled);
                task.progress = 0.0;
                task.message = "任务已取消";
                task.failed_at = state::now_text(*host.clock);
                state::sync_recognition_video_status(state, task, ts::Cancelled);
                status = "已取消任务 " + number_label(task);
                if (state::is_metadata_task(task) && host.refresh_metadata_batch_summary)
                {
                    // The summary may overwrite the status text; the command's own text comes last.
                    host.refresh_metadata_batch_summary(state, id);
                }
                break;
            case TaskAction::Delete:
            {
                status = "已删除任务 " + number_label(task);
                std::string const link = task.link;
                bool const live = s == ts::Queued || s == ts::Downloading || s == ts::Paused;
                drop_staging_in = download_folder_of(state);
                tasks.erase(found);
                tell_workers = [&host, id, live]
                {
                    state::request_download_stop(*host.registries, id);
                    if (live)
                    {
                        state::stop_task_process(*host.registries, id);
                    }
                    remove_payload(host, id);
                };
                state::push_runtime_log(
                    state.runtime_logs, "任务中心", "info", nullptr, "删除任务", status, link, *host.clock);
                state.status_text = status;
                return {};
            }
            }
            state::push_task_runtime_log(state.runtime_logs, task, *host.clock);
            state.status_text = status;
            return {};
        },
        [&]
        {
            if (tell_workers)
            {
                tell_workers();
            }
            if (drop_staging_in)
            {
                // A run that still holds the folder has been told to stop and removes it itself.
                dropped_staging = downloader::staging::detach_task_staging(*drop_staging_in, id);
            }
        });
    remove_taken_staging(dropped_staging);
    if (!saved)
    {
        return saved;
    }
    auto state = std::move(saved).value();
    switch (action)
    {
    case TaskAction::Pause:
        if (previous_state == ts::Downloading)
        {
            state::stop_task_process(*host.registries, id);
        }
        remove_payload(host, id);
        break;
    case TaskAction::Cancel:
        if (previous_state == ts::Downloading)
        {
            state::stop_task_process(*host.registries, id);
        }
        break;
    case TaskAction::Resume:
    case TaskAction::Retry:
        if (host.drain_downloads)
        {
            if (auto drained = host.drain_downloads(); !drained)
            {
                return std::move(drained).error();
            }
        }
        if (action == TaskAction::Retry && host.drain_metadata)
        {
            if (auto drained = host.drain_metadata(); !drained)
            {
                return std::move(drained).error();
            }
        }
        if (auto drained = drain_recognition(host); !drained)
        {
            return std::move(drained).error();
        }
        sort_tasks_newest_first(state);
        break;
    case TaskAction::Delete:
        break;
    }
    return state;
}

Result<state::AppState> pause_download_task(CommandHost const& host, std::string_view task_id)
{
    return control_download_task(host, TaskAction::Pause, task_id);
}

Result<state::AppState> resume_download_task(CommandHost const& host, std::string_view task_id)
{
    return control_download_task(host, TaskAction::Resume, task_id);
}

Result<state::AppState> retry_download_task(CommandHost const& host, std::string_view task_id)
{
    return control_download_task(host, TaskAction::Retry, task_id);
}

Result<state::AppState> cancel_download_task(CommandHost const& host, std::string_view task_id)
{
    return control_download_task(host, TaskAction::Cancel, task_id);
}

Result<state::AppState> delete_download_task(CommandHost const& host, std::string_view task_id)
{
    return control_download_task(host, TaskAction::Delete, task_id);
}

Result<state::AppState> pause_all_download_tasks(CommandHost const& host)
{
    std::vector<uuid::Uuid> to_stop;
    std::vector<uuid::Uuid> cancelled_captures;
    // Requested only once the pause is saved (see control_download_task).
    std::vector<uuid::Uuid> to_request;
    auto saved = locked_change(
        host,
        "暂停全部任务",
        [&](state::AppState& state) -> Result<void>
        {
            std::size_t paused = 0;
            std::vector<std::size_t> changed;
            for (std::size_t i = 0; i < state.download_task_history.size(); ++i)
            {
                auto& task = state.download_task_history[i];
                if ((task.state_raw != ts::Queued && task.state_raw != ts::Downloading) ||
                    state::is_metadata_task(task))
                {
                    continue;
                }
                if (task.state_raw == ts::Downloading)
                {
                    to_stop.push_back(task.id);
                }
                if (is_capture(task))
                {
                    task.state_raw = std::string(ts::Cancelled);
                    task.message = "浏览器临时捕获不能暂停，已取消；请重新播放页面视频并再次捕获";
                    cancelled_captures.push_back(task.id);
                }
                else
                {
                    task.state_raw = std::string(ts::Paused);
                    task.message = "任务已批量暂停，可点击全部开始继续";
                    ++paused;
                }
                changed.push_back(i);
            }
            for (auto const i : changed)
            {
                auto const task = state.download_task_history[i];
                to_request.push_back(task.id);
                state::sync_recognition_video_status(state, task, task.state_raw);
                state::push_task_runtime_log(state.runtime_logs, task, *host.clock);
            }
            if (changed.empty())
            {
                state.status_text = "当前没有可暂停的下载任务";
            }
            else if (!cancelled_captures.empty())
            {
                state.status_text = "已批量暂停 " + std::to_string(paused) + " 个任务；另有 " +
                                    std::to_string(cancelled_captures.size()) + " 个浏览器临时捕获已取消";
            }
            else
            {
                state.status_text = "已批量暂停 " + std::to_string(paused) + " 个下载任务";
            }
            return {};
        },
        [&]
        {
            for (auto const& id : to_request)
            {
                state::request_download_stop(*host.registries, id);
            }
        });
    if (!saved)
    {
        return saved;
    }
    for (auto const& id : cancelled_captures)
    {
        remove_payload(host, id);
    }
    for (auto const& id : to_stop)
    {
        state::stop_task_process(*host.registries, id);
    }
    return saved;
}

Result<state::AppState> resume_all_download_tasks(CommandHost const& host)
{
    if (host.backend.exit_requested->load() || host.registries->exit_requested())
    {
        return make_error(ErrorKind::Cancelled, std::string(ExitingText));
    }
    // Withdrawn only once the resume is saved (see control_download_task).
    std::vector<uuid::Uuid> to_clear;
    auto saved = locked_change(
        host,
        "继续全部任务",
        [&](state::AppState& state) -> Result<void>
        {
            std::vector<std::size_t> resumed;
            for (std::size_t i = 0; i < state.download_task_history.size(); ++i)
            {
                auto& task = state.download_task_history[i];
                if (task.state_raw != ts::Paused || state::is_metadata_task(task) || is_capture(task))
                {
                    continue;
                }
                task.state_raw = std::string(ts::Queued);
                task.progress = 0.0;
                task.message = "任务已批量恢复，等待重新下载";
                task.failed_at.reset();
                resumed.push_back(i);
                to_clear.push_back(task.id);
            }
            for (auto const i : resumed)
            {
                auto const task = state.download_task_history[i];
                state::sync_recognition_video_status(state, task, ts::Queued);
                state::push_task_runtime_log(state.runtime_logs, task, *host.clock);
            }
            state.status_text = resumed.empty()
                                    ? std::string("当前没有已暂停的下载任务")
                                    : "已批量恢复 " + std::to_string(resumed.size()) + " 个下载任务";
            return {};
        },
        [&]
        {
            for (auto const& id : to_clear)
            {
                state::clear_download_stop_request(*host.registries, id);
            }
        });
    if (!saved)
    {
        return saved;
    }
    if (host.drain_downloads)
    {
        if (auto drained = host.drain_downloads(); !drained)
        {
            return std::move(drained).error();
        }
    }
    if (auto drained = drain_recognition(host); !drained)
    {
        return std::move(drained).error();
    }
    auto state = std::move(saved).value();
    sort_tasks_newest_first(state);
    return state;
}

} // namespace commands::download_tasks
