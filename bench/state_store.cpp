// One state round trip (take the state lock, load, change one task, save) at 1,000 / 10,000 / 50,000
// records with 5 tasks per 10 records and 800 log entries, next to the I/O floor: the same bytes
// written with a plain write + rename, and with write + fsync + rename + folder fsync (what every
// durable save costs). Target: at 10,000 records, the round trip within 2x of the durable floor.
//
// Beside it, what a start does before the window's first answer at 10,000 / 50,000 records with 2 KB
// transcripts: state.json read and decoded by a store that has not read it yet, then the records'
// token; next to the floor of reading the same file's bytes (counters read_ms, token_ms; no target
// here: the window's first rows in bench/ui/record-list.mjs are the figure this serves).

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "durable_write.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"

namespace
{
namespace fs = std::filesystem;

fs::path bench_root(std::int64_t records)
{
    auto root = fs::temp_directory_path() / ("movuna-bench-state-" + std::to_string(::getpid()) + "-" + std::to_string(records));
    fs::create_directories(root);
    return root;
}

state::AppState make_state(std::int64_t records)
{
    auto s = state::AppState::defaults();
    for (std::int64_t i = 0; i < records; ++i)
    {
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.title = "视频标题 " + std::to_string(i);
        video.file_name = std::to_string(i) + ".mp4";
        video.platform = "抖音";
        video.source_link = "https://www.douyin.com/video/" + std::to_string(7000000000000000000LL + i);
        video.downloaded_video_path = "/home/user/Movuna/视频下载与文稿/" + std::to_string(i) + ".mp4";
        s.videos.push_back(std::move(video));
        if (i % 10 < 5)
        {
            auto task = state::new_download_task();
            task.link = "https://www.douyin.com/video/" + std::to_string(7000000000000000000LL + i);
            task.state_raw = "completed";
            task.message = "下载完成";
            task.progress = 1.0;
            s.download_task_history.push_back(std::move(task));
        }
    }
    for (int i = 0; i < 800; ++i)
    {
        state::push_runtime_log(s.runtime_logs, "下载", "info", nullptr, "任务完成 " + std::to_string(i), "已保存到视频库",
                                std::nullopt);
    }
    return s;
}

state_store::Services services_for(fs::path const& root)
{
    state_store::Services services;
    services.resolve_user_data_root = [root]() -> Result<fs::path> { return root; };
    return services;
}

// A store over `root` holding the benchmark's state, saved once.
bool save_initial(state_store::StateStore& store, std::int64_t records)
{
    auto initial = make_state(records);
    return store.save_state(initial).has_value();
}

// The round trip: lock, load, change the message of task n, save.
bool round_trip(movuna_backend::MovunaBackend const& backend, state_store::StateStore& store, std::uint64_t n)
{
    auto guard = backend.lock_state();
    auto loaded = store.load_state();
    if (!guard || !loaded || loaded->download_task_history.empty())
    {
        return false;
    }
    loaded->download_task_history[n % loaded->download_task_history.size()].message = "进度 " + std::to_string(n);
    return store.save_state(*loaded).has_value();
}

void BM_StateRoundTrip(benchmark::State& bench)
{
    auto const root = bench_root(bench.range(0));
    movuna_backend::MovunaBackend backend;
    state_store::StateStore store(services_for(root));
    if (!save_initial(store, bench.range(0)))
    {
        bench.SkipWithError("first save failed");
        return;
    }
    // The first round trip learns every record the save made (the records' normalisation is then known):
    // a one-off cost, reported apart so that the mean of a few iterations is the steady state alone.
    auto const started = std::chrono::steady_clock::now();
    if (!round_trip(backend, store, 0))
    {
        bench.SkipWithError("first round trip failed");
        return;
    }
    auto const first = std::chrono::steady_clock::now() - started;
    std::uint64_t n = 1;
    for (auto _ : bench)
    {
        if (!round_trip(backend, store, n++))
        {
            bench.SkipWithError("round trip failed");
            break;
        }
    }
    bench.counters["bytes"] = static_cast<double>(fs::file_size(root / "state.json"));
    bench.counters["first_ms"] = std::chrono::duration<double, std::milli>(first).count();
    fs::remove_all(root);
}

// The floor writes the very bytes a round trip saves: the state as the load normalises it (settings
// against the root, records), not as the benchmark made it.
void floor_bench(benchmark::State& bench, bool durable)
{
    auto const root = bench_root(bench.range(0));
    std::string text;
    {
        movuna_backend::MovunaBackend backend;
        state_store::StateStore store(services_for(root));
        if (!save_initial(store, bench.range(0)) || !round_trip(backend, store, 0))
        {
            bench.SkipWithError("round trip failed");
            return;
        }
        std::ifstream in(root / "state.json", std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (auto _ : bench)
    {
        bench_support::write_rename(root / "state.json", text, durable);
    }
    bench.counters["bytes"] = static_cast<double>(text.size());
    fs::remove_all(root);
}

void BM_FloorPlainWriteRename(benchmark::State& bench)
{
    floor_bench(bench, false);
}

void BM_FloorDurableWriteRename(benchmark::State& bench)
{
    floor_bench(bench, true);
}

// A state whose records carry what the record list's benchmark library has: a 2 KB transcript, a
// caption, a remark on every fourth record and the usual paths.
state::AppState make_library_state(std::int64_t records)
{
    auto s = make_state(records);
    std::string const words = "今天分享一个做饭的小技巧大家好欢迎来到我的频道我们一起看看这个城市的夜景和街头美食记得点赞关注";
    for (std::int64_t i = 0; i < records; ++i)
    {
        auto& video = s.videos[static_cast<std::size_t>(i)];
        std::string text = "第 " + std::to_string(i + 1) + " 条：";
        while (text.size() < 2048)
        {
            text += words;
        }
        video.transcript_text = std::move(text);
        video.publish_text = "作品 " + std::to_string(i + 1) + " 的文案 #日常";
        if (i % 4 == 0)
        {
            video.remark = "备注" + std::to_string(i);
        }
    }
    return s;
}

// A library state of the benchmark's size saved into `root`; false, with the benchmark told, when not.
bool save_library_state(benchmark::State& bench, fs::path const& root)
{
    state_store::StateStore store(services_for(root));
    auto initial = make_library_state(bench.range(0));
    if (!store.save_state(initial))
    {
        bench.SkipWithError("first save failed");
        return false;
    }
    return true;
}

void BM_StartupStateRead(benchmark::State& bench)
{
    auto const root = bench_root(bench.range(0));
    if (!save_library_state(bench, root))
    {
        return;
    }
    double read_ms = 0;
    double token_ms = 0;
    for (auto _ : bench)
    {
        state_store::StateStore store(services_for(root));
        auto const started = std::chrono::steady_clock::now();
        auto state = store.read_state_unlocked();
        auto const read = std::chrono::steady_clock::now();
        if (!state || state->videos.size() != static_cast<std::size_t>(bench.range(0)))
        {
            bench.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(store.videos_sha256(state->videos));
        auto const tokened = std::chrono::steady_clock::now();
        read_ms += std::chrono::duration<double, std::milli>(read - started).count();
        token_ms += std::chrono::duration<double, std::milli>(tokened - read).count();
    }
    auto const n = static_cast<double>(std::max<benchmark::IterationCount>(bench.iterations(), 1));
    bench.counters["read_ms"] = read_ms / n;
    bench.counters["token_ms"] = token_ms / n;
    bench.counters["bytes"] = static_cast<double>(fs::file_size(root / "state.json"));
    fs::remove_all(root);
}

void BM_FloorReadStateBytes(benchmark::State& bench)
{
    auto const root = bench_root(bench.range(0));
    if (!save_library_state(bench, root))
    {
        return;
    }
    for (auto _ : bench)
    {
        std::ifstream in(root / "state.json", std::ios::binary);
        std::string text(fs::file_size(root / "state.json"), '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        benchmark::DoNotOptimize(text.data());
    }
    fs::remove_all(root);
}

} // namespace

BENCHMARK(BM_StartupStateRead)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorReadStateBytes)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StateRoundTrip)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorPlainWriteRename)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorDurableWriteRename)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
