/*
 * Runs the watched-folder tick, its monitor loop and the transcription enqueue against real files
 * in a temporary directory. The fixture wires one host to a backend, a state store and an instant
 * that stands still until a test moves it. A test saves a state, writes files, ticks at chosen
 * seconds and then reads state.json back from disk. The stability clocks persist between ticks in
 * the backend's watched-folder map, so the order of the ticks within a test matters. The closing
 * tests do without the fixture and call the enqueue on a state held in memory.
 */
#include "transcription/transcription.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "repository/database.hpp"
#include "state/state_store.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A writable library, a watched folder outside it, and a stability clock the test moves.
class WatchedFolderTest : public ::testing::Test
{
  protected:
    // The folders must exist before the store and the host are used, since the callbacks and paths
    // set here point into them. The callbacks capture this and the host holds raw pointers to the
    // store and the clock, so none of them may be used after the fixture is gone.
    WatchedFolderTest()
    {
        fs::create_directories(dir / "data");
        fs::create_directories(library_root());
        fs::create_directories(watched());
        test_support::write_file(library_root() / "lib.mvlb", "{}");
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        // Counting saves lets a test tell a tick that wrote the state from one that only looked at
        // files.
        services.after_save = [this](state::AppState const&) { ++saves; };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
        host.backend = holder;
        host.store = store.get();
        host.clock = &clock;
        // The tick reads its time through this callback, so the counter shows whether a tick got
        // as far as the files. A tick that stops earlier leaves it unchanged.
        host.now = [this]
        {
            ++ticks_reaching_files;
            return instant;
        };
    }

    [[nodiscard]] fs::path library_root() const { return dir / "library"; }
    [[nodiscard]] fs::path watched() const { return dir / "watched"; }

    // Saves under the state lock and then sets the counter back to zero, so that a test's later
    // checks count only the saves made by ticks. A failed ASSERT here leaves only this helper; the
    // calling test goes on.
    void save(state::AppState const& state)
    {
        auto guard = holder.lock_state();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(store->save_state(state));
        saves = 0;
    }

    // Builds a writable active library with watching switched on and a window of 10 seconds, the
    // number that the tick times in the tests are measured against. Nothing is stored until the
    // result is passed to save.
    [[nodiscard]] state::AppState watching(std::vector<std::string> folders)
    {
        state::AppState state = state::AppState::defaults(clock);
        state.active_library = state::ActiveLibrary{
            "lib", library_root().string(), (library_root() / "lib.mvlb").string(), "已打开", false};
        state.settings.auto_transcribe_watched_folder_videos = true;
        state.settings.watched_folder_paths = std::move(folders);
        state.settings.stability_window_seconds = 10;
        return state;
    }

    // Reads the file itself instead of asking the store, so the checks see what reached the disk.
    // A failed read is recorded as a test failure and yields a default state, which keeps the
    // caller's later lines running.
    [[nodiscard]] state::AppState saved_state() const
    {
        auto read = state_store::read_state_file(dir / "data" / "state.json");
        EXPECT_TRUE(read) << (read ? "" : read.error().message);
        return read ? read.value() : state::AppState{};
    }

    // The argument is a point counted from zero and not a step: tick_at(0s) followed by
    // tick_at(9s) puts the second tick 9 seconds after the first.
    void tick_at(std::chrono::seconds since_start)
    {
        instant = file_stability::Instant(since_start);
        auto ticked = transcription::watched_folder_tick(host);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(ticked) << ticked.error().message;
    }

    // Members are destroyed in reverse order, so the host goes first, then the store, then the
    // backend and the clock they point to, and the directory last. Moving the store above the
    // clock would leave it with a dangling pointer during teardown.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    movuna_backend::MovunaBackend holder;
    std::unique_ptr<state_store::StateStore> store;
    transcription::WatchHost host;
    file_stability::Instant instant{};
    int saves = 0;
    int ticks_reaching_files = 0;
};

