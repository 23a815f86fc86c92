#pragma once

// The start-up housekeeping that runs once per process on its own thread while the window is already
// live: settle the update status, put tasks interrupted by the last exit to rest, write their failures
// into the status text, refresh the tray from the state, and start the folder event watcher as the
// tracked thread "movuna-folder-events", then the watched-folder poll monitor "movuna-folder-poll".
//
// The steps come in as functions (`Steps`), so the order and the warning texts are tested with fakes;
// `FolderEvents` is the folder watcher's mediator over the real state.
//
// Threading contract: `run_bootstrap` blocks its caller (the bootstrap thread) until the watcher has
// been started; it never holds the state lock across a step. `FolderEvents` is used on the watcher's
// thread only; it takes the state lock for single loads and log saves and never while waiting.
// Errors: step failures become the status text "Movuna 已使用本地功能启动；…"; a watcher that cannot
// start is reported on standard error and the application runs on without it.
// Member invariants: `FolderEvents` holds a clone of the backend holder (shared flags) and references
// that outlive the watcher thread (the shell joins it before they go).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"
#include "shell/folder_watcher.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/task_registries.hpp"
#include "state/time_text.hpp"
#include "transcription/transcription.hpp"

namespace startup_bootstrap
{

inline constexpr std::string_view FolderEventsThreadName = "movuna-folder-events";
inline constexpr std::string_view StartupWarningPrefix = "Movuna 已使用本地功能启动；";
inline constexpr std::string_view UpdateWarningPrefix = "更新状态恢复失败：";
inline constexpr std::string_view TaskWarningPrefix = "任务状态恢复失败：";

struct Steps
{
    std::function<Result<void>()> normalize_update_state;
    std::function<Result<std::uint64_t>()> restore_interrupted_tasks;
    // Writes the status text under the state lock; failures are dropped.
    std::function<void(std::string const&)> write_status_text;
    // Loads the state and refreshes the tray from it; a failed load refreshes nothing.
    std::function<void()> refresh_tray;
    std::function<void()> start_folder_event_watcher;
    std::function<void()> start_watched_folder_monitor;
};

// "Movuna 已使用本地功能启动；" and the warnings joined by "；"; none without warnings.
[[nodiscard]] std::optional<std::string> startup_status_text(std::vector<std::string> const& warnings);

// The bootstrap's steps in order; every step runs whatever the earlier ones returned. Unset steps are
// skipped.
void run_bootstrap(Steps const& steps);

class FolderEvents final : public folder_watcher::Mediator
{
  public:
    FolderEvents(platform::Platform& platform,
                 movuna_backend::MovunaBackend backend,
                 state_store::StateStore& store,
                 state::Clock const& clock = state::system_clock());

    [[nodiscard]] bool exit_requested() const override;
    void set_watched_folders_active(bool active) override;
    void clear_watched_folder_state() override;
    [[nodiscard]] folder_watcher::StateStamp state_file_stamp() override;
    [[nodiscard]] Result<folder_watcher::WatchInputs> load_watch_inputs() override;
    // The watched-folder import tick of transcription, on the watcher's thread.
    void run_tick() override;
    void log_warning(std::string const& message) override;
    [[nodiscard]] Result<std::unique_ptr<platform::FolderWatcher>>
    create_folder_watcher(platform::FolderSink sink) override;

  private:
    platform::Platform& platform_;
    movuna_backend::MovunaBackend backend_;
    state_store::StateStore& store_;
    state::Clock const& clock_;
    // The drains the tick hands new tasks to (its backend, store and clock are this object's).
    transcription::WatchHost tick_host_;

  public:
    void set_tick_host(transcription::WatchHost host) { tick_host_ = std::move(host); }
};

// Starts the watcher loop as the tracked thread "movuna-folder-events". A start failure is printed to
// standard error; after the exit has begun nothing starts.
void start_folder_event_watcher(state::TaskRegistries& registries,
                                platform::Platform& platform,
                                movuna_backend::MovunaBackend backend,
                                state_store::StateStore& store,
                                transcription::WatchHost tick_host = {});

} // namespace startup_bootstrap
