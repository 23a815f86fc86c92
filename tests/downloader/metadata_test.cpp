/*
 * Checks the metadata functions of the downloader: text for sizes, durations and names, parsing of
 * counts, the mapping of yt-dlp JSON onto a DownloadEnrichment, merging, and the pairing of cover
 * images with video records. The pure functions are mostly driven by tables of rows, run under
 * SCOPED_TRACE so that a failure names its row. The yt-dlp tests share a fixture that builds a
 * read request and points it either at the installed tool, fed by a local HTTP server, or at a
 * shell script written into a temporary folder. They exercise two readers: read_ytdlp_metadata
 * answers failure with an empty optional, while read_ytdlp_metadata_for_task gives an error
 * message and can be stopped through the task registries. The cover tests lay out real folders and
 * let attach_cover_paths change an AppState in place.
 */
#include "downloader/metadata.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "downloader/progress.hpp"
#include "state/app_state.hpp"
#include "state/task_registries.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "json/reader.hpp"

namespace
{

TEST(Metadata, WritesFileSizes)
{
    struct Row
    {
        std::uint64_t bytes;
        std::string expected;
    };
    // Units step by 1000, not 1024, and the unit is chosen before rounding: 999999 is below a
    // million, so it stays in KB, and 999.999 is then rounded to "1000.0 KB". Bytes carry no
    // decimal place. GB is the largest unit, so even the greatest 64-bit value is written in it.
    std::vector<Row> const rows = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 KB"},
        {999999, "1000.0 KB"},
        {1536000, "1.5 MB"},
        {2500000000ULL, "2.5 GB"},
        {1000000000ULL, "1.0 GB"},
        {18446744073709551615ULL, "18446744073.7 GB"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(row.expected, downloader::metadata::human_file_size_text(row.bytes));
    }
}

TEST(Metadata, ReadsTheSizeOfAFileOnDisk)
{
    // The process id in the folder name keeps test runs going on at the same time out of each
    // other's files.
    auto const dir = std::filesystem::temp_directory_path() / ("movuna-size-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto const empty = dir / "empty.mp4";
    auto const full = dir / "full.mp4";
    auto const link = dir / "link.mp4";
    std::ofstream(empty).close();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so all 1536 bytes are on disk before the size is read.
    std::ofstream(full) << std::string(1536, 'x');
    std::filesystem::create_symlink(full, link);

    EXPECT_EQ(std::optional<std::string>("0 B"), downloader::metadata::file_size_text(empty));
    EXPECT_EQ(std::optional<std::string>("1.5 KB"), downloader::metadata::file_size_text(full));
    // A symbolic link reports the size of its target, not of the link itself: 1536 / 1000 is
    // 1.536, written as "1.5 KB".
    EXPECT_EQ(std::optional<std::string>("1.5 KB"), downloader::metadata::file_size_text(link));
    // A missing file gives no text at all, which keeps it distinct from an empty one with its "0
    // B".
    EXPECT_EQ(std::nullopt, downloader::metadata::file_size_text(dir / "missing.mp4"));
    std::filesystem::remove_all(dir);
}

TEST(Metadata, WritesDurations)
{
    struct Row
    {
        std::int64_t seconds;
        std::string expected;
    };
    // Zero and negative durations count as unknown and become "-". Once a larger unit appears, the
    // smaller ones are written even when they are zero, as in 3600. Hours never roll over into
    // days: 90061 is 25 * 3600 + 60 + 1, hence 25 hours, 1 minute and 1 second.
    std::vector<Row> const rows = {
        {0, "-"},
        {-5, "-"},
        {1, "1秒"},
        {59, "59秒"},
        {60, "1分0秒"},
        {125, "2分5秒"},
        {3599, "59分59秒"},
        {3600, "1时0分0秒"},
        {3725, "1时2分5秒"},
        {90061, "25时1分1秒"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.seconds);
        EXPECT_EQ(row.expected, downloader::metadata::format_duration_text(row.seconds));
    }
}

TEST(Metadata, CleansNames)
{
    struct Row
    {
        std::string name;
        std::string fallback;
        std::string expected;
    };
    // Surrounding blanks are trimmed, the ideographic space U+3000 included, and each forbidden
    // character becomes one dash. Leading dots and inner spaces stay. The fallback is used just
    // when nothing is left after trimming, so "///" turns into "---" and does not reach it. The
    // fallback itself is returned untouched, with its own outer spaces.
    std::vector<Row> const rows = {
        {"  a/b  ", "video", "a-b"},
        {"///", "video", "---"},
        {"   ", "video", "video"},
        {"", "内置浏览器视频.mp4", "内置浏览器视频.mp4"},
        {"\u3000标题\u3000", "video", "标题"},
        {"a\\b:c*d?e\"f<g>h|i", "video", "a-b-c-d-e-f-g-h-i"},
        {"..隐藏 名字  中间", "video", "..隐藏 名字  中间"},
        {"x", " fallback kept as given ", "x"},
        {" ", " fallback kept as given ", " fallback kept as given "},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, downloader::metadata::sanitize_name(row.name, row.fallback));
    }
}

TEST(DownloadEnrichment, NonBlankWinsAndDouyinAccountNumbersAreNoNames)
{
    namespace m = downloader::metadata;
    // The first text that is not blank wins and comes back trimmed. U+3000 alone counts as blank,
    // so the second call moves on to " b".
    EXPECT_EQ(std::optional<std::string>("a"), m::prefer_non_empty_download_text(" a ", "b"));
    EXPECT_EQ(std::optional<std::string>("b"), m::prefer_non_empty_download_text("\u3000", " b"));
    EXPECT_EQ(std::nullopt, m::prefer_non_empty_download_text(" ", std::nullopt));

    struct Row
    {
        std::string_view platform;
        std::string_view nickname;
        std::optional<std::string> expected;
    };
    // For 抖音 a nickname made of digits and separators is an account number and is dropped. Five
    // digits are enough, while "1234" is still accepted as a name, and one letter, as in "12345a",
    // makes it a name again. The platform is trimmed before it is compared, and other platforms
    // keep their numeric names.
    for (auto const& row : {Row{"抖音", "12345", std::nullopt},
                            Row{" 抖音 ", "12-34_5·6 7", std::nullopt},
                            Row{"抖音", "1234", "1234"},
                            Row{"抖音", "12345a", "12345a"},
                            Row{"B站", "12345", "12345"},
                            Row{"抖音", "  小明 ", "小明"}})
    {
        SCOPED_TRACE(std::string(row.platform) + "/" + std::string(row.nickname));
        EXPECT_EQ(row.expected, m::normalized_author_nickname(row.platform, row.nickname));
    }
}

TEST(DownloadEnrichment, NormalisationCleansTextsAndTags)
{
    // The nickname shows that the steps work together: the platform is stored with spaces around
    // it, yet "123456" is still recognised as a 抖音 account number and removed.
    downloader::DownloadEnrichment e;
    e.platform = " 抖音 ";
    e.title = "  标题 ";
    e.publish_text = " ";
    e.author_nickname = "123456";
    e.tags = {" a ", "", " ", "a"};
    e.like_count = 3;

    auto const n = downloader::metadata::normalize_download_enrichment(e);

    // The whole record is compared, so the fields not set here, such as publish_text and
    // author_nickname, must come out empty. Blank tags vanish, but the two equal tags both stay:
    // normalisation does not remove duplicates.
    downloader::DownloadEnrichment expected;
    expected.platform = "抖音";
    expected.title = "标题";
    expected.tags = {"a", "a"};
    expected.like_count = 3;
    EXPECT_EQ(expected, n);
}

namespace fs = std::filesystem;
namespace m = downloader::metadata;
using downloader::DownloadEnrichment;

json::Value parse_json(std::string_view text)
{
    auto parsed = json::parse(text);
    // ASSERT_TRUE returns without a value and so can't be used in a function that returns one.
    // EXPECT_TRUE records the failure, and the caller goes on with a default Value.
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : json::Value();
}

TEST(DownloadEnrichment, CountTexts)
{
    struct Row
    {
        std::string_view text;
        std::optional<std::int64_t> expected;
    };
    // 万 and w multiply by 10000 and k by 1000, in either letter case; commas and a trailing plus
    // are ignored. A fraction is accepted only with a unit, so "1.5" gives nothing while "1.5k" is
    // 1500. The result is rounded: 0.00005 * 10000 is 0.5, which becomes 1. Two units, a unit
    // without a number, or a number too large for 64 bits give nothing.
    for (auto const& row : {Row{"1.2万", 12000},
                            Row{"3.4w", 34000},
                            Row{"2W", 20000},
                            Row{"10K+", 10000},
                            Row{"1.5k", 1500},
                            Row{"1,234", 1234},
                            Row{" 10万+ ", 100000},
                            Row{"-12", -12},
                            Row{"万", std::nullopt},
                            Row{"1.5", std::nullopt},
                            Row{"", std::nullopt},
                            Row{"abc", std::nullopt},
                            Row{"-", std::nullopt},
                            Row{"1k万", std::nullopt},
                            Row{"99999999999999999999", std::nullopt},
                            Row{"0.00005万", 1}})
    {
        SCOPED_TRACE(std::string(row.text));
        EXPECT_EQ(row.expected, m::parse_i64_text(row.text));
    }
}

TEST(DownloadEnrichment, JsonValuesAsIntegers)
{
    struct Row
    {
        std::string_view json;
        std::optional<std::int64_t> expected;
    };
    // Fractions round half away from zero, so 2.5 gives 3 and -2.5 gives -3. Numbers that are too
    // large are held at the int64 maximum, unlike the text parser, which gives up on them. Strings
    // follow the count text rules. A boolean is not taken as 0 or 1.
    for (auto const& row : {Row{"12", 12},
                            Row{"-3", -3},
                            Row{"2.5", 3},
                            Row{"-2.5", -3},
                            Row{"1e300", std::numeric_limits<std::int64_t>::max()},
                            Row{"18446744073709551615", std::numeric_limits<std::int64_t>::max()},
                            Row{"\"1.2万\"", 12000},
                            Row{"null", std::nullopt},
                            Row{"true", std::nullopt},
                            Row{"[1]", std::nullopt}})
    {
        SCOPED_TRACE(std::string(row.json));
        EXPECT_EQ(row.expected, m::value_as_i64(parse_json(row.json)));
    }
}

TEST(DownloadEnrichment, FirstStringKeyDecides)
{
    auto const value = parse_json(R"({"a": 5, "b": "  ", "c": "see", "d": " dee "})");
    // The search ends at the first key that holds a string, even a blank one. "a" is a number and
    // is passed over, "b" is blank and settles the result as nothing, so "c" is not used.
    EXPECT_EQ(std::nullopt, m::first_json_string(value, {"a", "b", "c"}));
    // A missing key and a key of another type are both skipped, so "c" decides here, ahead of "d".
    EXPECT_EQ(std::optional<std::string>("see"), m::first_json_string(value, {"missing", "a", "c", "d"}));
    EXPECT_EQ(std::optional<std::string>("dee"), m::first_json_string(value, {"d"}));
    EXPECT_EQ(std::nullopt, m::first_json_string(parse_json("[1]"), {"a"}));
}

TEST(DownloadEnrichment, YtDlpJsonMapsOntoTheWholeRecord)
{
    auto const value = parse_json(R"({
        "extractor_key": "BiliBili", "title": " 标题 ", "fulltitle": "全标题",
        "channel": "频道", "uploader": "上传者", "uploader_id": "u1", "channel_id": "c1",
        "uploader_url": "https://space.example/u1", "webpage_url": "https://www.bilibili.com/video/BV1",
        "description": "描述", "upload_date": "20240305", "thumbnail": "https://i.example/t.jpg",
        "display_id": "BV1", "duration": 59.5, "width": 1080, "height": 1920, "resolution": "1080x1920",
        "like_count": 5, "comment_count": 6, "repost_count": 7, "save_count": 8, "view_count": 9,
        "timestamp": 1700000000, "tags": [" a ", "", 3, "b"]})");

