#pragma once

// Turning videos into transcription requests, and the watched folders whose new videos become records
// and requests on their own.
//
// - `queue_transcription_task_for_video_with_policy` checks that a record's video can be transcribed,
//   drops a request equal to one already pending (or, for automatic requests, one for the identical
//   unchanged file), chooses local or cloud recognition and adds a queued task "等待转写". It changes
//   the state in memory; its caller holds the state lock and saves.
// - `watched_folder_tick` imports every video of the watched folders that has stopped changing for
//   the stability window and queues its recognition (OCR when the automatic method is "ocrVideo"); `start_watched_folder_monitor` runs it about
//   once a second on the tracked thread "movuna-folder-poll" while watching is active. The folder
//   event watcher calls the same tick on file events.
//
// - `drain_transcription_queue` starts queued transcription tasks, newest first, one thread each, up
//   to `maxConcurrentJobs`; each thread runs `run_transcription_worker`, releases its claim and drains
//   again, so the queue keeps itself going until it is empty.
// - The worker checks that the file is still the one queued, marks the record "running" and hands the
//   file to local recognition (`run_local_transcription`: ffmpeg to 16 kHz WAV, SenseVoice with voice
//   activity detection, progress in the task), which ends in `persist_sensevoice_result`: the TXT and
//   SRT beside the video and the record's and task's fields, under the state lock and all or nothing.
//
// Kept safe beyond the plain rules: no drain starts anything without an open library; a task the
// worker cannot run (no video id, no path, marks not saved) is failed with its sentence, and when even
// that cannot be saved it is skipped by the drains of this launch, so no task is restarted endlessly;
// ffmpeg's extraction has a time limit; two videos of one stem in different folders never share a
// transcript file ("{stem}-{n}").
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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "repository/import.hpp"
#include "repository/task_update.hpp"
#include "state/active_library.hpp"
#include "state/app_state.hpp"
#include "state/file_stability.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/task_registries.hpp"
#include "state/time_text.hpp"
#include "state/video_record.hpp"
#include "state/work_folder.hpp"
#include "transcription/sensevoice.hpp"
#include "transcription/sherpa_onnx.hpp"
#include "transcription/srt.hpp"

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

// A queued task for `video` with the record's facts copied (library folder id, sequence, counts, paths,
// duration), `message` and nothing else: the common part of transcription and OCR requests.
[[nodiscard]] state::DownloadTaskSnapshot queued_recognition_task(state::ActiveLibrary const& library,
                                                                  state::VideoItem const& video,
                                                                  std::string_view message,
                                                                  state::Clock const& clock);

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

