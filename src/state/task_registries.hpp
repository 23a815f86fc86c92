#pragma once

// The in-memory registries through which pause, cancel, quit and update installs reach running work:
// which tasks have a worker, which child process belongs to which task, which tasks were asked to stop,
// whether the application is exiting; and the tracked monitor threads that exit waits for.
//
// The backend holder owns one TaskRegistries as a member; nothing here is global and nothing is
// persisted. Free functions named after the operations take the registries first.
//
// Threading: every operation may be called from any thread, also while the caller holds the state lock
// (the registry locks come after it). Each registry has its own lock; no operation holds two at once,
// and none is held while a process is terminated, a thread joined or the caller sleeps. The one lock
// held across a blocking step is the handle-list lock, while a tracked thread is being started.
// Errors: a broken registry lock never raises an error: claiming fails, the stop check reports true,
// the other task operations do nothing. spawn_tracked_monitor() returns "后台监控线程句柄锁已损坏" or
// "后台监控线程启动失败：…".
//
// Member invariants:
// - running_ (guarded by running_lock_): ids of tasks that have a worker right now.
// - processes_ (guarded by processes_lock_): task id → the process ids of its running children, in
//   registration order, never empty; most tasks have one, an OCR task up to one per CPU.
// - stop_requests_ (guarded by stop_lock_): ids asked to stop, of every task kind; cleared only by a
//   retry or resume of that task, and while the task still has a worker only once that worker has
//   finished: a worker winding down from a pause must go on seeing its stop, or a resume would let it
//   start its next attempt or report over the resumed task.
// - clear_on_finish_ (guarded by stop_lock_): ids whose stop request is cleared when their worker
//   finishes; a new stop request drops the id.
// - exit_requested_: set once by the safe exit or an update install, never cleared (acquire/release).
// - live_monitors_: tracked threads started and not yet finished; raised under handles_lock_ before a
//   thread starts, lowered by the thread itself when its body ends, also abnormally.
// - handles_ (guarded by handles_lock_): threads started and not yet joined, in start order, each with
//   its name and a flag its body sets when it has ended (so a bounded join can tell it would block).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/breakable_mutex.hpp"
#include "base/process_utils.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
#include "state/task_record.hpp"

namespace state
{

inline constexpr std::string_view MonitorHandlesBrokenText = "后台监控线程句柄锁已损坏";
inline constexpr std::string_view MonitorStartFailedPrefix = "后台监控线程启动失败：";
// What a queue drain answers when the running-task lock is broken: the download and metadata drains say
// the first, the transcription and OCR drains the second.
inline constexpr std::string_view RunningLockBrokenText = "运行任务锁已损坏";
inline constexpr std::string_view RunningStateLockBrokenText = "运行任务状态锁已损坏";

enum class RegistryLock : unsigned char
{
    Running,
    Processes,
    StopRequests,
    MonitorHandles,
};

class TaskRegistries
{
  public:
    // `processes` stops child process trees; it must outlive the registries.
    explicit TaskRegistries(process_utils::ProcessSystem& processes = process_utils::system_processes());
    TaskRegistries(TaskRegistries const&) = delete;
    TaskRegistries& operator=(TaskRegistries const&) = delete;
    // Sets the exit flag and joins every tracked thread still listed.
    ~TaskRegistries();

    void request_exit() noexcept { exit_requested_.store(true, std::memory_order_release); }
    [[nodiscard]] bool exit_requested() const noexcept
    {
        return exit_requested_.load(std::memory_order_acquire);
    }

    // Marks one registry's lock broken, as a holder that failed midway would. For holders that find
    // the registry inconsistent, and for tests of the fallbacks.
    void mark_broken(RegistryLock which);

    // Snapshots for display and tests; empty when the lock is broken. task_processes() gives each task's
    // latest child.
    [[nodiscard]] std::set<uuid::Uuid> running_tasks();
    [[nodiscard]] std::map<uuid::Uuid, std::uint32_t> task_processes();
    // The running set for a planner: a broken lock is `broken_text` (ErrorKind::BrokenLock), since a
    // plan made against an empty set would start tasks beyond every limit.
    [[nodiscard]] Result<std::set<uuid::Uuid>> running_tasks_or(std::string_view broken_text);
    [[nodiscard]] std::size_t live_monitor_count() const noexcept { return live_monitors_.load(); }

  private:
    friend bool try_mark_task_running(TaskRegistries&, uuid::Uuid const&);
    friend void finish_running_task(TaskRegistries&, uuid::Uuid const&);
    friend void set_task_process(TaskRegistries&, uuid::Uuid const&, std::uint32_t);
    friend void clear_task_process(TaskRegistries&, uuid::Uuid const&);
    friend void add_task_process(TaskRegistries&, uuid::Uuid const&, std::uint32_t);
    friend void remove_task_process(TaskRegistries&, uuid::Uuid const&, std::uint32_t);
    friend std::vector<std::uint32_t> task_process_ids(TaskRegistries&, uuid::Uuid const&);
    friend void stop_task_process(TaskRegistries&, uuid::Uuid const&);
    friend void request_download_stop(TaskRegistries&, uuid::Uuid const&);
    friend bool download_stop_requested(TaskRegistries&, uuid::Uuid const&);
    friend void clear_download_stop_request(TaskRegistries&, uuid::Uuid const&);
    friend Result<void> spawn_tracked_monitor(TaskRegistries&, std::string, std::function<void()>);
    friend void join_tracked_monitors(TaskRegistries&);
    friend std::vector<std::string> join_tracked_monitors_for(TaskRegistries&, std::chrono::milliseconds);

