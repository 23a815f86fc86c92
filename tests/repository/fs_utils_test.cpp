/*
 * Runs the file helpers against real files in temporary folders: capped reads, whole-file
 * replacement with last-good copies, ordering of writes by revision, copies, renames, and writes
 * confined to a library root. Most tests lay out a folder, perform an operation, then compare both
 * the contents and the folder's list of names, so a stray temporary file fails a test even when
 * the content is right. The crash tests fork a child that saves without end while the parent kills
 * it or reads beside it, with a pipe carrying one byte per finished save. The strace test runs
 * this same program again, filtered to one helper test that takes its target from an environment
 * variable. Settings that belong to the whole process, such as the umask, are put back by the test
 * that changes them, or changed in a child.
 */
#include "repository/fs_utils.hpp"
#include "base/spilled_texts.hpp"
#include "repository/replaceable_write.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process_pages.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace fs_utils = repository::fs_utils;
using repository::fs_utils::FileAccess;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace
{

// Returns the permission bits with setuid, setgid and sticky; the mask 07777 drops the file type
// that st_mode also carries. A path that cannot be examined records a test failure and gives 0.
[[nodiscard]] unsigned mode_of(fs::path const& path)
{
    // Zeroed first, so that a failed stat yields mode 0 and not an indeterminate value, since
    // EXPECT_EQ lets the function go on.
    struct stat info
    {
    };
    EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
    return info.st_mode & 07777;
}

} // namespace

// Files that outside input names: only a regular file within its cap is read, and nothing blocks.
TEST(FsUtilsRead, OnlyRegularFilesWithinTheirCapAreRead)
{
    test_support::TempDir dir;
    fs::path const fifo = dir / "clip.txt";
    // Opening a FIFO for reading normally waits for a writer, and there is none here: a reader
    // that opened it in the plain way would hang the test rather than fail it.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    fs::path const zero = dir / "zero.txt";
    // A link to a device that never reaches its end. The link itself is no reason for refusal;
    // what it leads to is, and a read that went by the reported size or waited for the end would
    // go wrong.
    fs::create_symlink("/dev/zero", zero);
    fs::path const socket_file = dir / "s.txt";
    int const sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit sun_path together with its NUL. A longer one would be cut, and the
    // socket would be bound under a name other than the one the row reads.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_file.c_str());
    // Binding is what creates the socket's file. The descriptor stays open until the end of the
    // test.
    ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr const*>(&address), sizeof address));
    fs::path const folder = dir / "folder.txt";
    fs::create_directory(folder);
    fs::path const huge = dir / "huge.txt";
    {
        int const fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Extending an empty file sets its size without writing the data, so a file one byte over
        // the cap costs next to no time or disk space.
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(fs_utils::TextReadCap + 1)));
        ::close(fd);
    }
    fs::path const plain = dir / "plain.txt";
    std::ofstream(plain) << "转写文字";

    struct Row
    {
        fs::path path;
        // The errno value expected from the overload that reports through an int.
        int failure;
        // The message expected from the other overload; empty where only the failure is checked
        // and not its wording.
        std::string sentence;
    };
    std::string const not_regular = "不是普通文件，已拒绝读取：";
    // A socket's file fails already when it is opened, with ENXIO, so it gets no sentence about
    // regular files. The FIFO, the device and the folder are refused for their type with EINVAL,
    // and the oversized file with EFBIG.
    std::vector<Row> const rows = {
        {fifo, EINVAL, not_regular + fifo.string()},
        {zero, EINVAL, not_regular + zero.string()},
        {socket_file, ENXIO, ""},
        {folder, EINVAL, not_regular + folder.string()},
        {huge, EFBIG, "文件超过安全读取上限，已拒绝读取：" + huge.string()},
    };
    for (auto const& row : rows)
    {
        // Both overloads run on the same path: the first gives an errno value through `failed`,
        // the second returns a result whose error holds the sentence.
        int failed = 0;
        EXPECT_FALSE(fs_utils::read_whole_file(row.path, failed, fs_utils::TextReadCap)) << row.path;
        EXPECT_EQ(row.failure, failed) << row.path;
        auto const sentence = fs_utils::read_whole_file(row.path, fs_utils::TextReadCap);
        // An assertion, since the next step reads the error, which exists only when the read
        // failed.
        ASSERT_FALSE(sentence) << row.path;
        if (!row.sentence.empty())
        {
            EXPECT_EQ(row.sentence, sentence.error().message);
        }
    }
    auto const read = fs_utils::read_whole_file(plain, fs_utils::TextReadCap);
    ASSERT_TRUE(read);
    EXPECT_EQ("转写文字", read.value());
    // A cap smaller than the file refuses it whole, never a cut prefix.
    int failed = 0;
    // The text is four characters of three bytes each, 12 bytes in UTF-8. A cap of 3 would end
    // exactly after the first character, so a cut read would look like valid text; the refusal
    // must come from the size alone.
    EXPECT_FALSE(fs_utils::read_whole_file(plain, failed, 3));
    EXPECT_EQ(EFBIG, failed);
    ::close(sock);
}

TEST(FsUtilsNames, TemporaryAndLastGoodNames)
{
    struct Row
    {
        std::string target;
        std::string temporary;
        std::string last_good;
        // The second form of the last-good name, without the leading dot.
        std::string legacy;
    };
    // A name with an extension keeps it and gets the suffix: lib.mvlb becomes lib.mvlb.17.u.tmp. A
    // name without one first gets .tmp, or .bak in the legacy form. An extension that is not valid
    // UTF-8 counts as none, so bad.\xff gives bad.tmp.17.u.tmp. The hidden last-good name needs
    // the whole file name to be valid UTF-8 and otherwise falls back to a fixed one. A target
    // without a folder gets its last-good copy under "./".
    std::vector<Row> const rows = {
        {"/v/lib.mvlb", "/v/lib.mvlb.17.u.tmp", "/v/.lib.mvlb.last-good", "/v/lib.mvlb.last-good"},
        {"/v/notes", "/v/notes.tmp.17.u.tmp", "/v/.notes.last-good", "/v/notes.bak.last-good"},
        {"/v/旅行.movunadb",
         "/v/旅行.movunadb.17.u.tmp",
         "/v/.旅行.movunadb.last-good",
         "/v/旅行.movunadb.last-good"},
        {"/v/a.b.c", "/v/a.b.c.17.u.tmp", "/v/.a.b.c.last-good", "/v/a.b.c.last-good"},
        {"/v/bad.\xff", "/v/bad.tmp.17.u.tmp", "/v/.Movuna.mvlb.last-good", "/v/bad.bak.last-good"},
        {"/v/\xfe.mvlb", "/v/\xfe.mvlb.17.u.tmp", "/v/.Movuna.mvlb.last-good", "/v/\xfe.mvlb.last-good"},
        {"lib.mvlb", "lib.mvlb.17.u.tmp", "./.lib.mvlb.last-good", "lib.mvlb.last-good"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.target);
        // The two parts that set temporary names apart are passed in here, which makes the result
        // predictable.
        EXPECT_EQ(row.temporary, repository::fs_utils::temporary_path_for(row.target, "17", "u").string());
        EXPECT_EQ(row.last_good, repository::fs_utils::last_good_sidecar_path(row.target).string());
        EXPECT_EQ(row.legacy, repository::fs_utils::legacy_last_good_sidecar_path(row.target).string());
    }
}

