#include "state/child_groups.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace child_groups
{
namespace
{

// Process-wide because children are: every child of the process is noted here. Guarded by its own
// leaf lock, taken after any other and never around a wait.
struct ProcessFacts
{
    std::uint32_t pgid = 0;
    unsigned long long start_ticks = 0;
};

// The process group and start time (clock ticks since boot) from /proc/<pid>/stat.
std::optional<ProcessFacts> process_facts(std::uint32_t pid, int dirfd = AT_FDCWD)
{
    std::string const path = dirfd == AT_FDCWD ? "/proc/" + std::to_string(pid) + "/stat" : "stat";
    int const fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return std::nullopt;
    }
    std::array<char, 4096> buffer{};
    ssize_t const n = ::read(fd, buffer.data(), buffer.size() - 1);
    ::close(fd);
    if (n <= 0)
    {
        return std::nullopt;
    }
    std::string_view const text(buffer.data(), static_cast<std::size_t>(n));
    // The name in parentheses may hold anything; the fields start after the last ')'.
    auto const close = text.rfind(')');
    if (close == std::string_view::npos)
    {
        return std::nullopt;
    }
    std::istringstream fields{std::string(text.substr(close + 1))};
    std::string field;
    ProcessFacts facts;
    // Fields after the name: 3 state, 4 ppid, 5 pgrp, ..., 22 starttime.
    for (int index = 3; index <= 22 && (fields >> field); ++index)
    {
        try
        {
            if (index == 5)
            {
                facts.pgid = static_cast<std::uint32_t>(std::stoul(field));
            }
            else if (index == 22)
            {
                facts.start_ticks = std::stoull(field);
                return facts;
            }
        }
        catch (std::exception const&)
        {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string program_of(std::uint32_t pid)
{
    std::error_code ec;
    auto const target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

std::string boot_id()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

struct LeftoverRecord
{
    std::mutex mutex;
    std::filesystem::path file;     // empty: not recording
    std::string mark;               // "MOVUNA_CHILD_RUN=<token>", empty while not recording
    std::string header;             // the run line
    std::map<std::uint32_t, std::string> groups; // leader pid → its line
};

LeftoverRecord& leftover_record()
{
    static auto* record = new LeftoverRecord(); // never destroyed: children may end during exit
    return *record;
}

constexpr std::string_view MarkName = "MOVUNA_CHILD_RUN";
constexpr std::string_view RecordMagic = "movuna-child-groups 1";

// Rewrites the record: a temporary file and a rename, so a reader sees a whole record. Not flushed to
// the disk: the record matters only while the processes it names run, that is while the system that
// holds the file in its cache still runs; after a restart the boot id makes it void anyway.
void write_record(LeftoverRecord& record)
{
    std::string text = std::string(RecordMagic) + "\n" + record.header;
    for (auto const& [pid, line] : record.groups)
    {
        text += line;
    }
    // One name: a run has one record, and a name left by a kill is simply written over next time.
    auto const temporary = record.file.string() + ".tmp";
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        return;
    }
    std::size_t written = 0;
    while (written < text.size())
    {
        ssize_t const n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    bool const whole = ::close(fd) == 0 && written == text.size();
    if (!whole || ::rename(temporary.c_str(), record.file.c_str()) != 0)
    {
        ::unlink(temporary.c_str());
    }
}

} // namespace

std::string run_mark()
{
    auto& record = leftover_record();
    std::scoped_lock lock(record.mutex);
    return record.mark;
}

void note_started(std::uint32_t pid)
{
    auto& record = leftover_record();
    std::scoped_lock lock(record.mutex);
    if (record.file.empty())
    {
        return;
    }
    auto const facts = process_facts(pid);
    std::string program = program_of(pid);
    if (program.find('\n') != std::string::npos)
    {
        program.clear();
    }
    record.groups[pid] = "group " + std::to_string(pid) + " " + std::to_string(facts ? facts->start_ticks : 0) + " " +
                         program + "\n";
    write_record(record);
}

void note_reaped(std::uint32_t pid)
{
    auto& record = leftover_record();
    std::scoped_lock lock(record.mutex);
    if (record.file.empty() || record.groups.erase(pid) == 0)
    {
        return;
    }
    write_record(record);
}

namespace
{

// The pids of the processes whose group is `pgid`, from /proc.
std::vector<std::uint32_t> group_members(std::uint32_t pgid)
{
    std::vector<std::uint32_t> members;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec))
    {
        std::string const name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        {
            continue;
        }
        std::uint32_t pid = 0;
        try
        {
            pid = static_cast<std::uint32_t>(std::stoul(name));
        }
        catch (std::exception const&)
        {
            continue;
        }
        if (auto const facts = process_facts(pid); facts && facts->pgid == pgid)
        {
            members.push_back(pid);
        }
    }
    return members;
}

// Whether the process open as `pidfd` (its /proc folder open as `proc`) carries `mark` in the
// environment it was started with.
bool carries_mark(int proc, std::string_view mark)
{
    int const fd = ::openat(proc, "environ", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    // Bounded: an environment larger than this is not one of ours to search further.
    std::string environment;
    std::array<char, 65536> buffer{};
    while (environment.size() < (std::size_t{4} << 20))
    {
        ssize_t const n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        environment.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t start = 0;
    while (start < environment.size())
    {
        auto end = environment.find('\0', start);
        if (end == std::string::npos)
        {
            end = environment.size();
        }
        if (std::string_view(environment).substr(start, end - start) == mark)
        {
            return true;
        }
        start = end + 1;
    }
    return false;
}

struct RecordedRun
{
    std::string boot;
    std::uint32_t pid = 0;
    unsigned long long start_ticks = 0;
    std::string mark;
    struct Group
    {
        std::uint32_t leader = 0;
        unsigned long long start_ticks = 0;
        std::string program;
    };
    std::vector<Group> groups;
};

std::optional<RecordedRun> read_record(std::filesystem::path const& file)
{
    std::ifstream in(file);
    if (!in)
    {
        return std::nullopt;
    }
    std::string line;
    if (!std::getline(in, line) || line != RecordMagic)
    {
        return std::nullopt;
    }
    RecordedRun run;
    std::size_t lines = 0;
    // Bounded: a run has at most a few hundred children at once.
    while (std::getline(in, line) && ++lines <= 100000)
    {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        try
        {
            if (kind == "run")
            {
                std::string pid;
                std::string ticks;
                fields >> run.boot >> pid >> ticks >> run.mark;
                run.pid = static_cast<std::uint32_t>(std::stoul(pid));
                run.start_ticks = std::stoull(ticks);
            }
            else if (kind == "group")
            {
                RecordedRun::Group group;
                std::string pid;
                std::string ticks;
                fields >> pid >> ticks;
                group.leader = static_cast<std::uint32_t>(std::stoul(pid));
                group.start_ticks = std::stoull(ticks);
                fields >> std::ws;
                std::getline(fields, group.program);
                if (group.leader > 1)
                {
                    run.groups.push_back(std::move(group));
                }
            }
        }
        catch (std::exception const&)
        {
            return std::nullopt;
        }
    }
    if (run.mark.empty())
    {
        return std::nullopt;
    }
    return run;
}

} // namespace

std::size_t stop_leftover_children(std::filesystem::path const& record_file)
{
    auto const run = read_record(record_file);
    if (!run || run->boot != boot_id())
    {
        return 0;
    }
    if (auto const facts = process_facts(run->pid); facts && facts->start_ticks == run->start_ticks)
    {
        // That run is still going (another start of the same data folder): its children are its own.
        return 0;
    }
    std::string const mark = std::string(MarkName) + "=" + run->mark;
    std::vector<int> stopped;
    for (auto const& group : run->groups)
    {
        for (std::uint32_t const pid : group_members(group.leader))
        {
            // Held by a descriptor from here on, so the checks and the signal concern one process even
            // if the pid is reused meanwhile.
            int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
            if (pidfd < 0)
            {
                continue;
            }
            int const proc = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            auto const facts = proc < 0 ? std::nullopt : process_facts(pid, proc);
            bool const leader = facts && pid == group.leader && facts->start_ticks == group.start_ticks &&
                                !group.program.empty() && program_of(pid) == group.program;
            bool const ours = facts && facts->pgid == group.leader && (leader || carries_mark(proc, mark));
            if (proc >= 0)
            {
                ::close(proc);
            }
            if (ours && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U) == 0)
            {
                stopped.push_back(pidfd);
                continue;
            }
            ::close(pidfd);
        }
    }
    // Gone before the caller goes on (and, say, removes the folders they wrote into); bounded.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int const pidfd : stopped)
    {
        pollfd exited{pidfd, POLLIN, 0};
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        (void)::poll(&exited, 1, static_cast<int>(std::max<long long>(0, left.count())));
        ::close(pidfd);
    }
    return stopped.size();
}

void record_children_in(std::filesystem::path const& record_file)
{
    auto& record = leftover_record();
    std::scoped_lock lock(record.mutex);
    std::array<unsigned char, 16> random{};
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    urandom.read(reinterpret_cast<char*>(random.data()), random.size());
    std::string token;
    for (unsigned char byte : random)
    {
        constexpr char Hex[] = "0123456789abcdef";
        token += Hex[byte >> 4];
        token += Hex[byte & 15];
    }
    auto const self = process_facts(static_cast<std::uint32_t>(::getpid()));
    record.file = record_file;
    record.mark = std::string(MarkName) + "=" + token;
    record.header = "run " + boot_id() + " " + std::to_string(::getpid()) + " " +
                    std::to_string(self ? self->start_ticks : 0) + " " + token + "\n";
    record.groups.clear();
    write_record(record);
}

} // namespace child_groups
