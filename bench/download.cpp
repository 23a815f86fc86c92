// One 200 MB download over loopback through the application's own pipeline, beside the same yt-dlp
// command line run bare, in one run.
//
// Set-up (not timed): a temporary folder, a 200 MB H.264/AAC file as a camera or a site gives it (x264
// at about 8 Mbit/s, AAC audio), a loopback HTTP server serving it, and a state with an open library of
// 10,000 records.
//
// - bare_ytdlp: the worker's exact yt-dlp download command line for the link, run as a plain child.
// - durable_library_write: one durable write (temporary file, flush, rename, folder flush) of the very
//   bytes of that library's file: the floor the state-lock holds are compared with.
// - worker_pipeline: the download worker from its start to the completed task and the new record
//   (metadata read, transfer, validation probe, first frame, enrichment, cover, record save, every stage
//   report writing the state and the 10,000-record library file); its counter ratio_to_bare is its time
//   over bare_ytdlp's. Each run prints its stage reports as they were saved (seconds from the start) and
//   every hold of the state lock (seen from a watching thread, to about a millisecond);
//   max_hold_ms is the longest hold of all runs (the first download after the library's first save
//   included), last_run_max_hold_ms that of the last run, and max_hold_to_durable the longest over the
//   durable write. first_save_ms is that first save (load and save under the lock, before any run),
//   which looks at every record: no part of a download, and the cost of the first change after the
//   application starts. after_transfer_s runs from the video's last write (its time on the file) to
//   the run's end.
// - stage_*: each stage alone, with the same calls the worker makes, on the same link and file.
//
// Targets: worker_pipeline at most 2x bare_ytdlp; no stage after the transfer above 0.5 s; the longest
// state-lock hold at most 3x the durable write.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "downloader/download_worker.hpp"
#include "downloader/media_enrichment.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "downloader/validation.hpp"
#include "downloader/ytdlp.hpp"
#include "downloader/ytdlp_attempt.hpp"
#include "durable_write.hpp"
#include "repository/database.hpp"
#include "repository/fs_utils.hpp"
#include "repository/task_update.hpp"
#include "state/child_process.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/task_registries.hpp"
#include "support/http_server.hpp"

namespace
{
namespace fs = std::filesystem;
namespace tu = repository::task_update;
namespace dw = downloader::download_worker;

constexpr std::int64_t Records = 10'000;
constexpr std::uint64_t TargetBytes = 200'000'000;
fs::path const Tools = "/usr/bin";

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// One saved stage report of the watched task, and one hold of the state lock.
struct SavedReport
{
    Clock::time_point at;
    double progress = 0.0;
    std::string message;
};
struct Hold
{
    Clock::time_point taken_at;
    double seconds = 0.0;
};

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
        // The folders every library the application makes has.
        if (!repository::database::ensure_library_dirs(root / "lib"))
        {
            fail("the library's folders");
        }
        fs::create_directories(root / "data");
        fs::create_directories(root / "bare");
        std::ofstream(root / "lib" / "lib.mvlb") << "{}";
        make_media();
        server.add("/big.mp4", test_support::HttpRoute{200, "video/mp4", media_bytes});
        link = server.url("/big.mp4");

