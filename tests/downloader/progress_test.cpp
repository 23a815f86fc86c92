#include "downloader/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.hpp"

namespace
{

using namespace downloader::progress;
using Clock = std::chrono::steady_clock;

std::string line(std::string const& downloaded,
                 std::string const& total,
                 std::string const& speed,
                 std::string const& percent,
                 std::string const& f0,
                 std::string const& f1)
{
    return "MOVUNA_PROGRESS\t" + downloaded + "\t" + total + "\t" + speed + "\t" + percent + "\t" + f0 +
           "\t" + f1 + "\n";
}

TEST(Progress, OptionalNumbers)
{
    struct Row
    {
        std::string text;
        std::optional<double> expected;
    };
    for (auto const& row : std::vector<Row>{{"", std::nullopt},
                                            {"  ", std::nullopt},
                                            {"NA", std::nullopt},
                                            {"na", std::nullopt},
                                            {"N/A", std::nullopt},
                                            {"none", std::nullopt},
                                            {"-1", std::nullopt},
                                            {"inf", std::nullopt},
                                            {"nan", std::nullopt},
                                            {"12abc", std::nullopt},
                                            {" 12.5 ", 12.5},
                                            {"0", 0.0},
                                            {"1e3", 1000.0}})
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, parse_ytdlp_optional_number(row.text));
    }
}

TEST(Progress, LinesThatAreNotProgressLinesAreIgnored)
{
    DownloadProgressTracker tracker;
    for (std::string const& text : {line("NA", "100", "NA", "NA", "NA", "NA"),
                                    std::string("MOVUNA_PROGRESS\t1\t2\t3\t4\t5\n"),
                                    std::string("[download] 10% of 1MiB\n"),
                                    std::string("XMOVUNA_PROGRESS\t1\t2\t3\t4\t5\t6\n")})
    {
        SCOPED_TRACE(text);
        EXPECT_FALSE(apply_progress_line(tracker, text).has_value());
    }
    EXPECT_FALSE(tracker.has_last_sample);
}

TEST(Progress, VideoThenAudioContinuesInsteadOfDroppingToZero)
{
    ProgressSink sink("YouTube", 2);
    auto const t0 = Clock::now();
    ASSERT_TRUE(sink.accept_line(line("10000000", "10000000", "NA", "100.0", "10000000", "1000000"), t0));
    auto audio = sink.accept_line(line("0", "1000000", "2000000", "0.0", "10000000", "1000000"),
                                  t0 + std::chrono::seconds(1));
    ASSERT_TRUE(audio.has_value());
    EXPECT_NEAR(0.838182, audio->progress, 1e-6);
    EXPECT_EQ(10000000, audio->downloaded_bytes);
    EXPECT_EQ(std::optional<std::int64_t>(11000000), audio->total_bytes);
    EXPECT_EQ("YouTube 下载中 · 10.0 MB / 11.0 MB · 2.0 MB/s", audio->message);
    EXPECT_EQ(1U, sink.tracker().completed_files);
}

TEST(Progress, PercentGoingBackwardsDoesNotLowerTheProgress)
{
    ProgressSink sink("其他", 1);
    auto const t0 = Clock::now();
    auto a = sink.accept_line(line("600", "1000", "NA", "60", "NA", "NA"), t0);
    auto b = sink.accept_line(line("500", "1000", "NA", "50", "NA", "NA"), t0 + std::chrono::seconds(1));
    ASSERT_TRUE(a && b);
    EXPECT_DOUBLE_EQ(0.6 * 0.68 + 0.22, b->progress);
    EXPECT_EQ(0U, sink.tracker().completed_files);
}

TEST(Progress, ReportsWithinHalfASecondAreDroppedUnlessNearTheEnd)
{
    ProgressSink sink("其他", 1);
    auto const t0 = Clock::now();
    EXPECT_TRUE(sink.accept_line(line("100", "1000", "NA", "10", "NA", "NA"), t0).has_value());
    EXPECT_FALSE(
        sink.accept_line(line("200", "1000", "NA", "20", "NA", "NA"), t0 + std::chrono::milliseconds(300)));
    auto final =
        sink.accept_line(line("1000", "1000", "NA", "100", "NA", "NA"), t0 + std::chrono::milliseconds(400));
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ((TransferProgress{1000, 1000, std::nullopt, 0.9, "其他 下载中 · 1.0 KB / 1.0 KB"}), *final);
}

TEST(Progress, TimeLimitText)
{
    EXPECT_EQ("下载进程超过 1800 秒未结束，已终止", time_limit_text(DownloadTimeLimit));
}

