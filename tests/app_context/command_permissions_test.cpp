#include "app_context/command_permissions.hpp"

#include <gtest/gtest.h>

#include <map>

namespace
{

using namespace app_context;
using command_permissions::Caller;
using command_permissions::check_command;
using permission_state::PageOrigin;

class CommandPermissionsTest : public ::testing::Test
{
  protected:
    permission_state::PermissionState state =
        command_permissions::build_permission_state(permission_catalogue::build_permission_catalogue());

    bool allowed(std::string_view command,
                 std::string_view window,
                 PageOrigin origin = PageOrigin::Local,
                 std::string_view url = "movuna-app://localhost/index.html")
    {
        return check_command(state, command, Caller{window, window, origin, url}).has_value();
    }
};

TEST_F(CommandPermissionsTest, CountsOfTheTable)
{
    EXPECT_EQ(109U, state.allowed.size());
    EXPECT_TRUE(state.denied.empty());
    EXPECT_TRUE(state.scopes_by_plugin.empty());
    EXPECT_FALSE(state.app_commands_checked);
    std::size_t local = 0;
    std::size_t remote = 0;
    std::size_t patterns = 0;
    std::map<std::string, std::size_t> per_prefix;
    for (auto const& [key, grants] : state.allowed)
    {
        per_prefix[key.substr(0, key.find('|') + 1)] += 1;
        for (auto const& grant : grants)
        {
            (grant.page_origin == PageOrigin::Local ? local : remote) += 1;
            patterns += grant.window_patterns.size();
        }
    }
    EXPECT_EQ(110U, local);
    EXPECT_EQ(26U, remote);
    EXPECT_EQ(686U, patterns);
    EXPECT_EQ((std::map<std::string, std::size_t>{{"plugin:app|", 8},
                                                  {"plugin:dialog|", 3},
                                                  {"plugin:event|", 4},
                                                  {"plugin:global-shortcut|", 1},
                                                  {"plugin:image|", 5},
                                                  {"plugin:menu|", 22},
                                                  {"plugin:notification|", 3},
                                                  {"plugin:opener|", 1},
                                                  {"plugin:path|", 8},
                                                  {"plugin:resources|", 1},
                                                  {"plugin:tray|", 12},
                                                  {"plugin:webview|", 6},
                                                  {"plugin:window|", 35}}),
              per_prefix);
    auto const& emit = state.allowed.at("plugin:event|emit");
    ASSERT_EQ(27U, emit.size());
    EXPECT_EQ("https://douyin.com/*", emit[0].remote_url->text);
    EXPECT_EQ("https://*.douyin.com/*", emit[1].remote_url->text);
    EXPECT_EQ(PageOrigin::Local, emit[26].page_origin);
    EXPECT_EQ(2U, state.allowed.at("plugin:webview|get_all_webviews").size());
}

TEST_F(CommandPermissionsTest, RemotePagesSendOnlyTheBridgeFromTheBrowserWindow)
{
    struct Row
    {
        std::string command;
        std::string window;
        std::string url;
        bool expected;
    };
    std::vector<Row> const rows{
        {"plugin:event|emit", "movuna-douyin-browser", "https://douyin.com/video/1", true},
        {"plugin:event|emit", "movuna-douyin-browser", "https://www.douyin.com/video/1?x=1#y", true},
        {"plugin:event|emit", "movuna-douyin-browser", "https://a.b.xhslink.cn/", true},
        {"plugin:event|emit", "movuna-douyin-browser", "http://www.douyin.com/", false},
        {"plugin:event|emit", "movuna-douyin-browser", "https://evil.example/", false},
        {"plugin:event|emit", "movuna-douyin-browser", "https://notdouyin.com/", false},
        {"plugin:event|emit", "movuna-douyin-browser", "https://douyin.com.evil.example/", false},
        {"plugin:event|emit", "movuna-douyin-resolver-1", "https://www.douyin.com/", false},
        {"plugin:event|emit", "main", "https://www.douyin.com/", false},
        {"plugin:event|listen", "movuna-douyin-browser", "https://www.douyin.com/", false},
        {"load_app_state", "movuna-douyin-browser", "https://www.douyin.com/", false},
        {"notify_action", "main", "https://www.douyin.com/", false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.command + " " + row.window + " " + row.url);
        EXPECT_EQ(row.expected, allowed(row.command, row.window, PageOrigin::Remote, row.url));
    }
}

TEST_F(CommandPermissionsTest, LocalWindowsByGlob)
{
    struct Row
    {
        std::string command;
        std::string window;
        bool expected;
    };
    std::vector<Row> const rows{
        {"plugin:window|close", "main", true},
        {"plugin:window|close", "Main", false},
        {"plugin:window|close", "movuna-player", true},
        {"plugin:window|close", "movuna-player-7", true},
        {"plugin:window|close", "movuna-playerx", false},
        {"plugin:window|close", "movuna-douyin-browser", false},
        {"plugin:window|show", "main", false},
        {"plugin:webview|create_webview", "main", false},
        {"plugin:webview|get_all_webviews", "main", true},
        {"plugin:opener|open_url", "movuna-settings", true},
        {"plugin:opener|reveal_item_in_dir", "main", false},
        {"load_app_state", "movuna-douyin-browser", true}, // application commands from local pages pass
        {"anything_at_all", "main", true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.command + " " + row.window);
        EXPECT_EQ(row.expected, allowed(row.command, row.window));
    }
    auto refused = check_command(state, "plugin:window|show", Caller{"main", "main", PageOrigin::Local, ""});
    ASSERT_FALSE(refused);
    EXPECT_EQ("plugin:window|show not allowed", refused.error().message);
    auto twice = check_command(
        state, "plugin:webview|get_all_webviews", Caller{"main", "main", PageOrigin::Local, ""});
    ASSERT_TRUE(twice);
    EXPECT_EQ(2U, twice.value().grants);
}

TEST_F(CommandPermissionsTest, LinkOpeningCarriesTheDefaultUrlScope)
{
    auto open = check_command(state, "plugin:opener|open_url", Caller{"main", "main", PageOrigin::Local, ""});
    ASSERT_TRUE(open);
    EXPECT_EQ((std::vector<nlohmann::json>{
                  {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}),
              open.value().scope.allowed);
    EXPECT_TRUE(open.value().scope.denied.empty());
}

TEST(CommandPermissions, GlobAndPatternRules)
{
    struct Row
    {
        std::string pattern;
        std::string label;
        bool expected;
    };
    std::vector<Row> const rows{{"main", "main", true},
                                {"main", "main2", false},
                                {"a*", "a", true},
                                {"a*b", "axxb", true},
                                {"a*b", "axxbc", false},
                                {"*", "", true},
                                {"*-x-*", "a-x-b", true},
                                {"movuna-player-*", "movuna-player-", true}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.pattern + " ~ " + row.label);
        EXPECT_EQ(row.expected, command_permissions::glob_matches(row.pattern, row.label));
    }
    EXPECT_FALSE(command_permissions::compile_url_pattern("https://*/*"));
    EXPECT_FALSE(command_permissions::compile_url_pattern("douyin.com"));
}

} // namespace
