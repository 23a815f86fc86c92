#pragma once

// The record prints a pass hands on, checked against the records as the pass left them.

#include <gtest/gtest.h>

#include <cstdint>

#include "json/record_fingerprint.hpp"
#include "repository/record_prints.hpp"
#include "state/app_state.hpp"

namespace test_support
{

// Known prints of every record and task of `state` under `seed`, as a save's first pass makes them.
[[nodiscard]] inline repository::RecordPrints fresh_prints(state::AppState const& state, std::uint64_t seed)
{
    repository::RecordPrints prints;
    prints.seed = seed;
    prints.known = true;
    for (auto const& video : state.videos)
    {
        prints.videos.push_back(json::fingerprint(video, seed));
    }
    for (auto const* list : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto const& task : *list)
        {
            prints.tasks.push_back(json::fingerprint(task, seed));
        }
    }
    return prints;
}

// The prints are known and each is the print of the record or task now at its place.
inline void expect_prints_current(state::AppState const& state, repository::RecordPrints const& prints)
{
    ASSERT_TRUE(prints.known);
    auto const fresh = fresh_prints(state, prints.seed);
    EXPECT_EQ(fresh.videos, prints.videos) << "record prints";
    EXPECT_EQ(fresh.tasks, prints.tasks) << "task prints";
}

} // namespace test_support
