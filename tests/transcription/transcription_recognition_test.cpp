/*
 * Drives transcription from a queued task to committed TXT and SRT files, against a temporary
 * library and a real state store. Most cases save a state, call the drain or a later stage
 * directly, join the workers and then read the state back from the store. The drain claims tasks
 * in a shared running-task registry and hands worker bodies to a spawn hook, which tests replace
 * to count, drop or refuse them. The commit tests skip recognition and pass a finished result to
 * the persisting step, checking what it refuses, rolls back or renames. The progress and metadata
 * tests need no library at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "repository/fs_utils.hpp"
#include "state/state_store.hpp"
#include "support/build_paths.hpp"
#include "support/fixed_clock.hpp"
#include "support/speech_fixture.hpp"
#include "support/temp_dir.hpp"
#include "transcription/sensevoice.hpp"
#include "transcription/transcription.hpp"

namespace
{

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// A writable library with one video record, a store whose state.json writes can be made to fail, and
// a recognition host whose worker threads the test joins.
class RecognitionTest : public ::testing::Test
{
  protected:
    RecognitionTest()
    {
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "tmp");
        fs::create_directories(root() / "a");
        write_file(root() / "lib.mvlb", "{}");
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        services.clock = &clock;
        services.write_text = [this](fs::path const& path, std::string_view text) -> Result<void>
        {
            // Failures are limited to state.json. The library file and its sidecars are still
            // written, so a test sees a save that breaks part of the way rather than a disk that
            // refuses everything.
            if (path.filename() == "state.json")
            {
                if (fail_state_writes || writes_before_failure == 0)
                {
                    return make_error(ErrorKind::Io, "磁盘已满");
                }
                // The counter moves only while it is positive. With 1, the first state.json write
                // succeeds and leaves 0, and the next one hits the error above; -1 is neither 0
                // nor positive, so it stays put and sets no limit.
                if (writes_before_failure > 0)
                {
                    --writes_before_failure;
                }
            }
            write_file(path, text);
            return {};
        };
        services.after_save = [this](state::AppState const& saved)
        {
            // Saves also happen on worker threads, so the list is guarded here. A pair is added
            // only when its message or progress differs from the last one kept, so repeated saves
            // of an unchanged task leave one entry. A missing progress is stored as -1.0, which no
            // real fraction equals.
            std::scoped_lock lock(seen_mutex);
            for (auto const& task : saved.download_task_history)
            {
                if (state::is_transcription_task(task) && task.message &&
                    (stages.empty() || stages.back().second != task.progress.value_or(-1.0) ||
                     stages.back().first != *task.message))
                {
                    stages.emplace_back(*task.message, task.progress.value_or(-1.0));
                }
            }
        };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        host.store = store.get();
        host.backend = backend;
        host.clock = &clock;
        host.update.store = store.get();
        host.update.clock = &clock;
        host.temp_folder = dir / "tmp";
        // Returning true tells the drain that the body has a thread. The thread is created while
        // the mutex is held, so join_workers() cannot swap the list between the start of a thread
        // and its entry in the vector.
        host.spawn = [this](std::function<void()> body)
        {
            std::scoped_lock lock(threads_mutex);
            threads.emplace_back(std::move(body));
            return true;
        };
        // The settings are ignored, so the result does not depend on a configured path. Tests that
        // use real clips run with this fixed location.
        host.find_ffmpeg = [](state::AppSettings const&) -> Result<fs::path> { return fs::path("/usr/bin/ffmpeg"); };
        host.load_engine = [] { return sherpa_onnx::Library::load(test_support::speech_library_dir()); };
    }

    // Workers use the host, the store and the clock through pointers into this fixture, so they
    // have to end before the members are destroyed. Destroying a std::thread that is still
    // joinable would also terminate the process, for instance after an ASSERT left a test early.
    ~RecognitionTest() override { join_workers(); }

    // Takes the whole list under the mutex but joins without it. A running worker may call
    // host.spawn, which needs the same mutex, so joining under the lock could deadlock. The loop
    // repeats because such a worker can add threads after the swap; an empty list ends it.
    void join_workers()
    {
        while (true)
        {
            std::vector<std::thread> taken;
            {
                std::scoped_lock lock(threads_mutex);
                taken.swap(threads);
            }
            if (taken.empty())
            {
                return;
            }
            for (auto& thread : taken)
            {
                thread.join();
            }
        }
    }

    [[nodiscard]] fs::path root() const { return dir / "library"; }

    [[nodiscard]] state::AppState library_state() const
    {
        state::AppState state = state::AppState::defaults(clock);
        state.active_library =
            state::ActiveLibrary{"lib", root().string(), (root() / "lib.mvlb").string(), "已打开", false};
        return state;
    }

    // Each call makes a new id, so two calls with the same path give two distinct records. Tests
    // use this to queue several tasks for one clip.
    static state::VideoItem video_at(fs::path const& path)
    {
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.file_name = path.filename().string();
        video.platform = "localImport";
        video.downloaded_video_path = path.string();
        return video;
    }

    // The lock result stays in scope until the save has returned. The state argument replaces what
    // was stored, so a caller that wants to keep earlier changes starts from saved_state().
    void save(state::AppState state)
    {
        auto locked = state_store::lock_and_load(backend, *store);
        ASSERT_TRUE(locked);
        ASSERT_TRUE(store->save_library_and_state(state));
    }

    // Returns a copy taken under the lock. It is a snapshot: later worker saves do not show in it,
    // so tests join the workers first and load again after each step.
    [[nodiscard]] state::AppState saved_state()
    {
        auto locked = state_store::lock_and_load(backend, *store);
        EXPECT_TRUE(locked);
        return locked ? locked->state : state::AppState{};
    }

    // A state with `video` and its queued transcription task; the task's id.
    uuid::Uuid queue(state::AppState& state, state::VideoItem const& video)
    {
        // The record is put in front without looking for one with the same id, so queueing a video
        // already in the state leaves two copies. The new task also lands at the front of the
        // history, which is why its id can be read from there.
        state.videos.insert(state.videos.begin(), video);
        auto queued = transcription::queue_transcription_task_for_video_with_policy(
            state, *state.active_library, video, true, clock);
        // Both layers matter: the call must not fail, and the bool it returns must be true.
        EXPECT_TRUE(queued && queued.value()) << (queued ? "" : queued.error().message);
        return state.download_task_history.front().id;
    }

    // Until this is called, host.resolve_model_files stays as the host was constructed, and the
    // test for a missing model relies on that. The locations are captured by value because the
    // resolver runs long after this function has returned.
    void install_model()
    {
        model = std::make_unique<test_support::TinySpeechModel>(dir / "data" / "models" / "SenseVoiceSmall");
        ASSERT_TRUE(model->ok());
        sensevoice::ModelLocations locations;
        locations.user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        locations.manifest = model->manifest();
        host.resolve_model_files = [locations] { return sensevoice::resolve_sensevoice_model_files(locations); };
    }

    // The reference points into the state passed in. With a temporary, as in
    // task_of(saved_state(), id), it is valid only to the end of that full expression, so callers
    // that keep something copy the field.
    static state::DownloadTaskSnapshot const& task_of(state::AppState const& state, uuid::Uuid const& id)
    {
        auto found = std::find_if(state.download_task_history.begin(),
                                  state.download_task_history.end(),
                                  [&](auto const& task) { return task.id == id; });
        EXPECT_NE(found, state.download_task_history.end());
        return *found;
    }

    static state::VideoItem const& video_of(state::AppState const& state, uuid::Uuid const& id)
    {
        auto found = std::find_if(state.videos.begin(), state.videos.end(), [&](auto const& v) { return v.id == id; });
        EXPECT_NE(found, state.videos.end());
        return *found;
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlives the
    // store, the host and the model that use paths inside it.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    // Tests claim and inspect tasks through this object's registries, while the drain works
    // through host.backend. Both have to reach the same registry for those checks to mean
    // anything.
    movuna_backend::MovunaBackend backend;
    std::unique_ptr<state_store::StateStore> store;
    transcription::RecognitionHost host;
    std::unique_ptr<test_support::TinySpeechModel> model;
    bool fail_state_writes = false;
    // state.json writes that still succeed before every later one fails; -1: no limit.
    std::atomic<int> writes_before_failure{-1};
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    // Guards stages while workers may still save. A test that has called join_workers() can read
    // the list without it, since joining orders the workers' writes before the read.
    std::mutex seen_mutex;
    std::vector<std::pair<std::string, double>> stages;
};

TEST_F(RecognitionTest, SpeechBecomesTxtAndSrtWithOneCuePerUtterance)
{
    install_model();
    fs::path const clip = root() / "a" / "clip.mp4";
    // The clip holds two utterances with a pause between them. The tiny model answers 好 for each,
    // whatever was spoken, so the expected text counts utterances rather than checking real
    // recognition.
    ASSERT_TRUE(test_support::make_speech_clip(clip, {"你好。", "今天天气很好。"}, 1.2));
    state::AppState state = library_state();
    state::VideoItem const video = video_at(clip);
    uuid::Uuid const task_id = queue(state, video);
    save(state);

    ASSERT_TRUE(transcription::drain_transcription_queue(host));
    // The drain only starts the work; its success says nothing about the transcription. Without
    // the join, the state read next could still show the task waiting or running.
    join_workers();

    auto const after = saved_state();
    auto const& task = task_of(after, task_id);
    EXPECT_EQ("completed", task.state_raw) << task.message.value_or("");
    EXPECT_EQ(std::optional<std::string>("本地 SenseVoice 转写完成"), task.message);
    EXPECT_EQ(std::optional<double>(1.0), task.progress);
    fs::path const txt = root() / "视频下载与文稿" / "clip.txt";
    fs::path const srt_file = root() / "视频下载与文稿" / "clip.srt";
    EXPECT_EQ("好\n好", read_file(txt));
    auto const parsed = srt::SrtDocument::parse(read_file(srt_file));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(2U, parsed->cues.size());
    EXPECT_EQ("好", parsed->cues[0].text);
    // The gap between the cues shows that their times come from the position of each utterance in
    // the clip and are not laid end to end.
    EXPECT_LT(parsed->cues[0].end_time, parsed->cues[1].start_time);

    auto const& record = video_of(after, video.id);
    EXPECT_EQ(std::optional<std::string>("completed"), record.transcription_status);
    EXPECT_EQ(std::optional<std::string>("speech"), record.transcript_source);
    EXPECT_EQ(std::optional<std::string>("好\n好"), record.transcript_text);
    EXPECT_EQ(std::optional<std::string>(txt.string()), record.transcript_path);
    EXPECT_EQ("markdownTripleV2", record.custom_field_values.at("__transcriptStorageSchema"));
    EXPECT_EQ(srt_file.string(), record.custom_field_values.at("__sensevoiceSrtPath"));
    EXPECT_EQ("sensevoice", record.custom_field_values.at("__transcriptEngine"));
    EXPECT_EQ("本机下载", record.custom_field_values.at("__sensevoice_model_source"));
    EXPECT_FALSE(record.custom_field_values.contains("__transcriptRichHTML"));
    EXPECT_EQ("本地 SenseVoice 转写完成", after.status_text);
    EXPECT_EQ("本地 SenseVoice 转写完成", after.settings.transcription_status);

    // The stages in order: extraction, recognition, writing, done.
    std::vector<std::pair<std::string, double>> milestones;
    for (auto const& stage : stages)
    {
        // How many intermediate progress values get saved depends on the recognition steps, so
        // they are dropped. Only the entry at 0.35, where recognition starts, is kept; the other
        // stages pass through whole.
        if (stage.first != "SenseVoiceSmall 转写中" || stage.second == 0.35)
        {
            milestones.push_back(stage);
        }
    }
    std::vector<std::pair<std::string, double>> const expected = {{"等待转写", 0.0},
                                                                  {"正在提取 16 kHz 单声道音频", 0.12},
                                                                  {"SenseVoiceSmall 转写中", 0.35},
                                                                  {"正在原子写入 TXT 与 SRT", 0.9},
                                                                  {"本地 SenseVoice 转写完成", 1.0}};
    EXPECT_EQ(expected, milestones);
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the WAV is removed";
    // The claim made by the drain has to be released when the worker ends, or the task would go on
    // using up a slot.
    EXPECT_TRUE(backend.registries->running_tasks().empty());
}

TEST_F(RecognitionTest, SilenceAndAMissingModelFailWithTheirSentences)
{
    fs::path const clip = root() / "a" / "quiet.mp4";
    ASSERT_TRUE(test_support::make_silent_clip(clip, 2.0));
    state::AppState state = library_state();
    state::VideoItem const video = video_at(clip);
    uuid::Uuid const first = queue(state, video);
    save(state);
    // No model is installed yet, so this run ends with the not-installed sentence. The drain
    // itself still succeeds: the failure belongs to the task and its video record.
    ASSERT_TRUE(transcription::drain_transcription_queue(host));
    join_workers();
    auto after = saved_state();
    EXPECT_EQ("failed", task_of(after, first).state_raw);
    EXPECT_EQ(std::optional<std::string>(std::string(sensevoice::NotInstalledText)), task_of(after, first).message);
    EXPECT_EQ(std::optional<std::string>("failed"), video_of(after, video.id).transcription_status);
    EXPECT_EQ("转写失败", after.status_text);

    install_model();
    state = saved_state();
    // Copied from the saved state, so the second request starts from the record the first run
    // marked as failed. This shows that a failed transcription can be queued again.
    state::VideoItem const again = video_of(state, video.id);
    uuid::Uuid const second = queue(state, again);
    state.videos.erase(state.videos.begin()); // queue() put a second copy in front
    save(state);
    ASSERT_TRUE(transcription::drain_transcription_queue(host));
    join_workers();
    after = saved_state();
    EXPECT_EQ(std::optional<std::string>("Silero VAD 未检测到有效语音"), task_of(after, second).message);
    EXPECT_FALSE(fs::exists(root() / "视频下载与文稿" / "quiet.txt"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(RecognitionTest, PauseBeforeTheCommitWritesNoFile)
{
    install_model();
    fs::path const clip = root() / "a" / "clip.mp4";
    ASSERT_TRUE(test_support::make_speech_clip(clip, {"你好。"}));
    state::AppState state = library_state();
    state::VideoItem const video = video_at(clip);
    uuid::Uuid const task_id = queue(state, video);
    save(state);
    // Paused by the user as recognition starts: the stop request is seen at the next check.
    state::request_download_stop(*backend.registries, task_id);
    {
        auto loaded = saved_state();
        for (auto& task : loaded.download_task_history)
        {
            task.state_raw = task.id == task_id ? "paused" : task.state_raw;
        }
        save(loaded);
    }
    // Called directly instead of through the drain, so it runs on the test thread and its error
    // can be examined. No join is needed before the files are checked.
    auto ran = transcription::run_local_transcription(
        host, transcription::LocalRun{task_id, video.id, clip.string(), state.settings, root().string(), std::nullopt});
    ASSERT_FALSE(ran);
    EXPECT_EQ("语音识别已取消", ran.error().message);
    EXPECT_FALSE(fs::exists(root() / "视频下载与文稿" / "clip.txt"));
    EXPECT_FALSE(fs::exists(root() / "视频下载与文稿" / "clip.srt"));
    EXPECT_EQ("paused", task_of(saved_state(), task_id).state_raw);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// A broken running-task lock cannot say which transcriptions run: the drain refuses before it writes a
// waiting text or claims a task.
TEST_F(RecognitionTest, DrainRefusesOnABrokenRunningTaskLock)
{
    fs::path const clip = root() / "a" / "clip.mp4";
    write_file(clip, "video bytes");
    state::AppState state = library_state();
    uuid::Uuid const id = queue(state, video_at(clip));
    save(state);
    auto const before = task_of(saved_state(), id).message;
    bool spawned = false;
    // The body is dropped and the call noted. Returning true would leave a claim in place if the
    // drain got this far.
    host.spawn = [&](std::function<void()>)
    {
        spawned = true;
        return true;
    };
    // Broken only after the task is queued and saved. The state store remains readable, which lets
    // the checks below compare the task with its message from before the drain.
    backend.registries->mark_broken(state::RegistryLock::Running);

    auto const drained = transcription::drain_transcription_queue(host);
    ASSERT_FALSE(drained);
    EXPECT_EQ("运行任务状态锁已损坏", drained.error().message);
    EXPECT_FALSE(spawned);
    EXPECT_EQ(before, task_of(saved_state(), id).message);
    EXPECT_EQ("queued", task_of(saved_state(), id).state_raw);
}

TEST_F(RecognitionTest, DrainFillsFreeSlotsNewestFirstAndNeverLoops)
{
    fs::path const clip = root() / "a" / "clip.mp4";
    write_file(clip, "video bytes");
    state::AppState state = library_state();
    state.settings.max_concurrent_jobs = 2;
    std::vector<uuid::Uuid> ids;
    for (int i = 0; i < 4; ++i)
    {
        state::VideoItem const video = video_at(clip);
        ids.push_back(queue(state, video)); // each new task goes to the front
    }
    save(state);
    // The claim lives only in the registry; the saved task still says queued. The drain therefore
    // has to count running tasks from the registry and must not start this one again.
    ASSERT_TRUE(state::try_mark_task_running(*backend.registries, ids[0])); // the oldest one runs

    // Spawned bodies are not run here: the claims stay.
    host.spawn = [&](std::function<void()>) { return true; };
    // Two slots with ids[0] running leave one free. The history runs from ids[3] to ids[0], newest
    // first, so ids[3] gets the slot while ids[1] and ids[2] wait.
    ASSERT_TRUE(transcription::drain_transcription_queue(host));
    auto running = backend.registries->running_tasks();
    EXPECT_EQ((std::set<uuid::Uuid>{ids[0], ids[3]}), running);

    // No free slot: nothing written.
    auto const before = fs::last_write_time(dir / "data" / "state.json");
    // Both slots are taken now, by ids[0] and the unreleased claim on ids[3]. The unchanged
    // modification time shows that the drain returned without saving.
    ASSERT_TRUE(transcription::drain_transcription_queue(host));
    EXPECT_EQ(before, fs::last_write_time(dir / "data" / "state.json"));
    EXPECT_EQ(running, backend.registries->running_tasks());

    // A thread that cannot start gives its claim back.
    state::finish_running_task(*backend.registries, ids[3]);
    // Releasing ids[3] opened one slot again. A refused spawn has to leave the task queued and
    // unclaimed, and the drain must still return: retrying at once would meet the same refusal
    // without end.
    host.spawn = [](std::function<void()>) { return false; };
    ASSERT_TRUE(transcription::drain_transcription_queue(host));
    EXPECT_EQ((std::set<uuid::Uuid>{ids[0]}), backend.registries->running_tasks());
    EXPECT_EQ("queued", task_of(saved_state(), ids[3]).state_raw);

    // Without an open library nothing starts.
    state = saved_state();
    state.active_library.reset();
    {
        // Uses save_state because there is no open library left to write along with it. The braces
        // let the lock result go out of scope before the drain is called.
        auto locked = state_store::lock_and_load(backend, *store);
        ASSERT_TRUE(store->save_state(state));
    }
    host.spawn = [](std::function<void()>)
    {
        ADD_FAILURE() << "started without a library";
        return true;
    };
    ASSERT_TRUE(transcription::drain_transcription_queue(host));
}

// A free slot and nothing queued: the drain still saves, so the library's last-good copy becomes what
// the file holds (a save that changes nothing writes no file but settles that copy).
TEST_F(RecognitionTest, ADrainWithAFreeSlotAndNothingQueuedStillSaves)
{
    save(library_state());
    save(saved_state()); // what a load fills in is settled
    save(saved_state());
    state::AppState changed = saved_state();
    changed.settings.max_concurrent_jobs = 3; // a real change: the last-good copy is the text before it
    save(changed);
    fs::path const file{saved_state().active_library->database_path}; // automatic naming may rename it
    fs::path const last_good = repository::fs_utils::last_good_sidecar_path(file);
    // Precondition for the final check: if the two texts were already equal here, the comparison
    // after the drain would pass even if the drain saved nothing.
    ASSERT_NE(read_file(file), read_file(last_good));
    host.spawn = [](std::function<void()>)
    {
        ADD_FAILURE() << "nothing is queued";
        return true;
    };
    ASSERT_TRUE(transcription::drain_transcription_queue(host));
    EXPECT_EQ(read_file(file), read_file(last_good));
}

TEST_F(RecognitionTest, TasksTheWorkerCannotRunAreFailedOrSkippedNotRestarted)
{
    fs::path const clip = root() / "a" / "clip.mp4";
    write_file(clip, "video bytes");
    state::AppState state = library_state();
    uuid::Uuid const no_video_id = queue(state, video_at(clip));
    // The task keeps its queued state but no longer names its video, so the drain still starts it
    // and the worker is the one to find the gap.
    state.download_task_history.front().custom_field_values.erase("__taskVideoId");
    save(state);

    int runs = 0;
    host.spawn = [&](std::function<void()> body)
    {
        ++runs;
        std::scoped_lock lock(threads_mutex);
        threads.emplace_back(std::move(body));
        return true;
    };
    ASSERT_TRUE(transcription::drain_transcription_queue(host));
    join_workers();
    // One start is enough: once saved as failed, the task is no longer queued, so nothing picks it
    // up again before the join ends.
    EXPECT_EQ(1, runs);
    auto const after = saved_state();
    EXPECT_EQ("failed", task_of(after, no_video_id).state_raw);
    EXPECT_EQ(std::optional<std::string>("转写任务缺少视频 ID"), task_of(after, no_video_id).message);

    // The failure cannot be saved either (the drain's own save is the last that works): the task
    // stays queued, and the drains of this launch leave it alone.
    state = saved_state();
    uuid::Uuid const no_path = queue(state, video_at(clip));
    state.download_task_history.front().downloaded_video_path.reset();
    save(state);
    runs = 0;
    // Set after save(), which would otherwise use up the one permitted write. The drain's save
    // takes the count from 1 to 0, and the worker's attempt to store the failure is then refused.
    writes_before_failure = 1;
    ASSERT_TRUE(transcription::drain_transcription_queue(host));
    join_workers();
    // Lifted only after the join, so the worker cannot slip its failure into state.json. From here
    // on saves work again, and the next drain could start the task if nothing held it back.
    writes_before_failure = -1;
    EXPECT_EQ(1, runs);
    ASSERT_TRUE(transcription::drain_transcription_queue(host));
    join_workers();
    // The saved state still says queued and a slot is free, so the saved data alone would allow a
    // restart. The count staying at 1 shows that the refusal is remembered in memory.
    EXPECT_EQ(1, runs);
    EXPECT_EQ("queued", task_of(saved_state(), no_path).state_raw);
}

TEST_F(RecognitionTest, FileRewrittenAfterTheRequestFailsTheTask)
{
    fs::path const clip = root() / "a" / "clip.mp4";
    write_file(clip, "video bytes");
    state::AppState state = library_state();
    state::VideoItem const video = video_at(clip);
    uuid::Uuid const task_id = queue(state, video);
    save(state);
    // The content grows from 11 to 18 bytes, so the file differs in size too and the test does not
    // hang on the resolution of modification times.
    write_file(clip, "longer video bytes");

    // The worker returns success although the task fails: the changed file is an outcome it
    // recorded in the task, not an error of the worker itself. It runs on the test thread, so no
    // join follows.
    ASSERT_TRUE(transcription::run_transcription_worker(host, task_id));
    auto const after = saved_state();
    EXPECT_EQ("failed", task_of(after, task_id).state_raw);
    EXPECT_EQ(std::optional<std::string>(std::string(transcription::FileChangedText)), task_of(after, task_id).message);
    EXPECT_EQ(std::optional<std::string>("failed"), video_of(after, video.id).transcription_status);
    EXPECT_EQ("转写失败", after.status_text);
}

TEST(RecognitionProgress, WritesOnlySteps)
{
    std::vector<double> written;
    transcription::RecognitionProgress progress(
        [&](double p) -> Result<void>
        {
            written.push_back(p);
            return {};
        });
    // Fractions are mapped to 0.35 + 0.55 * fraction, the recognition share of the task's
    // progress. 0.0, 0.02 and 0.05 give 0.35, 0.361 and 0.3775, too close to the start to be
    // written; 0.1 gives 0.405 and is written; 0.12 gives 0.416 and is skipped; 1.0 gives 0.9.
    for (double fraction : {0.0, 0.02, 0.05, 0.1, 0.12, 1.0})
    {
        progress.report(fraction);
    }
    // Reports return before their writes are done, so finish() has to come before the vector is
    // read; it is filled without a lock here.
    progress.finish();
    ASSERT_EQ(2U, written.size());
    EXPECT_NEAR(0.405, written[0], 1e-12);
    EXPECT_NEAR(0.9, written[1], 1e-12);
    EXPECT_FALSE(progress.take_error());

    transcription::RecognitionProgress failing([](double) -> Result<void> { return make_error(ErrorKind::Io, "保存失败"); });
    EXPECT_FALSE(failing.failed());
    failing.report(1.0);
    failing.finish();
    // A failed write does not surface from report() or finish(). It is kept until failed() or
    // take_error() asks for it.
    EXPECT_TRUE(failing.failed());
    auto const error = failing.take_error();
    ASSERT_TRUE(error);
    EXPECT_EQ("保存失败", error->message);
}

// A write waits for the disk (and the state lock); recognition must not wait with it, and the values
// still reach the task in the order they were reported, the last one before the error is read.
TEST(RecognitionProgress, RecognitionGoesOnWhileAWriteWaits)
{
    std::promise<void> release;
    // Each write waits on this one future. Setting the value once lets the held write go and the
    // later ones pass without waiting.
    std::shared_future<void> const released = release.get_future().share();
    std::mutex guard;
    std::vector<double> written;
    // Declared after the future, the mutex and the vector, so it is destroyed before them and its
    // callback does not outlive what it captures by reference.
    transcription::RecognitionProgress progress(
        [&](double p) -> Result<void>
        {
            // Bounded, so that a report that waited for its write fails the test instead of hanging it.
            (void)released.wait_for(std::chrono::seconds(10));
            std::scoped_lock lock(guard);
            written.push_back(p);
            // Only the last value, 0.9, is above this limit. The error therefore arises in the
            // final write, and take_error() can return it only if it waited for the whole queue.
            if (p > 0.85)
            {
                return make_error(ErrorKind::Io, "保存失败");
            }
            return {};
        });
    for (double fraction : {0.1, 0.2, 0.3, 1.0})
    {
        progress.report(fraction);
    }
    // Every report returned although the first write is still held.
    {
        std::scoped_lock lock(guard);
        EXPECT_TRUE(written.empty());
    }
    // Still false because no write has finished; a failure is known only once its write has run.
    EXPECT_FALSE(progress.failed());
    release.set_value();
    auto const error = progress.take_error(); // waits for the four writes
    ASSERT_TRUE(error);
    EXPECT_EQ("保存失败", error->message);
    std::scoped_lock lock(guard);
    // The value is stored before the callback returns its error, so the failing write is counted
    // as well. Four entries for four reports show that waiting values are not merged into the
    // newest one.
    ASSERT_EQ(4U, written.size());
    EXPECT_NEAR(0.405, written[0], 1e-12);
    EXPECT_NEAR(0.46, written[1], 1e-12);
    EXPECT_NEAR(0.515, written[2], 1e-12);
    EXPECT_NEAR(0.9, written[3], 1e-12);
}

TEST(SenseVoiceMetadata, ValuesAndShortestDecimals)
{
    sensevoice::SenseVoiceTranscriptionResult result;
    result.media_duration_seconds = 2.5;
    result.peak_memory_bytes = 1234;
    result.model_source = "本机下载";
    // The empty last field is the durations; it has to appear as null in the JSON and not be left
    // out.
    result.segments.push_back({0.5, 1.0, "好", {"好"}, std::vector<float>{0.0F}, std::nullopt});
    // An elapsed time of 0 is raised to 0.001 seconds, which keeps the division defined: 2.5 /
    // 0.001 gives the multiple 2500.
    auto values = transcription::sensevoice_metadata_values(result, 0.0);
    ASSERT_TRUE(values);
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"__transcriptEngine", "sensevoice"},
                  {"__sensevoice_elapsed_seconds", "0.001"},
                  {"__sensevoice_media_duration_seconds", "2.5"},
                  {"__sensevoice_realtime_multiple", "2500"},
                  {"__sensevoice_peak_memory_bytes", "1234"},
                  {"__sensevoice_model_source", "本机下载"},
                  {"__sensevoice_segments",
                   R"([{"start":0.5,"end":1.0,"text":"好","tokens":["好"],"timestamps":[0.0],"durations":null}])"},
              }),
              values.value());
    // Whole numbers lose their fraction here, unlike in the segments JSON above, where 1.0 keeps
    // it. The two forms are not interchangeable.
    EXPECT_EQ("3", transcription::shortest_decimal(3.0));
    EXPECT_EQ("0.1", transcription::shortest_decimal(0.1));
}

class CommitTest : public RecognitionTest
{
  protected:
    // Builds the result a finished recognition would hand over. The paths are the names asked for;
    // the commit may choose others. The text file is filled from transcript_text and not from the
    // cues, so a test can change the text alone.
    transcription::LocalResult result_for(fs::path const& txt, fs::path const& srt_file)
    {
        transcription::LocalResult out;
        out.txt_path = txt;
        out.srt_path = srt_file;
        out.document = srt::SrtDocument{{{"新", 0.0, 1.0}}};
        out.result.transcript_text = "新";
        out.metadata = {{"__transcriptEngine", "sensevoice"}};
        return out;
    }
};

TEST_F(CommitTest, RevalidatesUnderTheLock)
{
    fs::path const clip = root() / "a" / "clip.mp4";
    write_file(clip, "v");
    fs::path const txt = root() / "视频下载与文稿" / "clip.txt";
    fs::path const srt_file = root() / "视频下载与文稿" / "clip.srt";
    // One reason to refuse a commit. change receives the state, the task id and the video id after
    // queueing, so the saved state has moved on while the commit's arguments still describe the
    // old situation. An empty library_root stands for the fixture's own root.
    struct Row
    {
        char const* name;
        std::function<void(state::AppState&, uuid::Uuid const&, uuid::Uuid const&)> change;
        std::string library_root;
        std::string error;
    };
    std::vector<Row> const rows = {
        {"library switched", [](auto&, auto const&, auto const&) {}, "/elsewhere", "当前视频库已切换，未提交旧视频库的转写结果"},
        {"read only", [](state::AppState& s, auto const&, auto const&) { s.active_library->read_only = true; }, "",
         "当前视频库为只读模式，未提交转写结果"},
        {"record gone", [](state::AppState& s, auto const&, auto const&) { s.videos.clear(); }, "",
         "要提交转写结果的视频记录已不存在"},
        {"task gone", [](state::AppState& s, auto const&, auto const&) { s.download_task_history.clear(); }, "",
         "要提交转写结果的任务已不存在"},
        {"cancelled",
         [](state::AppState& s, auto const&, auto const&) { s.download_task_history.front().state_raw = "cancelled"; },
         "", "语音识别已取消"},
        {"other video",
         [](state::AppState& s, auto const&, auto const&)
         { s.download_task_history.front().custom_field_values["__taskVideoId"] = uuid::to_string(uuid::new_v4()); },
         "", "转写任务与视频记录身份不匹配"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh state with new ids, so a record or task removed by one row
        // does not affect the next.
        state::AppState state = library_state();
        state::VideoItem const video = video_at(clip);
        uuid::Uuid const task_id = queue(state, video);
        row.change(state, task_id, video.id);
        save(state);
        auto committed = transcription::persist_sensevoice_result(
            host, task_id, video.id, row.library_root.empty() ? root().string() : row.library_root, result_for(txt, srt_file));
        ASSERT_FALSE(committed);
        EXPECT_EQ(row.error, committed.error().message);
        // Neither file may appear, because these checks have to come before the first write;
        // otherwise a refused commit would leave a transcript that no record points to.
        EXPECT_FALSE(fs::exists(txt));
        EXPECT_FALSE(fs::exists(srt_file));
    }
}

TEST_F(CommitTest, FailedSaveRestoresFilesAndState)
{
    fs::path const clip = root() / "a" / "clip.mp4";
    write_file(clip, "v");
    fs::path const txt = root() / "视频下载与文稿" / "clip.txt";
    fs::path const srt_file = root() / "视频下载与文稿" / "clip.srt";
    // Existing files make the rollback visible: it has to bring back the old contents, and
    // deleting the new files would not be enough.
    write_file(txt, "旧文稿");
    write_file(srt_file, "旧字幕");
    state::AppState state = library_state();
    state::VideoItem const video = video_at(clip);
    uuid::Uuid const task_id = queue(state, video);
    save(state);
    fail_state_writes = true;
    auto committed =
        transcription::persist_sensevoice_result(host, task_id, video.id, root().string(), result_for(txt, srt_file));
    // Switched back before any check, since an ASSERT can leave the test and the reload below goes
    // through the same store.
    fail_state_writes = false;
    ASSERT_FALSE(committed);
    EXPECT_TRUE(committed.error().message.starts_with("SenseVoice 结果提交失败，已执行回滚："))
        << committed.error().message;
    // The message keeps the cause of the failed write behind the rollback prefix, so the user
    // still learns that the disk was full.
    EXPECT_NE(std::string::npos, committed.error().message.find("磁盘已满")) << committed.error().message;
    EXPECT_EQ("旧文稿", read_file(txt));
    EXPECT_EQ("旧字幕", read_file(srt_file));
    auto const after = saved_state();
    EXPECT_EQ("queued", task_of(after, task_id).state_raw);
    // Collects names starting with a dot, the form a leftover temporary or backup file would take
    // beside the transcripts. None may remain after the rollback.
    std::vector<std::string> hidden;
    for (auto const& entry : fs::directory_iterator(txt.parent_path()))
    {
        if (entry.path().filename().string().front() == '.')
        {
            hidden.push_back(entry.path().filename().string());
        }
    }
    EXPECT_TRUE(hidden.empty());
}

TEST_F(CommitTest, SameStemInAnotherFolderGetsItsOwnFiles)
{
    fs::create_directories(root() / "b");
    write_file(root() / "a" / "clip.mp4", "a");
    write_file(root() / "b" / "clip.mp4", "b");
    fs::path const folder = root() / "视频下载与文稿";
    state::AppState state = library_state();
    state::VideoItem const first = video_at(root() / "a" / "clip.mp4");
    state::VideoItem const second = video_at(root() / "b" / "clip.mp4");
    uuid::Uuid const first_task = queue(state, first);
    uuid::Uuid const second_task = queue(state, second);
    save(state);
    ASSERT_TRUE(transcription::persist_sensevoice_result(
        host, first_task, first.id, root().string(), result_for(folder / "clip.txt", folder / "clip.srt")));
    // Asks for the same names as the first result. clip.txt already belongs to the first record,
    // so the commit moves to the suffix -1 for the text and the subtitles together, keeping the
    // pair recognisable.
    auto second_result = result_for(folder / "clip.txt", folder / "clip.srt");
    second_result.result.transcript_text = "第二";
    ASSERT_TRUE(transcription::persist_sensevoice_result(host, second_task, second.id, root().string(), second_result));
    EXPECT_EQ("新", read_file(folder / "clip.txt"));
    EXPECT_EQ("第二", read_file(folder / "clip-1.txt"));
    EXPECT_TRUE(fs::exists(folder / "clip-1.srt"));
    auto const after = saved_state();
    // The record must hold the path that was written, not the one requested, or the second video
    // would open the first one's text.
    EXPECT_EQ(std::optional<std::string>((folder / "clip-1.txt").string()), video_of(after, second.id).transcript_path);
    EXPECT_EQ((folder / "clip-1.srt").string(), video_of(after, second.id).custom_field_values.at("__sensevoiceSrtPath"));
    // The first record's own run again keeps its own name.
    ASSERT_TRUE(transcription::persist_sensevoice_result(
        host, first_task, first.id, root().string(), result_for(folder / "clip.txt", folder / "clip.srt")));
    // By now clip.txt and clip-1.txt both exist. A choice based only on free names would go on to
    // clip-2, so its absence shows that a record's own files do not count as taken.
    EXPECT_FALSE(fs::exists(folder / "clip-2.txt"));
}

} // namespace
