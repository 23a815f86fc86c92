/*
 * Checks which files on disk go when a video record is removed, which ones stay, and how failed
 * removals are reported. The fixture lays out a library with three asset folders and a
 * neighbouring folder outside it. Tests build records and application state in memory, then either
 * list the files a record leads to or delete them. Deletion also takes the set of files still in
 * use, computed from the state minus the ids being removed, and is judged by what is left on disk.
 */
#include "repository/local_assets.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "repository/trash.hpp"
#include "state/error_text.hpp"
#include "support/locked_folder.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace la = repository::local_assets;

// A library folder with its asset folders and a folder beside it that is outside the library.
class LocalAssetsTest : public ::testing::Test
{
  protected:
    LocalAssetsTest()
    {
        for (auto const* sub : {"视频下载与文稿", "封面图", "视频首帧"})
        {
            fs::create_directories(root() / sub);
        }
        fs::create_directories(outside());
    }

    fs::path root() const { return dir.path() / "lib"; }
    fs::path outside() const { return dir.path() / "outside"; }
    fs::path material() const { return root() / "视频下载与文稿"; }

    // Returns the path so that a file can be created and named in one expression. Missing parent
    // folders are expected to be created as well; the "locked" folder below comes into being this
    // way.
    fs::path touch(fs::path const& path)
    {
        test_support::write_file(path, "x");
        return path;
    }

    state::VideoItem video_at(fs::path const& file)
    {
        state::VideoItem v;
        // A new id for each call, so two records made for the same file remain different records.
        v.id = uuid::new_v4();
        v.file_name = file.filename().string();
        v.downloaded_video_path = file.string();
        return v;
    }

    // The state still contains the record when this runs. Passing its id to from_state keeps the
    // record's own mention of its files from protecting them.
    Result<void> remove_with_files(state::AppState const& state, state::VideoItem const& v)
    {
        uuid::Uuid const removed[] = {v.id};
        return la::delete_local_assets_for_video(
            v, root(), la::StillUsedFiles::from_state(state, removed, root()));
    }

    test_support::TempDir dir;
};

TEST_F(LocalAssetsTest, ContainmentIsDecidedOnCanonicalPaths)
{
    auto const inside = touch(material() / "a.mp4");
    auto const out = touch(outside() / "b.mp4");
    // "lib2" begins with the text "lib", so a plain prefix comparison would take its file for one
    // inside the library.
    fs::create_directories(dir.path() / "lib2");
    auto const sibling = touch(dir.path() / "lib2" / "c.mp4");
    fs::create_symlink(out, material() / "link-out.mp4");
    fs::create_symlink(inside, material() / "link-in.mp4");
    struct Row
    {
        fs::path path;
        fs::path root;
        bool within;
    };
    // Links count by their target, in both directions, and ".." is resolved before judging. A
    // folder, a missing file and a missing root all give false, so true also means that a file
    // exists there.
    for (auto const& row : {Row{inside, root(), true},
                            Row{root() / "视频下载与文稿" / ".." / "视频下载与文稿" / "a.mp4", root(), true},
                            Row{root() / ".." / "outside" / "b.mp4", root(), false},
                            Row{out, root(), false},
                            Row{sibling, root(), false},
                            Row{material() / "link-out.mp4", root(), false},
                            Row{material() / "link-in.mp4", root(), true},
                            Row{material(), root(), false},
                            Row{material() / "missing.mp4", root(), false},
                            Row{inside, fs::path(root().string() + "/"), true},
                            Row{inside, dir.path() / "no-such-root", false}})
    {
        SCOPED_TRACE(row.path.string() + " in " + row.root.string());
        EXPECT_EQ(row.within, la::existing_file_within(row.path, row.root));
    }
}

