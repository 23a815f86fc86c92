// The creator-homepage listing, run against a stand-in yt-dlp that the test writes: a script that
// answers each run from files named after the run's cookie browser ("auto" without cookies) and writes
// down every command line it was given.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "downloader/ytdlp.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace yt = downloader::ytdlp;

constexpr std::string_view Homepage = "https://www.douyin.com/user/MS4wLjABAAAA";

class HomepageListingTest : public ::testing::Test
{
  protected:
    HomepageListingTest()
    {
        program = dir.path() / "yt-dlp";
        auto const d = dir.path().string();
        test_support::write_file(program,
                                 "#!/bin/sh\n"
                                 "label=auto; prev=\n"
                                 "for a in \"$@\"; do\n"
                                 "  [ \"$prev\" = --cookies-from-browser ] && label=\"$a\"\n"
                                 "  prev=\"$a\"\n"
                                 "done\n"
                                 "printf '%s ' \"$@\" >> '" +
                                     d + "/argv.log'; echo >> '" + d +
                                     "/argv.log'\n"
                                     "[ -f '" +
                                     d + "/'$label.out ] && cat '" + d +
                                     "/'$label.out\n"
                                     "[ -f '" +
                                     d + "/'$label.err ] && cat '" + d +
                                     "/'$label.err >&2\n"
                                     "[ -f '" +
                                     d +
                                     "/'$label.ok ] && exit 0\n"
                                     "exit 1\n");
        ::chmod(program.c_str(), 0755);
    }

    // The run labelled `label` succeeds and prints `json`.
    void succeed(std::string const& label, std::string const& json)
    {
        test_support::write_file(dir.path() / (label + ".out"), json);
        test_support::write_file(dir.path() / (label + ".ok"), "");
    }
    // The run labelled `label` fails, writing `error` to standard error.
    void fail(std::string const& label, std::string const& error)
    {
        test_support::write_file(dir.path() / (label + ".err"), error);
    }

