/*
 * Converts between the application state and the library document, and supplies the default
 * documents and packages. Saving goes through LibraryDatabase::from(), which gathers settings,
 * lists and package facts from the state. Reading goes through the two tree readers, which reset
 * the package facts afterwards. copy_library_metadata_into_state() closes the loop by storing a
 * document's versions, covers and unknown keys in the state, where the next conversion picks up
 * most of them.
 */
#include "state/library_database.hpp"

#include <algorithm>
#include <utility>

#include "state/text.hpp"

namespace state
{

namespace
{

// Both the const and the moving conversion share this: `source` is either a copy or the caller's own.
template <typename S>
LibraryDatabase convert(S&& source, Clock const& clock)
{
    // Everything read through `view` must come before the forwarding lines: the database name and
    // the repository metadata both need `settings`, which the rvalue form empties below. Values
    // read through `view` are copied in both forms.
    AppState const& view = source;
    LibraryDatabase out;
    out.package_app_version =
        is_blank(view.library_app_version) ? running_build_info().display_version : view.library_app_version;
    out.package_exported_at = now_text(clock);
    out.package_database_name = view.settings.database_display_name;
    out.package_cover_assets_by_task_id = view.library_cover_assets_by_task_id;
    out.package_extra_fields = view.library_package_extra_fields;
    out.repository_metadata = active_library_metadata(view, clock);
    // Zero in the state counts as unset and becomes the member default of LibraryDatabase: format
    // 1, schema 2, compatibility 1.
    out.package_format_version = view.library_format_version == 0 ? 1 : view.library_format_version;
    out.schema_version = view.library_schema_version == 0 ? 2 : view.library_schema_version;
    out.compatibility_version = view.library_compatibility_version == 0 ? 1 : view.library_compatibility_version;
    out.extra_fields = view.library_extra_fields;
    // `source` can be forwarded repeatedly because each line takes a different member and none is
    // read again.
    out.recent_repositories = std::forward<S>(source).recent_repositories;
    out.settings = std::forward<S>(source).settings;
    out.videos = std::forward<S>(source).videos;
    out.download_task_history = std::forward<S>(source).download_task_history;
    out.deleted_task_history = std::forward<S>(source).deleted_task_history;
    out.task_center_archived_records = std::forward<S>(source).task_center_archived_records;
    out.runtime_logs = std::forward<S>(source).runtime_logs;
    return out;
}

// Touches the package facts only, so it can run on a freshly read document without disturbing its
// records, settings or unknown keys.
void take_default_package_facts(LibraryDatabase& database, Clock const& clock)
{
    database.package_format_version = 1;
    database.package_app_version = running_build_info().display_version;
    database.package_exported_at = now_text(clock);
    database.package_database_name = std::string(UnnamedDatabaseText);
    database.package_purpose.clear();
    database.package_embedded_content = {};
    database.package_cover_assets_by_task_id.clear();
    database.package_first_frame_assets_by_video_id.clear();
    database.package_extra_fields.clear();
}

} // namespace

LibraryDatabase LibraryDatabase::defaults(Clock const& clock)
{
    LibraryDatabase out;
    out.settings = AppSettings::defaults(clock);
    take_default_package_facts(out, clock);
    return out;
}

LibraryDatabase LibraryDatabase::from(AppState const& state, Clock const& clock)
{
    return convert(state, clock);
}

LibraryDatabase LibraryDatabase::from(AppState&& state, Clock const& clock)
{
    return convert(std::move(state), clock);
}

std::uint64_t LibraryDatabase::record_count() const noexcept
{
    // The two lists are not added up: 12 videos and 15 tasks give 15.
    return std::max(videos.size(), download_task_history.size());
}

MacDatabasePackage MacDatabasePackage::defaults(Clock const& clock)
{
    MacDatabasePackage out;
    out.app_version = running_build_info().display_version;
    out.exported_at = now_text(clock);
    // Reads the clock again, so the export times of the envelope and the inner document need not
    // be identical.
    out.state = LibraryDatabase::defaults(clock);
    return out;
}

RepositoryMetadata active_library_metadata(AppState const& state, Clock const& clock)
{
    RepositoryMetadata out;
    if (!state.active_library)
    {
        // Without an open library even `updated_at` stays empty.
        return out;
    }
    out.display_name = state.active_library->display_name;
    out.root_path = state.active_library->root_path;
    out.database_path = state.active_library->database_path;
    out.created_at = state.settings.active_movuna_file_creation_date_text;
    out.updated_at = now_text(clock);
    return out;
}

DatabaseEmbeddedContent working_library_embedded_content()
{
    DatabaseEmbeddedContent out;
    out.task_center_history = true;
    return out;
}

Result<LibraryDatabase> library_database_from_json_value(json::Value const& value, Clock const& clock)
{
    auto read = json::read_tree<LibraryDatabase>(value);
    if (read)
    {
        // make_default() in the record traits is given no clock, so this also makes the export
        // time follow the `clock` passed in. A failed read skips it and returns its error.
        take_default_package_facts(*read, clock);
    }
    return read;
}

Result<MacDatabasePackage> mac_database_package_from_json_value(json::Value const& value, Clock const& clock)
{
    auto read = json::read_tree<MacDatabasePackage>(value);
    if (read)
    {
        // Resets the facts of the inner document; the envelope's own fields keep what was read.
        take_default_package_facts(read->state, clock);
    }
    return read;
}

void copy_library_metadata_into_state(AppState& state, LibraryDatabase const& database)
{
    state.library_schema_version = database.schema_version;
    state.library_compatibility_version = database.compatibility_version;
    state.library_format_version = database.package_format_version;
    state.library_app_version = database.package_app_version;
    // Kept for the state only: convert() stamps the current time on the next document instead of
    // reusing this one.
    state.library_exported_at = database.package_exported_at;
    state.library_cover_assets_by_task_id = database.package_cover_assets_by_task_id;
    state.library_extra_fields = database.extra_fields;
    // Together with extra_fields above, this lets keys the program does not know survive opening
    // and saving, since convert() writes both back.
    state.library_package_extra_fields = database.package_extra_fields;
}

} // namespace state
