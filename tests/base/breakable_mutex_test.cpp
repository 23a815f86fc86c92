/*
 * Exercises a mutex that becomes permanently unusable once a holder is left by an exception or
 * marks it broken. Every lock attempt after that returns a BrokenLock error carrying the sentence
 * given at construction, while ordinary use and unrelated exceptions leave it intact.
 */
#include "base/breakable_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>

namespace
{

TEST(BreakableMutex, StaysUsableWhileHoldersFinish)
{
    breakable_mutex::Mutex mutex("状态锁已损坏");
    for (int i = 0; i < 3; ++i)
    {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard) << guard.error().message;
        auto moved = std::move(*guard); // handing a guard on is no new hold
        EXPECT_EQ(static_cast<std::uint64_t>(i + 1), mutex.times_taken());
    }
    EXPECT_FALSE(mutex.is_broken());
    // The returned guard is a temporary, so this hold ends with the statement; it still counts as
    // the fourth.
    EXPECT_FALSE(mutex.try_lock_for(std::chrono::milliseconds(0)) == std::nullopt);
    EXPECT_EQ(4U, mutex.times_taken());
}

TEST(BreakableMutex, ExceptionLeavingAHolderBreaksItForEveryLaterHolder)
{
    breakable_mutex::Mutex mutex("状态锁已损坏");
    try
    {
        // The guard lives inside the try block so that unwinding destroys it; that is what breaks
        // the mutex.
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        throw std::runtime_error("save failed half way");
    }
    catch (std::runtime_error const&)
    {
    }
    EXPECT_TRUE(mutex.is_broken());
    // The second round shows that a refused attempt does not clear the broken state.
    for (int i = 0; i < 2; ++i)
    {
        auto again = mutex.lock();
        ASSERT_FALSE(again);
        EXPECT_EQ(ErrorKind::BrokenLock, again.error().kind);
        EXPECT_EQ("状态锁已损坏", again.error().message);
    }
    // Another thread sees the same sentence, and the mutex was released each time.
    std::thread other(
        [&]
        {
            auto locked = mutex.lock();
            EXPECT_FALSE(locked);
            EXPECT_EQ("状态锁已损坏", locked ? std::string() : locked.error().message);
        });
    other.join();
}

TEST(BreakableMutex, EachLockKeepsItsOwnSentence)
{
    breakable_mutex::Mutex watched("监听目录状态锁已损坏");
    {
        auto guard = watched.lock();
        ASSERT_TRUE(guard);
        guard->mark_broken();
    }
    auto locked = watched.lock();
    ASSERT_FALSE(locked);
    EXPECT_EQ("监听目录状态锁已损坏", locked.error().message);
}

TEST(BreakableMutex, TakingTheLockDuringUnwindingOfAnotherExceptionDoesNotBreakIt)
{
    breakable_mutex::Mutex mutex("托盘菜单状态锁已损坏");
    // Its destructor takes the lock while an exception is already in flight. That exception began
    // before the hold, so it must not count against the guard.
    struct LocksOnDestruction
    {
        breakable_mutex::Mutex& mutex;
        ~LocksOnDestruction()
        {
            auto guard = mutex.lock();
            EXPECT_TRUE(guard);
        }
    };
    try
    {
        LocksOnDestruction cleanup{mutex};
        throw std::runtime_error("unrelated");
    }
    catch (std::runtime_error const&)
    {
    }
    EXPECT_FALSE(mutex.is_broken());
}

} // namespace
