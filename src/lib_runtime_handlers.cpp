// The shell's runtime commands: the state delta, the video pages and the task overview, all read from
// the runtime state cache without the state lock.

#include "commands/runtime.hpp"
#include "lib.hpp"

namespace lib
{

void Shell::add_runtime_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    // The store's path and lock-free read; the store outlives the dispatcher.
    system_monitor::StateSource const source{[this] { return store_->app_state_path(); },
                                             [this] { return store_->read_state_unlocked(); }};
    auto answer = [](auto result) -> Result<std::string>
    {
        if (!result)
        {
            return std::move(result).error();
        }
        return json::to_text(*result);
    };
    handlers.emplace("get_runtime_state_delta",
                     [source, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto cursor = commands::runtime::decode_runtime_state_cursor(args.value(0));
                         if (!cursor)
                         {
                             return std::move(cursor).error();
                         }
                         return answer(commands::runtime::get_runtime_state_delta(
                             source, *cursor, args.optional_flag(1).value_or(false)));
                     });
    handlers.emplace("get_runtime_video_page",
                     [source, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         return answer(commands::runtime::get_runtime_video_page(
                             source, args.text(0), args.unsigned_number(1), args.unsigned_number(2)));
                     });
    handlers.emplace("get_runtime_task_overview",
                     [source, answer](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer(commands::runtime::get_runtime_task_overview(source)); });
}

} // namespace lib
