#include "douyin_browser/bridge.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/value.hpp"

namespace
{

using namespace douyin_browser;

constexpr std::string_view Page = "https://www.douyin.com/user/MS4wLj";

class BridgeTest : public ::testing::Test
{
protected:
    DouyinBrowserRuntime runtime;
    std::string token = *runtime.bridge_token();

    void SetUp() override { runtime.set_window_state(true, false, Page); }

    // A report as the page script sends it, with `fields` (a JSON object body without braces) added.
    std::string report(std::string_view kind, std::string const& fields, std::string_view current = Page) const
    {
        std::string text = R"({"bridge":"movuna-douyin-browser","token":")" + token + R"(","kind":")" + std::string(kind) +
                           R"(","currentUrl":")" + std::string(current) + "\"";
        if (!fields.empty())
        {
            text += "," + fields;
        }
        return text + "}";
    }
};

TEST_F(BridgeTest, MediaReportCapturesWithPageMetadata)
{
    auto const outcome = handle_bridge_message(
        runtime,
        Page,
        report("media",
               R"("url":"https://cdn.example/v.mp4?sig=1","source":"fetch-response","contentType":"video/mp4",)"
               R"("title":"作者的视频","authorNickname":"作者","publishDate":"2024-05-01",)"
               R"("headers":{"Referer":"https://www.douyin.com/user/MS4wLj","User-Agent":"UA"})"));
    EXPECT_TRUE(std::holds_alternative<bridge_outcome::StatusChanged>(outcome));
    auto const status = runtime.snapshot();
    ASSERT_EQ(1U, status.captured_resources.size());
    EXPECT_EQ("作者的视频", status.captured_resources[0].page_title);
    EXPECT_EQ("作者", status.captured_resources[0].author_nickname);
    EXPECT_EQ("2024-05-01", status.captured_resources[0].page_publish_date);
    EXPECT_EQ("fetch-response", status.captured_resources[0].source);
}

TEST_F(BridgeTest, ChecksDropReportsSilently)
{
    std::string const media = R"("url":"https://cdn.example/v.mp4")";
    std::string wrong_token = token;
    wrong_token.back() = wrong_token.back() == 'a' ? 'b' : 'a';
    struct Row
    {
        std::string name;
        std::string page;
        std::string body;
    };
    std::string const good = report("media", media);
    Row const rows[] = {
        {"foreign sender", "https://example.com/", good},
        {"http sender", "http://www.douyin.com/user/MS4wLj", good},
        {"bad json", std::string(Page), good.substr(1)},
        {"bridge name", std::string(Page), [&] {
             std::string t = good;
             t.replace(t.find("movuna-douyin-browser"), 21, "movuna-douyin-browsex");
             return t;
         }()},
        {"token", std::string(Page), [&] {
             std::string t = good;
             t.replace(t.find(token), token.size(), wrong_token);
             return t;
         }()},
        {"other origin", "https://www.iesdouyin.com/share/user/1", good},
        {"not the active page", "https://www.douyin.com/", report("media", media, "https://www.douyin.com/")},
        {"unknown kind", std::string(Page), report("Media", media)},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(std::holds_alternative<bridge_outcome::Ignored>(handle_bridge_message(runtime, row.page, row.body)));
    }
    EXPECT_TRUE(runtime.snapshot().captured_resources.empty());
}

TEST_F(BridgeTest, ToolbarActionsAreTrimmedAndExact)
{
    auto const outcome =
        handle_bridge_message(runtime, Page, report("toolbar", R"("action":"  back ","url":"u","title":"t","itemId":"i")"));
    auto const* toolbar = std::get_if<bridge_outcome::Toolbar>(&outcome);
    ASSERT_NE(nullptr, toolbar);
    EXPECT_EQ("back", toolbar->action);
    EXPECT_EQ("u", toolbar->url);
    EXPECT_EQ("i", toolbar->item_id);
    EXPECT_TRUE(std::holds_alternative<bridge_outcome::Ignored>(
        handle_bridge_message(runtime, Page, report("toolbar", R"("action":"Back")"))));
    EXPECT_TRUE(std::holds_alternative<bridge_outcome::Ignored>(
        handle_bridge_message(runtime, Page, report("toolbar", R"("action":"run-script")"))));
}

TEST_F(BridgeTest, LocationFromAnotherPageIsAccepted)
{
    auto const outcome = handle_bridge_message(runtime,
                                               "https://www.douyin.com/video/1",
                                               report("location", R"("title":"T","visitedAtMs":5)", "https://www.douyin.com/video/1"));
    auto const* location = std::get_if<bridge_outcome::Location>(&outcome);
    ASSERT_NE(nullptr, location);
    EXPECT_EQ("https://www.douyin.com/video/1", location->url);
    EXPECT_EQ(5U, location->visited_at_ms);
}

TEST_F(BridgeTest, SnapshotReports)
{
    auto channel = std::make_shared<SnapshotReplyChannel>();
    runtime.register_snapshot_request("nonce-1", channel);
    EXPECT_TRUE(std::holds_alternative<bridge_outcome::Ignored>(handle_bridge_message(
        runtime, Page, report("snapshot", R"("nonce":"","snapshot":{"currentUrl":"https://www.douyin.com/user/x"})"))));
    auto const outcome = handle_bridge_message(runtime, Page, report("snapshot", R"("nonce":"nonce-1")"));
    EXPECT_TRUE(std::holds_alternative<bridge_outcome::StatusChanged>(outcome));
    auto const reply = channel->receive_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(*reply);
    EXPECT_EQ("页面快照为空", reply->error().message);
}

TEST(CreatorSnapshot, Validation)
{
    DouyinBrowserCreatorSnapshot snapshot;
    snapshot.current_url = "https://www.bilibili.com/";
    snapshot.homepage_url = "https://www.douyin.com/user/x";
    auto refused = validate_creator_snapshot(snapshot);
    ASSERT_FALSE(refused);
    EXPECT_EQ("快照来源不是允许的抖音页面", refused.error().message);
    snapshot.current_url = "https://www.douyin.com/user/x";
    snapshot.homepage_url = "https://www.douyin.com/video/1";
    refused = validate_creator_snapshot(snapshot);
    ASSERT_FALSE(refused);
    EXPECT_EQ("当前页面未识别到博主主页链接，请先进入博主主页", refused.error().message);

    snapshot.homepage_url = "https://www.douyin.com/user/x";
    snapshot.author_name = "   ";
    std::string const id = "7301234567890123456";
    snapshot.items.push_back({"", "https://www.douyin.com/video/" + id, "  标题  ", " ", "javascript:alert(1)", -1.0});
    snapshot.items.push_back({"", "https:\\/\\/www.douyin.com\\/video\\/" + id, std::nullopt, std::nullopt, std::nullopt, 1.0});
    snapshot.items.push_back({"", "https://www.douyin.com/note/" + id, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    snapshot.items.push_back({"no link", "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    for (int i = 0; i < 501; ++i)
    {
        snapshot.items.push_back({std::to_string(1'000'000'000 + i), "", std::nullopt, std::nullopt, "https://p/c.jpg#x", 2.0});
    }
    auto const cleaned = validate_creator_snapshot(snapshot);
    ASSERT_TRUE(cleaned) << cleaned.error().message;
    EXPECT_EQ(std::nullopt, cleaned->author_name);
    ASSERT_EQ(500U, cleaned->items.size());
    EXPECT_EQ((DouyinBrowserCreatorVideo{id, "https://www.douyin.com/video/" + id, "标题", std::nullopt, std::nullopt, std::nullopt}),
              cleaned->items[0]);
    EXPECT_EQ("1000000000", cleaned->items[1].id);
    EXPECT_EQ(std::optional<std::string>("https://p/c.jpg#x"), cleaned->items[1].cover_url);
    EXPECT_EQ("1000000498", cleaned->items.back().id);
}

TEST(BridgeTransports, EventPayloads)
{
    EXPECT_EQ(std::optional<std::string>(R"({"a":1})"), bridge_event_report(R"("{\"a\":1}")"));
    EXPECT_EQ(std::optional<std::string>(R"({"a":1})"), bridge_event_report(R"({"a":1})"));
    EXPECT_EQ(std::nullopt, bridge_event_report(R"("")"));
    EXPECT_EQ(std::nullopt, bridge_event_report(std::string(MaxBridgeReportBytes + 1, ' ')));
}

TEST(BridgeTransports, SchemeRequests)
{
    std::optional<std::string> const browser_url = std::string(Page);
    struct Row
    {
        std::string name;
        BridgeRequest request;
        std::optional<std::string> window_url;
        int status;
        std::optional<std::string> sender;
    };
    Row const rows[] = {
        {"preflight anywhere", {"other", "OPTIONS", "/x", std::nullopt, ""}, std::nullopt, 204, std::nullopt},
        {"post with origin", {"movuna-douyin-browser", "POST", "/bridge", "https://www.douyin.com", "{}"}, browser_url, 204,
         "https://www.douyin.com"},
        {"post without origin", {"movuna-douyin-browser", "POST", "/bridge", std::nullopt, "{}"}, browser_url, 204,
         std::string(Page)},
        {"foreign origin falls back", {"movuna-douyin-browser", "POST", "/bridge", "https://evil.example", "{}"}, browser_url,
         204, std::string(Page)},
        {"no sender", {"movuna-douyin-browser", "POST", "/bridge", "null", "{}"}, std::nullopt, 403, std::nullopt},
        {"get", {"movuna-douyin-browser", "GET", "/bridge", std::nullopt, ""}, browser_url, 403, std::nullopt},
        {"trailing slash", {"movuna-douyin-browser", "POST", "/bridge/", std::nullopt, "{}"}, browser_url, 403, std::nullopt},
        {"other webview", {"main", "POST", "/bridge", std::nullopt, "{}"}, browser_url, 403, std::nullopt},
        {"empty body", {"movuna-douyin-browser", "POST", "/bridge", std::nullopt, ""}, browser_url, 403, std::nullopt},
        {"large body",
         {"movuna-douyin-browser", "POST", "/bridge", std::nullopt, std::string(MaxBridgeReportBytes + 1, 'x')},
         browser_url, 403, std::nullopt},
        {"not utf-8", {"movuna-douyin-browser", "POST", "/bridge", std::nullopt, "\xff\xfe"}, browser_url, 400, std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const check = check_bridge_request(row.request, row.window_url);
        EXPECT_EQ(row.status, check.status);
        EXPECT_EQ(row.sender, check.sender);
    }
}

} // namespace
