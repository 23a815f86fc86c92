// Task notifications: which status changes between two saves announce a task, and what they say.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "platform/headless/headless_platform.hpp"
#include "runtime/system_monitor.hpp"
#include "state/task_record.hpp"

namespace
{

// Each call draws a new id, and the tracker matches tasks by id. A test that follows one task over
// several saves must therefore make it once and derive the later snapshots from that copy.
state::DownloadTaskSnapshot notified_task(std::string state_raw, std::uint32_t sequence = 12)
{
    state::DownloadTaskSnapshot t;
    t.id = uuid::new_v4();
    t.state_raw = std::move(state_raw);
    t.sequence_number = sequence;
    t.publish_text = "测试视频";
    return t;
}

state::AppState with_tasks(state::TaskList tasks)
{
    state::AppState s;
    s.download_task_history = std::move(tasks);
    return s;
}

struct NotificationCase
{
    std::string name;
    // The saves in order; each gives the task list of one save, from the task made for the case.
    std::vector<std::function<state::TaskList(state::DownloadTaskSnapshot)>> saves;
    std::vector<std::string> want_titles; // of all saves together
};

// Takes the task by value and changes only the status, so the id survives and the caller's
// snapshot stays as it was. One base task can thus stand for the same task in save after save.
state::DownloadTaskSnapshot as(state::DownloadTaskSnapshot t, std::string state_raw)
{
    t.state_raw = std::move(state_raw);
    return t;
}

TEST(RuntimeNotifications, OnlyTransitionsToFailedOrCompletedOfVisibleTasksAnnounce)
{
    using Tasks = state::TaskList;
    // The inner lambda captures the status by copy because it outlives this call: it is stored in
    // the case table and run later.
    auto status = [](std::string s) { return [s](state::DownloadTaskSnapshot t) { return Tasks{as(t, s)}; }; };
    auto hidden = [](std::string s)
    {
        return [s](state::DownloadTaskSnapshot t)
        {
            // Written to the lambda's own copy of the task, so the mark ends with this save. The
            // later status("failed") save in the table starts from the unmarked base and is
            // visible again.
            t.custom_field_values["__taskCenterHidden"] = "1";
            return Tasks{as(t, s)};
        };
    };
    auto deleted = [](std::string s)
    {
        return [s](state::DownloadTaskSnapshot t)
        {
            t.deleted_at = "100";
            return Tasks{as(t, s)};
        };
    };
    // A save without the task makes the tracker drop its remembered status, so the same id coming
    // back as failed counts as first seen and stays silent.
    auto gone = [](state::DownloadTaskSnapshot) { return Tasks{}; };
    // In the case with the hidden save, the remembered status goes downloading, still downloading
    // (the hidden save is skipped), then failed, which gives one title. In "completed then failed
    // then completed" the first save has nothing to compare with, so two titles come from three
    // saves.
    std::vector<NotificationCase> const cases{
        {"downloading then failed", {status("downloading"), status("failed")}, {"下载任务失败"}},
        {"failed saved twice", {status("downloading"), status("failed"), status("failed")}, {"下载任务失败"}},
        {"first seen completed", {status("completed"), status("completed")}, {}},
        {"queued then completed", {status("queued"), status("completed")}, {"下载任务已完成"}},
        {"hidden", {hidden("downloading"), hidden("failed")}, {}},
        {"deleted", {deleted("downloading"), deleted("completed")}, {}},
        {"hidden keeps its last status until visible again", {status("downloading"), hidden("failed"), status("failed")}, {"下载任务失败"}},
        {"removed and re-added with the same id", {status("downloading"), gone, status("failed")}, {}},
        {"completed then failed then completed",
         {status("completed"), status("failed"), status("completed")},
         {"下载任务失败", "下载任务已完成"}},
        {"failed, retried, failed again", {status("failed"), status("queued"), status("failed")}, {"下载任务失败"}},
        {"cancelled announces nothing", {status("downloading"), status("cancelled")}, {}},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The tracker carries statuses from one observe call to the next, so each case gets its
        // own.
        system_monitor::RuntimeNotificationTracker tracker;
        // Made once per case, outside the loop over the saves, to keep the id the same. The
        // "queued" here never reaches the tracker, as as() overwrites it.
        auto const base = notified_task("queued");
        std::vector<std::string> titles;
        for (auto const& save : c.saves)
        {
            for (auto const& note : tracker.observe(with_tasks(save(base))))
            {
                EXPECT_EQ(base.id, note.task_id);
                EXPECT_EQ(note.title == "下载任务失败", note.failed);
                titles.push_back(note.title);
            }
        }
        EXPECT_EQ(c.want_titles, titles);
    }
}

TEST(RuntimeNotifications, BodiesAreNumberedRedactedAndBounded)
{
    system_monitor::RuntimeNotificationTracker tracker;
    auto plain = notified_task("downloading", 12);
    auto blank = notified_task("downloading", 7);
    // Blanks count as no message: notes[1] below gets the same fixed hint as the plain task, which
    // has no message set.
    blank.message = "   ";
    auto transcription = notified_task("running", 1234);
    transcription.custom_field_values["__taskKind"] = "transcription";
    transcription.message = "转写完成，手机 13912345678";
    auto long_message = notified_task("downloading", 3);
    // The prefix "#003 · 测试视频 · " has 14 characters, so the expected body is 14 + 225 + 1 for the
    // ellipsis = 240 characters.
    long_message.message = std::string(300, 'x');
    (void)tracker.observe(with_tasks({plain, blank, transcription, long_message}));

    // The first observe only recorded the statuses; this one reports the changes. The checks by
    // index rely on the notes following the order of the task list.
    auto const notes = tracker.observe(
        with_tasks({as(plain, "failed"), as(blank, "failed"), as(transcription, "completed"), as(long_message, "completed")}));
    ASSERT_EQ(4u, notes.size());
    EXPECT_EQ("下载任务失败", notes[0].title);
    // The number is padded to at least three digits, 12 giving #012, while 1234 is shown in full.
    EXPECT_EQ("#012 · 测试视频 · 可在运行监控中心复制脱敏日志并重试", notes[0].body);
    EXPECT_EQ("#007 · 测试视频 · 可在运行监控中心复制脱敏日志并重试", notes[1].body);
    EXPECT_EQ("语音转写任务已完成", notes[2].title);
    EXPECT_EQ("#1234 · 测试视频 · 转写完成，手机 1**********", notes[2].body);
    EXPECT_EQ("#003 · 测试视频 · " + std::string(225, 'x') + "…", notes[3].body);
}

TEST(RuntimeNotifications, PublishingShowsEachInTheRuntimeGroup)
{
    platform::headless::HeadlessPlatform platform;
    auto t = notified_task("downloading", 1);
    // No tracker is passed in, so the remembered statuses live behind this function and last from
    // call to call. The first call has no earlier status for the new id and shows nothing, the
    // second sees the change, and the third sees the same status again.
    system_monitor::publish_runtime_activity_notifications(platform, with_tasks({t}));
    EXPECT_TRUE(platform.notifications().empty());
    system_monitor::publish_runtime_activity_notifications(platform, with_tasks({as(t, "completed")}));
    system_monitor::publish_runtime_activity_notifications(platform, with_tasks({as(t, "completed")}));
    EXPECT_EQ((std::vector<platform::headless::Notification>{{"下载任务已完成", "#001 · 测试视频 · 处理结果已保存", "movuna-runtime-tasks"}}),
              platform.notifications());
}

TEST(RuntimeNotifications, ABrokenMapAnnouncesNothing)
{
    system_monitor::RuntimeNotificationTracker tracker;
    auto t = notified_task("downloading");
    (void)tracker.observe(with_tasks({t}));
    // Without this call the change from downloading to failed would be announced, as the cases
    // above show.
    tracker.mark_broken();
    EXPECT_TRUE(tracker.observe(with_tasks({as(t, "failed")})).empty());
}

} // namespace
