#include "ipc/command_runner.hpp"

#include <algorithm>
#include <utility>

#include "base/thread_name.hpp"

namespace ipc
{

CommandRunner::CommandRunner(unsigned async_threads,
                             std::function<void()> before_job,
                             std::function<void()> after_job,
                             unsigned long_threads_limit)
    : before_job_(std::move(before_job)), after_job_(std::move(after_job)),
      long_threads_limit_(std::max(1U, long_threads_limit))
{
    threads_.emplace_back(work, std::ref(sync_), std::string("ipc-sync"), std::cref(*this));
    for (unsigned i = 0; i < async_threads; ++i)
    {
        threads_.emplace_back(
            work, std::ref(async_), "ipc-async-" + std::to_string(i + 1), std::cref(*this));
    }
}

CommandRunner::~CommandRunner()
{
    for (Queue* queue : {&sync_, &async_, &long_})
    {
        std::scoped_lock lock(queue->mutex);
        queue->stopping = true;
        queue->wake.notify_all();
    }
    for (auto& t : threads_)
    {
        t.join();
    }
    // No long thread starts once stopping is set, so the list is final here.
    for (auto& t : long_threads_)
    {
        t.join();
    }
}

void CommandRunner::run_sync(std::function<void()> job)
{
    push(sync_, std::move(job));
}

void CommandRunner::run_async(std::function<void()> job)
{
    push(async_, std::move(job));
}

void CommandRunner::run_long(std::function<void()> job)
{
    std::scoped_lock lock(long_.mutex);
    long_.jobs.push_back(std::move(job));
    // Every queued job beyond the idle threads needs a thread of its own, while the limit allows.
    if (!long_.stopping && long_.jobs.size() > long_.idle && long_threads_.size() < long_threads_limit_)
    {
        long_threads_.emplace_back(
            work, std::ref(long_), "ipc-long-" + std::to_string(long_threads_.size() + 1), std::cref(*this));
    }
    long_.wake.notify_one();
}

void CommandRunner::push(Queue& queue, std::function<void()> job)
{
    std::scoped_lock lock(queue.mutex);
    queue.jobs.push_back(std::move(job));
    queue.wake.notify_one();
}

void CommandRunner::work(Queue& queue, std::string name, CommandRunner const& runner)
{
    thread_name::set_current(name);
    for (;;)
    {
        std::function<void()> job;
        {
            std::unique_lock lock(queue.mutex);
            ++queue.idle;
            queue.wake.wait(lock, [&] { return queue.stopping || !queue.jobs.empty(); });
            --queue.idle;
            if (queue.jobs.empty())
            {
                return; // stopping and drained
            }
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
        }
        if (runner.before_job_)
        {
            runner.before_job_();
        }
        job();
        // The job's captures (arguments, answers) are gone before the note, so a release after it can
        // return what they held.
        job = nullptr;
        if (runner.after_job_)
        {
            runner.after_job_();
        }
    }
}

} // namespace ipc
