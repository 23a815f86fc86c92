/*
 * Moves the application from one video library to another, by creating a library, adding a file to
 * the open one or opening an existing file, and also saves the open library and edits the recent
 * list. A switching command takes the state lock, checks its target, loads the state, stops the
 * running work, saves the library being left, and only then puts the new library's values into
 * that same state and saves it. This order matters because the old and the new library share one
 * AppState: replacing its lists before the first save would lose the old library's records. The
 * stopped tasks' processes are ended last, with the lock released.
 */
#include "commands/library.hpp"

#include <algorithm>
#include <system_error>

#include "base/url.hpp"
#include "downloader/metadata.hpp"
#include "repository/compatibility.hpp"
#include "repository/database.hpp"
#include "repository/export_images.hpp"
#include "repository/fs_utils.hpp"
#include "repository/library_save.hpp"
#include "repository/paths.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/state_library.hpp"
#include "repository/transcript.hpp"
#include "repository/v21_candidate.hpp"
#include "shell/lifecycle_backend.hpp"
#include "state/error_text.hpp"
#include "state/library_database.hpp"
#include "state/recent_libraries.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"

namespace commands::library
{

namespace fs = std::filesystem;

namespace
{

// The custom field and its value that mark a task as coming from a browser capture. Such a task
// depends on temporary credentials that do not outlive a switch, so it fails where an ordinary
// download is paused.
constexpr std::string_view SourceModeKey = hidden_keys::SourceMode;
constexpr std::string_view BrowserCapture = "browserCapture";
constexpr std::string_view CaptureExpiredText = "切换视频库后浏览器临时凭据已失效，请重新播放页面并再次捕获";
constexpr std::string_view RecognitionStoppedText = "切换视频库时已停止，识别任务可重新执行";
constexpr std::string_view DownloadPausedText = "切换视频库时已暂停，可重新打开原库继续";

// A missing field reads as empty text, so callers can compare the result directly without a
// separate test for absence.
[[nodiscard]] std::string custom_field(state::DownloadTaskSnapshot const& task, std::string_view key)
{
    auto const found = task.custom_field_values.find(key);
    return found == task.custom_field_values.end() ? std::string() : found->second;
}

// Relies on the lossy conversion changing nothing but invalid bytes: text that comes back
// identical was valid UTF-8.
[[nodiscard]] bool is_utf8(std::string const& bytes)
{
    return url::utf8_lossy(bytes) == bytes;
}

[[nodiscard]] std::string lossy_path_text(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

// The folder's own name when it is readable text that is not blank, else the fallback.
[[nodiscard]] std::string library_name_of(fs::path const& root, std::string_view fallback, bool allow_blank)
{
    // A root of "/" or a path ending in a slash has an empty filename and gets the fallback. A
    // folder named with a single space keeps that name when allow_blank is true and gets the
    // fallback when it is false.
    std::string const name = root.filename().native();
    if (is_utf8(name) && !name.empty() && (allow_blank || !state::is_blank(name)))
    {
        return name;
    }
    return std::string(fallback);
}

using repository::state_library::guard_editable;

// Runs clear on the value while its mutex is held; a null pointer means there is nothing to clean.
// The lock ends with the if statement, so consecutive calls never hold two registries' locks
// together.
template <typename T, typename F>
void clear_guarded(std::shared_ptr<movuna_backend::Guarded<T>> const& guarded, F&& clear)
{
    if (!guarded)
    {
        return;
    }
    // A poisoned registry is skipped: the switch goes on without that cleaning.
    if (auto lock = guarded->mutex.lock())
    {
        clear(guarded->value);
    }
}

// Which of the new-library values differ for a second file in the open library's folder.
enum class NewLibraryKind
{
    Library,
    MovunaFile,
};

// Rewrites the loaded state in place so that it describes an empty library at the given database
// path. Settings not assigned here stay as they were loaded. Nothing is saved here:
// finish_new_library does that, and the caller must set status_text in between.
void apply_new_library_values(state::AppState& state,
                              std::string const& name,
                              fs::path const& root,
                              fs::path const& database,
                              NewLibraryKind kind,
                              state::Clock const& clock)
{
    bool const file = kind == NewLibraryKind::MovunaFile;
    auto& settings = state.settings;
    settings.database_display_name = name;
    settings.active_repository_root_path = lossy_path_text(root);
    settings.active_repository_database_path = lossy_path_text(database);
    settings.active_repository_bookmark_data.reset();
    // The two naming flags are opposites: a second file keeps the name the user typed, while the
    // file of a new library is left to automatic naming.
    settings.active_movuna_file_auto_name_enabled = !file;
    settings.active_movuna_file_manual_name = file;
    settings.active_movuna_file_creation_date_text =
        repository::database::detected_database_date_text(database, clock);
    state.library_schema_version = 2;
    state.library_compatibility_version = 1;
    state.library_format_version = 1;
    state.library_app_version = repository::database::app_display_version_text();
    state.library_exported_at = state::now_text(clock);
    state.library_cover_assets_by_task_id.clear();
    state.library_extra_fields.clear();
    state.library_package_extra_fields.clear();
    state.active_library =
        state::ActiveLibrary{name,
                             settings.active_repository_root_path,
                             settings.active_repository_database_path,
                             std::string(file ? "空白 Movuna 文件" : state::ActiveLibraryBlankText),
                             false};
    // These lists still held the records of the library being left. They may be cleared only
    // because load_and_switch has already saved that library; cleared earlier, they would have
    // been saved empty.
    state.videos.clear();
    state.download_task_history.clear();
    state.deleted_task_history.clear();
    state.runtime_logs.clear();
    if (file)
    {
        // For a second file only; a new library keeps the archived records that were loaded with
        // the state.
        state.task_center_archived_records.clear();
    }
}

// The shared ending of the creating commands, after the switch: log entry, recent list, library file,
// state.json; then, with the lock released, the stopped tasks' processes.
[[nodiscard]] Result<state::AppState> finish_new_library(Context& context,
                                                         breakable_mutex::Guard guard,
                                                         state::AppState state,
                                                         std::string const& title,
                                                         std::vector<uuid::Uuid> const& stopped,
                                                         NewLibraryKind kind)
{
    // The log was emptied with the other lists, so this is the new library's first entry. It
    // repeats status_text, which the caller has to set beforehand, and it is added before the save
    // so that it is stored too.
    state::push_runtime_log(
        state.runtime_logs, "系统", "info", nullptr, title, state.status_text, std::nullopt, *context.clock);
    state::upsert_recent(state, *context.clock);
    if (kind == NewLibraryKind::MovunaFile)
    {
        // The save treats a missing file of a library that is not marked blank as lost and points the
        // library at the other file of the folder, which would then be overwritten with this empty
        // library. The new file is therefore written first.
        repository::state_library::LibraryServices const services;
        repository::state_library::AppStateSaveSubject subject(state, services);
        auto text = subject.library_database_text();
        if (!text)
        {
            return std::move(text).error();
        }
        if (auto written = repository::fs_utils::atomic_write_text(
                state.active_library->database_path, text->joined(), false);
            !written)
        {
            return written.error();
        }
    }
    if (auto saved = context.store.save_library_and_state(state); !saved)
    {
        return saved.error();
    }
    {
        // The guard is a parameter and would otherwise live until the function returns. Moving it
        // into a local of this block releases the lock at the closing brace, so stopping processes
        // does not hold up other commands.
        auto released = std::move(guard);
    }
    stop_library_transition_processes(context.registries, stopped);
    return state;
}

// The state after the old library has been left, together with the ids of its unfinished tasks.
// The ids have to reach stop_library_transition_processes after unlocking, because nothing in the
// switch itself calls stop_task_process.
struct Switched
{
    state::AppState state;
    std::vector<uuid::Uuid> stopped;
};

// Load, transition of the running work, save of the library being left, standalone view reset.
[[nodiscard]] Result<Switched> load_and_switch(Context& context)
{
    // The caller must already hold the state lock and keep it until its own save. This function
    // does not take the lock, and a change made by another command in between would be
    // overwritten.
    auto loaded = context.store.load_state();
    if (!loaded)
    {
        return loaded.error();
    }
    Switched out{std::move(loaded).value(), {}};
    // Comes before the save, so that the library being left is stored with its tasks already
    // paused or failed instead of still marked as downloading.
    out.stopped = prepare_library_transition(out.state, context.backend, context.registries, *context.clock);
    if (auto saved = repository::state_library::save_active_library_before_switch(out.state); !saved)
    {
        return saved.error();
    }
    // Comes after the save, which therefore still sees the open mode and standalone fields that
    // belong to the old library.
    reset_standalone_view_state(out.state);
    return out;
}

// A folder that already exists counts as success: create_directories then returns false without
// setting the error code, and only the error code is looked at.
[[nodiscard]] Result<void> create_folder_tree(fs::path const& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    return {};
}

} // namespace

// JSON names of the settings that belong to this computer and not to a library; opening a library
// keeps their current values. A new setting of this kind must be added here under its exact JSON
// key, or the opened file's value replaces it. The list is built on the first call, and its views
// point at string literals, so they stay valid for the whole run.
std::vector<std::string_view> const& installation_setting_keys()
{
    static std::vector<std::string_view> const keys{
        "userDataRootPath",
        "firstLaunchAt",
        "controlServerURL",
        // Tools and the folder they live in (ffmpeg and yt-dlp are found there).
        "toolsDir",
        "tesseractCliPath",
        "whisperCliPath",
        "whisperModelPath",
        // Cookies and the browsers they are read from.
        "downloadCookiesFile",
        "downloadCookieBrowser",
        "douyinHomepageCookieBrowser",
        "bilibiliCookieBrowser",
        // Service endpoints.
        "weChatSphParserEndpoint",
        // Folders of this computer.
        "clientAutoBackupFolderPath",
        "watchedFolderPaths",
        "downloadDir",
        "markdownExportDir",
        "markdownExportFolderPath",
    };
    return keys;
}

// A key that starts with "managed" counts without being listed. Other keys must match exactly,
// including case: "downloadDir" is an installation key, "downloaddir" is not.
bool is_installation_setting_key(std::string_view key)
{
    auto const& keys = installation_setting_keys();
    return key.starts_with("managed") || std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Brings unfinished work to rest in the state and in the registries, and returns the ids of all
// tasks that were downloading, queued or paused. For example, a queued download becomes paused, a
// queued OCR task becomes failed with progress 0, and a paused download stays as it is but gets a
// log entry. It saves nothing and does not end processes; the caller does both, in that order.
std::vector<uuid::Uuid> prepare_library_transition(state::AppState& state,
                                                   movuna_backend::MovunaBackend const& backend,
                                                   state::TaskRegistries& registries,
                                                   state::Clock const& clock)
{
    // Copies keep each task as it was before the switch. The loop below edits the history while
    // its decisions, and the later update of the video statuses, use the earlier values.
    state::TaskList copies;
    for (auto const& task : std::as_const(state.download_task_history))
    {
        if (task.state_raw == state::task_state::Downloading || task.state_raw == state::task_state::Queued ||
            task.state_raw == state::task_state::Paused)
        {
            copies.push_back(task);
        }
    }
    std::vector<uuid::Uuid> ids;
    state::TaskList failed_recognition;
    for (auto const& copy : copies)
    {
        state::request_download_stop(registries, copy.id);
        bool const capture = custom_field(copy, SourceModeKey) == BrowserCapture;
        // A paused task needs no change unless it came from a browser capture; that one cannot be
        // resumed with expired credentials, so it fails even from the paused state.
        bool const affected = copy.state_raw != state::task_state::Paused || capture;
        // The copies hold no position in the history, so the live task is looked up by id, and one
        // that is not found is passed over.
        auto find = [&]
        {
            return state.download_task_history.find_if([&](auto const& task) { return task.id == copy.id; });
        };
        if (affected)
        {
            if (auto it = find(); it != state.download_task_history.end())
            {
                auto const kind = custom_field(copy, state::task_key::Kind);
                it->speed_bytes_per_second.reset();
                if (capture || kind == state::task_kind::Transcription || kind == state::task_kind::Ocr ||
                    kind == state::task_kind::Metadata)
                {
                    // These tasks are started again from the beginning, so progress returns to 0
                    // and the failure time is recorded. The capture text takes precedence: a
                    // captured task of kind OCR reports expired credentials and not stopped
                    // recognition.
                    it->state_raw = std::string(state::task_state::Failed);
                    it->progress = 0.0;
                    it->failed_at = state::now_text(clock);
                    it->message = std::string(capture ? CaptureExpiredText : RecognitionStoppedText);
                    failed_recognition.push_back(copy);
                }
                else
                {
                    // Progress is left alone here: a download stopped at 0.4 still shows 0.4 after
                    // the pause.
                    it->state_raw = std::string(state::task_state::Paused);
                    it->message = std::string(DownloadPausedText);
                }
            }
        }
        // Stands outside the affected test, so a task that was already paused is logged as well.
        // The live task is passed, not the copy, so the entry is made from the new state and
        // message.
        if (auto it = find(); it != state.download_task_history.end())
        {
            state::push_task_runtime_log(state.runtime_logs, *it, clock);
        }
        ids.push_back(copy.id);
    }
    // A record whose transcription or OCR was stopped shows it as failed.
    lifecycle_backend::update_recovery_video_statuses(state, failed_recognition);

    // The payload map is keyed by the text form of an id, while the task registries take the uuid
    // itself, so both forms are needed.
    std::set<std::string, std::less<>> id_texts;
    for (auto const& id : ids)
    {
        id_texts.insert(uuid::to_string(id));
    }
    // The backend's registries are not part of the saved state and would otherwise carry over into
    // the next library. Payloads are erased only for the ids collected above, whereas the drain
    // time and the watched-folder state are cleared completely.
    clear_guarded(backend.scheduled_drain_at, [](auto& value) { value.reset(); });
    clear_guarded(backend.ephemeral_download_payloads,
                  [&](auto& map)
                  {
                      for (auto const& id : id_texts)
                      {
                          map.erase(id);
                      }
                  });
    clear_guarded(backend.watched_folder_state, [](auto& map) { map.clear(); });
    for (auto const& id : ids)
    {
        state::finish_running_task(registries, id);
    }
    // Without this reset, a cooldown caused by failures in the old library would still be in force
    // after the switch.
    clear_guarded(backend.douyin_throttle_state,
                  [](auto& throttle)
                  {
                      throttle.cooldown_until.reset();
                      throttle.recent_failures.clear();
                      throttle.last_start.reset();
                  });
    return ids;
}

// Expects the ids returned by prepare_library_transition and is called once the state lock has
// been released.
void stop_library_transition_processes(state::TaskRegistries& registries, std::vector<uuid::Uuid> const& ids)
{
    for (auto const& id : ids)
    {
        state::stop_task_process(registries, id);
    }
}

// Changes the state in memory only. open_video_library fills these fields again for a read-only
// view, so the reset has to come before that.
void reset_standalone_view_state(state::AppState& state)
{
    state.open_mode = std::string(state::OpenModeRepository);
    state.standalone_database_path.clear();
    state.standalone_database_name.clear();
    state.standalone_database_summary_text.clear();
    state.standalone_database_linked_video_count = 0;
    state.standalone_database_missing_video_count = 0;
}

// Starts from the incoming settings and puts the current values of the installation keys over
// them. With downloadDir "/a" now and "/b" in the file, the result has "/a", while a key that is
// not an installation key keeps the file's value. Going through JSON lets the keys be matched by
// name and not field by field.
Result<state::AppSettings>
merge_library_settings_preserving_runtime_globals(state::AppSettings const& current,
                                                  state::AppSettings const& incoming)
{
    json::Value const current_tree = state::app_settings_to_json_value(current);
    json::Value merged = state::app_settings_to_json_value(incoming);
    // Both trees are checked before the loop, which walks one by key and assigns into the other;
    // neither works on a value that is not an object.
    if (!current_tree.is_object())
    {
        return make_error(ErrorKind::Invalid, "当前设置格式无效");
    }
    if (!merged.is_object())
    {
        return make_error(ErrorKind::Invalid, "导入设置格式无效");
    }
    for (auto const& [key, value] : current_tree.items())
    {
        if (is_installation_setting_key(key))
        {
            merged[key] = value;
        }
    }
    // The merged tree is read back into typed settings; a value the reader rejects ends the merge
    // with an error, and neither input has been changed.
    auto read = state::app_settings_from_json_value(std::move(merged));
    if (!read)
    {
        return make_error(ErrorKind::Invalid, state::display_error(read.error()));
    }
    return read;
}

// Works the other way round from the merge above: the current settings are the base, and only the
// display name, the type options, the field order, the column titles and the custom field
// definitions come from the candidate.
state::AppSettings merge_v21_candidate_library_preferences(state::AppSettings const& current,
                                                           state::AppSettings const& candidate)
{
    state::AppSettings merged = current;
    merged.database_display_name = candidate.database_display_name;
    merged.type_options = candidate.type_options;
    merged.preview_field_order = candidate.preview_field_order;
    merged.completed_column_title_overrides = candidate.completed_column_title_overrides;
    // Copied only when the candidate has them, so a file without definitions leaves the current
    // ones in place.
    if (auto found = candidate.extra_fields.find(hidden_keys::V21CandidateCustomFieldDefinitions);
        found != candidate.extra_fields.end())
    {
        merged.extra_fields[found->first] = found->second;
    }
    return merged;
}

// For commands that check paths or create folders before they load anything; the others take lock
// and state together through lock_and_load. The returned guard must be kept until the command has
// saved.
Result<breakable_mutex::Guard> lock_state(Context& context)
{
    auto guard = context.backend.lock_state();
    if (!guard)
    {
        return make_error(ErrorKind::BrokenLock, std::string(movuna_backend::StateLockBrokenText));
    }
    return guard;
}

Result<state::AppState> load_app_state(Context& context)
{
    auto locked = state_store::lock_and_load(context.backend, context.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    // The refreshed metadata goes into the returned state only; this command saves nothing.
    state::refresh_app_metadata(locked->state);
    return std::move(locked->state);
}

Result<state::AppState> save_video_library(Context& context)
{
    auto locked = state_store::lock_and_load(context.backend, context.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    state::AppState state = std::move(locked->state);
    if (auto allowed = guard_editable(state, "保存当前 Movuna 文件"); !allowed)
    {
        return allowed.error();
    }
    // Set before the save, so the state being saved and the one returned carry the same text.
    state.status_text = "当前视频库已保存";
    if (auto saved = context.store.save_library_and_state(state); !saved)
    {
        return saved.error();
    }
    return state;
}

// Collects the files that a write must not replace and leaves the decision to
// validate_write_target. A null state limits them to the application's own state files; the
// creating commands pass null because they check their target before loading the state.
Result<void> check_write_target(Context& context,
                                fs::path const& target,
                                repository::paths::WriteTargetKind kind,
                                state::AppState const* state)
{
    std::vector<fs::path> kept;
    for (auto path : {context.store.app_state_path(), context.store.app_state_last_good_path()})
    {
        if (path)
        {
            kept.push_back(std::move(path).value());
        }
    }
    if (state != nullptr && state->active_library)
    {
        // The last-good copy is listed with its database because opening a damaged library falls
        // back on such a copy.
        fs::path const database{state->active_library->database_path};
        kept.push_back(database);
        kept.push_back(repository::fs_utils::last_good_sidecar_path(database));
    }
    std::optional<fs::path> root;
    if (context.user_data_root)
    {
        if (auto found = context.user_data_root())
        {
            root = std::move(found).value();
        }
    }
    return repository::paths::validate_write_target(target, kind, root, kept);
}

// Creates the library in a folder of its own below parent_dir. All folder work is done before
// load_and_switch, so a refused or failed folder leaves the open library and its running tasks
// untouched.
Result<state::AppState>
create_video_library(Context& context, std::string_view parent_dir, std::string_view name)
{
    auto guard = lock_state(context);
    if (!guard)
    {
        return guard.error();
    }
    std::string_view const parent_text = state::trim(parent_dir);
    if (parent_text.empty())
    {
        return make_error(ErrorKind::Invalid, "请选择视频库要存放的位置");
    }
    fs::path const parent{std::string(parent_text)};
    // Checked before the first folder is made, so a refused location leaves nothing behind on
    // disk.
    if (auto allowed = check_write_target(context, parent, repository::paths::WriteTargetKind::Folder, nullptr);
        !allowed)
    {
        return allowed.error();
    }
    if (auto made = create_folder_tree(parent); !made)
    {
        return made.error();
    }
    std::string const folder_name =
        downloader::metadata::sanitize_name(name, repository::database::FallbackLibraryName);
    fs::path const root = repository::database::unique_dir(parent, folder_name);
    if (auto dirs = repository::database::ensure_library_dirs(root); !dirs)
    {
        return dirs.error();
    }
    auto switched = load_and_switch(context);
    if (!switched)
    {
        return switched.error();
    }
    auto& state = switched.value().state;
    // Read back from the folder that was really chosen, since sanitizing and the search for an
    // unused folder name can both change what the user typed.
    std::string const library_name = library_name_of(root, repository::database::FallbackLibraryName, true);
    fs::path const database =
        root / repository::database::default_database_file_name(library_name, *context.clock);
    apply_new_library_values(state, library_name, root, database, NewLibraryKind::Library, *context.clock);
    state.status_text = "已创建视频库：" + library_name;
    // Only the state member is moved out of switched; the stopped ids are a separate member and
    // can still be read in the same call.
    return finish_new_library(context,
                              std::move(guard).value(),
                              std::move(state),
                              "新建视频库",
                              switched.value().stopped,
                              NewLibraryKind::Library);
}

// Like create_video_library, but the chosen folder itself becomes the root. It must already exist
// and must hold no Movuna file; adding a second file is left to
// create_movuna_file_in_active_library.
Result<state::AppState> create_video_library_in_folder(Context& context, std::string_view folder_path)
{
    auto guard = lock_state(context);
    if (!guard)
    {
        return guard.error();
    }
    fs::path const folder{std::string(state::trim(folder_path))};
    std::error_code error;
    // The error_code overload makes is_directory return false for a missing or unreadable path
    // where it would otherwise throw, so such input ends in the same message as an empty path.
    if (folder.empty() || !fs::is_directory(folder, error))
    {
        return make_error(ErrorKind::Invalid, "请选择一个现有文件夹来创建视频库");
    }
    if (auto allowed = check_write_target(context, folder, repository::paths::WriteTargetKind::Folder, nullptr);
        !allowed)
    {
        return allowed.error();
    }
    auto existing = repository::database::movuna_database_paths_in_root(folder);
    if (!existing)
    {
        return existing.error();
    }
    if (!existing.value().empty())
    {
        return make_error(ErrorKind::Invalid, "该文件夹中已经存在 Movuna 文件，请直接选择并打开。");
    }
    if (auto dirs = repository::database::ensure_library_dirs(folder); !dirs)
    {
        return dirs.error();
    }
    auto switched = load_and_switch(context);
    if (!switched)
    {
        return switched.error();
    }
    auto& state = switched.value().state;
    std::string const library_name =
        library_name_of(folder, repository::database::FallbackLibraryName, false);
    fs::path const database =
        folder / repository::database::default_database_file_name(library_name, *context.clock);
    apply_new_library_values(state, library_name, folder, database, NewLibraryKind::Library, *context.clock);
    state.status_text = "已在当前文件夹新建并打开视频库：" + library_name;
    return finish_new_library(context,
                              std::move(guard).value(),
                              std::move(state),
                              "新建并打开视频库",
                              switched.value().stopped,
                              NewLibraryKind::Library);
}

// Adds an empty file to the open library's folder and makes it the active one. The state is loaded
// once for the checks and again by load_and_switch; the guard inside locked is held throughout, so
// no other command can save in between.
Result<state::AppState> create_movuna_file_in_active_library(Context& context, std::string_view file_name)
{
    auto locked = state_store::lock_and_load(context.backend, context.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    // The checks use the first load and come before the switch, so a refusal stops no task.
    if (auto allowed = guard_editable(locked->state, "新建 Movuna 文件"); !allowed)
    {
        return allowed.error();
    }
    if (!locked->state.active_library)
    {
        return make_error(ErrorKind::Invalid, "请先创建或打开一个视频库");
    }
    fs::path const root{locked->state.active_library->root_path};
    std::error_code error;
    if (root.empty() || !fs::is_directory(root, error))
    {
        return make_error(ErrorKind::Invalid, "当前视频库文件夹不可用，无法新建 Movuna 文件");
    }
    std::string const sanitized = repository::database::sanitize_database_file_name(file_name);
    if (sanitized.empty())
    {
        return make_error(ErrorKind::Invalid, "Movuna 文件名不能为空");
    }
    // The name comes from the folder, not from the new file, because all files in a folder belong
    // to one library.
    std::string const library_name = library_name_of(root, repository::database::FallbackLibraryName, false);
    auto switched = load_and_switch(context);
    if (!switched)
    {
        return switched.error();
    }
    if (auto dirs = repository::database::ensure_library_dirs(root); !dirs)
    {
        return dirs.error();
    }
    // Chosen after the switch: saving the library being left may rename its file to the typed name,
    // and the new file must not be written over it.
    auto database = repository::records::unique_file_path(root, sanitized);
    if (!database)
    {
        return database.error();
    }
    auto& state = switched.value().state;
    apply_new_library_values(
        state, library_name, root, database.value(), NewLibraryKind::MovunaFile, *context.clock);
    // unique_file_path may have chosen another name than the typed one, so the message shows the
    // real one, or a fixed text when it is not valid UTF-8.
    std::string const new_name = database.value().filename().native();
    state.status_text = "已在视频库“" + library_name + "”中新建并打开：" +
                        (is_utf8(new_name) ? new_name : std::string("新建 Movuna 文件.mvlb"));
    return finish_new_library(context,
                              std::move(locked->guard),
                              std::move(state),
                              "新建 Movuna 文件",
                              switched.value().stopped,
                              NewLibraryKind::MovunaFile);
}

// Takes an entry off the recent list; the code here deletes no library file.
Result<state::AppState> remove_recent_repository(Context& context, std::string_view database_path)
{
    auto locked = state_store::lock_and_load(context.backend, context.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    state::AppState state = std::move(locked->state);
    if (auto removed = state::remove_recent_repository_entries(state.recent_repositories, database_path);
        !removed)
    {
        return removed.error();
    }
    // The list is held twice, in the state and in its settings. Both are updated before the save,
    // so that the removed entry does not survive in one of them.
    state.settings.recent_repositories = state.recent_repositories;
    state.status_text = std::string(state::RecentRemovedStatusText);
    if (auto saved = context.store.save_state(state); !saved)
    {
        return saved.error();
    }
    return state;
}

// Works in two phases. It first finds and reads the chosen file, and an error up to that point
// leaves the current library open and its tasks running; then it switches and fills the state from
// the file. The result is an editable library, a read-only v2.1 view or a read-only view of a
// last-good copy, and the flags set after loading decide which steps each of them skips.
Result<state::AppState> open_video_library(Context& context, std::string const& path)
{
    auto guard = lock_state(context);
    if (!guard)
    {
        return guard.error();
    }
    // Root and database file.
    fs::path const chosen{path};
    fs::path root;
    fs::path database;
    std::error_code error;
    // A regular file without a database name falls through to the folder test, fails that too, and
    // ends in the general message below.
    if (fs::is_regular_file(chosen, error) && repository::database::is_database_path(chosen))
    {
        // A bare name such as "a.mvlb" has no parent path, so there would be no root folder to
        // work with.
        if (!chosen.has_parent_path())
        {
            return make_error(ErrorKind::Invalid, "视频库文件路径无效");
        }
        database = chosen;
        root = chosen.parent_path();
    }
    else if (fs::is_directory(chosen, error))
    {
        // A folder is opened only when it holds exactly one file: none asks the user to confirm a
        // new one, two or more ask for a choice.
        auto files = repository::database::movuna_database_paths_in_root(chosen);
        if (!files)
        {
            return files.error();
        }
        if (files.value().empty())
        {
            return make_error(ErrorKind::NotFound, "该文件夹里还没有 Movuna 文件，请先确认是否新建。");
        }
        if (files.value().size() > 1)
        {
            return make_error(ErrorKind::Invalid,
                              "该视频库里有多个 Movuna 文件，请选择要打开的 .mvlb 文件。");
        }
        database = files.value().front();
        root = chosen;
    }
    else
    {
        return make_error(ErrorKind::Invalid, "请选择视频库文件夹，或 .mvlb / .movunadb 文件");
    }

    auto load =
        repository::compatibility::load_existing_library_database_with_recovery(database, {}, *context.clock);
    if (!load)
    {
        return load.error();
    }
    // The flags are taken while incoming is still whole, since its lists are moved into the state
    // further down. They are independent of each other: a recovered copy can also be portable or a
    // v2.1 candidate.
    auto& incoming = load.value().database;
    bool const v21_view = repository::v21_candidate::is_v21_candidate_library(incoming);
    bool const portable = incoming.package_purpose == state::PortableExportPurpose;
    bool const last_good = load.value().recovered_from_last_good;
    std::string const last_good_path =
        load.value().recovery_path ? lossy_path_text(*load.value().recovery_path) : std::string();
    if (!v21_view)
    {
        repository::transcript::hydrate_video_document_sidecars(incoming.videos, root);
    }

    auto loaded = context.store.load_state();
    if (!loaded)
    {
        return loaded.error();
    }
    // Must be worked out before the settings are replaced by the file's own. Paths are compared as
    // normalized text, so "/lib/./a.mvlb" equals "/lib/a.mvlb", but symbolic links are not
    // resolved.
    bool const same_manual_file =
        loaded.value().settings.active_movuna_file_manual_name &&
        fs::path(loaded.value().settings.active_repository_database_path).lexically_normal() ==
            database.lexically_normal();

    // Images embedded in a package file become files: in the library's folders, or, for a read-only
    // v2.1 view, in the file's own cache folder so the library folder is left as it is. A damaged
    // last-good copy is only looked at, so nothing is written for it.
    if (v21_view)
    {
        auto data_root = context.user_data_root();
        if (!data_root)
        {
            return data_root.error();
        }
        auto const report = repository::export_::persist_imported_cover_assets(
            incoming, repository::paths::standalone_database_cache_root(*data_root, database));
        repository::export_::record_database_cover_import_report(incoming, report, *context.clock);
    }
    else if (!last_good)
    {
        if (auto dirs = repository::database::ensure_library_dirs(root); !dirs)
        {
            return dirs.error();
        }
        // Reached only for an editable library, because it removes a folder from the library's
        // root.
        repository::fs_utils::remove_database_backup_folder(root);
        auto const report = repository::export_::persist_imported_cover_assets(incoming, root);
        repository::export_::record_database_cover_import_report(incoming, report, *context.clock);
    }

    state::AppState state = std::move(loaded).value();
    // The same order as in load_and_switch, which cannot be used here because the state had to be
    // loaded earlier for the comparison above.
    auto stopped = prepare_library_transition(state, context.backend, context.registries, *context.clock);
    if (auto saved = repository::state_library::save_active_library_before_switch(state); !saved)
    {
        return saved.error();
    }
    reset_standalone_view_state(state);

    // A v2.1 view borrows only display preferences. Any other file brings its own settings, apart
    // from those that belong to this computer.
    if (v21_view)
    {
        state.settings = merge_v21_candidate_library_preferences(state.settings, incoming.settings);
    }
    else
    {
        auto merged = merge_library_settings_preserving_runtime_globals(state.settings, incoming.settings);
        if (!merged)
        {
            return merged.error();
        }
        state.settings = std::move(merged).value();
    }

    state.videos = std::move(incoming.videos);
    state.download_task_history = std::move(incoming.download_task_history);
    state.deleted_task_history = std::move(incoming.deleted_task_history);
    state.task_center_archived_records = std::move(incoming.task_center_archived_records);
    state.runtime_logs = std::move(incoming.runtime_logs);
    // The recent list covers more than one library, so it is merged; replacing it like the other
    // lists would drop the entries known so far.
    state.recent_repositories =
        state::merge_recent_repositories(std::move(state.recent_repositories), incoming.recent_repositories);
    state.library_schema_version = incoming.schema_version;
    state.library_compatibility_version = incoming.compatibility_version;
    state.library_format_version = incoming.package_format_version;
    state.library_app_version = incoming.package_app_version;
    state.library_exported_at = incoming.package_exported_at;
    state.library_cover_assets_by_task_id = incoming.package_cover_assets_by_task_id;
    state.library_extra_fields = incoming.extra_fields;
    state.library_package_extra_fields = incoming.package_extra_fields;

    // A file that has tasks but no videos gets its videos rebuilt from the tasks, skipping those
    // that yield none. One existing video is enough to leave the list as it is.
    if (state.videos.empty() && !state.download_task_history.empty())
    {
        for (auto const& task : std::as_const(state.download_task_history))
        {
            if (auto video = repository::records::video_from_download_task(task))
            {
                state.videos.push_back(std::move(*video));
            }
        }
    }

    // The file may list tasks as running that have no process behind them, so they go through the
    // same recovery as at startup. The v2.1 view is left out.
    if (!v21_view)
    {
        (void)lifecycle_backend::recover_interrupted_tasks_on_startup(state, *context.clock);
    }

    // Settled before library_name, which uses it as the fallback when the folder's own name is
    // blank or not valid UTF-8.
    state.settings.database_display_name =
        repository::database::database_display_name(state.settings.database_display_name, root, database);
    std::string const library_name = library_name_of(root, state.settings.database_display_name, false);
    // The merged settings may still hold the paths from when the file was last saved, for example
    // before its folder was moved, so the paths actually opened replace them.
    state.settings.active_repository_root_path = lossy_path_text(root);
    state.settings.active_repository_database_path = lossy_path_text(database);

    // The helper works on its own small struct, so the three naming values are copied in and,
    // after the call, back into the settings. Leaving one out of the copy back would lose its
    // update.
    repository::database::NamingState naming{state.settings.active_movuna_file_auto_name_enabled,
                                             state.settings.active_movuna_file_manual_name,
                                             state.settings.active_movuna_file_creation_date_text};
    repository::database::refresh_active_database_naming_state(
        naming, database, same_manual_file, *context.clock);
    state.settings.active_movuna_file_auto_name_enabled = naming.auto_name_enabled;
    state.settings.active_movuna_file_manual_name = naming.manual_name;
    state.settings.active_movuna_file_creation_date_text = naming.creation_date_text;

    state.active_library = state::ActiveLibrary{library_name,
                                                state.settings.active_repository_root_path,
                                                state.settings.active_repository_database_path,
                                                std::string(state::ActiveLibraryOpenedText),
                                                v21_view};
    // Applied after the general values, so a recovered copy is read-only whatever its format.
    if (last_good)
    {
        state.active_library->read_only = true;
        state.active_library->status_text = std::string(state::ActiveLibraryLastGoodText);
    }

    // Needs the records already in the state and the root that was just opened.
    repository::relink::normalize_repository_paths(state, root);

    std::string message;
    if (last_good || v21_view)
    {
        // Read-only views show older transcript layouts converted in memory; no file is written.
        (void)repository::transcript::project_legacy_transcripts_for_read_only_view(state);
    }
    // The recovered case is tested first, so a v2.1 candidate read from its last-good copy is
    // reported as recovered.
    if (last_good)
    {
        state.open_mode = "recoveredLastGoodReadOnly";
        message = "主 .mvlb 文件已损坏；已从 last-good 备份只读恢复：" + last_good_path +
                  "。原文件未覆盖，请核对后另存。";
    }
    else if (v21_view)
    {
        state.open_mode = std::string(state::OpenModeStandaloneReadOnly);
        state.standalone_database_path = lossy_path_text(database);
        std::string const file_name = database.filename().native();
        state.standalone_database_name = is_utf8(file_name) ? file_name : std::string("Movuna文件");
        state.standalone_database_summary_text = ".mvlb v2.1 candidate 只读视图，共 " +
                                                 std::to_string(state.videos.size()) +
                                                 " 条记录；已保留完整原始 JSON，禁止原位保存、另存或转换。";
        message = "已只读打开 .mvlb v2.1 candidate；源文件不会被改写";
    }
    else
    {
        // Only an editable library is migrated. The returned count selects the message: 0 gives
        // the plain text and 3 adds "3 条双文稿记录"; a portable file gets its own message whatever the
        // count.
        auto migrated = repository::transcript::migrate_dual_transcript_storage(state);
        if (!migrated)
        {
            return migrated.error();
        }
        if (portable)
        {
            message = "已导入便携 Movuna 文件并转换为轻量工作库：" + library_name;
        }
        else if (*migrated == 0)
        {
            message = "已打开视频库：" + library_name;
        }
        else
        {
            message = "已打开视频库：" + library_name + "；已安全迁移 " + std::to_string(*migrated) +
                      " 条双文稿记录";
        }
    }
    // Status and log entry are set before the save, so they are part of what it is given.
    state.status_text = message;
    state::push_runtime_log(
        state.runtime_logs, "系统", "info", nullptr, "打开视频库", message, std::nullopt, *context.clock);

    // A v2.1 view is not added to the recent list; a recovered copy of another format is.
    if (!v21_view)
    {
        state::upsert_recent(state, *context.clock);
    }
    // A portable file opened read-only takes the other branch, because saving the library here
    // would write to the file being viewed.
    if (portable && !last_good && !v21_view)
    {
        // The portable file becomes a working library file at once.
        if (auto saved = context.store.save_library_and_state(state); !saved)
        {
            return saved.error();
        }
    }
    // The records read from the file move into the store's kept state and are then shared with the
    // answer, rather than held twice.
    else if (auto saved = context.store.save_state_sharing_lists(state); !saved)
    {
        return saved.error();
    }
    {
        // Releases the lock before processes are stopped, as finish_new_library does.
        auto released = std::move(guard).value();
    }
    stop_library_transition_processes(context.registries, stopped);
    return state;
}

} // namespace commands::library
