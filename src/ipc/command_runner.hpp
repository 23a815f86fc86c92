#pragma once

// The application's `ipc::Executor`: one named thread runs sync commands one at a time in arrival
// order; a small pool of named threads runs async commands concurrently. `before_job` and `after_job`,
// when given, run on the same thread around each job (the application notes running work there).
//
// Threading: `run_sync`/`run_async` are safe from any thread and never block. The destructor stops
// accepting work, lets queued jobs finish and joins every thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/dispatcher.hpp"

namespace ipc
{

class CommandRunner final : public Executor
{
public:
    static constexpr unsigned DefaultAsyncThreads = 4;

    explicit CommandRunner(unsigned async_threads = DefaultAsyncThreads,
                           std::function<void()> before_job = {},
                           std::function<void()> after_job = {});
    ~CommandRunner() override;
    CommandRunner(CommandRunner const&) = delete;
    CommandRunner& operator=(CommandRunner const&) = delete;

    void run_sync(std::function<void()> job) override;
    void run_async(std::function<void()> job) override;

private:
    struct Queue
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs; // guarded by mutex
        bool stopping = false;                  // guarded by mutex
    };

    static void work(Queue& queue, std::string name, CommandRunner const& runner);
    static void push(Queue& queue, std::function<void()> job);

    Queue sync_;
    Queue async_;
    std::function<void()> const before_job_; // read-only once the threads run
    std::function<void()> const after_job_;  // read-only once the threads run
    std::vector<std::thread> threads_;
};

} // namespace ipc
