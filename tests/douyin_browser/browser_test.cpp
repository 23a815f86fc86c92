/*
 * Drives BrowserService through a headless desktop and a real state runtime stored in a temporary
 * directory. Each test opens the browser, then plays the part of the web view by reporting page
 * loads, media responses, navigation or bridge messages through the desktop or the service.
 * Results are read in two ways: from the service's own status and from the events and scripts the
 * desktop recorded, and the two have to agree. Most actions need an open browser window, so tests
 * call open first. Jobs run inline, which leaves one test that uses threads of its own to check
 * the order of status events.
 */
#include "douyin_browser/browser.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/headless/headless_platform.hpp"
#include "support/temp_dir.hpp"

namespace
{

using namespace douyin_browser;
using platform::headless::HeadlessPlatform;

// The browser window's label. The "bridge" field in report() and the window label in the scheme
// requests repeat this text as literals, so a change here has to be made there too.
constexpr std::string_view Label = "movuna-douyin-browser";

class BrowserServiceTest : public ::testing::Test
{
protected:
    test_support::TempDir root;
    HeadlessPlatform desktop;
    browser_state::BrowserStateRuntime state;
    // Declared last so that it is destroyed first, before the desktop and state it was built with
    // and the directory its options read.
    std::unique_ptr<BrowserService> service;

    void SetUp() override
    {
        // The main window has to exist before the service is used: toolbar events are addressed to
        // it and one action gives it the focus.
        platform::WindowOptions main;
        main.label = "main";
        ASSERT_TRUE(desktop.create_window(main));
        state.initialize(root.path());
        BrowserServiceOptions options;
        options.user_data_root = [this]() -> Result<std::filesystem::path> { return root.path(); };
        // Running each job on the spot means its effects are visible when the call returns, so
        // tests can assert without waiting.
        options.spawn = [](std::function<void()> job) { job(); };
        options.probe_workers = 0;
        service = std::make_unique<BrowserService>(desktop, state, std::move(options));
        // Routes send_browser_scheme_request into the service and hands back its answer, so the
        // custom scheme can be tested from request to status code.
        desktop.set_browser_scheme_handler([this](platform::BrowserSchemeRequest const& request)
                                           { return service->handle_scheme_request(request); });
    }

    // The actions of "douyin-browser-toolbar-action" events sent to the main window, in order.
    std::vector<std::string> toolbar_events() const
    {
        std::vector<std::string> out;
        for (auto const& event : desktop.events())
        {
            if (event.name == "douyin-browser-toolbar-action")
            {
                // A non-fatal check, because gtest's fatal ASSERT macros only compile in functions
                // returning void. Tests that read toolbar events through this helper check their
                // target as well.
                EXPECT_EQ(std::optional<std::string>("main"), event.target_label);
                out.push_back(nlohmann::json::parse(event.payload_json).at("action").get<std::string>());
            }
        }
        return out;
    }

    // Gives the payload of the newest state event, or a null JSON value if none was sent. Calling
    // at() on null throws, so a missing event fails the test instead of passing unnoticed.
    nlohmann::json last_state_event() const
    {
        nlohmann::json last;
        for (auto const& event : desktop.events())
        {
            if (event.name == "douyin-browser-state")
            {
                last = nlohmann::json::parse(event.payload_json);
            }
        }
        return last;
    }

