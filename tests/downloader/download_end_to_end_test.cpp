// Downloads through the whole back end: the commands over the headless platform, the queue, the
// worker running real yt-dlp, ffprobe and ffmpeg against a loopback server, and the library record.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "base/uuid.hpp"
#include "downloader/links.hpp"
#include "platform/headless/headless_platform.hpp"
#include "shell/lib.hpp"
#include "state/state_store.hpp"
#include "state/task_record.hpp"
#include "support/headless_shell.hpp"
#include "support/http_server.hpp"
#include "support/media_fixture.hpp"
#include "support/run_program.hpp"
#include "support/state_waiter.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;

class DownloadEndToEndTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        for (char const* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        {
            ::unsetenv(name);
        }
    }

    DownloadEndToEndTest() : output(std::tmpfile())
    {
        auto const clip = dir.path() / "clip.mp4";
        EXPECT_TRUE(test_support::make_test_clip(clip));
        clip_bytes = test_support::read_file(clip);

        fs::create_directories(library_root());
        test_support::write_file(library_root() / "lib.mvlb", "{}");
        fs::create_directories(data_root());
        {
            state_store::Services services;
            services.resolve_user_data_root = [this]() -> Result<fs::path> { return data_root(); };
            state_store::StateStore seed_store(std::move(services));
            auto state = state::AppState::defaults();
            state.active_library = state::ActiveLibrary{
                "lib", library_root().string(), (library_root() / "lib.mvlb").string(), "已打开", false};
            state.settings.max_concurrent_download_tasks = 2;
            EXPECT_TRUE(seed_store.save_state(state).has_value());
        }
        shell = test_support::make_headless_shell(platform, output, data_root());
        waiter = std::make_unique<test_support::StateWaiter>(data_root());
    }

    ~DownloadEndToEndTest() override
    {
        shell.reset();
        std::fclose(output);
    }

    fs::path library_root() const { return dir.path() / "lib"; }
    fs::path data_root() const { return dir.path() / "data"; }

    nlohmann::json state_now()
    {
        auto const answer = platform.invoke("load_app_state", "{}");
        EXPECT_TRUE(answer.ok) << answer.json;
        return nlohmann::json::parse(answer.json);
    }

    static std::optional<nlohmann::json> task_of(nlohmann::json const& state, std::string const& link)
    {
        for (auto const& task : state.at("downloadTaskHistory"))
        {
            if (task.at("link") == link)
            {
                return task;
            }
        }
        return std::nullopt;
    }

    std::string task_state(std::string const& link)
    {
        auto task = task_of(state_now(), link);
        return task ? task->at("stateRaw").get<std::string>() : std::string();
    }

    nlohmann::json invoke(std::string const& command, nlohmann::json const& args, bool expect_ok = true)
    {
        auto const answer = platform.invoke(command, args.dump());
        EXPECT_EQ(expect_ok, answer.ok) << command << ": " << answer.json;
        return nlohmann::json::parse(answer.json);
    }

    std::string link(std::string const& path)
    {
        return *downloader::links::canonical_download_link(server.url(path));
    }

    test_support::TempDir dir;
    std::string clip_bytes;
    test_support::HttpServer server;
    platform::headless::HeadlessPlatform platform;
    std::FILE* output;
    std::unique_ptr<lib::Shell> shell;
    std::unique_ptr<test_support::StateWaiter> waiter;
};

// The staging folders inside the library's download folder.
std::vector<fs::path> staging_folders(fs::path const& download_folder)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(download_folder, error), end; !error && it != end; it.increment(error))
    {
        if (it->path().filename().string().starts_with(".movuna-ytdlp-"))
        {
            found.push_back(it->path());
        }
    }
    return found;
}

// The partial files of a task's runs in its staging folder.
std::vector<fs::path> partial_files(fs::path const& download_folder, std::string const& task_id)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(download_folder / (".movuna-ytdlp-" + task_id), error), end;
         !error && it != end;
         it.increment(error))
    {
        if (it->is_regular_file() && it->path().extension() == ".part")
        {
            found.push_back(it->path());
        }
    }
    return found;
}

// The Range headers the server was sent for `path`.
std::vector<std::string> ranges_asked(test_support::HttpServer& server, std::string const& path)
{
    std::vector<std::string> ranges;
    for (auto const& request : server.received())
    {
        if (auto range = request.header("Range"); !range.empty() && request.target == path)
        {
            ranges.push_back(range);
        }
    }
    return ranges;
}

