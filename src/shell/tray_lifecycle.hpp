#pragma once

// The desktop life of the application around its windows: open targets from launch arguments, second
// launches and "movuna" deep links (queued here and drained by the main window's page), the lifecycle
// actions that menus send to the page, the tray icon with its menu and task counts, the menu bar,
// close-to-tray for the main window, and the start of the safe exit.
//
// What needs the application state (adding, starting and pausing tasks, the status text, the safe
// exit's preparation) goes through `Backend`, a narrow interface that `lifecycle_backend` implements
// over the state; `StandaloneBackend` keeps only the flags, for tests of the lifecycle alone.
//
// Threading contract:
// - `setup_*`, `apply_tray_menu_snapshot`, `handle_*_event`, `handle_close_request`,
//   `handle_exit_request` and `show_main_window` run on the main thread (platform callbacks).
// - `enqueue_*`, `handle_second_instance`, `consume_lifecycle_open_targets`, `emit_lifecycle_action`
//   and `refresh_tray_menu` may run on any thread; they never wait for the main thread (the refresh
//   posts), so a thread holding the state lock may call them.
// - The tray's paste, start and pause actions and the safe exit each run on a thread of their own;
//   `Lifecycle`'s destructor joins those still running (the process normally ends first).
//
// Errors: queue and tray-items locks are breakable; a broken queue lock drops queued targets (the
// event is still sent) and makes draining fail with "待打开项目状态锁已损坏"; a broken tray-items lock
// fails the tray setup with "托盘菜单状态锁已损坏". Invalid arguments and links are skipped silently; deep
// links report their failures as lifecycle action "error".
//
// Member invariants: `pending_` (own lock) holds no two equal targets; `tray_ready_` (own lock) is true
// once the tray exists; `last_snapshot_` (own lock) is the snapshot applied last. No two of these locks
// are ever held together, and none is held while emitting, posting or opening files.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"

namespace tray_lifecycle
{

inline constexpr std::string_view MainWindowLabel = "main";
inline constexpr std::string_view RuntimeMonitorWindowLabel = "runtime-monitor";
inline constexpr std::string_view TrayId = "movuna-main-tray";
inline constexpr std::string_view OpenTargetsEvent = "movuna-open-targets-available";
inline constexpr std::string_view LifecycleActionEvent = "movuna-lifecycle-action";
inline constexpr std::string_view DefaultTooltip = "Movuna 正在运行 · 左键显示/隐藏，右键可完全退出";
inline constexpr std::string_view HiddenStatusText =
    "主界面已隐藏；下载、转写、OCR 和剪贴板监听继续运行，可从系统托盘恢复";

// One item to open. kind: "link", "libraryFile", "open" or "reveal".
struct LifecycleOpenTarget
{
    std::string kind;
    std::string value;

    friend bool operator==(LifecycleOpenTarget const&, LifecycleOpenTarget const&) = default;
};

// [{"kind":…,"value":…},…], keys in this order.
[[nodiscard]] std::string open_targets_json(std::vector<LifecycleOpenTarget> const& targets);

// Whether the path names a library file: extension "movunadb" or "mvlb" in any ASCII case.
[[nodiscard]] bool is_movuna_database_path(std::filesystem::path const& path);

// The open targets of launch arguments (program path first; relative library paths against
// `working_directory`), duplicates dropped.
[[nodiscard]] std::vector<LifecycleOpenTarget>
parse_launch_arguments(std::vector<std::string> const& arguments, std::string const& working_directory);

// Deep links among launch arguments: the desktop starts the program with a "movuna:" link as an
// argument. Returns them and leaves the other arguments (program path first) in `arguments`.
[[nodiscard]] std::vector<std::string> split_deep_links(std::vector<std::string>& arguments);

// "open" and "reveal" targets of "movuna" deep links, duplicates dropped.
[[nodiscard]] std::vector<LifecycleOpenTarget> parse_deep_link_targets(std::vector<std::string> const& urls);

// The tray menu follows this value; equal snapshots leave the menu alone.
struct TrayTaskSnapshot
{
    std::string start_label;
    std::string pause_label;
    std::string tooltip;
    std::uint64_t active_count = 0;
    std::uint64_t queued_count = 0;
    std::uint64_t paused_count = 0;
    bool start_enabled = true;
    bool pause_enabled = false;