    // Several inputs compete for one field: channel beats uploader, uploader_id beats channel_id,
    // and title supplies both titles although fulltitle is present. The upload date also beats the
    // timestamp, which would give a day in November 2023.
    DownloadEnrichment expected;
    expected.platform = "B站";
    expected.title = "标题";
    expected.original_title = "标题";
    expected.author_nickname = "频道";
    expected.author_id = "u1";
    expected.author_homepage = "https://space.example/u1";
    expected.source_link = "https://www.bilibili.com/video/BV1";
    expected.share_link = "https://b23.tv/x";
    expected.publish_text = "描述";
    expected.publish_time = "2024-03-05";
    expected.post_cover_url = "https://i.example/t.jpg";
    // The duration is rounded before its text is made: 59.5 becomes 60, which reads as one minute
    // and zero seconds, not 59 seconds.
    expected.duration_seconds = 60;
    expected.duration_text = "1分0秒";
    // The text is built from width and height; the "resolution" string "1080x1920" is not copied.
    expected.resolution_text = "1080 × 1920";
    expected.like_count = 5;
    expected.comment_count = 6;
    expected.share_count = 7;
    expected.favorite_count = 8;
    expected.play_count = 9;
    expected.publish_timestamp = 1700000000.0;
    // Tags that are not strings or are blank are left out one by one, without discarding the rest
    // of the list.
    expected.tags = {"a", "b"};
    EXPECT_EQ(expected, m::download_enrichment_from_ytdlp_json(value, "https://b23.tv/x"));
}

