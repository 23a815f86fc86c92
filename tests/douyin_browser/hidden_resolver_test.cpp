#include "douyin_browser/hidden_resolver.hpp"

#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/headless/headless_platform.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace douyin_browser;
using platform::headless::HeadlessPlatform;

constexpr std::string_view ResolverVideoPage = "https://www.douyin.com/video/7300000000000000001";
constexpr std::string_view ResolverMediaUrl = "https://v26.douyinvod.com/video/tos/clip.mp4?sign=secret&t=1";

// The platform's main loop on the test thread while the resolver waits on another, as in the app.
class NoApplication final : public platform::Application
{
public:
    void on_ready() override {}
    void on_page_message(platform::PageMessage, platform::ReplyPtr) override {}
    platform::PageResponse on_page_request(std::string_view) override { return {}; }
    bool on_close_requested(std::string_view) override { return true; }
    void on_second_instance(std::vector<std::string>, std::string) override {}
    bool on_exit_requested() override { return true; }
};

class HiddenResolverTest : public ::testing::Test
{
protected:
    test_support::TempDir dir;
    HeadlessPlatform desktop;
    NoApplication application;
    HiddenResolverOptions options;
    std::optional<platform::BrowserWindowOptions> opened;

    void SetUp() override
    {
        options.user_data_root = [this]() -> Result<fs::path> { return dir.path(); };
        options.poll_interval = std::chrono::milliseconds(10);
        options.settle_time = std::chrono::milliseconds(50);
    }

    // Runs the resolver on a worker thread and the main loop here until it answers.
    Result<DouyinBrowserResolvedMedia> resolve(std::string_view link, std::chrono::milliseconds limit)
    {
        std::optional<Result<DouyinBrowserResolvedMedia>> answer;
        std::thread caller(
            [&]
            {
                answer = resolve_douyin_media_with_hidden_browser(desktop, options, link, limit);
                desktop.quit(0);
            });
        (void)desktop.run(application, {});
        caller.join();
        return std::move(*answer);
    }
};

TEST_F(HiddenResolverTest, APlayedVideoIsReturnedWithItsHeadersAndTheWindowIsClosed)
{
    desktop.set_browser_window_opened(
        [this](platform::BrowserWindowOptions const& window)
        {
            opened = window;
            desktop.report_page_load(window.label, false, window.url);
            desktop.report_resource(window.label,
                                    platform::BrowserResource{std::string(ResolverMediaUrl),
                                                              {{"referer", std::string(ResolverVideoPage)},
                                                               {"User-Agent", std::string(IphoneUserAgent)},
                                                               {"Cookie", "sid=abc"},
                                                               {"Accept", "*/*"}},
                                                              "video/mp4",
                                                              "2400000"});
            desktop.report_page_load(window.label, true, window.url);
        });
    auto media = resolve(ResolverVideoPage, std::chrono::seconds(5));
    ASSERT_TRUE(media.has_value()) << media.error().message;
    EXPECT_EQ(ResolverMediaUrl, media->media_url);
    EXPECT_EQ(ResolverVideoPage, media->page_url);
    EXPECT_EQ("MP4", media->media_type);
    EXPECT_EQ(std::optional<std::int64_t>(2400000), media->estimated_size_bytes);
    EXPECT_EQ((Headers{{"Cookie", "sid=abc"}, {"Referer", std::string(ResolverVideoPage)}, {"User-Agent", std::string(IphoneUserAgent)}}),
              media->headers);

    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(std::regex_match(opened->label, std::regex("movuna-douyin-resolver-[0-9a-f]{32}")));
    EXPECT_EQ("Movuna 抖音解析", opened->title);
    EXPECT_EQ(ResolverVideoPage, opened->url);
    EXPECT_TRUE(opened->offscreen);
    EXPECT_FALSE(opened->visible);
    EXPECT_FALSE(opened->focus);
    EXPECT_TRUE(opened->allow_autoplay);
    EXPECT_EQ(IphoneUserAgent, opened->user_agent);
    EXPECT_EQ(960, opened->width);
    EXPECT_EQ(720, opened->height);
    EXPECT_TRUE(opened->init_script.ends_with("\n" + std::string(resolver_mute_script())));
    EXPECT_FALSE(desktop.has_window(opened->label));
    EXPECT_TRUE(fs::is_directory(dir.path() / "WebView"));
}

TEST_F(HiddenResolverTest, OtherSitesAreRefusedWithoutAWindow)
{
    std::vector<std::pair<std::string, std::string>> const rows{
        {"https://www.bilibili.com/video/BV1e2e411c7mD", std::string(OnlyDouyinText)},
        {"https://www.example.org/video/1", std::string(capture::ForeignSiteText)},
    };
    for (auto const& [link, text] : rows)
    {
        SCOPED_TRACE(link);
        auto refused = resolve_douyin_media_with_hidden_browser(desktop, options, link, std::chrono::seconds(5));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(text, refused.error().message);
    }
    EXPECT_EQ(0U, desktop.drain());
    EXPECT_EQ(0U, desktop.browser_windows_created());
}

TEST_F(HiddenResolverTest, APageWithoutMediaEndsAfterTheLimitAndClosesItsWindow)
{
    desktop.set_browser_window_opened([this](platform::BrowserWindowOptions const& window) { opened = window; });
    auto nothing = resolve(ResolverVideoPage, std::chrono::milliseconds(200));
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(NoCaptureText, nothing.error().message);
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(desktop.has_window(opened->label));
}

TEST_F(HiddenResolverTest, AStopEndsTheWaitBeforeTheLimitAndClosesTheWindow)
{
    desktop.set_browser_window_opened([this](platform::BrowserWindowOptions const& window) { opened = window; });
    std::atomic<int> polls{0};
    // Stopped a few polls in, with a page that never plays: only the stop can end this before the limit.
    options.stop_requested = [&] { return ++polls > 3; };
    auto stopped = resolve(ResolverVideoPage, std::chrono::seconds(3));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(ErrorKind::Cancelled, stopped.error().kind);
    EXPECT_EQ(ResolverStoppedText, stopped.error().message);
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(desktop.has_window(opened->label));
}

TEST_F(HiddenResolverTest, ABuilderSlowerThanTheWaitLeavesNoWindow)
{
    options.window_wait = std::chrono::milliseconds(20);
    // No main loop runs while the resolver waits: its builder comes only afterwards.
    auto late = resolve_douyin_media_with_hidden_browser(desktop, options, ResolverVideoPage, std::chrono::seconds(5));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(ResolverStartTimeoutText, late.error().message);
    EXPECT_EQ(1U, desktop.drain());
    EXPECT_EQ(0U, desktop.browser_windows_created());
}

} // namespace
