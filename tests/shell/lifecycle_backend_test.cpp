/*
 * Tests how the back end behind start-up, tray and exit moves download tasks between states and
 * what it saves. The first tests call the recovery function on an in-memory AppState; the fixture
 * tests save a state to state.json, call the back end and read the file again. Test and back end
 * share the state lock, the task registries and the store, so a test can break or hold the lock
 * and see stop requests from outside. In the exit and tray-pause tests the order counts: a worker
 * is asked to stop before its process is signalled.
 */
#include "shell/lifecycle_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "downloader/staging.hpp"
#include "platform/headless/headless_platform.hpp"
#include "repository/fs_utils.hpp"
#include "support/fake_processes.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using lifecycle_backend::InterruptedTaskCounts;
using state::DownloadTaskSnapshot;

// Builds a task whose speed, progress and failure time are all set, so that a rule which clears or
// rewrites one of them shows up. Without a kind or source mode the custom field is left out
// altogether, and the recovery then treats the task as a plain download.
DownloadTaskSnapshot task(std::string state_raw,
                          std::optional<std::string> kind = std::nullopt,
                          std::optional<std::string> source_mode = std::nullopt)
{
    static test_support::FixedClock const clock;
    DownloadTaskSnapshot out = state::new_download_task(clock);
    out.state_raw = std::move(state_raw);
    out.speed_bytes_per_second = 1024.0;
    out.progress = 0.5;
    // Older than the clocks the tests use, so an untouched failure time can be told from one
    // written by the recovery.
    out.failed_at = std::string("1600000000");
    if (kind)
    {
        out.custom_field_values["__taskKind"] = *kind;
    }
    if (source_mode)
    {
        out.custom_field_values["__sourceMode"] = *source_mode;
    }
    return out;
}

