/*
 * Checks that copies of the backend handle work on shared state, and that the thumbnail limiter
 * bounds parallel work and remembers recent failures. Changes made through one handle are read
 * through another, including a lock broken by an exception. The limiter cases pair acquire with
 * release and move fixed clocks past the cooldown.
 */
#include "state/movuna_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/fixed_clock.hpp"

namespace
{

TEST(MovunaBackendTest, ClonesShareEveryMember)
{
    // A const handle still allows changes to what its members point to, which the stores below
    // rely on.
    movuna_backend::MovunaBackend const backend;
    auto clone = backend.clone();
    // The thread owns its own copy of the handle. Joining before the load guarantees that the
    // store is visible.
    std::thread worker([clone] { clone.exit_requested->store(true); });
    worker.join();
    EXPECT_TRUE(backend.exit_requested->load());
    clone.pending_new_video_backup_count->store(7);
    EXPECT_EQ(7u, backend.pending_new_video_backup_count->load());
    EXPECT_EQ(backend.state_lock.get(), clone.state_lock.get());
}

TEST(MovunaBackendTest, FailureUnderStateLockBreaksItForEveryHandle)
{
    movuna_backend::MovunaBackend const backend;
    auto const clone = backend.clone();
    try
    {
        // The guard must live inside the try block: unwinding destroys it while the exception is
        // in flight, and that is what breaks the lock. The error then persists for later callers,
        // here through the other handle.
        auto guard = clone.lock_state();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("holder failed");
    }
    catch (std::runtime_error const&)
    {
    }
    auto const next = backend.lock_state();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ("状态锁已损坏", next.error().message);
    EXPECT_EQ(ErrorKind::BrokenLock, next.error().kind);
}

TEST(MovunaBackendTest, ThumbnailLimiterFollowsProcessorCount)
{
    using L = movuna_backend::ThumbnailGenerationLimiter;
    // A processor count of zero, which std::thread::hardware_concurrency may report, still gives
    // one slot. Otherwise the limit is half the count rounded up and capped at four: 3 gives 2,
    // and 16 gives 4 instead of 8.
    EXPECT_EQ(1u, L::max_for_processors(0));
    EXPECT_EQ(1u, L::max_for_processors(1));
    EXPECT_EQ(2u, L::max_for_processors(3));
    EXPECT_EQ(4u, L::max_for_processors(16));
    unsigned const expected[] = {1, 1, 2, 2, 3, 3, 4, 4};
    for (unsigned processors = 1; processors <= 8; ++processors)
    {
        SCOPED_TRACE(processors);
        EXPECT_EQ(expected[processors - 1], L::with_processors(processors).max_concurrent);
    }
}

TEST(ThumbnailLimiterTest, ReleaseWithoutAcquireGrantsNoExtraSlot)
{
    auto const limiter = movuna_backend::ThumbnailGenerationLimiter::with_processors(2); // one slot
    // A surplus release must leave the count at zero. If it went lower, two holders could later
    // enter a limiter with one slot.
    limiter.release();
    EXPECT_EQ(0u, limiter.active());
    limiter.acquire();
    EXPECT_EQ(1u, limiter.active());
    // The only slot is taken: a second acquire waits until the first holder gives it back.
    auto waiting = std::async(std::launch::async, [&] { limiter.acquire(); });
    // The timeout shows that the second acquire is blocked. The release below must follow, since
    // the destructor of a future from std::async waits for its thread.
    EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(200)));
    limiter.release();
    // Failure budget only: the waiter polls every 60 ms.
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(1u, limiter.active());
    limiter.release();
    limiter.release();
    EXPECT_EQ(0u, limiter.active());
}

TEST(ThumbnailLimiterTest, FailuresCoolDownForTheGivenTimeOnTheWallClock)
{
    using namespace std::chrono_literals;
    auto const limiter = movuna_backend::ThumbnailGenerationLimiter::with_processors(4);
    test_support::FixedClock clock(1'700'000'000);
    EXPECT_FALSE(limiter.is_failure_cooling_down("a", 300s, clock));
    limiter.mark_failed("a", clock);
    struct Row
    {
        std::int64_t offset; // seconds after the failure
        bool cooling;
    };
    // The cooldown covers ages from 0 up to, but not including, 300 seconds. A failure that lies
    // in the future, as after the wall clock was set back (-1), does not count as cooling.
    for (auto const row : {Row{0, true}, Row{299, true}, Row{300, false}, Row{301, false}, Row{-1, false}})
    {
        SCOPED_TRACE(row.offset);
        test_support::FixedClock later(1'700'000'000 + row.offset);
        EXPECT_EQ(row.cooling, limiter.is_failure_cooling_down("a", 300s, later));
    }
    EXPECT_FALSE(limiter.is_failure_cooling_down("b", 300s, clock)) << "keys are compared exactly";

    // A second failure restarts the cooldown.
    test_support::FixedClock second(1'700'000'200);
    // The new mark replaces the old time: at +400 the first failure would have expired, but the
    // second is 200 seconds old.
    limiter.mark_failed("a", second);
    test_support::FixedClock at_400(1'700'000'400);
    EXPECT_TRUE(limiter.is_failure_cooling_down("a", 300s, at_400));

    limiter.mark_succeeded("a");
    EXPECT_FALSE(limiter.is_failure_cooling_down("a", 300s, at_400));
}

TEST(ThumbnailLimiterTest, ClonesShareSlotsAndFailures)
{
    using namespace std::chrono_literals;
    movuna_backend::MovunaBackend const backend;
    auto const clone = backend.clone();
    test_support::FixedClock clock;
    // The limiter is a direct member of the handle, yet its copies share failures and slots. The
    // slot taken through the clone is therefore given back through the original.
    clone.thumbnail_limiter.mark_failed("k", clock);
    EXPECT_TRUE(backend.thumbnail_limiter.is_failure_cooling_down("k", 300s, clock));
    clone.thumbnail_limiter.acquire();
    EXPECT_EQ(1u, backend.thumbnail_limiter.active());
    backend.thumbnail_limiter.release();
}

} // namespace
