// The sample of the own process, on this process and on made-up /proc files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/system_monitor.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{
using namespace std::chrono_literals;

// A monotonic clock the test moves.
struct FakeMonotonic
{
    std::chrono::steady_clock::time_point at{std::chrono::hours(1)};
    // The returned function holds a pointer to this object and reads `at` on each call. Moving
    // `at` later therefore changes the time an existing sampler sees, and the object must outlive
    // the sampler.
    system_monitor::ProcessSampler::MonotonicNow fn()
    {
        return [this] { return at; };
    }
};

// Both values are in clock ticks and land in fields 14 and 15 of the line. The 7 further on is the
// kernel's thread count field; the tests below show that the sampler doesn't take its count from
// there.
void write_stat(test_support::TempDir const& dir, std::uint64_t utime, std::uint64_t stime)
{
    // The command name may hold blanks and parentheses; fields are counted after the last ")".
    test_support::write_file(dir / "stat", "4242 (my (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 " + std::to_string(utime) +
                                               " " + std::to_string(stime) + " 0 0 20 0 7 0 100 200000 300\n");
}

TEST(ProcessSampler, SamplesThisProcess)
{
    system_monitor::ProcessSampler sampler;
    auto const first = sampler.sample();
    EXPECT_EQ(std::nullopt, first.cpu_percent); // no history yet
    EXPECT_GT(first.memory_bytes, 0u);
    EXPECT_GE(first.thread_count, 1u);

    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
    int started = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i)
    {
        threads.emplace_back(
            [&]
            {
                std::unique_lock lock(mutex);
                // Counted under the mutex, which the worker gives up only inside wait. When the
                // main thread sees 50 with the lock held, all the workers are alive and waiting.
                ++started;
                // Workers and the main thread wait on the same condition variable, so notify_one
                // could wake another worker and leave the main thread asleep.
                wake.notify_all();
                wake.wait(lock, [&] { return release; });
            });
    }
    {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return started == 50; });
    }
    auto const second = sampler.sample();
    {
        std::scoped_lock lock(mutex);
        // Set under the mutex, or a worker could test the old value, miss the notification and
        // then sleep for good.
        release = true;
    }
    wake.notify_all();
    for (auto& t : threads)
    {
        // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
        // joinable thread ends the program.
        t.join();
    }
    EXPECT_GE(second.thread_count, first.thread_count + 50);
    ASSERT_TRUE(second.cpu_percent.has_value());
    EXPECT_GE(*second.cpu_percent, 0.0);
}

TEST(ProcessSampler, UptimeCountsWholeSecondsFromTheFirstSample)
{
    FakeMonotonic clock;
    // Two clocks are at work: the wall clock gives the sampled_at text, the monotonic one the
    // uptime.
    test_support::FixedClock wall{1'700'000'123};
    system_monitor::ProcessSampler sampler("/proc/self", clock.fn());
    auto const first = sampler.sample(wall);
    EXPECT_EQ(0u, first.uptime_seconds);
    EXPECT_EQ("1700000123", first.sampled_at);
    clock.at += 3900ms;
    EXPECT_EQ(3u, sampler.sample(wall).uptime_seconds);
    // The uptime is cut down from the total time, not summed from whole steps: 3.9 s gives 3, and
    // 3.9 + 0.1 s gives 4.
    clock.at += 100ms;
    EXPECT_EQ(4u, sampler.sample(wall).uptime_seconds);
}

TEST(ProcessSampler, CpuShareMemoryAndCappedThreadsFromTheProcessFiles)
{
    test_support::TempDir dir;
    FakeMonotonic clock;
    write_stat(dir, 1000, 500);
    // The second field is the resident size in pages; with 4096-byte pages, 300 of them are
    // 1,228,800 bytes. The 1 kB of VmRSS in the status file differs on purpose, so memory taken
    // from there would not match.
    test_support::write_file(dir / "statm", "5000 300 10 1 0 100 0\n");
    // 5000 threads lie above the sampler's limit and come out as 4096.
    test_support::write_file(dir / "status", "Name:\tx\nThreads:\t5000\nVmRSS:\t1 kB\n");
    system_monitor::ProcessSampler sampler(dir.path(), clock.fn());
    auto const first = sampler.sample();
    EXPECT_EQ(std::nullopt, first.cpu_percent);
    EXPECT_EQ(300u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), first.memory_bytes);
    EXPECT_EQ(4096u, first.thread_count);

    auto const per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    // With 100 ticks per second, utime grows by 200 and stime by 50: 250 ticks in one second, or
    // 250 %. The share adds both times and may exceed 100 on several cores.
    write_stat(dir, 1000 + 2 * per_second, 500 + per_second / 2); // 2.5 s of CPU in 1 s
    clock.at += 1s;
    auto const second = sampler.sample();
    ASSERT_TRUE(second.cpu_percent.has_value());
    EXPECT_DOUBLE_EQ(250.0, *second.cpu_percent);
}

TEST(ProcessSampler, WhatCannotBeReadIsNullOrZero)
{
    test_support::TempDir dir;
    FakeMonotonic clock;
    system_monitor::ProcessSampler missing(dir / "gone", clock.fn());
    auto const nothing = missing.sample();
    EXPECT_EQ(std::nullopt, nothing.cpu_percent);
    EXPECT_EQ(0u, nothing.memory_bytes);
    EXPECT_EQ(0u, nothing.thread_count);
    EXPECT_FALSE(nothing.sampled_at.empty());

    // The process entry alone: memory and threads unknown.
    write_stat(dir, 1, 1);
    // Only the stat file exists in this folder, so the thread count of 0 comes from the absent
    // status file although stat itself has a thread field.
    system_monitor::ProcessSampler partial(dir.path(), clock.fn());
    auto const some = partial.sample();
    EXPECT_EQ(0u, some.memory_bytes);
    EXPECT_EQ(0u, some.thread_count);

    // Uses the real process entry, whose files are readable, so the zeros below can come only from
    // mark_broken.
    system_monitor::ProcessSampler broken("/proc/self", clock.fn());
    (void)broken.sample();
    broken.mark_broken();
    clock.at += 2s;
    auto const after = broken.sample();
    EXPECT_EQ(std::nullopt, after.cpu_percent);
    EXPECT_EQ(0u, after.memory_bytes);
    EXPECT_EQ(0u, after.thread_count);
    // The uptime goes on counting after mark_broken, since it needs the monotonic clock and not
    // the process files.
    EXPECT_EQ(2u, after.uptime_seconds);
}

} // namespace
