/*
 * Checks how a video link and the facts around it are drawn from WeChat answers. Link rules sort
 * URLs by host and path; the scan walks a JSON value, scores the links it meets and gathers
 * titles, counts and headers into one shared result. Extraction takes either the feed form, with
 * its known fields, or the best-scored link of a scan, and enrichment turns the resolved video
 * into the fields of a download record. The tests feed literal text and values to each stage, so
 * they need no network.
 */
#include "downloader/wechat_answer.hpp"

#include <gtest/gtest.h>

#include "downloader/wechat.hpp"
#include "json/reader.hpp"

namespace
{

using namespace downloader;
using namespace downloader::wechat;

// Meets several scoring rules at once, hence the 2830 in CandidateScores. EnrichmentFields uses it
// again as a media link whose query must be hidden.
constexpr char const* Cdn = "https://finder.video.qq.com/251/20302/stodownload?encfilekey=abc&token=t1";

TEST(WeChatLinkRules, ShareMediaAndPictureTests)
{
    struct Row
    {
        std::string link;
        bool share;
        bool media;
        bool picture;
        bool video_like;
    };
    // The four answers are independent of each other. A cover on the CDN host is both media and
    // picture, and an .mp4 on an unrelated host looks like video without counting as resolved
    // media. A path with stodownload outweighs the avatar part that otherwise marks a picture. The
    // ftp row keeps its video look but is not media, even on the CDN host.
    std::vector<Row> const rows{
        {"HTTPS://WEIXIN.QQ.COM/SPH/AbC123", true, false, false, false},
        {"https://channels.weixin.qq.com/finder-preview/pages/sph?id=abcd", true, false, false, false},
        {"https://channels.weixin.qq.com/web/pages/home", false, false, false, false},
        {"https://finder.video.qq.com/251/20302/stodownload?x=1", false, true, false, true},
        {"https://findermp.video.qq.com/a/b", false, true, false, true},
        {"https://finder.video.qq.com/251/cover.jpg", false, true, true, false},
        {"https://example.com/v/clip.mp4", false, false, false, true},
        {"https://v.qq.com/v/clip.mp4", false, true, false, true},
        {"https://example.com/a/avatar/stodownload", false, true, false, true},
        {"https://example.com/a/avatar/page", false, false, true, false},
        {"ftp://finder.video.qq.com/x.mp4", false, false, false, true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.link);
        EXPECT_EQ(row.share, is_wechat_sph_share_link(row.link));
        EXPECT_EQ(row.media, is_wechat_resolved_media_link(row.link));
        EXPECT_EQ(row.picture, is_wechat_non_video_url(row.link));
        EXPECT_EQ(row.video_like, is_wechat_video_like_url(row.link));
    }
}

TEST(WeChatLinkRules, HostAndPathParts)
{
    // User info and port are left out of the host. Text without a scheme has no host at all, and a
    // query that follows the host directly is returned from its question mark on.
    EXPECT_EQ("host.example.com", url_host_lowercase("https://user:pw@Host.Example.com:8443/a?b"));
    EXPECT_EQ("", url_host_lowercase("host.example.com/a"));
    EXPECT_EQ("?q=a", url_path_and_query_lowercase("https://h.example.com?Q=A"));
    EXPECT_EQ("", url_path_and_query_lowercase("https://h.example.com"));
}

TEST(WeChatLinkRules, CandidateNormalisation)
{
    struct Row
    {
        std::string text;
        std::optional<std::string> expected;
    };
    // In the first row %253A becomes %3A and then a colon, so one round of decoding would not be
    // enough. Quotes, brackets and commas around the link are trimmed. The scheme must be
    // lower-case http(s) here, although the share link test accepts HTTPS in capitals.
    std::vector<Row> const rows{
        // Percent-encoded twice, between escaped quotes, a comma after it.
        {"&quot;https%253A%252F%252Ffinder.video.qq.com%252Fa.mp4&quot;,", "https://finder.video.qq.com/a.mp4"},
        {"  'https://finder.video.qq.com/a.mp4')  ", "https://finder.video.qq.com/a.mp4"},
        {"ftp://finder.video.qq.com/a.mp4", std::nullopt},
        {"HTTPS://finder.video.qq.com/a.mp4", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, normalize_wechat_url_candidate(row.text));
    }
}

TEST(WeChatScan, CandidateScores)
{
    struct Row
    {
        std::string text;
        std::vector<std::string> key_path;
        std::optional<std::int64_t> size;
        std::optional<std::int64_t> width;
        std::optional<std::int64_t> height;
        std::vector<int> scores;
    };
    // The cover rows work out as follows: the short CDN link has 2830 - 3000 = -170 and is
    // dropped, while the longer one collects 3160 and stays with 160. A change to any bonus can
    // therefore decide whether a link under a cover key survives.
    std::vector<Row> const rows{
        // 1000 + 900 + 850 + 80 (token=).
        {Cdn, {}, {}, {}, {}, {2830}},
        // A picture on the CDN is never a candidate.
        {"https://finder.video.qq.com/251/x.jpg", {}, {}, {}, {}, {}},
        // 600 for ".mp4", 13 for 1920×1080, 0 for 156,000 bytes.
        {"https://example.com/a/b.mp4", {}, 156000, 1920, 1080, {613}},
        // Under a cover key a link loses 3000 and is dropped unless its other points exceed that.
        {"https://example.com/a/b.mp4", {"data", "cover"}, {}, {}, {}, {}},
        {Cdn, {"data", "cover"}, {}, {}, {}, {}},
        {"https://finder.video.qq.com/a/stodownload?token=1&idx=1&bizid=1&dotrans=0&x-snsvideoflag=1",
         {"data", "cover"},
         {},
         {},
         {},
         {2830 + 50 + 50 + 50 + 80 + 100 - 3000}},
        {"https://example.com/source/b.m3u8", {"videourl"}, 5'000'000'000, {}, {}, {500 + 100 + 120 + 40}},
    };
    for (auto const& row : rows)
    {
        // Some links appear in more than one row, so the length of the key path tells them apart
        // in a failure message.
        SCOPED_TRACE(row.text + " @" + std::to_string(row.key_path.size()));
        auto const found = collect_wechat_video_candidates(row.text, row.key_path, row.size, row.width, row.height, {});
        std::vector<int> scores;
        for (auto const& candidate : found)
        {
            scores.push_back(candidate.score);
        }
        // The unescaped form finds the same link again.
        if (!row.scores.empty())
        {
            // The collected list may hold the same link twice; merging by URL happens when
            // candidates are added to a scan result.
            ASSERT_EQ(2U, scores.size());
            EXPECT_EQ(row.scores.front(), scores.front());
        }
        else
        {
            EXPECT_TRUE(scores.empty());
        }
    }
}

TEST(WeChatScan, AddingCandidateKeepsTheHigherScore)
{
    WeChatScanResult scan;
    // The better candidate arrives second and replaces the first as a whole, so the known size of
    // 1000 is lost with it.
    scan.add_video_candidate({"https://a.example/x.mp4", 500, 1000, {}, {}, {}, false});
    scan.add_video_candidate({"https://a.example/x.mp4", 900, {}, {}, {}, {}, false});
    ASSERT_EQ(1U, scan.candidates.size());
    EXPECT_EQ(900, scan.candidates[0].score);
    EXPECT_EQ(std::nullopt, scan.candidates[0].file_size);

    WeChatScanResult other;
    other.add_video_candidate({"https://a.example/x.mp4", 900, {}, {}, {}, {}, false});
    // In the opposite order the weaker candidate only fills the gaps of the stronger one: the
    // score stays 900, and size, dimensions and the remaining fields come from the newcomer.
    other.add_video_candidate({"https://a.example/x.mp4", 500, 1000, 10, 20, "k", true});
    ASSERT_EQ(1U, other.candidates.size());
    EXPECT_EQ((WeChatVideoCandidate{"https://a.example/x.mp4", 900, 1000, 10, 20, "k", true}), other.candidates[0]);
}

TEST(WeChatScan, ObjectFactsCountersAndDepth)
{
    WeChatScanResult scan;
    auto const value = json::parse(R"({
        "data": {"object": {"title": "  标题 ", "nickname": "作者", "favCount": 12, "commentCountFmt": "1.2万",
                 "publish_time": 1700000000000, "msg": "ok",
                 "headers": {" Referer ": " https://r.example/ ", "Cookie": "a=b"},
                 "media": [{"url": "https://finder.video.qq.com/a/stodownload?x=1", "fileSize": "2048"}]}},
        "deep": {"a": {"b": {"c": {"d": {"e": {"f": {"g": {"h": {"url": "https://x.example/deep.mp4"}}}}}}}}}
    })");
    ASSERT_TRUE(value);
    scan_wechat_value(scan, {}, *value, 0);
    EXPECT_EQ("标题", scan.title);
    // The object has no description of its own, so the title serves as both.
    EXPECT_EQ("标题", scan.description);
    EXPECT_EQ("作者", scan.author_nickname);
    EXPECT_EQ(12, scan.fav_count);
    // The formatted count is expanded by its unit: 1.2万 is 1.2 × 10,000.
    EXPECT_EQ(12000, scan.comment_count);
    // The answer gives milliseconds, and the scan stores seconds: 1,700,000,000,000 / 1000.
    EXPECT_EQ(1'700'000'000.0, scan.publish_timestamp);
    EXPECT_EQ(2048, scan.file_size);
    EXPECT_EQ(std::vector<std::string>{"ok"}, scan.server_messages);
    // Names and values are trimmed. Cookie is still kept at this stage;
    // sanitized_wechat_passthrough_headers is what drops it.
    EXPECT_EQ((HeaderMap{{"Referer", "https://r.example/"}, {"Cookie", "a=b"}}), scan.headers);
    // One entry proves two things: repeated finds of the media link were merged, and the deep link
    // was never reached.
    ASSERT_EQ(1U, scan.candidates.size());
    EXPECT_EQ(2048, scan.candidates[0].file_size);
    // Nine objects deep is past the limit.
    for (auto const& candidate : scan.candidates)
    {
        EXPECT_EQ(std::string::npos, candidate.url.find("deep"));
    }
}

TEST(WeChatScan, FractionalSizeCountsOnlyForTheObject)
{
    WeChatScanResult scan;
    scan_wechat_value(scan, {}, *json::parse(R"({"size": 1.5, "url": "https://x.example/a.mp4"})"), 0);
    // The scan's own size takes no fraction and stays unset, while the candidate from the same
    // object turns 1.5 into 2.
    EXPECT_EQ(std::nullopt, scan.file_size);
    ASSERT_FALSE(scan.candidates.empty());
    EXPECT_EQ(2, scan.candidates[0].file_size);
}

TEST(WeChatScan, PublishTextOfTenDigits)
{
    WeChatScanResult scan;
    // Ten digits given as text are taken as seconds, unlike the 13-digit number above, which is
    // divided by 1000.
    scan_wechat_value(scan, {}, *json::parse(R"({"publish_time": "1700000000"})"), 0);
    EXPECT_EQ(1'700'000'000.0, scan.publish_timestamp);
}

TEST(WeChatExtract, FeedForm)
{
    auto const video = extract_wechat_resolved_video(R"({"data": {
        "authorInfo": {"nickname": "作者甲"},
        "feedInfo": {"description": " ", "title": "不用的标题",
                     "h264VideoInfo": {"videoUrl": "https://finder.video.qq.com/251/stodownload?a=1", "fileSize": 4096},
                     "videoUrl": "https://finder.video.qq.com/251/stodownload?a=2",
                     "coverUrl": "https://finder.video.qq.com/cover.jpg",
                     "favCount": 3, "likeCountFmt": "1.5万", "forwardCount": 4, "commentCount": 5,
                     "readCount": 6, "createtime": 1700000000}}})",
                                                     std::nullopt);
    ASSERT_TRUE(video);
    // The link inside h264VideoInfo comes first, and the plain videoUrl beside it is kept as the
    // backup. The cover link ends up in neither.
    EXPECT_EQ("https://finder.video.qq.com/251/stodownload?a=1", video->video_url);
    EXPECT_EQ("https://finder.video.qq.com/251/stodownload?a=2", video->backup_url);
    // A present but blank description wins over the title and gives none.
    EXPECT_EQ(std::nullopt, video->title);
    EXPECT_EQ("作者甲", video->author_nickname);
    EXPECT_EQ(4096, video->file_size);
    EXPECT_EQ(15000, video->like_count);
    EXPECT_EQ(3, video->fav_count);
    // The play count is filled from readCount.
    EXPECT_EQ(6, video->play_count);
    EXPECT_EQ(1'700'000'000.0, video->publish_timestamp);

    // In the feed form the videoUrl field is believed even when it ends in .jpg; the picture rule
    // that drops links during a scan does not apply here.
    auto const picture = extract_wechat_resolved_video(
        R"({"data": {"feedInfo": {"videoUrl": "https://example.com/p.jpg"}}})", std::nullopt);
    ASSERT_TRUE(picture);
    EXPECT_EQ("https://example.com/p.jpg", picture->video_url);

    // Once feedInfo is present, its lack of a link is final: the usable url next to it is not
    // tried.
    EXPECT_EQ(std::nullopt,
              extract_wechat_resolved_video(R"({"data": {"feedInfo": {"x": 1}, "url": "https://a.example/b.mp4"}})",
                                            std::nullopt));
}

TEST(WeChatExtract, ScanFormOrderAndEmbeddedText)
{
    // Equal scores: the larger size first.
    auto const tie = extract_wechat_resolved_video(
        R"({"a": {"url": "https://x.example/one.mp4", "size": 100}, "b": {"url": "https://x.example/two.mp4", "size": 4000000}})",
        std::nullopt);
    ASSERT_TRUE(tie);
    EXPECT_EQ("https://x.example/two.mp4", tie->video_url);

    auto const text = std::string(R"({"v": {"videoUrl": "https://x.example/a.mp4"}, "nickname": "某人"} trailing words)");
    // With a text content type the leading JSON object is cut out and parsed despite the trailing
    // words, so the nickname is found. Without a type the same text still yields a result, but
    // only the link can be relied on, not the facts around it.
    auto const embedded = extract_wechat_resolved_video(text, "text/plain; charset=utf-8");
    ASSERT_TRUE(embedded);
    EXPECT_EQ("https://x.example/a.mp4", embedded->video_url);
    EXPECT_EQ("某人", embedded->author_nickname);
    EXPECT_EQ(std::nullopt, extract_wechat_resolved_video(text, std::nullopt)->author_nickname);

    // None of these gives a video: empty and blank text, broken JSON, a page whose only link is a
    // picture, and raw image bytes.
    for (std::string_view bad : {"", "   ", "{broken", "<html><img src=\"https://x.example/a.png\"></html>",
                                 "\x89PNG\r\n\x1a\n"})
    {
        SCOPED_TRACE(bad);
        EXPECT_EQ(std::nullopt, extract_wechat_resolved_video(bad, "text/html"));
    }
}

TEST(WeChatExtract, PassthroughHeadersAndServerErrors)
{
    // One entry survives, under its canonical spelling and trimmed. Cookie and X-Other are dropped
    // although their values are plain, a line break would split the header in two, 8193 characters
    // are too long, and an empty value is useless.
    HeaderMap const given{{"Cookie", "a=b"},
                          {"referer", " https://r.example/ "},
                          {"User-Agent", "line\nbreak"},
                          {"X-Other", "1"},
                          {"accept-language", std::string(8193, 'a')},
                          {"Origin", ""}};
    EXPECT_EQ((HeaderMap{{"Referer", "https://r.example/"}}), sanitized_wechat_passthrough_headers(given));

    std::vector<std::string> texts;
    extract_server_error_message_from_value(
        *json::parse(R"({"code": 1, "msg": " 链接已失效 ", "data": {"error": "", "detail": "更多"}, "reason": 5})"),
        texts,
        0);
    // The nested text comes before the outer msg, even though msg is written first. The empty
    // error and the numeric reason add nothing.
    EXPECT_EQ((std::vector<std::string>{"更多", "链接已失效"}), texts);
}

TEST(WeChatExtract, EnrichmentFields)
{
    WeChatSphResolvedVideo video;
    video.video_url = Cdn;
    video.description = "\n第一行\n第二行";
    // Three different values make the mapping visible: fav_count goes to the record's like_count,
    // like_count to favorite_count, and forward_count to share_count. Equal numbers would hide a
    // swap.
    video.fav_count = 1;
    video.like_count = 2;
    video.forward_count = 3;
    // Zero is a real time, not a missing one: it prints as 08:00 on the first day of 1970 because
    // times are shown at UTC+8.
    video.publish_timestamp = 0;
    auto const shared = wechat_resolved_to_download_enrichment("https://weixin.qq.com/sph/AbCd", video);
    EXPECT_EQ("视频号", shared.platform);
    EXPECT_EQ("第一行", shared.title);
    EXPECT_EQ("https://weixin.qq.com/sph/AbCd", shared.share_link);
    EXPECT_EQ("1970-01-01 08:00:00", shared.publish_time);
    EXPECT_EQ(1, shared.like_count);
    EXPECT_EQ(2, shared.favorite_count);
    EXPECT_EQ(3, shared.share_count);

    // A media link is stored only in its short form: its signed query leaves the record.
    auto const direct = wechat_resolved_to_download_enrichment(Cdn, video);
    EXPECT_EQ("https://finder.video.qq.com/251/20302/[已隐藏]", direct.source_link);
    // Even after adding 28,800 seconds for UTC+8 this is below zero (-57,200), and the text stops
    // at the start of 1970 instead of going back to 1969.
    EXPECT_EQ("1970-01-01 00:00:00", wechat_publish_time_text(-86'000));
    // The fraction is cut off, not rounded: .9 still prints second 20.
    EXPECT_EQ("2023-11-15 06:13:20", wechat_publish_time_text(1'700'000'000.9));
}

} // namespace
