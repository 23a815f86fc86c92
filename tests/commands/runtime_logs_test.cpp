/*
 * Tests that clearing the runtime log empties it in both the returned and the saved state, and
 * that the command is refused while no library is open. The fixture keeps a state store in a
 * temporary directory and gives the command a host that points at the fixture's own members. Each
 * test saves a starting state through seed, runs the command, then loads the state again to see
 * what was stored.
 */
#include "commands/runtime_logs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "state/runtime_log.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;

class ClearRuntimeLogsTest : public ::testing::Test
{
  protected:
    ClearRuntimeLogsTest()
    {
        store = test_support::make_state_store(dir.path(), clock);
        host.store = store.get();
        host.registries = &registries;
        host.clock = &clock;
    }

    // Saves a state with `entries` log entries and, when asked, an open library.
    void seed(std::size_t entries, bool library)
    {
        auto state = state::AppState::defaults(clock);
        if (library)
        {
            state.active_library = test_library;
        }
        for (std::size_t i = 0; i < entries; ++i)
        {
            state::push_runtime_log(
                state.runtime_logs, "下载", "info", nullptr, "标题", "消息", "详情", clock);
        }
        // A failed ASSERT_TRUE leaves seed but not the calling test, which runs on.
        ASSERT_TRUE(store->save_state(state).has_value());
    }

    // Declared before store and test_library because both are set up from its path; it is also
    // destroyed after them.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    // Made once: a second library file at the same path would pause automatic naming.
    state::ActiveLibrary test_library = test_support::open_test_library(dir.path());
    state::TaskRegistries registries;
    commands::download_tasks::CommandHost host;
};

TEST_F(ClearRuntimeLogsTest, EmptiesTheLogAndSavesAlsoWhenItWasEmpty)
{
    for (std::size_t entries : {std::size_t{3}, std::size_t{0}})
    {
        SCOPED_TRACE(entries);
        // Saves a whole new default state, so round two does not start from the state that round
        // one cleared.
        seed(entries, true);
        auto cleared = commands::runtime_logs::clear_runtime_logs(host);
        ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
        EXPECT_EQ("运行日志已清空", cleared->status_text);
        EXPECT_TRUE(cleared->runtime_logs.empty());
        auto const saved = store->load_state();
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ("运行日志已清空", saved->status_text);
        EXPECT_TRUE(saved->runtime_logs.empty());
    }
}

TEST_F(ClearRuntimeLogsTest, WithoutALibraryTheGuardRefusesAndTheLogStays)
{
    seed(2, false);
    auto refused = commands::runtime_logs::clear_runtime_logs(host);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ("清空运行日志不可用：请先创建或打开一个视频库。", refused.error().message);
    auto const saved = store->load_state();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(2u, saved->runtime_logs.size());
}

} // namespace