// One task through the start-up recovery: its new state, message, progress and failedAt.
TEST(LifecycleBackendRecovery, RestsEachInterruptedTaskByTheFirstMatchingRule)
{
    // The clock stands still, so a failure time written by the recovery must equal the string in
    // now exactly.
    test_support::FixedClock clock(1'700'000'123);
    struct Row
    {
        std::string name;
        DownloadTaskSnapshot before;
        std::string state_raw;
        std::optional<std::string> message;
        std::optional<double> progress;
        std::optional<std::string> failed_at;
        // In the order of the summary: downloads paused, recognitions that can be retried,
        // captures that have expired.
        InterruptedTaskCounts counts;
    };
    std::string const now = "1700000123";
    std::string const old = "1600000000";
    // The capture rule comes before the others. A downloading transcription with source mode
    // browserCapture is counted as {0, 0, 1}, not as a recognition, and a capture fails even when
    // it was paused, while a paused plain download stays as it is. State names are compared with
    // their case, so "Queued" matches no rule and passes through unchanged.
    std::vector<Row> const rows{
        {"downloading download",
         task("downloading"),
         "paused",
         "上次运行被系统中断，已恢复为暂停，可点击开始任务继续",
         0.5,
         old,
         {1, 0, 0}},
        {"queued download",
         task("queued", "download"),
         "paused",
         "上次运行被系统中断，已恢复为暂停，可点击开始任务继续",
         0.5,
         old,
         {1, 0, 0}},
        {"downloading thumbnail",
         task("downloading", "thumbnail"),
         "paused",
         "上次运行被系统中断，已恢复为暂停，可点击开始任务继续",
         0.5,
         old,
         {1, 0, 0}},
        {"queued metadata",
         task("queued", "metadata"),
         "failed",
         "上次运行中断，请重新识别",
         0.5,
         now,
         {0, 1, 0}},
        {"queued ocr", task("queued", "ocr"), "failed", "上次运行中断，请重新识别", 0.5, now, {0, 1, 0}},
        {"paused capture",
         task("paused", std::nullopt, "browserCapture"),
         "failed",
         "上次运行中断，浏览器临时凭据已失效，请重新播放页面并再次捕获",
         0.0,
         now,
         {0, 0, 1}},
        {"downloading transcription capture",
         task("downloading", "transcription", "browserCapture"),
         "failed",
         "上次运行中断，浏览器临时凭据已失效，请重新播放页面并再次捕获",
         0.0,
         now,
         {0, 0, 1}},
        {"paused download", task("paused"), "paused", std::nullopt, 0.5, old, {0, 0, 0}},
        {"Queued in capitals", task("Queued"), "Queued", std::nullopt, 0.5, old, {0, 0, 0}},
        {"completed", task("completed"), "completed", std::nullopt, 0.5, old, {0, 0, 0}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A fresh state per row keeps the counts, the log and the status text those of one task.
        state::AppState state = state::AppState::defaults(clock);
        state.download_task_history.push_back(row.before);
        auto const counts = lifecycle_backend::recover_interrupted_tasks_on_startup(state, clock);
        EXPECT_EQ(row.counts, counts);
        auto const& after = state.download_task_history.at(0);
        EXPECT_EQ(row.state_raw, after.state_raw);
        EXPECT_EQ(row.message, after.message);
        EXPECT_EQ(row.progress, after.progress);
        EXPECT_EQ(row.failed_at, after.failed_at);
        // A task that was put to rest loses its speed, adds one log line and replaces the status
        // text. With counts of {0, 0, 0} the speed stays 1024, the log stays empty and the default
        // status text remains.
        bool const changed = counts.total() > 0;
        EXPECT_EQ(changed ? std::nullopt : std::optional<double>(1024.0), after.speed_bytes_per_second);
        EXPECT_EQ(changed ? 1U : 0U, state.runtime_logs.size());
        EXPECT_EQ(changed ? "已恢复上次中断任务：" + lifecycle_backend::rest_summary(counts)
                          : std::string(state::DefaultStatusText),
                  state.status_text);
    }
}

TEST(LifecycleBackendRecovery, SummaryListsCapturesOnlyWhenThereAreAny)
{
    // The first two counts are written even when they are zero; the capture part appears only for
    // a count above zero.
    EXPECT_EQ("下载暂停 0 个，识别可重试 0 个，临时捕获失效 2 个",
              lifecycle_backend::rest_summary({0, 0, 2}));
    EXPECT_EQ("下载暂停 1 个，识别可重试 0 个", lifecycle_backend::rest_summary({1, 0, 0}));
}

TEST(LifecycleBackendRecovery, MarksTheVideosOfRecognitionTasksWithValidIds)
{
    test_support::FixedClock clock;
    state::AppState state = state::AppState::defaults(clock);
    state::VideoItem video;
    // The three tasks below spell their video id differently: in braces with capitals, without
    // hyphens, and as text that is no UUID. The first two must parse to this same id, so a
    // comparison of the raw strings would miss the video.
    video.id = uuid::parse("0f8e6c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b").value();
    state.videos.push_back(video);
    auto transcription = task("queued", "transcription");
    transcription.custom_field_values["__taskVideoId"] = "{0F8E6C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B}";
    auto ocr = task("downloading", "ocr");
    ocr.custom_field_values["__taskVideoId"] = "0f8e6c1a2b3d4e5f8a9b0c1d2e3f4a5b";
    auto broken = task("queued", "transcription");
    broken.custom_field_values["__taskVideoId"] = "not-a-uuid";
    // The unreadable id comes first, so the test also shows that it does not keep the later tasks
    // from marking their video. All three still count as recognitions to retry, hence {0, 3, 0}.
    state.download_task_history = {broken, transcription, ocr};
    auto const counts = lifecycle_backend::recover_interrupted_tasks_on_startup(state, clock);
    EXPECT_EQ((InterruptedTaskCounts{0, 3, 0}), counts);
    EXPECT_EQ("failed", state.download_task_history[0].state_raw); // failed, but no video to mark
    // The two kinds write separate fields of the same video: the transcription task sets
    // transcription_status and the ocr task sets ocr_status.
    EXPECT_EQ(std::optional<std::string>("failed"), state.videos[0].transcription_status);
    EXPECT_EQ(std::optional<std::string>("failed"), state.videos[0].ocr_status);
}

// The back end over a real state store in a temporary user-data root, with a process table that
// records stops and what had been asked to stop when the first signal went out.
class LifecycleBackendTest : public ::testing::Test
{
  protected:
    // Wires the real store and back end to the fixture's members. The members are already
    // constructed when this body runs, so the callbacks may capture this.
    LifecycleBackendTest()
    {
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path(); };
        // Counts every save that goes through the store, those of the save() helper included. A
        // test that prepares a state first has to compare with an earlier value of the counter.
        services.after_save = [this](state::AppState const&) { ++saves; };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
        // A clone works on the same lock and payloads as holder, so what a test does through
        // holder is seen by the back end.
        backend =
            std::make_unique<lifecycle_backend::LifecycleBackend>(holder.clone(), *store, registries, clock);
        // Answers that the process is gone, so stopping a group ends with its TERM signal, as the
        // signal lists in the tests show.
        processes.gone = [this](std::uint32_t, bool)
        {
            // Only the first call is recorded. Later calls would find more stop requests in place
            // and could hide that one of them came too late. The optional is filled before the
            // loop, so an empty watched list still leaves an empty vector instead of nullopt.
            if (!asked_at_first_stop)
            {
                asked_at_first_stop.emplace();
                for (auto const& id : watched)
                {
                    asked_at_first_stop->push_back(state::download_stop_requested(registries, id));
                }
            }
            return true;
        };
    }

    // Writes the starting state as if an earlier run had left it, under the state lock. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    void save(state::AppState const& state)
    {
        auto guard = holder.lock_state();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(store->save_state(state));
    }

    // Reads the file afresh, so the tests check what reached the disk and not what the back end
    // holds in memory. A function that returns a value cannot use ASSERT, so a failed read is
    // reported and a default state is returned.
    [[nodiscard]] state::AppState saved_state() const
    {
        auto read = state_store::read_state_file(dir / "state.json");
        EXPECT_TRUE(read) << (read ? "" : read.error().message);
        return read ? read.value() : state::AppState{};
    }

    // An open, writable library whose folder and file exist.
    [[nodiscard]] state::AppState with_library()
    {
        // The files are made here, but the state is only returned: the library counts for the back
        // end once the test passes the state to save().
        fs::create_directories(dir / "library");
        test_support::write_file(dir / "library" / "lib.mvlb", "{}");
        state::AppState state = state::AppState::defaults(clock);
        state.active_library = state::ActiveLibrary{
            "lib", (dir / "library").string(), (dir / "library" / "lib.mvlb").string(), "已打开", false};
        return state;
    }

    // The order of these members matters. The registries are built on processes, and the back end
    // refers to the store, the registries and the clock, so it is declared after them and
    // destroyed before them.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'500};
    test_support::FakeProcesses processes;
    state::TaskRegistries registries{processes};
    movuna_backend::MovunaBackend holder;
    std::unique_ptr<state_store::StateStore> store;
    std::unique_ptr<lifecycle_backend::LifecycleBackend> backend;
    int saves = 0;
    // Ids whose stop request is looked up at the first process stop. Fill it before the call under
    // test, or the record stays empty.
    std::vector<uuid::Uuid> watched;
    // Holds one answer per watched id, in the same order; nullopt means that no process was
    // stopped at all.
    std::optional<std::vector<bool>> asked_at_first_stop;
};

// No state file is written beforehand, so the file read at the end can only come from the restore
// itself.
TEST_F(LifecycleBackendTest, RestoreSavesOnceEvenWithNothingToRecover)
{
    auto restored = backend->restore_interrupted_tasks_on_startup();
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(0U, restored.value());
    EXPECT_EQ(1, saves);
    EXPECT_EQ(std::string(state::DefaultStatusText), saved_state().status_text);
}

// The start takes the thumbnail a killed download had moved next to the videos; one of a task that
// runs already (started before the restore came round) stays.
TEST_F(LifecycleBackendTest, RestoreRemovesTheThumbnailsOfKilledDownloads)
{
    save(with_library());
    auto const downloads = dir / "library" / "视频下载与文稿";
    fs::create_directories(downloads);
    auto const running = uuid::new_v4();
    // Being marked as running is the only difference between the two thumbnails below: the id of
    // the other one is in no registry, so its file counts as left behind.
    ASSERT_TRUE(state::try_mark_task_running(registries, running));
    auto const left = downloader::staging::held_thumbnail_path(downloads, uuid::new_v4(), ".jpg");
    auto const live = downloader::staging::held_thumbnail_path(downloads, running, ".jpg");
    test_support::write_file(left, "picture");
    test_support::write_file(live, "picture");

    auto restored = backend->restore_interrupted_tasks_on_startup();
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(live));
    // Takes the mark back, so the registry does not end the test with a task that still counts as
    // running.
    state::finish_running_task(registries, running);
}