// What the tick and the monitor work with. `store` must outlive every tick.
struct WatchHost
{
    movuna_backend::MovunaBackend backend;
    state_store::StateStore* store = nullptr;
    state::Clock const* clock = &state::system_clock();
    // The instant the stability window is measured with; unset: the steady clock.
    std::function<file_stability::Instant()> now;
    // The tools a watched file's import probes and frames with; unset: none (no probe, no frame).
    std::function<repository::import::ImportTools(state::AppSettings const&)> import_tools;
    // Start queued transcription and OCR tasks, called without the state lock; unset: they wait.
    std::function<Result<void>()> drain_transcription_queue;
    std::function<Result<void>()> drain_ocr_queue;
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

// ---- the queue's drain, the worker, local recognition and the commit ----

inline constexpr std::string_view LocalCompletionText = "本地 SenseVoice 转写完成";
inline constexpr std::string_view CancelledText = "语音识别已取消";
inline constexpr std::string_view FileChangedText = "视频文件在入队后发生变化，请等待写入稳定后重新识别";
// ffmpeg's extraction may take this long, or three times the video's duration when that is longer.
inline constexpr std::chrono::minutes ExtractionTimeLimit{10};

// What the recognition side needs from the application. The caller keeps the store alive for as long
// as workers can run. Copies share `skipped`.
struct RecognitionHost
{
    state_store::StateStore* store = nullptr; // required
    movuna_backend::MovunaBackend backend;
    state::Clock const* clock = &state::system_clock();
    repository::task_update::Host update; // the stage reports and the failure form
    // Starts a worker's body on a thread of its own; false when none could be started. Unset: a
    // detached std::thread.
    std::function<bool(std::function<void()>)> spawn;
    // A runnable ffmpeg for the settings, or the finder's sentence.
    std::function<Result<std::filesystem::path>(state::AppSettings const&)> find_ffmpeg;
    std::function<Result<sensevoice::SenseVoiceModelFiles>()> resolve_model_files;
    // The sherpa-onnx library; its failure is "SenseVoiceSmall 模型初始化失败".
    std::function<Result<std::shared_ptr<sherpa_onnx::Library const>>()> load_engine;
    std::filesystem::path temp_folder = work_folder::temp_folder();
    // Cloud recognition of one task; unset: such tasks fail with CloudUnavailableText.
    std::function<Result<void>(uuid::Uuid const& task_id, uuid::Uuid const& video_id, std::string const& video_path,
                               std::string const& library_root, std::string const& provider)>
        run_cloud;
    // Tasks this launch no longer starts: their failure could not even be recorded.
    std::shared_ptr<movuna_backend::Guarded<std::set<uuid::Uuid>>> skipped =
        std::make_shared<movuna_backend::Guarded<std::set<uuid::Uuid>>>("转写跳过列表锁已损坏");
};

inline constexpr std::string_view CloudUnavailableText = "云端语音识别暂不可用，请切换为本地转写后重试";

// Call without the state lock. Success doing nothing while an update installs, the program exits,
// the library is read only or none is open. "状态锁已损坏", the load's and the saves' sentences.
[[nodiscard]] Result<void> drain_transcription_queue(RecognitionHost const& host);

[[nodiscard]] Result<void> run_transcription_worker(RecognitionHost const& host, uuid::Uuid const& task_id);
// The task "failed" with `text` (unless paused or cancelled meanwhile); then, with a video id and the
// task now "failed", the record and the status texts.
[[nodiscard]] Result<void> fail_transcription_task(RecognitionHost const& host,
                                                   uuid::Uuid const& task_id,
                                                   std::optional<uuid::Uuid> const& video_id,
                                                   std::string const& text);
// "语音识别已取消" once a stop was requested for the task (or the program exits).
[[nodiscard]] Result<void> ensure_transcription_not_cancelled(movuna_backend::MovunaBackend const& backend,
                                                              uuid::Uuid const& task_id);

struct LocalRun
{
    uuid::Uuid task_id;
    uuid::Uuid video_id;
    std::string video_path;
    state::AppSettings settings;
    std::string library_root;
    std::optional<std::int64_t> duration_seconds; // the record's, for the extraction's time limit
};
[[nodiscard]] Result<void> run_local_transcription(RecognitionHost const& host, LocalRun const& run);

// The stage a recognition fraction maps to, written only when it moved by 0.05 or reached 0.9.
// Each write reloads and saves the state files; it is handed to a writer thread of its own, in order,
// so that recognition goes on meanwhile instead of waiting for the disk.
class RecognitionProgress
{
  public:
    // `write` stores a progress value in the task; its error ends recognition at the next check.
    explicit RecognitionProgress(std::function<Result<void>(double)> write) : write_(std::move(write)) {}
    RecognitionProgress(RecognitionProgress const&) = delete;
    RecognitionProgress& operator=(RecognitionProgress const&) = delete;
    // Waits for the writes handed over.
    ~RecognitionProgress();
    void report(double fraction);
    // Waits until every value reported so far is written (or has failed).
    void finish();
    // The error of a failed write, taken out; the writes handed over are waited for first.
    [[nodiscard]] std::optional<Error> take_error();
    [[nodiscard]] bool failed() const;

  private:
    void write_in_order();

    std::function<Result<void>(double)> write_;
    double last_ = 0.35; // recognition thread only
    mutable breakable_mutex::Mutex mutex_{"SenseVoice 进度状态锁已损坏"};
    std::optional<Error> error_; // guarded by mutex_
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<double> pending_; // guarded by queue_mutex_
    bool writing_ = false;       // guarded by queue_mutex_: a value is taken and being written
    bool closing_ = false;       // guarded by queue_mutex_
    std::thread writer_;         // started with the first write
};

// The texts of a float as written into records: shortest round-trip, no exponent, no ".0".
[[nodiscard]] std::string shortest_decimal(double value);
// The seven "__sensevoice…"/"__transcriptEngine" keys of a local run.
[[nodiscard]] Result<std::map<std::string, std::string>>
sensevoice_metadata_values(sensevoice::SenseVoiceTranscriptionResult const& result, double elapsed_seconds);

// Re-check under the state lock that the result still belongs where it was started.
[[nodiscard]] Result<void> validate_transcription_commit_state(state::AppState const& state,
                                                               std::string const& library_root,
                                                               uuid::Uuid const& task_id,
                                                               uuid::Uuid const& video_id);

// The TXT and SRT paths of a video, moved to "{stem}-{n}" (n from 1, the same for both) while either
// is recorded on another record of the library.
[[nodiscard]] std::pair<std::filesystem::path, std::filesystem::path>
unshared_transcript_paths(state::AppState const& state,
                          uuid::Uuid const& video_id,
                          std::filesystem::path const& txt,
                          std::filesystem::path const& srt);

struct LocalResult
{
    std::filesystem::path txt_path;
    std::filesystem::path srt_path;
    srt::SrtDocument document;
    sensevoice::SenseVoiceTranscriptionResult result;
    std::map<std::string, std::string> metadata;
};
// A commit whose save failed: rolls its files back with `rollback`, writes back `backup`, and answers
// `prefix` followed by the save error, the rollback's and the restore's failures joined by "；".
[[nodiscard]] Error rolled_back_commit_error(RecognitionHost const& host,
                                             Error const& save_error,
                                             std::function<Result<void>()> const& rollback,
                                             state::AppState const& backup,
                                             std::string_view prefix);

[[nodiscard]] Result<void> persist_sensevoice_result(RecognitionHost const& host,
                                                     uuid::Uuid const& task_id,
                                                     uuid::Uuid const& video_id,
                                                     std::string const& library_root,
                                                     LocalResult const& outcome);

} // namespace transcription
