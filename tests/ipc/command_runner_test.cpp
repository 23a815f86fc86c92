#include "ipc/command_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"

namespace
{

using namespace std::chrono_literals;

// A door that jobs wait at until the test opens it; opening it twice is harmless, so every test can
// open it on its way out, passed or failed, and the runner's threads end.
class Gate
{
public:
    void wait()
    {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open()
    {
        std::scoped_lock const lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Whether `count` jobs are waiting within `limit`.
    bool reached(int count, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// The real command table on a real runner: the commands named in `held` wait at the gate, every other
// command answers at once.
class RunnerDispatch
{
public:
    RunnerDispatch(std::set<std::string, std::less<>> held, Gate& gate) 
    {
        std::map<std::string, ipc::Handler, std::less<>> handlers;
        for (auto const& spec : ipc::command_table())
        {
            handlers.emplace(spec.name,
                             [held, &gate](ipc::Invocation const& call, ipc::Args const&) -> Result<std::string>
                             {
                                 if (held.contains(call.command))
                                 {
                                     gate.wait();
                                 }
                                 return std::string("null");
                             });
        }
        dispatcher_ = std::make_unique<ipc::Dispatcher>(ipc::command_table(), std::move(handlers), runner_);
    }
    RunnerDispatch(RunnerDispatch const&) = delete;
    RunnerDispatch& operator=(RunnerDispatch const&) = delete;

    // Sends the command; the future is ready once it answered.
    std::shared_future<void> call(std::string const& command, std::string_view payload_json)
    {
        auto answered = std::make_shared<std::promise<void>>();
        std::shared_future<void> done = answered->get_future().share();
        auto reply = std::make_shared<platform::Reply>([answered](bool, std::string) { answered->set_value(); });
        EXPECT_TRUE(dispatcher_->dispatch(
            ipc::InvokeMessage{command, nlohmann::json::parse(payload_json), {}}, "main", reply))
            << command;
        return done;
    }

    ipc::CommandRunner& runner()
    {
        return runner_;
    }

private:
    std::unique_ptr<ipc::Dispatcher> dispatcher_;
    ipc::CommandRunner runner_; // declared last: its threads end before the dispatcher their jobs use goes

};

bool answers_within(std::shared_future<void> const& answer, std::chrono::milliseconds limit)
{
    return answer.wait_for(limit) == std::future_status::ready;
}

// A login check held by a slow yt-dlp and a file inspection in flight: pause and the other quick
// commands of every window answer meanwhile.
TEST(CommandRunner, SlowCommandsInFlightDoNotDelayQuickSyncCommands)
{
    Gate gate;
    {
        RunnerDispatch dispatch({"check_douyin_login_status", "inspect_movuna_files", "import_local_videos"}, gate);
        std::vector<std::shared_future<void>> slow{
            dispatch.call("check_douyin_login_status", "{}"),
            dispatch.call("inspect_movuna_files", R"({"path":"/库"})"),
            dispatch.call("import_local_videos", R"({"paths":["/a.mp4"]})"),
        };
        bool const all_waiting = gate.reached(3, 10s);
        auto const pause = dispatch.call("pause_download_task", R"({"taskId":"t"})");
        auto const root = dispatch.call("get_default_user_data_root", "{}");
        auto const load = dispatch.call("load_app_state", "{}");
        bool const quick = answers_within(pause, 10s) && answers_within(root, 10s) && answers_within(load, 10s);
        gate.open();
        EXPECT_TRUE(all_waiting) << "every slow command was under way at once";
        EXPECT_TRUE(quick) << "the quick commands answered while the slow ones were held";
        for (auto const& answer : slow)
        {
            EXPECT_TRUE(answers_within(answer, 10s));
        }
    }
}

// More long generations than the short pool has threads: deltas, thumbnails, video pages and the
// in-app browser's page events still find a free thread.
TEST(CommandRunner, LongCommandsBeyondThePoolSizeDoNotStarveRefreshThumbnailsOrPageEvents)
{
    constexpr int Generations = 2 * static_cast<int>(ipc::CommandRunner::DefaultAsyncThreads);
    Gate gate;
    {
        RunnerDispatch dispatch({"generate_ai_transcript"}, gate);
        std::vector<std::shared_future<void>> generations;
        for (int i = 0; i < Generations; ++i)
        {
            generations.push_back(dispatch.call(
                "generate_ai_transcript", R"({"request":{"videoId":"6f9619ff-8b86-4d01-b42d-00c04fc964ff"}})"));
        }
        bool const all_running = gate.reached(Generations, 10s);
        auto const delta = dispatch.call(
            "get_runtime_state_delta", R"({"cursor":{"videoId":"6f9619ff-8b86-4d01-b42d-00c04fc964ff"}})");
        auto const thumbnail = dispatch.call("prepare_thumbnail", R"({"imagePath":"/a.jpg","quality":80})");
        auto const page = dispatch.call("get_runtime_video_page", R"({"token":"t","offset":0,"limit":50})");
        std::promise<void> event;
        dispatch.runner().run_async([&event] { event.set_value(); });
        bool const served = answers_within(delta, 10s) && answers_within(thumbnail, 10s) &&
                            answers_within(page, 10s) && event.get_future().wait_for(10s) == std::future_status::ready;
        gate.open();
        EXPECT_TRUE(all_running) << "every generation had a thread of its own";
        EXPECT_TRUE(served) << "refresh, thumbnail, page and page event answered during the generations";
        for (auto const& answer : generations)
        {
            EXPECT_TRUE(answers_within(answer, 10s));
        }
    }
}

// Long threads are bounded: beyond the limit a long job waits for one to end, then runs; a thread
// that finished its job takes the next one instead of a new thread starting.
TEST(CommandRunner, LongJobsBeyondTheLimitWaitForAThreadAndThreadsAreReused)
{
    Gate gate;
    std::atomic<int> started{0};
    std::promise<void> third;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    {
        ipc::CommandRunner runner(1, {}, {}, 2);
        auto const note = [&]
        {
            std::scoped_lock const lock(mutex);
            threads.insert(std::this_thread::get_id());
        };
        for (int i = 0; i < 2; ++i)
        {
            runner.run_long([&] { note(); ++started; gate.wait(); });
        }
        runner.run_long([&] { note(); ++started; third.set_value(); });
        bool const two_held = gate.reached(2, 10s);
        std::this_thread::sleep_for(200ms);
        int const before_open = started.load();
        gate.open();
        EXPECT_TRUE(two_held);
        EXPECT_EQ(2, before_open) << "the third job waited while both threads were held";
        EXPECT_EQ(std::future_status::ready, third.get_future().wait_for(10s));
    }
    EXPECT_EQ(2U, threads.size());
}

// before_job and after_job frame each job on its thread, after_job once the job with everything it
// captured is gone: what the job held is free by the time the application is told that work ended.
TEST(CommandRunner, HooksFrameEachJobAndAfterJobRunsOnceItsCapturesAreGone)
{
    std::mutex mutex;
    std::vector<std::string> seen;
    std::promise<void> both;
    auto held = std::make_shared<std::string>("answer");
    std::weak_ptr<std::string> const watch = held;
    {
        int notes = 0;
        auto const before = [&]
        {
            std::scoped_lock const lock(mutex);
            seen.push_back("start");
        };
        auto const after = [&]
        {
            std::scoped_lock const lock(mutex);
            seen.push_back(watch.expired() ? "note, capture freed" : "note, capture alive");
            if (++notes == 2)
            {
                both.set_value();
            }
        };
        ipc::CommandRunner runner(0, before, after);
        runner.run_sync(
            [&mutex, &seen, held = std::move(held)]
            {
                std::scoped_lock const lock(mutex);
                seen.push_back("job " + *held);
            });
        runner.run_sync(
            [&]
            {
                std::scoped_lock const lock(mutex);
                seen.push_back("job 2");
            });
        ASSERT_EQ(std::future_status::ready, both.get_future().wait_for(std::chrono::seconds(10)));
    }
    std::vector<std::string> const expected{
        "start", "job answer", "note, capture freed", "start", "job 2", "note, capture freed"};
    EXPECT_EQ(expected, seen);
}

} // namespace