    friend bool operator==(TrayTaskSnapshot const&, TrayTaskSnapshot const&) = default;
};

// What the tray reads of one task of the task list.
struct TrayTask
{
    std::string state_raw;
    std::optional<std::string> task_kind;   // customFieldValues "__taskKind"; absent counts as "download"
    std::optional<std::string> source_mode; // customFieldValues "__sourceMode"
    bool hidden_from_center = false;        // state::task_hidden_from_center
};

[[nodiscard]] TrayTaskSnapshot compute_tray_snapshot(std::span<TrayTask const> tasks);

// The eleven tray entries and the six menus of the menu bar, as data.
[[nodiscard]] std::vector<platform::MenuItem> tray_menu_entries();
[[nodiscard]] std::vector<platform::MenuItem> application_menu_bar();

// What the shell needs from the application state. Implemented by `lifecycle_backend`; every
// method may be called from any thread and must not wait for the main thread.
class Backend
{
  public:
    virtual ~Backend() = default;

    [[nodiscard]] virtual bool exit_requested() const = 0;
    // Sets the exit flag; returns its previous value (one atomic exchange).
    [[nodiscard]] virtual bool mark_exit_requested() = 0;
    [[nodiscard]] virtual bool update_installing() const = 0;

    // Plain text of the clipboard; an error when it holds none.
    [[nodiscard]] virtual Result<std::string> read_clipboard_text() = 0;
    // Adds download tasks from pasted text and starts the queue; returns the new status text.
    [[nodiscard]] virtual Result<std::string> add_download_tasks_from_text(std::string const& text) = 0;
    // The tray's "开始任务" and "暂停当前下载"; return the status text. The state store's
    // implementation withdraws each resumed task's stop request, and registers a stop request before
    // stopping the paused task's process, as the pause command does.
    [[nodiscard]] virtual Result<std::string> start_tasks_from_tray() = 0;
    [[nodiscard]] virtual Result<std::string> pause_current_task_from_tray() = 0;

    // Writes `text` as the status text and saves the state; failures are dropped.
    virtual void write_status_text(std::string const& text) = 0;

    // The safe exit's work: cancel the running AI requests first, outside the state lock; then under
    // it stop requests for every interrupted task and every registered process, then stop the
    // processes, rest the tasks, save library and state. ErrorKind::Cancelled: the state lock stayed
    // held too long; the processes are stopped and nothing more can be saved.
    [[nodiscard]] virtual Result<void> prepare_for_safe_exit(bool system_exit) = 0;
    // Waits for the tracked threads to end, for a bounded time; answers the names of those still
    // running then (empty: all ended). Their handles are still held, so the caller must end the
    // process rather than let the teardown join them.
    [[nodiscard]] virtual std::vector<std::string> join_tracked_monitors() = 0;
};

// The flags without a state store: task actions answer that they are not available yet.
class StandaloneBackend final : public Backend
{
  public:
    static constexpr std::string_view UnavailableText = "任务功能尚未就绪，请稍后再试";

    [[nodiscard]] bool exit_requested() const override { return exit_requested_.load(); }
    [[nodiscard]] bool mark_exit_requested() override { return exit_requested_.exchange(true); }
    [[nodiscard]] bool update_installing() const override { return false; }
    [[nodiscard]] Result<std::string> read_clipboard_text() override;
    [[nodiscard]] Result<std::string> add_download_tasks_from_text(std::string const& text) override;
    [[nodiscard]] Result<std::string> start_tasks_from_tray() override;
    [[nodiscard]] Result<std::string> pause_current_task_from_tray() override;
    void write_status_text(std::string const&) override {}
    [[nodiscard]] Result<void> prepare_for_safe_exit(bool) override { return {}; }
    [[nodiscard]] std::vector<std::string> join_tracked_monitors() override { return {}; }

