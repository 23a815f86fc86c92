/*
 * Each command hands a callback to download_tasks::locked_change, which passes it the state to
 * edit; the callback changes the task list or the archive and leaves its result in status_text. A
 * hidden flag in a task's custom fields and an archive record with that task's id belong together:
 * clearing failed tasks sets both, and restoring follows the record back to the task and undoes
 * both. Clearing everything also reaches outside the state, to running processes, in-memory
 * registries and staging folders, so it works in stages around the locked change. Batch activities
 * enter the same list as finished tasks and are then hidden, archived and restored like downloads.
 */
#include "commands/task_center.hpp"

#include <algorithm>
#include <set>

#include "downloader/staging.hpp"
#include "state/runtime_log.hpp"
#include "state/task_record.hpp"
#include "state/text.hpp"

namespace commands::task_center
{

namespace
{

namespace ts = state::task_state;

constexpr std::string_view TaskCenterCategory = "任务中心";

// The label comes from the kind stored in the task's custom fields, not from its platform. A task
// with no kind, or with one not listed here, is labelled "视频下载".
[[nodiscard]] std::string archive_type_text(state::DownloadTaskSnapshot const& task)
{
    auto const it = task.custom_field_values.find(state::task_key::Kind);
    std::string_view const kind = it == task.custom_field_values.end() ? std::string_view{} : it->second;
    if (kind == state::task_kind::Thumbnail)
    {
        return "封面/首帧";
    }
    if (kind == state::task_kind::Transcription)
    {
        return "语音识别";
    }
    if (kind == state::task_kind::Ocr)
    {
        return "OCR 字幕识别";
    }
    if (kind == state::task_kind::Metadata)
    {
        return "元数据识别";
    }
    return "视频下载";
}

// Forgets every id of `ids` in one in-memory registry of the backend; a broken registry is skipped.
template <typename Registry, typename Forget>
void forget_in(Registry& registry, Forget const& forget)
{
    if (auto guard = registry.mutex.lock())
    {
        // The guard lives to the end of the if, so the callback edits the value under the
        // registry's own lock.
        forget(registry.value);
    }
}

} // namespace

// The record takes the task's id twice: as its own id, which restore matches against the ids it is
// given, and as text in task_id, through which restore finds the task.
state::TaskCenterArchiveRecord archive_record_for(state::DownloadTaskSnapshot const& task, std::string archived_at)
{
    state::TaskCenterArchiveRecord record;
    record.id = task.id;
    record.task_id = uuid::to_string(task.id);
    // A missing or blank nickname falls back to the link. Activity tasks keep their title in link,
    // so without a nickname they are archived under that title.
    record.title = task.author_nickname && !state::is_blank(*task.author_nickname) ? *task.author_nickname
                                                                                   : task.link;
    record.type_text = archive_type_text(task);
    // Fixed rather than read from the task: the caller here, clear_failed_tasks, selects by the
    // failed state.
    record.status = std::string(ts::Failed);
    record.progress = task.progress;
    record.message = task.message.value_or("");
    // The first time present wins, in the order completed, failed, created; a task with both a
    // completion and a failure time shows the completion.
    record.updated_at = task.completed_at ? *task.completed_at : task.failed_at ? *task.failed_at : task.created_at;
    record.archived_at = std::move(archived_at);
    return record;
}

// The first callback edits the state and collects the ids and the download folder; the second
// detaches each task's staging folder using them; the detached folders are removed after
// locked_change has returned.
Result<state::AppState> clear_all_tasks(CommandHost const& host)
{
    // The deleted tasks' partial downloads go with them (see control_download_task).
    std::optional<std::filesystem::path> download_folder;
    std::vector<uuid::Uuid> deleted;
    std::vector<std::optional<std::filesystem::path>> taken;
    auto cleared = download_tasks::locked_change(
        host,
        "全部删除任务",
        [&](state::AppState& state) -> Result<void>
        {
            // A list of its own, because the history is emptied below while the count of tasks is
            // still needed for the status text.
            auto const tasks = state.download_task_history;
            download_folder = download_tasks::download_folder_of(state);
            for (auto const& task : tasks)
            {
                deleted.push_back(task.id);
            }
            for (auto const& task : tasks)
            {
                // Every task gets the stop request, finished ones too; the process is stopped just
                // for the three states tested next.
                state::request_download_stop(*host.registries, task.id);
                if (task.state_raw == ts::Queued || task.state_raw == ts::Paused || task.state_raw == ts::Downloading)
                {
                    state::stop_task_process(*host.registries, task.id);
                }
            }
            // The payloads are keyed by the id's text form, so each id is converted before the
            // lookup.
            forget_in(*host.backend.ephemeral_download_payloads,
                      [&](auto& payloads)
                      {
                          for (auto const& task : tasks)
                          {
                              payloads.erase(uuid::to_string(task.id));
                          }
                      });
            for (auto const& task : tasks)
            {
                state::finish_running_task(*host.registries, task.id);
            }
            forget_in(*host.backend.scheduled_drain_at, [](auto& at) { at.reset(); });
            state.download_task_history.clear();
            state.status_text = "已从任务中心全部删除 " + std::to_string(tasks.size()) +
                                " 条任务，下载文件和已完成视频记录保持不变";
            state::push_runtime_log(
                state.runtime_logs, TaskCenterCategory, "info", nullptr, "全部删除任务", state.status_text,
                std::nullopt, *host.clock);
            return {};
        },
        [&]
        {
            for (auto const& id : deleted)
            {
                if (download_folder)
                {
                    taken.push_back(downloader::staging::detach_task_staging(*download_folder, id));
                }
            }
        });
    // Empty when the second callback did not run or no download folder was known; then nothing is
    // removed.
    for (auto const& folder : taken)
    {
        download_tasks::remove_taken_staging(folder);
    }
    return cleared;
}

Result<state::AppState> clear_failed_tasks(CommandHost const& host)
{
    return download_tasks::locked_change(
        host,
        "清空失败任务",
        [&](state::AppState& state) -> Result<void>
        {
            std::size_t cleared = 0;
            // Tasks already hidden are passed over, so a second call neither counts them again nor
            // renews their archive time.
            state.download_task_history.change_where(
                [](state::DownloadTaskSnapshot const& task)
                { return task.state_raw == ts::Failed && !state::task_hidden_from_center(task); },
                [&](state::DownloadTaskSnapshot& task)
                {
                    task.custom_field_values.insert_or_assign(std::string(state::task_key::CenterHidden),
                                                              "1");
                    auto const task_id = uuid::to_string(task.id);
                    // Dropping an older record of the same task first keeps one record per task
                    // id.
                    std::erase_if(state.task_center_archived_records,
                                  [&](auto const& record) { return record.task_id == task_id; });
                    // Each record goes in at the front, so the task handled last ends up on top.
                    state.task_center_archived_records.insert(
                        state.task_center_archived_records.begin(),
                        archive_record_for(task, state::now_text(*host.clock)));
                    ++cleared;
                });
            state.status_text = "已清空 " + std::to_string(cleared) + " 条失败任务";
            state::push_runtime_log(
                state.runtime_logs, TaskCenterCategory, "info", nullptr, "清空失败", state.status_text,
                std::nullopt, *host.clock);
            return {};
        });
}

Result<state::AppState> clear_task_center_archive(CommandHost const& host)
{
    // The hidden flags are left alone. Restore finds tasks through these records, so once they are
    // gone it has nothing to lead it to those tasks.
    return download_tasks::locked_change(host,
                                         "清空任务归档",
                                         [&](state::AppState& state) -> Result<void>
                                         {
                                             auto const removed = state.task_center_archived_records.size();
                                             state.task_center_archived_records.clear();
                                             state.status_text =
                                                 "已清空 " + std::to_string(removed) + " 条任务归档记录";
                                             return {};
                                         });
}

// The ids are those of archive records. Ids that match no record are ignored, and an empty list
// changes no task and reports 0.
Result<state::AppState> restore_task_center_archived_records(CommandHost const& host,
                                                             std::vector<uuid::Uuid> const& ids)
{
    std::set<uuid::Uuid> const wanted(ids.begin(), ids.end());
    return download_tasks::locked_change(
        host,
        "恢复任务归档",
        [&](state::AppState& state) -> Result<void>
        {
            std::set<uuid::Uuid> restored_tasks;
            // The task ids must be gathered before the records are erased below.
            for (auto const& record : state.task_center_archived_records)
            {
                if (!wanted.contains(record.id) || !record.task_id)
                {
                    continue;
                }
                if (auto const task_id = uuid::parse(*record.task_id))
                {
                    restored_tasks.insert(*task_id);
                }
            }
            state.download_task_history.change_where(
                [&](state::DownloadTaskSnapshot const& task) { return restored_tasks.contains(task.id); },
                [](state::DownloadTaskSnapshot& task)
                { task.custom_field_values.erase(std::string(state::task_key::CenterHidden)); });
            // Counts records, not tasks: given three ids, of which one is unknown and one belongs
            // to a record without a task id, two records go and one task reappears.
            auto const removed = std::erase_if(state.task_center_archived_records,
                                               [&](auto const& record) { return wanted.contains(record.id); });
            state.status_text = "已恢复 " + std::to_string(removed) + " 条任务归档记录";
            return {};
        });
}

uuid::Uuid record_task_center_activity(state::AppState& state,
                                       std::string_view kind,
                                       std::string_view title,
                                       std::string_view message,
                                       std::uint64_t failed_count,
                                       state::Clock const& clock)
{
    auto task = state::new_download_task(clock);
    task.id = uuid::new_v4();
    // Derived from the library's root path, so activities of the same library share one folder id.
    task.folder_id = uuid::v5_url(state.active_library ? std::string_view(state.active_library->root_path)
                                                       : std::string_view{});
    task.link = std::string(title);
    if (kind == state::task_kind::Thumbnail)
    {
        task.source_platform = "封面/首帧";
    }
    else if (kind == state::task_kind::Metadata)
    {
        task.source_platform = "数据识别";
    }
    else
    {
        task.source_platform = "批量活动";
    }
    task.sequence_date = state::current_date_text(clock);
    task.sequence_number = 0;
    task.created_at = state::now_text(clock);
    // One failure is enough: with failed_count 3 the task is "failed", gets failed_at and stores
    // "3" as its count; with 0 it is "completed" and gets completed_at.
    task.state_raw = std::string(failed_count > 0 ? ts::Failed : ts::Completed);
    // Full progress even after failures, since the batch itself has ended.
    task.progress = 1.0;
    task.message = std::string(message);
    if (failed_count > 0)
    {
        task.failed_at = state::now_text(clock);
    }
    else
    {
        task.completed_at = state::now_text(clock);
    }
    // Replaces the whole map. The kind stored here is what archive_type_text reads if the activity
    // is archived later.
    task.custom_field_values = {{std::string(state::task_key::Kind), std::string(kind)},
                                {std::string(ActivityKey), "1"},
                                {std::string(ActivityFailedCountKey), std::to_string(failed_count)}};
    state.download_task_history.insert(state.download_task_history.begin(), task);
    state::push_task_runtime_log(state.runtime_logs, task, clock);
    return task.id;
}

} // namespace commands::task_center
