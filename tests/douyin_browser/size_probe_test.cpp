/*
 * Pins down how the byte size of a remote video is estimated without fetching the media itself. A
 * plain file is asked for with HEAD and its length is taken; a playlist is fetched with GET and
 * sized from a sample of its segments, or failing that from bandwidth times duration. Apart from
 * the bandwidth parser's test, the tests register routes on loopback servers, call the estimator
 * and check its result, often with the request log that shows what was asked and in what order. An
 * estimate that cannot be made is nullopt, not zero. The last test runs the probe through a pool.
 */
#include "douyin_browser/size_probe.hpp"

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "douyin_browser/runtime.hpp"
#include "support/http_server.hpp"

namespace
{

using namespace douyin_browser;
using test_support::HttpRoute;
using test_support::HttpServer;

ProbeNetwork const Loopback{};

HttpRoute body_of(std::size_t bytes, std::string type = "video/mp4")
{
    HttpRoute route;
    route.content_type = std::move(type);
    route.body = std::string(bytes, 'x');
    return route;
}

HttpRoute playlist(std::string text)
{
    HttpRoute route;
    route.content_type = "application/vnd.apple.mpegurl";
    route.body = std::move(text);
    return route;
}

// The name is matched in capitals and needs digits after it. With both figures on one line the
// expected answer is the average, 500000, and not the 900000 that follows it. The twenty-digit
// number does not fit in 64 bits, so it counts as no bandwidth instead of wrapping round.
TEST(SizeProbe, Bandwidth)
{
    EXPECT_EQ(std::optional<std::int64_t>(800000), hls_bandwidth("#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=1x1"));
    EXPECT_EQ(std::optional<std::int64_t>(500000), hls_bandwidth("#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=500000,BANDWIDTH=900000"));
    EXPECT_EQ(std::nullopt, hls_bandwidth("#EXT-X-STREAM-INF:BANDWIDTH=x"));
    EXPECT_EQ(std::nullopt, hls_bandwidth("#EXT-X-STREAM-INF:bandwidth=1"));
    EXPECT_EQ(std::nullopt, hls_bandwidth("BANDWIDTH=99999999999999999999"));
}

// A length of zero, a negative one and one with a space inside all mean that the size is unknown;
// callers must get nullopt for them and not a number.
TEST(SizeProbe, ContentLengthForms)
{
    HttpServer server;
    server.add("/ok.mp4", body_of(1234));
    HttpRoute zero = body_of(0);
    server.add("/zero.mp4", zero);
    HttpRoute negative = body_of(0);
    negative.content_length = "-1";
    server.add("/negative.mp4", negative);
    HttpRoute words = body_of(0);
    words.content_length = "12 34";
    server.add("/words.mp4", words);
    struct Row
    {
        std::string path;
        std::optional<std::int64_t> size;
    };
    Row const rows[] = {{"/ok.mp4", 1234}, {"/zero.mp4", std::nullopt}, {"/negative.mp4", std::nullopt}, {"/words.mp4", std::nullopt}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.size, estimate_media_size(Loopback, server.url(row.path), {}));
    }
    auto const requests = server.requests();
    // Ends the test on an empty log, because the next check indexes its first entry.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ("HEAD /ok.mp4", requests[0]);
    // Nothing is expected to listen on this port, so a connection that fails must also end as no
    // size.
    EXPECT_EQ(std::nullopt, estimate_media_size(Loopback, "http://127.0.0.1:1/none.mp4", {}));
}

TEST(SizeProbe, MasterPlaylistTakesTheHighestBandwidthFirstOnTies)
{
    HttpServer server;
    // Two variants tie at 1200000. A later one has to be strictly greater to win, so high/a.m3u8
    // is followed. Its segment names resolve against its own address, which gives /high/seg0.ts
    // and not /seg0.ts.
    server.add("/master.m3u8",
               playlist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow.m3u8\n"
                        "#EXT-X-STREAM-INF:BANDWIDTH=1200000\nhigh/a.m3u8\n"
                        "#EXT-X-STREAM-INF:BANDWIDTH=1200000\nsame.m3u8\n"));
    server.add("/high/a.m3u8", playlist("#EXTM3U\n#EXTINF:4.0,\nseg0.ts\n#EXTINF:4.0,\nseg1.ts\n"));
    server.add("/high/seg0.ts", body_of(1000, "video/mp2t"));
    server.add("/high/seg1.ts", body_of(3000, "video/mp2t"));
    EXPECT_EQ(std::optional<std::int64_t>(4000), estimate_media_size(Loopback, server.url("/master.m3u8"), {}));
    auto const requests = server.requests();
    // Comparing the whole log also proves that low.m3u8 and same.m3u8 were not fetched.
    EXPECT_EQ((std::vector<std::string>{"GET /master.m3u8", "GET /high/a.m3u8", "HEAD /high/seg0.ts", "HEAD /high/seg1.ts"}),
              requests);
}

