// Saving and reading a library file of 1,000 and 10,000 records, beside the floor of writing the same
// bytes plainly (with and without a flush to the disk): the floors write the very bytes that
// BM_SaveActiveLibrary saves for the same count. Every benchmark removes the files it made.
//
// BM_OpenPeakMemory/N opens a library of N spoken videos (2 KB transcripts, every key a record has)
// in the whole back end over the headless platform, as the window does: the open command, then the
// state delta and every page of the video list; then it waits until the back end has fallen quiet (the
// job that moves the inline transcripts into files has switched the records and ended) and the release
// that follows has given freed memory back. Counters: the process's peak resident size and its resident
// size once quiet, each over the library file's size (`peak_to_file` ≤ 3, `idle_to_file` ≤ 2 at 150,000
// records); `job_end_s` and `released_s`, the seconds from the library file's replacement to the job's
// end and to the release's; `heap_used_MiB` and `heap_free_MiB`, what the allocator holds in use and
// keeps free at the idle reading (in use is what the back end still refers to).
// Run it alone: at 150,000 records the file is about 490 MB and the run needs several GiB.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/heap_release.hpp"
#include "support/headless_shell.hpp"

#include "base/uuid.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "repository/compatibility.hpp"
#include "repository/fs_utils.hpp"
#include "repository/state_library.hpp"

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

// A kibibyte figure of /proc/self/status ("VmRSS", "VmHWM").
std::uint64_t status_kib(std::string_view key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
        {
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

// Writes the library file of `records` spoken videos piece by piece, so that making it leaves nothing
// behind in this process: the same shape as the large libraries of the UI benchmarks.
void write_spoken_library(fs::path const& file, fs::path const& root, int records)
{
    std::string const words = "今天分享一个做饭的小技巧大家好欢迎来到我的频道我们一起看看这个城市的夜景和街头美食记得点赞关注";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << R"({"formatVersion":1,"databaseName":"大库","exportedAt":"2025-03-01T00:00:00Z",)"
        << R"("packagePurpose":"workingLibrary","state":{"schemaVersion":2,"compatibilityVersion":1,)"
        << R"("settings":{},"videos":[)";
    std::string record;
    for (int i = 0; i < records; ++i)
    {
        std::string const n = std::to_string(i + 1);
        std::string transcript = "第 " + n + " 条：";
        while (transcript.size() < 2048)
        {
            transcript += words;
        }
        std::string const video = (root / "视频下载与文稿" / ("视频" + n + ".mp4")).string();
        std::string const id = uuid::to_string(uuid::new_v4());
        record.clear();
        record += i == 0 ? "" : ",";
        record += R"({"id":")" + id + R"(","sequenceDate":"20250301","sequenceNumber":)" +
                  std::to_string(i % 999 + 1) + R"(,"title":"作品标题)" + n + R"(","originalTitle":"作品标题)" + n +
                  R"(","fileName":"视频)" + n + R"(.mp4","platform":"抖音","authorNickname":"作者)" +
                  std::to_string(i % 137) +
                  R"(","authorId":null,"authorHomepage":null,"sourceLink":"https://www.douyin.com/video/7)" + n +
                  R"(","shareLink":"https://www.douyin.com/video/7)" + n +
                  R"(","publishTime":null,"downloadTime":"2025-01-01T00:00:00Z","durationText":null,)"
                  R"("durationSeconds":)" +
                  std::to_string(5 + (i * 7) % 900) +
                  R"(,"resolutionText":"1080x1920","fileSizeText":null,"fileSizeBytes":1048576,)"
                  R"("videoFirstFramePath":null,"postCoverPath":null,"postCoverUrl":null,"downloadedVideoPath":")" +
                  video + R"(","transcriptPath":null,"ocrTranscriptPath":null,"link":"https://www.douyin.com/video/7)" +
                  n + R"(","publishText":"作品 )" + n + R"( 的文案 #日常","transcriptText":")" + transcript +
                  R"(","ocrText":null,"transcriptSource":"speech","tags":[],"downloadStatus":"completed",)"
                  R"("transcriptionStatus":"completed","ocrStatus":"pending","ocrRecognizedAt":null,"deleted":false,)"
                  R"("deletedAt":null,"contentType":null,"playCount":)" +
                  std::to_string((i * 104729) % 1000003) + R"(,"likeCount":)" + std::to_string((i * 7919) % 100003) +
                  R"(,"commentCount":null,"shareCount":null,"favoriteCount":null,"customFieldValues":{},)"
                  R"("fieldSources":{},"parseConfidence":{},"remark":null})";
        out << record;
    }
    out << "]}}";
}

