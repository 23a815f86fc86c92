/*
 * Runs the media commands against a temporary library on disk: each test prepares records and
 * pictures, calls a command through the shared host, and compares the returned state, the status
 * text and the files in the library folders. The fixture saves a starting state, so a test that
 * needs other records loads, changes and saves it before the call. Several tests use the host's
 * hook for the moment its lock is free to change the stored state midway, which checks what a
 * command does when it comes back to a state that moved on. Frames come from a real ffmpeg,
 * downloaded covers from a local HTTP server.
 */
#include "commands/media.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/record_edit.hpp"
#include "media/image_codec.hpp"
#include "support/fixed_clock.hpp"
#include "support/http_server.hpp"
#include "support/library_store.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace md = commands::media;

// A library with two records of a real 3-second clip ("clip.mp4" and "other.mp4") and a task-history
// entry of the first in each history; ffmpeg is the real one.
class MediaCommandTest : public ::testing::Test
{
  protected:
    // The clip is encoded once and then copied into each test's own library, so a test may delete
    // its copy without disturbing the others. It is made 3.5 seconds long while the records say 3,
    // so a frame at the stored duration still lies inside the video.
    static void SetUpTestSuite()
    {
        clip_dir = new test_support::TempDir();
        ASSERT_TRUE(test_support::make_video_only_clip(clip_dir->path() / "clip.mp4", 3.5));
    }
    static void TearDownTestSuite()
    {
        // A static pointer is not freed with a test object, so the folder goes here, once the last
        // test of the suite has ended.
        delete clip_dir;
        clip_dir = nullptr;
    }

    // Builds the whole starting state in memory and writes it once at the end. The host borrows
    // plain pointers to the store and the clock, both members of this fixture, so it must not be
    // used after the test object is gone.
    MediaCommandTest()
    {
        store = test_support::make_state_store(dir.path(), clock);
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        root = fs::path(state.active_library->root_path);
        fs::create_directories(root / "视频下载与文稿");
        for (auto const* name : {"clip.mp4", "other.mp4"})
        {
            fs::copy_file(clip_dir->path() / "clip.mp4", root / "视频下载与文稿" / name);
            state::VideoItem video;
            video.id = uuid::new_v4();
            video.file_name = name;
            video.platform = "抖音";
            video.downloaded_video_path = (root / "视频下载与文稿" / name).string();
            // The timestamp test depends on this value: a request for 12.5 seconds is expected to
            // be cut down to 3.0.
            video.duration_seconds = 3;
            state.videos.push_back(video);
        }
        // These are copies from before the save. Tests take ids from them or put them back into
        // the state, but they do not follow later changes in the store.
        first = state.videos[0];
        second = state.videos[1];
        state::DownloadTaskSnapshot task;
        task.id = uuid::new_v4();
        task.downloaded_video_path = first.downloaded_video_path;
        state.download_task_history.push_back(task);
        // The same snapshot goes into the second history under a new id and with a deletion mark.
        // Neither entry carries a link, an author or a caption, so only the video path ties them
        // to the first record.
        task.id = uuid::new_v4();
        task.deleted_at = "1";
        state.deleted_task_history.push_back(task);
        // A fatal ASSERT returns from the function it stands in, which a constructor does not
        // permit, so the check has to be an EXPECT.
        EXPECT_TRUE(store->save_library_and_state(state).has_value());
        host.store = store.get();
        host.clock = &clock;
        // The settings are ignored and the path is given outright, so a test can replace this
        // function with one that finds nothing.
        host.find_ffmpeg = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/ffmpeg"); };
    }

    state::AppState load() { return store->load_state().value(); }

    // The batch's own log entry (the task-center activity logs itself too).
    static state::RuntimeLogEntry const* log_titled(state::AppState const& state, std::string_view title)
    {
        // The result points into the state passed in, so the caller must keep that state alive and
        // its log list unchanged while using the entry. It is null when no title matches, which
        // callers assert before they read it.
        for (auto const& entry : state.runtime_logs)
        {
            if (entry.title == title)
            {
                return &entry;
            }
        }
        return nullptr;
    }

