#pragma once

// The progress of one yt-dlp run: reading the tab-separated progress lines that the download command
// asks yt-dlp to print, turning them into an overall ratio that never goes backwards (also when yt-dlp
// downloads video and audio one after the other), and the throttled transfer reports written into the
// task; plus the runner that waits for the child with those reports, the stop check and a time limit.
//
// The progress line: "MOVUNA_PROGRESS", downloaded bytes, total (or estimate), speed, percent, size of
// requested format 0, size of requested format 1, separated by tabs; "NA" stands for a missing value.
//
// Threading: a ProgressSink and its tracker belong to the one worker thread that runs the child. The
// runners block that thread until the child has ended; they call the reporter on that thread, which is
// why the worker hands its reports to a ReportWriter: the reading thread then never waits on a save.
// Errors: the runners return the stop marker (a quiet end the caller never reports as a failure), the
// time-limit sentence, or a system error in user-facing words.
//
// Member invariants (DownloadProgressTracker): `best_ratio` only grows within a run; `completed_bytes`
// and `completed_files` count the files already finished in this run; `expected_files` is at least the
// number of requested formats whose size is known.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "state/child_process.hpp"

namespace state
{
class TaskRegistries;
}

namespace downloader::progress
{

inline constexpr std::string_view StopMarker = "__MOVUNA_DOWNLOAD_STOP_REQUESTED__";
inline constexpr std::string_view ProgressMarker = "MOVUNA_PROGRESS";

// The worker's limit for a download run and the metadata read's limit.
inline constexpr std::chrono::seconds DownloadTimeLimit{1800};
inline constexpr std::chrono::seconds MetadataTimeLimit{90};

// "下载进程超过 {} 秒未结束，已终止".
[[nodiscard]] std::string time_limit_text(std::chrono::seconds limit);

// Trimmed; empty, "NA", "N/A", "NONE" (any case), negative, infinite, NaN or unparsable: absent.
[[nodiscard]] std::optional<double> parse_ytdlp_optional_number(std::string_view text);

struct DownloadProgressTracker
{
    bool has_last_sample = false;
    std::uint64_t last_downloaded = 0;
    std::optional<std::uint64_t> last_total;
    std::optional<double> last_fraction;
    std::optional<std::uint64_t> format0_size;
    std::optional<std::uint64_t> format1_size;
    std::uint64_t expected_files = 1; // set by the caller before the run
    std::uint64_t completed_bytes = 0;
    std::uint64_t completed_files = 0;
    double best_ratio = 0.0;
};

// One transfer report for the task (the state file only; the task-update family keeps the stored
// progress from going backwards).
struct TransferProgress
{
    std::int64_t downloaded_bytes = 0;
    std::optional<std::int64_t> total_bytes;
    std::optional<double> speed_bytes_per_second;
    double progress = 0.0; // 0.22 to 0.90
    std::string message;   // "{platform} 下载中 · {overall} / {total} · {speed}/s"

    friend bool operator==(TransferProgress const&, TransferProgress const&) = default;
};

// What a progress line gives before throttling: the overall ratio is already folded into the tracker.
struct ProgressSample
{
    std::uint64_t overall = 0;
    std::optional<std::uint64_t> displayed_total;
    std::optional<double> speed;
    double ratio = 0.0; // the best ratio so far, 0 to 1
};

// Folds one line into the tracker; nothing for a line that is not a progress line (the tracker is then
// untouched).
[[nodiscard]] std::optional<ProgressSample> apply_progress_line(DownloadProgressTracker& tracker,
                                                                std::string_view raw_line);

// The tracker of one run, the instant of its last stored report, and the task's platform label.
class ProgressSink
{
  public:
    ProgressSink(std::string platform_label, std::uint64_t expected_files);

    // The report to store for this line, or nothing (not a progress line, or throttled: within 0.5 s of
    // the last stored report and below 0.899).
    [[nodiscard]] std::optional<TransferProgress> accept_line(std::string_view raw_line,
                                                              std::chrono::steady_clock::time_point now);

    [[nodiscard]] DownloadProgressTracker const& tracker() const noexcept { return tracker_; }

