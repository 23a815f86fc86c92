// The hidden resolver on the real desktop layer: GTK and WebKitGTK under the X server the test runs
// in, with Douyin pages served by a loopback https server. The browser reaches them through a small
// CONNECT proxy of this file (the GTK platform's test-only proxy and certificate options), so the page
// is the real host name to the resolver and nothing leaves the machine.
//
// The event loop owns the main thread, as in the application; the cases run on a second thread,
// which is where the resolver's caller, a download worker, runs too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "douyin_browser/hidden_resolver.hpp"
#include "platform/gtk/gtk_platform.hpp"
#include "support/https_server.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"
#include "gtk/desktop.hpp"
#include "gtk/map_watch.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace douyin_browser;
using namespace std::chrono_literals;
using test_support::HttpRoute;

constexpr std::string_view DouyinHost = "www.douyin.com";
constexpr std::string_view VideoPage = "https://www.douyin.com/video/7300000000000000001";
constexpr std::string_view EmptyPage = "https://www.douyin.com/video/7300000000000000002";
constexpr std::string_view LatePage = "https://www.douyin.com/video/7300000000000000003";
// Captured URLs and request targets are compared with this whole string, query included, while
// main adds the route as plain /media/clip.mp4.
constexpr std::string_view MediaPath = "/media/clip.mp4?sign=resolver-secret&t=1";

// An http proxy that opens every CONNECT tunnel to one loopback port, whatever host was asked for,
// and remembers the hosts.
class ConnectProxy
{
  public:
    // Throws when no listening socket can be had. Otherwise the proxy already accepts connections
    // when the constructor returns.
    explicit ConnectProxy(std::uint16_t target) : target_(target)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves sin_port at 0, so the kernel picks a free port at bind;
        // getsockname then writes the chosen one back into the same struct.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        {
            throw std::runtime_error("the test proxy cannot listen");
        }
        port_ = ntohs(address.sin_port);
        // Started last, since accept_loop reads listener_ from its first step.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~ConnectProxy()
    {
        // Set before the shutdown. The shutdown makes the blocked accept4 fail, and accept_loop
        // must then find the flag set to end instead of trying again.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // The acceptor is the one thread that grows tunnels_, so it has to end before the loop
        // below walks the vector.
        acceptor_.join();
        for (auto& tunnel : tunnels_)
        {
            tunnel.join();
        }
    }

    ConnectProxy(ConnectProxy const&) = delete;
    ConnectProxy& operator=(ConnectProxy const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // Gives out a copy, so a case can walk the hosts while tunnels go on adding to the list.
    [[nodiscard]] std::vector<std::string> hosts()
    {
        std::scoped_lock lock(mutex_);
        return hosts_;
    }

  private:
    void accept_loop()
    {
        while (!stopping_)
        {
            int const client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
            {
                continue;
            }
            // One thread for each connection, because a browser keeps several tunnels open at the
            // same time and tunnel() blocks until its own is done.
            tunnels_.emplace_back([this, client] { tunnel(client); });
        }
    }

    // Serves one client from its CONNECT request to the end of the connection, and owns the client
    // socket: each way out closes it.
    void tunnel(int client)
    {
        std::string head;
        char buffer[16384];
        // The request may arrive in pieces, so bytes are gathered until the blank line that ends
        // an HTTP head. A head that has reached 8192 bytes without one is given up on below.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192)
        {
            ssize_t const n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0)
            {
                ::close(client);
                return;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }
        std::size_t const end = head.find("\r\n\r\n");
        if (!head.starts_with("CONNECT ") || end == std::string::npos)
        {
            ::close(client);
            return;
        }
        {
            std::scoped_lock lock(mutex_);
            std::string const target = head.substr(8, head.find(' ', 8) - 8);
            hosts_.push_back(target.substr(0, target.rfind(':')));
        }
        int const upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port the client asked for is dropped along with the host; the tunnel leads to
        // target_ on the loopback address in all cases.
        address.sin_port = htons(target_);
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            ::close(client);
            if (upstream >= 0)
            {
                ::close(upstream);
            }
            return;
        }
        std::string const established = "HTTP/1.1 200 Connection Established\r\n\r\n";
        (void)::send(client, established.data(), established.size(), MSG_NOSIGNAL);
        // recv may have read past the blank line. Those bytes already belong to the tunnelled
        // stream and must go upstream first, or the TLS handshake would lack its beginning.
        std::string const rest = head.substr(end + 4);
        (void)::send(upstream, rest.data(), rest.size(), MSG_NOSIGNAL);
        pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        while (!stopping_)
        {
            // The 200 ms timeout lets an idle tunnel look at stopping_ again, so the destructor's
            // join doesn't wait for the browser to hang up.
            if (::poll(ends, 2, 200) < 0)
            {
                break;
            }
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i)
            {
                // A hang-up or an error counts as readable too: the recv below then returns what
                // is left, or 0 or -1, which ends the tunnel.
                if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                {
                    continue;
                }
                ssize_t const n = ::recv(ends[i].fd, buffer, sizeof(buffer), 0);
                // 1 - i is the opposite end, so bytes from the client (0) go upstream (1) and the
                // other way round. End of stream, an error or a short send on one side closes
                // both.
                closed = n <= 0 || ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
            }
            if (closed)
            {
                break;
            }
        }
        ::close(client);
        ::close(upstream);
    }

    std::uint16_t target_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> hosts_; // guarded by mutex_
    std::vector<std::thread> tunnels_; // acceptor thread only, then the destructor
    std::thread acceptor_;
};

