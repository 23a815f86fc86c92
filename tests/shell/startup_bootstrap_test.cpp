/*
 * Tests the startup sequence with recording fakes, then the folder-event mediator over a real
 * state store in a temporary directory. The first test feeds failures into run_bootstrap and
 * compares one ordered log. The fixture tests share a backend holder: a test changes state or
 * flags through it, and a FolderEvents built from holder.clone() has to see the change. State is
 * written under the holder's lock, and that lock is released before the mediator is asked for its
 * inputs.
 */
#include "shell/startup_bootstrap.hpp"

#include <gtest/gtest.h>

#include "platform/headless/headless_platform.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;

// The steps with fakes that write down what ran, in order.
TEST(StartupBootstrap, RunsEveryStepAndWritesTheWarningsOnce)
{
    // expected is the complete log of a run, so a missing, extra or reordered step fails the row.
    // Failures are gathered into a single status entry placed after both recoveries and before the
    // tray: errors A and B become one text joined by "；", not two entries.
    struct Row
    {
        std::string name;
        std::optional<std::string> update_error;
        std::optional<std::string> task_error;
        std::vector<std::string> expected;
    };
    std::vector<Row> const rows{
        {"both succeed", std::nullopt, std::nullopt, {"update", "restore", "tray", "watcher", "poll"}},
        {"update fails",
         "A",
         std::nullopt,
         {"update",
          "restore",
          "status Movuna 已使用本地功能启动；更新状态恢复失败：A",
          "tray",
          "watcher",
          "poll"}},
        {"both fail",
         "A",
         "B",
         {"update",
          "restore",
          "status Movuna 已使用本地功能启动；更新状态恢复失败：A；任务状态恢复失败：B",
          "tray",
          "watcher",
          "poll"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<std::string> ran;
        startup_bootstrap::Steps steps;
        // Each fake logs itself before it returns its error, so a failed step still shows as run.
        // Finding "restore" after a failed "update" proves that the first failure does not stop
        // the sequence. The lambdas hold ran and row by reference, which is why run_bootstrap is
        // called inside the same iteration.
        steps.normalize_update_state = [&]() -> Result<void>
        {
            ran.push_back("update");
            if (row.update_error)
            {
                return make_error(ErrorKind::Io, *row.update_error);
            }
            return {};
        };
        steps.restore_interrupted_tasks = [&]() -> Result<std::uint64_t>
        {
            ran.push_back("restore");
            if (row.task_error)
            {
                return make_error(ErrorKind::Io, *row.task_error);
            }
            // A non-zero count on success must stay silent: the "both succeed" row has no status
            // entry although 3 tasks are returned.
            return std::uint64_t{3};
        };
        steps.write_status_text = [&](std::string const& text) { ran.push_back("status " + text); };
        steps.refresh_tray = [&] { ran.push_back("tray"); };
        steps.start_folder_event_watcher = [&] { ran.push_back("watcher"); };
        steps.start_watched_folder_monitor = [&] { ran.push_back("poll"); };
        startup_bootstrap::run_bootstrap(steps);
        EXPECT_EQ(row.expected, ran);
    }
}

// The mediator over a real state store: the watch inputs come from the state, warnings land in the
// runtime log, and the stamp follows state.json.
class FolderEventsTest : public ::testing::Test
{
  protected:
    FolderEventsTest()
    {
        // The services refer back to the fixture: the root is looked up through this when asked
        // for, and the clock is passed by address.
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path(); };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
    }

    test_support::TempDir dir;
    test_support::FixedClock clock;
    platform::headless::HeadlessPlatform platform;
    movuna_backend::MovunaBackend holder;
    // Declared last so that it is destroyed first, while the dir and clock its services refer to
    // still exist.
    std::unique_ptr<state_store::StateStore> store;
};

TEST_F(FolderEventsTest, ReadsWatchInputsAndLogsWarnings)
{
    startup_bootstrap::FolderEvents events(platform, holder.clone(), *store, clock);
    // Nothing has been saved yet, so there is no state.json and the stamp says so through readable
    // instead of failing.
    EXPECT_FALSE(events.state_file_stamp().readable);
    {
        // The block ends the guard before load_watch_inputs runs, because that call depends on the
        // same lock through the cloned holder.
        auto guard = holder.lock_state();
        ASSERT_TRUE(guard);
        state::AppState state = state::AppState::defaults(clock);
        // A library that is there: the load clears one that has gone.
        fs::create_directories(dir / "r");
        test_support::write_file(dir / "r" / "lib.mvlb", "{}");
        state.active_library = state::ActiveLibrary{
            "lib", (dir / "r").string(), (dir / "r" / "lib.mvlb").string(), "只读查看", true};
        state.settings.auto_transcribe_watched_folder_videos = false;
        state.settings.watched_folder_paths = {"/w"};
        ASSERT_TRUE(store->save_state(state));
    }
    auto const stamp = events.state_file_stamp();
    EXPECT_TRUE(stamp.readable);
    EXPECT_EQ(fs::file_size(dir / "state.json"), stamp.length);
    auto inputs = events.load_watch_inputs();
    ASSERT_TRUE(inputs) << inputs.error().message;
    ASSERT_TRUE(inputs.value().active_library);
    EXPECT_EQ((dir / "r").string(), inputs.value().active_library->root_path);
    EXPECT_EQ((dir / "r" / "lib.mvlb").string(), inputs.value().active_library->database_path);
    EXPECT_TRUE(inputs.value().active_library->read_only);
    EXPECT_FALSE(inputs.value().auto_transcribe_watched_folder_videos);
    EXPECT_EQ(std::vector<std::string>{"/w"}, inputs.value().watched_folder_paths);

    events.log_warning("监听目录失败，轮询兜底仍会继续：/w：没有权限");
    // Reading the file directly, not through the store, shows that the warning was on disk when
    // log_warning returned. Only the message was passed in; category, level and title are filled
    // in by the mediator.
    auto read = state_store::read_state_file(dir / "state.json");
    ASSERT_TRUE(read);
    ASSERT_EQ(1U, read.value().runtime_logs.size());
    auto const& entry = read.value().runtime_logs[0];
    EXPECT_EQ("监听文件夹", entry.category);
    EXPECT_EQ("warning", entry.level);
    EXPECT_EQ("事件监听", entry.title);
    EXPECT_EQ("监听目录失败，轮询兜底仍会继续：/w：没有权限", entry.message);
    EXPECT_EQ(std::nullopt, entry.task_id);

    events.set_watched_folders_active(true);
    // The mediator works on a clone, yet the flag is checked on the original, so clones must share
    // these atomics and not copy their values.
    EXPECT_TRUE(holder.watched_folders_active->load());
    EXPECT_FALSE(events.exit_requested());
    holder.exit_requested->store(true);
    EXPECT_TRUE(events.exit_requested());
}

TEST_F(FolderEventsTest, BrokenStateLockIsReportedAsSuchSoTheWatcherRetries)
{
    startup_bootstrap::FolderEvents events(platform, holder.clone(), *store, clock);
    {
        auto guard = holder.lock_state();
        ASSERT_TRUE(guard);
        // The mark is set while the guard is held and outlives it: the next load has to fail with
        // BrokenLock, not fall back to default inputs.
        guard.value().mark_broken();
    }
    auto inputs = events.load_watch_inputs();
    ASSERT_FALSE(inputs);
    EXPECT_EQ(ErrorKind::BrokenLock, inputs.error().kind);
}

// The watcher runs as the tracked thread and ends when the exit flag is set and the registries join.
TEST_F(FolderEventsTest, WatcherThreadIsTrackedAndEndsWithTheExit)
{
    state::TaskRegistries registries;
    startup_bootstrap::start_folder_event_watcher(registries, platform, holder.clone(), *store);
    // The count is already 1 when the start call returns, so tracking does not depend on the
    // thread having run.
    EXPECT_EQ(1U, registries.live_monitor_count());
    // The flag goes up before the join, since a join on a watcher that has not been told to stop
    // would keep waiting.
    holder.exit_requested->store(true);
    registries.request_exit();
    state::join_tracked_monitors(registries);
    EXPECT_EQ(0U, registries.live_monitor_count());
}

} // namespace
