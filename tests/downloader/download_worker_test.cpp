#include "downloader/download_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "downloader/validation.hpp"
#include "repository/fs_utils.hpp"
#include "state/movuna_backend.hpp"
#include "support/fixed_clock.hpp"
#include "support/http_server.hpp"
#include "support/media_fixture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace dw = downloader::download_worker;

// A worker over an open library whose tool folder is the test's own: yt-dlp and ffmpeg are there,
// ffprobe is not.
class DownloadWorkerTest : public ::testing::Test
{
  protected:
    DownloadWorkerTest()
    {
        fs::create_directories(dir.path() / "lib");
        test_support::write_file(dir.path() / "lib" / "lib.mvlb", "{}");
        fs::create_directories(tools());
        fs::create_symlink("/usr/bin/yt-dlp", tools() / "yt-dlp");
        fs::create_symlink("/usr/bin/ffmpeg", tools() / "ffmpeg");
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path() / "data"; };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
        host.queue.store = store.get();
        host.queue.registries = &registries;
        host.queue.clock = &clock;
        host.update.store = store.get();
        host.update.clock = &clock;
        host.tool_directories = {tools()};
        // Nothing is taken from the system's packaged tools unless a test says so.
        host.install_sources.packaged_folders = {};
        host.install_sources.user_data_root = [this]() -> Result<fs::path> { return dir.path() / "data"; };
    }

    fs::path tools() const { return dir.path() / "tools"; }

    uuid::Uuid seed_task(std::string link)
    {
        auto state = state::AppState::defaults(clock);
        state.active_library = state::ActiveLibrary{"lib",
                                                    (dir.path() / "lib").string(),
                                                    (dir.path() / "lib" / "lib.mvlb").string(),
                                                    "已打开",
                                                    false};
        auto task = state::new_download_task(clock);
        task.link = std::move(link);
        task.sequence_number = 1;
        state.download_task_history.push_back(task);
        EXPECT_TRUE(store->save_state(state).has_value());
        return task.id;
    }

    state::DownloadTaskSnapshot task() { return store->load_state()->download_task_history.at(0); }

    // Puts a store made from `services` (the test's data root and clock filled in) in the worker's hands:
    // for the tests that watch or refuse saves.
    void use_store(state_store::Services services)
    {
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path() / "data"; };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
        host.queue.store = store.get();
        host.update.store = store.get();
    }

    // A short test clip on the server, sent in `chunk`-byte pieces `pause` apart (0: at once); its link.
    std::string serve_clip(std::size_t chunk = 0, std::chrono::milliseconds pause = {})
    {
        auto const clip = dir.path() / "clip.mp4";
        EXPECT_TRUE(test_support::make_test_clip(clip));
        server.add("/clip.mp4", test_support::HttpRoute{200, "video/mp4", test_support::read_file(clip), chunk, pause});
        return server.url("/clip.mp4");
    }

    // Downloads `link` through the worker and gives the library's records afterwards. The library file
    // takes its automatic name before the download starts, as the application's start-up save gives it.
    state::VideoList download(std::string link)
    {
        auto const id = seed_task(std::move(link));
        auto seeded = store->load_state();
        EXPECT_TRUE(store->save_library_and_state(*seeded).has_value());
        EXPECT_TRUE(dw::run_download_worker(host, id).has_value());
        EXPECT_EQ("completed", task().state_raw) << task().message.value_or("");
        return store->load_state()->videos;
    }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    state::TaskRegistries registries;
    dw::WorkerHost host;
    test_support::HttpServer server;
};

TEST_F(DownloadWorkerTest, MissingFfprobeFailsTheTaskBeforeAnyTransfer)
{
    server.add("/a.mp4", test_support::HttpRoute{200, "video/mp4", std::string(4096, 'v')});
    auto const id = seed_task(server.url("/a.mp4"));
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_EQ("failed", task().state_raw);
    EXPECT_EQ(std::optional<std::string>(std::string(downloader::validation::MissingFfprobeText)),
              task().message);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadWorkerTest, AStoppedTaskIsLeftUntouched)
{
    auto const id = seed_task("https://example.com/a.mp4");
    state::request_download_stop(registries, id);
    // What the state file holds: the first load of a library in a process also normalises its paths in
    // memory, which is not the worker's doing.
    auto const stored = [this]
    { return state_store::read_state_file(*store->app_state_path())->download_task_history.at(0); };
    auto const before = stored();
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_EQ(before, stored());
}

