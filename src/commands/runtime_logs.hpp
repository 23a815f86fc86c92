#pragma once

// The runtime-log command: empties the runtime log of the state with the usual command discipline
// (state lock, reload, editability guard for "清空运行日志", save library then state.json).
//
// Threading: command threads; the caller must not hold the state lock.
// Errors: the lock's, the load's, the guard's and the save's sentences; on any of them the log on disk
// stays as it was.

#include "base/result.hpp"
#include "commands/download_tasks.hpp"
#include "state/app_state.hpp"

namespace commands::runtime_logs
{

inline constexpr std::string_view ClearedText = "运行日志已清空";

// Every entry removed, `statusText` "运行日志已清空"; no entry is written about the clearing itself.
// Saves also when the log was already empty.
[[nodiscard]] Result<state::AppState> clear_runtime_logs(download_tasks::CommandHost const& host);

} // namespace commands::runtime_logs

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::runtime_logs::clear_runtime_logs;
} // namespace commands
