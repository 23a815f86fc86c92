/*
 * Keeps one time point, which now() returns unchanged until set() replaces it or advance() shifts
 * it; a negative shift moves the clock back, and real time plays no part.
 */
#pragma once

// A wall clock that tests set instead of waiting.

#include <chrono>
#include <cstdint>

#include "state/time_text.hpp"

namespace test_support
{

class FixedClock final : public state::Clock
{
  public:
    explicit FixedClock(std::int64_t unix_seconds = 1'700'000'000) { set(unix_seconds); }
    [[nodiscard]] state::TimePoint now() const override { return at_; }
    void set(std::int64_t unix_seconds) { at_ = state::TimePoint(std::chrono::seconds(unix_seconds)); }
    void advance(std::int64_t seconds) { at_ += std::chrono::seconds(seconds); }

  private:
    state::TimePoint at_;
};

} // namespace test_support
