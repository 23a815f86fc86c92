#pragma once

// The task center's archive and clean-up commands, and the finished pseudo-task through which batch
// picture work reports itself in the task list.
//
// A failed task can be hidden from the list ("__taskCenterHidden" = "1") with an archive record in
// `taskCenterArchivedRecords`, and brought back; clear_all_tasks stops every task and empties the list.
// Downloaded files and video records are never touched here.
//
// Threading: command threads; the four commands take the state lock themselves (the caller must not hold
// it) and keep it from the reload to the end of both saves. record_task_center_activity runs inside its
// caller's state lock and changes only the state it is handed.
// Errors: the lock's, the load's, the editable-library guard's (beginning with the command's action
// text) and the save's sentences. A refusal writes nothing; a failed save leaves both files as they
// were (stop requests and stopped processes of clear_all_tasks are not undone).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "commands/download_tasks.hpp"
#include "repository/relink_keys.hpp"
#include "state/app_state.hpp"
#include "state/time_text.hpp"

namespace commands::task_center
{

inline constexpr std::string_view ActivityKey = hidden_keys::TaskActivity;
inline constexpr std::string_view ActivityFailedCountKey = hidden_keys::TaskActivityFailedCount;

using CommandHost = commands::download_tasks::CommandHost;

// Stops every task (stop request for each; child process of queued, paused and downloading ones),
// forgets their in-memory payloads and claims and the pending delayed drain, empties the task list.
[[nodiscard]] Result<state::AppState> clear_all_tasks(CommandHost const& host);
// Hides every visible failed task and archives it (one archive record per task id).
[[nodiscard]] Result<state::AppState> clear_failed_tasks(CommandHost const& host);
// Empties the archive; hidden tasks stay hidden.
[[nodiscard]] Result<state::AppState> clear_task_center_archive(CommandHost const& host);
// Shows the tasks of the given archive records again and drops those records.
[[nodiscard]] Result<state::AppState> restore_task_center_archived_records(CommandHost const& host,
                                                                           std::vector<uuid::Uuid> const& ids);

// The archive record clear_failed_tasks makes of `task` at `archived_at`.
[[nodiscard]] state::TaskCenterArchiveRecord archive_record_for(state::DownloadTaskSnapshot const& task,
                                                                std::string archived_at);

// Adds, at the top of the task list, a finished task that reports one batch action: "completed" when
// `failed_count` is 0, else "failed"; logged like a task. Returns its id; cannot fail. The caller holds
// the state lock and saves.
[[nodiscard]] uuid::Uuid record_task_center_activity(state::AppState& state,
                                                     std::string_view kind,
                                                     std::string_view title,
                                                     std::string_view message,
                                                     std::uint64_t failed_count,
                                                     state::Clock const& clock = state::system_clock());

} // namespace commands::task_center