bool asked_from(test_support::HttpServer& server, std::string const& path, std::uintmax_t offset)
{
    auto const ranges = ranges_asked(server, path);
    return std::find(ranges.begin(), ranges.end(), "bytes=" + std::to_string(offset) + "-") != ranges.end();
}

TEST_F(DownloadEndToEndTest, ThreeLinksBecomeRecordsAndDuplicatesAndPagesAreRefused)
{
    for (auto const* path : {"/a.mp4", "/b.mp4", "/c.mp4"})
    {
        server.add(
            path,
            test_support::HttpRoute{200, "video/mp4", clip_bytes, 16 * 1024, std::chrono::milliseconds(20)});
    }
    server.add("/page.html",
               test_support::HttpRoute{200, "text/html", "<html><body>no video here</body></html>"});

    auto const added =
        invoke("add_download_task",
               {{"link", server.url("/a.mp4") + "\n" + server.url("/b.mp4") + "\n" + server.url("/c.mp4")}});
    EXPECT_EQ("已识别 3 个链接并加入任务中心", added.at("statusText"));
    // The same link again while its task lives is refused.
    EXPECT_EQ("该链接已有正在排队、下载或暂停的任务",
              invoke("add_download_task", {{"link", server.url("/a.mp4")}, {"allowDuplicate", true}}, false));
    EXPECT_LE(shell->task_registries().running_tasks().size(), 2u);

    std::vector<std::string> const links{link("/a.mp4"), link("/b.mp4"), link("/c.mp4")};
    ASSERT_TRUE(waiter->wait(
        [&]
        {
            EXPECT_LE(shell->task_registries().running_tasks().size(), 2u);
            auto const state = state_now();
            return std::all_of(links.begin(),
                               links.end(),
                               [&](auto const& l)
                               {
                                   auto task = task_of(state, l);
                                   return task && (task->at("stateRaw") == "completed" ||
                                                   task->at("stateRaw") == "failed");
                               });
        }));
    auto const state = state_now();
    ASSERT_EQ(3u, state.at("videos").size()) << state.at("downloadTaskHistory").dump();
    for (auto const& video : state.at("videos"))
    {
        SCOPED_TRACE(video.dump());
        EXPECT_EQ(2, video.at("durationSeconds"));
        EXPECT_EQ("320 × 240", video.at("resolutionText"));
        EXPECT_TRUE(fs::exists(video.at("videoFirstFramePath").get<std::string>()));
        auto const file = fs::path(video.at("downloadedVideoPath").get<std::string>());
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(library_root() / "视频下载与文稿", file.parent_path());
        EXPECT_TRUE(file.filename().string().starts_with(video.at("sequenceDate").get<std::string>()));
    }
    // Nothing of the runs is left behind but the videos.
    for (auto const& entry : fs::directory_iterator(library_root() / "视频下载与文稿"))
    {
        EXPECT_EQ(".mp4", entry.path().extension()) << entry.path();
    }

    invoke("add_download_task", {{"link", server.url("/page.html")}});
    auto const page = link("/page.html");
    ASSERT_TRUE(waiter->wait([&] { return task_state(page) == "failed"; }));
    auto const failed = task_of(state_now(), page);
    // The unsupported-link sentence and the link; yt-dlp's own words follow.
    std::string const expected =
        "暂时无法识别该链接。请确认链接是公开视频、主页或笔记链接，并尝试复制完整链接。\n\n链接：" + page +
        "\n\n";
    auto const message = failed->at("message").get<std::string>();
    EXPECT_EQ(expected, message.substr(0, expected.size()));
    EXPECT_TRUE(state_now().at("videos").size() == 3u);
}

