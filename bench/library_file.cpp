// Saving and reading a library file of 1,000 and 10,000 records, beside the floor of writing the same
// bytes plainly (with and without a flush to the disk): the floors write the very bytes that
// BM_SaveActiveLibrary saves for the same count. Every benchmark removes the files it made.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "repository/compatibility.hpp"
#include "repository/fs_utils.hpp"
#include "repository/state_library.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace fs = std::filesystem;

namespace
{

// A library whose records look like downloaded videos (about 1 KB each).
json::Value library_tree(int records)
{
    json::Value videos = json::Value::array();
    json::Value tasks = json::Value::array();
    for (int i = 0; i < records; ++i)
    {
        std::string const n = std::to_string(i);
        videos.push_back(json::Value{
            {"id",
             "0b6c1a52-7d1e-4f4a-9c1e-" + std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n},
            {"title", "旅行视频标题 第" + n + "条 海边日落与城市夜景"},
            {"authorNickname", "作者昵称" + n},
            {"sourceLink", "https://www.douyin.com/video/74" + n},
            {"downloadedVideoPath", "视频下载与文稿/20250101-" + n + ".mp4"},
            {"postCoverPath", "封面图/20250101-" + n + ".jpg"},
            {"sequenceDate", "20250101"},
            {"sequenceNumber", i % 999 + 1},
            {"tags", json::Value::array({"旅行", "日落", "城市"})},
            {"durationSeconds", 63},
            {"fileSizeBytes", 10485760 + i},
            {"likeCount", 1200 + i},
            {"transcriptionStatus", "completed"},
            {"customFieldValues",
             json::Value{{"__repositoryMaterialMode", "repositoryAsset"},
                         {"__repositoryRelativeVideoPath", "视频下载与文稿/20250101-" + n + ".mp4"}}},
            {"remark", nullptr},
        });
        tasks.push_back(json::Value{{"id", "1b6c1a52-7d1e-4f4a-9c1e-" + std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n},
                                    {"link", "https://www.douyin.com/video/74" + n},
                                    {"stateRaw", "completed"},
                                    {"progress", 1.0},
                                    {"sequenceNumber", i % 999 + 1}});
    }
    json::Value state{{"schemaVersion", 2u},
                      {"compatibilityVersion", 1u},
                      {"settings", json::Value{{"databaseDisplayName", "旅行"}}},
                      {"videos", std::move(videos)},
                      {"downloadTaskHistory", std::move(tasks)}};
    return json::Value{{"formatVersion", 1u},
                       {"appVersion", "7.35"},
                       {"packagePurpose", "workingLibrary"},
                       {"state", std::move(state)}};
}

// A folder of its own for one benchmark, removed with everything in it when the benchmark ends.
struct BenchFolder
{
    fs::path path;

