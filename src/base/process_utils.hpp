#pragma once

// Stopping a child process together with everything it started: TERM to its process group (or to the
// single process when it leads no group), up to 2 seconds for it to end, then KILL and up to 5 more
// seconds. Children are started as leaders of their own group, so the group holds their own children
// too. A process that has ended but was not reaped yet (a zombie) counts as gone.
//
// The system is reached through ProcessSystem so that tests can watch which signals are sent; the
// real one uses getpgid(), kill() and the process table under /proc, starting no program.
//
// Threading: every function blocks its caller (up to about 7 s for a stubborn group) and keeps no state;
// any thread may call, also several at once for the same id. Errors: none reported; a signal that
// cannot be sent is ignored and the following wait decides.

#include <chrono>
#include <cstdint>
#include <optional>

namespace process_utils
{

enum class Signal : unsigned char
{
    Terminate, // polite stop (TERM)
    Kill,      // forced stop (KILL)
};

inline constexpr unsigned TerminateWaitSeconds = 2;
inline constexpr unsigned KillWaitSeconds = 5;
inline constexpr std::chrono::milliseconds PollInterval{50};

class ProcessSystem
{
  public:
    virtual ~ProcessSystem() = default;
    // The process group of a process; absent when it cannot be found out.
    [[nodiscard]] virtual std::optional<std::uint32_t> process_group_of(std::uint32_t pid) = 0;
    virtual void signal_process(std::uint32_t pid, Signal signal) = 0;
    virtual void signal_group(std::uint32_t group, Signal signal) = 0;
    // Gone: no such process, or a zombie. A process whose state cannot be read counts as running.
    [[nodiscard]] virtual bool process_gone(std::uint32_t pid) = 0;
    // Gone: no member of the group other than zombies. An unreadable process table counts as running.
    [[nodiscard]] virtual bool group_gone(std::uint32_t group) = 0;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The operating system. Lives for the whole process.
[[nodiscard]] ProcessSystem& system_processes() noexcept;

// Signals the group when `pid` leads one, else the process alone: TERM, wait 2 s, KILL, wait 5 s. true
// when the last wait saw the target gone; false for pid 0 (nothing is done) and when it survived KILL.
bool terminate_process_tree(std::uint32_t pid, ProcessSystem& system = system_processes());

// Waits until the process (or, with `group`, every member of the group `pid` leads) is gone, checking
// at once and then every 50 ms; false when `limit_seconds` whole seconds passed first.
[[nodiscard]] bool wait_for_unix_process_exit(std::uint32_t pid,
                                              bool group,
                                              unsigned limit_seconds,
                                              ProcessSystem& system = system_processes());

} // namespace process_utils
