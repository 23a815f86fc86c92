#pragma once

// Trash entries: a deleted video record lives on in `deletedTaskHistory` as a task snapshot whose task
// fields (link, platform, paths, cover, counts) come from the record and which carries the whole record
// under the extra key "__deletedVideoItem", so that restoring gives back the same record, same id
// included, and its tasks and attachments stay linked to it.
//
// Threading: pure functions (the rebuild's normalisation may read one file size); any thread.
// Errors: none. An entry that holds no readable record rebuilds to nothing; the caller decides.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "repository/relink_keys.hpp"
#include "state/task_record.hpp"
#include "state/time_text.hpp"
#include "state/video_record.hpp"

namespace repository::trash
{

inline constexpr std::string_view DeletedVideoItemKey = hidden_keys::DeletedVideoItem;
inline constexpr std::string_view MovedToTrashText = "已移入回收站";

// The trash entry of `video`, deleted at `deleted_at` (Unix seconds as text). `clock` stands in for a
// missing `downloadTime` in `createdAt`.
[[nodiscard]] state::DownloadTaskSnapshot deleted_task_from_video(
    state::VideoItem const& video, std::string deleted_at, state::Clock const& clock = state::system_clock());

// The same with the stored record's tree made ahead: `stored` is json::to_tree(video) (the costly part,
// which a batch makes on a few threads). Neither reads the record's deleted flag, deletion time or
// download status, so a move passes the record as it was with `stored` made of its deleted copy.
[[nodiscard]] state::DownloadTaskSnapshot deleted_task_from_video(state::VideoItem const& video,
                                                                 std::string deleted_at,
                                                                 state::Clock const& clock,
                                                                 json::Value stored);

// The record of a trash entry with the entry's paths laid over it (so relinking done in the trash
// reaches the restored record), undeleted, "completed", normalised. Nothing when the entry lacks
// "__deletedVideoItem" among its extra keys or its value does not read as a record.
[[nodiscard]] std::optional<state::VideoItem>
video_from_deleted_task(state::DownloadTaskSnapshot const& entry);

} // namespace repository::trash

// These functions under the names the rest of the subsystem knows them by.
namespace repository
{
using repository::trash::deleted_task_from_video;
using repository::trash::video_from_deleted_task;
} // namespace repository
