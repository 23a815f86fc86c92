#pragma once

// Whether a file in a watched folder has stopped changing: cheap snapshots (length and modification
// time, no content read) compared across observations, and a file judged stable once the same snapshot
// has been seen for a whole stability window.
//
// Threading: free of shared state; the per-file records live in a map the caller guards with its own
// lock. Errors: file_snapshot() and observe() return the display text of the I/O error (or the clock
// error for a time before 1970); file_has_been_stable_for() cannot fail.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace file_stability
{

__extension__ typedef unsigned __int128 Milliseconds128;

struct FileSnapshot
{
    std::uint64_t size = 0;
    // Seconds × 1000 plus nanoseconds ÷ 1,000,000 since the Unix epoch, the remainder dropped.
    Milliseconds128 modified_ms = 0;

    friend bool operator==(FileSnapshot const&, FileSnapshot const&) = default;
};

using Instant = std::chrono::steady_clock::time_point;

// One record per observed file; both fields absent when it is made.
struct FileStabilityState
{
    std::optional<FileSnapshot> last_snapshot; // seen at the latest observation
    std::optional<Instant> stable_since;       // the observation that first saw last_snapshot
};

// The metadata of `path`, following symbolic links.
[[nodiscard]] Result<FileSnapshot> file_snapshot(std::filesystem::path const& path);

// Whether `now` lies at least `window` after `stable_since` (a `now` before it counts as no time).
[[nodiscard]] bool
file_has_been_stable_for(FileStabilityState const& state, std::chrono::nanoseconds window, Instant now);

// The stability window of the setting `stabilityWindowSeconds`: 0 counts as 1 second.
[[nodiscard]] std::chrono::seconds stability_window(std::uint16_t seconds);

// One observation: a new snapshot equal to the last one keeps (or starts) the clock, a different one
// restarts it; then the judgement at `now`. A failing snapshot leaves the record unchanged.
[[nodiscard]] Result<bool> observe(FileStabilityState& state,
                                   std::filesystem::path const& path,
                                   std::chrono::nanoseconds window,
                                   Instant now);

} // namespace file_stability