    static inline test_support::TempDir* clip_dir = nullptr;
    // The folder and the clock are declared before the store built over them, so they are
    // destroyed after it.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    fs::path root;
    state::VideoItem first;
    state::VideoItem second;
    md::Host host;
};

// One id exists and one does not. The batch as a whole still succeeds, counts one of each, and
// reports the unknown id in a warning entry instead of returning an error.
TEST_F(MediaCommandTest, RegeneratedFramesReachRecordAndTasks)
{
    auto const unknown = uuid::new_v4();
    auto const saved = md::regenerate_video_first_frames(host, {first.id, unknown});
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ("已重新生成首帧 1 条，失败 1 条", saved->status_text);
    auto const frame = root / "视频首帧" / "clip-首帧.jpg";
    EXPECT_EQ(std::optional<std::string>(frame.string()), saved->videos.at(0).video_first_frame_path);
    // The task saved by the fixture now stands at index 1, because this run put its own activity
    // entry at index 0. The deleted history gets no such entry, so its task is still at 0.
    EXPECT_EQ(std::optional<std::string>(frame.string()), saved->download_task_history.at(1).video_first_frame_path);
    EXPECT_EQ(std::optional<std::string>(frame.string()), saved->deleted_task_history.at(0).video_first_frame_path);
    auto const* log = log_titled(*saved, "批量重新生成首帧");
    ASSERT_NE(nullptr, log);
    EXPECT_EQ(std::optional<std::string>(uuid::to_string(unknown) + "：没有找到视频记录"), log->detail);
    EXPECT_EQ("warning", log->level);
    // The activity entry leads the task list.
    EXPECT_EQ("thumbnail", saved->download_task_history.at(0).custom_field_values.at("__taskKind"));
}

TEST_F(MediaCommandTest, FirstFrameCoverNeverTakesAnotherRecordsFile)
{
    // "other" already uses "clip.jpg" as its cover: the first record's frame cover gets a free name.
    fs::create_directories(root / "封面图");
    ASSERT_TRUE(test_support::make_test_picture(root / "封面图" / "clip.jpg", 32, 24));
    // The bytes are kept to show afterwards that the other record's picture was not rewritten,
    // which a check of the path alone would miss.
    auto const taken = test_support::read_file(root / "封面图" / "clip.jpg");
    auto state = load();
    state.videos[1].post_cover_path = (root / "封面图" / "clip.jpg").string();
    ASSERT_TRUE(store->save_state(state).has_value());

    // The record has no first frame yet, so the command has to produce one before it can turn it
    // into a cover.
    auto const saved = md::set_video_first_frame_as_post_cover(host, {first.id});
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ("已将视频首帧设为封面图", saved->status_text);
    EXPECT_EQ(taken, test_support::read_file(root / "封面图" / "clip.jpg"));
    // The plain name from the stem, "clip.jpg", belongs to the second record, so the numbered name
    // "clip-2.jpg" is used.
    EXPECT_EQ(std::optional<std::string>((root / "封面图" / "clip-2.jpg").string()), saved->videos[0].post_cover_path);

    // Its own cover, by contrast, is replaced in place.
    auto again = md::set_video_first_frame_as_post_cover(host, {second.id});
    ASSERT_TRUE(again.has_value()) << again.error().message;
    // The expected name comes from this record's own stem: its cover path changes from "clip.jpg"
    // to "other.jpg".
    EXPECT_EQ(std::optional<std::string>((root / "封面图" / "other.jpg").string()), again->videos[1].post_cover_path);
}

