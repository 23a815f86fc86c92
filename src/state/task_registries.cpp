/*
 * Tracks running work in small sets and maps, each behind its own lock, and owns the monitor
 * threads. A worker's path is a claim, then its child process ids, then repeated stop checks, then
 * the finish that releases it all; a stop request and the termination of the children reach it
 * from outside. Monitors are counted before they start and lower the count themselves, and the two
 * join functions rely on both that count and the handle list. The slot and queue functions at the
 * end touch no registry: they work on the task list and running set passed to them.
 */
#include "state/task_registries.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/thread_name.hpp"
#include "state/error_text.hpp"

namespace state
{

TaskRegistries::TaskRegistries(process_utils::ProcessSystem& processes) : process_system_(processes) {}

// The flag goes up first so that no further monitor can start while the join drains the list.
// Joining here, before the members are destroyed, also keeps the counter alive for threads that
// still hold its address.
TaskRegistries::~TaskRegistries()
{
    request_exit();
    join_tracked_monitors(*this);
}

void TaskRegistries::mark_broken(RegistryLock which)
{
    // Each enumerator sets this pointer; a new one needs its own case before the lock below uses
    // it.
    breakable_mutex::Mutex* mutex = nullptr;
    switch (which)
    {
    case RegistryLock::Running:
        mutex = &running_lock_;
        break;
    case RegistryLock::Processes:
        mutex = &processes_lock_;
        break;
    case RegistryLock::StopRequests:
        mutex = &stop_lock_;
        break;
    case RegistryLock::MonitorHandles:
        mutex = &handles_lock_;
        break;
    }
    if (auto guard = mutex->lock())
    {
        guard->mark_broken();
    }
}

std::set<uuid::Uuid> TaskRegistries::running_tasks()
{
    auto guard = running_lock_.lock();
    return guard ? running_ : std::set<uuid::Uuid>{};
}

Result<std::set<uuid::Uuid>> TaskRegistries::running_tasks_or(std::string_view broken_text)
{
    auto guard = running_lock_.lock();
    if (!guard)
    {
        return make_error(ErrorKind::BrokenLock, std::string(broken_text));
    }
    return running_;
}

std::map<uuid::Uuid, std::uint32_t> TaskRegistries::task_processes()
{
    std::map<uuid::Uuid, std::uint32_t> out;
    if (auto guard = processes_lock_.lock())
    {
        for (auto const& [task, pids] : processes_)
        {
            // back() needs a non-empty list. With children 40 and then 52 registered, the task is
            // shown with 52.
            if (!pids.empty())
            {
                out.emplace(task, pids.back());
            }
        }
    }
    return out;
}

bool try_mark_task_running(TaskRegistries& registries, uuid::Uuid const& task_id)
{
    if (registries.exit_requested())
    {
        return false;
    }
    auto guard = registries.running_lock_.lock();
    if (!guard)
    {
        return false;
    }
    // The insert is both test and claim under one lock hold, so of two callers racing for the same
    // id exactly one gets true.
    return registries.running_.insert(task_id).second;
}

// A stop request without a noted clear survives the finish. When a resume saw the task running,
// its note is picked up by the first pass, or by the second if it arrived while the claim was
// being released.
void finish_running_task(TaskRegistries& registries, uuid::Uuid const& task_id)
{
    // A clear left for this worker's end, taken together with the request it clears: a stop asked
    // since (which drops the clear) stays.
    auto const clear_left_for_the_end = [&]
    {
        if (auto guard = registries.stop_lock_.lock(); guard && registries.clear_on_finish_.erase(task_id) > 0)
        {
            registries.stop_requests_.erase(task_id);
        }
    };
    // Done while the claim is held, so no worker started next finds the old request; and once more
    // after, for a resume that came in between.
    clear_left_for_the_end();
    if (auto guard = registries.running_lock_.lock())
    {
        registries.running_.erase(task_id);
    }
    clear_left_for_the_end();
    if (auto guard = registries.processes_lock_.lock())
    {
        registries.processes_.erase(task_id);
    }
}

// Replaces the whole list: with 40 and 41 registered, setting 52 leaves only 52. A task with
// several children at once has to use add_task_process instead.
void set_task_process(TaskRegistries& registries, uuid::Uuid const& task_id, std::uint32_t pid)
{
    if (auto guard = registries.processes_lock_.lock())
    {
        registries.processes_.insert_or_assign(task_id, std::vector<std::uint32_t>{pid});
    }
}

void add_task_process(TaskRegistries& registries, uuid::Uuid const& task_id, std::uint32_t pid)
{
    if (auto guard = registries.processes_lock_.lock())
    {
        registries.processes_[task_id].push_back(pid);
    }
}

void remove_task_process(TaskRegistries& registries, uuid::Uuid const& task_id, std::uint32_t pid)
{
    if (auto guard = registries.processes_lock_.lock())
    {
        // Looking the task up with find, not the subscript, avoids creating an empty entry for an
        // unknown task. Once the last id is gone the entry goes too, which keeps the rule that no
        // stored list is empty.
        if (auto const found = registries.processes_.find(task_id); found != registries.processes_.end())
        {
            std::erase(found->second, pid);
            if (found->second.empty())
            {
                registries.processes_.erase(found);
            }
        }
    }
}

// Hands out a copy, so the caller can work through the ids after the lock is released. An unknown
// task and a broken lock both give an empty list.
std::vector<std::uint32_t> task_process_ids(TaskRegistries& registries, uuid::Uuid const& task_id)
{
    if (auto guard = registries.processes_lock_.lock())
    {
        if (auto const found = registries.processes_.find(task_id); found != registries.processes_.end())
        {
            return found->second;
        }
    }
    return {};
}

void clear_task_process(TaskRegistries& registries, uuid::Uuid const& task_id)
{
    if (auto guard = registries.processes_lock_.lock())
    {
        registries.processes_.erase(task_id);
    }
}

void stop_task_process(TaskRegistries& registries, uuid::Uuid const& task_id)
{
    std::vector<std::uint32_t> const pids = task_process_ids(registries, task_id);
    // Terminating takes seconds; other tasks' processes are registered and stopped meanwhile.
    for (std::uint32_t pid : pids)
    {
        (void)process_utils::terminate_process_tree(pid, registries.process_system_);
    }
    // The entry is dropped whatever the terminations returned, so a second call finds nothing to
    // signal unless a child was registered since.
    clear_task_process(registries, task_id);
}

void request_download_stop(TaskRegistries& registries, uuid::Uuid const& task_id)
{
    if (auto guard = registries.stop_lock_.lock())
    {
        // Covers pause, resume, pause while one worker winds down: the resume noted a clear, and
        // without this erase the worker's finish would remove the second stop as well.
        registries.clear_on_finish_.erase(task_id);
        registries.stop_requests_.insert(task_id);
    }
}

bool download_stop_requested(TaskRegistries& registries, uuid::Uuid const& task_id)
{
    auto guard = registries.stop_lock_.lock();
    if (!guard)
    {
        return true;
    }
    // Reading does not consume the request, so a worker that checks repeatedly goes on getting
    // true until the request is cleared.
    return registries.stop_requests_.contains(task_id);
}

void clear_download_stop_request(TaskRegistries& registries, uuid::Uuid const& task_id)
{
    // The running lock is released before the stop lock is taken, so the two are never held
    // together. If the running lock is broken this stays false and the request is erased at once.
    bool running = false;
    if (auto guard = registries.running_lock_.lock())
    {
        running = registries.running_.contains(task_id);
    }
    if (auto guard = registries.stop_lock_.lock())
    {
        if (running)
        {
            // Should the worker finish before this is noted, the next one stops at once and clears it.
            registries.clear_on_finish_.insert(task_id);
        }
        else
        {
            registries.stop_requests_.erase(task_id);
        }
    }
}

Result<void> spawn_tracked_monitor(TaskRegistries& registries, std::string name, std::function<void()> body)
{
    auto guard = registries.handles_lock_.lock();
    if (!guard)
    {
        return make_error(ErrorKind::BrokenLock, std::string(MonitorHandlesBrokenText));
    }
    // Checked under the handle lock, so a start that waited for the lock still notices an exit
    // requested meanwhile.
    if (registries.exit_requested())
    {
        return {};
    }
    // Raised before the thread exists: a very short body could otherwise lower the count from 0,
    // which wraps an unsigned value, or a join could see 0 while the thread is starting.
    registries.live_monitors_.fetch_add(1);
    auto* const live = &registries.live_monitors_;
    try
    {
        // Shared by the handle and the thread, because a detached thread still sets the flag after
        // its handle is gone.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // Reserve first so that appending the handle cannot fail once the thread runs.
        registries.handles_.reserve(registries.handles_.size() + 1);
        // The thread needs its own copy, since name is moved into the handle entry afterwards.
        std::string label = name;
        std::thread thread(
            [live, ended, thread_label = std::move(label), run = std::move(body)]() mutable
            {
                // The destructor runs however the body ends. It sets the flag before lowering the
                // count, so by the time the count reads 0 each finished thread is already marked
                // as ended, and the thread touches no registry member after that.
                struct Lower
                {
                    std::atomic<std::size_t>* count;
                    std::atomic<bool>* ended;
                    ~Lower()
                    {
                        ended->store(true);
                        count->fetch_sub(1);
                    }
                } const lower{live, ended.get()};
                thread_name::set_current(thread_label);
                try
                {
                    run();
                }
                catch (...)
                {
                    // A failing monitor counts as ended; exit must not wait for it or die of it.
                }
            });
        registries.handles_.push_back(TaskRegistries::Tracked{std::move(thread), std::move(name), std::move(ended)});
    }
    catch (std::system_error const& error)
    {
        registries.live_monitors_.fetch_sub(1);
        return make_error(ErrorKind::Internal,
                          std::string(MonitorStartFailedPrefix) + display_error(error.code()));
    }
    catch (std::exception const& error)
    {
        registries.live_monitors_.fetch_sub(1);
        return make_error(ErrorKind::Internal,
                          std::string(MonitorStartFailedPrefix) + display_error(error.what()));
    }
    return {};
}

// Must not be called from a tracked thread: its own entry keeps the count above 0, so the loop
// could not end.
void join_tracked_monitors(TaskRegistries& registries)
{
    while (true)
    {
        std::vector<TaskRegistries::Tracked> taken;
        if (auto guard = registries.handles_lock_.lock())
        {
            // Swapping the list out lets the joins run without the lock, which stays free for
            // other callers.
            taken.swap(registries.handles_);
        }
        for (auto& tracked : taken)
        {
            if (tracked.thread.joinable())
            {
                tracked.thread.join();
            }
        }
        // An empty list is not enough to stop: with a broken handle lock nothing can be taken, and
        // the count is then the only sign that threads still run.
        if (registries.live_monitors_.load() == 0)
        {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> join_tracked_monitors_for(TaskRegistries& registries, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // Handles gathered here stay in this local list from round to round, until they are joined or
    // handed back after the deadline.
    std::vector<TaskRegistries::Tracked> running;
    while (true)
    {
        if (auto guard = registries.handles_lock_.lock())
        {
            for (auto& tracked : registries.handles_)
            {
                running.push_back(std::move(tracked));
            }
            // The entries were moved from and own no thread any more, so destroying them is
            // harmless.
            registries.handles_.clear();
        }
        // Only threads whose body has ended are joined, so no join can outlast the limit.
        std::erase_if(running,
                      [](TaskRegistries::Tracked& tracked)
                      {
                          if (!tracked.ended->load())
                          {
                              return false;
                          }
                          if (tracked.thread.joinable())
                          {
                              tracked.thread.join();
                          }
                          return true;
                      });
        if (running.empty() && registries.live_monitors_.load() == 0)
        {
            return {};
        }
        // Tested after a joining pass, so even a limit of 0 collects the threads that have already
        // ended.
        if (std::chrono::steady_clock::now() >= deadline)
        {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> names;
    for (auto const& tracked : running)
    {
        names.push_back(tracked.name);
    }
    if (names.empty())
    {
        // Counted but not listed: a poisoned handle list hides them.
        names.emplace_back("?");
    }
    // Handed back so that a later join can still find them; they land behind any monitors started
    // during the wait.
    if (auto guard = registries.handles_lock_.lock())
    {
        for (auto& tracked : running)
        {
            registries.handles_.push_back(std::move(tracked));
        }
    }
    else
    {
        // Nowhere to keep them: a joinable thread must not be destroyed, so let it go.
        for (auto& tracked : running)
        {
            tracked.thread.detach();
        }
    }
    return names;
}

bool has_free_slot(TaskList const& tasks,
                   std::set<uuid::Uuid> const& running,
                   std::size_t limit,
                   bool (*of_kind)(DownloadTaskSnapshot const&))
{
    // A running id counts only if its task is in the list and of this kind. With a limit of 3, two
    // such tasks leave room and three do not; a limit of 0 never does.
    auto const busy = static_cast<std::size_t>(std::count_if(
        tasks.begin(), tasks.end(), [&](auto const& task) { return of_kind(task) && running.contains(task.id); }));
    return busy < limit;
}

std::vector<uuid::Uuid> pick_queued_tasks(TaskList& tasks,
                                          std::set<uuid::Uuid> const& running,
                                          std::size_t limit,
                                          bool (*of_kind)(DownloadTaskSnapshot const&),
                                          std::function<bool(uuid::Uuid const&)> const& skipped,
                                          std::string_view waiting_text)
{
    std::vector<uuid::Uuid> picked;
    auto const busy = static_cast<std::size_t>(std::count_if(
        tasks.begin(), tasks.end(), [&](auto const& task) { return of_kind(task) && running.contains(task.id); }));
    // Also protects the unsigned subtraction in the loop, which would wrap if busy exceeded the
    // limit. With a limit of 3 and one task busy, at most two are picked.
    if (busy >= limit)
    {
        return picked;
    }
    for (auto& task : tasks)
    {
        if (picked.size() >= limit - busy)
        {
            break;
        }
        // skipped is asked last, only about tasks that pass the other tests. A picked task stays
        // "queued" and is not claimed here, so the caller still has to claim it before starting
        // work.
        if (task.state_raw == task_state::Queued && !running.contains(task.id) && of_kind(task) && !skipped(task.id))
        {
            // A message that already has this text is left alone, so repeated passes over a
            // waiting task do not rewrite it.
            if (task.message != waiting_text)
            {
                task.message = std::string(waiting_text);
            }
            picked.push_back(task.id);
        }
    }
    return picked;
}

} // namespace state
