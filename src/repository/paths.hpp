#pragma once

// The user-data root: the one folder where Movuna keeps its own data (state file, tools, caches,
// Markdown exports, automatic backups, webview data). This module decides where it is (default place,
// the MOVUNA_USER_DATA_ROOT override, the pointer file "user-data-root.json" left by a move), checks a
// folder proposed as a new root, names the managed folders, copies data of older locations into the
// root, and gives the compare text of paths.
//
// Nothing is cached: every caller resolves the root again, so a moved root applies at the next call.
// Only `main` reads the environment; it fills an Environment once and passes it in, and tests pass
// their own.
//
// Linux places: the default root is $XDG_DATA_HOME/MovunaData, else ~/.local/share/MovunaData; the
// Documents folder (legacy roots) is ~/Documents. Without HOME the system's temporary folder stands in.
//
// Threading: no state and no locks; any thread may call. The pointer file is written through the atomic
// write (and its lock) and only ever replaced by its rename, so readers need no lock.
// Errors: the display text of the failing file operation (state::display_error), except the one
// refusal of validate_user_data_root_target.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "state/app_state.hpp"

namespace repository::paths
{

inline constexpr std::string_view UserDataRootVariable = "MOVUNA_USER_DATA_ROOT";
inline constexpr std::string_view PointerFileName = "user-data-root.json";
inline constexpr std::string_view RootFolderName = "MovunaData";
inline constexpr std::string_view LegacyRootFolderName = "MovunaDate";
inline constexpr std::string_view RefusedTargetText =
    "请选择一个普通文件夹作为 Movuna 用户数据文件夹，不要选择磁盘根目录或系统目录。";
inline constexpr std::string_view RefusedWriteTargetText =
    "请选择普通文件夹中的完整路径，不要选择磁盘根目录、系统目录或 Movuna 自己的数据文件。";

// Whether the path's ordinary components name the disk root, a system folder ("/etc", "/usr", "/proc",
// "/dev", …) or a folder that only holds users' folders ("/home"); the path is taken as written.
[[nodiscard]] bool names_system_place(std::filesystem::path const& path);

// What the process entry read from the environment.
struct Environment
{
    std::optional<std::string> home;                      // HOME
    std::optional<std::string> xdg_data_home;             // XDG_DATA_HOME
    std::optional<std::string> user_data_root;            // MOVUNA_USER_DATA_ROOT, as read
    std::filesystem::path temp_dir = "/tmp";              // stands in for a missing HOME
    std::optional<std::filesystem::path> legacy_app_data; // the old framework data folder, if any
};

// Reads the variables above from the process environment. Called by `main` only.
[[nodiscard]] Environment environment_from_process();

// The trimmed override; absent when unset or blank.
[[nodiscard]] std::optional<std::filesystem::path> user_data_root_from_env(Environment const& env);
// The override, else the default root; creates nothing.
[[nodiscard]] std::filesystem::path bootstrap_default_user_data_root(Environment const& env);
[[nodiscard]] std::filesystem::path bootstrap_documents_dir(Environment const& env);
[[nodiscard]] std::filesystem::path
bootstrap_legacy_default_user_data_root(Environment const& env); // Documents/MovunaData
[[nodiscard]] std::filesystem::path
bootstrap_legacy_user_data_root(Environment const& env); // Documents/MovunaDate
// The pointer file in the default root, then in the two legacy roots.
[[nodiscard]] std::vector<std::filesystem::path>
bootstrap_user_data_root_pointer_candidates(Environment const& env);

// The override or default root, created.
[[nodiscard]] Result<std::filesystem::path> default_user_data_root(Environment const& env);
[[nodiscard]] Result<std::filesystem::path> user_data_root_pointer_path(Environment const& env);
// The current root: the pointed root when a pointer names a usable folder, else the default root.
[[nodiscard]] Result<std::filesystem::path> resolve_user_data_root(Environment const& env);
// Start-up: finds the root, creates it with bin, cache, cache/Audio, cache/Thumbnails. Never fails.
void configure_process_user_data_root(Environment const& env);

[[nodiscard]] std::optional<std::filesystem::path>
read_user_data_root_pointer_from_path(std::filesystem::path const& file);
[[nodiscard]] Result<void> write_user_data_root_pointer(Environment const& env,
                                                        std::filesystem::path const& new_root);
// A pointer to nothing, to Documents or to a legacy root gives the default root.
[[nodiscard]] std::filesystem::path coerce_user_data_root_path(Environment const& env,
                                                               std::filesystem::path const& pointed);
[[nodiscard]] Result<void> validate_user_data_root_target(std::filesystem::path const& target);

enum class WriteTargetKind : std::uint8_t
{
    File,   // the target is written as a file: its folder is what must be an ordinary one
    Folder, // the target is a folder that is created or written into
};

// The one check of every place a command writes because its arguments name it (copies, exports,
// packages, reports, new libraries), before anything is written. Refused with RefusedWriteTargetText:
// a blank or relative path; a place in the disk root or a system folder, judged as
// validate_user_data_root_target judges them, on the path as written and as its links resolve; the
// root's own data (its state files, the pointer file, tools, caches, webview data, credentials) when
// `user_data_root` is given; and any of `protected_files` (compared as resolved).
[[nodiscard]] Result<void> validate_write_target(std::filesystem::path const& target,
                                                 WriteTargetKind kind,
                                                 std::optional<std::filesystem::path> const& user_data_root,
                                                 std::vector<std::filesystem::path> const& protected_files = {});

[[nodiscard]] std::filesystem::path managed_audio_cache_dir(std::filesystem::path const& root);
[[nodiscard]] std::filesystem::path managed_thumbnail_cache_dir(std::filesystem::path const& root);
// The text of managed_thumbnail_cache_dir(root), made without path objects: lookups answered from the
// cache build their names as texts.
[[nodiscard]] std::string managed_thumbnail_cache_dir_text(std::filesystem::path const& root);
// Appends one relative name to a path's text as the path operator "/" does: with a separator unless
// the text is empty or already ends in one.
void append_path_name(std::string& path, std::string_view name);
// root/cache/StandaloneDatabases/{UUID v5 of "compare text|size|mtime ns"} (not created).
[[nodiscard]] std::filesystem::path
standalone_database_cache_root(std::filesystem::path const& root, std::filesystem::path const& database_file);

// The settings paths that live under the root.
struct RootedSettingsPaths
{
    std::string user_data_root_path;
    std::string tools_dir;
    std::string markdown_export_dir;
    std::string client_auto_backup_folder_path;
    std::string download_dir;
    std::string video_library_dir;
};

// Points the settings into `root` (the settings normalisation itself is the caller's step before this)
// and creates the managed folders, ignoring failures.
void point_settings_into_root(RootedSettingsPaths& settings,
                              std::filesystem::path const& root,
                              std::optional<std::filesystem::path> const& legacy_app_data);

// The settings normalisation, then the settings pointed into `root` (point_settings_into_root). Never
// fails; folder creation failures are ignored.
void normalize_app_settings_with_root(state::AppSettings& settings,
                                      std::filesystem::path const& root,
                                      std::optional<std::filesystem::path> const& legacy_app_data,
                                      state::Clock const& clock = state::system_clock());

// After the root moved: userDataRootPath, toolsDir, markdownExportDir, clientAutoBackupFolderPath and
// downloadCookiesFile, when not blank, follow from `old_root` to `new_root` (path_mapper).
void remap_internal_state_paths(state::AppState& state,
                                std::filesystem::path const& old_root,
                                std::filesystem::path const& new_root);

// Copies the data of older locations into `root`, never replacing anything; nothing under an override.
[[nodiscard]] Result<void> migrate_legacy_app_data_to_user_data_root(Environment const& env,
                                                                     std::filesystem::path const& root);

// Copies without ever replacing an existing destination. A folder reached again through a link (a loop)
// is skipped.
[[nodiscard]] Result<void> copy_managed_path(std::filesystem::path const& source,
                                             std::filesystem::path const& destination);
[[nodiscard]] Result<void> copy_directory_contents(std::filesystem::path const& source,
                                                   std::filesystem::path const& destination);

// UTF-8 (invalid bytes replaced), trimmed, trailing "/" removed ("/" alone stays).
[[nodiscard]] std::string normalize_compare_text(std::string_view text);
[[nodiscard]] std::string normalize_compare_text(std::filesystem::path const& path);
// The same text, as a view into `text` when that is already valid UTF-8 (as nearly every stored path and
// link is), else into `spare`: lookups by it make no string. Valid while both are unchanged.
[[nodiscard]] std::string_view normalize_compare_view(std::string_view text, std::string& spare);

} // namespace repository::paths
