#pragma once

// The library folder and its database files: what marks a library root, which files are library
// database files and in which order they are listed, every naming rule for them (new names, the
// automatic name "{YYYYMMDD}-{count}条-{library}.mvlb" and its parser, creation dates, cleaning of typed
// names), the names shown to the user, the four-line error sentence of a failed file action, the build
// information, the staging folder of a library package, and the automatic renaming of the open file.
//
// The automatic rename works on the few facts it needs (NamingState, AutoRenameRequest) and hands back
// what the caller must apply to the application state (the new path, the warning to log), so that it
// does not depend on the whole state record.
//
// Threading: pure functions except where a function names the disk; no locks (callers that change the
// open library hold the state lock). TransactionalDirectory belongs to one thread.
// Errors: listing and folder creation return the I/O error text (state::display_error); naming never
// fails and falls back to today's date, "Movuna视频库" or absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "state/time_text.hpp"

namespace repository::assets
{

// The folder exists and holds the folder "视频下载与文稿" (links followed).
[[nodiscard]] bool is_standard_repository_root(std::filesystem::path const& folder);

} // namespace repository::assets

namespace repository::database
{

inline constexpr std::string_view MaterialFolderName = "视频下载与文稿";
inline constexpr std::string_view CoverFolderName = "封面图";
inline constexpr std::string_view FirstFrameFolderName = "视频首帧";
inline constexpr std::string_view AttachmentFolderName = "附件";
inline constexpr std::string_view FallbackLibraryName = "Movuna视频库";
inline constexpr std::string_view UnnamedDatabaseName = "未命名数据库";
inline constexpr std::string_view DatabaseExtension = "mvlb";
inline constexpr std::string_view LegacyDatabaseExtension = "movunadb";
inline constexpr std::string_view FriendlyAdviceLine =
    "建议操作：请检查路径是否存在、文件是否被占用，或换一个可写入的位置后重试。";

// Creates the four asset folders under `root` in order; the first failure is returned.
[[nodiscard]] Result<void> ensure_library_dirs(std::filesystem::path const& root);

// The extension, ASCII-lower-cased, is "mvlb" or "movunadb".
[[nodiscard]] bool is_database_path(std::filesystem::path const& path);

// 0 for an "mvlb" extension in any letter case, 1 for everything else.
[[nodiscard]] int movuna_database_type_priority(std::filesystem::path const& path);

// Regular files (links followed) of `folder` that are database paths and do not start with "._",
// by type priority, then file name bytes.
[[nodiscard]] Result<std::vector<std::filesystem::path>>
movuna_database_paths_in_root(std::filesystem::path const& folder);

// "{today}-0条-{cleaned name}.mvlb".
[[nodiscard]] std::string default_database_file_name(std::string_view library_name,
                                                     state::Clock const& clock = state::system_clock());

// The typed name trimmed, forbidden characters replaced by "-", ".mvlb" appended unless it is already
// a database name; empty when nothing remains (the caller refuses it).
[[nodiscard]] std::string sanitize_database_file_name(std::string_view typed);

// Unchanged when a database path; otherwise the text with ".mvlb" appended (x.json gives x.json.mvlb).
[[nodiscard]] std::filesystem::path ensure_database_extension(std::filesystem::path const& path);

struct ParsedAutoName
{
    std::string creation_date; // 8 digits
    std::uint64_t record_count = 0;
    std::string library_name; // may be empty
    friend bool operator==(ParsedAutoName const&, ParsedAutoName const&) = default;
};

// Parses the stem of `path` as "{6 or 8 digits}-{count}条-{name}"; absent for anything else.
[[nodiscard]] std::optional<ParsedAutoName> parsed_auto_database_file_name(std::filesystem::path const& path);

// 8 digits as they are, 6 digits with "20" in front, anything else today's date.
[[nodiscard]] std::string normalized_creation_date_text(std::string_view text,
                                                        state::Clock const& clock = state::system_clock());

// The automatic name's date, else the stem's first 8 characters when they are digits, else today.
[[nodiscard]] std::string detected_database_date_text(std::filesystem::path const& path,
                                                      state::Clock const& clock = state::system_clock());

// The settings' display name unless blank or "未命名数据库", else the root's name, the file's stem,
// or "Movuna视频库".
[[nodiscard]] std::string database_display_name(std::string_view settings_display_name,
                                                std::filesystem::path const& root,
                                                std::filesystem::path const& database_path);

// The name of the folder holding the file, else the file's stem, else "Movuna视频库".
[[nodiscard]] std::string inferred_library_name(std::filesystem::path const& database_path);

// "{action}\n文件路径：{path}\n失败原因：{cause}\n建议操作：…".
[[nodiscard]] std::string
friendly_database_error(std::filesystem::path const& path, std::string_view action, std::string_view cause);

// Build information compiled into the program, read again on each call.
[[nodiscard]] std::string app_display_version_text();
[[nodiscard]] std::uint64_t app_build_number();
[[nodiscard]] std::string app_build_date_text();
// The same three, from a given build information text (tests feed their own documents).
[[nodiscard]] std::string display_version_from(std::string_view build_information);
[[nodiscard]] std::uint64_t build_number_from(std::string_view build_information);
[[nodiscard]] std::string build_date_from(std::string_view build_information);

// `name` in `parent`, else "name-2", "name-3", …: the first path whose metadata cannot be read.
[[nodiscard]] std::filesystem::path unique_dir(std::filesystem::path const& parent, std::string_view name);

// A hidden staging folder ".movuna-package-{uuid}" in which a library package is assembled, renamed to
// its final name on commit and removed with its content when dropped uncommitted.
class TransactionalDirectory
{
  public:
    [[nodiscard]] static Result<TransactionalDirectory> create(std::filesystem::path const& parent,
                                                               std::string_view final_name);
    TransactionalDirectory(TransactionalDirectory&& other) noexcept;
    TransactionalDirectory& operator=(TransactionalDirectory&&) = delete;
    ~TransactionalDirectory();

