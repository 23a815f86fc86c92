#include "ipc/command_runner.hpp"

#include <utility>

#include "thread_name.hpp"

namespace ipc
{

CommandRunner::CommandRunner(unsigned async_threads,
                             std::function<void()> before_job,
                             std::function<void()> after_job)
    : before_job_(std::move(before_job)), after_job_(std::move(after_job))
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
    for (Queue* queue : {&sync_, &async_})
    {
        std::scoped_lock lock(queue->mutex);
        queue->stopping = true;
        queue->wake.notify_all();
    }
    for (auto& t : threads_)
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
            queue.wake.wait(lock, [&] { return queue.stopping || !queue.jobs.empty(); });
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
