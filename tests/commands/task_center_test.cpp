/*
 * Runs the task center commands against a state store in a temporary folder and checks both the
 * returned state and what a fresh load gives back. The fixture saves a state with an open library
 * first, then hands the commands one host that points at the store, the registries and the clock.
 * Tests add tasks to the saved history, clear, archive or restore them, and load again, because a
 * state loaded earlier is a copy that later commands do not touch. Process stops go to a recording
 * fake, so signals are compared as text. The activity test at the end works on a state in memory
 * and needs no store.
 */
#include "commands/task_center.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "repository/fs_utils.hpp"
#include "state/task_record.hpp"
#include "state/text.hpp"
#include "support/fake_processes.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace tc = commands::task_center;

// An open library, a state store over it and registries whose processes are a recording fake.
class TaskCenterTest : public ::testing::Test
{
  protected:
    // The host gets plain pointers to members of this fixture, so it must not be used after the
    // fixture is gone. The first save has to happen here because add_task loads the state before
    // it appends to it.
    TaskCenterTest()
    {
        state_store::Services services;
        // The path is captured by value. State then lives in data/state.json under the temporary
        // folder, which the read-only test reads directly.
        services.resolve_user_data_root = [data = dir.path() / "data"]() -> Result<fs::path> { return data; };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        EXPECT_TRUE(store->save_state(state).has_value());
        host.store = store.get();
        host.registries = &registries;
        host.clock = &clock;
    }

    // Loads the saved state, appends one task, saves it and returns a copy. The link ends in the
    // history length before the append, so the first task gets /v/0 and the next /v/1, which keeps
    // titles that fall back to the link distinct. An empty kind leaves the kind key out of the map
    // entirely.
    state::DownloadTaskSnapshot add_task(std::string_view state_raw,
                                         std::string_view kind = {},
                                         std::optional<std::string> nickname = std::nullopt)
    {
        auto loaded = store->load_state();
        auto task = state::new_download_task(clock);
        task.link = "https://example.com/v/" + std::to_string(loaded->download_task_history.size());
        task.state_raw = std::string(state_raw);
        task.author_nickname = std::move(nickname);
        task.message = "阶段：" + std::string(state_raw);
        task.progress = 0.25;
        if (!kind.empty())
        {
            task.custom_field_values[std::string(state::task_key::Kind)] = std::string(kind);
        }
        if (state_raw == state::task_state::Failed)
        {
            // 100 seconds after the fixed clock, so a test can tell a time taken from the task
            // from one taken from the clock.
            task.failed_at = "1700000100";
        }
        // Appending keeps the history in the order of the calls, and tests index it that way.
        loaded->download_task_history.push_back(task);
        EXPECT_TRUE(store->save_state(*loaded).has_value());
        return task;
    }

    // Returns a copy read anew from the store. Changes to it count only after save_state.
    state::AppState load()
    {
        auto loaded = store->load_state();
        EXPECT_TRUE(loaded.has_value());
        return *loaded;
    }

    // Members are built in this order and destroyed in reverse. The store keeps a pointer to the
    // clock and the registries are given the processes, so clock and processes must stay above
    // them.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    test_support::FakeProcesses processes;
    state::TaskRegistries registries{processes};
    tc::CommandHost host;
};

