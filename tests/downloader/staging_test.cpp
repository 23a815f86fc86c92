#include "downloader/staging.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace downloader::staging;

void write(fs::path const& path, std::string const& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Staging, MissingFolder)
{
    auto const folder = fs::path("/nonexistent/movuna-staging");
    auto const snapshot = DownloadDirectorySnapshot::capture(folder);
    EXPECT_TRUE(snapshot.files().empty());
    EXPECT_EQ(std::nullopt, snapshot.newest_changed_video(folder));
    snapshot.cleanup_new_partial_files(folder);
}

TEST(Staging, ChangedFilesAndCleanUp)
{
    test_support::TempDir dir;
    auto const& d = dir.path();
    write(d / "old.part", "old");
    write(d / "same.mp4", "same");
    write(d / "grown.mp4", "a");
    auto const snapshot = DownloadDirectorySnapshot::capture(d);
    write(d / "grown.mp4", "abc");
    write(d / "clip.mp4.part", "partial");
    write(d / "clip.mp4", "");
    write(d / "clip.webp", "thumb");
    write(d / "CLIP.PART", "partial");
    EXPECT_EQ(d / "grown.mp4", snapshot.newest_changed_video(d));
    snapshot.cleanup_new_partial_files(d);
    std::vector<std::string> left;
    for (auto const& e : fs::directory_iterator(d))
    {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{"clip.webp", "grown.mp4", "old.part", "same.mp4"}), left);
    EXPECT_TRUE(is_video_path("CLIP.MP4"));
}

TEST(Staging, PublishNeverReplacesAndTheFolderGoesAway)
{
    test_support::TempDir dir;
    fs::path staged_folder;
    {
        auto temp = TemporaryDownloadDirectory::create(dir.path(), DownloadPrefix);
        ASSERT_TRUE(temp);
        staged_folder = temp->path();
        EXPECT_TRUE(staged_folder.filename().string().starts_with(".movuna-ytdlp-"));
        write(staged_folder / "Some Video.mp4", "new");
        write(staged_folder / "Some Video.f137.mp4.part", "leftover");
        write(dir.path() / "Some Video.mp4", "existing");
        auto const published = publish_staged_download(staged_folder / "Some Video.mp4", dir.path());
        ASSERT_TRUE(published);
        auto const name = published->filename().string();
        EXPECT_TRUE(name.starts_with("Some Video-") && name.ends_with(".mp4") &&
                    name.size() == 11 + 8 + 1 + 36 + 4)
            << name;
        EXPECT_EQ("new", read(*published));
        EXPECT_EQ("existing", read(dir.path() / "Some Video.mp4"));

        write(staged_folder / "empty.mp4", "");
        auto const empty = publish_staged_download(staged_folder / "empty.mp4", dir.path());
        ASSERT_FALSE(empty);
        EXPECT_EQ(NoValidStagedVideoText, empty.error().message);
        EXPECT_FALSE(fs::exists(dir.path() / "empty.mp4"));
    }
    EXPECT_FALSE(fs::exists(staged_folder));
}

} // namespace