// The end of every download drains the metadata queue too, not only when the download queued a
// refresh of its own: a refresh left waiting by an earlier batch starts then. (This one names no video,
// so its worker fails at once, without a network.)
TEST_F(DownloadEndToEndTest, AFinishedDownloadStartsAWaitingMetadataRefresh)
{
    server.add("/a.mp4", test_support::HttpRoute{200, "video/mp4", clip_bytes});
    auto const waiting_id = uuid::new_v4();
    {
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return data_root(); };
        state_store::StateStore seed_store(std::move(services));
        auto state = seed_store.load_state().value();
        state::DownloadTaskSnapshot waiting;
        waiting.id = waiting_id;
        waiting.state_raw = "queued";
        waiting.custom_field_values[std::string(state::task_key::Kind)] = std::string(state::task_kind::Metadata);
        state.download_task_history.push_back(waiting);
        ASSERT_TRUE(seed_store.save_state(state).has_value());
    }
    auto const metadata_state = [&]
    {
        auto const state = state_now();
        for (auto const& task : state.at("downloadTaskHistory"))
        {
            if (task.at("id") == uuid::to_string(waiting_id))
            {
                auto const message = task.find("message");
                return task.at("stateRaw").get<std::string>() + " " +
                       (message != task.end() && message->is_string() ? message->get<std::string>() : std::string());
            }
        }
        return std::string("missing");
    };

    invoke("add_download_task", {{"link", server.url("/a.mp4")}});
    ASSERT_TRUE(waiter->wait([&] { return task_state(link("/a.mp4")) == "completed"; }));
    // A generic link's record gets no refresh of its own: only the drain at the end starts the waiting one.
    ASSERT_TRUE(waiter->wait([&] { return metadata_state().starts_with("failed"); })) << metadata_state();
    EXPECT_EQ("failed 元数据任务缺少视频标识", metadata_state());
}

TEST_F(DownloadEndToEndTest, PausingStopsTheTransferAndResumingCompletesIt)
{
    server.add("/slow.mp4",
               test_support::HttpRoute{200, "video/mp4", clip_bytes, 1024, std::chrono::milliseconds(100)});
    invoke("add_download_task", {{"link", server.url("/slow.mp4")}});
    auto const slow = link("/slow.mp4");
    auto const id_text = task_of(state_now(), slow)->at("id").get<std::string>();
    auto const id = *uuid::parse(id_text);
    ASSERT_TRUE(waiter->wait(
        [&]
        {
            auto task = task_of(state_now(), slow);
            return task && task->at("downloadedBytes").is_number() &&
                   task->at("downloadedBytes").get<std::int64_t>() > 0;
        }));
    auto const processes = shell->task_registries().task_processes();
    ASSERT_TRUE(processes.contains(id));
    auto const pid = processes.at(id);

    auto const paused = invoke("pause_download_task", {{"taskId", id_text}});
    EXPECT_EQ("paused", task_of(paused, slow)->at("stateRaw"));
    // The group is gone once the command answers: the leader is dead (at most a zombie until reaped).
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line))
    {
        EXPECT_NE(std::string::npos, line.find(") Z")) << line;
    }
    ASSERT_TRUE(waiter->wait([&] { return !shell->task_registries().running_tasks().contains(id); }));
    EXPECT_EQ("paused", task_state(slow));

    // The pacing only had to hold the transfer for the pause: the rest comes at once.
    server.add("/slow.mp4", test_support::HttpRoute{200, "video/mp4", clip_bytes});
    invoke("resume_download_task", {{"taskId", id_text}});
    ASSERT_TRUE(waiter->wait([&] { return task_state(slow) == "completed"; }));
    EXPECT_EQ(1u, state_now().at("videos").size());
}

// A pause at about 40 % keeps what was downloaded: the resumed (or retried) task asks the server for
// the rest only, from the size of its partial file, and the finished video is the server's bytes.
TEST_F(DownloadEndToEndTest, PausedAtFortyPercentContinuesFromThePausedSize)
{
    auto const total = static_cast<std::int64_t>(clip_bytes.size());
    for (std::string const command : {"resume_download_task", "retry_download_task"})
    {
        SCOPED_TRACE(command);
        std::string const path = "/" + command + ".mp4";
        server.add(path,
                   test_support::HttpRoute{200, "video/mp4", clip_bytes, 1024, std::chrono::milliseconds(100)});
        invoke("add_download_task", {{"link", server.url(path)}});
        auto const slow = link(path);
        auto const id_text = task_of(state_now(), slow)->at("id").get<std::string>();
        auto const id = *uuid::parse(id_text);
        ASSERT_TRUE(waiter->wait(
            [&]
            {
                auto task = task_of(state_now(), slow);
                return task && task->at("downloadedBytes").is_number() &&
                       task->at("downloadedBytes").get<std::int64_t>() * 10 >= total * 4;
            }));
        invoke("pause_download_task", {{"taskId", id_text}});
        ASSERT_TRUE(waiter->wait([&] { return !shell->task_registries().running_tasks().contains(id); }));
        EXPECT_EQ("paused", task_state(slow));

        auto const download_folder = library_root() / "视频下载与文稿";
        auto const partials = partial_files(download_folder, id_text);
        ASSERT_EQ(1u, partials.size());
        auto const paused_size = fs::file_size(partials[0]);
        EXPECT_GT(paused_size, 0u);
        EXPECT_LT(paused_size, clip_bytes.size());
        EXPECT_FALSE(asked_from(server, path, paused_size));

        // The pacing only had to hold the transfer for the pause: the rest comes at once.
        server.add(path, test_support::HttpRoute{200, "video/mp4", clip_bytes});
        invoke(command, {{"taskId", id_text}});
        ASSERT_TRUE(waiter->wait([&] { return task_state(slow) == "completed"; }));
        EXPECT_TRUE(asked_from(server, path, paused_size)) << ::testing::PrintToString(ranges_asked(server, path));
        auto const task = task_of(state_now(), slow);
        ASSERT_TRUE(task->at("downloadedVideoPath").is_string()) << task->dump();
        EXPECT_EQ(clip_bytes, test_support::read_file(task->at("downloadedVideoPath").get<std::string>()));
        EXPECT_TRUE(staging_folders(download_folder).empty());
    }
}