// What the whole run shares: the site, the proxy in front of it, the desktop and its main thread.
struct World
{
    test_support::TempDir dir;
    test_support::TestCertificate certificate = test_support::make_test_certificate(dir / "tls");
    // Member order matters here: the site needs the certificate, and the proxy needs the port of a
    // site that already listens. Destruction runs backwards, so the map watch goes before the
    // desktop, and both go before the servers.
    test_support::HttpsServer site{certificate};
    ConnectProxy proxy{site_port()};
    std::unique_ptr<platform::Platform> desktop;
    std::unique_ptr<test_support::MapWatch> maps;
    std::int64_t clip_size = 0;

    std::uint16_t site_port() const
    {
        std::string const url = site.url("/");
        // Takes what follows the last colon; for a URL ending in ":4433/" that is "4433/", and
        // stoi stops at the slash and gives 4433.
        return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    }

    // Runs `job` on the main thread and waits for its answer. Posted jobs run in order, so every job
    // posted before has run by then.
    template <typename Job>
    auto on_main(Job job) -> decltype(job())
    {
        // An exception thrown by the job travels through the future and comes out of get() on the
        // calling thread. Never call this from the main thread: it would wait for a job that
        // thread has yet to run.
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto answer = task.get_future();
        // A packaged_task can be moved but not copied; holding it by shared_ptr gives a lambda
        // that can be copied.
        auto shared = std::make_shared<decltype(task)>(std::move(task));
        desktop->post([shared] { (*shared)(); });
        return answer.get();
    }

    // Resolver windows the toolkit still holds, whether shown or not.
    int resolver_windows()
    {
        return on_main(
            []
            {
                int count = 0;
                GList* windows = gtk_window_list_toplevels();
                for (GList* item = windows; item != nullptr; item = item->next)
                {
                    // A toplevel may have no title, and comparing a string_view with null is
                    // undefined, hence the null test first.
                    char const* title = gtk_window_get_title(GTK_WINDOW(item->data));
                    count += title != nullptr && ResolverWindowTitle == title ? 1 : 0;
                }
                // Frees the list cells alone; the windows in it still belong to the toolkit.
                g_list_free(windows);
                return count;
            });
    }
};

World* world = nullptr;

// Counts requests whose target equals `path` exactly, query included: "/media/clip.mp4" without
// its query would not match a request for MediaPath.
int requests_to(std::string_view path)
{
    int count = 0;
    for (auto const& request : world->site.routes().received())
    {
        count += request.target == path ? 1 : 0;
    }
    return count;
}

// Each case runs the resolver from the case thread against the shared world. Afterwards the
// fixture checks that no resolver window is left and that nothing was mapped on the display, so a
// case need not check this itself.
class HiddenResolverWindowTest : public ::testing::Test
{
  protected:
    HiddenResolverOptions options;
    int mapped_before_ = 0;

    void SetUp() override
    {
        // The same folder under which main puts the browser's website data, so the resolver's
        // files go away with the temporary directory.
        options.user_data_root = []() -> Result<fs::path> { return world->dir.path(); };
        // Other cases of the suite show windows of their own; only this case's must stay unmapped.
        mapped_before_ = world->on_main([] { return world->maps->mapped(); });
    }

    void TearDown() override
    {
        EXPECT_EQ(0, world->resolver_windows()) << "a resolver window was left behind";
        // The counter also catches a window that was shown for a moment and hidden again; the
        // viewable() check below sees just what is on the display now.
        EXPECT_EQ(mapped_before_, world->on_main([] { return world->maps->mapped(); }))
            << "a window was mapped on the display";
        EXPECT_EQ(0, world->on_main([] { return world->maps->viewable(); }));
    }
};

