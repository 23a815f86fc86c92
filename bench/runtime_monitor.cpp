// The runtime monitor at the size of a long-used library: 10,000 tasks (a tenth of them waiting or
// running) and 800 log entries.
//
// 1. The activity center snapshot next to its floor, a copy of the cached activity state (what the
//    center would cost if it only copied the lists it reads). Target: the snapshot within 5x of it.
// 2. A state save (lock, load, change one task, save) with the task-notification pass after it next to
//    the same save without it. Target: within 1.05x. One task turns completed every second save, so
//    half the saves also build a notification.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "ai/ai_transcript.hpp"
#include "runtime/system_monitor.hpp"
#include "state/movuna_backend.hpp"
#include "state/runtime_log.hpp"
#include "state/state_store.hpp"
#include "state/task_record.hpp"

namespace
{
namespace fs = std::filesystem;

constexpr int Tasks = 10'000;

fs::path bench_root(std::string const& name)
{
    auto root = fs::temp_directory_path() / ("movuna-bench-monitor-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(root);
    return root;
}

state::AppState make_state()
{
    auto s = state::AppState::defaults();
    for (int i = 0; i < Tasks; ++i)
    {
        auto task = state::new_download_task();
        task.link = "https://www.douyin.com/video/" + std::to_string(7000000000000000000LL + i);
        task.sequence_number = static_cast<std::uint32_t>(i % 999 + 1);
        task.created_at = std::to_string(1'700'000'000 + i);
        task.state_raw = i % 10 == 0 ? "queued" : (i % 10 == 1 ? "failed" : "completed");
        task.completed_at = task.state_raw == "completed" ? std::optional<std::string>(task.created_at) : std::nullopt;
        task.message = "已保存到 /home/user/Movuna/视频下载与文稿/" + std::to_string(i) + ".mp4";
        task.publish_text = "视频标题 " + std::to_string(i) + " https://v.douyin.com/abc" + std::to_string(i) + "/";
        task.downloaded_video_path = "/home/user/Movuna/视频下载与文稿/" + std::to_string(i) + ".mp4";
        task.progress = 1.0;
        s.download_task_history.push_back(std::move(task));
    }
    for (int i = 0; i < 800; ++i)
    {
        state::push_runtime_log(s.runtime_logs, i % 3 == 0 ? "下载" : "系统", i % 7 == 0 ? "error" : "info", nullptr,
                                "事件 " + std::to_string(i), "处理完成 13912345678", std::nullopt);
    }
    return s;
}

state_store::Services services_for(fs::path const& root)
{
    state_store::Services services;
    services.resolve_user_data_root = [root]() -> Result<fs::path> { return root; };
    return services;
}

struct CenterFixture
{
    CenterFixture() : root(bench_root("center")), store(services_for(root))
    {
        ok = store.save_state(make_state()).has_value();
        source.state_path = [this] { return store.app_state_path(); };
        source.load_state = [this] { return store.read_state_unlocked(); };
        ok = ok && system_monitor::ensure_cached_runtime_state(source).has_value();
    }
    ~CenterFixture() { fs::remove_all(root); }

    fs::path root;
    state_store::StateStore store;
    system_monitor::StateSource source;
    ai_transcript::AiTranscriptRuntime ai;
    bool ok = false;
};

void BM_CenterSnapshot(benchmark::State& bench)
{
    CenterFixture f;
    if (!f.ok)
    {
        bench.SkipWithError("setup failed");
        return;
    }
    for (auto _ : bench)
    {
        auto view = system_monitor::get_runtime_activity_center_snapshot(f.source, f.ai);
        benchmark::DoNotOptimize(view);
    }
}

void BM_FloorCopyCachedActivityState(benchmark::State& bench)
{
    CenterFixture f;
    if (!f.ok)
    {
        bench.SkipWithError("setup failed");
        return;
    }
    for (auto _ : bench)
    {
        auto copy = system_monitor::cached_runtime_activity_state(f.source);
        benchmark::DoNotOptimize(copy);
    }
}

void save_bench(benchmark::State& bench, bool notify)
{
    auto const root = bench_root(notify ? "save-notify" : "save-plain");
    auto services = services_for(root);
    system_monitor::RuntimeNotificationTracker tracker;
    std::size_t notes = 0;
    if (notify)
    {
        // The pass the application runs after every save, minus posting to the desktop.
        services.after_save = [&tracker, &notes](state::AppState const& saved) { notes += tracker.observe(saved).size(); };
    }
    movuna_backend::MovunaBackend backend;
    state_store::StateStore store(std::move(services));
    if (!store.save_state(make_state()))
    {
        bench.SkipWithError("first save failed");
        return;
    }
    std::uint64_t n = 0;
    for (auto _ : bench)
    {
        auto guard = backend.lock_state();
        auto loaded = store.load_state();
        if (!guard || !loaded)
        {
            bench.SkipWithError("load failed");
            break;
        }
        auto& task = loaded->download_task_history[0];
        task.state_raw = n % 2 == 0 ? "downloading" : "completed";
        task.message = "进度 " + std::to_string(n);
        ++n;
        if (!store.save_state(*loaded))
        {
            bench.SkipWithError("save failed");
            break;
        }
    }
    bench.counters["notifications"] = static_cast<double>(notes);
    fs::remove_all(root);
}

void BM_SaveWithNotificationPass(benchmark::State& bench)
{
    save_bench(bench, true);
}

void BM_SaveWithoutNotificationPass(benchmark::State& bench)
{
    save_bench(bench, false);
}

} // namespace

BENCHMARK(BM_CenterSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorCopyCachedActivityState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveWithNotificationPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveWithoutNotificationPass)->Unit(benchmark::kMillisecond);
