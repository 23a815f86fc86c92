#include "douyin_browser/browser_state.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "support/fixed_clock.hpp"
#include "support/locked_folder.hpp"
#include "support/temp_dir.hpp"

namespace
{

using browser_state::BrowserPersistentState;
using browser_state::BrowserStateRuntime;

TEST(BrowserStateSanitize, PageUrls)
{
    struct Row
    {
        std::string input;
        std::optional<std::string> expected;
    };
    std::string const long_value(257, 'a');
    std::string const max_value(256, 'a');
    Row const rows[] = {
        {"  www.douyin.com/user/abc  ", "https://www.douyin.com/user/abc"},
        {"http://www.bilibili.com/video/BV1?p=2&spm=x", "https://www.bilibili.com/video/BV1?p=2"},
        {"HTTPS://www.douyin.com/", std::nullopt}, // upper-case scheme gets "https://" in front, then fails
        {"https://user:pw@www.douyin.com/", std::nullopt},
        {"https://user@www.douyin.com/", std::nullopt},
        {"https://example.com/", std::nullopt},
        {"https://notdouyin.com/", std::nullopt},
        {"https://WWW.DOUYIN.COM/a#frag", "https://www.douyin.com/a"},
        {"https://www.youtube.com/watch?v=abc&t=5&feature=share&list=L&index=2#x",
         "https://www.youtube.com/watch?index=2&list=L&t=5&v=abc"},
        {"https://youtu.be/x?V=abc&si=tracking", "https://youtu.be/x?V=abc"},
        {"https://www.youtube.com/watch?v=" + long_value, "https://www.youtube.com/watch"},
        {"https://www.youtube.com/watch?v=" + max_value, "https://www.youtube.com/watch?v=" + max_value},
        {"https://www.xiaohongshu.com/explore/1?xsec_token=secret", "https://www.xiaohongshu.com/explore/1"},
        {"https://channels.weixin.qq.com/x", "https://channels.weixin.qq.com/x"},
        {"https://study.xiaoe-tech.com", "https://study.xiaoe-tech.com/"},
        {"https://www.douyin.com:443/", "https://www.douyin.com/"},
        {"ftp://www.douyin.com/", std::nullopt},
        {"   ", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(row.expected, browser_state::sanitize_browser_page_url(row.input));
    }
}

TEST(BrowserStateSanitize, Titles)
{
    struct Row
    {
        std::string title;
        std::string expected;
    };
    Row const rows[] = {
        {"  a \n\t b  ", "a b"},
        {"Session COOKIE dump", "www.douyin.com"},
        {"page sign=abc", "www.douyin.com"},
        {"bearer", "bearer"},
        {"my bearer token", "www.douyin.com"},
        {" \u3000 ", "www.douyin.com"},
        {std::string(300, 'x'), std::string(180, 'x')},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.title);
        EXPECT_EQ(row.expected, browser_state::sanitize_title(row.title, browser_state::fallback_title("https://www.douyin.com/")));
    }
    EXPECT_EQ("网页", browser_state::fallback_title("not a url"));
}

TEST(BrowserStateSanitize, HostMatchesDomainNeedsTheDot)
{
    EXPECT_TRUE(browser_state::host_matches_domain("douyin.com", "douyin.com"));
    EXPECT_TRUE(browser_state::host_matches_domain("a.b.douyin.com", "douyin.com"));
    EXPECT_FALSE(browser_state::host_matches_domain("evildouyin.com", "douyin.com"));
    EXPECT_FALSE(browser_state::host_matches_domain("douyin.com.evil", "douyin.com"));
}

TEST(BrowserStateFile, DefaultsHaveFiveBuiltInBookmarks)
{
    auto const state = BrowserPersistentState::make_default();
    ASSERT_EQ(5U, state.bookmarks.size());
    EXPECT_EQ("default-douyin", state.bookmarks[0].id);
    EXPECT_EQ("https://www.douyin.com/", state.bookmarks[0].url);
    EXPECT_EQ("default-xiaoe", state.bookmarks[4].id);
    EXPECT_EQ("小鹅通学员班", state.bookmarks[4].title);
    for (auto const& bookmark : state.bookmarks)
    {
        SCOPED_TRACE(bookmark.id);
        EXPECT_TRUE(bookmark.is_default);
        EXPECT_EQ(std::optional<std::string>(bookmark.url), browser_state::sanitize_browser_page_url(bookmark.url));
    }
    EXPECT_EQ("https://www.douyin.com/", state.last_url);
    EXPECT_EQ((browser_state::BrowserWindowState{1180, 820, false, false}), state.window);
}

TEST(BrowserStateFile, DecodingRefusesWhatTheReadersRefuse)
{
    std::string const rows[] = {
        R"({"version":1,"bookmarks":[{"id":"a","url":"https://www.douyin.com/x","extra":1}]})",
        R"({"version":1,"surprise":true})",
        R"({"version":-1})",
        R"({"version":1.5})",
        R"({"lastUrl":null})",
        R"({"version":1,"version":1})",
        R"({"window":{"width":4294967296}})",
        R"({} x)",
        R"({)",
    };
    for (auto const& text : rows)
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(browser_state::decode_browser_state(text).has_value());
    }
}