TEST(FsUtilsWrite, CreatesFoldersAndLeavesOnlyTheTarget)
{
    TempDir dir;
    fs::path const target = dir / "a/b/lib.mvlb";
    // Neither a nor b exists yet. The flag asks for a last-good copy, but there is no previous
    // content to keep.
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, "{\"v\": 1}", true));
    EXPECT_EQ("{\"v\": 1}", read_file(target));
    // A new file gets no last-good copy and no temporary file stays behind.
    EXPECT_EQ(std::vector<std::string>{"lib.mvlb"}, test_support::entry_names(dir / "a/b"));
}

TEST(FsUtilsWrite, LastGoodHoldsThePreviousContent)
{
    TempDir dir;
    fs::path const target = dir / "lib.mvlb";
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, "first", true));
    // This save moves one version along: "first" becomes the last-good copy while "second" takes
    // the target's name.
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, "second", true));
    EXPECT_EQ("second", read_file(target));
    EXPECT_EQ("first", read_file(dir / ".lib.mvlb.last-good"));
    // Without the flag the copy falls two versions behind: the target holds "third" and the copy
    // still "first", and "second" is kept nowhere.
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, "third", false));
    EXPECT_EQ("third", read_file(target));
    EXPECT_EQ("first", read_file(dir / ".lib.mvlb.last-good")) << "a write without the flag keeps the copy";
    EXPECT_EQ((std::vector<std::string>{".lib.mvlb.last-good", "lib.mvlb"}), test_support::entry_names(dir.path()));
}

// A large file a replacement takes the name of is freed on another thread, so the rename waits for no
// freeing: the name holds the new file at once, the old one's second name goes soon after, one left by
// a crash goes at the next replacement, a small file is replaced plainly, and a failed rename leaves
// everything as it was.
TEST(FsUtilsWrite, ARenameLeavesTheOldFileToBeFreedElsewhere)
{
    // Waits up to 500 times 10 ms, about 5 seconds, for a name to vanish, since the removal runs
    // on another thread. symlink_status looks at the name itself, so a dangling link would still
    // count as there.
    auto const gone_soon = [](fs::path const& path)
    {
        for (int i = 0; i < 500 && fs::exists(fs::symlink_status(path)); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !fs::exists(fs::symlink_status(path));
    };
    struct Row
    {
        char const* name;
        // Whether the name being renamed to already holds a file.
        bool target_there;
        bool spent_left;   // by a crash before its removal
        bool source_there; // else the rename fails
        // The default sits exactly on the threshold, so the large rows also prove that a file of
        // just that size is handled as a large one. The last row overrides it with 3 bytes.
        std::size_t old_size = repository::fs_utils::FreedLaterFromBytes;
    };
    std::vector<Row> const rows = {
        {"replacing a large file", true, false, true},
        {"a new name", false, false, true},
        {"a spent copy left by a crash", true, true, true},
        {"no file to rename", true, false, false},
        {"replacing a small file", true, false, true, 3},
    };
    std::string const large(repository::fs_utils::FreedLaterFromBytes, 'o');
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::path const from = dir / ".copy.tmp";
        fs::path const to = dir / ".state.last-good.json";
        // The second name of the old file is the target's name with a dot before it and .spent
        // after it, hence the two leading dots for a target that is hidden already.
        fs::path const spent = dir / "..state.last-good.json.spent";
        if (row.source_there)
        {
            write_file(from, "new");
        }
        // Cut from one shared text, so the old content has the row's size: the full threshold, or
        // "ooo" for the small file.
        std::string const old_text = large.substr(0, row.old_size);
        if (row.target_there)
        {
            write_file(to, old_text);
        }
        if (row.spent_left)
        {
            write_file(spent, "older");
        }
        // AT_FDCWD is the folder that relative names start from; it plays no part for absolute
        // paths. The result is 0 or an errno value.
        int const failed = repository::fs_utils::rename_freeing_later(AT_FDCWD, from.c_str(), to.c_str());
        if (!row.source_there)
        {
            EXPECT_EQ(ENOENT, failed);
            // Compared inside EXPECT_TRUE so that a mismatch does not print the whole large text.
            EXPECT_TRUE(read_file(to) == old_text);
            // The old file must have its own name back and no second one, so a rename that fails
            // cannot leave it under the .spent name.
            EXPECT_EQ(std::vector<std::string>{".state.last-good.json"}, test_support::entry_names(dir.path()));
            continue;
        }
        EXPECT_EQ(0, failed);
        // Checked without waiting: the new content has to be there as soon as the call returns,
        // and only the removal of the old file may come later.
        EXPECT_EQ("new", read_file(to));
        // Where no old file existed, this returns at once. It must come before the folder is
        // listed, or a removal still under way would show up as an extra name.
        EXPECT_TRUE(gone_soon(spent));
        EXPECT_EQ(std::vector<std::string>{".state.last-good.json"}, test_support::entry_names(dir.path()));
    }
}

// The last-good copy shares the previous file rather than copying it: nothing written to the file's
// names afterwards may reach it, and a file with a second name of its own is copied instead.
TEST(FsUtilsWrite, LastGoodStaysAsItWasWhateverHappensToTheFileAfterwards)
{
    TempDir dir;
    fs::path const target = dir / "lib.mvlb";
    fs::path const last_good = dir / ".lib.mvlb.last-good";
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, "first", true));
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, "second", true));
    // After the second save the target is a new file and the copy is the file that held "first".
    // Writing into the target in place therefore cannot change the copy, although no content was
    // duplicated.
    write_file(target, "rewritten in place by another program");
    EXPECT_EQ("first", read_file(last_good));

    // Another name of the previous file, made by the user: writing through it must not reach the copy.
    fs::create_hard_link(target, dir / "other-name.mvlb");
    // The previous file now has two names, the target and other-name.mvlb. If the copy merely
    // shared that file, the write through the other name on the next line would change the copy
    // too.
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, "third", true));
    write_file(dir / "other-name.mvlb", "changed through the other name");
    EXPECT_EQ("rewritten in place by another program", read_file(last_good));
    EXPECT_EQ("third", read_file(target));

    // The next save takes the previous file as its copy again; the new file has one name only.
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, "fourth", true));
    EXPECT_EQ("third", read_file(last_good));
    // The target is the newly written file, and the last-good name belongs to the one before it. A
    // count of 2 would mean that the copy shares the current file and would change along with it.
    EXPECT_EQ(1U, fs::hard_link_count(target));
}

TEST(FsUtilsWrite, EarlierIssuedWriteIsDroppedAfterLaterCommit)
{
    TempDir dir;
    fs::path const target = dir / "state.json";
    // Revisions are handed out in increasing order when a write is asked for, not when it is
    // carried out, so the later request wins even if it reaches the disk first.
    auto const first = repository::fs_utils::issue_write_revision();
    auto const second = repository::fs_utils::issue_write_revision();
    ASSERT_LT(first, second);
    ASSERT_TRUE(repository::fs_utils::atomic_write_text_at_revision(second, target, "B", false));
    // The dropped write reports success, because newer content is already in place. It also asks
    // for a last-good copy, so a write that was carried out in part would show as a second name in
    // the folder.
    ASSERT_TRUE(repository::fs_utils::atomic_write_text_at_revision(first, target, "A", true));
    EXPECT_EQ("B", read_file(target));
    EXPECT_EQ(std::vector<std::string>{"state.json"}, test_support::entry_names(dir.path()))
        << "the dropped write touched nothing";
    // The same revision again proceeds.
    ASSERT_TRUE(repository::fs_utils::atomic_write_text_at_revision(second, target, "B2", false));
    EXPECT_EQ("B2", read_file(target));
}

