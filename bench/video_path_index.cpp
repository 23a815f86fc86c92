// The name index of video files against a bare walk of the same tree, in one run.
//
// Set-up (not timed): 20,000 empty ".mp4" files spread over 20 folders of 10 subfolders each.
//
// - bare_walk: a recursive directory walk that keeps every regular file with a video extension.
// - index_build: VideoPathIndex::build over the tree's root (ratio_to_walk, floor 2).
//
// A ratio above its floor is reported as an error of that benchmark.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "repository/records.hpp"
#include "repository/relink.hpp"

namespace
{
namespace fs = std::filesystem;

constexpr int Folders = 20;
constexpr int Subfolders = 10;
constexpr int FilesPerSubfolder = 100;

struct Env
{
    fs::path root;
    double walk_seconds = 0;

    Env()
    {
        char pattern[] = "/tmp/movuna-bench-index-XXXXXX";
        root = ::mkdtemp(pattern);
        for (int f = 0; f < Folders; ++f)
        {
            for (int s = 0; s < Subfolders; ++s)
            {
                auto const folder = root / ("folder-" + std::to_string(f)) / ("sub-" + std::to_string(s));
                fs::create_directories(folder);
                for (int i = 0; i < FilesPerSubfolder; ++i)
                {
                    std::ofstream(folder / ("视频 " + std::to_string(f) + "-" + std::to_string(s) + "-" + std::to_string(i) + ".mp4"));
                }
            }
        }
    }
    ~Env()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Env& env()
{
    static Env instance;
    return instance;
}

template <typename Body>
double run_timed(benchmark::State& state, Body const& body)
{
    double total = 0;
    for (auto _ : state)
    {
        auto const start = std::chrono::steady_clock::now();
        body();
        auto const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        total += took;
    }
    return total / static_cast<double>(state.iterations());
}

void bare_walk(benchmark::State& state)
{
    auto& e = env();
    e.walk_seconds = run_timed(state,
                               [&]
                               {
                                   std::vector<fs::path> found;
                                   for (auto const& entry : fs::recursive_directory_iterator(e.root))
                                   {
                                       if (entry.is_regular_file() && repository::records::is_video_path(entry.path()))
                                       {
                                           found.push_back(entry.path());
                                       }
                                   }
                                   benchmark::DoNotOptimize(found);
                               });
}

void index_build(benchmark::State& state)
{
    auto& e = env();
    std::uint64_t indexed = 0;
    auto const mean = run_timed(state,
                                [&]
                                {
                                    auto index = repository::relink::VideoPathIndex::build({e.root});
                                    indexed = index.indexed_file_count();
                                    benchmark::DoNotOptimize(index);
                                });
    state.counters["indexed"] = static_cast<double>(indexed);
    auto const ratio = mean / e.walk_seconds;
    state.counters["ratio_to_walk"] = ratio;
    state.counters["floor"] = 2.0;
    // Printed whatever the ratio: an error hides the counters.
    std::fprintf(stderr, "bare walk %.2f ms, index build %.2f ms, ratio_to_walk %.3f (floor 2)%s\n",
                 e.walk_seconds * 1000, mean * 1000, ratio, ratio > 2.0 ? " ABOVE ITS FLOOR" : "");
    if (ratio > 2.0)
    {
        state.SkipWithError(("ratio " + std::to_string(ratio) + " above its floor 2").c_str());
    }
}

} // namespace

BENCHMARK(bare_walk)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(index_build)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
