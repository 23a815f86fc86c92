/*
 * Runs task updates against a real state store in a temporary folder and checks what reaches the
 * disk. A test builds a state, seeds it, calls an update function with a change to apply, then
 * reloads and compares, while a counter tells how many saves took place. Seeding has to come after
 * the last edit of the starting state, because updates load the stored copy and not the test's
 * own. The completion tests add downloaded files and check the video records made from them. Tests
 * of a single change apply it straight to a task without any store.
 */
#include "repository/task_update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloader/platform.hpp"
#include "repository/database.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace tu = repository::task_update;
using state::DownloadTaskSnapshot;
using state::TaskList;

// A user-data root with an open library (folder and database file present, so loading keeps it open),
// a state store that counts its saves, and the backend holder.
class TaskUpdateTest : public ::testing::Test
{
  protected:
    // The library folder and its database file are created before any state is saved, because a
    // load keeps the library open only when both exist. The callbacks capture `this` and the host
    // holds plain pointers into the fixture, so everything they reach has to live as long as the
    // fixture.
    TaskUpdateTest()
    {
        fs::create_directories(library_root() / "视频下载与文稿");
        test_support::write_file(library_root() / "lib.mvlb", "{}");
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path() / "data"; };
        // The hook runs on whichever thread saves, hence the atomic counter. An update that writes
        // both library and state counts as one save.
        services.after_save = [this](state::AppState const&) { saves.fetch_add(1); };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
        host.store = store.get();
        host.clock = &clock;
    }

    fs::path library_root() const { return dir.path() / "lib"; }

    state::AppState base_state()
    {
        auto s = state::AppState::defaults(clock);
        s.active_library = state::ActiveLibrary{
            "lib", library_root().string(), (library_root() / "lib.mvlb").string(), "已打开", false};
        return s;
    }

    // Tasks made here share link, platform and number 7 and are told apart by id. Tests that need
    // different links set them afterwards.
    DownloadTaskSnapshot task(std::string_view state_raw = "downloading")
    {
        auto t = state::new_download_task(clock);
        t.link = "https://www.douyin.com/video/7000000000000000001";
        // What every load fills in for a task without a platform; set here so reloads compare equal.
        t.source_platform = downloader::platform::infer_platform(t.link);
        t.state_raw = std::string(state_raw);
        t.sequence_number = 7;
        return t;
    }

    // A task without a video file as every library save leaves it: the path normalisation marks its
    // material missing and the transcript storage migration records the current layout.
    static DownloadTaskSnapshot saved(DownloadTaskSnapshot t)
    {
        // The seeding save does not add these two markers, but a library save does. A reload that
        // equals the bare task therefore shows that no library save took place, and one that
        // equals `saved(t)` shows that one did.
        t.custom_field_values["__repositoryMaterialMode"] = "missing";
        t.custom_field_values["__transcriptStorageSchema"] = "markdownTripleV2";
        return t;
    }

    // Saves `s` as the starting state and forgets that save in the counter.
    void seed(state::AppState const& s)
    {
        // A failing ASSERT returns only from this helper, so the calling test goes on with
        // whatever was stored before.
        ASSERT_TRUE(store->save_state(s).has_value());
        saves = 0;
    }

    // The state is read back through the store, so tests see what was written and not what an
    // update held in memory. ASSERT cannot be used in a function that returns a value, so a failed
    // load is recorded and an empty state handed back.
    state::AppState reload()
    {
        auto loaded = store->load_state();
        EXPECT_TRUE(loaded.has_value());
        return loaded ? std::move(*loaded) : state::AppState{};
    }

    // Members are destroyed in reverse order: the host goes before the backend and the store it
    // points to, and the store goes before the counter, clock and folder that its services use.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::atomic<int> saves{0};
    std::unique_ptr<state_store::StateStore> store;
    movuna_backend::MovunaBackend backend;
    tu::Host host;
};

TEST_F(TaskUpdateTest, StageReportChangesTheTaskLogsItAndSaves)
{
    auto s = base_state();
    auto t = task("queued");
    // The kind decides the category of the log entry, which is "转写" for this task.
    t.custom_field_values["__taskKind"] = "transcription";
    s.download_task_history.push_back(t);
    seed(s);
    std::vector<std::string> summarised;
    // The hook must see the task with the change already applied, so the message it collects is
    // the new one.
    host.refresh_ocr_batch_summary = [&](state::AppState&, DownloadTaskSnapshot const& changed)
    { summarised.push_back(changed.message.value_or("")); };

    ASSERT_TRUE(tu::update_task(
        host, backend, t.id, tu::stage_change("downloading", 0.12, "正在提取 16 kHz 单声道音频")));

    auto const after = reload();
    ASSERT_EQ(1u, after.download_task_history.size());
    // Starting from the seeded task and changing three fields makes the comparison also catch any
    // other field the update touches.
    auto expected = saved(t);
    expected.state_raw = "downloading";
    expected.progress = 0.12;
    expected.message = "正在提取 16 kHz 单声道音频";
    EXPECT_EQ(expected, after.download_task_history[0]);
    ASSERT_EQ(1u, after.runtime_logs.size());
    EXPECT_EQ("转写", after.runtime_logs[0].category);
    EXPECT_EQ("任务进行中", after.runtime_logs[0].title);
    EXPECT_EQ("正在提取 16 kHz 单声道音频", after.runtime_logs[0].message);
    EXPECT_EQ(std::vector<std::string>{"正在提取 16 kHz 单声道音频"}, summarised);
    // The changed task and its log entry are written by the same save, and calling the summary
    // hook adds none.
    EXPECT_EQ(1, saves.load());
}

TEST_F(TaskUpdateTest, UnknownIdChangesNothingButBothFormsStillSave)
{
    auto s = base_state();
    s.download_task_history.push_back(task());
    seed(s);
    bool called = false;
    auto const change = [&](DownloadTaskSnapshot&) { called = true; };

    // A fresh random id stands for a task that is gone, for example deleted while its worker was
    // running. Both forms still report success, so the worker sees no error.
    ASSERT_TRUE(tu::update_task(host, backend, uuid::new_v4(), change));
    ASSERT_TRUE(tu::update_task_transfer_progress(host, backend, uuid::new_v4(), change));

    EXPECT_FALSE(called);
    EXPECT_EQ(2, saves.load());
    auto const after = reload();
    // The markers appear although no task matched, because the save itself puts them on every task
    // without a video file.
    EXPECT_EQ(TaskList{saved(s.download_task_history[0])}, after.download_task_history);
    EXPECT_TRUE(after.runtime_logs.empty());
}

// A report for a held task is dropped and still counts as success: no save, no log entry, no field
// changed. "failed" and "completed" do not hold a task, so a new report sets it to "downloading"
// again.
TEST_F(TaskUpdateTest, PausedAndCancelledTasksWinOverEveryReport)
{
    struct Row
    {
        std::string_view state_raw;
        bool changed;
    };
    // The state is compared with exact letter case, so "Paused" does not hold the task.
    for (auto const& row : {Row{"paused", false},
                            Row{"cancelled", false},
                            Row{"Paused", true},
                            Row{"failed", true},
                            Row{"completed", true}})
    {
        SCOPED_TRACE(std::string(row.state_raw));
        auto s = base_state();
        auto t = task(row.state_raw);
        s.download_task_history = {t};
        seed(s);

        ASSERT_TRUE(
            tu::update_task(host, backend, t.id, tu::stage_change("downloading", 0.05, "正在检查 yt-dlp")));
        // The transfer form is sent as well because it has to respect the hold by itself. For the
        // other rows it accounts for the second save, while the single log entry comes from the
        // stage report.
        ASSERT_TRUE(tu::update_task_transfer_progress(host, backend, t.id, tu::transfer_end_change()));

        auto const after = reload();
        ASSERT_EQ(1u, after.download_task_history.size());
        if (row.changed)
        {
            EXPECT_EQ("downloading", after.download_task_history[0].state_raw);
            EXPECT_EQ(2, saves.load());
            EXPECT_EQ(1u, after.runtime_logs.size());
        }
        else
        {
            // The task is compared without the save markers, which would be there if a library
            // save had slipped through.
            EXPECT_EQ(t, after.download_task_history[0]);
            EXPECT_EQ(0, saves.load());
            EXPECT_TRUE(after.runtime_logs.empty());
        }
    }
}