// Writes to different files go on side by side: the second file is written in full while the first
// waits just before its commit (one lock for every file would hold the second write back until the
// first gave up). A commit refused there keeps the first file as it was and leaves no temporary file.
TEST(FsUtilsWrite, ADifferentFileIsWrittenWhileAWriteWaitsBeforeItsCommit)
{
    TempDir dir;
    fs::path const first = dir / "state.json";
    fs::path const second = dir / "lib.mvlb";
    write_file(first, "old");
    // The refused commit runs first, while the file still holds "old". In the other order the
    // allowed write would have changed the content that the refusal has to preserve.
    for (bool const allow : {false, true})
    {
        SCOPED_TRACE(allow ? "commit allowed" : "commit refused");
        // Starts as a timeout, so the check below fails as well if the callback is never called.
        std::future_status beside = std::future_status::timeout;
        std::future<Result<void>> other; // waited for only once the first write has returned
        auto const waiting = [&]() -> Result<void>
        {
            // The future is stored outside the callback because the destructor of one made by
            // std::async waits for its task. A local one would keep the first write waiting for
            // the second, which with a shared lock would never end.
            other = std::async(std::launch::async,
                               [&] { return repository::fs_utils::atomic_write_text(second, "lib", false); });
            // Ten seconds bound the wait: if the second write is held back, this gives a timeout
            // and lets the first write go on, so the test fails instead of hanging.
            beside = other.wait_for(std::chrono::seconds(10));
            if (!allow)
            {
                return make_error(ErrorKind::Io, "另一个文件写入失败");
            }
            return {};
        };
        // The callback is the last argument and runs when the temporary file is written but the
        // target not yet replaced. An error it returns becomes the error of the whole write.
        auto const written = repository::fs_utils::atomic_write_text(
            first, PiecedText(std::string("new")), false, FileAccess::Private, waiting);
        EXPECT_EQ(std::future_status::ready, beside);
        ASSERT_TRUE(other.valid());
        // Waits for the second write to end before its file is read.
        EXPECT_TRUE(other.get());
        EXPECT_EQ("lib", read_file(second));
        if (allow)
        {
            ASSERT_TRUE(written) << written.error().message;
            EXPECT_EQ("new", read_file(first));
        }
        else
        {
            ASSERT_FALSE(written);
            EXPECT_EQ("另一个文件写入失败", written.error().message);
            EXPECT_EQ("old", read_file(first));
        }
        EXPECT_EQ((std::vector<std::string>{"lib.mvlb", "state.json"}), test_support::entry_names(dir.path()));
    }
}

TEST(FsUtilsWrite, RevisionIsSharedBetweenALinkAndItsTarget)
{
    TempDir dir;
    fs::path const target = dir / "real.json";
    fs::create_directory(dir / "other");
    fs::create_directory_symlink(dir.path(), dir / "other/link");
    fs::path const through_link = dir / "other/link/real.json";
    // Issued before the plain write below, which takes a later revision of its own. The write
    // through the link is therefore the older one, though it is sent last.
    auto const early = repository::fs_utils::issue_write_revision();
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, "new", false));
    ASSERT_TRUE(repository::fs_utils::atomic_write_text_at_revision(early, through_link, "old", false));
    EXPECT_EQ("new", read_file(target));
}

// A file written first through another spelling (a link in a folder, a ".." step) is the same file
// once it exists: a write issued before that one and sent through the plain path must not land.
TEST(FsUtilsWrite, RevisionOfANewFileIsSharedBetweenItsSpellings)
{
    TempDir dir;
    fs::create_directory(dir / "other");
    fs::create_directory_symlink(dir.path(), dir / "other/link");
    struct Row
    {
        char const* first_spelling;
        char const* name;
    };
    // The two spellings reach the same folder in different ways: the first has to follow a link,
    // the second steps into a folder and back out.
    for (Row const row : {Row{"other/link/", "linked.json"}, Row{"other/../", "dotted.json"}})
    {
        SCOPED_TRACE(row.first_spelling);
        fs::path const plain = dir / row.name;
        fs::path const spelled = dir / row.first_spelling / row.name;
        // Both orders are tried, since the file is missing when the first write arrives, and its
        // identity must come out the same whichever spelling creates it.
        for (bool const plain_first : {false, true})
        {
            // Each order has to start with no file there. On the first pass there is nothing to
            // remove, which is no error.
            fs::remove(plain);
            fs::path const newer = plain_first ? plain : spelled;
            fs::path const older = plain_first ? spelled : plain;
            auto const early = repository::fs_utils::issue_write_revision();
            ASSERT_TRUE(repository::fs_utils::atomic_write_text(newer, "new", false));
            ASSERT_TRUE(repository::fs_utils::atomic_write_text_at_revision(early, older, "old", false));
            // Always read through the plain path, so a stale write that landed under either
            // spelling would be seen.
            EXPECT_EQ("new", read_file(plain)) << (plain_first ? "plain first" : "spelled first");
        }
    }
}

TEST(FsUtilsWrite, FailedRenameRemovesTheTemporaryAndRecordsNoRevision)
{
    TempDir dir;
    fs::path const target = dir / "lib.mvlb";
    fs::create_directories(target / "inside"); // a non-empty folder cannot be replaced by a file
    auto const failed = repository::fs_utils::atomic_write_text(target, "x", false);
    ASSERT_FALSE(failed);
    // System failures are worded as the system's text followed by the error number in brackets; a
    // rename of a file onto a folder fails with number 21.
    EXPECT_EQ("Is a directory (os error 21)", failed.error().message);
    EXPECT_EQ(std::vector<std::string>{"lib.mvlb"}, test_support::entry_names(dir.path()));
    // The failure recorded nothing: once the obstacle is gone, an earlier-issued write still lands.
    auto const revision = repository::fs_utils::issue_write_revision();
    fs::remove_all(target);
    ASSERT_TRUE(repository::fs_utils::atomic_write_text_at_revision(revision, target, "y", false));
    EXPECT_EQ("y", read_file(target));
}

