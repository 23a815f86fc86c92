#include "downloader/ytdlp.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace downloader::ytdlp;

void touch(fs::path const& path, std::string const& content = "x")
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A fake HOME with the Linux profile folders of Edge and Chrome (and Firefox when asked).
class CookieHome : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        touch(home() / ".config" / "microsoft-edge" / "Default" / "Cookies");
        touch(home() / ".config" / "google-chrome" / "Profile 1" / "Network" / "Cookies");
    }
    fs::path home() const { return dir_.path(); }

    std::vector<std::string> labels(YtDlpAttemptPlan const& plan)
    {
        std::vector<std::string> out;
        for (auto const& a : plan.attempts)
        {
            out.push_back(a.label);
        }
        return out;
    }

    test_support::TempDir dir_;
    state::AppSettings settings_;
};

TEST_F(CookieHome, DetectsBrowsersInOrder)
{
    EXPECT_EQ((std::vector<std::string>{"edge", "chrome"}), available_desktop_cookie_browsers(home()));
    touch(home() / ".mozilla" / "firefox" / "abc.default-release" / "cookies.sqlite");
    touch(home() / ".config" / "BraveSoftware" / "Brave-Browser" / "Default" / "Network" / "Cookies");
    EXPECT_EQ((std::vector<std::string>{"edge", "chrome", "brave", "firefox"}),
              available_desktop_cookie_browsers(home()));
    EXPECT_TRUE(available_desktop_cookie_browsers(std::nullopt).empty());
}

