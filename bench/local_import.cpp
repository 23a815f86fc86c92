// The local import against the work it cannot avoid, in one run.
//
// Set-up (not timed): one 20 MB clip made by ffmpeg, copied to 50 files of different names outside a
// library; a library folder with an empty library file and a state store.
//
// - bare_copy_probe_frame: for each file, /bin/cp into a folder, one bare ffprobe of the copy and one
//   bare ffmpeg first frame of it.
// - import_local_videos: the command over the 50 files into an emptied library (ratio_to_bare, floor
//   1.3). The import marks each hold of the state lock (taken, let go or released); the longest is set
//   against one save of the library with the 50 records and one of them changed, so that the file is
//   written (ratio_lock_to_save, floor 2). Meanwhile a second thread takes and releases the lock again
//   and again: its waits while another holder took the lock are printed beside the marks, as an outside
//   view of the same holds (a loaded machine adds the prober's own scheduling delay to them).
//
// - BM_TablePreview/N and BM_TableImport/N: a CSV table of N rows (N = 10,000, 100,000, 1,000,000; one
//   row in ten repeats a record's link) previewed and imported into a library of 10,000 records, without
//   copies. The import's time per row is printed beside the preview's, so that its growth with N shows;
//   ratio_to_preview (floor 4) is the import's time over the preview of the same table. The prober above
//   measures the import's longest hold of the lock against one save of the library it leaves
//   (ratio_lock_to_save, floor 2). The preview's own longest hold is printed beside it: it reads the
//   table off the lock.
//
// A ratio above its floor is reported as an error of that benchmark.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/library_material.hpp"
#include "repository/fs_utils.hpp"
#include "repository/transcript.hpp"
#include "state/child_process.hpp"
#include "state/state_store.hpp"

namespace
{
namespace fs = std::filesystem;

constexpr std::size_t ClipCount = 50;

// A temporary folder with an empty library in "lib" and a state store whose user data lies in "data".
struct LibraryStore
{
    fs::path root;
    state::ActiveLibrary library;
    std::unique_ptr<state_store::StateStore> store;

    explicit LibraryStore(char const* prefix)
    {
        std::string pattern = std::string("/tmp/movuna-bench-") + prefix + "-XXXXXX";
        root = ::mkdtemp(pattern.data());
        fs::create_directories(root / "lib");
        std::ofstream(root / "lib" / "lib.mvlb") << "{}";
        library = state::ActiveLibrary{"lib", (root / "lib").string(), (root / "lib" / "lib.mvlb").string(), "已打开", false};
        state_store::Services services;
        services.resolve_user_data_root = [r = root / "data"]() -> Result<fs::path> { return r; };
        store = std::make_unique<state_store::StateStore>(std::move(services));
    }
    LibraryStore(LibraryStore const&) = delete;
    LibraryStore& operator=(LibraryStore const&) = delete;
    ~LibraryStore()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

struct Env
{
    LibraryStore made{"import"};
    fs::path const& root = made.root;
    state::ActiveLibrary const& library = made.library;
    std::unique_ptr<state_store::StateStore>& store = made.store;
    std::vector<std::string> clips;
    movuna_backend::MovunaBackend backend;
    double bare_seconds = 0;

    Env()
    {
        fs::create_directories(root / "clips");
        auto const first = root / "clips" / "clip-0.mp4";
        // About 20 MB: ten seconds of noise at a high bit rate.
        (void)child_process::run({"/usr/bin/ffmpeg",
                                  {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=duration=10:size=640x360:rate=25",
                                   "-c:v", "libx264", "-b:v", "16M", "-maxrate", "16M", "-bufsize", "16M", "-pix_fmt",
                                   "yuv420p", first.string()},
                                  std::nullopt},
                                 std::chrono::seconds(300));
        clips.push_back(first.string());
        for (std::size_t i = 1; i < ClipCount; ++i)
        {
            auto const path = root / "clips" / ("clip-" + std::to_string(i) + ".mp4");
            fs::copy_file(first, path, fs::copy_options::overwrite_existing);
            clips.push_back(path.string());
        }
        reset();
    }