TEST_F(LifecycleBackendTest, RestoreWritesTheRestedTasksAndTheSummary)
{
    state::AppState state = state::AppState::defaults(clock);
    state.download_task_history = {task("downloading"), task("queued", "metadata"), task("completed")};
    save(state);
    auto restored = backend->restore_interrupted_tasks_on_startup();
    ASSERT_TRUE(restored) << restored.error().message;
    // One download paused and one metadata task failed make 2; the completed task is neither
    // counted nor changed.
    EXPECT_EQ(2U, restored.value());
    auto const after = saved_state();
    EXPECT_EQ("已恢复上次中断任务：下载暂停 1 个，识别可重试 1 个", after.status_text);
    ASSERT_EQ(3U, after.download_task_history.size());
    EXPECT_EQ("paused", after.download_task_history[0].state_raw);
    EXPECT_EQ("failed", after.download_task_history[1].state_raw);
    EXPECT_EQ("completed", after.download_task_history[2].state_raw);
}

TEST_F(LifecycleBackendTest, BrokenStateLockFailsRestoreAndExitWithTheirSentences)
{
    {
        // The inner block releases the guard before the back end is called, since its methods take
        // the same lock. The broken mark outlives the guard, and each of the three entry points
        // reports it in its own words.
        auto guard = holder.lock_state();
        ASSERT_TRUE(guard);
        guard.value().mark_broken();
    }
    auto restored = backend->restore_interrupted_tasks_on_startup();
    ASSERT_FALSE(restored);
    EXPECT_EQ("启动恢复状态锁已损坏", restored.error().message);
    auto prepared = backend->prepare_for_safe_exit(false);
    ASSERT_FALSE(prepared);
    EXPECT_EQ("安全退出状态锁已损坏", prepared.error().message);
    auto started = backend->start_tasks_from_tray();
    ASSERT_FALSE(started);
    EXPECT_EQ("任务状态锁已损坏", started.error().message);
}

