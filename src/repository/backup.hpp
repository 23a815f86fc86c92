#pragma once

// Emergency backups before clearing a library: a byte copy of the library file in
// "<root>/Movuna备份/清空前应急备份", named "{stem}-清空前-{unix ms}.mvlb", at most 10 kept. Undoing the
// clear reads the newest of them back.
//
// Retention keeps the 10 newest regular files of the folder by modification time (every file counts,
// whatever its name), with one exception: the backup just written always stays. Files that carry a
// later time (copied in from a machine whose clock runs ahead, or written before the clock was set
// back) would otherwise push it out, and the clear would go on with no backup of what it removes.
//
// Threading: called by the clear and undo commands under the state lock; no lock of its own.
// Errors: complete sentences (below); the listing failure after a successful copy is the system's text.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "state/time_text.hpp"

namespace repository::backup
{

inline constexpr std::string_view BackupSubfolderName = "清空前应急备份";
inline constexpr std::size_t KeptBackups = 10;
inline constexpr std::string_view MissingLibraryFileText = "当前 Movuna 文件不存在，无法生成清空前应急备份";

// "<root>/Movuna备份/清空前应急备份"; not created.
[[nodiscard]] std::filesystem::path clear_history_backup_dir(std::filesystem::path const& library_root);

// "{stem}-清空前-{ms}.mvlb"; the stem is "Movuna" when missing or not UTF-8; ms is 0 before the epoch.
[[nodiscard]] std::string clear_history_backup_name(std::filesystem::path const& database_file,
                                                    state::Clock const& clock);

// Copies the library file into the backup folder and prunes the folder. Failures:
// MissingLibraryFileText, "创建清空前应急备份目录失败：{error}", "生成清空前应急备份失败：{error}", or
// the listing's error text (the copy is then on disk already).
[[nodiscard]] Result<std::filesystem::path>
create_clear_history_backup(std::filesystem::path const& library_root,
                            std::filesystem::path const& database_file,
                            state::Clock const& clock = state::system_clock());

// The newest regular file of the backup folder by modification time; nothing for a missing,
// unreadable or empty folder.
[[nodiscard]] std::optional<std::filesystem::path>
latest_clear_history_backup(std::filesystem::path const& library_root);

} // namespace repository::backup
