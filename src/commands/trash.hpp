#pragma once

// The trash commands: moving records into the trash (`deletedTaskHistory`), restoring them, and purging
// entries for good, each optionally with the records' local files (video, sidecars, cover, first frame,
// cached thumbnails) and the attachments nothing else uses; and the batch clean-up of local files that
// the move, the purge and the clearing of the whole library share.
//
// A clean-up batch answers a failure map (record or entry id -> failure text). A record in the map
// stays where it is and is named in the warning log entry; the others proceed. A failed attachment
// lookup or deletion puts every record of the batch without a failure of its own into the map, so a
// record never leaves while an attachment it used is half deleted. Files deleted before a failure stay
// deleted.
//
// Threading: the three commands run on command threads and take the state lock themselves (the caller
// must not hold it), from the reload to the end of both saves, file deletions included. The batch
// functions run inside the caller's state lock and only read the state they are handed.
// Errors: "状态锁已损坏", the load's and the save's texts, the editable-library guard's refusals
// ("移入回收站不可用：…", "恢复回收站记录不可用：…", "清理回收站不可用：…"), the empty-selection sentences
// below and RestoreNothingText. A command that fails saves nothing.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "media/thumbnail.hpp"
#include "repository/local_assets.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/task_registries.hpp"
#include "state/time_text.hpp"

namespace commands::trash
{

inline constexpr std::size_t TrashCapacity = 2000;
inline constexpr std::string_view MoveNothingChosenText = "请先选择要删除的视频";
inline constexpr std::string_view RestoreNothingChosenText = "请先选择要恢复的回收站记录";
inline constexpr std::string_view PurgeNothingChosenText = "请先选择要彻底删除的回收站记录";
inline constexpr std::string_view RestoreNothingText = "没有找到可恢复的回收站记录";

// What the commands work with; the pointers outlive the calls.
struct Host
{
    state_store::StateStore* store = nullptr;
    movuna_backend::MovunaBackend backend;
    state::TaskRegistries* registries = nullptr; // the running-task set (the undo of a clear reads it)
    ::thumbnail::UserDataRoot user_data_root;    // where the cached thumbnails live
    state::Clock const* clock = &state::system_clock();
};

// Lock, reload, guard with `action`, change, save library and state.json (download_tasks::locked_change).
[[nodiscard]] Result<state::AppState> locked_library_change(Host const& host,
                                                            std::string_view action,
                                                            std::function<Result<void>(state::AppState&)> const& change);

using FailureMap = std::map<uuid::Uuid, std::string>;

[[nodiscard]] Result<state::AppState>
move_videos_to_trash(Host const& host, std::vector<uuid::Uuid> const& ids, bool delete_local_files);
[[nodiscard]] Result<state::AppState> restore_videos_from_trash(Host const& host,
                                                                std::vector<uuid::Uuid> const& ids);
[[nodiscard]] Result<state::AppState>
purge_videos_from_trash(Host const& host, std::vector<uuid::Uuid> const& ids, bool delete_local_files);

// Deletes the local files, thumbnails and unshared attachments of the records of `state.videos` whose
// ids are in `ids`.
[[nodiscard]] FailureMap cleanup_active_video_batch(::thumbnail::UserDataRoot const& user_data_root,
                                                    state::AppState const& state,
                                                    std::set<uuid::Uuid> const& ids,
                                                    std::filesystem::path const& library_root);
// The same for the trash entries with `ids`; an entry that holds no record is skipped untouched.
[[nodiscard]] FailureMap cleanup_deleted_task_batch(::thumbnail::UserDataRoot const& user_data_root,
                                                    state::AppState const& state,
                                                    std::set<uuid::Uuid> const& ids,
                                                    std::filesystem::path const& library_root);

// The record's files inside the library (kept when something in `still_used` names them), then its
// cached thumbnails; both failure texts joined by "；".
[[nodiscard]] Result<void>
delete_local_assets_for_video_with_cache(::thumbnail::UserDataRoot const& user_data_root,
                                         state::VideoItem const& video,
                                         std::filesystem::path const& library_root,
                                         repository::local_assets::StillUsedFiles const& still_used);

// Removes each path once; missing files are skipped. Failure: "删除附件失败：{path}：{error}；…".
[[nodiscard]] Result<void> delete_attachment_files(std::vector<std::filesystem::path> const& paths);

} // namespace commands::trash

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::trash::move_videos_to_trash;
using commands::trash::restore_videos_from_trash;
using commands::trash::purge_videos_from_trash;
using commands::trash::cleanup_active_video_batch;
using commands::trash::cleanup_deleted_task_batch;
using commands::trash::delete_local_assets_for_video_with_cache;
using commands::trash::delete_attachment_files;
} // namespace commands
