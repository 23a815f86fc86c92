#pragma once

// The open library's file leaves the application: a portable copy of the whole library under another
// name, chosen records as a portable library file, a new name for the open file itself, and records as
// Markdown notes.
//
// Threading: each command runs on a command thread and holds the state lock from load to the end of
// its writes.
// Errors: the sentences named at each function; "状态锁已损坏" when the state lock is poisoned; a
// failed write of a library file is the four-line text of repository::database::friendly_database_error.

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "commands/library.hpp"
#include "state/app_state.hpp"
#include "state/exchange_records.hpp"

namespace commands::library_exports
{

// The state lock of the context's backend, or "状态锁已损坏"; shared by the export commands.
using library::lock_state;

// Saves the open library, then writes all of it as a portable file to `target_path` (".mvlb" added
// unless it has a library extension); the open library stays the one in use.
// Refusals: the read-only guard, "请先创建或打开一个视频库", "另存路径不能为空",
// "导出副本不能覆盖当前 Movuna 文件，请选择其他文件名".
[[nodiscard]] Result<state::AppState> save_video_library_copy(library::Context& context, std::string_view target_path);

// Renames the open library's file inside its folder and turns automatic naming off.
// Refusals: the read-only guard, "请先创建或打开一个视频库", "文件名不能为空，请输入有效的 Movuna 文件名",
// "当前 Movuna 文件路径无效", "同名 Movuna 文件已存在，请换一个名字".
[[nodiscard]] Result<state::AppState> rename_active_database_file(library::Context& context,
                                                                 std::string_view new_file_name);

// Writes the listed records as a portable file; the state is not changed.
// Refusals: "当前没有可导出的记录", "导出路径不能为空", the export's refusals.
[[nodiscard]] Result<void> export_videos_to_movuna_file(library::Context& context,
                                                        std::string_view target_path,
                                                        std::vector<uuid::Uuid> const& ids,
                                                        state::MovunaSelectionExportOptions const& options);

// Markdown notes of the listed records (all records when `ids` is empty) into the Markdown export
// folder; the outcome is in `statusText`. Scopes "selected" and "filtered" word the empty choice.
// Refusals: "请先创建或打开一个视频库", the batch export's error (nothing of it remains).
[[nodiscard]] Result<state::AppState> export_markdown_records(library::Context& context,
                                                              std::string_view scope,
                                                              std::vector<uuid::Uuid> const& ids);

} // namespace commands::library_exports

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::library_exports::export_videos_to_movuna_file;
using commands::library_exports::export_markdown_records;
} // namespace commands

// These functions under the names the rest of the subsystem knows them by.
namespace commands::library
{
using commands::library_exports::rename_active_database_file;
using commands::library_exports::save_video_library_copy;
} // namespace commands::library