// Paused, then resumed before the paused worker wound down: the task is queued again, and what that
// worker still reports must not make it "downloading" with nobody to finish it. The next worker's
// reports land.
TEST_F(TaskUpdateTest, AWorkerAskedToStopReportsNothingAlsoOnceItsTaskIsResumed)
{
    auto s = base_state();
    auto t = task("queued");
    s.download_task_history = {t};
    seed(s);
    auto& registries = *backend.registries;
    ASSERT_TRUE(state::try_mark_task_running(registries, t.id));
    // Request and clear follow each other as in a pause and a quick resume. Clearing the request
    // must not make the running worker valid again: its registration remembers that it was asked
    // to stop until it is finished.
    state::request_download_stop(registries, t.id);
    state::clear_download_stop_request(registries, t.id);

    // Stage, transfer and failure reports of the stopped worker are all dropped. If the failure
    // got through, a task that is waiting for its next worker would be marked failed.
    ASSERT_TRUE(tu::update_task(host, backend, t.id, tu::stage_change("downloading", 0.4, "正在下载")));
    ASSERT_TRUE(tu::update_task_transfer_progress(host, backend, t.id, tu::transfer_end_change()));
    ASSERT_TRUE(tu::update_task(host, backend, t.id, tu::failure_change("yt-dlp 已退出", clock)));
    EXPECT_EQ(t, reload().download_task_history.at(0));
    EXPECT_EQ(0, saves.load());

    // Finishing removes the old registration along with its stop mark. Only then can the task be
    // marked running again, and the reports of the new worker are accepted.
    state::finish_running_task(registries, t.id);
    ASSERT_TRUE(state::try_mark_task_running(registries, t.id));
    ASSERT_TRUE(tu::update_task(host, backend, t.id, tu::stage_change("downloading", 0.05, "正在检查 yt-dlp")));
    EXPECT_EQ("downloading", reload().download_task_history.at(0).state_raw);
}

TEST_F(TaskUpdateTest, ReadOnlyLibraryIsLeftAloneAndNothingIsWritten)
{
    auto s = base_state();
    // The flag is set before seeding because the updates read it from the stored state.
    s.active_library->read_only = true;
    auto t = task();
    s.download_task_history = {t};
    seed(s);
    // Comparing the whole text of the state file also catches a write that would bypass the save
    // hook.
    auto const before = test_support::read_file(dir.path() / "data" / "state.json");

    // A read-only library makes both forms do nothing and still return success, so a worker does
    // not treat it as a failure.
    ASSERT_TRUE(tu::update_task(host, backend, t.id, tu::failure_change("失败", clock)));
    ASSERT_TRUE(tu::update_task_transfer_progress(host, backend, t.id, tu::transfer_end_change()));

    EXPECT_EQ(0, saves.load());
    EXPECT_EQ(before, test_support::read_file(dir.path() / "data" / "state.json"));
}

TEST_F(TaskUpdateTest, BrokenStateLockReportsItsSentenceAndWritesNothing)
{
    auto s = base_state();
    auto t = task();
    s.download_task_history = {t};
    seed(s);
    {
        // The inner block releases the guard before the updates below take the same lock. The
        // broken mark outlives the guard and is what they run into.
        auto guard = backend.lock_state();
        ASSERT_TRUE(guard.has_value());
        guard->mark_broken();
    }

    auto const stage =
        tu::update_task(host, backend, t.id, tu::stage_change(std::nullopt, 0.15, "正在读取视频元数据"));
    auto const transfer = tu::update_task_transfer_progress(host, backend, t.id, tu::transfer_end_change());

    // Unlike a held task or a read-only library, a broken lock is returned to the caller as an
    // error, in both forms.
    ASSERT_FALSE(stage.has_value());
    EXPECT_EQ("状态锁已损坏", stage.error().message);
    ASSERT_FALSE(transfer.has_value());
    EXPECT_EQ("状态锁已损坏", transfer.error().message);
    EXPECT_EQ(0, saves.load());
}

TEST_F(TaskUpdateTest, OnlyTheFirstTaskWithTheIdIsChanged)
{
    auto s = base_state();
    auto first = task();
    auto second = task();
    // Two tasks with one id can be stored, and the update has to stop at the first hit. The
    // different link lets the comparison tell them apart.
    second.id = first.id;
    second.link = "https://b23.tv/second";
    s.download_task_history = {first, second};
    seed(s);

    ASSERT_TRUE(tu::update_task(host, backend, first.id, tu::stage_change(std::nullopt, 0.18, "阶段")));

    auto const after = reload();
    ASSERT_EQ(2u, after.download_task_history.size());
    EXPECT_EQ(std::optional<std::string>("阶段"), after.download_task_history[0].message);
    // The second task gains only the markers of the save. Its message and progress stay as they
    // were.
    EXPECT_EQ(saved(second), after.download_task_history[1]);
}