TEST_F(DownloadWorkerTest, CaptureTaskAfterARestartFailsWithTheExpiredSentence)
{
    fs::create_symlink("/usr/bin/ffprobe", tools() / "ffprobe");
    auto const id = seed_task("https://example.com/a.mp4");
    auto loaded = store->load_state();
    loaded->download_task_history.at(0).custom_field_values["__sourceMode"] = "browserCapture";
    ASSERT_TRUE(store->save_state(*loaded).has_value());
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_EQ(std::optional<std::string>("内置浏览器临时凭据已失效，请重新打开页面并再次捕获资源"),
              task().message);
}

TEST_F(DownloadWorkerTest, AMissingYtDlpWithoutAnOwnCopyFailsWithTheReason)
{
    fs::remove(tools() / "yt-dlp");
    fs::create_symlink("/usr/bin/ffprobe", tools() / "ffprobe");
    auto const id = seed_task(server.url("/a.mp4"));
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_EQ("failed", task().state_raw);
    EXPECT_EQ(std::optional<std::string>(
                  "自动安装 yt-dlp 失败：未找到应用自带的可用 yt-dlp（为安全起见，不会下载未经校验的"
                  "程序）。也可以手动把对应平台的 yt-dlp 放到 tools 目录"),
              task().message);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadWorkerTest, APagesMetadataReachesTheNewRecord)
{
    fs::remove(tools() / "yt-dlp");
    fs::create_symlink("/usr/bin/ffprobe", tools() / "ffprobe");
    // yt-dlp comes from the system's packaged copy, as the installation step takes it.
    host.install_sources.packaged_folders = {"/usr/bin"};
    auto const clip = dir.path() / "clip.mp4";
    ASSERT_TRUE(test_support::make_test_clip(clip));
    server.add("/clip.mp4", test_support::HttpRoute{200, "video/mp4", test_support::read_file(clip)});
    auto const base = server.url("");
    server.add("/page.html",
               test_support::HttpRoute{
                   200,
                   "text/html; charset=utf-8",
                   R"(<!DOCTYPE html><html><head><title>Page</title><script type="application/ld+json">
{"@context":"https://schema.org","@type":"VideoObject","name":"海边的日落","description":"一段描述",
 "thumbnailUrl":")" + base +
                       R"(/cover.jpg","uploadDate":"2024-03-05T10:00:00+08:00","duration":"PT2S",
 "contentUrl":")" + base +
                       R"(/clip.mp4","author":{"@type":"Person","name":"小王"},"keywords":"旅行",
 "interactionStatistic":[
  {"@type":"InteractionCounter","interactionType":"https://schema.org/LikeAction","userInteractionCount":56},
  {"@type":"InteractionCounter","interactionType":"https://schema.org/CommentAction","userInteractionCount":7}]}
</script></head><body></body></html>)"});
    auto const videos = download(server.url("/page.html"));
    ASSERT_EQ(1u, videos.size());
    auto const& video = videos[0];
    EXPECT_EQ(std::optional<std::string>("海边的日落"), video.title);
    EXPECT_EQ(std::optional<std::string>("小王"), video.author_nickname);
    EXPECT_EQ(std::optional<std::string>("一段描述"), video.publish_text);
    EXPECT_EQ(std::optional<std::string>("2024-03-05"), video.publish_time);
    EXPECT_EQ(std::optional<std::int64_t>(56), video.like_count);
    EXPECT_EQ(std::optional<std::int64_t>(7), video.comment_count);
    EXPECT_EQ(std::vector<std::string>{"旅行"}, video.tags);
    EXPECT_EQ(std::optional<std::string>(server.url("/cover.jpg")), video.post_cover_url);
    EXPECT_EQ(std::optional<std::int64_t>(2), video.duration_seconds);
}

// What the user sees of a download, save by save: the metadata stage until the transfer has begun, the
// attempt's stage, the transfer reports (handed to their writer, the last one always written), then the
// completion after the last of them.
TEST_F(DownloadWorkerTest, ReportsAreSavedInTheOrderTheDownloadMadeThem)
{
    fs::create_symlink("/usr/bin/ffprobe", tools() / "ffprobe");
    std::mutex mutex;
    std::optional<uuid::Uuid> watched;
    std::vector<std::pair<std::string, double>> shown; // each saved change of the task's message or progress
    state_store::Services services;
    services.after_save = [&](state::AppState const& saved)
    {
        std::lock_guard const lock(mutex);
        for (auto const& task : saved.download_task_history)
        {
            if (watched && task.id == *watched)
            {
                std::pair<std::string, double> now{task.message.value_or(""), task.progress.value_or(0.0)};
                if (shown.empty() || shown.back() != now)
                {
                    shown.push_back(std::move(now));
                }
            }
        }
    };
    use_store(std::move(services));
    auto const id = seed_task(serve_clip(8192, std::chrono::milliseconds(40)));
    {
        std::lock_guard const lock(mutex);
        watched = id;
    }
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    ASSERT_EQ("completed", task().state_raw) << task().message.value_or("");

    std::lock_guard const lock(mutex);
    ASSERT_GE(shown.size(), 5u);
    using Shown = std::pair<std::string, double>;
    EXPECT_EQ((Shown{"正在检查 yt-dlp", 0.05}), shown[0]);
    EXPECT_EQ((Shown{"正在读取视频元数据", 0.15}), shown[1]);
    EXPECT_EQ((Shown{"调用 yt-dlp，已接入 ffmpeg，不使用 Cookies", 0.22}), shown[2]);
    for (std::size_t i = 3; i + 1 < shown.size(); ++i)
    {
        SCOPED_TRACE(shown[i].first);
        EXPECT_TRUE(shown[i].first.starts_with("其他 下载中 · "));
        EXPECT_LE(shown[i - 1].second, shown[i].second);
    }
    EXPECT_DOUBLE_EQ(0.9, shown[shown.size() - 2].second);
    EXPECT_EQ((Shown{"下载完成", 1.0}), shown.back());
}

// yt-dlp starts while the metadata stage is still being saved: a save that hangs (a large library, a
// slow disk) holds back no child. The save here waits until the loopback server has heard from yt-dlp.
TEST_F(DownloadWorkerTest, YtDlpStartsWhileTheMetadataStageIsSaved)
{
    fs::create_symlink("/usr/bin/ffprobe", tools() / "ffprobe");
    std::mutex mutex;
    std::optional<uuid::Uuid> watched;
    std::optional<bool> heard_during_save;
    state_store::Services services;
    services.after_save = [&](state::AppState const& saved)
    {
        std::unique_lock lock(mutex);
        for (auto const& task : saved.download_task_history)
        {
            if (watched && task.id == *watched && task.message == "正在读取视频元数据" && !heard_during_save)
            {
                lock.unlock();
                // A failure budget: yt-dlp's first request comes within a second or two, but a
                // loaded machine has been seen to take over 30 s to start its interpreter.
                bool const heard = server.wait_for_requests(1, std::chrono::seconds(120));
                lock.lock();
                heard_during_save = heard;
            }
        }
    };
    use_store(std::move(services));
    auto const id = seed_task(serve_clip());
    {
        std::lock_guard const lock(mutex);
        watched = id;
    }
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_EQ("completed", task().state_raw) << task().message.value_or("");
    std::lock_guard const lock(mutex);
    EXPECT_EQ(std::optional<bool>(true), heard_during_save);
}

// The start report is saved while the work goes on, but its failure still ends the work as if nothing
// had followed it: the worker returns the save's error, no later report is written and no file of the
// download is left. state.json cannot be written for that one report.
TEST_F(DownloadWorkerTest, AStartReportThatCannotBeSavedEndsTheWork)
{
    fs::create_symlink("/usr/bin/ffprobe", tools() / "ffprobe");
    state_store::Services services;
    services.write_text = [](fs::path const& path, std::string_view text) -> Result<void>
    {
        if (path.filename() == "state.json" && text.find("正在检查 yt-dlp") != std::string_view::npos)
        {
            return make_error(ErrorKind::Io, "磁盘已满");
        }
        return repository::fs_utils::atomic_write_text(path, text, false, repository::fs_utils::FileAccess::Private);
    };
    use_store(std::move(services));
    auto const id = seed_task(serve_clip());
    auto const stored = [this]
    { return state_store::read_state_file(*store->app_state_path())->download_task_history.at(0); };
    auto const before = stored();
    auto const done = dw::run_download_worker(host, id);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ("磁盘已满", done.error().message);
    EXPECT_EQ(before, stored());
    std::error_code ignored;
    for (auto const* folder : {"视频首帧", "封面图", "视频下载与文稿"})
    {
        SCOPED_TRACE(folder);
        for (auto const& entry : fs::recursive_directory_iterator(dir.path() / "lib" / folder, ignored))
        {
            EXPECT_FALSE(entry.is_regular_file()) << entry.path();
        }
    }
}

// A file that validation refuses (a raw MPEG-2 stream has no duration) is removed, and so is the first
// frame made from it meanwhile: nothing of the refused download is left in the library.
TEST_F(DownloadWorkerTest, ARefusedFileLeavesNoFirstFrameBehind)
{
    fs::create_symlink("/usr/bin/ffprobe", tools() / "ffprobe");
    auto const raw = dir.path() / "raw.m2v";
    auto const made = test_support::run_program({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                 "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "mpeg2video",
                                                 "-f", "mpeg2video", raw.string()});
    ASSERT_EQ(0, made.exit_code);
    server.add("/raw.mp4", test_support::HttpRoute{200, "video/mp4", test_support::read_file(raw)});
    auto const id = seed_task(server.url("/raw.mp4"));
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_EQ("failed", task().state_raw);
    EXPECT_NE(std::string::npos, task().message.value_or("").find("时长缺失")) << task().message.value_or("");
    for (auto const* folder : {"视频首帧", "视频下载与文稿"})
    {
        SCOPED_TRACE(folder);
        std::error_code ignored;
        for (auto const& entry : fs::recursive_directory_iterator(dir.path() / "lib" / folder, ignored))
        {
            ADD_FAILURE() << entry.path();
        }
    }
}

TEST_F(DownloadWorkerTest, ALinkNamingALocalFileNeverBringsThatFileIntoTheLibrary)
{
    fs::create_symlink("/usr/bin/ffprobe", tools() / "ffprobe");
    auto const secret = dir.path() / "private" / "secret";
    fs::create_directories(secret.parent_path());
    std::string const secret_text(4096, 's');
    test_support::write_file(secret, secret_text);
    auto const clip = dir.path() / "clip.mp4";
    ASSERT_TRUE(test_support::make_test_clip(clip));
    // A direct media link whose last segment decodes to a local path: yt-dlp reports that path as the
    // video's id and display id, and no thumbnail.
    std::string path = "/";
    for (unsigned char const c : secret.string())
    {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.')
        {
            path.push_back(static_cast<char>(c));
        }
        else
        {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            path += escaped;
        }
    }
    path += ".mp4";
    server.add(path, test_support::HttpRoute{200, "video/mp4", test_support::read_file(clip)});
    auto const videos = download(server.url(path));
    ASSERT_EQ(1u, videos.size());
    EXPECT_EQ(std::nullopt, videos[0].post_cover_path);
    std::error_code error;
    for (auto const& entry : fs::recursive_directory_iterator(dir.path() / "lib", error))
    {
        if (entry.is_regular_file())
        {
            EXPECT_FALSE(test_support::read_file(entry.path()) == secret_text) << entry.path();
        }
    }
}

// The platform fallbacks against fake Douyin and Xiaohongshu pages on the test's server; yt-dlp runs
// for real and fails on them, as it fails on pages it cannot read.
class PlatformFallbackTest : public DownloadWorkerTest
{
  protected:
    PlatformFallbackTest()
    {
        fs::create_symlink("/usr/bin/ffprobe", tools() / "ffprobe");
        auto const origin = server.url("");
        host.resolver_origins = {origin, origin, origin, origin, origin + "/"};
        host.resolver_address_filter = [](std::string_view, std::string_view) { return true; };
        EXPECT_TRUE(test_support::make_test_clip(dir.path() / "clip.mp4"));
        server.add("/v.douyin.com/abc",
                   test_support::HttpRoute{302, "text/html", "", 0, {}, server.url("/video/7300000000000000001")});
        server.add("/video/7300000000000000001", page("<html><title>抖音</title></html>"));
    }

    static test_support::HttpRoute page(std::string body)
    {
        return test_support::HttpRoute{200, "text/html; charset=utf-8", std::move(body)};
    }

    std::string clip() { return test_support::read_file(dir.path() / "clip.mp4"); }
};

TEST_F(PlatformFallbackTest, ADouyinShareLinkFallsBackToTheDetailApisMedia)
{
    server.add("/aweme/v1/web/aweme/detail/",
               page(R"({"aweme_detail":{"aweme_id":"7300000000000000001","desc":"海边的日落 #旅行",
                   "create_time":1700000000,"author":{"nickname":"小王","unique_id":"xw"},
                   "statistics":{"digg_count":56,"comment_count":7,"share_count":3,"collect_count":4},
                   "text_extra":[{"hashtag_name":"旅行"}],
                   "video":{"play_addr":{"url_list":[")" +
                    server.url("/aweme/v1/play/?video_id=v1") + R"("]}}}})"));
    server.add("/aweme/v1/play/", test_support::HttpRoute{200, "video/mp4", clip()});
    auto const videos = download(server.url("/v.douyin.com/abc"));
    EXPECT_EQ(std::optional<std::string>("抖音直链兜底下载完成"), task().message);
    ASSERT_EQ(1u, videos.size());
    auto const& video = videos[0];
    EXPECT_EQ(std::optional<std::string>("海边的日落 #旅行"), video.title);
    EXPECT_EQ(std::optional<std::string>("小王"), video.author_nickname);
    EXPECT_EQ(std::optional<std::int64_t>(56), video.like_count);
    EXPECT_EQ(std::optional<std::int64_t>(4), video.favorite_count);
    EXPECT_EQ(std::vector<std::string>{"旅行"}, video.tags);
    EXPECT_EQ(std::optional<std::string>("2023-11-15 06:13:20"), video.publish_time);
    EXPECT_EQ(clip(), test_support::read_file(video.downloaded_video_path.value()));
    // yt-dlp ran first, on the canonical link the short link led to.
    auto const requests = server.requests();
    EXPECT_LT(std::find(requests.begin(), requests.end(), "GET /video/7300000000000000001") -
                  requests.begin(),
              std::find(requests.begin(), requests.end(), "GET /aweme/v1/play/") - requests.begin());
}

