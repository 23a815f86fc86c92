#include "downloader/ytdlp_attempt.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process_utils.hpp"
#include "downloader/staging.hpp"
#include "state/task_registries.hpp"
#include "support/http_server.hpp"
#include "support/media_fixture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
namespace ytdlp = downloader::ytdlp;
namespace ytdlp_attempt = downloader::ytdlp_attempt;
namespace staging = downloader::staging;
namespace progress = downloader::progress;

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class Recorder final : public progress::TransferReporter
{
  public:
    std::function<void()> on_report;
    std::vector<progress::TransferProgress> reports;
    std::vector<std::uint32_t> pids_seen;
    state::TaskRegistries* registries = nullptr;
    uuid::Uuid task;

    void report_transfer_progress(uuid::Uuid const&, progress::TransferProgress const& report) override
    {
        reports.push_back(report);
        if (registries != nullptr)
        {
            for (auto const& [id, pid] : registries->task_processes())
            {
                pids_seen.push_back(pid);
            }
        }
        if (on_report)
        {
            on_report();
        }
    }
};

// Real yt-dlp against a loopback server serving a video that ffmpeg made for the test.
class YtDlpAttemptTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Loopback only: no proxy may stand between yt-dlp and the test's server.
        for (char const* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        {
            ::unsetenv(name);
        }
        media_dir_ = new test_support::TempDir();
        auto const clip = media_dir_->path() / "clip.mp4";
        ASSERT_TRUE(test_support::make_test_clip(clip));
        clip_ = new std::string(read_file(clip));
    }
    static void TearDownTestSuite()
    {
        delete media_dir_;
        delete clip_;
    }

    ytdlp_attempt::AttemptRequest request(std::string const& link)
    {
        ytdlp_attempt::AttemptRequest r;
        r.ytdlp = "/usr/bin/yt-dlp";
        r.settings = &settings_;
        r.link = link;
        r.download_folder = folder_.path() / "视频下载与文稿";
        fs::create_directories(r.download_folder);
        r.attempt = ytdlp::YtDlpAttempt::make(ytdlp::NoCookies{}, ytdlp::YtDlpFormatFallback::Standard);
        r.platform_label = std::string(downloader::platform::infer_platform(link));
        r.time_limit = std::chrono::seconds(120);
        return r;
    }

    std::vector<std::string> folder_entries()
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::recursive_directory_iterator(folder_.path() / "视频下载与文稿"))
        {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    static test_support::TempDir* media_dir_;
    static std::string* clip_;
    state::AppSettings settings_;
    test_support::TempDir folder_;
    test_support::HttpServer server_;
    state::TaskRegistries registries_;
    uuid::Uuid task_ = uuid::new_v4();
    Recorder recorder_;
};

test_support::TempDir* YtDlpAttemptTest::media_dir_ = nullptr;
std::string* YtDlpAttemptTest::clip_ = nullptr;

TEST_F(YtDlpAttemptTest, DownloadPublishesTheVideoAndReportsParsedProgress)
{
    server_.add("/clip.mp4", {200, "video/mp4", *clip_, 8192, std::chrono::milliseconds(5)});
    auto const outcome =
        ytdlp_attempt::run_download_attempt(request(server_.url("/clip.mp4")), registries_, task_, recorder_);
    ASSERT_EQ(ytdlp_attempt::AttemptEnd::Published, outcome.end)
        << outcome.message << (outcome.error ? outcome.error->error_text : "");
    ASSERT_TRUE(outcome.file.has_value());
    EXPECT_EQ(folder_.path() / "视频下载与文稿", outcome.file->parent_path());
    EXPECT_EQ(*clip_, read_file(*outcome.file));
    // Only the published video is left: the attempt's staging folder is gone.
    EXPECT_EQ((std::vector<std::string>{outcome.file->filename().string()}), folder_entries());
    EXPECT_TRUE(registries_.task_processes().empty());

    ASSERT_FALSE(recorder_.reports.empty());
    auto const& last = recorder_.reports.back();
    EXPECT_DOUBLE_EQ(0.9, last.progress);
    EXPECT_EQ(static_cast<std::int64_t>(clip_->size()), last.downloaded_bytes);
    EXPECT_EQ(static_cast<std::int64_t>(clip_->size()), last.total_bytes.value_or(-1));
    EXPECT_TRUE(last.message.starts_with("其他 下载中 · ")) << last.message;
    for (std::size_t i = 1; i < recorder_.reports.size(); ++i)
    {
        EXPECT_LE(recorder_.reports[i - 1].progress, recorder_.reports[i].progress);
    }
}

