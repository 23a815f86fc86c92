/*
 * Checks the texts and the saved tasks that the transcription and OCR commands produce. The drain
 * callbacks just note their names here and work nothing off, so a queued task stays queued and the
 * next call finds it. A test saves a library, calls commands through the host and reads the state
 * back under the state lock. Exit check, library guard and selection check come in that order, and
 * tests combine causes of failure to pin it down.
 */
#include "commands/transcript.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "state/state_store.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using test_support::write_file;

class TranscriptCommandsTest : public ::testing::Test
{
  protected:
    TranscriptCommandsTest()
    {
        fs::create_directories(dir / "data");
        fs::create_directories(root());
        write_file(root() / "lib.mvlb", "{}");
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
        host.store = store.get();
        // The host gets a copy, but exit_requested is reached through a pointer that both share,
        // so a test can set it on backend.
        host.backend = backend;
        host.clock = &clock;
        host.drain_downloads = [this]
        {
            drains.push_back("downloads");
            return Result<void>{};
        };
        host.drain_transcription = [this]
        {
            drains.push_back("transcription");
            return Result<void>{};
        };
        host.drain_ocr = [this]
        {
            drains.push_back("ocr");
            return Result<void>{};
        };
    }

    [[nodiscard]] fs::path root() const { return dir / "library"; }

    // Records over files named in `files` ("" = a record whose file is gone); their ids as text.
    std::vector<std::string> save_library(std::vector<std::string> const& files, bool read_only = false)
    {
        // Starting from defaults makes each call replace the whole saved state, with its records,
        // ids and queued tasks.
        state::AppState state = state::AppState::defaults(clock);
        state.active_library =
            state::ActiveLibrary{"lib", root().string(), (root() / "lib.mvlb").string(), "已打开", read_only};
        std::vector<std::string> ids;
        for (auto const& name : files)
        {
            state::VideoItem video;
            video.id = uuid::new_v4();
            video.file_name = name.empty() ? "gone.mp4" : name;
            video.platform = "localImport";
            if (!name.empty())
            {
                // empty.mp4 exists with zero bytes, which is a different case from the missing
                // file of an empty name.
                write_file(root() / name, name == "empty.mp4" ? "" : "video bytes");
            }
            video.downloaded_video_path = (root() / video.file_name).string();
            state.videos.push_back(video);
            ids.push_back(uuid::to_string(video.id));
        }
        // Held until the function returns, so the save happens under the state lock; the loaded
        // state is not needed.
        auto locked = state_store::lock_and_load(backend, *store);
        EXPECT_TRUE(locked);
        EXPECT_TRUE(store->save_state(state));
        return ids;
    }

    [[nodiscard]] state::AppState saved_state()
    {
        auto locked = state_store::lock_and_load(backend, *store);
        EXPECT_TRUE(locked);
        // Without the lock the caller gets an empty state, and the EXPECT has already marked the
        // test as failed.
        return locked ? locked->state : state::AppState{};
    }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    movuna_backend::MovunaBackend backend;
    std::unique_ptr<state_store::StateStore> store;
    commands::transcript::CommandHost host;
    std::vector<std::string> drains;
};

