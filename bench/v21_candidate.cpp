// Opening a 2.1 library file of about 100 MB read only, beside the floor of parsing the same text with
// the project's JSON reader; the opening may take at most 2.5 times the floor. A file of 50,000 tasks
// cannot pass the walk's limit of 1,000,000 values (a task needs at least 24), so the file holds
// 39,000 tasks of 25 values, each with a publish text of 2.6 KB. Also
// printed: the peak resident memory of the process and the time of one state save while the view
// (with its original document) is held.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "repository/compatibility.hpp"
#include "repository/v21_candidate.hpp"
#include "state/state_store.hpp"
#include "support/v21_document.hpp"

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double MaxRatio = 2.5;

std::string const& document_text()
{
    static std::string const text = json::write(test_support::v21_document_with_tasks(39'000, 2'600));
    return text;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Pages the process touched for the first time: on a virtual machine each costs far more than the
// work of most values, so the figure says how much of an opening is the heap growing.
long minor_page_faults()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double peak_resident_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmHWM:", 0) == 0)
        {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

void BM_ParseFloor(benchmark::State& bench)
{
    std::string const& text = document_text();
    for (auto _ : bench)
    {
        auto parsed = json::parse(text);
        benchmark::DoNotOptimize(parsed);
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * text.size()));
}

// Each iteration opens the file's text and parses it once more as the floor, outside the timing; the
// ratio of the two is checked against the limit.
void BM_OpenReadOnly(benchmark::State& bench)
{
    std::string const& text = document_text();
    fs::path const file = fs::temp_directory_path() / "movuna-bench-v21" / "候选.mvlb";
    double open_total = 0;
    double parse_total = 0;
    long open_faults = 0;
    for (auto _ : bench)
    {
        {
            long const faults_before = minor_page_faults();
            auto const start = Clock::now();
            auto opened = repository::compatibility::decode_library_database_compat(text, file, {});
            open_total += seconds_since(start);
            open_faults += minor_page_faults() - faults_before;
            if (!opened || !repository::v21_candidate::is_v21_candidate_library(*opened))
            {
                bench.SkipWithError(opened ? "not marked read only" : opened.error().message.c_str());
                return;
            }
            bench.PauseTiming(); // the view is dropped untimed
        }
        {
            auto const floor_start = Clock::now();
            auto parsed = json::parse(text);
            parse_total += seconds_since(floor_start);
            benchmark::DoNotOptimize(parsed);
        }
        bench.ResumeTiming();
    }
    double const ratio = open_total / parse_total;
    bench.counters["MB"] = static_cast<double>(text.size()) / 1e6;
    bench.counters["ratio_to_parse"] = ratio;
    bench.counters["peak_MiB"] = peak_resident_mib();
    std::fprintf(
        stderr,
        "v2.1 open: %.0f ms (%ld new pages), parse floor: %.0f ms, ratio %.2f, peak resident %.0f MiB\n",
        1000 * open_total / static_cast<double>(bench.iterations()),
        open_faults / static_cast<long>(bench.iterations()),
        1000 * parse_total / static_cast<double>(bench.iterations()),
        ratio,
        peak_resident_mib());
    if (ratio > MaxRatio)
    {
        bench.SkipWithError(("opening takes " + std::to_string(ratio) + " times the parse, above 2.5").c_str());
    }
}

// One save of state.json while the view is open: the records, tasks and the original document that
// the view carries.
void BM_StateSaveWithViewOpen(benchmark::State& bench)
{
    fs::path const root = fs::temp_directory_path() / ("movuna-bench-v21-state-" + std::to_string(::getpid()));
    fs::create_directories(root);
    auto opened =
        repository::compatibility::decode_library_database_compat(document_text(), root / "候选.mvlb", {});
    if (!opened)
    {
        bench.SkipWithError(opened.error().message.c_str());
        return;
    }
    auto view = state::AppState::defaults();
    view.videos = std::move(opened->videos);
    view.download_task_history = std::move(opened->download_task_history);
    auto package_keys = std::move(opened->package_extra_fields);
    state::copy_library_metadata_into_state(view, *opened);
    view.library_package_extra_fields = std::move(package_keys);
    state_store::Services services;
    services.resolve_user_data_root = [root]() -> Result<fs::path> { return root; };
    state_store::StateStore store(services);
    for (auto _ : bench)
    {
        if (!store.save_state(view))
        {
            bench.SkipWithError("save failed");
            break;
        }
    }
    std::fprintf(stderr, "state save with the view open: %.0f MB\n", static_cast<double>(fs::file_size(root / "state.json")) / 1e6);
    bench.counters["state_MB"] = static_cast<double>(fs::file_size(root / "state.json")) / 1e6;
    bench.counters["peak_MiB"] = peak_resident_mib();
    fs::remove_all(root);
}

} // namespace

BENCHMARK(BM_ParseFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenReadOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StateSaveWithViewOpen)->Unit(benchmark::kMillisecond)->Iterations(1);
