#include "state/work_folder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ocr/host.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path app_folder(fs::path const& system_temp)
{
    return system_temp / ("movuna-" + std::to_string(::getuid()));
}

mode_t mode_of(fs::path const& path)
{
    struct stat info
    {
    };
    EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
    return info.st_mode & 07777;
}

void write_bytes(fs::path const& path, std::size_t size)
{
    std::ofstream(path, std::ios::binary) << std::string(size, 'w');
}

TEST(WorkFolder, RunsGetPrivateFoldersThatLiveWithTheirRun)
{
    test_support::TempDir dir;
    {
        auto first = work_folder::RunFolder::create(dir.path());
        ASSERT_TRUE(first) << first.error().message;
        auto second = work_folder::RunFolder::create(dir.path());
        ASSERT_TRUE(second);
        EXPECT_NE(first->path(), second->path());
        EXPECT_EQ(app_folder(dir.path()), first->path().parent_path());
        EXPECT_EQ(0700U, mode_of(app_folder(dir.path())));
        EXPECT_TRUE(first->path().filename().string().starts_with("run-"));
        write_bytes(first->path() / "Movuna-SenseVoice-x.wav", 1000);

        // Both runs are alive: a sweep (another start) leaves them and their work alone.
        EXPECT_EQ(0U, work_folder::remove_leftover_runs(dir.path()));
        EXPECT_TRUE(fs::exists(first->path() / "Movuna-SenseVoice-x.wav"));
        EXPECT_TRUE(fs::exists(second->path()));
    }
    // A run that ends in order takes its folder with it.
    EXPECT_TRUE(fs::is_empty(app_folder(dir.path())));
}

// The run killed by SIGKILL while it wrote its audio and frames: the next start removes its folder.
TEST(WorkFolder, TheNextStartRemovesWhatAHardKilledRunLeft)
{
    test_support::TempDir dir;
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(ready[0]);
        auto run = work_folder::RunFolder::create(dir.path());
        if (!run)
        {
            ::_exit(3);
        }
        write_bytes(run->path() / "Movuna-SenseVoice-1.wav", 1 << 20);
        fs::create_directories(run->path() / "movuna-ocr-1" / "frames");
        write_bytes(run->path() / "movuna-ocr-1" / "frames" / "000001.png", 4096);
        char const done = 'r';
        (void)::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char got = 0;
    ASSERT_EQ(1, ::read(ready[0], &got, 1));
    ::close(ready[0]);
    ASSERT_EQ(0, ::kill(child, SIGKILL));
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));

    auto live = work_folder::RunFolder::create(dir.path());
    ASSERT_TRUE(live);
    // Not ours to judge: a name outside our forms in our folder, a link to a folder elsewhere.
    fs::create_directories(dir.path() / "elsewhere");
    write_bytes(dir.path() / "elsewhere" / "keep.txt", 10);
    fs::create_directory_symlink(dir.path() / "elsewhere", app_folder(dir.path()) / "run-link");
    write_bytes(app_folder(dir.path()) / "notes.txt", 10);

    EXPECT_EQ(2U, work_folder::remove_leftover_runs(dir.path())); // the killed run's folder and the link
    std::size_t left = 0;
    for (auto const& entry : fs::directory_iterator(app_folder(dir.path())))
    {
        ++left;
        EXPECT_TRUE(entry.path() == live->path() || entry.path().filename() == "notes.txt") << entry.path();
    }
    EXPECT_EQ(2U, left);
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "keep.txt")) << "a link is removed, never followed";
}

TEST(WorkFolder, AFolderThatIsNotThisUsersOwnIsNeverUsed)
{
    test_support::TempDir dir;
    // Made by someone with the wrong mode: narrowed before use.
    ASSERT_EQ(0, ::mkdir(app_folder(dir.path()).c_str(), 0777));
    ASSERT_EQ(0, ::chmod(app_folder(dir.path()).c_str(), 0777));
    ASSERT_TRUE(work_folder::application_folder(dir.path()));
    EXPECT_EQ(0700U, mode_of(app_folder(dir.path())));

    // A link planted under the name: refused, and what it points at is left as it was.
    test_support::TempDir other;
    fs::remove(app_folder(dir.path()));
    fs::create_directory_symlink(other.path(), app_folder(dir.path()));
    auto const refused = work_folder::RunFolder::create(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_NE(std::string::npos, refused.error().message.find("不是当前用户的私有文件夹")) << refused.error().message;
    EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST(WorkFolder, RecognitionAndOcrWorkGoesIntoThisRunsFolder)
{
    ocr::OcrHost const host;
    std::error_code error;
    fs::path const system_temp = fs::temp_directory_path(error);
    ASSERT_FALSE(error);
    EXPECT_EQ(app_folder(system_temp), host.temp_folder.parent_path());
    EXPECT_TRUE(host.temp_folder.filename().string().starts_with("run-"));
    EXPECT_EQ(host.temp_folder, work_folder::temp_folder());
}

} // namespace
