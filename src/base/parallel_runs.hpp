#pragma once

// Independent work over a long list shared among a few threads: the list is cut into consecutive runs,
// one per worker, and the calling thread takes the first run itself. Short lists stay on the calling
// thread (a thread costs more than a few hundred records' work).
//
// The other runs go to a few threads kept for the process, started at the first call: a save runs a
// dozen such calls over every record, and starting and joining their threads each time cost more than
// the work itself. A run no kept thread has taken yet when the calling thread is through with its own
// is taken by the calling thread, so a call never waits for a busy thread to come free, and work that
// itself shares a list among threads cannot wait on itself.
//
// Threading: `work` is called at once from several threads, each with its own run; it must only read
// what the others read and write what belongs to its run. Every run has ended when the call returns.
// Any number of threads may call at once. Runs other than the first may run on a thread that ran other
// work before: `work` must not rely on a thread's own variables being fresh.
// Errors: `work` must not throw. Without threads to be had, every run is left to the calling thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace parallel_runs
{

inline constexpr unsigned MaxWorkers = 14;

// How many workers share `total` items when each should have at least `per_worker` of them.
[[nodiscard]] inline unsigned worker_count(std::size_t total, std::size_t per_worker)
{
    // Asked once: the standard library reads it from the system's files at every call, and a save asks
    // for every list it shares out.
    static std::size_t const cores = std::max(1U, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp<std::size_t>(
        total / std::max<std::size_t>(per_worker, 1), 1, std::min<std::size_t>(cores, MaxWorkers)));
}

namespace detail
{

// Calls first() on the calling thread and run(1) … run(runs - 1) on the kept threads and the calling
// thread, as above; a kept thread that takes one is named "{name}-{index}". Returns once all have ended.
void share_runs(unsigned runs, std::string_view name, std::function<void(unsigned)> const& run, std::function<void()> const& first);

} // namespace detail

// Calls work(begin, end, worker) for worker 0 … workers-1, the runs covering [0, total) in order; worker
// 0 on the calling thread.
template <typename Work>
void run_shares(unsigned workers, std::size_t total, std::string_view name, Work&& work)
{
    workers = std::max(workers, 1U);
    if (workers == 1)
    {
        work(std::size_t{0}, total, 0U);
        return;
    }
    detail::share_runs(
        workers,
        name,
        [&work, total, workers](unsigned w) { work(total * w / workers, total * (w + 1) / workers, w); },
        [&work, total, workers] { work(std::size_t{0}, total / workers, 0U); });
}

// run_shares with the worker count for `per_worker` items each.
template <typename Work>
void for_each_run(std::size_t total, std::size_t per_worker, std::string_view name, Work&& work)
{
    run_shares(worker_count(total, per_worker), total, name, std::forward<Work>(work));
}

// for_each_run for work that may throw: what a run threw is thrown again on the calling thread once
// every run has ended (the first run's in order).
template <typename Work>
void for_each_run_rethrowing(std::size_t total, std::size_t per_worker, std::string_view name, Work&& work)
{
    std::array<std::exception_ptr, MaxWorkers> thrown{}; // by worker: for_each_run has at most MaxWorkers
    for_each_run(total,
                 per_worker,
                 name,
                 [&](std::size_t begin, std::size_t end, unsigned worker)
                 {
                     try
                     {
                         work(begin, end, worker);
                     }
                     catch (...)
                     {
                         thrown[worker] = std::current_exception();
                     }
                 });
    for (auto const& one : thrown)
    {
        if (one)
        {
            std::rethrow_exception(one);
        }
    }
}

// {value(0), …, value(total - 1)}, computed in runs as for_each_run shares them.
template <typename Value>
[[nodiscard]] auto map_indices(std::size_t total, std::size_t per_worker, std::string_view name, Value&& value)
{
    std::vector<std::decay_t<decltype(value(std::size_t{0}))>> out(total);
    for_each_run(total,
                 per_worker,
                 name,
                 [&out, &value](std::size_t begin, std::size_t end, unsigned)
                 {
                     for (std::size_t i = begin; i < end; ++i)
                     {
                         out[i] = value(i);
                     }
                 });
    return out;
}

} // namespace parallel_runs
