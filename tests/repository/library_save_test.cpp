/*
 * Runs the library save against real files in a temporary folder, with a fake standing in for the
 * application around it. The fixture creates the library folder but not the library file; tests
 * then seed or withhold that file, call the save and look at the bytes on disk, the last-good copy
 * beside them, the recorded step order and the exact error text. One test covers the gate that
 * commands pass before editing. The last test forks a process that saves in a loop, kills it and
 * checks what is left on disk.
 */
#include "repository/library_save.hpp"

#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "repository/fs_utils.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace save = repository::library_save;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace
{

// Records the steps the save takes and answers with settable values.
class FakeSubject final : public save::LibrarySaveSubject
{
  public:
    // Unset means that no library is active. The status setter and the rename step dereference it
    // unchecked, so it has to be set whenever a save gets as far as those calls.
    std::optional<save::ActiveLibrary> library;
    bool blocked = false;
    std::string text = "{\"saved\": 1}";
    std::optional<std::string> summary_error;
    // When set, the rename step points the library at this path, so the save ends up with a
    // different target from the one it started with.
    std::optional<std::string> renamed_to;
    // Holds the repair, rename, paths, migrate, sidecars and summary calls in call order. Queries,
    // status texts and log entries are not recorded here, so an empty list means none of those six
    // ran.
    std::vector<std::string> steps;
    std::string status_text;
    std::vector<std::string> log;

    [[nodiscard]] std::optional<save::ActiveLibrary> active_library() const override { return library; }
    [[nodiscard]] bool is_background_library_mutation_blocked() const override { return blocked; }
    void set_active_library_status_text(std::string value) override
    {
        library->status_text = std::move(value);
    }
    void set_status_text(std::string value) override { status_text = std::move(value); }
    void push_runtime_log(std::string_view category,
                          std::string_view level,
                          std::string_view title,
                          std::string message) override
    {
        log.push_back(std::string(category) + "|" + std::string(level) + "|" + std::string(title) + "|" +
                      message);
    }
    void repair_active_database_path_if_needed() override { steps.push_back("repair"); }
    void auto_rename_active_database_if_needed(std::string_view reason) override
    {
        steps.push_back("rename:" + std::string(reason));
        if (renamed_to)
        {
            library->database_path = *renamed_to;
        }
    }
    void normalize_repository_paths(fs::path const&) override { steps.push_back("paths"); }
    [[nodiscard]] Result<void> migrate_dual_transcript_storage() override
    {
        steps.push_back("migrate");
        return {};
    }
    [[nodiscard]] Result<void> persist_working_library_document_sidecars(fs::path const&) override
    {
        steps.push_back("sidecars");
        return {};
    }
    [[nodiscard]] Result<void> refresh_all_transcripts_summary(fs::path const&) override
    {
        steps.push_back("summary");
        // The step is recorded before it fails, so a failed summary still shows up in the step
        // list.
        if (summary_error)
        {
            return make_error(ErrorKind::Io, *summary_error);
        }
        return {};
    }
    [[nodiscard]] Result<PiecedText> library_database_text() const override { return PiecedText(text); }
    // The text itself stands in for its digest.
    [[nodiscard]] std::optional<std::string> library_database_text_digest() const override { return text; }
};

// The folder exists, the file does not, and the status is "已创建". With that status a missing file
// counts as lost and the save refuses; a test that wants the file created has to change the status
// first.
struct SaveFixture
{
    TempDir dir;
    // Built from dir, as file is from root, so the three members must stay declared in this order.
    fs::path root = dir / "旅行";
    fs::path file = root / "20250101-0条-旅行.mvlb";
    FakeSubject subject;

    SaveFixture()
    {
        fs::create_directories(root);
        subject.library = save::ActiveLibrary{"旅行", root.string(), file.string(), "已创建", false};
    }
};

} // namespace