// Rebuilds the fingerprint independently of the code under test: lower-cased canonical path, size
// in bytes and modification time in milliseconds, joined by bars. A 19-byte file modified at 12 s
// and 345678901 ns ends in "|19|12345", because 12 * 1000 + 345 = 12345 and the rest of the
// nanoseconds is cut off.
std::string expected_fingerprint(fs::path const& file)
{
    struct stat info
    {
    };
    EXPECT_EQ(0, ::stat(file.c_str(), &info));
    auto const ms = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000U +
                    static_cast<std::uint64_t>(info.st_mtim.tv_nsec / 1000000);
    return ascii::to_lower(fs::canonical(file).string()) + "|" + std::to_string(info.st_size) + "|" +
           std::to_string(ms);
}

// A video copied into the watched folder becomes a record only once it has stood unchanged for the
// whole window, is copied into the library, and gets exactly one queued transcription task.
TEST_F(WatchedFolderTest, ImportsAStableVideoOnceAndQueuesItsTranscription)
{
    save(watching({watched().string()}));
    test_support::write_file(watched() / "clip.mp4", "not much of a video");

    tick_at(0s); // first seen: the clock starts
    tick_at(9s);
    EXPECT_EQ(0, saves);
    EXPECT_TRUE(saved_state().videos.empty());

    // Ten seconds after the first sighting equals the window exactly, so the limit is inclusive;
    // at 9 seconds the file still had to wait.
    tick_at(10s);
    // Import and enqueue reach the disk in a single save, so no saved state shows the video
    // without its task.
    EXPECT_EQ(1, saves);
    auto const after = saved_state();
    EXPECT_EQ("监听文件夹处理完成：导入 1，转写入队 1，失败 0", after.status_text);
    ASSERT_EQ(1U, after.videos.size());
    auto const& video = after.videos[0];
    fs::path const copy = library_root() / "视频下载与文稿" / "clip.mp4";
    EXPECT_EQ(std::optional<std::string>(copy.string()), video.downloaded_video_path);
    EXPECT_EQ("not much of a video", test_support::read_file(copy));
    EXPECT_EQ(std::optional<std::string>("queued"), video.transcription_status);
    EXPECT_EQ("localImport", video.platform);

    // New tasks go to the front: the import's own task was added first and has moved to index 1,
    // behind the transcription queued after it.
    ASSERT_EQ(2U, after.download_task_history.size());
    auto const& queued = after.download_task_history[0];
    EXPECT_EQ("queued", queued.state_raw);
    EXPECT_EQ(std::optional<std::string>("等待转写"), queued.message);
    EXPECT_EQ(std::optional<std::string>("本地转写"), queued.source_platform);
    // The link names the file in the watched folder, while the fingerprint further down is taken
    // from the library's copy.
    EXPECT_EQ((watched() / "clip.mp4").string(), queued.link);
    EXPECT_EQ(video.sequence_date, queued.sequence_date);
    // A version 5 UUID is computed from its name, so the same library root gives the same folder
    // id each time.
    EXPECT_EQ(uuid::v5_url(library_root().string()), queued.folder_id);
    // As saved: the library's path normalisation after the import has made the video path relative
    // and mirrored the record's storage facts onto the task.
    EXPECT_EQ((state::TextMap{
                  {"__repositoryMaterialMode", "repositoryAsset"},
                  {"__repositoryOriginalVideoPath", copy.string()},
                  {"__repositoryRelativeAttachmentPaths", "[]"},
                  {"__repositoryRelativeVideoPath", "视频下载与文稿/clip.mp4"},
                  {"__taskCloudProvider", "volcengine"},
                  {"__taskKind", "transcription"},
                  {"__taskTranscriptionMode", "local"},
                  {"__taskVideoId", uuid::to_string(video.id)},
                  {"__transcriptStorageSchema", "markdownTripleV2"},
                  {"movunaTranscriptionFileFingerprint", expected_fingerprint(copy)},
              }),
              queued.custom_field_values);
    auto const& import = after.download_task_history[1];
    EXPECT_EQ("completed", import.state_raw);
    EXPECT_EQ(std::optional<std::string>("本地导入完成"), import.message);

    // These two ticks lie 15 seconds apart, more than one window. Even if the file were taken for
    // a new one at 30 s, it would be due again at 45 s, so the unchanged counts show that it is
    // recognised as already imported.
    tick_at(30s);
    tick_at(45s);
    EXPECT_EQ(1, saves);
    EXPECT_EQ(1U, saved_state().videos.size());
    EXPECT_EQ(2U, saved_state().download_task_history.size());
}

