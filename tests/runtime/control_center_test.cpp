#include "runtime/control_center.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{

TEST(ControlCenter, DurationTextToSeconds)
{
    struct Row
    {
        std::string text;
        std::optional<std::int64_t> expected;
    };
    Row const rows[] = {
        {"90", 90},
        {"0", std::nullopt},
        {"00", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1:30", 90},
        {"03:25", 205},
        {"01:02:03", 3723},
        {"1:2:3:4", std::nullopt},
        {"1:", std::nullopt},
        {"0:00", 0},
        {"1:xx:30", 90},
        {" 1:30 ", 90},
        {"1: 30", std::nullopt},
        {"1:-5", 55},
        {"1:75", 135},
        {"+1:+5", 65},
        {"2分30秒", 150},
        {"1时2分3秒", 3723},
        {"1h2m3s", 3723},
        {"1H2M3S", 3723},
        {"1分钟30秒", 90},
        {"1小时", std::nullopt},
        {"3 分", std::nullopt},
        {"1.5", 5},
        {"-5", 5},
        {"12ab", std::nullopt},
        {"ab12", 12},
        {"99999999999999999999", std::nullopt},
        {"99999999999999999999秒 5", std::nullopt},
        {"99999999999999999999:1:30", 90},
        {"1：30", 30},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, control_center::duration_text_to_seconds(row.text));
    }
}

} // namespace