    // An empty library again: no records, no copied files.
    void reset()
    {
        for (auto const* folder : {"视频下载与文稿", "封面图", "视频首帧"})
        {
            std::error_code ignored;
            fs::remove_all(root / "lib" / folder, ignored);
        }
        auto guard = backend.lock_state();
        auto state = state::AppState::defaults();
        state.active_library = library;
        (void)store->save_state(state);
    }

    [[nodiscard]] commands::library_material::Host host() const
    {
        commands::library_material::Host out;
        out.backend = backend.clone();
        out.store = store.get();
        out.import_tools = [](state::AppSettings const&)
        {
            repository::import::ImportTools tools;
            tools.ffmpeg = fs::path("/usr/bin/ffmpeg");
            tools.ffprobe = fs::path("/usr/bin/ffprobe");
            return tools;
        };
        return out;
    }
};

Env& env()
{
    static Env instance;
    return instance;
}

// One figure against its floor: printed and kept as counters whatever it is, so a miss of one target
// never hides the others; the misses are returned for one error at the end.
std::string report(benchmark::State& state, char const* name, double value, double baseline, double floor)
{
    auto const ratio = value / baseline;
    state.counters[name] = ratio;
    state.counters[std::string(name) + "_floor"] = floor;
    std::fprintf(stderr, "%s %.3f (floor %.1f)%s\n", name, ratio, floor, ratio > floor ? " ABOVE ITS FLOOR" : "");
    if (ratio > floor)
    {
        return std::string(name) + " " + std::to_string(ratio) + " above its floor " + std::to_string(floor);
    }
    return {};
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bare_copy_probe_frame(benchmark::State& state)
{
    auto& e = env();
    double total = 0;
    for (auto _ : state)
    {
        std::error_code ignored;
        fs::remove_all(e.root / "bare", ignored);
        fs::create_directories(e.root / "bare");
        auto const start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < ClipCount; ++i)
        {
            auto const copy = (e.root / "bare" / ("clip-" + std::to_string(i) + ".mp4")).string();
            auto const frame = (e.root / "bare" / ("clip-" + std::to_string(i) + ".jpg")).string();
            (void)child_process::run({"/bin/cp", {e.clips[i], copy}, std::nullopt}, std::chrono::seconds(60));
            (void)child_process::run({"/usr/bin/ffprobe",
                                      {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream=codec_name,width,height", "-show_entries", "format=format_name,duration",
                                       "-of", "json", copy},
                                      std::nullopt},
                                     std::chrono::seconds(60));
            (void)child_process::run({"/usr/bin/ffmpeg",
                                      {"-v", "error", "-y", "-ss", "0.3", "-i", copy, "-frames:v", "1", "-q:v", "2", frame},
                                      std::nullopt},
                                     std::chrono::seconds(60));
        }
        auto const took = seconds_since(start);
        state.SetIterationTime(took);
        total += took;
    }
    e.bare_seconds = total / static_cast<double>(state.iterations());
}

// What the state lock did during one import: the prober's waits over a millisecond (when each began,
// from the import's start, and how long it was) and the import's marks of its holds.
struct LockLog
{
    std::chrono::steady_clock::time_point start;
    std::vector<std::pair<double, double>> waits;
    std::vector<std::pair<std::string, double>> steps;

    [[nodiscard]] double at(std::chrono::steady_clock::time_point when) const
    {
        return std::chrono::duration<double>(when - start).count();
    }

    // The longest hold by the import's own marks: from "locked" to the "let go" or "released" after it.
    [[nodiscard]] double longest_marked_hold() const
    {
        double longest = 0;
        std::optional<double> since;
        for (auto const& [step, when] : steps)
        {
            if (step == "locked")
            {
                since = when;
            }
            else if ((step == "let go" || step == "released") && since)
            {
                longest = std::max(longest, when - *since);
                since.reset();
            }
        }
        return longest;
    }