TEST_F(TaskUpdateTest, FailureOnACompletedTaskWithoutRecordMarksItFailed)
{
    auto s = base_state();
    auto t = task("completed");
    t.progress = 1.0;
    t.completed_at = "1699999000";
    s.download_task_history = {t};
    seed(s);
    // Moving the clock after seeding shows that `failed_at` is taken when the change is applied:
    // 1700000123, not the starting time.
    clock.set(1'700'000'123);

    ASSERT_TRUE(
        tu::update_task(host, backend, t.id, tu::failure_change("自动安装 yt-dlp 失败：网络不可用", clock)));

    // Progress falls from 1.0 to 0.0, while the old `completed_at` stays because the expected task
    // is built from the seeded one and does not clear it.
    auto expected = saved(t);
    expected.state_raw = "failed";
    expected.progress = 0.0;
    expected.message = "自动安装 yt-dlp 失败：网络不可用";
    expected.failed_at = "1700000123";
    auto const after = reload();
    ASSERT_EQ(1u, after.download_task_history.size());
    EXPECT_EQ(expected, after.download_task_history[0]);
    ASSERT_EQ(1u, after.runtime_logs.size());
    EXPECT_EQ("error", after.runtime_logs[0].level);
    EXPECT_EQ("任务失败", after.runtime_logs[0].title);
}

TEST_F(TaskUpdateTest, LateFailureNeverHidesADeliveredRecord)
{
    state::VideoItem video;
    video.id = uuid::new_v4();
    // The file is never created, so recognising the delivered record cannot depend on the file
    // being there.
    video.downloaded_video_path = (library_root() / "视频下载与文稿" / "a.mp4").string();

    auto by_id = task("completed");
    by_id.custom_field_values["__taskVideoId"] = uuid::to_string(video.id);
    auto by_path = task("completed");
    by_path.downloaded_video_path = video.downloaded_video_path;
    // Either link is enough by itself: one task names the record's id, the other has only the same
    // file path. In both cases the late failure is dropped without a save and without an error.
    for (auto const& t : {by_id, by_path})
    {
        SCOPED_TRACE(t.custom_field_values.empty() ? "same file" : "__taskVideoId");
        auto s = base_state();
        s.videos = {video};
        s.download_task_history = {t};
        seed(s);

        ASSERT_TRUE(
            tu::update_task(host, backend, t.id, tu::failure_change_without_speed("下载失败", clock)));

        EXPECT_EQ(t, reload().download_task_history.at(0));
        EXPECT_EQ(0, saves.load());
    }
}

// A new attempt may raise the progress but not lower it, and it forgets the byte counts and speed
// of the attempt before.
TEST_F(TaskUpdateTest, AttemptStartKeepsTheLargerProgressAndClearsTheTransfer)
{
    struct Row
    {
        std::optional<double> stored;
        std::size_t attempt;
        double expected;
    };
    // The values fit a start of 0.22 plus 0.05 per attempt with an upper limit of 0.47: attempt 2
    // gives 0.32, and attempt 9 would give 0.67 but is held at 0.47. A stored 0.5 beats the 0.32
    // of attempt 2, while a stored 0.15 gives way to it.
    for (auto const& row :
         {Row{0.5, 2, 0.5}, Row{0.15, 2, 0.32}, Row{std::nullopt, 0, 0.22}, Row{0.05, 9, 0.47}})
    {
        SCOPED_TRACE(row.attempt);
        auto t = task();
        t.progress = row.stored;
        t.downloaded_bytes = 10;
        t.total_bytes = 20;
        t.speed_bytes_per_second = 3.5;

        // A change is a plain function on a task, so it can be tested without store, lock or log.
        tu::attempt_start_change(row.attempt, "调用 yt-dlp，已接入 ffmpeg，默认方式")(t);

        EXPECT_DOUBLE_EQ(row.expected, t.progress.value());
        EXPECT_EQ(std::optional<std::string>("调用 yt-dlp，已接入 ffmpeg，默认方式"), t.message);
        EXPECT_EQ(std::nullopt, t.downloaded_bytes);
        EXPECT_EQ(std::nullopt, t.total_bytes);
        EXPECT_EQ(std::nullopt, t.speed_bytes_per_second);
    }
}

TEST_F(TaskUpdateTest, TransferBelowTheStoredProgressKeepsItAndReplacesTheRest)
{
    auto t = task();
    t.progress = 0.6;
    t.total_bytes = 2000;
    t.speed_bytes_per_second = 100.0;
    // Total size and speed are left unset in the sample. An absent value has to clear the stored
    // one, or the task would show 500 new bytes beside an old total of 2000.
    downloader::progress::TransferProgress sample;
    sample.downloaded_bytes = 500;
    sample.progress = 0.4;
    sample.message = "抖音 下载中 · 500 B";

    tu::transfer_change(sample)(t);

    // Progress is the one field that keeps the larger value, 0.6 against the sample's 0.4, so the
    // bar does not jump back.
    EXPECT_EQ(std::optional<double>(0.6), t.progress);
    EXPECT_EQ(std::optional<std::int64_t>(500), t.downloaded_bytes);
    EXPECT_EQ(std::nullopt, t.total_bytes);
    EXPECT_EQ(std::nullopt, t.speed_bytes_per_second);
    EXPECT_EQ(std::optional<std::string>("抖音 下载中 · 500 B"), t.message);
}

// The input is limited to 0 through 1 and then mapped onto 0.35 through 0.9, so 0.5 gives 0.35 +
// 0.275 = 0.625.
TEST_F(TaskUpdateTest, ProgressFormulasOfTheComputedStages)
{
    EXPECT_DOUBLE_EQ(0.35, tu::local_recognition_progress(-0.2));
    EXPECT_DOUBLE_EQ(0.9, tu::local_recognition_progress(1.7));
    EXPECT_DOUBLE_EQ(0.35 + 0.55 * 0.5, tu::local_recognition_progress(0.5));
    // NaN fails every comparison and would pass through a plain limit, so it has to end at the
    // lower bound explicitly.
    EXPECT_DOUBLE_EQ(0.35, tu::local_recognition_progress(std::nan("")));

    // A cloud transcription falls back from the dispatcher's 0.18 to the extraction's 0.12.
    auto t = task("queued");
    tu::stage_change("downloading", 0.18, "准备云端转写（volcengine）")(t);
    // A stage change sets its progress outright, even downwards, unlike an attempt start or a
    // transfer sample, which keep the larger value.
    tu::stage_change("downloading", 0.12, "提取音频用于火山云端转写")(t);
    EXPECT_EQ(std::optional<double>(0.12), t.progress);
}

TEST_F(TaskUpdateTest, AliyunPollingReplacesTheServiceTaskId)
{
    auto t = task();
    // An id from an earlier run is already there. An insert that leaves existing keys alone would
    // keep "old" and go on polling the wrong service task.
    t.custom_field_values["aliyunDashScopeTaskID"] = "old";

    tu::aliyun_polling_change("new-id")(t);

    EXPECT_EQ("new-id", t.custom_field_values.at("aliyunDashScopeTaskID"));
    EXPECT_EQ(std::optional<double>(0.64), t.progress);
    EXPECT_EQ(std::optional<std::string>("轮询阿里 FunASR 云端结果"), t.message);
}

TEST_F(TaskUpdateTest, TransferFormWritesNoLogEntry)
{
    auto s = base_state();
    auto t = task();
    // The stored speed gives the end of the transfer something to clear, so the test can tell an
    // applied change from a dropped one.
    t.speed_bytes_per_second = 12.0;
    s.download_task_history = {t};
    seed(s);

    ASSERT_TRUE(tu::update_task_transfer_progress(host, backend, t.id, tu::transfer_end_change()));

    auto const after = reload();
    EXPECT_EQ(std::nullopt, after.download_task_history.at(0).speed_bytes_per_second);
    EXPECT_TRUE(after.runtime_logs.empty());
    EXPECT_EQ(1, saves.load());
}

// The progress reader decides which samples reach the state: the first, then one per 500 ms, and every
// sample at 0.899 or more. The time is handed in, so nothing waits.
TEST_F(TaskUpdateTest, TransferReportsAreThrottledToOneEveryHalfSecond)
{
    auto s = base_state();
    auto t = task();
    s.download_task_history = {t};
    seed(s);
    // The sink only decides whether a line becomes a report. The reporter then stores each report
    // through the transfer form, so the number of saves equals the number of accepted lines.
    tu::StateTransferReporter reporter(host, backend);
    downloader::progress::ProgressSink sink("抖音", 1);
    auto const t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    // The total is fixed at 1000 bytes and the byte count is ten times the percentage, so 40
    // percent reads as 400 of 1000.
    auto line = [](int percent)
    {
        auto const bytes = std::to_string(percent * 10);
        return "MOVUNA_PROGRESS\t" + bytes + "\t1000\tNA\t" + std::to_string(percent) + "\tNA\tNA";
    };
    struct Row
    {
        int at_ms;
        int percent;
        bool stored;
    };
    // At 499 ms the sample is still within half a second of the first one, and at 500 ms it is
    // due. The 99 percent sample at 600 ms is dropped, so the 0.899 limit applies to the scaled
    // progress, where 100 percent is 0.9, and not to the raw percentage. From there on each 100
    // percent sample passes, even 50 ms after the last.
    std::vector<Row> const rows = {{0, 10, true},
                                   {200, 20, false},
                                   {499, 30, false},
                                   {500, 40, true},
                                   {600, 99, false},
                                   {650, 100, true},
                                   {700, 100, true},
                                   {1000, 100, true}};
    int expected_saves = 0;
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.at_ms);
        auto report = sink.accept_line(line(row.percent), t0 + std::chrono::milliseconds(row.at_ms));
        EXPECT_EQ(row.stored, report.has_value());
        if (report)
        {
            reporter.report_transfer_progress(t.id, *report);
            ++expected_saves;
        }
        EXPECT_EQ(expected_saves, saves.load());
    }
    // The reporter's call gives no result that is checked in the loop, so a failed save would show
    // up here.
    EXPECT_FALSE(reporter.last_error().has_value());
    auto const after = reload().download_task_history.at(0);
    // A finished transfer stops at 0.9. The step to 1.0 belongs to the completion.
    EXPECT_DOUBLE_EQ(0.9, after.progress.value());
    EXPECT_EQ(std::optional<std::int64_t>(1000), after.downloaded_bytes);
    EXPECT_EQ(std::optional<std::int64_t>(1000), after.total_bytes);
    EXPECT_EQ(std::optional<std::string>("抖音 下载中 · 1.0 KB / 1.0 KB"), after.message);
}

