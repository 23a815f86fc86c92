// Local transcription of a 3-minute spoken clip with the tiny SenseVoice-shaped model, in a library
// of 1,000 records: the whole run (extraction, model check, VAD and recognition, commit) against the
// floor of a bare ffmpeg extraction of the same file in the same run. Target: whole ≤ 10 × floor.
// Also: a second model check of unchanged files reads no file content.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "state/state_store.hpp"
#include "support/run_program.hpp"
#include "support/speech_fixture.hpp"
#include "support/temp_dir.hpp"
#include "transcription/sensevoice.hpp"
#include "transcription/transcription.hpp"

namespace
{

namespace fs = std::filesystem;

// Callbacks stored in store, locations and host capture this, so the fixture has to stay at one
// address. Members are destroyed in reverse order: store goes before model, and dir, declared
// first, outlives them both.
struct Fixture
{
    test_support::TempDir dir;
    fs::path clip;
    std::unique_ptr<test_support::TinySpeechModel> model;
    std::unique_ptr<state_store::StateStore> store;
    movuna_backend::MovunaBackend backend;
    transcription::RecognitionHost host;
    sensevoice::ModelLocations locations;
    // Guards stages, which the after_save hook appends to and the whole-run benchmark clears and
    // reads.
    std::mutex stage_mutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> stages;

    Fixture()
    {
        fs::path const root = dir / "library";
        fs::create_directories(root);
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "tmp");
        test_support::write_file(root / "lib.mvlb", "{}");
        clip = root / "speech.mp4";
        // About three minutes: 36 sentences with 1.5 s of silence around each.
        std::vector<std::string> sentences(36, "今天天气很好，我们去公园散步吧。");
        if (!test_support::make_speech_clip(clip, sentences, 1.5))
        {
            std::fprintf(stderr, "cannot make the speech clip\n");
            std::abort();
        }
        model = std::make_unique<test_support::TinySpeechModel>(dir / "data" / "models" / "SenseVoiceSmall");
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        // Turns saves into a timeline: the first transcription task in the history that has a
        // message is looked at, and a time is noted only when its message differs from the last
        // one noted. Saves carrying A, A, B, A give three entries, A, B, A, each stamped at the
        // first save that showed it.
        services.after_save = [this](state::AppState const& saved)
        {
            for (auto const& task : saved.download_task_history)
            {
                if (state::is_transcription_task(task) && task.message)
                {
                    std::scoped_lock lock(stage_mutex);
                    if (stages.empty() || stages.back().first != *task.message)
                    {
                        stages.emplace_back(*task.message, std::chrono::steady_clock::now());
                    }
                    break;
                }
            }
        };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        locations.user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        locations.manifest = model->manifest();
        // The host gets plain pointers to a store the fixture owns, so this has to come after the
        // store is made.
        host.store = store.get();
        host.backend = backend;
        host.update.store = store.get();
        host.temp_folder = dir / "tmp";
        host.find_ffmpeg = [](state::AppSettings const&) -> Result<fs::path> { return fs::path("/usr/bin/ffmpeg"); };
        // Reads locations at call time through the same function that BM_SecondModelCheck
        // measures.
        host.resolve_model_files = [this] { return sensevoice::resolve_sensevoice_model_files(locations); };
        host.load_engine = [] { return sherpa_onnx::Library::load(MOVUNA_SPEECH_LIBRARY_DIR); };

        state::AppState state = state::AppState::defaults();
        state.active_library = state::ActiveLibrary{"lib", root.string(), (root / "lib.mvlb").string(), "已打开", false};
        // These records only give the library its size: their paths name files that the fixture
        // never creates.
        for (int i = 0; i < 1000; ++i)
        {
            state::VideoItem video;
            video.id = uuid::new_v4();
            video.file_name = "record-" + std::to_string(i) + ".mp4";
            video.platform = "localImport";
            video.downloaded_video_path = (root / video.file_name).string();
            state.videos.push_back(std::move(video));
        }
        // Stays in scope to the end of the constructor, so the save below runs under it. The state
        // it loaded is not used; the one built above is written instead.
        auto locked = state_store::lock_and_load(backend, *store);
        (void)store->save_library_and_state(state);
    }

