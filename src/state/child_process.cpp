#include "state/child_process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process_utils.hpp"
#include "base/thread_name.hpp"
#include "state/child_groups.hpp"
#include "state/error_text.hpp"
#include "state/task_registries.hpp"

namespace child_process
{
namespace
{

[[nodiscard]] Error system_error(int code)
{
    return make_error(ErrorKind::Io, state::display_error(std::error_code(code, std::system_category())));
}

void close_fd(int& fd) noexcept
{
    if (fd >= 0)
    {
        ::close(fd);
        fd = -1;
    }
}

// A descriptor below 3 (the parent runs with a standard stream closed) would be overwritten by the
// child's dup2 calls; move it up first.
[[nodiscard]] bool lift_above_standard_streams(int& fd) noexcept
{
    if (fd > STDERR_FILENO)
    {
        return true;
    }
    int const moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0)
    {
        return false;
    }
    ::close(fd);
    fd = moved;
    return true;
}

// What the child needs between clone and exec, prepared by the parent: the child shares the parent's
// memory until it runs the program and may only make system calls, and reports a failed step here.
struct SpawnRequest
{
    char const* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    char const* directory = nullptr;
    int input_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
    int max_fd = 1024;        // for closing by hand where the system lacks close_range
    pid_t parent = 0;         // this process, to see whether it died before the death signal was set
    bool death_signal = true; // false: started on a thread that may end first (no spawn thread to be had)
    bool set_nice = false;    // true: the child's nice value is nice_value
    int nice_value = 0;
    int error = 0;            // written by the child when a step fails; 0 once exec succeeded
    pid_t pid = -1;
    bool done = false;
};

// Raw system calls only: no sanitizer or library state may be touched in a child that borrows the
// parent's memory and stack-less TLS.
__attribute__((no_sanitize("address", "undefined"))) int run_child(void* argument)
{
    auto* const r = static_cast<SpawnRequest*>(argument);
    long failed = 0;
    if (r->death_signal)
    {
        // The child dies with this process (also a hard kill); the group's grandchildren are stopped
        // at the next start from the record of this run. The death signal follows the thread that
        // cloned, so children are cloned only by the long-lived spawn thread.
        failed = ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (failed == 0 && ::syscall(SYS_getppid) != r->parent)
        {
            // The parent was killed before the signal was set: nobody will ever wait for this child.
            ::syscall(SYS_exit_group, 127);
        }
    }
    if (failed == 0)
    {
        failed = ::syscall(SYS_setpgid, 0, 0);
    }
    if (failed == 0)
    {
        struct
        {
            void* handler;
            unsigned long flags;
            void* restorer;
            unsigned long mask;
        } const defaults{nullptr, 0, nullptr, 0}; // SIG_DFL, as the kernel takes it
        for (int signal_number = 1; signal_number < 65; ++signal_number)
        {
            (void)::syscall(SYS_rt_sigaction, signal_number, &defaults, nullptr, sizeof defaults.mask);
        }
        unsigned long const none = 0;
        failed = ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    }
    if (failed == 0)
    {
        failed = ::syscall(SYS_dup3, r->input_fd, STDIN_FILENO, 0);
    }
    if (failed >= 0)
    {
        failed = ::syscall(SYS_dup3, r->out_fd, STDOUT_FILENO, 0);
    }
    if (failed >= 0)
    {
        failed = ::syscall(SYS_dup3, r->err_fd, STDERR_FILENO, 0);
    }
    if (failed >= 0)
    {
        // Nothing else the parent holds open reaches the program.
        if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0)
        {
            for (int fd = STDERR_FILENO + 1; fd < r->max_fd; ++fd)
            {
                (void)::syscall(SYS_close, fd);
            }
        }
        failed = 0;
    }
    if (failed == 0 && r->directory != nullptr)
    {
        failed = ::syscall(SYS_chdir, r->directory);
    }
    if (failed == 0 && r->set_nice)
    {
        // Only a priority: the program runs as well without it.
        (void)::syscall(SYS_setpriority, PRIO_PROCESS, 0, r->nice_value);
    }
    if (failed == 0)
    {
        (void)::syscall(SYS_execve, r->program, r->argv, r->envp);
    }
    r->error = errno != 0 ? errno : ENOEXEC;
    ::syscall(SYS_exit_group, 127);
    return 127;
}

