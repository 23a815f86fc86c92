/*
 * Tests three runtime queries: the state delta, the task overview and the decoding of the delta's
 * cursor. The fixture saves a state through a store in a temporary directory, and the commands
 * read it back through two callbacks, one for the path of the state file and one for its contents.
 * The decoding test needs no store and runs without the fixture.
 */
#include "commands/runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "state/task_record.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{

class RuntimeCommandsTest : public ::testing::Test
{
  protected:
    RuntimeCommandsTest()
    {
        store = test_support::make_state_store(dir.path(), clock);
        // Both callbacks capture the fixture, so source and its copies are usable only while the
        // fixture lives. They look up store when called, not when they are set.
        source.state_path = [this] { return store->app_state_path(); };
        source.load_state = [this] { return store->read_state_unlocked(); };
    }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    system_monitor::StateSource source;
};

TEST_F(RuntimeCommandsTest, LightweightDeltaNeverCarriesVideosOrAssets)
{
    auto s = state::AppState::defaults(clock);
    state::VideoItem v;
    v.id = uuid::new_v4();
    s.videos.push_back(v);
    ASSERT_TRUE(store->save_state(s).has_value());

    // A fresh cursor and a stale one: the full delta carries both, the lightweight one neither.
    system_monitor::RuntimeStateCursor stale;
    stale.videos_token = "old";
    stale.assets_token = "old";
    // The first cursor has its default tokens and the second has tokens that match no real state,
    // so the full delta has to send both parts in either case.
    for (auto const& cursor : {system_monitor::RuntimeStateCursor{}, stale})
    {
        auto const full = commands::runtime::get_runtime_state_delta(source, cursor, false);
        ASSERT_TRUE(full.has_value()) << full.error().message;
        EXPECT_TRUE(full->videos.has_value());
        EXPECT_TRUE(full->assets.has_value());

        auto const light = commands::runtime::get_runtime_state_delta(source, cursor, true);
        ASSERT_TRUE(light.has_value()) << light.error().message;
        EXPECT_FALSE(light->videos.has_value());
        EXPECT_FALSE(light->assets.has_value());
        EXPECT_TRUE(light->tasks && light->library && light->settings);
        // Leaving the data out does not leave the tokens out: the lightweight delta reports the
        // same video and asset tokens as the full one.
        EXPECT_EQ(full->cursor.videos_token, light->cursor.videos_token);
        EXPECT_EQ(full->cursor.assets_token, light->cursor.assets_token);
        EXPECT_FALSE(light->cursor.videos_token.empty());
    }
}

TEST_F(RuntimeCommandsTest, TaskOverviewCountsTheCachedHistory)
{
    auto s = state::AppState::defaults(clock);
    auto done = state::new_download_task(clock); // today's sequence date
    done.state_raw = "completed";
    auto failed = state::new_download_task(clock);
    failed.state_raw = "failed";
    s.download_task_history = {done, failed};
    ASSERT_TRUE(store->save_state(s).has_value());

    auto const overview = commands::runtime::get_runtime_task_overview(source, clock);
    ASSERT_TRUE(overview.has_value()) << overview.error().message;
    // The task and the query use the same fixed clock, so the completed task falls on today. The
    // failed task is counted apart: two tasks in the history give 1 and 1.
    EXPECT_EQ(1u, overview->completed_today);
    EXPECT_EQ(1u, overview->failed);
    EXPECT_EQ(std::vector<std::string>{"有失败任务，可在任务中心查看错误并重试。"}, overview->suggestions);

    // The copy keeps the working load_state, so the refusal can come only from the path callback,
    // whose message must arrive unchanged.
    auto failing = source;
    failing.state_path = []() -> Result<std::filesystem::path>
    { return make_error(ErrorKind::NotFound, "无法确定用户数据目录"); };
    auto const refused = commands::runtime::get_runtime_task_overview(failing, clock);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ("无法确定用户数据目录", refused.error().message);
}

TEST(RuntimeStateCursorDecoding, KeysAreOptionalUnknownKeysIgnoredTypesChecked)
{
    struct Row
    {
        char const* json;
        bool ok;
        std::uint64_t revision;
        char const* logs_token;
    };
    // A missing key gives the default, but a key that is present must have the right type: the
    // string "7", the negative -1 and null are all refused. A cursor may also be an array read by
    // position, where the third element is the logs token, so [9,"t","l"] gives revision 9 and
    // "l".
    Row const rows[] = {
        {R"({})", true, 0, ""},
        {R"({"revision":7,"logsToken":"abc:3","extra":[1,2]})", true, 7, "abc:3"},
        {R"([9,"t","l"])", true, 9, "l"},
        {R"({"revision":"7"})", false, 0, ""},
        {R"({"revision":-1})", false, 0, ""},
        {R"({"logsToken":null})", false, 0, ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.json);
        auto const cursor = commands::runtime::decode_runtime_state_cursor(json::Value::parse(row.json));
        ASSERT_EQ(row.ok, cursor.has_value());
        if (row.ok)
        {
            EXPECT_EQ(row.revision, cursor->revision);
            EXPECT_EQ(row.logs_token, cursor->logs_token);
            EXPECT_EQ("", cursor->settings_token);
        }
        else
        {
            // Position 0 means that the message starts with this prefix; the detail after it is
            // left open.
            EXPECT_EQ(
                0u,
                cursor.error().message.find("invalid args `cursor` for command `get_runtime_state_delta`: "))
                << cursor.error().message;
        }
    }
}

} // namespace