TEST_F(MediaCommandTest, FrameAtTimestampSetsCoverOrFirstFrame)
{
    struct Row
    {
        double seconds;
        std::string kind;
        std::string status;
        std::string file;
    };
    // Times are held between 0 and the stored duration: -3 becomes 0.0, 12.5 becomes 3.0, and a
    // NaN counts as 0.0. Only the exact text "postCover" selects the cover; "PostCover" and an
    // empty kind both give a first frame. The order of the rows matters, since they work on one
    // record and their files stay: the second row takes "clip-首帧.jpg", so the third gets "-2" and
    // the fourth "-3".
    Row const rows[] = {
        {1.5, "postCover", "已将 1.5 秒画面设为发布封面", "封面图/clip-封面选帧.jpg"},
        {-3, "videoFirstFrame", "已将 0.0 秒画面设为视频首帧", "视频首帧/clip-首帧.jpg"},
        {12.5, "PostCover", "已将 3.0 秒画面设为视频首帧", "视频首帧/clip-首帧-2.jpg"},
        {std::nan(""), "", "已将 0.0 秒画面设为视频首帧", "视频首帧/clip-首帧-3.jpg"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.status);
        auto const saved = md::set_video_frame_at_timestamp(host, first.id, row.seconds, row.kind);
        ASSERT_TRUE(saved.has_value()) << saved.error().message;
        EXPECT_EQ(row.status, saved->status_text);
        auto const path = (root / row.file).string();
        auto const& record = saved->videos.at(0);
        // This repeats the case-sensitive choice, so the "PostCover" row is looked up in the
        // first-frame field.
        EXPECT_EQ(std::optional<std::string>(path), row.kind == "postCover" ? record.post_cover_path : record.video_first_frame_path);
        // Reading the header shows that a real picture was written, not just that a path was
        // stored.
        auto const header = image_codec::read_header(path);
        ASSERT_TRUE(header.has_value()) << header.error().message;
    }
}

TEST_F(MediaCommandTest, RecordRemovedWhileFfmpegRanLeavesNoFile)
{
    // Removes whichever record is first in the stored state while the command is busy with its
    // child. The command has already looked its record up by then and has to look again before it
    // saves.
    host.unlocked_for_children = [this]
    {
        auto state = load();
        state.videos.erase(state.videos.begin());
        // A fatal assertion inside a lambda leaves only the lambda. The failure is recorded, but
        // the command that called the hook carries on.
        ASSERT_TRUE(store->save_state(state).has_value());
    };
    auto const saved = md::set_video_frame_at_timestamp(host, first.id, 1.0, "postCover");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ("没有找到视频记录", saved.error().message);
    EXPECT_FALSE(fs::exists(root / "封面图" / "clip-封面选帧.jpg"));

    // The hook is still set and runs again. The first call removed "clip.mp4", so the front of the
    // list is now "other.mp4", the very record this batch works on. A single-record command
    // answers with an error here, while a batch returns a state that counts the failure.
    auto const batch = md::regenerate_video_first_frames(host, {second.id});
    ASSERT_TRUE(batch.has_value()) << batch.error().message;
    EXPECT_EQ("已重新生成首帧 0 条，失败 1 条", batch->status_text);
    auto const* log = log_titled(*batch, "批量重新生成首帧");
    ASSERT_NE(nullptr, log);
    // The detail gives the file name because the record was still known when the batch began. An
    // id that was unknown from the start is reported as the id itself.
    EXPECT_EQ(std::optional<std::string>("other.mp4：未找到视频记录"), log->detail);
    EXPECT_FALSE(fs::exists(root / "视频首帧" / "other-首帧.jpg"));
}

