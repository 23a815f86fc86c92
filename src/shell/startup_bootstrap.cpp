/*
 * Runs the start-up steps in a fixed order and supplies the folder watcher with its access to the
 * real state. `run_bootstrap` turns failures of the first two steps into warnings, writes them as
 * one status text, and only then refreshes the tray and starts the two watchers. `FolderEvents`
 * answers the watcher's calls by loading the state afresh through the store, while flags and the
 * folder map are shared through the backend holder. `start_folder_event_watcher` builds that
 * object on the tracked thread itself, so it lives exactly as long as the watcher loop.
 */
#include "shell/startup_bootstrap.hpp"

#include <cstdio>
#include <system_error>

#include "state/runtime_log.hpp"
#include "transcription/transcription.hpp"

namespace startup_bootstrap
{

// No warnings gives no value, so `run_bootstrap` then leaves the status text alone. Two warnings
// "A" and "B" give the prefix, "A", "；" and "B"; the prefix brings its own "；", hence no separator
// before the first.
std::optional<std::string> startup_status_text(std::vector<std::string> const& warnings)
{
    if (warnings.empty())
    {
        return std::nullopt;
    }
    std::string text(StartupWarningPrefix);
    for (std::size_t i = 0; i < warnings.size(); ++i)
    {
        if (i > 0)
        {
            text += "；";
        }
        text += warnings[i];
    }
    return text;
}

void run_bootstrap(Steps const& steps)
{
    std::vector<std::string> warnings;
    // Calling an empty std::function throws, so each step is tested before its call.
    if (steps.normalize_update_state)
    {
        if (auto settled = steps.normalize_update_state(); !settled)
        {
            warnings.push_back(std::string(UpdateWarningPrefix) + settled.error().message);
        }
    }
    if (steps.restore_interrupted_tasks)
    {
        // Only failure matters here; the count a successful restore returns is ignored.
        if (auto restored = steps.restore_interrupted_tasks(); !restored)
        {
            warnings.push_back(std::string(TaskWarningPrefix) + restored.error().message);
        }
    }
    // Must come after both steps that can add warnings, and before the tray refresh, which reads
    // the state this text is written to.
    if (auto text = startup_status_text(warnings); text && steps.write_status_text)
    {
        steps.write_status_text(*text);
    }
    if (steps.refresh_tray)
    {
        steps.refresh_tray();
    }
    if (steps.start_folder_event_watcher)
    {
        steps.start_folder_event_watcher();
    }
    if (steps.start_watched_folder_monitor)
    {
        steps.start_watched_folder_monitor();
    }
}

FolderEvents::FolderEvents(platform::Platform& platform,
                           movuna_backend::MovunaBackend backend,
                           state_store::StateStore& store,
                           state::Clock const& clock)
    : platform_(platform), backend_(std::move(backend)), store_(store), clock_(clock)
{
}

bool FolderEvents::exit_requested() const
{
    return backend_.exit_requested->load();
}

void FolderEvents::set_watched_folders_active(bool active)
{
    // The release order makes writes done before this store visible to a thread that reads the
    // flag with acquire.
    backend_.watched_folders_active->store(active, std::memory_order_release);
}

void FolderEvents::clear_watched_folder_state()
{
    if (auto guard = backend_.watched_folder_state->mutex.lock())
    {
        backend_.watched_folder_state->value.clear();
    }
}

// Any failure up to and including the size query returns the default stamp, with `readable` not
// set here.
folder_watcher::StateStamp FolderEvents::state_file_stamp()
{
    folder_watcher::StateStamp stamp;
    auto path = store_.app_state_path();
    if (!path)
    {
        return stamp;
    }
    std::error_code ec;
    auto const status = std::filesystem::status(path.value(), ec);
    if (ec || !std::filesystem::exists(status))
    {
        return stamp;
    }
    auto const size = std::filesystem::file_size(path.value(), ec);
    if (ec)
    {
        return stamp;
    }
    stamp.readable = true;
    stamp.length = size;
    auto const modified = std::filesystem::last_write_time(path.value(), ec);
    // A failed time query still leaves a readable stamp with its length; only `modified` keeps its
    // default.
    if (!ec)
    {
        stamp.modified = modified;
    }
    return stamp;
}

Result<folder_watcher::WatchInputs> FolderEvents::load_watch_inputs()
{
    state::AppState state;
    {
        // The inner block ends the life of `locked` before the inputs are built, so the state lock
        // is held for the load alone.
        auto locked = state_store::lock_and_load(backend_, store_);
        if (!locked)
        {
            return locked.error();
        }
        state = std::move(locked->state);
    }
    folder_watcher::WatchInputs inputs;
    if (state.active_library)
    {
        inputs.active_library = folder_watcher::ActiveLibrary{state.active_library->root_path,
                                                              state.active_library->database_path,
                                                              state.active_library->read_only};
    }
    inputs.auto_transcribe_watched_folder_videos = state.settings.auto_transcribe_watched_folder_videos;
    // `state` is a local copy, so its list can be moved out without touching the stored state.
    inputs.watched_folder_paths = std::move(state.settings.watched_folder_paths);
    return inputs;
}

void FolderEvents::run_tick()
{
    // The tick reports its own problems; the watcher goes on whatever it returned.
    transcription::WatchHost host = tick_host_;
    // These three fields replace whatever the caller's host held, on a copy made for each tick;
    // `tick_host_` itself stays unchanged.
    host.backend = backend_;
    host.store = &store_;
    host.clock = &clock_;
    (void)transcription::watched_folder_tick(host);
}

void FolderEvents::log_warning(std::string const& message)
{
    // `locked` stays in scope until after the save, so load, append and save form one step under
    // the lock and no other locked writer's change is lost. When the load fails the message is
    // dropped and nothing is saved.
    auto locked = state_store::lock_and_load(backend_, store_);
    if (!locked)
    {
        return;
    }
    state::AppState state = std::move(locked->state);
    state::push_runtime_log(
        state.runtime_logs, "监听文件夹", "warning", nullptr, "事件监听", message, std::nullopt, clock_);
    (void)store_.save_state(state);
}

Result<std::unique_ptr<platform::FolderWatcher>>
FolderEvents::create_folder_watcher(platform::FolderSink sink)
{
    return platform_.create_folder_watcher(std::move(sink));
}

void start_folder_event_watcher(state::TaskRegistries& registries,
                                platform::Platform& platform,
                                movuna_backend::MovunaBackend backend,
                                state_store::StateStore& store,
                                transcription::WatchHost tick_host)
{
    // The closure owns the backend and the tick host but only refers to `platform` and `store`. It
    // is mutable because its body moves the captures out, so it can do its work only once.
    auto started = state::spawn_tracked_monitor(registries,
                                                std::string(FolderEventsThreadName),
                                                [&platform, backend = std::move(backend), &store,
                                                 tick_host = std::move(tick_host)]() mutable
                                                {
                                                    FolderEvents events(platform, std::move(backend), store);
                                                    // The host must be set before `run`, since ticks
                                                    // copy it. `events` is declared before `watcher`,
                                                    // which refers to it, and is therefore destroyed
                                                    // after it.
                                                    events.set_tick_host(std::move(tick_host));
                                                    folder_watcher::Watcher watcher(events);
                                                    watcher.run();
                                                });
    if (!started)
    {
        std::fprintf(stderr, "%s\n", started.error().message.c_str());
    }
}

} // namespace startup_bootstrap