TEST_F(PlatformFallbackTest, TheHiddenBrowsersResourceCompletesADouyinTask)
{
    server.add("/captured.mp4", test_support::HttpRoute{200, "video/mp4", clip()});
    std::string asked;
    host.hidden_browser = [&](std::string_view link, std::chrono::seconds limit, std::function<bool()> const&)
        -> Result<downloader::browser_capture::HiddenBrowserResource>
    {
        asked = std::string(link);
        EXPECT_EQ(std::chrono::seconds(24), limit);
        downloader::browser_capture::HiddenBrowserResource found;
        found.capture = {server.url("/captured.mp4"), {{"Cookie", "s=1"}}, std::nullopt, "MP4"};
        found.page_title = "浏览器里的标题";
        found.author_nickname = "小李";
        found.page_link = "https://www.douyin.com/video/7300000000000000001";
        return found;
    };
    auto const videos = download(server.url("/v.douyin.com/abc"));
    EXPECT_EQ(server.url("/video/7300000000000000001"), asked);
    EXPECT_EQ(std::optional<std::string>("抖音静音内置浏览器兜底下载完成"), task().message);
    ASSERT_EQ(1u, videos.size());
    EXPECT_EQ(std::optional<std::string>("浏览器里的标题"), videos[0].title);
    EXPECT_EQ(std::optional<std::string>("浏览器里的标题"), videos[0].publish_text);
    EXPECT_EQ(std::optional<std::string>("小李"), videos[0].author_nickname);
}