// The walk, the stability clock and the import's preparation run without the state lock; the record
// then goes into a fresh load, so a record saved meanwhile by another command is kept beside it.
TEST_F(WatchedFolderTest, FindsAndPreparesFilesWithoutTheStateLock)
{
    save(watching({watched().string()}));
    test_support::write_file(watched() / "clip.mp4", "not much of a video");
    tick_at(0s);

    // Tries the lock from a separate thread, so the answer does not depend on what the calling
    // thread holds. The join comes before free is read, and the result of the attempt is a
    // temporary that ends with its statement, so the probe does not keep the lock.
    auto const state_lock_free = [this]
    {
        bool free = false;
        std::thread([&] { free = holder.state_lock->try_lock_for(0ms).has_value(); }).join();
        return free;
    };
    std::vector<std::pair<std::string, bool>> looks;
    // Replaced only after the first tick, so looks records the second tick alone.
    host.now = [&]
    {
        looks.emplace_back("clock", state_lock_free());
        return instant;
    };
    uuid::Uuid const meanwhile = uuid::new_v4();
    // Plays the other command: in the middle of the preparation it takes the lock, loads the
    // state, adds a record and saves. The guard lives to the end of the lambda and so covers both
    // the load and the save.
    host.import_tools = [&](state::AppSettings const&)
    {
        looks.emplace_back("preparation", state_lock_free());
        auto guard = holder.lock_state();
        EXPECT_TRUE(guard);
        auto state = store->load_state();
        EXPECT_TRUE(state);
        state::VideoItem other;
        other.id = meanwhile;
        other.file_name = "other.mp4";
        state.value().videos.push_back(other);
        EXPECT_TRUE(store->save_state(state.value()));
        return repository::import::ImportTools{};
    };
    instant = file_stability::Instant(10s);
    ASSERT_TRUE(transcription::watched_folder_tick(host));

    // Comparing the whole list also fixes the order and the number of calls: one reading of the
    // clock, then one preparation.
    EXPECT_EQ((std::vector<std::pair<std::string, bool>>{{"clock", true}, {"preparation", true}}), looks);
    auto const after = saved_state();
    EXPECT_EQ("监听文件夹处理完成：导入 1，转写入队 1，失败 0", after.status_text);
    // Had the tick written back a state loaded before the preparation, the second record would be
    // lost. The import is placed in front of it.
    ASSERT_EQ(2U, after.videos.size());
    EXPECT_EQ("clip.mp4", after.videos[0].file_name);
    EXPECT_EQ(meanwhile, after.videos[1].id);
}