TEST_F(MediaCommandTest, RefusalsBeforeAnyChild)
{
    // The full text of state.json is compared at the end, so a refused call that saved as little
    // as a log entry would show up.
    auto const state_text = test_support::read_file(dir / "data" / "state.json");
    host.find_ffmpeg = [](state::AppSettings const&) { return std::optional<fs::path>(); };
    // The id is unknown as well, yet the message is about ffmpeg: the program is looked for before
    // the record. The next calls show the rest of the order, first the record and then its video
    // file.
    auto const missing = md::set_video_frame_at_timestamp(host, uuid::new_v4(), 1.0, "postCover");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ("未找到 ffmpeg.exe，无法提取时间轴画面", missing.error().message);
    host.find_ffmpeg = [](state::AppSettings const&) { return std::optional<fs::path>("/usr/bin/ffmpeg"); };
    auto const unknown = md::set_video_frame_at_timestamp(host, uuid::new_v4(), 1.0, "postCover");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ("没有找到视频记录", unknown.error().message);
    // Only the file goes; the record still names it, so the lookup succeeds and the check of the
    // file itself has to refuse.
    fs::remove(root / "视频下载与文稿" / "clip.mp4");
    auto const gone = md::set_video_frame_at_timestamp(host, first.id, 1.0, "postCover");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ("本地视频文件不存在，无法提取画面", gone.error().message);
    EXPECT_EQ(state_text, test_support::read_file(dir / "data" / "state.json"));
}

TEST_F(MediaCommandTest, OptimisationAcceptsOnlyImagesInsideTheLibrary)
{
    fs::create_directories(root / "视频首帧");
    // Named after no record, so that no lookup by name assigns it by itself.
    ASSERT_TRUE(test_support::make_test_picture(root / "视频首帧" / "picked.jpg", 32, 24));
    ASSERT_TRUE(test_support::make_test_picture(dir / "outside.jpg", 32, 24));
    // The link lies inside the library but leads out of it, so comparing the path text with the
    // library root would not be enough to refuse it.
    fs::create_symlink(dir / "outside.jpg", root / "视频首帧" / "link.jpg");
    test_support::write_file(root / "视频首帧" / "notes.txt", "x");
    // The first three name a file outside the library, a link that leads outside and a file that
    // is no picture; all are meant for the first record and all are refused. The last path has
    // blanks around it, which are trimmed before it is used.
    std::vector<md::VideoFirstFramePathUpdate> const updates = {
        {first.id, (dir / "outside.jpg").string()},
        {first.id, (root / "视频首帧" / "link.jpg").string()},
        {first.id, (root / "视频首帧" / "notes.txt").string()},
        {second.id, "  " + (root / "视频首帧" / "picked.jpg").string() + " "},
    };
    auto const saved = md::apply_video_first_frame_optimization(host, updates, 2);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    // Three updates are refused, but the text reports 2 failures, which equals the number passed
    // in as the last argument.
    EXPECT_EQ("视频库优化已补全首帧 1 条，失败 2 条", saved->status_text);
    EXPECT_EQ(std::nullopt, saved->videos[0].video_first_frame_path);
    EXPECT_EQ(std::optional<std::string>((root / "视频首帧" / "picked.jpg").string()), saved->videos[1].video_first_frame_path);
    EXPECT_EQ("warning", saved->runtime_logs.at(0).level);
}

