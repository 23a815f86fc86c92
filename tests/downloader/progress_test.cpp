#include "downloader/progress.hpp"

#include <gtest/gtest.h>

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

} // namespace