// Clones the child as the cloning thread's child and waits until it ran the program or failed
// (CLONE_VFORK); 0 or the error number, with the pid in the request.
int clone_child(SpawnRequest& request)
{
    constexpr std::size_t StackSize = std::size_t{256} << 10;
    void* const stack =
        ::mmap(nullptr, StackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
    {
        return errno;
    }
    request.error = 0;
    request.parent = ::getpid();
    int const pid = ::clone(run_child, static_cast<char*>(stack) + StackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
    int const clone_error = errno;
    ::munmap(stack, StackSize);
    if (pid < 0)
    {
        return clone_error;
    }
    if (request.error != 0)
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        return request.error;
    }
    request.pid = pid;
    return 0;
}

// The one thread that clones children. A child's death signal is sent when the thread that cloned it
// ends, not when the process does; workers and command threads come and go while their children are
// meant to run on (and be waited for by whichever thread owns the ChildProcess), so the cloning is
// handed to a thread that lives as long as the process. Its state is never destroyed: a detached
// thread may still wait on it while the process exits. A forked copy of the process (tests) has no
// such thread and starts its own.
class SpawnThread
{
  public:
    // 0 or the error number; the pid in the request.
    int spawn(SpawnRequest& request)
    {
        std::unique_lock lock(mutex_);
        if (!running_)
        {
            request.death_signal = false;
            lock.unlock();
            return clone_child(request);
        }
        queue_.push_back(&request);
        wake_.notify_all();
        done_.wait(lock, [&] { return request.done; });
        return request.error != 0 ? request.error : (request.pid < 0 ? EAGAIN : 0);
    }

    static SpawnThread& current()
    {
        static std::mutex made_mutex;
        static SpawnThread* made = nullptr;
        std::scoped_lock lock(made_mutex);
        if (made == nullptr || made->owner_ != ::getpid())
        {
            made = new SpawnThread(); // never deleted, see above
        }
        return *made;
    }

  private:
    SpawnThread() : owner_(::getpid())
    {
        try
        {
            std::thread(
                [this]
                {
                    thread_name::set_current("child-spawn");
                    // Signals go to other threads: no handler may run while a child borrows this
                    // thread's memory, and the children start with everything blocked until reset.
                    sigset_t all;
                    ::sigfillset(&all);
                    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
                    run();
                })
                .detach();
            running_ = true;
        }
        catch (std::system_error const&)
        {
            // No thread: children are cloned by their callers, without the death signal.
        }
    }

    void run()
    {
        std::unique_lock lock(mutex_);
        while (true)
        {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            SpawnRequest* const request = queue_.front();
            queue_.erase(queue_.begin());
            lock.unlock();
            int const failed = clone_child(*request);
            lock.lock();
            if (failed != 0)
            {
                request->error = failed;
            }
            request->done = true;
            done_.notify_all();
        }
    }

    pid_t const owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<SpawnRequest*> queue_; // guarded by mutex_
    bool running_ = false;
};

class Drain
{
  public:
    Drain(Stream stream, std::string& sink, WaitOptions const& options)
        : stream_(stream), sink_(sink), options_(options)
    {
    }

    void take(char const* data, std::size_t size)
    {
        sink_.append(data, size);
        if (!options_.on_line)
        {
            return;
        }
        pending_.append(data, size);
        std::size_t start = 0;
        while (true)
        {
            auto const end = pending_.find('\n', start);
            if (end == std::string::npos)
            {
                break;
            }
            options_.on_line(stream_, std::string_view(pending_).substr(start, end + 1 - start));
            start = end + 1;
        }
        pending_.erase(0, start);
    }

    void finish()
    {
        if (options_.on_line && !pending_.empty())
        {
            options_.on_line(stream_, pending_);
        }
        pending_.clear();
    }

  private:
    Stream stream_;
    std::string& sink_;
    WaitOptions const& options_;
    std::string pending_;
};

} // namespace