TEST(BrowserStateFile, DecodingNormalises)
{
    std::string const long_id(121, 'i');
    std::string const text = R"({"version":7,
        "bookmarks":[
            {"id":"  mine  ","title":"  Mine  ","url":"www.douyin.com/user/1"},
            {"id":"dup","title":"Dup","url":"https://www.douyin.com/user/1#again"},
            {"id":"bad","url":"https://example.com/"},
            {"id":")" + long_id + R"(","title":"B","url":"https://www.bilibili.com/","isDefault":false}
        ],
        "history":[
            {"id":"ignored","title":"t","url":"https://www.douyin.com/a","visitedAtMs":5},
            {"title":"t2","url":"https://www.douyin.com/a#b","visitedAtMs":4},
            {"title":"t3","url":"https://example.com/","visitedAtMs":3}
        ],
        "lastUrl":"https://example.com/",
        "window":{"width":100,"height":99999,"maximized":true}})";
    auto const state = browser_state::decode_browser_state(text);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(1U, state->version);
    EXPECT_EQ((browser_state::BrowserWindowState{900, 16384, true, false}), state->window);
    EXPECT_EQ("https://www.douyin.com/", state->last_url);
    ASSERT_EQ(6U, state->bookmarks.size());
    EXPECT_EQ((browser_state::BrowserBookmark{"mine", "Mine", "https://www.douyin.com/user/1", false}), state->bookmarks[0]);
    // The Bilibili bookmark is the built-in page: it takes the built-in id and title in place.
    EXPECT_EQ((browser_state::BrowserBookmark{"default-bilibili", "B站", "https://www.bilibili.com/", true}),
              state->bookmarks[1]);
    EXPECT_EQ("default-douyin", state->bookmarks[2].id);
    ASSERT_EQ(1U, state->history.size());
    EXPECT_EQ("https://www.douyin.com/a", state->history[0].url);
    EXPECT_EQ(5U, state->history[0].visited_at_ms);
    EXPECT_EQ(uuid::to_string(uuid::v5_url("https://www.douyin.com/a")), state->history[0].id);
}

