#pragma once

// The one way a worker changes its own task: stage texts, progress, failures and a few task facts. Every
// report takes the state lock, reloads the state, leaves a read-only library alone, leaves a task alone
// while the user has it "paused" or "cancelled" or while its worker is asked to stop (the user's choice
// always wins over a worker that is still winding down, also once a resume queued the task again), applies
// the caller's change to the first task with the id, logs it, and saves. The transfer form (byte progress,
// several times a second) writes the state file only, without a log entry; its 500 ms throttling is the
// progress reader's (downloader::progress::ProgressSink), and StateTransferReporter is the reader's way in
// (behind a downloader::progress::ReportWriter, so the reader never waits on the save).
//
// Kept safe beyond the plain contract: a report that would turn a "completed" task whose library record
// exists into "failed" is dropped, so a late failure of a worker that already delivered its video never
// hides that video behind a failed task.
//
// Threading: any thread; each call blocks on the state lock and holds it across reload, change, log and
// the writing of the new texts, lets it go while the disk flushes them and takes it again to put them in
// place (state_store::StateStore::save_library_and_state with a LockHandover). When anything was saved
// meanwhile, the report is made again on what that save left, under one hold. The caller must not hold
// the state lock. The change runs under the lock, possibly twice: it must take no lock, wait for
// nothing, touch only the task it is given and make the same change each time.
// Errors: "状态锁已损坏" (nothing read or written), the state store's load or save sentence, unchanged.
// Success says nothing about whether the task changed: a missing, paused or cancelled task and a
// read-only library all give success.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "downloader/enrichment.hpp"
#include "downloader/progress.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/task_record.hpp"
#include "state/time_text.hpp"

namespace repository::task_update
{

// A caller's change of one task, applied once, in place, under the state lock.
using TaskChange = std::function<void(state::DownloadTaskSnapshot&)>;

// The application side of a report: the state store (which finds state.json and raises the change event
// after each save), the clock of failure times and log entries, and the neighbours' hooks. The caller
// keeps the store alive for as long as reports can arrive.
struct Host
{
    state_store::StateStore* store = nullptr; // required
    state::Clock const* clock = &state::system_clock();
    // Runs after every stage report (not the transfer form) with the changed task: the OCR batch
    // summary. Unset: nothing.
    std::function<void(state::AppState&, state::DownloadTaskSnapshot const&)> refresh_ocr_batch_summary;
    // Automatic recognition of a new record (the completion, with autoTranscribeAfterDownload on): the
    // OCR queue for "ocrVideo", the transcription queue otherwise. Each gets the loaded state and a
    // copy of the record and adds its task in place; a refusal is its sentence. Unset: nothing queued.
    std::function<Result<void>(state::AppState&, state::VideoItem const&)> queue_ocr_after_download;
    std::function<Result<void>(state::AppState&, state::VideoItem const&)> queue_transcription_after_download;
};

// A stage report: see the header comment. The library file and state.json are written also when no task
// has the id.
[[nodiscard]] Result<void> update_task(Host const& host,
                                       movuna_backend::MovunaBackend const& backend,
                                       uuid::Uuid const& task_id,
                                       TaskChange const& change);

// The transfer form: no log entry, no OCR summary, state.json only (also when no task has the id).
[[nodiscard]] Result<void> update_task_transfer_progress(Host const& host,
                                                         movuna_backend::MovunaBackend const& backend,
                                                         uuid::Uuid const& task_id,
                                                         TaskChange const& change);

// The failure change: "failed", progress 0, the text as message, failedAt now (Unix seconds as text).
void apply_failure(state::DownloadTaskSnapshot& task, std::string text, state::Clock const& clock);
[[nodiscard]] TaskChange failure_change(std::string text, state::Clock const& clock = state::system_clock());
// The same, also making the transfer speed absent (yt-dlp did not start; every route failed).
[[nodiscard]] TaskChange failure_change_without_speed(std::string text,
                                                      state::Clock const& clock = state::system_clock());

// A stage: progress and message always; the state only when given ("downloading" for a worker's first
// report, nothing for the later stages, which leave the state alone).
[[nodiscard]] TaskChange
stage_change(std::optional<std::string_view> state_raw, double progress, std::string message);

// Start of yt-dlp attempt `attempt_index` (from 0): progress max(stored, 0.22 + min(0.05 × i, 0.25)),
// the message, and byte counts and speed absent.
[[nodiscard]] double attempt_start_progress(std::size_t attempt_index) noexcept;
[[nodiscard]] TaskChange attempt_start_change(std::size_t attempt_index, std::string message);

// A transfer sample: progress never lower than stored; bytes, total, speed and message replaced (an
// unknown total or speed becomes absent).
[[nodiscard]] TaskChange transfer_change(downloader::progress::TransferProgress sample);
// End of the attempts without a file: speed absent, nothing else.
[[nodiscard]] TaskChange transfer_end_change();

// Local recognition: 0.35 + 0.55 × the fraction clamped to 0..1 (NaN counts as 0).
[[nodiscard]] double local_recognition_progress(double fraction) noexcept;

// Aliyun polling: stage 0.64 "轮询阿里 FunASR 云端结果" with "aliyunDashScopeTaskID" added or replaced.
[[nodiscard]] TaskChange aliyun_polling_change(std::string dash_scope_task_id);

// The progress reader's transfer reports into the task through the transfer form. Keeps the last error
// (a download is never stopped by a failed report); called on one thread at a time (the worker's own,
// or the report writer it hands its reports to), which is also the one that reads last_error().
class StateTransferReporter final : public downloader::progress::TransferReporter
{
  public:
    StateTransferReporter(Host host, movuna_backend::MovunaBackend backend);

