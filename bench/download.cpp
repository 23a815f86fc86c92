// One 200 MB download over loopback through the application's own pipeline, beside the same yt-dlp
// command line run bare, in one run.
//
// Set-up (not timed): a temporary folder, a 200 MB H.264 file made by ffmpeg from random bytes, a
// loopback HTTP server serving it, and a state with an open library of 10,000 records.
//
// - bare_ytdlp: the worker's exact yt-dlp download command line for the link, run as a plain child.
// - worker_pipeline: the download worker from its start to the completed task and the new record
//   (metadata read, transfer, validation probe, enrichment probe, first frame, cover, record save,
//   every stage report writing the state and the 10,000-record library file); its counter
//   ratio_to_bare is its time over bare_ytdlp's.
// - stage_*: each stage alone, with the same calls the worker makes, on the same link and file.
//
// Targets: worker_pipeline at most 2x bare_ytdlp; no stage after the transfer above 1 s.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "child_process.hpp"
#include "downloader/download_worker.hpp"
#include "downloader/media_enrichment.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "downloader/validation.hpp"
#include "downloader/ytdlp.hpp"
#include "downloader/ytdlp_attempt.hpp"
#include "movuna_backend.hpp"
#include "repository/task_update.hpp"
#include "state/task_registries.hpp"
#include "state_store.hpp"
#include "support/http_server.hpp"