TEST_F(MediaCommandTest, AnotherChangeCompletesWhileACoverDownloads)
{
    test_support::HttpServer server;
    ASSERT_TRUE(test_support::make_test_picture(dir / "cover.jpg", 64, 48));
    // The server sends this in pieces of a sixth of its size plus one byte, which gives at most
    // six. A picture of 600 bytes goes out as five pieces of 101 and one of 95, and five pauses of
    // 300 ms between them make 1.5 seconds.
    auto const picture = test_support::read_file(dir / "cover.jpg");
    // About a second and a half of trickling.
    server.add("/cover.jpg", test_support::HttpRoute{200, "image/jpeg", picture, picture.size() / 6 + 1,
                                                      std::chrono::milliseconds(300)});
    auto state = load();
    state.videos[0].post_cover_url = server.url("/cover.jpg");
    ASSERT_TRUE(store->save_state(state).has_value());
    // Accepts any address, so that the cover can be fetched from the test's own server.
    host.cover_address_filter = [](std::string_view, std::string_view) { return true; };
    std::atomic<int> order{0};
    // A plain int is enough although another thread writes it: it is read only after get() on the
    // future, which orders the write before the read.
    int batch_finished = 0;
    std::future<Result<state::AppState>> other;
    // Starting the edit here places it in the time when the cover command has let go of the state
    // and its download is still trickling.
    host.unlocked_for_children = [&]
    {
        other = std::async(std::launch::async, [&] {
            // The edit gets a host of its own over the same store, with a clone of the backend,
            // because it runs on another thread at the same time.
            auto result = commands::record_edit::batch_update_video_fields(
                commands::record_edit::Host{store.get(), host.backend.clone()}, {second.id}, "口播", std::nullopt);
            batch_finished = ++order;
            return result;
        });
    };
    auto const saved = md::identify_post_covers(host, {first.id});
    // Taken straight after the command returns and before any waiting for the edit. If the edit
    // had been held up until the covers were done, it would draw 2 and this would draw 1; the test
    // wants the reverse.
    int const covers_finished = ++order;
    // The future is valid only if the hook ran. Waiting on one that was never assigned would be
    // undefined behaviour.
    ASSERT_TRUE(other.valid());
    ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(30))) << "the batch edit never ran";
    auto const batch = other.get();
    ASSERT_TRUE(batch.has_value()) << batch.error().message;
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_LT(batch_finished, covers_finished);
    EXPECT_EQ("封面图识别完成", saved->status_text);
    // Both changes survive: the second command's reload kept the first's edit.
    EXPECT_EQ(std::optional<std::string>("口播"), saved->videos[1].content_type);
    EXPECT_EQ(std::optional<std::string>((root / "封面图" / "clip.jpg").string()), saved->videos[0].post_cover_path);
    EXPECT_EQ(picture, test_support::read_file(root / "封面图" / "clip.jpg"));
}

// Two records of one stem ("clip.mp4" here, and "other" whose cover is "封面图/clip.jpg", as for
// IMG_0001.mov from two folders): a downloaded cover never lands on the other record's file, and a run
// for a record removed meanwhile deletes only what it made itself.
TEST_F(MediaCommandTest, DownloadedCoverNeverTakesOrDeletesAnotherRecordsFile)
{
    test_support::HttpServer server;
    ASSERT_TRUE(test_support::make_test_picture(dir / "cover.jpg", 64, 48));
    auto const picture = test_support::read_file(dir / "cover.jpg");
    server.add("/cover.jpg", test_support::HttpRoute{200, "image/jpeg", picture});
    host.cover_address_filter = [](std::string_view, std::string_view) { return true; };
    fs::create_directories(root / "封面图");
    auto const taken = root / "封面图" / "clip.jpg";
    auto const own = root / "封面图" / "clip-封面.jpg";
    struct Row
    {
        char const* name;
        bool own_cover;      // the record already has "clip-封面.jpg" as its cover
        bool removed;        // the record is removed while the download runs
    };
    for (Row const row : {Row{"no cover yet", false, false},
                          Row{"own cover under another name", true, false},
                          Row{"removed meanwhile", true, true}})
    {
        SCOPED_TRACE(row.name);
        // The folder is emptied for each row, because a "clip-2.jpg" left by the row before would
        // push the next download to another name.
        for (auto const& entry : fs::directory_iterator(root / "封面图"))
        {
            fs::remove(entry.path());
        }
        ASSERT_TRUE(test_support::make_test_picture(taken, 32, 24));
        auto const theirs = test_support::read_file(taken);
        auto state = load();
        // The fixture's copies carry no cover path, so putting them back drops what the previous
        // row stored.
        state.videos = {first, second};
        state.videos[0].post_cover_url = server.url("/cover.jpg");
        if (row.own_cover)
        {
            ASSERT_TRUE(test_support::make_test_picture(own, 16, 16));
            state.videos[0].post_cover_path = own.string();
        }
        state.videos[1].post_cover_path = taken.string();
        ASSERT_TRUE(store->save_state(state).has_value());
        host.unlocked_for_children = [&]
        {
            // In the first two rows the hook does nothing, so the same setup covers the
            // undisturbed run and the removal.
            if (row.removed)
            {
                auto now = load();
                now.videos.erase(now.videos.begin());
                ASSERT_TRUE(store->save_state(now).has_value());
            }
        };

        auto const saved = md::identify_post_covers(host, {first.id});
        ASSERT_TRUE(saved.has_value()) << saved.error().message;
        EXPECT_EQ(theirs, test_support::read_file(taken));
        auto const free = root / "封面图" / "clip-2.jpg";
        if (row.removed)
        {
            // The batch still succeeds with 0 done and 1 failed. The new "clip-2.jpg" is deleted
            // again, while the record's earlier cover, which this run did not make, stays on disk.
            EXPECT_EQ("已识别封面图 0 条，失败 1 条", saved->status_text);
            EXPECT_FALSE(fs::exists(free));
            EXPECT_TRUE(fs::exists(own));
            continue;
        }
        // Both remaining rows end at the same path. Having "clip-封面.jpg" as its cover does not
        // make the second row reuse that name: the download is named after the video's stem, and
        // "clip.jpg" is taken.
        EXPECT_EQ("封面图识别完成", saved->status_text);
        EXPECT_EQ(std::optional<std::string>(free.string()), saved->videos[0].post_cover_path);
        EXPECT_EQ(picture, test_support::read_file(free));
        EXPECT_EQ(std::optional<std::string>(taken.string()), saved->videos[1].post_cover_path);
    }
}

