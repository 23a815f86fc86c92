#include "downloader/xiaohongshu.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "downloader/xiaohongshu_fallback.hpp"
#include "json/reader.hpp"
#include "support/json_walks.hpp"

namespace
{

namespace xhs = downloader::xiaohongshu;

TEST(XiaohongshuPage, ReadsStringAndCountValuesOutOfPageText)
{
    auto const quoted = xhs::read_json_quoted_string(R"(x"a\u0026b\"c"y)", 1);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(R"(a\u0026b\"c)", quoted->first);
    EXPECT_EQ(14u, quoted->second);
    EXPECT_FALSE(xhs::read_json_quoted_string(R"("open)", 0));

    EXPECT_EQ((std::vector<std::string>{"v1", "v2"}),
              xhs::find_json_string_values_for_key(R"("k" /*x*/ : "v1", "k":3, "k": "v2")", "k"));
    // The key with no colon after it anywhere ends the search.
    EXPECT_EQ(std::vector<std::string>{"a"}, xhs::find_json_string_values_for_key(R"("k":"a" "k")", "k"));
    // Occurrences sharing one colon share its answer; a later one has its own.
    EXPECT_EQ(std::vector<std::string>{"v"}, xhs::find_json_string_values_for_key(R"("k""k" "k": 1, "k": "v")", "k"));
    std::string repeated;
    for (int i = 0; i < 20000; ++i)
    {
        repeated += "\"k\"";
    }
    EXPECT_EQ(std::vector<std::string>{}, xhs::find_json_string_values_for_key(repeated + ":" + std::string(1 << 16, ' ') + "1", "k"));

    struct Case
    {
        std::string text;
        std::optional<std::int64_t> count;
    };
    std::vector<Case> const rows = {
        {R"({"likedCount":"1.2万"})", 12000},
        {R"({"likedCount":1.2w,})", 12000},
        {R"({"likedCount": 3k})", 3000},
        {R"({"likedCount":15})", 15},
        {R"({"likedCount":"", "likedCount":"7"})", 7},
        {R"({"likedCount":null})", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.count, xhs::first_json_count_value(row.text, {"likedCount"}));
    }
}

TEST(XiaohongshuPage, ReadsTheCoverOfTheFirstCoverObjectOnTheHosts)
{
    struct Case
    {
        std::string page;
        std::optional<std::string> cover;
    };
    std::string repeated;
    for (int i = 0; i < 20000; ++i)
    {
        repeated += "\"cover\"";
    }
    std::vector<Case> const rows = {
        {R"("cover":"x", "cover": {"url": "https://sns-webpic-qc.xhscdn.com/c.jpg"})",
         "https://sns-webpic-qc.xhscdn.com/c.jpg"},
        // The first two share a colon and the third the brace after it, which names another host.
        {R"("cover""cover": "cover": {"url":"https://evil.example/c.jpg"} "cover": {"url":"https://sns-webpic-qc.xhscdn.com/d.jpg"})",
         "https://sns-webpic-qc.xhscdn.com/d.jpg"},
        {R"("cover": 1 "cover": 2)", std::nullopt},
        // Many occurrences before one colon and an object that never closes.
        {repeated + ": {\"url\": \"https://sns-webpic-qc.xhscdn.com/e.jpg\"" + std::string(1 << 16, ' '), std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.page.substr(0, 120));
        auto const found = xhs::extract_xiaohongshu_enrichment_from_html(row.page);
        EXPECT_EQ(row.cover, found ? found->post_cover_url : std::nullopt);
    }
}

TEST(XiaohongshuPage, CleansAndScoresMediaAddresses)
{
    struct Case
    {
        std::string raw;
        std::string clean;
        bool media;
        int score;
    };
    std::vector<Case> const rows = {
        {R"(http:\u002F\u002Fsns-video-bd.xhscdn.com\u002Fstream\u002F1.mp4?sign=1)",
         "https://sns-video-bd.xhscdn.com/stream/1.mp4?sign=1",
         true,
         300 + 80 + 40},
        {"//sns-video-al.xhscdn.com/a/258/b.m3u8", "https://sns-video-al.xhscdn.com/a/258/b.m3u8", true, 200 + 80 + 258},
        {"\"https://example.com/clip.mp4\",", "https://example.com/clip.mp4", true, 300},
        {"http://example.com/page", "http://example.com/page", false, 0},
        {"spectrum/1040g0", "spectrum/1040g0", false, 0},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.raw);
        auto const clean = xhs::normalize_xiaohongshu_url(row.raw);
        EXPECT_EQ(row.clean, clean);
        EXPECT_EQ(row.media, xhs::is_likely_xiaohongshu_media_url(clean));
        EXPECT_EQ(row.score, xhs::xiaohongshu_media_score(clean));
    }
}

TEST(XiaohongshuPage, FindsTheNoteObject)
{
    auto const value = json::parse(R"({"a":{"noteId":"1","title":"no"},
        "b":{"note":{"noteId":"2","video":{}}}})")
                           .value();
    auto const* note = xhs::find_xiaohongshu_note(value);
    ASSERT_NE(nullptr, note);
    EXPECT_EQ("2", note->at("noteId"));
}