std::uint64_t inode_of(fs::path const& file)
{
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// True once `file` is no longer the inode it was, polled until `limit`.
bool wait_for_replacement(fs::path const& file, std::uint64_t inode, std::chrono::seconds limit)
{
    auto const until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until)
    {
        auto const now = inode_of(file);
        if (now != 0 && now != inode)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

double seconds_since(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void BM_OpenPeakMemory(benchmark::State& bench)
{
    heap_release::limit_heap_arenas(); // as the application does at its start
    auto const records = static_cast<int>(bench.range(0));
    BenchFolder const folder("open-memory");
    fs::path const data = folder.path / "data";
    fs::path const root = folder.path / "大库";
    fs::create_directories(data);
    fs::create_directories(root / "视频下载与文稿");
    fs::path const file = root / "20250301-大库.mvlb";
    write_spoken_library(file, root, records);
    double const file_bytes = static_cast<double>(fs::file_size(file));

    std::FILE* output = std::tmpfile();
    double peak_kib = 0;
    double idle_kib = 0;
    double start_kib = 0;
    double job_end_s = 0;
    double released_s = 0;
    double heap_used_mib = 0;
    double heap_free_mib = 0;
    for (auto _ : bench)
    {
        platform::headless::HeadlessPlatform platform;
        auto shell = test_support::make_headless_shell(platform, output, data);
        (void)::malloc_trim(0);
        start_kib = static_cast<double>(status_kib("VmRSS"));
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
        auto const inode_before_open = inode_of(file);
        {
            auto const opened = platform.invoke("open_video_library", json::Value{{"path", file.string()}}.dump());
            if (!opened.ok)
            {
                bench.SkipWithError(opened.json.c_str());
                break;
            }
        }
        // What the window asks next: the delta from an empty cursor, then the rest of the list by pages.
        json::Value const cursor{{"revision", 0}, {"tasksToken", ""}, {"logsToken", ""}, {"libraryToken", ""},
                                 {"videosToken", ""}, {"assetsToken", ""}, {"settingsToken", ""}};
        std::string token;
        std::uint64_t offset = 0;
        std::uint64_t total = 0;
        {
            auto const delta =
                platform.invoke("get_runtime_state_delta", json::Value{{"cursor", cursor}, {"lightweight", false}}.dump());
            if (!delta.ok)
            {
                bench.SkipWithError(delta.json.c_str());
                break;
            }
            auto const answer = json::Value::parse(delta.json);
            if (answer.contains("videos") && answer["videos"].is_object())
            {
                token = answer["videos"].value("token", "");
                total = answer["videos"].value("total", std::uint64_t{0});
                offset = answer["videos"]["items"].size();
            }
        }
        while (offset < total)
        {
            auto const page = platform.invoke(
                "get_runtime_video_page", json::Value{{"token", token}, {"offset", offset}, {"limit", 512}}.dump());
            if (!page.ok)
            {
                bench.SkipWithError(page.json.c_str());
                break;
            }
            auto const items = json::Value::parse(page.json)["items"].size();
            if (items == 0)
            {
                break;
            }
            offset += items;
        }
        (void)platform.drain();
        // Opening a library of inline transcripts starts the job that moves them into files; the back
        // end is quiet once it has switched the records, which replaces the library file (a new inode).
        // Its peak counts towards the opening's.
        if (!wait_for_replacement(file, inode_before_open, std::chrono::minutes(30)))
        {
            bench.SkipWithError("the transcripts were not moved into files within 30 minutes");
            break;
        }
        auto const replaced_at = std::chrono::steady_clock::now();
        // The library file is replaced in the middle of the switch's save: state.json follows, then the
        // job lets its copies go. The back end gives freed memory back once it has been quiet for a
        // while after that; at a few GiB the saves and the release take seconds, so wait for its end.
        shell->wait_for_storage_job_idle();
        (void)platform.drain();
        job_end_s = seconds_since(replaced_at);
        if (!shell->wait_for_heap_release(std::chrono::minutes(10)))
        {
            bench.SkipWithError("the freed memory was not given back within 10 minutes of the switch");
            break;
        }
        released_s = seconds_since(replaced_at);
        // What the heap still holds in use, and what it keeps free but resident, tells kept records
        // from an allocator that could not give pages back.
        auto const heap = ::mallinfo2();
        heap_used_mib = static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0;
        heap_free_mib = static_cast<double>(heap.fordblks) / 1048576.0;
        peak_kib = static_cast<double>(status_kib("VmHWM"));
        idle_kib = static_cast<double>(status_kib("VmRSS"));
        if (offset != static_cast<std::uint64_t>(records))
        {
            bench.SkipWithError(("the window's pages held " + std::to_string(offset) + " records").c_str());
        }
    }
    std::fclose(output);
    bench.counters["file_MiB"] = file_bytes / 1048576.0;
    bench.counters["start_MiB"] = start_kib / 1024.0;
    bench.counters["peak_MiB"] = peak_kib / 1024.0;
    bench.counters["idle_MiB"] = idle_kib / 1024.0;
    bench.counters["job_end_s"] = job_end_s;
    bench.counters["released_s"] = released_s;
    bench.counters["heap_used_MiB"] = heap_used_mib;
    bench.counters["heap_free_MiB"] = heap_free_mib;
    bench.counters["peak_to_file"] = peak_kib * 1024.0 / file_bytes;
    bench.counters["idle_to_file"] = idle_kib * 1024.0 / file_bytes;
}

} // namespace

BENCHMARK(BM_PlainWrite)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFsync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomicWriteWithLastGood)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveFromTree)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveActiveLibrary)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWithRecovery)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
// One opening per run: each makes a new back end, and the peak is the process's own.
BENCHMARK(BM_OpenPeakMemory)->Arg(10000)->Arg(150000)->Iterations(1)->Unit(benchmark::kMillisecond);