    // Builds one bridge message. The fields argument is the inside of a JSON object without its
    // braces, and the four keys set below overwrite any of the same name. The token is
    // dereferenced unchecked, so callers open the browser first.
    std::string report(std::string_view kind, std::string const& fields, std::string_view page) const
    {
        nlohmann::json message = nlohmann::json::parse("{" + fields + "}");
        message["bridge"] = "movuna-douyin-browser";
        message["token"] = *service->runtime()->bridge_token();
        message["kind"] = kind;
        message["currentUrl"] = page;
        return message.dump();
    }
};

TEST_F(BrowserServiceTest, RefusalsOpenNothing)
{
    struct Row
    {
        std::string caller;
        std::string url;
        std::string text;
    };
    // Each row breaks one rule only. The first has an acceptable address and a wrong caller, while
    // the third has an allowed host and is refused for the user name and password alone. The last
    // has a space inside the host.
    Row const rows[] = {
        {"movuna-settings", "https://www.douyin.com/", "该浏览器操作只允许由 Movuna 主窗口调用"},
        {"main", "https://example.com/", std::string(capture::ForeignSiteText)},
        {"main", "https://u:p@www.douyin.com/", "浏览器地址不能包含用户名或密码"},
        {"main", "https://exa mple.com/", "浏览器地址格式无效"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.caller + " " + row.url);
        auto const opened = service->open(row.caller, row.url);
        ASSERT_FALSE(opened);
        EXPECT_EQ(row.text, opened.error().message);
    }
    EXPECT_FALSE(desktop.has_window(Label));
    // The caller rule covers more than open: reading the status and clearing resources are refused
    // to other windows with the same text.
    EXPECT_EQ("该浏览器操作只允许由 Movuna 主窗口调用", service->status("movuna-settings").error().message);
    EXPECT_EQ("该浏览器操作只允许由 Movuna 主窗口调用", service->clear_resources("runtime-monitor").error().message);
}

// With a blank address, open falls back to the last page in the history and keeps its query. The
// size is 1180 by 820 because nothing has been stored yet.
TEST_F(BrowserServiceTest, OpensWithStoredGeometryAndLastPage)
{
    ASSERT_TRUE(state.record_visit("Bili", "https://www.bilibili.com/video/BV1?p=2", 5));
    // Spaces only count as no address, just like the empty string other tests pass.
    auto const opened = service->open("main", "   ");
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->is_open);
    EXPECT_TRUE(opened->is_loading);
    EXPECT_EQ("页面加载中…", opened->status_text);
    EXPECT_EQ("https://www.bilibili.com/video/BV1?p=2", opened->current_url);
    // The test added no bookmarks, so these five are the ones a new state starts with.
    EXPECT_EQ(5U, opened->bookmarks.size());
    auto const window = desktop.browser_window(Label);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ("Movuna 内置浏览器", window->options.title);
    EXPECT_EQ("https://www.bilibili.com/video/BV1?p=2", window->options.url);
    EXPECT_EQ(1180, window->options.width);
    EXPECT_EQ(820, window->options.height);
    EXPECT_EQ(std::optional<double>(900), window->options.min_width);
    EXPECT_EQ(std::optional<double>(640), window->options.min_height);
    EXPECT_TRUE(window->options.focus);
    // The page script has to carry the current token, since bridge reports without it are ignored.
    EXPECT_NE(std::string::npos, window->options.init_script.find(*service->runtime()->bridge_token()));
    EXPECT_TRUE(std::filesystem::is_directory(root / "WebView"));
    EXPECT_EQ("页面加载中…", last_state_event().at("statusText"));
    ASSERT_FALSE(window->scripts.empty());
    // A result of 0 from rfind with start position 0 means "begins with", so this checks that the
    // last script run in the page is the toolbar update.
    EXPECT_EQ(0U, window->scripts.back().rfind("window.__movUnaUpdateToolbarState?.(", 0));

    // A second open loads the page in the same window and keeps its size.
    desktop.resize_browser_window(Label, 1000, 700);
    // The address lacks a scheme and has a fragment: https is added and "#frag" is dropped before
    // the page loads.
    auto const again = service->open("main", "www.douyin.com/user/x#frag");
    ASSERT_TRUE(again);
    auto const same = desktop.browser_window(Label);
    EXPECT_EQ("https://www.douyin.com/user/x", same->loads.back());
    EXPECT_EQ(1000, same->geometry.width);
}

