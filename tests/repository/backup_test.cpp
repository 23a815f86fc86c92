/*
 * Runs the copying of a library file before its history is cleared against real temporary folders,
 * and checks names, contents, retention and the choice of the latest copy. Names come from a clock
 * fixed at a chosen millisecond, while the age order comes from file times that the tests set
 * themselves. The usual path is to write a library file, prepare the backup folder, make a backup,
 * then compare the folder's names with an expected set. The last test moves one folder through
 * absent, empty, blocked and filled states, so its steps depend on their order.
 */
#include "repository/backup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
namespace bk = repository::backup;

// A clock that also carries milliseconds.
class MillisClock final : public state::Clock
{
  public:
    explicit MillisClock(std::int64_t ms) : ms_(ms) {}
    [[nodiscard]] state::TimePoint now() const override { return state::TimePoint(std::chrono::milliseconds(ms_)); }
    void advance(std::int64_t ms) { ms_ += ms; }

  private:
    std::int64_t ms_;
};

// Looks at one level of the folder only. A set is returned because directory iteration has no
// fixed order, so two listings can be compared directly.
[[nodiscard]] std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
    {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The file must already exist. A negative offset puts it in the past, a positive one in the
// future, and the file system's own clock is used because its epoch may differ from the system
// clock's.
void set_age(fs::path const& file, std::chrono::seconds from_now)
{
    fs::last_write_time(file, fs::file_time_type::clock::now() + from_now);
}

// Retention after one new backup, for folders prepared in different ways. Each earlier file gets an
// explicit time so the order does not hang on the speed of the test.
TEST(ClearHistoryBackup, RetentionKeepsTenAndNeverTheNewBackupOut)
{
    struct Row
    {
        std::string name;
        int earlier_backups;                   // ten minutes ago and older, one minute apart
        std::vector<std::string> foreign;      // other files, as old as the oldest backups
        bool foreign_in_future = false;        // the foreign files carry a time a day ahead
        // Names that must be missing afterwards; whatever else was in the folder has to survive.
        std::set<std::string> expected_gone;
    };
    // Each row ends up one file over the limit once the new backup is added: 10 + 1, 9 + 1 + 1 and
    // 0 + 10 + 1, so exactly one name has to go.
    std::vector<Row> const rows{
        {"eleventh backup drops the oldest", 10, {}, false, {"旅行-清空前-1000.mvlb"}},
        {"a foreign file counts and goes when oldest", 9, {"notes.txt"}, false, {"notes.txt"}},
        {"future files never push the new backup out",
         0,
         {"a.mvlb", "b.mvlb", "c.mvlb", "d.mvlb", "e.mvlb", "f.mvlb", "g.mvlb", "h.mvlb", "i.mvlb", "j.mvlb"},
         true,
         {"j.mvlb"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        test_support::TempDir dir;
        auto const root = dir / "lib";
        test_support::write_file(root / "旅行.mvlb", "{\"videos\":[]}");
        auto const folder = bk::clear_history_backup_dir(root);
        fs::create_directories(folder);
        for (int i = 0; i < row.earlier_backups; ++i)
        {
            auto const file = folder / ("旅行-清空前-" + std::to_string(1000 + i) + ".mvlb");
            test_support::write_file(file, "old");
            // With ten earlier backups, number 1000 is 600 + 60 * 10 = 1200 seconds old and number
            // 1009 is 660, so the lowest number is the oldest.
            set_age(file, -std::chrono::seconds(600 + 60 * (row.earlier_backups - i)));
        }
        for (std::size_t i = 0; i < row.foreign.size(); ++i)
        {
            auto const file = folder / row.foreign[i];
            test_support::write_file(file, "x");
            // Future files lose a second per index: a.mvlb is 86400 seconds ahead and j.mvlb
            // 86391, which makes j.mvlb the oldest of them, though still newer than the backup
            // about to be made. Past ones, at 100000 seconds, are far older than the 1140 of the
            // oldest of nine backups.
            set_age(file,
                    row.foreign_in_future ? std::chrono::seconds(86'400 - static_cast<int>(i))
                                          : -std::chrono::seconds(100'000 + static_cast<int>(i)));
        }
        // Taken before the call, so the expected set is built from what was really there and not
        // from what the call left behind.
        auto const before = names_in(folder);
        MillisClock const clock(1'700'000'000'123);
        auto const made = bk::create_clear_history_backup(root, root / "旅行.mvlb", clock);
        ASSERT_TRUE(made.has_value()) << made.error().message;
        EXPECT_EQ(folder / "旅行-清空前-1700000000123.mvlb", *made);
        EXPECT_EQ("{\"videos\":[]}", test_support::read_file(*made));

        auto expected = before;
        for (auto const& gone : row.expected_gone)
        {
            expected.erase(gone);
        }
        expected.insert(made->filename().string());
        EXPECT_EQ(expected, names_in(folder));
        EXPECT_EQ(bk::KeptBackups, names_in(folder).size());
    }
}

TEST(ClearHistoryBackup, NamesAndSameMillisecond)
{
    test_support::TempDir dir;
    auto const root = dir / "lib";
    test_support::write_file(root / "旅行", "first");
    MillisClock clock(42);
    auto const first = bk::create_clear_history_backup(root, root / "旅行", clock);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ("旅行-清空前-42.mvlb", first->filename().string());
    // A second clear within the same millisecond takes the same name and replaces the first copy.
    test_support::write_file(root / "旅行", "second");
    auto const second = bk::create_clear_history_backup(root, root / "旅行", clock);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    EXPECT_EQ("second", test_support::read_file(*second));
    EXPECT_EQ(1u, names_in(bk::clear_history_backup_dir(root)).size());

    // An instant before the epoch is written as 0, and a stem that is not valid UTF-8 gives way to
    // a fixed name.
    EXPECT_EQ("Movuna-清空前-0.mvlb", bk::clear_history_backup_name(root / "\xff.mvlb", MillisClock(-5)));
}

TEST(ClearHistoryBackup, FailuresAndLatest)
{
    test_support::TempDir dir;
    auto const root = dir / "lib";
    fs::create_directories(root);
    MillisClock const clock(1);
    auto const missing = bk::create_clear_history_backup(root, root / "absent.mvlb", clock);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(bk::MissingLibraryFileText, missing.error().message);
    // A refused backup must not leave an empty folder behind.
    EXPECT_FALSE(fs::exists(bk::clear_history_backup_dir(root)));

    // No folder, an empty folder: nothing to undo.
    EXPECT_EQ(std::nullopt, bk::latest_clear_history_backup(root));
    fs::create_directories(bk::clear_history_backup_dir(root));
    EXPECT_EQ(std::nullopt, bk::latest_clear_history_backup(root));

    // The folder's place is taken by a file: the folder cannot be created.
    test_support::write_file(root / "lib.mvlb", "{}");
    // The steps above left a directory here; it has to go before a plain file can take its name.
    fs::remove_all(root / "Movuna备份");
    test_support::write_file(root / "Movuna备份", "file");
    auto const blocked = bk::create_clear_history_backup(root, root / "lib.mvlb", clock);
    ASSERT_FALSE(blocked.has_value());
    // Searching backwards from position 0 can only match at the start, so this checks the
    // beginning and leaves the reason that follows open.
    EXPECT_EQ(0u, blocked.error().message.rfind("创建清空前应急备份目录失败：", 0)) << blocked.error().message;

    fs::remove(root / "Movuna备份");
    auto const older = bk::create_clear_history_backup(root, root / "lib.mvlb", MillisClock(1));
    auto const newer = bk::create_clear_history_backup(root, root / "lib.mvlb", MillisClock(2));
    ASSERT_TRUE(older && newer);
    // The two copies are written moments apart, so the first is moved back a minute to make the
    // order of their file times certain.
    set_age(*older, -std::chrono::seconds(60));
    EXPECT_EQ(*newer, bk::latest_clear_history_backup(root));
}

} // namespace