// The chain is cut after three playlists. The fourth one and its segment are served and would give
// a size, so nullopt comes from the nesting limit and not from a missing route.
TEST(SizeProbe, ThreeNestedMastersGiveNoSize)
{
    HttpServer server;
    server.add("/m0.m3u8", playlist("#EXT-X-STREAM-INF:BANDWIDTH=1\nm1.m3u8\n"));
    server.add("/m1.m3u8", playlist("#EXT-X-STREAM-INF:BANDWIDTH=1\nm2.m3u8\n"));
    server.add("/m2.m3u8", playlist("#EXT-X-STREAM-INF:BANDWIDTH=1\nm3.m3u8\n"));
    server.add("/m3.m3u8", playlist("#EXTINF:1,\nseg.ts\n"));
    server.add("/seg.ts", body_of(10));
    EXPECT_EQ(std::nullopt, estimate_media_size(Loopback, server.url("/m0.m3u8"), {}));
    EXPECT_EQ((std::vector<std::string>{"GET /m0.m3u8", "GET /m1.m3u8", "GET /m2.m3u8"}), server.requests());
}

TEST(SizeProbe, SixSegmentSample)
{
    HttpServer server;
    std::string all_report = "#EXTM3U\n";
    std::string two_report = "#EXTM3U\n";
    for (int i = 0; i < 10; ++i)
    {
        all_report += "#EXTINF:2,\na" + std::to_string(i) + ".ts\n";
        two_report += "#EXTINF:2,\nb" + std::to_string(i) + ".ts\n";
        server.add("/a" + std::to_string(i) + ".ts", body_of(1'000'000));
        // Among the first six segments just b1 and b4 report a size; the others answer with length
        // zero.
        server.add("/b" + std::to_string(i) + ".ts", body_of(i == 1 ? 1'000'000 : i == 4 ? 2'000'000 : 0));
    }
    server.add("/all.m3u8", playlist(all_report));
    server.add("/two.m3u8", playlist(two_report));
    EXPECT_EQ(std::optional<std::int64_t>(10'000'000), estimate_media_size(Loopback, server.url("/all.m3u8"), {}));
    // Segments without a size are left out of the average: (1,000,000 + 2,000,000) / 2 =
    // 1,500,000, times ten segments is 15,000,000. Counting the four zeros as sizes would give
    // 5,000,000.
    EXPECT_EQ(std::optional<std::int64_t>(15'000'000), estimate_media_size(Loopback, server.url("/two.m3u8"), {}));
    auto const requests = server.requests();
    EXPECT_EQ(0, std::count(requests.begin(), requests.end(), "HEAD /a6.ts"));
}