// Cancelling or deleting a task takes its partial download with it: during the transfer (its run
// removes the folder once stopped) and while paused (the command removes it).
TEST_F(DownloadEndToEndTest, CancelAndDeleteRemoveThePartialDownload)
{
    auto const total = static_cast<std::int64_t>(clip_bytes.size());
    struct Row
    {
        std::string command;
        bool pause_first;
    };
    for (auto const& row : {Row{"cancel_download_task", false},
                            Row{"cancel_download_task", true},
                            Row{"delete_download_task", false},
                            Row{"delete_download_task", true}})
    {
        SCOPED_TRACE(row.command + (row.pause_first ? " while paused" : " while downloading"));
        std::string const path = "/" + row.command + (row.pause_first ? "-paused" : "") + ".mp4";
        server.add(path,
                   test_support::HttpRoute{200, "video/mp4", clip_bytes, 1024, std::chrono::milliseconds(100)});
        invoke("add_download_task", {{"link", server.url(path)}});
        auto const slow = link(path);
        auto const id_text = task_of(state_now(), slow)->at("id").get<std::string>();
        auto const id = *uuid::parse(id_text);
        auto const download_folder = library_root() / "视频下载与文稿";
        ASSERT_TRUE(waiter->wait(
            [&]
            {
                auto task = task_of(state_now(), slow);
                return task && task->at("downloadedBytes").is_number() &&
                       task->at("downloadedBytes").get<std::int64_t>() * 10 >= total * 3 &&
                       !partial_files(download_folder, id_text).empty();
            }));
        if (row.pause_first)
        {
            invoke("pause_download_task", {{"taskId", id_text}});
            ASSERT_TRUE(waiter->wait([&] { return !shell->task_registries().running_tasks().contains(id); }));
            ASSERT_EQ(1u, partial_files(download_folder, id_text).size());
        }
        invoke(row.command, {{"taskId", id_text}});
        ASSERT_TRUE(waiter->wait([&] { return !shell->task_registries().running_tasks().contains(id); }));
        ASSERT_TRUE(waiter->wait([&] { return staging_folders(download_folder).empty(); }))
            << ::testing::PrintToString(staging_folders(download_folder));
        EXPECT_TRUE(state_now().at("videos").empty());
    }
}

// The application killed mid-download: a child process (this binary, in helper mode) runs the shell
// and starts a paced download; at about 30 % it is killed together with its yt-dlp, the way a crash or
// a power cut ends both. The restarted shell rests the task as paused and keeps its staging folder (it
// removes only folders no task owns); the resumed task continues the dead run's partial file and
// completes without leaving a folder.
constexpr char const* CrashRootVariable = "MOVUNA_TEST_CRASH_DATA_ROOT";
constexpr char const* CrashLinkVariable = "MOVUNA_TEST_CRASH_LINK";

TEST(DownloadCrashHelper, DownloadUntilKilled)
{
    char const* root = std::getenv(CrashRootVariable);
    char const* link = std::getenv(CrashLinkVariable);
    if (root == nullptr || link == nullptr)
    {
        GTEST_SKIP() << "runs only as the crash test's child";
    }
    platform::headless::HeadlessPlatform platform;
    auto shell = test_support::make_headless_shell(platform, stdout, root);
    auto const answer = platform.invoke("add_download_task", nlohmann::json{{"link", link}}.dump());
    ASSERT_TRUE(answer.ok) << answer.json;
    for (;;)
    {
        ::pause(); // until the parent kills this process
    }
}

