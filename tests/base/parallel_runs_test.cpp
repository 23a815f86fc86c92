#include "base/parallel_runs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Every item is visited exactly once, in runs that cover the list in order, for short and long lists
// and any number of workers (more workers than items included).
TEST(ParallelRuns, EveryItemOnceInRunsInOrder)
{
    for (std::size_t const total : {0U, 1U, 7U, 1000U, 10'001U})
    {
        for (unsigned const workers : {1U, 2U, 3U, 8U, 20U})
        {
            SCOPED_TRACE(std::to_string(total) + " items, " + std::to_string(workers) + " workers");
            std::vector<std::atomic<int>> seen(total);
            std::vector<std::pair<std::size_t, std::size_t>> runs(workers, {0, 0});
            parallel_runs::run_shares(workers,
                                      total,
                                      "test",
                                      [&](std::size_t begin, std::size_t end, unsigned worker)
                                      {
                                          runs[worker] = {begin, end};
                                          for (std::size_t i = begin; i < end; ++i)
                                          {
                                              seen[i].fetch_add(1);
                                          }
                                      });
            for (std::size_t i = 0; i < total; ++i)
            {
                ASSERT_EQ(1, seen[i].load()) << "item " << i;
            }
            for (unsigned w = 0; w + 1 < workers; ++w)
            {
                EXPECT_EQ(runs[w].second, runs[w + 1].first);
            }
        }
    }
}

// What a run threw is thrown again on the calling thread once every run has ended: the first run's in
// order when two threw, and the other runs went on to their end.
TEST(ParallelRuns, WhatARunThrewIsThrownAgainOnTheCallingThread)
{
    constexpr std::size_t Total = 1000;
    std::vector<std::atomic<int>> seen(Total);
    std::vector<std::pair<std::size_t, std::size_t>> runs(parallel_runs::MaxWorkers, {0, 0});
    try
    {
        parallel_runs::for_each_run_rethrowing(Total,
                                               10,
                                               "test",
                                               [&](std::size_t begin, std::size_t end, unsigned worker)
                                               {
                                                   runs[worker] = {begin, end};
                                                   for (std::size_t i = begin; i < end; ++i)
                                                   {
                                                       if (i == 300 || i == 700)
                                                       {
                                                           throw std::runtime_error(std::to_string(i));
                                                       }
                                                       seen[i].fetch_add(1);
                                                   }
                                               });
        FAIL() << "nothing thrown again";
    }
    catch (std::runtime_error const& error)
    {
        EXPECT_STREQ("300", error.what());
    }
    for (auto const& [begin, end] : runs)
    {
        if (begin <= 300 && 300 < end)
        {
            continue; // ended at its throw
        }
        for (std::size_t i = begin; i < end; ++i)
        {
            if (i == 700)
            {
                break;
            }
            ASSERT_EQ(1, seen[i].load()) << "item " << i;
        }
    }
    EXPECT_NO_THROW(parallel_runs::for_each_run_rethrowing(Total, 10, "test", [](std::size_t, std::size_t, unsigned) {}));
}

// The first run is the calling thread's own, as the callers rely on for what only it may touch.
TEST(ParallelRuns, TheFirstRunIsTheCallersOwn)
{
    auto const caller = std::this_thread::get_id();
    std::thread::id first;
    parallel_runs::run_shares(4,
                              100,
                              "test",
                              [&](std::size_t, std::size_t, unsigned worker)
                              {
                                  if (worker == 0)
                                  {
                                      first = std::this_thread::get_id();
                                  }
                              });
    EXPECT_EQ(caller, first);
}

// Work that shares a list of its own among threads, from many callers at once, each of whose runs
// does so again: every call ends with its own sums (no call waits on a thread held by another).
TEST(ParallelRuns, NestedAndConcurrentCallsAllEnd)
{
    auto const sum_of = [](std::size_t total)
    {
        auto const values = parallel_runs::map_indices(total, 10, "inner", [](std::size_t i) { return i; });
        return std::accumulate(values.begin(), values.end(), std::size_t{0});
    };
    std::vector<std::size_t> results(6, 0);
    std::vector<std::jthread> callers;
    for (std::size_t c = 0; c < results.size(); ++c)
    {
        callers.emplace_back(
            [&, c]
            {
                for (int round = 0; round < 20; ++round)
                {
                    auto const sums = parallel_runs::map_indices(
                        8, 1, "outer", [&](std::size_t i) { return sum_of(100 + i + c); });
                    std::size_t total = 0;
                    for (std::size_t i = 0; i < sums.size(); ++i)
                    {
                        std::size_t const n = 100 + i + c;
                        EXPECT_EQ(n * (n - 1) / 2, sums[i]);
                        total += sums[i];
                    }
                    results[c] = total;
                }
            });
    }
    callers.clear();
    for (auto const total : results)
    {
        EXPECT_GT(total, 0U);
    }
}

} // namespace