    // The five longest waits (on a loaded machine they include the prober's own scheduling delay) and
    // each hold's parts by the import's marks: from "locked" to each step after it.
    void print() const
    {
        auto longest = waits;
        std::sort(longest.begin(), longest.end(), [](auto const& a, auto const& b) { return a.second > b.second; });
        longest.resize(std::min<std::size_t>(longest.size(), 5));
        std::string line = "  longest lock waits (at ms: ms):";
        for (auto const& [began, waited] : longest)
        {
            char text[64];
            std::snprintf(text, sizeof text, " %.1f: %.1f", began * 1000, waited * 1000);
            line += text;
        }
        std::fprintf(stderr, "%s\n", line.c_str());
        double previous = -1;
        std::string parts;
        auto const flush = [&]
        {
            if (!parts.empty())
            {
                std::fprintf(stderr, "  hold:%s\n", parts.c_str());
            }
            parts.clear();
        };
        for (auto const& [step, when] : steps)
        {
            if (step == "locked")
            {
                flush();
                previous = when;
                continue;
            }
            char text[64];
            std::snprintf(text, sizeof text, " %s +%.1f ms", step.c_str(), (when - previous) * 1000);
            parts += text;
            previous = when;
        }
        flush();
    }
};

// Asks for the state lock again and again while an import runs: the longest wait is the longest hold
// (plus the prober's own scheduling on a loaded machine), and the log keeps the long waits and the
// import's marks.
class LockProber
{
  public:
    explicit LockProber(movuna_backend::MovunaBackend& backend) : backend_(backend)
    {
        log.start = std::chrono::steady_clock::now();
        thread_ = std::thread(
            [this]
            {
                auto& lock = *backend_.state_lock;
                std::uint64_t mine = lock.times_taken();
                while (!done_.load())
                {
                    auto const asked = std::chrono::steady_clock::now();
                    auto guard = backend_.lock_state();
                    auto const waited = seconds_since(asked);
                    // Only a wait during which another holder took the lock is a hold: on a loaded
                    // machine the prober's own time off the processor would read as one.
                    std::uint64_t const now_taken = lock.times_taken();
                    bool const held_by_another = now_taken - mine > 1;
                    mine = now_taken;
                    if (!held_by_another)
                    {
                        continue;
                    }
                    longest = std::max(longest, waited);
                    if (waited > 0.001)
                    {
                        log.waits.emplace_back(log.at(asked), waited);
                    }
                }
            });
    }
    LockProber(LockProber const&) = delete;
    LockProber& operator=(LockProber const&) = delete;
    ~LockProber() { stop(); }

    // Called by the import while the prober waits for the lock: nothing else touches the steps then.
    [[nodiscard]] std::function<void(char const*)> step_marker()
    {
        return [this](char const* step) { log.steps.emplace_back(step, log.at(std::chrono::steady_clock::now())); };
    }
    void stop()
    {
        done_ = true;
        if (thread_.joinable())
        {
            thread_.join();
        }
    }

    double longest = 0;
    LockLog log;