TEST_F(BrowserServiceTest, WindowSizeIsStoredAndReused)
{
    ASSERT_TRUE(service->open("main", ""));
    desktop.resize_browser_window(Label, 1000, 700);
    EXPECT_EQ((browser_state::BrowserWindowState{1000, 700, false, false}), state.snapshot().window);
    desktop.resize_browser_window(Label, 500, 300);
    // A size below the minimum is stored as the minimum, so 500 by 300 becomes 900 by 640.
    EXPECT_EQ((browser_state::BrowserWindowState{900, 640, false, false}), state.snapshot().window);
    // Back to a size that is neither the default nor the minimum, so the reopened window below can
    // only have got it from the stored state.
    desktop.resize_browser_window(Label, 1000, 700);
    // Puts a resource in place so that the empty list after closing shows that closing clears
    // captures.
    ASSERT_TRUE(service->runtime()->insert_resource(
        CaptureRequest{"https://cdn.example/a.mp4", "https://www.douyin.com/", std::nullopt, "s", "", "", {}}));
    ASSERT_TRUE(desktop.request_close(Label));
    EXPECT_FALSE(desktop.has_window(Label));
    auto const status = service->status("main");
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->is_open);
    EXPECT_EQ("内置浏览器已关闭，登录数据仍保存在 Movuna 数据目录", status->status_text);
    EXPECT_TRUE(status->captured_resources.empty());
    EXPECT_EQ(std::string::npos, test_support::read_file(root / "Browser" / "state-v1.json").find("\"width\": 1180"));

    ASSERT_TRUE(service->open("main", ""));
    auto const window = desktop.browser_window(Label);
    EXPECT_EQ(1000, window->options.width);
    EXPECT_EQ(700, window->options.height);
}

TEST_F(BrowserServiceTest, AStatusReadBeforeTheWindowClosedDoesNotArriveAfterTheClosedOne)
{
    ASSERT_TRUE(service->open("main", ""));
    // A worker's status (read while the window is open) is held on its way to the main window while
    // the window closes on another thread.
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> const released = release.get_future().share();
    // Atomic because the observer runs on both threads. The exchange returns true once, so only
    // the first state event is held and the later one from the close passes. It also keeps
    // set_value from being called twice, which would throw.
    std::atomic<bool> first{true};
    // Installed after open, or the events of the opening itself would use up the flag and block
    // this thread.
    desktop.set_emit_observer(
        [&](platform::headless::EmittedEvent const& event)
        {
            if (event.name == "douyin-browser-state" && first.exchange(false))
            {
                held.set_value();
                released.wait();
            }
        });
    std::thread worker([&] { EXPECT_TRUE(service->clear_resources("main")); });
    // Returns once the worker is stopped inside the observer, so its status was read before the
    // close begins.
    held.get_future().wait();
    std::thread closer([&] { EXPECT_TRUE(desktop.request_close(Label)); });
    // Time for the close's own status to be read and sent, were nothing to order it after the held one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Must come before the joins: the worker cannot finish until it is released, and the closer
    // may be queued behind it.
    release.set_value();
    worker.join();
    closer.join();
    // The observer refers to locals of this test, so it is removed before they go out of scope.
    desktop.set_emit_observer(nullptr);

    auto const last = last_state_event();
    EXPECT_FALSE(last.at("isOpen").get<bool>()) << last.dump();
    EXPECT_EQ("内置浏览器已关闭，登录数据仍保存在 Movuna 数据目录", last.at("statusText").get<std::string>());
}

TEST_F(BrowserServiceTest, APageThatCannotLoadIsNotCalledTheCurrentPage)
{
    std::string const page = "https://www.douyin.com/video/1";
    std::string const unreachable = "https://www.douyin.com/video/2";
    ASSERT_TRUE(service->open("main", page));
    desktop.report_page_load(Label, true, page);
    desktop.report_resource(Label, platform::BrowserResource{"https://cdn.example/clip.mp4", {}, "video/mp4", "2345678"});
    ASSERT_EQ(1U, service->status_snapshot().captured_resources.size());

    // The flag tells the two halves of a load apart: false reports that it started, true that it
    // finished. The start alone already moves the page, and the failure then ends it.
    desktop.report_page_load(Label, false, unreachable);
    desktop.report_page_failed(Label, unreachable);
    auto status = service->status_snapshot();
    EXPECT_EQ("页面无法打开，请检查网络后重试：" + unreachable, status.status_text);
    EXPECT_FALSE(status.is_loading);
    EXPECT_TRUE(status.is_open);
    // The failed address stays on show so the user can retry it, while the status text avoids
    // calling it the current page.
    EXPECT_EQ(unreachable, status.current_url);
    // What was captured belonged to the page before.
    EXPECT_TRUE(status.captured_resources.empty());
    ASSERT_EQ(1U, status.tabs.size());
    EXPECT_EQ(unreachable, status.tabs[0].url);
    EXPECT_FALSE(status.tabs[0].is_loading);

    // The retry that reaches the page makes it the current page again.
    desktop.report_page_load(Label, false, unreachable);
    EXPECT_EQ("页面加载中…", service->status_snapshot().status_text);
    desktop.report_page_load(Label, true, unreachable);
    EXPECT_EQ("当前页：" + unreachable, service->status_snapshot().status_text);
}