TEST_F(LifecycleBackendTest, TrayStartResumesPausedTasksAndWithdrawsTheirStopRequests)
{
    state::AppState state = with_library();
    auto paused = task("paused");
    auto transcription = task("paused", "transcription");
    auto metadata = task("paused", "metadata");
    auto capture = task("paused", std::nullopt, "browserCapture");
    // Of the four paused tasks only the download and the transcription may resume. Metadata and
    // the browser capture stay paused, and the task that is queued already is not part of the
    // count, so the message says 2.
    state.download_task_history = {paused, metadata, transcription, capture, task("queued")};
    save(state);
    // A stop request left over from the pause would tell a resumed worker to stop again, so each
    // task starts with one and the resume has to withdraw it.
    for (auto const& t : state.download_task_history)
    {
        state::request_download_stop(registries, t.id);
    }
    auto started = backend->start_tasks_from_tray();
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ("已从系统托盘继续 2 个暂停任务", started.value());
    auto const after = saved_state();
    EXPECT_EQ("已从系统托盘继续 2 个暂停任务", after.status_text);
    std::vector<std::string> states;
    for (auto const& t : after.download_task_history)
    {
        states.push_back(t.state_raw);
    }
    EXPECT_EQ((std::vector<std::string>{"queued", "paused", "queued", "paused", "queued"}), states);
    EXPECT_EQ(std::optional<std::string>("已从系统托盘继续，等待处理"),
              after.download_task_history[0].message);
    // The old failure time is cleared, but the progress of 0.5 is kept.
    EXPECT_EQ(std::nullopt, after.download_task_history[0].failed_at);
    EXPECT_EQ(std::optional<double>(0.5), after.download_task_history[0].progress);
    // Only the resumed tasks lose their stop request.
    EXPECT_FALSE(state::download_stop_requested(registries, paused.id));
    EXPECT_FALSE(state::download_stop_requested(registries, transcription.id));
    EXPECT_TRUE(state::download_stop_requested(registries, metadata.id));
    EXPECT_TRUE(state::download_stop_requested(registries, capture.id));

    // Nothing that may resume is paused any more, so the second start reports waiting tasks
    // instead: the two resumed ones and the one queued from the beginning, 3 in all.
    auto again = backend->start_tasks_from_tray();
    ASSERT_TRUE(again);
    EXPECT_EQ("已从系统托盘触发 3 个等待任务", again.value());
}

