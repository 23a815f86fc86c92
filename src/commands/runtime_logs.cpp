/*
 * Clears the log by handing locked_change an action name and a callback that edits the loaded
 * state in place.
 */
#include "commands/runtime_logs.hpp"

namespace commands::runtime_logs
{

Result<state::AppState> clear_runtime_logs(download_tasks::CommandHost const& host)
{
    return download_tasks::locked_change(host,
                                         "清空运行日志",
                                         [](state::AppState& state) -> Result<void>
                                         {
                                             // The callback has no failing path, so an error from
                                             // this command comes from locked_change itself.
                                             state.runtime_logs.clear();
                                             state.status_text = std::string(ClearedText);
                                             return {};
                                         });
}

} // namespace commands::runtime_logs
