// The exports against the work they cannot avoid, each pair in one run.
//
// - Complete package: 10 clips totalling about 2 GB packaged as a library folder, beside /bin/cp of the
//   same 10 files into a folder followed by /bin/sync of the 10 copies (ratio_to_cp, floor 1.3): a
//   package is complete only once its files are on the disk, so the plain copy is timed until its
//   files are too. The process's peak resident memory above its resident memory before the package
//   (peak_growth_mib, floor 64): videos are streamed, never held. Everything written is flushed (sync,
//   untimed) after every round of both, so neither pays for the other's write-back.
// - Library save at 10,000 records with 10 KB transcripts: library file and state.json saved with the
//   all-transcripts file switched on, beside the same save with it off (ratio_on_to_off, floor 2).
// - Table report of 500 records with every column, first frames included, beside 500 bare runs of the
//   report's own ffmpeg command line on the same clips (ratio_to_bare_ffmpeg, floor 1.3).
//
// Every fixture lives in one temporary folder removed at exit. A ratio above its floor is reported as
// an error of that benchmark.

#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "commands/complete_package.hpp"
#include "commands/library.hpp"
#include "exports/table_export.hpp"
#include "state/child_process.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"

namespace
{
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Workload sizes behind the figures above. A change here changes what the ratios measure, and the
// fixed limits further down do not scale with it.
constexpr std::size_t PackageClips = 10;
// 209,715,207 bytes per clip. The extra 7 bytes leave a short last chunk: with a 4 MiB block, a
// clip is written as 50 full chunks and one of 7 bytes.
constexpr std::uintmax_t PackageClipBytes = 200ULL * 1024 * 1024 + 7; // 10 x 200 MiB: about 2 GB
constexpr std::size_t SaveRecords = 10000;
// Also the exact number of embedded images the finished report must contain.
constexpr std::size_t ReportRecords = 500;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor acts as an upper limit: 12.5 s against a baseline of 10 s gives 1.25 and passes 1.3,
// while 14 s gives 1.4 and fails. The counters are set before the check, so a failing run has its
// figures stored too. A baseline left at 0 by a failed partner makes the ratio infinite for a
// positive value, which ends as an error and not as a pass.
void report(benchmark::State& state, std::string const& name, double value, double baseline, double floor)
{
    double const ratio = value / baseline;
    state.counters[name] = ratio;
    state.counters[name + "_floor"] = floor;
    if (ratio > floor)
    {
        state.SkipWithError((name + " " + std::to_string(ratio) + " above its floor " + std::to_string(floor)).c_str());
    }
}

// A kibibyte figure of /proc/self/status ("VmRSS", "VmHWM").
std::uint64_t status_kib(std::string const& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        // A match at position 0 is a prefix test, and the colon stops a key from matching a longer
        // field name.
        if (line.rfind(key + ":", 0) == 0)
        {
            // For "VmRSS:   51200 kB" this skips the 6 characters up to the colon; stoull passes
            // over the blanks and stops at the unit, giving 51200.
            return std::stoull(line.substr(key.size() + 1));
        }
    }
    // A missing field reads as 0, not as an error.
    return 0;
}