// A page whose load ends before the opening call returns (a fast or cached page) is shown as the
// current page, not as loading for good.
TEST_F(BrowserServiceTest, ALoadThatEndsAtOnceIsNotLeftLoading)
{
    std::string const page = "https://www.douyin.com/video/1";
    // The callback fires while open is still running, so the finish is reported before open has
    // returned. Anything open does afterwards must not set the page back to loading.
    desktop.set_browser_window_opened([&](platform::BrowserWindowOptions const& window)
                                      { desktop.report_page_load(Label, true, window.url); });
    auto const opened = service->open("main", page);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ("当前页：" + page, service->status_snapshot().status_text);
    EXPECT_FALSE(service->status_snapshot().is_loading);
    // The main window only sees events, so the last one sent has to agree with the snapshot.
    EXPECT_FALSE(last_state_event().at("isLoading").get<bool>());
}

TEST_F(BrowserServiceTest, CapturesMediaResponsesWithTheirSize)
{
    ASSERT_TRUE(service->open("main", "https://www.douyin.com/video/1"));
    desktop.report_page_load(Label, true, "https://www.douyin.com/video/1");
    EXPECT_EQ("当前页：https://www.douyin.com/video/1", service->status_snapshot().status_text);
    // A script response is not media and must not be captured, so the count below stays at one.
    desktop.report_resource(Label, platform::BrowserResource{"https://cdn.example/page.js", {}, "text/javascript", "100"});
    // The query and the cookie are the traps here. The query may be kept inside the runtime but
    // not shown, and the cookie value contains a control character that must not reach a request
    // header.
    desktop.report_resource(Label,
                            platform::BrowserResource{"https://cdn.example/clip.mp4?sig=secret",
                                                      {{"referer", "https://www.douyin.com/video/1"}, {"Cookie", "a\x01"}},
                                                      "video/mp4",
                                                      "2345678"});
    auto const status = service->status_snapshot();
    ASSERT_EQ(1U, status.captured_resources.size());
    // The size is in decimal megabytes: 2,345,678 / 1,000,000 gives 2.3, while dividing by
    // 1,048,576 would give 2.2.
    EXPECT_EQ("约 2.3 MB", status.captured_resources[0].size_status);
    EXPECT_EQ("WebView 响应", status.captured_resources[0].source);
    EXPECT_EQ("已捕获 1 个视频资源", status.status_text);
    auto const held = service->runtime()->resource_for_enqueue(status.captured_resources[0].id);
    ASSERT_TRUE(held);
    // The header name is normalised from "referer" to "Referer", and the cookie with the control
    // character is gone.
    EXPECT_EQ((Headers{{"Referer", "https://www.douyin.com/video/1"}}), held->second.headers);
    auto const event = last_state_event();
    ASSERT_EQ(1U, event.at("capturedResources").size());
    EXPECT_EQ("https://cdn.example/clip.mp4", event.at("capturedResources")[0].at("url"));
    // Looks through every event sent so far, not just the last, since the signed query must not
    // leave through any of them.
    for (auto const& sent : desktop.events())
    {
        EXPECT_EQ(std::string::npos, sent.payload_json.find("secret"));
    }
    EXPECT_TRUE(service->clear_resources("main")->captured_resources.empty());
}

