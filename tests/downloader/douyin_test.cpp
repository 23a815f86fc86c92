/*
 * Exercises the Douyin text and JSON helpers without a network, from the bottom up. First come the
 * decoders for entities, percent escapes and escaped slashes, then the cutting of JSON out of page
 * scripts, then the searches for a video item or media link, and last the turning of an item into
 * metadata. Most tests are tables of input and expected output. The searches are also compared
 * with a separate rule-based search on random trees and held to a visit count, which a shared walk
 * object records along with any stop request.
 */
#include "downloader/douyin.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "support/json_walks.hpp"

namespace
{

struct DouyinRow
{
    std::string input;
    std::string expected;
};

TEST(Douyin, UnescapesBasicEntities)
{
    // The rows fix the order of replacement: quot before amp, and amp before lt. An escaped
    // ampersand followed by lt; therefore ends as a plain less-than sign, while one followed by
    // quot; stops at the entity. The numeric slash is recognised with a capital F only, and nbsp
    // and apos are left alone.
    std::vector<DouyinRow> const rows = {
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
    // A percent sign without two hex digits after it stays as text, also at the very end. Bytes
    // are decoded first and checked as UTF-8 afterwards: three escapes join into one character,
    // but the lone lead byte C3 becomes U+FFFD, written here as EF BF BD. A plus sign is not a
    // space.
    std::vector<DouyinRow> const rows = {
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
    // Percent escapes are decoded before entities: the fourth row first becomes an escaped
    // ampersand and then a bare one. The unicode slash escape counts with a capital F only.
    std::vector<DouyinRow> const rows = {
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

namespace dy = downloader::douyin;
// The origin handed to the helpers that build profile and canonical links.
constexpr std::string_view Web = "https://www.douyin.com";

// For literals known to be valid: the result is unwrapped without a check.
json::Value parsed(std::string_view text)
{
    return json::parse(text).value();
}

TEST(DouyinPage, CutsBalancedObjectsAndAssignments)
{
    struct Case
    {
        std::string text;
        std::optional<std::string> expected;
    };
    // Braces inside strings must not count, and an escaped quote must not end the string. In the
    // second row the backslash itself is escaped, so the quote after it does close the string. An
    // object that never closes gives nothing, not a partial cut.
    std::vector<Case> const rows = {
        {R"({"a":"}{\"","b":{"c":1}} tail})", R"({"a":"}{\"","b":{"c":1}})"},
        {R"({"a":"\\"} rest)", R"({"a":"\\"})"},
        {R"({"open":{)", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto got = dy::extract_balanced_json_object(row.text);
        EXPECT_EQ(row.expected, got ? std::optional<std::string>(*got) : std::nullopt);
    }
    EXPECT_EQ(R"({"x":1})",
              dy::extract_json_after_assignment(R"(<script>window._SSR_DATA  =  {"x":1};</script>)",
                                                "window._SSR_DATA")
                  .value_or(""));
    // An assignment whose value is an array is not accepted; the cut must begin with an object.
    EXPECT_FALSE(dy::extract_json_after_assignment("window._SSR_DATA = [1]", "window._SSR_DATA"));
    // The id may stand in single quotes, and the whitespace and line break around the script text
    // are trimmed.
    EXPECT_EQ(R"({"y":2})",
              dy::extract_script_text_by_id(R"(<script id='RENDER_DATA' type="x"> {"y":2}
</script>)",
                                            "RENDER_DATA")
                  .value_or(""));
}

TEST(DouyinPage, ParsesEmbeddedJsonFromItsThreeForms)
{
    // The forms are plain JSON with trailing semicolons, JSON with HTML entities, and
    // percent-encoded JSON. A bare undefined fits none of them.
    EXPECT_EQ(parsed(R"({"a":1})"), dy::parse_embedded_json(" {\"a\":1};; ").value());
    EXPECT_EQ(parsed(R"({"a":"x"})"), dy::parse_embedded_json("{&quot;a&quot;:&quot;x&quot;}").value());
    EXPECT_EQ(parsed(R"({"a":1})"), dy::parse_embedded_json("%7B%22a%22%3A1%7D").value());
    EXPECT_FALSE(dy::parse_embedded_json("undefined"));
    // A page's blob nested beyond the reader's limit is refused, not walked.
    EXPECT_FALSE(dy::parse_embedded_json(std::string(200, '[') + std::string(200, ']')));
}

TEST(DouyinPage, FindsTheItemInAscendingKeyOrder)
{
    auto const value = parsed(
        R"({"b":{"aweme_id":"2","video":{}},"a":{"x":{"aweme_id":"1","video":null}}})");
    // The object under b comes first in the text, yet a is searched first, so id 1 is found. Its
    // null video also shows that the member has to exist but may hold anything.
    auto const* item = dy::find_douyin_aweme_item(value);
    ASSERT_NE(nullptr, item);
    EXPECT_EQ("1", item->at("aweme_id"));
    auto const listed = parsed(R"({"z":{"aweme_id":"9","video":1},"item_list":[{"aweme_id":"3","video":1}]})");
    EXPECT_EQ("3", dy::find_douyin_aweme_item(listed)->at("aweme_id"));
    EXPECT_EQ(nullptr, dy::find_douyin_aweme_item(parsed(R"({"aweme_id":"1"})")));
}

// Looks only at whether both members are present, to agree with the search under test, which
// accepts a null video.
bool is_aweme_item(json::Value const& object)
{
    return test_support::json_member(object, "aweme_id") != nullptr &&
           test_support::json_member(object, "video") != nullptr;
}

// Multiples of three give media links and the rest plain text: 3 ends in a link, 4 becomes text-4.
// The number is part of the text, so picking the wrong link shows up.
std::string numbered_text(int n)
{
    return n % 3 == 0 ? "https://v1.douyinvod.com/" + std::to_string(n) : "text-" + std::to_string(n);
}

// A walk that gives up after `budget` values, so that a search gone exponential fails instead of hanging.
dy::JsonWalk budgeted_walk(std::size_t budget = 100000)
{
    dy::JsonWalk walk;
    // The counter lives inside the lambda, so each walk made here starts from zero. With a budget
    // of 10, ten questions are answered false and the eleventh true.
    walk.stop_requested = [budget, asked = std::size_t{0}]() mutable { return ++asked > budget; };
    return walk;
}

TEST(DouyinPage, WalksFindWhatTheRulesFindOnSmallTrees)
{
    // The fixed seed makes the engine produce the same sequence on each run, so a failing tree can
    // be reproduced.
    std::mt19937 random(20240611);
    std::vector<std::string> const item_keys = {"aweme_detail", "item", "aweme", "item_list", "aweme_id", "video", "a"};
    std::vector<std::string> const link_keys = {"url_list", "play_addr", "download_addr", "bit_rate", "item", "a", "z"};
    int items = 0;
    int links = 0;
    for (int round = 0; round < 20000; ++round)
    {
        int counter = 0;
        auto const tree =
            test_support::random_json_tree(random, round % 2 == 0 ? item_keys : link_keys, numbered_text, 5, counter);
        SCOPED_TRACE(tree.dump());
        auto const* expected_item =
            test_support::rules_find_first_object(tree, is_aweme_item, {"aweme_detail", "item", "aweme"}, "item_list");
        dy::JsonWalk item_walk;
        // Compares addresses: the search must return the very same node, not just one with equal
        // content.
        EXPECT_EQ(expected_item, dy::find_douyin_aweme_item(tree, &item_walk));
        // A total above the number of values in the tree would mean that some value was visited
        // more than once.
        EXPECT_LE(item_walk.visited, test_support::count_json_values(tree));
        auto const* expected_link = test_support::rules_find_string(
            tree, [](std::string const& text) { return dy::is_likely_douyin_media_url(text); });
        dy::JsonWalk link_walk;
        // The rule-based search returns the raw string, so it is normalised here before being
        // compared with the finished link.
        EXPECT_EQ(expected_link ? std::optional(dy::normalize_douyin_media_url(expected_link->get<std::string>()))
                                : std::nullopt,
                  dy::recursive_find_douyin_media_url(tree, &link_walk));
        EXPECT_LE(link_walk.visited, test_support::count_json_values(tree));
        // An item at the root is not counted, since finding it takes no search.
        items += expected_item != nullptr && expected_item != &tree ? 1 : 0;
        links += expected_link != nullptr ? 1 : 0;
    }
    // The trees were not all empty of answers.
    EXPECT_GT(items, 200);
    EXPECT_GT(links, 200);
}

TEST(DouyinPage, WalksOfDeepChainsVisitEachValueOnce)
{
    struct Case
    {
        std::string key;
        bool in_array;
    };
    // Priority members, the item list, and a member the rules only reach in key order.
    std::vector<Case> const item_rows = {
        {"aweme_detail", false}, {"item", false}, {"aweme", false}, {"item_list", true}, {"x", false}, {"x", true},
    };
    std::vector<Case> const link_rows = {
        {"url_list", false}, {"play_addr", false}, {"download_addr", false}, {"bit_rate", true}, {"x", false},
        {"x", true},
    };
    // A search that entered a favoured member once by name and again in key order would double its
    // work at each level. Twenty levels already make 2^20, about a million visits, well over the
    // budget of 100,000, so the shallower depth catches it too.
    for (std::size_t depth : {20U, 40U})
    {
        for (auto const& row : item_rows)
        {
            // The missing case matters most, since no early hit can cut the search short.
            for (bool found : {true, false})
            {
                SCOPED_TRACE(row.key + (row.in_array ? " in arrays, " : ", ") + std::to_string(depth) +
                             (found ? " deep, found" : " deep, not found"));
                auto const tree = test_support::json_chain(
                    row.key, row.in_array, depth,
                    found ? parsed(R"({"aweme_id":"deep","video":{}})") : parsed(R"({"aweme_id":"deep"})"));
                auto walk = budgeted_walk();
                auto const* item = dy::find_douyin_aweme_item(tree, &walk);
                // Checked first, because a stopped walk also returns null and would pass for an
                // honest miss.
                ASSERT_FALSE(walk.stopped) << walk.visited;
                if (found)
                {
                    ASSERT_NE(nullptr, item);
                    EXPECT_EQ("deep", item->at("aweme_id"));
                }
                else
                {
                    EXPECT_EQ(nullptr, item);
                }
                // Shows that the walk went down the chain and counted as it did; the upper limit
                // alone would be met by a walk that counted nothing.
                EXPECT_GE(walk.visited, depth);
                EXPECT_LE(walk.visited, test_support::count_json_values(tree));
            }
        }
        for (auto const& row : link_rows)
        {
            for (bool found : {true, false})
            {
                SCOPED_TRACE(row.key + (row.in_array ? " in arrays, " : ", ") + std::to_string(depth) +
                             (found ? " deep, found" : " deep, not found"));
                // The bottom is a string in both cases and only the host differs, so a miss is
                // decided at the last value.
                auto const tree = test_support::json_chain(
                    row.key, row.in_array, depth,
                    json::Value(found ? "https://v1.douyinvod.com/deep" : "https://example.com/deep"));
                auto walk = budgeted_walk();
                auto const link = dy::recursive_find_douyin_media_url(tree, &walk);
                ASSERT_FALSE(walk.stopped) << walk.visited;
                EXPECT_EQ(found ? std::optional<std::string>("https://v1.douyinvod.com/deep") : std::nullopt, link);
                EXPECT_GE(walk.visited, depth);
                EXPECT_LE(walk.visited, test_support::count_json_values(tree));
            }
        }
    }
}

TEST(DouyinPage, AStopRequestEndsEveryWalk)
{
    auto const items = test_support::json_chain("item", false, 40, parsed(R"({"aweme_id":"deep","video":{}})"));
    auto const links = test_support::json_chain("play_addr", false, 40, json::Value("https://v1.douyinvod.com/deep"));
    auto const page = "<script>window._ROUTER_DATA = " + items.dump() + ";</script>";
    // A walk asked to stop at its tenth value finds nothing, even where the answer exists, and a stopped
    // walk lent to a further search ends that one at once.
    auto walk = budgeted_walk(10);
    EXPECT_EQ(nullptr, dy::find_douyin_aweme_item(items, &walk));
    EXPECT_TRUE(walk.stopped);
    EXPECT_EQ(10U, walk.visited);
    // The links do contain an answer, so finding none, with the count still at 10, shows that the
    // stopped state is honoured before any value is visited.
    EXPECT_FALSE(dy::recursive_find_douyin_media_url(links, &walk));
    EXPECT_FALSE(dy::extract_douyin_enrichment_from_html(page, Web, &walk));
    EXPECT_EQ(10U, walk.visited);
    // A new walk is needed to show that the link search itself obeys a stop, not merely one
    // inherited from an earlier search.
    auto fresh = budgeted_walk(10);
    EXPECT_FALSE(dy::recursive_find_douyin_media_url(links, &fresh));
    EXPECT_TRUE(fresh.stopped);
    // Without a stop the same page gives its item.
    EXPECT_TRUE(dy::extract_douyin_enrichment_from_html(page, Web));
}

TEST(DouyinPage, ReadsAwemeIds)
{
    struct Case
    {
        std::string text;
        std::optional<std::string> id;
    };
    // Nine digits are too few and ten are enough. In the fourth row the path has just five, so the
    // search moves on to modal_id and takes 1234567890 from there.
    std::vector<Case> const rows = {
        {"https://www.douyin.com/video/123456789", std::nullopt},
        {"https://www.douyin.com/discover?modal_id=7300000000000000001&x=1", "7300000000000000001"},
        {"https://www.douyin.com/video/7300000000000000001?modal_id=1", "7300000000000000001"},
        {"https://www.douyin.com/video/12345/?modal_id=1234567890", "1234567890"},
        {"no id here", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.id, dy::extract_douyin_aweme_id(row.text));
    }
    // When both addresses hold an id, the resolved one wins over the link that was shared.
    EXPECT_EQ("https://www.douyin.com/video/7300000000000000002",
              dy::canonical_douyin_video_link_from_resolved("https://v.douyin.com/video/7300000000000000001",
                                                            "https://www.douyin.com/video/7300000000000000002",
                                                            Web)
                  .value_or(""));
}

TEST(DouyinPage, TestsAndNormalisesMediaLinks)
{
    struct Case
    {
        std::string link;
        bool media;
    };
    // The scheme and host are compared without regard to case. An mp4 ending on a foreign host is
    // not enough, and the image host counts only when the path points at video.
    std::vector<Case> const rows = {
        {"HTTPS://v26-web.DOUYINVOD.com/abc", true},
        {"https://p3.douyinpic.com/img/cover.jpeg", false},
        {"https://p3.douyinpic.com/obj/video/tos/x", true},
        {"https://aweme.snssdk.com/aweme/v1/play/?video_id=1", true},
        {"ftp://v26-web.douyinvod.com/abc", false},
        {"https://example.com/clip.mp4", false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.link);
        EXPECT_EQ(row.media, dy::is_likely_douyin_media_url(row.link));
    }
    // One call does the whole clean-up: the surrounding quotes and semicolon go, slashes and the
    // ampersand are unescaped, http becomes https and playwm becomes play.
    EXPECT_EQ("https://v3.douyinvod.com/aweme/v1/play/?a=1&b=2",
              dy::normalize_douyin_media_url("\"http:\\/\\/v3.douyinvod.com\\/aweme\\/v1\\/playwm\\/?a=1\\u0026b=2\";"));
    // The first string in the list decides. As it is not a full address the result is empty,
    // although a good one follows; in the next check the number is no string and is passed over.
    EXPECT_FALSE(dy::first_url_from_url_list(parsed(R"({"url_list":["p.com/x","https://a.com/y"]})")));
    EXPECT_EQ("https://a.com/y",
              dy::first_url_from_url_list(parsed(R"({"url_list":[1,"https:\/\/a.com\/y"]})")).value_or(""));
    // The play_addr member is taken ahead of a, although a sorts first.
    EXPECT_EQ("https://v9.douyinvod.com/b",
              dy::recursive_find_douyin_media_url(
                  parsed(R"({"a":"https://v9.douyinvod.com/a","play_addr":{"url_list":["https://v9.douyinvod.com/b"]}})"))
                  .value_or(""));
    EXPECT_EQ("https://v1.douyinvod.com/x",
              dy::extract_first_media_url("see http://example.com/a then https://v1.douyinvod.com/x\" end")
                  .value_or(""));
    // The three bytes are the full-width space U+3000. It must end a link, or the first address
    // would swallow the second.
    EXPECT_EQ("https://v1.douyinvod.com/y",
              dy::extract_first_media_url("https://example.com/a\xe3\x80\x80https://v1.douyinvod.com/y").value_or(""));
}

TEST(DouyinPage, TurnsAnItemIntoEnrichment)
{
    auto const item = parsed(R"({"aweme_detail":{"aweme_id":"7300000000000000001","desc":"  海边  ",
        "create_time":0,
        "author":{"nickname":"小王","unique_id":null,"sec_uid":"MS4w"},
        "statistics":{"digg_count":12,"comment_count":3.5,"share_count":"7","collect_count":-2,"favorite_count":9,
                      "play_count":100},
        "video":{"duration":15000,"width":1080,"height":0,
                 "cover":{"url_list":[]},"origin_cover":{"url_list":["https:\/\/p3.douyinpic.com\/c.jpeg"]}},
        "text_extra":[{"hashtag_name":"旅行"},{"tag_name":" "},{"hashtag_name":"旅行"},{"x":1}]}})");
    auto const got = dy::extract_douyin_enrichment_from_value(item, Web).value();
    EXPECT_EQ("抖音", got.platform);
    EXPECT_EQ(std::optional<std::string>("海边"), got.title);
    EXPECT_EQ(got.title, got.publish_text);
    // Zero is a real time and not a missing one; at UTC+8 it reads 08:00:00.
    EXPECT_EQ(std::optional<double>(0), got.publish_timestamp);
    EXPECT_EQ(std::optional<std::string>("1970-01-01 08:00:00"), got.publish_time);
    // A null unique_id leaves both the author id and the homepage empty, even though sec_uid holds
    // text.
    EXPECT_EQ(std::nullopt, got.author_id);
    EXPECT_EQ(std::nullopt, got.author_homepage);
    EXPECT_EQ(std::optional<std::int64_t>(12), got.like_count);
    // Counts must be JSON integers: 3.5 and the quoted 7 are dropped rather than rounded or
    // parsed.
    EXPECT_EQ(std::nullopt, got.comment_count);
    EXPECT_EQ(std::nullopt, got.share_count);
    // A negative count is kept, and collect_count is used ahead of favorite_count, which says 9.
    EXPECT_EQ(std::optional<std::int64_t>(-2), got.favorite_count);
    // 15000 is read as milliseconds and gives 15, while 9000 in the rows below stays 9000, so the
    // unit is judged by the size of the value.
    EXPECT_EQ(std::optional<std::int64_t>(15), got.duration_seconds);
    EXPECT_EQ(std::nullopt, got.resolution_text);
    // An empty address list under cover does not end the search; origin_cover is tried next.
    EXPECT_EQ(std::optional<std::string>("https://p3.douyinpic.com/c.jpeg"), got.post_cover_url);
    // Repeated tags are kept in order, while the blank name and the entry without a name are
    // dropped.
    EXPECT_EQ((std::vector<std::string>{"旅行", "旅行"}), got.tags);

    struct Case
    {
        std::string json;
        std::optional<std::string> time;
        std::optional<std::int64_t> seconds;
    };
    // The offset is added before clamping: -40000 + 28800 = -11200, which is raised to 0 and
    // prints as midnight. Clamping first would print 08:00:00. A fractional duration and a quoted
    // timestamp give nothing.
    std::vector<Case> const rows = {
        {R"({"aweme_id":"1","video":{"duration":9000},"create_time":-40000})", "1970-01-01 00:00:00", 9000},
        {R"({"aweme_id":"1","video":{"duration":15.5},"create_time":"1700000000"})", std::nullopt, std::nullopt},
        {R"({"aweme_id":"1","video":{},"create_time":1700000000})", "2023-11-15 06:13:20", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.json);
        auto const one = dy::extract_douyin_enrichment_from_json_text(row.json, Web).value();
        EXPECT_EQ(row.time, one.publish_time);
        EXPECT_EQ(row.seconds, one.duration_seconds);
    }
    auto const homepage =
        dy::extract_douyin_enrichment_from_json_text(R"({"aweme_id":"1","video":{},"author":{"uid":"42"}})", Web);
    EXPECT_EQ(std::optional<std::string>("https://www.douyin.com/user/42"), homepage->author_homepage);
    // Text before the opening brace is not skipped here, unlike in the page helpers that look for
    // an assignment.
    EXPECT_FALSE(dy::extract_douyin_enrichment_from_json_text("x{\"aweme_id\":\"1\",\"video\":{}}", Web));
}

TEST(DouyinPage, TakesThePageEnrichmentFromTheFirstSourceWithAnItem)
{
    // The first script parses well but holds no item, so the search must go on to the second one
    // instead of settling for the first valid JSON.
    std::string const page = R"(<script>window._ROUTER_DATA = {"loaderData":{"nothing":1}};</script>
<script id="RENDER_DATA" type="application/json">%7B%22app%22%3A%7B%22aweme_id%22%3A%221%22%2C%22video%22%3A%7B%7D%2C%22desc%22%3A%22%E6%B5%B7%22%7D%7D</script>)";
    EXPECT_EQ(std::optional<std::string>("海"), dy::extract_douyin_enrichment_from_html(page, Web)->title);
    EXPECT_FALSE(dy::extract_douyin_enrichment_from_html("<html>404</html>", Web));
    // The length is given because the literal starts with a zero byte; without it the test would
    // pass an empty string instead of these invalid bytes.
    EXPECT_FALSE(dy::extract_douyin_enrichment_from_html(std::string("\x00\xff\xfe{", 4), Web));
}

} // namespace
