// The thumbnail cache and the timeline frames against the work they cannot avoid, in one run.
//
// Set-up (not timed): a temporary user-data root, 200 different 1920x1080 JPEG covers (one made by
// ffmpeg, then copied with one changed trailing byte each), a 12.5-second clip and a state holding its
// record with the duration 12 (so every one of the twelve stamps has a frame).
//
// - sidecar_read: reading one thumbnail's sidecar; warm_hit: "prepare_thumbnail" answering that
//   thumbnail from the cache (ratio_to_sidecar).
// - codec_200_on_4_threads: the image library's own decode, shrink and JPEG encode of the 200 covers
//   on four threads; cold_200_four_at_a_time: "prepare_thumbnail" for the same covers with an empty
//   cache, four requests at a time, through the limiter, with the sidecars and atomic writes
//   (ratio_to_codec).
// - frame_metadata: the metadata of the twelve frame files; timeline_repeat: a repeated
//   "prepare_video_timeline_frames" of the unchanged clip (ratio_to_metadata).
//
// Targets: warm_hit at most 3x sidecar_read; cold_200_four_at_a_time at most 1.3x
// codec_200_on_4_threads; timeline_repeat at most 2x frame_metadata. Each ratio is reported beside
// its floor; a ratio above its floor is reported as an error of that benchmark.

#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.hpp"
#include "commands/thumbnails.hpp"
#include "commands/timeline.hpp"
#include "media/image_codec.hpp"
#include "repository/fs_utils.hpp"
#include "state/child_process.hpp"
#include "state/state_store.hpp"

