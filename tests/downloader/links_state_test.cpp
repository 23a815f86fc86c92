// The link rules that look at the library state: duplicates, daily numbers, existing links and the
// creator-homepage link.

#include <gtest/gtest.h>

#include "downloader/links.hpp"
#include "state/app_state.hpp"
#include "state/task_record.hpp"

namespace
{

using downloader::links::ActiveDuplicateMessage;
using downloader::links::RepeatDownloadMessage;

// Builds a task from the fields the link rules here depend on and leaves the rest at their
// defaults. A deleted task keeps its state_raw and only gains a deleted_at value, so one row can
// hold a task that is both queued and deleted.
state::DownloadTaskSnapshot task(std::string link, std::string_view state_raw, bool deleted = false)
{
    state::DownloadTaskSnapshot t;
    t.link = std::move(link);
    t.state_raw = std::string(state_raw);
    if (deleted)
    {
        t.deleted_at = "1700000000";
    }
    return t;
}

// A live task (queued, downloading or paused) refuses the link whatever the two switches say. A
// completed task or a library record refuses only while the prompt is on and the user has not
// confirmed, so either switch lifts that refusal.
TEST(LinkDuplicates, RefusesLiveTasksAndAsksBeforeRepeats)
{
    // The stored side has the canonical spelling and the request below has another, so a plain
    // string comparison would find no duplicate in any row.
    std::string const link = "https://www.douyin.com/video/123";
    struct Row
    {
        std::string name;
        state::TaskList tasks;
        std::optional<std::string> record_link; // sourceLink of one library record
        bool prompt_enabled;
        bool allow_duplicate;
        // Without a value the link may be enqueued.
        std::optional<std::string_view> refusal;
    };
    // The paused row has the prompt off and the repeat confirmed, yet still expects the live-task
    // message. Deletion counts differently by state: a deleted queued task no longer blocks, while
    // a deleted completed one still asks, because the file was downloaded once.
    std::vector<Row> const rows = {
        {"nothing known", {}, std::nullopt, true, false, std::nullopt},
        {"queued", {task(link, state::task_state::Queued)}, std::nullopt, true, false, ActiveDuplicateMessage},
        {"downloading, confirmed",
         {task(link, state::task_state::Downloading)},
         std::nullopt,
         true,
         true,
         ActiveDuplicateMessage},
        {"paused, other spelling of the same link",
         {task(link, state::task_state::Paused)},
         std::nullopt,
         false,
         true,
         ActiveDuplicateMessage},
        {"deleted task is not live", {task(link, state::task_state::Queued, true)}, std::nullopt, true, false, std::nullopt},
        {"completed, not confirmed", {task(link, state::task_state::Completed)}, std::nullopt, true, false, RepeatDownloadMessage},
        {"completed and deleted still counts",
         {task(link, state::task_state::Completed, true)},
         std::nullopt,
         true,
         false,
         RepeatDownloadMessage},
        {"completed, confirmed", {task(link, state::task_state::Completed)}, std::nullopt, true, true, std::nullopt},
        {"completed, prompt off", {task(link, state::task_state::Completed)}, std::nullopt, false, false, std::nullopt},
        {"library record", {}, link, true, false, RepeatDownloadMessage},
        {"library record, prompt off", {}, link, false, false, std::nullopt},
        {"failed task is neither", {task(link, state::task_state::Failed)}, std::nullopt, true, false, std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new state for each row keeps tasks and records of earlier rows from causing a refusal.
        state::AppState app;
        app.download_task_history = row.tasks;
        app.settings.repeat_link_prompt_enabled = row.prompt_enabled;
        if (row.record_link)
        {
            state::VideoItem video;
            video.source_link = row.record_link;
            app.videos.push_back(video);
        }
        // Case, a default port and a fragment do not make another link.
        auto const result =
            downloader::links::ensure_download_link_can_enqueue(app, "HTTPS://WWW.DOUYIN.COM:443/video/123#x", row.allow_duplicate);
        if (row.refusal)
        {
            // This must stop the row when the link was accepted, since the next line reads the
            // error.
            ASSERT_FALSE(result);
            EXPECT_EQ(*row.refusal, result.error().message);
        }
        else
        {
            EXPECT_TRUE(result) << result.error().message;
        }
    }
}

// The next number is one above the highest number stored for that day in the task history, the
// deleted history and the library, and the last one given out is 999.
TEST(LinkSequence, NextNumberOfTheDay)
{
    // Fills the three lists from pairs of date and number. The link is the same for all tasks, so
    // only the date and the number can change the answer.
    auto with = [](std::vector<std::pair<std::string, std::uint32_t>> tasks,
                   std::vector<std::pair<std::string, std::uint32_t>> deleted,
                   std::vector<std::pair<std::string, std::uint32_t>> videos) {
        state::AppState app;
        for (auto const& [date, n] : tasks)
        {
            auto t = task("https://a.example/", state::task_state::Completed);
            t.sequence_date = date;
            t.sequence_number = n;
            app.download_task_history.push_back(t);
        }
        for (auto const& [date, n] : deleted)
        {
            auto t = task("https://a.example/", state::task_state::Completed);
            t.sequence_date = date;
            t.sequence_number = n;
            // Being in this list is what makes the task a deleted one here; its deleted_at stays
            // unset. Its number must still count, or a new download could get a number that was
            // already used.
            app.deleted_task_history.push_back(t);
        }
        for (auto const& [date, n] : videos)
        {
            state::VideoItem v;
            v.sequence_date = date;
            v.sequence_number = n;
            app.videos.push_back(v);
        }
        return app;
    };
    struct Row
    {
        std::string name;
        state::AppState app;
        std::optional<std::uint32_t> expected;
    };
    // With 1, 2 and 7 stored the answer is 8, not the free 3. The date "2026121" is a prefix of
    // the asked day, so comparing by prefix would wrongly give 51. Adding one to 4294967295 in 32
    // bits gives 0, which would pass a check made only after the addition.
    std::vector<Row> const rows = {
        {"first of the day", with({}, {}, {}), 1U},
        {"gaps are not filled", with({{"20261217", 1}}, {{"20261217", 2}}, {{"20261217", 7}}), 8U},
        {"other days do not count", with({{"20261216", 40}}, {}, {{"2026121", 50}}), 1U},
        {"998 gives 999", with({{"20261217", 998}}, {}, {}), 999U},
        {"999 is the last", with({}, {}, {{"20261217", 999}}), std::nullopt},
        {"the largest stored number does not wrap", with({{"20261217", 4294967295U}}, {}, {}), std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const next = downloader::links::next_daily_download_sequence(row.app, "20261217");
        if (row.expected)
        {
            ASSERT_TRUE(next) << next.error().message;
            EXPECT_EQ(*row.expected, *next);
        }
        else
        {
            ASSERT_FALSE(next);
            EXPECT_EQ("20261217 当天序号已用尽（001-999）", next.error().message);
        }
    }
}

// These entries are lower-cased as whole strings and not made canonical, so the path loses its
// case as well. Callers that look a link up in this set must lower-case it first.
TEST(LinkSets, ExistingLinksAreLowerCasedAndCarryAwemeIds)
{
    state::AppState app;
    // The leading space survives into the expected set, which shows that task links are not
    // trimmed.
    app.download_task_history.push_back(task(" HTTPS://V.Douyin.com/AbC/", state::task_state::Completed));
    // This link is missing from the expected set: the deleted history does not count as existing.
    app.deleted_task_history.push_back(task("https://deleted.example/", state::task_state::Completed));
    state::VideoItem video;
    video.link = "https://Www.Douyin.com/video/1";
    video.share_link = "https://v.douyin.com/SHARE/";
    // Unlike the links, the id is trimmed before it gets its "aweme:" prefix.
    video.extra_fields["awemeId"] = "  7300000000000000001 ";
    app.videos.push_back(video);
    state::VideoItem blank_id;
    // An id of spaces only is skipped; otherwise the set would hold a bare "aweme:".
    blank_id.extra_fields["awemeId"] = "   ";
    blank_id.extra_fields["other"] = 5;
    app.videos.push_back(blank_id);
    state::VideoItem numeric_id;
    // Only a string id is taken, so a JSON number adds no entry.
    numeric_id.extra_fields["awemeId"] = 7300000000000000002ULL;
    app.videos.push_back(numeric_id);

    std::set<std::string> const expected = {" https://v.douyin.com/abc/", "https://www.douyin.com/video/1",
                                            "https://v.douyin.com/share/", "aweme:7300000000000000001"};
    EXPECT_EQ(expected, downloader::links::existing_task_and_video_links(app));
}

TEST(LinkSets, CreatorHomepageLinkPrefersHomepages)
{
    struct Row
    {
        std::string text;
        std::optional<std::string> expected;
    };
    // In the first row the video link comes first in the text, yet the homepage wins. Only a text
    // without a homepage falls back to a video link, and a text without links gives no value.
    std::vector<Row> const rows = {
        {"看看 https://www.douyin.com/video/1 和 https://www.douyin.com/user/MS4wLjABAAAA，",
         "https://www.douyin.com/user/MS4wLjABAAAA"},
        {"只有视频 https://www.douyin.com/video/1 。", "https://www.douyin.com/video/1"},
        {"没有链接", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, downloader::links::extract_creator_homepage_link(row.text));
    }
}

} // namespace