// A record's own cover, named by no other record, is refreshed in place rather than copied beside.
TEST_F(MediaCommandTest, DownloadedCoverRefreshesTheRecordsOwnFile)
{
    test_support::HttpServer server;
    ASSERT_TRUE(test_support::make_test_picture(dir / "cover.jpg", 64, 48));
    auto const picture = test_support::read_file(dir / "cover.jpg");
    server.add("/cover.jpg", test_support::HttpRoute{200, "image/jpeg", picture});
    host.cover_address_filter = [](std::string_view, std::string_view) { return true; };
    fs::create_directories(root / "封面图");
    auto const mine = root / "封面图" / "clip.jpg";
    // No record names this file in its cover path. It may be overwritten because its stem matches
    // the first record and nobody else claims it, which is the difference from the test above.
    ASSERT_TRUE(test_support::make_test_picture(mine, 16, 16));
    auto state = load();
    state.videos[0].post_cover_url = server.url("/cover.jpg");
    ASSERT_TRUE(store->save_state(state).has_value());

    auto const saved = md::identify_post_covers(host, {first.id});
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(std::optional<std::string>(mine.string()), saved->videos[0].post_cover_path);
    EXPECT_EQ(picture, test_support::read_file(mine));
    EXPECT_FALSE(fs::exists(root / "封面图" / "clip-2.jpg"));
}

