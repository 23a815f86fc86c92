#pragma once

// Runs numbered jobs ahead of an in-order consumer: at most `slots.count()` jobs work at once, each
// holding a slot of the shared pool, and jobs start in order up to `WindowPerSlot × slots.count()`
// beyond the last one taken. The window is wider than the pool so that one slow job (or the consumer
// writing progress) does not leave the other slots idle while later jobs wait for it to be taken.
// take(i) blocks until job i is done. Dropping the object raises the abandon flag (jobs end their
// children early) and waits for every started job. When no thread can be started, take() runs the job
// itself.
//
// Threading: the owner (one thread) calls take() in order 0, 1, 2, …; jobs run on the helper threads.
// Member invariants (guarded by mutex_): next_ is the next job to start, taken_ the number taken;
// done_[i] holds job i's result once it ended; stopping_ ends the helpers' loops.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "ocr/host.hpp"

namespace ocr
{

template <typename T>
class Lookahead
{
  public:
    using Job = std::function<T(std::size_t, std::atomic<bool> const&)>;
    static constexpr std::size_t WindowPerSlot = 2;

    Lookahead(RunSlots& slots, std::size_t count, Job job)
        : slots_(slots), count_(count), job_(std::move(job)), done_(count)
    {
        std::size_t const helpers = std::min(slots.count(), count);
        for (std::size_t i = 0; i < helpers; ++i)
        {
            try
            {
                helpers_.emplace_back([this] { work(); });
            }
            catch (std::system_error const&)
            {
                break;
            }
        }
    }
    Lookahead(Lookahead const&) = delete;
    Lookahead& operator=(Lookahead const&) = delete;
    ~Lookahead()
    {
        abandon_.store(true);
        {
            std::scoped_lock lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& helper : helpers_)
        {
            helper.join();
        }
    }

    [[nodiscard]] T take(std::size_t index)
    {
        if (helpers_.empty())
        {
            return job_(index, abandon_);
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_[index].has_value(); });
        T out = std::move(*done_[index]);
        done_[index].reset();
        taken_ = index + 1;
        lock.unlock();
        changed_.notify_all();
        return out;
    }

  private:
    void work()
    {
        while (true)
        {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock,
                              [&] { return stopping_ || (next_ < count_ && next_ < taken_ + WindowPerSlot * slots_.count()); });
                if (stopping_)
                {
                    return;
                }
                index = next_++;
            }
            slots_.acquire();
            std::optional<T> result;
            if (!abandon_.load())
            {
                result.emplace(job_(index, abandon_));
            }
            slots_.release();
            {
                std::scoped_lock lock(mutex_);
                if (!result)
                {
                    return;
                }
                done_[index] = std::move(*result);
            }
            changed_.notify_all();
        }
    }

    RunSlots& slots_;
    std::size_t const count_;
    Job job_;
    std::atomic<bool> abandon_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<T>> done_;
    std::size_t next_ = 0;
    std::size_t taken_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> helpers_;
};

} // namespace ocr
