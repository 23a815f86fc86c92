/*
 * Reads yt-dlp's output line by line and turns its progress lines into reports for the task.
 * run_child waits for the child. It hands output lines to ProgressSink::accept_line, which folds
 * them into the tracker through apply_progress_line, throttles the result and maps it to the
 * transfer's share of the task's progress. ReportWriter takes such reports, merges those still
 * waiting and writes them in order on its own thread. Its public calls share one mutex, and all
 * but flush first call release or check what is waiting, so a held write keeps its place in the
 * order. The tracker has no lock, so its lines must come from one thread in the order printed.
 */
#include "downloader/progress.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/thread_name.hpp"
#include "downloader/metadata.hpp"
#include "state/task_registries.hpp"
#include "state/text.hpp"

namespace downloader::progress
{
namespace
{

// The transfer takes the task's progress from 0.22 to 0.90: a ratio of 0.5 becomes 0.5 * 0.68 +
// 0.22 = 0.56. A ratio of exactly 1 gives the same sum as TransferBandTop, which is how
// ReportWriter recognises the report of a whole transfer.
constexpr double TransferBandStart = 0.22;
constexpr double TransferBandWidth = 0.68;
constexpr double TransferBandTop = TransferBandStart + TransferBandWidth; // the whole transfer in
// Corresponds to a ratio of about 0.9985 ((0.899 - 0.22) / 0.68), so reports at the very end are
// not lost to the throttle.
constexpr double AlwaysStoreFrom = 0.899;
constexpr std::chrono::milliseconds ReportInterval{500};

// Drops the fraction and clamps to the 64-bit range first, because casting a double outside that
// range is undefined behaviour.
[[nodiscard]] std::uint64_t to_u64_saturating(double value)
{
    // 2^64 as a double: anything at or above it saturates.
    constexpr double limit = 18446744073709551616.0;
    // Written as a negation so that NaN, for which every comparison is false, also gives 0.
    if (!(value > 0.0))
    {
        return 0;
    }
    if (value >= limit)
    {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

// Sticks at the maximum instead of wrapping, since a wrapped byte count would look like a small
// one.
[[nodiscard]] std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Whether four times the value is still below the limit: 20 against 100 is (80), 25 is not (100).
// A product that overflows exceeds every possible limit, so the answer is then false.
[[nodiscard]] bool quadruple_below(std::uint64_t value, std::uint64_t limit)
{
    std::uint64_t product = 0;
    return !__builtin_mul_overflow(value, 4, &product) && product < limit;
}

// Values above the signed maximum become that maximum rather than turning negative.
[[nodiscard]] std::int64_t cap_i64(std::uint64_t value)
{
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > max ? max : value);
}

// Invalid UTF-8 replaced by U+FFFD, so the line is text like every other output line.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size())
    {
        auto const c = static_cast<unsigned char>(bytes[i]);
        // Stays 0 for a byte that cannot start a character: a stray continuation byte, 0xC0, 0xC1
        // or anything above 0xF4.
        std::size_t len = 0;
        if (c < 0x80)
        {
            len = 1;
        }
        else if (c >= 0xC2 && c <= 0xDF)
        {
            len = 2;
        }
        else if (c >= 0xE0 && c <= 0xEF)
        {
            len = 3;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            len = 4;
        }
        // The length test comes before the loop so that a character cut off at the end of the line
        // is never read past the end.
        bool valid = len != 0 && i + len <= bytes.size();
        for (std::size_t k = 1; valid && k < len; ++k)
        {
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        }
        if (valid && len == 3)
        {
            auto const c1 = static_cast<unsigned char>(bytes[i + 1]);
            // Refuses three-byte forms of characters that fit in two bytes (0xE0) and the UTF-16
            // surrogates (0xED).
            valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (valid && len == 4)
        {
            auto const c1 = static_cast<unsigned char>(bytes[i + 1]);
            // Refuses four-byte forms of characters that fit in three bytes (0xF0) and values
            // above U+10FFFF (0xF4).
            valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (valid)
        {
            out.append(bytes.substr(i, len));
            i += len;
        }
        else
        {
            // One byte is skipped, not the whole presumed length, so a good character right after
            // a broken one survives: E2 82 41 gives two replacement characters and then "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Empty fields are kept, so positions stay fixed: "a\t\tb" gives three fields, and an empty text
// gives one empty field. The views point into the caller's text.
[[nodiscard]] std::vector<std::string_view> split_tabs(std::string_view text)
{
    std::vector<std::string_view> fields;
    while (true)
    {
        auto const tab = text.find('\t');
        fields.push_back(text.substr(0, tab));
        if (tab == std::string_view::npos)
        {
            return fields;
        }
        text.remove_prefix(tab + 1);
    }
}

} // namespace

std::string time_limit_text(std::chrono::seconds limit)
{
    return "下载进程超过 " + std::to_string(limit.count()) + " 秒未结束，已终止";
}

std::optional<double> parse_ytdlp_optional_number(std::string_view text)
{
    auto const trimmed = state::trim(text);
    if (trimmed.empty())
    {
        return std::nullopt;
    }
    auto const upper = ascii::to_lower(trimmed);
    // Despite its name, `upper` holds the lower-cased text, so the literals compared with it must
    // be lower case.
    if (upper == "na" || upper == "n/a" || upper == "none")
    {
        return std::nullopt;
    }
    // from_chars refuses a leading "+", which a decimal reader accepts.
    std::string_view digits = trimmed;
    if (digits.front() == '+')
    {
        // After the plus sign is dropped, a second sign must be refused here, or "+-5" would be
        // read as -5.
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '-' || digits.front() == '+')
        {
            return std::nullopt;
        }
    }
    double value = 0.0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the whole text: "12MB" stops early and counts as absent, and so does a
    // value too large for a double.
    if (error != std::errc() || end != digits.data() + digits.size())
    {
        return std::nullopt;
    }
    // "inf" and "nan" parse; only zero and positive finite numbers count.
    if (!std::isfinite(value) || value < 0.0)
    {
        return std::nullopt;
    }
    return value == 0.0 ? 0.0 : value; // -0 counts as 0
}

std::optional<ProgressSample> apply_progress_line(DownloadProgressTracker& tracker, std::string_view raw_line)
{
    // `line` and `fields` are views into this string, so it has to live until the function
    // returns.
    auto const decoded = lossy_utf8(raw_line);
    std::string_view line = decoded;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    {
        line.remove_suffix(1);
    }
    line = state::trim(line);

    auto const fields = split_tabs(line);
    // Extra fields after the seventh are ignored.
    if (fields.size() < 7 || fields[0] != ProgressMarker)
    {
        return std::nullopt;
    }
    // The one number a progress line cannot do without. It is checked before the first write to
    // the tracker, so a refused line changes nothing.
    auto const downloaded_value = parse_ytdlp_optional_number(fields[1]);
    if (!downloaded_value)
    {
        return std::nullopt;
    }
    std::uint64_t const downloaded = to_u64_saturating(*downloaded_value);
    std::optional<std::uint64_t> total;
    if (auto v = parse_ytdlp_optional_number(fields[2]))
    {
        total = to_u64_saturating(*v);
    }
    auto const speed = parse_ytdlp_optional_number(fields[3]);
    auto const percent = parse_ytdlp_optional_number(fields[4]);
    // A missing size leaves the one from an earlier line in place.
    if (auto v = parse_ytdlp_optional_number(fields[5]))
    {
        tracker.format0_size = to_u64_saturating(*v);
    }
    if (auto v = parse_ytdlp_optional_number(fields[6]))
    {
        tracker.format1_size = to_u64_saturating(*v);
    }

    // The share of the current file alone. yt-dlp's own percentage goes first, then bytes over
    // total; with neither it stays 0.
    double fraction = 0.0;
    if (percent)
    {
        fraction = std::clamp(*percent / 100.0, 0.0, 1.0);
    }
    else if (total && *total != 0)
    {
        fraction = std::min(static_cast<double>(downloaded) / static_cast<double>(*total), 1.0);
    }

    // A smaller count after a (nearly) finished file, or after a big drop, starts the next file.
    if (tracker.has_last_sample && downloaded < tracker.last_downloaded &&
        (tracker.last_fraction.value_or(0.0) >= 0.95 || quadruple_below(downloaded, tracker.last_downloaded)))
    {
        // The last line seen may have come before the file's end. With 97 bytes last reported and
        // a known size of 100, 100 are counted, so the next file starts from the full size.
        std::uint64_t finished = tracker.last_downloaded;
        std::optional<std::uint64_t> known;
        if (tracker.completed_files == 0 && tracker.format0_size)
        {
            known = tracker.format0_size;
        }
        else if (tracker.completed_files == 1 && tracker.format1_size)
        {
            known = tracker.format1_size;
        }
        else
        {
            known = tracker.last_total;
        }
        if (known)
        {
            finished = std::max(finished, *known);
        }
        // From here on the counts of the next file are added on top: after a file of 100 bytes, a
        // line with 5 gives an overall of 105.
        tracker.completed_bytes = add_saturating(tracker.completed_bytes, finished);
        tracker.completed_files = add_saturating(tracker.completed_files, 1);
    }

    std::uint64_t const overall = add_saturating(tracker.completed_bytes, downloaded);

    std::uint64_t known_formats = 0;
    std::uint64_t expected_total = 0;
    bool overflow = false;
    for (auto const& size : {tracker.format0_size, tracker.format1_size})
    {
        if (size)
        {
            ++known_formats;
            overflow = overflow || __builtin_add_overflow(expected_total, *size, &expected_total);
        }
    }
    // Raises the expected number of files when more sizes are known than the caller announced; it
    // is never lowered.
    if (known_formats > tracker.expected_files)
    {
        tracker.expected_files = known_formats;
    }
    // The sum counts as the whole only when as many sizes are known as files are expected. With
    // two files expected and one size known it would cover just the first file, and the ratio
    // would reach 1 too early.
    bool const expected_usable = known_formats >= tracker.expected_files && expected_total != 0 && !overflow;

    std::optional<std::uint64_t> displayed_total;
    // A total below the bytes already fetched is not shown, which would read like "120 / 100"; the
    // current file's total plus the finished files is tried instead.
    if (expected_usable && expected_total >= overall)
    {
        displayed_total = expected_total;
    }
    else if (total)
    {
        std::uint64_t sum = 0;
        if (!__builtin_add_overflow(tracker.completed_bytes, *total, &sum) && sum >= overall)
        {
            displayed_total = sum;
        }
    }

    std::uint64_t const file_count =
        std::max(add_saturating(tracker.completed_files, 1), tracker.expected_files);
    // Bytes are used where a total for the whole run is known. Otherwise each file gets an equal
    // share: with two files, the first at half gives (0 + 0.5) / 2 = 0.25, and the second at half
    // gives (1 + 0.5) / 2 = 0.75.
    double ratio = 0.0;
    if (expected_usable)
    {
        ratio = static_cast<double>(overall) / static_cast<double>(expected_total);
    }
    else if (file_count == 1 && displayed_total && *displayed_total != 0)
    {
        ratio = static_cast<double>(overall) / static_cast<double>(*displayed_total);
    }
    else
    {
        ratio = (static_cast<double>(tracker.completed_files) + fraction) / static_cast<double>(file_count);
    }
    // When a later line yields a lower ratio, for example because a total has grown, the earlier
    // best stands.
    ratio = std::max(std::clamp(ratio, 0.0, 1.0), tracker.best_ratio);
    tracker.best_ratio = ratio;

    // Stored last, because the test for a new file above needs the values of the previous line.
    tracker.has_last_sample = true;
    tracker.last_downloaded = downloaded;
    tracker.last_total = total;
    tracker.last_fraction = fraction;

    return ProgressSample{overall, displayed_total, speed, ratio};
}

ProgressSink::ProgressSink(std::string platform_label, std::uint64_t expected_files)
    : platform_label_(std::move(platform_label))
{
    tracker_.expected_files = expected_files;
}

std::optional<TransferProgress> ProgressSink::accept_line(std::string_view raw_line,
                                                          std::chrono::steady_clock::time_point now)
{
    // Runs before the throttle, so lines that yield no report still update the tracker and no
    // change of file is missed.
    auto const sample = apply_progress_line(tracker_, raw_line);
    if (!sample)
    {
        return std::nullopt;
    }
    double const progress = sample->ratio * TransferBandWidth + TransferBandStart;
    // The first progress line always passes, as nothing has been stored yet.
    if (last_stored_ && now - *last_stored_ < ReportInterval && progress < AlwaysStoreFrom)
    {
        return std::nullopt;
    }
    // Set only when a report is given out, so the interval counts from the last report and not
    // from the last line.
    last_stored_ = now;

    std::string text;
    if (sample->displayed_total && *sample->displayed_total > 0)
    {
        text = metadata::human_file_size_text(sample->overall) + " / " +
               metadata::human_file_size_text(*sample->displayed_total);
    }
    else
    {
        text = metadata::human_file_size_text(sample->overall);
    }
    // An absent or zero speed leaves the speed out of the message.
    if (sample->speed && std::isfinite(*sample->speed) && *sample->speed > 0.0)
    {
        text += " · " + metadata::human_file_size_text(to_u64_saturating(*sample->speed)) + "/s";
    }
    TransferProgress report;
    report.downloaded_bytes = cap_i64(sample->overall);
    if (sample->displayed_total)
    {
        report.total_bytes = cap_i64(*sample->displayed_total);
    }
    report.speed_bytes_per_second = sample->speed;
    report.progress = progress;
    report.message = platform_label_ + " 下载中 · " + text;
    return report;
}

ReportWriter::ReportWriter(TransferReporter& target, std::chrono::milliseconds finished_hold)
    : target_(target), finished_hold_(finished_hold)
{
}

// The flush has to come first: run() leaves its loop on a stop request even with jobs in the
// queue. The thread is not joinable when nothing ever needed it.
ReportWriter::~ReportWriter()
{
    flush();
    if (thread_.joinable())
    {
        thread_.request_stop();
        thread_.join();
    }
}

// A report below the top of the band joins the queue; one at the top is parked in `finished_`
// until something releases it.
void ReportWriter::report_transfer_progress(uuid::Uuid const& task_id, TransferProgress const& progress)
{
    std::unique_lock lock(mutex_);
    auto const merge = [&progress](TransferProgress& waiting)
    {
        // With 0.60 waiting and 0.55 arriving, the merged report has the new byte counts and 0.60.
        double const highest = std::max(waiting.progress, progress.progress);
        waiting = progress;
        waiting.progress = highest;
    };
    // `finished_at_` is left alone here, so further reports cannot prolong the hold.
    if (finished_ && finished_->task == task_id)
    {
        merge(finished_->progress);
        return;
    }
    // Whatever is held or parked was handed over earlier and must enter the queue before this
    // report.
    release(lock);
    Job job{task_id, progress, {}};
    // Only the last job may be merged into; changing one further forward would move this report
    // ahead of the writes between them.
    if (!queue_.empty() && queue_.back().task == task_id)
    {
        merge(queue_.back().progress);
        if (queue_.back().progress.progress < TransferBandTop)
        {
            return;
        }
        // Not started yet (the writer takes its jobs off the queue): it waits as the whole transfer's.
        job = std::move(queue_.back());
        queue_.pop_back();
    }
    if (job.progress.progress < TransferBandTop)
    {
        enqueue(lock, std::move(job));
        return;
    }
    finished_ = std::move(job);
    finished_at_ = std::chrono::steady_clock::now();
    // A parked report is not in the queue, so the thread must already run to notice when the hold
    // is over.
    if (!start_thread())
    {
        release(lock); // no thread to let it go later: written now
        return;
    }
    changed_.notify_all();
}

// Something already held or parked is queued first, so `held_` is never overwritten while it still
// has a write.
void ReportWriter::hold_until_first_report(std::function<void()> write)
{
    std::unique_lock lock(mutex_);
    release(lock);
    held_ = std::move(write);
}

void ReportWriter::post(std::function<void()> write)
{
    std::unique_lock lock(mutex_);
    release(lock);
    enqueue(lock, Job{std::nullopt, {}, std::move(write)});
}

void ReportWriter::release_finished()
{
    std::unique_lock lock(mutex_);
    if (finished_)
    {
        release(lock);
    }
}

// Must not be called from within a write on the writer thread: `writing_` stays true until that
// write returns, so the wait would not end.
void ReportWriter::flush()
{
    std::unique_lock lock(mutex_);
    release(lock);
    // An empty queue is not enough, because run() takes a job off before writing it.
    changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

// The caller must hold the mutex. It passes its lock along because enqueue may have to open it for
// a while.
void ReportWriter::release(std::unique_lock<std::mutex>& lock)
{
    if (held_)
    {
        // The exchange leaves `held_` empty for certain; a std::function that was merely moved
        // from has an unspecified state.
        enqueue(lock, Job{std::nullopt, {}, std::exchange(held_, nullptr)});
    }
    else if (finished_)
    {
        auto job = std::move(*finished_);
        // Moving out of an optional leaves it engaged, so without the reset run() would still see
        // a report waiting.
        finished_.reset();
        enqueue(lock, std::move(job));
    }
}

// Called with the mutex held, so a new thread waits at the start of run() until the caller lets
// go. Once started, the thread is used until the destructor ends it.
bool ReportWriter::start_thread()
{
    if (!thread_.joinable())
    {
        try
        {
            thread_ = std::jthread([this](std::stop_token const& stop) { run(stop); });
        }
        catch (std::system_error const&)
        {
            return false;
        }
    }
    return true;
}

void ReportWriter::enqueue(std::unique_lock<std::mutex>& lock, Job job)
{
    queue_.push_back(std::move(job));
    if (!start_thread())
    {
        // No thread to be had: the caller writes, late rather than never.
        while (!queue_.empty())
        {
            auto next = std::move(queue_.front());
            queue_.pop_front();
            // The mutex is open during the write, as in run(), so a slow target does not block
            // other calls.
            lock.unlock();
            write(next);
            lock.lock();
        }
        return;
    }
    changed_.notify_all();
}

// A transfer report goes to the target; another job runs its own function. Exceptions stop here,
// since one that left the writer thread would end the program.
void ReportWriter::write(Job const& job) noexcept
{
    try
    {
        if (job.task)
        {
            target_.report_transfer_progress(*job.task, job.progress);
        }
        else if (job.write)
        {
            job.write();
        }
    }
    catch (...)
    {
    }
}

void ReportWriter::run(std::stop_token const& stop)
{
    thread_name::set_current("dl-report");
    std::unique_lock lock(mutex_);
    // Stopped only by the destructor, after its flush: whatever is queued is written first.
    while (!stop.stop_requested())
    {
        if (queue_.empty())
        {
            // Remembered so that `ready` notices a change in either direction: a report parked
            // while none was waiting, or one released meanwhile.
            bool const waiting = finished_.has_value();
            auto const until = finished_at_ + finished_hold_;
            if (waiting && std::chrono::steady_clock::now() >= until)
            {
                // This only moves the report into the queue; the next round writes it.
                release(lock);
                continue;
            }
            // Woken by a job, or by the report of a whole transfer coming or going.
            auto const ready = [this, waiting] { return !queue_.empty() || finished_.has_value() != waiting; };
            if (waiting)
            {
                changed_.wait_until(lock, stop, until, ready);
            }
            else
            {
                changed_.wait(lock, stop, ready);
            }
            continue;
        }
        auto job = std::move(queue_.front());
        // Off the queue before the mutex opens, so report_transfer_progress can no longer merge
        // into a job being written.
        queue_.pop_front();
        writing_ = true;
        lock.unlock();
        write(job);
        lock.lock();
        writing_ = false;
        // Wakes flush(), which waits for `writing_` to clear.
        changed_.notify_all();
    }
}

namespace
{

// Shared by both public runners: waits for the child and turns the way it ended into output or an
// error. A non-zero exit code is not an error here; the caller finds it in the output.
[[nodiscard]] Result<ProcessOutput>
run_child(child_process::ChildProcess& child,
          state::TaskRegistries& registries,
          uuid::Uuid const& task_id,
          std::chrono::milliseconds time_limit,
          std::function<void(child_process::Stream, std::string_view)> on_line,
          std::function<bool()> const& abandoned = {})
{
    child_process::WaitOptions options;
    options.time_limit = time_limit;
    // Answers true for a stop request on the task or when `abandoned` says so; an empty
    // `abandoned` is never called. The references stay valid because the wait ends within this
    // function.
    options.stop_requested = [&registries, &task_id, &abandoned]
    { return state::download_stop_requested(registries, task_id) || (abandoned && abandoned()); };
    options.on_line = std::move(on_line);
    auto finished = child.wait(options);
    if (!finished)
    {
        return std::move(finished).error();
    }
    switch (finished->ending)
    {
    case child_process::Ending::Stopped:
        return make_error(ErrorKind::Cancelled, std::string(StopMarker));
    case child_process::Ending::TimedOut:
        // The cast drops fractions of a second: a limit of 1500 ms is reported as 1 second.
        return make_error(ErrorKind::Tool,
                          time_limit_text(std::chrono::duration_cast<std::chrono::seconds>(time_limit)));
    case child_process::Ending::Exited:
        break;
    }
    return ProcessOutput{
        finished->exit_code, std::move(finished->standard_output), std::move(finished->standard_error)};
}

} // namespace

// Compares the message and not the kind, so the marker must be passed on unchanged to be
// recognised.
bool is_stop_marker(Error const& error) noexcept
{
    return error.message == StopMarker;
}

Result<ProcessOutput> wait_for_download_process_with_output_lines(child_process::ChildProcess& child,
                                                                  state::TaskRegistries& registries,
                                                                  uuid::Uuid const& task_id,
                                                                  std::chrono::milliseconds time_limit,
                                                                  ProgressSink& sink,
                                                                  TransferReporter& reporter,
                                                                  std::function<bool()> const& abandoned)
{
    return run_child(child,
                     registries,
                     task_id,
                     time_limit,
                     [&](child_process::Stream, std::string_view line)
                     {
                         // Lines of both streams are offered to the sink, which drops those
                         // without the progress marker.
                         auto report = sink.accept_line(line, std::chrono::steady_clock::now());
                         if (!report)
                         {
                             return;
                         }
                         // A failed report (a broken state lock, a full disk) must not end the download.
                         try
                         {
                             reporter.report_transfer_progress(task_id, *report);
                         }
                         catch (...)
                         {
                         }
                     },
                     abandoned);
}

Result<ProcessOutput> wait_for_download_process(child_process::ChildProcess& child,
                                                state::TaskRegistries& registries,
                                                uuid::Uuid const& task_id,
                                                std::chrono::milliseconds time_limit)
{
    // The empty function means that no line callback is set.
    return run_child(child, registries, task_id, time_limit, {});
}

} // namespace downloader::progress
