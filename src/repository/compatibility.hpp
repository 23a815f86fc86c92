#pragma once

// Reading library database files: the text under a size limit, the shape (package envelope or plain
// document), the repairs older writers need, and the fall-back to the last-good copies when the main
// file cannot be read or parsed. Also creates a new, empty library file where none exists, and lists
// the library files of a folder with their record counts.
//
// The library database is held here as its document tree (the value of "state", or the whole plain
// file) plus the envelope's facts. The records inside (settings, videos, tasks) stay JSON values until
// their typed readers take them; the record-level repairs run through LoadRepairs, which the records'
// modules fill in.
//
// Threading: no state, no locks; any thread. Reading a file that a save replaces is safe because every
// save renames a complete file into place.
// Errors: complete sentences, see each function. Reading never writes, renames or deletes anything.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "state/time_text.hpp"
#include "json/value.hpp"

namespace repository::compatibility
{

inline constexpr std::uint64_t MaxDatabaseFileBytes = 536870912;  // 512 MiB
inline constexpr std::uint64_t MaxCandidateTextBytes = 134217728; // 128 MiB
inline constexpr std::string_view NotRegularFileText = "Movuna 文件不是普通文件";
inline constexpr std::string_view TooLargeText = "Movuna 文件超过安全读取上限（512 MiB），源文件未修改";
inline constexpr std::string_view CandidateTooLargeText =
    ".mvlb v2.1 candidate 超过受控读取上限（128 MiB），源文件未修改";

// The in-memory library database: the document and the facts of the envelope it came in.
struct LibraryDatabase
{
    json::Value document = json::Value::object(); // schemaVersion, settings, videos, … and extra keys
    std::string app_version;
    std::string exported_at;
    std::string database_name = "未命名数据库";
    std::string package_purpose;
    json::Value embedded_content = json::Value::object();
    json::Object cover_assets_by_task_id;
    json::Object first_frame_assets_by_video_id;
    json::Object package_extra_fields;
    std::uint32_t format_version = 1;

    // max(videos, downloadTaskHistory) entries.
    [[nodiscard]] std::uint64_t record_count() const;
};

struct LibraryDatabaseLoad
{
    LibraryDatabase database;
    std::optional<std::filesystem::path> recovery_path; // the last-good copy used, if any
    bool recovered_from_last_good = false;
};

// Record-level repairs of a loaded database, filled in by the modules that own those records. Each
// works on the document tree in place; an empty function skips its step.
struct LoadRepairs
{
    // Moves legacy settings keys in "settings" and "state"."settings" of the whole file's value.
    std::function<void(json::Value& whole)> normalize_settings_aliases;
    std::function<void(json::Value& settings)> normalize_settings;
    std::function<void(json::Value& video)> normalize_video;
    std::function<void(json::Value& task)> normalize_task_links;
    std::function<void(json::Value& task)> normalize_task_rich_html;
    // For a library without records: the record made of a download task, if any.
    std::function<std::optional<json::Value>(json::Value const& task)> video_from_download_task;
};

// The file's text: a regular file (links followed) of at most 512 MiB, valid UTF-8.
[[nodiscard]] Result<std::string> read_movuna_database_text(std::filesystem::path const& file);

// Numbers under date-like keys (compare form) become their JSON text, at every depth.
void normalize_compat_date_values_in_json_value(json::Value& value);

// The compare form of a key: ASCII letters and digits only, lower-cased.
[[nodiscard]] std::string compare_form(std::string_view key);

// Parses `text` (from `file`, always the main file's path) as one of the accepted shapes.
// Failures: "JSON 格式不正确：…", "Mac 数据库包结构不兼容：…", "视频库结构不兼容：…", the 128 MiB text.
[[nodiscard]] Result<LibraryDatabase>
decode_library_database_compat(std::string_view text,
                               std::filesystem::path const& file,
                               LoadRepairs const& repairs = {},
                               state::Clock const& clock = state::system_clock());

void normalize_loaded_database(LibraryDatabase& database,
                               std::filesystem::path const& file,
                               LoadRepairs const& repairs = {},
                               state::Clock const& clock = state::system_clock());

// The main file, else its current-form, else its older-form last-good copy; when all fail:
// "主 .mvlb 文件读取或解析失败：{primary}\nlast-good 备份恢复失败：{notes joined by ；}".
[[nodiscard]] Result<LibraryDatabaseLoad>
load_existing_library_database_with_recovery(std::filesystem::path const& file,
                                             LoadRepairs const& repairs = {},
                                             state::Clock const& clock = state::system_clock());
[[nodiscard]] Result<LibraryDatabase>
load_existing_library_database(std::filesystem::path const& file,
                               LoadRepairs const& repairs = {},
                               state::Clock const& clock = state::system_clock());

// Reads the file, or, when it does not exist, creates a new empty library there (declaration-order
// envelope, no last-good copy). `default_settings` is the settings tree of a new library.
[[nodiscard]] Result<LibraryDatabase>
load_library_database(std::filesystem::path const& file,
                      json::Value const& default_settings,
                      LoadRepairs const& repairs = {},
                      state::Clock const& clock = state::system_clock());

// One library file of a folder, as the file choosers list it.
struct MovunaFileCandidate
{
    std::string path;
    std::string file_name;
    std::optional<std::string> modified_time; // "YYYY-MM-DD HH:MM:SS" at UTC+8
    std::optional<std::uint64_t> video_count;
    friend bool operator==(MovunaFileCandidate const&, MovunaFileCandidate const&) = default;
};

// Library files of `folder`, most records first (unloadable ones last), then newest, then kind, then name.
[[nodiscard]] Result<std::vector<MovunaFileCandidate>>
movuna_files_in_root(std::filesystem::path const& folder, LoadRepairs const& repairs = {});

} // namespace repository::compatibility
