/*
 * Runs the clearing of download records and its undo against a real state store in a temporary
 * folder. Records and tasks go in through the store, the clear leaves a backup of the library file
 * in the backup folder, and the undo reads the newest backup back. Tests compare the state a
 * command returns, the state reloaded from the store and the files on disk, since a refused
 * command must leave the last two alone. The order matters: an undo needs an earlier clear, and a
 * record added between the two shows which content survived.
 */
#include "commands/clear_history.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "repository/backup.hpp"
#include "repository/export.hpp"
#include "repository/fs_utils.hpp"
#include "json/writer.hpp"
#include "state/task_record.hpp"
#include "support/fake_processes.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/locked_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/v21_document.hpp"

namespace
{

namespace fs = std::filesystem;
namespace ch = commands::clear_history;

// The members are declared in dependency order: registries is built from processes, and host holds
// pointers to the store, clock and registries. The temporary folder comes first and so is
// destroyed last, after the store that works inside it.
class ClearHistoryTest : public ::testing::Test
{
  protected:
    ClearHistoryTest()
    {
        store = test_support::make_state_store(dir.path(), clock);
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        state.settings.active_movuna_file_auto_name_enabled = false; // the file keeps its name "lib.mvlb"
        root = dir / "lib";
        database = root / "lib.mvlb";
        EXPECT_TRUE(store->save_state(state).has_value());
        host.store = store.get();
        host.clock = &clock;
        host.registries = &registries;
        // The path is copied into the lambda, so the callable does not refer back to the fixture.
        host.user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
    }

    // Adds one record with a real file behind it, so a clear that deletes files has something to
    // delete. It loads the stored state, appends and saves, which keeps what earlier calls added.
    // The returned item is a copy and does not follow later changes in the store.
    state::VideoItem add_record(std::string const& stem, std::string_view folder = "视频下载与文稿")
    {
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.file_name = stem + ".mp4";
        video.title = stem;
        video.sequence_date = "20250101";
        video.sequence_number = static_cast<std::uint32_t>(++sequence);
        auto const path = root / folder / (stem + ".mp4");
        test_support::write_file(path, "video " + stem);
        video.downloaded_video_path = path.string();
        auto loaded = store->load_state();
        loaded->videos.push_back(video);
        EXPECT_TRUE(store->save_library_and_state(*loaded).has_value());
        return video;
    }

    state::DownloadTaskSnapshot add_task(std::string_view state_raw)
    {
        auto loaded = store->load_state();
        auto task = state::new_download_task(clock);
        // The history size keeps links apart while tasks are only added: the first gets /t/0, the
        // second /t/1.
        task.link = "https://example.com/t/" + std::to_string(loaded->download_task_history.size());
        task.state_raw = std::string(state_raw);
        loaded->download_task_history.push_back(task);
        EXPECT_TRUE(store->save_library_and_state(*loaded).has_value());
        return task;
    }

    // Reads the state back from the store, so checks on it cover what was saved and not just what
    // a command returned.
    state::AppState load()
    {
        auto loaded = store->load_state();
        EXPECT_TRUE(loaded.has_value());
        return *loaded;
    }

    // Keeps the order of the list, so comparing the result also checks the order of the records.
    [[nodiscard]] std::vector<std::string> titles(state::AppState const& s) const
    {
        std::vector<std::string> out;
        for (auto const& v : s.videos)
        {
            out.push_back(v.title.value_or(""));
        }
        return out;
    }