TEST_F(HiddenResolverWindowTest, APlayingPageYieldsItsMediaWithHeadersAndLeavesNoWindow)
{
    auto const started = std::chrono::steady_clock::now();
    auto media = resolve_douyin_media_with_hidden_browser(*world->desktop, options, VideoPage, 24s);
    ASSERT_TRUE(media.has_value()) << media.error().message;
    // An answer before the limit shows that the capture itself ended the wait, not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 24s);

    // The page names its video by a path alone, so the resolver has to report it joined to the
    // page's host and with its query unchanged.
    EXPECT_EQ("https://www.douyin.com" + std::string(MediaPath), media->media_url);
    EXPECT_EQ(VideoPage, media->page_url);
    EXPECT_EQ("MP4", media->media_type);
    EXPECT_EQ(std::optional<std::int64_t>(world->clip_size), media->estimated_size_bytes);
    EXPECT_EQ(IphoneUserAgent, media->headers["User-Agent"]);
    EXPECT_EQ(VideoPage, media->headers["Referer"]);
    // Whatever else the browser sent with its media request must not reach the caller; these four
    // names are the whole permitted set.
    for (auto const& [name, value] : media->headers)
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(name == "Cookie" || name == "Referer" || name == "Origin" || name == "User-Agent");
    }
    // The page's own reports go to the visible browser's bridge only; the private runtime knows the
    // page by its loads and its media's referrer.
    EXPECT_TRUE(media->title.empty());
    EXPECT_TRUE(media->author.empty());
    EXPECT_TRUE(media->description.empty());
    // At least one, not exactly one, because a media player may fetch a clip in several requests.
    EXPECT_GE(requests_to(MediaPath), 1);
    // The proxy's list spans the whole run, so tunnels opened for earlier cases are checked here
    // as well.
    for (auto const& host : world->proxy.hosts())
    {
        EXPECT_EQ(DouyinHost, host);
    }
    EXPECT_TRUE(fs::is_directory(world->dir / "WebView"));
}

