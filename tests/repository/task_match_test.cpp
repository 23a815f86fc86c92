#include "repository/task_match.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace match = repository::task_match;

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
}
