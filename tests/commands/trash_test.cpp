/*
 * Drives the trash commands for moving, restoring and purging video records against a real library
 * folder in a temporary directory, and checks the returned state, the files on disk and, in
 * places, the state loaded back. A test seeds records through the store, calls a command with a
 * Host that points at the same store and clock, and compares ids, status texts and runtime logs.
 * The clock is fixed, so deletion times can be compared exactly. Seeding must finish before a
 * folder is locked or the disk is filled, because those steps make later file operations fail on
 * purpose. The full-disk test builds its own store, since its library has to live on another disk
 * than the state.
 */
#include "commands/trash.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "repository/attachments.hpp"
#include "repository/trash.hpp"
#include "state/task_record.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/locked_folder.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
namespace tr = commands::trash;

// An open library whose records each have a video, a cover and a first frame on disk.
class TrashCommandsTest : public ::testing::Test
{
  protected:
    // The library has to be opened and saved into the state before any test runs, since add_record
    // and edit start from whatever the store loads. The host gets raw pointers to the store and
    // the clock, so it must not outlive the fixture.
    TrashCommandsTest()
    {
        store = test_support::make_state_store(dir.path(), clock);
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        state.settings.active_movuna_file_auto_name_enabled = false; // the file keeps its name "lib.mvlb"
        root = dir / "lib";
        EXPECT_TRUE(store->save_state(state).has_value());
        host.store = store.get();
        host.clock = &clock;
        // The init-capture copies the path into the lambda, so the callback does not depend on the
        // fixture's dir member when it is called.
        host.user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
    }

    // Writes the video and cover files, then appends the record to the saved library, so records
    // keep the order in which they were added. The returned copy is taken before any command runs:
    // its paths and id stay usable for checks, but it does not follow later changes to the stored
    // record.
    state::VideoItem add_record(std::string const& stem, std::string_view folder = "视频下载与文稿")
    {
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.file_name = stem + ".mp4";
        video.title = stem;
        video.sequence_date = "20250101";
        // Incremented before use, so the first record gets number 1 and no two records of a test
        // share a number on the same date.
        video.sequence_number = static_cast<std::uint32_t>(++sequence);
        video.download_time = "1700000000";
        video.source_link = "https://example.com/" + stem;
        auto const video_path = root / folder / (stem + ".mp4");
        auto const cover_path = root / "封面图" / (stem + "-封面.jpg");
        test_support::write_file(video_path, "video " + stem);
        test_support::write_file(cover_path, "cover " + stem);
        video.downloaded_video_path = video_path.string();
        video.post_cover_path = cover_path.string();
        // Loading afresh keeps the records and edits saved earlier in the test; saving from an old
        // copy would drop them.
        auto loaded = store->load_state();
        loaded->videos.push_back(video);
        EXPECT_TRUE(store->save_library_and_state(*loaded).has_value());
        return video;
    }

    // Loads, changes and saves in one go, for states the commands would not produce themselves.
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, not
    // the test that called it.
    void edit(std::function<void(state::AppState&)> const& change)
    {
        auto loaded = store->load_state();
        change(*loaded);
        ASSERT_TRUE(store->save_library_and_state(*loaded).has_value());
    }

    // Reads the state back through the store, so a check on it proves that a command saved its
    // result and did not just return it. It uses EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    state::AppState load()
    {
        auto loaded = store->load_state();
        EXPECT_TRUE(loaded.has_value());
        return *loaded;
    }

    // Reduces a list to its ids in list order, so one comparison covers membership, order and
    // duplicates.
    [[nodiscard]] static std::vector<uuid::Uuid> ids_of(state::VideoList const& videos)
    {
        std::vector<uuid::Uuid> out;
        for (auto const& v : videos)
        {
            out.push_back(v.id);
        }
        return out;
    }
    // The same for trash entries. An entry made from a video keeps the video's id, which is why
    // ids from both lists can be compared directly.
    [[nodiscard]] static std::vector<uuid::Uuid> ids_of(state::TaskList const& tasks)
    {
        std::vector<uuid::Uuid> out;
        for (auto const& t : tasks)
        {
            out.push_back(t.id);
        }
        return out;
    }