// Kills every process whose command line holds `text`, with its process group.
void kill_processes_naming(std::string const& text)
{
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error))
    {
        auto const name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
        {
            continue;
        }
        std::string cmdline = test_support::read_file(it->path() / "cmdline");
        if (cmdline.find(text) == std::string::npos)
        {
            continue;
        }
        pid_t const pid = std::stoi(name);
        pid_t const group = ::getpgid(pid);
        if (group > 0 && group != ::getpgrp())
        {
            ::kill(-group, SIGKILL);
        }
        ::kill(pid, SIGKILL);
    }
}

TEST_F(DownloadEndToEndTest, KilledMidDownloadIsContinuedFromItsPartialFileOnceRestartedAndResumed)
{
    // The fixture's shell is this test's "restart"; the first run is the child process.
    shell.reset();
    server.add("/crash.mp4",
               test_support::HttpRoute{200, "video/mp4", clip_bytes, 1024, std::chrono::milliseconds(50)});
    std::string const url = server.url("/crash.mp4");
    auto const crash = link("/crash.mp4");
    std::string const self = fs::read_symlink("/proc/self/exe").string();
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::setenv(CrashRootVariable, data_root().c_str(), 1);
        ::setenv(CrashLinkVariable, url.c_str(), 1);
        ::execl(
            self.c_str(), self.c_str(), "--gtest_filter=DownloadCrashHelper.DownloadUntilKilled", nullptr);
        ::_exit(127);
    }
    auto const total = static_cast<std::int64_t>(clip_bytes.size());
    auto const saved_task = [&]() -> std::optional<state::DownloadTaskSnapshot>
    {
        auto state = state_store::read_state_file(data_root() / "state.json");
        if (!state)
        {
            return std::nullopt;
        }
        for (auto const& task : state->download_task_history)
        {
            if (task.link == crash)
            {
                return task;
            }
        }
        return std::nullopt;
    };
    bool const at_thirty_percent = waiter->wait(
        [&]
        {
            auto task = saved_task();
            return task && task->downloaded_bytes && *task->downloaded_bytes * 10 >= total * 3;
        });
    ::kill(child, SIGKILL);
    kill_processes_naming(url);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(at_thirty_percent) << "the first run never reached 30 %";
    auto const download_folder = library_root() / "视频下载与文稿";
    ASSERT_EQ(1u, staging_folders(download_folder).size())
        << "the killed run left no staging folder to test with";
    ASSERT_TRUE(saved_task()->downloaded_bytes < total);

    auto const kept = staging_folders(download_folder);
    // A folder of a run no task owns any more (an hour old, as left by an earlier crash).
    auto const orphan = download_folder / ".movuna-ytdlp-0b0e7c4e-6a55-4b3e-9a53-3f3b1f5f2a10";
    fs::create_directories(orphan / "run");
    test_support::write_file(orphan / "run" / "gone.mp4.part", "partial");
    fs::last_write_time(orphan, fs::file_time_type::clock::now() - std::chrono::hours(1));

    // Restart: the housekeeping rests the task and sweeps only the orphan.
    shell = test_support::make_headless_shell(platform, output, data_root());
    shell->on_ready();
    ASSERT_TRUE(waiter->wait([&] { return task_state(crash) == "paused"; }));
    ASSERT_TRUE(waiter->wait([&] { return !fs::exists(orphan); }, std::chrono::seconds(20)));
    EXPECT_EQ(kept, staging_folders(download_folder));

    auto const id_text = task_of(state_now(), crash)->at("id").get<std::string>();
    auto const partials = partial_files(download_folder, id_text);
    ASSERT_EQ(1u, partials.size());
    auto const killed_at = fs::file_size(partials[0]);
    EXPECT_GT(killed_at, 0u);
    invoke("resume_download_task", {{"taskId", id_text}});
    ASSERT_TRUE(waiter->wait([&] { return task_state(crash) == "completed"; }));
    EXPECT_TRUE(asked_from(server, "/crash.mp4", killed_at))
        << ::testing::PrintToString(ranges_asked(server, "/crash.mp4"));
    auto const state = state_now();
    ASSERT_EQ(1u, state.at("videos").size());
    auto const& video = state.at("videos")[0];
    EXPECT_EQ(2, video.at("durationSeconds"));
    EXPECT_EQ(clip_bytes, test_support::read_file(video.at("downloadedVideoPath").get<std::string>()));
    EXPECT_TRUE(staging_folders(download_folder).empty());
}

} // namespace
