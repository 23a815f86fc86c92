#include "downloader/yuanbao.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "downloader/yuanbao_session.hpp"
#include "json/record.hpp"
#include "support/fake_tool.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace
{

using namespace yuanbao;
namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

constexpr char const* Host = "yuanbao.tencent.com";

std::string cookie_line(std::string domain, std::string expiry, std::string name, std::string value)
{
    return domain + "\tTRUE\t/\tTRUE\t" + expiry + "\t" + name + "\t" + value + "\n";
}

TEST(YuanbaoRuntime, StatusAfterEachOperation)
{
    YuanbaoRuntime runtime;
    EXPECT_EQ(R"({"statusText":"尚未检查腾讯元宝登录状态","hasWebsiteSession":false,"isChecking":false,"browserLabel":"","readDurationSeconds":null,"verifiedByRealLink":false})",
              json::to_text(runtime.status()));

    runtime.begin_checking(std::nullopt);
    EXPECT_EQ("正在准备读取浏览器中的腾讯元宝 Cookie…", runtime.status().status_text);
    runtime.begin_checking("Mozilla Firefox（abc）");
    EXPECT_EQ("正在读取Mozilla Firefox（abc），首次启动可能需要 1–2 分钟…", runtime.status().status_text);
    EXPECT_TRUE(runtime.status().is_checking);

    auto const now = std::chrono::steady_clock::now();
    runtime.store_session({"a=1", "Mozilla Firefox（abc）", now + std::chrono::seconds(600), 2.5});
    auto status = runtime.status();
    EXPECT_EQ("已从Mozilla Firefox（abc）读取到元宝 Cookie（用时 3 秒），等待真实视频号链接验证", status.status_text);
    EXPECT_EQ(2.5, status.read_duration_seconds);
    EXPECT_TRUE(status.has_website_session);
    EXPECT_FALSE(status.is_checking);
    ASSERT_TRUE(runtime.live_session(now));
    EXPECT_FALSE(runtime.live_session(now + std::chrono::seconds(601)));
    // An expired session is dropped once seen.
    EXPECT_FALSE(runtime.live_session(now));

    runtime.store_session({"a=1", "cookies.txt", now + std::chrono::seconds(600), 0.4});
    EXPECT_EQ("已从cookies.txt读取到元宝 Cookie（用时 0 秒），等待真实视频号链接验证", runtime.status().status_text);
    runtime.mark_failure("第一行\n  第二行\r\n");
    EXPECT_EQ((YuanbaoSessionStatusSnapshot{"第一行 第二行", false, false, "", std::nullopt, false}), runtime.status());
    EXPECT_FALSE(runtime.live_session(now));

    // Copies share the one runtime; a broken status lock answers its sentence.
    auto copy = runtime;
    copy.mark_broken();
    EXPECT_EQ(StatusLockBrokenText, runtime.status().status_text);
}

TEST(YuanbaoTexts, SafeStatusAndProcessLines)
{
    EXPECT_EQ("未从已安装浏览器读取到元宝 Cookie", safe_status_message(" \n\t "));
    EXPECT_EQ("无法读取", safe_process_failure(""));
    EXPECT_EQ("a b", safe_status_message("a\r\n\n b"));
    EXPECT_EQ(180U, safe_status_message(std::string(600, 'x')).size());
    EXPECT_EQ(120U, safe_process_failure(std::string(600, 'x')).size());
    auto const masked = safe_status_message("失败 https://finder.video.qq.com/a/b/c?token=secret Cookie: a=b");
    EXPECT_EQ(std::string::npos, masked.find("secret"));
    EXPECT_EQ(std::string::npos, masked.find("a=b"));
}

TEST(YuanbaoCookieFile, NetscapeParser)
{
    struct Row
    {
        std::string name;
        std::string text;
        std::optional<std::string> expected;
    };
    std::string const host(Host);
    std::vector<Row> const rows{
        {"http-only line with a leading dot", "#HttpOnly_." + host + "\tTRUE\t/\tTRUE\t0\ta\t1\n", "a=1"},
        {"six fields", "." + host + "\tTRUE\t/\tTRUE\t0\ta\n", std::nullopt},
        {"eight fields", "." + host + "\tTRUE\t/\tTRUE\t0\ta\t1\tx\n", std::nullopt},
        {"expiry 0 kept, later value wins, names sorted",
         cookie_line(host, "0", "b", "2") + cookie_line(host, "0", "a", "1") + cookie_line(host, "0", "b", "3"),
         "a=1; b=3"},
        {"expired dropped", cookie_line(host, "1000", "a", "1") + cookie_line(host, "-5", "b", "2"), "b=2"},
        {"parent domain used, unrelated not", cookie_line(".tencent.com", "0", "p", "1") +
                                                  cookie_line("example.com", "0", "x", "1") +
                                                  cookie_line("ntencent.com", "0", "y", "1"),
         "p=1"},
        {"comments, blanks and CRLF", "# Netscape\r\n\r\n" + cookie_line(host, "+99999999999", " n ", "v w") , "n=v w"},
        {"blank name", cookie_line(host, "0", "  ", "v"), std::nullopt},
        {"unparsable expiry kept", cookie_line(host, "soon", "a", "1"), "a=1"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, parse_netscape_yuanbao_cookie(row.text, 2000));
    }
}

TEST(YuanbaoCookieFile, BrowserFailureTexts)
{
    struct Row
    {
        std::string failure;
        std::string expected;
    };
    std::vector<Row> const rows{
        {"ERROR: could not find chrome cookies database in \"/h\"", "未检测到可读取的浏览器配置"},
        {"Could not copy Chrome cookie database", "浏览器正在占用 Cookie 数据库；请完全退出 Edge/Chrome 后重试，或改用 Firefox / cookies.txt"},
        {"Permission denied reading Cookies", "浏览器正在占用 Cookie 数据库；请完全退出 Edge/Chrome 后重试，或改用 Firefox / cookies.txt"},
        {"failed to decrypt with DPAPI", "Windows 无法解密该浏览器 Cookie；请改用 Firefox 或 cookies.txt"},
        {"You must provide at least one URL", "未找到元宝专用 Cookie"},
        {"Some\nOther  Error", "Some Other Error"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.failure);
        EXPECT_EQ(row.expected, browser_cookie_failure_message(row.failure));
    }
}

TEST(YuanbaoCookieFile, CandidatesAndProfiles)
{
    TempDir home;
    auto const chrome = home / ".config/google-chrome";
    write_file(chrome / "Profile 2/Cookies", "x");
    write_file(chrome / "Profile 10/Network/Cookies", "x");
    write_file(chrome / "default/Cookies", "x"); // lower case does not qualify
    write_file(home / ".mozilla/firefox/abc.default/cookies.sqlite", "x");

    auto candidates = browser_cookie_candidates("firefox", home.path());
    ASSERT_EQ(3U, candidates.size());
    EXPECT_EQ((BrowserCookieCandidate{"firefox", "firefox:abc.default", "Mozilla Firefox（abc.default）"}), candidates[0]);
    EXPECT_EQ((BrowserCookieCandidate{"edge", "edge", "Microsoft Edge"}), candidates[1]);
    EXPECT_EQ((BrowserCookieCandidate{"chrome", "chrome:Profile 10", "Google Chrome（Profile 10）"}), candidates[2]);

    write_file(chrome / "Default/Network/Cookies", "x");
    for (std::string_view preferred : {"brave", "关闭", "auto", ""})
    {
        SCOPED_TRACE(preferred);
        candidates = browser_cookie_candidates(preferred, home.path());
        ASSERT_EQ(3U, candidates.size());
        EXPECT_EQ("edge", candidates[0].browser_argument);
        EXPECT_EQ("chrome:Default", candidates[1].browser_argument);
        EXPECT_EQ("firefox:abc.default", candidates[2].browser_argument);
    }
    EXPECT_EQ("chrome", browser_cookie_candidates("chrome", std::nullopt)[0].browser_argument);
}

class YuanbaoSession : public ::testing::Test
{
  protected:
    YuanbaoRuntime runtime;
    TempDir dir;
    state::AppSettings settings;
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();

    SessionEnvironment environment(std::optional<fs::path> ytdlp)
    {
        SessionEnvironment env;
        env.find_ytdlp = [ytdlp] { return ytdlp; };
        env.home = dir / "home";
        env.temporary_root = dir / "tmp";
        env.now = [this] { return clock; };
        // Nothing beyond loopback: a closed port answers at once.
        env.yuanbao_root_url = "http://127.0.0.1:9/";
        return env;
    }
};

TEST_F(YuanbaoSession, CookiesFileIsReusedFor600Seconds)
{
    auto const file = dir / "cookies.txt";
    write_file(file, cookie_line(Host, "0", "a", "1"));
    settings.download_cookies_file = " " + file.string() + " ";
    auto const env = environment(std::nullopt);

    auto first = yuanbao_cookie_session(env, runtime, settings, false);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ("a=1", first->cookie_header);
    EXPECT_EQ("cookies.txt", first->source_label);
    EXPECT_TRUE(runtime.status().has_website_session);

    write_file(file, cookie_line(Host, "0", "a", "2"));
    clock += std::chrono::seconds(599);
    EXPECT_EQ("a=1", yuanbao_cookie_session(env, runtime, settings, false)->cookie_header);
    EXPECT_EQ("a=2", yuanbao_cookie_session(env, runtime, settings, true)->cookie_header);
    write_file(file, cookie_line(Host, "0", "a", "3"));
    clock += std::chrono::seconds(601);
    EXPECT_EQ("a=3", yuanbao_cookie_session(env, runtime, settings, false)->cookie_header);
}

TEST_F(YuanbaoSession, CookiesFileNotesAndNoDownloader)
{
    struct Row
    {
        std::string name;
        std::optional<std::string> content; // none: no file
        std::string note;
    };
    std::vector<Row> const rows{
        {"expired only", cookie_line(Host, "1000", "a", "1"), "配置的 cookies.txt 未包含有效的腾讯元宝 Cookie"},
        {"missing", std::nullopt, "配置的 cookies.txt 不存在或不可读取"},
        {"not UTF-8", std::string("\xff\xfe") + cookie_line(Host, "0", "a", "1"), "配置的 cookies.txt 不存在或不可读取"},
    };
    // yt-dlp that finds nothing anywhere: every browser says there is no profile.
    auto const tool = dir / "bin/yt-dlp";
    test_support::write_fake_tool(tool, {"", "ERROR: could not find firefox cookies database in \"/x\"", 1});
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const file = dir / ("cookies-" + std::to_string(&row - rows.data()) + ".txt");
        if (row.content)
        {
            write_file(file, *row.content);
        }
        settings.download_cookies_file = file.string();
        auto without = yuanbao_cookie_session(environment(std::nullopt), runtime, settings, true);
        ASSERT_FALSE(without);
        EXPECT_EQ(NoDownloaderText, without.error().message);
        auto with = yuanbao_cookie_session(environment(tool), runtime, settings, true);
        ASSERT_FALSE(with);
        EXPECT_EQ(row.note + "；未从已安装浏览器读取到元宝专用 Cookie，请确认已在腾讯元宝官网完成登录", with.error().message);
    }
    // The private folders are gone.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(YuanbaoSession, RealYtDlpExportsTheFirefoxCookie)
{
    auto const ytdlp = fs::path("/usr/bin/yt-dlp");
    auto const profile = dir / "home/.mozilla/firefox/abc.default-release";
    fs::create_directories(profile);
    auto const made = test_support::run_program(
        {"/usr/bin/python3",
         "-c",
         "import sqlite3,sys\n"
         "c=sqlite3.connect(sys.argv[1])\n"
         "c.execute(\"CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', "
         "name TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, "
         "isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0, "
         "rawSameSite INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0)\")\n"
         "c.execute(\"INSERT INTO moz_cookies (name,value,host,path,expiry,lastAccessed,creationTime,isSecure,"
         "isHttpOnly) VALUES ('hy_token','secret-value','.yuanbao.tencent.com','/',4102444800,0,0,1,0)\")\n"
         "c.commit()\n",
         (profile / "cookies.sqlite").string()});
    ASSERT_EQ(0, made.exit_code);

    // yt-dlp looks for the profile under HOME, as it does for the user.
    char const* old_home = std::getenv("HOME");
    std::string const saved = old_home ? old_home : "";
    ::setenv("HOME", (dir / "home").c_str(), 1);
    settings.download_cookie_browser = "auto";
    auto session = yuanbao_cookie_session(environment(ytdlp), runtime, settings, true);
    ::setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ("hy_token=secret-value", session->cookie_header);
    EXPECT_EQ("Mozilla Firefox（abc.default-release）", session->source_label);
    auto const status = runtime.status();
    EXPECT_EQ(session->source_label, status.browser_label);
    EXPECT_EQ(std::string::npos, status.status_text.find("secret"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(YuanbaoSession, RealYtDlpWithoutProfilesSaysSo)
{
    fs::create_directories(dir / "home");
    char const* old_home = std::getenv("HOME");
    std::string const saved = old_home ? old_home : "";
    ::setenv("HOME", (dir / "home").c_str(), 1);
    settings.download_cookie_browser = "chrome";
    auto session = yuanbao_cookie_session(environment(fs::path("/usr/bin/yt-dlp")), runtime, settings, true);
    ::setenv("HOME", saved.c_str(), 1);
    ASSERT_FALSE(session);
    // Chrome and Edge have no store; Firefox has no profile either.
    EXPECT_EQ("未从已安装浏览器读取到元宝专用 Cookie，请确认已在腾讯元宝官网完成登录", session.error().message)
        << session.error().message;
}

TEST_F(YuanbaoSession, ATimedOutReadThatWroteTheCookieSucceeds)
{
    // Real yt-dlp writes the file only when it exits; this stand-in writes it and then hangs.
    auto const tool = dir / "bin/yt-dlp";
    write_file(tool,
               "#!/bin/sh\n"
               "while [ $# -gt 0 ]; do if [ \"$1\" = --cookies ]; then f=\"$2\"; fi; shift; done\n"
               "printf '.yuanbao.tencent.com\\tTRUE\\t/\\tTRUE\\t0\\tk\\tv\\n' > \"$f\"\n"
               "exec sleep 30\n");
    fs::permissions(tool, fs::perms::owner_all);
    auto env = environment(tool);
    env.browser_time_limit = std::chrono::seconds(1);
    auto session = yuanbao_cookie_session(env, runtime, settings, true);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ("k=v", session->cookie_header);
    EXPECT_EQ("Microsoft Edge", session->source_label);

    // A hang that wrote nothing ends in the hint form with the time-out, one entry per browser.
    write_file(tool, "#!/bin/sh\nexec sleep 30\n");
    auto failed = yuanbao_cookie_session(env, runtime, settings, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ("未读取到元宝专用 Cookie。浏览器读取提示：Microsoft Edge：浏览器 Cookie 读取超过 1 秒；"
              "Google Chrome：浏览器 Cookie 读取超过 1 秒；Mozilla Firefox：浏览器 Cookie 读取超过 1 秒",
              failed.error().message);
}

TEST_F(YuanbaoSession, PrivateFolderIsOwnerOnlyWhileTheReadRuns)
{
    auto const tool = dir / "bin/yt-dlp";
    auto const seen = dir / "mode.txt";
    write_file(tool,
               "#!/bin/sh\n"
               "while [ $# -gt 0 ]; do if [ \"$1\" = --cookies ]; then f=\"$2\"; fi; shift; done\n"
               "stat -c %a \"$(dirname \"$f\")\" > '" + seen.string() + "'\n"
               "exit 0\n");
    fs::permissions(tool, fs::perms::owner_all);
    auto failed = yuanbao_cookie_session(environment(tool), runtime, settings, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ("700\n", test_support::read_file(seen));
}

} // namespace
