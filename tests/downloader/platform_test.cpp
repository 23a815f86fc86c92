/*
 * Checks how a link is sorted to a platform and which yt-dlp arguments follow from that. The
 * expectations are tables of literal links and argument lists, so a change in the order or
 * spelling of an argument shows up as a failure. Nothing is downloaded here: the calls take
 * strings, settings and paths and fill a vector. The JavaScript runtime lookup works on a
 * temporary directory, with the folders to search passed in by the test.
 */
#include "downloader/platform.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace downloader::platform;

TEST(Platform, Labels)
{
    struct Row
    {
        std::string link;
        std::string_view label;
    };
    // The host outranks the query: the first link mentions bilibili after the question mark and is
    // still Douyin. A path can decide too, since example.com/channels/1 is labelled WeChat.
    for (auto const& row :
         std::vector<Row>{{"https://www.douyin.com/video/1?from=bilibili", LabelDouyin},
                          {"https://WWW.YOUTUBE.COM/watch?v=1", LabelYouTube},
                          {"https://finder.video.qq.com/251/20302/stodownload?x=1", LabelWeChat},
                          {"https://example.com/channels/1", LabelWeChat},
                          {"see bili 123", LabelOther},
                          {"https://xhslink.com/a", LabelXiaohongshu},
                          {"https://b23.tv/x", LabelBilibili},
                          {"", LabelOther}})
    {
        SCOPED_TRACE(row.link);
        EXPECT_EQ(row.label, infer_platform(row.link));
    }
    // The predicate is looser than the label: this text counts as a Bilibili link, yet
    // infer_platform gives LabelOther for it in the table above.
    EXPECT_TRUE(is_bilibili_link("see bili 123"));
    EXPECT_FALSE(is_douyin_link("") || is_xiaohongshu_link("") || is_douyin_short_link("") ||
                 is_bilibili_link(""));
    // A v.douyin.com short link counts as a homepage although its target is unknown, while a
    // /video/ part rules out a /user/ address.
    EXPECT_TRUE(is_douyin_homepage_link("https://v.douyin.com/abc/"));
    EXPECT_FALSE(is_douyin_homepage_link("https://www.douyin.com/user/1/video/2"));
}

TEST(Platform, Arguments)
{
    state::AppSettings settings;
    struct Row
    {
        std::string name;
        std::string link;
        // Empty stands for no ffmpeg, which drops the merge and remux arguments from the tail.
        std::optional<fs::path> ffmpeg;
        YtDlpFormatFallback fallback;
        std::string mode;
        std::string quality;
        std::vector<std::string> tail; // the arguments after the header block
    };
    // The ffmpeg path is passed on as its folder, so /usr/bin/ffmpeg becomes /usr/bin.
    // BilibiliDefault adds no -f at all, and BilibiliSafe caps the height at 1080 even though the
    // quality is bestAvailable. With sizeFirst and p720 the selectors are limited to 720, except
    // the closing "best" that catches videos with no such format.
    std::vector<Row> const rows = {
        {"bili default",
         "https://www.bilibili.com/video/BV1",
         "/usr/bin/ffmpeg",
         YtDlpFormatFallback::BilibiliDefault,
         "qualityFirst",
         "bestAvailable",
         {"--ffmpeg-location", "/usr/bin", "--merge-output-format", "mp4", "--remux-video", "mp4"}},
        {"bili safe",
         "https://www.bilibili.com/video/BV1",
         "/usr/bin/ffmpeg",
         YtDlpFormatFallback::BilibiliSafe,
         "qualityFirst",
         "bestAvailable",
         {"--ffmpeg-location",
          "/usr/bin",
          "--merge-output-format",
          "mp4",
          "--remux-video",
          "mp4",
          "-f",
          "bestvideo[height<=1080]+bestaudio/best[height<=1080]/best"}},
        {"bili quality",
         "https://www.bilibili.com/video/BV1",
         "/usr/bin/ffmpeg",
         YtDlpFormatFallback::Standard,
         "qualityFirst",
         "bestAvailable",
         {"--ffmpeg-location",
          "/usr/bin",
          "--merge-output-format",
          "mp4",
          "--remux-video",
          "mp4",
          "-f",
          "bv*+ba/bestvideo*+bestaudio/best"}},
        {"bili size",
         "https://www.bilibili.com/video/BV1",
         "/usr/bin/ffmpeg",
         YtDlpFormatFallback::Standard,
         "sizeFirst",
         "p720",
         {"--ffmpeg-location",
          "/usr/bin",
          "--merge-output-format",
          "mp4",
          "--remux-video",
          "mp4",
          "-f",
          "worstvideo[height<=720]+bestaudio/worst[height<=720]/best[height<=720]/best"}},
        {"bili no ffmpeg",
         "https://www.bilibili.com/video/BV1",
         std::nullopt,
         YtDlpFormatFallback::Standard,
         "qualityFirst",
         "bestAvailable",
         {"-f", "best"}},
        {"douyin no ffmpeg",
         "https://www.douyin.com/video/1",
         std::nullopt,
         YtDlpFormatFallback::Standard,
         "qualityFirst",
         "bestAvailable",
         {}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The settings object is shared by the rows, so both fields are set each time and nothing
        // carries over from the row before.
        settings.bilibili_download_mode = row.mode;
        settings.bilibili_video_quality = row.quality;
        std::vector<std::string> args;
        append_platform_specific_ytdlp_args(args, settings, row.link, row.ffmpeg, row.fallback, {});
        // The Douyin header block is 8 arguments long and the Bilibili one 12; a change to either
        // block must be matched here.
        std::size_t const headers = is_douyin_link(row.link) ? 8 : 12;
        // Must stop the test on failure, because begin() + headers below would otherwise run past
        // the end of the vector.
        ASSERT_GE(args.size(), headers);
        EXPECT_EQ("--impersonate", args[0]);
        // Compares the whole remainder, so an extra argument fails as well. For the Douyin row the
        // empty tail means exactly 8 arguments.
        EXPECT_EQ(row.tail, std::vector<std::string>(args.begin() + static_cast<long>(headers), args.end()));
    }
}

TEST(Platform, YouTubeRuntimeSearch)
{
    test_support::TempDir dir;
    auto const first = dir.path() / "a";
    auto const second = dir.path() / "b";
    fs::create_directories(first);
    fs::create_directories(second);
    // Streaming an empty string still creates the file, and an empty file is enough for the lookup
    // to find it.
    std::ofstream(second / "node") << "";
    std::ofstream(first / "deno") << "";
    // The missing folder "none" is passed over without an error, and the answer joins the
    // runtime's name and its full path with a colon.
    EXPECT_EQ(std::optional<std::string>("deno:" + (first / "deno").string()),
              ytdlp_javascript_runtime_arg({dir.path() / "none", first, second}));

    state::AppSettings settings;
    std::vector<std::string> args;
    // The one search folder does not exist, so no runtime argument may appear in the list below,
    // whatever is installed on the machine.
    append_platform_specific_ytdlp_args(args,
                                        settings,
                                        "https://youtu.be/x",
                                        "/usr/bin/ffmpeg",
                                        YtDlpFormatFallback::YouTubeAndroidVrCombined,
                                        {dir.path() / "none"});
    EXPECT_EQ((std::vector<std::string>{"--extractor-args",
                                        "youtube:player_client=android_vr;player_skip=translated_subs",
                                        "--ffmpeg-location",
                                        "/usr/bin",
                                        "--merge-output-format",
                                        "mp4",
                                        "--remux-video",
                                        "mp4",
                                        "-f",
                                        "18/best[ext=mp4]/best"}),
              args);
}

} // namespace