  private:
    DownloadProgressTracker tracker_;
    std::optional<std::chrono::steady_clock::time_point> last_stored_;
    std::string platform_label_;
};

// Where the runner's transfer reports go: the task-update family (`update_task_transfer_progress`)
// stands behind it. Called on the thread that reads the child's output, or on a ReportWriter's thread
// standing in for it; it must not throw; a failure is the reporter's own.
class TransferReporter
{
  public:
    virtual ~TransferReporter() = default;
    virtual void report_transfer_progress(uuid::Uuid const& task_id, TransferProgress const& progress) = 0;
};

// Writes the reports of a running child on a thread of its own, so that the thread reading the child's
// output never waits on a save (a save of a large state takes far longer than a progress line).
// Everything handed over is written in the order given. A transfer report still waiting when the next
// one for the same task arrives is merged into it: the later values, with the higher progress (the
// stored progress never goes backwards, so writing both would end in the same task). The last report is
// therefore always written. A stage report that must come before the transfer reports but should not
// be shown before the transfer has begun is handed over with hold_until_first_report(); a stage report
// whose result nothing waits for is handed over with post().
//
// The report of the whole transfer (at the top of the band) waits until release_finished(), the next
// write of another kind, flush(), or `finished_hold` after it came: the child closes its file just then,
// and the kernel may write that file out at once (yt-dlp empties its part file before writing it, and
// ext4 writes such a file back when it is closed); a save meanwhile would wait for its flush behind those
// bytes. The worker releases it once it has written the file out.
//
// Threading: the calls below come from the worker's thread, and the reports from the thread reading the
// child's output; only flush() and the destructor wait, for the writes handed over before them. The
// target is called on the writer thread only.
// Errors: a write that throws is dropped; the target keeps its own errors.
// Member invariants (all guarded by mutex_): `queue_` holds the writes not yet started, in order;
// `writing_` is true while the writer thread is inside a write; `held_` is the write waiting for the
// first transfer report or flush(); `finished_`, the report of a whole transfer waiting to follow
// `queue_`, came at `finished_at_`; `held_` and `finished_` are never both set.
class ReportWriter final : public TransferReporter
{
  public:
    static constexpr std::chrono::milliseconds DefaultFinishedHold{1'000};

    explicit ReportWriter(TransferReporter& target, std::chrono::milliseconds finished_hold = DefaultFinishedHold);
    // Writes what is still waiting (a held write included), then ends the writer thread.
    ~ReportWriter() override;
    ReportWriter(ReportWriter const&) = delete;
    ReportWriter& operator=(ReportWriter const&) = delete;

    // Hands the report over; returns without waiting for any write.
    void report_transfer_progress(uuid::Uuid const& task_id, TransferProgress const& progress) override;

    // `write` is queued just before the next transfer report, or by flush() when none comes.
    void hold_until_first_report(std::function<void()> write);

    // `write` is queued now, after everything handed over before it (a held write included); returns
    // without waiting for it.
    void post(std::function<void()> write);

    // Lets the report of a whole transfer go now, when one is waiting.
    void release_finished();

    // Returns once everything handed over (a held write included) has been written.
    void flush();

  private:
    struct Job
    {
        std::optional<uuid::Uuid> task; // set for a transfer report
        TransferProgress progress;
        std::function<void()> write; // set for any other write
    };

    // Whether a writer thread runs (started now when none did).
    [[nodiscard]] bool start_thread();
    void enqueue(std::unique_lock<std::mutex>& lock, Job job);
    // Queues `held_` or `finished_`, whichever waits.
    void release(std::unique_lock<std::mutex>& lock);
    void write(Job const& job) noexcept;
    void run(std::stop_token const& stop);

    TransferReporter& target_;
    std::chrono::milliseconds const finished_hold_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Job> queue_;
    bool writing_ = false;
    std::function<void()> held_;
    std::optional<Job> finished_;
    std::chrono::steady_clock::time_point finished_at_;
    std::jthread thread_; // started with the first write; last member, so it ends first
};

struct ProcessOutput
{
    int exit_code = -1; // -1 when ended by a signal
    std::string standard_output;
    std::string standard_error;
};

// The stop marker's error (kind Cancelled): a quiet end, never reported as a failure. The time limit's
// error has kind Tool and the time-limit sentence: a failed attempt whose fallbacks still run. Any
// other error (kind Io) means the system refused to poll or wait.
[[nodiscard]] bool is_stop_marker(Error const& error) noexcept;

// Runs the started child to its end with progress lines: stops it (through the registries, which end
// its process group) within about 100 ms of a stop request for the task, or of `abandoned` (when set)
// answering true, and returns StopMarker; ends it at the time limit with time_limit_text(). The child
// stays registered with the task until it has been waited for.
[[nodiscard]] Result<ProcessOutput>
wait_for_download_process_with_output_lines(child_process::ChildProcess& child,
                                            state::TaskRegistries& registries,
                                            uuid::Uuid const& task_id,
                                            std::chrono::milliseconds time_limit,
                                            ProgressSink& sink,
                                            TransferReporter& reporter,
                                            std::function<bool()> const& abandoned = {});

// The same without progress lines (the metadata read).
[[nodiscard]] Result<ProcessOutput> wait_for_download_process(child_process::ChildProcess& child,
                                                              state::TaskRegistries& registries,
                                                              uuid::Uuid const& task_id,
                                                              std::chrono::milliseconds time_limit);

} // namespace downloader::progress