TEST(FsUtilsWrite, FailedTemporaryWriteLeavesTargetAndNoTemporary)
{
    TempDir dir;
    fs::path const target = dir / "lib.mvlb";
    write_file(target, "old");
    // A file-size limit makes the temporary file's write fail, for root as well; it is set in a child
    // so that the test process keeps its own limits.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    // The child has to leave through _exit: a normal exit would run the exit handlers and flush
    // the output buffers it inherited from the parent. Its exit code is the only thing it reports,
    // 0 when the write failed with the expected message.
    if (child == 0)
    {
        ::signal(SIGXFSZ, SIG_IGN);
        // The new text is longer than 8 bytes. With SIGXFSZ ignored, writing past the limit fails
        // with an error, where the signal's default action would kill the child.
        struct rlimit const limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto const failed =
            repository::fs_utils::atomic_write_text(target, "new content, longer than the limit", true);
        ::_exit(!failed && failed.error().message == "File too large (os error 27)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // Tells a child that ended by itself from one that a signal killed; the exit code means
    // something only in the first case.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the write did not fail with the size error";
    EXPECT_EQ("old", read_file(target));
    // The write asked for a last-good copy, yet none is there: the failure of the temporary file
    // comes before the copy is made.
    EXPECT_EQ(std::vector<std::string>{"lib.mvlb"}, test_support::entry_names(dir.path()));
}

TEST(FsUtilsWrite, NameWithANulByteLeavesTheFileBeforeItAlone)
{
    // The system reads a name only up to a NUL byte: "keep.txt\0x" would name keep.txt, and the
    // temporary file beside it would collide with that existing file.
    TempDir dir;
    write_file(dir / "keep.txt", "kept");
    write_file(dir / "source.srt", "1");
    // The length is given because building the string from the literal alone would stop at the
    // NUL: 8 bytes of keep.txt, the NUL and the x make 10.
    fs::path const target = dir / std::string("keep.txt\0x", 10);
    auto const written = repository::fs_utils::atomic_write_text(target, "new", false);
    EXPECT_FALSE(written);
    EXPECT_EQ("kept", read_file(dir / "keep.txt"));
    // The same name goes through the byte write and the verified copy too, since each of them
    // takes a target path of its own.
    auto const bytes = repository::fs_utils::atomic_write_bytes(target, "new");
    EXPECT_FALSE(bytes);
    auto const copied = repository::fs_utils::atomic_copy_nonempty_regular_file(dir / "source.srt", target);
    EXPECT_FALSE(copied);
    EXPECT_EQ("kept", read_file(dir / "keep.txt"));
    EXPECT_EQ((std::vector<std::string>{"keep.txt", "source.srt"}), test_support::entry_names(dir.path()));
}

// Whatever it flushes, a byte write creates or replaces its target whole, in a folder it makes, and
// leaves no temporary file; a write that cannot happen leaves the old content.
TEST(FsUtilsWrite, EveryDurabilityReplacesTheTargetWhole)
{
    using repository::fs_utils::Durability;
    struct Row
    {
        char const* name;
        Durability durability;
    };
    // The three settings differ in what is flushed to the disk. What a reader sees afterwards must
    // be the same for all of them.
    for (auto const& row : {Row{"full", Durability::Full}, Row{"content", Durability::Content}, Row{"none", Durability::None}})
    {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::path const target = dir / "cache/picture.jpg";
        // The cache folder does not exist yet, so this first write also has to make it.
        ASSERT_TRUE(repository::fs_utils::atomic_write_bytes(target, "first", FileAccess::Shared, row.durability));
        EXPECT_EQ("first", read_file(target));
        std::string const larger(100'000, 'x');
        ASSERT_TRUE(repository::fs_utils::atomic_write_bytes(target, larger, FileAccess::Shared, row.durability));
        EXPECT_EQ(larger, read_file(target));
        // Larger than the stretches a flushed write is handed to the disk in, and of no round size.
        std::string large;
        // The running length is mixed into the text so that stretches differ from each other; a
        // stretch written twice, left out or put in the wrong place changes the content and not
        // just the size.
        while (large.size() < 8 * 1024 * 1024)
        {
            large += "abcdefghijklmnopqrstuvwxyz0123456789-" + std::to_string(large.size());
        }
        large += "tail";
        ASSERT_TRUE(repository::fs_utils::atomic_write_bytes(target, large, FileAccess::Shared, row.durability));
        EXPECT_TRUE(read_file(target) == large);
        // Empty content is a valid write: the target becomes an empty file and does not keep the
        // old text.
        ASSERT_TRUE(repository::fs_utils::atomic_write_bytes(target, "", FileAccess::Shared, row.durability));
        EXPECT_EQ("", read_file(target));
        EXPECT_EQ(std::vector<std::string>{"picture.jpg"}, test_support::entry_names(dir / "cache"));

        // A folder in the target's place cannot be replaced: it stays, with nothing beside it.
        fs::create_directories(dir / "cache/taken.jpg/inside");
        EXPECT_FALSE(repository::fs_utils::atomic_write_bytes(dir / "cache/taken.jpg", "new", FileAccess::Shared, row.durability));
        EXPECT_TRUE(fs::is_directory(dir / "cache/taken.jpg/inside"));
        EXPECT_EQ((std::vector<std::string>{"picture.jpg", "taken.jpg"}), test_support::entry_names(dir / "cache"));
    }
}

TEST(FsUtilsWrite, PrivateFilesAre0600InNew0700Folders)
{
    TempDir dir;
    // Fixes the mask so that the modes checked below do not depend on how the tests were started.
    // It holds for the whole process and is put back at the end.
    mode_t const old_mask = ::umask(022);
    fs::path const target = dir / "Credentials/credentials.json";
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, "{}", false, FileAccess::Private));
    EXPECT_EQ(0600u, mode_of(target));
    // The folder made on the way gets the private mode as well, not only the file in it.
    EXPECT_EQ(0700u, mode_of(dir / "Credentials"));
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, "{\"a\":1}", true, FileAccess::Private));
    EXPECT_EQ(0600u, mode_of(target));
    // The last-good copy holds the same kind of content as the target, so it must not be readable
    // by more users than the target is.
    EXPECT_EQ(0600u, mode_of(dir / "Credentials/.credentials.json.last-good"));
    // No access is named here, so this shows the default for a byte write: a file that others may
    // read.
    ASSERT_TRUE(repository::fs_utils::atomic_write_bytes(dir / "shared.txt", "x"));
    EXPECT_EQ(0644u, mode_of(dir / "shared.txt"));
    ::umask(old_mask);
}

TEST(FsUtilsCopy, VerifiedCopyRefusesWhatIsNotANonEmptyFile)
{
    TempDir dir;
    write_file(dir / "empty.mp4", "");
    fs::create_directory(dir / "folder");
    std::string const prefix = "源文件不是有效的非空普通文件：";
    struct Row
    {
        fs::path source;
        std::string message;
    };
    // A source that exists but is empty or a folder gets a sentence with its path; a missing one
    // gets the system's own error.
    std::vector<Row> const rows = {
        {dir / "empty.mp4", prefix + (dir / "empty.mp4").string()},
        {dir / "folder", prefix + (dir / "folder").string()},
        {dir / "missing.mp4", "No such file or directory (os error 2)"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.source.string());
        auto const copied =
            repository::fs_utils::atomic_copy_nonempty_regular_file(row.source, dir / "out/x.mp4");
        ASSERT_FALSE(copied);
        EXPECT_EQ(row.message, copied.error().message);
    }
    EXPECT_FALSE(fs::exists(dir / "out/x.mp4"));
    write_file(dir / "clip.mp4", "video");
    ASSERT_TRUE(repository::fs_utils::atomic_copy_nonempty_regular_file(dir / "clip.mp4", dir / "out/x.mp4"));
    EXPECT_EQ("video", read_file(dir / "out/x.mp4"));
    EXPECT_EQ(std::vector<std::string>{"x.mp4"}, test_support::entry_names(dir / "out"));
    // The source is fine here; the target is refused because it is a bare name without a folder
    // part.
    auto const bad = repository::fs_utils::atomic_copy_nonempty_regular_file(dir / "clip.mp4", "x.mp4");
    ASSERT_FALSE(bad);
    EXPECT_EQ("复制目标路径无效", bad.error().message);
}

TEST(FsUtilsRename, NoReplaceKeepsAnExistingTarget)
{
    TempDir dir;
    write_file(dir / "a.mvlb", "a");
    write_file(dir / "b.mvlb", "b");
    // The refusal must leave both files as they are, so the source keeps its name and content.
    auto const refused = repository::fs_utils::rename_no_replace(dir / "a.mvlb", dir / "b.mvlb");
    ASSERT_FALSE(refused);
    EXPECT_EQ("File exists (os error 17)", refused.error().message);
    EXPECT_EQ("a", read_file(dir / "a.mvlb"));
    EXPECT_EQ("b", read_file(dir / "b.mvlb"));
    ASSERT_TRUE(repository::fs_utils::rename_no_replace(dir / "a.mvlb", dir / "c.mvlb"));
    EXPECT_EQ((std::vector<std::string>{"b.mvlb", "c.mvlb"}), test_support::entry_names(dir.path()));
}

