#include "downloader/download_worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "downloader/validation.hpp"
#include "support/fixed_clock.hpp"
#include "support/http_server.hpp"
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

} // namespace
