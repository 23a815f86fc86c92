#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "repository/change_watch.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using repository::ChangeWatch;
using test_support::TempDir;
using test_support::write_file;

// A folder with a file asked in every round, as a save's passes ask a record's files: after each round
// begins, the watch is asked whether the file is as the previous round found it (what a pass would
// then not ask the disk), and the folders of what it had to ask are watched.
struct Rounds
{
    TempDir dir;
    fs::path folder = dir / "库" / "视频下载与文稿";
    fs::path file = folder / "clip.mp4";
    ChangeWatch watch;
    std::uint64_t round = 0;

    explicit Rounds(std::chrono::steady_clock::duration ask_all_every = ChangeWatch::AskAllEvery)
        : watch(ask_all_every)
    {
        write_file(file, "video");
        write_file(folder / "other.mp4", "video");
    }

    // Whether round `round + 1` is told that `path` is as round `round` found it.
    bool next(fs::path const& path)
    {
        watch.begin_round(++round);
        bool const vouched = watch.unchanged_since(path.string(), round - 1);
        if (!vouched)
        {
            watch.watch_folder_of(path.string());
        }
        return vouched;
    }
    bool next() { return next(file); }
};

TEST(ChangeWatch, VouchesForAFileOnlyFromTheRoundAfterItsFolderWasWatched)
{
    Rounds rounds;
    EXPECT_FALSE(rounds.next()) << "nothing watched yet";
    EXPECT_FALSE(rounds.next()) << "watched during the round that asked: that answer may predate it";
    EXPECT_TRUE(rounds.next());
    EXPECT_TRUE(rounds.next());
    EXPECT_TRUE(rounds.watch.unchanged_since(rounds.file.string(), rounds.round - 1));
    EXPECT_FALSE(rounds.watch.unchanged_since(rounds.file.string(), rounds.round))
        << "only a round before the current one";
    EXPECT_FALSE(rounds.watch.unchanged_since(rounds.file.string(), rounds.round - ChangeWatch::MaxAge - 1))
        << "asked too long ago";

    rounds.watch.reset();
    EXPECT_FALSE(rounds.next()) << "forgotten";
    EXPECT_FALSE(rounds.next());
    EXPECT_TRUE(rounds.next());
}

// A folder watched before its round asks anything vouches for what that round asked from the next round
// on; a file changed after it was asked is asked again; a folder watched afterwards keeps the wait.
TEST(ChangeWatch, AFolderWatchedBeforeTheRoundAsksCountsFromTheNextRound)
{
    TempDir dir;
    fs::path const folder = dir / "库" / "视频下载与文稿";
    fs::path const other = dir / "库" / "封面图";
    write_file(folder / "a.mp4", "video");
    write_file(folder / "b.mp4", "video");
    write_file(other / "c.jpg", "image");
    ChangeWatch watch;
    watch.begin_round(1);
    ASSERT_TRUE(watch.watches_nothing());
    auto const a = (folder / "a.mp4").string();
    auto const b = (folder / "b.mp4").string();
    auto const c = (other / "c.jpg").string();
    watch.watch_folders_before_asking({a, b, (folder / "missing.mp4").string(), "relative/x.mp4"});
    EXPECT_FALSE(watch.watches_nothing());
    // The round asks a and b (and c, whose folder is watched only after the asking); then b changes.
    watch.watch_folder_of(c);
    write_file(folder / "b.mp4", "changed");
    watch.begin_round(2);
    EXPECT_TRUE(watch.unchanged_since(a, 1));
    EXPECT_FALSE(watch.unchanged_since(b, 1)) << "changed since it was asked";
    EXPECT_FALSE(watch.unchanged_since(c, 1)) << "watched after the round asked";
    EXPECT_FALSE(watch.unchanged_since(a, 0)) << "asked before the watch";
    watch.begin_round(3);
    EXPECT_TRUE(watch.unchanged_since(c, 2));
    EXPECT_TRUE(watch.unchanged_since(b, 2));
}

