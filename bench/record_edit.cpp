// The record edit commands on a 10,000-record open library: `update_video_item` changing one record's
// transcript (sidecar staged, library file and state.json saved, sidecar committed) and
// `batch_update_video_fields` over 1,000 ids, next to the floors in the same run: the state round trip
// of bench/state_store.cpp (lock, load, change one field, save state.json) and the same round trip
// saving the library file as well (what every record command must at least do).
// Target: each command within 1.5x of the library-and-state round trip.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/record_edit.hpp"
#include "movuna_backend.hpp"
#include "state_store.hpp"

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
        auto guard = backend.lock_state();
        (void)store->save_library_and_state(state);
    }
    ~Library() { fs::remove_all(folder); }
};

Library& library()
{
    static Library shared; // one library for every benchmark of the run, so the figures compare
    return shared;
}

void round_trip(benchmark::State& bench, bool with_library)
{
    auto& lib = library();
    std::uint64_t n = 0;
    for (auto _ : bench)
    {
        auto locked = state_store::lock_and_load(lib.backend, *lib.store);
        if (!locked)
        {
            bench.SkipWithError("load failed");
            break;
        }
        locked->state.videos[n % locked->state.videos.size()].remark = "备注 " + std::to_string(n);
        ++n;
        auto const saved = with_library ? lib.store->save_library_and_state(locked->state)
                                        : lib.store->save_state(locked->state);
        if (!saved)
        {
            bench.SkipWithError("save failed");
            break;
        }
    }
}

void BM_StateRoundTrip(benchmark::State& bench)
{
    round_trip(bench, false);
}

void BM_LibraryAndStateRoundTrip(benchmark::State& bench)
{
    round_trip(bench, true);
}

void BM_UpdateVideoItemTranscript(benchmark::State& bench)
{
    auto& lib = library();
    re::Host const host{lib.store.get(), lib.backend.clone()};
    std::uint64_t n = 0;
    for (auto _ : bench)
    {
        re::VideoItemPatch patch;
        patch.id = lib.ids[n % 16];
        patch.transcript_text = "逐字稿 " + std::to_string(n);
        ++n;
        if (!re::update_video_item(host, patch))
        {
            bench.SkipWithError("edit failed");
            break;
        }
    }
}

void BM_BatchUpdate1000(benchmark::State& bench)
{
    auto& lib = library();
    re::Host const host{lib.store.get(), lib.backend.clone()};
    std::vector<uuid::Uuid> const ids(lib.ids.begin(), lib.ids.begin() + 1000);
    std::uint64_t n = 0;
    for (auto _ : bench)
    {
        if (!re::batch_update_video_fields(host, ids, "类型 " + std::to_string(n++ % 4), std::nullopt))
        {
            bench.SkipWithError("batch failed");
            break;
        }
    }
}

} // namespace

BENCHMARK(BM_StateRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibraryAndStateRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UpdateVideoItemTranscript)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BatchUpdate1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
