#pragma once

// The one way this program runs an external tool: an argv array (never a shell) started as the leader
// of its own process group, standard input from /dev/null, standard output and standard error piped and
// drained together in one poll loop, every other descriptor closed, signal dispositions and mask reset,
// and a close-on-exec pipe through which the child reports a failed exec. A child started for a task is
// registered with that task in the task registries, so pause, cancel and exit can stop it; it stays
// registered until it has been waited for, and is reaped only after its registration is gone.
//
// Stopping always ends the whole group (TERM, up to 2 s, KILL) through process_utils, or through the
// task registries for a registered child; "we stopped it" (Ending::Stopped, Ending::TimedOut) is kept
// apart from the exit status. The leader is not reaped before its pipes are drained, so its group can
// still be addressed while a grandchild holds the pipes open; such a grandchild is ended with the group
// once the leader has been gone for `PostExitGrace`. Whatever of the group is still alive when the run
// ends is ended too, so no process of a run outlives it.
//
// Threading: a ChildProcess belongs to the thread that started it; wait() blocks that thread and calls
// the line callback on it. The stop check is polled at least every 100 ms.
// Errors: start() fails with the system's reason in user-facing words (state::display_error); wait()
// fails only when the system refuses to poll or wait, also in user-facing words. On failure the
// out-values are untouched.
//
// Member invariants: `pid_` is 0 once the child has been reaped (or for a moved-from object);
// `exited_status_` holds the wait status once the leader was seen to exit (still unreaped); `out_fd_`
// `err_fd_` and `in_fd_` are -1 once closed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"

namespace state
{
class TaskRegistries;
}

namespace child_process
{

inline constexpr std::chrono::milliseconds StopCheckInterval{100};
inline constexpr std::chrono::seconds PostExitGrace{5};

struct Command
{
    std::filesystem::path program; // a path, never looked up on PATH by this module
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> working_directory;
    // Added to (or replacing in) the inherited environment, as name and value.
    std::vector<std::pair<std::string, std::string>> environment;
    // true: standard input is a pipe that the owner writes with write_input() while the child runs, so
    // a child can start (and load what it needs) before its input exists.
    bool piped_input = false;
    // Added to the starting thread's nice value for the child (above 0: the child yields the processors
    // to this program's other work; at most 19 in all). A value that cannot be set leaves the child's.
    int niceness = 0;
};

// The task a child belongs to; the registries must outlive the child.
struct TaskLink
{
    state::TaskRegistries* registries = nullptr;
    uuid::Uuid task_id;
    // false: the task's one current child (registering replaces the previous one). true: one of several
    // children the task runs at once; each is added and removed by itself, and ending it leaves its
    // siblings alone. Stopping the task ends them all either way.
    bool shared = false;
};

enum class Stream : std::uint8_t
{
    Output,
    Error,
};

enum class Ending : std::uint8_t
{
    Exited,   // the child ended by itself (exit or a signal it got from elsewhere)
    Stopped,  // the stop check asked for it and we ended the group
    TimedOut, // the time limit passed and we ended the group
};

struct Finished
{
    Ending ending = Ending::Exited;
    int exit_code = -1;          // 0..255 for a normal exit; -1 when a signal ended it
    std::optional<int> signal;   // the signal that ended it
    std::string standard_output; // every byte written, also when stopped
    std::string standard_error;
};

struct WaitOptions
{
    std::chrono::milliseconds time_limit{0}; // 0: none
    std::function<bool()> stop_requested;    // optional
    // Each complete line with its "\n" (and a last line without one), in arrival order per stream.
    std::function<void(Stream, std::string_view)> on_line;
};

class ChildProcess
{
  public:
    [[nodiscard]] static Result<ChildProcess> start(Command const& command,
                                                    std::optional<TaskLink> link = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;
    // An unfinished child: its group is ended and the leader reaped.
    ~ChildProcess();

    [[nodiscard]] std::uint32_t pid() const noexcept { return pid_; }

    // Writes all of `data` to the child's standard input (a command with `piped_input`), before wait().
    // Fails, without a signal, when the child no longer reads it or has no such pipe.
    [[nodiscard]] Result<void> write_input(std::string_view data);
    // Ends the child's standard input; wait() does so first as well.
    void close_input() noexcept;

    // Drains both pipes until they close and the leader has exited, checking the stop request and the
    // time limit throughout, also after the leader has exited. Call once.
    [[nodiscard]] Result<Finished> wait(WaitOptions const& options);

  private:
    ChildProcess(std::uint32_t pid, int out_fd, int err_fd, int in_fd, std::optional<TaskLink> link) noexcept;

    void end_group();
    void forget_registration();
    void reap();
    void close_pipes() noexcept;
    [[nodiscard]] bool leader_exited();

    std::uint32_t pid_ = 0;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1; // the writing end of a piped standard input
    std::optional<TaskLink> link_;
    std::optional<int> exited_status_;
};

// start() and wait() with a time limit and no stop check: for short tool runs (probes, frames).
[[nodiscard]] Result<Finished>
run(Command const& command, std::chrono::milliseconds time_limit, std::optional<TaskLink> link = {});

} // namespace child_process
