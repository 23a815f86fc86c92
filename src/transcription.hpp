#pragma once

// Turning videos into transcription requests, and the watched folders whose new videos become records
// and requests on their own.
//
// - `queue_transcription_task_for_video_with_policy` checks that a record's video can be transcribed,
//   drops a request equal to one already pending (or, for automatic requests, one for the identical
//   unchanged file), chooses local or cloud recognition and adds a queued task "等待转写". It changes
//   the state in memory; its caller holds the state lock and saves.
// - `watched_folder_tick` imports every video of the watched folders that has stopped changing for
//   the stability window and queues its transcription; `start_watched_folder_monitor` runs it about
//   once a second on the tracked thread "movuna-folder-poll" while watching is active. The folder
//   event watcher calls the same tick on file events.
//
// The recognition itself (the worker that takes a queued task) is not part of this module: without a
// drain in `WatchHost`, queued tasks wait in the queue.
//
// Threading: the enqueue runs under the caller's state lock. The tick takes the state lock itself (call
// it without holding it) and, inside it, the lock of `watched_folder_state` briefly per file; two ticks
// never overlap. The drain runs after the state lock has been released. The monitor thread only sleeps
// and ticks; it checks `exit_requested` before every 50 ms step.
// Errors: complete Chinese sentences, listed with each function; a tick failure leaves state.json and
// the library file as they were.
// Invariants: `watched_folder_state` holds one stability record per unimported video file seen in the
// watched folders, keyed by `repository::records::path_key`; it lives only in memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "file_stability.hpp"
#include "movuna_backend.hpp"
#include "result.hpp"
#include "state/active_library.hpp"
#include "state/app_state.hpp"
#include "state/task_registries.hpp"
#include "state/time_text.hpp"
#include "state/video_record.hpp"
#include "state_store.hpp"

namespace transcription
{

inline constexpr std::string_view PollThreadName = "movuna-folder-poll";
inline constexpr std::string_view WaitingText = "等待转写";
inline constexpr std::string_view NoLocalPathText = "当前记录没有本地视频路径，无法转写";
inline constexpr std::string_view MissingFilePrefix = "视频文件不存在：";
inline constexpr std::string_view ReadOnlyLibraryText = "当前视频库为只读模式，不能开始语音识别";
inline constexpr std::string_view EmptyFileText = "视频文件为空或仍未写入完成，无法开始语音识别";
inline constexpr std::string_view NoOutputFolderText = "无法确定语音文稿输出目录";
inline constexpr std::string_view OutputNotWritablePrefix = "语音文稿目录不可写：";
inline constexpr std::string_view WatchLogCategory = "监听文件夹";

// Poll pace of the monitor: 20 steps of 50 ms between ticks, the exit flag checked before each step.
inline constexpr int PollSteps = 20;
inline constexpr std::chrono::milliseconds PollStep{50};

// "path|size|mtime-ms": the canonical path (as given when it cannot be resolved), invalid UTF-8
// replaced and ASCII letters lower-cased; the length in bytes; the modification time in whole
// milliseconds. Fails with the display text of the metadata error.
[[nodiscard]] Result<std::string> transcription_file_fingerprint(std::filesystem::path const& path);

// Adds a queued transcription task for `video` at the front of the task history and marks the record
// "queued". true: queued; false: an equal request is pending, or (automatic requests) the identical
// file was transcribed before. Failures, state unchanged: "当前记录没有本地视频路径，无法转写",
// "视频文件不存在：{path}", "当前视频库为只读模式，不能开始语音识别",
// "视频文件为空或仍未写入完成，无法开始语音识别", "无法确定语音文稿输出目录", "语音文稿目录不可写：{reason}",
// and the display texts of I/O errors.
[[nodiscard]] Result<bool>
queue_transcription_task_for_video_with_policy(state::AppState& state,
                                               state::ActiveLibrary const& library,
                                               state::VideoItem const& video,
                                               bool explicit_request,
                                               state::Clock const& clock = state::system_clock());

// Appends the video files under `folder` (hidden entries skipped, links to folders not followed,
// each folder read once), then sorts the whole list by path and drops entries whose path key equals
// the one before.
void collect_video_files(std::filesystem::path const& folder,
                         bool recursive,
                         std::vector<std::filesystem::path>& files);

// Copies a video that may still be written: the source's size and time must be the same before and
// after the copy and the copy as long as the source. Failures: "视频文件仍为空或尚未写入完成：{path}",
// "视频文件在导入过程中仍在写入，请稍后重试：{path}" (the copy removed), the copy's own sentences. The copy
// and its removal stay inside the library `root` (fs_utils::library_copy_nonempty_regular_file).
[[nodiscard]] Result<void> stable_atomic_copy_local_video(std::filesystem::path const& root,
                                                          std::filesystem::path const& source,
                                                          std::filesystem::path const& destination);

// Brings one local video into the open library as a completed record ("localImport") with a completed
// import task "本地导入完成", both at the front of their lists. With `copy` the file is copied into the
// library's video folder under a free name; otherwise it is recorded where it lies. true: imported;
// false: not a video file, or the library already holds it.
[[nodiscard]] Result<bool> import_local_video(state::AppState& state,
                                              state::ActiveLibrary const& library,
                                              std::filesystem::path const& source,
                                              bool copy,
                                              state::Clock const& clock = state::system_clock());

// What the tick and the monitor work with. `store` must outlive every tick.
struct WatchHost
{
    movuna_backend::MovunaBackend backend;
    state_store::StateStore* store = nullptr;
    state::Clock const* clock = &state::system_clock();
    // The instant the stability window is measured with; unset: the steady clock.
    std::function<file_stability::Instant()> now;
    // Brings one file into the library; unset: import_local_video.
    std::function<Result<bool>(
        state::AppState&, state::ActiveLibrary const&, std::filesystem::path const&, bool)>
        import_video;
    // Starts queued transcription tasks, called without the state lock; unset: they wait "等待转写".
    std::function<Result<void>()> drain_transcription_queue;
    // The monitor's pause of one step; unset: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep_for;
};

// One pass over the watched folders (see the header comment). Succeeds doing nothing while the
// program exits, for a read-only or missing library and with watching switched off (then the
// stability records are dropped). Failures: "状态锁已损坏", "监听目录状态锁已损坏", the load's, the
// library folders' and the save's sentences; per-file failures go into the status text and the log.
[[nodiscard]] Result<void> watched_folder_tick(WatchHost const& host);

// The monitor loop; returns once `exit_requested` is set.
void run_watched_folder_monitor(WatchHost const& host);

// Starts the loop on the tracked thread "movuna-folder-poll"; a start failure is written to standard
// error and the application goes on without it.
void start_watched_folder_monitor(state::TaskRegistries& registries, WatchHost host);

} // namespace transcription
