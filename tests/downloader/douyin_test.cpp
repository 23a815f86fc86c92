#include "downloader/douyin.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

struct Row
{
    std::string input;
    std::string expected;
};

TEST(Douyin, UnescapesBasicEntities)
{
    std::vector<Row> const rows = {
        {"a &amp;lt; b", "a < b"},
        {"&#x2f;", "&#x2f;"},
        {"&#x2F;", "/"},
        {"&amp;quot;", "&quot;"},
        {"&quot;x&quot; &gt; &lt;", "\"x\" > <"},
        {"&nbsp;&apos;", "&nbsp;&apos;"},
        {"", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.expected, downloader::douyin::html_unescape_basic(row.input));
    }
}

TEST(Douyin, DecodesPercentEscapesLossily)
{
    std::vector<Row> const rows = {
        {"100%", "100%"},
        {"%中", "%中"},
        {"%zz", "%zz"},
        {"%E4%B8%AD", "中"},
        {"%C3", "\xEF\xBF\xBD"},
        {"a+b%20c", "a+b c"},
        {"%2", "%2"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.expected, downloader::douyin::percent_decode_lossy(row.input));
    }
}

TEST(Douyin, NormalisesEscapedText)
{
    std::vector<Row> const rows = {
        {"https:\\/\\/www.douyin.com\\u002Fvideo\\/123?a=1\\u0026b=2",
         "https://www.douyin.com/video/123?a=1&b=2"},
        {"\\u002f stays", "\\u002f stays"},
        {"https%3A%2F%2Fa.com%2Fx", "https://a.com/x"},
        {"%26amp%3B", "&"},
        {"&amp;", "&"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.expected, downloader::douyin::normalize_escaped_text(row.input));
    }
}

} // namespace
