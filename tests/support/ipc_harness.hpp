#pragma once

// Drives an ipc::Dispatcher in the test's own thread: every command of a table is bound to a recorder
// that keeps the decoded arguments of the last call, and answers are captured as they are sent.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ipc/dispatcher.hpp"

namespace test_support
{

// Runs every job at once, in the calling thread, counting the jobs of each lane.
class InlineExecutor final : public ipc::Executor
{
  public:
    void run_sync(std::function<void()> job) override;
    void run_async(std::function<void()> job) override;
    void run_long(std::function<void()> job) override;

    int sync_jobs = 0;
    int async_jobs = 0;
    int long_jobs = 0;
};

struct IpcAnswer
{
    bool handled = false;  // the dispatcher knew the name
    bool answered = false; // the reply was sent
    bool ok = false;
    std::string json; // the resolved value, or the rejection as a JSON string
};

class IpcHarness
{
  public:
    // Binds every command of `table` (which must outlive the harness) to a recorder answering null.
    explicit IpcHarness(std::span<ipc::CommandSpec const> table);

    [[nodiscard]] IpcAnswer call(std::string_view command, ipc::Payload payload);
    [[nodiscard]] IpcAnswer call_json(std::string_view command, std::string_view payload_json);

    // The rejection text of `answer`, or "" when it resolved.
    [[nodiscard]] static std::string rejection(IpcAnswer const& answer);

    InlineExecutor executor;
    int calls = 0;                        // implementing functions that ran
    std::string last_command;             // the command of the last call that ran
    std::unique_ptr<ipc::Args> last_args; // its decoded arguments

  private:
    std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

} // namespace test_support