// Changed an hour ago: as old as a folder left by an earlier run.
void age(fs::path const& path)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(Staging, SweepRemovesOnlyFoldersNoTaskOwnsAndNoLiveRunHolds)
{
    test_support::TempDir dir;
    fs::path const downloads = dir / "视频下载与文稿";
    fs::path const elsewhere = dir / "elsewhere";
    fs::create_directories(downloads);
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.part") << "x";
    // Left by a killed run or by a task that went: a folder with a partial file, and an empty one.
    std::string const orphan = ".movuna-ytdlp-0b0e7c4e-6a55-4b3e-9a53-3f3b1f5f2a10";
    std::string const empty_orphan = ".movuna-ytdlp-1c1e7c4e-6a55-4b3e-9a53-3f3b1f5f2a11";
    fs::create_directories(downloads / orphan / "run");
    std::ofstream(downloads / orphan / "run" / "clip.mp4.part") << "partial";
    fs::create_directories(downloads / empty_orphan);
    // A paused task's folder, as old as the orphans: its partial file is what its resume continues.
    auto const paused_task = *uuid::parse("5f0e7c4e-6a55-4b3e-9a53-3f3b1f5f2a15");
    auto const paused_folder = task_staging_folder(downloads, paused_task);
    fs::create_directories(paused_folder / "run");
    std::ofstream(paused_folder / "run" / "clip.mp4.part") << "paused at 40 %";
    // No task owns this one, but it changed after the owners were read: perhaps a task added since.
    std::string const young = ".movuna-ytdlp-6a0e7c4e-6a55-4b3e-9a53-3f3b1f5f2a16";
    fs::create_directories(downloads / young);
    for (auto const& name : {orphan, empty_orphan, paused_folder.filename().string()})
    {
        age(downloads / name);
    }
    // Not staging folders of ours: other names, a link and a file with a staging name.
    fs::create_directories(downloads / ".movuna-ytdlp-not-a-uuid");
    fs::create_directory_symlink(elsewhere, downloads / ".movuna-ytdlp-2d1e7c4e-6a55-4b3e-9a53-3f3b1f5f2a12");
    std::ofstream(downloads / ".movuna-ytdlp-3e1e7c4e-6a55-4b3e-9a53-3f3b1f5f2a13") << "file";
    std::ofstream(downloads / "video.mp4") << "v";

    // A live run of a task the owners do not know (its folder aged too): its lock keeps it.
    auto const running_task = uuid::new_v4();
    auto live = TaskStaging::open(downloads, running_task, "run");
    ASSERT_TRUE(live) << live.error().message;
    std::ofstream(live->path() / "running.mp4.part") << "in progress";
    age(task_staging_folder(downloads, running_task));

    auto const read_at = fs::file_time_type::clock::now() - std::chrono::seconds(30);
    std::set<uuid::Uuid> const owners{paused_task};
    EXPECT_EQ(2u, remove_orphaned_staging_folders(downloads, owners, read_at));
    std::vector<std::string> expected{".movuna-ytdlp-2d1e7c4e-6a55-4b3e-9a53-3f3b1f5f2a12",
                                      ".movuna-ytdlp-3e1e7c4e-6a55-4b3e-9a53-3f3b1f5f2a13",
                                      ".movuna-ytdlp-not-a-uuid",
                                      paused_folder.filename().string(),
                                      young,
                                      task_staging_folder(downloads, running_task).filename().string(),
                                      "video.mp4"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, test_support::entry_names(downloads));
    EXPECT_EQ("paused at 40 %", read(paused_folder / "run" / "clip.mp4.part"));
    EXPECT_EQ((std::vector<std::string>{"running.mp4.part"}), test_support::entry_names(live->path()));
    EXPECT_EQ((std::vector<std::string>{"keep.part"}), test_support::entry_names(elsewhere));
    // A second sweep finds nothing more. Once the run has let go, its folder (with its partial file) is
    // an orphan like the others, and the paused task's goes once the task no longer owns it.
    EXPECT_EQ(0u, remove_orphaned_staging_folders(downloads, owners, read_at));
    {
        auto gone = std::move(*live);
    }
    EXPECT_EQ(2u, remove_orphaned_staging_folders(downloads, {}, read_at));
    EXPECT_FALSE(fs::exists(task_staging_folder(downloads, running_task)));
    EXPECT_FALSE(fs::exists(paused_folder));
    EXPECT_TRUE(fs::exists(downloads / young));
}

// A thumbnail a killed run had moved into the download folder has no owner once its task is not
// running; a live task's stays, and so does every file that only looks like one.
TEST(Staging, OrphanedHeldThumbnailsGoAndLiveOnesStay)
{
    test_support::TempDir dir;
    auto const downloads = dir.path() / "视频下载与文稿";
    fs::create_directories(downloads);
    auto const running_task = uuid::new_v4();
    auto const ended_task = uuid::new_v4();
    auto const live = held_thumbnail_path(downloads, running_task, ".jpg");
    auto const orphan = held_thumbnail_path(downloads, ended_task, ".webp");
    std::string const old_form = ".movuna-thumbnail-" + uuid::to_string(uuid::new_v4()) + ".png";
    ASSERT_EQ(downloads, live.parent_path());
    EXPECT_TRUE(live.filename().string().starts_with(".movuna-thumbnail-" + uuid::to_string(running_task) + "-"));
    struct Row
    {
        std::string name;
        bool removed;
    };
    std::vector<Row> const rows{
        {live.filename().string(), false},
        {orphan.filename().string(), true},
        {old_form, true},
        {".movuna-thumbnail-" + uuid::to_string(ended_task) + ".txt", false},
        {".movuna-thumbnail-1.jpg", false},
        {".movuna-thumbnail-" + uuid::to_string(ended_task) + "-x.jpg", false},
        {"clip.jpg", false},
    };
    for (auto const& row : rows)
    {
        std::ofstream(downloads / row.name) << "picture";
    }
    // A folder and a link of a held name are not ours either.
    fs::create_directories(downloads / (".movuna-thumbnail-" + uuid::to_string(uuid::new_v4()) + ".jpg"));
    std::ofstream(dir.path() / "elsewhere.jpg") << "kept";
    auto const link_name = ".movuna-thumbnail-" + uuid::to_string(uuid::new_v4()) + ".jpg";
    fs::create_symlink(dir.path() / "elsewhere.jpg", downloads / link_name);
    auto const before = test_support::entry_names(downloads);

    // A registry that cannot tell removes nothing.
    EXPECT_EQ(0u, remove_orphaned_thumbnails(downloads, [] { return std::optional<std::set<uuid::Uuid>>(); }));
    EXPECT_EQ(before, test_support::entry_names(downloads));

    EXPECT_EQ(2u,
              remove_orphaned_thumbnails(downloads,
                                         [&] { return std::optional<std::set<uuid::Uuid>>({running_task}); }));
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(!row.removed, fs::exists(downloads / row.name));
    }
    EXPECT_TRUE(fs::is_symlink(downloads / link_name));
    EXPECT_EQ("kept", read(dir.path() / "elsewhere.jpg"));
}