    explicit BenchFolder(std::string_view name)
        : path(fs::temp_directory_path() /
               ("movuna-bench-library-" + std::string(name) + "-" + std::to_string(::getpid())))
    {
        fs::create_directories(path);
    }
    BenchFolder(BenchFolder const&) = delete;
    BenchFolder& operator=(BenchFolder const&) = delete;
    ~BenchFolder()
    {
        std::error_code error;
        fs::remove_all(path, error);
    }
};

// The open library that BM_SaveActiveLibrary saves: `records` downloaded videos in `root`, a finished
// task for every second one.
state::AppState active_library_state(fs::path const& root, int records)
{
    auto s = state::AppState::defaults();
    s.active_library = state::ActiveLibrary{"旅行", root.string(), (root / "lib.mvlb").string(), "空白视频库", false};
    s.settings.active_movuna_file_auto_name_enabled = false;
    for (int i = 0; i < records; ++i)
    {
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.title = "旅行视频标题 第" + std::to_string(i) + "条 海边日落与城市夜景";
        video.source_link = "https://www.douyin.com/video/74" + std::to_string(i);
        video.downloaded_video_path = (root / "视频下载与文稿" / (std::to_string(i) + ".mp4")).string();
        s.videos.push_back(std::move(video));
        if (i % 2 == 0)
        {
            auto task = state::new_download_task();
            task.link = "https://www.douyin.com/video/74" + std::to_string(i);
            task.state_raw = "completed";
            s.download_task_history.push_back(std::move(task));
        }
    }
    return s;
}

// The bytes one save of that library writes: what the floors below write.
std::string saved_library_text(int records)
{
    BenchFolder const folder("text");
    auto s = active_library_state(folder.path, records);
    // The second save is the one the benchmark repeats (the first one creates the file).
    if (!repository::state_library::save_active_library(s) || !repository::state_library::save_active_library(s))
    {
        return {};
    }
    auto text = repository::fs_utils::read_whole_file(folder.path / "lib.mvlb");
    return text ? std::move(*text) : std::string();
}

void BM_PlainWrite(benchmark::State& state)
{
    std::string const text = saved_library_text(static_cast<int>(state.range(0)));
    BenchFolder const folder("plain");
    fs::path const file = folder.path / "plain.mvlb";
    for (auto _ : state)
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PlainWriteFsync(benchmark::State& state)
{
    std::string const text = saved_library_text(static_cast<int>(state.range(0)));
    BenchFolder const folder("fsync");
    fs::path const file = folder.path / "plain-fsync.mvlb";
    for (auto _ : state)
    {
        int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The write of a save: temporary file, fsync, last-good copy, rename, folder fsync.
void BM_AtomicWriteWithLastGood(benchmark::State& state)
{
    std::string const text = saved_library_text(static_cast<int>(state.range(0)));
    BenchFolder const folder("atomic");
    fs::path const file = folder.path / "atomic.mvlb";
    (void)repository::fs_utils::atomic_write_text(file, text, false);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(repository::fs_utils::atomic_write_text(file, text, true));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A whole save from the tree: sorted pretty text, then the atomic write with its last-good copy.
void BM_SaveFromTree(benchmark::State& state)
{
    json::Value const tree = library_tree(static_cast<int>(state.range(0)));
    BenchFolder const folder("tree");
    fs::path const file = folder.path / "save.mvlb";
    (void)repository::fs_utils::atomic_write_text(file, json::write(tree, json::Style::Pretty), false);
    for (auto _ : state)
    {
        std::string const text = json::write(tree, json::Style::Pretty);
        benchmark::DoNotOptimize(repository::fs_utils::atomic_write_text(file, text, true));
    }
}

// Reading with recovery facts: text, parse, date repair, envelope, document checks.
void BM_ReadWithRecovery(benchmark::State& state)
{
    BenchFolder const folder("read");
    fs::path const file = folder.path / "read.mvlb";
    (void)repository::fs_utils::atomic_write_text(
        file, json::write(library_tree(static_cast<int>(state.range(0))), json::Style::Pretty), false);
    for (auto _ : state)
    {
        auto loaded = repository::compatibility::load_existing_library_database_with_recovery(file);
        benchmark::DoNotOptimize(loaded);
        if (!loaded)
        {
            state.SkipWithError(loaded.error().message.c_str());
        }
    }
}

// One save of the open library through the working writer: the check of the file on disk, the state
// turned into the scrubbed, key-sorted package text, and the atomic write with its last-good copy.
void BM_SaveActiveLibrary(benchmark::State& bench)
{
    auto const records = static_cast<int>(bench.range(0));
    BenchFolder const folder("save-active");
    auto s = active_library_state(folder.path, records);
    for (auto _ : bench)
    {
        auto saved = repository::state_library::save_active_library(s);
        if (!saved)
        {
            bench.SkipWithError(saved.error().message.c_str());
            break;
        }
    }
    bench.counters["bytes"] = static_cast<double>(fs::file_size(folder.path / "lib.mvlb"));
}

} // namespace

BENCHMARK(BM_PlainWrite)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFsync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomicWriteWithLastGood)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveFromTree)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveActiveLibrary)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWithRecovery)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
