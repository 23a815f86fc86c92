// The record edit commands on a 10,000-record open library: `update_video_item` changing one record's
// transcript (sidecar staged, library file and state.json saved, sidecar committed) and
// `batch_update_video_fields` over 1,000 ids, next to the floors in the same run: the state round trip
// of bench/state_store.cpp (lock, load, change one field, save state.json), the same round trip
// saving the library file as well (what every record command must at least do), and that round trip
// with a transcript file of the edit's size written and made durable in the record's transcript folder
// (what a transcript edit must at least do). The 16 records the transcript edit cycles through hold a
// transcript before the timed rounds.
// Each command round is timed right beside a round of its floor (class PairedFloor below).
// Targets: the transcript edit within 2x of the round trip with its transcript file, the batch within
// 2x of the library-and-state round trip, both as the sum of the command's rounds over the sum of the
// paired floor rounds (ratio_to_paired_floor); a ratio above its target is reported as an error of that
// benchmark. ratio_to_floor gives the command's mean over the floor benchmark's mean measured earlier
// in the run, as before, beside it.

#include <time.h>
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

// The transcript edit's text for round n, and the file a floor writes it to: beside the record's own
// transcript file, of the same size, so that the floor pays the same write into the same folder.
std::string edit_text(std::uint64_t n)
{
    return "逐字稿 " + std::to_string(n);
}

// Every floor round of the run sets a remark no round set before: a remark set to the text it already
// has changes nothing, and a save of an unchanged state writes neither file. A count of a benchmark's
// own would start again in each of the framework's runs of it, repeat the texts earlier runs set, and
// most rounds would time a save that writes nothing.
std::uint64_t remarks_set = 0;

// One floor round: lock, load, change one remark, (the transcript file,) save. Empty on success, else
// what failed.
std::string floor_round(std::uint64_t n, bool with_library, bool with_transcript_file)
{
    auto& lib = library();
    fs::path const transcripts = fs::path(lib.folder) / "lib" / "视频下载与文稿";
    auto locked = state_store::lock_and_load(lib.backend, *lib.store);
    if (!locked)
    {
        return "load failed";
    }
    locked->state.videos[n % locked->state.videos.size()].remark = "备注 " + std::to_string(remarks_set++);
    if (with_transcript_file &&
        !bench_support::write_rename(transcripts / ("floor-" + std::to_string(n % 16) + ".txt"), edit_text(n), true))
    {
        return "transcript file write failed";
    }
    auto const saved = with_library ? lib.store->save_library_and_state(locked->state) : lib.store->save_state(locked->state);
    return saved ? std::string() : "save failed";
}

