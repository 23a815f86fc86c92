#include "downloader/download_queue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace dq = downloader::download_queue;

constexpr std::string_view DouyinLink = "https://www.douyin.com/video/7000000000000000001";
constexpr std::string_view OtherLink = "https://example.com/a.mp4";

state::DownloadTaskSnapshot queued(std::string_view link, std::string_view state_raw = "queued")
{
    state::DownloadTaskSnapshot task;
    task.id = uuid::new_v4();
    task.link = std::string(link);
    task.state_raw = std::string(state_raw);
    return task;
}

std::vector<std::string> messages(state::AppState const& state)
{
    std::vector<std::string> out;
    for (auto const& task : state.download_task_history)
    {
        out.push_back(task.message.value_or(""));
    }
    return out;
}

TEST(DownloadQueueTextTest, WaitingTextsRoundAsShown)
{
    EXPECT_EQ("等待防限流冷却（剩余 120 秒）", dq::cooldown_wait_text(119.2));
    EXPECT_EQ("等待防限流冷却（剩余 1 秒）", dq::cooldown_wait_text(0.01));
    EXPECT_EQ("等待防限流冷却（启动间隔剩余 2.5 秒）", dq::interval_wait_text(2.5));
    EXPECT_EQ("等待防限流冷却（启动间隔剩余 0.3 秒）", dq::interval_wait_text(0.25001));
}

struct PlanCase
{
    std::string name;
    std::uint8_t max_concurrent;
    std::uint8_t douyin_max;
    std::vector<std::string> links;       // queued tasks in list order
    std::size_t running_others = 0;       // non-Douyin tasks already running
    std::optional<double> cooldown_until; // relative to now
    std::optional<double> last_start;     // relative to now
    std::vector<std::size_t> started;     // indexes of the queued tasks chosen
    std::vector<std::string> texts;       // messages of the queued tasks afterwards
    std::optional<double> wait;
    bool slot_free = true;
};

TEST(DownloadQueuePlanTest, ChoosesWithinTheLimitsAndWritesWaitingTexts)
{
    std::string const d(DouyinLink);
    std::string const o(OtherLink);
    std::vector<PlanCase> const cases{
        {"zero counts as one", 0, 1, {o, o}, 0, {}, {}, {0}, {"等待下载", ""}, {}},
        {"all slots taken writes nothing", 1, 1, {o}, 1, {}, {}, {}, {""}, {}, false},
        {"cooldown skips to the next task",
         1,
         1,
         {d, o},
         0,
         30.5,
         {},
         {1},
         {"等待防限流冷却（剩余 31 秒）", "等待下载"},
         30.5},
        {"second Douyin waits the full interval",
         5,
         2,
         {d, d},
         0,
         {},
         {},
         {0},
         {"等待下载", "等待防限流冷却（启动间隔剩余 2.5 秒）"},
         2.5},
        {"Douyin slot rechecks every 0.6 s",
         5,
         1,
         {d, d},
         0,
         {},
         {},
         {0},
         {"等待下载", "等待抖音并发空位"},
         0.6},
        {"interval since the last start",
         5,
         1,
         {d},
         0,
         {},
         -1.0,
         {},
         {"等待防限流冷却（启动间隔剩余 1.5 秒）"},
         1.5},
        {"expired cooldown lets Douyin start", 5, 1, {d}, 0, -1.0, -10.0, {0}, {"等待下载"}, {}},
    };
    double const now = 1'000'000.0;
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto state = state::AppState::defaults();
        state.settings.max_concurrent_download_tasks = c.max_concurrent;
        state.settings.douyin_anti_throttle_max_concurrent = c.douyin_max;
        std::set<uuid::Uuid> running;
        for (auto const& link : c.links)
        {
            state.download_task_history.push_back(queued(link));
        }
        for (std::size_t i = 0; i < c.running_others; ++i)
        {
            auto task = queued(OtherLink, "downloading");
            running.insert(task.id);
            state.download_task_history.push_back(task);
        }
        std::optional<double> cooldown =
            c.cooldown_until ? std::optional<double>(now + *c.cooldown_until) : std::nullopt;
        std::optional<double> last = c.last_start ? std::optional<double>(now + *c.last_start) : std::nullopt;
        auto const plan = dq::plan_drain(state, running, cooldown, last, now);
        std::vector<uuid::Uuid> expected_start;
        for (auto const i : c.started)
        {
            expected_start.push_back(state.download_task_history[i].id);
        }
        EXPECT_EQ(c.slot_free, plan.slot_free);
        EXPECT_EQ(expected_start, plan.start);
        EXPECT_EQ(c.wait, plan.wait);
        auto texts = messages(state);
        texts.resize(c.links.size());
        EXPECT_EQ(c.texts, texts);
    }
}

TEST(DownloadQueuePlanTest, ThrottleOffTreatsDouyinLikeAnyOther)
{
    auto state = state::AppState::defaults();
    state.settings.douyin_anti_throttle_enabled = false;
    state.download_task_history = {queued(DouyinLink), queued(DouyinLink)};
    auto const plan = dq::plan_drain(state, {}, 1e12, 0.0, 100.0);
    EXPECT_EQ(2u, plan.start.size());
    EXPECT_FALSE(plan.wait.has_value());
}

