#pragma once

// Clearing the open library in one step, and undoing the last clear.
//
// The clear saves the library file, writes an emergency backup of it (repository/backup.hpp) and the
// client backup of the state, optionally deletes every record's local files (cancelling the whole clear
// when one of them cannot be deleted), and then empties the records, the trash and the finished tasks.
// The undo restores the newest emergency backup: it decodes the backup before anything is written, so
// a damaged backup answers its read error with library file and state as they were. The backup's
// content reaches the library file through the one save of the restored state, which keeps the file's
// content of before the undo as its last-good copy (a copy of the backup over the file first would
// have made that last-good copy the backup itself).
// Tasks that a worker runs right now keep their live entry; the other running or queued tasks of the
// backup are settled as at start-up, since no worker would ever pick them up.
//
// Threading: command threads; both take the state lock themselves and hold it from the reload to the
// end of the last save, across copies, deletions and backups.
// Errors: "状态锁已损坏", the load's and save's texts, the guard's refusals ("清空所有下载记录不可用：…",
// "撤销上次清空不可用：…"), and the sentences below.

#include "base/result.hpp"
#include "commands/trash.hpp"
#include "state/app_state.hpp"

namespace commands::clear_history
{

inline constexpr std::string_view NothingToClearText = "当前没有可清空的下载记录";
inline constexpr std::string_view NoBackupText = "没有找到上次清空前的应急备份";
inline constexpr std::string_view BackupNotCurrentLayoutText = "恢复备份失败：最新的应急备份不是当前格式的视频库文件，视频库保持不变";
inline constexpr std::string_view RestoredText = "已恢复上次清空前的记录";

using Host = commands::trash::Host;

[[nodiscard]] Result<state::AppState> clear_all_completed_records_with_backup(Host const& host,
                                                                             bool delete_local_files);
[[nodiscard]] Result<state::AppState> restore_last_cleared_records(Host const& host);

} // namespace commands::clear_history

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::clear_history::clear_all_completed_records_with_backup;
using commands::clear_history::restore_last_cleared_records;
} // namespace commands