    void report_transfer_progress(uuid::Uuid const& task_id,
                                  downloader::progress::TransferProgress const& progress) override;

    // The error of the latest report, when it failed.
    [[nodiscard]] std::optional<Error> const& last_error() const noexcept { return last_error_; }

  private:
    Host host_;
    movuna_backend::MovunaBackend backend_;
    std::optional<Error> last_error_; // the reporting thread only
};

// ---------------------------------------------------------------------------------------------------
// Download completion: the one place where a finished download becomes a library record.

inline constexpr std::string_view UnusableFileText = "下载器未生成有效视频文件，任务已标记失败";
// The record goes only into the library the download was started in; the file stays where it is.
inline constexpr std::string_view LibraryChangedPrefix =
    "下载期间打开的视频库已更换，记录未加入其他视频库，任务已标记失败；已下载的文件：";
inline constexpr std::string_view AutoRecognitionNotQueuedTitle = "下载后自动转写未入队";

// The library a download belongs to: the open library when its worker started.
struct DownloadLibrary
{
    std::string root_path;
    // Automatic naming renames the file as records are added; a renamed file is still the same
    // library (see repository::database::automatic_renames).
    std::string database_path;
};
[[nodiscard]] DownloadLibrary download_library_of(state::ActiveLibrary const& library);
// True when `open` is that library: the same folder and the same database file, by name or under the
// name automatic naming gave it meanwhile.
[[nodiscard]] bool is_same_library(state::ActiveLibrary const& open, DownloadLibrary const& expected);

// A usable video file: it exists as a regular file (links followed), its extension is mp4, mov, m4v,
// mkv or avi in any letter case, and it holds at least one byte.
[[nodiscard]] bool is_usable_video_file(std::optional<std::filesystem::path> const& file);

// Completes the task under the state lock: the stage update, then "failed" with UnusableFileText when
// the file is not usable; with a usable file the task is filled from file and enrichment, and (with an
// open library that has no record of the file yet) a record is inserted first in `videos`, linked by
// "__taskVideoId", queued for automatic recognition and counted for the client auto-backup. A paused
// or cancelled task is left alone and nothing is written; a missing task gets nothing but both saves.
// `download_library`, when given and a library is open, must be that library; otherwise the task fails
// with LibraryChangedPrefix and the file's path, and no record is made anywhere. With no library open
// the task completes without a record.
// Errors: the lock, load and save errors of update_task; an unusable file is no error.
[[nodiscard]] Result<void>
update_task_and_maybe_video(Host const& host,
                            movuna_backend::MovunaBackend const& backend,
                            uuid::Uuid const& task_id,
                            std::optional<std::filesystem::path> const& downloaded_file,
                            std::optional<downloader::DownloadEnrichment> enrichment,
                            TaskChange const& stage_update,
                            std::optional<DownloadLibrary> const& download_library);

// The completion's stage update of each worker path: "completed", progress 1, the message, completedAt
// now. The yt-dlp one also sets both byte counts to the file size (absent when unknown) and clears the
// speed.
[[nodiscard]] TaskChange completion_change(std::string message,
                                           state::Clock const& clock = state::system_clock());
[[nodiscard]] TaskChange ytdlp_completion_change(std::optional<std::int64_t> file_size_bytes,
                                                 state::Clock const& clock = state::system_clock());

// Applies a metadata refresh to an existing record field by field (non-blank wins, enrichment first;
// absent counts never clear the record's), then normalises the record. No I/O beyond normalisation.
void apply_enrichment_to_video(state::VideoItem& video, downloader::DownloadEnrichment const& enrichment);

} // namespace repository::task_update

// These functions under the names the rest of the subsystem knows them by.
namespace repository
{
using repository::task_update::update_task;
using repository::task_update::update_task_and_maybe_video;
using repository::task_update::update_task_transfer_progress;
using repository::task_update::apply_enrichment_to_video;
} // namespace repository