    // A queued task for the clip; its task and video ids.
    std::pair<uuid::Uuid, uuid::Uuid> queue()
    {
        auto locked = state_store::lock_and_load(backend, *store);
        // A copy is edited and then saved while locked is still in scope. Each call inserts one
        // more record for the same clip under a fresh id, so repeated iterations do not reuse a
        // record.
        auto state = locked->state;
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.file_name = "speech.mp4";
        video.platform = "localImport";
        video.downloaded_video_path = clip.string();
        state.videos.insert(state.videos.begin(), video);
        (void)transcription::queue_transcription_task_for_video_with_policy(state, *state.active_library, video, true);
        // Relies on the queueing call above having put the new task at the front of the history.
        auto const task_id = state.download_task_history.front().id;
        (void)store->save_library_and_state(state);
        return {task_id, video.id};
    }
};

Fixture& fixture()
{
    // Built at the first call and shared by the three benchmarks. Each calls it ahead of its loop,
    // so the set-up stays out of the measured time.
    static Fixture instance;
    return instance;
}

void BM_FloorBareExtraction(benchmark::State& bench)
{
    auto& f = fixture();
    for (auto _ : bench)
    {
        // Keeps only the audio, as mono 16 kHz 16-bit PCM. The time includes starting the process,
        // and -y lets each iteration overwrite the same output.
        auto out = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                              f.clip.string(), "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le",
                                              (f.dir / "tmp" / "floor.wav").string()});
        benchmark::DoNotOptimize(out.exit_code);
    }
}
BENCHMARK(BM_FloorBareExtraction)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WholeLocalTranscription(benchmark::State& bench)
{
    auto& f = fixture();
    for (auto _ : bench)
    {
        bench.PauseTiming();
        // Queueing loads and saves the library, so it runs with the clock paused. It also comes
        // before the clear below, because its own save can add a stage that does not belong to the
        // run.
        auto const [task_id, video_id] = f.queue();
        {
            // The inner block frees the mutex before the run starts. The after_save hook locks the
            // same non-recursive mutex, so holding it any longer would block the run's saves.
            std::scoped_lock lock(f.stage_mutex);
            f.stages.clear();
        }
        auto settings = state::AppSettings{};
        auto const started = std::chrono::steady_clock::now();
        bench.ResumeTiming();
        auto ran = transcription::run_local_transcription(
            f.host,
            transcription::LocalRun{task_id, video_id, f.clip.string(), settings, (f.dir / "library").string(), std::nullopt});
        bench.PauseTiming();
        if (!ran)
        {
            bench.SkipWithError(ran.error().message.c_str());
            return;
        }
        std::scoped_lock lock(f.stage_mutex);
        auto previous = started;
        // Each figure is the time from the previous message to this one, not how long the named
        // stage lasted. Messages first seen 40, 100 and 900 ms after the start print +40, +60 and
        // +800.
        for (auto const& [name, at] : f.stages)
        {
            std::fprintf(stderr, "  stage %-40s +%.0f ms\n", name.c_str(),
                         std::chrono::duration<double, std::milli>(at - previous).count());
            previous = at;
        }
        // The clock has to be running again here, since the next iteration opens by pausing it.
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_WholeLocalTranscription)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SecondModelCheck(benchmark::State& bench)
{
    auto& f = fixture();
    (void)sensevoice::resolve_sensevoice_model_files(f.locations);
    // Taken after the untimed check above, so whatever that first check hashed is left out of the
    // count.
    std::uint64_t const before = sensevoice::hashed_bytes_total();
    for (auto _ : bench)
    {
        benchmark::DoNotOptimize(sensevoice::resolve_sensevoice_model_files(f.locations).has_value());
    }
    // A total over the whole loop, not per iteration: it is 0 only if no timed check hashed a
    // single byte.
    bench.counters["bytes_hashed"] = static_cast<double>(sensevoice::hashed_bytes_total() - before);
}
BENCHMARK(BM_SecondModelCheck)->Unit(benchmark::kMicrosecond);

} // namespace
