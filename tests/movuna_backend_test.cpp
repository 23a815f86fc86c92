/*
 * Checks that clones of a MovunaBackend are handles onto the same flags, counters and state lock,
 * that a failure under that lock is seen through each handle, and that the thumbnail limit stays
 * between 1 and 4 for the processor counts tried.
 */
#include "movuna_backend.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace
{

TEST(MovunaBackendTest, ClonesShareEveryMember)
{
    movuna_backend::MovunaBackend const backend;
    auto clone = backend.clone();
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
        // The guard is destroyed while the exception unwinds the block, and that is what marks the
        // lock broken; a later lock_state then returns an error.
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
    EXPECT_EQ(1u, L::max_for_processors(0));
    EXPECT_EQ(1u, L::max_for_processors(1));
    EXPECT_EQ(2u, L::max_for_processors(3));
    EXPECT_EQ(4u, L::max_for_processors(16));
}

} // namespace