// ---------------------------------------------------------------------------------------------------
// Writes confined to a library: a library prepared by someone else must not lead a write outside it.

namespace
{

// A library root beside an "outside" folder holding a file that must survive every refused write.
struct LibraryFixture
{
    // The two paths below are built from this member. Members are initialised in the order they
    // are declared, so it has to stay first.
    TempDir dir;
    fs::path root = dir / "库";
    // Lies beside the root and not in it, so one ".." too many or one link is enough to reach it.
    fs::path outside = dir / "outside";

    LibraryFixture()
    {
        // Makes the root on the way to the inner folder.
        fs::create_directories(root / "inner");
        write_file(outside / "a.txt", "precious");
    }
};

} // namespace

TEST(FsUtilsLibraryWrite, ResolvesEveryComponentAgainstTheLibraryRoot)
{
    using repository::fs_utils::LinkTargetPrefix;
    using repository::fs_utils::OutsideLibraryPrefix;
    struct Row
    {
        std::string name;
        std::string target;  // below the root
        std::string refusal; // the sentence's prefix, empty when the write is allowed
        std::string landed;  // below the root, where an allowed write lands
    };
    // What counts is where the path really leads, not how it looks. A folder link that stays
    // inside is followed. From inner, ".." returns to the root and the next ".." leaves it, so
    // inner/../../outside is refused, and the same path through a folder that does not exist is
    // refused too. A link as the last component is refused with a prefix of its own.
    std::vector<Row> const rows = {
        {"folder link inside the root", "视频下载与文稿/a.txt", "", "inner/a.txt"},
        {"folder link outside the root", "封面图/a.txt", std::string(OutsideLibraryPrefix), ""},
        {"link two levels up", "附件/deep/a.txt", std::string(OutsideLibraryPrefix), ""},
        {"final component is a link", "inner/link.txt", std::string(LinkTargetPrefix), ""},
        {"dot-dot leading out", "inner/../../outside/a.txt", std::string(OutsideLibraryPrefix), ""},
        {"dot-dot through a missing folder",
         "new/../../outside/a.txt",
         std::string(OutsideLibraryPrefix),
         ""},
        {"dot-dot staying inside", "inner/../a.txt", "", "a.txt"},
        {"missing folders are created inside", "新/子/a.txt", "", "新/子/a.txt"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        LibraryFixture lib;
        // The links are made again for each row, in a new fixture, so no row sees what an earlier
        // one wrote.
        fs::create_directory_symlink(lib.root / "inner", lib.root / "视频下载与文稿");
        fs::create_directory_symlink(lib.outside, lib.root / "封面图");
        fs::create_directory(lib.root / "附件");
        fs::create_directory_symlink(lib.dir / "outside", lib.root / "附件/deep");
        fs::create_symlink(lib.outside / "a.txt", lib.root / "inner/link.txt");
        fs::path const target = lib.root / row.target;
        auto const written = repository::fs_utils::library_write_text(lib.root, target, "new text");
        // Checked for allowed and refused writes alike: the outside file keeps its text, and the
        // next check shows that nothing was added beside it.
        EXPECT_EQ("precious", read_file(lib.outside / "a.txt"));
        EXPECT_EQ((std::vector<std::string>{"a.txt"}), test_support::entry_names(lib.outside));
        if (row.refusal.empty())
        {
            ASSERT_TRUE(written) << written.error().message;
            EXPECT_EQ("new text", read_file(lib.root / row.landed));
        }
        else
        {
            ASSERT_FALSE(written);
            // The message names the path as the caller gave it, not the place it resolves to.
            EXPECT_EQ(row.refusal + target.string(), written.error().message);
        }
    }
}

TEST(FsUtilsLibraryWrite, EveryOperationRefusesAFolderLinkedOutside)
{
    using Operation =
        std::function<Result<void>(fs::path const& root, fs::path const& inside, fs::path const& out)>;
    struct Row
    {
        std::string name;
        // Takes the root, a file inside the library, and a path that leaves the library through a
        // linked folder.
        Operation operation;
    };
    namespace u = repository::fs_utils;
    // Both ends of a rename are covered: "rename in" has the outside path as its target, "rename
    // out" as its source. In the second one the target exists already and replacing is not
    // allowed, yet the expected error is the one about leaving the library, so that check has to
    // come first.
    std::vector<Row> const rows = {
        {"text",
         [](auto const& root, auto const&, auto const& out)
         { return u::library_write_text(root, out, "x", true); }},
        {"copy",
         [](auto const& root, auto const& in, auto const& out)
         { return u::library_copy_file(root, in, out); }},
        {"verified copy",
         [](auto const& root, auto const& in, auto const& out)
         { return u::library_copy_nonempty_regular_file(root, in, out); }},
        {"rename in",
         [](auto const& root, auto const& in, auto const& out)
         { return u::library_rename(root, in, out, u::RenameMode::Replace); }},
        {"rename out",
         [](auto const& root, auto const& in, auto const& out)
         { return u::library_rename(root, out, in, u::RenameMode::NoReplace); }},
        {"delete",
         [](auto const& root, auto const&, auto const& out) { return u::library_remove_file(root, out); }},
        {"prepare folder",
         [](auto const& root, auto const&, auto const& out)
         {
             // This operation prepares a folder, so it is given the linked folder and not the file
             // in it. The value it returns is dropped to fit the common signature.
             auto prepared = u::prepare_library_folder(root, out.parent_path());
             return prepared ? Result<void>() : Result<void>(prepared.error());
         }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        LibraryFixture lib;
        write_file(lib.root / "inner/b.txt", "inside");
        fs::create_directory_symlink(lib.outside, lib.root / "视频下载与文稿");
        auto const done =
            row.operation(lib.root, lib.root / "inner/b.txt", lib.root / "视频下载与文稿/a.txt");
        ASSERT_FALSE(done);
        // The refused path is the folder itself for "prepare folder" and the file below it for the
        // other rows.
        EXPECT_EQ(std::string(repository::fs_utils::OutsideLibraryPrefix) +
                      (row.name == "prepare folder" ? (lib.root / "视频下载与文稿").string()
                                                    : (lib.root / "视频下载与文稿/a.txt").string()),
                  done.error().message);
        EXPECT_EQ("precious", read_file(lib.outside / "a.txt"));
        EXPECT_EQ((std::vector<std::string>{"a.txt"}), test_support::entry_names(lib.outside));
        EXPECT_EQ("inside", read_file(lib.root / "inner/b.txt"));
    }
}

TEST(FsUtilsLibraryWrite, LinkSwappedInAfterTheCheckDoesNotRedirectTheWrite)
{
    LibraryFixture lib;
    fs::path const material = lib.root / "视频下载与文稿";
    fs::create_directory(material);
    // The root check happens here, once. The returned object stands for the folder that was
    // checked, not for its path.
    auto folder = repository::fs_utils::LibraryFolder::open(lib.root, material);
    ASSERT_TRUE(folder) << folder.error().message;
    // Between the check and the write, the checked folder is moved away and a link to the outside
    // folder takes its name.
    fs::rename(material, lib.root / "moved");
    fs::create_directory_symlink(lib.outside, material);
    // The write follows the opened folder to its new name "moved". Looking the path up again at
    // this point would go through the new link and change the outside file.
    ASSERT_TRUE(folder->write_bytes("a.txt", "new text"));
    EXPECT_EQ("precious", read_file(lib.outside / "a.txt"));
    EXPECT_EQ("new text", read_file(lib.root / "moved/a.txt"));
    EXPECT_EQ((std::vector<std::string>{"a.txt"}), test_support::entry_names(lib.root / "moved"));
}

TEST(FsUtilsLibraryWrite, RenameAndDeleteActOnALinkItself)
{
    LibraryFixture lib;
    fs::create_symlink(lib.outside / "a.txt", lib.root / "inner/clip.mp4");
    // Unlike a write to a link, which is refused, a rename and a delete touch just the name, so a
    // link leading outside is accepted here and its target stays as it was.
    ASSERT_TRUE(repository::fs_utils::library_rename(lib.root,
                                                     lib.root / "inner/clip.mp4",
                                                     lib.root / "inner/renamed.mp4",
                                                     repository::fs_utils::RenameMode::NoReplace));
    EXPECT_TRUE(fs::is_symlink(lib.root / "inner/renamed.mp4"));
    ASSERT_TRUE(repository::fs_utils::library_remove_file(lib.root, lib.root / "inner/renamed.mp4"));
    // symlink_status does not follow links, so a leftover link would be found even if its target
    // were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(lib.root / "inner/renamed.mp4")));
    EXPECT_EQ("precious", read_file(lib.outside / "a.txt"));
}

TEST(FsUtilsBackupFolder, RemovedOnlyWhenEmpty)
{
    TempDir dir;
    fs::create_directories(dir / "Movuna备份");
    // Takes the folder that contains the backup folder, not the backup folder itself.
    repository::fs_utils::remove_database_backup_folder(dir.path());
    EXPECT_FALSE(fs::exists(dir / "Movuna备份"));
    fs::create_directories(dir / "Movuna备份/清空前应急备份");
    repository::fs_utils::remove_database_backup_folder(dir.path());
    EXPECT_TRUE(fs::exists(dir / "Movuna备份/清空前应急备份"))
        << "a folder holding an empty sub-folder stays";
    // With no such folder there is nothing to remove, and the call must simply return.
    repository::fs_utils::remove_database_backup_folder(dir / "missing");
}

// ---------------------------------------------------------------------------------------------------
// Crash safety: a process killed at any moment leaves a file that parses and equals a saved version.

namespace
{

// The same version gives the same text every time, so the parent can rebuild what the child saved
// and compare it. The version stands in each video's id and again at the end, so a mixture of two
// versions matches neither.
[[nodiscard]] std::string library_version_text(int version)
{
    // Large enough that a save takes several write calls.
    std::string text = "{\n  \"state\": {\n    \"videos\": [";
    for (int i = 0; i < 2000; ++i)
    {
        // The separator goes in front of each entry, with no comma before the first; a comma after
        // the last one would not be valid JSON.
        text += i == 0 ? "\n" : ",\n";
        text += "      {\"id\": \"" + std::to_string(version) + "-" + std::to_string(i) +
                "\", \"title\": \"视频标题\"}";
    }
    text += "\n    ]\n  },\n  \"version\": " + std::to_string(version) + "\n}";
    return text;
}

// Runs in a forked child: saves versions first..∞ to `target`, reporting each save on `report_fd`.
[[noreturn]] void save_forever(fs::path const& target, int first, int report_fd)
{
    for (int version = first;; ++version)
    {
        // Asks for the last-good copy each time, so a kill can also fall into the steps that make
        // it. Exit codes 3 and 4 tell a failed save from a failed report.
        if (!repository::fs_utils::atomic_write_text(target, library_version_text(version), true))
        {
            ::_exit(3);
        }
        // Sent after the save has returned, so a byte in the pipe proves that its version was
        // committed.
        char const done = 1;
        if (::write(report_fd, &done, 1) != 1)
        {
            ::_exit(4);
        }
    }
}

[[nodiscard]] bool jq_accepts(fs::path const& file)
{
    // The filter "empty" prints nothing, so the exit code alone tells whether the file parses.
    return test_support::run_program({"jq", "empty", file.string()}).exit_code == 0;
}

} // namespace

TEST(FsUtilsCrash, KilledSaverLeavesAWholeVersion)
{
    // jq accepts empty input, so a failure on /dev/null means that the program cannot be run.
    if (!jq_accepts("/dev/null"))
    {
        GTEST_SKIP() << "jq is not installed (scripts/install-deps installs it)";
    }
    TempDir dir;
    fs::path const target = dir / "20250101-0条-旅行.mvlb";
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, library_version_text(0), false));
    // A fixed seed gives the same save counts and delays on every run; where the kill lands still
    // depends on timing.
    std::mt19937 random(20240611);
    int next_version = 1;
    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipe_fds[2];
        ASSERT_EQ(0, ::pipe(pipe_fds));
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            ::close(pipe_fds[0]);
            save_forever(target, next_version, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        // Let a random number of saves finish, then kill somewhere inside a later one.
        int const saves = std::uniform_int_distribution<int>(1, 4)(random);
        for (int i = 0; i < saves; ++i)
        {
            char done = 0;
            // Blocks until the child has finished a save. A child that ended early closes the
            // pipe, the read returns 0 and the test fails.
            ASSERT_EQ(1, ::read(pipe_fds[0], &done, 1));
        }
        // A delay of up to 3 ms moves the kill to different points of the save that is then under
        // way.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        // A child that ended by its own exit code hit a failed save or report, which is an error
        // of its own and not a crash to examine.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself with status " << status;
        int completed = saves;
        char done = 0;
        // Counts the saves reported between the last read above and the kill. The loop ends
        // because the child is dead and the parent closed its own write end; were that still open,
        // the read would wait without end.
        while (::read(pipe_fds[0], &done, 1) == 1)
        {
            ++completed;
        }
        ::close(pipe_fds[0]);

        ASSERT_TRUE(jq_accepts(target));
        // jq accepts an empty file as well, so parsing alone does not prove that a version
        // survived; the exact content is compared too.
        std::string const content = read_file(target);
        // The file holds the last reported save or the one that was under way.
        int const last_reported = next_version + completed - 1;
        // The child may die after the rename but before its report, so one version more than
        // reported is allowed. With next_version 1, two saves awaited and one more byte found,
        // completed is 3 and last_reported is 3: the file must hold version 3 or 4.
        bool const whole = content == library_version_text(last_reported) ||
                           content == library_version_text(last_reported + 1);
        EXPECT_TRUE(whole) << "content is no saved version near " << last_reported;
        // The copy must be whole as well, since the kill may fall while it is being replaced.
        ASSERT_TRUE(jq_accepts(dir / ".20250101-0条-旅行.mvlb.last-good"));
        // Skips the version that may have landed unreported, so no version number is used in two
        // rounds: after last_reported 3 the next round starts at 5.
        next_version = last_reported + 2;
    }
}

