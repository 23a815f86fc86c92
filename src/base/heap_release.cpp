#include "base/heap_release.hpp"

#include <malloc.h>

#include <utility>

#include "base/thread_name.hpp"

namespace heap_release
{

void release_free_heap()
{
    (void)::malloc_trim(0);
}

void limit_heap_arenas()
{
    constexpr int Arenas = 4;
    (void)::mallopt(M_ARENA_MAX, Arenas);
}

IdleHeapRelease::IdleHeapRelease(std::chrono::milliseconds quiet, std::function<void()> release)
    : quiet_(quiet), release_(std::move(release)), thread_([this] { run(); })
{
}

IdleHeapRelease::~IdleHeapRelease()
{
    {
        std::scoped_lock const lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void IdleHeapRelease::note_work_started()
{
    std::scoped_lock const lock(mutex_);
    ++busy_;
}

void IdleHeapRelease::note_work_done()
{
    {
        std::scoped_lock const lock(mutex_);
        if (busy_ > 0)
        {
            --busy_;
        }
        ++notes_;
    }
    wake_.notify_all();
}

void IdleHeapRelease::note_memory_freed()
{
    {
        std::scoped_lock const lock(mutex_);
        ++notes_;
    }
    wake_.notify_all();
}

bool IdleHeapRelease::wait_until_released(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return released_.wait_for(lock, limit, [&] { return busy_ == 0 && notes_ == released_at_ && !releasing_; });
}

void IdleHeapRelease::run()
{
    thread_name::set_current("heap-release");
    std::unique_lock lock(mutex_);
    for (;;)
    {
        // Quiet means a whole period with no work running and none ending: each end starts it again.
        std::uint64_t seen = 0;
        for (;;)
        {
            wake_.wait(lock, [&] { return stopping_ || (notes_ != released_at_ && busy_ == 0); });
            if (stopping_)
            {
                return;
            }
            seen = notes_;
            if (!wake_.wait_for(lock, quiet_, [&] { return stopping_ || notes_ != seen || busy_ != 0; }))
            {
                break;
            }
            if (stopping_)
            {
                return;
            }
        }
        released_at_ = seen;
        releasing_ = true;
        // Outside the lock: a note during the release must not wait for it, and schedules another.
        lock.unlock();
        release_();
        lock.lock();
        releasing_ = false;
        released_.notify_all();
    }
}

} // namespace heap_release