// The hidden browser waits up to its limit for the page to play; a stop asked meanwhile (the user's, or
// the application's exit) must reach that wait, or the exit waits the limit out.
TEST_F(PlatformFallbackTest, AStopAskedWhileTheHiddenBrowserWaitsReachesTheWait)
{
    uuid::Uuid id;
    bool stop_seen = false;
    host.hidden_browser = [&](std::string_view, std::chrono::seconds, std::function<bool()> const& stop)
        -> Result<downloader::browser_capture::HiddenBrowserResource>
    {
        EXPECT_FALSE(stop && stop());
        state::request_download_stop(registries, id);
        stop_seen = stop && stop();
        return make_error(ErrorKind::Cancelled, "stopped");
    };
    id = seed_task(server.url("/v.douyin.com/abc"));
    auto seeded = store->load_state();
    ASSERT_TRUE(store->save_library_and_state(*seeded).has_value());
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_TRUE(stop_seen);
    EXPECT_NE("failed", task().state_raw) << task().message.value_or("");
    EXPECT_TRUE(store->load_state()->videos.empty());
}

TEST_F(PlatformFallbackTest, AXiaohongshuNoteDownloadsItsBackupUrlWithTheNotesData)
{
    server.add("/xiaohongshu.com/explore/n1",
               page(R"(<script>window.__INITIAL_STATE__={"note":{"noteId":"n1","title":"小红书笔记",
                   "user":{"nickname":"小张","userId":"u1"},"interactInfo":{"likedCount":"1.2万"},
                   "video":{"media":{"stream":{"h264":[{"masterUrl":"","backupUrls":[")" +
                    server.url("/stream/v_258.mp4") + R"("]}]}}}}}</script>)"));
    server.add("/stream/v_258.mp4", test_support::HttpRoute{200, "video/mp4", clip()});
    auto const videos = download(server.url("/xiaohongshu.com/explore/n1"));
    EXPECT_EQ(std::optional<std::string>("小红书直链兜底下载完成"), task().message);
    ASSERT_EQ(1u, videos.size());
    EXPECT_EQ(std::optional<std::string>("小红书笔记"), videos[0].title);
    EXPECT_EQ(std::optional<std::string>("小张"), videos[0].author_nickname);
    EXPECT_EQ(std::optional<std::int64_t>(12000), videos[0].like_count);
}