TEST_F(LifecycleBackendTest, TrayStartNeedsAnEditableLibraryAndRefusesDuringExit)
{
    auto refused = backend->start_tasks_from_tray();
    ASSERT_FALSE(refused);
    EXPECT_EQ("开始任务不可用：请先创建或打开一个视频库。", refused.error().message);
    save(with_library());
    auto nothing = backend->start_tasks_from_tray();
    ASSERT_TRUE(nothing);
    EXPECT_EQ("当前没有可开始或继续的任务", nothing.value());
    // False is the answer of the first call even though it sets the flag, as the next line shows,
    // so it must not be read as a failure. The library is still open here, which leaves the exit
    // as the reason for the refusal that follows.
    EXPECT_FALSE(backend->mark_exit_requested());
    EXPECT_TRUE(registries.exit_requested());
    auto exiting = backend->start_tasks_from_tray();
    ASSERT_FALSE(exiting);
    EXPECT_EQ("Movuna 正在安全退出，已停止接收新任务", exiting.error().message);
}

TEST_F(LifecycleBackendTest, TrayPauseAsksTheWorkerToStopBeforeStoppingItsProcess)
{
    state::AppState state = state::AppState::defaults(clock);
    auto capture = task("downloading", std::nullopt, "browserCapture");
    auto queued = task("queued");
    auto downloading = task("downloading");
    // The message pads the number to three digits, so 7 appears as #007.
    downloading.sequence_number = 7;
    // The order in the list is not the order of choice. The running download is paused first
    // although it stands last, then the queued one. The capture is passed over even while
    // downloading, which is why the third call finds nothing to pause.
    state.download_task_history = {capture, queued, downloading};
    save(state);
    state::set_task_process(registries, downloading.id, 4242);
    processes.groups[4242] = 4242;
    watched = {downloading.id};

    auto paused = backend->pause_current_task_from_tray();
    ASSERT_TRUE(paused) << paused.error().message;
    EXPECT_EQ("已从系统托盘暂停任务 #007", paused.value());
    // The one watched task had its stop request when its process was stopped. In the other order
    // the worker could see its process end without knowing that a pause was meant.
    EXPECT_EQ(std::optional<std::vector<bool>>(std::vector<bool>{true}), asked_at_first_stop);
    EXPECT_EQ((std::vector<std::string>{"TERM group 4242"}), processes.signals);
    auto const after = saved_state();
    EXPECT_EQ("paused", after.download_task_history[2].state_raw);
    EXPECT_EQ(std::optional<std::string>("已从系统托盘暂停，可点击开始任务继续"),
              after.download_task_history[2].message);

    // Next the queued one, whose stop is only requested: it has no process yet.
    auto second = backend->pause_current_task_from_tray();
    ASSERT_TRUE(second);
    EXPECT_TRUE(state::download_stop_requested(registries, queued.id));
    EXPECT_EQ(1U, processes.signals.size());
    auto none = backend->pause_current_task_from_tray();
    ASSERT_FALSE(none);
    EXPECT_EQ("当前没有可暂停的任务", none.error().message);
}

