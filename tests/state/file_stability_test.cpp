/*
 * Tests when a file counts as finished, meaning its size and modification time have stayed the
 * same for a whole window. The first test judges a hand-made record; the others go through real
 * files in a temporary folder. Times are passed in as fixed instants, so no test has to wait. The
 * state record carries the last snapshot and the start of the stable period from one observation
 * to the next.
 */
#include "state/file_stability.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace
{

using namespace std::chrono_literals;
using file_stability::FileStabilityState;
using file_stability::Instant;

TEST(FileStability, Judgement)
{
    Instant const start{std::chrono::seconds(1000)};
    struct Row
    {
        std::string name;
        std::optional<Instant> stable_since;
        Instant now;
        std::chrono::nanoseconds window;
        bool expected;
    };
    // The window is inclusive: exactly 10s is enough, one nanosecond less is not. A now before the
    // start counts as zero elapsed time, which fails a 1s window but meets a zero one. Without a
    // start the answer is false, even after an hour with a 1ns window.
    Row const rows[] = {
        {"new record, smallest window", std::nullopt, start + 1h, 1ns, false},
        {"exactly one window", start, start + 10s, 10s, true},
        {"one nanosecond short", start, start + 10s - 1ns, 10s, false},
        {"now before stable_since", start, start - 5s, 1s, false},
        {"zero window, now before", start, start - 5s, 0s, true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        FileStabilityState state;
        state.stable_since = row.stable_since;
        EXPECT_EQ(row.expected, file_stability::file_has_been_stable_for(state, row.window, row.now));
    }
    // A window of 0 is raised to one second, so a configured zero cannot make a file stable at
    // once.
    EXPECT_EQ(1s, file_stability::stability_window(0));
    EXPECT_EQ(10s, file_stability::stability_window(10));
}

// Sets access and modification time alike. A failed ASSERT returns only from this helper, so the
// calling test goes on, already marked as failed.
void set_mtime(std::filesystem::path const& path, std::int64_t seconds, long nanoseconds)
{
    timespec const times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

TEST(FileStability, ObservationsRestartOnlyOnAChangedSnapshot)
{
    test_support::TempDir folder;
    auto const path = folder.path() / "clip.mp4";
    // The temporary stream closes at the end of this statement. The time must be set after that,
    // because a later write would overwrite it.
    std::ofstream(path) << "1234";
    set_mtime(path, 1'700'000'000, 500'000'000);

    auto const snapshot = file_stability::file_snapshot(path);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(4U, snapshot->size);
    EXPECT_TRUE(snapshot->modified_ms == static_cast<file_stability::Milliseconds128>(1'700'000'000'500ULL));

    Instant const t0{std::chrono::seconds(50)};
    FileStabilityState state;
    auto observed = file_stability::observe(state, path, 10s, t0);
    ASSERT_TRUE(observed);
    EXPECT_FALSE(*observed); // the first observation never finds a file stable

    // Less than a millisecond later: the same snapshot, the clock keeps running.
    set_mtime(path, 1'700'000'000, 500'900'000);
    // 500.9 ms is cut to 500, not rounded to 501, so the snapshot matches and the period still
    // starts at t0; 10s later the window is just filled.
    observed = file_stability::observe(state, path, 10s, t0 + 10s);
    ASSERT_TRUE(observed);
    EXPECT_TRUE(*observed);

    // One millisecond later: the clock starts again.
    set_mtime(path, 1'700'000'000, 501'900'000);
    observed = file_stability::observe(state, path, 10s, t0 + 11s);
    ASSERT_TRUE(observed);
    EXPECT_FALSE(*observed);
    EXPECT_EQ(t0 + 11s, state.stable_since);

    // Rewritten with the same length and time: not noticed.
    std::ofstream(path) << "abcd";
    set_mtime(path, 1'700'000'000, 501'900'000);
    // The period began at t0 + 11s, so t0 + 21s is again exactly one 10s window.
    observed = file_stability::observe(state, path, 10s, t0 + 21s);
    ASSERT_TRUE(observed);
    EXPECT_TRUE(*observed);
}

TEST(FileStability, MissingFileGivesTheErrorTextAndLeavesTheRecord)
{
    test_support::TempDir folder;
    auto const snapshot = file_stability::file_snapshot(folder.path() / "missing.mp4");
    ASSERT_FALSE(snapshot);
    EXPECT_EQ("No such file or directory (os error 2)", snapshot.error().message);

    FileStabilityState state;
    // A start that differs from the default makes it visible if a failed observation were to reset
    // the record.
    state.stable_since = Instant{std::chrono::seconds(1)};
    auto const observed = file_stability::observe(state, folder.path() / "missing.mp4", 1s, Instant{});
    ASSERT_FALSE(observed);
    EXPECT_EQ(std::nullopt, state.last_snapshot);
    EXPECT_EQ(Instant{std::chrono::seconds(1)}, state.stable_since);
}

TEST(FileStability, TimeBeforeTheEpochIsAClockError)
{
    test_support::TempDir folder;
    auto const path = folder.path() / "old.mp4";
    std::ofstream(path) << "x";
    // Ten seconds before 1970: the snapshot is refused with an error instead of holding a negative
    // time.
    set_mtime(path, -10, 0);
    auto const snapshot = file_stability::file_snapshot(path);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ("second time provided was later than self", snapshot.error().message);
}

} // namespace