TEST(LibrarySave, NewBlankLibraryIsCreatedInOrder)
{
    SaveFixture f;
    // This status marks a library that has never been written, which is why the missing file is
    // created here and not refused. The save then sets "已创建", so a later disappearance will be
    // noticed.
    f.subject.library->status_text = "空白视频库";
    fs::create_directories(f.root / "Movuna备份");
    ASSERT_TRUE(save::save_active_library(f.subject));
    // The list opens with "repair" because the file is missing at the start; with the file present
    // the save goes straight to the rename.
    EXPECT_EQ(
        (std::vector<std::string>{"repair", "rename:保存视频库", "paths", "migrate", "sidecars", "summary"}),
        f.subject.steps);
    EXPECT_EQ("{\"saved\": 1}", read_file(f.file));
    EXPECT_FALSE(fs::exists(f.root / ".20250101-0条-旅行.mvlb.last-good"))
        << "a new file has no previous content";
    EXPECT_FALSE(fs::exists(f.root / "Movuna备份")) << "the empty backup folder is removed";
    EXPECT_EQ("已创建", f.subject.library->status_text);
}

TEST(LibrarySave, ExistingFileKeepsItsPreviousContentAsLastGood)
{
    SaveFixture f;
    write_file(f.file, "{\"saved\": 0}");
    // The inner folder holds no file, yet it is enough to make the backup folder count as not
    // empty.
    fs::create_directories(f.root / "Movuna备份/清空前应急备份");
    ASSERT_TRUE(save::save_active_library(f.subject));
    EXPECT_EQ("{\"saved\": 1}", read_file(f.file));
    EXPECT_EQ("{\"saved\": 0}", read_file(f.root / ".20250101-0条-旅行.mvlb.last-good"));
    EXPECT_TRUE(fs::exists(f.root / "Movuna备份")) << "a backup folder with content stays";
    EXPECT_EQ((std::vector<std::string>{"rename:保存视频库", "paths", "migrate", "sidecars", "summary"}),
              f.subject.steps);
}

// A save that changes nothing writes nothing, yet afterwards the last-good copy is, as after every save,
// the content from before it: the file's own.
TEST(LibrarySave, AfterASaveThatChangedNothingTheLastGoodCopyIsTheFile)
{
    SaveFixture f;
    fs::path const last_good = f.root / ".20250101-0条-旅行.mvlb.last-good";
    // The first save turns 0 into 1 and leaves 0 as last-good. The file and its copy now differ,
    // so the next save has work to do on the copy although the text has not changed.
    write_file(f.file, "{\"saved\": 0}");
    ASSERT_TRUE(save::save_active_library(f.subject));
    ASSERT_EQ("{\"saved\": 0}", read_file(last_good));
    // Taken after the first save. Comparing content alone could not tell an untouched file from
    // one rewritten with the same bytes.
    auto const written = repository::fs_utils::file_identity(f.file);
    // Round 0 must bring the last-good copy from 0 to 1; round 1 finds it at 1 already and must
    // leave it so.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        ASSERT_TRUE(save::save_active_library(f.subject));
        EXPECT_EQ(written, repository::fs_utils::file_identity(f.file)) << "the file itself is not written again";
        EXPECT_EQ("{\"saved\": 1}", read_file(last_good));
    }
    // The next change keeps what the file held before it.
    f.subject.text = "{\"saved\": 2}";
    ASSERT_TRUE(save::save_active_library(f.subject));
    EXPECT_EQ("{\"saved\": 2}", read_file(f.file));
    EXPECT_EQ("{\"saved\": 1}", read_file(last_good));
}

TEST(LibrarySave, RefusalsLeaveTheFileAlone)
{
    {
        SaveFixture f;
        // The text is 14 bytes long and breaks off inside a literal, hence column 14 in the
        // expected message.
        write_file(f.file, "{\"videos\": [tr");
        auto const refused = save::save_active_library(f.subject);
        ASSERT_FALSE(refused);
        EXPECT_EQ("当前视频库 JSON 已损坏，已拒绝覆盖原文件\n文件路径：" + f.file.string() +
                      "\n失败原因：EOF while parsing a value at line 1 column 14\n"
                      "建议操作：请检查路径是否存在、文件是否被占用，或换一个可写入的位置后重试。",
                  refused.error().message);
        EXPECT_EQ("{\"videos\": [tr", read_file(f.file));
        // No step ran at all: damaged content is refused before anything else is touched.
        EXPECT_EQ(std::vector<std::string>{}, f.subject.steps);
    }
    {
        SaveFixture f; // deleted outside the application after it was created
        auto const refused = save::save_active_library(f.subject);
        ASSERT_FALSE(refused);
        EXPECT_EQ("当前 Movuna 文件已丢失，已拒绝创建同名空文件覆盖原库；请重新选择视频库。",
                  refused.error().message);
        EXPECT_FALSE(fs::exists(f.file));
        // The repair step gets its chance to correct the path first; the fake leaves the path as
        // it was, so the save refuses.
        EXPECT_EQ(std::vector<std::string>{"repair"}, f.subject.steps);
    }
    {
        SaveFixture f; // a disconnected drive
        fs::remove_all(f.root);
        auto const refused = save::save_active_library(f.subject);
        ASSERT_FALSE(refused);
        EXPECT_EQ("当前视频库文件夹不可用，已停止写入；请重新打开或新建视频库。", refused.error().message);
    }
    {
        SaveFixture f; // renamed into a folder that is not there
        write_file(f.file, "{}");
        // The library's own folder is still there, so a check made before the rename would pass.
        // The target folder has to be checked again once the rename has changed the path.
        f.subject.renamed_to = (f.dir / "gone/x.mvlb").string();
        auto const refused = save::save_active_library(f.subject);
        ASSERT_FALSE(refused);
        EXPECT_EQ("当前 Movuna 文件所在目录不可用，已停止写入；原数据仍保留。", refused.error().message);
        EXPECT_EQ("{}", read_file(f.file));
    }
}