// With the automatic method "ocrVideo" the new record's burned-in subtitles are read instead: an OCR
// task (never overwriting) and the OCR queue's drain.
TEST_F(WatchedFolderTest, OcrMethodQueuesOcrAndDrainsTheOcrQueue)
{
    auto state = watching({watched().string()});
    state.settings.automatic_transcript_recognition_method = "ocrVideo";
    save(state);
    std::vector<std::string> drained;
    // Both drains are recorded, so calling the wrong one, or both, would show up in the final
    // comparison.
    host.drain_transcription_queue = [&]
    {
        drained.push_back("transcription");
        return Result<void>{};
    };
    host.drain_ocr_queue = [&]
    {
        drained.push_back("ocr");
        return Result<void>{};
    };
    test_support::write_file(watched() / "clip.mp4", "not much of a video");
    tick_at(0s);
    tick_at(10s);
    auto const after = saved_state();
    // The status sentence counts a queued OCR task under the same heading as a transcription.
    EXPECT_EQ("监听文件夹处理完成：导入 1，转写入队 1，失败 0", after.status_text);
    ASSERT_EQ(2U, after.download_task_history.size());
    auto const& queued = after.download_task_history[0];
    EXPECT_TRUE(state::is_ocr_task(queued));
    EXPECT_EQ("", queued.custom_field_values.at("__forceOverwrite"));
    EXPECT_EQ(std::optional<std::string>("queued"), after.videos.at(0).ocr_status);
    // One entry after two ticks: the tick at 0 s, which queued nothing, drained nothing either.
    EXPECT_EQ(std::vector<std::string>{"ocr"}, drained);
}

// A file still being written restarts its clock at every change.
TEST_F(WatchedFolderTest, AGrowingFileWaitsForAWholeQuietWindow)
{
    save(watching({watched().string()}));
    test_support::write_file(watched() / "growing.mov", "part");
    tick_at(0s);
    // The text grows from 4 to 13 bytes, so the change does not rest on the modification time
    // alone, which two quick writes might share.
    test_support::write_file(watched() / "growing.mov", "part and more");
    tick_at(8s);  // changed: the clock starts again here
    tick_at(17s); // 9 s quiet
    // Counted from the first sighting, 17 s would be past the window already. The empty list
    // therefore proves that the clock restarted at 8 s; the file is due at 8 + 10 = 18 s.
    EXPECT_TRUE(saved_state().videos.empty());
    tick_at(18s);
    ASSERT_EQ(1U, saved_state().videos.size());
}

// A watched folder holding entries that are no regular files under video names (a FIFO, a link to
// /dev/zero, a folder), and a video whose sibling texts are such files: the tick blocks on none of
// them, imports only the real video and takes no text from its siblings.
TEST_F(WatchedFolderTest, EntriesThatAreNoRegularFilesAreNeverRead)
{
    save(watching({watched().string()}));
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never comes
    // to an end. Reading either kind of entry would hang the test instead of failing a check.
    ASSERT_EQ(0, ::mkfifo((watched() / "pipe.mp4").c_str(), 0600));
    fs::create_symlink("/dev/zero", watched() / "zero.mp4");
    fs::create_directories(watched() / "folder.mp4");
    test_support::write_file(watched() / "clip.mp4", "not much of a video");
    ASSERT_EQ(0, ::mkfifo((watched() / "clip.txt").c_str(), 0600));
    fs::create_symlink("/dev/zero", watched() / "clip.ocr.txt");
    fs::create_symlink("/dev/zero", watched() / "clip.srt");

    tick_at(0s);
    tick_at(10s);
    tick_at(20s);
    auto const after = saved_state();
    ASSERT_EQ(1U, after.videos.size());
    auto const& video = after.videos[0];
    EXPECT_EQ(std::optional<std::string>((library_root() / "视频下载与文稿" / "clip.mp4").string()),
              video.downloaded_video_path);
    EXPECT_EQ(std::nullopt, video.transcript_text);
    EXPECT_EQ(std::nullopt, video.ocr_text);
    // fs::exists follows links, so a copied link to /dev/zero would count as existing and be
    // caught here too.
    for (auto const* name : {"clip.txt", "clip.ocr.txt", "clip.srt", "pipe.mp4", "zero.mp4"})
    {
        EXPECT_FALSE(fs::exists(library_root() / "视频下载与文稿" / name)) << name;
    }
}