TEST(SizeProbe, BandwidthTimesDurationAndNothing)
{
    HttpServer server;
    // With no segment addresses to ask, the size comes from the text: 10.5 + 9.5 = 20 seconds, as
    // the unreadable duration adds nothing, and 80000 bits per second x 20 / 8 = 200,000 bytes.
    // The last duration has no closing comma and still counts.
    server.add("/bw.m3u8", playlist("#EXTM3U\n#EXT-X-TARGET:BANDWIDTH=80000\n#EXTINF:10.5,\n#EXTINF:bad,\n#EXTINF:9.5\n"));
    server.add("/none.m3u8", playlist("#EXTM3U\n#EXTINF:2,\nz.ts\n"));
    server.add("/z.ts", body_of(0));
    EXPECT_EQ(std::optional<std::int64_t>(200'000), estimate_media_size(Loopback, server.url("/bw.m3u8"), {}));
    EXPECT_EQ(std::nullopt, estimate_media_size(Loopback, server.url("/none.m3u8"), {}));
}

TEST(SizeProbe, PlaylistOverTheCapGivesNoSize)
{
    HttpServer server;
    // The bandwidth and duration stand ahead of the filler, so a reader that cut the body at the
    // cap would still see them. Expecting nullopt shows that an oversized playlist is refused
    // whole.
    server.add("/huge.m3u8", playlist("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\n#EXTINF:1,\n" + std::string(MaxPlaylistBytes, '#')));
    EXPECT_EQ(std::nullopt, estimate_media_size(Loopback, server.url("/huge.m3u8"), {}));
}

TEST(SizeProbe, CrossOriginRedirectDropsCapturedCredentials)
{
    HttpServer media;
    HttpServer cdn;
    cdn.add("/final.mp4", body_of(777));
    HttpRoute hop;
    hop.status = 302;
    hop.location = cdn.url("/final.mp4");
    media.add("/start.mp4", hop);
    HttpRoute local_hop;
    local_hop.status = 301;
    local_hop.location = "/again.mp4";
    media.add("/local.mp4", local_hop);
    media.add("/again.mp4", body_of(55));
    Headers const captured{{"Cookie", "sid=secret"}, {"Referer", "https://www.douyin.com/"}, {"User-Agent", "PageUA"},
                           {"Accept", "dropped"}};

    EXPECT_EQ(std::optional<std::int64_t>(777), estimate_media_size(Loopback, media.url("/start.mp4"), captured));
    auto const first = media.received();
    ASSERT_EQ(1U, first.size());
    EXPECT_EQ("sid=secret", first[0].header("Cookie"));
    // The captured Accept value is not passed on, even to the first server.
    EXPECT_NE("dropped", first[0].header("Accept"));
    auto const moved = cdn.received();
    ASSERT_EQ(1U, moved.size());
    // Another port is another origin, so the cookie and the referring page stay behind while the
    // User-Agent travels on.
    EXPECT_EQ("", moved[0].header("Cookie"));
    EXPECT_EQ("", moved[0].header("Referer"));
    EXPECT_EQ("PageUA", moved[0].header("User-Agent"));

    EXPECT_EQ(std::optional<std::int64_t>(55), estimate_media_size(Loopback, media.url("/local.mp4"), captured));
    auto const same = media.received();
    // The log accumulates over both calls: one request from the first, then /local.mp4 and
    // /again.mp4. Index 2 is therefore the request after the same-origin redirect, which keeps its
    // cookie.
    ASSERT_EQ(3U, same.size());
    EXPECT_EQ("sid=secret", same[2].header("Cookie"));
}

TEST(SizeProbe, RedirectLimitAndSchemes)
{
    HttpServer server;
    for (int i = 0; i < 7; ++i)
    {
        HttpRoute hop;
        hop.status = 302;
        hop.location = "/r" + std::to_string(i + 1) + ".mp4";
        server.add("/r" + std::to_string(i) + ".mp4", hop);
    }
    // Registering a path again replaces its route, so r5 now ends the chain begun by the loop: r0
    // to r5 is five hops.
    server.add("/r5.mp4", body_of(5));
    server.add("/r6.mp4", body_of(6));
    HttpRoute to_file;
    to_file.status = 302;
    to_file.location = "file:///etc/passwd";
    server.add("/file.mp4", to_file);
    // Five redirects are followed; the sixth is not.
    EXPECT_EQ(std::optional<std::int64_t>(5), estimate_media_size(Loopback, server.url("/r0.mp4"), {}));
    // Turning r5 back into a redirect makes r6 the sixth hop. It would report 6 bytes, so nullopt
    // can come only from the limit.
    HttpRoute six = body_of(0);
    six.status = 302;
    six.location = "/r6.mp4";
    server.add("/r5.mp4", six);
    EXPECT_EQ(std::nullopt, estimate_media_size(Loopback, server.url("/r0.mp4"), {}));
    EXPECT_EQ(std::nullopt, estimate_media_size(Loopback, server.url("/file.mp4"), {}));
}

TEST(SizeProbePool, SizesListedResourcesAndSkipsGoneOnes)
{
    HttpServer server;
    server.add("/clip.mp4", body_of(2'345'678));
    auto runtime = std::make_shared<DouyinBrowserRuntime>();
    runtime->set_window_state(true, false, "https://www.douyin.com/");
    auto const kept = runtime->insert_resource(
        CaptureRequest{server.url("/clip.mp4"), "https://www.douyin.com/", std::nullopt, "s", "", "", {}});
    auto const gone = runtime->insert_resource(
        CaptureRequest{server.url("/gone.mp4"), "https://www.douyin.com/", std::nullopt, "s", "", "", {}});
    ASSERT_TRUE(kept && gone);
    // Declared before the pool, so it is destroyed after it; the pool's callback holds a reference
    // to it. A promise can be set once, so the test also relies on a single notification.
    std::promise<void> sized;
    SizeProbePool pool(runtime, Loopback, [&] { sized.set_value(); }, 1);
    runtime->set_window_state(true, false, "https://www.douyin.com/");
    pool.enqueue("not-listed");
    pool.enqueue(kept->id);
    // The deadline turns a lost notification into a failure instead of a hang.
    ASSERT_EQ(std::future_status::ready, sized.get_future().wait_for(std::chrono::seconds(60)));
    auto const record = runtime->resource_for_enqueue(kept->id);
    ASSERT_TRUE(record.has_value());
    // The text uses decimal megabytes: 2,345,678 / 1,000,000 gives 2.3, whereas dividing by
    // 1,048,576 would give 2.2.
    EXPECT_EQ("约 2.3 MB", record->first.size_status);
    EXPECT_EQ(std::optional<std::int64_t>(2'345'678), record->first.estimated_size_bytes);
    // One request in all: the unlisted id causes none, and neither does the second resource, which
    // was inserted but not enqueued.
    EXPECT_EQ((std::vector<std::string>{"HEAD /clip.mp4"}), server.requests());
}

} // namespace