// A save skips re-reading the file it wrote itself; a file damaged since must still be refused.
TEST(LibrarySave, AFileDamagedAfterOurOwnSaveIsRefused)
{
    SaveFixture f;
    write_file(f.file, "{\"saved\": 0}");
    ASSERT_TRUE(save::save_active_library(f.subject));
    ASSERT_TRUE(save::save_active_library(f.subject)) << "the file it wrote itself";
    // Same path and same process as the two saves before, so the save must notice that the file is
    // no longer the one it wrote.
    write_file(f.file, "{\"videos\": [tr");
    auto const refused = save::save_active_library(f.subject);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("当前视频库 JSON 已损坏，已拒绝覆盖原文件"))
        << refused.error().message;
    EXPECT_EQ("{\"videos\": [tr", read_file(f.file));
}

TEST(LibrarySave, NothingHappensWithoutAWritableLibrary)
{
    SaveFixture f;
    // The two conditions are tried one at a time: first blocked with a library present, then
    // unblocked without one. Both count as success, because having nothing to save is no error.
    f.subject.blocked = true;
    ASSERT_TRUE(save::save_active_library(f.subject));
    f.subject.blocked = false;
    f.subject.library.reset();
    ASSERT_TRUE(save::save_active_library(f.subject));
    EXPECT_EQ(std::vector<std::string>{}, f.subject.steps);
    EXPECT_FALSE(fs::exists(f.file));
}

TEST(LibrarySave, FailingSummaryIsLoggedAndTheSaveGoesOn)
{
    SaveFixture f;
    write_file(f.file, "{}");
    f.subject.summary_error = "磁盘已满";
    // The summary is a by-product, so its failure reaches the user through the status text and the
    // log while the save itself succeeds.
    ASSERT_TRUE(save::save_active_library(f.subject));
    EXPECT_EQ("{\"saved\": 1}", read_file(f.file));
    EXPECT_EQ("全量文稿汇总刷新失败：磁盘已满", f.subject.status_text);
    EXPECT_EQ(std::vector<std::string>{"文稿|warning|全量文稿汇总|自动刷新失败：磁盘已满"}, f.subject.log);
}

TEST(LibrarySave, BeforeSwitchLeavesAVanishedLibraryBehind)
{
    SaveFixture f;
    // An ordinary save refuses this missing file. Before a switch it succeeds without taking a
    // step, since a refusal would tie the user to a library that is gone.
    ASSERT_TRUE(save::save_active_library_before_switch(f.subject));
    EXPECT_EQ(std::vector<std::string>{}, f.subject.steps);
    write_file(f.file, "{}");
    ASSERT_TRUE(save::save_active_library_before_switch(f.subject));
    EXPECT_EQ("{\"saved\": 1}", read_file(f.file));
}

