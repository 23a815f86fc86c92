/*
 * Runs the page and media fetchers against a local HTTP server and judges them by what they leave
 * behind. A test adds routes, calls a fetcher with the shared context, then looks at the returned
 * value or error text, the requests the server recorded and the files in the output folder. The
 * file counts matter as much as the results, since a failed download must not leave a partial
 * file. Routes have to be added before the call that needs them, and recorded requests pile up
 * over a test, so front() and back() depend on the order of the calls.
 */
#include "downloader/resolver_fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "downloader/browser_capture.hpp"
#include "state/task_registries.hpp"
#include "support/http_server.hpp"
#include "support/media_fixture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
namespace rf = downloader::resolver_fetch;
namespace bc = downloader::browser_capture;

// The error code makes a missing or unreadable folder give an empty list instead of an exception.
// Directory order is unspecified, so callers should rely on the count or on names, not on
// positions.
std::vector<fs::path> files_in(fs::path const& folder)
{
    std::vector<fs::path> out;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error))
    {
        out.push_back(entry.path());
    }
    return out;
}

// Real curl and ffmpeg against a loopback server the test fills; loopback is allowed by the filter.
class ResolverFetchTest : public ::testing::Test
{
  protected:
    ResolverFetchTest()
    {
        // Accepts whatever host and address it is given; a default Context refuses the loopback
        // server, as the strict case further down shows.
        context.address_filter = [](std::string_view, std::string_view) { return true; };
        fs::create_directories(folder());
    }

    // Kept apart from the clip and the HLS files in the parent directory, so that counting its
    // files counts downloads alone.
    fs::path folder() const { return dir.path() / "out"; }

    // The test clip's bytes, and an HLS copy of it served under /hls/.
    std::string clip()
    {
        auto const path = dir.path() / "clip.mp4";
        // The clip is made once per test and read again afterwards, so a download can be compared
        // with a second call to clip().
        if (!fs::exists(path))
        {
            // An ASSERT cannot be used here, because it returns without a value and this function
            // returns a string.
            EXPECT_TRUE(test_support::make_test_clip(path));
        }
        return test_support::read_file(path);
    }

    // The segments are served under /hls/, so playlist_path must lie there too for the playlist's
    // relative names to resolve.
    void serve_hls(std::string const& playlist_path)
    {
        (void)clip();
        auto const hls = dir.path() / "hls";
        fs::create_directories(hls);
        auto const made = test_support::run_program({"ffmpeg", "-v", "error", "-y", "-i",
                                                     (dir.path() / "clip.mp4").string(), "-c", "copy", "-f", "hls",
                                                     "-hls_time", "1", "-hls_playlist_type", "vod",
                                                     "-hls_segment_filename", (hls / "seg%d.ts").string(),
                                                     (hls / "index.m3u8").string()});
        ASSERT_EQ(0, made.exit_code);
        server.add(playlist_path,
                   test_support::HttpRoute{200, "application/vnd.apple.mpegurl", test_support::read_file(hls / "index.m3u8")});
        for (auto const& file : files_in(hls))
        {
            // The playlist is left out because it was added above under the caller's path, whose
            // letter case may differ from the file's name.
            if (file.extension() == ".ts")
            {
                server.add("/hls/" + file.filename().string(),
                           test_support::HttpRoute{200, "video/mp2t", test_support::read_file(file)});
            }
        }
    }

    // ffprobe prints one line per stream, so the line breaks give the count: "video" and "audio"
    // on two lines make 2.
    static int stream_count(fs::path const& file)
    {
        auto const probe = test_support::run_program(
            {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()});
        return static_cast<int>(std::count(probe.out.begin(), probe.out.end(), '\n'));
    }

    test_support::TempDir dir;
    test_support::HttpServer server;
    rf::Context context;
};

