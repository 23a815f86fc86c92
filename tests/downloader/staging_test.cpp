#include "downloader/staging.hpp"

#include <algorithm>
#include <fstream>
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

namespace
{

// The names of the entries directly inside a folder, sorted.
std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
    {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(Staging, SweepRemovesOnlyFoldersNoLiveOwnerHolds)
{
    test_support::TempDir dir;
    fs::path const downloads = dir / "视频下载与文稿";
    fs::path const elsewhere = dir / "elsewhere";
    fs::create_directories(downloads);
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.part") << "x";
    // Left by a killed run: a folder with a partial file, and an empty one.
    std::string const orphan = ".movuna-ytdlp-0b0e7c4e-6a55-4b3e-9a53-3f3b1f5f2a10";
    std::string const empty_orphan = ".movuna-ytdlp-1c1e7c4e-6a55-4b3e-9a53-3f3b1f5f2a11";
    fs::create_directories(downloads / orphan);
    std::ofstream(downloads / orphan / "clip.mp4.part") << "partial";
    fs::create_directories(downloads / empty_orphan);
    // Not staging folders of ours: other names, a link and a file with a staging name.
    fs::create_directories(downloads / ".movuna-ytdlp-not-a-uuid");
    fs::create_directory_symlink(elsewhere, downloads / ".movuna-ytdlp-2d1e7c4e-6a55-4b3e-9a53-3f3b1f5f2a12");
    std::ofstream(downloads / ".movuna-ytdlp-3e1e7c4e-6a55-4b3e-9a53-3f3b1f5f2a13") << "file";
    std::ofstream(downloads / "video.mp4") << "v";

    auto live = TemporaryDownloadDirectory::create(downloads, DownloadPrefix);
    ASSERT_TRUE(live) << live.error().message;
    std::ofstream(live->path() / "running.mp4.part") << "in progress";

    EXPECT_EQ(2u, remove_orphaned_staging_folders(downloads));
    std::vector<std::string> expected{".movuna-ytdlp-2d1e7c4e-6a55-4b3e-9a53-3f3b1f5f2a12",
                                      ".movuna-ytdlp-3e1e7c4e-6a55-4b3e-9a53-3f3b1f5f2a13",
                                      ".movuna-ytdlp-not-a-uuid",
                                      live->path().filename().string(),
                                      "video.mp4"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names_in(downloads));
    EXPECT_EQ((std::vector<std::string>{"running.mp4.part"}), names_in(live->path()));
    EXPECT_EQ((std::vector<std::string>{"keep.part"}), names_in(elsewhere));
    // A second sweep finds nothing more; the live folder goes when its owner does.
    EXPECT_EQ(0u, remove_orphaned_staging_folders(downloads));
    fs::path const live_path = live->path();
    {
        auto gone = std::move(*live);
    }
    EXPECT_FALSE(fs::exists(live_path));
}