    test_support::TempDir dir;
    // The clock stands still at this second, which makes the backup name predictable:
    // 1'700'000'000 seconds appear in it as 1700000000000 milliseconds.
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    test_support::FakeProcesses processes;
    state::TaskRegistries registries{processes};
    fs::path root;
    fs::path database;
    ch::Host host;
    int sequence = 0;
};

TEST_F(ClearHistoryTest, ClearKeepsUnfinishedTasksAndUndoRestoresTwice)
{
    add_record("a");
    add_record("b");
    auto const paused = add_task("paused");
    add_task("completed");

    auto const cleared = ch::clear_all_completed_records_with_backup(host, false);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
    // The count is 2 for the two videos; the completed task also goes, but is not counted.
    EXPECT_EQ("已清空 2 条下载记录；应急备份：lib-清空前-1700000000000.mvlb", cleared->status_text);
    EXPECT_TRUE(cleared->videos.empty());
    EXPECT_TRUE(cleared->deleted_task_history.empty());
    ASSERT_EQ(1u, cleared->download_task_history.size());
    EXPECT_EQ(paused.id, cleared->download_task_history[0].id);
    EXPECT_TRUE(fs::exists(repository::backup::clear_history_backup_dir(root) / "lib-清空前-1700000000000.mvlb"));
    EXPECT_EQ("warning", cleared->runtime_logs.at(0).level);

    // The second round shows that an undo does not use up the backup and that restoring records
    // which are already present does not double them.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        auto const restored = ch::restore_last_cleared_records(host);
        ASSERT_TRUE(restored.has_value()) << restored.error().message;
        EXPECT_EQ("已恢复上次清空前的记录", restored->status_text);
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), titles(*restored));
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), titles(load()));
    }
}

TEST_F(ClearHistoryTest, RefusalsChangeNothing)
{
    auto const empty = ch::clear_all_completed_records_with_backup(host, false);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ("当前没有可清空的下载记录", empty.error().message);
    // The refusal comes before the backup folder is created, so a clear with nothing to do leaves
    // nothing for a later undo to pick up.
    EXPECT_FALSE(fs::exists(repository::backup::clear_history_backup_dir(root)));

    auto const no_backup = ch::restore_last_cleared_records(host);
    ASSERT_FALSE(no_backup.has_value());
    EXPECT_EQ("没有找到上次清空前的应急备份", no_backup.error().message);
}

TEST_F(ClearHistoryTest, OneUndeletableFileCancelsTheWholeClear)
{
    auto const a = add_record("a");
    auto const stuck = add_record("stuck", "视频下载与文稿/locked");
    test_support::LockedFolder lock(root / "视频下载与文稿" / "locked");
    // Without a working lock the deletion would succeed and the test would no longer cover the
    // failure.
    ASSERT_TRUE(lock.locked());
    auto const cleared = ch::clear_all_completed_records_with_backup(host, true);
    ASSERT_FALSE(cleared.has_value());
    // The message has a heading line, then the failed file with its name, full path and the
    // system's error text.
    EXPECT_EQ("删除本地文件失败，清空已取消。\nstuck.mp4：删除本地文件失败：" + *stuck.downloaded_video_path + "：" +
                  lock.error_text(),
              cleared.error().message);
    // Both records stay, even the one whose file is already gone: records are dropped together or
    // not at all.
    EXPECT_EQ((std::vector<std::string>{"a", "stuck"}), titles(load()));
    EXPECT_FALSE(fs::exists(*a.downloaded_video_path)); // already deleted before the failure
}

// A damaged newest backup: the undo answers its read error and leaves the library file, its last-good
// copy and the state as they were.
TEST_F(ClearHistoryTest, DamagedBackupChangesNothing)
{
    add_record("a");
    ASSERT_TRUE(ch::clear_all_completed_records_with_backup(host, false).has_value());
    // This record exists in the library but not in the backup, so finding "after" alone at the end
    // proves that nothing was restored.
    add_record("after");
    auto const backup = repository::backup::latest_clear_history_backup(root);
    ASSERT_TRUE(backup.has_value());
    test_support::write_file(*backup, "{ not json");

    // Both files are read after the backup is damaged and just before the undo, so any difference
    // later comes from the undo itself.
    auto const file_before = test_support::read_file(database);
    auto const last_good = repository::fs_utils::last_good_sidecar_path(database);
    auto const last_good_before = test_support::read_file(last_good);
    auto const restored = ch::restore_last_cleared_records(host);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(file_before, test_support::read_file(database));
    EXPECT_EQ(last_good_before, test_support::read_file(last_good));
    EXPECT_EQ((std::vector<std::string>{"after"}), titles(load()));
}