TEST_F(LocalAssetsTest, FilesOutsideTheLibraryAreKept)
{
    auto const video = touch(outside() / "ext.mp4");
    // No record names this file; it would be reached as a sidecar of the video, and must stay
    // because it lies outside too.
    auto const srt = touch(outside() / "ext.srt");
    auto const txt = touch(outside() / "ext.txt");
    auto v = video_at(video);
    // The text starts with the library root but leads out of it through "..", so a check on the
    // text alone would let the file be deleted.
    v.transcript_path = (root() / ".." / "outside" / "ext.txt").string();
    state::AppState s;
    s.videos = {v};

    ASSERT_TRUE(remove_with_files(s, v));

    EXPECT_TRUE(fs::exists(video));
    EXPECT_TRUE(fs::exists(srt));
    EXPECT_TRUE(fs::exists(txt));
}

TEST_F(LocalAssetsTest, WebCoversAreIgnoredLocalCoversAreDeleted)
{
    auto const cover = touch(root() / "封面图" / "plain.jpg");
    auto const url_cover = touch(root() / "封面图" / "file url.jpg");
    state::VideoItem web;
    // The address ends in the name of a cover that does exist in the library, which shows that a
    // web cover is not matched to a local file by name.
    web.post_cover_url = "https://p3.example.invalid/" + cover.filename().string();
    state::VideoItem plain;
    // The surrounding spaces have to be trimmed before the path is used.
    plain.post_cover_url = " " + cover.string() + " ";
    state::VideoItem file_url;
    file_url.post_cover_url = "file://" + (root() / "封面图").string() + "/file%20url.jpg";

    // The empty last argument means that no file is in use elsewhere, so nothing is held back for
    // that reason.
    EXPECT_TRUE(la::collect_local_assets_for_video(web, root(), {}).empty());
    EXPECT_EQ(std::vector<fs::path>{cover}, la::collect_local_assets_for_video(plain, root(), {}));
    EXPECT_EQ(
        std::vector<fs::path>{fs::path(file_url.post_cover_url->substr(7)).parent_path() / "file url.jpg"},
        la::collect_local_assets_for_video(file_url, root(), {}));
}

TEST_F(LocalAssetsTest, AFileReachedTwiceIsListedOnce)
{
    auto const video = touch(material() / "twice.mp4");
    auto const ocr = touch(material() / "twice.ocr.txt");
    auto v = video_at(video);
    // A path relative to the library root; resolved, it is the same file as the absolute path set
    // by video_at.
    v.custom_field_values["__repositoryRelativeVideoPath"] = "视频下载与文稿/twice.mp4";
    v.ocr_transcript_path = ocr.string();
    // The extra "." makes a different text for the same file, so duplicates cannot be found by
    // comparing the stored strings.
    v.custom_field_values["__ocrSubtitleTextPath"] = (material() / "." / "twice.ocr.txt").string();

    // Path comparison goes by the written elements, so this also fixes the spelling of the listed
    // entry: the one without the ".".
    EXPECT_EQ((std::vector<fs::path>{video, ocr}), la::collect_local_assets_for_video(v, root(), {}));
}

TEST_F(LocalAssetsTest, SidecarsOfTheResolvedVideoGoTheVideoStays)
{
    auto const video = touch(material() / "found.mp4");
    // The order matters, because the collected list is compared with this one as it stands: files
    // beside the video first, then those in the cover and first-frame folders.
    std::vector<fs::path> const sidecars = {touch(material() / "found.txt"),
                                            touch(material() / "found.srt"),
                                            touch(material() / "found.ocr.txt"),
                                            touch(material() / "found-转写.txt"),
                                            touch(root() / "封面图" / "found.jpg"),
                                            touch(root() / "视频首帧" / "found-首帧.png"),
                                            touch(root() / "封面图" / "found-封面.webp")};
    auto const unrelated = touch(root() / "封面图" / "other.jpg");
    state::VideoItem v;
    v.id = uuid::new_v4();
    // The record has a file name but no path. The video is looked up by that name to find its
    // sidecars, yet it is not listed itself, since the record never stored where it is.
    v.file_name = "found.mp4";

    EXPECT_EQ(sidecars, la::collect_local_assets_for_video(v, root(), {}));
    ASSERT_TRUE(la::delete_local_assets_for_video(v, root(), {}));

    EXPECT_TRUE(fs::exists(video));
    EXPECT_TRUE(fs::exists(unrelated));
    for (auto const& p : sidecars)
    {
        EXPECT_FALSE(fs::exists(p)) << p;
    }
}