TEST_F(PlatformFallbackTest, ANotePageWithoutMediaFailsWithNothingLeftBehind)
{
    server.add("/xiaohongshu.com/explore/n2", page("<html>请先登录</html>"));
    auto const id = seed_task(server.url("/xiaohongshu.com/explore/n2"));
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_EQ("failed", task().state_raw);
    EXPECT_FALSE(task().message.value_or("").empty());
    std::error_code error;
    EXPECT_TRUE(fs::is_empty(dir.path() / "lib" / std::string(dw::DownloadFolderName), error));
}

TEST_F(PlatformFallbackTest, ACaptureTaskSavesItsPayloadsMedia)
{
    server.add("/cap.mp4", test_support::HttpRoute{200, "video/mp4", clip()});
    auto const id = seed_task("https://www.douyin.com/video/7300000000000000001");
    auto loaded = store->load_state();
    loaded->download_task_history.at(0).custom_field_values["__sourceMode"] = "browserCapture";
    ASSERT_TRUE(store->save_library_and_state(*loaded).has_value());
    movuna_backend::EphemeralDownloadPayload payload;
    payload.video_url = server.url("/cap.mp4");
    payload.video_headers = {{"Cookie", "sid=1"}, {"Referer", "https://www.douyin.com/"}};
    payload.estimated_size = clip().size();
    payload.media_type = "MP4";
    payload.platform = "抖音";
    payload.page_title = "捕获的视频";
    payload.author_nickname = "123456789";
    payload.page_link = "https://www.douyin.com/video/7300000000000000001";
    {
        auto& payloads = *host.queue.backend.ephemeral_download_payloads;
        auto guard = payloads.mutex.lock();
        payloads.value[uuid::to_string(id)] = payload;
    }
    // A cooldown that the yt-dlp road set: a capture says nothing of Douyin's limits and leaves it.
    {
        auto& throttle = *host.queue.backend.douyin_throttle_state;
        auto guard = throttle.mutex.lock();
        throttle.value.recent_failures = {1'700'000'000.0, 1'700'000'010.0};
        throttle.value.cooldown_until = 1'700'000'600.0;
    }
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_EQ("completed", task().state_raw) << task().message.value_or("");
    EXPECT_EQ(std::optional<std::string>("内置浏览器捕获资源下载完成"), task().message);
    {
        auto& throttle = *host.queue.backend.douyin_throttle_state;
        auto guard = throttle.mutex.lock();
        EXPECT_EQ(std::optional<double>(1'700'000'600.0), throttle.value.cooldown_until);
        EXPECT_EQ(2u, throttle.value.recent_failures.size());
    }
    auto const videos = store->load_state()->videos;
    ASSERT_EQ(1u, videos.size());
    EXPECT_EQ(std::optional<std::string>("捕获的视频"), videos[0].title);
    EXPECT_EQ(std::nullopt, videos[0].author_nickname); // an account number is no name
    EXPECT_EQ("sid=1", server.received().back().header("Cookie"));
}

} // namespace

namespace
{

class WeChatWorkerTest : public PlatformFallbackTest
{
  protected:
    WeChatWorkerTest()
    {
        host.wechat_origins = {server.url(""), server.url("")};
        test_support::write_file(dir.path() / "cookies.txt", ".yuanbao.tencent.com\tTRUE\t/\tTRUE\t0\tsid\ts1\n");
    }

    // A task whose settings hold the cookies.txt and, when given, a resolver service.
    uuid::Uuid seed_wechat_task(std::string link, std::string service = "")
    {
        auto const id = seed_task(std::move(link));
        auto state = store->load_state();
        state->settings.download_cookies_file = (dir.path() / "cookies.txt").string();
        state->settings.wechat_sph_parser_endpoint = std::move(service);
        EXPECT_TRUE(store->save_library_and_state(*state).has_value());
        return id;
    }

    std::string feed(std::string const& media_path)
    {
        return R"({"data":{"authorInfo":{"nickname":"作者甲"},"feedInfo":{"description":"视频号标题","favCount":7,
            "commentCount":2,"forwardCount":3,"likeCount":4,"readCount":99,"videoUrl":")" +
               server.url(media_path) + R"("}}})";
    }
};

