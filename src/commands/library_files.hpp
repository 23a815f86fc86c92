#pragma once

// Library files from elsewhere, and the user-data folder: a library file that lies outside any library
// (or that could only be read from its last-good copy, or a v2.1 candidate) shown as a read-only view;
// such a file turned into an editable library in a chosen folder; the records of another library file
// or of a table of links appended to the open library with their covers, first frames and transcripts;
// and the move of the user-data root to a new folder.
//
// Everything an appended file names is outside input: a cover is copied only when it is a real image
// of bounded size, a transcript only when it is bounded UTF-8 text, and either only when it lies inside
// the folder of the appended file once links and ".." are resolved.
//
// Threading: each command runs on a command thread and holds the state lock of the backend from load
// to save, except the conversion, which releases it while the converted library opens and relinks
// (each of those takes the lock itself). Processes of tasks that a switch stopped are ended after the
// lock is released.
// Errors: complete Chinese sentences; "状态锁已损坏" when the state lock is poisoned. A refusal of the
// file or folder comes before anything is written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "commands/library.hpp"
#include "commands/library_material.hpp"
#include "state/app_state.hpp"

namespace commands::library_files
{

inline constexpr std::string_view InvalidDatabaseText = "请选择有效的 .mvlb 或 .movunadb 文件";
inline constexpr std::string_view InvalidDatabasePathText = "Movuna 文件路径无效";
inline constexpr std::string_view InvalidConvertSourceText = "请选择有效的 Movuna 文件";
inline constexpr std::string_view MissingConvertTargetText = "请选择要转入的视频库文件夹";
inline constexpr std::string_view ConvertedText = "独立 Movuna 文件已转为视频库";
inline constexpr std::string_view V21ConvertRefusedText =
    ".mvlb v2.1 candidate 当前仅支持独立只读查看；为避免未知字段丢失，已拒绝转换为现行视频库。";
inline constexpr std::string_view V21AppendRefusedText =
    ".mvlb v2.1 candidate 当前仅支持独立只读查看；未通过黄金回环前禁止追加迁移。";
inline constexpr std::string_view InvalidAppendFileText = "请选择有效的 Movuna 或表格文件";
inline constexpr std::string_view AppendFormatsText = "追加支持 .mvlb、.movunadb、JSON、CSV、TSV、HTML 和 Excel HTML";
inline constexpr std::string_view RunningTasksText =
    "当前有任务正在运行，请暂停或等待完成后再迁移用户数据文件夹。";
inline constexpr std::string_view MissingDataTargetText = "请选择新的用户数据文件夹。";
inline constexpr std::string_view UnchangedDataRootText = "用户数据文件夹未变化";
inline constexpr std::string_view NestedDataRootText = "新旧用户数据文件夹不能互为父子目录，请选择其他位置。";
inline constexpr std::string_view UnwritableDataRootText = "目标目录不可写，请选择其他文件夹。";

// The seven counts of one append, in the order of its status sentence.
struct AppendCounters
{
    std::uint64_t read = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t failed = 0;
    std::uint64_t covers = 0;
    std::uint64_t transcripts = 0;
    std::uint64_t asset_failures = 0;

    friend bool operator==(AppendCounters const&, AppendCounters const&) = default;
};

// "open_standalone_movuna_read_only": the file's records, tasks, logs and settings become a read-only
// view; embedded images go to the file's cache folder under the user-data root, and the file itself is
// never written.
[[nodiscard]] Result<state::AppState> open_standalone_movuna_read_only(library::Context& context,
                                                                       std::string_view path);

// "convert_standalone_movuna_to_library": copies the file (or the last-good copy it was read from)
// into `target_root` under a name nothing has, opens it there and relinks missing videos from
// `relink_material_dir` when given. The source file is never changed.
[[nodiscard]] Result<state::AppState>
convert_standalone_movuna_to_library(library::Context& context,
                                     library_material::Host const& material,
                                     std::string_view database_path,
                                     std::string_view target_root,
                                     std::optional<std::string> const& relink_material_dir,
                                     bool copy_into_repository,
                                     bool move_into_repository);

// Copies the cover, first frame and transcripts an incoming record names into the library under
// `target_root`, and points the record at the copies. Relative paths are resolved against
// `source_folder`; a file outside it, or one that fails the cover or transcript checks, is an asset
// failure and the record keeps its old reference.
void migrate_append_assets(std::filesystem::path const& target_root,
                           std::filesystem::path const& source_folder,
                           state::VideoItem& record,
                           AppendCounters& counters);

// "append_movuna_file_to_active_library": a library file (".mvlb", ".movunadb", ".json") or a table
// (".csv", ".tsv", ".html", ".htm", ".xls") appended to the open, editable library.
[[nodiscard]] Result<state::AppState> append_movuna_file_to_active_library(library::Context& context,
                                                                           std::string_view path);

// What the user-data root commands need beyond the state: the default root and the pointer file, both
// from the environment `main` read.
struct UserDataRootAccess
{
    std::function<Result<std::filesystem::path>()> default_root;
    std::function<Result<void>(std::filesystem::path const&)> write_pointer;
};

[[nodiscard]] Result<std::string> get_default_user_data_root(UserDataRootAccess const& access);

// The path with its deepest existing ancestor resolved (links, "." and "..") and the rest appended
// again; the path as given when no ancestor resolves.
[[nodiscard]] std::filesystem::path resolved_path_for_relationship(std::filesystem::path const& path);

// "migrate_user_data_root": copies the managed data to `target_dir` and makes it the root. The old root
// is never deleted from; it gains "state.before-migration-{YYYYMMDD}.json".
[[nodiscard]] Result<state::AppState> migrate_user_data_root(library::Context& context,
                                                             UserDataRootAccess const& access,
                                                             std::string_view target_dir);

} // namespace commands::library_files

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::library_files::open_standalone_movuna_read_only;
using commands::library_files::migrate_user_data_root;
using commands::library_files::append_movuna_file_to_active_library;
using commands::library_files::convert_standalone_movuna_to_library;
using commands::library_files::get_default_user_data_root;
using commands::library_files::migrate_append_assets;
using commands::library_files::resolved_path_for_relationship;
} // namespace commands
