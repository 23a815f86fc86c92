#pragma once

// Independent work over a long list shared among a few threads: the list is cut into consecutive runs,
// one per worker, and the calling thread takes the first run itself. Short lists stay on the calling
// thread (a thread costs more than a few hundred records' work).
//
// Threading: `work` is called at once from several threads, each with its own run; it must only read
// what the others read and write what belongs to its run. Every run has ended when the call returns.
// Errors: `work` must not throw. A thread that cannot be started leaves its run to the calling thread.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "thread_name.hpp"

namespace parallel_runs
{

inline constexpr unsigned MaxWorkers = 8;

// How many workers share `total` items when each should have at least `per_worker` of them.
[[nodiscard]] inline unsigned worker_count(std::size_t total, std::size_t per_worker)
{
    std::size_t const cores = std::max(1U, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp<std::size_t>(
        total / std::max<std::size_t>(per_worker, 1), 1, std::min<std::size_t>(cores, MaxWorkers)));
}

// Calls work(begin, end, worker) for worker 0 … workers-1, the runs covering [0, total) in order.
// Threads are named "{name}-{worker}".
template <typename Work>
void run_shares(unsigned workers, std::size_t total, std::string_view name, Work&& work)
{
    workers = std::max(workers, 1U);
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (unsigned w = 1; w < workers; ++w)
    {
        std::size_t const begin = total * w / workers;
        std::size_t const end = total * (w + 1) / workers;
        try
        {
            threads.emplace_back(
                [&work, begin, end, w, label = std::string(name) + "-" + std::to_string(w)]
                {
                    thread_name::set_current(label);
                    work(begin, end, w);
                });
        }
        catch (std::system_error const&)
        {
            work(begin, end, w); // no thread to be had: this share runs here
        }
    }
    work(std::size_t{0}, total / workers, 0U);
}

// run_shares with the worker count for `per_worker` items each.
template <typename Work>
void for_each_run(std::size_t total, std::size_t per_worker, std::string_view name, Work&& work)
{
    run_shares(worker_count(total, per_worker), total, name, std::forward<Work>(work));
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