TEST(LibrarySave, CommandGate)
{
    SaveFixture f;
    struct Row
    {
        std::string name;
        bool standalone;
        std::optional<save::ActiveLibrary> library;
        std::string expected; // empty: allowed
    };
    auto read_only = f.subject.library;
    read_only->read_only = true;
    // The file must exist for the "ok" row; the "offline" row then differs from it in the database
    // path alone.
    write_file(f.file, "{}");
    auto offline = f.subject.library;
    offline->database_path = (f.root / "missing.mvlb").string();
    std::vector<Row> const rows = {
        {"standalone",
         true,
         f.subject.library,
         "编辑视频记录不可用：当前是独立 Movuna 文件只读查看模式，请先转为视频库后再继续。"},
        {"read-only",
         false,
         read_only,
         "编辑视频记录不可用：当前是独立 Movuna 文件只读查看模式，请先转为视频库后再继续。"},
        {"none", false, std::nullopt, "编辑视频记录不可用：请先创建或打开一个视频库。"},
        {"offline",
         false,
         offline,
         "编辑视频记录不可用：当前视频库路径已离线、移动或删除，已停止相关操作；原数据仍保留。"},
        {"ok", false, f.subject.library, ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const gate = save::guard_editable_repository(row.standalone, row.library, "编辑视频记录");
        // An allowed command is turned into an empty string, so one comparison covers both
        // outcomes.
        EXPECT_EQ(row.expected, gate ? std::string() : gate.error().message);
    }
}

// A saver killed at random moments always leaves a library file that jq accepts and that equals a save.
TEST(LibrarySaveCrash, KilledSaverLeavesAWholeLibraryFile)
{
    if (test_support::run_program({"jq", "empty", "/dev/null"}).exit_code != 0)
    {
        GTEST_SKIP() << "jq is not installed (scripts/install-deps installs it)";
    }
    SaveFixture f;
    // The version number is in all 1500 ids and again at the end, so a file mixed from two saves
    // equals neither text. Version 2, for example, has the ids "2-0" to "2-1499".
    auto version_text = [](int version)
    {
        std::string text = "{\n  \"state\": {\n    \"videos\": [";
        for (int i = 0; i < 1500; ++i)
        {
            text += (i == 0 ? "\n      " : ",\n      ") + std::string("{\"id\": \"") +
                    std::to_string(version) + "-" + std::to_string(i) + "\"}";
        }
        return text + "\n    ]\n  },\n  \"version\": " + std::to_string(version) + "\n}";
    };
    // The fixture's status would make the first save refuse a missing file, so version 0 is put
    // there beforehand.
    write_file(f.file, version_text(0));
    int next = 1;
    for (int round = 0; round < 8; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            ::close(fds[0]);
            for (int version = next;; ++version)
            {
                f.subject.text = version_text(version);
                // The child must not return into the test framework or run the fixture's
                // destructors, so it leaves through _exit when a save fails and is otherwise ended
                // by the kill.
                if (!save::save_active_library(f.subject))
                {
                    ::_exit(3);
                }
                // Sent after the save has returned, so the bytes in the pipe never exceed the
                // number of finished saves.
                char const done = 1;
                (void)!::write(fds[1], &done, 1);
            }
        }
        ::close(fds[1]);
        char done = 0;
        // Waits for one, two or three finished saves depending on the round. The pause before the
        // kill then varies too: 0, 977, 1954, 431 microseconds and so on, to hit different points
        // of the save.
        for (int i = 0; i <= round % 3; ++i)
        {
            ASSERT_EQ(1, ::read(fds[0], &done, 1));
        }
        ::usleep(static_cast<useconds_t>((round * 977) % 2500));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that left with code 3 after a failed save was not ended by a signal, so that
        // failure surfaces here.
        ASSERT_TRUE(WIFSIGNALED(status));
        int completed = round % 3 + 1;
        // Collects the saves reported between the last read and the kill. The loop ends because
        // the parent closed its own write end; otherwise read would block once the child is gone.
        while (::read(fds[0], &done, 1) == 1)
        {
            ++completed;
        }
        ::close(fds[0]);
        EXPECT_EQ(0, test_support::run_program({"jq", "empty", f.file.string()}).exit_code);
        std::string const content = read_file(f.file);
        // With next at 1 and three bytes received, last is 3 and the file may hold version 3 or 4.
        // The kill can fall after version 4 reached the disk but before its byte was sent.
        int const last = next + completed - 1;
        EXPECT_TRUE(content == version_text(last) || content == version_text(last + 1));
        // Skips the version that may already be on disk without having been reported, so the next
        // round writes only texts the file has not held.
        next = last + 2;
    }
}
