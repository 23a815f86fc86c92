/*
 * Both commands hand one callback to the trash command's locked library change; it edits the state
 * in place and returns either success or the error that ends the command. The clear works through
 * save, emergency backup, client backup and optional file deletion before it empties a single
 * list, so each step can still stop it with the records in memory. The undo finishes its fallible
 * decoding and settings merge on a separate loaded library, then moves that library into the state
 * field by field. Tasks that a worker is running are set aside first and put back last, because
 * the steps between them replace and settle the task list.
 */
#include "commands/clear_history.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/library.hpp"
#include "downloader/metadata.hpp"
#include "repository/backup.hpp"
#include "repository/compatibility.hpp"
#include "repository/export_images.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"
#include "repository/transcript.hpp"
#include "repository/v21_candidate.hpp"
#include "shell/lifecycle_backend.hpp"
#include "state/recent_libraries.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"

namespace commands::clear_history
{

namespace fs = std::filesystem;

namespace
{

// True for the four end states. A task in another state stays in the list when the history is
// cleared.
[[nodiscard]] bool is_finished(std::string_view state_raw)
{
    return state_raw == state::task_state::Failed || state_raw == state::task_state::Deleted ||
           state_raw == state::task_state::Completed || state_raw == state::task_state::Cancelled;
}

} // namespace

// Returns the error of the first step that fails. The order matters: the backup copies the library
// file, so the save must come first, and local files go only after both backups exist.
Result<state::AppState> clear_all_completed_records_with_backup(Host const& host, bool delete_local_files)
{
    return commands::trash::locked_library_change(
        host,
        "清空所有下载记录",
        [&](state::AppState& state) -> Result<void>
        {
            // Looks at the videos alone: with no videos the command ends here, even if finished
            // tasks or trash entries remain.
            if (state.videos.empty())
            {
                return make_error(ErrorKind::NotFound, std::string(NothingToClearText));
            }
            // The file must hold every record before it is copied.
            if (auto saved = host.store->save_library_and_state(state); !saved)
            {
                return saved;
            }
            fs::path const root(state.active_library->root_path);
            fs::path const database(state.active_library->database_path);
            auto backup = repository::backup::create_clear_history_backup(root, database, *host.clock);
            if (!backup)
            {
                return std::move(backup).error();
            }
            // A failure here ends the clear although the emergency backup has already been
            // written; that backup stays on disk.
            if (auto client = host.store->perform_client_auto_backup(state); !client)
            {
                return make_error(ErrorKind::Io, "客户端自动备份失败，清空已取消。\n" + client.error().message);
            }
            if (delete_local_files)
            {
                std::set<uuid::Uuid> ids;
                for (auto const& video : std::as_const(state.videos))
                {
                    // The cleanup takes a set of ids; this one holds every record, since the clear
                    // has no selection.
                    ids.insert(video.id);
                }
                auto const failed = commands::trash::cleanup_active_video_batch(host.user_data_root, state, ids, root);
                std::string lines;
                // Walks the videos rather than the failure map, so the message follows the
                // library's order. Two failures give two lines, each a file name, "：" and its
                // reason, with a line break only between them.
                for (auto const& video : std::as_const(state.videos))
                {
                    if (auto const it = failed.find(video.id); it != failed.end())
                    {
                        lines += (lines.empty() ? "" : "\n") + video.file_name + "：" + it->second;
                    }
                }
                if (!lines.empty())
                {
                    return make_error(ErrorKind::Io, "删除本地文件失败，清空已取消。\n" + lines);
                }
            }
            // Taken before the list is emptied; read later, it would report 0 cleared records.
            auto const count = state.videos.size();
            state.videos.clear();
            state.deleted_task_history.clear();
            // With tasks that are completed, running and failed, only the running one is left, so
            // its worker still finds its entry.
            erase_if(state.download_task_history,
                          [](state::DownloadTaskSnapshot const& task) { return is_finished(task.state_raw); });
            auto name = backup->filename().string();
            // Only the name shown in the message is replaced; the backup file keeps its own.
            if (!state::is_valid_utf8(name))
            {
                name = "清空前备份.mvlb";
            }
            state.status_text = "已清空 " + std::to_string(count) + " 条下载记录；应急备份：" + name;
            state::push_runtime_log(state.runtime_logs,
                                    "数据库",
                                    "warning",
                                    nullptr,
                                    "清空所有下载记录",
                                    state.status_text,
                                    std::nullopt,
                                    *host.clock);
            return {};
        });
}

// Replaces the library's records with those of the newest emergency backup. What is in the state
// at the time of the call is overwritten, apart from live tasks, merged settings and merged recent
// libraries.
Result<state::AppState> restore_last_cleared_records(Host const& host)
{
    return commands::trash::locked_library_change(
        host,
        "撤销上次清空",
        [&](state::AppState& state) -> Result<void>
        {
            fs::path const root(state.active_library->root_path);
            auto const backup = repository::backup::latest_clear_history_backup(root);
            if (!backup)
            {
                return make_error(ErrorKind::NotFound, std::string(NoBackupText));
            }
            // Decoded before anything is written: a damaged backup leaves file and state as they were.
            auto loaded = repository::compatibility::load_library_database(*backup, {}, *host.clock);
            if (!loaded)
            {
                return std::move(loaded).error();
            }
            // A reference into `loaded`, emptied piece by piece below: read a field of it before
            // the line that moves that field out.
            auto& incoming = loaded.value();
            // A candidate file of the older layout opens read only: restoring it would leave a library
            // that every later command refuses to save.
            if (repository::v21_candidate::is_v21_candidate_library(incoming))
            {
                return make_error(ErrorKind::Invalid, std::string(BackupNotCurrentLayoutText));
            }
            // Merged into a separate value and assigned further down, so a refused merge leaves
            // the present settings untouched.
            auto merged =
                commands::library::merge_library_settings_preserving_runtime_globals(state.settings, incoming.settings);
            if (!merged)
            {
                return std::move(merged).error();
            }
            repository::transcript::hydrate_video_document_sidecars(incoming.videos, root);
            auto const report = repository::export_::persist_imported_cover_assets(incoming, root);
            // Has to run before the lists are moved out: it works on `incoming`, whose runtime
            // logs then replace those of the state.
            repository::export_::record_database_cover_import_report(incoming, report, *host.clock);

            // Tasks with a worker right now keep their live entry; the worker reports into it.
            std::set<uuid::Uuid> const running =
                host.registries != nullptr ? host.registries->running_tasks() : std::set<uuid::Uuid>{};
            // Holds the live entries while the history is rebuilt. Without registries the running
            // set is empty, and the whole history comes from the backup.
            state::TaskList live;
            for (auto& task : state.download_task_history)
            {
                if (running.contains(task.id))
                {
                    live.push_back(std::move(task));
                }
            }

            state.settings = std::move(merged).value();
            state.videos = std::move(incoming.videos);
            state.download_task_history.clear();
            for (auto& task : incoming.download_task_history)
            {
                // The backup's older entry for a running task is dropped; otherwise the same id
                // would stand in the list twice once the live one returns.
                if (!running.contains(task.id))
                {
                    state.download_task_history.push_back(std::move(task));
                }
            }
            state.deleted_task_history = std::move(incoming.deleted_task_history);
            state.task_center_archived_records = std::move(incoming.task_center_archived_records);
            state.runtime_logs = std::move(incoming.runtime_logs);
            state.library_cover_assets_by_task_id = std::move(incoming.package_cover_assets_by_task_id);
            state.library_extra_fields = std::move(incoming.extra_fields);
            state.library_package_extra_fields = std::move(incoming.package_extra_fields);
            state.library_schema_version = incoming.schema_version;
            state.library_compatibility_version = incoming.compatibility_version;
            state.library_format_version = incoming.package_format_version;
            state.library_app_version = incoming.package_app_version;
            state.library_exported_at = incoming.package_exported_at;
            // A backup without videos gets them rebuilt from its tasks. This runs before the live
            // tasks are back, so an unfinished download yields no record.
            if (state.videos.empty())
            {
                for (auto const& task : std::as_const(state.download_task_history))
                {
                    // A completed task qualifies even without a recorded path, another one only
                    // with a path: a failed task that has none is skipped.
                    if (task.state_raw != state::task_state::Completed && !task.downloaded_video_path)
                    {
                        continue;
                    }
                    if (auto video = repository::records::video_from_download_task(task))
                    {
                        state.videos.push_back(std::move(*video));
                    }
                }
            }
            // Merged, not replaced, so libraries opened since the backup are not simply
            // overwritten by its list.
            state.recent_repositories =
                state::merge_recent_repositories(std::move(state.recent_repositories), incoming.recent_repositories);
            // Restored running or queued tasks have no worker: settle them as a start would.
            (void)lifecycle_backend::recover_interrupted_tasks_on_startup(state, *host.clock);
            // Added only after the settling above, which would otherwise treat them as
            // interrupted. If R runs and the backup holds R and a queued Q, Q is settled and the
            // list becomes R, Q.
            state.download_task_history.insert(state.download_task_history.begin(),
                                               std::make_move_iterator(live.begin()),
                                               std::make_move_iterator(live.end()));
            commands::library::reset_standalone_view_state(state);
            // Needs the restored lists in place, as the paths it works on came with the backup;
            // the covers are attached after it.
            repository::relink::normalize_repository_paths(state, root);
            if (auto covers = downloader::metadata::attach_cover_paths(state, root); !covers)
            {
                return covers;
            }
            state.status_text = std::string(RestoredText);
            return {};
        });
}

} // namespace commands::clear_history