// Resets the peak resident size to the current one (Linux "clear_refs" value 5).
void reset_peak_memory()
{
    // The temporary stream is flushed and closed at the end of this statement, so the reset has
    // been written before the caller goes on.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Covers all file systems, unlike the /bin/sync run in the copy benchmark, which is given the
// copied files by name.
void sync_disks()
{
    ::sync();
}

void remove_quietly(fs::path const& path)
{
    // The error_code overload reports failures without throwing, which matters in the destructor
    // of Library, and a path that does not exist is no error.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// One open library with its state store, under a temporary folder of its own.
struct Library
{
    fs::path folder;
    fs::path root;
    std::unique_ptr<state_store::StateStore> store;
    movuna_backend::MovunaBackend backend;

    explicit Library(std::string const& name)
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and not a temporary.
        std::string pattern = (fs::temp_directory_path() / ("movuna-bench-" + name + "-XXXXXX")).string();
        folder = ::mkdtemp(pattern.data());
        root = folder / "lib";
        fs::create_directories(root / "视频下载与文稿");
        std::ofstream(root / "lib.mvlb") << "{}";
        // The resolver captures a copy of the data path, so folder must be assigned before this
        // point.
        state_store::Services services;
        services.resolve_user_data_root = [data = folder / "data"]() -> Result<fs::path> { return data; };
        store = std::make_unique<state_store::StateStore>(std::move(services));
    }
    // The destructor deletes the folder, so a copy would remove the files from under the object it
    // was copied from.
    Library(Library const&) = delete;
    Library& operator=(Library const&) = delete;
    ~Library() { remove_quietly(folder); }

    // The paths here must match the folder and library file created in the constructor.
    [[nodiscard]] state::AppState fresh_state() const
    {
        auto state = state::AppState::defaults();
        state.open_mode = "repository";
        state.active_library = state::ActiveLibrary{"lib", root.string(), (root / "lib.mvlb").string(), "已打开", false};
        return state;
    }

    [[nodiscard]] bool save(state::AppState& state)
    {
        // The guard lives until the return value has been computed, so the whole save runs under
        // the state lock. Without the lock nothing is saved and the result is false.
        auto guard = backend.lock_state();
        return guard && store->save_library_and_state(state).has_value();
    }

    [[nodiscard]] commands::library::Context context()
    {
        return commands::library::Context{
            backend.clone(), *backend.registries, *store, [data = folder / "data"]() -> Result<fs::path> { return data; }};
    }

    // Builds a record from the path alone; the video need not exist, and the save benchmark relies
    // on that. For n = 41 the sequence number is 42 and the link ends in 7000000000000000041. Each
    // call draws a new id, so callers that need the id later must take it from the record they
    // stored.
    [[nodiscard]] state::VideoItem record(std::size_t n, fs::path const& video) const
    {
        state::VideoItem item;
        item.id = uuid::new_v4();
        item.sequence_number = static_cast<std::uint32_t>(n + 1);
        item.sequence_date = "2026-01-01";
        item.title = "视频标题 " + std::to_string(n);
        item.platform = "抖音";
        item.file_name = video.filename().string();
        item.link = "https://www.douyin.com/video/" + std::to_string(7000000000000000000ULL + n);
        item.downloaded_video_path = video.string();
        return item;
    }
};

// ---- Complete package ------------------------------------------------------------------------------

struct PackageEnv
{
    Library library{"package"};
    std::vector<fs::path> clips;
    std::vector<uuid::Uuid> ids;
    // Mean seconds per round of the plain copy, set by BM_CpOfThePackageClips and read by
    // BM_CompletePackage. It stays 0 if the copy benchmark has not finished.
    double cp_seconds = 0;

    PackageEnv()
    {
        // Incompressible bytes: the copy must move every one of them.
        std::vector<char> block(4 * 1024 * 1024);
        // A fixed seed gives the same bytes in each run, so runs stay comparable.
        std::mt19937_64 random(35);
        for (std::size_t i = 0; i < block.size(); i += sizeof(std::uint64_t))
        {
            auto const value = random();
            std::memcpy(block.data() + i, &value, sizeof value);
        }
        auto state = library.fresh_state();
        for (std::size_t n = 0; n < PackageClips; ++n)
        {
            fs::path const clip = library.root / "视频下载与文稿" / ("clip-" + std::to_string(n) + ".mp4");
            std::ofstream out(clip, std::ios::binary);
            // The block is reused for all chunks, so this byte recurs at the start of each chunk:
            // two clips differ at 51 places, 4 MiB apart.
            block[0] = static_cast<char>(n); // no two files alike
            for (std::uintmax_t written = 0; written < PackageClipBytes;)
            {
                auto const chunk = std::min<std::uintmax_t>(block.size(), PackageClipBytes - written);
                out.write(block.data(), static_cast<std::streamsize>(chunk));
                written += chunk;
            }
            clips.push_back(clip);
            state.videos.push_back(library.record(n, clip));
            // Packaging is handed ids and not records, so the ids are kept here and the records
            // are saved below.
            ids.push_back(state.videos.back().id);
        }
        (void)library.save(state);
        // Writes the fixture's own 2 GB out now, so that write-back does not fall into the first
        // timed round.
        sync_disks();
    }
};

PackageEnv& package_env()
{
    // Built on the first call, so a run that selects neither package benchmark does not write the
    // clips. Both benchmarks share this one instance, and its destructor removes the folder at
    // normal exit.
    static PackageEnv instance;
    return instance;
}

void BM_CpOfThePackageClips(benchmark::State& state)
{
    auto& e = package_env();
    fs::path const target = e.library.folder / "cp";
    double total = 0;
    for (auto _ : state)
    {
        remove_quietly(target);
        // cp with several sources needs its last argument to be an existing folder.
        fs::create_directories(target);
        child_process::Command cp{"/bin/cp", {}, std::nullopt, {}};
        for (auto const& clip : e.clips)
        {
            cp.arguments.push_back(clip.string());
        }
        cp.arguments.push_back(target.string());
        child_process::Command flush{"/bin/sync", {}, std::nullopt, {}};
        for (auto const& clip : e.clips)
        {
            flush.arguments.push_back((target / clip.filename()).string());
        }
        // The clock spans both child processes, their start-up included. Building the argument
        // lists stays outside it.
        auto const start = Clock::now();
        auto const ran = child_process::run(cp, std::chrono::minutes(10));
        if (!ran || ran.value().exit_code != 0)
        {
            state.SkipWithError("cp failed");
            // SkipWithError only marks the run as failed and does not leave the function, hence
            // the return. It also leaves cp_seconds unset.
            return;
        }
        auto const flushed = child_process::run(flush, std::chrono::minutes(10));
        double const took = seconds_since(start);
        if (!flushed || flushed.value().exit_code != 0)
        {
            state.SkipWithError("sync failed");
            return;
        }
        // With manual time, this value is what the benchmark reports; the clean-up and sync around
        // it do not count.
        state.SetIterationTime(took);
        total += took;
        remove_quietly(target);
        sync_disks();
    }
    e.cp_seconds = total / static_cast<double>(state.iterations());
}

void BM_CompletePackage(benchmark::State& state)
{
    auto& e = package_env();
    fs::path const target = e.library.folder / "packages";
    double total = 0;
    std::uint64_t peak_growth_kib = 0;
    for (auto _ : state)
    {
        remove_quietly(target);
        // Made anew for each round and before the clock starts, so its cost is not measured.
        auto context = e.library.context();
        // The order matters: read the current size, reset the peak, then run. Without the reset,
        // VmHWM could still hold a higher peak from building the fixture or from an earlier round.
        std::uint64_t const before = status_kib("VmRSS");
        reset_peak_memory();
        auto const start = Clock::now();
        auto const packaged = commands::complete_package::package_complete_video_library(context, target.string(), e.ids);
        double const took = seconds_since(start);
        std::uint64_t const peak = status_kib("VmHWM");
        if (!packaged)
        {
            state.SkipWithError(("package failed: " + packaged.error().message).c_str());
            return;
        }
        state.SetIterationTime(took);
        total += took;
        // Keeps the worst round, not the mean: growths of 40,000 and 30,000 KiB give 40,000, about
        // 39 MiB. The comparison guards the unsigned subtraction, which would wrap to a huge
        // number if the peak were below the starting size.
        peak_growth_kib = std::max(peak_growth_kib, peak > before ? peak - before : 0);
        remove_quietly(target);
        sync_disks();
    }
    double const growth_mib = static_cast<double>(peak_growth_kib) / 1024.0;
    state.counters["peak_growth_mib"] = growth_mib;
    state.counters["peak_growth_mib_floor"] = 64;
    report(state, "ratio_to_cp", total / static_cast<double>(state.iterations()), e.cp_seconds, 1.3);
    // The limit is written out here and in the counter above; change both together. Memory is
    // checked apart from the ratio, so a fast package that holds too much still fails.
    if (growth_mib > 64)
    {
        state.SkipWithError(("peak memory growth " + std::to_string(growth_mib) + " MiB above 64").c_str());
    }
}

// ---- Library save with the all-transcripts file ----------------------------------------------------

struct SaveEnv
{
    // Must stay declared before state, whose initializer calls it.
    Library library{"save"};
    state::AppState state;
    double off_seconds = 0;

    SaveEnv() : state(library.fresh_state())
    {
        // 10,240 characters per transcript, about 98 MiB over all records. The number put in front
        // below makes each transcript different.
        std::string const text(10 * 1024, 'x');
        for (std::size_t n = 0; n < SaveRecords; ++n)
        {
            auto item = library.record(n, library.root / "视频下载与文稿" / ("clip-" + std::to_string(n) + ".mp4"));
            item.transcript_text = std::to_string(n) + " " + text;
            state.videos.push_back(std::move(item));
        }
        // The first save moves the transcripts into their files; the rounds below are steady saves.
        (void)library.save(state);
    }
};

SaveEnv& save_env()
{
    static SaveEnv instance;
    return instance;
}

// Returns the mean seconds per save, or 0 after a failed save. The state lives in the shared
// fixture, so changes made by one benchmark are still there in the next.
double timed_saves(benchmark::State& bench, bool all_transcripts)
{
    auto& e = save_env();
    // Set on each call, so neither benchmark depends on what the other left in the settings.
    e.state.settings.auto_update_all_transcripts = all_transcripts;
    double total = 0;
    // Picks the record to change: rounds 0, 1 and 2 touch records 0, 7919 and 5838 (15838 modulo
    // 10000), spread over the library and not side by side.
    std::size_t round = 0;
    for (auto _ : bench)
    {
        // One record changed, as a command would have done before its save.
        e.state.videos[(round * 7919) % e.state.videos.size()].remark = "备注 " + std::to_string(round);
        ++round;
        auto const start = Clock::now();
        bool const saved = e.library.save(e.state);
        double const took = seconds_since(start);
        if (!saved)
        {
            bench.SkipWithError("save failed");
            return 0;
        }
        bench.SetIterationTime(took);
        total += took;
    }
    // Without this check, a save that ignored the setting would cost the same as the plain one and
    // pass with a ratio near 1.
    if (all_transcripts && !fs::is_regular_file(e.library.root / "AllTranscripts.txt"))
    {
        bench.SkipWithError("no all-transcripts file was written");
    }
    return total / static_cast<double>(bench.iterations());
}

void BM_LibrarySaveAllTranscriptsOff(benchmark::State& bench)
{
    save_env().off_seconds = timed_saves(bench, false);
}

void BM_LibrarySaveAllTranscriptsOn(benchmark::State& bench)
{
    double const on = timed_saves(bench, true);
    // 0 means the save failed and the error is already set, so no ratio is formed.
    if (on > 0)
    {
        report(bench, "ratio_on_to_off", on, save_env().off_seconds, 2.0);
    }
}

// ---- Table report with first frames ----------------------------------------------------------------

struct ReportEnv
{
    Library library{"report"};
    std::vector<fs::path> clips;
    std::vector<uuid::Uuid> ids;
    double bare_seconds = 0;

    ReportEnv()
    {
        // The clip is encoded once, 2 seconds at 25 frames per second, and then copied, which
        // spares 499 encodings. Both report benchmarks therefore decode identical pictures.
        fs::path const first = library.root / "视频下载与文稿" / "clip-0.mp4";
        (void)child_process::run({"/usr/bin/ffmpeg",
                                  {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=duration=2:size=1280x720:rate=25",
                                   "-c:v", "libx264", "-pix_fmt", "yuv420p", first.string()},
                                  std::nullopt,
                                  {}},
                                 std::chrono::minutes(2));
        auto state = library.fresh_state();
        for (std::size_t n = 0; n < ReportRecords; ++n)
        {
            fs::path const clip = library.root / "视频下载与文稿" / ("clip-" + std::to_string(n) + ".mp4");
            // Record 0 uses the encoded clip itself, so there is nothing to copy. If ffmpeg
            // produced no file, copy_file throws at record 1 and the setup ends there.
            if (n > 0)
            {
                fs::copy_file(first, clip, fs::copy_options::overwrite_existing);
            }
            clips.push_back(clip);
            auto item = library.record(n, clip);
            item.transcript_text = "第" + std::to_string(n) + "条的文稿";
            state.videos.push_back(std::move(item));
            ids.push_back(state.videos.back().id);
        }
        (void)library.save(state);
    }
};

ReportEnv& report_env()
{
    static ReportEnv instance;
    return instance;
}

// The report's own command line for one clip (table_export's first-frame cell).
child_process::Command first_frame_command(fs::path const& clip)
{
    // Has to stay in step with the report's command, or the ratio compares different work. The
    // picture goes to standard output as PNG, where the baseline checks for it; a 1280x720 clip is
    // scaled to exactly 640x360.
    return {"/usr/bin/ffmpeg",
            {"-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "0", "-i", clip.string(), "-frames:v", "1", "-vf",
             "scale=640:360:force_original_aspect_ratio=decrease", "-f", "image2pipe", "-vcodec", "png", "pipe:1"},
            std::nullopt,
            {}};
}

void BM_BareFirstFrameRuns(benchmark::State& state)
{
    auto& e = report_env();
    double total = 0;
    for (auto _ : state)
    {
        auto const start = Clock::now();
        // The clips run one after another, and one round is the sum of all 500 runs, process start
        // included.
        for (auto const& clip : e.clips)
        {
            auto const ran = child_process::run(first_frame_command(clip), std::chrono::seconds(30));
            // Success is judged by the output, not the exit code: a run that delivered no bytes
            // ends the benchmark.
            if (!ran || ran.value().standard_output.empty())
            {
                state.SkipWithError("ffmpeg gave no frame");
                return;
            }
        }
        double const took = seconds_since(start);
        state.SetIterationTime(took);
        total += took;
    }
    e.bare_seconds = total / static_cast<double>(state.iterations());
}

void BM_TableReportWithFirstFrames(benchmark::State& state)
{
    auto& e = report_env();
    table_export::ReportTools tools;
    // Pins the report to the same ffmpeg binary as the baseline, so the two do not differ by
    // program.
    tools.find_ffmpeg = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/ffmpeg"); };
    tools.registries = e.library.backend.registries.get();
    fs::path const target = e.library.folder / "report.xls";
    double total = 0;
    for (auto _ : state)
    {
        auto context = e.library.context();
        auto const start = Clock::now();
        auto const written = table_export::export_completed_table_report(context, tools, target.string(), e.ids, {});
        double const took = seconds_since(start);
        if (!written)
        {
            state.SkipWithError(("report failed: " + written.error().message).c_str());
            return;
        }
        state.SetIterationTime(took);
        total += took;
    }
    // Read back after the timing, so loading the whole report into memory does not count.
    std::ifstream in(target, std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t frames = 0;
    // Each embedded image starts with this prefix, so the matches count the pictures. Searching on
    // from at + 1 moves past the current match and lets the loop end.
    for (auto at = text.find("data:image/png;base64,"); at != std::string::npos;
         at = text.find("data:image/png;base64,", at + 1))
    {
        ++frames;
    }
    state.counters["first_frames"] = static_cast<double>(frames);
    // Checked before the ratio, because a report that left pictures out would be faster and could
    // pass. The match is exact: 499 fails as well as 501.
    if (frames != ReportRecords)
    {
        state.SkipWithError("the report lacks first frames");
        return;
    }
    report(state, "ratio_to_bare_ffmpeg", total / static_cast<double>(state.iterations()), e.bare_seconds, 1.3);
}

} // namespace

// Registration order is run order by default, and each baseline must come before the benchmark
// that divides by it. Fixed iteration counts keep the library from choosing its own, which matters
// when one round moves 2 GB or starts 500 processes.
BENCHMARK(BM_CpOfThePackageClips)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompletePackage)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibrarySaveAllTranscriptsOff)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibrarySaveAllTranscriptsOn)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFirstFrameRuns)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableReportWithFirstFrames)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
