// The desktop notification of every task that completes or fails, found by comparing each saved task
// list with the statuses seen at the previous save.

#include "runtime/system_monitor.hpp"


#include "state/task_record.hpp"
#include "state/text.hpp"

namespace system_monitor
{

namespace
{

RuntimeNotification task_notification(state::DownloadTaskSnapshot const& task, bool failed)
{
    auto const type = runtime_activity_type_for_task(task);
    RuntimeNotification note;
    note.task_id = task.id;
    note.failed = failed;
    note.title = std::string(label(type)) + (failed ? "任务失败" : "任务已完成");
    std::string detail;
    if (task.message)
    {
        detail = redact_runtime_diagnostic_text(*task.message);
    }
    if (state::is_blank(detail))
    {
        detail = failed ? "可在运行监控中心复制脱敏日志并重试" : "处理结果已保存";
    }
    auto const body = state::task_sequence_label(task.sequence_number) + " · " + task_display_title(task, type) + " · " + detail;
    note.body = bounded_runtime_activity_text(body, NotificationBodyLimit);
    return note;
}

} // namespace

std::vector<RuntimeNotification> RuntimeNotificationTracker::observe(state::AppState const& saved)
{
    std::vector<RuntimeNotification> notes;
    auto guard = mutex_.lock();
    if (!guard)
    {
        return notes;
    }
    ++pass_;
    std::size_t listed = 0; // entries found in this list, each counted once
    for (auto const& task : std::as_const(saved.download_task_history))
    {
        auto found = seen_.find(task.id);
        if (found != seen_.end() && found->second.pass != pass_)
        {
            found->second.pass = pass_; // still listed: a hidden task keeps its last status
            ++listed;
        }
        if (state::task_hidden_from_center(task) || task.deleted_at)
        {
            continue;
        }
        if (found == seen_.end())
        {
            seen_.emplace(task.id, Seen{task.state_raw, pass_}); // first sight announces nothing
            ++listed;
            continue;
        }
        if (found->second.state_raw == task.state_raw)
        {
            continue;
        }
        found->second.state_raw = task.state_raw;
        bool const failed = task.state_raw == state::task_state::Failed;
        if (failed || task.state_raw == state::task_state::Completed)
        {
            notes.push_back(task_notification(task, failed));
        }
    }
    // Tasks that left the list are forgotten, so one re-added later counts as first seen. Most saves
    // remove no task, and then the walk over the whole map is skipped.
    if (listed != seen_.size())
    {
        std::erase_if(seen_, [this](auto const& entry) { return entry.second.pass != pass_; });
    }
    return notes;
}

void RuntimeNotificationTracker::mark_broken()
{
    if (auto guard = mutex_.lock())
    {
        guard->mark_broken();
    }
}

void publish_runtime_activity_notifications(platform::Platform& platform, state::AppState const& saved)
{
    // Process-wide: the statuses seen at the previous save, whichever command or worker saved.
    static RuntimeNotificationTracker tracker;
    for (auto const& note : tracker.observe(saved))
    {
        // Posted to the main thread: the saving thread holds the state lock and never waits on D-Bus.
        try
        {
            platform.notify(note.title, note.body, std::string(RuntimeNotificationGroup));
        }
        catch (...)
        {
        }
    }
}

} // namespace system_monitor
