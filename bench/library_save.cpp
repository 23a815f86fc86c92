// One library save's sidecar pass and path normalisation pass at 10,000 records with 10 KB transcripts:
// every save runs them, so an unchanged library must cost a handful of metadata lookups per record, not
// a rewrite of every file.
//
// BM_LibrarySaveOneChanged/N is a whole save of the open library after one record changed (the checks,
// every pass, the text and the atomic write), beside BM_FloorDurableWrite/N: the very bytes of that save
// written, flushed, renamed and the folder flushed. Target: at 10,000 records within 2x of the floor.
// Its counters split a save: the record passes, the library text (text_ms) and the rest (write_ms: the
// checks before the write, the write itself and the last-good copy). BM_LibrarySaveOneAdded/N is the
// same save after a download's completion put a new record and its task in front (no target of its own:
// it shows what the passes cost when the list itself changes). BM_LibraryFirstSave/N is the first save
// after a restart, once the start-up has let the save services learn the records off the lock (its
// counter learn_ms, untimed): target within 2x of BM_FloorDurableWrite/N at 10,000.
//
// BM_TranscriptMigration/N: a library of N records whose 2 KB transcripts are still inline, from the
// first change to the last record switched to the current layout by the storage job (files worked out,
// written in chunks, the records switched in one save). Beside it BM_FloorTranscriptFiles/N: the same
// N files written and made durable the fastest correct way (all written, flushed side by side, renamed,
// the folder flushed once) plus one durable write of the library file the switch wrote. Target: within
// 2x at 10,000, and the longest hold of the state lock during the job (counter max_lock_ms) within 3x
// one durable library write (counter library_write_ms). Counter max_chunk_lock_ms: the longest of the
// holds before the switch (each chunk's and the removals' turn under the lock).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "durable_write.hpp"
#include "repository/all_transcripts.hpp"
#include "repository/export.hpp"
#include "repository/fs_utils.hpp"
#include "repository/library_file_check.hpp"
#include "repository/library_save.hpp"
#include "repository/relink.hpp"
#include "repository/state_library.hpp"
#include "repository/storage_job.hpp"
#include "repository/transcript.hpp"

namespace
{

namespace fs = std::filesystem;

struct Library
{
    fs::path root;
    state::VideoList videos;