// All five tasks get a process and are marked running, so the state text alone decides which
// groups are signalled.
TEST_F(TaskCenterTest, ClearAllStopsEveryTaskAndKeepsRecordsAndArchive)
{
    state::TaskList tasks;
    std::uint32_t pid = 4100;
    for (auto const s : {"queued", "downloading", "paused", "completed", "failed"})
    {
        tasks.push_back(add_task(s));
        // Each pid is entered as its own group, which is why the expected signals name groups 4100
        // to 4102.
        processes.groups[pid] = pid;
        // The increment takes effect after this pid is used, so group and process share one
        // number: 4100 for queued up to 4104 for failed.
        state::set_task_process(registries, tasks.back().id, pid++);
        ASSERT_TRUE(state::try_mark_task_running(registries, tasks.back().id));
    }
    {
        // An archived record and a video are saved beside the tasks as the things that must
        // survive the clearing.
        auto state = load();
        state.task_center_archived_records.push_back(tc::archive_record_for(tasks.back(), "1"));
        state::VideoItem video;
        video.id = uuid::new_v4();
        state.videos.push_back(video);
        ASSERT_TRUE(store->save_state(state).has_value());
    }
    // A scheduled drain and a stored payload belong to tasks that are about to vanish, so both
    // have to be emptied with them.
    host.backend.scheduled_drain_at->value = 123.0;
    host.backend.ephemeral_download_payloads->value[uuid::to_string(tasks[0].id)] = {};

    auto const result = tc::clear_all_tasks(host);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ("已从任务中心全部删除 5 条任务，下载文件和已完成视频记录保持不变", result->status_text);
    auto const saved = load();
    EXPECT_TRUE(saved.download_task_history.empty());
    EXPECT_EQ(1u, saved.videos.size());
    EXPECT_EQ(1u, saved.task_center_archived_records.size());
    // The stop request is broader than the signals: completed and failed tasks get it too,
    // although their groups are left alone.
    for (auto const& task : tasks)
    {
        EXPECT_TRUE(state::download_stop_requested(registries, task.id));
    }
    // Only the queued, downloading and paused tasks' groups were stopped.
    EXPECT_EQ((std::vector<std::string>{"TERM group 4100", "TERM group 4101", "TERM group 4102"}), processes.signals);
    EXPECT_TRUE(registries.running_tasks().empty());
    EXPECT_FALSE(host.backend.scheduled_drain_at->value.has_value());
    EXPECT_TRUE(host.backend.ephemeral_download_payloads->value.empty());
    ASSERT_FALSE(saved.runtime_logs.empty());
    EXPECT_EQ("任务中心", saved.runtime_logs.front().category);
    EXPECT_EQ("全部删除任务", saved.runtime_logs.front().title);
}

// Reads the text from a new load instead of the result, which proves that the command saves even
// with nothing to delete.
TEST_F(TaskCenterTest, ClearAllOnAnEmptyListSavesAndReportsZero)
{
    auto const result = tc::clear_all_tasks(host);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ("已从任务中心全部删除 0 条任务，下载文件和已完成视频记录保持不变", load().status_text);
}

TEST_F(TaskCenterTest, ClearFailedArchivesEachFailedTaskOnceWithItsTitleAndType)
{
    struct Row
    {
        std::string kind;
        std::optional<std::string> nickname;
        std::string type_text;
    };
    // Missing, empty and blank nicknames fall back to the link, while " 乙 " keeps its spaces. The
    // unknown kind "other" gets the same type text as no kind at all.
    std::vector<Row> const rows = {
        {"", "作者甲", "视频下载"},
        {"transcription", "", "语音识别"},
        {"ocr", "  ", "OCR 字幕识别"},
        {"metadata", std::nullopt, "元数据识别"},
        {"thumbnail", " 乙 ", "封面/首帧"},
        {"other", std::nullopt, "视频下载"},
    };
    state::TaskList failed;
    for (auto const& row : rows)
    {
        failed.push_back(add_task("failed", row.kind, row.nickname));
    }
    // Added last, so it sits at the back of the history after the six failed tasks and must stay
    // visible there.
    auto const running = add_task("downloading");

    auto first = tc::clear_failed_tasks(host);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ("已清空 6 条失败任务", first->status_text);
    auto const state = load();
    ASSERT_EQ(rows.size(), state.task_center_archived_records.size());
    // With six rows, failed[0] is expected at archive index 5 and failed[5] at index 0, while the
    // history keeps its own order.
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(rows[i].type_text);
        // The last task of the list ends first in the archive.
        auto const& record = state.task_center_archived_records[rows.size() - 1 - i];
        auto const& task = failed[i];
        EXPECT_EQ(task.id, record.id);
        EXPECT_EQ(uuid::to_string(task.id), record.task_id);
        auto const expected_title =
            rows[i].nickname && !state::is_blank(*rows[i].nickname) ? *rows[i].nickname : task.link;
        EXPECT_EQ(expected_title, record.title);
        EXPECT_EQ(rows[i].type_text, record.type_text);
        EXPECT_EQ("failed", record.status);
        EXPECT_EQ(0.25, record.progress);
        EXPECT_EQ("阶段：failed", record.message);
        // The update time comes from the task's failed_at, the archive time from the clock.
        EXPECT_EQ("1700000100", record.updated_at);
        EXPECT_EQ("1700000000", record.archived_at);
        EXPECT_TRUE(state::task_hidden_from_center(state.download_task_history[i]));
    }
    EXPECT_FALSE(state::task_hidden_from_center(state.download_task_history.back())) << running.link;

    // Cleared tasks stay in the history as hidden entries. A second run must skip them, or each
    // would be counted and archived again.
    auto second = tc::clear_failed_tasks(host);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ("已清空 0 条失败任务", second->status_text);
    EXPECT_EQ(rows.size(), load().task_center_archived_records.size());
}