TEST_F(CookieHome, AttemptOrderPerPlatformAndCookieSource)
{
    auto const cookies = home() / "cookies.txt";
    touch(cookies);
    struct Row
    {
        std::string name;
        std::string link;
        std::string download_browser;
        std::string bilibili_browser;
        std::string cookies_file;
        std::vector<std::string> labels;
        std::optional<std::string> note;
    };
    std::vector<Row> const rows = {
        {"douyin auto",
         "https://v.douyin.com/abc/",
         "",
         "auto",
         "",
         {"不使用 Cookies", "使用 edge Cookies", "使用 chrome Cookies"},
         {}},
        {"douyin named",
         "https://www.douyin.com/video/1",
         "Chrome",
         "auto",
         "",
         {"不使用 Cookies", "使用 Chrome Cookies"},
         {}},
        {"douyin missing file",
         "https://www.douyin.com/video/1",
         "auto",
         "auto",
         (home() / "nope.txt").string(),
         {"不使用 Cookies", "使用 edge Cookies", "使用 chrome Cookies"},
         std::string(MissingCookiesFileNote)},
        {"bilibili none + file",
         "https://www.bilibili.com/video/BV1",
         "auto",
         "none",
         cookies.string(),
         {"使用 cookies.txt",
          "不使用 Cookies",
          "B站安全质量下载中，不使用 Cookies",
          "B站默认质量下载中，不使用 Cookies"},
         {}},
        {"bilibili auto",
         "https://b23.tv/xyz",
         "auto",
         "auto",
         "",
         {"使用 edge Cookies",
          "使用 chrome Cookies",
          "不使用 Cookies",
          "B站安全质量下载中，不使用 Cookies",
          "B站默认质量下载中，不使用 Cookies"},
         {}},
        {"youtube auto",
         "https://www.youtube.com/watch?v=1",
         "auto",
         "auto",
         "",
         {"不使用 Cookies",
          "YouTube 兼容格式下载中，不使用 Cookies",
          "YouTube Android VR 兼容下载中，不使用 Cookies"},
         {}},
        {"kuaishou auto",
         "https://www.kuaishou.com/short-video/1",
         "auto",
         "auto",
         "",
         {"不使用 Cookies"},
         {}},
        {"xiaohongshu file",
         "https://www.xiaohongshu.com/explore/1",
         "auto",
         "auto",
         cookies.string(),
         {"不使用 Cookies", "使用 cookies.txt"},
         {}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        settings_.download_cookie_browser = row.download_browser;
        settings_.bilibili_cookie_browser = row.bilibili_browser;
        settings_.download_cookies_file = row.cookies_file;
        auto const plan = ytdlp_download_attempts(settings_, row.link, home());
        EXPECT_EQ(row.labels, labels(plan));
        EXPECT_EQ(row.note, plan.note);
    }
}

TEST_F(CookieHome, ProbeLists)
{
    EXPECT_EQ((std::vector<std::string>{"firefox", "edge", "chrome"}),
              preferred_cookie_browsers_for_probe(" Firefox ", home()));
    EXPECT_EQ((std::vector<std::string>{"edge", "chrome", "firefox"}),
              preferred_cookie_browsers_for_probe("auto", std::nullopt));
}

TEST_F(CookieHome, BilibiliLoginMarker)
{
    auto const file = home() / ".config" / "google-chrome" / "Profile 1" / "Network" / "Cookies";
    EXPECT_FALSE(detect_bilibili_login_cookie(home()).has_value());
    touch(file, std::string(70000, 'z') + ".BILIBILI.com\x01SESSDATA");
    EXPECT_EQ(std::optional<std::string>("Chrome"), detect_bilibili_login_cookie(home()));
    touch(file, "bili_jct only");
    EXPECT_FALSE(cookie_store_has_bilibili_login_marker(file));
    // A lower-case "profile 2" is not searched.
    touch(home() / ".config" / "microsoft-edge" / "profile 2" / "Cookies", "bilibili.com sessdata");
    EXPECT_FALSE(detect_bilibili_login_cookie(home()).has_value());
}

TEST(YtDlpArguments, LinkComesLastAfterTheSeparator)
{
    state::AppSettings settings;
    DownloadCommandInput input;
    input.settings = &settings;
    input.link = "https://www.kuaishou.com/short-video/1";
    input.output_folder = "/lib/dl";
    input.attempt = YtDlpAttempt::make(BrowserCookies{"edge"}, YtDlpFormatFallback::Standard);
    auto const args = download_arguments(input);
    ASSERT_TRUE(args);
    std::vector<std::string> const expected = {"--ignore-config",
                                               "--no-playlist",
                                               "--newline",
                                               "--progress",
                                               "--progress-delta",
                                               "0.5",
                                               "--progress-template",
                                               progress_template(),
                                               "--socket-timeout",
                                               "30",
                                               "--retries",
                                               "3",
                                               "--fragment-retries",
                                               "3",
                                               "--restrict-filenames",
                                               "--extractor-args",
                                               "douyin:skip_empty_json=1",
                                               "-P",
                                               "/lib/dl",
                                               "-o",
                                               "%(title).200B [%(id)s].%(ext)s",
                                               "--write-thumbnail",
                                               "--add-header",
                                               "Referer:https://www.kuaishou.com/",
                                               "--add-header",
                                               "User-Agent:Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac "
                                               "OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                                               "Mobile/15E148",
                                               "--cookies-from-browser",
                                               "edge",
                                               "--",
                                               "https://www.kuaishou.com/short-video/1"};
    EXPECT_EQ(expected, *args);
    EXPECT_EQ(std::string::npos, progress_template().find(' '));
}

TEST(YtDlpErrors, CompactKeepsTheLastEightLinesAndMasksLinks)
{
    std::string text;
    for (int i = 1; i <= 12; ++i)
    {
        text += "line " + std::to_string(i) + "\n  \n";
    }
    EXPECT_EQ("line 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12", compact_error(text));
    std::string chinese;
    for (int i = 0; i < 1300; ++i)
    {
        chinese += "字";
    }
    std::string expected;
    for (int i = 0; i < 1200; ++i)
    {
        expected += "字";
    }
    EXPECT_EQ(expected + "...", compact_error(chinese));
    auto const masked = compact_error("ERROR: https://cdn.example.com/a/b/c?token=secret123");
    EXPECT_EQ(std::string::npos, masked.find("secret123")) << masked;
}

TEST(YtDlpErrors, FriendlyRows)
{
    struct Row
    {
        std::string text;
        std::string link;
        std::string expected_start;
    };
    std::vector<Row> const rows = {
        {"ERROR: Requested format is not available",
         "https://youtu.be/x",
         "YouTube 下载失败：平台未返回可合并的视频格式"},
        {"ERROR: Requested format is not available",
         "https://www.bilibili.com/video/BV1",
         "B站下载需要登录状态："},
        {"ERROR: Fresh cookies are needed",
         "https://www.douyin.com/video/1",
         "抖音需要新鲜浏览器 Cookies。请先在 Edge 或 Chrome 打开并登录 douyin.com，"},
        {"sqlite3: database is locked", "https://example.com/v", "读取浏览器 Cookies 失败："},
        {"WARNING: Falling back on generic information extractor",
         "https://b23.tv/abc",
         "B站短链接已失效或不存在。"},
        {"ERROR: HTTP Error 412: Precondition Failed",
         "https://www.bilibili.com/video/BV1",
         "B站下载需要登录状态："},
        {"ERROR: Unsupported URL: https://www.kuaishou.com/x",
         "https://www.kuaishou.com/x",
         "暂时无法识别该链接。"},
        {"", "https://example.com/v", "下载失败：yt-dlp 下载失败\n\n链接：https://example.com/v"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text + " | " + row.link);
        auto const message = friendly_ytdlp_error(row.text, row.link);
        EXPECT_TRUE(message.starts_with(row.expected_start)) << message;
    }
}

TEST(YtDlpErrors, SelectionRules)
{
    auto const bili = "https://www.bilibili.com/video/BV1";
    auto const douyin = "https://www.douyin.com/video/1";
    YtDlpAttemptError locked{
        "使用 chrome Cookies", "ERROR: Could not copy Chrome cookie database", true, false, true, false};
    YtDlpAttemptError login{"不使用 Cookies", "ERROR: login required", false, false, false, true};
    EXPECT_EQ("B站下载需要登录状态，但读取浏览器 Cookies 失败。请关闭对应浏览器后重试，或导出 cookies.txt "
              "并在“偏好设置 > 下载”填写路径。",
              select_ytdlp_error_message({locked, login}, std::nullopt, bili));

    YtDlpAttemptError hidden{"抖音内置浏览器兜底", "内置浏览器兜底未通过：超时", false, false, false, false};
    EXPECT_EQ("抖音下载失败：普通解析和内置浏览器兜底均未完成。内置浏览器兜底未通过：超时\n\n浏览器 Cookies "
              "也未能读取；如页面要求登录，请先在内置浏览器登录抖音后重试。",
              select_ytdlp_error_message({locked, hidden}, std::nullopt, douyin));

    EXPECT_EQ("下载失败：yt-dlp 下载失败\n\n链接：https://example.com/v",
              select_ytdlp_error_message({}, std::nullopt, "https://example.com/v"));
    EXPECT_EQ(std::string(MissingCookiesFileNote),
              select_ytdlp_error_message({}, std::string(MissingCookiesFileNote), "https://example.com/v"));

    YtDlpAttemptError plain{"不使用 Cookies", "ERROR: something broke", false, false, false, false};
    EXPECT_EQ(
        "下载失败：ERROR: something broke\n\n链接：https://example.com/v\n\n另外，尝试读取浏览器 Cookies "
        "时失败，可能是浏览器正在运行。",
        select_ytdlp_error_message({locked, plain}, std::nullopt, "https://example.com/v"));
}

TEST(YtDlpDates, DaysToCivil)
{
    test_support::FixedClock clock(-100);
    EXPECT_EQ((DateParts{1970, 1, 1}), chrono_like_date_parts(clock));
    clock.set(951782400); // 2000-02-29
    EXPECT_EQ((DateParts{2000, 2, 29}), chrono_like_date_parts(clock));
    clock.set(1700000000); // 2023-11-14
    EXPECT_EQ((DateParts{2023, 11, 14}), chrono_like_date_parts(clock));
}

} // namespace
