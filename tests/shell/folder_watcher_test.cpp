/*
 * Drives the folder watcher with real inotify events, while a fake mediator supplies the state
 * file stamp and the watch inputs and counts what the watcher asks of it. A test first calls
 * check_state_file, which loads the inputs and sets up the watch, then changes files on disk and
 * runs passes through pump_until until the expected notifications are recorded. The sink wrapper
 * feeds the watcher and keeps a copy, so a test can compare raw events with the ticks they caused.
 * The table tests at the end call the configuration and own-file functions directly, without a
 * watcher.
 */
#include "shell/folder_watcher.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "platform/linux/inotify_watcher.hpp"

namespace
{

namespace fs = std::filesystem;
using ::platform::FolderEventKind;
using ::platform::FolderNotification;

// The application's side as the watcher sees it, with the real inotify watcher.
class FakeMediator final : public folder_watcher::Mediator
{
  public:
    bool exit_requested() const override { return exit; }
    void set_watched_folders_active(bool value) override { active = value; }
    void clear_watched_folder_state() override { ++clears; }
    folder_watcher::StateStamp state_file_stamp() override { return stamp; }
    Result<folder_watcher::WatchInputs> load_watch_inputs() override
    {
        // Counted before the error check, so a failed load shows in the count too.
        ++loads;
        if (load_error)
        {
            return *load_error;
        }
        return inputs;
    }
    void run_tick() override { ++ticks; }
    void log_warning(std::string const& message) override { warnings.push_back(message); }
    Result<std::unique_ptr<platform::FolderWatcher>> create_folder_watcher(platform::FolderSink sink) override
    {
        ++watchers;
        // The lambda keeps its own copy of the sink because notifications arrive after this call
        // has returned. It also uses the mediator, so the fixture declares mediator_ before
        // watcher_: the watcher is then destroyed first.
        return platform::inotify_watcher::InotifyWatcher::create(
            [this, sink](FolderNotification n)
            {
                // Handed over first: a test that has seen a notification finds it queued.
                sink(n);
                std::scoped_lock lock(mutex);
                seen.push_back(std::move(n));
            });
    }

    // Returns copies in order of arrival, so callers compare them without holding the lock. The
    // path must match exactly; another spelling of the same file finds nothing.
    std::vector<FolderNotification> seen_for(fs::path const& path)
    {
        std::scoped_lock lock(mutex);
        std::vector<FolderNotification> out;
        for (auto const& n : seen)
        {
            if (n.path == path)
            {
                out.push_back(n);
            }
        }
        return out;
    }

    bool exit = false;
    bool active = false;
    int clears = 0;
    int loads = 0;
    int ticks = 0;
    int watchers = 0;
    folder_watcher::StateStamp stamp{true, 10, std::nullopt};
    folder_watcher::WatchInputs inputs;
    std::optional<Error> load_error;
    std::vector<std::string> warnings;
    std::mutex mutex;
    std::vector<FolderNotification> seen; // guarded by mutex
};

class FolderWatcherTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side apart; remove_all clears what
        // an earlier process with the same id may have left.
        root_ = fs::temp_directory_path() / ("movuna-watch-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "watched");
        fs::create_directories(root_ / "outside");
        // Symbolic links in the temporary path are resolved here, because the tests compare event
        // paths with paths built from watched_.
        watched_ = fs::canonical(root_ / "watched");
        // The database lies inside the watched folder, so writing it raises events that the
        // watcher has to tell from a user's files.
        mediator_.inputs.active_library =
            folder_watcher::ActiveLibrary{watched_.string(), (watched_ / "lib.mvlb").string(), false};
        // Two spellings of the same folder, one padded with spaces and one with a trailing slash,
        // and a folder that does not exist: together they must come down to the single entry
        // watched_.
        mediator_.inputs.watched_folder_paths = {
            "  " + watched_.string() + "  ", watched_.string() + "/", (root_ / "missing").string()};
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs passes until `done` holds; the deadline only bounds a failure (inotify is outside the test).
    template <typename Done>
    void pump_until(Done done, char const* what)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done())
        {
            // A fatal assertion leaves this function but not the test that called it, so after a
            // timeout the caller's next checks still run.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << what << " within 10 s";
            (void)watcher_.pass(std::chrono::milliseconds(50));
        }
        // Handle whatever was handed over for the events seen so far.
        while (watcher_.queued() > 0)
        {
            (void)watcher_.pass(std::chrono::milliseconds(0));
        }
    }

    fs::path root_;
    fs::path watched_;
    FakeMediator mediator_;
    folder_watcher::Watcher watcher_{mediator_};
};

