/*
 * Checks how clock readings become text: whole Unix seconds, and the calendar date at UTC+8. A
 * frozen clock supplies exact instants, and the dates are compared both with fixed answers and
 * with the system's date program.
 */
#include "state/time_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/run_program.hpp"

namespace
{

class FixedClock final : public state::Clock
{
public:
    explicit FixedClock(state::TimePoint at) : at_(at) {}
    [[nodiscard]] state::TimePoint now() const override { return at_; }

private:
    state::TimePoint at_;
};

// Converts to the clock's own tick, which would cut off digits if that tick were coarser than a
// nanosecond.
state::TimePoint at_nanoseconds(std::int64_t nanoseconds)
{
    return state::TimePoint(std::chrono::duration_cast<state::TimePoint::duration>(std::chrono::nanoseconds(nanoseconds)));
}

TEST(TimeText, NowTextDropsFractionsAndClampsBeforeTheEpoch)
{
    EXPECT_EQ("1700000000", state::now_text(FixedClock(at_nanoseconds(1'700'000'000'900'000'000))));
    EXPECT_EQ("0", state::now_text(FixedClock(at_nanoseconds(0))));
    // 1.5 seconds before the epoch gives 0, not a negative number.
    EXPECT_EQ("0", state::now_text(FixedClock(at_nanoseconds(-1'500'000'000))));
    EXPECT_EQ(1'700'000'000.5, state::unix_time_seconds(FixedClock(at_nanoseconds(1'700'000'000'500'000'000))));
    EXPECT_EQ(0.0, state::unix_time_seconds(FixedClock(at_nanoseconds(-1))));
}

TEST(TimeText, SequenceDateIsTheCivilDateAtUtcPlus8)
{
    struct Row
    {
        std::string when;
        std::int64_t unix_seconds;
        std::string date;
    };
    // The day changes at 16:00 UTC: 1735660799 plus 28800 is the last second of 31 December 2024,
    // and one second more is 1 January. 2000 and 2024 have a 29 February, 2100 does not, and times
    // before the epoch count as the epoch.
    Row const rows[] = {
        {"2024-12-31T15:59:59Z", 1'735'660'799, "20241231"},
        {"2024-12-31T16:00:00Z", 1'735'660'800, "20250101"},
        {"2024-02-28T15:59:59Z", 1'709'135'999, "20240228"},
        {"2024-02-28T16:00:00Z", 1'709'136'000, "20240229"},
        {"2024-02-29T16:00:00Z", 1'709'222'400, "20240301"},
        {"2023-02-28T16:00:00Z", 1'677'600'000, "20230301"},
        {"2000-02-29T00:00:00Z", 951'782'400, "20000229"},
        {"2100-02-28T16:00:00Z", 4'107'513'600, "21000301"},
        {"epoch", 0, "19700101"},
        {"before the epoch", -86'400 * 3, "19700101"},
        {"1970-01-01T16:00:00Z", 57'600, "19700102"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.when);
        // The largest row gives about 4.1e18 nanoseconds, which still fits a signed 64-bit
        // integer.
        EXPECT_EQ(row.date, state::current_date_text(FixedClock(at_nanoseconds(row.unix_seconds * 1'000'000'000))));
    }
    EXPECT_EQ("99991231", state::sequence_date_text_for_unix_seconds(253'402'271'999));
    // The year is not held to four digits, so the text grows to nine characters.
    EXPECT_EQ("100000101", state::sequence_date_text_for_unix_seconds(253'402'272'000));
    // Saturating: the largest clock value still gives a date.
    EXPECT_FALSE(state::sequence_date_text_for_unix_seconds(UINT64_MAX).empty());
}

TEST(TimeText, SequenceDateMatchesDate)
{
    std::uint64_t const samples[] = {0,           1,           28'799,        28'800,        86'399,
                                     951'753'600, 951'839'999, 1'709'135'999, 1'709'136'000, 1'735'660'799,
                                     1'735'660'800, 1'740'000'000, 2'000'000'000, 4'102'415'999, 4'107'441'600};
    for (std::uint64_t const t : samples)
    {
        SCOPED_TRACE(t);
        // The eight hours are added by hand and -u fixes the zone, so the machine's own time zone
        // has no influence.
        auto const expected =
            test_support::run_program({"date", "-u", "-d", "@" + std::to_string(t + 28'800), "+%Y%m%d"});
        ASSERT_EQ(0, expected.exit_code);
        // The program ends its output with a newline, which the function does not.
        EXPECT_EQ(expected.out, state::sequence_date_text_for_unix_seconds(t) + "\n");
    }
}

} // namespace
