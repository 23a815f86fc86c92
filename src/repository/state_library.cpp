#include "repository/state_library.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/url.hpp"
#include "repository/all_transcripts.hpp"
#include "repository/compatibility.hpp"
#include "repository/database.hpp"
#include "repository/export.hpp"
#include "repository/paths.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/rich_text.hpp"
#include "repository/transcript.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace repository::state_library
{

namespace
{

[[nodiscard]] database::NamingState naming_of(state::AppSettings const& settings)
{
    return {settings.active_movuna_file_auto_name_enabled,
            settings.active_movuna_file_manual_name,
            settings.active_movuna_file_creation_date_text};
}

void store_naming(state::AppSettings& settings, database::NamingState naming)
{
    settings.active_movuna_file_auto_name_enabled = naming.auto_name_enabled;
    settings.active_movuna_file_manual_name = naming.manual_name;
    settings.active_movuna_file_creation_date_text = std::move(naming.creation_date_text);
}

void refresh_naming_keeping_switches(state::AppState& state, fs::path const& path, state::Clock const& clock)
{
    auto naming = naming_of(state.settings);
    database::refresh_active_database_naming_state(naming, path, true, clock);
    store_naming(state.settings, std::move(naming));
}

[[nodiscard]] std::optional<library_save::ActiveLibrary> save_view(state::AppState const& state)
{
    if (!state.active_library)
    {
        return std::nullopt;
    }
    auto const& open = *state.active_library;
    return library_save::ActiveLibrary{
        open.display_name, open.root_path, open.database_path, open.status_text, open.read_only};
}

// Whether `candidate` can be shown to be the open library's file under another name: renamed there by
// this process's automatic naming before the state recorded the new name, or (renamed or moved beside
// the lost one outside the application, or by an earlier run) holding a record or task whose id the open
// library holds. A library file carries no identity of its own (its header's paths are cleared when it
// is written), so these are what tell.
// A file without records may be taken too (none can be lost). A v2.1 candidate (opened read only,
// never written), a file of another library (records, none of them ours) and one that does not read
// are not taken: a save repointed there would overwrite them.
[[nodiscard]] bool is_this_librarys_file(fs::path const& candidate, fs::path const& lost, state::AppState const& state)
{
    // Automatic naming of this process moved the lost file there (state.json did not follow).
    auto const lost_text = paths::normalize_compare_text(lost);
    std::string followed = lost_text;
    for (auto const& rename : database::automatic_renames())
    {
        if (paths::normalize_compare_text(rename.from) == followed)
        {
            followed = paths::normalize_compare_text(rename.to);
        }
    }
    bool const renamed_here = followed != lost_text && followed == paths::normalize_compare_text(candidate);
    std::set<uuid::Uuid> ours;
    for (auto const& video : state.videos)
    {
        ours.insert(video.id);
    }
    for (auto const* tasks : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto const& task : *tasks)
        {
            ours.insert(task.id);
        }
    }
    auto text = compatibility::read_movuna_database_text(candidate);
    if (!text)
    {
        return false;
    }
    auto database = compatibility::decode_library_database_compat(*text, candidate);
    if (!database)
    {
        return false;
    }
    auto const read_only = database->package_extra_fields.find(hidden_keys::V21CandidateReadOnly);
    if (database->package_format_version == 2 ||
        (read_only != database->package_extra_fields.end() && read_only->second.is_boolean()))
    {
        return false;
    }
    if (renamed_here)
    {
        return true;
    }
    // A file without records loses none when it is written over: it may be this library's own, saved
    // when its last record went and state.json could not follow. One whose header names another
    // library is that library's (a new library made in this folder), and stays its own.
    if (database->videos.empty() && database->download_task_history.empty() &&
        database->deleted_task_history.empty())
    {
        auto const named = state::trim(database->repository_metadata.display_name);
        return named.empty() || state.active_library == std::nullopt ||
               named == state::trim(state.active_library->display_name);
    }
    if (ours.empty())
    {
        return false;
    }
    if (std::any_of(database->videos.begin(),
                    database->videos.end(),
                    [&](state::VideoItem const& video) { return ours.contains(video.id); }))
    {
        return true;
    }
    for (auto const* tasks : {&database->download_task_history, &database->deleted_task_history})
    {
        if (std::any_of(tasks->begin(),
                        tasks->end(),
                        [&](state::DownloadTaskSnapshot const& task) { return ours.contains(task.id); }))
        {
            return true;
        }
    }
    return false;
}

} // namespace