// Another library opened while the children ran (here one holding the same records, as a copy of this
// one would): the second half applies nothing to it and removes what the children made in this one.
TEST_F(MediaCommandTest, ASecondHalfRefusesAnotherOpenLibrary)
{
    test_support::HttpServer server;
    ASSERT_TRUE(test_support::make_test_picture(dir / "cover.jpg", 64, 48));
    server.add("/cover.jpg", test_support::HttpRoute{200, "image/jpeg", test_support::read_file(dir / "cover.jpg")});
    host.cover_address_filter = [](std::string_view, std::string_view) { return true; };
    {
        auto state = load();
        state.videos[0].post_cover_url = server.url("/cover.jpg");
        ASSERT_TRUE(store->save_state(state).has_value());
    }
    // Only the library entry is needed from this one. The hook puts it into a state whose records
    // stay the same.
    auto const other_library = test_support::open_test_library(dir / "elsewhere");
    struct Row
    {
        char const* action;
        std::function<std::optional<Error>()> run;
    };
    // Reduces each command's result to its error, or to nothing on success, so that commands can
    // share one row type whatever they return.
    auto const error_of = [](auto const& result) { return result ? std::nullopt : std::optional<Error>(result.error()); };
    // The action text is also the wording expected inside the refusal, so each row checks that the
    // command names itself correctly.
    std::vector<Row> const rows{
        {"识别封面图", [&] { return error_of(md::identify_post_covers(host, {first.id})); }},
        {"批量重生首帧", [&] { return error_of(md::regenerate_video_first_frames(host, {first.id})); }},
        {"视频首帧设为封面图", [&] { return error_of(md::set_video_first_frame_as_post_cover(host, {first.id})); }},
        {"优化视频库首帧", [&] { return error_of(md::generate_video_first_frame_for_optimization(host, first.id)); }},
        {"从时间轴选择首帧或封面", [&] { return error_of(md::set_video_frame_at_timestamp(host, first.id, 1.0, "postCover")); }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.action);
        auto const before = load();
        // Swaps the active library and leaves the records alone. Looking the record up by id would
        // therefore still succeed, and only a comparison of the libraries can stop the command.
        host.unlocked_for_children = [&]
        {
            auto state = load();
            state.active_library = other_library;
            ASSERT_TRUE(store->save_state(state).has_value());
        };
        auto const failed = row.run();
        ASSERT_TRUE(failed.has_value()) << "the command went on in the other library";
        EXPECT_EQ("视频库已切换，本次" + std::string(row.action) + "未保存", failed->message);
        auto const after = load();
        EXPECT_EQ(before.videos[0].post_cover_path, after.videos[0].post_cover_path);
        EXPECT_EQ(before.videos[0].video_first_frame_path, after.videos[0].video_first_frame_path);
        for (auto const* folder : {"封面图", "视频首帧"})
        {
            // A command may stop without ever creating the folder. is_empty then reports an error
            // through this variable, and that counts as no file left behind.
            std::error_code missing;
            EXPECT_TRUE(fs::is_empty(root / folder, missing) || missing) << folder << " keeps a file";
        }
        // Back to this library for the next row.
        auto state = after;
        state.active_library = before.active_library;
        ASSERT_TRUE(store->save_state(state).has_value());
    }
}

TEST_F(MediaCommandTest, ExistingCoverAndFirstFrameLookups)
{
    fs::create_directories(root / "封面图");
    fs::create_directories(root / "视频首帧");
    ASSERT_TRUE(test_support::make_test_picture(root / "封面图" / "clip-封面2.webp", 16, 16));
    // Shares the first letters of the stem but continues with another one, so a lookup that only
    // compared beginnings could wrongly pick it.
    ASSERT_TRUE(test_support::make_test_picture(root / "封面图" / "clipx.jpg", 16, 16));
    ASSERT_TRUE(test_support::make_test_picture(root / "视频首帧" / "clip-首帧.png", 16, 16));
    auto record = first;
    // The record is a local copy that is not saved, since both lookups work from the record passed
    // in and the folders under the root. The scheme is in capitals to show that its case does not
    // matter.
    record.post_cover_url = "HTTPS://example.test/c.jpg";
    EXPECT_EQ(std::optional<fs::path>(root / "封面图" / "clip-封面2.webp"), md::existing_post_cover_path(record, root));
    // A first frame that is the cover file itself does not count.
    record.post_cover_path = (root / "封面图" / "clip-封面2.webp").string();
    record.video_first_frame_path = record.post_cover_path;
    EXPECT_EQ(std::optional<fs::path>(root / "视频首帧" / "clip-首帧.png"), md::existing_first_frame_path(record, root));
}

} // namespace