// A target whose first write waits at a gate, as a save behind a busy state lock does; it records what
// it was given, in order.
class GatedTarget final : public TransferReporter
{
  public:
    void report_transfer_progress(uuid::Uuid const& task_id, TransferProgress const& progress) override
    {
        record(uuid::to_string(task_id).substr(0, 4) + " " + progress.message + " " +
               std::to_string(progress.progress).substr(0, 4));
    }

    void record(std::string what)
    {
        if (first_)
        {
            first_ = false;
            started_.set_value();
            gate_.wait();
        }
        std::lock_guard const lock(mutex_);
        written_.push_back(std::move(what));
    }

    std::vector<std::string> written()
    {
        std::lock_guard const lock(mutex_);
        return written_;
    }

    std::promise<void> open;
    std::future<void> started() { return started_.get_future(); }

  private:
    bool first_ = true; // writer thread only
    std::promise<void> started_;
    std::shared_future<void> gate_ = open.get_future().share();
    std::mutex mutex_;
    std::vector<std::string> written_;
};

TransferProgress report(std::string message, double progress)
{
    TransferProgress out;
    out.message = std::move(message);
    out.progress = progress;
    return out;
}

// While the first save hangs, the reader hands over three more reports without waiting; they are merged
// into one carrying the last values and the highest progress, written after the first.
TEST(ReportWriter, ASlowSaveDoesNotHoldUpTheReaderAndTheLastReportLands)
{
    GatedTarget target;
    auto const task = *uuid::parse("11111111-2222-4333-8444-555555555555");
    auto started = target.started();
    {
        ReportWriter writer(target);
        writer.report_transfer_progress(task, report("a", 0.3));
        // A failure budget, not a pause: the writer thread reaches the gate at once.
        ASSERT_EQ(std::future_status::ready, started.wait_for(std::chrono::seconds(20)));
        auto reader = std::async(std::launch::async,
                                 [&]
                                 {
                                     writer.report_transfer_progress(task, report("b", 0.4));
                                     writer.report_transfer_progress(task, report("c", 0.6));
                                     writer.report_transfer_progress(task, report("d", 0.5));
                                 });
        bool const reader_free = reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        target.open.set_value();
        ASSERT_TRUE(reader_free) << "the reader waited on a save";
        writer.flush();
        EXPECT_EQ((std::vector<std::string>{"1111 a 0.30", "1111 d 0.60"}), target.written());
    }
}

// A held stage goes out just before the first transfer report, or with the flush when none came; reports
// of different tasks are never merged; the destructor writes what is still waiting.
TEST(ReportWriter, HeldWritesKeepTheirPlaceAndNothingIsReordered)
{
    GatedTarget target;
    target.open.set_value();
    auto const one = *uuid::parse("11111111-2222-4333-8444-555555555555");
    auto const two = *uuid::parse("22222222-2222-4333-8444-555555555555");
    {
        ReportWriter writer(target);
        writer.hold_until_first_report([&] { target.record("stage 1"); });
        EXPECT_TRUE(target.written().empty());
        writer.report_transfer_progress(one, report("a", 0.3));
        writer.report_transfer_progress(two, report("b", 0.3));
        writer.report_transfer_progress(one, report("c", 0.4));
        writer.flush();
        writer.hold_until_first_report([&] { target.record("stage 2"); });
        writer.flush();
        writer.hold_until_first_report([&] { target.record("stage 3"); });
    }
    auto const written = target.written();
    ASSERT_EQ(6u, written.size());
    EXPECT_EQ("stage 1", written[0]);
    EXPECT_EQ("1111 a 0.30", written[1]);
    // "c" is not merged into "a" across the other task's "b".
    EXPECT_EQ("2222 b 0.30", written[2]);
    EXPECT_EQ("1111 c 0.40", written[3]);
    EXPECT_EQ((std::vector<std::string>{"stage 2", "stage 3"}),
              std::vector<std::string>(written.begin() + 4, written.end()));
}

