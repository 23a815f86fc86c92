#include "douyin_browser/runtime.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <functional>

#include "base/uuid.hpp"

namespace
{

using namespace douyin_browser;

// A wall clock with millisecond steps.
class MsClock final : public state::Clock
{
public:
    [[nodiscard]] state::TimePoint now() const override { return at_; }
    void advance_ms(std::int64_t ms) { at_ += std::chrono::milliseconds(ms); }

private:
    state::TimePoint at_{std::chrono::seconds(1'700'000'000)};
};

constexpr std::string_view RuntimeVideoPage = "https://www.douyin.com/video/7301234567890123456";

class RuntimeTest : public ::testing::Test
{
protected:
    MsClock clock;
    DouyinBrowserRuntime runtime{clock};

    void SetUp() override { runtime.set_window_state(true, false, RuntimeVideoPage); }

    std::optional<InsertedResource> capture(std::string const& url,
                                            std::string_view content_type = "",
                                            Headers headers = {},
                                            std::string_view page = RuntimeVideoPage)
    {
        return runtime.insert_resource(CaptureRequest{url, page, std::nullopt, "  WebView 响应  ", content_type, "", std::move(headers)});
    }
};

TEST(RuntimeDefaults, FreshInstance)
{
    DouyinBrowserRuntime runtime;
    auto const status = runtime.snapshot();
    EXPECT_FALSE(status.is_open);
    EXPECT_FALSE(status.is_loading);
    EXPECT_EQ("内置浏览器未打开", status.status_text);
    EXPECT_EQ("https://www.douyin.com/", status.current_url);
    ASSERT_EQ(1U, status.tabs.size());
    EXPECT_EQ("抖音", status.tabs[0].title);
    EXPECT_TRUE(status.tabs[0].is_active);
    EXPECT_TRUE(uuid::parse(status.tabs[0].id));
    EXPECT_TRUE(status.captured_resources.empty());
    auto const token = runtime.bridge_token();
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(32U, token->size());
    EXPECT_EQ(std::string::npos, token->find_first_not_of("0123456789abcdef"));
}

TEST_F(RuntimeTest, CaptureBuildsBothHalves)
{
    auto const inserted = capture("https://u:p@cdn.example:8443/v/clip.mp4?sig=abc#t",
                                  " video/mp4 ",
                                  Headers{{"referer", "https://www.douyin.com/x"}, {"Origin", "https://evil.example"}});
    ASSERT_TRUE(inserted.has_value());
    EXPECT_TRUE(inserted->is_new);
    EXPECT_EQ(uuid::to_string(uuid::v5_url("https://cdn.example:8443/v/clip.mp4")), inserted->id);
    auto const status = runtime.snapshot();
    ASSERT_EQ(1U, status.captured_resources.size());
    auto const& record = status.captured_resources[0];
    EXPECT_EQ("https://cdn.example:8443/v/clip.mp4", record.url);
    EXPECT_EQ(std::string(RuntimeVideoPage), record.page_url);
    EXPECT_EQ("cdn.example", record.host);
    EXPECT_EQ("MP4", record.media_type);
    EXPECT_EQ("WebView 响应", record.source);
    EXPECT_EQ("video/mp4", record.content_type);
    EXPECT_EQ("1700000000", record.captured_at);
    EXPECT_EQ("估算中", record.size_status);
    EXPECT_FALSE(record.recommended);
    EXPECT_EQ("已捕获 1 个视频资源", status.status_text);
    auto const held = runtime.resource_for_enqueue(inserted->id);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ("https://u:p@cdn.example:8443/v/clip.mp4?sig=abc#t", held->second.url);
    EXPECT_EQ((Headers{{"Referer", "https://www.douyin.com/x"}}), held->second.headers);
    EXPECT_EQ(1'700'000'600'000U, held->second.expires_at_ms);
    // The secret never reaches the public record's JSON.
    std::string const json = json::to_text(status);
    EXPECT_EQ(std::string::npos, json.find("sig=abc"));
    EXPECT_EQ(std::string::npos, json.find("u:p@"));
}

TEST_F(RuntimeTest, RefusedCaptures)
{
    EXPECT_FALSE(capture("https://cdn.example/a.mp4", "application/json").has_value());
    EXPECT_FALSE(capture("blob:https://www.douyin.com/1").has_value());
    EXPECT_FALSE(capture("https://cdn.example/page.html").has_value());
    EXPECT_TRUE(runtime.snapshot().captured_resources.empty());
}

TEST_F(RuntimeTest, RepeatedCaptureRefreshesInPlace)
{
    auto const first = capture("https://cdn.example/a/index?x=1", "", {{"Cookie", "c=1"}, {"User-Agent", "ua1"}});
    ASSERT_FALSE(first.has_value()); // no marker, no media type
    auto const one = capture("https://cdn.example/a/clip.mp4?x=1", "", {{"Cookie", "c=1"}, {"User-Agent", "ua1"}});
    auto const two = capture("https://cdn.example/b.m3u8");
    ASSERT_TRUE(one && two);
    EXPECT_EQ("已捕获 2 个视频资源", runtime.snapshot().status_text);
    runtime.set_status_text("other");
    clock.advance_ms(1000);
    auto const again = capture("https://cdn.example/a/clip.mp4?x=2", "video/mp4", {{"User-Agent", "ua2"}});
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->is_new);
    EXPECT_EQ(one->id, again->id);
    auto const held = runtime.resource_for_enqueue(one->id);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ("https://cdn.example/a/clip.mp4?x=2", held->second.url);
    EXPECT_EQ((Headers{{"Cookie", "c=1"}, {"User-Agent", "ua2"}}), held->second.headers);
    EXPECT_EQ(1'700'000'601'000U, held->second.expires_at_ms);
    EXPECT_EQ("video/mp4", held->first.content_type);
    EXPECT_EQ("1700000001", held->first.captured_at);
    EXPECT_EQ("other", runtime.snapshot().status_text);
}

TEST_F(RuntimeTest, MediaTypeUpgradesButNeverDowngrades)
{
    auto const plain = capture("https://cdn.example/play?mime_type=video_mp4");
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(capture("https://cdn.example/play?mime_type=video_mp4&z", "application/vnd.apple.mpegurl"));
    EXPECT_EQ("HLS", runtime.resource_for_enqueue(plain->id)->first.media_type);
    ASSERT_TRUE(capture("https://cdn.example/play?mime_type=video_mp4", ""));
    EXPECT_EQ("HLS", runtime.resource_for_enqueue(plain->id)->first.media_type);
}

TEST_F(RuntimeTest, KeepsEightyNewest)
{
    std::string first_id;
    for (int i = 0; i < 81; ++i)
    {
        auto const inserted = capture("https://cdn.example/" + std::to_string(i) + ".mp4");
        ASSERT_TRUE(inserted.has_value());
        if (i == 0)
        {
            first_id = inserted->id;
        }
    }
    auto const status = runtime.snapshot();
    EXPECT_EQ(80U, status.captured_resources.size());
    EXPECT_EQ("已捕获 80 个视频资源", status.status_text);
    EXPECT_FALSE(runtime.resource_for_enqueue(first_id).has_value());
    EXPECT_FALSE(runtime.holds_resource(first_id));
}

TEST_F(RuntimeTest, ExpiresAtExactlySixHundredSeconds)
{
    auto const old = capture("https://cdn.example/old.mp4");
    clock.advance_ms(1);
    auto const young = capture("https://cdn.example/young.mp4");
    ASSERT_TRUE(old && young);
    clock.advance_ms(599'999);
    // old is now exactly 600,000 ms old, young 599,999 ms.
    auto const status = runtime.snapshot();
    ASSERT_EQ(1U, status.captured_resources.size());
    EXPECT_EQ(young->id, status.captured_resources[0].id);
    EXPECT_EQ("部分捕获资源已过期，请重新播放页面视频", status.status_text);
    EXPECT_FALSE(runtime.resource_for_enqueue(old->id).has_value());
    EXPECT_TRUE(runtime.resource_for_enqueue(young->id).has_value());
}

// The forms remembered of a capture's signed address and cookie go with the capture: at its expiry, a
// page change, a clear and the window's close.
TEST_F(RuntimeTest, RememberedFormsOfSecretsGoWithTheirCaptures)
{
    Headers const cookie{{"Cookie", "sessionid=secret"}, {"Referer", std::string(RuntimeVideoPage)}};
    struct Row
    {
        std::string what;
        std::function<void()> end;
    };
    std::vector<Row> const rows{
        {"expiry", [&] { clock.advance_ms(600'000); (void)runtime.snapshot(); }},
        {"page change", [&] { runtime.set_window_state(true, false, "https://www.douyin.com/video/7309999999999999999"); }},
        {"clear", [&] { runtime.clear_resources(); }},
        {"window closed", [&] { runtime.set_window_state(false, false, std::nullopt); }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.what);
        runtime.set_window_state(true, false, RuntimeVideoPage);
        ASSERT_TRUE(capture("https://cdn.example/v/clip.mp4?sig=secret", "video/mp4", cookie).has_value());
        EXPECT_GT(runtime.remembered_secret_forms(), 0U);
        row.end();
        EXPECT_EQ(0U, runtime.remembered_secret_forms());
    }
}

TEST_F(RuntimeTest, SnapshotOrderAndRecommendation)
{
    auto const hls = capture("https://cdn.example/a.m3u8");
    auto const small_mp4 = capture("https://cdn.example/small.mp4");
    ASSERT_TRUE(hls && small_mp4);
    {
        auto const status = runtime.snapshot();
        ASSERT_EQ(2U, status.captured_resources.size());
        EXPECT_EQ(hls->id, status.captured_resources[0].id);
        EXPECT_TRUE(status.captured_resources[0].recommended);
        EXPECT_FALSE(status.captured_resources[1].recommended);
    }
    runtime.update_size(small_mp4->id, 15'000'000, "约 15.0 MB");
    EXPECT_EQ(hls->id, runtime.snapshot().captured_resources[0].id);
    runtime.update_size(small_mp4->id, 25'000'000, "约 25.0 MB");
    auto const status = runtime.snapshot();
    EXPECT_EQ(small_mp4->id, status.captured_resources[0].id);
    EXPECT_EQ(std::optional<std::int64_t>(25'000'000), status.captured_resources[0].estimated_size_bytes);
    runtime.update_size(small_mp4->id, 0, "约 0 B");
    EXPECT_EQ(std::nullopt, runtime.resource_for_enqueue(small_mp4->id)->first.estimated_size_bytes);
    runtime.update_size("missing", 5, "x");
}

TEST(RuntimeScores, Table)
{
    struct Row
    {
        std::string media_type;
        std::string url;
        std::string content_type;
        std::optional<std::int64_t> size;
        std::int64_t score;
    };
    Row const rows[] = {
        {"HLS", "https://c/a.m3u8", "", std::nullopt, 90'000'000},
        {"MP4", "https://c/a.mp4", "", 15'000'000, 85'000'000},
        {"MP4", "https://c/media-audio.mp4", "", std::nullopt, 10'000'000},
        {"MP4", "https://c/mp4a_avc1.mp4", "", std::nullopt, 10'000'000},
        {"MP4", "https://c/avc1.mp4", "", std::nullopt, 80'000'000},
        {"DASH", "https://c/x", "audio/mp4", std::nullopt, 20'000'000},
        {"WEBM", "https://c/x", "", std::nullopt, 50'000'000},
        {"视频资源", "https://c/x", "", std::nullopt, 10'000'000},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.url);
        DouyinBrowserCapturedResourceSnapshot record;
        record.media_type = row.media_type;
        record.url = row.url;
        record.content_type = row.content_type;
        record.estimated_size_bytes = row.size;
        EXPECT_EQ(row.score, capture::recommendation_score(record));
    }
}

TEST_F(RuntimeTest, PairsVideoAndAudioOfOnePage)
{
    auto const video = capture("https://cdn.example/v/media-video-avc1.mp4", "", {{"Cookie", "v=1"}});
    auto const audio = capture("https://cdn.example/v/media-audio-mp4a.mp4", "", {{"Cookie", "a=1"}});
    auto const other_host = capture("https://other.example/v/media-audio.mp4");
    ASSERT_TRUE(video && audio && other_host);

    auto const from_audio = runtime.resource_pair_for_enqueue(audio->id);
    ASSERT_TRUE(from_audio.has_value());
    EXPECT_EQ(video->id, from_audio->record.id);
    ASSERT_TRUE(from_audio->audio.has_value());
    EXPECT_EQ((Headers{{"Cookie", "a=1"}}), from_audio->audio->headers);

    auto const lone = runtime.resource_pair_for_enqueue(other_host->id);
    ASSERT_TRUE(lone.has_value());
    EXPECT_EQ(other_host->id, lone->record.id);
    EXPECT_FALSE(lone->audio.has_value());
    EXPECT_FALSE(runtime.resource_pair_for_enqueue("nope").has_value());
}

TEST_F(RuntimeTest, VideoOnlyWithoutAudioHasNoPartner)
{
    auto const video = capture("https://cdn.example/v/video_track.mp4");
    ASSERT_TRUE(video.has_value());
    auto const pair = runtime.resource_pair_for_enqueue(video->id);
    ASSERT_TRUE(pair.has_value());
    EXPECT_FALSE(pair->audio.has_value());
}

TEST_F(RuntimeTest, WindowStateAndPages)
{
    ASSERT_TRUE(capture("https://cdn.example/a.mp4"));
    runtime.set_window_state(true, true, RuntimeVideoPage);
    EXPECT_EQ(1U, runtime.snapshot().captured_resources.size()); // same page keeps them
    EXPECT_EQ("页面加载中…", runtime.snapshot().status_text);
    runtime.set_window_state(true, false, "https://www.douyin.com/other#x");
    auto status = runtime.snapshot();
    EXPECT_TRUE(status.captured_resources.empty());
    EXPECT_EQ("当前页：https://www.douyin.com/other", status.status_text);
    EXPECT_EQ("https://www.douyin.com/other", status.tabs[0].url);
    runtime.set_window_state(true, false, "https://example.com/");
    EXPECT_EQ("https://www.douyin.com/other", runtime.snapshot().current_url);
    runtime.set_window_state(false, false, std::nullopt);
    status = runtime.snapshot();
    EXPECT_FALSE(status.is_open);
    EXPECT_EQ("内置浏览器已关闭，登录数据仍保存在 Movuna 数据目录", status.status_text);
}

TEST_F(RuntimeTest, PageMetadataOnlyForTheCurrentPage)
{
    EXPECT_FALSE(runtime.update_page_metadata("https://www.douyin.com/else", "T", "", "", ""));
    EXPECT_TRUE(runtime.update_page_metadata(RuntimeVideoPage, "Title one", "Author", "text", "2024-01-02"));
    EXPECT_TRUE(runtime.update_page_metadata(RuntimeVideoPage, "", "", "", ""));
    EXPECT_TRUE(runtime.update_page_metadata(RuntimeVideoPage, "x", "cookie=1", "", "昨天"));
    auto const meta = runtime.page_metadata();
    EXPECT_EQ("Title one", meta.title);
    EXPECT_EQ("Author", meta.author_nickname);
    EXPECT_EQ("2024-01-02", meta.publish_date);
    EXPECT_EQ("Title one", runtime.snapshot().tabs[0].title);
    auto const inserted = capture("https://cdn.example/a.mp4");
    ASSERT_TRUE(inserted.has_value());
    auto const record = runtime.resource_for_enqueue(inserted->id)->first;
    EXPECT_EQ("Title one", record.page_title);
    EXPECT_EQ("Author", record.author_nickname);
}

TEST_F(RuntimeTest, Tabs)
{
    ASSERT_TRUE(capture("https://cdn.example/a.mp4"));
    std::string const first = runtime.snapshot().tabs[0].id;
    auto const url = runtime.create_tab("www.bilibili.com/");
    ASSERT_EQ(std::optional<std::string>("https://www.bilibili.com/"), url);
    EXPECT_FALSE(runtime.create_tab("https://example.com/").has_value());
    auto status = runtime.snapshot();
    ASSERT_EQ(2U, status.tabs.size());
    EXPECT_EQ((DouyinBrowserTabSnapshot{status.tabs[1].id, "新标签页", "https://www.bilibili.com/", true, true}), status.tabs[1]);
    EXPECT_FALSE(status.tabs[0].is_active);
    EXPECT_EQ(std::string(RuntimeVideoPage), status.tabs[0].url);
    EXPECT_TRUE(status.captured_resources.empty());
    auto const third = runtime.create_tab("https://www.youtube.com/");
    ASSERT_TRUE(third);
    std::string const third_id = runtime.snapshot().tabs[2].id;
    std::string const second_id = runtime.snapshot().tabs[1].id;

    // Selecting the active tab or an unknown one changes nothing.
    EXPECT_FALSE(runtime.select_tab(third_id).has_value());
    EXPECT_FALSE(runtime.select_tab("unknown").has_value());

    // Closing the active last of three activates the new last one.
    auto const next = runtime.close_tab(third_id);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ("https://www.bilibili.com/", next->url);
    status = runtime.snapshot();
    ASSERT_EQ(2U, status.tabs.size());
    EXPECT_TRUE(status.tabs[1].is_active);
    EXPECT_EQ(second_id, status.tabs[1].id);
    EXPECT_TRUE(status.is_loading);

    // Closing an inactive tab removes it without navigating or touching captures.
    runtime.set_window_state(true, false, "https://www.bilibili.com/");
    ASSERT_TRUE(runtime.insert_resource(CaptureRequest{"https://cdn.example/b.mp4", "https://www.bilibili.com/", std::nullopt, "s", "", "", {}}));
    EXPECT_FALSE(runtime.close_tab(first).has_value());
    status = runtime.snapshot();
    ASSERT_EQ(1U, status.tabs.size());
    EXPECT_EQ(1U, status.captured_resources.size());

    // The only tab is reset to the home page; captures stay.
    auto const reset = runtime.close_tab(second_id);
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ("https://www.douyin.com/", reset->url);
    status = runtime.snapshot();
    ASSERT_EQ(1U, status.tabs.size());
    EXPECT_EQ((DouyinBrowserTabSnapshot{second_id, "抖音", "https://www.douyin.com/", true, true}), status.tabs[0]);
    EXPECT_EQ(1U, status.captured_resources.size());
}

TEST_F(RuntimeTest, SelectingATabDropsCaptures)
{
    std::string const first = runtime.snapshot().tabs[0].id;
    ASSERT_TRUE(runtime.create_tab("https://www.bilibili.com/"));
    runtime.set_window_state(true, false, "https://www.bilibili.com/");
    ASSERT_TRUE(runtime.insert_resource(CaptureRequest{"https://cdn.example/b.mp4", "https://www.bilibili.com/", std::nullopt, "s", "", "", {}}));
    auto const target = runtime.select_tab(first);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(std::string(RuntimeVideoPage), target->url);
    auto const status = runtime.snapshot();
    EXPECT_TRUE(status.captured_resources.empty());
    EXPECT_EQ(std::string(RuntimeVideoPage), status.current_url);
    EXPECT_TRUE(status.tabs[0].is_active);
}

TEST_F(RuntimeTest, LocationReports)
{
    ASSERT_TRUE(capture("https://cdn.example/a.mp4"));
    ASSERT_TRUE(runtime.apply_location(std::string(RuntimeVideoPage), "  Same page  "));
    EXPECT_EQ(1U, runtime.snapshot().captured_resources.size());
    EXPECT_EQ("Same page", runtime.snapshot().tabs[0].title);
    ASSERT_TRUE(runtime.apply_location("https://www.douyin.com/next", "Next"));
    auto const status = runtime.snapshot();
    EXPECT_TRUE(status.captured_resources.empty());
    EXPECT_EQ("当前页：https://www.douyin.com/next", status.status_text);
    EXPECT_TRUE(status.is_open);
    EXPECT_FALSE(status.is_loading);
}

TEST_F(RuntimeTest, SnapshotRequests)
{
    auto channel = std::make_shared<SnapshotReplyChannel>();
    runtime.register_snapshot_request("n1", channel);
    std::thread answer([&] { EXPECT_TRUE(runtime.finish_snapshot_request("n1", douyin_browser::DouyinBrowserCreatorSnapshot{})); });
    auto const reply = channel->receive_for(std::chrono::seconds(30));
    answer.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(*reply);
    EXPECT_FALSE(runtime.finish_snapshot_request("n1", douyin_browser::DouyinBrowserCreatorSnapshot{}));

    auto cancelled = std::make_shared<SnapshotReplyChannel>();
    runtime.register_snapshot_request("n2", cancelled);
    runtime.cancel_snapshot_request("n2");
    EXPECT_FALSE(runtime.finish_snapshot_request("n2", douyin_browser::DouyinBrowserCreatorSnapshot{}));
    EXPECT_FALSE(cancelled->receive_for(std::chrono::milliseconds(0)).has_value());
}

} // namespace