// A file of the older candidate layout put in the backup folder would open read only: the undo refuses
// it and every file and the state stay as they were.
TEST_F(ClearHistoryTest, ABackupOfAnotherLayoutIsRefused)
{
    add_record("a");
    ASSERT_TRUE(ch::clear_all_completed_records_with_backup(host, false).has_value());
    add_record("after");
    auto const backup = repository::backup::latest_clear_history_backup(root);
    ASSERT_TRUE(backup.has_value());
    // The content is well-formed JSON, so the refusal must come from its layout and not from a
    // parse error as in the test above.
    test_support::write_file(*backup, ::json::write(test_support::v21_document()));

    auto const file_before = test_support::read_file(database);
    auto const restored = ch::restore_last_cleared_records(host);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(std::string(ch::BackupNotCurrentLayoutText), restored.error().message);
    EXPECT_EQ(file_before, test_support::read_file(database));
    auto const after = load();
    EXPECT_EQ((std::vector<std::string>{"after"}), titles(after));
    // The older layout must not have reached the stored state either.
    EXPECT_FALSE(repository::export_::is_v21_candidate_state(after));
}

// A good backup: the file content of before the undo becomes the last-good copy.
TEST_F(ClearHistoryTest, UndoKeepsTheCurrentFileAsLastGood)
{
    add_record("a");
    ASSERT_TRUE(ch::clear_all_completed_records_with_backup(host, false).has_value());
    add_record("after");
    // This content holds "after", which the backup lacks, so the comparison below tells the two
    // possible sources of the last-good copy apart.
    auto const file_before = test_support::read_file(database);
    ASSERT_TRUE(ch::restore_last_cleared_records(host).has_value());
    EXPECT_EQ(file_before, test_support::read_file(repository::fs_utils::last_good_sidecar_path(database)));
}

// Tasks a worker runs keep their live entry; restored running or queued tasks without a worker are
// settled as at start-up.
TEST_F(ClearHistoryTest, UndoKeepsLiveTasksAndSettlesStaleOnes)
{
    add_record("a");
    // Both tasks are unfinished, so they survive the clear and are also in the backup, where the
    // live one is still "queued".
    auto const stale = add_task("downloading");
    auto const live = add_task("queued");
    ASSERT_TRUE(ch::clear_all_completed_records_with_backup(host, false).has_value());
    auto state = load();
    // Moves the live task on after the backup was made. Backup and current state now disagree
    // about it, "queued" against "downloading" at 0.5, so the result shows which side the undo
    // took.
    for (auto& task : state.download_task_history)
    {
        if (task.id == live.id)
        {
            task.state_raw = "downloading";
            task.progress = 0.5;
            task.message = "正在下载";
        }
    }
    ASSERT_TRUE(store->save_library_and_state(state).has_value());
    // Only this task is registered as running; the stale one claims to be downloading but has no
    // worker.
    ASSERT_TRUE(state::try_mark_task_running(registries, live.id));

    auto const restored = ch::restore_last_cleared_records(host);
    ASSERT_TRUE(restored.has_value()) << restored.error().message;
    std::map<uuid::Uuid, state::DownloadTaskSnapshot> by_id;
    for (auto const& task : restored->download_task_history)
    {
        // emplace reports false for an id already in the map, which catches a merge that lists a
        // task from both the backup and the current state.
        EXPECT_TRUE(by_id.emplace(task.id, task).second) << "task listed twice";
    }
    ASSERT_TRUE(by_id.contains(live.id));
    EXPECT_EQ("downloading", by_id[live.id].state_raw);
    EXPECT_EQ(0.5, by_id[live.id].progress);
    ASSERT_TRUE(by_id.contains(stale.id));
    // The backup says "downloading", but no worker would ever finish it, so the undo settles it as
    // paused.
    EXPECT_EQ("paused", by_id[stale.id].state_raw);
    // Ends the registration made by hand above, since no real worker will do it.
    state::finish_running_task(registries, live.id);
}

} // namespace
