// One library save's sidecar pass and path normalisation pass at 10,000 records with 10 KB transcripts:
// every save runs them, so an unchanged library must cost a handful of metadata lookups per record, not
// a rewrite of every file.

#include <chrono>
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
        auto result =
            repository::transcript::persist_working_library_document_sidecars(library.videos, library.root);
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
        auto result =
            repository::transcript::persist_working_library_document_sidecars(library.videos, library.root);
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

// A whole library as a save sees it: a video file, a cover, a first frame and a task per record.
struct SavedLibrary
{
    Library files;
    state::AppState state = state::AppState::reading_defaults();

    explicit SavedLibrary(std::size_t count) : files(count)
    {
        fs::create_directories(files.root / "封面图");
        fs::create_directories(files.root / "视频首帧");
        for (auto& record : files.videos)
        {
            std::ofstream(*record.downloaded_video_path) << "v";
            auto const stem = fs::path(record.file_name).stem().string();
            auto const cover = files.root / "封面图" / (stem + ".jpg");
            auto const frame = files.root / "视频首帧" / (stem + "-首帧.jpg");
            std::ofstream(cover) << "c";
            std::ofstream(frame) << "f";
            record.post_cover_path = cover.string();
            record.video_first_frame_path = frame.string();
            auto task = state::new_download_task();
            task.custom_field_values["__taskVideoId"] = uuid::to_string(record.id);
            task.downloaded_video_path = record.downloaded_video_path;
            task.post_cover_url = cover.string();
            task.video_first_frame_path = frame.string();
            state.download_task_history.push_back(std::move(task));
        }
        state.videos = files.videos;
        state.open_mode = "repository";
        state.active_library = state::ActiveLibrary{"bench", files.root.string(), "", "", false};
    }

    // Normalisation, migration and sidecars, in the order of a save; each pass's time is added up.
    [[nodiscard]] bool save()
    {
        using Clock = std::chrono::steady_clock;
        auto const start = Clock::now();
        repository::relink::normalize_repository_paths(state, files.root);
        auto const normalised = Clock::now();
        bool const migrated = repository::transcript::migrate_dual_transcript_storage(state).has_value();
        auto const migrated_at = Clock::now();
        bool const persisted =
            migrated &&
            repository::transcript::persist_working_library_document_sidecars(state.videos, files.root).has_value();
        auto const end = Clock::now();
        normalise_time += normalised - start;
        migrate_time += migrated_at - normalised;
        sidecar_time += end - migrated_at;
        return persisted;
    }

    // Milliseconds per save of each pass since the last reset.
    void report(benchmark::State& bench, std::size_t saves) const
    {
        auto const ms = [&](std::chrono::steady_clock::duration d)
        { return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(saves); };
        bench.counters["normalise_ms"] = ms(normalise_time);
        bench.counters["migrate_ms"] = ms(migrate_time);
        bench.counters["sidecars_ms"] = ms(sidecar_time);
    }

    void reset_times()
    {
        normalise_time = migrate_time = sidecar_time = {};
    }

    std::chrono::steady_clock::duration normalise_time{};
    std::chrono::steady_clock::duration migrate_time{};
    std::chrono::steady_clock::duration sidecar_time{};
};

// One save's path normalisation pass over an unchanged library.
void BM_PathNormalisationPass(benchmark::State& state)
{
    SavedLibrary library(static_cast<std::size_t>(state.range(0)));
    if (!library.save())
    {
        state.SkipWithError("first save failed");
        return;
    }
    for (auto _ : state)
    {
        repository::relink::normalize_repository_paths(library.state, library.files.root);
        benchmark::DoNotOptimize(library.state.videos.data());
    }
    state.SetLabel("ms per save");
}
BENCHMARK(BM_PathNormalisationPass)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The records side of one save over an unchanged library: normalisation, migration, sidecars.
void BM_SaveRecordPasses(benchmark::State& state)
{
    SavedLibrary library(static_cast<std::size_t>(state.range(0)));
    if (!library.save())
    {
        state.SkipWithError("first save failed");
        return;
    }
    library.reset_times();
    for (auto _ : state)
    {
        if (!library.save())
        {
            state.SkipWithError("save failed");
            return;
        }
    }
    library.report(state, static_cast<std::size_t>(state.iterations()));
    state.SetLabel("ms per save");
}
BENCHMARK(BM_SaveRecordPasses)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same after one command changed one record's transcript: the save should cost the unchanged pass
// plus the work of that one record.
void BM_SaveRecordPassesOneChanged(benchmark::State& state)
{
    SavedLibrary library(static_cast<std::size_t>(state.range(0)));
    if (!library.save())
    {
        state.SkipWithError("first save failed");
        return;
    }
    library.reset_times();
    std::size_t round = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto& record = library.state.videos[(round * 7919) % library.state.videos.size()];
        record.transcript_text = std::string(10 * 1024, 'y') + std::to_string(round++);
        state.ResumeTiming();
        if (!library.save())
        {
            state.SkipWithError("save failed");
            return;
        }
    }
    library.report(state, static_cast<std::size_t>(state.iterations()));
    state.SetLabel("ms per save");
}
BENCHMARK(BM_SaveRecordPassesOneChanged)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