  private:
    movuna_backend::MovunaBackend& backend_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Ends the benchmark with every missed target named, or leaves it passed.
void fail_on_misses(benchmark::State& state, std::initializer_list<std::string> misses)
{
    std::string text;
    for (auto const& miss : misses)
    {
        if (!miss.empty())
        {
            text += (text.empty() ? "" : "; ") + miss;
        }
    }
    if (!text.empty())
    {
        state.SkipWithError(text.c_str());
    }
}

void import_local_videos(benchmark::State& state)
{
    auto& e = env();
    double total = 0;
    double longest_hold = 0;
    double save_seconds = 0;
    for (auto _ : state)
    {
        e.reset();
        LockProber prober(e.backend);
        auto host = e.host();
        host.mark_hold_step = prober.step_marker();
        auto const start = std::chrono::steady_clock::now();
        auto const imported = commands::library_material::import_local_videos(host, e.clips);
        auto const took = seconds_since(start);
        prober.stop();
        double const longest = prober.log.longest_marked_hold();
        if (!imported || imported.value().videos.size() != ClipCount)
        {
            state.SkipWithError("the import did not bring the 50 clips");
            return;
        }
        state.SetIterationTime(took);
        total += took;
        longest_hold = std::max(longest_hold, longest);
        // What the save under the lock still worked through instead of passing over.
        if (auto const& memo = e.store->library_services().storage_memo)
        {
            std::fprintf(stderr, "  the last hold's save worked through %zu records in the migration, %zu in the sidecar pass\n",
                         memo->last_migrated(), memo->last_persisted());
        }
        // One durable write of the library the import left: a record changed, so the file is written
        // (a save of an unchanged state writes nothing and is no floor for a hold that writes).
        auto guard = e.backend.lock_state();
        auto loaded = e.store->load_state();
        loaded.value().videos.front().remark = "基准";
        auto const save_start = std::chrono::steady_clock::now();
        (void)e.store->save_library_and_state(loaded.value());
        save_seconds = seconds_since(save_start);
        std::fprintf(stderr,
                     "import %.1f ms, longest hold %.1f ms (the prober's longest wait %.1f ms), one save after it %.1f ms\n",
                     took * 1000, longest * 1000, prober.longest * 1000, save_seconds * 1000);
        prober.log.print();
    }
    auto const mean = total / static_cast<double>(state.iterations());
    state.counters["longest_lock_hold_ms"] = longest_hold * 1000;
    state.counters["one_save_ms"] = save_seconds * 1000;
    std::fprintf(stderr, "bare %.1f ms, import %.1f ms, longest lock hold %.1f ms, one save %.1f ms\n",
                 e.bare_seconds * 1000, mean * 1000, longest_hold * 1000, save_seconds * 1000);
    fail_on_misses(state, {report(state, "ratio_to_bare", mean, e.bare_seconds, 1.3),
                           report(state, "ratio_lock_to_save", longest_hold, save_seconds, 2.0)});
}

// ---------------------------------------------------------------------------------------------------
// Tables

constexpr std::size_t LibraryRecords = 10000;

struct TableEnv
{
    LibraryStore made{"table"};
    fs::path const& root = made.root;
    state::ActiveLibrary const& library = made.library;
    std::unique_ptr<state_store::StateStore>& store = made.store;
    movuna_backend::MovunaBackend backend;
    std::map<std::int64_t, double> preview_seconds;

    TableEnv() { reset(); }

    // The library of 10,000 records again.
    void reset()
    {
        auto guard = backend.lock_state();
        auto state = state::AppState::defaults();
        state.active_library = library;
        state.videos.reserve(LibraryRecords);
        for (std::size_t i = 0; i < LibraryRecords; ++i)
        {
            state::VideoItem video;
            video.id = uuid::new_v4();
            video.title = "记录 " + std::to_string(i);
            video.platform = "抖音";
            video.source_link = "https://v.example/old/" + std::to_string(i);
            video.file_name = "old-" + std::to_string(i) + ".mp4";
            video.sequence_number = static_cast<std::uint32_t>(i + 1);
            state.videos.push_back(std::move(video));
        }
        (void)store->save_library_and_state(state);
        // Saved again as a load gives them, as every library the application wrote holds its records:
        // records it never normalised would be normalised anew at every load of the timed run.
        auto loaded = store->load_state();
        if (loaded)
        {
            (void)store->save_library_and_state(loaded.value());
        }
    }

    // The table of `rows` rows, written once.
    fs::path table(std::int64_t rows)
    {
        auto const path = root / ("table-" + std::to_string(rows) + ".csv");
        if (!fs::exists(path))
        {
            std::ofstream out(path);
            out << "标题,平台,链接,作者\n";
            for (std::int64_t i = 0; i < rows; ++i)
            {
                if (i % 10 == 9)
                {
                    out << "重复 " << i << ",抖音,https://v.example/old/" << (i % LibraryRecords) << ",作者\n";
                }
                else
                {
                    out << "行 " << i << ",抖音,https://v.example/new/" << i << ",作者 " << (i % 97) << "\n";
                }
            }
        }
        return path;
    }