bool is_note(json::Value const& object)
{
    using test_support::json_member;
    return (json_member(object, "noteId") != nullptr || json_member(object, "note_id") != nullptr) &&
           (json_member(object, "user") != nullptr || json_member(object, "interactInfo") != nullptr ||
            json_member(object, "imageList") != nullptr || json_member(object, "video") != nullptr);
}

TEST(XiaohongshuPage, TheNoteSearchFindsWhatTheRulesFindOnSmallTrees)
{
    std::mt19937 random(20240612);
    std::vector<std::string> const keys = {"note", "noteCard", "noteDetail", "item", "noteId", "note_id",
                                           "user", "video",    "a",          "z"};
    int nested = 0;
    for (int round = 0; round < 10000; ++round)
    {
        int counter = 0;
        auto const tree = test_support::random_json_tree(
            random, keys, [](int n) { return "t" + std::to_string(n); }, 5, counter);
        SCOPED_TRACE(tree.dump());
        auto const* expected =
            test_support::rules_find_first_object(tree, is_note, {"note", "noteCard", "noteDetail", "item"}, {});
        downloader::douyin::JsonWalk walk;
        EXPECT_EQ(expected, xhs::find_xiaohongshu_note(tree, &walk));
        EXPECT_LE(walk.visited, test_support::count_json_values(tree));
        nested += expected != nullptr && expected != &tree ? 1 : 0;
    }
    EXPECT_GT(nested, 200);
}

TEST(XiaohongshuPage, TheNoteSearchOfDeepChainsVisitsEachValueOnce)
{
    struct Case
    {
        std::string key;
        bool in_array;
    };
    std::vector<Case> const rows = {
        {"note", false}, {"noteCard", false}, {"noteDetail", false}, {"item", true}, {"x", false}, {"x", true},
    };
    for (std::size_t depth : {20U, 40U})
    {
        for (auto const& row : rows)
        {
            for (bool found : {true, false})
            {
                SCOPED_TRACE(row.key + (row.in_array ? " in arrays, " : ", ") + std::to_string(depth) +
                             (found ? " deep, found" : " deep, not found"));
                auto const tree = test_support::json_chain(
                    row.key, row.in_array, depth,
                    json::parse(found ? R"({"noteId":"deep","user":{}})" : R"({"noteId":"deep"})").value());
                downloader::douyin::JsonWalk walk;
                walk.stop_requested = [asked = 0]() mutable { return ++asked > 100000; };
                auto const* note = xhs::find_xiaohongshu_note(tree, &walk);
                ASSERT_FALSE(walk.stopped) << walk.visited;
                if (found)
                {
                    ASSERT_NE(nullptr, note);
                    EXPECT_EQ("deep", note->at("noteId"));
                }
                else
                {
                    EXPECT_EQ(nullptr, note);
                }
                EXPECT_GE(walk.visited, depth);
                EXPECT_LE(walk.visited, test_support::count_json_values(tree));
            }
        }
    }
    // The page's note search asks the stop check too: a stopped walk reads no note.
    auto const state = test_support::json_chain(
        "note", false, 40, json::parse(R"({"noteId":"deep","user":{"nickname":"小红"}})").value());
    auto const page = "<script>window.__INITIAL_STATE__ = " + state.dump() + "</script>";
    EXPECT_EQ(std::optional<std::string>("小红"), xhs::extract_xiaohongshu_enrichment_from_html(page)->author_nickname);
    downloader::douyin::JsonWalk stopped;
    stopped.stop_requested = [] { return true; };
    EXPECT_FALSE(xhs::extract_xiaohongshu_enrichment_from_html(page, &stopped));
    EXPECT_TRUE(stopped.stopped);
}