    explicit Library(std::size_t count, std::size_t transcript_bytes = 10 * 1024)
    {
        root = fs::temp_directory_path() / ("movuna-bench-" + uuid::to_string(uuid::new_v4()));
        fs::create_directories(root / "视频下载与文稿");
        std::string const text(transcript_bytes, 'x');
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

// The files a download leaves for `record` (its video, cover and first frame, written here) and the task
// it came from.
state::DownloadTaskSnapshot downloaded_files(state::VideoItem& record, fs::path const& root)
{
    std::ofstream(*record.downloaded_video_path) << "v";
    auto const stem = fs::path(record.file_name).stem().string();
    auto const cover = root / "封面图" / (stem + ".jpg");
    auto const frame = root / "视频首帧" / (stem + "-首帧.jpg");
    std::ofstream(cover) << "c";
    std::ofstream(frame) << "f";
    record.post_cover_path = cover.string();
    record.video_first_frame_path = frame.string();
    auto task = state::new_download_task();
    task.custom_field_values["__taskVideoId"] = uuid::to_string(record.id);
    task.downloaded_video_path = record.downloaded_video_path;
    task.post_cover_url = cover.string();
    task.video_first_frame_path = frame.string();
    return task;
}

// A whole library as a save sees it: a video file, a cover, a first frame and a task per record.
struct SavedLibrary
{
    Library files;
    state::AppState state = state::AppState::reading_defaults();

    explicit SavedLibrary(std::size_t count, std::size_t transcript_bytes = 10 * 1024)
        : files(count, transcript_bytes)
    {
        fs::create_directories(files.root / "封面图");
        fs::create_directories(files.root / "视频首帧");
        for (auto& record : files.videos)
        {
            state.download_task_history.push_back(downloaded_files(record, files.root));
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
        benchmark::DoNotOptimize(&library.state.videos);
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

// The result of `work`, its time added to `total`.
template <typename Work>
auto timed(std::chrono::steady_clock::duration& total, Work&& work)
{
    auto const start = std::chrono::steady_clock::now();
    auto result = work();
    total += std::chrono::steady_clock::now() - start;
    return result;
}

// A save subject that times each step of the state's own subject.
class TimedSubject final : public repository::library_save::LibrarySaveSubject
{
  public:
    struct Times
    {
        std::chrono::steady_clock::duration normalise{};
        std::chrono::steady_clock::duration migrate{};
        std::chrono::steady_clock::duration sidecars{};
        std::chrono::steady_clock::duration summary{};
        std::chrono::steady_clock::duration text{};
    };

    TimedSubject(repository::library_save::LibrarySaveSubject& inner, Times& times) : inner_(inner), times_(times) {}

    [[nodiscard]] std::optional<repository::library_save::ActiveLibrary> active_library() const override
    {
        return inner_.active_library();
    }
    [[nodiscard]] bool is_background_library_mutation_blocked() const override
    {
        return inner_.is_background_library_mutation_blocked();
    }
    void set_active_library_status_text(std::string text) override
    {
        inner_.set_active_library_status_text(std::move(text));
    }
    void set_status_text(std::string text) override { inner_.set_status_text(std::move(text)); }
    void push_runtime_log(std::string_view category,
                          std::string_view level,
                          std::string_view title,
                          std::string message) override
    {
        inner_.push_runtime_log(category, level, title, std::move(message));
    }
    void repair_active_database_path_if_needed() override { inner_.repair_active_database_path_if_needed(); }
    void auto_rename_active_database_if_needed(std::string_view reason) override
    {
        inner_.auto_rename_active_database_if_needed(reason);
    }
    void normalize_repository_paths(fs::path const& root) override
    {
        timed(times_.normalise,
              [&]
              {
                  inner_.normalize_repository_paths(root);
                  return 0;
              });
    }
    [[nodiscard]] Result<void> migrate_dual_transcript_storage() override
    {
        return timed(times_.migrate, [&] { return inner_.migrate_dual_transcript_storage(); });
    }
    [[nodiscard]] Result<void> persist_working_library_document_sidecars(fs::path const& root) override
    {
        return timed(times_.sidecars, [&] { return inner_.persist_working_library_document_sidecars(root); });
    }
    [[nodiscard]] Result<void> refresh_all_transcripts_summary(fs::path const& root) override
    {
        return timed(times_.summary, [&] { return inner_.refresh_all_transcripts_summary(root); });
    }
    [[nodiscard]] Result<PiecedText> library_database_text() const override
    {
        return timed(times_.text, [&] { return inner_.library_database_text(); });
    }
    [[nodiscard]] std::optional<std::string> library_database_text_digest() const override
    {
        return inner_.library_database_text_digest();
    }

  private:
    repository::library_save::LibrarySaveSubject& inner_;
    Times& times_;
};

// The open library of SavedLibrary saved the way a command saves it (with the record texts and the
// memos the state store's services keep between saves, under one seed), with each step timed. Its
// counters "migrated" and "persisted" are the records and tasks the last save's passes worked through.
struct OpenLibrary
{
    SavedLibrary library;
    repository::state_library::LibraryServices services;
    TimedSubject::Times times;
    std::chrono::steady_clock::duration save_time{};

    explicit OpenLibrary(std::size_t count) : library(count, 2 * 1024)
    {
        auto const seed = json::random_seed();
        services.record_texts = std::make_shared<repository::export_::RecordTexts>(
            repository::export_::RecordTexts::DefaultRecordsPerThread, seed);
        services.storage_memo = std::make_shared<repository::transcript::StorageMemo>(
            repository::transcript::StorageMemo::DefaultRecordsPerThread, seed);
        services.normalisation_memo = std::make_shared<repository::relink::NormalisationMemo>(
            repository::relink::NormalisationMemo::DefaultRecordsPerThread, seed);
        auto const root = library.files.root;
        library.state.active_library =
            state::ActiveLibrary{"bench", root.string(), (root / "bench.mvlb").string(), "空白视频库", false};
        library.state.settings.active_movuna_file_auto_name_enabled = false;
        // The transcript files as an earlier save left them, so that the first save only checks them.
        for (auto const& record : library.state.videos)
        {
            auto text_file = fs::path(*record.downloaded_video_path);
            text_file.replace_extension("txt");
            std::ofstream(text_file) << *record.transcript_text;
        }
    }

    [[nodiscard]] fs::path database() const { return library.state.active_library->database_path; }

    [[nodiscard]] Result<void> save()
    {
        repository::state_library::AppStateSaveSubject inner(library.state, services);
        TimedSubject subject(inner, times);
        auto const start = std::chrono::steady_clock::now();
        auto saved = repository::library_save::save_active_library(subject);
        save_time += std::chrono::steady_clock::now() - start;
        // What the state store keeps after a save is sealed: the next command's records share it.
        state::seal_lists(library.state);
        return saved;
    }

    // Every file and folder of the library dated an hour back, as in a library used for a while: a save
    // relies on what it read from a file only once the file has not changed for a few seconds.
    void date_back() const
    {
        auto const past = fs::file_time_type::clock::now() - std::chrono::hours(1);
        std::error_code error;
        for (auto const& entry : fs::recursive_directory_iterator(library.files.root, error))
        {
            std::error_code ignored;
            fs::last_write_time(entry.path(), past, ignored);
        }
        fs::last_write_time(library.files.root, past, error);
    }

    // One record edited, as a command changes it.
    void change_one(std::size_t round)
    {
        auto& record = library.state.videos[(round * 7919) % library.state.videos.size()];
        record.title = "标题 " + std::to_string(round);
    }

    // One record added as a download's completion adds it: a new video file, cover and first frame,
    // its task pointing at it, both in front.
    void add_one(std::size_t round)
    {
        auto const root = library.files.root;
        state::VideoItem record;
        record.id = uuid::new_v4();
        record.file_name = "added-" + std::to_string(round) + ".mp4";
        record.downloaded_video_path = (root / "视频下载与文稿" / record.file_name).string();
        auto& tasks = library.state.download_task_history;
        tasks.insert(tasks.begin(), downloaded_files(record, root));
        library.state.videos.insert(library.state.videos.begin(), std::move(record));
    }

    void reset_times()
    {
        times = {};
        save_time = {};
    }
};

// A save's counters: each step's time per save, and what the last save's passes worked through.
void report_save(benchmark::State& state, OpenLibrary const& open)
{
    auto const ms = [&](std::chrono::steady_clock::duration d)
    { return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations()); };
    auto const& times = open.times;
    state.counters["normalise_ms"] = ms(times.normalise);
    state.counters["migrate_ms"] = ms(times.migrate);
    state.counters["sidecars_ms"] = ms(times.sidecars);
    state.counters["summary_ms"] = ms(times.summary);
    state.counters["text_ms"] = ms(times.text);
    state.counters["write_ms"] =
        ms(open.save_time - times.normalise - times.migrate - times.sidecars - times.summary - times.text);
    state.counters["records_written"] = static_cast<double>(open.services.record_texts->last_rendered());
    state.counters["migrated"] = static_cast<double>(open.services.storage_memo->last_migrated());
    state.counters["persisted"] = static_cast<double>(open.services.storage_memo->last_persisted());
    std::error_code error;
    state.counters["bytes"] = static_cast<double>(fs::file_size(open.database(), error));
}

// The first save writes every transcript file; the second settles what the first one changed; the third
// finds every file old enough to rely on.
[[nodiscard]] bool settle(benchmark::State& state, OpenLibrary& open)
{
    for (int i = 0; i < 3; ++i)
    {
        if (i == 2)
        {
            open.date_back();
        }
        if (auto saved = open.save(); !saved)
        {
            state.SkipWithError(saved.error().message.c_str());
            return false;
        }
    }
    open.reset_times();
    return true;
}

// Saves after each change that `change` makes to the settled library, timed without the change.
template <typename Change>
void time_saves(benchmark::State& state, Change const& change)
{
    OpenLibrary open(static_cast<std::size_t>(state.range(0)));
    if (!settle(state, open))
    {
        return;
    }
    std::size_t round = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        change(open, round++);
        state.ResumeTiming();
        if (auto saved = open.save(); !saved)
        {
            state.SkipWithError(saved.error().message.c_str());
            return;
        }
    }
    report_save(state, open);
}

void BM_LibrarySaveOneChanged(benchmark::State& state)
{
    time_saves(state, [](OpenLibrary& open, std::size_t round) { open.change_one(round); });
}

// The same save after a download's completion added one record and its task.
void BM_LibrarySaveOneAdded(benchmark::State& state)
{
    time_saves(state, [](OpenLibrary& open, std::size_t round) { open.add_one(round); });
}

// The first save after the application started: the library settled by earlier saves, but nothing
// learnt yet (no kept record texts, no memos, prints under a seed of their own), as after a restart.
void BM_LibraryFirstSave(benchmark::State& state)
{
    OpenLibrary open(static_cast<std::size_t>(state.range(0)));
    if (!settle(state, open))
    {
        return;
    }
    auto const seed = json::random_seed();
    std::size_t round = 0;
    std::chrono::steady_clock::duration learning{};
    for (auto _ : state)
    {
        state.PauseTiming();
        open.services.record_texts = std::make_shared<repository::export_::RecordTexts>(
            repository::export_::RecordTexts::DefaultRecordsPerThread, seed);
        open.services.storage_memo = std::make_shared<repository::transcript::StorageMemo>(
            repository::transcript::StorageMemo::DefaultRecordsPerThread, seed);
        open.services.normalisation_memo = std::make_shared<repository::relink::NormalisationMemo>(
            repository::relink::NormalisationMemo::DefaultRecordsPerThread, seed);
        // Nothing known of the library file either, then the start-up's learning (which checks it), off
        // the lock, before the first command.
        repository::library_save::forget_library_files();
        auto const learn_start = std::chrono::steady_clock::now();
        repository::storage_job::learn(open.library.state, open.services);
        learning += std::chrono::steady_clock::now() - learn_start;
        open.change_one(round++);
        state.ResumeTiming();
        if (auto saved = open.save(); !saved)
        {
            state.SkipWithError(saved.error().message.c_str());
            return;
        }
    }
    report_save(state, open);
    state.counters["learn_ms"] =
        std::chrono::duration<double, std::milli>(learning).count() / static_cast<double>(state.iterations());
}

// The floor of the save above: the bytes that save wrote, written durably in the same folder.
void BM_FloorDurableWrite(benchmark::State& state)
{
    OpenLibrary open(static_cast<std::size_t>(state.range(0)));
    open.change_one(0);
    if (auto saved = open.save(); !saved)
    {
        state.SkipWithError(saved.error().message.c_str());
        return;
    }
    auto text = repository::fs_utils::read_whole_file(open.database());
    if (!text)
    {
        state.SkipWithError("library file unreadable");
        return;
    }
    auto const target = open.library.files.root / "floor.mvlb";
    for (auto _ : state)
    {
        if (!bench_support::write_rename(target, *text, true))
        {
            state.SkipWithError("write failed");
            return;
        }
    }
    state.counters["bytes"] = static_cast<double>(text->size());
}

// A library of `count` records whose 2 KB transcripts are inline, in the oldest layout (no schema, no
// file yet), opened for the storage job, with a state lock of its own whose holds are timed.
struct InlineLibrary
{
    OpenLibrary open;
    std::mutex lock;
    std::chrono::steady_clock::duration longest_hold{};
    // The longest of the holds before the switch (the chunks' and the removals' turns under the lock).
    std::chrono::steady_clock::duration longest_chunk_hold{};
    // When the job first asked to put files in place, last did so, and switched: its phases.
    using Clock = std::chrono::steady_clock;
    Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> first_put;
    Clock::time_point last_put{};
    Clock::time_point switch_start{};
    Clock::time_point switch_end{};

    explicit InlineLibrary(std::size_t count) : open(count)
    {
        for (auto const& entry : fs::directory_iterator(open.library.files.root / "视频下载与文稿"))
        {
            if (entry.path().extension() == ".txt")
            {
                fs::remove(entry.path());
            }
        }
        state::seal_lists(open.library.state);
    }

    // `work` under the lock, its hold timed.
    template <typename Work>
    auto held(Work&& work)
    {
        std::lock_guard const guard(lock);
        auto const start = std::chrono::steady_clock::now();
        auto result = work();
        longest_hold = std::max(longest_hold, std::chrono::steady_clock::now() - start);
        return result;
    }

    [[nodiscard]] repository::storage_job::Host host()
    {
        namespace job = repository::storage_job;
        job::Host host;
        host.services = &open.services;
        host.snapshot = [this]
        { return held([this] { return Result<state::AppState>(open.library.state); }); };
        host.while_unchanged = [this](state::AppState const& taken, std::function<Result<void>()> const& work)
        {
            if (!first_put)
            {
                first_put = Clock::now();
            }
            auto allowed = held(
                [&]() -> Result<bool>
                {
                    last_put = Clock::now();
                    if (!job::still_as_taken(open.library.state, taken))
                    {
                        return false;
                    }
                    if (auto done = work(); !done)
                    {
                        return std::move(done).error();
                    }
                    return true;
                });
            longest_chunk_hold = std::max(longest_chunk_hold, Clock::now() - last_put);
            return allowed;
        };
        host.switch_layout = [this](std::function<void(state::AppState&)> const& adopt)
        {
            switch_start = Clock::now();
            auto saved = held(
                [&]
                {
                    adopt(open.library.state);
                    return open.save();
                });
            switch_end = Clock::now();
            return saved;
        };
        return host;
    }
};

void BM_TranscriptMigration(benchmark::State& state)
{
    auto const count = static_cast<std::size_t>(state.range(0));
    std::size_t files = 0;
    double longest_ms = 0;
    double longest_chunk_ms = 0;
    std::size_t round = 0;
    auto const ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    double plan_ms = 0;
    double write_ms = 0;
    double learn_ms = 0;
    double switch_ms = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto library = std::make_unique<InlineLibrary>(count);
        library->started = InlineLibrary::Clock::now();
        state.ResumeTiming();
        // The first change: one record edited and saved, as a command saves it (the job has not run yet).
        library->open.change_one(round++);
        auto job = repository::storage_job::run(library->host());
        if (!job || !job->switched)
        {
            state.SkipWithError(job ? "the job switched nothing" : job.error().message.c_str());
            return;
        }
        state.PauseTiming();
        files = job->files_written;
        plan_ms += ms(*library->first_put - library->started);
        write_ms += ms(library->last_put - *library->first_put);
        learn_ms += ms(library->switch_start - library->last_put);
        switch_ms += ms(library->switch_end - library->switch_start);
        // The switch's save, step by step (the last run's).
        auto const& times = library->open.times;
        state.counters["switch_normalise_ms"] = ms(times.normalise);
        state.counters["switch_migrate_ms"] = ms(times.migrate);
        state.counters["switch_sidecars_ms"] = ms(times.sidecars);
        state.counters["switch_text_ms"] = ms(times.text);
        state.counters["switch_migrated"] = static_cast<double>(library->open.services.storage_memo->last_migrated());
        state.counters["switch_mirrored"] =
            static_cast<double>(library->open.services.normalisation_memo->last_mirrored());
        state.counters["switch_skipped"] =
            static_cast<double>(library->open.services.normalisation_memo->last_skipped());
        state.counters["switch_persisted"] =
            static_cast<double>(library->open.services.storage_memo->last_persisted());
        longest_ms =
            std::max(longest_ms, std::chrono::duration<double, std::milli>(library->longest_hold).count());
        longest_chunk_ms = std::max(longest_chunk_ms, ms(library->longest_chunk_hold));
        library.reset();
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(files);
    state.counters["max_lock_ms"] = longest_ms;
    state.counters["max_chunk_lock_ms"] = longest_chunk_ms;
    // The job's phases: working the files out, writing them, learning, the switch (per run).
    auto const runs = static_cast<double>(state.iterations());
    state.counters["plan_ms"] = plan_ms / runs;
    state.counters["files_ms"] = write_ms / runs;
    state.counters["learn_ms"] = learn_ms / runs;
    state.counters["switch_ms"] = switch_ms / runs;
    // One durable library write of a library of this size, for the lock hold's target.
    InlineLibrary sized(count);
    sized.open.change_one(0);
    if (auto job = repository::storage_job::run(sized.host()); !job || !job->switched)
    {
        return;
    }
    auto text = repository::fs_utils::read_whole_file(sized.open.database());
    if (!text)
    {
        return;
    }
    auto const target = sized.open.library.files.root / "floor.mvlb";
    constexpr int Writes = 5;
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < Writes; ++i)
    {
        (void)bench_support::write_rename(target, *text, true);
    }
    state.counters["library_write_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / Writes;
}

// The floor of the job above: the same files (as the job wrote them) written, flushed on a few threads
// side by side, renamed and the folder flushed once, then the switched library file written durably.
// Each round writes them as new files, as the job does (renamed over the last round's, each rename
// would also free an old file), and in groups flushed as the job's chunks are.
void BM_FloorTranscriptFiles(benchmark::State& state)
{
    auto const count = static_cast<std::size_t>(state.range(0));
    InlineLibrary library(count);
    library.open.change_one(0);
    if (auto job = repository::storage_job::run(library.host()); !job || !job->switched)
    {
        state.SkipWithError("the job failed");
        return;
    }
    auto const folder = library.open.library.files.root / "视频下载与文稿";
    std::vector<std::pair<fs::path, std::string>> texts;
    for (auto const& entry : fs::directory_iterator(folder))
    {
        if (entry.path().extension() == ".txt")
        {
            auto text = repository::fs_utils::read_whole_file(entry.path());
            texts.emplace_back(entry.path(), text ? std::move(*text) : std::string());
        }
    }
    auto database = repository::fs_utils::read_whole_file(library.open.database());
    if (!database)
    {
        state.SkipWithError("library file unreadable");
        return;
    }
    auto const floor_folder = library.open.library.files.root / "floor";
    fs::create_directories(floor_folder);
    // In groups that stay within the process's descriptor limit; the folder is flushed once.
    constexpr std::size_t Group = 256;
    for (auto _ : state)
    {
      state.PauseTiming();
      fs::remove_all(floor_folder);
      fs::create_directories(floor_folder);
      state.ResumeTiming();
      for (std::size_t first = 0; first < texts.size(); first += Group)
      {
        std::size_t const last = std::min(texts.size(), first + Group);
        std::vector<int> fds(texts.size(), -1);
        for (std::size_t i = first; i < last; ++i)
        {
            auto const temp = floor_folder / (texts[i].first.filename().string() + ".tmp");
            fds[i] = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            auto const& text = texts[i].second;
            if (fds[i] < 0 || ::write(fds[i], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            {
                state.SkipWithError("write failed");
                return;
            }
        }
        std::vector<std::thread> threads;
        unsigned const workers = 16;
        for (unsigned w = 0; w < workers; ++w)
        {
            threads.emplace_back(
                [&fds, w, first, last]
                {
                    for (std::size_t i = first + w; i < last; i += workers)
                    {
                        (void)::fsync(fds[i]);
                        ::close(fds[i]);
                    }
                });
        }
        for (auto& thread : threads)
        {
            thread.join();
        }
        for (std::size_t i = first; i < last; ++i)
        {
            auto const name = texts[i].first.filename().string();
            (void)::rename((floor_folder / (name + ".tmp")).c_str(), (floor_folder / name).c_str());
        }
      }
        int const dir = ::open(floor_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        (void)::fsync(dir);
        ::close(dir);
        if (!bench_support::write_rename(floor_folder / "floor.mvlb", *database, true))
        {
            state.SkipWithError("write failed");
            return;
        }
    }
    state.counters["files"] = static_cast<double>(texts.size());
}

BENCHMARK(BM_LibrarySaveOneChanged)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibrarySaveOneAdded)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LibraryFirstSave)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FloorDurableWrite)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TranscriptMigration)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FloorTranscriptFiles)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
