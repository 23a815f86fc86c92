#pragma once

// The images a library file carries inline, on their way back to disk: when a library file is opened
// (as a library, read only, appended, or to restore cleared records), its embedded covers go to
// "封面图" and its embedded first frames to "视频首帧" under a target folder, an identical file already
// there is reused, and the tasks and records are pointed at the files. Also the extension rule that the
// export and the import share.
//
// Part of the export module (namespace `repository::export_`): this pair holds the embedded-image side
// so that the library-text side stays readable.
//
// Everything that names a file comes from the library file, so it is outside input: stems are made
// safe, only fixed folder names are created, a folder that resolves outside the target folder is not
// written into, and an image is written under a temporary name first and then linked into place
// without ever replacing an existing file (a name taken meanwhile, or a dangling symbolic link, moves
// the image on to the next free name).
//
// Threading: no state of its own; the caller decides which lock it holds (the state lock for commands).
// Errors: persist_imported_cover_assets never fails as a whole; every failed image is counted and
// described by one Chinese sentence in the report, and everything else goes on.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repository/relink_keys.hpp"
#include "state/library_database.hpp"
#include "state/time_text.hpp"

namespace repository::export_
{

inline constexpr std::string_view CoverFolderName = "封面图";
inline constexpr std::string_view FirstFrameFolderName = "视频首帧";
inline constexpr std::string_view RelativeCoverPathKey = hidden_keys::RepositoryRelativeCoverPath;

// What one import did. `errors` holds one sentence per failure, in the order of processing.
struct DatabaseCoverImportReport
{
    std::vector<std::string> errors;
    std::uint64_t written = 0;
    std::uint64_t reused = 0;
    std::uint64_t failed = 0; // includes every image of a folder that could not be made

    friend bool operator==(DatabaseCoverImportReport const&, DatabaseCoverImportReport const&) = default;
};

// A cover written (or reused) for one task: the absolute path text and "封面图/{file name}".
struct WrittenCover
{
    std::string absolute_path;
    std::string relative_path;

    friend bool operator==(WrittenCover const&, WrittenCover const&) = default;
};
using WrittenCoverTable = std::map<std::string, WrittenCover, std::less<>>; // by task id text

// One of "jpg", "jpeg", "png", "gif", "webp", "heic": the extension when it is one of them (trimmed,
// leading dots dropped, lower case), else the first of those names the MIME type contains, else "jpg".
[[nodiscard]] std::string normalized_database_image_extension(std::string_view extension,
                                                              std::string_view mime_type);

// Characters file names cannot hold and control characters become "_", then trimmed of white space
// and trailing dots; absent when nothing remains.
[[nodiscard]] std::optional<std::string> safe_database_cover_stem(std::string_view text);

// The safe stem of the last component of a stored path ("/" or "\" separated, trailing ones ignored).
[[nodiscard]] std::optional<std::string> portable_path_file_stem(std::string_view stored);

// folder/wanted name, or "{stem}-{n}.{extension}" for n = 2, 3, … : the first name nothing occupies
// (a dangling symbolic link occupies its name).
[[nodiscard]] std::filesystem::path unique_database_cover_path(std::filesystem::path const& folder,
                                                               std::string_view wanted_name);

// A regular file of `folder` holding exactly `bytes`: the wanted name itself, else a file whose stem is
// the wanted stem or begins with it and "-", with the same extension (any letter case).
[[nodiscard]] std::optional<std::filesystem::path> reusable_database_cover_path(
    std::filesystem::path const& folder, std::string_view wanted_name, std::string_view bytes);

// The task's `postCoverUrl` and hidden "__repositoryRelativeCoverPath" from the table, when it has the
// task's id; otherwise the task is left alone.
void apply_imported_cover_to_task(state::DownloadTaskSnapshot& task, WrittenCoverTable const& table);

// Takes both image maps out of `database` (they are empty afterwards whatever happens), writes the
// images under `target_folder` and points tasks and records at them.
[[nodiscard]] DatabaseCoverImportReport
persist_imported_cover_assets(state::LibraryDatabase& database, std::filesystem::path const& target_folder);

// Covers an older version kept inside state.json (the state's cover map, keyed by task): written out
// as for a library file, through a library database built from the state's four lists, which go
// back into the state afterwards. The state's cover map is empty afterwards.
[[nodiscard]] DatabaseCoverImportReport
persist_state_cover_assets(state::AppState& state, std::filesystem::path const& target_folder);

// With at least one failure: a "数据库" warning "内嵌封面恢复" first in the database's runtime log,
// the failure lines as its detail. The log's length limits are not applied.
void record_database_cover_import_report(state::LibraryDatabase& database,
                                         DatabaseCoverImportReport const& report,
                                         state::Clock const& clock = state::system_clock());

} // namespace repository::export_