namespace
{
namespace fs = std::filesystem;
namespace tu = repository::task_update;
namespace dw = downloader::download_worker;

constexpr std::int64_t Records = 10'000;
constexpr std::uint64_t TargetBytes = 200'000'000;
fs::path const Tools = "/usr/bin";

struct Environment
{
    Environment() : root(fs::temp_directory_path() / ("movuna-bench-download-" + std::to_string(::getpid())))
    {
        for (char const* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        {
            ::unsetenv(name);
        }
        fs::create_directories(root / "lib");
        fs::create_directories(root / "data");
        fs::create_directories(root / "bare");
        std::ofstream(root / "lib" / "lib.mvlb") << "{}";
        make_media();
        server.add("/big.mp4", test_support::HttpRoute{200, "video/mp4", media_bytes});
        link = server.url("/big.mp4");

        state_store::Services services;
        services.resolve_user_data_root = [r = root / "data"]() -> Result<fs::path> { return r; };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        auto s = state::AppState::defaults();
        s.active_library = state::ActiveLibrary{
            "lib", (root / "lib").string(), (root / "lib" / "lib.mvlb").string(), "已打开", false};
        for (std::int64_t i = 0; i < Records; ++i)
        {
            state::VideoItem video;
            video.id = uuid::new_v4();
            video.title = "视频标题 " + std::to_string(i);
            video.file_name = std::to_string(i) + ".mp4";
            video.platform = "抖音";
            video.source_link = "https://www.douyin.com/video/" + std::to_string(7000000000000000000LL + i);
            video.downloaded_video_path = (root / "lib" / "视频下载与文稿" / video.file_name).string();
            s.videos.push_back(std::move(video));
        }
        if (auto saved = store->save_library_and_state(s); !saved)
        {
            fail("state: " + saved.error().message);
        }

        host.queue.store = store.get();
        host.queue.registries = backend.registries.get();
        host.queue.backend = backend.clone();
        host.update.store = store.get();
        host.tool_directories = {Tools};
    }

    ~Environment() { fs::remove_all(root); }

    void make_media()
    {
        // Random frames do not compress: about 5 MB per lossless 1080p frame, 1.6 s of video.
        auto const file = root / "big.mp4";
        child_process::Command command{Tools / "ffmpeg",
                                       {"-loglevel",
                                        "error",
                                        "-y",
                                        "-f",
                                        "rawvideo",
                                        "-pix_fmt",
                                        "yuv420p",
                                        "-s",
                                        "1920x1080",
                                        "-r",
                                        "25",
                                        "-i",
                                        "/dev/urandom",
                                        "-frames:v",
                                        "45",
                                        "-c:v",
                                        "libx264",
                                        "-preset",
                                        "ultrafast",
                                        "-qp",
                                        "0",
                                        "-fs",
                                        std::to_string(TargetBytes),
                                        file.string()},
                                       std::nullopt};
        auto made = child_process::run(command, std::chrono::minutes(5));
        if (!made || made->exit_code != 0)
        {
            fail("ffmpeg: " + (made ? made->standard_error : made.error().message));
        }
        std::ifstream in(file, std::ios::binary);
        media_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (media_bytes.size() < TargetBytes / 2)
        {
            fail("media: " + std::to_string(media_bytes.size()) + " bytes");
        }
    }

    // A queued task for the link, first in the history.
    uuid::Uuid seed_task()
    {
        auto s = store->load_state();
        auto task = state::new_download_task();
        task.link = link;
        task.sequence_number = ++sequence;
        task.state_raw = "downloading";
        s->download_task_history.insert(s->download_task_history.begin(), task);
        if (!store->save_state(*s))
        {
            fail("seeding a task");
        }
        return task.id;
    }

    [[nodiscard]] downloader::ytdlp::YtDlpAttempt attempt() const
    {
        return downloader::ytdlp::YtDlpAttempt::make(downloader::ytdlp::NoCookies{},
                                                     downloader::ytdlp::YtDlpFormatFallback::Standard);
    }

    fs::path download_folder() const { return root / "lib" / "视频下载与文稿"; }

    // Removes what one run wrote into the library folders, so the disk holds one copy at a time.
    void clear_outputs()
    {
        for (auto const* folder : {"视频下载与文稿", "视频首帧", "封面图"})
        {
            std::error_code ignored;
            fs::remove_all(root / "lib" / folder, ignored);
        }
        std::error_code ignored;
        fs::remove_all(root / "bare", ignored);
        fs::create_directories(root / "bare", ignored);
    }

    void fail(std::string why)
    {
        ok = false;
        failure += why + "; ";
    }

    fs::path root;
    bool ok = true;
    std::string failure;
    std::string media_bytes;
    test_support::HttpServer server;
    std::string link;
    std::unique_ptr<state_store::StateStore> store;
    movuna_backend::MovunaBackend backend;
    dw::WorkerHost host;
    std::uint32_t sequence = 0;
    double bare_seconds = 0.0;
};

Environment& environment()
{
    static Environment env;
    return env;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bare_ytdlp(benchmark::State& state)
{
    auto& env = environment();
    if (!env.ok)
    {
        state.SkipWithError(("set-up failed: " + env.failure).c_str());
        return;
    }
    auto settings = state::AppSettings{};
    downloader::ytdlp::DownloadCommandInput input;
    input.settings = &settings;
    input.link = env.link;
    input.output_folder = env.root / "bare";
    input.ffmpeg_path = Tools / "ffmpeg";
    input.attempt = env.attempt();
    input.search_directories = {Tools};
    auto args = downloader::ytdlp::download_arguments(input);
    double total = 0.0;
    for (auto _ : state)
    {
        auto const start = std::chrono::steady_clock::now();
        auto done = child_process::run(child_process::Command{Tools / "yt-dlp", *args, std::nullopt},
                                       std::chrono::minutes(10));
        auto const took = seconds_since(start);
        state.SetIterationTime(took);
        total += took;
        if (!done || done->exit_code != 0)
        {
            state.SkipWithError("bare yt-dlp failed");
            return;
        }
        state.PauseTiming();
        env.clear_outputs();
        state.ResumeTiming();
    }
    env.bare_seconds = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(env.media_bytes.size()));
}

void worker_pipeline(benchmark::State& state)
{
    auto& env = environment();
    if (!env.ok)
    {
        state.SkipWithError(("set-up failed: " + env.failure).c_str());
        return;
    }
    double total = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto const id = env.seed_task();
        state.ResumeTiming();
        auto const start = std::chrono::steady_clock::now();
        auto const done = dw::run_download_worker(env.host, id);
        auto const took = seconds_since(start);
        state.SetIterationTime(took);
        total += took;
        state.PauseTiming();
        auto const loaded = env.store->load_state();
        bool const completed =
            done && loaded && loaded->download_task_history.front().state_raw == "completed";
        state::finish_running_task(*env.backend.registries, id);
        env.clear_outputs();
        state.ResumeTiming();
        if (!completed)
        {
            state.SkipWithError("the worker did not complete the task");
            return;
        }
    }
    auto const mean = total / static_cast<double>(state.iterations());
    if (env.bare_seconds > 0.0)
    {
        state.counters["ratio_to_bare"] = mean / env.bare_seconds;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(env.media_bytes.size()));
}

downloader::metadata::MetadataReadRequest metadata_request(Environment& env,
                                                           state::AppSettings const& settings)
{
    downloader::metadata::MetadataReadRequest request;
    request.ytdlp = Tools / "yt-dlp";
    request.settings = &settings;
    request.link = env.link;
    request.attempts = {env.attempt()};
    request.search_directories = {Tools};
    return request;
}

void stage_metadata_read(benchmark::State& state)
{
    auto& env = environment();
    if (!env.ok)
    {
        state.SkipWithError(("set-up failed: " + env.failure).c_str());
        return;
    }
    state::AppSettings settings;
    for (auto _ : state)
    {
        auto read = downloader::metadata::read_ytdlp_metadata(metadata_request(env, settings));
        if (!read)
        {
            state.SkipWithError("no metadata");
            return;
        }
    }
}

class NoReports final : public downloader::progress::TransferReporter
{
  public:
    void report_transfer_progress(uuid::Uuid const&, downloader::progress::TransferProgress const&) override
    {
    }
};

// The transfer, then each later stage on the transferred file, timed one by one.
void stage_transfer_and_after(benchmark::State& state)
{
    auto& env = environment();
    if (!env.ok)
    {
        state.SkipWithError(("set-up failed: " + env.failure).c_str());
        return;
    }
    state::AppSettings settings;
    double transfer = 0.0;
    double probe = 0.0;
    double frame = 0.0;
    double cover = 0.0;
    double save = 0.0;
    for (auto _ : state)
    {
        auto const id = env.seed_task();
        fs::create_directories(env.download_folder());
        downloader::ytdlp_attempt::AttemptRequest request;
        request.ytdlp = Tools / "yt-dlp";
        request.settings = &settings;
        request.link = env.link;
        request.download_folder = env.download_folder();
        request.ffmpeg = Tools / "ffmpeg";
        request.attempt = env.attempt();
        request.search_directories = {Tools};
        request.platform_label = std::string(downloader::platform::infer_platform(env.link));
        tu::StateTransferReporter reporter(env.host.update, env.backend.clone());

        auto start = std::chrono::steady_clock::now();
        auto outcome =
            downloader::ytdlp_attempt::run_download_attempt(request, *env.backend.registries, id, reporter);
        transfer += seconds_since(start);
        if (outcome.end != downloader::ytdlp_attempt::AttemptEnd::Published || !outcome.file)
        {
            state.SkipWithError("transfer failed");
            return;
        }
        auto const file = *outcome.file;

        start = std::chrono::steady_clock::now();
        auto const valid = downloader::validation::validate_new_download_or_remove(Tools / "ffprobe", file);
        auto const probed = downloader::validation::probe_media(Tools / "ffprobe", file);
        probe += seconds_since(start);

        start = std::chrono::steady_clock::now();
        auto const first_frame =
            downloader::media_enrichment::generate_first_frame(env.root / "lib", file, Tools / "ffmpeg");
        frame += seconds_since(start);

        // A direct link has no thumbnail; the cover stage copies the first frame as a local cover
        // reference, the same copy a run thumbnail takes.
        start = std::chrono::steady_clock::now();
        auto const cover_path =
            first_frame
                ? downloader::media_enrichment::download_cover_url(env.root / "lib", file, *first_frame)
                : std::nullopt;
        cover += seconds_since(start);

        downloader::DownloadEnrichment enrichment;
        enrichment.platform = request.platform_label;
        enrichment.video_first_frame_path = first_frame;
        enrichment.post_cover_path = cover_path;
        if (probed)
        {
            enrichment.duration_seconds = probed->duration_seconds;
            enrichment.duration_text = probed->duration_text;
            enrichment.resolution_text = probed->resolution_text;
        }
        auto const loaded = env.store->load_state();
        auto const library = tu::download_library_of(*loaded->active_library);
        start = std::chrono::steady_clock::now();
        auto const saved = tu::update_task_and_maybe_video(env.host.update,
                                                           env.backend.clone(),
                                                           id,
                                                           file,
                                                           std::move(enrichment),
                                                           tu::ytdlp_completion_change(std::nullopt),
                                                           library);
        save += seconds_since(start);
        if (!valid || !probed || !first_frame || !cover_path || !saved)
        {
            state.SkipWithError("a stage after the transfer failed");
            return;
        }
        env.clear_outputs();
    }
    auto const n = static_cast<double>(state.iterations());
    state.counters["transfer_s"] = transfer / n;
    state.counters["probe_s"] = probe / n;
    state.counters["first_frame_s"] = frame / n;
    state.counters["cover_s"] = cover / n;
    state.counters["record_save_s"] = save / n;
}

BENCHMARK(bare_ytdlp)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(worker_pipeline)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(stage_metadata_read)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(stage_transfer_and_after)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
