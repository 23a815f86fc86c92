// A save killed at any moment leaves state.json holding the old or the new state, never a mix: a child
// saves in a loop and is killed with SIGKILL at random moments, and the file is checked after each kill.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "state/state_store.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;

// The state of generation n: its status text names n, and it holds n % 7 tasks with n in their link,
// so a mix of two generations cannot decode to a consistent record.
state::AppState generation(std::uint64_t n, state::Clock const& clock)
{
    auto s = state::AppState::defaults(clock);
    s.status_text = "generation-" + std::to_string(n);
    for (std::uint64_t i = 0; i < n % 7; ++i)
    {
        auto task = state::new_download_task(clock);
        task.link = "https://example.com/" + std::to_string(n) + "/" + std::string(2000, 'x');
        s.download_task_history.push_back(std::move(task));
    }
    return s;
}

[[noreturn]] void save_forever(fs::path const& root, std::uint64_t start)
{
    test_support::FixedClock clock;
    state_store::Services services;
    services.resolve_user_data_root = [root]() -> Result<fs::path> { return root; };
    services.clock = &clock;
    state_store::StateStore store(std::move(services));
    // Every other save lets go of a lock while its text is flushed, as a download's reports do.
    state_store::LockHandover const alone{[] {}, [] { return Result<void>{}; }};
    for (std::uint64_t n = start;; ++n)
    {
        if (n % 2 == 0)
        {
            (void)store.save_state(generation(n, clock), alone);
        }
        else
        {
            (void)store.save_state(generation(n, clock));
        }
    }
}

TEST(StateStoreKillTest, StateFileIsAlwaysOldOrNewAfterSigkill)
{
    test_support::TempDir dir;
    test_support::FixedClock clock;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    std::uint64_t start = 1;
    int const rounds = 200;
    for (int round = 0; round < rounds; ++round)
    {
        pid_t const child = ::fork();
        ASSERT_NE(-1, child);
        if (child == 0)
        {
            save_forever(dir.path(), start);
        }
        // The first round waits for the first file (an effect outside this process); then kill at a
        // random moment within the next few milliseconds.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (round == 0 && !fs::exists(dir.path() / "state.json") && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));

        auto const read = state_store::read_state_file(dir.path() / "state.json");
        ASSERT_TRUE(read.has_value()) << "round " << round << ": " << read.error().message;
        ASSERT_TRUE(read->status_text.starts_with("generation-")) << read->status_text;
        auto const n = std::stoull(read->status_text.substr(11));
        ASSERT_EQ(n % 7, read->download_task_history.size()) << "round " << round;
        for (auto const& task : read->download_task_history)
        {
            ASSERT_TRUE(task.link.starts_with("https://example.com/" + std::to_string(n) + "/"));
        }
        // The next child continues after the last complete generation.
        start = n + 1;
    }

    // What the killed saves left beside the state files (their temporary files; 334 MB after 50 kills of
    // a large library) goes before the first save of the next run, and nothing else does.
    test_support::write_file(dir.path() / "notes.tmp", "not ours");
    {
        state_store::Services services;
        services.resolve_user_data_root = [root = dir.path()]() -> Result<fs::path> { return root; };
        services.clock = &clock;
        state_store::StateStore store(std::move(services));
        auto const saved = store.save_state(generation(start, clock));
        ASSERT_TRUE(saved) << saved.error().message;
    }
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(dir.path()))
    {
        if (entry.path().filename().string().ends_with(".tmp"))
        {
            left.push_back(entry.path().filename().string());
        }
    }
    EXPECT_EQ(std::vector<std::string>{"notes.tmp"}, left);
}

} // namespace