// Watching the library folder itself: a new file in it is recorded where it lies, while what the
// library keeps in its own folders and its database files are never taken for new videos.
TEST_F(WatchedFolderTest, IgnoresTheLibrarysOwnFoldersAndDatabaseFiles)
{
    // With the library root as the watched folder, the walk meets the library's own content as
    // well as new files.
    save(watching({library_root().string()}));
    ASSERT_TRUE(repository::database::ensure_library_dirs(library_root()));
    // Each of these has a video's extension, so only its location can keep it from being imported.
    for (auto const* own : {"视频下载与文稿/orphan.mp4",
                            "附件/attached.mp4",
                            "封面图/cover.mp4",
                            "视频首帧/frame.mp4",
                            "Movuna备份/old.mp4"})
    {
        fs::create_directories((library_root() / own).parent_path());
        test_support::write_file(library_root() / own, "bytes");
    }
    test_support::write_file(library_root() / "lib.last-good.mvlb", "{}");
    fs::create_directories(library_root() / "inbox");
    test_support::write_file(library_root() / "inbox" / "new.mp4", "fresh");

    tick_at(0s);
    tick_at(10s);
    auto const after = saved_state();
    ASSERT_EQ(1U, after.videos.size());
    // The recorded path is the file's original one: a video already inside the library is not
    // copied into the video folder.
    EXPECT_EQ(std::optional<std::string>((library_root() / "inbox" / "new.mp4").string()),
              after.videos[0].downloaded_video_path);
    // The map is read under its own lock. It is empty because the imported file's clock has been
    // dropped and the ignored files have left none behind.
    auto guard = holder.watched_folder_state->mutex.lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(holder.watched_folder_state->value.empty());
}

// Switching off clears the stability map, so a file seen earlier cannot count its old waiting time
// when watching resumes.
TEST_F(WatchedFolderTest, WatchingSwitchedOffForgetsEveryClock)
{
    save(watching({watched().string()}));
    test_support::write_file(watched() / "clip.mp4", "video");
    tick_at(0s);
    EXPECT_EQ(1U, holder.watched_folder_state->value.size());
    auto off = watching({watched().string()});
    off.settings.auto_transcribe_watched_folder_videos = false;
    save(off);
    // At 20 s the file would be well past its window, so only the switched-off setting can be what
    // keeps it out.
    tick_at(20s);
    EXPECT_TRUE(holder.watched_folder_state->value.empty());
    EXPECT_TRUE(saved_state().videos.empty());
}

TEST_F(WatchedFolderTest, BrokenLocksFailTheTickWithTheirSentences)
{
    save(watching({watched().string()}));
    test_support::write_file(watched() / "clip.mp4", "video");
    {
        // The guard is needed to mark the lock as broken, and the block releases it before the
        // tick, which thus meets a broken lock and not a held one.
        auto guard = holder.watched_folder_state->mutex.lock();
        ASSERT_TRUE(guard);
        guard.value().mark_broken();
    }
    auto ticked = transcription::watched_folder_tick(host);
    ASSERT_FALSE(ticked);
    EXPECT_EQ("监听目录状态锁已损坏", ticked.error().message);
    {
        auto guard = holder.lock_state();
        ASSERT_TRUE(guard);
        guard.value().mark_broken();
    }
    // Both locks are broken by now, yet the state lock's sentence is returned: the tick takes that
    // lock before the one on the watched-folder map.
    ticked = transcription::watched_folder_tick(host);
    ASSERT_FALSE(ticked);
    EXPECT_EQ("状态锁已损坏", ticked.error().message);
    EXPECT_EQ(0, saves);
}