    [[nodiscard]] commands::library_material::Host host() const
    {
        commands::library_material::Host out;
        out.backend = backend.clone();
        out.store = store.get();
        return out;
    }
};

TableEnv& table_env()
{
    static TableEnv instance;
    return instance;
}

void BM_TablePreview(benchmark::State& state)
{
    auto& e = table_env();
    auto const rows = state.range(0);
    auto const path = e.table(rows).string();
    double total = 0;
    double longest_hold = 0;
    for (auto _ : state)
    {
        LockProber prober(e.backend);
        auto const start = std::chrono::steady_clock::now();
        auto const preview = commands::library_material::preview_table_import(e.host(), path);
        auto const took = seconds_since(start);
        prober.stop();
        longest_hold = std::max(longest_hold, prober.longest);
        if (!preview || preview.value().total_rows != static_cast<std::uint64_t>(rows))
        {
            state.SkipWithError("the preview did not read the table");
            return;
        }
        state.SetIterationTime(took);
        total += took;
    }
    auto const mean = total / static_cast<double>(state.iterations());
    e.preview_seconds[rows] = mean;
    state.counters["us_per_row"] = mean * 1e6 / static_cast<double>(rows);
    // The preview reads and compares the table without the lock: its longest hold is the library's keys.
    state.counters["longest_lock_hold_ms"] = longest_hold * 1000;
    std::fprintf(stderr, "preview of %lld rows: %.1f ms, %.2f us per row, longest lock hold %.1f ms\n",
                 static_cast<long long>(rows), mean * 1000, mean * 1e6 / static_cast<double>(rows), longest_hold * 1000);
}

void BM_TableImport(benchmark::State& state)
{
    auto& e = table_env();
    auto const rows = state.range(0);
    auto const path = e.table(rows).string();
    std::uint64_t const repeats = static_cast<std::uint64_t>(rows) / 10;
    double total = 0;
    double longest_hold = 0;
    double save_seconds = 0;
    for (auto _ : state)
    {
        e.reset();
        LockProber prober(e.backend);
        auto host = e.host();
        host.mark_hold_step = prober.step_marker();
        auto const start = std::chrono::steady_clock::now();
        auto const imported = commands::library_material::import_table_to_active_library(host, path, false, false, false);
        auto const took = seconds_since(start);
        prober.stop();
        double const longest = prober.longest;
        if (!imported || imported.value().videos.size() != LibraryRecords + static_cast<std::uint64_t>(rows) - repeats)
        {
            state.SkipWithError(imported ? "the import did not bring the table's new rows" : imported.error().message.c_str());
            return;
        }
        state.SetIterationTime(took);
        total += took;
        longest_hold = std::max(longest_hold, longest);
        // What the save under the lock still worked through instead of passing over.
        if (auto const& memo = e.store->library_services().storage_memo)
        {
            std::fprintf(stderr, "  the last hold's save worked through %zu records in the migration, %zu in the sidecar pass\n",
                         memo->last_migrated(), memo->last_persisted());
        }
        // One durable write of the library the import left: a record changed, so the file is written.
        auto guard = e.backend.lock_state();
        auto loaded = e.store->load_state();
        loaded.value().videos.front().remark = "基准";
        auto const save_start = std::chrono::steady_clock::now();
        (void)e.store->save_library_and_state(loaded.value());
        save_seconds = seconds_since(save_start);
        std::fprintf(stderr, "table import of %lld rows %.1f ms, longest lock wait %.1f ms, one save after it %.1f ms\n",
                     static_cast<long long>(rows), took * 1000, longest * 1000, save_seconds * 1000);
        prober.log.print();
    }
    auto const mean = total / static_cast<double>(state.iterations());
    state.counters["us_per_row"] = mean * 1e6 / static_cast<double>(rows);
    state.counters["longest_lock_hold_ms"] = longest_hold * 1000;
    state.counters["one_save_ms"] = save_seconds * 1000;
    std::fprintf(stderr, "table import of %lld rows: %.1f ms, %.2f us per row, longest lock hold %.1f ms, one save %.1f ms\n",
                 static_cast<long long>(rows), mean * 1000, mean * 1e6 / static_cast<double>(rows), longest_hold * 1000,
                 save_seconds * 1000);
    auto const preview = e.preview_seconds.find(rows);
    fail_on_misses(state, {preview == e.preview_seconds.end() ? std::string()
                                                              : report(state, "ratio_to_preview", mean, preview->second, 4.0),
                           report(state, "ratio_lock_to_save", longest_hold, save_seconds, 2.0)});
}

} // namespace

BENCHMARK(bare_copy_probe_frame)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(import_local_videos)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TablePreview)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableImport)->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
