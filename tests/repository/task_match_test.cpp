/*
 * Pins down which download tasks belong to which video record, using hand-written tables and
 * generated data. The pairwise functions are the reference. `TaskIndex`, filled once with tasks
 * and then asked per video, and `VideoMatch`, built once for a record and then asked per task,
 * must give the same answers as those functions. The index is checked for order and duplicates
 * too, because its results are compared as whole lists of task positions.
 */
#include "repository/task_match.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.hpp"

namespace match = repository::task_match;

// Each row leaves most fields empty so that one rule decides it. The first row is the exception:
// its path, sequence number and date all agree with the video, yet the UUID of another record in
// the naming field must still give false.
TEST(TaskMatch, RulesInOrder)
{
    std::string const record_id = "0b6c1a52-7d1e-4f4a-9c1e-000000000001";
    std::string const other_id = "0b6c1a52-7d1e-4f4a-9c1e-000000000002";
    match::VideoFacts const video{
        record_id, "/lib/a.mp4", "https://v.douyin.com/x", std::nullopt, std::nullopt, 7, "20250101"};
    struct Row
    {
        std::string name;
        match::TaskFacts task;
        bool expected;
    };
    // A task's path may carry blanks around it and a slash at the end, and a link a slash at the
    // end, and still match. Letter case in a path counts, so "/LIB/a.mp4" is another file.
    std::vector<Row> const rows = {
        {"named other record wins over same path", {other_id, "t1", "/lib/a.mp4", "", 7, "20250101"}, false},
        {"named record", {record_id, "t1", std::nullopt, "", 0, ""}, true},
        {"named text not a UUID falls through to path", {"abc", "t1", " /lib/a.mp4/ ", "", 0, ""}, true},
        {"same id", {std::nullopt, record_id, std::nullopt, "", 0, ""}, true},
        {"path differs in case", {std::nullopt, "t1", "/LIB/a.mp4", "", 0, ""}, false},
        {"same source link", {std::nullopt, "t1", std::nullopt, "https://v.douyin.com/x/", 0, ""}, true},
        {"sequence number and date", {std::nullopt, "t1", std::nullopt, "", 7, "20250101"}, true},
        {"same number, other date", {std::nullopt, "t1", std::nullopt, "", 7, "20250102"}, false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, match::task_matches_video_for_cover(row.task, video));
    }
    // A record that never received a number is not any task's that never received one either.
    for (std::string const date : {"", "20250101"})
    {
        SCOPED_TRACE("number 0, date \"" + date + "\"");
        match::VideoFacts unnumbered = video;
        unnumbered.sequence_number = 0;
        unnumbered.sequence_date = date;
        // Number and date are equal on both sides here, so a plain comparison of the pair would
        // match. Only the rule that 0 means "no number" keeps them apart, also when both have a
        // real date.
        match::TaskFacts const task{std::nullopt, "t1", std::nullopt, "", 0, date};
        EXPECT_FALSE(match::task_matches_video_for_cover(task, unnumbered));
        // The index is asked separately because it must apply the same exclusion to number 0 by
        // itself.
        match::TaskIndex index;
        index.add(task);
        EXPECT_TRUE(index.matches(unnumbered).empty());
    }
}

