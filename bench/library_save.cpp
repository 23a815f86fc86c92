// One library save's sidecar pass at 10,000 records with 10 KB transcripts: every save runs it, so an
// unchanged library must cost a handful of metadata lookups per record, not a rewrite of every file.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "repository/relink.hpp"
#include "repository/transcript.hpp"

namespace
{

namespace fs = std::filesystem;

struct Library
{
    fs::path root;
    std::vector<state::VideoItem> videos;

    explicit Library(std::size_t count)
    {
        root = fs::temp_directory_path() / ("movuna-bench-" + uuid::to_string(uuid::new_v4()));
        fs::create_directories(root / "视频下载与文稿");
        std::string const text(10 * 1024, 'x');
        for (std::size_t i = 0; i < count; ++i)
        {
            state::VideoItem record;
            record.id = uuid::new_v4();
            record.file_name = "clip-" + std::to_string(i) + ".mp4";
            record.downloaded_video_path = (root / "视频下载与文稿" / record.file_name).string();
            record.transcript_text = text + std::to_string(i);
            videos.push_back(std::move(record));
        }
    }
    ~Library()
    {
        std::error_code error;
        fs::remove_all(root, error);
    }
};

// The steady state: files and hashes current, nothing to write.
void BM_SidecarPassUnchanged(benchmark::State& state)
{
    Library library(static_cast<std::size_t>(state.range(0)));
    if (!repository::transcript::persist_working_library_document_sidecars(library.videos, library.root))
    {
        state.SkipWithError("first save failed");
        return;
    }
    for (auto _ : state)
    {
        auto result = repository::transcript::persist_working_library_document_sidecars(library.videos, library.root);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel("ms per save");
}
BENCHMARK(BM_SidecarPassUnchanged)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first save of a migrated library: every transcript is written and read back.
void BM_SidecarPassAllWritten(benchmark::State& state)
{
    Library library(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
    {
        state.PauseTiming();
        for (auto& record : library.videos)
        {
            record.custom_field_values.clear();
            record.transcript_path.reset();
        }
        for (auto const& entry : fs::directory_iterator(library.root / "视频下载与文稿"))
        {
            if (entry.path().extension() == ".txt")
            {
                fs::remove(entry.path());
            }
        }
        state.ResumeTiming();
        auto result = repository::transcript::persist_working_library_document_sidecars(library.videos, library.root);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_SidecarPassAllWritten)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The path resolution part of normalisation: each record's file looked up by its stored path.
void BM_ResolveVideoPaths(benchmark::State& state)
{
    Library library(static_cast<std::size_t>(state.range(0)));
    for (auto const& record : library.videos)
    {
        std::ofstream(*record.downloaded_video_path) << "v";
    }
    for (auto _ : state)
    {
        std::size_t found = 0;
        for (auto const& record : library.videos)
        {
            found += repository::relink::resolve_video_item_path(record, library.root).has_value() ? 1 : 0;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ResolveVideoPaths)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
