/*
 * Spreads the numbered runs of one call over a process-wide pool of threads and the calling
 * thread. share_runs queues a Batch, does the first work itself, then competes with the pool for
 * the remaining indices through the batch's atomic counter. It returns once the batch's left count
 * is 0, so the caller's functions outlive their use. A call finishes even if no pool thread is
 * free, because the caller takes what the others leave.
 */
#include "base/parallel_runs.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "base/thread_name.hpp"

namespace parallel_runs::detail
{

namespace
{

// One call's runs 1 … runs-1, taken one at a time by whichever thread comes first.
struct Batch
{
    // count must be at least 1: from 0, left would wrap round and the caller would wait forever.
    Batch(unsigned count, std::string_view label, std::function<void(unsigned)> const& work)
        : runs(count), name(label), run(work), left(count - 1)
    {
    }

    unsigned const runs;
    std::string const name;
    std::function<void(unsigned)> const& run; // the caller's, which waits until `left` is 0
    std::atomic<unsigned> next{1};
    std::atomic<unsigned> left;
    std::mutex mutex;
    std::condition_variable done;

    // Takes and does one run, naming the thread after it if `named`; false when none is left to take.
    bool take_one(bool named)
    {
        unsigned const w = next.fetch_add(1, std::memory_order_relaxed);
        // With 4 runs the counter hands out 1, 2 and 3; later values end here without touching
        // run, whose owner may have returned by then.
        if (w >= runs)
        {
            return false;
        }
        if (named)
        {
            thread_name::set_current(name + "-" + std::to_string(w));
        }
        run(w);
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1)
        {
            // The waiter tests left under this mutex, so locking before the notification keeps it
            // from falling between that test and its sleep.
            std::lock_guard const lock(mutex);
            done.notify_all();
        }
        return true;
    }

    [[nodiscard]] bool taken_all() const { return next.load(std::memory_order_relaxed) >= runs; }
};

class Pool
{
  public:
    Pool()
    {
        unsigned const cores = std::max(1U, std::thread::hardware_concurrency());
        // Starts at 1 because the caller works too: 8 cores give at most 7 threads.
        for (unsigned i = 1; i < std::min(cores, MaxWorkers); ++i)
        {
            try
            {
                threads_.emplace_back([this] { serve(); });
            }
            catch (std::system_error const&)
            {
                break; // fewer threads: the callers take the rest
            }
        }
    }
    Pool(Pool const&) = delete;
    Pool& operator=(Pool const&) = delete;
    ~Pool()
    {
        {
            std::lock_guard const lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_)
        {
            thread.join();
        }
    }

    [[nodiscard]] bool has_threads() const noexcept { return !threads_.empty(); }

    void post(std::shared_ptr<Batch> batch)
    {
        {
            std::lock_guard const lock(mutex_);
            queue_.push_back(std::move(batch));
        }
        wake_.notify_all();
    }

  private:
    void serve()
    {
        std::unique_lock lock(mutex_);
        for (;;)
        {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
            {
                return;
            }
            // The batch stays at the front while it has runs left, so several threads can join it;
            // whoever finds it used up removes it.
            auto batch = queue_.front();
            if (batch->taken_all())
            {
                queue_.pop_front();
                continue;
            }
            lock.unlock();
            (void)batch->take_one(true);
            batch.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

Pool& pool()
{
    static Pool shared;
    return shared;
}

} // namespace

void share_runs(unsigned runs, std::string_view name, std::function<void(unsigned)> const& run, std::function<void()> const& first)
{
    auto batch = std::make_shared<Batch>(runs, name, run);
    auto& threads = pool();
    if (threads.has_threads())
    {
        threads.post(batch);
    }
    first();
    while (batch->take_one(false))
    {
    }
    std::unique_lock lock(batch->mutex);
    batch->done.wait(lock, [&batch] { return batch->left.load(std::memory_order_acquire) == 0; });
}

} // namespace parallel_runs::detail
