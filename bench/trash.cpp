// The trash and the clear at 10,000 records, each beside its floor measured in the same run:
// - moving 1,000 records to the trash against the durable write of the very bytes the move leaves on
//   disk: the library file and state.json as the move wrote them, each written to a temporary file,
//   flushed, renamed over its target and the folder flushed (target: at most 2×, ratio_to_floor; a
//   ratio above it is reported as an error), and beside it the same floor written right after each move
//   (ratio_to_floor_beside: what the disk's drift within a run leaves out), and paired round by round
//   (ratio_paired: the median over the rounds of each move against the mean of the floor written just
//   before its round and the one just after it, so that neither a slow nor a fast stretch of the disk
//   falls on one side only);
// - a save right after such a move (the trash full, one remark changed) beside the same floor written
//   right after it (no target: what a full trash adds to a save);
// - clearing and undoing the clear against one save plus one copy of the library file (at most 4×).
// Both commands save library and state once (the clear twice: before its backup and after), so what
// they add beyond the floor is the work on the lists and the backup.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <time.h>

#include <benchmark/benchmark.h>

#include "commands/clear_history.hpp"
#include "commands/trash.hpp"
#include "durable_write.hpp"
#include "repository/fs_utils.hpp"
#include "state/state_store.hpp"
#include "state/time_text.hpp"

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
            // A day's numbers run from 1 to 999, each held once, as the downloads of a library number them.
            video.sequence_date = "202501" + std::string(i / 999 < 9 ? "0" : "") + std::to_string(i / 999 + 1);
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
        // The records as a command finds them once the library has been saved (the save's passes add
        // their storage keys, the load its repairs), as every library the application has saved holds
        // them: otherwise each timed move would also time that first save's work on all 10,000 records.
        reset();
        auto loaded = store->load_state();
        if (!loaded)
        {
            std::abort();
        }
        state = std::move(*loaded);
        reset();
    }
    ~Library()
    {
        std::error_code error;
        fs::remove_all(folder, error);
    }

    // The library as it stood before the timed command, loaded once after the save as every command
    // loads it: the records a move took out come back here as records the store has not yet seen, and
    // the load settles them (each looked at alone, as at a start). A record a user moves was loaded by
    // many commands before, so the timed command must not pay for settling it again.
    void reset()
    {
        auto copy = state;
        if (!store->save_library_and_state(copy) || !store->load_state())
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

std::string file_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double mean_ms(benchmark::State const& bench, std::chrono::steady_clock::duration total)
{
    return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(bench.iterations());
}

double moved_bytes_floor_ms = 0;

// The two files as a move leaves them, for the floor written before a move round.
struct MovedTexts
{
    std::string database;
    std::string state;
};
std::optional<MovedTexts> moved_texts;

// The library file and state.json exactly as a move of the first 1,000 records leaves them, written
// durably beside the originals (so the folders and sizes are the move's own).
void BM_FloorDurableWriteOfMovedLibrary(benchmark::State& bench)
{
    auto& library = shared_library();
    library.reset();
    if (auto moved = commands::trash::move_videos_to_trash(library.host, library.first_ids(Moved), false); !moved)
    {
        bench.SkipWithError(moved.error().message.c_str());
        return;
    }
    fs::path const database(library.state.active_library->database_path);
    auto const state_file = library.store->app_state_path();
    if (!state_file)
    {
        bench.SkipWithError("no state file");
        return;
    }
    std::string const database_text = file_text(database);
    std::string const state_text = file_text(*state_file);
    fs::path const database_copy = database.parent_path() / "floor.mvlb";
    fs::path const state_copy = state_file->parent_path() / "floor.json";
    std::chrono::steady_clock::duration total{};
    for (auto _ : bench)
    {
        auto const start = std::chrono::steady_clock::now();
        if (!bench_support::write_rename(database_copy, database_text, true) ||
            !bench_support::write_rename(state_copy, state_text, true))
        {
            bench.SkipWithError("floor write failed");
            return;
        }
        total += std::chrono::steady_clock::now() - start;
    }
    moved_bytes_floor_ms = mean_ms(bench, total);
    moved_texts = MovedTexts{database_text, state_text};
    bench.counters["library_mib"] = static_cast<double>(database_text.size()) / (1024.0 * 1024.0);
    bench.counters["state_mib"] = static_cast<double>(state_text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FloorDurableWriteOfMovedLibrary)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor's write of what one move left, made right after that move and again before the next round's
// reset (untimed for the move): the disk's pace drifts within a run (floors of 110 and 600 ms a minute
// apart under load), so the floor measured beside each move shows how much of a ratio is the move's own
// work. Reported beside the target's ratio, which stays the one against the floor benchmark.
std::optional<std::chrono::steady_clock::duration> floor_write(Library const& library, MovedTexts const& texts)
{
    fs::path const database(library.state.active_library->database_path);
    auto const state_file = library.store->app_state_path();
    if (!state_file)
    {
        return std::nullopt;
    }
    auto const start = std::chrono::steady_clock::now();
    if (!bench_support::write_rename(database.parent_path() / "floor.mvlb", texts.database, true) ||
        !bench_support::write_rename(state_file->parent_path() / "floor.json", texts.state, true))
    {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() - start;
}

// What the move just left on disk, then its floor's write. The texts are kept for the floor written
// before the next move (the same bytes but for the move's time).
std::optional<std::chrono::steady_clock::duration> floor_write_after_move(Library const& library,
                                                                          std::optional<MovedTexts>& last)
{
    auto const state_file = library.store->app_state_path();
    if (!state_file)
    {
        return std::nullopt;
    }
    last = MovedTexts{file_text(library.state.active_library->database_path), file_text(*state_file)};
    return floor_write(library, *last);
}

// The floor written right after a timed round, itself untimed, added to `beside`; none, with the
// benchmark told, when it could not be written.
std::optional<std::chrono::steady_clock::duration>
add_floor_beside(benchmark::State& bench,
                 Library const& library,
                 std::optional<MovedTexts>& last,
                 std::chrono::steady_clock::duration& beside)
{
    bench.PauseTiming();
    auto const floor = floor_write_after_move(library, last);
    bench.ResumeTiming();
    if (!floor)
    {
        bench.SkipWithError("floor write failed");
        return std::nullopt;
    }
    beside += *floor;
    return floor;
}

// Processor time of `clock` (the calling thread's, or the whole process's with the workers' runs).
std::chrono::nanoseconds cpu_now(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

double median(std::vector<double> values)
{
    if (values.empty())
    {
        return 0;
    }
    std::sort(values.begin(), values.end());
    std::size_t const half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

void BM_MoveThousandToTrash(benchmark::State& bench)
{
    auto& library = shared_library();
    auto const ids = library.first_ids(Moved);
    std::chrono::steady_clock::duration total{};
    std::chrono::steady_clock::duration beside{};
    std::vector<double> paired;
    std::optional<MovedTexts> last = moved_texts;
    // The move's processor time, which the disk's pace leaves alone: on the calling thread, and in the
    // whole process (the workers' runs, and anything else the process does meanwhile).
    std::chrono::nanoseconds thread_cpu{};
    std::chrono::nanoseconds process_cpu{};
    for (auto _ : bench)
    {
        bench.PauseTiming();
        // The floor before the move, ahead of the reset: the move still starts right behind the reset's
        // save, as it always did.
        std::optional<std::chrono::steady_clock::duration> const before =
            last ? floor_write(library, *last) : std::nullopt;
        library.reset();
        bench.ResumeTiming();
        auto const start = std::chrono::steady_clock::now();
        auto const thread_start = cpu_now(CLOCK_THREAD_CPUTIME_ID);
        auto const process_start = cpu_now(CLOCK_PROCESS_CPUTIME_ID);
        auto moved = commands::trash::move_videos_to_trash(library.host, ids, false);
        auto const took = std::chrono::steady_clock::now() - start;
        thread_cpu += cpu_now(CLOCK_THREAD_CPUTIME_ID) - thread_start;
        process_cpu += cpu_now(CLOCK_PROCESS_CPUTIME_ID) - process_start;
        total += took;
        if (!moved)
        {
            bench.SkipWithError(moved.error().message.c_str());
            return;
        }
        auto const floor = add_floor_beside(bench, library, last, beside);
        if (!floor)
        {
            return;
        }
        if (before)
        {
            paired.push_back(std::chrono::duration<double>(took).count() /
                             std::chrono::duration<double>(*before + *floor).count() * 2);
        }
    }
    bench.counters["floor_beside_ms"] = mean_ms(bench, beside);
    bench.counters["ratio_to_floor_beside"] = mean_ms(bench, total) / mean_ms(bench, beside);
    bench.counters["ratio_paired"] = median(paired);
    bench.counters["move_thread_cpu_ms"] = mean_ms(bench, thread_cpu);
    bench.counters["move_process_cpu_ms"] = mean_ms(bench, process_cpu);
    if (moved_bytes_floor_ms > 0)
    {
        double const ratio = mean_ms(bench, total) / moved_bytes_floor_ms;
        bench.counters["ratio_to_floor"] = ratio;
        bench.counters["ratio_target"] = 2;
        if (ratio > 2)
        {
            bench.SkipWithError(("ratio " + std::to_string(ratio) + " above its target 2 (to the floor beside each move: " +
                                 std::to_string(mean_ms(bench, total) / mean_ms(bench, beside)) +
                                 "; paired round by round: " + std::to_string(median(paired)) +
                                 "; processor ms a move: " + std::to_string(mean_ms(bench, thread_cpu)) +
                                 " on the calling thread, " + std::to_string(mean_ms(bench, process_cpu)) +
                                 " in all)")
                                    .c_str());
        }
    }
}
BENCHMARK(BM_MoveThousandToTrash)->Unit(benchmark::kMillisecond)->Iterations(5);

// A save that follows a move: the trash holds the 1,000 entries the move made and one record's remark
// changes each round. Beside it, the durable write of the bytes that save left (the same floor as the
// move's): what a save adds beyond the write is its work on the lists, the trash's entries among them.
void BM_SaveBesideFullTrash(benchmark::State& bench)
{
    auto& library = shared_library();
    library.reset();
    if (auto moved = commands::trash::move_videos_to_trash(library.host, library.first_ids(Moved), false);
        !moved)
    {
        bench.SkipWithError(moved.error().message.c_str());
        return;
    }
    std::chrono::steady_clock::duration total{};
    std::chrono::steady_clock::duration beside{};
    std::optional<MovedTexts> last;
    std::chrono::nanoseconds process_cpu{};
    std::size_t round = 0;
    for (auto _ : bench)
    {
        bench.PauseTiming();
        auto loaded = library.store->load_state();
        if (!loaded || loaded->videos.empty())
        {
            bench.SkipWithError("no library to save");
            return;
        }
        auto state = std::move(*loaded);
        // A remark no round set before, so that every round writes.
        state.videos[0].remark = "备注 " + std::to_string(round++) + " " + uuid::to_string(uuid::new_v4());
        bench.ResumeTiming();
        auto const start = std::chrono::steady_clock::now();
        auto const process_start = cpu_now(CLOCK_PROCESS_CPUTIME_ID);
        auto saved = library.store->save_library_and_state(state);
        total += std::chrono::steady_clock::now() - start;
        process_cpu += cpu_now(CLOCK_PROCESS_CPUTIME_ID) - process_start;
        if (!saved)
        {
            bench.SkipWithError(saved.error().message.c_str());
            return;
        }
        if (!add_floor_beside(bench, library, last, beside))
        {
            return;
        }
    }
    bench.counters["floor_beside_ms"] = mean_ms(bench, beside);
    bench.counters["ratio_to_floor_beside"] = mean_ms(bench, total) / mean_ms(bench, beside);
    bench.counters["save_process_cpu_ms"] = mean_ms(bench, process_cpu);
}
BENCHMARK(BM_SaveBesideFullTrash)->Unit(benchmark::kMillisecond)->Iterations(5);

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