// The monitor ticks once per 20 steps while watching is active and stops at the first step after the
// exit flag is set, without another tick.
TEST_F(WatchedFolderTest, MonitorTicksWhileActiveAndStopsAtTheNextStepAfterExit)
{
    save(watching({watched().string()}));
    int steps = 0;
    // Inactive: no tick at all.
    holder.watched_folders_active->store(false);
    // Stands in for the real sleep, so the loop runs without waiting and the test can set the exit
    // flag in the middle of a step. Forty-five steps span more than two periods of 20, so the zero
    // ticks are due to the inactive flag and not to a run that was too short.
    host.sleep_for = [&](std::chrono::milliseconds)
    {
        if (++steps == 45)
        {
            holder.exit_requested->store(true);
        }
    };
    transcription::run_watched_folder_monitor(host);
    EXPECT_EQ(45, steps);
    EXPECT_EQ(0, ticks_reaching_files);

    // The flag is still set from the first run and would end the second one early.
    holder.exit_requested->store(false);
    holder.watched_folders_active->store(true);
    steps = 0;
    host.sleep_for = [&](std::chrono::milliseconds step)
    {
        EXPECT_EQ(50ms, step);
        // Two ticks in 25 steps mean that the monitor does not wait a full period before its first
        // one: it ticks near the start and again 20 steps later.
        if (++steps == 25)
        {
            holder.exit_requested->store(true);
        }
    };
    transcription::run_watched_folder_monitor(host);
    EXPECT_EQ(25, steps);
    EXPECT_EQ(2, ticks_reaching_files);
}

// The real thread ends once the exit flag is set, so the safe exit's join returns.
TEST_F(WatchedFolderTest, TrackedMonitorThreadEndsOnExit)
{
    save(watching({watched().string()}));
    holder.watched_folders_active->store(true);
    transcription::start_watched_folder_monitor(*holder.registries, host);
    // The flag has to be set before the join, because it is what ends the monitor's loop.
    holder.exit_requested->store(true);
    holder.registries->request_exit();
    state::join_tracked_monitors(*holder.registries);
    EXPECT_EQ(0U, holder.registries->live_monitor_count());
    // After the exit a tick does nothing at all.
    test_support::write_file(watched() / "clip.mp4", "video");
    // Read after the join, when the monitor thread can no longer change the counter.
    int const before = ticks_reaching_files;
    ASSERT_TRUE(transcription::watched_folder_tick(host));
    EXPECT_EQ(before, ticks_reaching_files);
}