// A quit while work runs: every interrupted task and every registered process is asked to stop before
// the first process is stopped, the tasks rest with the quit's texts, and the summary is saved.
TEST_F(LifecycleBackendTest, SafeExitAsksEveryWorkerToStopThenStopsAndSaves)
{
    state::AppState state = state::AppState::defaults(clock);
    auto downloading = task("downloading");
    auto queued = task("queued");
    auto transcription = task("queued", "transcription");
    auto capture = task("paused", std::nullopt, "browserCapture");
    auto done = task("completed");
    state.download_task_history = {downloading, queued, transcription, capture, done};
    save(state);
    state::set_task_process(registries, downloading.id, 100);
    // The exit has to go by the process registry as well as by the task states, or this process
    // would outlive the application.
    state::set_task_process(registries, done.id, 200); // a process left registered to a finished task
    processes.groups = {{100, 100}, {200, 200}};
    watched = {downloading.id, queued.id, transcription.id, capture.id, done.id};
    {
        // The payloads have a mutex of their own, apart from the state lock. It is released at the
        // end of the block, before the exit has to empty the map.
        auto guard = holder.ephemeral_download_payloads->mutex.lock();
        ASSERT_TRUE(guard);
        holder.ephemeral_download_payloads->value["x"] = {};
    }

    ASSERT_TRUE(backend->prepare_for_safe_exit(false));
    EXPECT_EQ(std::optional<std::vector<bool>>(std::vector<bool>{true, true, true, true, true}),
              asked_at_first_stop);
    // Two processes were registered, so two groups are signalled; the queued tasks and the capture
    // have only their stop request.
    EXPECT_EQ((std::vector<std::string>{"TERM group 100", "TERM group 200"}), processes.signals);
    EXPECT_TRUE(registries.task_processes().empty());
    EXPECT_TRUE(holder.ephemeral_download_payloads->value.empty());
    auto const after = saved_state();
    // The downloading and the queued task make 2 paused downloads, the transcription is the 1 to
    // retry, and the paused capture is the 1 that expired. The completed task appears in no count.
    EXPECT_EQ("安全退出前已保存：下载暂停 2 个，识别可重试 1 个，临时捕获失效 1 个", after.status_text);
    ASSERT_EQ(5U, after.download_task_history.size());
    EXPECT_EQ(std::optional<std::string>("Movuna 安全退出前已暂停，可在下次启动后继续"),
              after.download_task_history[0].message);
    EXPECT_EQ(std::optional<std::string>("Movuna 已退出，请重新识别"),
              after.download_task_history[2].message);
    EXPECT_EQ(std::optional<std::string>("软件退出后浏览器临时凭据已失效，请重新播放页面并再次捕获"),
              after.download_task_history[3].message);
}

// A command that never lets go of the state lock must not keep the application alive: the exit asks
// the workers to stop, waits its limit for the lock, stops every child process group and ends the
// process without the final save.
TEST_F(LifecycleBackendTest, SafeExitGivesUpOnAStuckStateLockStopsProcessesAndEnds)
{
    state::AppState state = with_library();
    auto downloading = task("downloading");
    state.download_task_history = {downloading};
    state.status_text = "保存前";
    save(state);
    ASSERT_TRUE(state::try_mark_task_running(registries, downloading.id));
    state::set_task_process(registries, downloading.id, 100);
    processes.groups = {{100, 100}};
    // Comparing the file's identity shows a rewrite even if the new content were the same; the
    // save counter covers the store's side.
    auto const saved_before = repository::fs_utils::file_identity(dir / "state.json");
    int const saves_before = saves;

    // The test hook: a command that holds the state lock until the test releases it.
    std::promise<void> holding;
    std::promise<void> release;
    std::thread command(
        [this, &holding, released = release.get_future()]() mutable
        {
            auto guard = holder.lock_state();
            holding.set_value();
            released.wait();
        });
    // Waits until the command really holds the lock. Without this the exit could take the lock
    // first and the test would go through the ordinary path.
    holding.get_future().wait();

    // A back end of its own over the same store and registries, with a limit of 100 ms for the
    // lock, so the test need not sit out the limit of the fixture's back end.
    lifecycle_backend::LifecycleBackend exiting(
        holder.clone(), *store, registries, clock, std::chrono::milliseconds(100));
    platform::headless::HeadlessPlatform platform;
    std::vector<int> ended;
    {
        tray_lifecycle::Lifecycle lifecycle(platform, exiting, [&ended](int code) { ended.push_back(code); });
        lifecycle.request_safe_exit(false);
        // The exit runs on a thread of the lifecycle. Joining it here makes sure that ended is
        // filled and no longer written to when it is checked.
        lifecycle.join_action_threads();
    }
    // Only now may the command go on: the lock was held during the whole exit. The release has to
    // come before join, which would otherwise wait for ever.
    release.set_value();
    command.join();

    // One entry of 0 means that the process was ended exactly once and with the code for success,
    // even though the final save was given up.
    EXPECT_EQ(std::vector<int>{0}, ended);
    EXPECT_TRUE(state::download_stop_requested(registries, downloading.id));
    EXPECT_EQ((std::vector<std::string>{"TERM group 100"}), processes.signals);
    EXPECT_TRUE(registries.task_processes().empty());
    // No final save and no status text: the files stay as the last save left them.
    EXPECT_EQ(saves_before, saves);
    EXPECT_EQ(saved_before, repository::fs_utils::file_identity(dir / "state.json"));
    EXPECT_EQ("保存前", saved_state().status_text);
}

