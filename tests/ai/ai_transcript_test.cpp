/*
 * Checks the registry of running transcript requests, which keeps a map of active requests and a
 * set of cancelled ids. Beginning a request adds it to the map and clears an old mark; cancelling
 * removes it and sets the mark, which the running work is expected to poll; finishing clears the
 * mark. The two stores can be marked broken separately, and the tests fix what still works then.
 */
#include "ai/ai_transcript.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fixed_clock.hpp"

namespace
{

using ai_transcript::AiTranscriptRuntime;
using ai_transcript::AiTranscriptRuntimeActivity;
using ai_transcript::RuntimeLock;

// Sorted so that comparisons do not depend on the order in which the registry lists its entries.
std::vector<std::string> active_ids(AiTranscriptRuntime const& runtime)
{
    std::vector<std::string> ids;
    for (auto const& activity : runtime.active_activities())
    {
        ids.push_back(activity.request_id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(AiTranscriptRuntime, CancelAllMarksEveryActiveRequestAndEmptiesTheActiveSet)
{
    AiTranscriptRuntime runtime;
    EXPECT_EQ(0U, runtime.cancel_all());
    // The result says whether the request was active; the mark is set either way, as the loop
    // below confirms for this id.
    EXPECT_FALSE(runtime.cancel("idle")); // a mark for a request that never ran
    runtime.begin("a", "AI 纠错");
    runtime.begin("b", "AI 改写");
    runtime.begin("c", "AI 摘要");
    AiTranscriptRuntime const handle = runtime; // a copy shares the registry
    EXPECT_EQ(3U, handle.active_activities().size());

    EXPECT_EQ(3U, runtime.cancel_all());
    EXPECT_EQ(std::vector<std::string>{}, active_ids(handle));
    for (auto const* id : {"a", "b", "c", "idle"})
    {
        SCOPED_TRACE(id);
        EXPECT_TRUE(handle.is_cancelled(id));
    }
    EXPECT_EQ(0U, runtime.cancel_all());
}

TEST(AiTranscriptRuntime, BeginAndFinishClearTheMarkAndBeginReplacesTheActivity)
{
    test_support::FixedClock clock(1'700'000'000);
    AiTranscriptRuntime runtime(clock);
    EXPECT_FALSE(runtime.cancel("r"));
    EXPECT_TRUE(runtime.is_cancelled("r"));
    runtime.begin("r", "AI 纠错");
    EXPECT_FALSE(runtime.is_cancelled("r"));
    clock.advance(5);
    // A second begin under the same id replaces label and start time, 1,700,000,000 + 5, and does
    // not add an entry.
    runtime.begin("r", "AI 改写");
    EXPECT_EQ(std::optional<AiTranscriptRuntimeActivity>(
                  AiTranscriptRuntimeActivity{"r", "AI 改写", "正在生成 AI 文稿", "1700000005"}),
              runtime.active_activity("r"));
    EXPECT_EQ(1U, runtime.active_activities().size());

    EXPECT_TRUE(runtime.cancel("r"));
    EXPECT_TRUE(runtime.is_cancelled("r"));
    EXPECT_EQ(std::nullopt, runtime.active_activity("r"));
    // Cancelling already removed the activity, so finishing has just the mark left to clear;
    // otherwise a reused id would look cancelled.
    runtime.finish("r");
    EXPECT_FALSE(runtime.is_cancelled("r"));
}

TEST(AiTranscriptRuntime, BrokenActiveMapCancelsNothingButStillMarksSingleCancels)
{
    AiTranscriptRuntime runtime;
    runtime.begin("a", "AI 纠错");
    runtime.mark_broken(RuntimeLock::Active);
    // The ids to mark come from the active map, so when it cannot be read nothing is marked. A
    // single cancel is given its id and can still set the mark.
    EXPECT_EQ(0U, runtime.cancel_all());
    EXPECT_FALSE(runtime.is_cancelled("a"));
    EXPECT_FALSE(runtime.cancel("a"));
    EXPECT_TRUE(runtime.is_cancelled("a"));
    EXPECT_EQ(std::nullopt, runtime.active_activity("a"));
    EXPECT_TRUE(runtime.active_activities().empty());
    runtime.begin("b", "AI 改写");
    EXPECT_FALSE(runtime.is_cancelled("b"));
}

TEST(AiTranscriptRuntime, BrokenCancelledSetStopsEveryRequestAtItsNextCheck)
{
    AiTranscriptRuntime runtime;
    runtime.begin("a", "AI 纠错");
    runtime.mark_broken(RuntimeLock::Cancelled);
    // An unreadable set answers yes for any id, so work stops rather than running on without a way
    // to cancel it.
    EXPECT_TRUE(runtime.is_cancelled("a"));
    EXPECT_TRUE(runtime.is_cancelled("never-begun"));
    EXPECT_EQ(1U, runtime.cancel_all()); // the active map still empties
    EXPECT_TRUE(runtime.active_activities().empty());
}

} // namespace
