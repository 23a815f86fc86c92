// The subtitle editor's two commands on a two-hour subtitle (2,400 cues) of a one-record library:
// `load_srt_subtitle` and `save_srt_subtitle` (parse, normalise, stage, library and state saves, commit),
// beside two floors in the same run: reading the subtitle and writing it back through the atomic write
// (temporary file, flush, rename, folder flush), and the same for the very bytes the save leaves in all
// three files it must change (the subtitle, the library file and state.json).
// Target: load plus save ≤ 3× the floor.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands/srt_subtitles.hpp"
#include "repository/fs_utils.hpp"
#include "state/state_store.hpp"

namespace
{
namespace fs = std::filesystem;
namespace ct = commands::transcript;

constexpr int Cues = 2400; // two hours at one cue every three seconds

// Division and remainder run left to right, so each field drops the larger units first: 62,500
// gives 0 hours, 1 minute, 62 % 60 = 2 seconds and 500 ms, "00:01:02,500".
std::string stamp(int millis)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d,%03d", millis / 3'600'000, millis / 60'000 % 60,
                  millis / 1000 % 60, millis % 1000);
    return text;
}

std::string two_hour_srt()
{
    std::string out;
    for (int i = 0; i < Cues; ++i)
    {
        // Cue 1 runs from 00:00:00,000 to 00:00:02,500, leaving half a second before the next; cue
        // 2400 ends at 01:59:59,500. The blank line closes each cue.
        out += std::to_string(i + 1) + "\n" + stamp(i * 3000) + " --> " + stamp(i * 3000 + 2500) + "\n第 " +
               std::to_string(i + 1) + " 句字幕，今天我们一起看看这座城市的夜景和街头美食\n\n";
    }
    return out;
}

// A library on disk with one video record, its subtitle beside the clip, and the host the commands
// run against. `host.store` is a plain pointer into `store`, so the fixture must outlive every
// command call; `host` is declared last and therefore destroyed first.
struct Library
{
    fs::path folder;
    fs::path srt;
    std::string text;
    std::unique_ptr<state_store::StateStore> store;
    movuna_backend::MovunaBackend backend;
    ct::CommandHost host;
    std::string id;

    Library()
    {
        folder = fs::temp_directory_path() / ("movuna-bench-srt-" + std::to_string(::getpid()));
        auto const root = folder / "lib";
        auto const material = root / "视频下载与文稿";
        fs::create_directories(material);
        fs::create_directories(folder / "data");
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before the state that names them is saved.
        std::ofstream(root / "lib.mvlb") << "{}";
        std::ofstream(material / "clip.mp4") << "video bytes";
        srt = material / "clip.srt";
        text = two_hour_srt();
        std::ofstream(srt, std::ios::binary) << text;
        state_store::Services services;
        // The callback owns a copy of the path, so it stays valid after `services` is moved into
        // the store.
        services.resolve_user_data_root = [data = folder / "data"]() -> Result<fs::path> { return data; };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        auto state = state::AppState::defaults();
        state.active_library = state::ActiveLibrary{"lib", root.string(), (root / "lib.mvlb").string(), "已打开", false};
        state::VideoItem record;
        record.id = uuid::new_v4();
        record.file_name = "clip.mp4";
        record.platform = "localImport";
        record.downloaded_video_path = (material / "clip.mp4").string();
        // Taken before the push, because `record` is moved from there.
        id = uuid::to_string(record.id);
        state.videos.push_back(std::move(record));
        {
            // The inner block limits the state lock to this one save.
            auto guard = backend.lock_state();
            (void)store->save_library_and_state(state);
        }
        host.store = store.get();
        host.backend = backend.clone();
    }
    ~Library() { fs::remove_all(folder); }
};

Library& library()
{
    // Built on the first call and shared by all three benchmarks, which therefore see the files as
    // the previous one left them. The folder goes when the process exits.
    static Library shared;
    return shared;
}

// The files one save leaves behind, with their bytes, so the floor writes exactly what the save wrote.
std::vector<std::pair<fs::path, std::string>> saved_files(Library& lib)
{
    // A file that can't be opened reads as an empty string, not as an error.
    auto read = [](fs::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    std::vector<std::pair<fs::path, std::string>> files;
    files.emplace_back(lib.srt, read(lib.srt));
    // The scan doesn't descend into subfolders, and names starting with a dot are skipped.
    for (auto const& entry : fs::directory_iterator(lib.folder / "lib"))
    {
        if (entry.is_regular_file() && entry.path().extension() == ".mvlb" &&
            !entry.path().filename().string().starts_with("."))
            files.emplace_back(entry.path(), read(entry.path()));
    }
    files.emplace_back(lib.folder / "data" / "state.json", read(lib.folder / "data" / "state.json"));
    return files;
}

void BM_FloorReadAndAtomicWrite(benchmark::State& bench)
{
    auto& lib = library();
    for (auto _ : bench)
    {
        std::ifstream in(lib.srt, std::ios::binary);
        std::string const bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!repository::fs_utils::atomic_write_bytes(lib.srt, bytes))
        {
            bench.SkipWithError("write failed");
            break;
        }
    }
}

void BM_FloorSavedFiles(benchmark::State& bench)
{
    auto& lib = library();
    // One untimed save first, so that the bytes collected below are those a real save produces.
    auto loaded = ct::load_srt_subtitle(lib.host, lib.id);
    if (!loaded || !ct::save_srt_subtitle(lib.host, lib.id, loaded->srt_text))
    {
        bench.SkipWithError("first save failed");
        return;
    }
    auto const files = saved_files(lib);
    // The subtitle and state.json are added unconditionally, so another count means that the scan
    // found no library file or several.
    if (files.size() != 3)
    {
        bench.SkipWithError("expected the subtitle, one library file and state.json");
        return;
    }
    for (auto _ : bench)
    {
        std::ifstream in(lib.srt, std::ios::binary);
        std::string const bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The writes below use the collected contents, so without this the read's result would be
        // unused.
        benchmark::DoNotOptimize(bytes.data());
        for (auto const& [path, content] : files)
        {
            if (!repository::fs_utils::atomic_write_bytes(path, content))
            {
                bench.SkipWithError("write failed");
                // A `break` would leave only the loop over the files.
                return;
            }
        }
    }
}

void BM_LoadAndSaveSrtSubtitle(benchmark::State& bench)
{
    auto& lib = library();
    for (auto _ : bench)
    {
        auto loaded = ct::load_srt_subtitle(lib.host, lib.id);
        // A parse that lost cues would make the timing look too cheap, so the count must still be
        // 2400.
        if (!loaded || loaded->document.cues.size() != Cues)
        {
            bench.SkipWithError("load failed");
            break;
        }
        // The text goes back unedited, which keeps the work alike from one iteration to the next.
        if (!ct::save_srt_subtitle(lib.host, lib.id, loaded->srt_text))
        {
            bench.SkipWithError("save failed");
            break;
        }
    }
}

} // namespace

// Wall time is measured because waiting for the disk to flush uses hardly any CPU time.
BENCHMARK(BM_FloorReadAndAtomicWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorSavedFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadAndSaveSrtSubtitle)->Unit(benchmark::kMillisecond)->UseRealTime();
