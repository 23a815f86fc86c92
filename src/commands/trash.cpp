/*
 * Moves video records between the active list and the trash history, and drops trash entries for
 * good, with an optional clean-up of files on disk. The three commands hand a callback to
 * locked_library_change; it edits the lists of the reloaded state, then sets the status text and
 * appends a log entry. Where files are to go too, cleanup_batch runs first, while the records are
 * still in their list, and returns failures by id. The list pass that follows holds back the
 * records named there, so its result must be known before a list is changed.
 */
#include "commands/trash.hpp"

#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/parallel_runs.hpp"
#include "base/url.hpp"
#include "commands/download_tasks.hpp"
#include "json/record.hpp"
#include "repository/attachments.hpp"
#include "repository/trash.hpp"
#include "state/error_text.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"
#include "state/video_normalize.hpp"

namespace commands::trash
{

namespace fs = std::filesystem;
namespace la = repository::local_assets;

namespace
{

inline constexpr std::string_view Category = "回收站";
inline constexpr std::size_t RecordsPerThread = 128;

using IdSet = std::unordered_set<uuid::Uuid, uuid::Hash>;

// Wraps an empty-selection sentence as an Invalid error. The callbacks return it after the lock,
// the reload and the guard, so a load or guard error is reported ahead of an empty selection.
[[nodiscard]] Error refusal(std::string_view text)
{
    return make_error(ErrorKind::Invalid, std::string(text));
}

// An empty path stands for no active library.
[[nodiscard]] fs::path library_root(state::AppState const& state)
{
    return state.active_library ? fs::path(state.active_library->root_path) : fs::path();
}

[[nodiscard]] std::string joined(std::vector<std::string> const& parts, std::string_view separator)
{
    std::string out;
    for (auto const& part : parts)
    {
        // The test is on the text so far, not on the position: "a" and "b" with "；" give "a；b",
        // and an empty first part leaves no leading separator.
        if (!out.empty())
        {
            out.append(separator);
        }
        out.append(part);
    }
    return out;
}

// Ends a status message: no failures add nothing, two add "，失败 2 条", so a move of three with two
// failures reads "已移入回收站 3 条，失败 2 条".
[[nodiscard]] std::string failure_suffix(std::vector<std::string> const& failures)
{
    return failures.empty() ? std::string() : "，失败 " + std::to_string(failures.size()) + " 条";
}

[[nodiscard]] std::optional<std::string> joined_detail(std::vector<std::string> const& failures)
{
    if (failures.empty())
    {
        // The log entry gets no detail at all, rather than an empty one, when nothing failed.
        return std::nullopt;
    }
    return joined(failures, "\n");
}

// Step 2 and 3 of a batch: the unshared attachments of the ids without a failure of their own.
void delete_batch_attachments(FailureMap& failures,
                              std::set<uuid::Uuid> const& ids,
                              Result<std::vector<fs::path>> (*lookup)(state::AppState const&,
                                                                      std::set<uuid::Uuid> const&),
                              state::AppState const& state)
{
    // Ids whose own files failed are left out: their records stay in the list, so their
    // attachments must stay as well.
    std::set<uuid::Uuid> clean;
    for (auto const& id : ids)
    {
        if (!failures.contains(id))
        {
            clean.insert(id);
        }
    }
    if (clean.empty())
    {
        return;
    }
    // Lookup and deletion work on the batch as a whole, so a failure cannot be pinned to one
    // record; the one text kept here is given to each id in the clean set.
    std::optional<std::string> failure;
    auto paths = lookup(state, clean);
    if (!paths)
    {
        failure = paths.error().message;
    }
    else if (auto deleted = delete_attachment_files(*paths); !deleted)
    {
        failure = deleted.error().message;
    }
    if (failure)
    {
        for (auto const& id : clean)
        {
            // The clean set holds just the ids that had no entry in the map, so emplace, which
            // would leave an existing text alone, replaces nothing here.
            failures.emplace(id, *failure);
        }
    }
}

} // namespace

Result<state::AppState> locked_library_change(Host const& host,
                                              std::string_view action,
                                              std::function<Result<void>(state::AppState&)> const& change)
{
    // The root of the cached thumbnails is not passed on; the callbacks that need it read it from
    // the Host they captured by reference.
    commands::download_tasks::CommandHost command;
    command.store = host.store;
    command.backend = host.backend;
    command.registries = host.registries;
    command.clock = host.clock;
    return commands::download_tasks::locked_change(command, action, change);
}

// Works through the whole list even after a failure, then reports the failures together in one Io
// error. An empty list succeeds.
Result<void> delete_attachment_files(std::vector<fs::path> const& paths)
{
    std::set<fs::path> seen;
    std::vector<std::string> failures;
    for (auto const& path : paths)
    {
        // Two records can name the same file, and the second mention is passed over. Paths are
        // compared by their parts, not by the file they lead to, so "a/b" and "a/./b" count as
        // two; the second is then found missing.
        if (!seen.insert(path).second)
        {
            continue;
        }
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // present and is removed.
        std::error_code error;
        (void)fs::symlink_status(path, error);
        if (error)
        {
            continue; // gone already
        }
        // remove returns false without an error when the file vanished after the check above, so
        // it takes both to make a failure. A folder that is not empty is one.
        if (!fs::remove(path, error) && error)
        {
            // A path may hold bytes that are not UTF-8, hence the lossy conversion before it goes
            // into the error text.
            failures.push_back(url::utf8_lossy(path.string()) + "：" + state::display_error(error));
        }
    }
    if (failures.empty())
    {
        return {};
    }
    return make_error(ErrorKind::Io, "删除附件失败：" + joined(failures, "；"));
}

// Tries both parts regardless: a failure on the record's files does not stop the thumbnails from
// being deleted.
Result<void> delete_local_assets_for_video_with_cache(::thumbnail::UserDataRoot const& user_data_root,
                                                      state::VideoItem const& video,
                                                      fs::path const& root,
                                                      la::StillUsedFiles const& still_used)
{
    std::vector<std::string> failures;
    if (auto files = la::delete_local_assets_for_video(video, root, still_used); !files)
    {
        failures.push_back(files.error().message);
    }
    if (auto cached = ::thumbnail::delete_cached_thumbnails_for_task(user_data_root, video.id); !cached)
    {
        failures.push_back(cached.error().message);
    }
    if (failures.empty())
    {
        return {};
    }
    return make_error(ErrorKind::Io, joined(failures, "；"));
}

namespace
{

// One clean-up batch: the local files of each chosen item's record (an item without one is skipped
// untouched), then the attachments nothing else uses.
template <typename Item, typename RecordOf>
[[nodiscard]] FailureMap cleanup_batch(::thumbnail::UserDataRoot const& user_data_root,
                                       state::AppState const& state,
                                       std::set<uuid::Uuid> const& ids,
                                       fs::path const& root,
                                       SharedList<Item> const& items,
                                       RecordOf const& record_of,
                                       Result<std::vector<fs::path>> (*unshared)(state::AppState const&,
                                                                                 std::set<uuid::Uuid> const&))
{
    FailureMap failures;
    std::vector<uuid::Uuid> const removed(ids.begin(), ids.end());
    // Built once from the state and the ids of the whole batch, before the first deletion, so the
    // items are judged against the same set whichever comes first.
    auto const still_used = la::StillUsedFiles::from_state(state, removed, root);
    // Walks the list and picks by id, so an id with no matching item deletes no local files here.
    // It still reaches the attachment step below, which takes the ids as given.
    for (auto const& item : items)
    {
        if (!ids.contains(item.id))
        {
            continue;
        }
        std::optional<state::VideoItem> const video = record_of(item);
        // No failure is recorded here, so a purge can still drop a trash entry that holds no
        // record.
        if (!video)
        {
            continue;
        }
        if (auto deleted = delete_local_assets_for_video_with_cache(user_data_root, *video, root, still_used); !deleted)
        {
            // If two items share an id, the first failure text is kept.
            failures.emplace(item.id, deleted.error().message);
        }
    }
    // Must come after the loop: it reads the failures to decide which ids may lose their
    // attachments.
    delete_batch_attachments(failures, ids, unshared, state);
    return failures;
}

} // namespace

FailureMap cleanup_active_video_batch(::thumbnail::UserDataRoot const& user_data_root,
                                      state::AppState const& state,
                                      std::set<uuid::Uuid> const& ids,
                                      fs::path const& root)
{
    // An active video is its own record, so the accessor always has a value and no chosen video is
    // skipped for lack of one.
    return cleanup_batch(user_data_root,
                         state,
                         ids,
                         root,
                         state.videos,
                         [](state::VideoItem const& video) { return std::optional<state::VideoItem>(video); },
                         &attachments::unshared_attachment_paths_for_video_ids);
}

FailureMap cleanup_deleted_task_batch(::thumbnail::UserDataRoot const& user_data_root,
                                      state::AppState const& state,
                                      std::set<uuid::Uuid> const& ids,
                                      fs::path const& root)
{
    // An entry yields its record through video_from_deleted_task, which may give none. The
    // attachment lookup is the one for deleted task ids, since these records sit in the history
    // and not in the video list.
    return cleanup_batch(user_data_root,
                         state,
                         ids,
                         root,
                         state.deleted_task_history,
                         &repository::trash::video_from_deleted_task,
                         &attachments::unshared_attachment_paths_for_deleted_task_ids);
}

// Works in stages: the optional clean-up, picking the records that may go, building their entries
// in parallel, then changing both lists. The order matters because the earlier stages read records
// that are still in state.videos. Ids that match no record are ignored; if none match, the command
// still succeeds with a count of 0.
Result<state::AppState>
move_videos_to_trash(Host const& host, std::vector<uuid::Uuid> const& ids, bool delete_local_files)
{
    return locked_library_change(
        host,
        "移入回收站",
        [&](state::AppState& state) -> Result<void>
        {
            if (ids.empty())
            {
                return refusal(MoveNothingChosenText);
            }
            std::set<uuid::Uuid> const chosen(ids.begin(), ids.end());
            // Asked of every record and entry: hashed, not searched in the ordered set.
            IdSet const picked(chosen.begin(), chosen.end());
            auto const root = library_root(state);
            // Read once, so records moved together share one deletion time.
            auto const now = state::now_text(*host.clock);
            FailureMap failed;
            // Without file deletion the map stays empty and no chosen record is held back.
            if (delete_local_files)
            {
                failed = cleanup_active_video_batch(host.user_data_root, state, chosen, root);
            }
            std::vector<std::string> failures;
            // Read, then removed in place: the records kept stay shared with the store's cache.
            IdSet removed;
            // Holds pointers into state.videos, so that list must not change until the entries are
            // built. The removed set names the same records by id, for the erase afterwards.
            std::vector<state::VideoItem const*> moving;
            for (auto const& video : std::as_const(state.videos))
            {
                if (!picked.contains(video.id))
                {
                    continue;
                }
                if (auto const it = failed.find(video.id); it != failed.end())
                {
                    failures.push_back(video.file_name + "：" + it->second);
                    continue;
                }
                moving.push_back(&video);
                removed.insert(video.id);
            }
            // Each record's stored tree, as its deleted copy would give it, and its entry on a few threads
            // (most of a large move's work on the lists). The entry reads none of the fields the copy
            // changes, so it is made from the record itself and no copy is made. An entry whose record
            // has no download time reads the clock, which need not be thread-safe: those are made here,
            // in order.
            struct Deleted
            {
                // Empty when the record has no download time; the tree is then still whole and
                // waits for the pass after the parallel step. Otherwise the tree has been moved
                // into the entry.
                std::optional<state::DownloadTaskSnapshot> entry;
                json::Value tree;
            };
            // Result k belongs to moving[k]; the loop below relies on this to pair a leftover tree
            // with its record.
            auto deleted = parallel_runs::map_indices(
                moving.size(),
                RecordsPerThread,
                "trash-move",
                [&](std::size_t k)
                {
                    auto const& video = *moving[k];
                    Deleted out{std::nullopt, json::to_tree(video)};
                    std::optional<std::string> const status(state::task_state::Deleted);
                    // The assignments stop at the first that returns false. By then the tree may
                    // be half changed, so the fallback replaces it outright instead of patching
                    // it.
                    if (!json::assign_in_tree(out.tree, &state::VideoItem::deleted, true) ||
                        !json::assign_in_tree(out.tree, &state::VideoItem::deleted_at, std::optional<std::string>(now)) ||
                        !json::assign_in_tree(out.tree, &state::VideoItem::download_status, status))
                    {
                        auto copy = video; // one of them is no named field of the record any more: made from a copy
                        copy.deleted = true;
                        copy.deleted_at = now;
                        copy.download_status = status;
                        out.tree = json::to_tree(copy);
                    }
                    if (video.download_time)
                    {
                        out.entry = repository::trash::deleted_task_from_video(video, now, *host.clock, std::move(out.tree));
                    }
                    return out;
                });
            state::TaskList entries;
            // Runs on the calling thread in the order of the video list, which the reversed walk
            // further down depends on.
            for (std::size_t k = 0; k < deleted.size(); ++k)
            {
                auto& one = deleted[k];
                entries.push_back(one.entry ? std::move(*one.entry)
                                            : repository::trash::deleted_task_from_video(
                                                  *moving[k], now, *host.clock, std::move(one.tree)));
            }
            deleted.clear();
            // The pointers in moving no longer hold once records are erased, and nothing reads
            // them after this point.
            erase_if(state.videos, [&removed](state::VideoItem const& video) { return removed.contains(video.id); });
            // Newest entries first; one entry per record id, the newer one wins.
            IdSet moved;
            for (auto const& entry : entries)
            {
                moved.insert(entry.id);
            }
            // The entries kept stay in place, shared with the store's cache: only the new ones are new.
            auto& trash = state.deleted_task_history;
            erase_if(trash, [&moved](state::DownloadTaskSnapshot const& entry) { return moved.contains(entry.id); });
            state::TaskList fresh;
            fresh.reserve(std::min(TrashCapacity, entries.size()));
            // Walks backwards, so the record furthest down the video list becomes the first trash
            // entry. The bound saves moving entries that the cap would drop anyway: of 2100 moved
            // records the last 2000 are taken and the first 100 are left out.
            for (auto it = entries.rbegin(); it != entries.rend() && fresh.size() < TrashCapacity; ++it)
            {
                fresh.push_back(std::move(*it));
            }
            trash.insert(trash.begin(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
            // The new entries went in at the front, so the cap takes from the old end: 1990 kept
            // plus 30 new make 2020, and the last 20 are dropped.
            while (trash.size() > TrashCapacity)
            {
                trash.pop_back();
            }
            // Nothing holds the new entries for writing any more: sealed, the save shares them instead of
            // copying them, and each pass's fingerprint of one is made once.
            trash.seal();

            std::string message = (delete_local_files ? "已删除并移入回收站 " : "已移入回收站 ") +
                                  std::to_string(moved.size()) + " 条" + failure_suffix(failures);
            state.status_text = message;
            // A partial failure still returns success, so the records that could go are saved as
            // moved. The detail lists the ones that stayed, one per line with file name and
            // reason.
            state::push_runtime_log(state.runtime_logs,
                                    Category,
                                    failures.empty() ? "info" : "warning",
                                    nullptr,
                                    delete_local_files ? "删除并移入回收站" : "移入回收站",
                                    message,
                                    joined_detail(failures),
                                    *host.clock);
            return {};
        });
}

// Splits the history in one pass: chosen entries that yield a record become videos, the rest goes
// to the kept list in its old order. The callback itself moves no file; a record whose video is
// missing comes back anyway and is counted.
Result<state::AppState> restore_videos_from_trash(Host const& host, std::vector<uuid::Uuid> const& ids)
{
    return locked_library_change(
        host,
        "恢复回收站记录",
        [&](state::AppState& state) -> Result<void>
        {
            if (ids.empty())
            {
                return refusal(RestoreNothingChosenText);
            }
            std::set<uuid::Uuid> const chosen(ids.begin(), ids.end());
            state::VideoList restored;
            state::TaskList kept;
            std::size_t gone = 0;
            for (auto& entry : state.deleted_task_history)
            {
                std::optional<state::VideoItem> video;
                if (chosen.contains(entry.id))
                {
                    video = repository::trash::video_from_deleted_task(entry);
                }
                if (!video)
                {
                    // Not chosen, or no record inside: the entry stays as it is.
                    kept.push_back(std::move(entry));
                    continue;
                }
                std::error_code error;
                // A record without a path and a path that is not a regular file count alike. The
                // error_code overload keeps a failing lookup from throwing; it then reads as not
                // regular.
                if (!video->downloaded_video_path ||
                    !fs::is_regular_file(fs::path(*video->downloaded_video_path), error))
                {
                    ++gone;
                }
                restored.push_back(std::move(*video));
            }
            // The history's entries have been moved into the kept list by now and stay there on
            // this return, which relies on a failed change not being saved.
            if (restored.empty())
            {
                return make_error(ErrorKind::NotFound, std::string(RestoreNothingText));
            }
            state.deleted_task_history = std::move(kept);
            for (auto& video : restored)
            {
                // Undoes the marks a move sets: the flag, the time and the status. Completed is
                // set even when the video file is missing. Normalising comes last, so it sees the
                // final values.
                video.deleted = false;
                video.deleted_at.reset();
                video.download_status = std::string(state::task_state::Completed);
                state::normalize_video_item(video);
            }
            // Taken before the existing videos are appended: with 2 restored and 50 present, the
            // size would be 52 afterwards.
            auto const count = restored.size();
            // Restored records go to the front in trash order, ahead of the videos already in the
            // library.
            restored.insert(restored.end(),
                            std::make_move_iterator(state.videos.begin()),
                            std::make_move_iterator(state.videos.end()));
            state.videos = std::move(restored);
            std::string message = "已从回收站恢复 " + std::to_string(count) + " 条记录";
            // Missing files are a note in the message and not a failure, so the log level stays
            // "info".
            if (gone > 0)
            {
                message += "；其中 " + std::to_string(gone) + " 条本地文件已删除，无法自动恢复，请重新定位视频";
            }
            state.status_text = message;
            state::push_runtime_log(
                state.runtime_logs, Category, "info", nullptr, "恢复记录", message, std::nullopt, *host.clock);
            return {};
        });
}

// Without file deletion this just drops the chosen entries. With it, an entry goes when the
// clean-up reported no failure for it, and otherwise stays for another attempt. Unlike in a
// restore, ids that match nothing are no error; the count is then 0.
Result<state::AppState>
purge_videos_from_trash(Host const& host, std::vector<uuid::Uuid> const& ids, bool delete_local_files)
{
    return locked_library_change(
        host,
        "清理回收站",
        [&](state::AppState& state) -> Result<void>
        {
            if (ids.empty())
            {
                return refusal(PurgeNothingChosenText);
            }
            std::set<uuid::Uuid> const chosen(ids.begin(), ids.end());
            FailureMap failed;
            if (delete_local_files)
            {
                // Must run before the loop below moves the entries out, since the clean-up reads
                // the records from the history.
                failed = cleanup_deleted_task_batch(host.user_data_root, state, chosen, library_root(state));
            }
            std::vector<std::string> failures;
            state::TaskList kept;
            std::size_t removed = 0;
            for (auto& entry : state.deleted_task_history)
            {
                if (!chosen.contains(entry.id))
                {
                    kept.push_back(std::move(entry));
                    continue;
                }
                if (auto const it = failed.find(entry.id); it != failed.end())
                {
                    // Names the entry in the failure text: the video's file name if it is not
                    // empty and valid UTF-8, else the link. The path "/v/a.mp4" gives "a.mp4";
                    // "/v/" has an empty file name, so the link stays.
                    std::string name = entry.link;
                    if (entry.downloaded_video_path)
                    {
                        auto const file = fs::path(*entry.downloaded_video_path).filename().string();
                        if (!file.empty() && state::is_valid_utf8(file))
                        {
                            name = file;
                        }
                    }
                    failures.push_back(name + "：" + it->second);
                    kept.push_back(std::move(entry));
                    continue;
                }
                // The entry is not put into the kept list, so it is gone once the history is
                // replaced below.
                ++removed;
            }
            state.deleted_task_history = std::move(kept);
            // Three entries purged with their files and one failure read "已从回收站彻底删除 3 条并清理本地文件，失败
            // 1 条".
            std::string message = "已从回收站彻底删除 " + std::to_string(removed) +
                                  (delete_local_files ? " 条并清理本地文件" : " 条") + failure_suffix(failures);
            state.status_text = message;
            state::push_runtime_log(state.runtime_logs,
                                    Category,
                                    failures.empty() ? "info" : "warning",
                                    nullptr,
                                    "清理回收站",
                                    message,
                                    joined_detail(failures),
                                    *host.clock);
            return {};
        });
}

} // namespace commands::trash