TEST_F(TranscriptCommandsTest, TranscribeOneVideoFrame)
{
    auto const ids = save_library({"clip.mp4"});
    auto first = commands::transcript::transcribe_video(host, ids[0]);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ("已加入转写队列", first->status_text);
    EXPECT_EQ((std::vector<std::string>{"downloads", "transcription"}), drains);
    // Nothing has worked off the first task, so the repeat is answered as a success and adds no
    // second entry to the history.
    auto again = commands::transcript::transcribe_video(host, ids[0]);
    ASSERT_TRUE(again);
    EXPECT_EQ("该视频已经在转写队列中", again->status_text);
    EXPECT_EQ(1U, saved_state().download_task_history.size());

    struct Row
    {
        std::string id;
        std::string error;
    };
    for (auto const& row : std::vector<Row>{{uuid::to_string(uuid::new_v4()), "未找到视频记录"},
                                            {"not-a-uuid", "未找到视频记录"}})
    {
        SCOPED_TRACE(row.id);
        auto refused = commands::transcript::transcribe_video(host, row.id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(row.error, refused.error().message);
    }

    // The save gives the clip a new id, so ids[0] is unknown now. The text about the library
    // therefore also shows that the guard comes before the search for the record.
    save_library({"clip.mp4"}, true);
    auto read_only = commands::transcript::transcribe_video(host, ids[0]);
    ASSERT_FALSE(read_only);
    EXPECT_TRUE(read_only.error().message.starts_with("识别逐字稿不可用：")) << read_only.error().message;

    // The library is still read-only, so this text shows the exit check ahead of the guard, and
    // nothing is drained after it.
    backend.exit_requested->store(true);
    drains.clear();
    auto exiting = commands::transcript::transcribe_video(host, ids[0]);
    ASSERT_FALSE(exiting);
    EXPECT_EQ("Movuna 正在安全退出，已停止接收新任务", exiting.error().message);
    EXPECT_TRUE(drains.empty());
}

TEST_F(TranscriptCommandsTest, BatchTexts)
{
    auto const ids = save_library({"a.mp4", "b.mp4", "", "empty.mp4"});
    ASSERT_TRUE(commands::transcript::transcribe_video(host, ids[1]));
    // a is new, b is queued already, the third has no file and the last repeats a. That makes 1
    // added and 1 not reconnected; b and the repeat are not mentioned.
    auto batch = commands::transcript::add_batch_transcription_tasks(host, {ids[0], ids[1], ids[2], ids[0]});
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_EQ("已加入 1 条转写任务，另有 1 条因视频未重连而未入队", batch->status_text);
    EXPECT_EQ(2U, saved_state().download_task_history.size());

    auto all_queued = commands::transcript::add_batch_transcription_tasks(host, {ids[0], ids[1]});
    ASSERT_TRUE(all_queued);
    EXPECT_EQ("所选视频已全部在转写队列中", all_queued->status_text);

    // The empty file fails the whole batch: nothing of the call is kept.
    auto const before = saved_state().download_task_history.size();
    auto failed = commands::transcript::add_batch_transcription_tasks(host, {ids[3], ids[0]});
    ASSERT_FALSE(failed);
    EXPECT_EQ("视频文件为空或仍未写入完成，无法开始语音识别", failed.error().message);
    EXPECT_EQ(before, saved_state().download_task_history.size());

    auto empty = commands::transcript::add_batch_transcription_tasks(host, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ("没有可加入转写队列的视频", empty.error().message);
    // A missing file is merely counted when another video can be used, as above; here nothing is
    // left to queue, so the call fails and names the file.
    auto none = commands::transcript::add_batch_transcription_tasks(host, {ids[2]});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message.starts_with("本地视频不存在，自动重连未找到匹配文件：gone.mp4")) << none.error().message;
}

// An empty selection comes after the exit check and the guard, as every other step of a command.
TEST_F(TranscriptCommandsTest, AnEmptyBatchIsCheckedAfterTheExitAndTheGuard)
{
    using commands::transcript::add_batch_ocr_tasks;
    using commands::transcript::add_batch_transcription_tasks;
    save_library({"clip.mp4"}, true);
    auto const transcription_read_only = add_batch_transcription_tasks(host, {});
    ASSERT_FALSE(transcription_read_only);
    EXPECT_TRUE(transcription_read_only.error().message.starts_with("批量识别逐字稿不可用："))
        << transcription_read_only.error().message;
    auto const ocr_read_only = add_batch_ocr_tasks(host, {}, false);
    ASSERT_FALSE(ocr_read_only);
    EXPECT_TRUE(ocr_read_only.error().message.starts_with("批量识别画面字幕不可用：")) << ocr_read_only.error().message;

    save_library({"clip.mp4"});
    auto const empty_ocr = add_batch_ocr_tasks(host, {}, false);
    ASSERT_FALSE(empty_ocr);
    EXPECT_EQ("没有可加入 OCR 队列的视频", empty_ocr.error().message);
    backend.exit_requested->store(true);
    for (auto const& answer : {add_batch_transcription_tasks(host, {}), add_batch_ocr_tasks(host, {}, true)})
    {
        ASSERT_FALSE(answer);
        EXPECT_EQ("Movuna 正在安全退出，已停止接收新任务", answer.error().message);
    }
    EXPECT_TRUE(drains.empty());
}

TEST_F(TranscriptCommandsTest, OcrBatchKeysAndTexts)
{
    auto const ids = save_library({"a.mp4", "b.mp4", "c.mp4", ""});
    ASSERT_TRUE(commands::transcript::recognize_ocr_text(host, ids[2]));
    // OCR drains its own queue alone, while a transcription drains the downloads first.
    EXPECT_EQ((std::vector<std::string>{"ocr"}), drains);
    auto batch = commands::transcript::add_batch_ocr_tasks(host, {ids[0], ids[1], ids[2], ids[3]}, false);
    ASSERT_TRUE(batch) << batch.error().message;
    // a and b are queued, the record without a file fails, and c is skipped because the single
    // call above queued it.
    EXPECT_EQ("批量识别画面字幕：已入队 2，失败 1，跳过 1，未执行 0", batch->status_text);
    auto const after = saved_state();
    // The single task for c has no batch id, so the filter keeps the two of the batch.
    state::TaskList batch_tasks;
    std::copy_if(after.download_task_history.begin(),
                 after.download_task_history.end(),
                 std::back_inserter(batch_tasks),
                 [](auto const& task) { return task.custom_field_values.contains("__ocrBatchId"); });
    ASSERT_EQ(2U, batch_tasks.size());
    EXPECT_EQ(batch_tasks[0].custom_field_values.at("__ocrBatchId"), batch_tasks[1].custom_field_values.at("__ocrBatchId"));
    for (auto const& task : batch_tasks)
    {
        // Each task carries the counts of the whole batch. c, which the text above lists as
        // skipped, stands here under __ocrBatchNotExecuted.
        EXPECT_EQ("1", task.custom_field_values.at("__ocrBatchQueueFailed"));
        EXPECT_EQ("1", task.custom_field_values.at("__ocrBatchNotExecuted"));
        EXPECT_EQ(std::optional<std::string>("识别画面字幕"), task.source_platform);
        EXPECT_EQ("", task.custom_field_values.at("__forceOverwrite"));
    }

    // All three are queued already, so nothing is added, even with true as the last argument; the
    // answer is still a success and counts them as not executed.
    auto skipped = commands::transcript::add_batch_ocr_tasks(host, {ids[0], ids[1], ids[2]}, true);
    ASSERT_TRUE(skipped);
    EXPECT_EQ("批量识别画面字幕完成：成功 0，失败 0，取消 0，未执行 3", skipped->status_text);
}

} // namespace