    process_utils::ProcessSystem& process_system_;
    breakable_mutex::Mutex running_lock_{"运行任务登记锁已损坏"};
    std::set<uuid::Uuid> running_;
    breakable_mutex::Mutex processes_lock_{"任务进程登记锁已损坏"};
    std::map<uuid::Uuid, std::vector<std::uint32_t>> processes_;
    breakable_mutex::Mutex stop_lock_{"停止请求登记锁已损坏"};
    std::set<uuid::Uuid> stop_requests_;
    std::set<uuid::Uuid> clear_on_finish_;
    std::atomic<bool> exit_requested_{false};
    std::atomic<std::size_t> live_monitors_{0};
    breakable_mutex::Mutex handles_lock_{std::string(MonitorHandlesBrokenText)};
    struct Tracked
    {
        std::thread thread;
        std::string name;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::vector<Tracked> handles_;
};

// Claims a task for a worker: false once exit was requested, when the task is claimed already, or when
// the lock is broken.
[[nodiscard]] bool try_mark_task_running(TaskRegistries& registries, uuid::Uuid const& task_id);
// Queued tasks of one kind that may start now, in list order: as many as `limit` leaves beside the kind's
// tasks already running. Each picked task's message becomes `waiting_text`; none when the limit is reached.
[[nodiscard]] std::vector<uuid::Uuid> pick_queued_tasks(TaskList& tasks,
                                                        std::set<uuid::Uuid> const& running,
                                                        std::size_t limit,
                                                        bool (*of_kind)(DownloadTaskSnapshot const&),
                                                        std::function<bool(uuid::Uuid const&)> const& skipped,
                                                        std::string_view waiting_text);
// Whether the kind's tasks already running leave room under `limit` for one more.
[[nodiscard]] bool has_free_slot(TaskList const& tasks,
                                 std::set<uuid::Uuid> const& running,
                                 std::size_t limit,
                                 bool (*of_kind)(DownloadTaskSnapshot const&));
// Releases the claim, then forgets the task's process; stop requests stay, but for one a resume or retry
// cleared meanwhile, which goes before the claim (so a worker started next never sees it).
void finish_running_task(TaskRegistries& registries, uuid::Uuid const& task_id);
// Records (or replaces) the task's child process id.
void set_task_process(TaskRegistries& registries, uuid::Uuid const& task_id, std::uint32_t pid);
void clear_task_process(TaskRegistries& registries, uuid::Uuid const& task_id);
// One more child of a task that runs several at once, and its removal (the task's other children stay).
void add_task_process(TaskRegistries& registries, uuid::Uuid const& task_id, std::uint32_t pid);
void remove_task_process(TaskRegistries& registries, uuid::Uuid const& task_id, std::uint32_t pid);
[[nodiscard]] std::vector<std::uint32_t> task_process_ids(TaskRegistries& registries, uuid::Uuid const& task_id);
// Terminates the task's child process trees, all of them (blocks up to about 7 s, without holding any lock), then
// forgets it. Nothing is signalled when no process is registered or the lock is broken.
void stop_task_process(TaskRegistries& registries, uuid::Uuid const& task_id);
void request_download_stop(TaskRegistries& registries, uuid::Uuid const& task_id);
// true also when the lock is broken: a worker that cannot tell stops rather than running on unchecked.
[[nodiscard]] bool download_stop_requested(TaskRegistries& registries, uuid::Uuid const& task_id);
// For a task with a worker, the request is cleared once that worker finishes, unless a stop is asked
// again meanwhile.
void clear_download_stop_request(TaskRegistries& registries, uuid::Uuid const& task_id);

// Starts a thread named `name` (cut to 15 bytes) running `body` and tracks it until it is joined.
// After exit was requested nothing starts and the result is success. An exception leaving `body` ends
// the thread like a return does.
[[nodiscard]] Result<void>
spawn_tracked_monitor(TaskRegistries& registries, std::string name, std::function<void()> body);
// Joins every tracked thread, also ones started meanwhile; returns once none is running. Callers
// request exit first, since tracked threads end by watching that flag.
void join_tracked_monitors(TaskRegistries& registries);
// The same, but waits at most `limit`: a thread stuck in work that never looks at the exit flag must
// not keep the process alive. Returns the names of the threads still running then (empty: all were
// joined); their handles stay listed, so the caller must end the process rather than return from main.
[[nodiscard]] std::vector<std::string> join_tracked_monitors_for(TaskRegistries& registries,
                                                                 std::chrono::milliseconds limit);

} // namespace state