        state_store::Services services;
        services.resolve_user_data_root = [r = root / "data"]() -> Result<fs::path> { return r; };
        services.after_save = [this](state::AppState const& saved) { note_saved(saved); };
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
            // Each record's video is there, as in a library kept by the application (a few bytes
            // stand for it: no pass reads a video's contents).
            auto const file = root / "lib" / "视频下载与文稿" / video.file_name;
            std::ofstream(file) << i;
            record_files.insert(video.file_name);
            video.downloaded_video_path = file.string();
            video.file_size_bytes = static_cast<std::int64_t>(fs::file_size(file));
            s.videos.push_back(std::move(video));
        }
        if (auto saved = store->save_library_and_state(s); !saved)
        {
            fail("state: " + saved.error().message);
        }

        // The library file as the save left it (automatic naming may have renamed it).
        auto const saved_state = store->load_state();
        auto const library_file = saved_state && saved_state->active_library
                                      ? fs::path(saved_state->active_library->database_path)
                                      : root / "lib" / "lib.mvlb";
        if (auto bytes = repository::fs_utils::read_whole_file(library_file))
        {
            library_text = std::move(*bytes);
        }
        else
        {
            fail("reading the library file");
        }

        // The library loaded back and saved once, as after the first change since the application
        // started: that first save looks at every record (start-up saves state.json alone), and the
        // downloads measured come after it. Its hold is reported as first_save_ms.
        auto const first_save = std::chrono::steady_clock::now();
        if (auto loaded = store->load_state(); !loaded || !store->save_library_and_state(*loaded))
        {
            fail("the first save");
        }
        first_save_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - first_save).count();

        host.queue.store = store.get();
        host.queue.registries = backend.registries.get();
        host.queue.backend = backend.clone();
        host.update.store = store.get();
        host.tool_directories = {Tools};
        settle_disk(); // the set-up's writes (the video served, the library) go before any timing
    }

    ~Environment() { fs::remove_all(root); }

    void make_media()
    {
        // Ten seconds of 720p noise over a test picture keeps x264 at its bitrate (a plain test picture
        // compresses to almost nothing); the file is that piece repeated without re-encoding.
        auto const piece = root / "piece.mp4";
        auto const file = root / "big.mp4";
        child_process::Command encode{Tools / "ffmpeg",
                                      {"-loglevel",
                                       "error",
                                       "-y",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc2=size=1280x720:rate=30,noise=alls=16:allf=t",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "sine=frequency=440:sample_rate=44100",
                                       "-t",
                                       "10",
                                       "-c:v",
                                       "libx264",
                                       "-preset",
                                       "veryfast",
                                       "-b:v",
                                       "8M",
                                       "-maxrate",
                                       "8M",
                                       "-bufsize",
                                       "16M",
                                       "-pix_fmt",
                                       "yuv420p",
                                       "-c:a",
                                       "aac",
                                       "-b:a",
                                       "128k",
                                       piece.string()},
                                      std::nullopt};
        child_process::Command repeat{Tools / "ffmpeg",
                                      {"-loglevel",
                                       "error",
                                       "-y",
                                       "-stream_loop",
                                       "40",
                                       "-i",
                                       piece.string(),
                                       "-c",
                                       "copy",
                                       "-fs",
                                       std::to_string(TargetBytes),
                                       "-movflags",
                                       "+faststart",
                                       file.string()},
                                      std::nullopt};
        for (auto const* command : {&encode, &repeat})
        {
            auto made = child_process::run(*command, std::chrono::minutes(5));
            if (!made || made->exit_code != 0)
            {
                fail("ffmpeg: " + (made ? made->standard_error : made.error().message));
                return;
            }
        }
        std::ifstream in(file, std::ios::binary);
        media_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (media_bytes.size() < TargetBytes / 2)
        {
            fail("media: " + std::to_string(media_bytes.size()) + " bytes");
        }
        std::error_code ignored;
        fs::remove(piece, ignored);
        fs::remove(file, ignored);
    }

    void note_saved(state::AppState const& saved)
    {
        std::lock_guard const lock(watch_mutex);
        if (!watching || !watched_task)
        {
            return;
        }
        for (auto const& task : saved.download_task_history)
        {
            if (task.id == *watched_task)
            {
                reports.push_back(SavedReport{Clock::now(), task.progress.value_or(0.0), task.message.value_or("")});
                return;
            }
        }
    }

    void watch(uuid::Uuid const& task)
    {
        std::lock_guard const lock(watch_mutex);
        watching = true;
        watched_task = task;
        reports.clear();
    }

    void stop_watching()
    {
        std::lock_guard const lock(watch_mutex);
        watching = false;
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

    // Removes what one run wrote into the library folders, so the disk holds one copy at a time. The
    // folders stay, as they do in a library in use (a save that finds its folders replaced starts its
    // checks over), and so do the records' own videos.
    void clear_outputs()
    {
        for (auto const* folder : {"视频下载与文稿", "视频首帧", "封面图"})
        {
            std::error_code ignored;
            for (auto const& entry : fs::directory_iterator(root / "lib" / folder, ignored))
            {
                if (!record_files.contains(entry.path().filename().string()))
                {
                    fs::remove_all(entry.path(), ignored);
                }
            }
        }
        std::error_code ignored;
        fs::remove_all(root / "bare", ignored);
        fs::create_directories(root / "bare", ignored);
        settle_disk();
    }

    // Lets the disk finish what the set-up, earlier runs and their clean-up left it (a 200 MB video's
    // write-back, freeing its blocks), so that each run and the floor start on a disk as quiet as the
    // other's: a flush right after would otherwise wait behind that work. Called once the set-up is done
    // and after each run's clean-up.
    void settle_disk() const
    {
        int const fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
        {
            (void)::syncfs(fd);
            ::close(fd);
        }
    }

    // When the newest video the runs left was last written: the transfer's end.
    [[nodiscard]] std::optional<fs::file_time_type> newest_output_written() const
    {
        std::optional<fs::file_time_type> newest;
        std::error_code ignored;
        for (auto const& entry : fs::directory_iterator(root / "lib" / "视频下载与文稿", ignored))
        {
            if (!record_files.contains(entry.path().filename().string()) && entry.is_regular_file(ignored))
            {
                auto const written = entry.last_write_time(ignored);
                newest = newest ? std::max(*newest, written) : written;
            }
        }
        return newest;
    }

    void fail(std::string why)
    {
        ok = false;
        failure += why + "; ";
    }

    fs::path root;
    std::unordered_set<std::string> record_files; // the names of the records' videos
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
    double durable_seconds = 0.0;
    double first_save_seconds = 0.0; // the library's first load and save since it was opened
    double longest_hold_seconds = 0.0; // over every run so far
    std::string library_text;

    // What one watched worker run saved (watch_mutex is a leaf).
    std::mutex watch_mutex;
    bool watching = false;
    std::optional<uuid::Uuid> watched_task;
    std::vector<SavedReport> reports;
};