    // Members are destroyed in reverse order: the host goes first, then the store it points to,
    // then the clock, and the directory last. Keep this order when adding members that refer to
    // others.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'500};
    std::unique_ptr<state_store::StateStore> store;
    fs::path root;
    tr::Host host;
    int sequence = 0;
};

// Follows three records through one long sequence, where each step starts from the state the
// previous one left. Changing an early step changes the orders expected further down.
TEST_F(TrashCommandsTest, MoveRestoreAndPurgeKeepOrderAndFiles)
{
    auto const a = add_record("a");
    auto const b = add_record("b");
    auto const c = add_record("c");

    // The doubled c and the unknown id must neither fail the call nor be counted: four ids are
    // given and the status says 2.
    auto moved = tr::move_videos_to_trash(host, {a.id, c.id, c.id, uuid::new_v4()}, false);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ("已移入回收站 2 条", moved->status_text);
    EXPECT_EQ(std::vector<uuid::Uuid>{b.id}, ids_of(moved->videos));
    // Each moved record went to the front in turn: the last one moved is first.
    EXPECT_EQ((std::vector<uuid::Uuid>{c.id, a.id}), ids_of(moved->deleted_task_history));
    auto const& entry = moved->deleted_task_history[0];
    EXPECT_EQ("deleted", entry.state_raw);
    // This is the fixed clock's time, 1'700'000'500, as text.
    EXPECT_EQ(std::optional<std::string>("1700000500"), entry.deleted_at);
    EXPECT_TRUE(fs::exists(*c.downloaded_video_path)); // no local files asked for
    ASSERT_FALSE(moved->runtime_logs.empty());
    EXPECT_EQ("回收站", moved->runtime_logs[0].category);
    EXPECT_EQ("info", moved->runtime_logs[0].level);
    EXPECT_EQ(load().deleted_task_history.size(), 2u); // saved

    // Moving a record again replaces its old entry.
    auto again = tr::restore_videos_from_trash(host, {a.id});
    ASSERT_TRUE(again.has_value());
    auto removed = tr::move_videos_to_trash(host, {a.id}, false);
    ASSERT_TRUE(removed.has_value());
    // Entry a left the trash on restore and returns at the front, so {c, a} has become {a, c} with
    // no second entry for a.
    EXPECT_EQ((std::vector<uuid::Uuid>{a.id, c.id}), ids_of(removed->deleted_task_history));

    // Restoring several puts them on top in trash order; a gone video is counted.
    fs::remove(*a.downloaded_video_path);
    // The ids are given as c, a while the trash holds a, c. The result must follow the trash,
    // giving a, c, then the live record b.
    auto restored = tr::restore_videos_from_trash(host, {c.id, a.id});
    ASSERT_TRUE(restored.has_value()) << restored.error().message;
    EXPECT_EQ("已从回收站恢复 2 条记录；其中 1 条本地文件已删除，无法自动恢复，请重新定位视频", restored->status_text);
    EXPECT_EQ((std::vector<uuid::Uuid>{a.id, c.id, b.id}), ids_of(restored->videos));
    EXPECT_FALSE(restored->videos[0].deleted);
    // Record a counts as completed again although its video file was just removed; the loss shows
    // only in the status text.
    EXPECT_EQ(std::optional<std::string>("completed"), restored->videos[0].download_status);
    EXPECT_TRUE(restored->deleted_task_history.empty());

    // Purge without local files keeps them; with local files deletes them.
    ASSERT_TRUE(tr::move_videos_to_trash(host, {b.id, c.id}, false).has_value());
    // Both b and c are in the trash now. Purging them one by one with different flags shows that
    // the flag alone decides whether the files go.
    auto purged = tr::purge_videos_from_trash(host, {b.id}, false);
    ASSERT_TRUE(purged.has_value());
    EXPECT_EQ("已从回收站彻底删除 1 条", purged->status_text);
    EXPECT_TRUE(fs::exists(*b.downloaded_video_path));
    auto cleaned = tr::purge_videos_from_trash(host, {c.id}, true);
    ASSERT_TRUE(cleaned.has_value());
    EXPECT_EQ("已从回收站彻底删除 1 条并清理本地文件", cleaned->status_text);
    EXPECT_FALSE(fs::exists(*c.downloaded_video_path));
    // Cleaning up covers the cover image as well as the video. No other record uses this cover,
    // otherwise it would have to stay.
    EXPECT_FALSE(fs::exists(*c.post_cover_path));
    EXPECT_TRUE(cleaned->deleted_task_history.empty());
}

