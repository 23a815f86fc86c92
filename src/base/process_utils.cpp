/*
 * Stops a process, or the whole group it leads, by sending a signal and then polling until the
 * target is gone. terminate_process_tree chooses the target once, and wait_for_unix_process_exit
 * repeats a check, a clock test and a short sleep. Both reach the system only through a
 * ProcessSystem, implemented here with getpgid(), kill() and /proc. The two "gone" checks share
 * read_stat, which is what lets them tell a zombie from a running process.
 */
#include "base/process_utils.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace process_utils
{

namespace
{

struct ProcessStat
{
    char state = '?';
    std::uint32_t group = 0;
};

// Reads /proc/<pid>/stat: "pid (comm) state ppid pgrp …". The command name may hold spaces and
// parentheses, so the fields are taken after the last ')'.
[[nodiscard]] std::optional<ProcessStat> read_stat(char const* path)
{
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return std::nullopt;
    }
    char buffer[1024];
    // One read is enough: the wanted fields stand near the front of the entry, so a tail cut off
    // at 1023 bytes does no harm.
    ssize_t const length = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (length <= 0)
    {
        return std::nullopt;
    }
    std::string_view const text(buffer, static_cast<std::size_t>(length));
    std::size_t const close_paren = text.rfind(')');
    // The state letter stands two characters after the ')', so text ending before it is refused
    // and rest.front() below has a character to read.
    if (close_paren == std::string_view::npos || close_paren + 2 >= text.size())
    {
        return std::nullopt;
    }
    std::string_view rest = text.substr(close_paren + 2);
    ProcessStat out;
    out.state = rest.front();
    // Skip state and ppid, then read pgrp.
    for (int skip = 0; skip < 2; ++skip)
    {
        // For "42 (a) b) S 1 40 …" rest starts as "S 1 40 …"; the first pass leaves "1 40 …", the
        // second "40 …", so the group read is 40.
        std::size_t const space = rest.find(' ');
        if (space == std::string_view::npos)
        {
            return std::nullopt;
        }
        rest.remove_prefix(space + 1);
    }
    std::int64_t group = 0;
    auto const [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), group);
    if (error != std::errc() || end == rest.data() || group < 0 || group > UINT32_MAX)
    {
        return std::nullopt;
    }
    out.group = static_cast<std::uint32_t>(group);
    return out;
}

// Every value other than Kill maps to SIGTERM, so a new enumerator needs its own case here.
[[nodiscard]] int to_native(Signal signal) noexcept
{
    return signal == Signal::Kill ? SIGKILL : SIGTERM;
}

class OperatingSystem final : public ProcessSystem
{
  public:
    std::optional<std::uint32_t> process_group_of(std::uint32_t pid) override
    {
        if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX))
        {
            return std::nullopt;
        }
        pid_t const group = ::getpgid(static_cast<pid_t>(pid));
        if (group < 0)
        {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(group);
    }

    void signal_process(std::uint32_t pid, Signal signal) override
    {
        // kill() takes 0 as the caller's own group and negative numbers as groups, and an id above
        // INT32_MAX would turn negative in pid_t; neither may reach the call.
        if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX))
        {
            return;
        }
        (void)::kill(static_cast<pid_t>(pid), to_native(signal));
    }

    void signal_group(std::uint32_t group, Signal signal) override
    {
        // Group 0 or 1 would address our own group or every process we may signal.
        if (group <= 1 || group > static_cast<std::uint32_t>(INT32_MAX))
        {
            return;
        }
        (void)::kill(-static_cast<pid_t>(group), to_native(signal));
    }

    bool process_gone(std::uint32_t pid) override
    {
        if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX))
        {
            // An id that no process can have counts as gone, so a wait on it ends at its first
            // check.
            return true;
        }
        std::string const path = "/proc/" + std::to_string(pid) + "/stat";
        if (auto const stat = read_stat(path.c_str()))
        {
            // A zombie keeps its entry until its parent reaps it; waiting for the entry to vanish
            // could use up the whole limit on a process that has already ended.
            return stat->state == 'Z';
        }
        // No readable entry: gone exactly when the kernel knows no such process.
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }

    bool group_gone(std::uint32_t group) override
    {
        DIR* const proc = ::opendir("/proc");
        if (proc == nullptr)
        {
            return false;
        }
        bool living_member = false;
        std::string path;
        while (dirent const* entry = ::readdir(proc))
        {
            std::string_view const name = entry->d_name;
            // Process entries are the ones named by a number; names such as "self" or "meminfo"
            // are passed over.
            if (name.empty() || name.front() < '0' || name.front() > '9')
            {
                continue;
            }
            path.assign("/proc/").append(name).append("/stat");
            auto const stat = read_stat(path.c_str());
            // A process that ended while the table was read has no entry any more: not a member.
            if (!stat || stat->group != group)
            {
                continue;
            }
            if (stat->state != 'Z')
            {
                living_member = true;
                break;
            }
        }
        ::closedir(proc);
        // A group with no members left, or with zombies only, is gone.
        return !living_member;
    }

    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

} // namespace

ProcessSystem& system_processes() noexcept
{
    // Stateless; one instance serves every caller.
    static OperatingSystem instance;
    return instance;
}

bool wait_for_unix_process_exit(std::uint32_t pid, bool group, unsigned limit_seconds, ProcessSystem& system)
{
    auto const start = system.now();
    while (true)
    {
        // The target is checked before the clock, so one that ended during the last sleep is still
        // reported as gone, and a limit of 0 still gets one check.
        if (group ? system.group_gone(pid) : system.process_gone(pid))
        {
            return true;
        }
        auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(system.now() - start);
        if (elapsed.count() >= static_cast<std::int64_t>(limit_seconds))
        {
            return false;
        }
        system.sleep_for(PollInterval);
    }
}

bool terminate_process_tree(std::uint32_t pid, ProcessSystem& system)
{
    if (pid == 0)
    {
        return false;
    }
    auto const group = system.process_group_of(pid);
    // Settled before the first signal: once the leader has ended and been reaped its group can't
    // be looked up, and KILL would then miss the surviving members. A process 4200 in group 900 is
    // signalled alone, as group 900 holds others too.
    bool const leads_group = group && *group == pid;
    auto const send = [&](Signal signal)
    {
        if (leads_group)
        {
            system.signal_group(pid, signal);
        }
        else
        {
            system.signal_process(pid, signal);
        }
    };
    send(Signal::Terminate);
    if (wait_for_unix_process_exit(pid, leads_group, TerminateWaitSeconds, system))
    {
        return true;
    }
    send(Signal::Kill);
    // kill() returns without waiting for the target to end, so even KILL needs a wait to learn the
    // outcome.
    return wait_for_unix_process_exit(pid, leads_group, KillWaitSeconds, system);
}

} // namespace process_utils