TEST(FsUtilsCrash, ReaderNeverSeesAPartialFile)
{
    if (!jq_accepts("/dev/null"))
    {
        GTEST_SKIP() << "jq is not installed (scripts/install-deps installs it)";
    }
    TempDir dir;
    fs::path const target = dir / "lib.mvlb";
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, library_version_text(0), false));
    int pipe_fds[2];
    ASSERT_EQ(0, ::pipe(pipe_fds));
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(pipe_fds[0]);
        // Version 0 is in place before the fork, so the reader finds a file from its first try.
        save_forever(target, 1, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    int failures = 0;
    // Each pass opens the file anew while the child keeps replacing it, so the reads fall at
    // different points of a save.
    for (int i = 0; i < 60; ++i)
    {
        if (!jq_accepts(target))
        {
            ++failures;
        }
    }
    char done = 0;
    // Without a single finished save, sixty good reads would prove nothing. If the child ended
    // without reporting, the read meets the end of the pipe and returns 0.
    ASSERT_EQ(1, ::read(pipe_fds[0], &done, 1)) << "the saver made no progress while jq read";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(pipe_fds[0]);
    EXPECT_EQ(0, failures);
}

// ---------------------------------------------------------------------------------------------------
// The system calls of one save, in order, as strace sees them.

TEST(FsUtilsStraceHelper, WriteOnce)
{
    // Set by the strace test for its child process, so an ordinary run of all tests skips this
    // one.
    char const* target = std::getenv("MOVUNA_TEST_STRACE_TARGET");
    if (target == nullptr)
    {
        GTEST_SKIP() << "runs only under the strace test";
    }
    ASSERT_TRUE(repository::fs_utils::atomic_write_text(target, "{\"saved\": 2}", true));
}

