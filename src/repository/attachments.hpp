#pragma once

// Record attachments: the stored form of a record's attachment list and the rules that keep it inside
// the library's attachment folder "附件".
//
// A record keeps its attachments as library-relative entries ("附件/合同/报价单.pdf") under the hidden
// key "__repositoryRelativeAttachmentPaths" of `customFieldValues`, as a compact JSON array of strings;
// every task that belongs to the record carries the same list. An entry is in normal form: "/"
// separators, first segment exactly "附件", no empty, "." or ".." segment, no ":" or NUL in a segment.
// So a stored entry can never name a file outside the attachment folder by its text; a symbolic link
// that leads out of the folder is caught when the entry is resolved against the disk.
//
// On top of the paths sit the record operations the attachment commands call: importing files into
// "附件" (an equal file already there is reused; a clash gets "{stem}-{n}.{ext}"; copies are atomic and
// removed again when the import fails), the listing shown to the user, resolving one attachment for
// opening or previewing, and unlinking one (its file stays).
//
// Threading: pure functions over values, or over the caller's AppState (callers hold the state lock);
// the resolvers only read the file system, the import also copies files into the library.
// Errors: complete Chinese sentences (listed at each function); file-system failures as their display
// text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "json/record.hpp"
#include "repository/relink_keys.hpp"
#include "state/app_state.hpp"