// Twenty workers report while the user pauses five tasks and cancels five: every held task keeps the
// value it had when the user acted, and every report of the other ten lands.
TEST_F(TaskUpdateTest, ConcurrentReportsNeverOverrideTheUserAndNeverGetLost)
{
    constexpr int Tasks = 20;
    constexpr int ReportsPerTask = 12;
    auto s = base_state();
    std::vector<uuid::Uuid> ids;
    for (int i = 0; i < Tasks; ++i)
    {
        auto t = task();
        t.custom_field_values["count"] = "0";
        ids.push_back(t.id);
        s.download_task_history.push_back(t);
    }
    seed(s);

    // The change reads the count and writes it back one higher, so two updates working from the
    // same loaded state would lose a step and the total would stay below 12.
    auto count_up = [](DownloadTaskSnapshot& t)
    {
        auto& count = t.custom_field_values["count"];
        count = std::to_string(std::stoi(count) + 1);
        t.message = "第 " + count + " 次";
    };
    std::atomic<int> failures{0};
    std::atomic<int> started{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < Tasks; ++i)
    {
        workers.emplace_back(
            [&, i]
            {
                started.fetch_add(1);
                for (int k = 0; k < ReportsPerTask; ++k)
                {
                    // Workers switch between the two forms, even steps using the logging one, so
                    // each form also races against the other.
                    auto const done =
                        k % 2 == 0 ? tu::update_task(host, backend, ids[i], count_up)
                                   : tu::update_task_transfer_progress(host, backend, ids[i], count_up);
                    if (!done)
                    {
                        failures.fetch_add(1);
                    }
                }
            });
    }

    // The user acts while the workers run, through the same lock discipline as a command.
    std::vector<std::string> count_when_held(Tasks);
    // Waiting until every worker has started makes it likely that the holds land among the reports
    // and not ahead of them.
    while (started.load() < Tasks)
    {
        std::this_thread::yield();
    }
    // No early return here: the workers must be joined whatever happens.
    for (int i = 0; i < 10; ++i)
    {
        // Load, edit and save happen under one guard, so no report can be stored in between and
        // then be overwritten. The guard is released at the end of each round, which lets workers
        // in between two holds.
        auto guard = backend.lock_state();
        auto loaded =
            guard ? store->load_state() : Result<state::AppState>(make_error(ErrorKind::Internal, "lock"));
        if (!loaded)
        {
            ADD_FAILURE() << loaded.error().message;
            break;
        }
        // Tasks are addressed by position, which works because updates keep the order of the list.
        auto& t = loaded->download_task_history[static_cast<std::size_t>(i)];
        t.state_raw = i < 5 ? "paused" : "cancelled";
        // The count at the moment of the hold can be anything from 0 to 12, so it is noted and
        // compared later.
        count_when_held[static_cast<std::size_t>(i)] = t.custom_field_values["count"];
        EXPECT_TRUE(store->save_state(*loaded).has_value());
    }
    // Destroying a thread that was not joined ends the program, and the workers use local
    // variables of this test by reference.
    for (auto& w : workers)
    {
        w.join();
    }

    EXPECT_EQ(0, failures.load());
    auto const after = reload();
    ASSERT_EQ(static_cast<std::size_t>(Tasks), after.download_task_history.size());
    for (int i = 0; i < Tasks; ++i)
    {
        SCOPED_TRACE(i);
        auto const& t = after.download_task_history[static_cast<std::size_t>(i)];
        // A held task must show exactly the count noted when it was held. The others must reach
        // all 12 reports, since nobody held them.
        if (i < 10)
        {
            EXPECT_EQ(i < 5 ? "paused" : "cancelled", t.state_raw);
            EXPECT_EQ(count_when_held[static_cast<std::size_t>(i)], t.custom_field_values.at("count"));
        }
        else
        {
            EXPECT_EQ("downloading", t.state_raw);
            EXPECT_EQ(std::to_string(ReportsPerTask), t.custom_field_values.at("count"));
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Download completion

class CompletionTest : public TaskUpdateTest
{
  protected:
    fs::path material() const { return library_root() / "视频下载与文稿"; }

    // The content is a run of the letter x, so the tests rely on nothing in a completion reading
    // the video itself. Name and size are what they vary.
    fs::path make_file(std::string const& name, std::size_t bytes)
    {
        auto const path = material() / name;
        test_support::write_file(path, std::string(bytes, 'x'));
        return path;
    }

    // Leaving out the library means that the caller makes no claim about where the download began,
    // so the check for a changed library does not apply.
    Result<void> complete(DownloadTaskSnapshot const& t,
                          std::optional<fs::path> const& file,
                          std::optional<downloader::DownloadEnrichment> enrichment = std::nullopt,
                          std::optional<tu::DownloadLibrary> library = std::nullopt)
    {
        return tu::update_task_and_maybe_video(host,
                                               backend,
                                               t.id,
                                               file,
                                               std::move(enrichment),
                                               tu::completion_change("视频号直链下载完成", clock),
                                               library);
    }
};

TEST_F(CompletionTest, OnlyNonEmptyFilesWithAVideoExtensionComplete)
{
    // The ending is compared without regard to case and one byte is enough. Another ending, no
    // ending or an empty file turns the completion into a failure.
    struct Row
    {
        std::string name;
        std::size_t bytes;
        bool completes;
    };
    for (auto const& row : {Row{"clip.MOV", 10, true},
                            Row{"clip.Mp4", 1, true},
                            Row{"clip.webm", 10, false},
                            Row{"clip", 10, false},
                            Row{"empty.mp4", 0, false}})
    {
        SCOPED_TRACE(row.name);
        auto s = base_state();
        auto t = task();
        s.download_task_history = {t};
        seed(s);
        // The clock moves after seeding, so the times checked below can come only from the
        // completion.
        clock.set(1'700'000'500);

        ASSERT_TRUE(complete(t, make_file(row.name, row.bytes)));

        auto const after = reload();
        auto const& done = after.download_task_history.at(0);
        if (row.completes)
        {
            EXPECT_EQ("completed", done.state_raw);
            EXPECT_EQ(std::optional<double>(1.0), done.progress);
            EXPECT_EQ(std::optional<std::string>("1700000500"), done.completed_at);
            ASSERT_EQ(1u, after.videos.size());
            EXPECT_EQ(row.name, after.videos[0].file_name);
        }
        else
        {
            EXPECT_EQ("failed", done.state_raw);
            EXPECT_EQ(std::optional<double>(0.0), done.progress);
            EXPECT_EQ(std::optional<std::string>("下载器未生成有效视频文件，任务已标记失败"), done.message);
            EXPECT_EQ(std::optional<std::string>("1700000500"), done.failed_at);
            EXPECT_EQ(std::nullopt, done.completed_at);
            // A rejected file is not noted on the task, so nothing later takes it for a finished
            // download.
            EXPECT_EQ(std::nullopt, done.downloaded_video_path);
            EXPECT_TRUE(after.videos.empty());
        }
        EXPECT_EQ(1, saves.load());
    }
}

// Completions and a command's edits race for the state lock: a completion whose save another one
// overtook is made again on what that save left, so each file becomes one record, linked from its task,
// and no edit of the command is lost.
TEST_F(CompletionTest, CompletionsRacingACommandAddEachRecordOnceAndLoseNoEdit)
{
    constexpr int Downloads = 8;
    constexpr int Edits = 30;
    auto s = base_state();
    std::vector<DownloadTaskSnapshot> downloads;
    for (int i = 0; i < Downloads; ++i)
    {
        auto t = task();
        // Each download gets its own link, so no record can be taken for that of another download.
        t.link = "https://www.douyin.com/video/70000000000000001" + std::to_string(10 + i);
        downloads.push_back(t);
        s.download_task_history.push_back(t);
    }
    // This task belongs to the editing thread alone. Being paused, it is not meant to be finished
    // by anyone, and its counter shows whether a completion saved over an edit.
    auto edited = task("paused");
    edited.custom_field_values["count"] = "0";
    s.download_task_history.push_back(edited);
    seed(s);
    std::vector<fs::path> files;
    for (int i = 0; i < Downloads; ++i)
    {
        files.push_back(make_file("clip-" + std::to_string(i) + ".mp4", 10));
    }

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back(
        [&]
        {
            for (int k = 0; k < Edits; ++k)
            {
                // The guard covers load, edit and save together, so each round adds exactly one to
                // the stored count. It is released before the next round, which gives the
                // completions their turn.
                auto guard = backend.lock_state();
                auto loaded = guard ? store->load_state()
                                    : Result<state::AppState>(make_error(ErrorKind::Internal, "lock"));
                if (!loaded)
                {
                    failures.fetch_add(1);
                    return;
                }
                for (auto& t : loaded->download_task_history)
                {
                    if (t.id == edited.id)
                    {
                        auto& count = t.custom_field_values["count"];
                        count = std::to_string(std::stoi(count) + 1);
                    }
                }
                // This call writes the library along with the state, so the edits compete with the
                // completions over the record list as well as over the tasks.
                if (!store->save_library_and_state(*loaded))
                {
                    failures.fetch_add(1);
                }
            }
        });
    for (int i = 0; i < Downloads; ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                // No lock is held around this call, because the completion takes the state lock
                // itself.
                if (!complete(downloads[static_cast<std::size_t>(i)], files[static_cast<std::size_t>(i)]))
                {
                    failures.fetch_add(1);
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }

    EXPECT_EQ(0, failures.load());
    auto const after = reload();
    ASSERT_EQ(static_cast<std::size_t>(Downloads), after.videos.size());
    std::set<std::string> ids;
    std::set<std::string> names;
    for (auto const& video : after.videos)
    {
        ids.insert(uuid::to_string(video.id));
        names.insert(video.file_name);
    }
    // The number of records alone would also be right if one file had two records and another
    // none. Counting distinct names rules that out.
    EXPECT_EQ(static_cast<std::size_t>(Downloads), names.size()) << "one record per file";
    for (auto const& t : after.download_task_history)
    {
        if (t.id == edited.id)
        {
            // All 30 edits must have survived. A completion that saved a state loaded before an
            // edit would leave a lower count.
            EXPECT_EQ(std::to_string(Edits), t.custom_field_values.at("count"));
            continue;
        }
        EXPECT_EQ("completed", t.state_raw);
        auto const linked = t.custom_field_values.find(std::string(state::task_key::VideoId));
        ASSERT_NE(t.custom_field_values.end(), linked);
        EXPECT_TRUE(ids.contains(linked->second)) << "the task names its record";
    }
}

TEST_F(CompletionTest, AMissingFileFailsTheTask)
{
    auto s = base_state();
    auto t = task();
    s.download_task_history = {t};
    seed(s);

    // A download without any file and a path where nothing exists are treated alike. The second
    // call meets a task that has already failed, which does not stop the completion from being
    // applied.
    ASSERT_TRUE(complete(t, std::nullopt));
    ASSERT_TRUE(complete(t, material() / "never-written.mp4"));

    EXPECT_EQ("failed", reload().download_task_history.at(0).state_raw);
}

TEST_F(CompletionTest, APauseBeforeTheCompletionWinsAndNothingIsWritten)
{
    auto s = base_state();
    auto t = task("paused");
    s.download_task_history = {t};
    seed(s);
    auto const before = test_support::read_file(dir.path() / "data" / "state.json");

    // The file is valid and would complete a running task, so only the pause explains why nothing
    // happens. The call still returns success.
    ASSERT_TRUE(complete(t, make_file("a.mp4", 10)));

    EXPECT_EQ(0, saves.load());
    EXPECT_EQ(before, test_support::read_file(dir.path() / "data" / "state.json"));
}

TEST_F(CompletionTest, YtDlpCompletionSetsTheByteCountsOthersKeepThem)
{
    auto s = base_state();
    auto ytdlp = task();
    ytdlp.speed_bytes_per_second = 1e6;
    auto other = task();
    other.downloaded_bytes = 42;
    other.total_bytes = 84;
    s.download_task_history = {ytdlp, other};
    seed(s);
    auto const big = material() / "big.mp4";
    test_support::write_file(big, "");
    // Resizing gives the file its 5,000,000 bytes without the test having to write them.
    fs::resize_file(big, 5'000'000);

    // This change is told the byte count. It sets both the downloaded and the total number from
    // it, clears the speed and uses its own message.
    ASSERT_TRUE(tu::update_task_and_maybe_video(host,
                                                backend,
                                                ytdlp.id,
                                                big,
                                                std::nullopt,
                                                tu::ytdlp_completion_change(5'000'000, clock),
                                                std::nullopt));
    ASSERT_TRUE(complete(other, make_file("small.mp4", 10)));

    auto const after = reload();
    auto const& first = after.download_task_history.at(0);
    EXPECT_EQ(std::optional<std::int64_t>(5'000'000), first.downloaded_bytes);
    EXPECT_EQ(std::optional<std::int64_t>(5'000'000), first.total_bytes);
    EXPECT_EQ(std::nullopt, first.speed_bytes_per_second);
    EXPECT_EQ(std::optional<std::string>("下载完成"), first.message);
    auto const& second = after.download_task_history.at(1);
    // The file has 10 bytes, yet the counts stay at 42 and 84: the general completion does not
    // take them from the file.
    EXPECT_EQ(std::optional<std::int64_t>(42), second.downloaded_bytes);
    EXPECT_EQ(std::optional<std::int64_t>(84), second.total_bytes);
}

TEST_F(CompletionTest, TheShareLinkBecomesTheTaskLinkAndTheRecordLinks)
{
    struct Row
    {
        std::optional<std::string> source_link;
        std::string expected_source;
    };
    // When the enrichment has no source link, the share link fills that place too. A source link
    // that is present is kept and not replaced.
    for (auto const& row : {Row{"https://www.douyin.com/video/1", "https://www.douyin.com/video/1"},
                            Row{std::nullopt, "https://v.douyin.com/share"}})
    {
        SCOPED_TRACE(row.expected_source);
        auto s = base_state();
        auto t = task();
        s.download_task_history = {t};
        seed(s);
        downloader::DownloadEnrichment e;
        // The blanks have to be removed before the link is stored on the task and in the record.
        e.share_link = " https://v.douyin.com/share ";
        e.source_link = row.source_link;

        ASSERT_TRUE(complete(t, make_file("link.mp4", 10), e));

        auto const after = reload();
        EXPECT_EQ("https://v.douyin.com/share", after.download_task_history.at(0).link);
        ASSERT_EQ(1u, after.videos.size());
        EXPECT_EQ(std::optional<std::string>("https://v.douyin.com/share"), after.videos[0].link);
        EXPECT_EQ(std::optional<std::string>("https://v.douyin.com/share"), after.videos[0].share_link);
        EXPECT_EQ(std::optional<std::string>(row.expected_source), after.videos[0].source_link);
    }
}

// On the task the enrichment is taken as the full picture, so counts it lacks are cleared. In a
// record the same absence means "not known" and leaves the stored values alone.
TEST_F(CompletionTest, AbsentCountsClearTheTaskButNeverARecord)
{
    auto s = base_state();
    auto t = task();
    t.like_count = 5;
    t.play_count = 9;
    t.video_duration_seconds = 30;
    s.download_task_history = {t};
    seed(s);
    downloader::DownloadEnrichment e;
    e.title = "标题";

    ASSERT_TRUE(complete(t, make_file("counts.mp4", 10), e));
    auto const done = reload().download_task_history.at(0);
    EXPECT_EQ(std::nullopt, done.like_count);
    EXPECT_EQ(std::nullopt, done.play_count);
    EXPECT_EQ(std::nullopt, done.video_duration_seconds);

    // The record is tested by itself here, since the one made by the completion above had no
    // earlier counts to lose.
    state::VideoItem video;
    video.like_count = 5;
    video.play_count = 9;
    video.duration_seconds = 30;
    tu::apply_enrichment_to_video(video, e);
    EXPECT_EQ(std::optional<std::int64_t>(5), video.like_count);
    EXPECT_EQ(std::optional<std::int64_t>(9), video.play_count);
    EXPECT_EQ(std::optional<std::int64_t>(30), video.duration_seconds);
    EXPECT_EQ(std::optional<std::string>("标题"), video.title);
}

TEST_F(CompletionTest, ApplyingAnEnrichmentFollowsNonBlankWins)
{
    state::VideoItem video;
    video.platform = "抖音";
    // A stored value that is only blanks is turned into an absent one even though the enrichment
    // has nothing to put in its place.
    video.publish_time = " ";
    video.author_nickname = "原作者";
    video.original_title = "";
    video.tags = {"旧"};
    downloader::DownloadEnrichment e;
    e.title = " 新标题 ";
    e.author_nickname = "1234567"; // an account number on Douyin: not a name
    // Blank tags are dropped and the others trimmed. The remaining list replaces the stored one,
    // so the old tag disappears instead of being merged.
    e.tags = {" ", "  新 "};
    e.post_cover_url = "https://example.invalid/c.jpg";

    tu::apply_enrichment_to_video(video, e);

    EXPECT_EQ(std::nullopt, video.publish_time);
    EXPECT_EQ(std::optional<std::string>("新标题"), video.title);
    // The original title was empty and is therefore filled from the new title as well.
    EXPECT_EQ(std::optional<std::string>("新标题"), video.original_title);
    EXPECT_EQ(std::optional<std::string>("原作者"), video.author_nickname);
    EXPECT_EQ(std::vector<std::string>{"新"}, video.tags);
    EXPECT_EQ(std::optional<std::string>("https://example.invalid/c.jpg"), video.post_cover_url);
}

TEST_F(CompletionTest, ASecondTaskForAKnownFileCompletesWithoutANewRecord)
{
    auto s = base_state();
    // With automatic transcription on, each new record is queued once, which makes the queue count
    // a second witness for how many were made.
    s.settings.auto_transcribe_after_download = true;
    s.settings.client_auto_backup_every_new_tasks = 1;
    auto first = task();
    auto second = task();
    s.download_task_history = {first, second};
    seed(s);
    int queued = 0;
    host.queue_transcription_after_download = [&](state::AppState&, state::VideoItem const&) -> Result<void>
    {
        ++queued;
        return {};
    };
    auto const file = make_file("same.mp4", 10);

    ASSERT_TRUE(complete(first, file));
    *backend.pending_new_video_backup_count = 0;
    // The same file written another way still names the same record.
    ASSERT_TRUE(complete(second, material() / "." / "same.mp4"));

    auto const after = reload();
    ASSERT_EQ(1u, after.videos.size());
    EXPECT_EQ("completed", after.download_task_history.at(1).state_raw);
    // The second task is completed but gets no record id, since it created no record. The first
    // keeps its link.
    EXPECT_EQ(0u, after.download_task_history.at(1).custom_field_values.count("__taskVideoId"));
    EXPECT_EQ(uuid::to_string(after.videos[0].id),
              after.download_task_history.at(0).custom_field_values.at("__taskVideoId"));
    EXPECT_EQ(1, queued);
    EXPECT_EQ(0u, backend.pending_new_video_backup_count->load());
}

// A record naming the finished file in any of its path fields, also under another spelling of the path
// (through a linked folder, with blanks around it), keeps a second record out; a web address or another
// file of the same name is no such record.
TEST_F(CompletionTest, ARecordNamingTheFileInAnyPathFieldKeepsANewRecordOut)
{
    auto const file = make_file("clip.mp4", 10);
    // The linked folder gives the same file a second path. Comparing the two as text would find
    // them different, so the lookup has to resolve them.
    fs::create_directory_symlink(material(), dir.path() / "linked");
    std::string const linked = (dir.path() / "linked" / "clip.mp4").string();
    auto const other = dir.path() / "elsewhere" / "clip.mp4";
    test_support::write_file(other, "y");
    struct Row
    {
        std::string field;
        std::string value;
        bool names_the_file;
    };
    // Blanks around the path are ignored. A web address that ends like the path does not count as
    // a file, nor does the same name in another folder.
    std::vector<Row> const rows = {
        {"downloadedVideoPath", linked, true},
        {"sourceLink", linked, true},
        {"link", " " + linked + " ", true},
        {"shareLink", linked, true},
        {"__repositoryOriginalVideoPath", linked, true},
        {"sourceLink", "https://example.com/linked/clip.mp4", false},
        {"link", other.string(), false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.field + " = " + row.value);
        auto s = base_state();
        state::VideoItem known;
        known.id = uuid::new_v4();
        known.title = "已有的记录";
        if (row.field == "downloadedVideoPath")
        {
            known.downloaded_video_path = row.value;
        }
        else if (row.field == "sourceLink")
        {
            known.source_link = row.value;
        }
        else if (row.field == "link")
        {
            known.link = row.value;
        }
        else if (row.field == "shareLink")
        {
            known.share_link = row.value;
        }
        else
        {
            // The remaining field is not a member of the record but a key among its custom values,
            // so the row's name is used as the key.
            known.custom_field_values[row.field] = row.value;
        }
        s.videos = {known};
        auto const t = task();
        s.download_task_history = {t};
        seed(s);
        ASSERT_TRUE(complete(t, file));
        auto const after = reload();
        // The known record is always there, so 1 means that no record was added and 2 that the
        // download got its own. The task completes either way.
        EXPECT_EQ(row.names_the_file ? 1u : 2u, after.videos.size());
        EXPECT_EQ("completed", after.download_task_history.at(0).state_raw);
    }
}

// A large library is looked through in runs on a few threads: a record naming the file as the last
// record of the last run still keeps the new record out.
TEST_F(CompletionTest, ARecordNamingTheFileDeepInALargeLibraryKeepsANewRecordOut)
{
    auto const file = make_file("deep.mp4", 10);
    // Together with the record that names the file there are 4,501, and that one comes last, so a
    // search that left out the end of its final run would miss it.
    constexpr std::size_t Others = 4'500;
    auto s = base_state();
    for (std::size_t i = 0; i < Others; ++i)
    {
        state::VideoItem other;
        other.id = uuid::new_v4();
        other.downloaded_video_path = (material() / ("other-" + std::to_string(i) + ".mp4")).string();
        s.videos.push_back(std::move(other));
    }
    state::VideoItem known;
    known.id = uuid::new_v4();
    known.share_link = file.string();
    s.videos.push_back(known);
    auto const t = task();
    s.download_task_history = {t};
    seed(s);
    ASSERT_TRUE(complete(t, file));
    // The total stays at 4,501. A missed match would give 4,502.
    EXPECT_EQ(Others + 1, reload().videos.size());
}

// Also when the download began in a library that was closed while it ran: only another open library
// fails the task, since the record would land in the wrong one; with none open nothing can.
TEST_F(CompletionTest, WithoutAnOpenLibraryTheTaskCompletesWithoutRecord)
{
    auto const opened = base_state();
    // Taken from a state with the library open, this describes where the download began, although
    // the stored state has no library by the time it completes.
    auto const started_in = tu::download_library_of(*opened.active_library);
    for (bool const began_in_library : {false, true})
    {
        SCOPED_TRACE(began_in_library ? "library closed during the download" : "no library at the start");
        auto s = base_state();
        s.active_library.reset();
        auto t = task();
        s.download_task_history = {t};
        seed(s);
        auto const file = make_file("none.mp4", 10);

        ASSERT_TRUE(complete(t,
                             file,
                             std::nullopt,
                             began_in_library ? std::optional<tu::DownloadLibrary>(started_in) : std::nullopt));

        auto const after = reload();
        auto const& done = after.download_task_history.at(0);
        EXPECT_EQ("completed", done.state_raw);
        // The path is kept on the task, because without a record nothing else would tell where the
        // file is.
        EXPECT_EQ(std::optional<std::string>(file.string()), done.downloaded_video_path);
        EXPECT_TRUE(after.videos.empty());
        EXPECT_TRUE(fs::exists(file));
    }
}

TEST_F(CompletionTest, TheRecordGoesOnlyIntoTheLibraryTheDownloadStartedIn)
{
    auto s = base_state();
    auto t = task();
    s.download_task_history = {t};
    seed(s);
    auto const file = make_file("moved.mp4", 10);
    // This library differs from the open one in folder and database file, and neither is created:
    // the comparison works without them.
    tu::DownloadLibrary const other{(dir.path() / "other").string(),
                                    (dir.path() / "other" / "o.mvlb").string()};

    ASSERT_TRUE(complete(t, file, std::nullopt, other));

    auto const after = reload();
    EXPECT_TRUE(after.videos.empty());
    auto const& failed = after.download_task_history.at(0);
    EXPECT_EQ("failed", failed.state_raw);
    // The message names the downloaded file, which is kept on disk, so it can still be found after
    // the task has failed.
    EXPECT_EQ(std::optional<std::string>(
                  "下载期间打开的视频库已更换，记录未加入其他视频库，任务已标记失败；已下载的文件：" +
                  file.string()),
              failed.message);
    EXPECT_EQ(std::nullopt, failed.completed_at);
    EXPECT_TRUE(fs::exists(file));

    // The same library, written with a trailing slash, is the same library.
    auto again = task();
    s.download_task_history = {again};
    seed(s);
    // The description is taken from the reloaded library, so the added slash is the only
    // difference between the two.
    auto same = tu::download_library_of(*reload().active_library);
    same.root_path += "/";
    ASSERT_TRUE(complete(again, file, std::nullopt, same));
    // The first attempt left no record behind, so this one comes from the second task.
    EXPECT_EQ(1u, reload().videos.size());
}

TEST_F(CompletionTest, ALibraryFileRenamedDuringTheDownloadIsTheSameLibrary)
{
    auto s = base_state();
    auto t = task();
    s.download_task_history = {t};
    seed(s);
    auto const started_in = tu::download_library_of(*reload().active_library);

    // Automatic naming renames the open library's file while the download runs, and later saves
    // replace the renamed file atomically, so it no longer has the inode it started with.
    ASSERT_TRUE(fs::exists(started_in.database_path));
    repository::database::NamingState naming{true, false, "20231114"};
    auto const outcome = repository::database::auto_rename_active_database(
        naming,
        {started_in.database_path, started_in.root_path, "lib", 1, 1, "保存视频库"},
        clock);
    ASSERT_TRUE(outcome.new_database_path);
    fs::path const renamed = *outcome.new_database_path;
    ASSERT_TRUE(fs::exists(renamed));
    ASSERT_FALSE(fs::exists(started_in.database_path));
    // Copying and renaming over the original leaves the name as it was but puts a different file
    // behind it, as an atomic save does.
    fs::path const rewritten = renamed.string() + ".tmp";
    fs::copy_file(renamed, rewritten);
    fs::rename(rewritten, renamed);
    // Both places that name the open database have to follow the rename before seeding, or the
    // reload would look for a file that no longer exists.
    s.active_library->database_path = renamed.string();
    s.settings.active_repository_database_path = renamed.string();
    seed(s);

    // The download still carries the old database path, where nothing exists any more. Neither the
    // name nor the identity of the file can therefore decide whether it is the same library.
    ASSERT_TRUE(complete(t, make_file("renamed.mp4", 10), std::nullopt, started_in));
    auto const after = reload();
    EXPECT_EQ(1u, after.videos.size());
    EXPECT_EQ("completed", after.download_task_history.at(0).state_raw);
}

TEST_F(CompletionTest, BlankSequenceGivesTodayAndTheNextNumber)
{
    auto s = base_state();
    state::VideoItem older;
    older.id = uuid::new_v4();
    s.videos = {older, older};
    // The list was filled with two copies of one record, so the second needs an id of its own.
    s.videos[1].id = uuid::new_v4();
    auto t = task();
    t.sequence_date = " ";
    t.sequence_number = 0;
    s.download_task_history = {t};
    seed(s);
    clock.set(1'700'000'000); // 2023-11-15 06:13 at UTC+8

    ASSERT_TRUE(complete(t, make_file("seq.mp4", 10)));

    auto const after = reload();
    ASSERT_EQ(3u, after.videos.size());
    // The day is taken at UTC+8. In UTC the same instant is still 2023-11-14, which would give
    // "20231114".
    EXPECT_EQ("20231115", after.videos[0].sequence_date);
    // The new record stands first in the list. It gets 3, one more than the two records that were
    // there before.
    EXPECT_EQ(3u, after.videos[0].sequence_number);
}

TEST_F(CompletionTest, TheNewRecordIsFilledFromFileTaskAndEnrichment)
{
    auto s = base_state();
    auto t = task();
    t.sequence_date = "20240102";
    t.sequence_number = 12;
    t.author_nickname = "任务作者";
    s.download_task_history = {t};
    seed(s);
    downloader::DownloadEnrichment e;
    e.platform = "抖音";
    // The title is the first line that is not blank, trimmed: the empty line is skipped, "第一行" is
    // used and the second line is left out.
    e.publish_text = "\n  第一行 \n第二行";
    e.like_count = 3;
    e.tags = {"甲"};
    e.post_cover_path = "/covers/c.jpg";

    ASSERT_TRUE(complete(t, make_file("full.mp4", 10), e));

    auto const after = reload();
    ASSERT_EQ(1u, after.videos.size());
    auto const& v = after.videos[0];
    auto const& done = after.download_task_history.at(0);
    EXPECT_EQ(std::optional<std::string>("第一行"), v.title);
    EXPECT_EQ(std::optional<std::string>("第一行"), v.original_title);
    EXPECT_EQ("抖音", v.platform);
    // The enrichment has no author, so the task's own is used. Sequence date and number come from
    // the task as well, since they are filled in there.
    EXPECT_EQ(std::optional<std::string>("任务作者"), v.author_nickname);
    EXPECT_EQ("20240102", v.sequence_date);
    EXPECT_EQ(12u, v.sequence_number);
    EXPECT_EQ(std::optional<std::int64_t>(10), v.file_size_bytes);
    EXPECT_EQ(std::optional<std::string>("10 B"), v.file_size_text);
    EXPECT_EQ(std::optional<std::string>((material() / "full.mp4").string()), v.downloaded_video_path);
    EXPECT_EQ(std::optional<std::string>("completed"), v.download_status);
    EXPECT_EQ(std::optional<std::string>("pending"), v.transcription_status);
    EXPECT_EQ(std::optional<std::string>("pending"), v.ocr_status);
    EXPECT_EQ(std::optional<std::string>("1700000000"), v.download_time);
    EXPECT_EQ(std::vector<std::string>{"甲"}, v.tags);
    // Without a cover address from the enrichment, the local cover path goes into the task's
    // address field.
    EXPECT_EQ(std::optional<std::string>("/covers/c.jpg"), done.post_cover_url);
    EXPECT_EQ(std::optional<std::string>("抖音"), done.source_platform);
    EXPECT_EQ(std::optional<std::int64_t>(3), done.like_count);
    // The task's log entry is the completed one.
    ASSERT_FALSE(after.runtime_logs.empty());
    EXPECT_EQ("任务完成", after.runtime_logs[0].title);
}

TEST_F(CompletionTest, ANameThatIsNotUtf8GivesVideoMp4)
{
    auto s = base_state();
    auto t = task();
    s.download_task_history = {t};
    seed(s);

    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so the name cannot be stored as text and a
    // fixed one takes its place. The file system has to accept such names for this test to run.
    ASSERT_TRUE(complete(t, make_file("\xff\xfe.mp4", 10)));

    auto const after = reload();
    ASSERT_EQ(1u, after.videos.size());
    EXPECT_EQ("video.mp4", after.videos[0].file_name);
    EXPECT_EQ(std::optional<std::string>("video"), after.videos[0].title);
}

TEST_F(CompletionTest, OnlyAnExactBrowserCaptureModePassesItsKeys)
{
    for (std::string mode : {"browserCapture", "BrowserCapture"})
    {
        SCOPED_TRACE(mode);
        auto s = base_state();
        auto t = task();
        // This replaces the whole map. The key "__other" has to stay behind in both cases, since
        // only the capture keys are handed on to the record.
        t.custom_field_values = {
            {"__sourceMode", mode}, {"__browserCaptureResourceID", "r1"}, {"__other", "x"}};
        s.download_task_history = {t};
        seed(s);

        ASSERT_TRUE(complete(t, make_file("cap-" + mode + ".mp4", 10)));

        auto const after = reload();
        ASSERT_EQ(1u, after.videos.size());
        // Besides the capture keys, the record holds exactly what every save writes: its file's place in
        // the library, its (empty) attachment list and the current transcript layout.
        auto const file = library_root() / "视频下载与文稿" / ("cap-" + mode + ".mp4");
        state::TextMap expected{{"__repositoryMaterialMode", "repositoryAsset"},
                                {"__repositoryOriginalVideoPath", file.string()},
                                {"__repositoryRelativeAttachmentPaths", "[]"},
                                {"__repositoryRelativeVideoPath", "视频下载与文稿/cap-" + mode + ".mp4"},
                                {"__transcriptStorageSchema", "markdownTripleV2"}};
        // With the other spelling not even the mode itself is handed on. The comparison of the
        // whole map below would show any extra key.
        if (mode == "browserCapture")
        {
            expected.emplace("__browserCaptureResourceID", "r1");
            expected.emplace("__sourceMode", mode);
        }
        EXPECT_EQ(expected, after.videos[0].custom_field_values);
    }
}

TEST_F(CompletionTest, ARefusedRecognitionQueueOnlyWarns)
{
    auto s = base_state();
    s.settings.auto_transcribe_after_download = true;
    // This method selects the OCR hook, so the speech hook below must not be called.
    s.settings.automatic_transcript_recognition_method = "ocrVideo";
    auto t = task();
    s.download_task_history = {t};
    seed(s);
    // The refusal comes after the download has succeeded. It must not undo the record or fail the
    // task, so it appears only as status text and as a warning in the log.
    host.queue_ocr_after_download = [](state::AppState&, state::VideoItem const&) -> Result<void>
    { return make_error(ErrorKind::Invalid, "当前已关闭 OCR 字幕识别，请先在设置中启用"); };
    host.queue_transcription_after_download = [](state::AppState&, state::VideoItem const&) -> Result<void>
    {
        ADD_FAILURE() << "the speech queue is not the one asked for";
        return {};
    };
    auto const file = make_file("ocr.mp4", 10);

    ASSERT_TRUE(complete(t, file));

    auto const after = reload();
    EXPECT_EQ("当前已关闭 OCR 字幕识别，请先在设置中启用", after.status_text);
    ASSERT_EQ(1u, after.videos.size());
    EXPECT_EQ("completed", after.download_task_history.at(0).state_raw);
    // The entry is searched by title because the completion writes a log entry of its own and the
    // position of the warning is not what is tested.
    auto const warning = std::find_if(after.runtime_logs.begin(),
                                      after.runtime_logs.end(),
                                      [](auto const& e) { return e.title == "下载后自动转写未入队"; });
    ASSERT_NE(after.runtime_logs.end(), warning);
    EXPECT_EQ("warning", warning->level);
    EXPECT_EQ("转写", warning->category);
    EXPECT_EQ("当前已关闭 OCR 字幕识别，请先在设置中启用", warning->message);
    EXPECT_EQ(std::optional<std::string>(file.string()), warning->detail);
}

TEST_F(CompletionTest, NewRecordsCountTowardsTheClientAutoBackup)
{
    // Backups from earlier rows stay in the folder, so each row counts before and after its
    // completion and compares the difference.
    auto backups = [this]
    {
        std::size_t n = 0;
        std::error_code ec;
        for (auto const& entry : fs::recursive_directory_iterator(dir.path(), ec))
        {
            n += entry.path().filename().string().starts_with("MovunaClient-auto-") ? 1 : 0;
        }
        return n;
    };
    struct Row
    {
        std::uint32_t every;
        std::uint64_t counter_before;
        std::uint64_t counter_after;
        std::size_t new_backups;
    };
    int file = 0;
    // The counter goes up by one for each new record, and reaching the limit makes a backup and
    // sets it back to 0. A limit of 0 acts like 1, and 80 is cut to 50: a counter of 48 becomes
    // 49, while 49 triggers the backup.
    for (auto const& row : {Row{3, 0, 1, 0},
                            Row{3, 1, 2, 0},
                            Row{3, 2, 0, 1},
                            Row{0, 0, 0, 1},
                            Row{80, 48, 49, 0},
                            Row{80, 49, 0, 1}})
    {
        SCOPED_TRACE(std::to_string(row.every) + "/" + std::to_string(row.counter_before));
        auto s = base_state();
        s.settings.client_auto_backup_every_new_tasks = row.every;
        s.settings.client_auto_backup_folder_path = (dir.path() / "backups").string();
        auto t = task();
        s.download_task_history = {t};
        seed(s);
        *backend.pending_new_video_backup_count = row.counter_before;
        auto const before = backups();
        clock.advance(1);

        ASSERT_TRUE(complete(t, make_file("b" + std::to_string(++file) + ".mp4", 10)));

        EXPECT_EQ(row.counter_after, backend.pending_new_video_backup_count->load());
        EXPECT_EQ(before + row.new_backups, backups());
    }
}

TEST_F(CompletionTest, AMissingTaskGetsNothingButBothSaves)
{
    auto s = base_state();
    seed(s);

    // The file is valid and a library is open, but the task is not in the stored state. A record
    // is added only along with its task, so none appears, while library and state are still
    // written in one counted save.
    ASSERT_TRUE(complete(task(), make_file("orphan.mp4", 10)));

    EXPECT_EQ(1, saves.load());
    EXPECT_TRUE(reload().videos.empty());
}

} // namespace
