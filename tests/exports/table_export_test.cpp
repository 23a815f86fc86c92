/*
 * Checks the text helpers behind the table export: redacting links, escaping and flattening text,
 * and turning download times into local time. Each test feeds fixed inputs and compares exact
 * strings; the time test also changes the process's time zone and puts it back at the end.
 */
#include "exports/table_export.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace
{

TEST(TableExportTest, LinkRedaction)
{
    struct Row
    {
        std::string input;
        std::string expected;
    };
    // Parameter names match whole and in any case, so tokens is left alone. Redacting re-encodes
    // the query, which turns %20 into +.
    std::vector<Row> const rows = {
        {"https://v.example/p?a=1&Access-Token=abc&b=2%203", "https://v.example/p?a=1&Access-Token=%5BREDACTED%5D&b=2+3"},
        {"https://v.example/p?a=1&tokens=x", "https://v.example/p?a=1&tokens=x"},
        {"http://v.example/p?SIGN=1", "http://v.example/p?SIGN=%5BREDACTED%5D"},
        {"ftp://v.example/p?token=1", "ftp://v.example/p?token=1"},
        {"plain text token=1", "plain text token=1"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.expected, table_export::redact_link(row.input));
    }
}

TEST(TableExportTest, TextHelpers)
{
    EXPECT_EQ("&lt;b&gt;x&amp;&quot;&#39;<br/>y<br/>z", table_export::escape_html("<b>x&\"'\r\ny\nz"));
    EXPECT_EQ("ab cd ef", table_export::single_line_text("  ab\u3000cd \n ef\n"));
    // Counts characters, not bytes: four remain after the space and line break.
    EXPECT_EQ(4u, table_export::non_white_space_count("文稿 内容\n"));
    EXPECT_EQ("-5", table_export::number_text(-5));
    EXPECT_EQ("", table_export::number_text(std::nullopt));
    // Must stop here on a mismatch, since back() on an empty list is undefined.
    ASSERT_EQ(31u, table_export::columns().size());
    EXPECT_EQ("custom8", table_export::columns().back().key);
}

TEST(TableExportTest, DownloadTimeForms)
{
    // The local zone is fixed for the test: UTC+8 without daylight saving.
    char const* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv.
    std::string const saved = old ? old : "";
    // POSIX reverses the sign: CST-8 is eight hours ahead of UTC.
    setenv("TZ", "CST-8", 1);
    tzset();
    struct Row
    {
        std::string input;
        std::string expected;
    };
    // 1700000000 is 22:13:20 UTC, so 06:13:20 the next day here. Half seconds are dropped;
    // unparsable or overflowing input comes back unchanged.
    std::vector<Row> const rows = {
        {"1700000000", "2023-11-15 06:13:20"},
        {" +1700000000 ", "2023-11-15 06:13:20"},
        {"2023-11-14T22:13:20Z", "2023-11-15 06:13:20"},
        {"2023-11-14T23:13:20.5+01:00", "2023-11-15 06:13:20"},
        {"昨天", "昨天"},
        {"-", "-"},
        {"99999999999999999999999", "99999999999999999999999"},
        {"  ", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.expected, table_export::format_download_time(row.input));
    }
    // Only tested for null, so an unset variable is not restored as an empty one.
    if (old)
    {
        setenv("TZ", saved.c_str(), 1);
    }
    else
    {
        unsetenv("TZ");
    }
    tzset();
}

} // namespace