TEST(Staging, ATaskFolderKeepsWhatItsRunsLeftUntilItIsDiscarded)
{
    test_support::TempDir dir;
    fs::path const downloads = dir / "视频下载与文稿";
    auto const task = uuid::new_v4();
    auto const task_folder = task_staging_folder(downloads, task);
    EXPECT_EQ(downloads / (".movuna-ytdlp-" + uuid::to_string(task)), task_folder);
    fs::path run_folder;
    {
        auto run = TaskStaging::open(downloads, task, "standard");
        ASSERT_TRUE(run) << run.error().message;
        run_folder = run->path();
        EXPECT_EQ(task_folder / "standard", run_folder);
        std::ofstream(run_folder / "clip.mp4.part") << "first half";
        // One run at a time: the folder is held, and a discard leaves it to the run.
        auto second = TaskStaging::open(downloads, task, "standard");
        EXPECT_FALSE(second);
        EXPECT_EQ(std::nullopt, detach_task_staging(downloads, task));
    }
    // The next run of the same attempt finds the partial file; another attempt gets its own folder,
    // which goes again when it is left empty.
    {
        auto again = TaskStaging::open(downloads, task, "standard");
        ASSERT_TRUE(again);
        EXPECT_EQ("first half", read(again->path() / "clip.mp4.part"));
    }
    {
        auto other = TaskStaging::open(downloads, task, "fallback");
        ASSERT_TRUE(other);
        EXPECT_TRUE(fs::is_directory(other->path()));
    }
    EXPECT_EQ((std::vector<std::string>{"standard"}), test_support::entry_names(task_folder));
    // A finished run's leftovers are cleared, and an empty task folder goes with its last run.
    {
        auto run = TaskStaging::open(downloads, task, "standard");
        ASSERT_TRUE(run);
        run->clear();
    }
    EXPECT_FALSE(fs::exists(task_folder));

    auto kept = TaskStaging::open(downloads, task, "standard");
    ASSERT_TRUE(kept);
    std::ofstream(kept->path() / "clip.mp4.part") << "partial";
    fs::path const kept_path = kept->path();
    {
        auto gone = std::move(*kept);
    }
    discard_task_staging(downloads, task);
    EXPECT_TRUE(test_support::entry_names(downloads).empty());
    EXPECT_FALSE(fs::exists(kept_path));
}

TEST(Staging, ALinkUnderATasksNameReceivesNothing)
{
    test_support::TempDir dir;
    fs::path const downloads = dir / "视频下载与文稿";
    fs::path const elsewhere = dir / "elsewhere";
    fs::create_directories(downloads);
    fs::create_directories(elsewhere);
    auto const task = uuid::new_v4();
    fs::create_directory_symlink(elsewhere, task_staging_folder(downloads, task));
    EXPECT_FALSE(TaskStaging::open(downloads, task, "standard"));
    EXPECT_EQ(std::nullopt, detach_task_staging(downloads, task));
    EXPECT_TRUE(test_support::entry_names(elsewhere).empty());
    EXPECT_TRUE(fs::is_symlink(task_staging_folder(downloads, task)));
}

TEST(Staging, TasksThatMayStillRunOrBeRetriedOwnTheirFolders)
{
    struct Row
    {
        std::string_view state;
        bool hidden;
        bool owns;
    };
    for (auto const& row : {Row{"queued", false, true},
                            Row{"downloading", false, true},
                            Row{"paused", false, true},
                            Row{"failed", false, true},
                            Row{"failed", true, false},
                            Row{"completed", false, false},
                            Row{"cancelled", false, false},
                            Row{"deleted", false, false}})
    {
        SCOPED_TRACE(std::string(row.state) + (row.hidden ? " hidden" : ""));
        state::DownloadTaskSnapshot task;
        task.id = uuid::new_v4();
        task.state_raw = std::string(row.state);
        if (row.hidden)
        {
            task.custom_field_values.emplace(std::string(state::task_key::CenterHidden), "1");
        }
        EXPECT_EQ(row.owns, owns_staging(task));
        state::TaskList tasks;
        tasks.push_back(task);
        EXPECT_EQ(row.owns ? std::set<uuid::Uuid>{task.id} : std::set<uuid::Uuid>{}, staging_owners(tasks));
    }
}
