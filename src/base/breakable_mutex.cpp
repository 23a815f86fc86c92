#include "base/breakable_mutex.hpp"

#include <exception>
#include <utility>

namespace breakable_mutex
{

Guard::Guard(Mutex& mutex) noexcept : mutex_(&mutex), uncaught_at_lock_(std::uncaught_exceptions())
{
    mutex.taken_.fetch_add(1, std::memory_order_release);
}

Guard::Guard(Guard&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)), uncaught_at_lock_(other.uncaught_at_lock_)
{
}

Guard::~Guard()
{
    if (mutex_ == nullptr)
    {
        return;
    }
    // More exceptions in flight than when the lock was taken: this guard is being unwound, so the
    // holder did not finish what it was doing under the lock.
    if (std::uncaught_exceptions() > uncaught_at_lock_)
    {
        mutex_->broken_.store(true, std::memory_order_release);
    }
    mutex_->mutex_.unlock();
}

void Guard::mark_broken() noexcept
{
    if (mutex_ != nullptr)
    {
        mutex_->broken_.store(true, std::memory_order_release);
    }
}

Mutex::Mutex(std::string broken_sentence) : broken_sentence_(std::move(broken_sentence))
{
}

Result<Guard> Mutex::lock()
{
    mutex_.lock();
    if (broken_.load(std::memory_order_acquire))
    {
        mutex_.unlock();
        return make_error(ErrorKind::BrokenLock, broken_sentence_);
    }
    return Guard(*this);
}

std::optional<Result<Guard>> Mutex::try_lock_for(std::chrono::milliseconds limit)
{
    if (!mutex_.try_lock_for(limit))
    {
        return std::nullopt;
    }
    if (broken_.load(std::memory_order_acquire))
    {
        mutex_.unlock();
        return Result<Guard>(make_error(ErrorKind::BrokenLock, broken_sentence_));
    }
    return Result<Guard>(Guard(*this));
}

} // namespace breakable_mutex
