#pragma once

// Library commands that bring material in and keep it found: importing local videos, scanning the
// library's folders, previewing and importing tables, relinking one record or every missing record
// from a folder, the open context of a library file, and renaming a record's video file.
//
// Threading: each command runs on a command thread. The imports and the scan hold the state lock only
// to read the state and, later, to add the records and save: the copies, probes and frames run between
// the two holds, and the records are added after a fresh load that checks again that no record holds
// the file. The table import likewise reads the table, makes its records and copies their files between
// its two holds. The relink, open-context and rename commands hold the lock from load to save.
// Errors: complete Chinese sentences; "状态锁已损坏" when the state lock is poisoned. A command that
// fails before its save saves nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "repository/compatibility.hpp"
#include "repository/import.hpp"
#include "state/app_state.hpp"
#include "state/exchange_records.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"

namespace commands::library_material
{

// What the commands work with. `store` outlives every call.
struct Host
{
    movuna_backend::MovunaBackend backend;
    state_store::StateStore* store = nullptr;
    state::Clock const* clock = &state::system_clock();
    // The tools of local imports; unset: none.
    std::function<repository::import::ImportTools(state::AppSettings const&)> import_tools;
    // Start queued recognition, called without the state lock; unset: the tasks wait.
    std::function<Result<void>()> drain_transcription;
    std::function<Result<void>()> drain_ocr;
    // Drops the cached thumbnails of a relinked record; failures are the callee's to ignore.
    std::function<void(uuid::Uuid const&)> delete_thumbnails;
    // Told as a hold of the state lock begins ("locked") and, in the import's last hold, as each step
    // ends ("loaded", "added", "saved"): benchmarks show what a hold is made of. Unset: nothing.
    std::function<void(char const* step)> mark_hold_step;
    // Told how many rows of a table import are done, at the start, every TableProgressRows rows and at
    // the end; called without the state lock. Unset: nothing.
    std::function<void(std::uint64_t done, std::uint64_t total)> table_progress;
};

inline constexpr std::uint64_t TableProgressRows = 10000;

inline constexpr std::string_view QueueStartFailedInfix = "；自动识别未启动：";

// "本地导入完成：成功 {}，跳过 {}，转写入队 {}，OCR 入队 {}，失败 {}". A queue that cannot start after the
// save leaves the import saved: the answer is the saved state with QueueStartFailedInfix and the error
// appended to its status text and its log entry turned "warning".
[[nodiscard]] Result<state::AppState> import_local_videos(Host const& host, std::vector<std::string> const& paths);
// "扫描完成，新增 {} 个视频" or "扫描完成，没有发现未入库视频"; the first file error ends it unsaved.
[[nodiscard]] Result<state::AppState> scan_video_library(Host const& host);

// Table checks: "请选择有效的 CSV 或 TSV 表格文件", "表格导入支持 CSV、TSV、HTML 和 Excel HTML（.xls）", then
// the reader's sentences.
[[nodiscard]] Result<repository::import::TableImportPreview> preview_table_import(Host const& host,
                                                                                  std::string_view path);
// "表格导入完成：新增 {} 条，跳过重复 {} 条，跳过无效 {} 条". When the state changed between the two holds,
// the new records are checked against the library as it is at the last hold ("视频库已切换，本次表格导入未保存，
// 请重新导入" when another library was opened), and the copies of records left out are deleted.
[[nodiscard]] Result<state::AppState> import_table_to_active_library(Host const& host,
                                                                     std::string_view path,
                                                                     bool copy_videos,
                                                                     bool copy_covers,
                                                                     bool copy_transcripts);

// Moved sources are deleted only after the library and the state are saved; a failed save deletes the
// copies the relink made.
[[nodiscard]] Result<state::AppState> relink_video_file(Host const& host,
                                                        uuid::Uuid const& id,
                                                        std::string_view source_path,
                                                        std::string_view material_mode);
[[nodiscard]] Result<state::AppState> relink_missing_videos_from_folder(Host const& host,
                                                                        std::string_view material_dir,
                                                                        bool copy_into_repository,
                                                                        bool move_into_repository,
                                                                        std::optional<std::vector<uuid::Uuid>> const& ids);

// (linked, missing) over the records with `root` as the library root.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t>
summarize_linked_video_counts(state::VideoList const& records, std::filesystem::path const& root);

[[nodiscard]] Result<std::vector<repository::compatibility::MovunaFileCandidate>>
inspect_movuna_files(std::string_view path);
[[nodiscard]] Result<state::MovunaOpenContext> inspect_movuna_open_context(Host const& host, std::string_view path);

// The seven name rules of a new video file name, checked on the trimmed name; the trimmed name or the
// rule's sentence.
[[nodiscard]] Result<std::string> checked_video_file_name(std::string_view name);
// Renames the record's file inside the material folder (never replacing a file) and saves; a failed
// save renames the file back. Answers the renamed record.
[[nodiscard]] Result<state::VideoItem> rename_video_file(Host const& host, uuid::Uuid const& id, std::string_view new_file_name);

} // namespace commands::library_material

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::library_material::inspect_movuna_open_context;
using commands::library_material::inspect_movuna_files;
using commands::library_material::summarize_linked_video_counts;
using commands::library_material::import_local_videos;
using commands::library_material::import_table_to_active_library;
using commands::library_material::preview_table_import;
using commands::library_material::relink_missing_videos_from_folder;
using commands::library_material::relink_video_file;
using commands::library_material::scan_video_library;
} // namespace commands

// These functions under the names the rest of the subsystem knows them by.
namespace commands::library
{
using commands::library_material::rename_video_file;
} // namespace commands::library