TEST(DownloadEnrichment, YtDlpJsonFieldRules)
{
    struct Row
    {
        std::string_view name;
        std::string_view json;
        // Each row checks just the field its rule is about, so a row's JSON can be as small as
        // that rule allows.
        std::function<void(DownloadEnrichment const&)> check;
    };
    auto const link = "https://example.org/v/1";
    // Presence of a key often decides, not whether its value is useful: a blank title blocks
    // fulltitle, and a null favorite_count blocks save_count. An unreadable timestamp, however,
    // does give way to create_time, and a blank webpage_url to the task link. Upload dates need
    // eight digits; a hyphenated one is ignored and the time comes from the timestamp. A timestamp
    // of 1700000000000 is read as milliseconds and divided by 1000.
    std::vector<Row> const rows{
        {"blank title decides",
         R"({"title": "  ", "fulltitle": "全"})",
         [](auto const& e) { EXPECT_EQ(std::nullopt, e.title); }},
        {"fulltitle without title",
         R"({"fulltitle": "全"})",
         [](auto const& e) { EXPECT_EQ(std::optional<std::string>("全"), e.title); }},
        {"blank description gives no text",
         R"({"description": " ", "title": "T"})",
         [](auto const& e) { EXPECT_EQ(std::nullopt, e.publish_text); }},
        {"DouyinUser",
         R"({"extractor_key": "DouyinUser"})",
         [](auto const& e) { EXPECT_EQ("抖音", e.platform); }},
        {"RedNote",
         R"({"extractor_key": "RedNote"})",
         [](auto const& e) { EXPECT_EQ("小红书", e.platform); }},
        {"Generic stays",
         R"({"extractor_key": "Generic"})",
         [](auto const& e) { EXPECT_EQ("Generic", e.platform); }},
        {"numeric key falls back to the link",
         R"({"extractor_key": 5})",
         [](auto const& e) { EXPECT_EQ("其他", e.platform); }},
        {"hyphenated date gives the timestamp rule",
         R"({"upload_date": "2024-03-05", "timestamp": 1700000000})",
         [](auto const& e) { EXPECT_EQ(std::optional<std::string>("2023-11-15 06:13:20"), e.publish_time); }},
        {"eight non-ASCII characters",
         R"({"upload_date": "二〇二四年三月五"})",
         [](auto const& e) { EXPECT_EQ(std::nullopt, e.publish_time); }},
        {"milliseconds",
         R"({"timestamp": 1700000000000})",
         [](auto const& e) { EXPECT_EQ(std::optional<double>(1700000000.0), e.publish_timestamp); }},
        {"unreadable text then create time",
         R"({"timestamp": "abc", "create_time": 1700000000})",
         [](auto const& e) { EXPECT_EQ(std::optional<double>(1700000000.0), e.publish_timestamp); }},
        {"zero timestamp",
         R"({"timestamp": 0})",
         [](auto const& e)
         {
             // Zero is a real timestamp, not a sign of absence. Its text is 08:00 because publish
             // times are written in UTC+8.
             EXPECT_EQ(std::optional<double>(0.0), e.publish_timestamp);
             EXPECT_EQ(std::optional<std::string>("1970-01-01 08:00:00"), e.publish_time);
         }},
        {"null favourite hides the save count",
         R"({"favorite_count": null, "save_count": 5})",
         [](auto const& e) { EXPECT_EQ(std::nullopt, e.favorite_count); }},
        {"save count without favourite key",
         R"({"save_count": 5})",
         [](auto const& e) { EXPECT_EQ(std::optional<std::int64_t>(5), e.favorite_count); }},
        {"float like count",
         R"({"like_count": 12.0, "view_count": "12"})",
         [](auto const& e)
         {
             // Counts in yt-dlp JSON must be JSON integers. The float 12.0 and the string "12" are
             // both refused here, although value_as_i64 would read either as 12.
             EXPECT_EQ(std::nullopt, e.like_count);
             EXPECT_EQ(std::nullopt, e.play_count);
         }},
        {"count beyond i64",
         R"({"view_count": 9223372036854775808})",
         [](auto const& e) { EXPECT_EQ(std::nullopt, e.play_count); }},
        {"zero width falls back",
         R"({"width": 0, "height": 1920, "resolution": "720p"})",
         [](auto const& e) { EXPECT_EQ(std::optional<std::string>("720p"), e.resolution_text); }},
        {"source link falls back to the task link",
         R"({"webpage_url": " "})",
         [&](auto const& e) { EXPECT_EQ(std::optional<std::string>(link), e.source_link); }},
        {"duration zero",
         R"({"duration": 0})",
         [](auto const& e) { EXPECT_EQ(std::optional<std::string>("-"), e.duration_text); }},
        {"not an object",
         R"([1, 2])",
         [&](auto const& e)
         {
             // An array has no keys to read, so what can be filled comes from the link alone: its
             // platform, here 其他, and the share link.
             EXPECT_EQ("其他", e.platform);
             EXPECT_EQ(std::optional<std::string>(link), e.share_link);
             EXPECT_EQ(std::nullopt, e.title);
         }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.name));
        row.check(m::download_enrichment_from_ytdlp_json(parse_json(row.json), link));
    }
}

