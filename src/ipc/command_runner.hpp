#pragma once

// The application's `ipc::Executor`: one named thread runs sync commands one at a time in arrival
// order; a small pool of named threads runs async commands concurrently.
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
    explicit CommandRunner(unsigned async_threads = 4);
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

    static void work(Queue& queue, std::string name);
    static void push(Queue& queue, std::function<void()> job);

    Queue sync_;
    Queue async_;
    std::vector<std::thread> threads_;
};

} // namespace ipc
