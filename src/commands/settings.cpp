/*
 * Applies a partial settings change to the loaded state and saves it together with the library.
 * The order is load, library guard, merge, normalise, save, then clearing the watched-folder
 * registry if a watch setting changed. Edits go to a local state, so an error before the save
 * leaves the stored settings alone.
 */
#include "commands/settings.hpp"

#include "repository/paths.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace commands::settings
{

// A missing or blank expected path means the caller named no library, and the patch passes.
// Otherwise both paths are compared in normalised form, so spellings that normalise alike count as
// the same library.
Result<void> guard_expected_settings_library(state::AppState const& state,
                                             std::optional<std::string> const& expected_database_path)
{
    if (!expected_database_path || state::is_blank(*expected_database_path))
    {
        return {};
    }
    // With no library open this is empty text, which a named path is then compared against.
    std::string const active = state.active_library ? state.active_library->database_path : std::string();
    if (repository::paths::normalize_compare_text(std::string_view(*expected_database_path)) ==
        repository::paths::normalize_compare_text(std::string_view(active)))
    {
        return {};
    }
    return make_error(ErrorKind::Invalid, std::string(LibrarySwitchedText));
}

// Merges as JSON and reads the result back, so patched values go through the same reader as stored
// settings and a bad value fails here.
Result<state::AppSettings> app_settings_with_patch(state::AppSettings const& current,
                                                   json::Object const& patch)
{
    json::Value merged = state::app_settings_to_json_value(current);
    if (!merged.is_object())
    {
        return make_error(ErrorKind::Invalid, "当前设置格式无效");
    }
    // The merge is one level deep: a patch list [b] over a current list [a] leaves [b], not [a,
    // b].
    for (auto const& [key, value] : patch)
    {
        merged[key] = value;
    }
    auto read = state::app_settings_from_json_value(std::move(merged));
    if (!read)
    {
        return make_error(ErrorKind::Invalid, state::display_error(read.error()));
    }
    return read;
}

Result<state::AppState> update_settings_patch(library::Context& context,
                                              json::Object const& patch,
                                              std::optional<std::string> const& expected_database_path)
{
    auto locked = state_store::lock_and_load(context.backend, context.store, movuna_backend::StateLockBrokenText);
    if (!locked)
    {
        return locked.error();
    }
    state::AppState state = std::move(locked->state);
    if (auto allowed = guard_expected_settings_library(state, expected_database_path); !allowed)
    {
        return allowed.error();
    }
    auto patched = app_settings_with_patch(state.settings, patch);
    if (!patched)
    {
        return patched.error();
    }
    // These are references, not copies, so the comparison has to finish before the patched
    // settings are moved into state.settings below.
    auto const& before = state.settings;
    auto const& after = patched.value();
    bool const watch_changed =
        before.watched_folder_paths != after.watched_folder_paths ||
        before.auto_transcribe_watched_folder_videos != after.auto_transcribe_watched_folder_videos ||
        before.stability_window_seconds != after.stability_window_seconds;
    state.settings = std::move(patched).value();
    if (!context.user_data_root)
    {
        return make_error(ErrorKind::NotFound, "无法确定用户数据目录");
    }
    auto root = context.user_data_root();
    if (!root)
    {
        return root.error();
    }
    repository::paths::normalize_app_settings_with_root(
        state.settings, root.value(), std::nullopt, *context.clock);
    state.status_text = std::string(SettingsSavedText);
    if (auto saved = context.store.save_library_and_state(state); !saved)
    {
        return saved.error();
    }
    // Cleared after the save, so a failed save leaves the registry as it was.
    if (watch_changed && context.backend.watched_folder_state)
    {
        auto watched = context.backend.watched_folder_state->mutex.lock();
        if (!watched)
        {
            return make_error(ErrorKind::BrokenLock,
                              std::string(movuna_backend::WatchedFolderLockBrokenText));
        }
        context.backend.watched_folder_state->value.clear();
    }
    return state;
}

} // namespace commands::settings
