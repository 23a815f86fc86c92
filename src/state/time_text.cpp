/*
 * Turns time points and second counts into the decimal, floating-point and date forms that records
 * store. The functions that take a clock read it once and work on that value, and times before the
 * epoch are sorted out before any conversion. Dates end up in sequence_date_text_for_unix_seconds,
 * which adds the fixed offset and finds the calendar day by integer arithmetic alone.
 */
#include "state/time_text.hpp"

#include <cstdio>
#include <limits>

namespace state
{

namespace
{

class SystemClock final : public Clock
{
public:
    [[nodiscard]] TimePoint now() const override { return std::chrono::system_clock::now(); }
};

constexpr std::uint64_t Utc8OffsetSeconds = 28'800;
constexpr std::uint64_t SecondsPerDay = 86'400;

// Whole seconds since the epoch, or nothing before it.
[[nodiscard]] bool seconds_since_epoch(TimePoint at, std::uint64_t& seconds)
{
    // Tested on the raw count, because duration_cast rounds towards zero: half a second before the
    // epoch would become 0 and pass as valid.
    auto const since = at.time_since_epoch();
    if (since.count() < 0)
    {
        return false;
    }
    seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    return true;
}

} // namespace

Clock const& system_clock() noexcept
{
    static SystemClock const clock;
    return clock;
}

std::string unix_seconds_text(TimePoint at)
{
    std::uint64_t seconds = 0;
    if (!seconds_since_epoch(at, seconds))
    {
        return "0";
    }
    return std::to_string(seconds);
}

std::string now_text(Clock const& clock)
{
    return unix_seconds_text(clock.now());
}

double unix_time_seconds(Clock const& clock)
{
    auto const since = clock.now().time_since_epoch();
    if (since.count() < 0)
    {
        return 0.0;
    }
    auto const whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::string sequence_date_text_for_unix_seconds(std::uint64_t unix_seconds)
{
    // Unsigned addition would wrap to a date near 1970, so the sum stops at the maximum. The
    // offset moves midnight: 57'600 + 28'800 = 86'400, which is already 19700102.
    std::uint64_t const shifted = unix_seconds > std::numeric_limits<std::uint64_t>::max() - Utc8OffsetSeconds
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : unix_seconds + Utc8OffsetSeconds;
    // Days since 1970-01-01 to a civil date (H. Hinnant's days_from_civil inverse). At most about
    // 2.1e14 days, so signed 64-bit arithmetic cannot overflow.
    auto const days = static_cast<std::int64_t>(shifted / SecondsPerDay);
    // Counts days from 0000-03-01, so that a leap day falls at the end of its year; an era is 400
    // years. For day 0, z = 719'468, era = 4, day_of_era = 135'080, year_of_era = 369, day_of_year
    // = 306 and month_index = 10, which gives 1 January 1970.
    std::int64_t const z = days + 719'468;
    std::int64_t const era = z / 146'097;
    std::int64_t const day_of_era = z - era * 146'097;
    std::int64_t const year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    std::int64_t const day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    std::int64_t const month_index = (5 * day_of_year + 2) / 153;
    std::int64_t const day = day_of_year - (153 * month_index + 2) / 5 + 1;
    std::int64_t const month = month_index < 10 ? month_index + 3 : month_index - 9;
    // January and February close the year that began in March, so they belong to the next calendar
    // year: 369 + 1'600 + 1 = 1970.
    std::int64_t const year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld%02lld%02lld", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day));
    return buffer;
}

std::string sequence_date_text(TimePoint at)
{
    std::uint64_t seconds = 0;
    if (!seconds_since_epoch(at, seconds))
    {
        return "19700101"; // day 0, without the offset
    }
    return sequence_date_text_for_unix_seconds(seconds);
}

std::string current_date_text(Clock const& clock)
{
    return sequence_date_text(clock.now());
}

} // namespace state