// The partial files of the task's runs, wherever in its staging folder they are.
std::vector<fs::path> partial_files(fs::path const& folder)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        if (it->is_regular_file() && it->path().extension() == ".part")
        {
            found.push_back(it->path());
        }
    }
    return found;
}

TEST_F(YtDlpAttemptTest, StoppedMidwayKeepsItsPartialFileAndTheNextRunContinuesIt)
{
    // About 1 KB every 150 ms: the transfer lasts seconds, the stop comes at 40 %, and the rest takes long
    // enough that a loaded machine still stops the run before it ends.
    server_.add("/slow.mp4", {200, "video/mp4", *clip_, 1024, std::chrono::milliseconds(150)});
    recorder_.registries = &registries_;
    auto const total = static_cast<std::int64_t>(clip_->size());
    recorder_.on_report = [&]
    {
        if (recorder_.reports.back().downloaded_bytes * 10 >= total * 4)
        {
            state::request_download_stop(registries_, task_);
        }
    };
    auto const r = request(server_.url("/slow.mp4"));
    auto const outcome = ytdlp_attempt::run_download_attempt(r, registries_, task_, recorder_);
    ASSERT_EQ(ytdlp_attempt::AttemptEnd::Stopped, outcome.end);
    EXPECT_EQ(progress::StopMarker, outcome.message);
    ASSERT_FALSE(recorder_.pids_seen.empty());
    auto const pid = recorder_.pids_seen.front();
    EXPECT_TRUE(process_utils::system_processes().group_gone(pid));
    EXPECT_TRUE(process_utils::system_processes().process_gone(pid));
    EXPECT_TRUE(registries_.task_processes().empty());
    // What was downloaded stays in the task's folder, and nothing of it reached the download folder.
    auto const task_folder = staging::task_staging_folder(r.download_folder, task_);
    auto const partials = partial_files(task_folder);
    ASSERT_EQ(1u, partials.size()) << ::testing::PrintToString(folder_entries());
    auto const kept = fs::file_size(partials[0]);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, clip_->size());
    EXPECT_EQ(clip_->substr(0, kept), read_file(partials[0]));

    // The next run of the task asks the server only for the rest and publishes the whole video.
    state::clear_download_stop_request(registries_, task_);
    recorder_.on_report = nullptr;
    auto const resumed = ytdlp_attempt::run_download_attempt(r, registries_, task_, recorder_);
    ASSERT_EQ(ytdlp_attempt::AttemptEnd::Published, resumed.end)
        << resumed.message << (resumed.error ? resumed.error->error_text : "");
    EXPECT_EQ(*clip_, read_file(*resumed.file));
    std::vector<std::string> ranges;
    for (auto const& received : server_.received())
    {
        if (!received.header("Range").empty())
        {
            ranges.push_back(received.header("Range"));
        }
    }
    EXPECT_NE(ranges.end(), std::find(ranges.begin(), ranges.end(), "bytes=" + std::to_string(kept) + "-"))
        << ::testing::PrintToString(ranges);
    EXPECT_EQ((std::vector<std::string>{resumed.file->filename().string()}), folder_entries());
}