// A posted write is handed over without waiting for the save in progress, goes out after a write held
// before it, and before the transfer reports that follow it.
TEST(ReportWriter, APostedWriteWaitsForNothingAndKeepsItsPlace)
{
    GatedTarget target;
    auto const task = *uuid::parse("11111111-2222-4333-8444-555555555555");
    auto started = target.started();
    {
        ReportWriter writer(target);
        writer.post([&] { target.record("stage 1"); });
        // A failure budget, not a pause: the writer thread reaches the gate at once.
        ASSERT_EQ(std::future_status::ready, started.wait_for(std::chrono::seconds(20)));
        auto worker = std::async(std::launch::async,
                                 [&]
                                 {
                                     writer.hold_until_first_report([&] { target.record("stage 2"); });
                                     writer.post([&] { target.record("stage 3"); });
                                     writer.report_transfer_progress(task, report("a", 0.3));
                                 });
        bool const worker_free = worker.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        target.open.set_value();
        ASSERT_TRUE(worker_free) << "a posted write waited on a save";
        writer.flush();
    }
    EXPECT_EQ((std::vector<std::string>{"stage 1", "stage 2", "stage 3", "1111 a 0.30"}), target.written());
}

// Waits (a failure budget, not a pause) until the target holds `count` writes.
void wait_for_writes(GatedTarget& target, std::size_t count)
{
    for (int i = 0; i < 2'000 && target.written().size() < count; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The report of a whole transfer waits: for release_finished(), for a write of another kind (which it
// precedes), for a report of another task (likewise), or for flush(). Later reports of its task merge
// into it. Each way but the flush lets it go without one.
TEST(ReportWriter, TheWholeTransfersReportWaitsUntilLetGoAndKeepsItsPlace)
{
    auto const one = *uuid::parse("11111111-2222-4333-8444-555555555555");
    auto const two = *uuid::parse("22222222-2222-4333-8444-555555555555");
    struct Row
    {
        std::string name;
        std::function<void(ReportWriter&, GatedTarget&)> let_go; // after "b" and "c" were handed over
        std::vector<std::string> before_flush;                      // written then, without a flush
        std::vector<std::string> written;                           // by the flush at the end
    };
    std::vector<std::string> const waiting{"stage 0", "1111 a 0.50"};
    std::vector<std::string> const let_go{"stage 0", "1111 a 0.50", "1111 c 0.90"};
    auto const and_then = [&let_go](std::string last)
    {
        auto out = let_go;
        out.push_back(std::move(last));
        return out;
    };
    std::vector<Row> const rows{
        {"released", [](ReportWriter& writer, GatedTarget&) { writer.release_finished(); }, let_go, let_go},
        {"a stage posted",
         [](ReportWriter& writer, GatedTarget& target) { writer.post([&target] { target.record("stage 1"); }); },
         and_then("stage 1"), and_then("stage 1")},
        // The held stage itself waits for the flush.
        {"a stage held",
         [](ReportWriter& writer, GatedTarget& target)
         { writer.hold_until_first_report([&target] { target.record("stage 1"); }); },
         let_go, and_then("stage 1")},
        {"another task's report",
         [two](ReportWriter& writer, GatedTarget&) { writer.report_transfer_progress(two, report("x", 0.4)); },
         and_then("2222 x 0.40"), and_then("2222 x 0.40")},
        {"the flush", [](ReportWriter&, GatedTarget&) {}, waiting, let_go},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        GatedTarget target;
        target.open.set_value();
        ReportWriter writer(target, std::chrono::hours(1));
        writer.post([&target] { target.record("stage 0"); });
        writer.report_transfer_progress(one, report("a", 0.5));
        wait_for_writes(target, 2);
        writer.report_transfer_progress(one, report("b", 0.9));
        writer.report_transfer_progress(one, report("c", 0.9));
        // Nothing but letting it go writes it within the hour.
        EXPECT_EQ(waiting, target.written());
        row.let_go(writer, target);
        wait_for_writes(target, row.before_flush.size());
        EXPECT_EQ(row.before_flush, target.written());
        writer.flush();
        EXPECT_EQ(row.written, target.written());
    }
}

// Nothing lets it go: it is written once the hold has passed, without a flush; also when it became the
// whole transfer's while queued behind a slow save ("c" merged into "b", which had not started).
TEST(ReportWriter, TheWholeTransfersReportGoesOnItsOwnOnceTheHoldHasPassed)
{
    auto const task = *uuid::parse("11111111-2222-4333-8444-555555555555");
    GatedTarget target;
    auto started = target.started();
    ReportWriter writer(target, std::chrono::milliseconds(20));
    writer.report_transfer_progress(task, report("a", 0.5));
    ASSERT_EQ(std::future_status::ready, started.wait_for(std::chrono::seconds(20)));
    writer.report_transfer_progress(task, report("b", 0.7));
    writer.report_transfer_progress(task, report("c", 0.9));
    target.open.set_value();
    wait_for_writes(target, 2);
    EXPECT_EQ((std::vector<std::string>{"1111 a 0.50", "1111 c 0.90"}), target.written());
}

} // namespace