namespace
{
namespace fs = std::filesystem;

constexpr std::size_t CoverCount = 200;
constexpr std::string_view RecordId = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Env
{
    fs::path root;
    std::vector<fs::path> covers;
    fs::path clip;
    std::unique_ptr<state_store::StateStore> store;
    movuna_backend::MovunaBackend backend;
    uuid::Uuid video_id;
    double sidecar_seconds = 0;
    double codec_seconds = 0;
    double metadata_seconds = 0;

    Env()
    {
        char pattern[] = "/tmp/movuna-bench-thumb-XXXXXX";
        root = ::mkdtemp(pattern);
        auto const first = root / "covers" / "cover-0.jpg";
        fs::create_directories(first.parent_path());
        (void)child_process::run({"/usr/bin/ffmpeg",
                                  {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1920x1080", "-frames:v",
                                   "1", "-q:v", "3", first.string()},
                                  std::nullopt},
                                 std::chrono::seconds(60));
        std::ifstream in(first, std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::size_t i = 0; i < CoverCount; ++i)
        {
            auto const path = root / "covers" / ("cover-" + std::to_string(i) + ".jpg");
            // A byte after the end-of-image marker: another file, the same picture.
            std::ofstream(path, std::ios::binary) << bytes << static_cast<char>(i);
            covers.push_back(path);
        }
        clip = root / "clip.mp4";
        (void)child_process::run({"/usr/bin/ffmpeg",
                                  {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=12.5:size=640x360:rate=25",
                                   "-pix_fmt", "yuv420p", clip.string()},
                                  std::nullopt},
                                 std::chrono::seconds(120));
        state_store::Services services;
        services.resolve_user_data_root = [r = root / "data"]() -> Result<fs::path> { return r; };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        auto state = state::AppState::defaults();
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.downloaded_video_path = clip.string();
        video.duration_seconds = 12;
        video_id = video.id;
        state.videos.push_back(video);
        (void)store->save_state(state);
    }
    ~Env()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    [[nodiscard]] commands::thumbnails::Host thumbnail_host() const
    {
        return {[r = root / "data"]() -> Result<fs::path> { return r; }, backend.thumbnail_limiter};
    }
    [[nodiscard]] commands::thumbnails::PrepareRequest request(std::size_t i) const
    {
        commands::thumbnails::PrepareRequest r;
        r.image_path = covers[i].string();
        r.task_id = std::string(RecordId);
        r.image_kind = "cover";
        r.pixel_width = 240;
        r.pixel_height = 320 + static_cast<std::uint32_t>(i); // one cache file per cover
        return r;
    }
    [[nodiscard]] commands::timeline::Host timeline_host()
    {
        commands::timeline::Host host;
        host.store = store.get();
        host.backend = backend.clone();
        host.user_data_root = [r = root / "data"]() -> Result<fs::path> { return r; };
        host.find_ffmpeg = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/ffmpeg"); };
        return host;
    }
};

Env& env()
{
    static Env instance;
    return instance;
}

void report(benchmark::State& state, char const* name, double mean, double baseline, double floor)
{
    auto const ratio = mean / baseline;
    state.counters[name] = ratio;
    state.counters["floor"] = floor;
    if (ratio > floor)
    {
        state.SkipWithError(("ratio " + std::to_string(ratio) + " above its floor " + std::to_string(floor)).c_str());
    }
}

template <typename Body>
double run_timed(benchmark::State& state, Body const& body)
{
    double total = 0;
    for (auto _ : state)
    {
        auto const start = std::chrono::steady_clock::now();
        body();
        auto const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        total += took;
    }
    return total / static_cast<double>(state.iterations());
}

// Runs body(i) for every cover on four threads, each taking the next cover.
template <typename Body>
void on_four_threads(Body const& body)
{
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&] {
            for (auto i = next.fetch_add(1); i < CoverCount; i = next.fetch_add(1))
            {
                body(i);
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
}

void sidecar_read(benchmark::State& state)
{
    auto& e = env();
    auto const made = commands::thumbnails::prepare_thumbnail(e.thumbnail_host(), e.request(0));
    fs::path sidecar = made ? fs::path(*made).replace_extension("json") : fs::path();
    e.sidecar_seconds = run_timed(state, [&] { benchmark::DoNotOptimize(repository::fs_utils::read_whole_file(sidecar)); });
}

void warm_hit(benchmark::State& state)
{
    auto& e = env();
    auto const host = e.thumbnail_host();
    auto const request = e.request(0);
    auto const mean = run_timed(state, [&] { benchmark::DoNotOptimize(commands::thumbnails::prepare_thumbnail(host, request)); });
    report(state, "ratio_to_sidecar", mean, e.sidecar_seconds, 3.0);
}

void codec_200_on_4_threads(benchmark::State& state)
{
    auto& e = env();
    e.codec_seconds = run_timed(state, [&] {
        on_four_threads([&](std::size_t i) {
            benchmark::DoNotOptimize(
                image_codec::thumbnail(e.covers[i], {240, 320, image_codec::Encoding::Jpeg, 82}));
        });
    });
}

void cold_200_four_at_a_time(benchmark::State& state)
{
    auto& e = env();
    auto const host = e.thumbnail_host();
    double total = 0;
    for (auto _ : state)
    {
        (void)commands::thumbnails::clear_thumbnail_cache(host.user_data_root);
        auto const start = std::chrono::steady_clock::now();
        on_four_threads([&](std::size_t i) { benchmark::DoNotOptimize(commands::thumbnails::prepare_thumbnail(host, e.request(i))); });
        auto const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        total += took;
    }
    report(state, "ratio_to_codec", total / static_cast<double>(state.iterations()), e.codec_seconds, 1.3);
}

void frame_metadata(benchmark::State& state)
{
    auto& e = env();
    auto const first = commands::timeline::prepare_video_timeline_frames(e.timeline_host(), e.video_id);
    std::vector<std::string> files;
    if (first)
    {
        for (auto const& frame : first->frames)
        {
            files.push_back(frame.image_path);
        }
    }
    e.metadata_seconds = run_timed(state, [&] {
        for (auto const& file : files)
        {
            struct stat info{};
            benchmark::DoNotOptimize(::stat(file.c_str(), &info));
        }
    });
}

void timeline_repeat(benchmark::State& state)
{
    auto& e = env();
    auto const host = e.timeline_host();
    auto const mean = run_timed(state, [&] {
        benchmark::DoNotOptimize(commands::timeline::prepare_video_timeline_frames(host, e.video_id));
    });
    report(state, "ratio_to_metadata", mean, e.metadata_seconds, 2.0);
}

} // namespace

BENCHMARK(sidecar_read)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(warm_hit)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(codec_200_on_4_threads)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(cold_200_four_at_a_time)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(frame_metadata)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(timeline_repeat)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