    std::vector<std::string> command_lines() const
    {
        std::ifstream in(dir.path() / "argv.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
        {
            lines.push_back(line);
        }
        return lines;
    }

    Result<yt::CreatorHomepageResolveResult> resolve(std::int64_t days,
                                                     bool skip,
                                                     std::set<std::string> const& existing,
                                                     std::vector<std::string> const& browsers,
                                                     std::string_view link = Homepage)
    {
        return yt::resolve_creator_homepage_via_ytdlp(
            program, link, 20, days, skip, existing, browsers, clock);
    }

    test_support::TempDir dir;
    fs::path program;
    // 2023-11-14 22:13:20 UTC
    test_support::FixedClock clock{1'700'000'000};
};

std::string playlist(std::string const& entries, std::string const& uploader = "\"创作者\"")
{
    return "{\"uploader\":" + uploader + ",\"entries\":[" + entries + "]}";
}

TEST_F(HomepageListingTest, FailedRunWithoutCookiesThenEdgeSucceeds)
{
    fail("auto", "  ERROR: [Douyin] Fresh cookies (not necessarily logged in) are needed\n");
    succeed(
        "edge",
        playlist(
            R"({"id":"7301","url":"https://www.douyin.com/video/7301","title":" 第一条 ","upload_date":"20231110"})"));
    auto listed = resolve(0, false, {}, {"edge", "chrome"});
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_EQ((std::vector<std::string>{"[主页识别] yt-dlp 失败（自动）：ERROR: [Douyin] Fresh cookies (not "
                                        "necessarily logged in) are needed",
                                        "[主页识别] yt-dlp 平铺列表解析成功（edge）"}),
              listed->log_lines);
    EXPECT_EQ((std::vector<std::string>{
                  "--ignore-config --flat-playlist --dump-single-json --no-warnings --playlist-end 20 -- " +
                      std::string(Homepage) + " ",
                  "--ignore-config --flat-playlist --dump-single-json --no-warnings --playlist-end 20 "
                  "--cookies-from-browser edge -- " +
                      std::string(Homepage) + " "}),
              command_lines());
    ASSERT_EQ(1u, listed->entries.size());
    auto const& entry = listed->entries[0];
    EXPECT_EQ("7301", entry.id);
    EXPECT_EQ("第一条", entry.title);
    EXPECT_EQ("20231110", entry.publish_time);
    EXPECT_EQ("https://www.douyin.com/video/7301", entry.link);
    EXPECT_FALSE(entry.already_exists);
    EXPECT_TRUE(entry.downloadable);
    EXPECT_EQ("创作者", listed->author_name);
    EXPECT_EQ("主页识别完成：共 1 条，作者：创作者", listed->status_text);
    EXPECT_EQ(1u, listed->listed_count);
    EXPECT_EQ(1u, listed->entry_count);
    EXPECT_TRUE(listed->notices.empty());
}

TEST_F(HomepageListingTest, EmptyBrowserListRunsOnceWithoutCookies)
{
    succeed("auto", playlist(""));
    auto listed = resolve(0, false, {}, {});
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_EQ(1u, command_lines().size());
    EXPECT_EQ((std::vector<std::string>{"[主页识别] yt-dlp 平铺列表解析成功（自动）"}), listed->log_lines);
}

TEST_F(HomepageListingTest, EveryRunFailingGivesTheSentenceOfTheLastError)
{
    struct Row
    {
        std::string last_error;
        std::string expected;
    };
    std::vector<Row> const rows{
        {"", "未识别到主页作品列表（可能需登录抖音或当前网络受限）"},
        {"ERROR: login required",
         "主页识别失败：抖音需要新鲜 Cookie。请先在 Edge 或 Chrome 登录抖音，再到“偏好设置 > 下载”选择浏览器 "
         "Cookies 后重试。"},
        {"ERROR: Unsupported URL: x",
         "主页识别失败：主页链接格式无效。请粘贴抖音作者主页链接、主页分享文本或完整短链。"},
        {"ERROR: Please update yt-dlp",
         "主页识别失败：当前 yt-dlp 版本可能过旧，请先到“高级 > 工具诊断”刷新 yt-dlp 后重试。"},
        {"HTTP Error 429",
         "主页识别失败：疑似触发抖音风控或限流，请降低频率、稍后重试，并检查浏览器登录状态。"},
        {"ERROR: Playlist is empty",
         "主页识别失败：当前主页未返回作品，可能主页为空、作品不可见，或登录态不足。"},
        {"ERROR: Unable to download webpage", "主页识别失败：网络请求失败，请检查网络或稍后重试。"},
        {"奇怪的错误", "主页识别失败：奇怪的错误"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.last_error);
        fs::remove(dir.path() / "chrome.err");
        // An earlier run's error never decides the sentence.
        fail("auto", "ERROR: Unsupported URL");
        if (!row.last_error.empty())
        {
            fail("chrome", row.last_error);
        }
        auto listed = resolve(0, false, {}, {"chrome"});
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(row.expected, listed.error().message);
    }
    std::string const long_error(200, 'x');
    EXPECT_EQ("主页识别失败：" + std::string(120, 'x'), yt::homepage_listing_error(long_error));
}

TEST_F(HomepageListingTest, SignedLinksInTheErrorReachNeitherTheLogLinesNorTheSentence)
{
    std::string const error = "ERROR: [Douyin] 7301: bad answer from "
                              "https://www.douyin.com/aweme/v1/web/detail/?msToken=SECRET1&a_bogus=SECRET2";
    fail("auto", error);
    fail("edge", error);
    auto listed = resolve(0, false, {}, {"edge"});
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ("主页识别失败：ERROR: [Douyin] 7301: bad answer from https://www.douyin.com/aweme/v1/[已隐藏]",
              listed.error().message);

    succeed("edge", playlist(""));
    auto second = resolve(0, false, {}, {"edge"});
    ASSERT_TRUE(second.has_value()) << second.error().message;
    ASSERT_EQ(2u, second->log_lines.size());
    EXPECT_EQ("[主页识别] yt-dlp 失败（自动）：ERROR: [Douyin] 7301: bad answer from "
              "https://www.douyin.com/aweme/v1/[已隐藏]",
              second->log_lines[0]);
}

TEST_F(HomepageListingTest, StartAndJsonFailuresEndTheListing)
{
    auto missing =
        yt::resolve_creator_homepage_via_ytdlp(dir.path() / "absent", Homepage, 1, 0, false, {}, {}, clock);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message.starts_with("无法启动 yt-dlp：")) << missing.error().message;

    succeed("auto", "not json");
    auto broken = resolve(0, false, {}, {});
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().message.starts_with("主页识别返回 JSON 解析失败：")) << broken.error().message;

    auto option = resolve(0, false, {}, {}, "--exec=touch pwned");
    ASSERT_FALSE(option.has_value());
    EXPECT_EQ("链接格式无效，请使用完整的 http/https 地址", option.error().message);
    EXPECT_EQ(1u, command_lines().size());
}

TEST_F(HomepageListingTest, JsonWithoutEntriesListsNothing)
{
    succeed("auto", R"({"channel":"  "})");
    auto listed = resolve(0, false, {}, {});
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_TRUE(listed->entries.empty());
    EXPECT_EQ(0u, listed->listed_count);
    EXPECT_EQ("", listed->author_name);
    EXPECT_EQ(
        (std::vector<std::string>{"主页未返回可识别作品，可能是主页为空、Cookie 失效或触发了平台限制。"}),
        listed->notices);
    EXPECT_EQ("主页识别完成：未识别到可下载视频（可能限流或需登录）", listed->status_text);
}

TEST_F(HomepageListingTest, AgeAndExistenceFilters)
{
    succeed(
        "auto",
        playlist(
            R"({"id":"1","url":"https://www.douyin.com/video/1","upload_date":"20231104"},)"
            R"({"id":"2","url":"https://www.douyin.com/video/2","upload_date":"20231107"},)"
            R"({"id":"3","url":"https://www.douyin.com/video/3","timestamp":1600000000},)"
            R"({"id":"4","url":"  ","title":"无链接"},)"
            R"({"id":"5","url":"https://x.example/5","webpage_url":"HTTPS://WWW.DOUYIN.COM/VIDEO/5"},)"
            R"({"id":"6","url":"https://x.example/6"},)"
            R"({"url":"https://www.douyin.com/video/7","description":"只有描述","upload_date":"2023ab01"})",
            "\"\""));
    std::set<std::string> const existing{"https://www.douyin.com/video/5", "aweme:6"};
    auto kept = resolve(7, false, existing, {});
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    // Entry 1 is ten days old and gone without a count; 4 has no link and is not even listed.
    EXPECT_EQ(6u, kept->listed_count);
    EXPECT_EQ(0u, kept->skipped_existing_count);
    ASSERT_EQ(5u, kept->entries.size());
    EXPECT_EQ("2", kept->entries[0].id);
    EXPECT_EQ("未命名视频", kept->entries[0].title);
    EXPECT_EQ("", kept->entries[1].publish_time); // a numeric timestamp is no date text
    EXPECT_TRUE(kept->entries[2].already_exists);
    EXPECT_TRUE(kept->entries[3].already_exists);
    EXPECT_FALSE(kept->entries[4].already_exists);
    EXPECT_EQ("只有描述", kept->entries[4].title);
    EXPECT_EQ(36u, kept->entries[4].id.size()); // a fresh UUID for an entry without "id"
    EXPECT_EQ("主页识别完成：共 5 条", kept->status_text);
    EXPECT_EQ((std::vector<std::string>{"仅保留最近 7 天的作品。"}), kept->notices);

    auto skipped = resolve(7, true, existing, {});
    ASSERT_TRUE(skipped.has_value()) << skipped.error().message;
    EXPECT_EQ(2u, skipped->skipped_existing_count);
    EXPECT_EQ(3u, skipped->entry_count);
}

TEST_F(HomepageListingTest, NoticesComeInTheirOrder)
{
    succeed("auto",
            playlist(R"({"id":"1","url":"https://www.douyin.com/video/1"},)"
                     R"({"id":"2","url":"https://www.douyin.com/video/2"},)"
                     R"({"id":"3","url":"https://www.douyin.com/video/3"})"));
    std::set<std::string> const existing{"aweme:1", "aweme:2", "aweme:3"};
    auto listed = resolve(30, true, existing, {}, "https://www.iesdouyin.com/share/user/MS4w");
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    EXPECT_EQ((std::vector<std::string>{"已过滤 3 条已存在的作品。",
                                        "仅保留最近 30 天的作品。",
                                        "当前是分享页或短链；如识别不稳定，建议改用完整抖音主页链接。"}),
              listed->notices);
    EXPECT_EQ("主页识别完成：未识别到可下载视频（可能限流或需登录）", listed->status_text);
}

} // namespace