// Watches the state lock from outside while one worker run goes on: a hold is a stretch during which
// the lock cannot be taken, tried every 200 µs. A hold that follows another at once (closer than a try)
// is told apart by the lock's count of guards handed out, the first read as ending when last seen; each
// end is read up to one try late (more on a busy machine). The watcher holds the lock only for the
// instant of a successful try, so the worker it watches is not slowed.
class LockWatcher
{
  public:
    explicit LockWatcher(std::shared_ptr<breakable_mutex::Mutex> lock)
        : thread_([this, lock = std::move(lock)](std::stop_token const& stop) { run(*lock, stop); })
    {
    }

    std::vector<Hold> finish()
    {
        thread_.request_stop();
        thread_.join();
        return holds_;
    }

  private:
    void run(breakable_mutex::Mutex& lock, std::stop_token const& stop)
    {
        std::optional<Clock::time_point> held_since;
        Clock::time_point last_seen{};
        std::uint64_t holder = 0; // which guard of the lock held it when last seen
        while (!stop.stop_requested())
        {
            auto const now = Clock::now();
            auto const taken = lock.times_taken();
            bool const free = lock.try_lock_for(std::chrono::milliseconds(0)).has_value();
            if (!free && held_since && taken != holder)
            {
                // Released and taken again between two looks (one report written right after
                // another): two holds, the first ending about when it was last seen.
                holds_.push_back(Hold{*held_since, seconds_between(*held_since, last_seen)});
                held_since = now;
            }
            else if (!free && !held_since)
            {
                held_since = now;
            }
            else if (free && held_since)
            {
                holds_.push_back(Hold{*held_since, seconds_between(*held_since, now)});
                held_since.reset();
            }
            if (!free)
            {
                holder = taken;
                last_seen = now;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Stopped once the worker has returned, so a hold still open then ended before now (a busy
        // machine may have kept this thread from seeing the release).
        if (held_since)
        {
            holds_.push_back(Hold{*held_since, seconds_between(*held_since, Clock::now())});
        }
    }

    std::vector<Hold> holds_; // the watcher thread's until finish() has joined it
    std::jthread thread_;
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

void durable_library_write(benchmark::State& state)
{
    auto& env = environment();
    if (!env.ok)
    {
        state.SkipWithError(("set-up failed: " + env.failure).c_str());
        return;
    }
    auto const target = env.root / "floor" / "lib.mvlb";
    fs::create_directories(target.parent_path());
    double total = 0.0;
    for (auto _ : state)
    {
        auto const start = Clock::now();
        bool const written = bench_support::write_rename(target, env.library_text, true);
        auto const took = seconds_since(start);
        state.SetIterationTime(took);
        total += took;
        if (!written)
        {
            state.SkipWithError("the durable write failed");
            return;
        }
    }
    std::error_code ignored;
    fs::remove_all(target.parent_path(), ignored);
    env.durable_seconds = total / static_cast<double>(state.iterations());
    state.counters["library_bytes"] = static_cast<double>(env.library_text.size());
}

// The watched run's saved stage reports and state-lock holds, on standard error.
// `transfer_end`: when the video was last written.
void print_run(Environment& env,
               Clock::time_point start,
               Clock::time_point end,
               std::optional<Clock::time_point> transfer_end,
               std::vector<Hold> const& holds,
               benchmark::State& state)
{
    std::lock_guard const lock(env.watch_mutex);
    std::fprintf(stderr, "worker run: %.3f s\n  saved reports (seconds from the start):\n", seconds_between(start, end));
    for (auto const& report : env.reports)
    {
        std::fprintf(stderr,
                     "    %7.3f  %.3f  %s\n",
                     seconds_between(start, report.at),
                     report.progress,
                     report.message.c_str());
    }
    if (transfer_end)
    {
        std::fprintf(stderr, "  transfer ended at %.3f\n", seconds_between(start, *transfer_end));
    }
    double longest = 0.0;
    std::fprintf(stderr, "  state-lock holds (start, length):\n");
    for (auto const& hold : holds)
    {
        std::fprintf(stderr, "    %7.3f  %7.1f ms\n", seconds_between(start, hold.taken_at), hold.seconds * 1000.0);
        longest = std::max(longest, hold.seconds);
    }
    env.longest_hold_seconds = std::max(env.longest_hold_seconds, longest);
    state.counters["holds"] = static_cast<double>(holds.size());
    state.counters["last_run_max_hold_ms"] = longest * 1000.0;
    longest = env.longest_hold_seconds;
    state.counters["max_hold_ms"] = longest * 1000.0;
    state.counters["first_save_ms"] = env.first_save_seconds * 1000.0;
    if (env.durable_seconds > 0.0)
    {
        state.counters["max_hold_to_durable"] = longest / env.durable_seconds;
    }
    if (transfer_end)
    {
        state.counters["after_transfer_s"] = seconds_between(*transfer_end, end);
    }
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
        env.watch(id);
        LockWatcher watcher(env.backend.state_lock);
        state.ResumeTiming();
        auto const start = Clock::now();
        auto const done = dw::run_download_worker(env.host, id);
        auto const end = Clock::now();
        auto const end_on_file_clock = fs::file_time_type::clock::now();
        auto const took = seconds_between(start, end);
        state.SetIterationTime(took);
        total += took;
        state.PauseTiming();
        auto const holds = watcher.finish();
        env.stop_watching();
        std::optional<Clock::time_point> transfer_end;
        if (auto const written = env.newest_output_written())
        {
            auto const at = end - std::chrono::duration_cast<Clock::duration>(end_on_file_clock - *written);
            if (at >= start && at <= end)
            {
                transfer_end = at;
            }
        }
        print_run(env, start, end, transfer_end, holds, state);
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
    double side_by_side = 0.0;
    double write_out = 0.0;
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

        // The file's bytes to the disk, which the worker waits for beside the probe and the frame.
        start = std::chrono::steady_clock::now();
        repository::fs_utils::write_out_file(file);
        write_out += seconds_since(start);

        start = std::chrono::steady_clock::now();
        auto const valid = downloader::validation::validate_new_download_or_remove(Tools / "ffprobe", file);
        probe += seconds_since(start);
        auto const probed = downloader::validation::probe_media(Tools / "ffprobe", file);

        start = std::chrono::steady_clock::now();
        auto const first_frame =
            downloader::media_enrichment::generate_first_frame(env.root / "lib", file, Tools / "ffmpeg");
        frame += seconds_since(start);

        // All three again, side by side as the worker runs them, on a copy the probe has not seen and
        // whose bytes have not been written out.
        auto const copy = env.download_folder() / "side-by-side.mp4";
        fs::copy_file(file, copy);
        start = std::chrono::steady_clock::now();
        auto written = std::async(std::launch::async, [&] { repository::fs_utils::write_out_file(copy); });
        auto made = std::async(std::launch::async,
                               [&] { return downloader::media_enrichment::generate_first_frame(env.root / "lib", copy, Tools / "ffmpeg"); });
        auto const copy_valid = downloader::validation::validate_new_download_or_remove(Tools / "ffprobe", copy);
        auto const copy_frame = made.get();
        written.get();
        side_by_side += seconds_since(start);
        if (!copy_valid || !copy_frame)
        {
            state.SkipWithError("the side-by-side probe and frame failed");
            return;
        }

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
    state.counters["write_out_s"] = write_out / n;
    state.counters["probe_frame_and_write_out_side_by_side_s"] = side_by_side / n;
    state.counters["cover_s"] = cover / n;
    state.counters["record_save_s"] = save / n;
}

BENCHMARK(bare_ytdlp)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(durable_library_write)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(worker_pipeline)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(stage_metadata_read)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(stage_transfer_and_after)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
