/*
 * Exercises the shared bookkeeping for claimed tasks, their child processes, download stop
 * requests and background monitor threads. Every test gets fresh registries built on a fake
 * process table, so a termination shows up as a line of text in a list. The tests drive the free
 * functions and then compare the snapshots the registries hand out. Marking a single lock as
 * broken shows which answer each operation gives when its own list is unusable. The monitor tests
 * run real threads, and those that loop need the exit flag or their own release flag set before
 * the last join, or it would not return.
 */
#include "state/task_registries.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "support/fake_processes.hpp"

namespace
{

using test_support::FakeProcesses;

class TaskRegistriesTest : public ::testing::Test
{
  protected:
    // Must stay above the registries: members are initialised in declaration order, and the
    // registries are constructed from this object.
    FakeProcesses processes;
    state::TaskRegistries registries{processes};
    // Two different random ids, so a change made for one task can be checked not to touch the
    // other. The framework builds a new fixture for each test, so no claim carries over.
    uuid::Uuid const task = uuid::new_v4();
    uuid::Uuid const other = uuid::new_v4();
};

TEST_F(TaskRegistriesTest, ClaimingATask)
{
    EXPECT_TRUE(state::try_mark_task_running(registries, task));
    // A second claim is refused until the first is finished, which keeps a task from having two
    // workers at once.
    EXPECT_FALSE(state::try_mark_task_running(registries, task));
    state::finish_running_task(registries, task);
    EXPECT_TRUE(state::try_mark_task_running(registries, task));

    // The exit request blocks new claims, even for a task that was never claimed, but the claim
    // already held stays listed until its worker finishes.
    registries.request_exit();
    EXPECT_FALSE(state::try_mark_task_running(registries, other));
    EXPECT_EQ((std::set<uuid::Uuid>{task}), registries.running_tasks());
}

TEST_F(TaskRegistriesTest, BrokenClaimLockRefusesEveryClaim)
{
    // With the running list unusable the claim answers false, the same as for a task already
    // claimed, so the caller starts no worker.
    registries.mark_broken(state::RegistryLock::Running);
    EXPECT_FALSE(state::try_mark_task_running(registries, task));
}

TEST_F(TaskRegistriesTest, StoppingTerminatesOnlyTheRegisteredProcess)
{
    // A task with no registered process is a valid argument: nothing is signalled.
    state::stop_task_process(registries, task);
    EXPECT_TRUE(processes.signals.empty());

    // Each pid is entered as its own group, matching the group number in the expected signal text.
    processes.groups[101] = 101;
    processes.groups[202] = 202;
    state::set_task_process(registries, task, 101);
    // Setting replaces what was there, so 101 is forgotten and only 202 is signalled below.
    // Adding, in the next test, keeps both.
    state::set_task_process(registries, task, 202);
    state::set_task_process(registries, other, 303);
    EXPECT_EQ((std::map<uuid::Uuid, std::uint32_t>{{task, 202}, {other, 303}}), registries.task_processes());
    state::stop_task_process(registries, task);
    EXPECT_EQ((std::vector<std::string>{"TERM group 202"}), processes.signals);
    // Stopping also drops the entry of the stopped task and leaves the other task's process
    // registered.
    EXPECT_EQ((std::map<uuid::Uuid, std::uint32_t>{{other, 303}}), registries.task_processes());
}

TEST_F(TaskRegistriesTest, SeveralChildrenOfOneTaskAreAllStopped)
{
    for (std::uint32_t pid : {101u, 202u, 303u})
    {
        processes.groups[pid] = pid;
    }
    state::add_task_process(registries, task, 101);
    state::add_task_process(registries, task, 202);
    state::add_task_process(registries, other, 303);
    state::remove_task_process(registries, task, 404); // never registered: nothing changes
    EXPECT_EQ((std::vector<std::uint32_t>{101, 202}), state::task_process_ids(registries, task));
    // Taking 101 out and adding it again moves it to the end: {101, 202} becomes {202}, then {202,
    // 101}. The signals below follow that order, so 202 comes first.
    state::remove_task_process(registries, task, 101);
    state::add_task_process(registries, task, 101);
    state::stop_task_process(registries, task);
    EXPECT_EQ((std::vector<std::string>{"TERM group 202", "TERM group 101"}), processes.signals);
    EXPECT_TRUE(state::task_process_ids(registries, task).empty());
    EXPECT_EQ((std::map<uuid::Uuid, std::uint32_t>{{other, 303}}), registries.task_processes());
    // Removing a task's last process leaves no entry for the task behind.
    state::remove_task_process(registries, other, 303);
    EXPECT_TRUE(registries.task_processes().empty());
}

TEST_F(TaskRegistriesTest, BrokenProcessLockSignalsNothing)
{
    // Registered before the lock is broken, so the empty signal list comes from the broken lock
    // and not from having nothing to stop.
    state::set_task_process(registries, task, 101);
    registries.mark_broken(state::RegistryLock::Processes);
    state::stop_task_process(registries, task);
    EXPECT_TRUE(processes.signals.empty());
}

TEST_F(TaskRegistriesTest, FinishingKeepsTheStopRequest)
{
    ASSERT_TRUE(state::try_mark_task_running(registries, task));
    state::set_task_process(registries, task, 101);
    state::request_download_stop(registries, task);
    // Finishing drops the claim and the process entry together, but a stop request outlives the
    // worker until it is cleared explicitly.
    state::finish_running_task(registries, task);
    EXPECT_TRUE(registries.running_tasks().empty());
    EXPECT_TRUE(registries.task_processes().empty());
    EXPECT_TRUE(state::download_stop_requested(registries, task));
    EXPECT_FALSE(state::download_stop_requested(registries, other));
    // No worker holds the task now, so the clear takes effect at once. The next test covers a
    // clear made while one does.
    state::clear_download_stop_request(registries, task);
    EXPECT_FALSE(state::download_stop_requested(registries, task));
}

// A resume while the paused task's worker is still winding down: that worker goes on seeing its stop
// until it finishes, and the next worker claimed for the task starts without it.
TEST_F(TaskRegistriesTest, AStopClearedWhileTheWorkerRunsLastsUntilItFinishes)
{
    ASSERT_TRUE(state::try_mark_task_running(registries, task));
    ASSERT_TRUE(state::try_mark_task_running(registries, other));
    state::request_download_stop(registries, task);
    state::request_download_stop(registries, other);
    // Only the first task's stop is cleared. Its worker is still claimed, so the clear is held
    // back, and the other task's request is left to survive its own finish.
    state::clear_download_stop_request(registries, task);
    EXPECT_TRUE(state::download_stop_requested(registries, task));

    // Another task finishing leaves it be.
    state::finish_running_task(registries, other);
    EXPECT_TRUE(state::download_stop_requested(registries, task));
    EXPECT_TRUE(state::download_stop_requested(registries, other));

    // The worker's own finish carries out the held-back clear, so the claim that follows starts
    // without a stop.
    state::finish_running_task(registries, task);
    EXPECT_FALSE(state::download_stop_requested(registries, task));
    ASSERT_TRUE(state::try_mark_task_running(registries, task));
    EXPECT_FALSE(state::download_stop_requested(registries, task));

    // A stop asked of the new worker is its own, kept when that worker finishes.
    state::request_download_stop(registries, task);
    state::finish_running_task(registries, task);
    EXPECT_TRUE(state::download_stop_requested(registries, task));

    // Resumed, then stopped again (removed, the exit) before the old worker finished: the stop stays.
    ASSERT_TRUE(state::try_mark_task_running(registries, task));
    state::clear_download_stop_request(registries, task);
    // The new request cancels the held-back clear. If it did not, the finish below would discard a
    // stop that was asked for after the resume.
    state::request_download_stop(registries, task);
    state::finish_running_task(registries, task);
    EXPECT_TRUE(state::download_stop_requested(registries, task));
}

TEST_F(TaskRegistriesTest, BrokenStopLockReportsAStopForEveryTask)
{
    // An unreadable stop list counts as a stop for any id, even one never seen before, so workers
    // end instead of running on with no way to be stopped.
    registries.mark_broken(state::RegistryLock::StopRequests);
    EXPECT_TRUE(state::download_stop_requested(registries, task));
    EXPECT_TRUE(state::download_stop_requested(registries, uuid::new_v4()));
}

TEST_F(TaskRegistriesTest, TrackedMonitorIsNamedAndJoined)
{
    // Carries the name from the monitor thread to the test: get() blocks until the value is set,
    // so no other synchronisation is needed.
    std::promise<std::string> name;
    auto const started =
        state::spawn_tracked_monitor(registries,
                                     "movuna-folder-events",
                                     [&name]
                                     {
                                         char buffer[32] = {};
                                         pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                                         name.set_value(buffer);
                                     });
    // Has to end the test on failure: with no thread to fill the promise, get() would wait for
    // ever.
    ASSERT_TRUE(started) << started.error().message;
    // Linux thread names hold 16 bytes with the terminator, so the 20-character name is cut to its
    // first 15.
    EXPECT_EQ("movuna-folder-e", name.get_future().get());
    registries.request_exit();
    state::join_tracked_monitors(registries);
    EXPECT_EQ(0U, registries.live_monitor_count());
}

TEST_F(TaskRegistriesTest, FailingMonitorStillEnds)
{
    // An exception that leaves a thread's function ends the whole process, so reaching the join
    // shows the throw is caught within the monitor, and the count still drops to 0.
    auto const started = state::spawn_tracked_monitor(
        registries, "failing", [] { throw std::runtime_error("monitor failed"); });
    ASSERT_TRUE(started);
    state::join_tracked_monitors(registries);
    EXPECT_EQ(0U, registries.live_monitor_count());
}

TEST_F(TaskRegistriesTest, JoinWaitsForAMonitorThatRunsUntilExit)
{
    // Atomic because the monitor thread writes it. It is captured by reference, so the join must
    // come before the end of the test.
    std::atomic<bool> saw_exit{false};
    auto const started = state::spawn_tracked_monitor(registries,
                                                      "movuna-folder-poll",
                                                      [this, &saw_exit]
                                                      {
                                                          while (!registries.exit_requested())
                                                          {
                                                              std::this_thread::yield();
                                                          }
                                                          saw_exit = true;
                                                      });
    ASSERT_TRUE(started);
    // No race here: the loop cannot end before the exit request below, so the count is 1 as soon
    // as the spawn returns.
    EXPECT_EQ(1U, registries.live_monitor_count());
    registries.request_exit();
    state::join_tracked_monitors(registries);
    EXPECT_TRUE(saw_exit);
    EXPECT_EQ(0U, registries.live_monitor_count());
}

TEST_F(TaskRegistriesTest, NoMonitorStartsAfterExit)
{
    registries.request_exit();
    bool ran = false;
    auto const started = state::spawn_tracked_monitor(registries, "late", [&ran] { ran = true; });
    // Not starting because of the exit counts as success, so a true result does not prove that a
    // thread is running.
    EXPECT_TRUE(started);
    EXPECT_EQ(0U, registries.live_monitor_count());
    state::join_tracked_monitors(registries);
    EXPECT_FALSE(ran);
}

TEST_F(TaskRegistriesTest, BrokenHandleListRefusesToStart)
{
    registries.mark_broken(state::RegistryLock::MonitorHandles);
    bool ran = false;
    auto const started = state::spawn_tracked_monitor(registries, "x", [&ran] { ran = true; });
    // Unlike the exit case, this one is an error with a message. The body never runs, and the
    // later join returns although the list is broken.
    ASSERT_FALSE(started);
    EXPECT_EQ("后台监控线程句柄锁已损坏", started.error().message);
    EXPECT_EQ(0U, registries.live_monitor_count());
    state::join_tracked_monitors(registries);
    EXPECT_FALSE(ran);
}

// A thread that never looks at the exit flag (CPU work on a page, say) must not hold the exit for ever:
// the bounded join gives up after its limit and names it, joins the ones that ended, and still joins
// the stuck one once it ends.
TEST_F(TaskRegistriesTest, BoundedJoinNamesTheThreadsThatDidNotEnd)
{
    // Stands for work that ignores the exit flag; only this test can end the thread.
    std::atomic<bool> release{false};
    auto const stuck = state::spawn_tracked_monitor(registries,
                                                    "dl-worker-7",
                                                    [&release]
                                                    {
                                                        while (!release.load())
                                                        {
                                                            std::this_thread::yield();
                                                        }
                                                    });
    ASSERT_TRUE(stuck) << stuck.error().message;
    auto const quick = state::spawn_tracked_monitor(registries, "movuna-folder-poll", [this] {
        while (!registries.exit_requested())
        {
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(quick) << quick.error().message;
    registries.request_exit();
    auto const started = std::chrono::steady_clock::now();
    // The limit passes with one thread still running, and only that one is named. The other left
    // its loop on the exit flag and was joined.
    EXPECT_EQ(std::vector<std::string>{"dl-worker-7"},
              state::join_tracked_monitors_for(registries, std::chrono::milliseconds(200)));
    // The clock was read before the call, so this shows the join used its whole limit before
    // giving up on the stuck thread.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_EQ(1U, registries.live_monitor_count());
    // Must be set before the test ends, since the thread reads this local variable by reference.
    release = true;
    // The 30 seconds are only an upper bound: the call returns once the thread has ended, and an
    // empty list means none is left.
    EXPECT_EQ(std::vector<std::string>{}, state::join_tracked_monitors_for(registries, std::chrono::seconds(30)));
    EXPECT_EQ(0U, registries.live_monitor_count());
}

} // namespace
