#include "state/child_process.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process_utils.hpp"
#include "state/child_groups.hpp"
#include "state/task_registries.hpp"
#include "support/temp_dir.hpp"

namespace
{

using child_process::ChildProcess;
using child_process::Command;
using child_process::Ending;
using child_process::WaitOptions;

Command shell(std::string script)
{
    return Command{"/bin/sh", {"-c", std::move(script)}, std::nullopt};
}

bool group_gone(std::uint32_t pid)
{
    return process_utils::system_processes().group_gone(pid) &&
           process_utils::system_processes().process_gone(pid);
}

TEST(ChildProcess, MissingProgramReportsTheSystemReason)
{
    test_support::TempDir dir;
    test_support::write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    struct Row
    {
        char const* name;
        std::filesystem::path program;
        std::optional<std::filesystem::path> working_directory;
        std::string expected;
    };
    std::vector<Row> const rows{
        {"missing", "/nonexistent/tool", std::nullopt, "No such file or directory (os error 2)"},
        {"without the execute bit", dir / "not-executable", std::nullopt, "Permission denied (os error 13)"},
        {"a folder", dir.path(), std::nullopt, "Permission denied (os error 13)"},
        {"a missing working folder", "/bin/true", dir / "gone", "No such file or directory (os error 2)"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto child = ChildProcess::start(Command{row.program, {}, row.working_directory});
        ASSERT_FALSE(child);
        EXPECT_EQ(row.expected, child.error().message);
    }
}

// The program starts as a fresh one whatever the parent holds: its own process group, default signal
// dispositions, nothing blocked, only the three standard streams, in the folder asked for.
TEST(ChildProcess, TheProgramStartsCleanWhateverTheParentHolds)
{
    test_support::TempDir dir;
    int const leaked = ::open("/dev/null", O_RDONLY); // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous = {};
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &ignore, &previous));
    sigset_t blocked;
    sigset_t previous_mask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask));

    auto finished = child_process::run(
        Command{"/bin/sh",
                {"-c",
                 // Read with builtins only: the shell blocks every signal for a moment around each fork,
                 // and a forked reader could see that instead of what the shell was started with.
                 "while read -r key value; do case $key in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$key\" \"$value\";; esac; "
                 "done < /proc/$$/status; "
                 "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo own-group; "
                 "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo leaked; pwd"},
                dir.path()},
        std::chrono::seconds(10));

    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(leaked);
    ASSERT_TRUE(finished);
    auto const& out = finished->standard_output;
    auto const field = [&out](std::string const& name)
    {
        auto const at = out.find(name + ":\t");
        return at == std::string::npos ? ~0ULL : std::stoull(out.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(0ULL, field("SigBlk"));
    // The C library keeps its own two real-time signals ignored; every standard one is at its default.
    EXPECT_EQ(0ULL, field("SigIgn") & 0x7fffffffULL);
    EXPECT_NE(std::string::npos, out.find("\nown-group\n" + std::filesystem::canonical(dir.path()).string() + "\n"))
        << out;
}

TEST(ChildProcess, StandardInputIsEmptyAndArgumentsAreNotShellText)
{
    // cat ends at once on /dev/null; the argument with blanks and a ";" reaches printf as one word.
    auto finished = child_process::run(shell("cat; printf '%s|' \"$0\" \"$1\""), std::chrono::seconds(10));
    ASSERT_TRUE(finished);
    EXPECT_EQ(Ending::Exited, finished->ending);
    EXPECT_EQ(0, finished->exit_code);
    auto direct =
        child_process::run(Command{"/usr/bin/printf", {"%s|", "a b; rm -rf x", "$HOME"}, std::nullopt},
                           std::chrono::seconds(10));
    ASSERT_TRUE(direct);
    EXPECT_EQ("a b; rm -rf x|$HOME|", direct->standard_output);
}

// A piped standard input reaches the child while it runs (a line it answers before the input ends),
// ends when wait() begins (cat would wait for more for ever), and a child that no longer reads it
// makes the write fail instead of ending this process with SIGPIPE.
TEST(ChildProcess, PipedInputIsReadWhileTheChildRunsAndEndsAtTheWait)
{
    Command command = shell("read first; echo \"got $first\" >&2; cat");
    command.piped_input = true;
    auto child = ChildProcess::start(command);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->write_input("one\n"));
    ASSERT_TRUE(child->write_input(std::string(4000, 'x') + "\nlast\n"));
    WaitOptions options;
    options.time_limit = std::chrono::seconds(20);
    auto finished = child->wait(options);
    ASSERT_TRUE(finished);
    EXPECT_EQ(Ending::Exited, finished->ending);
    EXPECT_EQ("got one\n", finished->standard_error);
    EXPECT_EQ(std::string(4000, 'x') + "\nlast\n", finished->standard_output);

    Command gone = shell("exec 0<&-; echo closed; sleep 20");
    gone.piped_input = true;
    auto closer = ChildProcess::start(gone);
    ASSERT_TRUE(closer);
    // Once the child has closed its end, the write fails (EPIPE) and this test process lives on.
    for (int i = 0; i < 200 && closer->write_input("more\n"); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(closer->write_input("more\n"));

    auto plain = ChildProcess::start(shell("cat"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->write_input("none\n")); // no pipe: standard input stays /dev/null
    auto plain_finished = plain->wait(WaitOptions{std::chrono::seconds(10), {}, {}});
    ASSERT_TRUE(plain_finished);
    EXPECT_EQ("", plain_finished->standard_output);
}

// A child given a niceness runs that much lower than the thread that started it (the spawn thread that
// clones it notwithstanding), never beyond the lowest priority; without one it runs at this program's.
TEST(ChildProcess, AChildRunsAsMuchLowerAsItsNicenessSays)
{
    errno = 0;
    int const own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(0, errno);
    ASSERT_LE(own, 9); // room for the rows below
    struct Row
    {
        int niceness;
        int expected;
    } const rows[] = {{0, own}, {-5, own}, {3, own + 3}, {10, own + 10}, {60, 19}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.niceness);
        Command command = shell("cut -d ' ' -f 19 /proc/self/stat");
        command.niceness = row.niceness;
        auto finished = child_process::run(command, std::chrono::seconds(20));
        ASSERT_TRUE(finished);
        EXPECT_EQ(std::to_string(row.expected) + "\n", finished->standard_output);
    }
}

TEST(ChildProcess, DrainsBothPipesBeyondTheirBuffers)
{
    auto finished = child_process::run(
        shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 3"), std::chrono::seconds(30));
    ASSERT_TRUE(finished);
    EXPECT_EQ(3, finished->exit_code);
    EXPECT_EQ(3000000U, finished->standard_output.size());
    EXPECT_EQ(2000000U, finished->standard_error.size());
}

TEST(ChildProcess, LinesArriveWhole)
{
    std::vector<std::string> lines;
    auto child = ChildProcess::start(shell("printf 'a\\nbc'; printf 'd\\ne\\n'; printf 'tail' >&2"));
    ASSERT_TRUE(child);
    WaitOptions options;
    options.on_line = [&](child_process::Stream stream, std::string_view line)
    { lines.push_back((stream == child_process::Stream::Output ? "out:" : "err:") + std::string(line)); };
    auto finished = child->wait(options);
    ASSERT_TRUE(finished);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ((std::vector<std::string>{"err:tail", "out:a\n", "out:bcd\n", "out:e\n"}), lines);
}

TEST(ChildProcess, TimeLimitEndsTheWholeGroup)
{
    auto child = ChildProcess::start(shell("sleep 30 & sleep 30; echo never"));
    ASSERT_TRUE(child);
    auto const pid = child->pid();
    WaitOptions options;
    options.time_limit = std::chrono::milliseconds(300);
    auto finished = child->wait(options);
    ASSERT_TRUE(finished);
    EXPECT_EQ(Ending::TimedOut, finished->ending);
    EXPECT_EQ(SIGTERM, finished->signal.value_or(0));
    EXPECT_TRUE(group_gone(pid));
}

TEST(ChildProcess, GrandchildHoldingThePipesIsEndedWithTheGroupAfterTheLeaderExits)
{
    // The leader exits at once; the background sleep keeps stdout open. The time limit still applies.
    auto child = ChildProcess::start(shell("sleep 30 & echo started"));
    ASSERT_TRUE(child);
    auto const pid = child->pid();
    WaitOptions options;
    options.time_limit = std::chrono::milliseconds(800);
    auto finished = child->wait(options);
    ASSERT_TRUE(finished);
    EXPECT_EQ(Ending::TimedOut, finished->ending);
    EXPECT_EQ("started\n", finished->standard_output);
    EXPECT_EQ(0, finished->exit_code);
    EXPECT_TRUE(group_gone(pid));
}

TEST(ChildProcess, StopCheckAfterTheLeaderExitedStillStopsTheDrain)
{
    auto child = ChildProcess::start(shell("sleep 30 & echo started"));
    ASSERT_TRUE(child);
    auto const pid = child->pid();
    std::atomic<bool> stop{false};
    WaitOptions options;
    options.time_limit = std::chrono::seconds(60);
    options.on_line = [&](child_process::Stream, std::string_view) { stop = true; };
    options.stop_requested = [&] { return stop.load(); };
    auto finished = child->wait(options);
    ASSERT_TRUE(finished);
    EXPECT_EQ(Ending::Stopped, finished->ending);
    EXPECT_TRUE(group_gone(pid));
}

TEST(ChildProcess, ALeaderThatClosedItsPipesIsWaitedForAndCanStillBeStopped)
{
    // Only the exit is left to see: it is its own, whenever it comes.
    auto finished = child_process::run(shell("echo out; exec >/dev/null 2>&1; sleep 0.3; exit 7"), std::chrono::seconds(10));
    ASSERT_TRUE(finished);
    EXPECT_EQ(Ending::Exited, finished->ending);
    EXPECT_EQ(7, finished->exit_code);
    EXPECT_EQ("out\n", finished->standard_output);

    // A stop asked for while it runs on without its pipes still ends it.
    auto child = ChildProcess::start(shell("exec >/dev/null 2>&1; sleep 30"));
    ASSERT_TRUE(child);
    auto const pid = child->pid();
    auto const started = std::chrono::steady_clock::now();
    WaitOptions options;
    options.time_limit = std::chrono::seconds(60);
    options.stop_requested = [&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300); };
    auto stopped = child->wait(options);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(Ending::Stopped, stopped->ending);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(group_gone(pid));
}

TEST(ChildProcess, RegisteredWithItsTaskUntilWaitedFor)
{
    state::TaskRegistries registries;
    auto const task = uuid::new_v4();
    auto child = ChildProcess::start(shell("echo hi; sleep 30"), child_process::TaskLink{&registries, task});
    ASSERT_TRUE(child);
    auto const pid = child->pid();
    EXPECT_EQ((std::map<uuid::Uuid, std::uint32_t>{{task, pid}}), registries.task_processes());

    WaitOptions options;
    options.time_limit = std::chrono::seconds(60);
    options.on_line = [&](child_process::Stream, std::string_view)
    { state::request_download_stop(registries, task); };
    options.stop_requested = [&] { return state::download_stop_requested(registries, task); };
    auto finished = child->wait(options);
    ASSERT_TRUE(finished);
    EXPECT_EQ(Ending::Stopped, finished->ending);
    EXPECT_TRUE(registries.task_processes().empty());
    EXPECT_TRUE(group_gone(pid));
}

TEST(ChildProcess, DestroyingAnUnfinishedChildEndsItsGroup)
{
    std::uint32_t pid = 0;
    {
        auto child = ChildProcess::start(shell("sleep 30 & sleep 30"));
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_TRUE(group_gone(pid));
}

// A sibling registered beside the task's current child (a metadata read during the transfer): when the
// current child ends, only its own entry goes, so no ended process stays listed for a later stop.
TEST(ChildProcess, AnEndedChildLeavesOnlyItsSiblingRegistered)
{
    state::TaskRegistries registries;
    auto const task = uuid::new_v4();
    auto current = ChildProcess::start(shell("exit 0"), child_process::TaskLink{&registries, task});
    ASSERT_TRUE(current);
    auto sibling = ChildProcess::start(shell("sleep 30"), child_process::TaskLink{&registries, task, true});
    ASSERT_TRUE(sibling);
    ASSERT_TRUE(current->wait(WaitOptions{}));
    EXPECT_EQ((std::vector<std::uint32_t>{sibling->pid()}), state::task_process_ids(registries, task));

    WaitOptions stop;
    stop.stop_requested = [] { return true; };
    auto finished = sibling->wait(stop);
    ASSERT_TRUE(finished);
    EXPECT_EQ(Ending::Stopped, finished->ending);
    EXPECT_TRUE(state::task_process_ids(registries, task).empty());
}

// A process that is gone for good: no /proc entry, or a zombie its new parent has not reaped yet.
bool process_ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
    {
        return true;
    }
    auto const close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls an effect outside this process (another process's end) with a failure budget.
bool eventually(std::function<bool()> const& done, std::chrono::seconds budget = std::chrono::seconds(10))
{
    auto const deadline = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (done())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// The death signal follows the thread that cloned the child; children are meant to outlive the
// worker or command thread that asked for them (the owner of the ChildProcess waits for them).
TEST(ChildProcess, AChildOutlivesTheThreadThatStartedIt)
{
    std::optional<ChildProcess> child;
    std::thread([&child] {
        auto started = ChildProcess::start(Command{"/bin/sleep", {"30"}, std::nullopt});
        ASSERT_TRUE(started) << started.error().message;
        child.emplace(std::move(*started));
    }).join();
    ASSERT_TRUE(child.has_value());
    auto const pid = static_cast<pid_t>(child->pid());
    // Any death signal would have come when the thread ended; give it a generous moment to show.
    EXPECT_FALSE(eventually([pid] { return process_ended(pid); }, std::chrono::seconds(1)));
    child.reset(); // ends the group
    EXPECT_TRUE(process_ended(pid) || eventually([pid] { return process_ended(pid); }));
}

// A hard kill of the process: its child dies at once (the death signal), the child's own child lives
// on in the group, and the next start stops it from the record, but leaves a process of the same group
// that is not of that run (no mark) alone.
TEST(ChildProcess, LeftoversOfAKilledRunAreStoppedFromItsRecord)
{
    test_support::TempDir dir;
    auto const record = dir / "child-groups.txt";
    auto const grandchild_file = dir / "grandchild";
    int report[2];
    ASSERT_EQ(0, ::pipe(report));
    pid_t const helper = ::fork();
    ASSERT_NE(-1, helper);
    if (helper == 0)
    {
        ::close(report[0]);
        child_groups::record_children_in(record);
        auto started = ChildProcess::start(
            shell("sleep 60 & echo $! > '" + grandchild_file.string() + "'; wait"));
        if (!started)
        {
            ::_exit(2);
        }
        while (!std::filesystem::exists(grandchild_file) || std::filesystem::file_size(grandchild_file) == 0)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto const leader = static_cast<pid_t>(started->pid());
        (void)::write(report[1], &leader, sizeof leader);
        for (;;)
        {
            ::pause();
        }
    }
    ::close(report[1]);
    pid_t leader = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof leader), ::read(report[0], &leader, sizeof leader));
    ::close(report[0]);
    pid_t grandchild = 0;
    {
        std::ifstream in(grandchild_file);
        in >> grandchild;
    }
    ASSERT_GT(grandchild, 0);

    // A process of another origin in the same group: it must survive the sweep.
    int joined[2];
    ASSERT_EQ(0, ::pipe(joined));
    pid_t const foreign = ::fork();
    ASSERT_NE(-1, foreign);
    if (foreign == 0)
    {
        ::close(joined[0]);
        char const ok = ::setpgid(0, leader) == 0 ? 1 : 0;
        (void)::write(joined[1], &ok, 1);
        for (;;)
        {
            ::pause();
        }
    }
    ::close(joined[1]);
    char ok = 0;
    ASSERT_EQ(1, ::read(joined[0], &ok, 1));
    ::close(joined[0]);
    ASSERT_EQ(1, ok);

    ::kill(helper, SIGKILL);
    int status = 0;
    ASSERT_EQ(helper, ::waitpid(helper, &status, 0));
    EXPECT_TRUE(eventually([leader] { return process_ended(leader); })) << "the child outlived its process";
    EXPECT_FALSE(process_ended(grandchild));

    EXPECT_EQ(1U, child_groups::stop_leftover_children(record));
    EXPECT_TRUE(eventually([grandchild] { return process_ended(grandchild); }));
    EXPECT_FALSE(process_ended(foreign));
    // A second look finds nothing more of that run.
    EXPECT_EQ(0U, child_groups::stop_leftover_children(record));
    EXPECT_FALSE(process_ended(foreign));
    ::kill(foreign, SIGKILL);
    ASSERT_EQ(foreign, ::waitpid(foreign, &status, 0));
}

} // namespace
