#pragma once

// The application state's side of the desktop shell: the real `tray_lifecycle::Backend` over the
// backend holder, the state store and the task registries. It puts interrupted tasks to rest (at start
// and at the safe exit), runs the tray's start and pause actions, writes the status text, and prepares
// the safe exit: stop requests first, then the child processes, then the saves.
//
// The pure parts (which task is interrupted, how it is put to rest, the summary texts, the tray's view
// of the task list) are free functions over `state::AppState`, so they are tested without files.
//
// Threading contract: every member function may be called from any thread except the main thread's
// event handlers when they would block (the shell runs them on action threads); each takes the state
// lock itself for its whole load-change-save and never waits for the main thread. The registries'
// own locks are taken inside the state lock, one at a time, never around a process stop's wait.
// Errors: the lock, load and save failures come back as the sentences named below; the pure functions
// never fail.
// Member invariants: `backend_` is a clone sharing the application's flags and state lock; `store_`
// and `registries_` outlive this object and are used only as their own headers allow.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_transcript.hpp"
#include "base/result.hpp"
#include "commands/download_tasks.hpp"
#include "repository/relink_keys.hpp"
#include "shell/tray_lifecycle.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/task_registries.hpp"
#include "state/time_text.hpp"

namespace lifecycle_backend
{

inline constexpr std::string_view SourceModeKey = hidden_keys::SourceMode;
inline constexpr std::string_view BrowserCaptureMode = "browserCapture";

inline constexpr std::string_view RestoreLockBrokenText = "启动恢复状态锁已损坏";
inline constexpr std::string_view ExitLockBrokenText = "安全退出状态锁已损坏";
inline constexpr std::string_view TaskLockBrokenText = "任务状态锁已损坏";
inline constexpr std::string_view ExitingText = "Movuna 正在安全退出，已停止接收新任务";
inline constexpr std::string_view NothingToPauseText = "当前没有可暂停的任务";
inline constexpr std::string_view NoClipboardText = "剪贴板里没有可读取的文字";
// The safe exit waits this long for the state lock; a command stuck under it must not keep the
// application from quitting.
inline constexpr std::chrono::milliseconds ExitLockWait{10'000};
// The safe exit waits this long for the tracked threads once every child is stopped and every stop
// request set.
inline constexpr std::chrono::milliseconds ExitThreadWait{10'000};
inline constexpr std::string_view ExitLockTimeoutText =
    "安全退出等待状态锁超过 10 秒：已停止全部子进程并直接退出，未做最后保存（已保存的文件保持完整）";

// Reason texts of interrupted work: at start-up, and at an exit by the user or by the system.
inline constexpr std::string_view StartupCaptureText =
    "上次运行中断，浏览器临时凭据已失效，请重新播放页面并再次捕获";
inline constexpr std::string_view StartupRecognitionText = "上次运行中断，请重新识别";
inline constexpr std::string_view StartupPausedText = "上次运行被系统中断，已恢复为暂停，可点击开始任务继续";
inline constexpr std::string_view ExitCaptureText =
    "软件退出后浏览器临时凭据已失效，请重新播放页面并再次捕获";
inline constexpr std::string_view QuitPausedText = "Movuna 安全退出前已暂停，可在下次启动后继续";
inline constexpr std::string_view SystemExitPausedText = "系统退出前已安全暂停，可在下次启动后继续";
inline constexpr std::string_view QuitRecognitionText = "Movuna 已退出，请重新识别";
inline constexpr std::string_view SystemExitRecognitionText = "系统已退出，请重新识别";

struct InterruptedTaskCounts
{
    std::uint64_t paused_downloads = 0;
    std::uint64_t retryable_recognitions = 0;
    std::uint64_t expired_captures = 0;

    [[nodiscard]] std::uint64_t total() const noexcept
    {
        return paused_downloads + retryable_recognitions + expired_captures;
    }
    friend bool operator==(InterruptedTaskCounts const&, InterruptedTaskCounts const&) = default;
};

// The three texts that put one interrupted task to rest.
struct RestTexts
{
    std::string_view capture;
    std::string_view recognition;
    std::string_view paused;
};

[[nodiscard]] RestTexts startup_rest_texts();
[[nodiscard]] RestTexts exit_rest_texts(bool system_exit);

// "downloading" or "queued", or a "paused" in-app capture; exact comparisons.
[[nodiscard]] bool is_interrupted_task(state::DownloadTaskSnapshot const& task);

// What resting changed: the counts, copies of the changed tasks (in list order), and the ids of the
// tasks that were "downloading".
struct RestOutcome
{
    InterruptedTaskCounts counts;
    state::TaskList changed;
    std::vector<uuid::Uuid> were_downloading;
};

// Puts every interrupted task of the list to rest with `texts`, marks the videos of changed
// recognition tasks, and logs each change. Leaves `statusText` alone.
[[nodiscard]] RestOutcome rest_interrupted_tasks(state::AppState& state,
                                                 RestTexts const& texts,
                                                 state::Clock const& clock = state::system_clock());

// The start-up recovery in memory: rests the tasks and, when any changed, writes the summary
// "已恢复上次中断任务：…" into `statusText`.
[[nodiscard]] InterruptedTaskCounts
recover_interrupted_tasks_on_startup(state::AppState& state,
                                     state::Clock const& clock = state::system_clock());

// "下载暂停 N 个，识别可重试 N 个" and, only with captures, "，临时捕获失效 N 个".
[[nodiscard]] std::string rest_summary(InterruptedTaskCounts const& counts);

// Sets "failed" on the transcription or OCR status of each changed recognition task's video.
void update_recovery_video_statuses(state::AppState& state,
                                    state::TaskList const& tasks);

// What the tray reads of the task list.
[[nodiscard]] std::vector<tray_lifecycle::TrayTask> tray_tasks(state::AppState const& state);

class LifecycleBackend final : public tray_lifecycle::Backend
{
  public:
    // `exit_lock_wait`: how long the safe exit waits for the state lock (tests pass a short one).
    LifecycleBackend(movuna_backend::MovunaBackend backend,
                     state_store::StateStore& store,
                     state::TaskRegistries& registries,
                     state::Clock const& clock = state::system_clock(),
                     std::chrono::milliseconds exit_lock_wait = ExitLockWait);

    // The drain of the task queues that the tray's start and pause actions set going; unset: none.
    // Set once before the tray can act.
    void set_task_queue_drain(std::function<Result<void>()> drain) { drain_task_queues_ = std::move(drain); }
    // The registry of running AI requests that the safe exit cancels first; unset: none. Set once
    // before the tray can act.
    void set_ai_requests(ai_transcript::AiTranscriptRuntime requests) { ai_requests_ = std::move(requests); }

    [[nodiscard]] bool exit_requested() const override;
    // Also closes the registries to new work, so no worker claims a task once the exit has begun.
    [[nodiscard]] bool mark_exit_requested() override;
    [[nodiscard]] bool update_installing() const override;

    // The clipboard's text through the reader the shell sets; no text (or no reader) is
    // "剪贴板里没有可读取的文字"; a clipboard that cannot be opened gives the reader's own sentence.
    [[nodiscard]] Result<std::string> read_clipboard_text() override;
    void set_clipboard_reader(std::function<Result<std::string>()> reader) { clipboard_reader_ = std::move(reader); }
    // The tray's paste: every link of `text` becomes a task as the task center's link box adds it,
    // duplicates refused, then the download queue starts; the add's status text, or its refusal (its
    // sentences unchanged). Without a command host: "下载任务服务尚未就绪，请稍后重试".
    [[nodiscard]] Result<std::string> add_download_tasks_from_text(std::string const& text) override;
    // Where the paste adds its tasks: the download commands' host of the application. Set once before
    // the tray can act.
    void set_download_command_host(std::function<commands::download_tasks::CommandHost()> host)
    {
        download_command_host_ = std::move(host);
    }
    [[nodiscard]] Result<std::string> start_tasks_from_tray() override;
    [[nodiscard]] Result<std::string> pause_current_task_from_tray() override;
    void write_status_text(std::string const& text) override;
    [[nodiscard]] Result<void> prepare_for_safe_exit(bool system_exit) override;
    // Bounded by ExitThreadWait.
    [[nodiscard]] std::vector<std::string> join_tracked_monitors() override;

    // The start-up recovery with its save; the number of changed tasks, or "启动恢复状态锁已损坏", the
    // load's or the save's sentence.
    [[nodiscard]] Result<std::uint64_t> restore_interrupted_tasks_on_startup();
    // Stops every registered child process tree, one at a time.
    void stop_all_task_processes();
    // Loads the state under the state lock and releases the lock at once.
    [[nodiscard]] Result<state::AppState> load_state_snapshot();

  private:
    // Caller holds the state lock.
    [[nodiscard]] Result<void> save_library_and_state(state::AppState& state);

    movuna_backend::MovunaBackend backend_;
    state_store::StateStore& store_;
    state::TaskRegistries& registries_;
    std::function<Result<std::string>()> clipboard_reader_; // set once before the event loop runs
    std::function<Result<void>()> drain_task_queues_;
    std::function<commands::download_tasks::CommandHost()> download_command_host_;
    std::optional<ai_transcript::AiTranscriptRuntime> ai_requests_;
    state::Clock const& clock_;
    std::chrono::milliseconds const exit_lock_wait_;
};

} // namespace lifecycle_backend