TEST_F(YtDlpAttemptTest, HtmlAnswerGetsTheUnrecognisedLinkSentence)
{
    server_.add("/page",
                {200,
                 "text/html; charset=utf-8",
                 "<!DOCTYPE html><html><head><title>x</title></head>"
                 "<body><p>hello</p></body></html>"});
    auto const link = server_.url("/page");
    auto const outcome = ytdlp_attempt::run_download_attempt(request(link), registries_, task_, recorder_);
    ASSERT_EQ(ytdlp_attempt::AttemptEnd::Failed, outcome.end) << outcome.message;
    ASSERT_TRUE(outcome.error.has_value());
    auto const compacted = ytdlp::compact_error(outcome.error->error_text);
    EXPECT_EQ("暂时无法识别该链接。请确认链接是公开视频、主页或笔记链接，并尝试复制完整链接。\n\n链接：" +
                  link + "\n\n原始错误：" + compacted,
              ytdlp::select_ytdlp_error_message({*outcome.error}, std::nullopt, link));
    EXPECT_TRUE(folder_entries().empty());
}

TEST_F(YtDlpAttemptTest, NotFoundGetsThePlainFailureRow)
{
    auto const link = server_.url("/missing.mp4");
    auto const outcome = ytdlp_attempt::run_download_attempt(request(link), registries_, task_, recorder_);
    ASSERT_EQ(ytdlp_attempt::AttemptEnd::Failed, outcome.end) << outcome.message;
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_NE(std::string::npos, outcome.error->error_text.find("404")) << outcome.error->error_text;
    EXPECT_EQ("下载失败：" + ytdlp::compact_error(outcome.error->error_text) + "\n\n链接：" + link,
              ytdlp::select_ytdlp_error_message({*outcome.error}, std::nullopt, link));
    EXPECT_TRUE(folder_entries().empty());
}

TEST_F(YtDlpAttemptTest, TimeLimitIsAFailedAttemptWithItsOwnSentence)
{
    // The transfer outlasts the limit. A loaded two-core machine may not even start yt-dlp and begin the
    // transfer within five seconds, so a run that wrote nothing is tried again with the limit doubled and
    // the transfer slowed to match; a run that removes its partial file fails all three.
    for (int const seconds : {5, 10, 20})
    {
        auto const path = "/slow" + std::to_string(seconds) + ".mp4";
        server_.add(path, {200, "video/mp4", *clip_, 512, std::chrono::milliseconds(40 * seconds)});
        auto r = request(server_.url(path));
        r.time_limit = std::chrono::seconds(seconds);
        auto const outcome = ytdlp_attempt::run_download_attempt(r, registries_, task_, recorder_);
        ASSERT_EQ(ytdlp_attempt::AttemptEnd::Failed, outcome.end) << outcome.message;
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ("下载进程超过 " + std::to_string(seconds) + " 秒未结束，已终止", outcome.error->error_text);
        auto const partials = partial_files(staging::task_staging_folder(r.download_folder, task_));
        if (partials.empty() && seconds < 20)
        {
            continue;
        }
        // A retry of the task continues what the run downloaded.
        EXPECT_EQ(1u, partials.size()) << ::testing::PrintToString(folder_entries()) << "; requests "
                                       << ::testing::PrintToString(server_.requests()) << "; progress reports "
                                       << recorder_.reports.size() << ", last at "
                                       << (recorder_.reports.empty() ? 0 : recorder_.reports.back().downloaded_bytes)
                                       << " bytes";
        break;
    }
}

TEST_F(YtDlpAttemptTest, OnlyHttpLinksReachYtDlp)
{
    for (std::string const link : {"file:///etc/passwd", "--exec=touch /tmp/x", "ftp://127.0.0.1/a.mp4", ""})
    {
        SCOPED_TRACE(link);
        auto const outcome =
            ytdlp_attempt::run_download_attempt(request(link), registries_, task_, recorder_);
        EXPECT_EQ(ytdlp_attempt::AttemptEnd::Refused, outcome.end);
        EXPECT_EQ("链接格式无效，请使用完整的 http/https 地址", outcome.message);
    }
    EXPECT_TRUE(server_.requests().empty());
}

} // namespace