TEST_F(HiddenResolverWindowTest, ABilibiliLinkIsRefusedAtOnceWithoutAWindow)
{
    // The difference is what counts: the site has been serving the other cases too, so its total
    // need not be zero.
    auto const before = world->site.routes().received().size();
    auto refused = resolve_douyin_media_with_hidden_browser(*world->desktop, options,
                                                            "https://www.bilibili.com/video/BV1e2e411c7mD", 24s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(OnlyDouyinText, refused.error().message);
    EXPECT_EQ(before, world->site.routes().received().size());
}

TEST_F(HiddenResolverWindowTest, APageWithoutMediaGivesTheNoCaptureSentenceAfterTheLimit)
{
    auto const started = std::chrono::steady_clock::now();
    auto nothing = resolve_douyin_media_with_hidden_browser(*world->desktop, options, EmptyPage, 3s);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(NoCaptureText, nothing.error().message);
    // The page loads without trouble but plays nothing. The resolver must use up the full 3 s,
    // since media could still turn up, and not give up once the page has loaded.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(HiddenResolverWindowTest, ABuilderSlowerThanTheWaitLeavesNoWindow)
{
    options.window_wait = 500ms;
    // The main thread is busy until the resolver has given up, so its builder comes only afterwards.
    std::promise<void> gave_up;
    // The lambda holds a shared_future, so the main thread sleeps in this job until set_value
    // below, and jobs posted after it stay queued.
    world->desktop->post([done = gave_up.get_future().share()] { done.wait(); });
    auto late = resolve_douyin_media_with_hidden_browser(*world->desktop, options, LatePage, 24s);
    // Must come before resolver_windows and TearDown: both wait for a main-thread job, which can't
    // run while the blocking job above still holds that thread.
    gave_up.set_value();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(ResolverStartTimeoutText, late.error().message);
    // This query is posted behind the late builder, so by the time it answers, the builder has had
    // its turn and must have left nothing.
    EXPECT_EQ(0, world->resolver_windows());
    EXPECT_EQ(0, requests_to("/video/7300000000000000003"));
}

// Title and body go in unescaped, so they must be valid HTML. The charset line keeps the Chinese
// text readable.
std::string page(std::string_view title, std::string_view body)
{
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + std::string(title) + "</title></head><body>" +
           std::string(body) + "</body></html>";
}

// Cases replace the handlers from their own thread while the desktop calls the application, so
// both sides take this lock.
std::mutex page_mutex;
gtk_cases::MessageHandler page_message; // guarded by page_mutex
gtk_cases::RequestHandler page_request; // guarded by page_mutex

// Runs the cases beside the event loop and ends it with their outcome.
class CaseRunner final : public platform::Application
{
  public:
    explicit CaseRunner(platform::Platform& desktop) : desktop_(desktop) {}
    ~CaseRunner() override
    {
        // on_ready may never have run, and then there is no thread to join. A started one must be
        // joined, as destroying a joinable std::thread ends the process.
        if (cases_.joinable())
        {
            cases_.join();
        }
    }

    void on_ready() override
    {
        // The cases need a thread of their own because they block on jobs that the event loop has
        // to run. RUN_ALL_TESTS gives 0 on success and 1 on failure, and quit hands that on.
        cases_ = std::thread([this] { desktop_.quit(RUN_ALL_TESTS()); });
    }
    void on_page_message(platform::PageMessage message, platform::ReplyPtr reply) override
    {
        gtk_cases::MessageHandler handler;
        {
            std::scoped_lock lock(page_mutex);
            // Copied under the lock and called outside it, so a handler may take its time or call
            // set_page_handlers without a deadlock.
            handler = page_message;
        }
        if (handler)
        {
            handler(std::move(message), std::move(reply));
            return;
        }
        reply->send(true, "null");
    }
    platform::PageResponse on_page_request(std::string_view path) override
    {
        gtk_cases::RequestHandler handler;
        {
            std::scoped_lock lock(page_mutex);
            handler = page_request;
        }
        return handler ? handler(path) : platform::PageResponse{};
    }
    bool on_close_requested(std::string_view) override { return true; }
    void on_second_instance(std::vector<std::string>, std::string) override {}
    bool on_exit_requested() override { return true; }

  private:
    platform::Platform& desktop_;
    std::thread cases_;
};

} // namespace

// Usable once main has created the desktop, which holds for the cases, as they start from
// on_ready.
platform::Platform& gtk_cases::desktop()
{
    return *world->desktop;
}

// A call already under way keeps its own copy of the old handler, and this function doesn't wait
// for it to finish.
void gtk_cases::set_page_handlers(MessageHandler message, RequestHandler request)
{
    std::scoped_lock lock(page_mutex);
    page_message = std::move(message);
    page_request = std::move(request);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Constructing it starts the site and the proxy, so both ports are known before the browser
    // options below are filled in.
    World shared;
    world = &shared;
    if (!test_support::make_test_clip(shared.dir / "clip.mp4"))
    {
        std::fprintf(stderr, "ffmpeg could not make the test clip\n");
        return 1;
    }
    std::string const clip = test_support::read_file(shared.dir / "clip.mp4");
    // Set before the event loop starts the case thread, so the cases can read it without a lock.
    shared.clip_size = static_cast<std::int64_t>(clip.size());
    auto& routes = shared.site.routes();
    // Muted and inline, the clip may start by itself; nobody is there to press play.
    routes.add("/video/7300000000000000001",
               HttpRoute{.content_type = "text/html; charset=utf-8",
                         .body = page("抖音测试作品", "<video id=\"player\" autoplay muted playsinline width=\"320\" height=\"240\" src=\"" +
                                                          std::string(MediaPath) + "\"></video>")});
    routes.add("/video/7300000000000000002",
               HttpRoute{.content_type = "text/html; charset=utf-8", .body = page("没有视频的作品", "<p>这里没有视频</p>")});
    routes.add("/video/7300000000000000003",
               HttpRoute{.content_type = "text/html; charset=utf-8", .body = page("来晚的作品", "<p>来晚了</p>")});
    routes.add("/media/clip.mp4", HttpRoute{.content_type = "video/mp4", .body = clip});

    platform::gtk::GtkOptions options;
    options.website_data_folder = shared.dir / "WebView";
    options.browser_proxy = "127.0.0.1:" + std::to_string(shared.proxy.port());
    options.browser_certificate_file = shared.certificate.certificate;
    // The test certificate is named for the Douyin host, under which the browser sees the loopback
    // site through the proxy.
    options.browser_certificate_hosts = {std::string(DouyinHost)};
    shared.desktop = platform::gtk::create_gtk_platform(&argc, &argv, std::move(options));
    if (!shared.desktop)
    {
        return 1;
    }
    // Needs the display the toolkit has just opened, and must precede run() so that it counts from
    // the first window.
    shared.maps = std::make_unique<test_support::MapWatch>();
    // Declared after `shared`, so it is destroyed first and joins the case thread while the
    // desktop still exists.
    CaseRunner runner(*shared.desktop);
    return shared.desktop->run(runner, {});
}
