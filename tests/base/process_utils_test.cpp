#include "base/process_utils.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_processes.hpp"

extern char** environ;

namespace
{

using test_support::FakeProcesses;
using namespace std::chrono_literals;

TEST(ProcessUtils, StopSequences)
{
    struct Row
    {
        std::string name;
        std::uint32_t pid;
        std::optional<std::uint32_t> group;
        std::function<bool(FakeProcesses&, std::uint32_t, bool)> gone;
        bool expected_result;
        std::vector<std::string> expected_signals;
        std::chrono::milliseconds min_slept;
        std::chrono::milliseconds max_slept;
    };
    Row const rows[] = {
        {"pid 0 starts nothing",
         0,
         0,
         [](FakeProcesses&, std::uint32_t, bool) { return false; },
         false,
         {},
         0ms,
         0ms},
        {"leader ends on TERM",
         42,
         42,
         [](FakeProcesses& f, std::uint32_t, bool group) { return group && !f.signals.empty(); },
         true,
         {"TERM group 42"},
         0ms,
         0ms},
        {"leader ignores TERM",
         42,
         42,
         [](FakeProcesses& f, std::uint32_t, bool group) { return group && f.signals.size() == 2; },
         true,
         {"TERM group 42", "KILL group 42"},
         2000ms,
         2050ms},
        {"not a leader: only the process",
         42,
         7,
         [](FakeProcesses& f, std::uint32_t, bool group) { return !group && !f.signals.empty(); },
         true,
         {"TERM 42"},
         0ms,
         0ms},
        {"no group known: only the process",
         42,
         std::nullopt,
         [](FakeProcesses& f, std::uint32_t, bool group) { return !group && !f.signals.empty(); },
         true,
         {"TERM 42"},
         0ms,
         0ms},
        {"never ends",
         42,
         42,
         [](FakeProcesses&, std::uint32_t, bool) { return false; },
         false,
         {"TERM group 42", "KILL group 42"},
         7000ms,
         7100ms},
        {"already a zombie",
         42,
         42,
         [](FakeProcesses&, std::uint32_t, bool) { return true; },
         true,
         {"TERM group 42"},
         0ms,
         0ms},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        FakeProcesses fake;
        if (row.group)
        {
            fake.groups[row.pid] = *row.group;
        }
        fake.gone = [&fake, &row](std::uint32_t target, bool group) { return row.gone(fake, target, group); };
        EXPECT_EQ(row.expected_result, process_utils::terminate_process_tree(row.pid, fake));
        EXPECT_EQ(row.expected_signals, fake.signals);
        EXPECT_GE(fake.slept, row.min_slept);
        EXPECT_LE(fake.slept, row.max_slept);
    }
}

// Starts `sh -c script` as the leader of a new process group; the script's first output line is read.
struct SpawnedGroup
{
    pid_t leader = -1;
    std::string first_line;
};

SpawnedGroup spawn_group(std::string const& script)
{
    SpawnedGroup out;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
    {
        return out;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string shell = "/bin/sh";
    std::string dash_c = "-c";
    std::string body = script;
    char* argv[] = {shell.data(), dash_c.data(), body.data(), nullptr};
    if (::posix_spawn(&out.leader, "/bin/sh", &actions, &attributes, argv, environ) != 0)
    {
        out.leader = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[1]);
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
    {
        out.first_line += c;
    }
    ::close(pipe_fds[0]);
    return out;
}

// A group whose leader and grandchild both ignore TERM: KILL after the 2-second wait ends them, and
// once reaped no pid is left.
TEST(ProcessUtils, StopsARealGroupThatIgnoresTerm)
{
    // Orphaned grandchildren come to this process, so the test can reap them itself instead of
    // depending on what the container's first process does.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
    auto const group = spawn_group("trap '' TERM; sleep 100 & echo $!; wait");
    ASSERT_GT(group.leader, 0);
    pid_t const grandchild = static_cast<pid_t>(std::stol(group.first_line));
    ASSERT_GT(grandchild, 0);
    ASSERT_EQ(group.leader, ::getpgid(grandchild));

    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(process_utils::terminate_process_tree(static_cast<std::uint32_t>(group.leader)));
    auto const elapsed = std::chrono::steady_clock::now() - start;
    // TERM was ignored, so KILL came after the 2-second wait; the 5-second wait after KILL is the budget.
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 7s);

    int status = 0;
    ASSERT_EQ(group.leader, ::waitpid(group.leader, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(grandchild, ::waitpid(grandchild, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (pid_t const pid : {group.leader, grandchild})
    {
        SCOPED_TRACE(pid);
        errno = 0;
        EXPECT_EQ(-1, ::kill(pid, 0));
        EXPECT_EQ(ESRCH, errno);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A polite group ends on TERM alone, well before KILL would be sent.
TEST(ProcessUtils, StopsARealGroupOnTerm)
{
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
    auto const group = spawn_group("sleep 100 & echo $!; wait");
    ASSERT_GT(group.leader, 0);
    pid_t const grandchild = static_cast<pid_t>(std::stol(group.first_line));

    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(process_utils::terminate_process_tree(static_cast<std::uint32_t>(group.leader)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    int status = 0;
    ASSERT_EQ(group.leader, ::waitpid(group.leader, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    ASSERT_EQ(grandchild, ::waitpid(grandchild, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(-1, ::kill(group.leader, 0));
    EXPECT_EQ(-1, ::kill(grandchild, 0));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ProcessUtils, ProcessThatNoLongerExistsIsGoneAtOnce)
{
    pid_t const child = ::fork();
    if (child == 0)
    {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(process_utils::terminate_process_tree(static_cast<std::uint32_t>(child)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

} // namespace
