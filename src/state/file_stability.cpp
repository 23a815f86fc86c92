/*
 * Decides whether a file has settled by comparing its size and modification time between calls.
 * observe() takes a snapshot, updates the caller's record and then asks file_has_been_stable_for()
 * how long that snapshot has held. The caller keeps one record per file and passes it in again at
 * each observation.
 */
#include "state/file_stability.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "state/error_text.hpp"

namespace file_stability
{

Result<FileSnapshot> file_snapshot(std::filesystem::path const& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
    {
        return make_error(ErrorKind::Io,
                          state::display_error(std::error_code(errno, std::system_category())));
    }
    // modified_ms is unsigned, so a negative second count would wrap to a huge value.
    if (info.st_mtim.tv_sec < 0)
    {
        return make_error(ErrorKind::Io, state::display_error(state::ClockWentBackwardsText));
    }
    FileSnapshot snapshot;
    snapshot.size = static_cast<std::uint64_t>(info.st_size);
    // For example, 1700000000 s and 123456789 ns give 1700000000123 ms.
    snapshot.modified_ms = static_cast<Milliseconds128>(info.st_mtim.tv_sec) * 1000U +
                           static_cast<Milliseconds128>(info.st_mtim.tv_nsec / 1000000);
    return snapshot;
}

bool file_has_been_stable_for(FileStabilityState const& state, std::chrono::nanoseconds window, Instant now)
{
    if (!state.stable_since)
    {
        return false;
    }
    // Clamping keeps an earlier `now` from producing a negative duration.
    auto const elapsed =
        now < *state.stable_since ? std::chrono::nanoseconds::zero() : now - *state.stable_since;
    return elapsed >= window;
}

std::chrono::seconds stability_window(std::uint16_t seconds)
{
    // With a window of zero, the first observation would already satisfy elapsed >= window.
    return std::chrono::seconds(seconds == 0 ? 1 : seconds);
}

Result<bool> observe(FileStabilityState& state,
                     std::filesystem::path const& path,
                     std::chrono::nanoseconds window,
                     Instant now)
{
    auto snapshot = file_snapshot(path);
    if (!snapshot)
    {
        return snapshot.error();
    }
    if (state.last_snapshot && *state.last_snapshot == *snapshot)
    {
        if (!state.stable_since)
        {
            state.stable_since = now;
        }
    }
    else
    {
        state.last_snapshot = *snapshot;
        // With a 5 s window, a snapshot first seen at 0 s gives false at 3 s and true at 5 s; a
        // change seen at 6 s delays the next true to 11 s at the earliest.
        state.stable_since = now;
    }
    return file_has_been_stable_for(state, window, now);
}

} // namespace file_stability