namespace attachments
{

inline constexpr std::string_view AttachmentFolderName = "附件";
inline constexpr std::string_view AttachmentPathsKey = hidden_keys::RepositoryRelativeAttachmentPaths;

// The normal form of one entry. Failures: "附件相对路径不能为空。", "附件路径必须是视频库内的相对路径。",
// "附件路径包含不安全的目录跳转或盘符。", "附件路径必须位于视频库的“附件”文件夹。".
[[nodiscard]] Result<std::string> normalize_relative_attachment_path(std::string_view text);

// A stored list: entries that fail normalisation dropped, repeats dropped (first kept), order kept. A
// missing text, or one that is not a JSON array of strings, gives the empty list.
[[nodiscard]] std::vector<std::string> parse_attachment_paths(std::optional<std::string_view> text);
// The compact JSON array, in list order ("[]" for none).
[[nodiscard]] std::string serialized_attachment_paths(std::vector<std::string> const& entries);

[[nodiscard]] std::vector<std::string> attachment_paths_for_video(state::VideoItem const& video);
[[nodiscard]] std::vector<std::string> attachment_paths_for_task(state::DownloadTaskSnapshot const& task);

// A task belongs to a record when its "__taskVideoId" parses as a UUID equal to the record's id; a task
// without a parsable "__taskVideoId" belongs when its id, or its sequence date and number, equal the
// record's.
[[nodiscard]] bool task_matches_attachment_video(state::DownloadTaskSnapshot const& task,
                                                 state::VideoItem const& video);

// The record's own list, then the lists of its tasks (download history, then trash), repeats dropped.
[[nodiscard]] std::vector<std::string> merged_attachment_paths(state::AppState const& state,
                                                               state::VideoItem const& video);

// Which records (places in `videos`) and tasks (places as state::every_task lists them) a pass changed,
// ascending.
struct AttachmentChanges
{
    std::vector<std::size_t> videos;
    std::vector<std::size_t> tasks;
};

// Every record's effective list, stored on the record and on each task that belongs to it ("[]" when
// empty). Never fails. `changed`, when given, is told what was written.
void normalize_attachment_fields(state::AppState& state, AttachmentChanges* changed = nullptr);

// The same pass for a state whose records and tasks are, apart from the records `videos` and the tasks
// `tasks` (places as state::every_task lists them), each like one of a state the pass left unchanged:
// the same attachment_video_print or attachment_task_print. Only the records those reach are looked at.
// Stores what the whole pass would and tells what was written, leaving a state the pass leaves
// unchanged. None, with nothing written, where the few cannot decide it (too many of them, two records
// storing different lists on one task, a task stored anew that another record reaches): the whole pass
// is for those.
[[nodiscard]] std::optional<AttachmentChanges> normalize_attachment_fields_of(state::AppState& state,
                                                                              std::span<std::size_t const> videos,
                                                                              std::span<std::size_t const> tasks);

// A fingerprint (json::Fingerprint with `seed`) of everything normalize_attachment_fields reads and
// writes: equal prints mean that it does the same to both states. Long lists are taken on a few
// threads, each with at least `records_per_thread` records or tasks.
[[nodiscard]] std::uint64_t attachment_fields_fingerprint(state::AppState const& state,
                                                          std::uint64_t seed,
                                                          std::size_t records_per_thread = 1'024);
// The parts of that fingerprint: each record's and each task's print, and the fold of the prints of
// the records, the live tasks and the deleted ones, in list order, into the whole.
[[nodiscard]] std::uint64_t attachment_video_print(state::VideoItem const& video, std::uint64_t seed);
[[nodiscard]] std::uint64_t attachment_task_print(state::DownloadTaskSnapshot const& task, std::uint64_t seed);
[[nodiscard]] std::uint64_t attachment_fields_fold(std::uint64_t seed,
                                                   std::span<std::uint64_t const> videos,
                                                   std::span<std::uint64_t const> live_tasks,
                                                   std::span<std::uint64_t const> deleted_tasks);

// The entry's absolute path under `root`, checked against the attachment folder (symbolic links of the
// folder and of the entry's existing part resolved); the file need not exist. Failures: the
// normalisation sentences, "附件文件夹通过符号链接越过了视频库边界。", "附件路径无法验证。",
// "附件路径越过了视频库的“附件”文件夹边界。", or the file-system error text.
[[nodiscard]] Result<std::filesystem::path> recorded_attachment_path(std::filesystem::path const& root,
                                                                     std::string_view entry);

// As recorded_attachment_path, and the path must name a regular file: "附件不存在或不是普通文件：{path}".
[[nodiscard]] Result<std::filesystem::path> resolve_attachment_path(std::filesystem::path const& root,
                                                                    std::string_view entry);

// One attachment as the user sees it.
struct RepositoryAttachment
{
    std::string relative_path; // the entry as stored
    std::string absolute_path; // root joined with the entry, not canonicalised
    std::string display_name;
    std::uint64_t file_size_bytes = 0; // 0 when missing or unreadable
    bool missing = false;              // the entry does not resolve to a regular file in "附件"

    friend bool operator==(RepositoryAttachment const&, RepositoryAttachment const&) = default;
};

struct AttachmentImportResult
{
    std::vector<RepositoryAttachment> attachments; // the record's whole list afterwards
    std::uint64_t associated_count = 0;            // entries newly linked
    std::uint64_t copied_count = 0;                // files copied into "附件"
    std::vector<std::filesystem::path> copied_files; // for undoing the import; not serialised

    // Removes every copied file; single failures are ignored.
    void rollback_copied_files() const;
};

inline constexpr std::string_view NoLibraryText = "请先创建或打开一个视频库。";

// The open library's root, or NoLibraryText.
[[nodiscard]] Result<std::filesystem::path> active_repository_root(state::AppState const& state);

// The record an attachment command addresses: the record with that id, else the first record that the
// task with that id (history, then trash) belongs to; none when neither exists.
[[nodiscard]] state::VideoItem const* target_video(state::AppState const& state, uuid::Uuid const& id);

// Stores `entries` on the record with `id` and on every task that belongs to it. Failure:
// "未找到要关联附件的视频记录。".
[[nodiscard]] Result<void> set_attachment_paths_for_video_and_tasks(state::AppState& state,
                                                                    uuid::Uuid const& id,
                                                                    std::vector<std::string> const& entries);

// Links the files at `sources` to the addressed record, copying those that are not in "附件" yet. The
// state is changed only when everything succeeded (not saved). Failures: the editable-library guard's
// ("添加附件不可用：…"), "请选择至少一个附件文件。", NoLibraryText, "未找到要关联附件的视频记录。",
// "附件源不是普通文件：{path}", "视频库的“附件”文件夹通过符号链接越过了视频库边界。", the copy's and the
// file system's texts; every file copied before the failure is removed again.
[[nodiscard]] Result<AttachmentImportResult>
import_repository_video_attachments(state::AppState& state,
                                    uuid::Uuid const& id,
                                    std::vector<std::filesystem::path> const& sources);

// Where a file a browser page downloads goes: a free path in the open library's "附件" folder (created).
// The name is the last component of `suggested_name`, else the URL's last path segment, else "网页附件";
// characters a file name cannot hold become "_", at most 180 characters, spaces and dots trimmed at
// both ends. Failures: the guard's ("下载网页附件不可用：…"), NoLibraryText,
// "视频库的“附件”文件夹越过了视频库边界。", the file system's text.
[[nodiscard]] Result<std::filesystem::path> browser_download_destination(state::AppState const& state,
                                                                         std::string_view suggested_name,
                                                                         std::string_view url);

// The listed form of one entry; none when the entry has no recorded path or no file name.
[[nodiscard]] std::optional<RepositoryAttachment> attachment_dto(std::filesystem::path const& root,
                                                                 std::string_view entry);

// The addressed record's effective list. Failures: NoLibraryText, "未找到要查看附件的视频记录。".
[[nodiscard]] Result<std::vector<RepositoryAttachment>>
list_repository_video_attachments(state::AppState const& state, uuid::Uuid const& id);

// The absolute path of a linked, existing attachment. Failures: the listing's, "附件未与当前视频关联",
// "附件已关联但当前文件缺失，请恢复文件后重试", and resolve_attachment_path's.
[[nodiscard]] Result<std::filesystem::path> resolve_repository_video_attachment_path(state::AppState const& state,
                                                                                    uuid::Uuid const& id,
                                                                                    std::string_view relative_path);

// Unlinks the entry from the record and its tasks (not saved; the file stays) and answers what remains.
// Failures: the guard's ("取消附件关联不可用：…"), the normalisation sentences, NoLibraryText,
// "未找到要取消附件关联的视频记录。".
[[nodiscard]] Result<std::vector<RepositoryAttachment>>
remove_repository_video_attachment_association(state::AppState& state,
                                               uuid::Uuid const& id,
                                               std::string_view relative_path);

// The entry of an existing file under the root. Failures: "附件路径不在当前视频库中。", the normalisation
// sentences, the file system's text.
[[nodiscard]] Result<std::string> repository_relative_attachment_path(std::filesystem::path const& root,
                                                                      std::filesystem::path const& path);
// The last component, trimmed. Failures: "附件文件名无效。", "附件文件名包含不安全路径。".
[[nodiscard]] Result<std::string> safe_attachment_file_name(std::filesystem::path const& path);
// A free path for `name` in `folder` (created): "{stem}.{ext}", then "{stem}-2.{ext}", "-3", …
[[nodiscard]] Result<std::filesystem::path> unique_attachment_path(std::filesystem::path const& folder,
                                                                   std::string_view name);
// Temporary file ".movuna-attachment-{uuid}.tmp" beside the destination, flushed, size-checked, renamed
// onto it only when the name is still free (an existing file is never replaced; the call then fails
// with the system's text). Failures: "附件复制目标无效。", "附件复制不完整，已回滚临时文件。", the file system's text; the
// temporary file never stays and a failed copy leaves the destination as it was.
[[nodiscard]] Result<void> copy_regular_file_atomically(std::filesystem::path const& source,
                                                        std::filesystem::path const& destination);
// Copies `source` once into a temporary file of `folder` and renames it, without replacing anything,
// onto the first free name for `name`; a name taken meanwhile moves on to the next free one. Answers
// the path the copy ended at. Failures as copy_regular_file_atomically's.
[[nodiscard]] Result<std::filesystem::path> copy_into_free_attachment_path(std::filesystem::path const& source,
                                                                          std::filesystem::path const& folder,
                                                                          std::string_view name);

// The attachment files of the records with `ids` that no other record and no task or trash entry of
// another record names, as resolved absolute paths (entries that do not resolve are left out).
// Failure: NoLibraryText.
[[nodiscard]] Result<std::vector<std::filesystem::path>>
unshared_attachment_paths_for_video_ids(state::AppState const& state, std::set<uuid::Uuid> const& ids);
// The same for the trash entries with `ids`: nothing outside those entries may name the file.
[[nodiscard]] Result<std::vector<std::filesystem::path>>
unshared_attachment_paths_for_deleted_task_ids(state::AppState const& state, std::set<uuid::Uuid> const& ids);

// Copies the record's attachments into "<package root>/附件" (an equal file of the same name there is
// reused) and answers their entries in the package. Failures: "打包目标的“附件”文件夹越过了目标视频库边界。",
// "打包失败：已记录附件缺失或不可安全读取：{entry}", "打包附件无法转换为安全相对路径。", and the copy's.
// Files copied before a failure stay.
[[nodiscard]] Result<std::vector<std::string>> copy_video_attachments_for_package(
    state::AppState const& state, state::VideoItem const& video, std::filesystem::path const& package_root);

// The stored list text of `entries`, normalised and without repeats; the first entry that fails
// normalisation answers its error.
[[nodiscard]] Result<std::string> attachment_paths_json(std::vector<std::string> const& entries);

// Both regular files (links followed) of equal size and equal bytes; false on any read failure.
[[nodiscard]] bool files_equal(std::filesystem::path const& a, std::filesystem::path const& b);

} // namespace attachments

template <>
struct json::RecordTraits<attachments::RepositoryAttachment>
{
    using T = attachments::RepositoryAttachment;
    static constexpr std::string_view name = "RepositoryAttachment";
    static constexpr auto fields = std::make_tuple(json::field("relativePath", &T::relative_path),
                                                   json::field("absolutePath", &T::absolute_path),
                                                   json::field("displayName", &T::display_name),
                                                   json::field("fileSizeBytes", &T::file_size_bytes),
                                                   json::field("missing", &T::missing));
    static T make_default() { return T{}; }
};

template <>
struct json::RecordTraits<attachments::AttachmentImportResult>
{
    using T = attachments::AttachmentImportResult;
    static constexpr std::string_view name = "AttachmentImportResult";
    static constexpr auto fields = std::make_tuple(json::field("attachments", &T::attachments),
                                                   json::field("associatedCount", &T::associated_count),
                                                   json::field("copiedCount", &T::copied_count));
    static T make_default() { return T{}; }
};