std::chrono::steady_clock::duration round_trip(benchmark::State& bench, bool with_library, bool with_transcript_file)
{
    (void)library(); // made before the first round is timed
    std::chrono::steady_clock::duration total{};
    std::uint64_t n = 0;
    for (auto _ : bench)
    {
        auto const start = std::chrono::steady_clock::now();
        if (auto const failed = floor_round(n++, with_library, with_transcript_file); !failed.empty())
        {
            bench.SkipWithError(failed.c_str());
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

double thread_cpu_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A command's rounds, each timed right beside a round of its floor in the same process on the same
// files, so that a window of a fast or slow disk falls on both sides alike. Before each paired floor
// round an untimed floor round settles what the command left (the records it changed learned again by
// the load and the save's passes, its old versions freed, its writes behind it): the timed floor round
// then follows a floor round, exactly as in the floor's own benchmark. The command's round follows a
// floor round too, which leaves it one record changed in its remark (less than its own previous
// round left it). The benchmark's own time and CPU stay the command's alone.
class PairedFloor
{
public:
    explicit PairedFloor(bool with_transcript_file) : with_transcript_file_(with_transcript_file) {}

    // Times the floor's round (after an untimed settling round); false when it failed (the error is
    // set on `bench`).
    bool run(benchmark::State& bench)
    {
        bench.PauseTiming();
        bool ok = round(bench, false) && round(bench, true);
        bench.ResumeTiming();
        return ok;
    }

    void add_command(std::chrono::steady_clock::duration took, double cpu_ms)
    {
        command_ += took;
        command_cpu_ms_ += cpu_ms;
    }

    void report(benchmark::State& bench, double unpaired_floor_ms, double target) const
    {
        auto const ms = [](std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        auto const n = static_cast<double>(std::max<benchmark::IterationCount>(bench.iterations(), 1));
        double const paired = ms(floor_) > 0 ? ms(command_) / ms(floor_) : 0;
        bench.counters["paired_floor_ms"] = ms(floor_) / n;
        bench.counters["paired_floor_cpu_ms"] = floor_cpu_ms_ / n;
        bench.counters["command_cpu_ms"] = command_cpu_ms_ / n;
        bench.counters["ratio_to_paired_floor"] = paired;
        bench.counters["ratio_target"] = target;
        if (unpaired_floor_ms > 0)
        {
            bench.counters["ratio_to_floor"] = ms(command_) / n / unpaired_floor_ms;
        }
        if (paired > target)
        {
            bench.SkipWithError(("paired ratio " + std::to_string(paired) + " above its target " + std::to_string(target)).c_str());
        }
    }

private:
    bool round(benchmark::State& bench, bool timed)
    {
        auto const cpu = thread_cpu_ms();
        auto const start = std::chrono::steady_clock::now();
        auto const failed = floor_round(n_++, true, with_transcript_file_);
        auto const took = std::chrono::steady_clock::now() - start;
        if (!failed.empty())
        {
            bench.SkipWithError(("floor round: " + failed).c_str());
            return false;
        }
        if (timed)
        {
            floor_ += took;
            floor_cpu_ms_ += thread_cpu_ms() - cpu;
        }
        return true;
    }

    bool with_transcript_file_;
    std::uint64_t n_ = 0;
    std::chrono::steady_clock::duration floor_{};
    std::chrono::steady_clock::duration command_{};
    double floor_cpu_ms_ = 0;
    double command_cpu_ms_ = 0;
};

void BM_UpdateVideoItemTranscript(benchmark::State& bench)
{
    auto& lib = library();
    re::Host const host{lib.store.get(), lib.backend.clone()};
    PairedFloor paired(true);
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
        if (!paired.run(bench))
        {
            return;
        }
        re::VideoItemPatch patch;
        patch.id = lib.ids[n % 16];
        patch.transcript_text = edit_text(n);
        ++n;
        auto const cpu = thread_cpu_ms();
        auto const start = std::chrono::steady_clock::now();
        if (auto edited = re::update_video_item(host, patch); !edited)
        {
            bench.SkipWithError(("edit failed: " + edited.error().message).c_str());
            return;
        }
        paired.add_command(std::chrono::steady_clock::now() - start, thread_cpu_ms() - cpu);
    }
    paired.report(bench, with_transcript_file_ms, 2.0);
}

void BM_BatchUpdate1000(benchmark::State& bench)
{
    auto& lib = library();
    re::Host const host{lib.store.get(), lib.backend.clone()};
    std::vector<uuid::Uuid> const ids(lib.ids.begin(), lib.ids.begin() + 1000);
    PairedFloor paired(false);
    std::uint64_t n = 0;
    for (auto _ : bench)
    {
        if (!paired.run(bench))
        {
            return;
        }
        auto const cpu = thread_cpu_ms();
        auto const start = std::chrono::steady_clock::now();
        if (auto changed = re::batch_update_video_fields(host, ids, "类型 " + std::to_string(n++ % 4), std::nullopt);
            !changed)
        {
            bench.SkipWithError(("batch failed: " + changed.error().message).c_str());
            return;
        }
        paired.add_command(std::chrono::steady_clock::now() - start, thread_cpu_ms() - cpu);
    }
    paired.report(bench, library_and_state_ms, 2.0);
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
