// Cost of one worker report at 10,000 records (5 tasks per 10 records, 800 log entries): a stage report
// (lock, reload, change, log entry, save) and a transfer-form report (lock, reload, change, state file
// only). The library file is not part of either figure yet: the stage report will add its write when
// the combined library-and-state save is switched in.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "repository/task_update.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"

namespace
{
namespace fs = std::filesystem;
namespace tu = repository::task_update;

constexpr std::int64_t Records = 10'000;

// One seeded store in a temporary folder. The folder name depends only on the process id, so two
// fixtures must not be alive at once: the destructor of one would delete the other's files.
struct Fixture
{
    Fixture()
        : root(fs::temp_directory_path() / ("movuna-bench-task-update-" + std::to_string(::getpid()))),
          store(services())
    {
        auto s = state::AppState::defaults();
        for (std::int64_t i = 0; i < Records; ++i)
        {
            state::VideoItem video;
            video.id = uuid::new_v4();
            video.title = "视频标题 " + std::to_string(i);
            video.file_name = std::to_string(i) + ".mp4";
            video.platform = "抖音";
            video.source_link = "https://www.douyin.com/video/" + std::to_string(7000000000000000000LL + i);
            video.downloaded_video_path = "/home/user/Movuna/视频下载与文稿/" + std::to_string(i) + ".mp4";
            s.videos.push_back(std::move(video));
            // Records 0 to 4 of each ten get a task, which makes 5,000 tasks for 10,000 records. A
            // task's link is built from the same number as its video's, so the two match.
            if (i % 10 < 5)
            {
                auto task = state::new_download_task();
                task.link = "https://www.douyin.com/video/" + std::to_string(7000000000000000000LL + i);
                task.state_raw = "downloading";
                task.progress = 0.3;
                s.download_task_history.push_back(std::move(task));
            }
        }
        for (int i = 0; i < 800; ++i)
        {
            state::push_runtime_log(s.runtime_logs,
                                    "下载",
                                    "info",
                                    nullptr,
                                    "任务完成 " + std::to_string(i),
                                    "已保存到视频库",
                                    std::nullopt);
        }
        // Index 2,500 of 5,000, made from record 5,000: a task in the middle of the list rather
        // than at either end.
        task_id = s.download_task_history[s.download_task_history.size() / 2].id;
        // A constructor has no result to return, so a failed save is kept here and the benchmark
        // loops report it.
        ok = store.save_state(s).has_value();
        host.store = &store;
    }
    ~Fixture() { fs::remove_all(root); }

    state_store::Services services()
    {
        fs::create_directories(root);
        state_store::Services out;
        // Holds its own copy of the path, so the resolver does not depend on the fixture's member.
        out.resolve_user_data_root = [r = root]() -> Result<fs::path> { return r; };
        return out;
    }

    // Must stay declared before the store: members are initialized in declaration order, and
    // services() reads this path while the store is being built.
    fs::path root;
    state_store::StateStore store;
    movuna_backend::MovunaBackend backend;
    // Points at the store above, so a copied or moved fixture would still refer to the old one.
    tu::Host host;
    uuid::Uuid task_id;
    bool ok = false;
};

void BM_StageReport(benchmark::State& bench)
{
    // Built outside the loop, so seeding is not timed.
    Fixture f;
    int n = 0;
    for (auto _ : bench)
    {
        // The counter gives each report a different message, so no two in a row are identical.
        auto done = tu::update_task(
            f.host,
            f.backend,
            f.task_id,
            tu::stage_change("downloading", 0.15, "正在读取视频元数据 " + std::to_string(++n)));
        if (!f.ok || !done)
        {
            // SkipWithError does not leave a range-for loop by itself, hence the break.
            bench.SkipWithError("report failed");
            break;
        }
    }
}

void BM_TransferReport(benchmark::State& bench)
{
    Fixture f;
    downloader::progress::TransferProgress sample;
    sample.total_bytes = 10'000'000;
    sample.speed_bytes_per_second = 1.5e6;
    for (auto _ : bench)
    {
        sample.downloaded_bytes += 1000;
        // Maps the bytes onto 0.22 to 0.90: 5,000,000 of 10,000,000 gives 0.22 + 0.68 * 0.5 =
        // 0.56. The divisor repeats total_bytes, so change both together.
        sample.progress = 0.22 + 0.68 * static_cast<double>(sample.downloaded_bytes) / 1e7;
        sample.message = "抖音 下载中 · " + std::to_string(sample.downloaded_bytes);
        auto done =
            tu::update_task_transfer_progress(f.host, f.backend, f.task_id, tu::transfer_change(sample));
        if (!f.ok || !done)
        {
            bench.SkipWithError("report failed");
            break;
        }
    }
}

} // namespace

BENCHMARK(BM_StageReport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferReport)->Unit(benchmark::kMillisecond);