void update_active_database_path(state::AppState& state, fs::path const& path, state::Clock const& clock)
{
    std::string const text = url::utf8_lossy(path.string());
    state.settings.active_repository_database_path = text;
    if (state.active_library)
    {
        state.active_library->database_path = text;
    }
    state::upsert_recent(state, clock);
}

void auto_rename_active_database_if_needed(state::AppState& state, std::string_view reason, state::Clock const& clock)
{
    if (!state.active_library)
    {
        return;
    }
    auto naming = naming_of(state.settings);
    database::AutoRenameRequest request{state.active_library->database_path,
                                        state.active_library->root_path,
                                        state.active_library->display_name,
                                        state.videos.size(),
                                        state.download_task_history.size(),
                                        std::string(reason)};
    auto outcome = database::auto_rename_active_database(naming, request, clock);
    store_naming(state.settings, std::move(naming));
    if (outcome.warning)
    {
        state::push_runtime_log(state.runtime_logs,
                                "数据库",
                                "warning",
                                nullptr,
                                outcome.warning->title,
                                outcome.warning->message,
                                outcome.warning->detail,
                                clock);
    }
    if (outcome.new_database_path)
    {
        update_active_database_path(state, *outcome.new_database_path, clock);
    }
}

void repair_active_database_path_if_needed(state::AppState& state, state::Clock const& clock)
{
    if (!state.active_library)
    {
        return;
    }
    fs::path const root = state.active_library->root_path;
    std::error_code error;
    if (!fs::exists(root, error))
    {
        return;
    }
    fs::path const current = state.active_library->database_path;
    if (fs::exists(current, error))
    {
        refresh_naming_keeping_switches(state, current, clock);
        return;
    }
    std::vector<fs::path> candidates;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error))
    {
        if (database::is_database_path(it->path()))
        {
            candidates.push_back(it->path());
        }
    }
    std::sort(candidates.begin(), candidates.end());
    if (candidates.size() == 1 && !is_this_librarys_file(candidates.front(), current, state))
    {
        return; // the save then refuses, as with no file at all, and the other file stays as it is
    }
    if (candidates.size() == 1)
    {
        update_active_database_path(state, candidates.front(), clock);
        refresh_naming_keeping_switches(state, candidates.front(), clock);
        return;
    }
    if (candidates.size() > 1)
    {
        // No automatic rename may touch any of them until the user picks one.
        state.settings.active_movuna_file_auto_name_enabled = false;
        state.settings.active_movuna_file_manual_name = true;
        state.status_text = std::string(SeveralFilesStatusText);
        std::string detail;
        for (auto const& candidate : candidates)
        {
            detail += (detail.empty() ? "" : "\n") + url::utf8_lossy(candidate.string());
        }
        state::push_runtime_log(state.runtime_logs,
                                "数据库",
                                "warning",
                                nullptr,
                                "Movuna 文件路径需要重新选择",
                                "当前记录的 Movuna 文件不存在，视频库目录内存在多个候选文件。",
                                detail,
                                clock);
    }
}

AppStateSaveSubject::AppStateSaveSubject(state::AppState& state, LibraryServices const& services)
    : state_(state), services_(services)
{
}

std::optional<library_save::ActiveLibrary> AppStateSaveSubject::active_library() const
{
    return save_view(state_);
}

bool AppStateSaveSubject::is_background_library_mutation_blocked() const
{
    return state::is_background_library_mutation_blocked(state_);
}

void AppStateSaveSubject::set_active_library_status_text(std::string text)
{
    if (state_.active_library)
    {
        state_.active_library->status_text = std::move(text);
    }
}

void AppStateSaveSubject::set_status_text(std::string text)
{
    state_.status_text = std::move(text);
}

void AppStateSaveSubject::push_runtime_log(std::string_view category,
                                           std::string_view level,
                                           std::string_view title,
                                           std::string message)
{
    state::push_runtime_log(
        state_.runtime_logs, category, level, nullptr, title, message, std::nullopt, *services_.clock);
}

void AppStateSaveSubject::repair_active_database_path_if_needed()
{
    state_library::repair_active_database_path_if_needed(state_, *services_.clock);
}

void AppStateSaveSubject::auto_rename_active_database_if_needed(std::string_view reason)
{
    state_library::auto_rename_active_database_if_needed(state_, reason, *services_.clock);
}

