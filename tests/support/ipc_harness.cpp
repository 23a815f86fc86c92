/*
 * Lets a test call IPC commands and see the outcome on return. Each command in the table gets the
 * same recording handler, and the inline executor runs jobs before its methods return, so the
 * counters and last arguments can be read right after a call.
 */
#include "support/ipc_harness.hpp"

#include <map>

namespace test_support
{

void InlineExecutor::run_sync(std::function<void()> job)
{
    ++sync_jobs;
    job();
}

void InlineExecutor::run_async(std::function<void()> job)
{
    ++async_jobs;
    job();
}

void InlineExecutor::run_long(std::function<void()> job)
{
    ++long_jobs;
    job();
}

IpcHarness::IpcHarness(std::span<ipc::CommandSpec const> table)
{
    std::map<std::string, ipc::Handler, std::less<>> handlers;
    for (auto const& spec : table)
    {
        // The handler captures this, so the harness must stay in place while its dispatcher lives.
        // The arguments are copied to stay readable after the call.
        handlers.emplace(spec.name,
                         [this](ipc::Invocation const& call, ipc::Args const& args) -> Result<std::string>
                         {
                             ++calls;
                             last_command = call.command;
                             last_args = std::make_unique<ipc::Args>(args);
                             return std::string("null");
                         });
    }
    dispatcher_ = std::make_unique<ipc::Dispatcher>(table, std::move(handlers), executor);
}

IpcAnswer IpcHarness::call(std::string_view command, ipc::Payload payload)
{
    // Shared with the reply callback, so the callback has a valid target even if the reply
    // outlives this call. The caller gets a copy, which a later reply would not change.
    auto answer = std::make_shared<IpcAnswer>();
    auto reply = std::make_shared<platform::Reply>(
        [answer](bool ok, std::string json)
        {
            answer->ok = ok;
            answer->json = std::move(json);
            answer->answered = true;
        });
    answer->handled =
        dispatcher_->dispatch(ipc::InvokeMessage{std::string(command), std::move(payload)}, "main", reply);
    return *answer;
}

IpcAnswer IpcHarness::call_json(std::string_view command, std::string_view payload_json)
{
    // Malformed JSON throws here, before anything is dispatched.
    return call(command, nlohmann::json::parse(payload_json));
}

std::string IpcHarness::rejection(IpcAnswer const& answer)
{
    // An unanswered call also gives the empty text, so check answered to tell it from a resolved
    // one.
    if (!answer.answered || answer.ok)
    {
        return "";
    }
    return nlohmann::json::parse(answer.json).get<std::string>();
}

} // namespace test_support