TEST(BrowserStateFile, LongBookmarkIdIsReplaced)
{
    std::string const long_id(121, 'i');
    auto const state = browser_state::decode_browser_state(
        R"({"bookmarks":[{"id":")" + long_id + R"(","url":"https://www.douyin.com/user/2"}]})");
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(6U, state->bookmarks.size());
    EXPECT_EQ(36U, state->bookmarks[0].id.size());
    EXPECT_NE(long_id, state->bookmarks[0].id);
}

class BrowserStateRuntimeTest : public ::testing::Test
{
protected:
    test_support::TempDir root;
    test_support::FixedClock clock{1'700'000'000};
    BrowserStateRuntime runtime{clock};
    std::filesystem::path file = root / "Browser" / "state-v1.json";
};

TEST_F(BrowserStateRuntimeTest, ChangesWriteThroughAndReload)
{
    runtime.initialize(root.path());
    EXPECT_FALSE(std::filesystem::exists(file)); // loading never writes
    ASSERT_TRUE(runtime.add_bookmark("  我的  主页 ", "www.douyin.com/user/me?x=1"));
    ASSERT_TRUE(runtime.record_visit("A", "https://www.douyin.com/a", 10));
    ASSERT_TRUE(runtime.record_visit("B", "https://www.douyin.com/b", 20));
    ASSERT_TRUE(runtime.record_visit("A again", "https://www.douyin.com/a", 0));
    ASSERT_TRUE(runtime.update_window(1000, 700, false, false));
    ASSERT_TRUE(runtime.update_window(3000, 2000, true, false));

    auto const state = runtime.snapshot();
    ASSERT_EQ(6U, state.bookmarks.size());
    EXPECT_EQ("我的 主页", state.bookmarks[5].title);
    EXPECT_EQ("https://www.douyin.com/user/me", state.bookmarks[5].url);
    ASSERT_EQ(2U, state.history.size());
    EXPECT_EQ("A again", state.history[0].title);
    EXPECT_EQ(1'700'000'000'000U, state.history[0].visited_at_ms);
    EXPECT_EQ("https://www.douyin.com/a", state.last_url);
    // A maximised window keeps the normal size it had.
    EXPECT_EQ((browser_state::BrowserWindowState{1000, 700, true, false}), state.window);

    std::string const text = test_support::read_file(file);
    EXPECT_EQ(browser_state::encode_browser_state(state), text);
    EXPECT_EQ('{', text.front());
    EXPECT_NE('\n', text.back());
    EXPECT_NE(std::string::npos, text.find("\n  \"version\": 1,\n  \"bookmarks\": ["));

    BrowserStateRuntime reloaded{clock};
    reloaded.initialize(root.path());
    EXPECT_EQ(state, reloaded.snapshot());
}

TEST_F(BrowserStateRuntimeTest, BookmarkRules)
{
    runtime.initialize(root.path());
    auto refused = runtime.add_bookmark("x", "https://example.com/");
    ASSERT_FALSE(refused);
    EXPECT_EQ("当前页面不是可保存的官方平台网页", refused.error().message);
    EXPECT_FALSE(std::filesystem::exists(file));

    ASSERT_TRUE(runtime.add_bookmark("改名", "https://www.douyin.com/"));
    auto state = runtime.snapshot();
    ASSERT_EQ(5U, state.bookmarks.size());
    EXPECT_EQ((browser_state::BrowserBookmark{"default-douyin", "改名", "https://www.douyin.com/", true}), state.bookmarks[0]);

    auto removed_default = runtime.remove_custom_bookmark("default-douyin");
    ASSERT_TRUE(removed_default);
    EXPECT_FALSE(*removed_default);
    std::filesystem::remove(file);
    auto removed_nothing = runtime.remove_custom_bookmark("nobody");
    ASSERT_TRUE(removed_nothing);
    EXPECT_FALSE(*removed_nothing);
    EXPECT_TRUE(std::filesystem::exists(file)); // written either way

    ASSERT_TRUE(runtime.restore_default_bookmarks());
    EXPECT_EQ("抖音", runtime.snapshot().bookmarks[0].title);

    ASSERT_TRUE(runtime.add_bookmark("mine", "https://www.douyin.com/user/9"));
    std::string const id = runtime.snapshot().bookmarks.back().id;
    auto removed = runtime.remove_custom_bookmark(id);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_EQ(5U, runtime.snapshot().bookmarks.size());
}

TEST_F(BrowserStateRuntimeTest, HistoryKeepsFiveHundred)
{
    for (int i = 0; i < 501; ++i)
    {
        ASSERT_TRUE(runtime.record_visit("t", "https://www.douyin.com/p" + std::to_string(i), 1 + i));
    }
    auto const state = runtime.snapshot();
    ASSERT_EQ(500U, state.history.size());
    EXPECT_EQ("https://www.douyin.com/p500", state.history.front().url);
    EXPECT_EQ("https://www.douyin.com/p1", state.history.back().url);
    // Without a path nothing was written anywhere.
    EXPECT_FALSE(std::filesystem::exists(root / "Browser"));
    ASSERT_TRUE(runtime.record_visit("x", "https://example.com/", 1));
    EXPECT_EQ(500U, runtime.snapshot().history.size());
    ASSERT_TRUE(runtime.clear_history());
    EXPECT_TRUE(runtime.snapshot().history.empty());
}

TEST_F(BrowserStateRuntimeTest, WindowSizeIsClamped)
{
    ASSERT_TRUE(runtime.update_window(100, 100, false, false));
    EXPECT_EQ((browser_state::BrowserWindowState{900, 640, false, false}), runtime.snapshot().window);
    ASSERT_TRUE(runtime.update_window(20000, 20000, false, false));
    EXPECT_EQ((browser_state::BrowserWindowState{16384, 16384, false, false}), runtime.snapshot().window);
}

TEST_F(BrowserStateRuntimeTest, FailedWriteRollsBack)
{
    std::filesystem::create_directories(root / "Browser");
    runtime.initialize(root.path());
    ASSERT_TRUE(runtime.add_bookmark("one", "https://www.douyin.com/user/1"));
    std::string const before_text = test_support::read_file(file);
    auto const before = runtime.snapshot();
    {
        test_support::LockedFolder locked(root / "Browser");
        auto failed = runtime.add_bookmark("two", "https://www.douyin.com/user/2");
        ASSERT_FALSE(failed);
        EXPECT_EQ(0U, failed.error().message.rfind("无法提交浏览器状态：", 0)) << failed.error().message;
        EXPECT_EQ(before, runtime.snapshot());
    }
    EXPECT_EQ(before_text, test_support::read_file(file));
    EXPECT_EQ(before, runtime.snapshot());
}

TEST_F(BrowserStateRuntimeTest, FolderThatCannotBeCreated)
{
    test_support::write_file(root / "Browser", "a file in the way");
    runtime.initialize(root.path());
    auto failed = runtime.clear_history();
    ASSERT_FALSE(failed);
    EXPECT_EQ(0U, failed.error().message.rfind("无法创建浏览器状态目录：", 0)) << failed.error().message;
}

TEST_F(BrowserStateRuntimeTest, UndecodableFileIsKeptAsideBeforeTheFirstWrite)
{
    std::string const broken = R"({"version":1,"bookmarks":[{"id":"x","url":"https://www.douyin.com/u","new":1}]})";
    test_support::write_file(file, broken);
    runtime.initialize(root.path());
    EXPECT_EQ(BrowserPersistentState::make_default(), runtime.snapshot());
    EXPECT_EQ(broken, test_support::read_file(file)); // untouched until a change
    ASSERT_TRUE(runtime.clear_history());
    EXPECT_EQ(broken, test_support::read_file(root / "Browser" / "state-v1.json.corrupt-1700000000"));
    EXPECT_EQ(browser_state::encode_browser_state(runtime.snapshot()), test_support::read_file(file));
}

} // namespace