TEST(FsUtilsStrace, OneSaveWritesFlushesRenamesThenFlushesTheFolder)
{
    if (test_support::run_program({"strace", "-V"}).exit_code != 0)
    {
        GTEST_SKIP() << "strace is not installed (scripts/install-deps installs it)";
    }
    TempDir dir;
    fs::path const target = dir / "lib.mvlb";
    // A previous version has to exist, or the steps that make the last-good copy would not appear
    // in the trace.
    write_file(target, "{\"saved\": 1}");
    fs::path const log = dir / "strace.log";
    // The path of the running test program, so the traced process is the same build.
    std::string const self = fs::read_symlink("/proc/self/exe").string();
    ::setenv("MOVUNA_TEST_STRACE_TARGET", target.c_str(), 1);
    // The leak checker cannot run under a tracer.
    char const* asan = std::getenv("ASAN_OPTIONS");
    // Copied into a string because the setenv call below may invalidate the pointer from getenv.
    // The new option is added after the old ones, separated by a colon.
    std::string const saved_asan = asan == nullptr ? "" : asan;
    ::setenv("ASAN_OPTIONS", (saved_asan + ":detect_leaks=0").c_str(), 1);
    // With -f the threads and children are traced too, and with -y each descriptor is printed with
    // its path in angle brackets, which the labels below rely on. The trace goes to a file, so it
    // does not mix with the test's output.
    auto const run = test_support::run_program({"strace",
                                                "-f",
                                                "-y",
                                                "-qq",
                                                "-o",
                                                log.string(),
                                                "-e",
                                                "trace=write,rename,renameat,renameat2,fsync,fdatasync,link,linkat",
                                                self,
                                                "--gtest_filter=FsUtilsStraceHelper.WriteOnce"});
    ::unsetenv("MOVUNA_TEST_STRACE_TARGET");
    ::setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
    std::string const trace = read_file(log);
    // Skips just where tracing itself was refused; a helper that failed with a usable trace still
    // fails the test below.
    if (run.exit_code != 0 && (trace.find("Operation not permitted") != std::string::npos || trace.empty()))
    {
        GTEST_SKIP() << "ptrace is not permitted here: " << trace;
    }
    ASSERT_EQ(0, run.exit_code) << trace;
    EXPECT_EQ("{\"saved\": 2}", read_file(target));

    // Keep the calls on this folder's files, in order, as short labels.
    std::string const folder = dir.path().string();
    std::string const tmp_prefix = folder + "/lib.mvlb.";
    std::vector<std::string> steps;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
    {
        // With -f a line starts with the process number, so digits and spaces are passed over to
        // reach the call's name. In "4242 fsync(5</tmp/x/lib.mvlb.17.u.tmp>) = 0" the call starts
        // at index 5.
        auto const call = line.find_first_not_of("0123456789 ");
        if (call == std::string::npos || line.find(folder) == std::string::npos)
        {
            continue;
        }
        std::string const rest = line.substr(call);
        bool const on_temp = rest.find("<" + tmp_prefix) != std::string::npos;
        // The temporary file of the last-good copy starts with a dot and ends in .tmp. Asking for
        // both keeps it apart from the finished copy.
        bool const on_last_good_temp = rest.find("<" + folder + "/.lib.mvlb.") != std::string::npos &&
                                       rest.find(".tmp>") != std::string::npos;
        std::string step;
        // Writes to other files, such as the test's own output, get no label and drop out of the
        // list.
        if (rest.rfind("write(", 0) == 0 && (on_temp || on_last_good_temp))
        {
            step = on_temp ? "write temp" : "write last-good temp";
        }
        else if (rest.rfind("fsync(", 0) == 0 || rest.rfind("fdatasync(", 0) == 0)
        {
            // The folder is matched with its closing bracket, so a file below it does not count as
            // the folder. A flush of something unexpected is labelled "fsync other" and makes the
            // comparison fail rather than passing unseen.
            step = on_temp                                                   ? "fsync temp"
                   : on_last_good_temp                                       ? "fsync last-good temp"
                   : rest.find("<" + folder + ">") != std::string::npos      ? "fsync folder"
                   : rest.find("<" + target.string() + ">") != std::string::npos ? "fsync previous"
                                                                             : "fsync other";
        }
        else if (rest.rfind("link", 0) == 0)
        {
            step = "link last-good temp";
        }
        else if (rest.rfind("rename", 0) == 0)
        {
            // The target's full path is matched inside its quotation marks, so the temporary name
            // and the last-good name, which contain it or part of it, are not taken for it.
            step = rest.find("\"" + target.string() + "\"") != std::string::npos ? "rename to target"
                                                                                 : "rename to last-good";
        }
        // One large write may take several calls in a row. Repeats next to each other are joined
        // into one step, while the same step coming back later is kept.
        if (!step.empty() && (steps.empty() || steps.back() != step))
        {
            steps.push_back(step);
        }
    }
    // The previous content becomes the last-good copy by a second link, after it is known flushed.
    std::vector<std::string> const expected = {"write temp",
                                               "fsync temp",
                                               "fsync previous",
                                               "link last-good temp",
                                               "rename to last-good",
                                               "rename to target",
                                               "fsync folder"};
    // The order carries the crash safety: content is flushed before any name points to it, the
    // copy takes its name before the target is replaced, and the folder is flushed last so that
    // the renames themselves reach the disk.
    EXPECT_EQ(expected, steps) << trace;
}

namespace
{

// A text of `pieces` shared pieces of varied sizes (some empty) between stretches of its own text
// (some empty too), as the library text is made.
PiecedText pieced(std::size_t pieces)
{
    PiecedText text;
    for (std::size_t i = 0; i < pieces; ++i)
    {
        // Own text is left out for multiples of 3 and the piece is empty for multiples of 7, so at
        // 0, 21, 42 both are empty. For i = 1 the own text is a comma, a line break, two spaces
        // and "1", and the piece is "bb".
        text.own() += i % 3 == 0 ? std::string() : ",\n  " + std::to_string(i);
        text.append_piece(std::make_shared<std::string const>(i % 7 == 0 ? std::string() : std::string(i % 97 + 1, static_cast<char>('a' + i % 26))));
    }
    // Ends in own text, so with 0 pieces the text is still not empty.
    text.own() += "\n}";
    return text;
}

// A file of several MiB, read at once.
std::string large_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A text of a few KiB, different for each `i`, as a record's state text is.
std::string spilled_text(std::size_t i, std::size_t size)
{
    std::string text = "{\"id\": " + std::to_string(i) + ", \"t\": \"";
    // Cuts or fills to `size` before the two closing characters are added, so the result has size
    // + 2 bytes. A size of 1 keeps just the opening brace and gives three bytes in all.
    text.resize(size, static_cast<char>('a' + i % 26));
    return text + "\"}";
}

} // namespace