TEST_F(TrashCommandsTest, RefusalsAndIdsMatchingNothing)
{
    auto const a = add_record("a");
    // The call is stored as a function so that it runs inside the loop, under the trace that names
    // its row.
    struct Row
    {
        std::string name;
        std::function<Result<state::AppState>()> call;
        std::string expected;
    };
    // The first three rows pass an empty selection. The last passes the id of a live record, which
    // is a valid id but not in the trash, so restoring it gives a different message. Moving
    // unknown ids, by contrast, succeeds with a count of 0.
    std::vector<Row> const rows{
        {"move", [&] { return tr::move_videos_to_trash(host, {}, false); }, "请先选择要删除的视频"},
        {"restore", [&] { return tr::restore_videos_from_trash(host, {}); }, "请先选择要恢复的回收站记录"},
        {"purge", [&] { return tr::purge_videos_from_trash(host, {}, true); }, "请先选择要彻底删除的回收站记录"},
        {"restore nothing", [&] { return tr::restore_videos_from_trash(host, {a.id}); }, "没有找到可恢复的回收站记录"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const answer = row.call();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(row.expected, answer.error().message);
    }
    // Unknown ids: nothing moves, the outcome is still saved.
    auto const none = tr::move_videos_to_trash(host, {uuid::new_v4()}, false);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ("已移入回收站 0 条", none->status_text);
    // The state loaded back carries the new status text, so even a move of nothing is written.
    EXPECT_EQ("已移入回收站 0 条", load().status_text);

    edit([](state::AppState& s) { s.active_library->read_only = true; });
    auto const refused = tr::move_videos_to_trash(host, {a.id}, false);
    ASSERT_FALSE(refused.has_value());
    // A result of 0 from rfind with start position 0 means that the message begins with this text.
    // The reason after the colon is left open.
    EXPECT_EQ(0u, refused.error().message.rfind("移入回收站不可用：", 0));
}

// Starts with a trash that is exactly full and moves five more records in, so five old entries
// have to fall off the end.
TEST_F(TrashCommandsTest, TrashKeepsTheNewestTwoThousand)
{
    state::VideoList fresh;
    for (int i = 0; i < 5; ++i)
    {
        fresh.push_back(add_record("n" + std::to_string(i)));
    }
    std::vector<uuid::Uuid> old_ids;
    // The old entries are put straight into the history in a single save, which avoids one command
    // call per entry. They are appended, so old_ids has the same order as the trash, newest first.
    edit(
        [&](state::AppState& s)
        {
            for (std::size_t i = 0; i < tr::TrashCapacity; ++i)
            {
                state::VideoItem v;
                v.id = uuid::new_v4();
                old_ids.push_back(v.id);
                s.deleted_task_history.push_back(repository::trash::deleted_task_from_video(v, "1", clock));
            }
        });
    // The trash would reach TrashCapacity + 5 entries; the size check below proves it was cut back
    // to the capacity.
    auto const moved = tr::move_videos_to_trash(host, ids_of(fresh), false);
    ASSERT_TRUE(moved.has_value());
    auto const trash = ids_of(moved->deleted_task_history);
    ASSERT_EQ(tr::TrashCapacity, trash.size());
    // The records move in the order n0 to n4 and each goes to the front, so n4 ends up first and
    // n0 fifth.
    EXPECT_EQ((std::vector<uuid::Uuid>{fresh[4].id, fresh[3].id, fresh[2].id, fresh[1].id, fresh[0].id}),
              std::vector<uuid::Uuid>(trash.begin(), trash.begin() + 5));
    // Behind the five new entries the old ones keep their order, and only the last five of old_ids
    // are missing.
    EXPECT_EQ(std::vector<uuid::Uuid>(old_ids.begin(), old_ids.end() - 5),
              std::vector<uuid::Uuid>(trash.begin() + 5, trash.end()));
}

// A large move makes its entries on a few threads: each is the entry of its record made on its own,
// in the order the records had, newest first.
TEST_F(TrashCommandsTest, ALargeMoveGivesEachRecordTheEntryMadeOnItsOwn)
{
    state::VideoList records;
    // The fields vary with i so that the entries differ in shape as well as in id. Record 0 has a
    // transcript, an unknown key and no download time; record 1 has only a download time,
    // 1700000001. An entry built from the wrong record would therefore show up below.
    edit(
        [&](state::AppState& s)
        {
            for (int i = 0; i < 700; ++i)
            {
                state::VideoItem v;
                v.id = uuid::new_v4();
                v.file_name = "r" + std::to_string(i) + ".mp4";
                v.title = "记录 " + std::to_string(i);
                v.transcript_text = i % 3 == 0 ? std::optional<std::string>("文稿 " + std::to_string(i)) : std::nullopt;
                v.custom_field_values["备注"] = std::to_string(i);
                if (i % 7 == 0)
                {
                    // A key this build does not know: the record's tree is made the other way.
                    v.extra_fields["未来字段"] = i;
                }
                if (i % 5 != 0)
                {
                    v.download_time = std::to_string(1700000000 + i);
                }
                s.videos.push_back(v);
            }
        });
    // The expected values come from the loaded records, so anything the save and load change in a
    // record is on both sides of the comparison.
    auto const before = load();
    auto const moved = tr::move_videos_to_trash(host, ids_of(before.videos), false);
    ASSERT_TRUE(moved.has_value());
    ASSERT_TRUE(moved->videos.empty());
    auto const& trash = moved->deleted_task_history;
    ASSERT_EQ(before.videos.size(), trash.size());
    auto const now = state::now_text(clock);
    for (std::size_t i = 0; i < trash.size(); ++i)
    {
        // Entry i belongs to the record at the mirrored place: with 700 records, entry 0 is record
        // 699 and entry 699 is record 0. The copy then gets the three changes that a move makes to
        // a record, leaving the original list alone.
        auto deleted = std::as_const(before.videos)[before.videos.size() - 1 - i];
        deleted.deleted = true;
        deleted.deleted_at = now;
        deleted.download_status = std::string(state::task_state::Deleted);
        auto const& entry = std::as_const(trash)[i];
        ASSERT_EQ(deleted.id, entry.id) << "entry " << i;
        // Every fifth record has no download time, and its entry falls back to the time of the
        // move. Entry 0, from record 699, must show 1700000699, while entry 699, from record 0,
        // shows the clock's time.
        ASSERT_EQ(deleted.download_time.value_or(now), entry.created_at) << "entry " << i;
        // The record it keeps, made on a thread of the batch, as the save leaves it.
        auto const stored = entry.extra_fields.find(repository::trash::DeletedVideoItemKey);
        ASSERT_NE(entry.extra_fields.end(), stored) << "entry " << i;
        // Comparing the dumped trees covers the whole record, including the key this build does
        // not know.
        ASSERT_EQ(json::to_tree(deleted).dump(), stored->second.dump()) << "entry " << i;
    }
}

// The failing record sits between two good ones, so c moving as well shows that the batch goes on
// after a failure.
TEST_F(TrashCommandsTest, OneRecordThatCannotBeDeletedStaysTheOthersMove)
{
    auto const a = add_record("a");
    auto const stuck = add_record("stuck", "视频下载与文稿/locked");
    auto const c = add_record("c");
    // Taken only after add_record has written the video into this folder; from here on, files
    // inside it cannot be deleted.
    test_support::LockedFolder lock(root / "视频下载与文稿" / "locked");
    ASSERT_TRUE(lock.locked());

    auto const moved = tr::move_videos_to_trash(host, {a.id, stuck.id, c.id}, true);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ("已删除并移入回收站 2 条，失败 1 条", moved->status_text);
    // The record stays live because its file is still there; moving it to the trash would report a
    // deletion that did not happen.
    EXPECT_EQ(std::vector<uuid::Uuid>{stuck.id}, ids_of(moved->videos));
    EXPECT_FALSE(fs::exists(*a.downloaded_video_path));
    EXPECT_TRUE(fs::exists(*stuck.downloaded_video_path));
    ASSERT_FALSE(moved->runtime_logs.empty());
    auto const& log = moved->runtime_logs[0];
    EXPECT_EQ("warning", log.level);
    EXPECT_EQ("删除并移入回收站", log.title);
    ASSERT_TRUE(log.detail.has_value());
    // The detail names the record by file name, then the failed step, the full path and the
    // system's error text. It is compared whole, so the separators count too.
    EXPECT_EQ("stuck.mp4：删除本地文件失败：" + *stuck.downloaded_video_path + "：" + lock.error_text(), *log.detail);
}

// Attachments are deleted for the batch as a whole, unlike a record's own files. Only a has an
// attachment, yet b stays live too when that one file cannot be deleted.
TEST_F(TrashCommandsTest, AnAttachmentThatCannotBeDeletedKeepsTheWholeBatch)
{
    auto const a = add_record("a");
    auto const b = add_record("b");
    auto const c = add_record("c");
    // The attachment must exist before its folder is locked, or there would be nothing whose
    // deletion could fail.
    test_support::write_file(root / "附件" / "lock" / "doc.pdf", "doc");
    edit(
        [&](state::AppState& s)
        {
            // Index 0 is record a, since add_record appends. The value is a JSON array in text
            // form, with paths relative to the library folder.
            s.videos[0].custom_field_values[std::string(attachments::AttachmentPathsKey)] = "[\"附件/lock/doc.pdf\"]";
        });
    test_support::LockedFolder lock(root / "附件" / "lock");
    ASSERT_TRUE(lock.locked());

    auto const moved = tr::move_videos_to_trash(host, {a.id, b.id}, true);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ("已删除并移入回收站 0 条，失败 2 条", moved->status_text);
    // Record c was not part of the move; it is here to show that the order of the live list is
    // unchanged.
    EXPECT_EQ((std::vector<uuid::Uuid>{a.id, b.id, c.id}), ids_of(moved->videos));
    std::string const failure = "删除附件失败：" + (root / "附件" / "lock" / "doc.pdf").string() + "：" + lock.error_text();
    // The one failure is reported once per selected record, in selection order and separated by a
    // line break.
    EXPECT_EQ("a.mp4：" + failure + "\nb.mp4：" + failure, moved->runtime_logs[0].detail.value_or(""));
    // The records' own files went before the attachment failed; they stay gone.
    EXPECT_FALSE(fs::exists(*a.downloaded_video_path));
}

TEST_F(TrashCommandsTest, PurgeKeepsSharedFilesAndSkipsEntriesWithoutARecord)
{
    auto const a = add_record("a");
    auto const b = add_record("b");
    // b uses a's cover; an entry without a record snapshot names a file in the library.
    test_support::write_file(root / "视频下载与文稿" / "orphan.mp4", "orphan");
    test_support::write_file(root / "附件" / "a.pdf", "pdf");
    // This has to happen before the move: the trash entry keeps the record as it was then, and the
    // purge later takes the attachment path from it.
    edit(
        [&](state::AppState& s)
        {
            s.videos[1].post_cover_path = a.post_cover_path;
            s.videos[0].custom_field_values[std::string(attachments::AttachmentPathsKey)] = "[\"附件/a.pdf\"]";
        });
    ASSERT_TRUE(tr::move_videos_to_trash(host, {a.id}, false).has_value());
    // Built as a plain task and pushed into the history directly, so it has a video path but not
    // the stored record that a move would add.
    state::DownloadTaskSnapshot orphan = state::new_download_task(clock);
    orphan.state_raw = "deleted";
    orphan.downloaded_video_path = (root / "视频下载与文稿" / "orphan.mp4").string();
    edit([&](state::AppState& s) { s.deleted_task_history.push_back(orphan); });

    auto const purged = tr::purge_videos_from_trash(host, {a.id, orphan.id}, true);
    ASSERT_TRUE(purged.has_value()) << purged.error().message;
    // The entry without a record still counts as purged, although its file is left in place.
    EXPECT_EQ("已从回收站彻底删除 2 条并清理本地文件", purged->status_text);
    EXPECT_FALSE(fs::exists(*a.downloaded_video_path));
    EXPECT_FALSE(fs::exists(root / "附件" / "a.pdf"));
    EXPECT_TRUE(fs::exists(*a.post_cover_path)); // the live record b shares it
    EXPECT_TRUE(fs::exists(root / "视频下载与文稿" / "orphan.mp4"));
    EXPECT_TRUE(purged->deleted_task_history.empty());
    (void)b;
}

TEST(TrashAttachmentFiles, EachPathOnceMissingOnesSkipped)
{
    test_support::TempDir dir;
    test_support::write_file(dir / "a.pdf", "a");
    // The second mention of a.pdf and the absent file must both count as success, so the whole
    // call succeeds.
    ASSERT_TRUE(tr::delete_attachment_files({dir / "a.pdf", dir / "a.pdf", dir / "absent.pdf"}).has_value());
    EXPECT_FALSE(fs::exists(dir / "a.pdf"));
}

// A library on a disk that fills up: the move fails with one sentence that says so, and the library
// file keeps the name that counts the records it holds.
TEST(TrashOnAFullDisk, AFailedMoveSaysTheDiskIsFullAndKeepsTheFileAndItsName)
{
    test_support::SmallDisk disk(1024 * 1024);
    // Mounting needs rights that a test machine may not give, so the test is skipped there instead
    // of failing.
    if (!disk.mounted())
    {
        GTEST_SKIP() << "no right to mount a small file system here";
    }
    // The state lives in an ordinary temporary directory and only the library is on the small
    // disk, so filling that disk hits the library file alone.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'500};
    auto store = test_support::make_state_store(dir.path(), clock);
    auto state = state::AppState::defaults(clock);
    state.active_library = test_support::open_test_library(disk.path());
    // The naming switch is on here, unlike in the fixture above, because the record count in the
    // file name is part of what is tested.
    state.settings.active_movuna_file_auto_name_enabled = true;
    state.settings.active_movuna_file_manual_name = false;
    for (int n = 1; n <= 3; ++n)
    {
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.file_name = "v" + std::to_string(n) + ".mp4";
        video.sequence_date = "20250101";
        video.sequence_number = static_cast<std::uint32_t>(n);
        state.videos.push_back(video);
    }
    ASSERT_TRUE(store->save_library_and_state(state).has_value());
    fs::path const file = state.active_library->database_path;
    // The path is read after the save, when the name already counts the three records. Later
    // checks rely on this being the current name.
    ASSERT_NE(std::string::npos, file.filename().string().find("-3条-")) << file;
    // Names and contents are recorded before the disk is filled, so the failed move can be
    // compared with them byte by byte.
    std::vector<std::string> const files_before = test_support::entry_names(disk / "lib");
    std::string const library_before = test_support::read_file(file);
    std::string const state_before = test_support::read_file(dir / "data" / "state.json");

    tr::Host host;
    host.store = store.get();
    host.clock = &clock;
    host.user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
    // Filled last, after the setup has done its own writes.
    disk.fill();
    auto const moved = tr::move_videos_to_trash(host, {state.videos[0].id}, false);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ("磁盘空间已满，文件未能保存，请清理磁盘空间后重试。", moved.error().message);
    // Equal folder listings also rule out a half-written temporary file or a renamed library left
    // behind.
    EXPECT_EQ(files_before, test_support::entry_names(disk / "lib"));
    EXPECT_EQ(library_before, test_support::read_file(file));
    EXPECT_EQ(state_before, test_support::read_file(dir / "data" / "state.json"));

    // With room again the same move goes through and the name follows the new count.
    disk.release();
    // The same id works again because the failed move left the record live.
    auto const again = tr::move_videos_to_trash(host, {state.videos[0].id}, false);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_NE(std::string::npos,
              fs::path(again->active_library->database_path).filename().string().find("-2条-"));
    // The old name must be gone: the library was renamed from 3 to 2 records, not copied.
    EXPECT_FALSE(fs::exists(file));
}

} // namespace
