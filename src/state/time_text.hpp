#pragma once

// Time stamps as the records store them: Unix seconds as decimal text, Unix seconds as a double, and the
// sequence date ("YYYYMMDD") at a fixed UTC+8 offset, whatever the machine's time zone.
//
// The clock comes in as a Clock so that tests set the time instead of waiting; production code passes
// state::system_clock() (the default argument).
//
// Threading: all functions are re-entrant; the clock is read once per call.
// Errors: none. A clock before 1970-01-01T00:00:00Z gives "0", 0.0 and "19700101".

#include <chrono>
#include <cstdint>
#include <string>

namespace state
{

using TimePoint = std::chrono::system_clock::time_point;

class Clock
{
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual TimePoint now() const = 0;
};

// The wall clock. Lives for the whole process.
[[nodiscard]] Clock const& system_clock() noexcept;

// Whole seconds since the epoch, fractions dropped, "0" before the epoch.
[[nodiscard]] std::string now_text(Clock const& clock = system_clock());
[[nodiscard]] std::string unix_seconds_text(TimePoint at);

// Seconds since the epoch with the sub-second part, 0.0 before the epoch.
[[nodiscard]] double unix_time_seconds(Clock const& clock = system_clock());

// The proleptic Gregorian date at UTC+8 as year (at least 4 digits), month and day, no separators.
[[nodiscard]] std::string current_date_text(Clock const& clock = system_clock());
[[nodiscard]] std::string sequence_date_text(TimePoint at);

// The date of `unix_seconds` at UTC+8 (the offset added with saturation).
[[nodiscard]] std::string sequence_date_text_for_unix_seconds(std::uint64_t unix_seconds);

} // namespace state