// The enqueue's refusals, each with its sentence and the state left as it was.
TEST(TranscriptionQueue, RefusesWhatCannotBeTranscribed)
{
    test_support::TempDir dir;
    test_support::FixedClock clock;
    fs::create_directories(dir / "library");
    test_support::write_file(dir / "library" / "empty.mp4", "");
    fs::create_directories(dir / "library" / "folder.mp4");
    test_support::write_file(dir / "library" / "clip.mp4", "video");
    state::ActiveLibrary const library{
        "lib", (dir / "library").string(), (dir / "library" / "lib.mvlb").string(), "已打开", false};
    // Without a path the optional field stays unset, which is the case of the first row.
    auto video_at = [](std::optional<fs::path> path)
    {
        state::VideoItem video;
        video.id = uuid::new_v4();
        if (path)
        {
            video.downloaded_video_path = path->string();
        }
        return video;
    };
    struct Row
    {
        std::string name;
        state::VideoItem video;
        bool read_only;
        std::string expected;
    };
    // The read-only row names a file that exists and has content, so only the library's flag can
    // cause its refusal. A folder gets the same sentence as an empty file.
    std::vector<Row> const rows{
        {"no local path", video_at(std::nullopt), false, "当前记录没有本地视频路径，无法转写"},
        {"missing file",
         video_at(dir / "library" / "gone.mp4"),
         false,
         "视频文件不存在：" + (dir / "library" / "gone.mp4").string()},
        {"read-only library",
         video_at(dir / "library" / "clip.mp4"),
         true,
         "当前视频库为只读模式，不能开始语音识别"},
        {"empty file",
         video_at(dir / "library" / "empty.mp4"),
         false,
         "视频文件为空或仍未写入完成，无法开始语音识别"},
        {"a folder",
         video_at(dir / "library" / "folder.mp4"),
         false,
         "视频文件为空或仍未写入完成，无法开始语音识别"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        state::AppState state = state::AppState::defaults(clock);
        state.videos = {row.video};
        state::AppState const before = state;
        state::ActiveLibrary lib = library;
        lib.read_only = row.read_only;
        // The request is passed as an explicit one, so these refusals hold even when the user's
        // request would override the rule on repeats.
        auto queued =
            transcription::queue_transcription_task_for_video_with_policy(state, lib, row.video, true, clock);
        ASSERT_FALSE(queued);
        EXPECT_EQ(row.expected, queued.error().message);
        // Comparing the serialised text covers the whole saved form of the state, including tasks,
        // logs and the video's status.
        EXPECT_EQ(state::app_state_file_text(before), state::app_state_file_text(state));
    }
}

// Pending requests are never doubled; an automatic request does not repeat the transcription of an
// unchanged file, an explicit one does; the mode comes from the setting of the request's kind.
TEST(TranscriptionQueue, PolicyForRepeatsAndModes)
{
    test_support::TempDir dir;
    test_support::FixedClock clock;
    fs::create_directories(dir / "library");
    fs::path const file = dir / "library" / "clip.mp4";
    test_support::write_file(file, "video");
    state::ActiveLibrary const library{
        "lib", (dir / "library").string(), (dir / "library" / "lib.mvlb").string(), "已打开", false};
    state::AppState state = state::AppState::defaults(clock);
    state::VideoItem video;
    video.id = uuid::new_v4();
    video.downloaded_video_path = file.string();
    // A date of blanks counts as missing: the queued task gets the current date instead, as
    // checked below.
    video.sequence_date = "  ";
    state.videos = {video};
    // The settings are chosen so that the two kinds of request differ: an explicit one takes the
    // cloud mode and its provider, an automatic one runs locally.
    state.settings.transcription_mode = "cloud";
    state.settings.automatic_transcript_recognition_method = "ocrVideo";
    state.settings.cloud_provider = "aliyunFunASR";

    // Returns whether a task was added; an error is a test failure, while false without an error
    // means that the request was skipped. The same video copy is passed each time and its status
    // stays unset, so an earlier request can only be found through the state.
    auto queue = [&](bool explicit_request)
    {
        auto queued = transcription::queue_transcription_task_for_video_with_policy(
            state, library, video, explicit_request, clock);
        EXPECT_TRUE(queued) << queued.error().message;
        return queued && queued.value();
    };
    EXPECT_TRUE(queue(false));
    ASSERT_EQ(1U, state.download_task_history.size());
    EXPECT_EQ("local", state.download_task_history[0].custom_field_values.at("__taskTranscriptionMode"));
    EXPECT_EQ(std::optional<std::string>("本地转写"), state.download_task_history[0].source_platform);
    EXPECT_EQ(state::current_date_text(clock), state.download_task_history[0].sequence_date);
    EXPECT_EQ(std::optional<std::string>("queued"), state.videos[0].transcription_status);
    ASSERT_EQ(1U, state.runtime_logs.size());

    EXPECT_FALSE(queue(true)); // still queued
    // A failed task is no longer pending, so from here on the rule on unchanged files decides. It
    // holds after a failure too: the automatic request is skipped and the explicit one goes
    // through.
    state.download_task_history[0].state_raw = "failed";
    EXPECT_FALSE(queue(false)); // the same unchanged file
    EXPECT_TRUE(queue(true));
    ASSERT_EQ(2U, state.download_task_history.size());
    EXPECT_EQ("cloud", state.download_task_history[0].custom_field_values.at("__taskTranscriptionMode"));
    EXPECT_EQ(std::optional<std::string>("自备 API·aliyunFunASR"),
              state.download_task_history[0].source_platform);

    // Ends the pending task first; otherwise it would block the next request whatever the file
    // looks like.
    state.download_task_history[0].state_raw = "completed";
    // The file grows from 5 to 14 bytes, so its fingerprint no longer matches that of the earlier
    // tasks.
    test_support::write_file(file, "a longer video");
    EXPECT_TRUE(queue(false)); // the file changed
    EXPECT_EQ(3U, state.download_task_history.size());
    // Three tasks and three log entries: the two skipped requests left no trace in either list.
    EXPECT_EQ(3U, state.runtime_logs.size());
}

} // namespace