// A service put in place of a default may change any record without saying which: the prints the
// passes hand on are forgotten after it.

void normalize_repository_paths(state::AppState& state,
                                fs::path const& root,
                                LibraryServices const& services,
                                RecordPrints* prints)
{
    if (prints != nullptr)
    {
        prints->forget();
    }
    if (services.normalize_repository_paths)
    {
        services.normalize_repository_paths(state, root);
        return;
    }
    if (services.normalisation_memo)
    {
        services.normalisation_memo->normalize_repository_paths(state, root, prints);
        return;
    }
    relink::normalize_repository_paths(state, root);
}

void AppStateSaveSubject::normalize_repository_paths(fs::path const& root)
{
    state_library::normalize_repository_paths(state_, root, services_, &prints_);
}

bool AppStateSaveSubject::layout_held()
{
    // Asked once a save: its passes either all switch layouts or none does.
    if (!layout_held_)
    {
        layout_held_ = services_.layout_switch_held && services_.layout_switch_held();
    }
    return *layout_held_;
}

Result<void> AppStateSaveSubject::migrate_dual_transcript_storage()
{
    if (layout_held())
    {
        return {};
    }
    if (services_.migrate_dual_transcript_storage)
    {
        prints_.forget();
        return services_.migrate_dual_transcript_storage(state_);
    }
    if (auto migrated =
            transcript::migrate_dual_transcript_storage(state_, services_.storage_memo.get(), &prints_);
        !migrated)
    {
        return std::move(migrated).error();
    }
    return {};
}

Result<void> AppStateSaveSubject::persist_working_library_document_sidecars(fs::path const& root)
{
    if (layout_held())
    {
        sidecars_written_ = false; // the texts stay in the library file
        return {};
    }
    if (services_.persist_document_sidecars)
    {
        prints_.forget();
    }
    auto written = services_.persist_document_sidecars
                       ? services_.persist_document_sidecars(state_, root)
                       : transcript::persist_working_library_document_sidecars(
                             state_.videos, root, services_.storage_memo.get(), &prints_);
    sidecars_written_ = static_cast<bool>(written);
    return written;
}

Result<void> AppStateSaveSubject::refresh_all_transcripts_summary(fs::path const& root)
{
    if (services_.refresh_all_transcripts_summary)
    {
        prints_.forget();
        return services_.refresh_all_transcripts_summary(state_, root);
    }
    return all_transcripts::refresh_all_transcripts_summary(state_, root, services_.summary_memo.get(), &prints_);
}

Result<PiecedText> AppStateSaveSubject::library_database_text() const
{
    export_::WorkingTextOptions options;
    options.drop_document_bodies = sidecars_written_;
    options.rich_html_supported = services_.rich_html_supported
                                      ? services_.rich_html_supported
                                      : rich_text::transcript_rich_html_normalization_is_supported;
    options.clock = services_.clock;
    options.record_texts = services_.record_texts.get();
    options.record_prints = &prints_;
    made_ = {};
    options.made = &made_;
    return export_::library_database_pieces_in_place(state_, options);
}

std::optional<std::string> AppStateSaveSubject::library_database_text_digest() const
{
    // Of the text this save made: the last one made with the kept texts may be another's, whose bytes
    // this save does not write.
    return services_.record_texts ? made_.digest : std::nullopt;
}

std::function<void(fs::path const&)> AppStateSaveSubject::library_database_text_written() const
{
    if (!services_.record_texts)
    {
        return {};
    }
    // This save's text: a later text made before this one reaches the disk is not confused with it.
    return [texts = services_.record_texts, text = made_.text](fs::path const& file)
    { texts->written(text, file); };
}

Result<void>
save_active_library(state::AppState& state, LibraryServices const& services, library_save::LibraryWrite* deferred)
{
    AppStateSaveSubject subject(state, services);
    return library_save::save_active_library(subject, deferred);
}

Result<void> save_active_library_before_switch(state::AppState& state, LibraryServices const& services)
{
    AppStateSaveSubject subject(state, services);
    return library_save::save_active_library_before_switch(subject);
}

Result<void> guard_editable(state::AppState const& state, std::string_view action)
{
    return library_save::guard_editable_repository(
        state.open_mode == state::OpenModeStandaloneReadOnly, save_view(state), action);
}

} // namespace repository::state_library
