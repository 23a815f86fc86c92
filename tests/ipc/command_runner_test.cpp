#include "ipc/command_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{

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