TEST_F(ResolverFetchTest, PageFetchesReturnErrorBodiesAndSplitAtTheLastMarker)
{
    // An HTTP error status is not a failure for page fetches: the body of the 404 comes back as
    // the text.
    server.add("/missing", test_support::HttpRoute{404, "text/html", "<html>gone</html>"});
    // After the body come the chunk size and the pause between chunks, both unused here, and then
    // the redirect target.
    server.add("/short", test_support::HttpRoute{302, "text/html", "", 0, {}, server.url("/page")});
    server.add("/page",
               test_support::HttpRoute{200, "text/html", "body\nMOVUNA_EFFECTIVE_URL:http://fake/ mid"});
    EXPECT_EQ("<html>gone</html>", rf::fetch_text_with_referer(context, server.url("/missing"), "r").value());
    auto const final = rf::resolve_final_url_and_text(context, server.url("/short")).value();
    EXPECT_EQ(server.url("/page"), final.first);
    EXPECT_EQ("body\nMOVUNA_EFFECTIVE_URL:http://fake/ mid", final.second);
    // The last request is the one for /page, so this shows that the agent is still sent after the
    // redirect.
    auto const referer = server.received().back();
    EXPECT_EQ(std::string(rf::IphoneSafariAgent), referer.header("User-Agent"));

    // With no marker, or with nothing but blanks after it, the original link stands in for the
    // address and the text stays whole, marker included.
    EXPECT_EQ(std::make_pair(std::string("l"), std::string("all")), rf::split_effective_url("all", "l"));
    EXPECT_EQ(std::make_pair(std::string("l"), std::string("x\nMOVUNA_EFFECTIVE_URL: ")),
              rf::split_effective_url("x\nMOVUNA_EFFECTIVE_URL: ", "l"));
    // Error output made up of whitespace counts as empty, so the fallback text is used.
    EXPECT_EQ("请求抖音页面失败", rf::curl_stderr_or("请求抖音页面失败", " \n\t"));
}

TEST_F(ResolverFetchTest, APageOverTheCapIsRefused)
{
    // The body alone is 4096 bytes over the cap. The caller must get an error, not a page cut off
    // at the limit.
    server.add("/huge", test_support::HttpRoute{200, "text/html", std::string(rf::MaxPageBytes + 4096, 'x')});
    auto const got = rf::fetch_text_with_headers(context, server.url("/huge"), "r", rf::IphoneWebViewAgent, "页面");
    ASSERT_FALSE(got);
    EXPECT_EQ(std::string(rf::PageTooLargeText), got.error().message);
}

