#include "downloader/staging.hpp"

#include <fstream>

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
