/*
 * Checks the login probe by giving it different yt-dlp programs: none, the installed one, and
 * small shell scripts that act as one. In each case the command answers with a snapshot whose text
 * explains the outcome, not with an error. The fixture points the host at a temporary home, so a
 * browser profile exists there only if a test adds it, and at a local probe link that needs no
 * network.
 */
#include "commands/platform_login.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;

class DouyinLoginCheck : public ::testing::Test
{
  protected:
    DouyinLoginCheck()
    {
        store = test_support::make_state_store(dir.path(), clock);
        EXPECT_TRUE(store->save_state(state::AppState::defaults(clock)).has_value());
        fs::create_directories(dir / "home");
        host.store = store.get();
        host.home = dir / "home";
        // Nothing beyond loopback: a closed port refuses at once.
        host.probe_link = "http://127.0.0.1:9/video/7316459474417601833";
    }

    void use_ytdlp(fs::path const& program)
    {
        // The path is copied into the lambda, which the host keeps long after this call has
        // returned.
        host.find_ytdlp = [program](state::AppSettings const&) { return std::optional<fs::path>(program); };
    }

    fs::path stand_in(std::string const& body)
    {
        auto const program = dir / "tools/yt-dlp";
        test_support::write_file(program, "#!/bin/sh\n" + body);
        ::chmod(program.c_str(), 0755);
        return program;
    }

    // The content is no real cookie database; the file only has to exist for the browser to be
    // tried.
    void add_firefox_profile() { test_support::write_file(dir / "home/.mozilla/firefox/p.default/cookies.sqlite", "x"); }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    commands::DouyinLoginHost host;
};

TEST_F(DouyinLoginCheck, WithoutYtDlpIsASnapshot)
{
    auto checked = commands::check_douyin_login_status(host);
    ASSERT_TRUE(checked);
    EXPECT_EQ("未找到 yt-dlp，无法检测登录状态", checked->status_text);
    EXPECT_EQ("自动", checked->browser_label);
}

TEST_F(DouyinLoginCheck, RealYtDlpWithoutNetworkAnswersASnapshot)
{
    use_ytdlp("/usr/bin/yt-dlp");
    auto checked = commands::check_douyin_login_status(host);
    ASSERT_TRUE(checked);
    EXPECT_FALSE(checked->status_text.empty());
    EXPECT_FALSE(checked->public_page_accessible);
    EXPECT_FALSE(checked->likely_valid);

    add_firefox_profile();
    checked = commands::check_douyin_login_status(host);
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->status_text.starts_with("检测失败：")) << checked->status_text;
    EXPECT_FALSE(checked->likely_valid);
}

TEST_F(DouyinLoginCheck, FirstBrowserThatPrintsAWorkWins)
{
    add_firefox_profile();
    // The script prints a work only when its arguments ask for browser cookies and otherwise exits
    // with 1. A success therefore proves that the profile was used and not the plain probe.
    use_ytdlp(stand_in("case \"$*\" in *cookies-from-browser*) echo '{\"id\": \"1\"}';; *) exit 1;; esac\n"));
    auto checked = commands::check_douyin_login_status(host);
    ASSERT_TRUE(checked);
    EXPECT_EQ("检测成功：浏览器 firefox 的抖音 Cookie 可用", checked->status_text);
    EXPECT_TRUE(checked->likely_valid);
    EXPECT_EQ("firefox", checked->browser_label);
}

TEST_F(DouyinLoginCheck, ProbesRunWithoutTheStateLockAndEndAtTheLimit)
{
    add_firefox_profile();
    auto const started = dir / "started";
    // The touched file tells the test that the child is running. With exec the sleep takes over
    // the shell's process, so ending the child ends the sleep too.
    use_ytdlp(stand_in("touch '" + started.string() + "'\nexec sleep 30\n"));
    host.probe_time_limit = std::chrono::seconds(2);
    auto running = std::async(std::launch::async, [this] { return commands::check_douyin_login_status(host); });
    // Polling a file a child writes, with a deadline that only bounds a failure.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(started));
    {
        // The lock has to come within 500 ms while the child sleeps. The inner scope gives it back
        // before the test waits for the command's result.
        auto locked = host.backend.state_lock->try_lock_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(locked.has_value());
        EXPECT_TRUE(locked->has_value());
    }
    auto checked = running.get();
    ASSERT_TRUE(checked);
    EXPECT_EQ("检测失败：yt-dlp 检测超过 2 秒", checked->status_text);
}

} // namespace