TEST_F(FolderWatcherTest, FileCopiedIntoNewNestedFolderRunsTheTickPerCreateAndModify)
{
    watcher_.check_state_file();
    ASSERT_TRUE(watcher_.configuration());
    EXPECT_EQ((std::vector<fs::path>{watched_}), watcher_.configuration()->folders);
    EXPECT_TRUE(mediator_.active);
    EXPECT_TRUE(mediator_.warnings.empty());

    fs::create_directories(watched_ / "a" / "b");
    pump_until([&] { return !mediator_.seen_for(watched_ / "a" / "b").empty(); },
               "event for the nested folder");
    // a and a/b were reported created (a/b possibly twice: by its parent's watch and by the listing
    // that closes the gap before that watch existed).
    ASSERT_FALSE(mediator_.seen_for(watched_ / "a").empty());
    EXPECT_EQ(FolderEventKind::Create, mediator_.seen_for(watched_ / "a" / "b").front().kind);
    // Taken after the folders have settled, since a/b may be reported twice and the ticks so far
    // have no fixed number.
    int const ticks_before_copy = mediator_.ticks;

    std::ofstream(root_ / "outside" / "clip.mp4") << std::string(100, 'v');
    fs::copy_file(root_ / "outside" / "clip.mp4", watched_ / "a" / "b" / "clip.mp4");
    fs::path const clip = watched_ / "a" / "b" / "clip.mp4";
    // Four events are one create, two modifies and one close. With the tick count at n before the
    // copy, it must then be n + 3, and the removal as fifth event leaves it there.
    pump_until([&] { return mediator_.seen_for(clip).size() >= 4; }, "close of the copied file");
    // The copy creates the file, sets its mode (a metadata change), writes it and closes it: each
    // create and modify runs the tick once, the close does not.
    EXPECT_EQ((std::vector<FolderNotification>{{FolderEventKind::Create, clip, {}},
                                               {FolderEventKind::Modify, clip, {}},
                                               {FolderEventKind::Modify, clip, {}},
                                               {FolderEventKind::Access, clip, {}}}),
              mediator_.seen_for(clip));
    EXPECT_EQ(ticks_before_copy + 3, mediator_.ticks);

    // Deleting runs no tick.
    fs::remove(clip);
    pump_until([&] { return mediator_.seen_for(clip).size() >= 5; }, "removal");
    EXPECT_EQ(ticks_before_copy + 3, mediator_.ticks);
}

TEST_F(FolderWatcherTest, TheLibrarysOwnFilesNeverTriggerTheTick)
{
    watcher_.check_state_file();
    fs::create_directories(watched_ / ".movuna-documents");
    std::ofstream(watched_ / ".movuna-documents" / "rec.json") << "{}";
    std::ofstream(watched_ / "lib.mvlb.1700000000.0b4f5a7e-1111-4222-8333-944445555666.tmp") << "{}";
    std::ofstream(watched_ / ".lib.mvlb.last-good") << "{}";
    fs::rename(watched_ / "lib.mvlb.1700000000.0b4f5a7e-1111-4222-8333-944445555666.tmp",
               watched_ / "lib.mvlb");
    std::ofstream(watched_ / "marker.txt") << "x"; // the last write: once seen, all earlier ones are
    pump_until([&] { return mediator_.seen_for(watched_ / "marker.txt").size() >= 3; }, "marker events");
    // Only the marker's create and modify ran the tick.
    EXPECT_EQ(2, mediator_.ticks);
}

