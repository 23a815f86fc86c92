#include "base/heap_release.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace
{

using namespace std::chrono_literals;

// A failure budget only: every wait below ends as soon as the thread has done its part.
constexpr auto Budget = 10s;

// The releases of one release object, and whether the first came while the test said work was running.
struct WatchedRelease
{
    std::atomic<bool> working{false};
    std::promise<bool> first_beside_work;
    int releases = 0;

    [[nodiscard]] auto callback()
    {
        return [this]
        {
            if (++releases == 1)
            {
                first_beside_work.set_value(working.load());
            }
        };
    }
};

TEST(IdleHeapRelease, ReleasesOnceAfterNotedWork)
{
    std::promise<void> released;
    int releases = 0;
    {
        heap_release::IdleHeapRelease release(0ms,
                                              [&]
                                              {
                                                  if (++releases == 1)
                                                  {
                                                      released.set_value();
                                                  }
                                              });
        release.note_work_done();
        ASSERT_EQ(std::future_status::ready, released.get_future().wait_for(Budget));
    }
    EXPECT_EQ(1, releases);
}

// A burst of commands that ends while a release runs costs one more release, not one per command.
TEST(IdleHeapRelease, NotesDuringAReleaseCoalesceIntoOneMore)
{
    std::promise<void> first_started;
    std::promise<void> go_on;
    std::promise<void> second_done;
    auto const go = go_on.get_future().share();
    std::mutex mutex;
    int releases = 0;
    {
        heap_release::IdleHeapRelease release(0ms,
                                              [&]
                                              {
                                                  int n = 0;
                                                  {
                                                      std::scoped_lock const lock(mutex);
                                                      n = ++releases;
                                                  }
                                                  if (n == 1)
                                                  {
                                                      first_started.set_value();
                                                      go.wait();
                                                  }
                                                  else if (n == 2)
                                                  {
                                                      second_done.set_value();
                                                  }
                                              });
        release.note_work_done();
        ASSERT_EQ(std::future_status::ready, first_started.get_future().wait_for(Budget));
        for (int i = 0; i < 5; ++i)
        {
            release.note_work_done();
        }
        go_on.set_value();
        ASSERT_EQ(std::future_status::ready, second_done.get_future().wait_for(Budget));
    }
    std::scoped_lock const lock(mutex);
    EXPECT_EQ(2, releases);
}

// A command still running holds the release off though another one ended: it would take the arena
// locks that command allocates under.
TEST(IdleHeapRelease, WaitsForEveryRunningWorkToEnd)
{
    WatchedRelease watched;
    {
        heap_release::IdleHeapRelease release(0ms, watched.callback());
        release.note_work_started();
        release.note_work_started();
        watched.working = true;
        release.note_work_done();
        watched.working = false;
        release.note_work_done();
        auto released = watched.first_beside_work.get_future();
        ASSERT_EQ(std::future_status::ready, released.wait_for(Budget));
        EXPECT_FALSE(released.get());
    }
    EXPECT_EQ(1, watched.releases);
}

// Memory freed outside noted work schedules a release on its own, and never one beside work still
// running.
TEST(IdleHeapRelease, MemoryFreedElsewhereWaitsForRunningWork)
{
    WatchedRelease watched;
    {
        heap_release::IdleHeapRelease release(0ms, watched.callback());
        release.note_work_started();
        watched.working = true;
        release.note_memory_freed();
        release.note_memory_freed();
        std::this_thread::sleep_for(20ms);
        watched.working = false;
        release.note_work_done();
        auto released = watched.first_beside_work.get_future();
        ASSERT_EQ(std::future_status::ready, released.wait_for(Budget));
        EXPECT_FALSE(released.get());
    }
    std::promise<void> lone;
    {
        heap_release::IdleHeapRelease release(0ms, [&] { lone.set_value(); });
        release.note_memory_freed();
        EXPECT_EQ(std::future_status::ready, lone.get_future().wait_for(Budget));
    }
}

// Waiting for the release ends only once the release that follows the last note has finished: not
// while work runs or a release is under way, nor after a release that a later note made stale.
TEST(IdleHeapRelease, WaitForTheReleaseCoversTheLastNote)
{
    std::promise<void> first_started;
    std::promise<void> go_on;
    auto const proceed = go_on.get_future().share();
    std::atomic<int> releases{0};
    heap_release::IdleHeapRelease release(0ms,
                                          [&]
                                          {
                                              if (++releases == 1)
                                              {
                                                  first_started.set_value();
                                                  proceed.wait();
                                              }
                                          });
    EXPECT_TRUE(release.wait_until_released(0ms)); // nothing noted, nothing to wait for
    release.note_work_started();
    EXPECT_FALSE(release.wait_until_released(20ms));
    release.note_work_done();
    ASSERT_EQ(std::future_status::ready, first_started.get_future().wait_for(Budget));
    EXPECT_FALSE(release.wait_until_released(20ms)); // the release is still running
    release.note_memory_freed();                     // freed meanwhile: one more release is owed
    go_on.set_value();
    ASSERT_TRUE(release.wait_until_released(Budget));
    EXPECT_EQ(2, releases.load());
}

// Work still going on (no quiet period yet) gets no release, and the exit does not wait for one.
TEST(IdleHeapRelease, StopsWithoutReleasingWhilePending)
{
    int releases = 0;
    auto const started = std::chrono::steady_clock::now();
    {
        heap_release::IdleHeapRelease release(1h, [&] { ++releases; });
        release.note_work_done();
    }
    EXPECT_EQ(0, releases);
    EXPECT_LT(std::chrono::steady_clock::now() - started, Budget);
}

} // namespace