TEST(DownloadEnrichment, PublishTimeFromTheTimestampByPlatform)
{
    // 1700000000 is 22:13:20 UTC on 14 November 2023, so the UTC+8 text already falls on the next
    // day.
    auto const stamp = parse_json(R"({"timestamp": 1700000000})");
    EXPECT_EQ(std::optional<std::string>("2023-11-15 06:13:20"),
              m::download_enrichment_from_ytdlp_json(stamp, "https://www.douyin.com/video/1").publish_time);
    // A Xiaohongshu link gives the date without the time of day. The JSON has no extractor key, so
    // the platform is taken from the link.
    EXPECT_EQ(
        std::optional<std::string>("2023-11-15"),
        m::download_enrichment_from_ytdlp_json(stamp, "https://www.xiaohongshu.com/explore/1").publish_time);
    // The fraction is cut towards zero: -5.9 becomes -5, five seconds before 08:00:00. Rounding
    // down would give 07:59:54.
    EXPECT_EQ(
        std::optional<std::string>("1970-01-01 07:59:55"),
        m::download_enrichment_from_ytdlp_json(parse_json(R"({"timestamp": -5.9})"), "https://a.example/")
            .publish_time);
    // Shifted by 28800 seconds, -100000 is still negative, so the text stops at the start of 1970
    // and does not run back into 1969.
    EXPECT_EQ(
        std::optional<std::string>("1970-01-01 00:00:00"),
        m::download_enrichment_from_ytdlp_json(parse_json(R"({"timestamp": -100000})"), "https://a.example/")
            .publish_time);
}