// The AI requests are cancelled before anything else: when the first child process is signalled they
// already test as cancelled, and a broken state lock, which ends the preparation, does not spare them.
TEST_F(LifecycleBackendTest, SafeExitCancelsAiRequestsBeforeStoppingProcesses)
{
    ai_transcript::AiTranscriptRuntime requests(clock);
    backend->set_ai_requests(requests);
    requests.begin("rewrite-1", "AI 改写");
    requests.begin("correct-2", "AI 纠错");
    state::AppState state = state::AppState::defaults(clock);
    auto downloading = task("downloading");
    state.download_task_history = {downloading};
    save(state);
    state::set_task_process(registries, downloading.id, 100);
    processes.groups = {{100, 100}};
    std::optional<std::vector<bool>> cancelled_at_first_stop;
    // Replaces the fixture's callback, because this test asks about the AI requests and not about
    // the download stop requests at the moment of the first stop.
    processes.gone = [&](std::uint32_t, bool)
    {
        if (!cancelled_at_first_stop)
        {
            cancelled_at_first_stop =
                std::vector<bool>{requests.is_cancelled("rewrite-1"), requests.is_cancelled("correct-2")};
        }
        return true;
    };

    ASSERT_TRUE(backend->prepare_for_safe_exit(false));
    EXPECT_EQ(std::optional<std::vector<bool>>(std::vector<bool>{true, true}), cancelled_at_first_stop);
    EXPECT_EQ((std::vector<std::string>{"TERM group 100"}), processes.signals);
    // The two requests were never finished by a worker; being cancelled is enough to take them off
    // the list of active ones.
    EXPECT_TRUE(requests.active_activities().empty());

    // Begun after the first exit had cancelled the others, so only the second call can have
    // cancelled it. That call fails on the broken lock and must still have reached the requests
    // before it.
    requests.begin("late-3", "AI 摘要");
    {
        auto guard = holder.lock_state();
        ASSERT_TRUE(guard);
        guard.value().mark_broken();
    }
    auto prepared = backend->prepare_for_safe_exit(false);
    ASSERT_FALSE(prepared);
    EXPECT_EQ("安全退出状态锁已损坏", prepared.error().message);
    EXPECT_TRUE(requests.is_cancelled("late-3"));
}

// The argument true selects the wording for an exit caused by the system; false, as in the tests
// above, gives the one that names the application. Both save the same kind of summary.
TEST_F(LifecycleBackendTest, SystemExitUsesItsOwnWordingAndIdleExitSavesNothing)
{
    ASSERT_TRUE(backend->prepare_for_safe_exit(true));
    EXPECT_EQ(0, saves); // nothing interrupted: nothing saved
    state::AppState state = state::AppState::defaults(clock);
    state.download_task_history = {task("queued"), task("queued", "ocr")};
    save(state);
    ASSERT_TRUE(backend->prepare_for_safe_exit(true));
    auto const after = saved_state();
    EXPECT_EQ("系统退出前已保存：下载暂停 1 个，识别可重试 1 个", after.status_text);
    EXPECT_EQ(std::optional<std::string>("系统退出前已安全暂停，可在下次启动后继续"),
              after.download_task_history[0].message);
    EXPECT_EQ(std::optional<std::string>("系统已退出，请重新识别"), after.download_task_history[1].message);
}

