#pragma once

// Library commands: the starting state, creating, opening, saving and switching libraries, and the
// recent-libraries list. Every command takes the state lock, loads the state, changes it, saves and
// answers the whole state; its `statusText` carries the outcome.
//
// The switch helpers (`prepare_library_transition`, `reset_standalone_view_state`, the settings merges)
// never take the state lock: the calling command holds it.
//
// Threading: each command runs on a command thread and holds the state lock from load to save; the
// processes of the tasks a switch stopped are ended after the lock is released, because ending one
// waits for it.
// Errors: the sentences named at each function; "状态锁已损坏" when the state lock is poisoned.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "repository/paths.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/settings.hpp"
#include "state/state_store.hpp"
#include "state/task_registries.hpp"

namespace commands::library
{

// What every library command works with. All references outlive the calls.
struct Context
{
    movuna_backend::MovunaBackend backend;
    state::TaskRegistries& registries;
    state_store::StateStore& store;
    std::function<Result<std::filesystem::path>()> user_data_root;
    state::Clock const* clock = &state::system_clock();
};

// Settings that belong to this installation, not to a library: opening, creating or restoring a
// library never takes them from the library's file. Besides the three the switch always kept and the
// "managed" prefix, these are the tool paths, the tools folder, cookie file and browser choices, the
// WeChat resolver endpoint, and the backup, watched, download and export folders.
[[nodiscard]] std::vector<std::string_view> const& installation_setting_keys();
[[nodiscard]] bool is_installation_setting_key(std::string_view key);

// Running and waiting tasks of the library being left are asked to stop and stored paused or failed
// with their reason; returns their ids in list order. Cleans the backend's per-library registries.
[[nodiscard]] std::vector<uuid::Uuid>
prepare_library_transition(state::AppState& state,
                           movuna_backend::MovunaBackend const& backend,
                           state::TaskRegistries& registries,
                           state::Clock const& clock = state::system_clock());
void stop_library_transition_processes(state::TaskRegistries& registries, std::vector<uuid::Uuid> const& ids);
void reset_standalone_view_state(state::AppState& state);

// The incoming library's settings with the installation's own keys kept from `current`.
// Errors: "当前设置格式无效", "导入设置格式无效", or the settings reader's error.
[[nodiscard]] Result<state::AppSettings>
merge_library_settings_preserving_runtime_globals(state::AppSettings const& current,
                                                  state::AppSettings const& incoming);
[[nodiscard]] state::AppSettings merge_v21_candidate_library_preferences(state::AppSettings const& current,
                                                                         state::AppSettings const& candidate);

// The state lock of the context's backend, or "状态锁已损坏": for the commands that check or write
// outside files before they load the state (the others take state_store::lock_and_load).
[[nodiscard]] Result<breakable_mutex::Guard> lock_state(Context& context);

// repository::paths::validate_write_target with this installation's root and state files and, when
// `state` is given, the open library's file and its last-good copy. Needs no lock.
[[nodiscard]] Result<void> check_write_target(Context& context,
                                              std::filesystem::path const& target,
                                              repository::paths::WriteTargetKind kind,
                                              state::AppState const* state);

[[nodiscard]] Result<state::AppState> load_app_state(Context& context);
[[nodiscard]] Result<state::AppState> save_video_library(Context& context);
[[nodiscard]] Result<state::AppState>
create_video_library(Context& context, std::string_view parent_dir, std::string_view name);
[[nodiscard]] Result<state::AppState> create_video_library_in_folder(Context& context,
                                                                     std::string_view folder_path);
[[nodiscard]] Result<state::AppState> create_movuna_file_in_active_library(Context& context,
                                                                           std::string_view file_name);
[[nodiscard]] Result<state::AppState> remove_recent_repository(Context& context,
                                                               std::string_view database_path);
[[nodiscard]] Result<state::AppState> open_video_library(Context& context, std::string const& path);

} // namespace commands::library

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::library::merge_library_settings_preserving_runtime_globals;
using commands::library::prepare_library_transition;
using commands::library::reset_standalone_view_state;
using commands::library::merge_v21_candidate_library_preferences;
using commands::library::stop_library_transition_processes;
} // namespace commands