TEST(DownloadEnrichment, MergeTakesThePreferredValuesAndWholeTagLists)
{
    // Both records have a title, tags and likes, so these show precedence; the platform, nickname
    // and play count exist only in the fallback and show that gaps are filled field by field. The
    // winning title is also trimmed.
    DownloadEnrichment preferred;
    preferred.title = " 新 ";
    preferred.tags = {"a"};
    preferred.like_count = 1;
    DownloadEnrichment fallback;
    fallback.platform = "抖音";
    fallback.title = "旧";
    fallback.author_nickname = "作者";
    fallback.tags = {"b", "c"};
    fallback.like_count = 2;
    fallback.play_count = 3;

    DownloadEnrichment expected;
    expected.platform = "抖音";
    expected.title = "新";
    expected.author_nickname = "作者";
    expected.tags = {"a"};
    expected.like_count = 1;
    expected.play_count = 3;
    EXPECT_EQ(expected, m::merge_download_enrichment(preferred, fallback));

    // Tag lists are never mixed: a non-empty preferred list replaces the other one entirely, and
    // an empty one lets the whole fallback list through.
    preferred.tags.clear();
    expected.tags = {"b", "c"};
    EXPECT_EQ(expected, m::merge_download_enrichment(preferred, fallback));
}

TEST(DownloadEnrichment, SocialMetadata)
{
    struct Row
    {
        std::string_view name;
        std::function<void(DownloadEnrichment&)> set;
        bool expected;
    };
    // Title, duration and source link are not enough, even together, and neither is a timestamp
    // alone. A count matters by being present, so zero favourites still qualify. A nickname that
    // is just a 抖音 account number doesn't count, in line with the normalisation rule.
    std::vector<Row> const rows{
        {"title and duration",
         [](auto& e)
         {
             e.title = "T";
             e.duration_seconds = 3;
             e.source_link = "x";
         },
         false},
        {"nickname", [](auto& e) { e.author_nickname = "名"; }, true},
        {"douyin account number",
         [](auto& e)
         {
             e.platform = "抖音";
             e.author_nickname = "1234567";
         },
         false},
        {"publish time", [](auto& e) { e.publish_time = "2024-01-01"; }, true},
        {"publish text", [](auto& e) { e.publish_text = "t"; }, true},
        {"tag", [](auto& e) { e.tags = {"t"}; }, true},
        {"cover url", [](auto& e) { e.post_cover_url = "https://x/y.jpg"; }, true},
        {"favourites", [](auto& e) { e.favorite_count = 0; }, true},
        {"timestamp alone", [](auto& e) { e.publish_timestamp = 1.0; }, false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.name));
        DownloadEnrichment e;
        row.set(e);
        EXPECT_EQ(row.expected, m::download_enrichment_has_social_metadata(e));
    }
}

TEST(DownloadEnrichment, PlatformGuard)
{
    struct Row
    {
        std::string_view platform;
        std::string_view link;
        bool expected;
    };
    // Only a platform that contradicts the link fails. A blank platform has nothing to contradict,
    // and "Generic" is accepted for a link of no known platform, although such a link by itself is
    // named 其他.
    for (auto const& row : {Row{"抖音", "https://www.douyin.com/video/1", true},
                            Row{"B站", "https://www.douyin.com/video/1", false},
                            Row{" ", "https://www.douyin.com/video/1", true},
                            Row{"Generic", "https://example.org/v.mp4", true}})
    {
        SCOPED_TRACE(std::string(row.platform) + " " + std::string(row.link));
        DownloadEnrichment e;
        e.platform = std::string(row.platform);
        EXPECT_EQ(row.expected, m::metadata_platform_matches_link(e, row.link));
    }
}