TEST_F(LifecycleBackendTest, StatusTextIsWrittenAndSaved)
{
    // The call writes the text and saves it at once, so one call makes exactly one save and the
    // file already holds the text.
    backend->write_status_text("主界面已隐藏");
    EXPECT_EQ("主界面已隐藏", saved_state().status_text);
    EXPECT_EQ(1, saves);
}

// The tray's paste adds tasks as the task center's link box does: the add's own status texts and
// refusals, duplicates refused, the download queue started once per successful paste.
TEST_F(LifecycleBackendTest, TrayPasteAddsTheClipboardsLinksAsTheLinkBoxDoes)
{
    save(with_library());
    int drains = 0;
    // The back end is given a function that builds the host, not a finished one. The host shares
    // the fixture's store, registries and clock, so pasted tasks land in the state file that
    // saved_state() reads.
    backend->set_download_command_host(
        [&]
        {
            commands::download_tasks::CommandHost host;
            host.store = store.get();
            host.backend = holder.clone();
            host.registries = &registries;
            host.clock = &clock;
            // Counts the starts instead of downloading anything. With no worker behind it the
            // added tasks stay queued, which the loop below relies on.
            host.drain_downloads = [&drains]() -> Result<void>
            {
                ++drains;
                return {};
            };
            return host;
        });
    struct Row
    {
        std::string text;
        bool added;
        std::string expected;
        std::size_t tasks_after;
        int drains_after;
    };
    // The rows build on each other and must keep their order. The first adds 1 task, the second
    // adds 3 and makes 4 with a single further start of the queue. The refused rows leave 4 tasks
    // and 2 starts, and the last one is a duplicate only because the link of the first row is
    // still queued.
    std::vector<Row> const rows = {
        {"https://www.bilibili.com/video/BV1xx411c7mD", true, "已添加下载任务", 1, 1},
        {"看看 https://v.douyin.com/abc123/ 和 https://www.youtube.com/watch?v=dQw4w9WgXcQ\n"
         "还有 https://www.kuaishou.com/short-video/3x9",
         true,
         "已识别 3 个链接并加入任务中心",
         4,
         2},
        {"   \n", false, "下载链接不能为空", 4, 2},
        {"只有文字，没有链接", false, "没有从粘贴内容中识别到 http/https 视频链接", 4, 2},
        {"https://www.bilibili.com/video/BV1xx411c7mD", false, "该链接已有正在排队、下载或暂停的任务", 4, 2},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const outcome = backend->add_download_tasks_from_text(row.text);
        if (row.added)
        {
            ASSERT_TRUE(outcome) << outcome.error().message;
            EXPECT_EQ(row.expected, outcome.value());
            // After a successful add, the returned sentence must also be the saved status text.
            EXPECT_EQ(row.expected, saved_state().status_text);
        }
        else
        {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(row.expected, outcome.error().message);
        }
        auto const after = saved_state();
        EXPECT_EQ(row.tasks_after, after.download_task_history.size());
        for (auto const& t : after.download_task_history)
        {
            EXPECT_EQ("queued", t.state_raw);
        }
        EXPECT_EQ(row.drains_after, drains);
    }
    EXPECT_FALSE(backend->mark_exit_requested());
    // A link that was not added before, so the refusal must come from the exit and cannot be the
    // one for duplicates.
    auto const exiting = backend->add_download_tasks_from_text("https://www.youtube.com/watch?v=aaaaaaaaaaa");
    ASSERT_FALSE(exiting);
    EXPECT_EQ("Movuna 正在安全退出，已停止接收新任务", exiting.error().message);
}

} // namespace