TEST(DownloadQueuePlanTest, OnlyQueuedDownloadTasksAreCandidates)
{
    auto state = state::AppState::defaults();
    auto paused = queued(OtherLink, "paused");
    auto recognition = queued(OtherLink);
    recognition.custom_field_values["__taskKind"] = "transcription";
    auto download = queued(OtherLink);
    state.download_task_history = {paused, recognition, download};
    auto const plan = dq::plan_drain(state, {}, {}, {}, 100.0);
    EXPECT_EQ(std::vector<uuid::Uuid>{download.id}, plan.start);
}

// A queue host over a real state store in a temporary folder, a fixed clock, and a spawn that only
// records the bodies so the test decides when a delayed drain runs.
class DouyinRecorderTest : public ::testing::Test
{
  protected:
    DouyinRecorderTest()
    {
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path(); };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
        host.store = store.get();
        host.registries = &registries;
        host.clock = &clock;
        host.spawn = [this](std::function<void()> body)
        {
            spawned.push_back(std::move(body));
            return true;
        };
        host.sleep_for = [this](double seconds)
        {
            slept.push_back(seconds);
            return true;
        };
    }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    state::TaskRegistries registries;
    dq::QueueHost host;
    std::vector<std::function<void()>> spawned;
    std::vector<double> slept;
};

TEST_F(DouyinRecorderTest, ThreeFailuresInTheWindowStartTheCooldownAndASuccessClearsIt)
{
    state::AppSettings settings;
    dq::record_douyin_download_failure(host, settings);
    clock.advance(50);
    dq::record_douyin_download_failure(host, settings);
    EXPECT_TRUE(spawned.empty());
    clock.advance(50);
    dq::record_douyin_download_failure(host, settings);

    auto const& throttle = host.backend.douyin_throttle_state->value;
    EXPECT_TRUE(throttle.recent_failures.empty());
    EXPECT_EQ(std::optional<double>(1'700'000'100.0 + 120.0), throttle.cooldown_until);
    auto loaded = store->load_state();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ("抖音限流，已自动冷却 120 秒后重试", loaded->status_text);
    ASSERT_FALSE(loaded->runtime_logs.empty());
    EXPECT_EQ("连续失败较多，进入 120 秒冷却", loaded->runtime_logs.front().message);
    ASSERT_EQ(1u, spawned.size());
    spawned.front()();
    EXPECT_EQ(std::vector<double>{120.0}, slept);

    dq::record_douyin_download_success(host);
    EXPECT_FALSE(throttle.cooldown_until.has_value());
}

TEST_F(DouyinRecorderTest, OldFailuresLeaveTheWindowAndThrottleOffOnlyCounts)
{
    state::AppSettings settings;
    dq::record_douyin_download_failure(host, settings);
    dq::record_douyin_download_failure(host, settings);
    clock.advance(121);
    dq::record_douyin_download_failure(host, settings);
    EXPECT_EQ(1u, host.backend.douyin_throttle_state->value.recent_failures.size());

    settings.douyin_anti_throttle_enabled = false;
    dq::record_douyin_download_failure(host, settings);
    dq::record_douyin_download_failure(host, settings);
    EXPECT_EQ(3u, host.backend.douyin_throttle_state->value.recent_failures.size());
    EXPECT_FALSE(host.backend.douyin_throttle_state->value.cooldown_until.has_value());
    EXPECT_TRUE(spawned.empty());
}

TEST_F(DouyinRecorderTest, ALaterScheduleIsServedByThePendingWakeUp)
{
    dq::schedule_queue_drain(host, 2.5);
    dq::schedule_queue_drain(host, 2.53); // within 0.05 s of the pending one
    EXPECT_EQ(1u, spawned.size());
    dq::schedule_queue_drain(host, 1.0); // earlier: a new wake-up replaces the slot
    EXPECT_EQ(2u, spawned.size());
    EXPECT_EQ(std::optional<double>(1'700'000'001.0), host.backend.scheduled_drain_at->value);
    spawned.back()();
    EXPECT_FALSE(host.backend.scheduled_drain_at->value.has_value());
}

// A broken running-task lock leaves the drain unable to count what runs: it must refuse before it
// writes a waiting text or starts anything, not plan against an empty set.
TEST_F(DouyinRecorderTest, DrainRefusesOnABrokenRunningTaskLock)
{
    state::AppState state;
    state.download_task_history.push_back(queued(OtherLink));
    ASSERT_TRUE(store->save_state(state));
    auto const state_file = store->app_state_path();
    ASSERT_TRUE(state_file);
    auto const before = test_support::read_file(*state_file);
    std::vector<uuid::Uuid> started;
    host.start_worker = [&](uuid::Uuid const& id) { started.push_back(id); };
    registries.mark_broken(state::RegistryLock::Running);

    auto const drained = dq::drain_download_queue(host);
    ASSERT_FALSE(drained);
    EXPECT_EQ("运行任务锁已损坏", drained.error().message);
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(before, test_support::read_file(*state_file));
}

} // namespace