TEST_F(TaskCenterTest, RestoredTaskThatFailsAgainKeepsOneArchiveRecord)
{
    auto const task = add_task("failed", "transcription", "");
    ASSERT_TRUE(tc::clear_failed_tasks(host).has_value());
    // Restoring drops the record and makes the task visible, so the next clean-up can find it as
    // failed again.
    auto restored = tc::restore_task_center_archived_records(host, {task.id});
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ("已恢复 1 条任务归档记录", restored->status_text);
    auto state = load();
    EXPECT_TRUE(state.task_center_archived_records.empty());
    ASSERT_EQ(1u, state.download_task_history.size());
    // The key is removed from the map, not set to some false value.
    EXPECT_FALSE(state.download_task_history[0].custom_field_values.contains("__taskCenterHidden"));

    // An older record of the same task, as left by an earlier clean-up.
    state.task_center_archived_records.push_back(tc::archive_record_for(task, "1"));
    // The record now has a foreign id while its task_id still names the task. The clean-up must
    // match on task_id to replace it; matching on id would leave two records.
    state.task_center_archived_records.back().id = uuid::new_v4();
    ASSERT_TRUE(store->save_state(state).has_value());
    ASSERT_TRUE(tc::clear_failed_tasks(host).has_value());
    state = load();
    ASSERT_EQ(1u, state.task_center_archived_records.size());
    EXPECT_EQ(task.id, state.task_center_archived_records[0].id);
    EXPECT_EQ(task.link, state.task_center_archived_records[0].title);
    EXPECT_EQ("语音识别", state.task_center_archived_records[0].type_text);
}

TEST_F(TaskCenterTest, RestoreOfUnknownOrDeletedTasksOnlyDropsMatchingRecords)
{
    auto const task = add_task("failed");
    ASSERT_TRUE(tc::clear_failed_tasks(host).has_value());

    // An id without a record is no error: the command succeeds, counts zero and keeps the other
    // record.
    auto none = tc::restore_task_center_archived_records(host, {uuid::new_v4()});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ("已恢复 0 条任务归档记录", none->status_text);
    EXPECT_EQ(1u, load().task_center_archived_records.size());

    ASSERT_TRUE(tc::clear_all_tasks(host).has_value());
    EXPECT_EQ(1u, load().task_center_archived_records.size()) << "clearing all tasks keeps the archive";
    // The task has left the history, so there is nothing to make visible. The count of 1 stands
    // for the record dropped, and no task is created from it.
    auto gone = tc::restore_task_center_archived_records(host, {task.id});
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ("已恢复 1 条任务归档记录", gone->status_text);
    auto const state = load();
    EXPECT_TRUE(state.task_center_archived_records.empty());
    EXPECT_TRUE(state.download_task_history.empty());
}

// The hidden mark lives in the task and not in the archive, so emptying the archive must not bring
// old failures back into view.
TEST_F(TaskCenterTest, ClearingTheArchiveLeavesHiddenTasksHidden)
{
    add_task("failed");
    add_task("failed");
    ASSERT_TRUE(tc::clear_failed_tasks(host).has_value());
    auto const cleared = tc::clear_task_center_archive(host);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ("已清空 2 条任务归档记录", cleared->status_text);
    auto const state = load();
    EXPECT_TRUE(state.task_center_archived_records.empty());
    EXPECT_TRUE(std::all_of(state.download_task_history.begin(), state.download_task_history.end(),
                            [](auto const& t) { return state::task_hidden_from_center(t); }));
}

