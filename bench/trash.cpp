// The trash and the clear at 10,000 records, each beside its floor measured in the same run:
// - moving 1,000 records to the trash against one save of the library (target: at most 2×);
// - clearing and undoing the clear against one save plus one copy of the library file (at most 4×).
// Both commands save library and state once (the clear twice: before its backup and after), so what
// they add beyond the floor is the work on the lists and the backup.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/clear_history.hpp"
#include "commands/trash.hpp"
#include "repository/fs_utils.hpp"
#include "state/time_text.hpp"
#include "state_store.hpp"

namespace
{

namespace fs = std::filesystem;

constexpr std::size_t Records = 10000;
constexpr std::size_t Moved = 1000;

struct Library
{
    fs::path folder;
    std::unique_ptr<state_store::StateStore> store;
    state::AppState state;
    commands::trash::Host host;

    Library()
    {
        folder = fs::temp_directory_path() / ("movuna-bench-trash-" + uuid::to_string(uuid::new_v4()));
        auto const root = folder / "lib";
        fs::create_directories(root / "视频下载与文稿");
        (void)repository::fs_utils::atomic_write_text(root / "lib.mvlb", "{}", false);
        state_store::Services services;
        services.resolve_user_data_root = [data = folder / "data"]() -> Result<fs::path> { return data; };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        state = state::AppState::defaults(state::system_clock());
        state.settings.active_movuna_file_auto_name_enabled = false;
        state.active_library =
            state::ActiveLibrary{"lib", root.string(), (root / "lib.mvlb").string(), "已打开", false};
        for (std::size_t i = 0; i < Records; ++i)
        {
            state::VideoItem video;
            video.id = uuid::new_v4();
            video.sequence_date = "20250101";
            video.sequence_number = static_cast<std::uint32_t>(i % 999 + 1);
            video.file_name = "clip-" + std::to_string(i) + ".mp4";
            video.title = "标题 " + std::to_string(i);
            video.author_nickname = "作者" + std::to_string(i % 50);
            video.source_link = "https://www.example.com/video/" + std::to_string(i);
            video.downloaded_video_path = (root / "视频下载与文稿" / video.file_name).string();
            video.download_time = "1735700000";
            state.videos.push_back(std::move(video));
        }
        host.store = store.get();
        host.user_data_root = [data = folder / "data"]() -> Result<fs::path> { return data; };
        reset();
    }
    ~Library()
    {
        std::error_code error;
        fs::remove_all(folder, error);
    }

    void reset()
    {
        auto copy = state;
        if (!store->save_library_and_state(copy))
        {
            std::abort();
        }
    }

    [[nodiscard]] std::vector<uuid::Uuid> first_ids(std::size_t n) const
    {
        std::vector<uuid::Uuid> ids;
        for (std::size_t i = 0; i < n; ++i)
        {
            ids.push_back(state.videos[i].id);
        }
        return ids;
    }
};

Library& shared_library()
{
    static Library library; // one library for every benchmark of the run
    return library;
}

void BM_FloorSaveLibrary(benchmark::State& bench)
{
    auto& library = shared_library();
    for (auto _ : bench)
    {
        auto copy = library.state;
        benchmark::DoNotOptimize(library.store->save_library_and_state(copy));
    }
}
BENCHMARK(BM_FloorSaveLibrary)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MoveThousandToTrash(benchmark::State& bench)
{
    auto& library = shared_library();
    auto const ids = library.first_ids(Moved);
    for (auto _ : bench)
    {
        bench.PauseTiming();
        library.reset();
        bench.ResumeTiming();
        auto moved = commands::trash::move_videos_to_trash(library.host, ids, false);
        if (!moved)
        {
            bench.SkipWithError(moved.error().message.c_str());
            return;
        }
    }
}
BENCHMARK(BM_MoveThousandToTrash)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FloorSaveAndCopy(benchmark::State& bench)
{
    auto& library = shared_library();
    fs::path const database(library.state.active_library->database_path);
    for (auto _ : bench)
    {
        auto copy = library.state;
        benchmark::DoNotOptimize(library.store->save_library_and_state(copy));
        benchmark::DoNotOptimize(repository::fs_utils::atomic_copy_file(database, library.folder / "copy.mvlb"));
    }
}
BENCHMARK(BM_FloorSaveAndCopy)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ClearAndUndo(benchmark::State& bench)
{
    auto& library = shared_library();
    for (auto _ : bench)
    {
        bench.PauseTiming();
        library.reset();
        bench.ResumeTiming();
        auto cleared = commands::clear_history::clear_all_completed_records_with_backup(library.host, false);
        auto restored = commands::clear_history::restore_last_cleared_records(library.host);
        if (!cleared || !restored)
        {
            bench.SkipWithError((!cleared ? cleared.error() : restored.error()).message.c_str());
            return;
        }
    }
}
BENCHMARK(BM_ClearAndUndo)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