TEST_F(BrowserServiceTest, NavigationAndNewWindows)
{
    ASSERT_TRUE(service->open("main", ""));
    // The return value says whether the page may go there. An allowed host is not enough: the
    // third address is refused because it is plain http.
    EXPECT_TRUE(desktop.report_navigation(Label, "https://www.bilibili.com/"));
    EXPECT_FALSE(desktop.report_navigation(Label, "https://example.com/"));
    EXPECT_FALSE(desktop.report_navigation(Label, "http://www.douyin.com/"));
    desktop.report_new_window(Label, "https://example.com/");
    EXPECT_EQ(1U, service->status_snapshot().tabs.size());
    // An allowed pop-up becomes a second tab and loads in the same window, whereas the foreign one
    // above left the tab count at 1.
    desktop.report_new_window(Label, "https://www.bilibili.com/video/BV2");
    auto const status = service->status_snapshot();
    ASSERT_EQ(2U, status.tabs.size());
    EXPECT_EQ("https://www.bilibili.com/video/BV2", desktop.browser_window(Label)->loads.back());
}

// The arguments of toolbar_action are the action, an address, a title and an id. The id names a
// tab or a resource, depending on the action.
TEST_F(BrowserServiceTest, ToolbarActions)
{
    EXPECT_EQ("Movuna 内置浏览器尚未打开", service->toolbar_action("back", "", "", "").error().message);
    ASSERT_TRUE(service->open("main", ""));
    struct Row
    {
        std::string action;
        std::string url;
        std::string expected_error; // empty: success
    };
    Row const rows[] = {
        {"back", "", ""},
        {"navigate", "example.com", std::string(capture::ForeignSiteText)},
        {"navigate", "www.bilibili.com/video/BV9", ""},
        {"enqueue-resource", "", "该视频资源已经失效，请刷新页面并重新播放后再试"},
        {"run-anything", "", "不支持的浏览器工具栏操作"},
        {"resources", "", ""},
        {"enqueue-all-resources", "", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.action);
        // No resource has the id "gone", which makes enqueue-resource fail. The other actions get
        // it too and their results do not depend on it.
        auto const done = service->toolbar_action(row.action, row.url, "", "gone");
        EXPECT_EQ(row.expected_error, done ? std::string() : done.error().message);
    }
    auto const window = desktop.browser_window(Label);
    EXPECT_EQ("https://www.bilibili.com/video/BV9", window->loads.back());
    EXPECT_NE(std::find(window->scripts.begin(), window->scripts.end(), "history.back()"), window->scripts.end());
    // Exactly two events: actions meant for the main window are passed on, while refused ones only
    // return their error when called directly like this.
    EXPECT_EQ((std::vector<std::string>{"resources", "enqueue-all-resources"}), toolbar_events());
    EXPECT_TRUE(desktop.window_focused("main"));

    ASSERT_TRUE(service->toolbar_action("add-bookmark", "https://www.douyin.com/user/me", "我的", ""));
    // Read from the file rather than from memory, to show that the bookmark is on disk as soon as
    // the action returns.
    EXPECT_NE(std::string::npos, test_support::read_file(root / "Browser" / "state-v1.json").find("https://www.douyin.com/user/me"));
    EXPECT_EQ("当前页面不是可保存的官方平台网页",
              service->toolbar_action("add-bookmark", "https://example.com/", "", "").error().message);

    ASSERT_TRUE(service->toolbar_action("toggle-fullscreen", "", "", ""));
    EXPECT_TRUE(desktop.browser_window(Label)->geometry.fullscreen);
    ASSERT_TRUE(service->toolbar_action("close-browser", "", "", ""));
    EXPECT_FALSE(desktop.has_window(Label));
    // Fullscreen is part of the stored window state and outlives the window.
    EXPECT_TRUE(state.snapshot().window.fullscreen);
}

