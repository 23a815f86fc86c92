/*
 * Checks the conversion of stored HTML transcripts to Markdown and the choice between that result
 * and a plain-text fallback. The converted text is expected when the fallback is empty or has the
 * same visible text, and otherwise the fallback comes back unchanged. The remaining tests cover
 * tag and attribute parsing, very deep nesting and self-closing tags.
 */
#include "repository/legacy_transcript_html.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using legacy_transcript_html::legacy_transcript_html_to_markdown;

TEST(LegacyTranscriptHtml, ConvertsOrKeepsTheFallback)
{
    struct Row
    {
        std::string html;
        std::string fallback;
        std::string expected;
    };
    // White space does not count in the comparison: "第一\n\n第二" matches "第一第二", but one extra "!"
    // keeps the fallback. Unclosed tags are ended by the next block or the end of input. A
    // surrogate such as &#xD800; is no character, so it stays as written.
    std::vector<Row> const rows = {
        {" \n\t", "  ", "  "},
        {"", "原文", "原文"},
        {"<p>第一段\n<p>第二段", "", "第一段\n\n第二段"},
        {"<ul><li>一<li>二</ul>", "", "- 一\n- 二"},
        {"<b> </b>", "", ""},
        {"<b> </b>x", "x", "x"},
        {"<a href=\" https://a.example/x \">看这里</a>", "看这里", "[看这里](https://a.example/x)"},
        {"<a href=\"https://a.example/x\">看这里</a>", "看这里!", "看这里!"},
        {"<h2>标题</h2>正文", "标题 正文", "## 标题\n\n正文"},
        {"<h2>标题</h2>正文", "## 标题 正文", "## 标题 正文"},
        {"a<SCRIPT>alert(1)</ScRiPt>b", "", "ab"},
        {"a<style>p{}", "", "a"},
        {"&lt;b&gt; &amp; &AMP; &unknown; &#x1F600; &#xD800; &#+65;", "",
         "<b> & & &unknown; \xF0\x9F\x98\x80 &#xD800; A"},
        {"1 < 2", "", "1 < 2"},
        {"<blockquote>一\n二</blockquote>", "", "> 一\n> 二"},
        {"<code>x</code> <code>a\nb</code>", "", "`x`\n```\na\nb\n```"},
        {"<p>a</p><p></p><p></p><hr>b<br>c", "", "a\n\n---\nb\nc"},
        {"<i>x</i><em>y</em><s>z</s><del>w</del>", "", "*x**y*~~z~~~~w~~"},
        {"<img src=x.png>文字", "文字", "文字"},
        {"<p>第一</p><!-- 注释 --><p>第二</p>", "第一第二", "第一\n\n第二"},
        {"<h1>a<h2>b", "", "# a\n\n## b"},
        {"< >x<>y</>z", "", "xyz"},
        {"<=x &amp;>", "", "<=x &>"},
        {"<1abc>", "x", "x"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.html + " | " + row.fallback);
        EXPECT_EQ(row.expected, legacy_transcript_html_to_markdown(row.html, row.fallback));
    }
}

TEST(LegacyTranscriptHtml, ImagesAndLinksCountOnlyTheirText)
{
    // An image adds nothing to the compared text and a link only its label, so the left side
    // reduces to "链接正文".
    EXPECT_EQ("![x](y.png)[链接](z) 正文",
              legacy_transcript_html_to_markdown("![x](y.png)<a href=z>链接</a> 正文", "链接正文"));
}

TEST(LegacyTranscriptHtml, TagNamesAndAttributes)
{
    EXPECT_EQ("my-tag:x_1", legacy_transcript_html::tag_name(" \tMy-Tag:x_1 class=a"));
    EXPECT_EQ("", legacy_transcript_html::tag_name("=x"));
    // Attribute names ignore case, and entities are decoded even in an unquoted value.
    EXPECT_EQ("[a](q'r)", legacy_transcript_html_to_markdown("<a title='t' HREF=q&apos;r >a</a>", ""));
    // A later duplicate replaces the earlier one.
    EXPECT_EQ("[a](later)", legacy_transcript_html_to_markdown("<a href=first href='later'>a</a>", ""));
}

// None of the 300000 spans is closed, so a conversion that made one nested call per level could
// exhaust the stack.
TEST(LegacyTranscriptHtml, DeepNestingDoesNotOverflow)
{
    std::string html;
    for (int i = 0; i < 300000; ++i)
    {
        html += "<span>";
    }
    html += "深";
    EXPECT_EQ("深", legacy_transcript_html_to_markdown(html, "深"));
}

} // namespace

namespace
{

// A self-closing start tag is finished at once, so its text lands after it.
TEST(LegacyTranscriptHtml, SelfClosingTagHoldsNothing)
{
    // The slash ends the tag instead of joining the unquoted value, so the result is not
    // "[a](q/)". The empty link itself leaves no output.
    EXPECT_EQ("a", legacy_transcript_html_to_markdown("<a href=q/>a", ""));
}

} // namespace
