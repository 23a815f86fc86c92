#pragma once

// The application's `ipc::Executor`, in three lanes:
// - sync: one named thread runs sync commands one at a time in arrival order (short work only);
// - async: a small pool of named threads for short concurrent work (runtime deltas, video pages,
//   thumbnails, the in-app browser's page events), which long work never occupies;
// - long: work that may last minutes or hours (AI generation, child processes, network, imports and
//   exports) gets a thread of its own. An idle long thread is reused; otherwise a new one starts, up
//   to `long_threads_limit` at once, after which long jobs wait for one to end.
// `before_job` and `after_job`, when given, run on the same thread around each job (the application
// notes running work there).
//
// Threading: `run_sync`/`run_async`/`run_long` are safe from any thread and never block (a long
// thread is started from the caller's thread). The destructor stops accepting work, lets queued jobs
// finish and joins every thread.

#include <condition_variable>
#include <cstddef>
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
    // Far above what a person starts at once; it only bounds a runaway page.
    static constexpr unsigned DefaultLongThreadsLimit = 64;

    explicit CommandRunner(unsigned async_threads = DefaultAsyncThreads,
                           std::function<void()> before_job = {},
                           std::function<void()> after_job = {},
                           unsigned long_threads_limit = DefaultLongThreadsLimit);
    ~CommandRunner() override;
    CommandRunner(CommandRunner const&) = delete;
    CommandRunner& operator=(CommandRunner const&) = delete;

    void run_sync(std::function<void()> job) override;
    void run_async(std::function<void()> job) override;
    void run_long(std::function<void()> job) override;

private:
    struct Queue
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs; // guarded by mutex
        bool stopping = false;                  // guarded by mutex
        std::size_t idle = 0;                   // guarded by mutex: threads waiting for a job
    };

    static void work(Queue& queue, std::string name, CommandRunner const& runner);
    static void push(Queue& queue, std::function<void()> job);

    Queue sync_;
    Queue async_;
    Queue long_;
    std::function<void()> const before_job_; // read-only once the threads run
    std::function<void()> const after_job_;  // read-only once the threads run
    unsigned const long_threads_limit_;
    std::vector<std::thread> threads_;      // sync and async lanes; fixed once constructed
    std::vector<std::thread> long_threads_; // guarded by long_.mutex
};

} // namespace ipc