TEST_F(FolderWatcherTest, ReloadsOnlyWhenStateFileChangesAndKeepsAnEqualWatcher)
{
    watcher_.check_state_file();
    EXPECT_EQ(1, mediator_.loads);
    EXPECT_EQ(1, mediator_.watchers);
    EXPECT_EQ(1, mediator_.clears);
    watcher_.check_state_file(); // same stamp: no reload
    EXPECT_EQ(1, mediator_.loads);
    // The new length makes the stamp differ, so the inputs are loaded again; they give an equal
    // configuration, and the running watcher stays without a second clear.
    mediator_.stamp.length = 11; // a save without a change of the watch inputs
    watcher_.check_state_file();
    EXPECT_EQ(2, mediator_.loads);
    EXPECT_EQ(1, mediator_.watchers);
    EXPECT_EQ(1, mediator_.clears);
    // The folders are the same, but the configuration also carries the database path, so it is no
    // longer equal and the watcher is replaced.
    mediator_.inputs.active_library->database_path = (watched_ / "other.mvlb").string(); // another library
    mediator_.stamp.length = 12;
    watcher_.check_state_file();
    EXPECT_EQ(2, mediator_.watchers);
    EXPECT_EQ(2, mediator_.clears);

    mediator_.load_error = make_error(ErrorKind::Io, "状态文件损坏");
    mediator_.stamp.length = 13;
    // Two checks with the same stamp after a failed load give one warning, not two.
    watcher_.check_state_file();
    watcher_.check_state_file();
    EXPECT_EQ((std::vector<std::string>{"无法刷新文件夹监听设置：状态文件损坏"}), mediator_.warnings);
    mediator_.load_error = make_error(ErrorKind::BrokenLock, "状态锁已损坏");
    mediator_.stamp.length = 14;
    // A baseline, so the check below counts just the two loads made at stamp 14, which does not
    // change between them.
    int const loads = mediator_.loads;
    watcher_.check_state_file();
    watcher_.check_state_file(); // a broken lock is retried at the next check
    EXPECT_EQ(loads + 2, mediator_.loads);
}

TEST_F(FolderWatcherTest, ExitEndsTheLoop)
{
    mediator_.exit = true;
    // The first check of a new watcher would load the inputs, so zero loads mean the exit flag was
    // read before it.
    watcher_.run();
    EXPECT_EQ(0, mediator_.loads);
}

TEST(FolderWatcher, WantedConfiguration)
{
    fs::path const tmp = fs::canonical(fs::temp_directory_path());
    folder_watcher::ActiveLibrary const library{"/lib", "/lib/a.mvlb", false};
    struct Row
    {
        std::string name;
        folder_watcher::WatchInputs inputs;
        folder_watcher::FolderWatchConfiguration expected;
    };
    folder_watcher::ActiveLibrary read_only = library;
    read_only.read_only = true;
    // The first three rows list an existing folder and still want an empty configuration. The last
    // row differs from them: a library with no folders keeps its key, "/lib|/lib/a.mvlb", with an
    // empty list.
    std::vector<Row> const rows{
        {"no library", {std::nullopt, true, {tmp.string()}}, {}},
        {"read only", {read_only, true, {tmp.string()}}, {}},
        {"switched off", {library, false, {tmp.string()}}, {}},
        {"trimmed, slashed, missing",
         {library, true, {" " + tmp.string() + " ", tmp.string() + "/", "/no/such/dir", ""}},
         {"/lib|/lib/a.mvlb", {tmp}}},
        {"nothing listed", {library, true, {}}, {"/lib|/lib/a.mvlb", {}}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, folder_watcher::wanted_configuration(row.inputs));
    }
}

TEST(FolderWatcher, LibraryOwnFiles)
{
    struct Row
    {
        std::string path;
        bool expected;
    };
    // Case is ignored, and the ending decides: clip.mvlb.mp4 has the library's extension in the
    // middle and is a user's file. A .tmp ending is not enough either, as notes.tmp shows; the
    // library's temporary name has more parts before it.
    std::vector<Row> const rows{
        {"/w/lib.mvlb", true},
        {"/w/LIB.MVLB", true},
        {"/w/old.movunadb", true},
        {"/w/.lib.mvlb.last-good", true},
        {"/w/lib.mvlb.last-good", true},
        {"/w/lib.mvlb.1700000000.0b4f5a7e-1111-4222-8333-944445555666.tmp", true},
        {"/w/.movuna-documents/x.json", true},
        {"/w/clip.mp4", false},
        {"/w/clip.mvlb.mp4", false},
        {"/w/notes.tmp", false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.expected, folder_watcher::is_library_own_file(row.path));
    }
}

} // namespace