TEST(XiaohongshuPage, PicksTheBestCandidateLaterWinningTies)
{
    std::string const page = R"({"masterUrl":"http:\u002F\u002Fsns-video-bd.xhscdn.com\u002Fa.mp4",
        "originVideoKey":"pre_post/1040","backupUrls":["https://sns-video-hw.xhscdn.com/b.mp4",
        "https://sns-video-bd.xhscdn.com/a.mp4"]})";
    auto const candidates = xhs::collect_media_candidates(page);
    EXPECT_EQ("https://sns-video-bd.xhscdn.com/a.mp4", candidates.at(0));
    EXPECT_EQ("pre_post/1040", candidates.at(1));
    // a.mp4 counts at its first place only; b.mp4 ties it and comes later.
    EXPECT_EQ("https://sns-video-hw.xhscdn.com/b.mp4", xhs::select_media_candidate(candidates).value_or(""));
    EXPECT_FALSE(xhs::select_media_candidate(xhs::collect_media_candidates("<html>登录</html>")));
}

TEST(XiaohongshuPage, DatesTimestampsAtUtcPlusEight)
{
    struct Case
    {
        double seconds;
        std::string date;
    };
    std::vector<Case> const rows = {
        {1'700'000'000, "2023-11-15"},
        {1'699'977'600, "2023-11-15"}, // 16:00 UTC the day before
        {-5, "1970-01-01"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.seconds);
        EXPECT_EQ(row.date, xhs::xiaohongshu_date_from_timestamp(row.seconds));
    }
}

TEST(XiaohongshuPage, ReadsTheNoteAndThePageText)
{
    std::string const page = R"(<script>window.__INITIAL_STATE__={"note":{"noteDetailMap":{"n1":{"note":{
        "noteId":"n1","title":"","displayTitle":"标题","desc":"正文 #旅行","time":1700000000000,
        "user":{"nickname":"","nickName":"不取","userId":"u9"},
        "interactInfo":{"likedCount":"1.2万","commentCount":15.6,"shareCount":undefined},
        "tagList":[{"name":"旅行"},"  ",{"title":"海"}],
        "imageList":[{"urlDefault":"http:\u002F\u002Fsns-webpic-qc.xhscdn.com\u002Fcover.jpg"}],
        "video":{"x":"undefined_value", "y":undefined}}}}}}</script>
        <script>{"collectedCount":"88","likedCount":"1"}</script>)";
    auto const got = xhs::extract_xiaohongshu_enrichment_from_html(page).value();
    EXPECT_EQ("小红书", got.platform);
    // A blank "title" decides: the note's caption stands in, before the page text's "displayTitle".
    EXPECT_EQ(std::optional<std::string>("正文 #旅行"), got.title);
    EXPECT_EQ(std::optional<std::string>("正文 #旅行"), got.publish_text);
    EXPECT_EQ(std::nullopt, got.author_nickname);
    EXPECT_EQ(std::optional<std::string>("https://www.xiaohongshu.com/user/profile/u9"), got.author_homepage);
    EXPECT_EQ(std::optional<std::int64_t>(12000), got.like_count);
    EXPECT_EQ(std::optional<std::int64_t>(16), got.comment_count);
    EXPECT_EQ(std::optional<std::int64_t>(88), got.favorite_count); // from the page text only
    EXPECT_EQ((std::vector<std::string>{"旅行", "海"}), got.tags);
    EXPECT_EQ(std::optional<std::string>("https://sns-webpic-qc.xhscdn.com/cover.jpg"), got.post_cover_url);
    EXPECT_EQ(std::optional<std::string>("2023-11-15"), got.publish_time);
    EXPECT_EQ(std::optional<double>(1'700'000'000), got.publish_timestamp);

    auto const text_only = xhs::extract_xiaohongshu_enrichment_from_html(R"({"likedCount":"5","title":"t"})");
    ASSERT_TRUE(text_only);
    EXPECT_EQ(std::optional<std::int64_t>(5), text_only->like_count);
    EXPECT_FALSE(xhs::extract_xiaohongshu_enrichment_from_html(R"({"title":"only a title"})"));
    EXPECT_FALSE(xhs::extract_xiaohongshu_enrichment_from_html("\x89PNG\r\n\x1a\n"));
    // A cover object off the platform's hosts is not taken from the page text.
    EXPECT_FALSE(xhs::extract_xiaohongshu_enrichment_from_html(R"({"cover":{"url":"https://evil.example/c.jpg"}})"));
}

} // namespace
