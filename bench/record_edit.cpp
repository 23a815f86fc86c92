// The record edit commands on a 10,000-record open library: `update_video_item` changing one record's
// transcript (sidecar staged, library file and state.json saved, sidecar committed) and
// `batch_update_video_fields` over 1,000 ids, next to the floors in the same run: the state round trip
// of bench/state_store.cpp (lock, load, change one field, save state.json), the same round trip
// saving the library file as well (what every record command must at least do), and that round trip
// with a transcript file of the edit's size written and made durable in the record's transcript folder
// (what a transcript edit must at least do). The 16 records the transcript edit cycles through hold a
// transcript before the timed rounds.
// Targets: the transcript edit within 2x of the round trip with its transcript file
// (ratio_to_floor), the batch within 2x of the library-and-state round trip (ratio_to_floor); a ratio
// above its target is reported as an error of that benchmark.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/record_edit.hpp"
#include "durable_write.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"

namespace
{
namespace fs = std::filesystem;
namespace re = commands::record_edit;

constexpr std::int64_t Records = 10000;

struct Library
{
    fs::path folder;
    std::unique_ptr<state_store::StateStore> store;
    movuna_backend::MovunaBackend backend;
    std::vector<uuid::Uuid> ids;

    Library()
    {
        folder = fs::temp_directory_path() / ("movuna-bench-edit-" + std::to_string(::getpid()));
        auto const root = folder / "lib";
        fs::create_directories(root / "视频下载与文稿");
        std::ofstream(root / "lib.mvlb") << "{}";
        state_store::Services services;
        services.resolve_user_data_root = [data = folder / "data"]() -> Result<fs::path> { return data; };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        auto state = state::AppState::defaults();
        state.active_library = state::ActiveLibrary{"lib", root.string(), (root / "lib.mvlb").string(), "已打开", false};
        for (std::int64_t i = 0; i < Records; ++i)
        {
            state::VideoItem video;
            video.id = uuid::new_v4();
            video.title = "视频标题 " + std::to_string(i);
            video.file_name = std::to_string(i) + ".mp4";
            video.platform = "抖音";
            video.source_link = "https://www.douyin.com/video/" + std::to_string(7000000000000000000LL + i);
            video.downloaded_video_path = (root / "视频下载与文稿" / video.file_name).string();
            ids.push_back(video.id);
            state.videos.push_back(std::move(video));
            if (i % 10 < 5)
            {
                auto task = state::new_download_task();
                task.link = "https://www.douyin.com/video/" + std::to_string(7000000000000000000LL + i);
                task.state_raw = "completed";
                state.download_task_history.push_back(std::move(task));
            }
        }
        {
            auto guard = backend.lock_state();
            (void)store->save_library_and_state(state);
        }
        // One round trip as every command makes it, so that no benchmark's first round pays what the
        // first save after a load learns about records the fixture made by hand (the load fills their
        // repairs, the save adds their storage keys): it made the first floor measured 2 s in one
        // round, and every ratio to it far below its target.
        auto locked = state_store::lock_and_load(backend, *store);
        if (!locked || !store->save_library_and_state(locked->state))
        {
            std::abort();
        }
    }
    ~Library() { fs::remove_all(folder); }
};

Library& library()
{
    static Library shared; // one library for every benchmark of the run, so the figures compare
    return shared;
}

// Mean milliseconds of each floor, for the commands' ratios.
double library_and_state_ms = 0;
double with_transcript_file_ms = 0;

double mean_ms(benchmark::State const& bench, std::chrono::steady_clock::duration total)
{
    auto const n = std::max<benchmark::IterationCount>(bench.iterations(), 1);
    return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(n);
}

void report_ratio(benchmark::State& bench, double ms, double floor_ms, double target)
{
    if (floor_ms <= 0)
    {
        return;
    }
    double const ratio = ms / floor_ms;
    bench.counters["ratio_to_floor"] = ratio;
    bench.counters["ratio_target"] = target;
    if (ratio > target)
    {
        bench.SkipWithError(("ratio " + std::to_string(ratio) + " above its target " + std::to_string(target)).c_str());
    }
}

// The transcript edit's text for round n, and the file a floor writes it to: beside the record's own
// transcript file, of the same size, so that the floor pays the same write into the same folder.
std::string edit_text(std::uint64_t n)
{
    return "逐字稿 " + std::to_string(n);
}

std::chrono::steady_clock::duration round_trip(benchmark::State& bench, bool with_library, bool with_transcript_file)
{
    auto& lib = library();
    fs::path const transcripts = fs::path(lib.folder) / "lib" / "视频下载与文稿";
    std::chrono::steady_clock::duration total{};
    std::uint64_t n = 0;
    for (auto _ : bench)
    {
        auto const start = std::chrono::steady_clock::now();
        auto locked = state_store::lock_and_load(lib.backend, *lib.store);
        if (!locked)
        {
            bench.SkipWithError("load failed");
            break;
        }
        locked->state.videos[n % locked->state.videos.size()].remark = "备注 " + std::to_string(n);
        if (with_transcript_file &&
            !bench_support::write_rename(transcripts / ("floor-" + std::to_string(n % 16) + ".txt"), edit_text(n), true))
        {
            bench.SkipWithError("transcript file write failed");
            break;
        }
        ++n;
        auto const saved = with_library ? lib.store->save_library_and_state(locked->state)
                                        : lib.store->save_state(locked->state);
        if (!saved)
        {
            bench.SkipWithError("save failed");
            break;
        }
        total += std::chrono::steady_clock::now() - start;
    }
    return total;
}

void BM_StateRoundTrip(benchmark::State& bench)
{
    (void)round_trip(bench, false, false);
}

void BM_LibraryAndStateRoundTrip(benchmark::State& bench)
{
    library_and_state_ms = mean_ms(bench, round_trip(bench, true, false));
}

void BM_LibraryStateAndTranscriptFileRoundTrip(benchmark::State& bench)
{
    with_transcript_file_ms = mean_ms(bench, round_trip(bench, true, true));
}

void BM_UpdateVideoItemTranscript(benchmark::State& bench)
{
    auto& lib = library();
    re::Host const host{lib.store.get(), lib.backend.clone()};
    std::chrono::steady_clock::duration total{};
    std::uint64_t n = 0;
    // The edited records hold a transcript already, its file recorded: what is timed is an edit of a
    // transcript, not a record's first one (which also records where its file lies).
    for (std::size_t w = 0; w < 16; ++w)
    {
        re::VideoItemPatch patch;
        patch.id = lib.ids[w];
        patch.transcript_text = "首版逐字稿";
        if (auto edited = re::update_video_item(host, patch); !edited)
        {
            bench.SkipWithError(("first edit failed: " + edited.error().message).c_str());
            return;
        }
    }
    for (auto _ : bench)
    {
        re::VideoItemPatch patch;
        patch.id = lib.ids[n % 16];
        patch.transcript_text = edit_text(n);
        ++n;
        auto const start = std::chrono::steady_clock::now();
        if (auto edited = re::update_video_item(host, patch); !edited)
        {
            bench.SkipWithError(("edit failed: " + edited.error().message).c_str());
            return;
        }
        total += std::chrono::steady_clock::now() - start;
    }
    report_ratio(bench, mean_ms(bench, total), with_transcript_file_ms, 2.0);
}

void BM_BatchUpdate1000(benchmark::State& bench)
{
    auto& lib = library();
    re::Host const host{lib.store.get(), lib.backend.clone()};
    std::vector<uuid::Uuid> const ids(lib.ids.begin(), lib.ids.begin() + 1000);
    std::chrono::steady_clock::duration total{};
    std::uint64_t n = 0;
    for (auto _ : bench)
    {
        auto const start = std::chrono::steady_clock::now();
        if (auto changed = re::batch_update_video_fields(host, ids, "类型 " + std::to_string(n++ % 4), std::nullopt);
            !changed)
        {
            bench.SkipWithError(("batch failed: " + changed.error().message).c_str());
            return;
        }
        total += std::chrono::steady_clock::now() - start;
    }
    report_ratio(bench, mean_ms(bench, total), library_and_state_ms, 2.0);
}

} // namespace

BENCHMARK(BM_StateRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibraryAndStateRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibraryStateAndTranscriptFileRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// A fixed count of rounds: a ratio above its target ends a benchmark in its first run, which with a
// minimum time is a single round (the transcript edit's one round then paid the whole layout that the
// setup's last first edit left to the next save, and its ratio said nothing about an edit).
BENCHMARK(BM_UpdateVideoItemTranscript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(32);
BENCHMARK(BM_BatchUpdate1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(16);