    [[nodiscard]] std::filesystem::path const& staging_path() const noexcept { return staging_; }
    [[nodiscard]] std::filesystem::path const& final_path() const noexcept { return final_; }

    // Renames the staging folder to the final path (never over an existing one).
    [[nodiscard]] Result<std::filesystem::path> commit() &&;

  private:
    TransactionalDirectory(std::filesystem::path staging, std::filesystem::path final_path);
    std::filesystem::path staging_;
    std::filesystem::path final_;
    bool committed_ = false; // true once renamed; then the destructor leaves everything alone
};

// ---------------------------------------------------------------------------------------------------
// Automatic naming of the open library file.

// The three naming keys of the settings.
struct NamingState
{
    bool auto_name_enabled = false; // activeMovunaFileAutoNameEnabled
    bool manual_name = false;       // activeMovunaFileManualName
    std::string creation_date_text; // activeMovunaFileCreationDateText
    friend bool operator==(NamingState const&, NamingState const&) = default;
};

// Recomputes the switches from the file name (unless `keep_switches`) and the creation date.
void refresh_active_database_naming_state(NamingState& naming,
                                          std::filesystem::path const& database_path,
                                          bool keep_switches,
                                          state::Clock const& clock = state::system_clock());

struct AutoRenameRequest
{
    std::filesystem::path database_path;
    std::filesystem::path root_path;
    std::string display_name; // the open library's display name
    std::uint64_t video_count = 0;
    std::uint64_t task_count = 0; // downloadTaskHistory entries
    std::string reason;           // e.g. "保存视频库"
};

struct NamingWarning
{
    std::string title;
    std::string message;
    std::string detail;
    friend bool operator==(NamingWarning const&, NamingWarning const&) = default;
};

struct AutoRenameOutcome
{
    // Set when the open library must now point at this path (after a rename, or for a file not yet
    // written); the caller applies it with update_active_database_path.
    std::optional<std::filesystem::path> new_database_path;
    // Set when automatic naming was paused; the caller logs it (category "数据库", level "warning").
    std::optional<NamingWarning> warning;
};

// The wanted automatic file name for the request and creation date.
[[nodiscard]] std::string wanted_auto_database_file_name(AutoRenameRequest const& request,
                                                         std::string_view creation_date_text,
                                                         state::Clock const& clock = state::system_clock());

// Renames the open file (and carries its last-good copy) to its automatic name when naming follows the
// file. Never replaces an existing file: a taken name pauses naming. Never fails; see the outcome.
[[nodiscard]] AutoRenameOutcome auto_rename_active_database(
    NamingState& naming, AutoRenameRequest const& request, state::Clock const& clock = state::system_clock());

// An automatic rename this process made. Saves replace the file atomically (new inode), so a
// download that started before a rename recognises its library through these, not the file identity.
struct AutomaticRename
{
    std::filesystem::path from;
    std::filesystem::path to;
};
// The automatic renames made so far, oldest first; only the latest 1,024 are kept. Thread-safe.
[[nodiscard]] std::vector<AutomaticRename> automatic_renames();

// Puts a file that auto_rename_active_database renamed from `original` to `renamed` back, with its
// last-good copy, when the save it was made for wrote nothing: the name counts records the file does
// not hold yet. Never over another file; noted in the journal like the rename itself.
void undo_automatic_rename(std::filesystem::path const& original, std::filesystem::path const& renamed);

} // namespace repository::database