  private:
    std::atomic<bool> exit_requested_{false};
};

// The managed lifecycle runtime with the handlers that use it. `platform` and `backend` must outlive it.
class Lifecycle
{
  public:
    // `end_process` ends the process at once when the safe exit cannot take the state lock (the event
    // loop's teardown would wait on the stuck holder); by default std::_Exit. Tests record the call.
    Lifecycle(platform::Platform& platform, Backend& backend, std::function<void(int)> end_process = {});
    Lifecycle(Lifecycle const&) = delete;
    Lifecycle& operator=(Lifecycle const&) = delete;
    ~Lifecycle();

    // Leaves the minimised state, shows and focuses the main window; ignores every failure.
    void show_main_window();
    // Brings the runtime monitor window forward, making it first when it does not exist yet.
    void show_runtime_monitor_window();
    void emit_lifecycle_action(std::string_view action, std::string_view message);

    void enqueue_open_targets(std::vector<LifecycleOpenTarget> const& targets);
    void enqueue_launch_arguments(std::vector<std::string> const& arguments,
                                  std::string const& working_directory);
    // Opens or reveals each linked file (refusing what the open service refuses), reports failures as
    // lifecycle action "error", and queues the targets that were handled.
    void enqueue_deep_link_urls(std::vector<std::string> const& urls);
    // A second launch: deep links among its arguments are handled as deep links, the rest queued.
    void handle_second_instance(std::vector<std::string> arguments, std::string const& working_directory);
    [[nodiscard]] Result<std::vector<LifecycleOpenTarget>> consume_lifecycle_open_targets();

    [[nodiscard]] Result<void> setup_application_menu();
    [[nodiscard]] Result<void> setup_system_tray();
    // Computes the snapshot and posts its application to the main thread.
    void refresh_tray_menu(std::span<TrayTask const> tasks);
    void apply_tray_menu_snapshot(TrayTaskSnapshot const& snapshot);
    void handle_tray_menu_event(std::string const& id);
    void handle_application_menu_event(std::string const& id);

    // Close request of a window: true lets it close. While no exit or update install is under way the
    // main window is hidden instead, and the preferences window's page is asked to close itself.
    [[nodiscard]] bool handle_close_request(std::string_view label);
    // The desktop's exit request: true lets it through; otherwise a safe exit (system exit) starts.
    [[nodiscard]] bool handle_exit_request();
    // Starts the safe exit once; later requests are ignored.
    void request_safe_exit(bool system_exit);

    // Waits for the action and safe-exit threads started so far (tests; the destructor does it too).
    void join_action_threads();

  private:
    void spawn_action(std::function<void()> body);
    void handle_tray_paste();
    void report(Result<std::string> const& outcome);

    platform::Platform& platform_;
    Backend& backend_;
    std::function<void(int)> end_process_;
    breakable_mutex::Mutex pending_mutex_{"待打开项目状态锁已损坏"};
    std::vector<LifecycleOpenTarget> pending_; // guarded by pending_mutex_
    breakable_mutex::Mutex tray_mutex_{"托盘菜单状态锁已损坏"};
    bool tray_ready_ = false; // guarded by tray_mutex_
    breakable_mutex::Mutex snapshot_mutex_{"托盘菜单状态锁已损坏"};
    std::optional<TrayTaskSnapshot> last_snapshot_; // guarded by snapshot_mutex_
    std::mutex threads_mutex_;
    std::list<std::thread> threads_; // guarded by threads_mutex_
};

} // namespace tray_lifecycle
