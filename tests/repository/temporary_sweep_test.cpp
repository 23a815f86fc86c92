// The sweep of abandoned temporary files: a writer killed mid-write leaves its file, which goes; a live
// write's file and files of other names stay.

#include "repository/temporary_sweep.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/pieced_text.hpp"
#include "repository/fs_utils.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using repository::fs_utils::FileAccess;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace
{

// Whether `name` looks like a temporary file a write leaves (for the leftovers checks below).
[[nodiscard]] bool is_leftover(std::string const& name)
{
    return name.ends_with(".tmp");
}

} // namespace

// A writer killed between writing its temporary file and renaming it leaves the file behind; the sweep
// removes it, and also what the other forms of our writes leave, but leaves a live write's temporary
// file, files of other names that merely look alike, links and folders alone.
TEST(TemporarySweep, RemovesOnlyDeadWritersFilesOfOurPattern)
{
    TempDir dir;
    auto const target = dir.path() / "state.json";
    write_file(target, "{\"old\":true}");

    // A writer that dies mid-write: it stops just before the rename and is killed there.
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    pid_t const child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0)
    {
        ::close(ready[0]);
        (void)repository::fs_utils::atomic_write_text(target, PiecedText(std::string(1 << 20, 'x')), false,
                                                      FileAccess::Shared, [&]() -> Result<void> {
                                                          char const byte = 1;
                                                          (void)::write(ready[1], &byte, 1);
                                                          for (;;)
                                                          {
                                                              ::pause();
                                                          }
                                                      });
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    std::vector<std::string> dead;
    for (auto const& name : test_support::entry_names(dir.path()))
    {
        if (is_leftover(name))
        {
            dead.push_back(name);
        }
    }
    ASSERT_EQ(1U, dead.size());

    // The other forms our writes use, left by dead writers as well.
    std::string const uuid = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
    std::vector<std::string> const ours = {
        "state.last-good.json.1766900000." + uuid + ".tmp", // the last-good copy's own write
        ".state.last-good.json." + uuid + ".tmp",           // the last-good copy's hard link
        ".movuna-copy-" + uuid + ".tmp",                    // a copy
    };
    std::vector<std::string> const foreign = {
        "state.json.tmp",
        "state.json.1766900000.tmp",
        "state.json.x1766900000." + uuid + ".tmp",
        "state.json.1766900000.3F2A9C1E-5B7D-4E8F-9A0B-1C2D3E4F5A6B.tmp", // not how we write a UUID
        "state.json.1766900000.3f2a9c1e-5b7d-1e8f-9a0b-1c2d3e4f5a6b.tmp", // not a version 4 UUID
        "other.json.1766900000." + uuid + ".tmp",                          // not a file we save here
        "state.json.1766900000." + uuid + ".tmp.keep",
        "notes.txt",
    };
    for (auto const& name : ours)
    {
        write_file(dir.path() / name, "left");
    }
    for (auto const& name : foreign)
    {
        write_file(dir.path() / name, "theirs");
    }
    fs::create_directory(dir.path() / ("state.json.1766900001." + uuid + ".tmp"));
    fs::create_symlink(target, dir.path() / ("state.json.1766900002." + uuid + ".tmp"));

    // A live write of the same file, held just before its rename while the sweep runs.
    std::promise<void> at_commit;
    std::promise<void> swept;
    std::future<void> swept_future = swept.get_future();
    std::thread live(
        [&]
        {
            auto const written = repository::fs_utils::atomic_write_text(
                target, PiecedText(std::string("{\"new\":true}")), false, FileAccess::Shared,
                [&]() -> Result<void>
                {
                    at_commit.set_value();
                    swept_future.wait();
                    return {};
                });
            EXPECT_TRUE(written) << written.error().message;
        });
    at_commit.get_future().wait();
    auto const removed =
        repository::temporary_sweep::remove_abandoned_temporaries(dir.path(), {"state.json", "state.last-good.json"});
    auto const after_sweep = test_support::entry_names(dir.path());
    // The live write's temporary file outlived the sweep.
    std::size_t live_temporaries = 0;
    for (auto const& name : after_sweep)
    {
        if (name.starts_with("state.json.") && name.ends_with(".tmp") && !fs::is_symlink(dir.path() / name) &&
            fs::is_regular_file(dir.path() / name) && std::find(foreign.begin(), foreign.end(), name) == foreign.end())
        {
            ++live_temporaries;
        }
    }
    EXPECT_EQ(1U, live_temporaries);
    swept.set_value();
    live.join();

    EXPECT_EQ(dead.size() + ours.size(), removed);
    for (auto const& name : dead)
    {
        EXPECT_EQ(after_sweep.end(), std::find(after_sweep.begin(), after_sweep.end(), name)) << name;
    }
    for (auto const& name : ours)
    {
        EXPECT_EQ(after_sweep.end(), std::find(after_sweep.begin(), after_sweep.end(), name)) << name;
    }
    for (auto const& name : foreign)
    {
        EXPECT_NE(after_sweep.end(), std::find(after_sweep.begin(), after_sweep.end(), name)) << name;
        EXPECT_EQ("theirs", read_file(dir.path() / name)) << name;
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / ("state.json.1766900001." + uuid + ".tmp")));
    EXPECT_TRUE(fs::is_symlink(dir.path() / ("state.json.1766900002." + uuid + ".tmp")));
    EXPECT_EQ("{\"new\":true}", read_file(target));
}
