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
// Threading: pure functions over values, or over the caller's AppState (callers hold the state lock);
// the resolvers only read the file system.
// Errors: complete Chinese sentences (listed at each function); file-system failures as their display
// text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "state/app_state.hpp"

namespace attachments
{

inline constexpr std::string_view AttachmentFolderName = "附件";
inline constexpr std::string_view AttachmentPathsKey = "__repositoryRelativeAttachmentPaths";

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

// Every record's effective list, stored on the record and on each task that belongs to it ("[]" when
// empty). Never fails.
void normalize_attachment_fields(state::AppState& state);

// The entry's absolute path under `root`, checked against the attachment folder (symbolic links of the
// folder and of the entry's existing part resolved); the file need not exist. Failures: the
// normalisation sentences, "附件文件夹通过符号链接越过了视频库边界。", "附件路径无法验证。",
// "附件路径越过了视频库的“附件”文件夹边界。", or the file-system error text.
[[nodiscard]] Result<std::filesystem::path> recorded_attachment_path(std::filesystem::path const& root,
                                                                     std::string_view entry);

// As recorded_attachment_path, and the path must name a regular file: "附件不存在或不是普通文件：{path}".
[[nodiscard]] Result<std::filesystem::path> resolve_attachment_path(std::filesystem::path const& root,
                                                                    std::string_view entry);

} // namespace attachments