TEST_F(LocalAssetsTest, AFileGoneBeforeItsTurnIsNoError)
{
    auto const present = touch(material() / "present.mp4");

    // The missing file comes first, so stopping at it would leave the second one on disk.
    ASSERT_TRUE(la::delete_asset_files({material() / "gone.mp4", present}, root()));

    EXPECT_FALSE(fs::exists(present));
}

TEST_F(LocalAssetsTest, AFileSwappedForALinkOutsideIsNotFollowed)
{
    auto const victim = touch(outside() / "victim.mp4");
    // Stands for an asset replaced by a link after the list was drawn up. The deletion therefore
    // has to check each path itself and cannot rely on the earlier collection.
    fs::create_symlink(victim, material() / "swapped.mp4");

    ASSERT_TRUE(la::delete_asset_files({material() / "swapped.mp4"}, root()));

    EXPECT_TRUE(fs::exists(victim));
    // The link is left in place as well; is_symlink looks at the link, not at its target.
    EXPECT_TRUE(fs::is_symlink(material() / "swapped.mp4"));
}

using test_support::LockedFolder;

TEST_F(LocalAssetsTest, EveryFailedRemovalIsReportedInListOrder)
{
    auto const folder = material() / "locked";
    auto const video = touch(folder / "v.mp4");
    auto const cover = touch(folder / "v.jpg");
    // Lies outside the locked folder, so it can be removed and shows that failures elsewhere do
    // not call off the whole deletion.
    auto const free_txt = touch(material() / "free.txt");
    auto v = video_at(video);
    v.post_cover_path = cover.string();
    v.transcript_path = free_txt.string();
    LockedFolder lock(folder);
    if (!lock.locked())
    {
        GTEST_SKIP() << "this file system cannot refuse a removal";
    }

    auto const result = la::delete_local_assets_for_video(v, root(), {});

    ASSERT_FALSE(result.has_value());
    // One prefix, then path and reason for each failure, joined by "；". The video comes before the
    // cover as in the collected list, and the removed text file is not mentioned.
    EXPECT_EQ("删除本地文件失败：" + video.string() + "：" + lock.error_text() + "；" + cover.string() +
                  "：" + lock.error_text(),
              result.error().message);
    EXPECT_FALSE(fs::exists(free_txt));
    EXPECT_TRUE(fs::exists(video));
}

TEST_F(LocalAssetsTest, AFileAnotherRecordUsesIsKeptWithItsSidecars)
{
    auto const video = touch(material() / "shared.mp4");
    auto const srt = touch(material() / "shared.srt");
    auto const own_cover = touch(root() / "封面图" / "mine-only.jpg");
    auto first = video_at(video);
    first.post_cover_path = own_cover.string();
    auto second = video_at(video);
    state::AppState s;
    s.videos = {first, second};

    // The second record holds on to the video, and through it to the .srt file that no record
    // names. The cover belongs to the first record alone and goes.
    ASSERT_TRUE(remove_with_files(s, first));

    EXPECT_TRUE(fs::exists(video));
    EXPECT_TRUE(fs::exists(srt));
    EXPECT_FALSE(fs::exists(own_cover));

    // Removing both records at once frees the file.
    uuid::Uuid const both[] = {first.id, second.id};
    // The state is unchanged; leaving out both ids is what ends the claim on the video. The first
    // record's cover is already gone by now, which must not make the call fail.
    ASSERT_TRUE(
        la::delete_local_assets_for_video(first, root(), la::StillUsedFiles::from_state(s, both, root())));
    EXPECT_FALSE(fs::exists(video));
    EXPECT_FALSE(fs::exists(srt));
}