// Written from its pieces, many to a system call: the file holds exactly the joined text, whatever
// the number of pieces against one call's share and wherever empty pieces fall.
TEST(FsUtilsLibraryWrite, APiecedTextIsWrittenAsItsJoinedBytes)
{
    // The counts include no piece at all and steps of one around 512, where a mistake in dividing
    // pieces among calls would show.
    for (std::size_t const pieces : {0U, 1U, 511U, 512U, 513U, 1024U, 5000U})
    {
        SCOPED_TRACE(pieces);
        LibraryFixture lib;
        auto const text = pieced(pieces);
        auto const joined = text.joined();
        ASSERT_EQ(text.size(), joined.size());
        auto const target = lib.root / "库.mvlb";
        ASSERT_TRUE(repository::fs_utils::library_write_text(lib.root, target, text, false));
        EXPECT_EQ(joined, read_file(target));
        // Over a file that is there, with its last-good copy made beside it.
        auto const again = pieced(pieces + 3);
        ASSERT_TRUE(repository::fs_utils::library_write_text(lib.root, target, again, true));
        EXPECT_EQ(again.joined(), read_file(target));
        EXPECT_EQ(joined, read_file(lib.root / ".库.mvlb.last-good"));
    }
}

// Pieces that lie in a file of texts made ahead (kept out of the heap) are written as the joined bytes
// of the text they are pieces of, wherever they fall against the other parts, against each other in
// their file and against the writer's buffer, and are read from their file: the write brings none of
// their pages into the process.
TEST(FsUtilsLibraryWrite, SpilledPiecesAreWrittenFromTheirFileAsTheJoinedBytes)
{
    struct Item
    {
        // Where a part's bytes lie: in the text's own string, in a shared string on the heap, or
        // in a file of spilled texts.
        enum Kind
        {
            Own,
            Heap,
            Spilled,
        } kind;
        // Which of the two files holds the text; used for spilled items alone.
        std::size_t file = 0;
        std::string text;
    };
    struct Case
    {
        std::string name;
        std::vector<Item> items;
        bool put_backwards = false; // the texts go into their file last first
    };
    // The state file's shape: a list of texts with separators between, more than the writer's 8 MiB.
    auto const list = [](std::size_t files)
    {
        std::vector<Item> items;
        for (std::size_t i = 0; i < 2500; ++i)
        {
            items.push_back({Item::Own, 0, i == 0 ? "{\"videos\": [\n    " : ",\n    "});
            // The length asked for is 2000 + (i * 7) % 3000, since % and * bind alike and go left
            // to right: i = 1 gives 2007 and i = 429 gives 2003. With two files the texts
            // alternate between them.
            items.push_back({Item::Spilled, i % files, spilled_text(i, 2000 + i * 7 % 3000)});
        }
        items.push_back({Item::Own, 0, "\n  ]}"});
        return items;
    };
    // Each case stresses a different join: neighbours in one file, offsets that run backwards, a
    // change of file at each text, a text of 9 MiB and 3 bytes that cannot fit the buffer, and
    // empty parts between texts that lie side by side.
    std::vector<Case> const cases{
        {"a list in file order", list(1)},
        {"a list put into its file backwards", list(1), true},
        {"a list from two files in turn", list(2)},
        {"a text larger than the buffer",
         {{Item::Own, 0, "head"},
          {Item::Spilled, 0, spilled_text(1, (std::size_t{9} << 20) + 3)},
          {Item::Heap, 0, "mid"},
          {Item::Spilled, 0, spilled_text(2, 100)},
          {Item::Own, 0, "tail"}}},
        {"one text alone", {{Item::Spilled, 0, spilled_text(3, std::size_t{3} << 20)}}},
        {"texts side by side, empty parts and heap pieces among them",
         {{Item::Spilled, 0, spilled_text(4, 5000)},
          {Item::Spilled, 0, spilled_text(5, 7000)},
          {Item::Heap, 0, ""},
          {Item::Spilled, 0, spilled_text(6, 300)},
          {Item::Own, 0, ""},
          {Item::Heap, 0, "x"},
          {Item::Spilled, 1, spilled_text(7, 4096)},
          {Item::Spilled, 0, spilled_text(8, 1)}}},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Both files are made for all cases, though most use the first one alone.
        std::vector<std::shared_ptr<SpilledTexts>> files{SpilledTexts::create(dir.path()),
                                                         SpilledTexts::create(dir.path())};
        ASSERT_NE(nullptr, files[0]);
        ASSERT_NE(nullptr, files[1]);
        // The offset of each spilled text, stored under its place in the item list and not under
        // the order of putting. Entries of other items stay 0 and are not used.
        std::vector<std::uint64_t> at(c.items.size());
        for (std::size_t n = 0; n < c.items.size(); ++n)
        {
            // Backwards turns n = 0, 1, 2 of three items into k = 2, 1, 0. The text is still put
            // together forwards further down, so its offsets then fall from piece to piece.
            std::size_t const k = c.put_backwards ? c.items.size() - 1 - n : n;
            if (c.items[k].kind == Item::Spilled)
            {
                auto const put = files[c.items[k].file]->put(c.items[k].text);
                ASSERT_TRUE(put.has_value());
                at[k] = *put;
            }
        }
        for (auto const& file : files)
        {
            // Comes after the last put and before the first view is taken.
            ASSERT_TRUE(file->seal());
        }
        PiecedText text;
        std::string expected;
        for (std::size_t k = 0; k < c.items.size(); ++k)
        {
            auto const& item = c.items[k];
            // Joined here by hand from the items, so the expected bytes do not depend on the class
            // under test.
            expected += item.text;
            if (item.kind == Item::Own)
            {
                text.own() += item.text;
            }
            else if (item.kind == Item::Heap)
            {
                text.append_piece(std::make_shared<std::string const>(item.text));
            }
            else
            {
                // The length comes from the item because put returned only the offset. The file is
                // handed over with the view of the bytes that lie in it.
                text.append_piece(files[item.file], files[item.file]->view(at[k], item.text.size()));
            }
        }
        auto const target = dir / "state.json";
        ASSERT_TRUE(fs_utils::atomic_write_text(target, text, false));
        for (std::size_t f = 0; f < files.size(); ++f)
        {
            std::size_t size = 0;
            for (auto const& item : c.items)
            {
                // Adds up the lengths of the texts put into this file, which gives the span to
                // examine from its start.
                size += item.kind == Item::Spilled && item.file == f ? item.text.size() : 0;
            }
            // A case that puts nothing into the second file has no pages to examine there.
            if (size != 0)
            {
                // The count has to be taken before anything reads through the views; the test's
                // own comparison below uses the strings on the heap and the written file.
                EXPECT_EQ(0U, test_support::pages_brought_in(files[f]->view(0, 0).data(), size))
                    << "file " << f;
            }
        }
        EXPECT_TRUE(expected == large_file(target));
    }
}