TEST(TaskMatch, IndexGivesExactlyThePairwiseAnswer)
{
    // Every kind of key, colliding across tasks and videos, including ids that are not UUIDs, UUIDs in
    // another letter case, blank paths and links, and named records that must decide alone.
    std::vector<std::string> const ids = {"0b6c1a52-7d1e-4f4a-9c1e-000000000001",
                                          "0B6C1A52-7D1E-4F4A-9C1E-000000000001",
                                          "0b6c1a52-7d1e-4f4a-9c1e-000000000002",
                                          "legacy-1",
                                          ""};
    std::vector<std::optional<std::string>> const paths = {std::nullopt, "", "/lib/a.mp4", " /lib/a.mp4/ ", "/lib/b.mp4"};
    std::vector<std::string> const links = {"", "https://v.douyin.com/x", "https://v.douyin.com/x/", "https://b.example"};
    std::vector<match::TaskFacts> tasks;
    std::vector<match::VideoFacts> videos;
    for (std::size_t i = 0; i < 60; ++i)
    {
        std::optional<std::string> named;
        // Every fourth task names a record: i / 4 runs from 0 to 14, so each of the five ids is
        // named three times, including the two that are not UUIDs.
        if (i % 4 == 0)
        {
            named = ids[(i / 4) % ids.size()];
        }
        // Tasks use the numbers 0 to 2 and videos 0 to 3, and "20250101" is the only date both
        // sides have. The number-and-date rule can therefore match only for numbers 1 and 2 on
        // that date, while other pairs share a number but not a date.
        tasks.push_back({named,
                         ids[(i + 1) % ids.size()],
                         paths[i % paths.size()],
                         links[(i / 2) % links.size()],
                         static_cast<std::uint32_t>(i % 3),
                         i % 2 == 0 ? "20250101" : "20250102"});
        videos.push_back({ids[(i * 7) % ids.size()],
                          paths[(i / 3) % paths.size()],
                          i % 5 == 0 ? std::optional<std::string>() : links[i % links.size()],
                          links[(i + 2) % links.size()],
                          i % 3 == 0 ? std::optional<std::string>() : links[(i + 1) % links.size()],
                          static_cast<std::uint32_t>((i + 1) % 4),
                          i % 3 == 0 ? "20250101" : "20250103"});
    }
    // Every task, and the named ones alone (the other indexes then hold nothing and are not asked).
    std::vector<match::TaskFacts> named;
    // The optional itself serves as the condition, so a task that names the empty string is copied
    // as well.
    std::copy_if(tasks.begin(), tasks.end(), std::back_inserter(named), [](auto const& task) { return task.task_video_id; });
    for (auto const* indexed : {&tasks, &named})
    {
        SCOPED_TRACE(indexed->size());
        match::TaskIndex index;
        for (auto const& task : *indexed)
        {
            index.add(task);
        }
        std::size_t pairs = 0;
        for (std::size_t v = 0; v < videos.size(); ++v)
        {
            SCOPED_TRACE(v);
            // Positions are collected in ascending order, so the index must answer in the order of
            // the `add` calls and give a task once even when several of its keys hit.
            std::vector<std::size_t> expected;
            for (std::size_t t = 0; t < indexed->size(); ++t)
            {
                if (match::task_matches_video_for_cover((*indexed)[t], videos[v]))
                {
                    expected.push_back(t);
                }
            }
            pairs += expected.size();
            EXPECT_EQ(expected, index.matches(videos[v]));
            // A stored record of the same facts (its id a UUID) is answered in place alike.
            if (auto const id = uuid::parse(videos[v].id))
            {
                state::VideoItem record;
                record.id = *id;
                record.downloaded_video_path = videos[v].downloaded_video_path;
                record.source_link = videos[v].source_link;
                record.share_link = videos[v].share_link;
                record.link = videos[v].link;
                record.sequence_number = videos[v].sequence_number;
                record.sequence_date = videos[v].sequence_date;
                EXPECT_EQ(expected, index.matches(record));
            }
        }
        // Without this check the test would also pass if both sides answered with nothing for
        // every video.
        EXPECT_LT(0u, pairs) << "the fixture must hold matches";
    }
}

// One record's matcher asked about many entries in turn, as an edit carries its transcript to them:
// each entry gets the answer it gets alone, whichever texts the entries before it made the matcher
// keep (each of the record's links, its file name, its description).
TEST(TaskMatch, OneRecordAgainstManyEntriesAnswersEachAsAlone)
{
    // The share link stays unset, and the plain link ends in a slash that its row leaves out,
    // while the source link has it the other way round.
    state::VideoItem video;
    video.source_link = "https://a.test/source";
    video.link = "https://a.test/plain/";
    video.file_name = "片段.mp4";
    video.author_nickname = "作者";
    video.publish_text = "文案";
    video.platform = "抖音";
    struct Row
    {
        std::string what;
        std::string link;
        std::optional<std::string> path;
        std::optional<std::string> author;
        std::optional<std::string> caption;
        std::optional<std::string> platform;
        bool matches;
    };
    // One piece of evidence is enough: the last row has a wrong link and a wrong file name but
    // still matches on author, caption and platform. Those three count only together, so the
    // platform alone, or a different author or platform, gives false.
    std::vector<Row> const rows = {
        {"the plain link, after the absent share link", "https://a.test/plain", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
        {"another link", "https://a.test/other", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {"the source link", "https://a.test/source/", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
        {"the file name", "", "/别处/片段.mp4", std::nullopt, std::nullopt, std::nullopt, true},
        {"another file name", "", "/别处/其他.mp4", std::nullopt, std::nullopt, std::nullopt, false},
        {"the platform alone", "", std::nullopt, std::nullopt, std::nullopt, "抖音", false},
        {"the description", "", std::nullopt, "作者", "文案", "抖音", true},
        {"another author", "", std::nullopt, "别人", "文案", "抖音", false},
        {"another platform", "", std::nullopt, "作者", "文案", "快手", false},
        {"the description again", "https://a.test/other", "/别处/其他.mp4", "作者", "文案", "抖音", true},
    };
    // Reversing the order changes which row first makes the matcher prepare each text. With ten
    // rows, the reversed pass starts at row 9, the description, instead of the plain link.
    for (bool const reversed : {false, true})
    {
        // One matcher serves a whole pass and is built anew for the next, so nothing kept in the
        // first pass can help the second.
        match::VideoMatch const matcher(video);
        for (std::size_t k = 0; k < rows.size(); ++k)
        {
            auto const& row = rows[reversed ? rows.size() - 1 - k : k];
            SCOPED_TRACE(row.what + (reversed ? " (reversed)" : ""));
            state::DownloadTaskSnapshot task;
            task.link = row.link;
            task.downloaded_video_path = row.path;
            task.author_nickname = row.author;
            task.publish_text = row.caption;
            task.source_platform = row.platform;
            EXPECT_EQ(row.matches, matcher.matches(task));
            // The one-off function has no earlier entries behind it and so gives the answer the
            // shared matcher must repeat.
            EXPECT_EQ(row.matches, match::task_matches_video(task, video));
        }
    }
}
