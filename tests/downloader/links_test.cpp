/*
 * Checks the text side of link handling with tables of inputs and expected results, without any
 * library state. A link goes from share text through extraction and cleaning to its canonical
 * form, which is also what comparison builds on. Extraction is lenient and may return something
 * that is no usable address; the canonical step is the one that refuses it. Truncation and
 * replacement work on whole texts, and the last test runs extraction, platform and canonical rules
 * over a shared JSON fixture.
 */
#include "downloader/links.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "downloader/platform.hpp"
#include "support/build_paths.hpp"

namespace
{

using downloader::links::canonical_download_link;
using downloader::links::extract_video_links;

struct ExtractRow
{
    std::string name;
    std::string text;
    // The order matters: links are expected as they appear in the text.
    std::vector<std::string> expected;
};

TEST(Links, ExtractsLinksFromShareText)
{
    std::vector<ExtractRow> const rows = {
        {"full-width comma ends the link",
         "7.43 复制打开抖音，看看【小猫的作品】 https://v.douyin.com/iRNBho6u/，好看",
         {"https://v.douyin.com/iRNBho6u/"}},
        {"Chinese character ends the link", "看这个https://b23.tv/abc12视频", {"https://b23.tv/abc12"}},
        {"ideographic full stop ends the link", "链接：https://a.com/x。", {"https://a.com/x"}},
        {"markdown link loses its closing parenthesis", "[标题](https://a.com/x)", {"https://a.com/x"}},
        {"parentheses around the link", "(https://a.com/x)", {"https://a.com/x"}},
        {"angle brackets around the link", "<https://a.com/x>", {"https://a.com/x"}},
        {"mix of trailing characters", "see https://a.com/x?y=1).,;:!?]} now", {"https://a.com/x?y=1"}},
        {"quotes around the link", "'https://a.com/x'", {"https://a.com/x"}},
        {"same link twice", "https://a.com/x and https://a.com/x", {"https://a.com/x"}},
        {"links differing in case",
         "https://a.com/X https://A.com/X",
         {"https://a.com/X", "https://A.com/X"}},
        {"http before https is skipped",
         "http://a.com/1 then https://b.com/2 then http://c.com/3",
         {"https://b.com/2", "http://c.com/3"}},
        {"only http links", "http://a.com/1 http://b.com/2", {"http://a.com/1", "http://b.com/2"}},
        {"bare https prefix at the end", "打开 https://", {"https://"}},
        {"bare http prefix", "http://", {"http://"}},
        {"backslash and braces end the run",
         "https://a.com/x\\y https://b.com/{z}",
         {"https://a.com/x", "https://b.com/"}},
        {"no links", "没有链接的文字", {}},
        {"empty text", "", {}},
        {"upper-case scheme is not found", "HTTPS://A.COM/x", {}},
        {"link inside a word", "xhttps://a.com/y", {"https://a.com/y"}},
        {"nested link stays in the outer one",
         "https://a.com/?u=https://b.com/x",
         {"https://a.com/?u=https://b.com/x"}},
        {"several lines",
         "line1 https://a.com/1\r\nline2 https://a.com/2\n",
         {"https://a.com/1", "https://a.com/2"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, extract_video_links(row.text));
    }
}

// Unlike extract_video_links, this search starts at the first link of either scheme, so an http
// link in front of an https one is not passed over.
TEST(Links, MaskingFindsEveryLinkInOrder)
{
    // The https address in the query of the second row must not become a link of its own: the run
    // began at the outer http and goes on to the space.
    std::vector<ExtractRow> const rows = {
        {"http before https is found too",
         "http://a.com/1?sign=s then https://b.com/2 then http://c.com/3",
         {"http://a.com/1?sign=s", "https://b.com/2", "http://c.com/3"}},
        {"http link holding an https link stays whole",
         "http://a.com/?u=https://b.com/x",
         {"http://a.com/?u=https://b.com/x"}},
        {"same cleaning and repeats as for share text",
         "(http://a.com/x), http://a.com/x https://",
         {"http://a.com/x", "https://"}},
        {"no links", "没有链接的文字", {}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, downloader::links::extract_every_link(row.text));
    }
}

TEST(Links, CleansCandidates)
{
    struct Row
    {
        std::string input;
        std::string expected;
    };
    // Both ends are stripped until no listed character is left, in whatever order they come, as
    // with the quote after the parenthesis. Wide and no-break spaces count as blanks. Brackets are
    // not paired up, so "(x)" at the end of a path loses its closing parenthesis and becomes "(x".
    std::vector<Row> const rows = {
        {"  https://a.com/x  ", "https://a.com/x"},
        {"\u3000https://a.com/x\u00a0", "https://a.com/x"},
        {"(<[\"https://a.com/x\"]>)", "https://a.com/x"},
        {"https://a.com/x?!),.:;?]}", "https://a.com/x"},
        {"https://a.com/x)\"", "https://a.com/x"},
        {"https://a.com/(x)", "https://a.com/(x"},
        {"", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.expected, downloader::links::clean_extracted_url(row.input));
    }
}

TEST(Links, MakesCanonicalLinks)
{
    struct Row
    {
        std::string input;
        std::string expected; // empty: refused
    };
    // Only the scheme and host lose their case; path and query keep theirs. A port is dropped only
    // when it is the default of its own scheme, so 80 stays on https. An empty path becomes "/", a
    // host outside ASCII becomes punycode, and the path is percent-encoded from its UTF-8 bytes.
    // Port 99999 is above the limit of 65535 and is refused.
    std::vector<Row> const rows = {
        {"https://A.Example.COM/Path?Q=1#frag", "https://a.example.com/Path?Q=1"},
        {"https://a.com:443/x", "https://a.com/x"},
        {"http://a.com:80/x", "http://a.com/x"},
        {"https://a.com:80/x", "https://a.com:80/x"},
        {"http://a.com:8080/x", "http://a.com:8080/x"},
        {"https://a.com", "https://a.com/"},
        {"https://a.com?x=1", "https://a.com/?x=1"},
        {"  (https://a.com/x),  ", "https://a.com/x"},
        {"https://例子.测试/视频", "https://xn--fsqu00a.xn--0zwm56d/%E8%A7%86%E9%A2%91"},
        {"https://", ""},
        {"http://", ""},
        {"ftp://a.com/x", ""},
        {"file:///tmp/x", ""},
        {"a.com/x", ""},
        {"mailto:a@b.com", ""},
        {"https://a.com:99999/", ""},
        {"", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        auto const result = canonical_download_link(row.input);
        if (row.expected.empty())
        {
            ASSERT_FALSE(result.has_value());
            // All refusals share one message and kind, whether the scheme, the host or the port
            // was wrong.
            EXPECT_EQ("链接格式无效，请使用完整的 http/https 地址", result.error().message);
            EXPECT_EQ(ErrorKind::Invalid, result.error().kind);
        }
        else
        {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(row.expected, *result);
        }
    }
}

TEST(Links, ExtractedBarePrefixIsRefusedByTheCanonicalStep)
{
    auto const links = extract_video_links("分享 https://");
    // The size must be checked first, because the next line reads links[0].
    ASSERT_EQ(1U, links.size());
    EXPECT_FALSE(canonical_download_link(links[0]).has_value());
}

TEST(Links, ComparesLinks)
{
    struct Row
    {
        std::string a;
        std::string b;
        bool expected;
    };
    std::vector<Row> const rows = {
        {"https://A.com:443/x#f", "https://a.com/x", true},
        {"https://a.com/X", "https://a.com/x", false},
        {"https://a.com", "https://a.com/", true},
        {"http://a.com/x", "https://a.com/x", false},
        {"  share code ABC ", "SHARE CODE abc", true},
        {"share code ÄB", "share code äb", false},
        {"https://a.com/x", "  HTTPS://A.COM/x  ", true},
        {"https://", "HTTPS://", true},
        {"not a link", "https://a.com/", false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.a + " | " + row.b);
        EXPECT_EQ(row.expected, downloader::links::download_links_equal(row.a, row.b));
        // The order of the arguments must not change the answer.
        EXPECT_EQ(row.expected, downloader::links::download_links_equal(row.b, row.a));
    }
}

TEST(Links, TruncatesByCharacters)
{
    struct Row
    {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The limit counts code points, not bytes: three Chinese characters are nine bytes and two
    // emoji are eight. An invalid byte such as 0xFF counts as one character and is copied
    // unchanged. That literal is split in two because "\xffbc" would be read as a single hex
    // escape.
    std::vector<Row> const rows = {
        {"abc", 3, "abc"},
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"视频下载与文稿", 7, "视频下载与文稿"},
        {"视频下载与文稿", 3, "视频下"},
        {"a视b频c", 4, "a视b频"},
        {"😀😀😀", 2, "😀😀"},
        {"abc", 0, ""},
        {"", 4, ""},
        {"a\xff"
         "bc",
         2,
         "a\xff"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text + " / " + std::to_string(row.max));
        EXPECT_EQ(row.expected, downloader::links::truncate_text(row.text, row.max));
    }
}

// The text is walked once from the left. At each place the longest matching link wins, and the
// search goes on behind it, so inserted text is not looked at again.
TEST(Links, ReplacesEachLinkAtItsOwnPlace)
{
    using downloader::links::LinkReplacement;
    struct Row
    {
        std::string name;
        std::string text;
        std::vector<LinkReplacement> replacements;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {"prefix link does not cut into the longer one",
         "https://a.com and https://a.com?sign=abc",
         {{"https://a.com", "[A]"}, {"https://a.com?sign=abc", "[B]"}},
         "[A] and [B]"},
        {"longer link listed first gives the same answer",
         "https://a.com?sign=abc https://a.com",
         {{"https://a.com?sign=abc", "[B]"}, {"https://a.com", "[A]"}},
         "[B] [A]"},
        {"a replacement is not searched again",
         "https://a.com/x",
         {{"https://a.com/x", "https://a.com/"}, {"https://a.com/", "WRONG"}},
         "https://a.com/"},
        {"every occurrence", "x https://a.com y https://a.com z", {{"https://a.com", "L"}}, "x L y L z"},
        {"no links given", "https://a.com", {}, "https://a.com"},
        {"suffix of one link starts another",
         "http://ahttp://b",
         {{"http://ahttp://b", "[AB]"}, {"http://b", "[B]"}},
         "[AB]"},
        {"overlap resolved from the left", "http://a.b", {{"http://a", "[1]"}, {"a.b", "[2]"}}, "[1].b"},
        {"text around stays byte for byte",
         "前\r\nhttps://a.com\t后",
         {{"https://a.com", "L"}},
         "前\r\nL\t后"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, downloader::links::replace_links(row.text, row.replacements));
    }
}

// The main window's clipboard watch mirrors finding links, telling their platform and their canonical
// form; both sides read this one table, so the watch takes exactly the links the add command will.
TEST(Links, ClipboardWatchTableHoldsForTheBackEnd)
{
    std::ifstream in(test_support::fixtures_dir() + "/clipboard_link_cases.json", std::ios::binary);
    // With exceptions off, a missing or broken fixture gives a discarded value, which the next
    // line reports as a failure.
    auto const cases = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(cases.is_discarded());
    // An empty table would let the loop pass without checking anything; the other two tables are
    // guarded the same way.
    ASSERT_FALSE(cases.at("extract").empty());
    for (auto const& row : cases.at("extract"))
    {
        SCOPED_TRACE(row.at("name").get<std::string>());
        EXPECT_EQ(row.at("links").get<std::vector<std::string>>(),
                  extract_video_links(row.at("text").get<std::string>()));
    }
    ASSERT_FALSE(cases.at("platforms").empty());
    for (auto const& row : cases.at("platforms"))
    {
        auto const link = row.at("link").get<std::string>();
        SCOPED_TRACE(link);
        EXPECT_EQ(row.at("platform").get<std::string>(), downloader::platform::infer_platform(link));
    }
    ASSERT_FALSE(cases.at("canonical").empty());
    for (auto const& row : cases.at("canonical"))
    {
        auto const link = row.at("link").get<std::string>();
        SCOPED_TRACE(link);
        auto const canonical = canonical_download_link(link);
        // A null in the table means that the link must be refused.
        if (row.at("canonical").is_null())
        {
            // The value is read only when this check fails, and in that case there is one.
            EXPECT_FALSE(canonical.has_value()) << canonical.value();
        }
        else
        {
            ASSERT_TRUE(canonical.has_value()) << canonical.error().message;
            EXPECT_EQ(row.at("canonical").get<std::string>(), canonical.value());
        }
    }
}

} // namespace
