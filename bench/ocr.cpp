// Subtitle OCR speed: the whole worker (band probe, extraction, recognition, grouping, save) on a
// 1-minute 720p clip with 20 burned-in subtitles, beside a fair peer: the same extraction of the same
// band (text isolated, scaled by the same line height), then the same tesseract command over the same distinct frames with as many processes side by
// side as the worker runs. Targets: the worker within 0.25 × the clip's duration and within 1.1 × the
// peer (the worker's band probe counts against it).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "ocr/engine.hpp"
#include "ocr/ocr.hpp"
#include "ocr/region.hpp"
#include "ocr/worker.hpp"
#include "state/child_process.hpp"
#include "state/state_store.hpp"
#include "support/subtitle_clip.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The 20 subtitles start every three seconds, so the last one runs from 57 s to 59.9 s and just
// fits. The value is also the record's duration, the base of the extraction time limit and the
// divisor of the clip ratio, so changing it moves all of these together.
constexpr double ClipSeconds = 60;

// User and system time of the finished children so far: unlike the wall clock, hardly moved by other
// load on the machine.
double children_cpu_seconds()
{
    // The kernel adds a child's time to RUSAGE_CHILDREN only once it has ended and been waited
    // for, and the total covers the whole life of this process. A single reading therefore says
    // little: callers subtract one taken before the work from one taken after it.
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto const seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_OcrWorker(benchmark::State& bench)
{
    test_support::TempDir dir;
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "library");
    fs::create_directories(dir / "tmp");
    test_support::SubtitleClip clip;
    clip.width = 1280;
    clip.height = 720;
    clip.seconds = ClipSeconds;
    clip.outline = 3;
    auto const lines = test_support::sample_subtitle_lines();
    // Subtitle i shows from 3i to 3i + 2.9 seconds, which leaves a gap of 0.1 s before the next.
    // The number added at the end keeps the texts apart when the sample lines repeat.
    for (int i = 0; i < 20; ++i)
    {
        clip.subtitles.push_back({lines[static_cast<std::size_t>(i) % lines.size()] + std::to_string(i + 1), i * 3.0, i * 3.0 + 2.9});
    }
    fs::path const video = dir / "library" / "clip.mp4";
    if (!test_support::make_subtitle_clip(video, dir.path(), clip))
    {
        bench.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    std::mutex marks_mutex;
    std::vector<std::pair<std::string, Clock::time_point>> marks;
    state_store::Services services;
    services.resolve_user_data_root = [&]() -> Result<fs::path> { return dir / "data"; };
    // The stage times come from this hook: a stage counts as begun when a save first shows its
    // message, not when the worker's code enters it. The hook holds the marks, their mutex and the
    // folder by reference, so these are declared before the store and outlive it.
    services.after_save = [&](state::AppState const& saved)
    {
        for (auto const& task : saved.download_task_history)
        {
            std::scoped_lock lock(marks_mutex);
            // A message is noted only when it differs from the one noted last, so repeated saves
            // keep its first time: A, A, B, A leaves three marks.
            if (task.message && (marks.empty() || marks.back().first != *task.message))
            {
                marks.emplace_back(*task.message, Clock::now());
            }
        }
    };
    state_store::StateStore store(std::move(services));
    movuna_backend::MovunaBackend backend;
    ocr::OcrHost host;
    host.store = &store;
    host.backend = backend;
    host.update.store = &store;
    host.update.refresh_ocr_batch_summary = ocr::refresh_ocr_batch_summary;
    // The finders ignore the settings and return fixed paths, the same ones the peer uses below,
    // so both sides run the same programs.
    host.find_ffmpeg = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/ffmpeg"); };
    host.find_tesseract = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/tesseract"); };
    host.temp_folder = dir / "tmp";

    for (auto _ : bench)
    {
        state::AppState state = state::AppState::defaults(state::system_clock());
        state.active_library =
            state::ActiveLibrary{"lib", (dir / "library").string(), (dir / "library" / "lib.mvlb").string(), "已打开", false};
        test_support::write_file(dir / "library" / "lib.mvlb", "{}");
        state::VideoItem record;
        record.id = uuid::new_v4();
        record.downloaded_video_path = video.string();
        record.duration_seconds = static_cast<std::int64_t>(ClipSeconds);
        state.videos.push_back(record);
        (void)ocr::queue_ocr_task_for_video(state, *state.active_library, record, true);
        // The id is read from the history after queueing, since the worker is told which task to
        // run by this id alone.
        uuid::Uuid const task_id = state.download_task_history.front().id;
        {
            // The guard lives in its own block so that the state lock is released before the
            // worker starts.
            auto guard = backend.lock_state();
            (void)store.save_library_and_state(state);
        }
        // The setup save above runs the hook too and may leave a mark of its own. Clearing here,
        // before the clock starts, keeps only the worker's messages.
        marks.clear();
        double const cpu_before = children_cpu_seconds();
        auto const start = Clock::now();
        auto ran = ocr::run_ocr_worker(host, task_id);
        double const worker_cpu = children_cpu_seconds() - cpu_before;
        double const whole = seconds_since(start);
        // Ends the save stage, and stands in for any stage whose message was never seen.
        auto const done = Clock::now();
        if (!ran)
        {
            bench.SkipWithError(ran.error().message.c_str());
            return;
        }
        // Peer: the same extraction and command over the worker's primary frames (its band, read back
        // from the stage message "OCR 识别中：自动定位画面高度 {top}%–{bottom}%…").
        ocr::NormalizedRect band{0, 0.65, 1, 0.35};
        // The last message that matches wins. Both numbers must be read and the bottom must lie
        // below the top, otherwise the default band, the lowest 35% of the picture, stays. For
        // example 70% and 90% give a band starting at 0.70 with height 0.20.
        for (auto const& [message, when] : marks)
        {
            int top = 0;
            int bottom = 0;
            if (std::sscanf(message.c_str(), "OCR 识别中：自动定位画面高度 %d%%–%d%%", &top, &bottom) == 2 && bottom > top)
            {
                band = {0, top / 100.0, 1, (bottom - top) / 100.0};
            }
        }
        // The worker reads its band with the text isolated and scaled by the line height the probe found:
        // the peer's extraction is the same, so the probe is run again here, outside the peer's time.
        ocr::FrameReading reading{true, 0};
        double probe_alone = 0;
        double probe_alone_cpu = 0;
        {
            auto pipeline = ocr::WindowsOcrPipeline::create("chi_sim+eng", fs::path("/usr/bin/tesseract"));
            fs::create_directories(dir / "peer-probe");
            double const probe_cpu_before = children_cpu_seconds();
            auto const probe_start = Clock::now();
            // If the engine could not be set up, an empty result takes the probe's place, and the
            // band read from the messages is kept. The engine is created before the probe's clock
            // starts, so its setup is not in the probe's time.
            auto region = pipeline ? ocr::detect_subtitle_region_from_video(host, "/usr/bin/ffmpeg", *pipeline, task_id, video,
                                                                            dir / "peer-probe", ClipSeconds)
                                   : Result<std::optional<ocr::DetectedSubtitleRegion>>(std::optional<ocr::DetectedSubtitleRegion>());
            probe_alone = seconds_since(probe_start);
            probe_alone_cpu = children_cpu_seconds() - probe_cpu_before;
            // A failed probe and a probe that found nothing are treated alike: the line height
            // stays 0. A found region replaces the whole-percent band of the message with the
            // exact one, still across the full width.
            if (region && *region)
            {
                band = {0, (*region)->rect.y, 1, (*region)->rect.height};
                reading.line_height = (*region)->line_height;
                reading.colour = (*region)->text_colour;
            }
        }
        state::TaskRegistries registries;
        // The peer's children's CPU time counts its extraction, as the worker's counts the worker's.
        double const bare_cpu_before = children_cpu_seconds();
        auto const extraction_start = Clock::now();
        auto frames = ocr::extract_formal_frames(registries, task_id, "/usr/bin/ffmpeg", video, dir / "bare", 0.25, band,
                                                 ocr::extraction_time_limit(ClipSeconds), reading);
        if (!frames)
        {
            bench.SkipWithError(frames.error().message.c_str());
            return;
        }
        // Taken before the frames are compared, so that reading them back for duplicates is
        // charged to neither side.
        double const extraction_seconds = seconds_since(extraction_start);
        // Frames with equal bytes are recognised once, by the worker and by the peer.
        std::vector<fs::path> distinct_frames;
        {
            // The set holds the full contents of the frames, and the first frame with given bytes
            // is kept, in order: contents A, A, B, A leave the first and third frames.
            std::set<std::string> first_seen;
            for (auto const& frame : *frames)
            {
                if (first_seen.insert(test_support::read_file(frame)).second)
                {
                    distinct_frames.push_back(frame);
                }
            }
        }
        auto const bare_start = Clock::now();
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> peers;
        // Each thread runs one process at a time and waits for it, so no more processes run at
        // once than the worker has slots.
        for (std::size_t p = 0; p < host.slots->count(); ++p)
        {
            peers.emplace_back(
                [&]
                {
                    // The shared counter hands each index to one thread, and a thread that
                    // finishes early simply takes the next. With 3 frames and 2 threads, indexes 0
                    // to 2 are worked on, and 3 and 4 end the threads.
                    for (std::size_t i = next++; i < distinct_frames.size(); i = next++)
                    {
                        // OMP_THREAD_LIMIT holds each process to one OpenMP thread, so the
                        // parallelism comes from the number of processes. The output is dropped,
                        // because only the time matters here.
                        auto const& frame = distinct_frames[i];
                        (void)child_process::run(
                            child_process::Command{"/usr/bin/tesseract",
                                                   {frame.filename().string(), "stdout", "-l", "chi_sim+eng", "--psm", "6", "-c",
                                                    "tessedit_create_tsv=1"},
                                                   frame.parent_path(),
                                                   {{"OMP_THREAD_LIMIT", "1"}}},
                            std::chrono::seconds(60));
                    }
                });
        }
        for (auto& peer : peers)
        {
            // Joining must come before the time is taken, and before the counter and frame list
            // that the threads use by reference go away.
            peer.join();
        }
        double const bare = seconds_since(bare_start) + extraction_seconds;
        double const bare_cpu = children_cpu_seconds() - bare_cpu_before;
        // Finds the first mark with the prefix. A missing end stretches its stage to the finish,
        // and a stage with neither end shows as zero.
        auto const at = [&](std::string_view prefix)
        {
            for (auto const& [message, when] : marks)
            {
                if (message.starts_with(prefix))
                {
                    return when;
                }
            }
            return done;
        };
        auto const stage = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
        std::printf("band %.2f–%.2f; %s\n", band.y, band.y + band.height, marks.empty() ? "" : marks.back().first.c_str());
        std::printf("P=%zu frames=%zu (distinct %zu) whole=%.2fs (%.2f x clip, %.2f x peer %.2fs)\n", host.slots->count(),
                    frames->size(), distinct_frames.size(), whole, whole / ClipSeconds, whole / bare, bare);
        std::printf("  children's CPU time: worker %.2fs, peer %.2fs (%.2f x)\n", worker_cpu, bare_cpu, worker_cpu / bare_cpu);
        // The prefixes differ by one character: the one with the colon opens the extraction, while
        // the one followed by "1/" is the first recognition count. Rewording these messages in the
        // worker would silently spoil the figures here.
        std::printf("  tools+engine %.2fs, probe %.2fs, extraction %.2fs, recognition+grouping %.2fs, save %.2fs\n",
                    stage(start, at("准备识别画面字幕")), stage(at("探测字幕区域"), at("OCR 识别中：")),
                    stage(at("OCR 识别中："), at("OCR 识别中 1/")), stage(at("OCR 识别中 1/"), at("写入 OCR 文稿")),
                    stage(at("写入 OCR 文稿"), done));
        std::printf("  the probe alone, run again: %.2fs, children's CPU %.2fs\n", probe_alone, probe_alone_cpu);
        // 15 s of work on the 60 s clip gives 0.25, the limit named above. The ratios are only
        // reported, and nothing here fails when they exceed it.
        bench.counters["clip_ratio"] = whole / ClipSeconds;
        bench.counters["peer_ratio"] = whole / bare;
        bench.counters["P"] = static_cast<double>(host.slots->count());
    }
}

} // namespace

// The benchmark's own time spans the whole round, peer and second probe included, so the counters
// and the printed lines are the results to read.
BENCHMARK(BM_OcrWorker)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
