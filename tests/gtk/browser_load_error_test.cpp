// A page of the in-app browser that cannot be loaded, on the real desktop layer: the view shows the
// desktop layer's own Chinese page with a retry instead of WebKit's English one, the application hears
// of the failure, and the error page's own loading is not reported as a page load.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gtk/desktop.hpp"

namespace
{

using namespace std::chrono_literals;

constexpr char const* Label = "load-error";
constexpr char const* Title = "加载失败测试";
// Served by the suite's own https site behind its proxy.
constexpr char const* ServedPage = "https://www.douyin.com/video/7300000000000000002";
constexpr auto Budget = 20s;

template <typename Job>
auto on_main(Job job) -> decltype(job())
{
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto answer = task.get_future();
    auto shared = std::make_shared<decltype(task)>(std::move(task));
    gtk_cases::desktop().post([shared] { (*shared)(); });
    return answer.get();
}

// A loopback port that nothing listens on any more.
std::uint16_t refused_port()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
        return 9; // discard: nothing answers it either
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

WebKitWebView* find_view(GtkWidget* widget)
{
    if (WEBKIT_IS_WEB_VIEW(widget))
    {
        return WEBKIT_WEB_VIEW(widget);
    }
    if (!GTK_IS_CONTAINER(widget))
    {
        return nullptr;
    }
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* item = children; item != nullptr && found == nullptr; item = item->next)
    {
        found = find_view(GTK_WIDGET(item->data));
    }
    g_list_free(children);
    return found;
}

// The browser window's view, main thread; none when the window is gone.
WebKitWebView* browser_view()
{
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr && view == nullptr; item = item->next)
    {
        char const* title = gtk_window_get_title(GTK_WINDOW(item->data));
        if (title != nullptr && std::string(title) == Title)
        {
            view = find_view(GTK_WIDGET(item->data));
        }
    }
    g_list_free(windows);
    return view;
}

class BrowserLoadErrorTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        gtk_cases::desktop().close_window(Label);
        EXPECT_TRUE(eventually([] { return browser_view() == nullptr; })) << "the browser window was left open";
    }

    platform::BrowserWindowHandlers handlers()
    {
        platform::BrowserWindowHandlers handlers;
        handlers.allow_navigation = [](std::string const&) { return true; };
        handlers.page_load = [this](bool finished, std::string const& url)
        { record(std::string(finished ? "loaded " : "loading ") + url); };
        handlers.page_failed = [this](std::string const& url) { record("failed " + url); };
        return handlers;
    }

    void record(std::string event)
    {
        std::scoped_lock lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    bool wait_for_event(std::string const& event)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, Budget, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }

    std::vector<std::string> events()
    {
        std::scoped_lock lock(mutex_);
        return events_;
    }

    // Polls the main thread until `ready` holds; the page loads in WebKit's own processes.
    template <typename Check>
    static bool eventually(Check ready)
    {
        auto const deadline = std::chrono::steady_clock::now() + Budget;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (on_main(ready))
            {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_; // guarded by mutex_
};

TEST_F(BrowserLoadErrorTest, AnUnreachablePageShowsTheInAppErrorPageAndIsNotReportedAsLoaded)
{
    std::string const unreachable = "http://127.0.0.1:" + std::to_string(refused_port()) + "/gone";
    platform::BrowserWindowOptions options;
    options.label = Label;
    options.title = Title;
    options.url = unreachable;
    options.width = 640;
    options.height = 480;
    options.focus = false;
    ASSERT_TRUE(gtk_cases::desktop().create_browser_window(options, handlers()));

    ASSERT_TRUE(wait_for_event("failed " + unreachable)) << "the failure was not reported";
    // The error page in place of WebKit's: its title, its text and its retry, and done loading.
    std::string shown;
    ASSERT_TRUE(eventually(
        [&shown]
        {
            WebKitWebView* view = browser_view();
            char const* title = view != nullptr ? webkit_web_view_get_title(view) : nullptr;
            shown = title != nullptr ? title : "";
            return view != nullptr && shown == "无法打开页面" && !webkit_web_view_is_loading(view);
        }))
        << "the view shows \"" << shown << "\"";
    // Only the attempt is a page load; neither the failed load's end nor the error page's own load is.
    EXPECT_EQ((std::vector<std::string>{"loading " + unreachable, "failed " + unreachable}), events());
    EXPECT_EQ(std::optional<std::string>(unreachable), gtk_cases::desktop().browser_url(Label));

    // The next navigation is reported again, up to its end.
    ASSERT_TRUE(gtk_cases::desktop().load_browser_url(Label, ServedPage));
    ASSERT_TRUE(wait_for_event("loaded " + std::string(ServedPage))) << "the next page's load was not reported";
}

TEST_F(BrowserLoadErrorTest, TheRetryOfTheErrorPageLoadsTheFailedAddressAgain)
{
    std::string const unreachable = "http://127.0.0.1:" + std::to_string(refused_port()) + "/again";
    platform::BrowserWindowOptions options;
    options.label = Label;
    options.title = Title;
    options.url = unreachable;
    options.width = 640;
    options.height = 480;
    options.focus = false;
    ASSERT_TRUE(gtk_cases::desktop().create_browser_window(options, handlers()));
    ASSERT_TRUE(wait_for_event("failed " + unreachable));
    ASSERT_TRUE(eventually(
        []
        {
            WebKitWebView* view = browser_view();
            char const* title = view != nullptr ? webkit_web_view_get_title(view) : nullptr;
            return title != nullptr && std::string(title) == "无法打开页面" && !webkit_web_view_is_loading(view);
        }));

    // The user presses 重试: the same address is tried again (and fails again the same way).
    ASSERT_TRUE(gtk_cases::desktop().run_browser_script(Label, "document.getElementById('retry').click();"));
    ASSERT_TRUE(eventually([this] { return events().size() >= 4; })) << "no second attempt";
    EXPECT_EQ((std::vector<std::string>{"loading " + unreachable, "failed " + unreachable, "loading " + unreachable,
                                        "failed " + unreachable}),
              events());
}

} // namespace
