#include "platform/linux/xdg_opener.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a stand-in "xdg-open" first on PATH for one test and takes it away again.
class XdgOpenerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char const* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
        fs::create_directories(dir_ / "bin");
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    void write_opener(std::string const& body)
    {
        fs::path const program = dir_ / "bin" / "xdg-open";
        test_support::write_file(program, "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n" + body);
        fs::permissions(program, fs::perms::owner_all);
    }

    // The file's content once it exists, waiting up to five seconds.
    std::optional<std::string> wait_for_file(fs::path const& file)
    {
        for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;)
        {
            if (fs::exists(file))
            {
                return test_support::read_file(file);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    test_support::TempDir dir_;
    std::string saved_path_;
};

// Alive and not a zombie.
bool process_running(pid_t pid)
{
    std::string stat;
    try
    {
        stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    }
    catch (std::exception const&)
    {
        return false; // reaped between opening its stat file and reading it
    }
    auto const close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(XdgOpenerTest, OpenedProgramInheritsNoDescriptorOfOurs)
{
    // Files opened through the standard streams are not close-on-exec; one is held open here.
    int const plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    int const held = ::fcntl(plain, F_DUPFD, 250);
    ::close(plain);
    ASSERT_GE(held, 250);
    write_opener("ls /proc/$$/fd > \"$d/fds.tmp\" && mv \"$d/fds.tmp\" \"$d/fds\"\n");
    test_support::write_file(dir_ / "clip.mp4", "x");

    platform::xdg_opener::XdgOpener opener;
    ASSERT_TRUE(opener.open_path(dir_ / "clip.mp4"));
    auto const listed = wait_for_file(dir_ / "bin" / "fds");
    ::close(held);
    ASSERT_TRUE(listed);
    std::vector<std::string> descriptors;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);)
    {
        descriptors.push_back(line);
    }
    EXPECT_NE(std::find(descriptors.begin(), descriptors.end(), "0"), descriptors.end()) << *listed;
    EXPECT_EQ(std::find(descriptors.begin(), descriptors.end(), std::to_string(held)), descriptors.end())
        << *listed;
}

TEST_F(XdgOpenerTest, ApplicationStartedByTheOpenerOutlivesTheHandOff)
{
    // Without a desktop environment xdg-open runs the application itself and waits for it to end.
    write_opener("sleep 30 &\necho \"$$ $!\" > \"$d/pids.tmp\" && mv \"$d/pids.tmp\" \"$d/pids\"\nwait\n");
    test_support::write_file(dir_ / "notes.txt", "x");

    // Long enough for the script to record its pids on a busy machine, short beside the test's waits.
    platform::xdg_opener::XdgOpener opener(1s);
    ASSERT_TRUE(opener.open_path(dir_ / "notes.txt"));
    auto const pids = wait_for_file(dir_ / "bin" / "pids");
    ASSERT_TRUE(pids);
    pid_t opener_pid = 0;
    pid_t application = 0;
    std::istringstream(*pids) >> opener_pid >> application;
    ASSERT_GT(opener_pid, 0);
    ASSERT_GT(application, 0);

    // The opener itself is given up on after the hand-off limit...
    for (auto until = std::chrono::steady_clock::now() + 5s;
         process_running(opener_pid) && std::chrono::steady_clock::now() < until;)
    {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(process_running(opener_pid));
    std::this_thread::sleep_for(300ms);
    // ...but the user's application keeps running.
    EXPECT_TRUE(process_running(application));
    ::kill(application, SIGKILL);
}

} // namespace