// A page that yt-dlp's generic extractor reads: a JSON-LD video object with its counts.
std::string video_page(std::string const& base)
{
    // The raw string is closed twice to insert the server's base address, so that the media URLs
    // point at the port this test runs on. The counters name their interaction type both as an
    // object and as a URL string.
    return R"(<!DOCTYPE html><html><head><title>Page</title>
<script type="application/ld+json">
{"@context":"https://schema.org","@type":"VideoObject","name":"海边的日落","description":"一段描述 #旅行",
 "thumbnailUrl":")" +
           base + R"(/cover.jpg","uploadDate":"2024-03-05T10:00:00+08:00","duration":"PT1M5S",
 "contentUrl":")" +
           base + R"(/clip.mp4","author":{"@type":"Person","name":"小王"},"keywords":"旅行,日落",
 "interactionStatistic":[
  {"@type":"InteractionCounter","interactionType":{"@type":"WatchAction"},"userInteractionCount":1234},
  {"@type":"InteractionCounter","interactionType":"https://schema.org/LikeAction","userInteractionCount":56},
  {"@type":"InteractionCounter","interactionType":"https://schema.org/CommentAction","userInteractionCount":7}]}
</script></head><body></body></html>)";
}

// Shared ground for the tests that run a yt-dlp process. GoogleTest builds a new fixture for each
// test, so registries, task id, folder and server start afresh and no stop request or script leaks
// from one test into the next.
class YtDlpMetadataTest : public ::testing::Test
{
  protected:
    // Builds a request with a single attempt, without cookies; tests that need more attempts or
    // another tool change the returned copy.
    m::MetadataReadRequest request(std::string link)
    {
        m::MetadataReadRequest r;
        r.ytdlp = "/usr/bin/yt-dlp";
        // The request only points at the fixture's settings, so it must not outlive the fixture.
        r.settings = &settings;
        r.link = std::move(link);
        r.attempts = {downloader::ytdlp::YtDlpAttempt::make(
            downloader::ytdlp::NoCookies{}, downloader::ytdlp::YtDlpFormatFallback::Standard)};
        return r;
    }

    // A stand-in for yt-dlp that answers by the cookie option it is given.
    fs::path script(std::string const& body)
    {
        auto const path = dir.path() / "fake-yt-dlp";
        test_support::write_file(path, "#!/bin/sh\n" + body);
        // Without the execute permission the system would refuse to start the script.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    state::AppSettings settings;
    state::TaskRegistries registries;
    uuid::Uuid task_id = uuid::new_v4();
    test_support::TempDir dir;
    test_support::HttpServer server;
};

TEST_F(YtDlpMetadataTest, RealYtDlpReadsAPagesVideoFacts)
{
    // The base address has no slash at its end, because the page template adds paths that begin
    // with one.
    auto const base = server.url("");
    auto const page = server.url("/page.html");
    server.add("/page.html", {200, "text/html; charset=utf-8", video_page(base)});
    server.add("/clip.mp4", {200, "video/mp4", std::string(4096, 'v')});

    auto const read = m::read_ytdlp_metadata(request(page));

    DownloadEnrichment expected;
    expected.platform = "Generic";
    expected.title = "海边的日落";
    expected.original_title = "海边的日落";
    expected.author_nickname = "小王";
    expected.source_link = page;
    expected.share_link = page;
    expected.publish_text = "一段描述 #旅行";
    expected.publish_time = "2024-03-05";
    // Only the page and the clip are registered with the server. The cover's address is expected
    // as text and no image is served for it.
    expected.post_cover_url = server.url("/cover.jpg");
    expected.duration_seconds = 65;
    expected.duration_text = "1分5秒";
    expected.like_count = 56;
    expected.comment_count = 7;
    expected.play_count = 1234;
    // The page's upload date, 10:00 at UTC+8, is 02:00 UTC on 5 March 2024, which is this number
    // of seconds.
    expected.publish_timestamp = 1709604000.0;
    expected.tags = {"旅行", "日落"};
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(expected, *read);

    // The same request through the task-bound reader must give the same record, so the two differ
    // in how they report failure, not in what they read.
    auto const bound = m::read_ytdlp_metadata_for_task(request(page), registries, task_id);
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    EXPECT_EQ(expected, *bound);
}

TEST_F(YtDlpMetadataTest, AMissingPageGivesNothingOrYtDlpsOwnError)
{
    // This path was never registered, so the server answers 404. The plain reader hides the
    // reason, while the task-bound one must carry it on from yt-dlp's output.
    auto const link = server.url("/gone.html");
    EXPECT_EQ(std::nullopt, m::read_ytdlp_metadata(request(link)));
    auto const bound = m::read_ytdlp_metadata_for_task(request(link), registries, task_id);
    ASSERT_FALSE(bound.has_value());
    EXPECT_NE(std::string::npos, bound.error().message.find("404")) << bound.error().message;
}

TEST_F(YtDlpMetadataTest, AttemptsRunInOrderAndTheLastFailureIsReported)
{
    // The link is a 抖音 one, which is what makes the BiliBili answer in the script below a
    // mismatch. The attempts now run without cookies, then with chrome, then with firefox.
    auto r = request("https://www.douyin.com/video/7");
    r.attempts.push_back(downloader::ytdlp::YtDlpAttempt::make(
        downloader::ytdlp::BrowserCookies{"chrome"}, downloader::ytdlp::YtDlpFormatFallback::Standard));
    r.attempts.push_back(downloader::ytdlp::YtDlpAttempt::make(
        downloader::ytdlp::BrowserCookies{"firefox"}, downloader::ytdlp::YtDlpFormatFallback::Standard));
    // The script first appends each argument to "calls" on its own line. It then succeeds only for
    // the chrome attempt, with JSON of another platform; the other attempts exit with 1 and print
    // no reason.
    r.ytdlp = script("for a in \"$@\"; do echo \"$a\" >> \"" + (dir.path() / "calls").string() +
                     "\"; done\n"
                     "case \"$*\" in\n"
                     "  *\"cookies-from-browser chrome\"*) echo '{\"extractor_key\": \"BiliBili\", "
                     "\"title\": \"别的\"}'; exit 0;;\n"
                     "  *) exit 1;;\n"
                     "esac\n");

    auto const bound = m::read_ytdlp_metadata_for_task(r, registries, task_id);
    ASSERT_FALSE(bound.has_value());
    // The mismatch of the second attempt does not end the run, and the third attempt's failure is
    // what gets reported. As that run printed nothing, the message is the general one with the
    // label of attempt 2, counted from zero.
    EXPECT_EQ("yt-dlp 元数据识别失败（" + r.attempts[2].label + "）", bound.error().message);
    // The free-standing read drops another platform's JSON at once.
    EXPECT_EQ(std::nullopt, m::read_ytdlp_metadata(r));

    auto const calls = test_support::read_file(dir.path() / "calls");
    // With one argument per line, the newlines in the searched text also prove that these options
    // are neighbours and in this order.
    EXPECT_NE(std::string::npos, calls.find("--dump-single-json\n--no-playlist\n--no-warnings\n"));
    // The link directly follows "--", so yt-dlp takes it as an address even if it were to begin
    // with a dash.
    EXPECT_NE(std::string::npos, calls.find("--\nhttps://www.douyin.com/video/7\n"));
}

TEST_F(YtDlpMetadataTest, AMismatchIsReportedWhenNoAttemptSucceeds)
{
    auto r = request("https://www.douyin.com/video/7");
    r.ytdlp = script("echo '{\"extractor_key\": \"BiliBili\"}'\n");
    auto const bound = m::read_ytdlp_metadata_for_task(r, registries, task_id);
    ASSERT_FALSE(bound.has_value());
    // The expected platform comes from the task link and the actual one from the JSON. The sole
    // attempt exits cleanly, so there is no later failure to take the place of the mismatch.
    EXPECT_EQ("yt-dlp 返回的平台与任务链接不一致（期望 抖音，实际 B站），已拒绝写入其他视频的元数据",
              bound.error().message);
}

TEST_F(YtDlpMetadataTest, TaskBoundFailuresInTheirOwnWords)
{
    auto r = request("https://example.org/v");
    // A tool that does not exist fails at the start of the process, before there is any output,
    // and has its own wording. Just the prefix is compared, since the rest depends on the system.
    r.ytdlp = dir.path() / "no-such-tool";
    auto started = m::read_ytdlp_metadata_for_task(r, registries, task_id);
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().message.starts_with("无法启动 yt-dlp 元数据识别："))
        << started.error().message;
    EXPECT_EQ(std::nullopt, m::read_ytdlp_metadata(r));

