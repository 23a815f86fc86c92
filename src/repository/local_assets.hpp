#pragma once

// Deleting a record's local files when the user removes the record (or purges it from the trash) and
// asks for its files to go too: the video, its transcript, subtitle and OCR sidecars, covers and first
// frames, gathered from the record's fields, hidden keys and naming rules.
//
// Two rules keep the deletion from reaching what it must not touch:
// - only existing regular files whose canonical path (".." and symbolic links resolved) lies under the
//   canonical library root are deleted; a path that cannot be resolved is never deleted, and each path
//   is checked again right before its removal;
// - a file that another record, task or trash entry still names is kept (and so are the sidecars of a
//   video that is kept for that reason). StillUsedFiles collects those names once per command.
// Attachments are not handled here.
//
// Threading: the calling command holds the state lock across collection and deletion; nothing here
// takes a lock. Blocks on the file system.
// Errors: every accepted file is attempted; failures come back together as
// "删除本地文件失败：{path}：{error}；…". Files that vanish meanwhile are skipped without a note.

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "state/app_state.hpp"
#include "state/video_record.hpp"

namespace repository::local_assets
{

inline constexpr std::string_view DeleteFailedPrefix = "删除本地文件失败：";

// The path names an existing regular file (links followed) whose canonical path lies strictly under the
// canonical root (component by component). False whenever either cannot be resolved.
[[nodiscard]] bool existing_file_within(std::filesystem::path const& path, std::filesystem::path const& root);

// Appends the path when it names an existing regular file not listed yet; `keys` holds the compare
// text of the canonical form of every listed file.
void push_existing_asset(std::vector<std::filesystem::path>& list,
                         std::set<std::string, std::less<>>& keys,
                         std::filesystem::path const& path);

// The canonical forms of the files that records, tasks and trash entries other than the ones being
// removed still name. A task belongs to a removed record when the task-to-record match pairs them; a
// trash entry only when it carries the record's id (it is a record of its own otherwise). Either then
// protects nothing.
class StillUsedFiles
{
  public:
    StillUsedFiles() = default;
    [[nodiscard]] static StillUsedFiles from_state(state::AppState const& state,
                                                   std::span<uuid::Uuid const> removed_video_ids,
                                                   std::filesystem::path const& library_root);

    // `path` exists and its canonical form is named by something that stays.
    [[nodiscard]] bool contains(std::filesystem::path const& path) const;
    [[nodiscard]] std::size_t size() const noexcept { return keys_.size(); }

  private:
    void add(std::filesystem::path const& path);

    std::set<std::string, std::less<>> keys_; // compare text of canonical paths
};

// The files of `video` that would be deleted, in deletion order (for tests and previews).
[[nodiscard]] std::vector<std::filesystem::path>
collect_local_assets_for_video(state::VideoItem const& video,
                               std::filesystem::path const& library_root,
                               StillUsedFiles const& still_used);

// Deletes listed files in order: each is checked against the root again right before removal, a file
// that is gone already is skipped silently, and every failure becomes one "{path}：{error}" note.
[[nodiscard]] Result<void> delete_asset_files(std::vector<std::filesystem::path> const& files,
                                              std::filesystem::path const& library_root);

// Collects and deletes the record's files; see the header comment.
[[nodiscard]] Result<void> delete_local_assets_for_video(state::VideoItem const& video,
                                                         std::filesystem::path const& library_root,
                                                         StillUsedFiles const& still_used);

} // namespace repository::local_assets

// These functions under the names the rest of the subsystem knows them by.
namespace repository
{
using repository::local_assets::delete_local_assets_for_video;
using repository::local_assets::existing_file_within;
using repository::local_assets::push_existing_asset;
} // namespace repository