TEST_F(LocalAssetsTest, FilesOfOtherTasksAndTrashEntriesAreKeptOwnTasksAreNot)
{
    auto const video = touch(material() / "mine.mp4");
    auto const frame = touch(root() / "视频首帧" / "theirs.jpg");
    auto const kept_by_trash = touch(root() / "封面图" / "trash.jpg");
    auto v = video_at(video);
    v.video_first_frame_path = frame.string();
    v.post_cover_path = kept_by_trash.string();

    auto own_task = state::new_download_task();
    // This id ties the task to the record. Without it the task would count as a foreign user of
    // the video and keep the file alive.
    own_task.custom_field_values["__taskVideoId"] = uuid::to_string(v.id);
    own_task.downloaded_video_path = video.string();
    auto other_task = state::new_download_task();
    // A fresh id that belongs to no record being removed, so the file this task names stays
    // protected.
    other_task.custom_field_values["__taskVideoId"] = uuid::to_string(uuid::new_v4());
    other_task.video_first_frame_path = frame.string();
    auto other_entry = state::new_download_task();
    other_entry.state_raw = "deleted";
    // The entry names the cover in a different field from the record, so use is decided by the
    // file and not by the field.
    other_entry.post_cover_url = kept_by_trash.string();
    state::AppState s;
    s.videos = {v};
    s.download_task_history = {own_task, other_task};
    s.deleted_task_history = {other_entry};

    ASSERT_TRUE(remove_with_files(s, v));

    EXPECT_FALSE(fs::exists(video));
    EXPECT_TRUE(fs::exists(frame));
    EXPECT_TRUE(fs::exists(kept_by_trash));
}

TEST_F(LocalAssetsTest, ARecordInTheTrashKeepsTheFileItSharesWithARemovedRecord)
{
    // A trash entry is a whole record waiting to be restored: sharing the removed record's file, link
    // or daily number does not make it that record's, only its own id would.
    auto const video = touch(material() / "shared.mp4");
    auto const srt = touch(material() / "shared.srt");
    auto removed = video_at(video);
    removed.link = "https://www.douyin.com/video/7000000000000000001";
    removed.sequence_date = "20240101";
    removed.sequence_number = 3;
    // A full copy, so path, link, date and number all agree; the new id set next is the one
    // difference that may count.
    auto trashed = removed;
    trashed.id = uuid::new_v4();
    state::AppState s;
    s.videos = {removed};
    s.deleted_task_history = {repository::trash::deleted_task_from_video(trashed, "1700000000")};

    ASSERT_TRUE(remove_with_files(s, removed));

    EXPECT_TRUE(fs::exists(video));
    EXPECT_TRUE(fs::exists(srt));
}

TEST_F(LocalAssetsTest, PurgingATrashEntryDeletesTheFilesItsOwnTaskNames)
{
    // The record being purged lies in the trash, not in the library: its download task is still its
    // own and keeps nothing alive.
    auto const video = touch(material() / "gone.mp4");
    auto const cover = touch(root() / "封面图" / "gone.jpg");
    auto record = video_at(video);
    record.post_cover_path = cover.string();
    auto own_task = state::new_download_task();
    own_task.custom_field_values["__taskVideoId"] = uuid::to_string(record.id);
    own_task.downloaded_video_path = video.string();
    own_task.post_cover_url = cover.string();
    state::AppState s;
    s.download_task_history = {own_task};
    s.deleted_task_history = {repository::trash::deleted_task_from_video(record, "1700000000")};
    // Deletion works from the record rebuilt out of the trash entry, so the video and cover paths
    // must survive the trip into the trash and back.
    auto const restored = repository::trash::video_from_deleted_task(s.deleted_task_history[0]);
    ASSERT_TRUE(restored.has_value());

    // This one id has to release the files from two claims, that of the download task and that of
    // the trash entry itself.
    uuid::Uuid const purged[] = {record.id};
    ASSERT_TRUE(la::delete_local_assets_for_video(
        *restored, root(), la::StillUsedFiles::from_state(s, purged, root())));

    EXPECT_FALSE(fs::exists(video));
    EXPECT_FALSE(fs::exists(cover));
}

} // namespace
