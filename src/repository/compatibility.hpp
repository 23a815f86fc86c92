#pragma once

// Reading library database files: the text under a size limit, the shape (package envelope or plain
// document), the repairs older writers need, and the fall-back to the last-good copies when the main
// file cannot be read or parsed. Also creates a new, empty library file where none exists, and lists
// the library files of a folder with their record counts.
//
// The library database is the typed document (state::LibraryDatabase) with the envelope's facts; the
// file is parsed once into a tree (shape detection, date and key repairs need it) and then read into
// the records. The record-level repairs run through LoadRepairs, whose defaults are the program's.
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

#include "base/result.hpp"
#include "json/value.hpp"
#include "repository/records.hpp"
#include "repository/rich_text.hpp"
#include "state/library_database.hpp"
#include "state/time_text.hpp"

namespace repository::compatibility
{

inline constexpr std::uint64_t MaxDatabaseFileBytes = 536870912;  // 512 MiB
inline constexpr std::uint64_t MaxCandidateTextBytes = 134217728; // 128 MiB
inline constexpr std::string_view NotRegularFileText = "Movuna 文件不是普通文件";
inline constexpr std::string_view TooLargeText = "Movuna 文件超过安全读取上限（512 MiB），源文件未修改";
inline constexpr std::string_view CandidateTooLargeText =
    ".mvlb v2.1 candidate 超过受控读取上限（128 MiB），源文件未修改";

// The in-memory library database: the typed document with the facts of the envelope it came in.
using LibraryDatabase = state::LibraryDatabase;

struct LibraryDatabaseLoad
{
    LibraryDatabase database;
    std::optional<std::filesystem::path> recovery_path; // the last-good copy used, if any
    bool recovered_from_last_good = false;
};

// Record-level repairs of a loaded database. Each member starts as the repair the program makes; tests
// may replace one, and an empty function skips its step.
struct LoadRepairs
{
    std::function<void(state::AppSettings&)> normalize_settings = default_normalize_settings;
    std::function<void(state::VideoItem&)> normalize_video = default_normalize_video;
    std::function<void(state::TaskList&)> normalize_task_links =
        default_normalize_task_links;
    // Rich transcript HTML of a task (its customFieldValues and unknown keys), through the sanitiser.
    std::function<void(state::TextMap&, json::Object&)> normalize_task_rich_html =
        rich_text::normalize_transcript_rich_html_fields;
    // Whether the record's transcript layout is one the program understands; unset counts as "yes"
    // only for the copy of step 8, which then needs normalize_task_rich_html to be set as well.
    std::function<bool(state::TextMap const&, json::Object const&)> rich_html_supported =
        rich_text::transcript_rich_html_normalization_is_supported;
    // For a library without records: the record a download task stands for, if any.
    std::function<std::optional<state::VideoItem>(state::DownloadTaskSnapshot const&)> video_from_download_task =
        records::video_from_download_task;

    static void default_normalize_settings(state::AppSettings& settings);
    static void default_normalize_video(state::VideoItem& video);
    static void default_normalize_task_links(state::TaskList& tasks);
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
// envelope, no last-good copy).
[[nodiscard]] Result<LibraryDatabase>
load_library_database(std::filesystem::path const& file,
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

// These functions under the names the rest of the subsystem knows them by.
namespace repository::database
{
using repository::compatibility::movuna_files_in_root;
} // namespace repository::database