TEST_F(TaskCenterTest, CommandsRefuseAReadOnlyLibraryWithTheirActionText)
{
    add_task("failed");
    auto state = load();
    state.active_library->read_only = true;
    ASSERT_TRUE(store->save_state(state).has_value());
    // Taken after the read-only flag is saved, so any difference at the end comes from the
    // commands.
    auto const before = test_support::read_file(dir.path() / "data" / "state.json");
    struct Row
    {
        std::string action;
        // Held as a callable so that each command runs inside the loop, under its own trace.
        std::function<Result<state::AppState>()> run;
    };
    std::vector<Row> const rows = {
        {"全部删除任务", [&] { return tc::clear_all_tasks(host); }},
        {"清空失败任务", [&] { return tc::clear_failed_tasks(host); }},
        {"清空任务归档", [&] { return tc::clear_task_center_archive(host); }},
        {"恢复任务归档", [&] { return tc::restore_task_center_archived_records(host, {}); }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.action);
        auto const result = row.run();
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message.starts_with(row.action + "不可用：")) << result.error().message;
    }
    EXPECT_EQ(before, test_support::read_file(dir.path() / "data" / "state.json"));
}

TEST(TaskCenterActivityTest, ActivityTaskReportsTheBatchAtTheTop)
{
    test_support::FixedClock clock{1'700'000'000};
    auto state = state::AppState::defaults(clock);
    state.active_library = state::ActiveLibrary{};
    state.active_library->root_path = "/videos/库";
    // An older task is already present, so a new one at the front can be told from one at the
    // back.
    state.download_task_history.push_back(state::new_download_task(clock));

    // One failure is enough to mark the batch as failed, even with three items done. Its progress
    // is still 1.0, because the batch has ended.
    auto const failed_id = tc::record_task_center_activity(state, "thumbnail", "批量重新生成首帧", "完成 3 个，失败 2 个", 2, clock);
    ASSERT_EQ(2u, state.download_task_history.size());
    // Adding at the front can invalidate references into the history, so this one is not read
    // after the next activity is recorded.
    auto const& failed = state.download_task_history.front();
    EXPECT_EQ(failed_id, failed.id);
    EXPECT_EQ(uuid::v5_url("/videos/库"), failed.folder_id);
    EXPECT_EQ("批量重新生成首帧", failed.link);
    EXPECT_EQ("封面/首帧", failed.source_platform);
    EXPECT_EQ("failed", failed.state_raw);
    EXPECT_EQ(1.0, failed.progress);
    EXPECT_EQ("完成 3 个，失败 2 个", failed.message);
    EXPECT_EQ("1700000000", failed.failed_at);
    EXPECT_FALSE(failed.completed_at.has_value());
    EXPECT_EQ(0u, failed.sequence_number);
    // Compares the whole map, so an extra key fails the test as well as a missing one. The count
    // is stored as text.
    EXPECT_EQ((state::TextMap{{"__taskActivity", "1"}, {"__taskActivityFailedCount", "2"}, {"__taskKind", "thumbnail"}}),
              failed.custom_field_values);
    ASSERT_FALSE(state.runtime_logs.empty());
    EXPECT_EQ("任务失败", state.runtime_logs.front().title);
    EXPECT_EQ("error", state.runtime_logs.front().level);

    // Without an active library the activity is still recorded.
    state.active_library.reset();
    (void)tc::record_task_center_activity(state, "metadata", "批量识别", "全部完成", 0, clock);
    auto const& done = state.download_task_history.front();
    EXPECT_EQ(uuid::v5_url(""), done.folder_id);
    // The platform text for metadata differs from the archive's type text for the same kind, so
    // the two mappings are separate.
    EXPECT_EQ("数据识别", done.source_platform);
    EXPECT_EQ("completed", done.state_raw);
    EXPECT_EQ("1700000000", done.completed_at);
    EXPECT_FALSE(done.failed_at.has_value());
    EXPECT_EQ("0", done.custom_field_values.at("__taskActivityFailedCount"));
    EXPECT_EQ("任务完成", state.runtime_logs.front().title);
    (void)tc::record_task_center_activity(state, "export", "批量导出", "", 0, clock);
    // An unlisted kind gets a general batch text here, unlike the archive, which falls back to the
    // video download text.
    EXPECT_EQ("批量活动", state.download_task_history.front().source_platform);
}

} // namespace
