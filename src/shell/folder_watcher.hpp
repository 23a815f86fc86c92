#pragma once

// The folder event watcher: keeps the set of watched folders in line with the settings and the open
// library, and runs the watched-folder import tick at once when a file in those folders is created or
// changes, instead of at the poll monitor's next second. It publishes whether anything is watched
// (`watched_folders_active`) for the poll monitor.
//
// The library's own files never trigger it: events on library database files (".mvlb", ".movunadb"),
// their temporary and last-good copies, and anything inside ".movuna-documents" are ignored, so a
// watched folder that holds the open library cannot keep importing itself.
//
// What it needs of the application goes through `Mediator` (`startup_bootstrap::FolderEvents`
// implements it over the state).
//
// Threading contract: `run` is the body of the tracked thread "movuna-folder-events" and returns once
// the mediator reports an exit request (checked at least every 100 ms). The folder watcher's own thread
// hands notifications over through an internal queue, the only shared data.
// Errors: none escape; every problem is written to the runtime log through the mediator as a warning.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace folder_watcher
{

struct ActiveLibrary
{
    std::string root_path;
    std::string database_path;
    bool read_only = false;
};

// What a reload reads of the application state.
struct WatchInputs
{
    std::optional<ActiveLibrary> active_library;
    bool auto_transcribe_watched_folder_videos = true;
    std::vector<std::string> watched_folder_paths;
};

struct FolderWatchConfiguration
{
    std::string library_key; // "<rootPath>|<databasePath>", empty when nothing is watched
    std::vector<std::filesystem::path> folders;

    friend bool operator==(FolderWatchConfiguration const&, FolderWatchConfiguration const&) = default;
};

// Identity of state.json at one check.
struct StateStamp
{
    bool readable = false;
    std::uintmax_t length = 0;
    std::optional<std::filesystem::file_time_type> modified;

    friend bool operator==(StateStamp const&, StateStamp const&) = default;
};

[[nodiscard]] FolderWatchConfiguration wanted_configuration(WatchInputs const& inputs);

// Whether `path` is one of the library's own files (database, its temporary or last-good copies, or
// anything in a document sidecar folder).
[[nodiscard]] bool is_library_own_file(std::filesystem::path const& path);

class Mediator
{
  public:
    virtual ~Mediator() = default;
    [[nodiscard]] virtual bool exit_requested() const = 0;
    virtual void set_watched_folders_active(bool active) = 0; // release ordering
    // Empties `watched_folder_state`; a broken lock is skipped.
    virtual void clear_watched_folder_state() = 0;
    // The stamp of state.json: (not readable, 0, none) when its path or metadata cannot be read.
    [[nodiscard]] virtual StateStamp state_file_stamp() = 0;
    // Takes the state lock, loads the state and releases the lock at once. ErrorKind::BrokenLock: the
    // lock is broken (the next check tries again); any other error: the load failed.
    [[nodiscard]] virtual Result<WatchInputs> load_watch_inputs() = 0;
    // The watched-folder import tick; its errors are its own to report.
    virtual void run_tick() = 0;
    // Appends a warning to the runtime log (category "监听文件夹", title "事件监听") and saves.
    virtual void log_warning(std::string const& message) = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<platform::FolderWatcher>>
    create_folder_watcher(platform::FolderSink sink) = 0;
};

class Watcher
{
  public:
    explicit Watcher(Mediator& mediator);
    // Stops the folder watcher's thread before the queue it pushes into goes away.
    ~Watcher();
    Watcher(Watcher const&) = delete;
    Watcher& operator=(Watcher const&) = delete;

    // The watcher loop; returns when the mediator reports an exit request.
    void run();

    // One pass: the state-file check when 250 ms have passed, then at most one notification (waiting
    // up to `wait`). Returns false once the notification queue is closed. Exposed for tests.
    bool pass(std::chrono::milliseconds wait = std::chrono::milliseconds(100));
    // The state-file check on its own (tests).
    void check_state_file();
    [[nodiscard]] std::optional<FolderWatchConfiguration> const& configuration() const { return current_; }
    // Notifications handed over but not yet handled (tests).
    [[nodiscard]] std::size_t queued();

  private:
    void push(platform::FolderNotification notification);

    Mediator& mediator_;
    std::optional<FolderWatchConfiguration> current_;  // watcher thread only
    std::unique_ptr<platform::FolderWatcher> watcher_; // watcher thread only
    std::chrono::steady_clock::time_point last_check_; // watcher thread only
    std::optional<StateStamp> last_stamp_;             // watcher thread only
    std::mutex mutex_;                                 // guards queue_
    std::condition_variable arrived_;
    std::deque<platform::FolderNotification> queue_; // filled by the folder watcher's thread
};

} // namespace folder_watcher