TEST_F(BrowserServiceTest, TabActions)
{
    ASSERT_TRUE(service->open("main", ""));
    ASSERT_TRUE(service->toolbar_action("new-tab", "", "", ""));
    auto status = service->status_snapshot();
    ASSERT_EQ(2U, status.tabs.size());
    std::string const first = status.tabs[0].id;
    std::string const second = status.tabs[1].id;
    // Makes the first tab active, so closing the second one next is the case of an inactive tab.
    ASSERT_TRUE(service->toolbar_action("select-tab", "", "", first));
    EXPECT_TRUE(service->status_snapshot().tabs[0].is_active);
    std::size_t const loads = desktop.browser_window(Label)->loads.size();
    ASSERT_TRUE(service->toolbar_action("close-tab", "", "", second));
    EXPECT_EQ(loads, desktop.browser_window(Label)->loads.size()); // an inactive tab closes without loading
    // Closing the only tab left does not leave the window without one: a new tab with the home
    // page takes its place.
    ASSERT_TRUE(service->toolbar_action("close-tab", "", "", first));
    status = service->status_snapshot();
    ASSERT_EQ(1U, status.tabs.size());
    EXPECT_EQ("抖音", status.tabs[0].title);
    EXPECT_EQ("https://www.douyin.com/", desktop.browser_window(Label)->loads.back());
}

TEST_F(BrowserServiceTest, BridgeTransports)
{
    std::string const page = "https://www.douyin.com/video/1";
    ASSERT_TRUE(service->open("main", page));
    desktop.report_page_load(Label, true, page);

    // A report with a wrong token changes nothing.
    std::string bad = report("media", R"("url":"https://cdn.example/a.mp4")", page);
    std::string const token = *service->runtime()->bridge_token();
    // The false token has the same length as the real one and the rest of the message is
    // unchanged, so only the value can be the reason it is ignored.
    bad.replace(bad.find(token), token.size(), std::string(token.size(), '0'));
    service->handle_bridge_event(nlohmann::json(bad).dump());
    EXPECT_TRUE(service->status_snapshot().captured_resources.empty());

    // The report is itself JSON text and is wrapped once more as a JSON string, which is the form
    // handle_bridge_event is given here. The scheme request below sends it unwrapped.
    service->handle_bridge_event(nlohmann::json(report("media", R"("url":"https://cdn.example/a.mp4")", page)).dump());
    EXPECT_EQ(1U, service->status_snapshot().captured_resources.size());

    // Transport 3.
    std::string const post = report("media", R"("url":"https://cdn.example/b.m3u8")", page);
    EXPECT_EQ(204, desktop.send_browser_scheme_request({"movuna-douyin-browser", "POST", "/bridge", "https://www.douyin.com", post}));
    EXPECT_EQ(2U, service->status_snapshot().captured_resources.size());
    EXPECT_EQ(403, desktop.send_browser_scheme_request({"movuna-douyin-browser", "GET", "/bridge", std::nullopt, ""}));
    // The body carries a valid token, yet the request is refused because it comes from another
    // window.
    EXPECT_EQ(403, desktop.send_browser_scheme_request({"main", "POST", "/bridge", std::nullopt, post}));

    // A failing toolbar report reaches the main window as one "error:" event.
    service->handle_bridge_event(nlohmann::json(report("toolbar", R"("action":"navigate","url":"https://example.com/")", page)).dump());
    EXPECT_EQ((std::vector<std::string>{"error:" + std::string(capture::ForeignSiteText)}), toolbar_events());

    // A location report moves the page and records the visit.
    service->handle_bridge_event(nlohmann::json(report("location", R"("title":"下一页","visitedAtMs":7)", page)).dump());
    // The visit time is the 7 from the report, not the clock's time.
    auto const history = state.snapshot().history;
    ASSERT_EQ(1U, history.size());
    EXPECT_EQ(page, history[0].url);
    EXPECT_EQ(7U, history[0].visited_at_ms);
}

// A notice reaches the main window as a toolbar event whose action is the kind, a colon and the
// text. Addresses inside the text lose their query on the way.
TEST_F(BrowserServiceTest, NoticesAreSanitised)
{
    service->emit_toolbar_notice("notice", "已保存 https://cdn.example/a.mp4?token=secret");
    auto const events = toolbar_events();
    ASSERT_EQ(1U, events.size());
    EXPECT_EQ(0U, events[0].rfind("notice:", 0));
    EXPECT_EQ(std::string::npos, events[0].find("secret"));
}

} // namespace