// Whatever happens to the file, or to its folder, between two rounds: the next round asks the disk
// again, and the round after that is vouched for again where the file is plain.
TEST(ChangeWatch, AnyChangeBetweenRoundsIsAskedAgain)
{
    struct Row
    {
        char const* change;
        std::function<void(Rounds&)> make;
        bool vouched_after; // two rounds on
    };
    std::vector<Row> const rows{
        {"content rewritten", [](Rounds& r) { write_file(r.file, "other video"); }, true},
        {"modification time set", [](Rounds& r)
         { fs::last_write_time(r.file, fs::file_time_type::clock::now() - std::chrono::hours(1)); },
         true},
        {"permissions changed", [](Rounds& r)
         { fs::permissions(r.file, fs::perms::owner_read, fs::perm_options::replace); },
         true},
        {"deleted", [](Rounds& r) { fs::remove(r.file); }, true},
        {"moved away and another moved in", [](Rounds& r)
         {
             fs::rename(r.file, r.dir / "away.mp4");
             fs::rename(r.folder / "other.mp4", r.file);
         },
         true},
        {"replaced by a link", [](Rounds& r)
         {
             fs::remove(r.file);
             fs::create_symlink(r.dir / "elsewhere.mp4", r.file);
         },
         false},
        {"folder renamed and made again", [](Rounds& r)
         {
             fs::rename(r.folder, r.dir / "旧文件夹");
             write_file(r.file, "video");
         },
         true},
        {"folder deleted and made again", [](Rounds& r)
         {
             fs::remove_all(r.folder);
             write_file(r.file, "video");
         },
         true},
        {"folder's parent renamed and made again", [](Rounds& r)
         {
             fs::rename(r.dir / "库", r.dir / "旧库");
             write_file(r.file, "video");
         },
         true},
    };
    for (auto const& row : rows)
    {
        Rounds rounds;
        for (int i = 0; i < 3; ++i)
        {
            (void)rounds.next();
        }
        ASSERT_TRUE(rounds.next()) << row.change;
        row.make(rounds);
        EXPECT_FALSE(rounds.next()) << row.change;
        (void)rounds.next();
        EXPECT_EQ(row.vouched_after, rounds.next()) << row.change;
    }
}

// However quiet the folder, a round now and then asks every file again: a change the kernel does not
// report to the folder's watch is seen then.
TEST(ChangeWatch, ARoundNowAndThenAsksEveryFile)
{
    Rounds rounds(std::chrono::milliseconds(300));
    for (int i = 0; i < 3; ++i)
    {
        (void)rounds.next();
    }
    ASSERT_TRUE(rounds.next());
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_FALSE(rounds.next()) << "the first round after the time";
    EXPECT_TRUE(rounds.next());
}

// A change to another file of the folder leaves this one vouched for.
TEST(ChangeWatch, AChangeToAnotherFileLeavesThisOneAlone)
{
    Rounds rounds;
    for (int i = 0; i < 3; ++i)
    {
        (void)rounds.next();
    }
    write_file(rounds.folder / "other.mp4", "changed");
    write_file(rounds.folder / "new.mp4", "new");
    EXPECT_TRUE(rounds.next());
}

TEST(ChangeWatch, NeverVouchesForLinksRelativePathsOrUnwatchedFolders)
{
    Rounds rounds;
    auto const link = rounds.folder / "link.mp4";
    fs::create_symlink(rounds.file, link);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_FALSE(rounds.next(link)) << "a link made before the watch, round " << i;
    }
    EXPECT_FALSE(rounds.watch.unchanged_since("视频下载与文稿/clip.mp4", rounds.round - 1));
    EXPECT_FALSE(rounds.watch.unchanged_since((rounds.dir / "elsewhere" / "clip.mp4").string(), rounds.round - 1));
    EXPECT_TRUE(rounds.watch.unchanged_since(rounds.file.string(), rounds.round - 1))
        << "the folder is watched for the link: its plain files are vouched for";
}

} // namespace