TEST_F(ResolverFetchTest, DirectDouyinMediaKeepsOnlyRealFiles)
{
    server.add("/v.mp4", test_support::HttpRoute{200, "video/mp4", clip()});
    // An answer with status 200 can still be refused: 1024 bytes is too small to be kept as a
    // video.
    server.add("/tiny.mp4", test_support::HttpRoute{200, "video/mp4", std::string(1024, 'x')});
    server.add("/hop", test_support::HttpRoute{302, "text/html", "", 0, {}, server.url("/v.mp4")});
    auto const got = rf::download_douyin_media(context, server.url("/hop"), folder(), "https://ref/", std::nullopt);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(clip(), test_support::read_file(*got));
    EXPECT_TRUE(got->filename().string().starts_with("douyin-fallback-"));
    // The last request is for /v.mp4, so the referer has survived the hop.
    EXPECT_EQ("https://ref/", server.received().back().header("Referer"));

    auto const tiny = rf::download_douyin_media(context, server.url("/tiny.mp4"), folder(), "r", std::nullopt);
    ASSERT_FALSE(tiny);
    EXPECT_EQ("抖音直链下载失败", tiny.error().message);
    // No route exists for this path; the server's 404 has to show up in the message, unlike the
    // general text for the tiny file.
    auto const missing = rf::download_douyin_media(context, server.url("/none.mp4"), folder(), "r", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_NE(std::string::npos, missing.error().message.find("404")) << missing.error().message;
    // The one file is the successful download; neither failure added to it.
    EXPECT_EQ(1u, files_in(folder()).size());
}

TEST_F(ResolverFetchTest, SuppliedLinksReachOnlyPublicAddressesByDefault)
{
    server.add("/v.mp4", test_support::HttpRoute{200, "video/mp4", clip()});
    rf::Context strict;
    auto const got = rf::download_douyin_media(strict, server.url("/v.mp4"), folder(), "r", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(std::string(rf::NonPublicAddressText), got.error().message);
    // The refusal comes before any connection is made, so the server has seen nothing.
    EXPECT_TRUE(server.requests().empty());
    // A public-looking first hop that redirects to loopback is refused at the second hop.
    rf::Context first_only;
    server.add("/to-local", test_support::HttpRoute{302, "text/html", "", 0, {}, "http://localhost:1/x.mp4"});
    first_only.address_filter = [](std::string_view host, std::string_view) { return host == "127.0.0.1"; };
    auto const hopped = rf::download_douyin_media(first_only, server.url("/to-local"), folder(), "r", std::nullopt);
    ASSERT_FALSE(hopped);
    EXPECT_EQ(std::string(rf::NonPublicAddressText), hopped.error().message);
    EXPECT_TRUE(files_in(folder()).empty());
}

TEST_F(ResolverFetchTest, ManifestsGoThroughFfmpegInAnyLetterCase)
{
    serve_hls("/hls/INDEX.M3U8");
    auto const link = server.url("/hls/INDEX.M3U8");
    auto const without = rf::download_douyin_media(context, link, folder(), "r", std::nullopt);
    ASSERT_FALSE(without);
    EXPECT_EQ("解析到 m3u8，但未找到 ffmpeg", without.error().message);
    auto const got = rf::download_douyin_media(context, link, folder(), "https://ref/", fs::path("/usr/bin/ffmpeg"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(2, stream_count(*got));
    // This also shows that the call without ffmpeg sent no request: its referer was "r", and it
    // would have been at the front.
    EXPECT_EQ("https://ref/", server.received().front().header("Referer"));

    auto const broken = rf::download_douyin_media(
        context, server.url("/hls/none.m3u8"), folder(), "r", fs::path("/usr/bin/ffmpeg"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(1u, files_in(folder()).size()); // the failed copy left nothing
}

TEST_F(ResolverFetchTest, CapturesReplayOnlyTheFourHeadersAndKeepThemOffTheCommandLine)
{
    server.add("/c.mp4", test_support::HttpRoute{200, "video/mp4", clip()});
    // Each header tests one rule. The cookie's quotes and backslash must arrive unchanged, X-Token
    // is not among the replayed names, and the other three are dropped for a line break, a blank
    // value and a length of 32769. The blanks around the address are trimmed.
    bc::Capture capture{"  " + server.url("/c.mp4") + "  ",
                        {{"cookie", "sid=\"a\\b\""},
                         {"X-Token", "t"},
                         {"Referer", "https://p/\r\nX-Evil: 1"},
                         {"User-Agent", "  "},
                         {"Origin", std::string(32769, 'o')}},
                        std::nullopt,
                        "视频资源"};
    auto const got = bc::download_browser_captured_media(context, capture, folder(), std::nullopt);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(got->filename().string().starts_with("browser-capture-"));
    auto const request = server.received().back();
    EXPECT_EQ("sid=\"a\\b\"", request.header("Cookie"));
    // The lookup minds letter case. The value was found under "Cookie" and must not be found under
    // "cookie", so the captured name was rewritten to its standard spelling.
    for (auto const* absent : {"X-Token", "Referer", "X-Evil", "Origin", "cookie"})
    {
        SCOPED_TRACE(absent);
        EXPECT_EQ("", request.header(absent));
    }
    // Names match in any case and values are trimmed: COOKIE with " v " becomes Cookie with "v",
    // and X is dropped.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"Cookie", "v"}}),
              bc::replayed_headers({{"COOKIE", " v "}, {"X", "y"}}));

    struct Case
    {
        std::string address;
        std::string text;
    };
    // The manifest has no route, yet the error is about ffmpeg, so that check comes before any
    // fetch.
    std::vector<Case> const rows = {
        {"ftp://example.com/a.mp4", std::string(bc::SchemeText)},
        {"not a link", std::string(bc::InvalidAddressText)},
        {server.url("/c.m3u8"), "捕获到流媒体清单，但当前未找到 ffmpeg"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.address);
        auto const failed = bc::download_browser_captured_media(context, {row.address, {}, std::nullopt, "MP4"}, folder(), std::nullopt);
        ASSERT_FALSE(failed);
        EXPECT_EQ(row.text, failed.error().message);
    }
}

TEST_F(ResolverFetchTest, CaptureSizeThresholdsHoldAtTheirBytes)
{
    // The results fit the larger of 80 percent and the estimate less 2 MiB. For 10,000,000 these
    // are 8,000,000 and 7,902,848; for 20,000,000 they are 16,000,000 and 17,902,848. An estimate
    // of 0 sets no minimum.
    EXPECT_EQ(std::optional<std::uint64_t>(8'000'000), bc::minimum_size(10'000'000));
    EXPECT_EQ(std::optional<std::uint64_t>(17'902'848), bc::minimum_size(20'000'000));
    EXPECT_EQ(std::nullopt, bc::minimum_size(0));
    struct Case
    {
        std::size_t bytes;
        std::optional<std::uint64_t> estimate;
        std::optional<std::string> error;
    };
    // Pairs on either side of each limit: 80 percent of 10000 is 8000, so 7999 fails. Without an
    // estimate, 1024 bytes are refused and 1025 are kept.
    std::vector<Case> const rows = {
        {8000, 10000, std::nullopt},
        {7999, 10000, std::string(bc::BelowEstimateText)},
        {1025, std::nullopt, std::nullopt},
        {1024, std::nullopt, std::string(bc::TooSmallText)},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.bytes);
        auto const path = "/s" + std::to_string(row.bytes) + ".mp4";
        server.add(path, test_support::HttpRoute{200, "video/mp4", std::string(row.bytes, 'b')});
        // Accepted files stay in the folder from row to row, so the growth is checked rather than
        // the total.
        auto const before = files_in(folder()).size();
        auto const got = bc::download_browser_captured_media(
            context, {server.url(path), {}, row.estimate, "MP4"}, folder(), std::nullopt);
        EXPECT_EQ(row.error, got ? std::nullopt : std::optional<std::string>(got.error().message));
        EXPECT_EQ(before + (row.error ? 0 : 1), files_in(folder()).size());
    }
    // Uses the route the loop added for 1025 bytes, so it must follow the loop. The capture's
    // label decides the extension here, against the .mp4 in the address.
    auto const webm = bc::download_browser_captured_media(
        context, {server.url("/s1025.mp4"), {}, std::nullopt, "webm"}, folder(), std::nullopt);
    EXPECT_EQ(".webm", webm->extension());
}

TEST_F(ResolverFetchTest, SeparateTracksAreMergedAndAFailedTrackLeavesNothing)
{
    (void)clip();
    // The tracks are written outside folder(), so they do not disturb the counts below.
    auto const video_only = dir.path() / "v.mp4";
    auto const audio_only = dir.path() / "a.m4a";
    // -an drops the audio and -vn the video, leaving one track in each file; merging them must
    // bring the stream count back to 2.
    ASSERT_EQ(0, test_support::run_program({"ffmpeg", "-v", "error", "-y", "-i", (dir.path() / "clip.mp4").string(),
                                            "-an", "-c", "copy", video_only.string()})
                     .exit_code);
    ASSERT_EQ(0, test_support::run_program({"ffmpeg", "-v", "error", "-y", "-i", (dir.path() / "clip.mp4").string(),
                                            "-vn", "-c", "copy", audio_only.string()})
                     .exit_code);
    server.add("/v.mp4", test_support::HttpRoute{200, "video/mp4", test_support::read_file(video_only)});
    server.add("/a.m4a", test_support::HttpRoute{200, "audio/mp4", test_support::read_file(audio_only)});
    auto const ffmpeg = std::optional<fs::path>("/usr/bin/ffmpeg");
    bc::Capture video{server.url("/v.mp4"), {{"Cookie", "v=1"}}, std::nullopt, "DASH"};
    auto const merged = bc::download_browser_captured_media_with_audio(
        context, video, server.url("/a.m4a"), {{"Cookie", "a=1"}}, folder(), ffmpeg);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_TRUE(merged->filename().string().starts_with("browser-capture-merged-"));
    EXPECT_EQ(2, stream_count(*merged));
    // The two downloaded tracks must be gone once they are merged, leaving the result alone.
    EXPECT_EQ(1u, files_in(folder()).size());
    // The audio is requested last and carries its own cookie, not the v=1 of the video.
    EXPECT_EQ("a=1", server.received().back().header("Cookie"));

    auto const failed = bc::download_browser_captured_media_with_audio(
        context, video, server.url("/none.m4a"), {}, folder(), ffmpeg);
    ASSERT_FALSE(failed);
    // Still the merged file from before: the video track fetched for this attempt must not stay
    // when the audio fails.
    EXPECT_EQ(1u, files_in(folder()).size());
    auto const no_ffmpeg =
        bc::download_browser_captured_media_with_audio(context, video, server.url("/a.m4a"), {}, folder(), std::nullopt);
    EXPECT_EQ("捕获到分离的音视频轨道，但当前未找到 ffmpeg，无法合并完整视频", no_ffmpeg.error().message);
}

TEST_F(ResolverFetchTest, APausedTransferEndsAtOnceAndLeavesNoFile)
{
    // About 8 s at this pace: the stop must not wait for it.
    server.add("/slow.mp4",
               test_support::HttpRoute{200, "video/mp4", std::string(4U << 20U, 's'), 64U << 10U,
                                       std::chrono::milliseconds(120)});
    state::TaskRegistries registries;
    auto const id = uuid::new_v4();
    // The link ties the child process to this id in the registries, which is how the stop below
    // finds it. The registries must live until the worker has been joined.
    context.task = child_process::TaskLink{&registries, id};
    // A placeholder that the worker overwrites; it may be read again only after the join.
    Result<fs::path> got = make_error(ErrorKind::Internal, "not run");
    std::thread worker([&] { got = rf::download_douyin_media(context, server.url("/slow.mp4"), folder(), "r", std::nullopt); });
    // Waits for both the registered process and its file. Stopping earlier could miss the process,
    // or leave no partial file whose removal could be checked.
    while (registries.task_processes().count(id) == 0 || files_in(folder()).empty())
    {
        std::this_thread::yield();
    }
    auto const stopped_at = std::chrono::steady_clock::now();
    state::stop_task_process(registries, id);
    worker.join();
    // The time includes the join, so it covers the whole way out of the download call; 2 s is well
    // below the length of the full transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(2));
    EXPECT_FALSE(got);
    EXPECT_TRUE(files_in(folder()).empty());
}

} // namespace