Result<ChildProcess> ChildProcess::start(Command const& command, std::optional<TaskLink> link)
{
    // Everything the child needs is prepared here, before it starts.
    std::string const program = command.program.string();
    std::vector<std::string> strings;
    strings.reserve(command.arguments.size() + 1);
    strings.push_back(program);
    strings.insert(strings.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    argv.reserve(strings.size() + 1);
    for (auto& s : strings)
    {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    // The parent's environment with the command's additions (an added name replaces the inherited one).
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (!command.environment.empty())
    {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        {
            std::string_view const text(*entry);
            std::string_view const name = text.substr(0, text.find('='));
            bool const replaced = std::any_of(command.environment.begin(),
                                              command.environment.end(),
                                              [&](auto const& added) { return added.first == name; });
            if (!replaced)
            {
                environment.emplace_back(text);
            }
        }
        for (auto const& [name, value] : command.environment)
        {
            environment.push_back(name + "=" + value);
        }
        for (auto& entry : environment)
        {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
    }
    std::optional<std::string> directory;
    if (command.working_directory)
    {
        directory = command.working_directory->string();
    }

    // The child's standard input: /dev/null, or the reading end of the input pipe.
    std::array<int, 2> in{-1, -1};
    if (command.piped_input ? ::pipe2(in.data(), O_CLOEXEC) != 0 : (in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0)
    {
        return system_error(errno);
    }
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    auto close_all = [&]
    {
        for (auto* pair : {&in, &out, &err})
        {
            close_fd((*pair)[0]);
            close_fd((*pair)[1]);
        }
    };
    if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0 ||
        !lift_above_standard_streams(in[0]) || !lift_above_standard_streams(out[1]) ||
        !lift_above_standard_streams(err[1]))
    {
        int const code = errno;
        close_all();
        return system_error(code);
    }

    // A clone sharing the parent's memory until it runs the program (as posix_spawn does), so starting
    // one costs the same in a large process as in a small one and takes no lock a fork would. The child
    // gets its own process group, default dispositions, an empty signal mask, only the three standard
    // streams and a death signal; an exec failure comes back as the result.
    std::string const mark = child_groups::run_mark();
    if (!mark.empty() && envp.empty())
    {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        {
            envp.push_back(*entry);
        }
        envp.push_back(nullptr);
    }
    if (!mark.empty())
    {
        envp.insert(envp.end() - 1, const_cast<char*>(mark.c_str()));
    }
    SpawnRequest request;
    request.program = program.c_str();
    request.argv = argv.data();
    request.envp = envp.empty() ? environ : envp.data();
    request.directory = directory ? directory->c_str() : nullptr;
    request.input_fd = in[0];
    request.out_fd = out[1];
    request.err_fd = err[1];
    if (command.niceness > 0)
    {
        // The child is cloned by the spawn thread: it is given the starting thread's nice value raised.
        errno = 0;
        int const own = ::getpriority(PRIO_PROCESS, 0);
        request.set_nice = true;
        request.nice_value = std::min((errno == 0 ? own : 0) + std::min(command.niceness, 40), 19);
    }
    if (long const open_max = ::sysconf(_SC_OPEN_MAX); open_max > 0)
    {
        request.max_fd = static_cast<int>(std::min<long>(open_max, 1 << 20));
    }
    int const code = SpawnThread::current().spawn(request);
    pid_t const pid = request.pid;
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (code != 0)
    {
        close_fd(out[0]);
        close_fd(err[0]);
        close_fd(in[1]);
        return system_error(code);
    }
    child_groups::note_started(static_cast<std::uint32_t>(pid));

    ChildProcess child(static_cast<std::uint32_t>(pid), out[0], err[0], in[1], link);
    if (link && link->registries != nullptr)
    {
        if (link->shared)
        {
            state::add_task_process(*link->registries, link->task_id, child.pid_);
        }
        else
        {
            state::set_task_process(*link->registries, link->task_id, child.pid_);
        }
    }
    return child;
}

ChildProcess::ChildProcess(std::uint32_t pid, int out_fd, int err_fd, int in_fd, std::optional<TaskLink> link) noexcept
    : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), in_fd_(in_fd), link_(link)
{
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)), in_fd_(std::exchange(other.in_fd_, -1)),
      link_(std::exchange(other.link_, std::nullopt)),
      exited_status_(std::exchange(other.exited_status_, std::nullopt))
{
}

ChildProcess::~ChildProcess()
{
    close_pipes();
    if (pid_ != 0)
    {
        end_group();
        forget_registration();
        reap();
    }
}

void ChildProcess::close_pipes() noexcept
{
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(in_fd_);
}

Result<void> ChildProcess::write_input(std::string_view data)
{
    if (in_fd_ < 0)
    {
        return system_error(EBADF);
    }
    // A child that is gone makes the write fail with EPIPE; the signal that comes with it is held back on
    // this thread and taken, so it never ends the program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    int failure = 0;
    while (!data.empty())
    {
        ssize_t const n = ::write(in_fd_, data.data(), data.size());
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            failure = errno;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (failure == EPIPE && sigismember(&previous, SIGPIPE) == 0)
    {
        timespec const now{};
        while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR)
        {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure != 0)
    {
        return system_error(failure);
    }
    return {};
}

void ChildProcess::close_input() noexcept
{
    close_fd(in_fd_);
}

void ChildProcess::end_group()
{
    if (pid_ == 0)
    {
        return;
    }
    if (link_ && link_->registries != nullptr && link_->shared)
    {
        // Siblings of the task keep running; only this child's group ends.
        state::remove_task_process(*link_->registries, link_->task_id, pid_);
    }
    else if (link_ && link_->registries != nullptr)
    {
        // Through the registry, so the task's entry goes with it; then by pid in case another child was
        // registered for the task meanwhile and ours is no longer the one listed.
        state::stop_task_process(*link_->registries, link_->task_id);
    }
    (void)process_utils::terminate_process_tree(pid_);
}

void ChildProcess::forget_registration()
{
    if (!link_ || link_->registries == nullptr)
    {
        return;
    }
    // Only this child's own entry: a task's current child may have siblings registered beside it (a
    // metadata read during the transfer), and an entry replaced by a newer child is no longer ours.
    state::remove_task_process(*link_->registries, link_->task_id, pid_);
}

bool ChildProcess::leader_exited()
{
    if (exited_status_)
    {
        return true;
    }
    siginfo_t info{};
    // WNOWAIT: the leader stays a zombie, so its pid and group cannot be reused while we still drain.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
    {
        exited_status_ = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
        return true;
    }
    return false;
}

void ChildProcess::reap()
{
    if (pid_ == 0)
    {
        return;
    }
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!exited_status_)
    {
        exited_status_ = status;
    }
    // Its group was ended before the reap, so nothing of it is left to stop at the next start.
    child_groups::note_reaped(pid_);
    pid_ = 0;
}

Result<Finished> ChildProcess::wait(WaitOptions const& options)
{
    // A child reading its input to the end would otherwise wait for it as long as we wait for the child.
    close_input();
    using clock = std::chrono::steady_clock;
    auto const started = clock::now();
    Finished finished;
    Drain out(Stream::Output, finished.standard_output, options);
    Drain err(Stream::Error, finished.standard_error, options);
    std::optional<clock::time_point> exited_at;
    std::array<char, 8192> buffer{};
    // A descriptor of the leader, opened once both pipes have closed; the leader is not reaped before
    // the run ends, so its pid cannot name another process meanwhile.
    int exit_fd = -1;
    struct CloseOnReturn
    {
        int& fd;
        ~CloseOnReturn() { close_fd(fd); }
    } const close_exit_fd{exit_fd};

    auto end_as = [&](Ending ending) -> Result<Finished>
    {
        end_group();
        forget_registration();
        close_pipes();
        reap();
        out.finish();
        err.finish();
        finished.ending = ending;
        int const status = exited_status_.value_or(0);
        if (WIFEXITED(status))
        {
            finished.exit_code = WEXITSTATUS(status);
        }
        else
        {
            finished.exit_code = -1;
            finished.signal = WTERMSIG(status);
        }
        return finished;
    };

    while (true)
    {
        if (options.stop_requested && options.stop_requested())
        {
            return end_as(Ending::Stopped);
        }
        auto const now = clock::now();
        if (options.time_limit.count() > 0 && now - started >= options.time_limit)
        {
            return end_as(Ending::TimedOut);
        }
        bool const exited = leader_exited();
        if (exited && !exited_at)
        {
            exited_at = now;
        }
        if (out_fd_ < 0 && err_fd_ < 0 && exited)
        {
            break;
        }
        if (exited_at && now - *exited_at >= PostExitGrace)
        {
            // The leader is gone and something it started still holds the pipes: end it with the group.
            (void)process_utils::terminate_process_tree(pid_);
            close_pipes();
            break;
        }

        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        for (int fd : {out_fd_, err_fd_})
        {
            if (fd >= 0)
            {
                fds[count++] = pollfd{fd, POLLIN, 0};
            }
        }
        auto wait_for = StopCheckInterval;
        if (options.time_limit.count() > 0)
        {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(options.time_limit - (now - started));
            wait_for = std::clamp(left, std::chrono::milliseconds(1), StopCheckInterval);
        }
        if (count == 0)
        {
            // Both pipes closed, the leader still runs: only the exit is left to see. The pipes close a
            // moment before the exit shows, so wait on the process itself rather than sleep a fixed
            // span; without a process descriptor, look again soon.
            if (exit_fd < 0)
            {
                exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid_), 0U));
            }
            if (exit_fd >= 0)
            {
                fds[count++] = pollfd{exit_fd, POLLIN, 0};
            }
            else
            {
                wait_for = std::min(wait_for, std::chrono::milliseconds(20));
            }
        }
        int const ready = ::poll(fds.data(), count, static_cast<int>(wait_for.count()));
        if (ready < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            int const code = errno;
            (void)end_as(Ending::Stopped);
            return system_error(code);
        }
        for (nfds_t i = 0; i < count; ++i)
        {
            if (fds[i].revents == 0 || fds[i].fd == exit_fd)
            {
                continue;
            }
            bool const is_out = fds[i].fd == out_fd_;
            ssize_t const n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0)
            {
                (is_out ? out : err).take(buffer.data(), static_cast<std::size_t>(n));
            }
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            {
                close_fd(is_out ? out_fd_ : err_fd_);
            }
        }
    }

    // Anything of the group still alive (a daemon that closed its pipes) ends with the run.
    if (!process_utils::system_processes().group_gone(pid_))
    {
        (void)process_utils::terminate_process_tree(pid_);
    }
    forget_registration();
    reap();
    out.finish();
    err.finish();
    finished.ending = Ending::Exited;
    int const status = exited_status_.value_or(0);
    if (WIFEXITED(status))
    {
        finished.exit_code = WEXITSTATUS(status);
    }
    else
    {
        finished.exit_code = -1;
        finished.signal = WTERMSIG(status);
    }
    return finished;
}

Result<Finished>
run(Command const& command, std::chrono::milliseconds time_limit, std::optional<TaskLink> link)
{
    auto child = ChildProcess::start(command, link);
    if (!child)
    {
        return std::move(child).error();
    }
    WaitOptions options;
    options.time_limit = time_limit;
    return child->wait(options);
}

} // namespace child_process