TEST_F(WeChatWorkerTest, AShareLinkResolvesThroughTheSessionAndDownloads)
{
    server.add("/api/weixin/get_parse_result",
               page(R"({"code":0,"data":{"playable_url":"https://x.example/p?token=t&eid=e"}})"));
    server.add("/finder-preview/api/feed/get_feed_info", page(feed("/stodownload/v.mp4")));
    server.add("/stodownload/v.mp4", test_support::HttpRoute{200, "video/mp4", clip()});
    auto const id = seed_wechat_task("https://weixin.qq.com/sph/AbCd12");
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_EQ("completed", task().state_raw) << task().message.value_or("");
    EXPECT_EQ(std::optional<std::string>("视频号下载完成（Movuna 本机解析（cookies.txt腾讯元宝 Cookie））"), task().message);
    auto const videos = store->load_state()->videos;
    ASSERT_EQ(1u, videos.size());
    EXPECT_EQ(std::optional<std::string>("视频号标题"), videos[0].title);
    EXPECT_EQ(std::optional<std::string>("作者甲"), videos[0].author_nickname);
    EXPECT_EQ(std::optional<std::int64_t>(7), videos[0].like_count);
    EXPECT_EQ(std::optional<std::int64_t>(4), videos[0].favorite_count);
    EXPECT_EQ(clip(), test_support::read_file(videos[0].downloaded_video_path.value()));
    // The media request carries the hosts' headers and never the cookie.
    test_support::HttpRequest media;
    for (auto const& request : server.received())
    {
        if (request.target == "/stodownload/v.mp4")
        {
            media = request;
        }
    }
    EXPECT_EQ("https://channels.weixin.qq.com/", media.header("Referer"));
    EXPECT_EQ("https://channels.weixin.qq.com", media.header("Origin"));
    EXPECT_FALSE(media.header("User-Agent").empty());
    EXPECT_EQ("", media.header("Cookie"));
    EXPECT_TRUE(host.yuanbao.status().verified_by_real_link);
}

TEST_F(WeChatWorkerTest, AllSourcesRefusingFailWithTheDetailLines)
{
    server.add("/api/weixin/get_parse_result", page(R"({"code":1,"msg":"登录已失效"})"));
    server.add("/finder-preview/api/feed/get_feed_info", test_support::HttpRoute{403, "text/plain", "no"});
    auto const id = seed_wechat_task("https://weixin.qq.com/sph/AbCd12", server.url("/svc"));
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_EQ("failed", task().state_raw);
    auto const message = task().message.value_or("");
    EXPECT_TRUE(message.starts_with("视频号解析失败：本机元宝、官方公开页面与备用解析服务均未成功。请在默认浏览器重新登录腾讯元宝，"
                                    "或检查“视频号解析服务”地址后重试\n"))
        << message;
    EXPECT_NE(std::string::npos, message.find("\n已尝试接口：#1 POST ")) << message;
    EXPECT_NE(std::string::npos, message.find("官方公开页面：微信视频号官方公开页面请求失败（HTTP 403）")) << message;
    EXPECT_TRUE(store->load_state()->videos.empty());
}

TEST_F(WeChatWorkerTest, AServiceAnswerCompletesTheTaskAndNamesTheSource)
{
    server.add("/api/weixin/get_parse_result", page(R"({"code":1,"msg":"登录已失效"})"));
    server.add("/finder-preview/api/feed/get_feed_info", test_support::HttpRoute{403, "text/plain", "no"});
    server.add("/api/fetch_video_profile", page(feed("/stodownload/w.mp4")));
    server.add("/stodownload/w.mp4", test_support::HttpRoute{200, "video/mp4", clip()});
    auto const id = seed_wechat_task("https://weixin.qq.com/sph/AbCd12", server.url("/"));
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_EQ(std::optional<std::string>("视频号下载完成（备用视频号解析服务）"), task().message);
}

// A direct media download that fails leaves the task's link as given, so that a retry starts from the
// link and not from its masked summary.
TEST_F(WeChatWorkerTest, AFailedMediaLinkKeepsItsLinkForTheRetry)
{
    auto const link = server.url("/stodownload/gone") + "?token=secret";
    auto const id = seed_wechat_task(link);
    (void)dw::run_download_worker(host, id);
    EXPECT_EQ("failed", task().state_raw);
    EXPECT_EQ(link, task().link);
}

TEST_F(WeChatWorkerTest, AMediaLinkDownloadsDirectlyAndLeavesOnlyItsShortFormInTheRecord)
{
    server.add("/stodownload/d", test_support::HttpRoute{200, "video/mp4", clip()});
    auto const link = server.url("/stodownload/d") + "?token=secret";
    auto const id = seed_wechat_task(link);
    // A loopback media link counts as a WeChat media link by its "stodownload" path.
    ASSERT_TRUE(dw::run_download_worker(host, id).has_value());
    EXPECT_EQ(std::optional<std::string>("视频号直链下载完成"), task().message);
    EXPECT_EQ(std::string::npos, task().link.find("secret"));
    auto const videos = store->load_state()->videos;
    ASSERT_EQ(1u, videos.size());
    EXPECT_EQ(std::string::npos, videos[0].source_link.value_or("").find("secret"));
}

} // namespace