    r.ytdlp = script("echo 'not json'\n");
    auto garbled = m::read_ytdlp_metadata_for_task(r, registries, task_id);
    ASSERT_FALSE(garbled.has_value());
    EXPECT_TRUE(garbled.error().message.starts_with("yt-dlp 元数据 JSON 无法解析："))
        << garbled.error().message;

    // A failing tool's error output may quote the link, so the message must not pass on the value
    // in its query string.
    r.ytdlp = script("echo 'ERROR: see https://example.org/v?token=secret' >&2; exit 1\n");
    auto failed = m::read_ytdlp_metadata_for_task(r, registries, task_id);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(std::string::npos, failed.error().message.find("secret")) << failed.error().message;

    // With no attempts there is no failure to quote, and a fixed message is returned instead.
    r.attempts.clear();
    auto none = m::read_ytdlp_metadata_for_task(r, registries, task_id);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ("未获取到可用的网络元数据", none.error().message);

    r = request("file:///etc/passwd");
    // The script's only effect is to create a marker file. Its absence at the end shows that both
    // readers turn down a link with the file scheme before they start the tool.
    r.ytdlp = script("touch \"" + (dir.path() / "ran").string() + "\"\n");
    EXPECT_EQ(std::nullopt, m::read_ytdlp_metadata(r));
    EXPECT_FALSE(m::read_ytdlp_metadata_for_task(r, registries, task_id).has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST_F(YtDlpMetadataTest, AStopRequestEndsTheRunWithTheStopMarker)
{
    auto r = request("https://example.org/v");
    auto const started = dir.path() / "started";
    // The marker tells the test that the tool is running. With exec the sleep takes over the
    // shell's own process, so stopping that process leaves no sleeping child behind.
    r.ytdlp = script("touch \"" + started.string() + "\"\nexec sleep 30\n");
    std::jthread stopper(
        [&]
        {
            // The stop is requested only once the script has begun, so the test covers ending a
            // live process and not a request made beforehand.
            while (!fs::exists(started))
            {
                std::this_thread::yield();
            }
            state::request_download_stop(registries, task_id);
        });
    auto const t0 = std::chrono::steady_clock::now();
    auto const bound = m::read_ytdlp_metadata_for_task(r, registries, task_id);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(downloader::progress::StopMarker, bound.error().message);
    // The script would sleep for 30 seconds, so returning within 10 shows that it was cut short.
    // The steady clock is not affected by changes to the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

state::VideoItem video_named(std::string file_name, std::optional<std::string> cover = std::nullopt)
{
    state::VideoItem video;
    video.file_name = std::move(file_name);
    video.post_cover_path = std::move(cover);
    return video;
}

TEST(CoverMatching, RecordsWithoutCoverGetTheFirstMatchingImage)
{
    test_support::TempDir dir;
    auto const covers = dir.path() / "封面图";
    // A folder whose name looks like a matching image must be passed over; creating it also
    // creates the cover folder above it.
    fs::create_directories(covers / "abc-folder.jpg");
    // "abcd" matches because it contains "abc", and the upper-case "JPG" is accepted. The gif and
    // the txt share a stem with a video but do not have an accepted extension.
    for (auto const* name : {"abcd.png", "q.gif", "long-name-extra.JPG", "abc.txt"})
    {
        test_support::write_file(covers / name, "img");
    }
    state::AppState app;
    // The third record keeps its cover path even though no such file exists. The last has an empty
    // stem, which is contained in every name and must still match nothing.
    app.videos = {video_named("abc.mp4"),
                  video_named("long-name.mp4"),
                  video_named("kept.mp4", "/gone/elsewhere.jpg"),
                  video_named("q.mp4"),
                  video_named("")};
    state::seal_lists(app);
    // The copy is taken after sealing, so both states refer to the same items and same_item can
    // later tell which records were left alone.
    auto const before = app;

    ASSERT_TRUE(m::attach_cover_paths(app, dir.path()).has_value());

    // The records given no cover are the ones shared before.
    for (std::size_t i : {2U, 3U, 4U})
    {
        EXPECT_TRUE(app.videos.same_item(i, before.videos, i)) << i;
    }
    EXPECT_EQ(std::optional<std::string>((covers / "abcd.png").string()), app.videos[0].post_cover_path);
    EXPECT_EQ(std::optional<std::string>((covers / "long-name-extra.JPG").string()),
              app.videos[1].post_cover_path);
    EXPECT_EQ(std::optional<std::string>("/gone/elsewhere.jpg"), app.videos[2].post_cover_path);
    EXPECT_EQ(std::nullopt, app.videos[3].post_cover_path);
    EXPECT_EQ(std::nullopt, app.videos[4].post_cover_path);
}

TEST(CoverMatching, AShorterImageStemContainedInTheVideoStemMatches)
{
    test_support::TempDir dir;
    // Matching works in both directions: here the image's stem "a" lies inside the video's "abc",
    // the reverse of the previous test.
    test_support::write_file(dir.path() / "封面图" / "a.jpg", "img");
    state::AppState app;
    app.videos = {video_named("abc.mp4")};
    ASSERT_TRUE(m::attach_cover_paths(app, dir.path()).has_value());
    EXPECT_EQ(std::optional<std::string>((dir.path() / "封面图" / "a.jpg").string()),
              app.videos[0].post_cover_path);
}

TEST(CoverMatching, NoCoverFolderIsNoErrorAndAnUnlistableOneChangesNothing)
{
    test_support::TempDir dir;
    state::AppState app;
    app.videos = {video_named("abc.mp4")};
    // A missing cover folder is an ordinary state: the call succeeds and the record stays without
    // a cover.
    ASSERT_TRUE(m::attach_cover_paths(app, dir.path()).has_value());
    EXPECT_EQ(std::nullopt, app.videos[0].post_cover_path);

    // Root may list a folder whatever its permissions, so the failure below could not be brought
    // about. The first half of the test has already run by then.
    if (::geteuid() == 0)
    {
        GTEST_SKIP() << "root lists every folder";
    }
    auto const covers = dir.path() / "封面图";
    test_support::write_file(covers / "abc.jpg", "img");
    fs::permissions(covers, fs::perms::none);
    auto const result = m::attach_cover_paths(app, dir.path());
    // The permissions are restored before the first assertion, because a failing ASSERT leaves the
    // test at once and the temporary folder must still be removable.
    fs::permissions(covers, fs::perms::owner_all);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message.empty());
    // "abc.jpg" would match this record, so the empty path shows that a failed listing changes
    // nothing.
    EXPECT_EQ(std::nullopt, app.videos[0].post_cover_path);
}

} // namespace
