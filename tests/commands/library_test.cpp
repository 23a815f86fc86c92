/*
 * Sends library and settings commands by name with JSON arguments through the headless platform,
 * then checks three things: the answered state, the `state.json` it leaves and the library files
 * on disk. Within a test, each command starts from what the ones before it saved, so the order of
 * calls is part of the setup. Some tests also replace `state.json` or a library file between two
 * commands, to stand for data from elsewhere. The plain `TEST` cases near the end skip the shell
 * and call the functions of `commands::library` and `commands::settings` on state they build
 * themselves.
 */
#include "commands/library.hpp"
#include "commands/settings.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <set>

#include "base/base64.hpp"
#include "platform/headless/headless_platform.hpp"
#include "repository/compatibility.hpp"
#include "repository/database.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "shell/lib.hpp"
#include "state/library_database.hpp"
#include "state/state_store.hpp"
#include "support/fake_processes.hpp"
#include "support/fixed_clock.hpp"
#include "support/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The shell over the headless platform with a user-data root of its own; commands go through the
// page bridge and the dispatcher as the window sends them.
class LibraryCommandsTest : public ::testing::Test
{
  protected:
    // The stream is opened in the initializer list because the shell, made in the body, is handed
    // it.
    LibraryCommandsTest() : output(std::tmpfile())
    {
        // `create_directories` accepts a folder that is already there, so the root exists in
        // either case before the shell is built on it.
        fs::create_directories(data.path());
        shell = test_support::make_headless_shell(platform, output, data.path());
    }
    // Runs before the members are destroyed, so the platform and both temporary folders are still
    // there while the shell shuts down.
    ~LibraryCommandsTest() override
    {
        // The shell was given `output`, so it goes first; closing the stream earlier could leave
        // it writing to a closed file.
        shell.reset();
        std::fclose(output);
    }

    // The answered state; fails the test on a refusal.
    Json call(std::string_view command, Json const& args)
    {
        // One text field carries both outcomes: the whole state as an object on success, the
        // refusal sentence as a JSON string otherwise. The check is an `EXPECT` because gtest's
        // `ASSERT` macros cannot be used in a function that returns a value. A refusal gives an
        // empty object, so a later `at()` throws instead of reading the sentence as state.
        auto const answer = platform.invoke(command, args.dump());
        EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
        return answer.ok ? Json::parse(answer.json) : Json::object();
    }

    // The refusal sentence; fails the test when the command succeeded.
    std::string refusal(std::string_view command, Json const& args)
    {
        // The sentence arrives quoted and escaped as JSON, hence the parse before `get`. After an
        // unexpected success an empty string is returned, so the caller's comparison with the
        // expected sentence fails as well.
        auto const answer = platform.invoke(command, args.dump());
        EXPECT_FALSE(answer.ok) << command << " succeeded";
        return answer.ok ? std::string() : Json::parse(answer.json).get<std::string>();
    }

    // Reads the file from disk instead of asking the shell, so a test sees what was really saved.
    // A failed read marks the test as failed and yields a default state.
    [[nodiscard]] state::AppState read_state()
    {
        auto read = state_store::read_state_file(data / "state.json");
        // The condition in the message keeps `error()` from being called on a successful read.
        EXPECT_TRUE(read) << (read ? "" : read.error().message);
        return read ? read.value() : state::AppState{};
    }

    // Replaces the saved state behind the shell's back; the next command then works from the
    // edited file. Tests use it to put in records and tasks that no command here creates.
    void write_state(state::AppState const& state)
    {
        // The text goes to a neighbouring file and is renamed over the real one, so a reader finds
        // either the old state or the new one in full, never half of it.
        test_support::write_file(data / "state.json.tmp", state::app_state_file_text(state));
        fs::rename(data / "state.json.tmp", data / "state.json");
    }

    // `data` holds the installation's own files and `work` the libraries, so a test can list
    // `work` without meeting `state.json`.
    test_support::TempDir data;
    test_support::TempDir work;
    platform::headless::HeadlessPlatform platform;
    // A raw handle with no owner of its own: the destructor has to close it.
    std::FILE* output;
    // Declared last because it is built on the members above and must not outlive them.
    std::unique_ptr<lib::Shell> shell;
};

// Covers how a typed name becomes a folder name, a display name and a file name, and what happens
// when the name is taken or blank.
TEST_F(LibraryCommandsTest, CreateVideoLibraryNamesFoldersAndFiles)
{
    // Two spaces count as no folder chosen: the value is judged after trimming.
    EXPECT_EQ("请选择视频库要存放的位置",
              refusal("create_video_library", {{"parentDir", "  "}, {"name", "x"}}));

    // The slash cannot stand in a folder name, so `a/b` becomes `a-b`. The identical second call
    // finds that folder taken and gets `a-b-2` instead of reusing it. Nothing has made the folder
    // `p`, so the command has to create the parent too.
    auto const first = call("create_video_library", {{"parentDir", (work / "p").string()}, {"name", "a/b"}});
    auto const second = call("create_video_library", {{"parentDir", (work / "p").string()}, {"name", "a/b"}});
    EXPECT_TRUE(fs::is_directory(work / "p" / "a-b" / "视频下载与文稿"));
    EXPECT_EQ("已创建视频库：a-b", first.at("statusText"));
    EXPECT_EQ("已创建视频库：a-b-2", second.at("statusText"));
    Json const active = second.at("activeLibrary");
    EXPECT_EQ("a-b-2", active.at("displayName"));
    // "空白视频库" until the first save, which writes the file.
    EXPECT_EQ("已创建", active.at("statusText"));
    EXPECT_EQ(false, active.at("readOnly"));
    EXPECT_EQ("repository", second.at("openMode"));
    // The file is written at once, named by date, count and name; the recent list leads with it.
    fs::path const database{active.at("databasePath").get<std::string>()};
    EXPECT_TRUE(fs::is_regular_file(database));
    // The first eight bytes are the date, which differs from day to day, so only the rest is
    // compared: count 0, then the display name.
    EXPECT_EQ(std::string("-0条-a-b-2.mvlb"), database.filename().string().substr(8));
    ASSERT_EQ(2u, second.at("recentRepositories").size());
    EXPECT_EQ(active.at("databasePath"), second.at("recentRepositories")[0].at("databasePath"));
    // The answer carries the recent list twice, at the top level and inside the settings, and the
    // two must agree.
    EXPECT_EQ(second.at("recentRepositories"), second.at("settings").at("recentRepositories"));
    // The log runs newest first, so index 0 is the entry of the command just sent.
    EXPECT_EQ("新建视频库", second.at("runtimeLogs")[0].at("title"));
    // The sentence is also saved, not only answered.
    EXPECT_EQ("已创建视频库：a-b-2", read_state().status_text);

    // Three spaces are no refusal here, unlike a blank parent folder: the name falls back to a
    // default.
    auto const blank = call("create_video_library", {{"parentDir", (work / "p").string()}, {"name", "   "}});
    EXPECT_EQ("已创建视频库：Movuna视频库", blank.at("statusText"));
    EXPECT_TRUE(fs::is_directory(work / "p" / "Movuna视频库" / "附件"));
}

TEST_F(LibraryCommandsTest, CreateInFolderRefusesAFolderThatHoldsALibraryFile)
{
    // This command works in the chosen folder itself and does not create it, whereas
    // `create_video_library` makes a missing parent.
    EXPECT_EQ("请选择一个现有文件夹来创建视频库",
              refusal("create_video_library_in_folder", {{"folderPath", (work / "missing").string()}}));
    fs::create_directories(work / "old");
    // The other extension, `.movunadb`, counts as a library file just as `.mvlb` does.
    test_support::write_file(work / "old" / "x.movunadb", "{}");
    EXPECT_EQ("该文件夹中已经存在 Movuna 文件，请直接选择并打开。",
              refusal("create_video_library_in_folder", {{"folderPath", (work / "old").string()}}));
    // The refusal has to come before the first write: neither the library's subfolders nor the
    // saved state may appear.
    EXPECT_FALSE(fs::exists(work / "old" / "附件"));
    EXPECT_FALSE(fs::exists(data / "state.json"));

    fs::create_directories(work / "我的库");
    // Blanks around the path are trimmed, and the library takes its name from the folder, as no
    // name is passed.
    auto const made =
        call("create_video_library_in_folder", {{"folderPath", " " + (work / "我的库").string() + " "}});
    EXPECT_EQ("已在当前文件夹新建并打开视频库：我的库", made.at("statusText"));
    EXPECT_EQ("新建并打开视频库", made.at("runtimeLogs")[0].at("title"));
    EXPECT_TRUE(fs::is_directory(work / "我的库" / "封面图"));
}

TEST_F(LibraryCommandsTest, CreateMovunaFileInActiveLibrary)
{
    // The sentence joins the action that failed and the reason; the save command uses the same
    // reason after its own action.
    EXPECT_EQ("新建 Movuna 文件不可用：请先创建或打开一个视频库。",
              refusal("create_movuna_file_in_active_library", {{"fileName", "x"}}));
    (void)call("create_video_library", {{"parentDir", work.path().string()}, {"name", "库"}});
    struct Row
    {
        std::string typed;
        std::string file;
    };
    // The rows run in one library, so their order counts. `库:1` has its colon replaced and gains
    // the extension. `a.MVLB` already has one, recognised whatever its case and kept as typed. The
    // same name a third time finds the file taken, and the number goes before the extension:
    // `a-2.MVLB`.
    for (Row const& row : {Row{"库:1", "库-1.mvlb"}, Row{"a.MVLB", "a.MVLB"}, Row{"a.MVLB", "a-2.MVLB"}})
    {
        SCOPED_TRACE(row.typed);
        auto const made = call("create_movuna_file_in_active_library", {{"fileName", row.typed}});
        EXPECT_EQ("已在视频库“库”中新建并打开：" + row.file, made.at("statusText"));
        EXPECT_EQ((work / "库" / row.file).string(), made.at("activeLibrary").at("databasePath"));
        EXPECT_EQ("空白 Movuna 文件", made.at("activeLibrary").at("statusText"));
        // A typed name is marked as manual and switches automatic naming off, the naming that
        // builds file names from date, count and library name.
        EXPECT_EQ(true, made.at("settings").at("activeMovunaFileManualName"));
        EXPECT_EQ(false, made.at("settings").at("activeMovunaFileAutoNameEnabled"));
        EXPECT_TRUE(fs::is_regular_file(work / "库" / row.file));
    }
    // A file name has no default to fall back on, so one made of blanks and a tab is refused.
    EXPECT_EQ("Movuna 文件名不能为空",
              refusal("create_movuna_file_in_active_library", {{"fileName", "  \t "}}));
}

// Two names can meet in one command: the one typed for the new file and the one the old file gets
// when it is saved on leaving. The test makes them equal and expects two separate files.
TEST_F(LibraryCommandsTest, NewMovunaFileNeverTakesTheNameTheLeftLibraryIsRenamedTo)
{
    auto const made = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "库"}});
    fs::path const old_file{made.at("activeLibrary").at("databasePath").get<std::string>()};
    // The date is cut from the existing file name, so the names built below use the same date
    // format as the command.
    std::string const date = old_file.filename().string().substr(0, 8);
    // A record the library file does not count yet: saving the library being left renames it to the
    // "1条" name, which is the name typed for the new file.
    auto state = read_state();
    state::VideoItem record;
    record.id = uuid::new_v4();
    record.file_name = "留下的记录.mp4";
    state.videos.push_back(record);
    write_state(state);

    // The extension is left out and added by the command, so the wanted name is exactly the file
    // the old library is about to be renamed to.
    auto const created = call("create_movuna_file_in_active_library", {{"fileName", date + "-1条-库"}});
    fs::path const new_file{created.at("activeLibrary").at("databasePath").get<std::string>()};
    fs::path const renamed = work / "库" / (date + "-1条-库.mvlb");
    // The old library keeps the name; the new file has to move aside.
    EXPECT_NE(renamed, new_file);
    // Loading both files shows that neither replaced the other: the renamed one holds the record
    // and the new one is empty.
    auto const kept = repository::compatibility::load_existing_library_database(renamed, {});
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_EQ(1u, kept->videos.size());
    EXPECT_EQ("留下的记录.mp4", kept->videos[0].file_name);
    auto const fresh = repository::compatibility::load_existing_library_database(new_file, {});
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_TRUE(fresh->videos.empty());
}

TEST_F(LibraryCommandsTest, NulByteInATypedNameBecomesAHyphen)
{
    // The system reads a name only up to a NUL byte, so "a\0b" would test and create "a".
    fs::create_directories(work / "p" / "a");
    // The length is passed because a `std::string` built from the bare literal would itself end at
    // the NUL. The folder `a` made above is what a shortened name would run into.
    auto const made = call("create_video_library",
                           {{"parentDir", (work / "p").string()}, {"name", std::string("a\0b", 3)}});
    EXPECT_EQ("已创建视频库：a-b", made.at("statusText"));
    EXPECT_TRUE(fs::is_directory(work / "p" / "a-b" / "视频下载与文稿"));

    // The seven characters take three bytes each in UTF-8, so 21 bytes plus the NUL and the `x`
    // give 23. Cut at the NUL, the name would be that of the library's own subfolder.
    auto const file =
        call("create_movuna_file_in_active_library", {{"fileName", std::string("视频下载与文稿\0x", 23)}});
    EXPECT_EQ("已在视频库“a-b”中新建并打开：视频下载与文稿-x.mvlb", file.at("statusText"));
    EXPECT_TRUE(fs::is_regular_file(work / "p" / "a-b" / "视频下载与文稿-x.mvlb"));
}

TEST_F(LibraryCommandsTest, RemoveRecentRepositoryTrimsThePath)
{
    auto const made = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "r"}});
    std::string const path = made.at("activeLibrary").at("databasePath");
    // The path is trimmed first, so blanks alone count as empty and are refused.
    EXPECT_EQ("最近视频库路径不能为空", refusal("remove_recent_repository", {{"databasePath", "  "}}));
    // Trimming also makes this padded path match the stored entry. The entry belongs to the
    // library that is still open; being open does not protect it.
    auto const removed = call("remove_recent_repository", {{"databasePath", "  " + path + " "}});
    EXPECT_EQ("已从最近视频库列表移除无效项目", removed.at("statusText"));
    EXPECT_EQ(Json::array(), removed.at("recentRepositories"));
    EXPECT_EQ(Json::array(), removed.at("settings").at("recentRepositories"));
    // Removing a path that is not in the list is no error and gives the same sentence, so a
    // repeated request does no harm.
    auto const again = call("remove_recent_repository", {{"databasePath", "/nowhere.mvlb"}});
    EXPECT_EQ("已从最近视频库列表移除无效项目", again.at("statusText"));
}

TEST_F(LibraryCommandsTest, SaveVideoLibraryNeedsAnEditableLibrary)
{
    EXPECT_EQ("保存当前 Movuna 文件不可用：请先创建或打开一个视频库。",
              refusal("save_video_library", Json::object()));
    (void)call("create_video_library", {{"parentDir", work.path().string()}, {"name", "s"}});
    // A library with nothing new in it can still be saved.
    EXPECT_EQ("当前视频库已保存", call("save_video_library", Json::object()).at("statusText"));
}

// The choice of a path is judged by what it names: a folder has to hold exactly one library file,
// and a file has to carry one of the two extensions.
TEST_F(LibraryCommandsTest, OpenRefusesPathsThatAreNoLibrary)
{
    fs::create_directories(work / "empty");
    fs::create_directories(work / "two");
    test_support::write_file(work / "two" / "a.mvlb", "{}");
    test_support::write_file(work / "two" / "b.movunadb", "{}");
    test_support::write_file(work / "note.txt", "x");
    struct Row
    {
        fs::path path;
        std::string text;
    };
    // Both extensions count together, so `a.mvlb` and `b.movunadb` already make the folder
    // ambiguous. A missing path gets the same sentence as a file of the wrong kind.
    for (Row const& row : {Row{work / "empty", "该文件夹里还没有 Movuna 文件，请先确认是否新建。"},
                           Row{work / "two", "该视频库里有多个 Movuna 文件，请选择要打开的 .mvlb 文件。"},
                           Row{work / "note.txt", "请选择视频库文件夹，或 .mvlb / .movunadb 文件"},
                           Row{work / "missing", "请选择视频库文件夹，或 .mvlb / .movunadb 文件"}})
    {
        SCOPED_TRACE(row.path.string());
        EXPECT_EQ(row.text, refusal("open_video_library", {{"path", row.path.string()}}));
    }
}

// Opening a library takes its preferences but never the installation's own settings.
TEST_F(LibraryCommandsTest, OpeningKeepsTheInstallationSettings)
{
    // The order sets the scene: the first patch is saved with `other`, then creating `mine` leaves
    // that library, and the second patch gives the installation different values. Reopening
    // `other` therefore brings the two sets into conflict.
    auto const other = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "other"}});
    (void)call("update_settings_patch",
               {{"patch",
                 {{"tesseractCliPath", "/lib/tesseract"},
                  {"weChatSphParserEndpoint", "https://lib.example/parse"},
                  {"downloadDir", "/lib/downloads"},
                  {"repeatLinkPromptEnabled", false}}}});
    (void)call("create_video_library", {{"parentDir", work.path().string()}, {"name", "mine"}});
    (void)call("update_settings_patch",
               {{"patch",
                 {{"tesseractCliPath", "/usr/bin/tesseract"},
                  {"weChatSphParserEndpoint", "https://local.example/parse"},
                  {"downloadDir", "/home/me/downloads"},
                  {"repeatLinkPromptEnabled", true}}}});

    // The root folder is passed instead of the file; it holds one library file, which is enough to
    // open it.
    auto const opened = call("open_video_library", {{"path", other.at("activeLibrary").at("rootPath")}});
    Json const settings = opened.at("settings");
    // The tool path, the endpoint and the download folder keep the second patch's values although
    // the library file was saved with others.
    EXPECT_EQ("/usr/bin/tesseract", settings.at("tesseractCliPath"));
    EXPECT_EQ("https://local.example/parse", settings.at("weChatSphParserEndpoint"));
    EXPECT_EQ("/home/me/downloads", settings.at("downloadDir"));
    // This one is a preference that travels with the library: `false` was set while `other` was
    // open and replaces the current `true`.
    EXPECT_EQ(false, settings.at("repeatLinkPromptEnabled"));
    EXPECT_EQ("已打开视频库：other", opened.at("statusText"));
    EXPECT_EQ("已打开", opened.at("activeLibrary").at("statusText"));
    // Opening moves the library to the front of the recent list, ahead of the newer `mine`.
    EXPECT_EQ(other.at("activeLibrary").at("databasePath"),
              opened.at("recentRepositories")[0].at("databasePath"));
}

TEST(InstallationSettingKeys, ManagedPrefixAndExactNames)
{
    using commands::library::is_installation_setting_key;
    EXPECT_TRUE(is_installation_setting_key("managedVolcEndpoint"));
    // The prefix alone decides, so a managed key that nobody has listed by name is covered as
    // well.
    EXPECT_TRUE(is_installation_setting_key("managedAnythingNew"));
    // `manageVolc` lacks the final `d` of the prefix `managed`, and no exact name matches it.
    EXPECT_FALSE(is_installation_setting_key("manageVolc"));
    // Keys without the prefix are compared whole; one extra letter at the end is enough to miss.
    EXPECT_FALSE(is_installation_setting_key("userDataRootPathX"));
    EXPECT_TRUE(is_installation_setting_key("tesseractCliPath"));
    // A library preference, which is therefore taken from the opened library.
    EXPECT_FALSE(is_installation_setting_key("typeOptions"));
}

// When the main file cannot be parsed, the copy beside it is shown, while saving is blocked so
// that the damaged original stays available.
TEST_F(LibraryCommandsTest, DamagedFileOpensReadOnlyFromItsLastGoodCopy)
{
    auto const made = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "dmg"}});
    (void)call("save_video_library", Json::object());
    fs::path const database{made.at("activeLibrary").at("databasePath").get<std::string>()};
    fs::path const last_good = repository::fs_utils::last_good_sidecar_path(database);
    // The whole test rests on this copy, so it stops here if the save above did not leave one.
    ASSERT_TRUE(fs::exists(last_good));
    (void)call("create_video_library", {{"parentDir", work.path().string()}, {"name", "next"}});
    // Damaged only after another library was opened, because leaving a library saves it and would
    // write over the damage. The count is still 0, so the file name has not changed and `database`
    // is still its path.
    test_support::write_file(database, "{ damaged");

    auto const opened = call("open_video_library", {{"path", database.string()}});
    EXPECT_EQ("recoveredLastGoodReadOnly", opened.at("openMode"));
    EXPECT_EQ(true, opened.at("activeLibrary").at("readOnly"));
    EXPECT_EQ("last-good 只读恢复", opened.at("activeLibrary").at("statusText"));
    EXPECT_EQ("主 .mvlb 文件已损坏；已从 last-good 备份只读恢复：" + last_good.string() +
                  "。原文件未覆盖，请核对后另存。",
              opened.at("statusText"));
    // The recent list names the main file, not the copy it was read from.
    EXPECT_EQ(database.string(), opened.at("recentRepositories")[0].at("databasePath"));
    // The damaged bytes must be the same after opening as before.
    EXPECT_EQ("{ damaged", test_support::read_file(database));
    EXPECT_EQ("保存当前 Movuna 文件不可用：当前是独立 Movuna 文件只读查看模式，请先转为视频库后再继续。",
              refusal("save_video_library", Json::object()));
}

// A library file as another installation or an older version wrote it: one downloaded record with
// its task; `cover` and `first_frame` are the embedded images (Base64 text as stored).
struct PackageFile
{
    // Starts from the default package; tests change purpose, version or extra fields on it
    // directly before writing.
    state::MacDatabasePackage package = state::MacDatabasePackage::defaults();
    // Kept beside the package, not inside it, so that a test can go on editing the record and the
    // task until `write` copies them in.
    state::VideoItem video;
    state::DownloadTaskSnapshot task;

    // Each instance gets fresh ids. The stored paths are relative to the library folder, so the
    // same record fits any root.
    PackageFile()
    {
        video.id = uuid::new_v4();
        video.file_name = "clip.mp4";
        video.title = "片段";
        video.downloaded_video_path = "视频下载与文稿/clip.mp4";
        task.id = uuid::new_v4();
        task.link = "https://example.com/v/1";
        task.state_raw = "completed";
        task.downloaded_video_path = "视频下载与文稿/clip.mp4";
        // Ties the task to its record by id. It matters for covers, which are stored by task id
        // but end up on the record.
        task.custom_field_values.emplace("__taskVideoId", uuid::to_string(video.id));
    }

    // The texts are stored exactly as given, so a caller can also pass something that is not
    // Base64. An empty optional adds no entry at all.
    void embed(std::optional<std::string> cover, std::optional<std::string> first_frame)
    {
        if (cover)
        {
            package.cover_assets_by_task_id.emplace(
                uuid::to_string(task.id), state::DatabaseCoverAsset{"png", "image/png", *cover, {}});
        }
        if (first_frame)
        {
            package.first_frame_assets_by_video_id.emplace(
                uuid::to_string(video.id), state::DatabaseCoverAsset{"jpg", "image/jpeg", *first_frame, {}});
        }
    }

    // Both lists are replaced by the single record and task as they are now, so edits have to come
    // before this call.
    void write(fs::path const& file)
    {
        package.state.videos = {video};
        package.state.download_task_history = {task};
        test_support::write_file(file, ::json::to_text(package));
    }
};

// Every entry below `folder`, relative to it.
std::set<std::string> entries(fs::path const& folder)
{
    // The order of directory iteration is unspecified; a set makes two listings comparable.
    // Folders are listed along with files, so even a new empty folder shows up as a difference.
    std::set<std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
    {
        out.insert(fs::relative(entry.path(), folder).string());
    }
    return out;
}

// A portable file becomes a working library at once: its images are files in the library's folders,
// a damaged image is reported in the log, and nothing is written outside the folder.
TEST_F(LibraryCommandsTest, PortableFileOpensAsAWritableLibraryWithItsImages)
{
    fs::path const root = work / "便携";
    fs::path const file = root / "便携.mvlb";
    PackageFile portable;
    portable.package.package_purpose = "portableExport";
    portable.package.database_name = "便携";
    // Both paths are useless here: the cover points into another machine's folder and the task's
    // path climbs out of the library.
    portable.video.post_cover_path = "/elsewhere/cover.png";
    portable.task.downloaded_video_path = "../../逃出/clip.mp4";
    // The cover is valid Base64 and the first frame is not, so one open shows both a restored
    // image and a reported failure.
    portable.embed(base64::encode("PNG-bytes"), "!!!!");
    portable.write(file);

    auto const opened = call("open_video_library", {{"path", root.string()}});

    EXPECT_EQ("已导入便携 Movuna 文件并转换为轻量工作库：便携", opened.at("statusText"));
    EXPECT_EQ("repository", opened.at("openMode"));
    EXPECT_EQ(false, opened.at("activeLibrary").at("readOnly"));
    EXPECT_EQ("已打开", opened.at("activeLibrary").at("statusText"));
    EXPECT_EQ(file.string(), opened.at("recentRepositories")[0].at("databasePath"));
    // The image takes its name from the video's stem and its extension from the stored asset:
    // `clip.mp4` with `png` gives `clip.png`.
    EXPECT_EQ("PNG-bytes", test_support::read_file(root / "封面图" / "clip.png"));
    ASSERT_EQ(1U, opened.at("videos").size());
    Json const& record = opened.at("videos")[0];
    // The record keeps the place in two forms: relative, which survives moving the library, and
    // absolute, which replaces the foreign path it came with.
    EXPECT_EQ("封面图/clip.png", record.at("customFieldValues").at("__repositoryRelativeCoverPath"));
    EXPECT_EQ((root / "封面图" / "clip.png").string(), record.at("postCoverPath"));
    // A frame that could not be decoded leaves the path null instead of naming a file that does
    // not exist.
    EXPECT_TRUE(record.at("videoFirstFramePath").is_null()) << record.at("videoFirstFramePath");

    // At least two entries are needed, since the warning is read at index 1; a newer entry stands
    // before it.
    ASSERT_LE(2U, opened.at("runtimeLogs").size());
    Json const& warning = opened.at("runtimeLogs")[1];
    EXPECT_EQ("内嵌封面恢复", warning.at("title"));
    EXPECT_EQ("warning", warning.at("level"));
    // The counts cover both kinds of image together: the cover is the one written, the first frame
    // the one that failed.
    EXPECT_EQ("内嵌封面恢复完成：写入 1 个，复用 0 个，失败 1 个", warning.at("message"));
    // The detail names the record and the kind of image. Symbol 33 is the character code of the
    // first `!`, at offset 0 of the stored text.
    EXPECT_EQ("视频 " + uuid::to_string(portable.video.id) +
                  "：首帧 base64 损坏（Invalid symbol 33, offset 0.）",
              warning.at("detail"));

    // Rewritten at once as a working file, without the images inside it.
    auto const written = Json::parse(test_support::read_file(file));
    EXPECT_EQ("workingLibrary", written.at("packagePurpose"));
    // Both maps are still present but empty, because the images now live as files in the library's
    // folders.
    EXPECT_EQ(Json::object(), written.at("coverAssetsByTaskID"));
    EXPECT_EQ(Json::object(), written.at("firstFrameAssetsByVideoID"));
    // `work` may hold the library folder and nothing else; the list is gathered from the disk on
    // the spot.
    EXPECT_EQ((std::set<std::string>{"便携"}),
              [&]
              {
                  std::set<std::string> top;
                  for (auto const& entry : fs::directory_iterator(work.path()))
                  {
                      top.insert(entry.path().filename().string());
                  }
                  return top;
              }());
    // The folder for first frames is made all the same, but no file for the damaged image is left
    // in it.
    EXPECT_TRUE(entries(root).contains("视频首帧"));
    EXPECT_FALSE(entries(root).contains("视频首帧/clip-首帧.jpg"));
}

// An older file marked as a read-only v2.1 view: shown, never changed, its images kept in the
// installation's cache, the library folder and the recent list left alone.
TEST_F(LibraryCommandsTest, V21CandidateFileOpensReadOnlyAndLeavesItsFolderAlone)
{
    // An ordinary library is opened first, so there is a recent list that the read-only view could
    // disturb.
    auto const current =
        call("create_video_library", {{"parentDir", work.path().string()}, {"name", "当前"}});
    fs::path const root = work / "旧版";
    fs::path const file = root / "旧版.mvlb";
    PackageFile older;
    // The file is marked by its format version together with the extra field; the test sets both.
    older.package.format_version = 2;
    older.package.extra_fields.emplace("__v21CandidateReadOnly", true);
    older.embed(base64::encode("PNG-bytes"), base64::encode("JPG-bytes"));
    older.write(file);
    // Taken before the open, to compare the file byte for byte afterwards.
    auto const bytes = test_support::read_file(file);

    auto const opened = call("open_video_library", {{"path", file.string()}});

    EXPECT_EQ("已只读打开 .mvlb v2.1 candidate；源文件不会被改写", opened.at("statusText"));
    EXPECT_EQ("standaloneReadOnlyDatabase", opened.at("openMode"));
    EXPECT_EQ(true, opened.at("activeLibrary").at("readOnly"));
    EXPECT_EQ("已打开", opened.at("activeLibrary").at("statusText"));
    // In this mode the answer describes the viewed file in fields of its own, as it is not entered
    // as a recent library.
    EXPECT_EQ(file.string(), opened.at("standaloneDatabasePath"));
    EXPECT_EQ("旧版.mvlb", opened.at("standaloneDatabaseName"));
    EXPECT_EQ(".mvlb v2.1 candidate 只读视图，共 1 条记录；已保留完整原始 JSON，禁止原位保存、另存或转换。",
              opened.at("standaloneDatabaseSummaryText"));
    EXPECT_EQ(current.at("recentRepositories"), opened.at("recentRepositories"));

    // The cache folder is worked out from the user-data root and the path of the viewed file, so
    // the test can find it the same way.
    fs::path const cache = repository::paths::standalone_database_cache_root(data.path(), file);
    // Inside the cache, the folders and file names are the same as in a working library.
    EXPECT_EQ("PNG-bytes", test_support::read_file(cache / "封面图" / "clip.png"));
    EXPECT_EQ("JPG-bytes", test_support::read_file(cache / "视频首帧" / "clip-首帧.jpg"));
    ASSERT_EQ(1U, opened.at("videos").size());
    // The record points to the cached image, so the view can show it without a file beside the
    // source.
    EXPECT_EQ((cache / "视频首帧" / "clip-首帧.jpg").string(),
              opened.at("videos")[0].at("videoFirstFramePath"));
    // Not even an empty subfolder may appear next to the viewed file.
    EXPECT_EQ((std::set<std::string>{"旧版.mvlb"}), entries(root));
    EXPECT_EQ(bytes, test_support::read_file(file));
    EXPECT_EQ("保存当前 Movuna 文件不可用：当前是独立 Movuna 文件只读查看模式，请先转为视频库后再继续。",
              refusal("save_video_library", Json::object()));
}

// Records of the older two-text layout are moved to the current one on open, and the message says how
// many.
TEST_F(LibraryCommandsTest, OpeningAnOlderLayoutSaysHowManyRecordsWereMigrated)
{
    // The library is made and left again by the next call, because its file is about to be
    // replaced and leaving it later would save over the replacement.
    auto const made = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "迁移"}});
    (void)call("create_video_library", {{"parentDir", work.path().string()}, {"name", "next"}});
    fs::path const root{made.at("activeLibrary").at("rootPath").get<std::string>()};
    fs::path const file{made.at("activeLibrary").at("databasePath").get<std::string>()};
    // The video has to be at the place the record names; the transcript file is then named after
    // it.
    test_support::write_file(root / "视频下载与文稿" / "clip.mp4", "video");
    PackageFile older;
    older.package.package_purpose = "workingLibrary";
    // The older layout keeps the plain text here and the formatted one as HTML in a custom field,
    // with a schema mark that tells the opening code to migrate.
    older.video.transcript_text = "你好 世界";
    older.video.custom_field_values.emplace("__transcriptStorageSchema", "dualPlainTextV1");
    older.video.custom_field_values.emplace("__transcriptRichHTML", "<p><strong>你好</strong> 世界</p>");
    older.write(file);

    auto const opened = call("open_video_library", {{"path", file.string()}});

    EXPECT_EQ("已打开视频库：迁移；已安全迁移 1 条双文稿记录", opened.at("statusText"));
    // The file is made from the HTML, not from the plain text: `<strong>` has become a pair of
    // asterisks, which the plain text does not have.
    EXPECT_EQ("**你好** 世界", test_support::read_file(root / "视频下载与文稿" / "clip.txt"));
    ASSERT_EQ(1U, opened.at("videos").size());
    // The new mark on the record is what tells a migrated record from an older one.
    EXPECT_EQ("markdownTripleV2",
              opened.at("videos")[0].at("customFieldValues").at("__transcriptStorageSchema"));

    // Migrated once: opening again says nothing about it. (Leaving the library renamed its file by
    // the new record count, so the folder is opened.)
    (void)call("create_video_library", {{"parentDir", work.path().string()}, {"name", "again"}});
    EXPECT_EQ("已打开视频库：迁移", call("open_video_library", {{"path", root.string()}}).at("statusText"));
}

// A last-good copy is only looked at: older transcripts are converted in memory for reading, and
// neither transcript files nor its embedded images are written.
TEST_F(LibraryCommandsTest, LastGoodViewShowsOlderTranscriptsWithoutWriting)
{
    auto const made = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "只读"}});
    (void)call("create_video_library", {{"parentDir", work.path().string()}, {"name", "next"}});
    fs::path const root{made.at("activeLibrary").at("rootPath").get<std::string>()};
    fs::path const file{made.at("activeLibrary").at("databasePath").get<std::string>()};
    test_support::write_file(root / "视频下载与文稿" / "clip.mp4", "video");
    PackageFile copy;
    // Opened as a main file, a portable package has its images written out, as the portable test
    // shows. Here that must not happen.
    copy.package.package_purpose = "portableExport";
    // A single blank is as good as no text, so the transcript shown has to come from the HTML.
    copy.video.transcript_text = " ";
    copy.video.custom_field_values.emplace("__transcriptRichHTML", "<p>只读<em>文稿</em></p>");
    copy.embed(base64::encode("PNG-bytes"), std::nullopt);
    // The copy is put where the command looks for it, and the main file is then damaged to force
    // its use.
    copy.write(repository::fs_utils::last_good_sidecar_path(file));
    test_support::write_file(file, "{ damaged");
    // Listed after the test's own writes, so any difference later comes from the open.
    auto const before = entries(root);

    auto const opened = call("open_video_library", {{"path", file.string()}});

    EXPECT_EQ("recoveredLastGoodReadOnly", opened.at("openMode"));
    ASSERT_EQ(1U, opened.at("videos").size());
    // `<em>` turns into single asterisks, in memory only.
    EXPECT_EQ("只读*文稿*", opened.at("videos")[0].at("transcriptText"));
    EXPECT_EQ(before, entries(root));
    EXPECT_EQ("{ damaged", test_support::read_file(file));
}

// Covers an older version kept inside state.json become files of the open library at load.
TEST_F(LibraryCommandsTest, LoadingAStateWithEmbeddedCoversWritesThemIntoTheLibrary)
{
    // The library stays open for the whole test, because loading writes the covers into the folder
    // of the open library.
    auto const made = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "旧状态"}});
    fs::path const root{made.at("activeLibrary").at("rootPath").get<std::string>()};
    PackageFile old;
    auto state = read_state();
    // Only the record and task are borrowed from the helper; its package is never written. The
    // cover needs both, being stored under the task's id and shown on the record.
    state.videos = {old.video};
    state.download_task_history = {old.task};
    // The current writer always stores the map empty, so the older file is written by hand.
    auto text = Json::parse(state::app_state_file_text(state));
    // The Base64 text stands for the three bytes `PNG`, which the cover file must contain
    // afterwards.
    text["libraryCoverAssetsByTaskId"] = {
        {uuid::to_string(old.task.id),
         {{"fileExtension", "png"}, {"mimeType", "image/png"}, {"base64Data", "UE5H"}}}};
    // The same write and rename as in `write_state`, which cannot be used because it takes an
    // `AppState` and not edited JSON.
    test_support::write_file(data / "state.json.tmp", text.dump());
    fs::rename(data / "state.json.tmp", data / "state.json");

    auto const loaded = call("load_app_state", Json::object());

    fs::path const cover = root / "封面图" / "clip.png";
    EXPECT_EQ("PNG", test_support::read_file(cover));
    ASSERT_EQ(1U, loaded.at("videos").size());
    EXPECT_EQ("封面图/clip.png",
              loaded.at("videos")[0].at("customFieldValues").at("__repositoryRelativeCoverPath"));
    // The map is empty once the covers are files, so the next load has nothing left to write.
    EXPECT_EQ(Json::object(), loaded.at("libraryCoverAssetsByTaskId"));
}

// With a read-only view open, such covers go to the viewed file's cache folder, as its own images
// did, and never into the folder of the viewed file.
TEST_F(LibraryCommandsTest, LoadingAReadOnlyViewWritesEmbeddedCoversIntoItsCache)
{
    fs::path const root = work / "旧版";
    fs::path const file = root / "旧版.mvlb";
    PackageFile older;
    older.package.format_version = 2;
    older.package.extra_fields.emplace("__v21CandidateReadOnly", true);
    // No images are embedded this time, so a cover found later can only have come from
    // `state.json`.
    older.write(file);
    (void)call("open_video_library", {{"path", file.string()}});
    auto text = Json::parse(state::app_state_file_text(read_state()));
    // The type is left blank here and the extension alone names the file, which still becomes
    // `clip.png`.
    text["libraryCoverAssetsByTaskId"] = {
        {uuid::to_string(older.task.id),
         {{"fileExtension", "png"}, {"mimeType", ""}, {"base64Data", "UE5H"}}}};
    test_support::write_file(data / "state.json.tmp", text.dump());
    fs::rename(data / "state.json.tmp", data / "state.json");

    (void)call("load_app_state", Json::object());

    fs::path const cache = repository::paths::standalone_database_cache_root(data.path(), file);
    EXPECT_EQ("PNG", test_support::read_file(cache / "封面图" / "clip.png"));
    // The viewed file is still alone in its folder.
    EXPECT_EQ((std::set<std::string>{"旧版.mvlb"}), entries(root));
}

// Leaving a library stores its running work paused or failed in its own file, with the reason.
TEST_F(LibraryCommandsTest, SwitchingPausesDownloadsOfTheLibraryLeft)
{
    auto const first = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "first"}});
    state::AppState state = read_state();
    // Builds a task in the given state. An empty kind or mode leaves the field out altogether,
    // which is how a plain download looks. The progress of 0.5 makes it visible which tasks are
    // set back.
    auto task_in = [](std::string_view state_raw, std::string_view kind, std::string_view mode)
    {
        auto task = state::new_download_task();
        task.state_raw = std::string(state_raw);
        task.progress = 0.5;
        if (!kind.empty())
        {
            task.custom_field_values["__taskKind"] = std::string(kind);
        }
        if (!mode.empty())
        {
            task.custom_field_values["__sourceMode"] = std::string(mode);
        }
        return task;
    };
    // Each task stands for one rule, and its position here matches its row in `expected`: a
    // running download, a waiting metadata task, a paused browser capture, a running thumbnail
    // task, a task the user paused and a finished one.
    state.download_task_history = {task_in("downloading", "", ""),
                                   task_in("queued", "metadata", ""),
                                   task_in("paused", "", "browserCapture"),
                                   task_in("downloading", "thumbnail", ""),
                                   task_in("paused", "", ""),
                                   task_in("completed", "", "")};
    // A message of the user's own pause, to see that the switch does not replace it.
    state.download_task_history[4].message = "用户暂停";
    write_state(state);

    auto const second =
        call("create_video_library", {{"parentDir", work.path().string()}, {"name", "second"}});
    // The new library starts with no tasks; those of the old one stay in its file.
    EXPECT_EQ(Json::array(), second.at("downloadTaskHistory"));

    // Saving the library left may rename its file to the new record count; the recent list follows it.
    fs::path file;
    for (auto const& entry : second.at("recentRepositories"))
    {
        // Matched by folder, since the root stays the same while the file name may change.
        if (entry.at("rootPath") == first.at("activeLibrary").at("rootPath"))
        {
            file = entry.at("databasePath").get<std::string>();
            break;
        }
    }
    // Without a match there is no file to load, so the test stops here.
    ASSERT_FALSE(file.empty());
    auto const left = repository::compatibility::load_existing_library_database(file);
    ASSERT_TRUE(left) << left.error().message;
    auto const& tasks = left.value().download_task_history;
    ASSERT_EQ(6u, tasks.size());
    struct Row
    {
        std::string state_raw;
        std::optional<std::string> message;
    };
    // Work that can go on later is paused and a metadata task fails, to be run again. The browser
    // capture fails although it was already paused, because its temporary credentials do not
    // survive the switch. The user's pause keeps its message and the finished task gets none.
    std::vector<Row> const expected{{"paused", "切换视频库时已暂停，可重新打开原库继续"},
                                    {"failed", "切换视频库时已停止，识别任务可重新执行"},
                                    {"failed", "切换视频库后浏览器临时凭据已失效，请重新播放页面并再次捕获"},
                                    {"paused", "切换视频库时已暂停，可重新打开原库继续"},
                                    {"paused", "用户暂停"},
                                    {"completed", std::nullopt}};
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].state_raw, tasks[i].state_raw);
        EXPECT_EQ(expected[i].message, tasks[i].message);
    }
    // The failed task starts over and goes back to 0, while the paused download keeps its 0.5 for
    // when it is resumed.
    EXPECT_EQ(std::optional<double>(0.0), tasks[1].progress);
    EXPECT_EQ(std::optional<double>(0.5), tasks[0].progress);
}

TEST_F(LibraryCommandsTest, SettingsPatchGuardsTheLibraryAndKeepsUnknownKeys)
{
    auto const made = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "set"}});
    std::string const path = made.at("activeLibrary").at("databasePath");
    // A settings page may still belong to the library that was open before. When the path it
    // expects is not the open one, the patch is refused, even if it is empty.
    EXPECT_EQ(
        "视频库已切换，已拒绝把旧视频库的设置写入当前视频库",
        refusal("update_settings_patch", {{"patch", Json::object()}, {"expectedDatabasePath", "/old.mvlb"}}));
    // The trailing slash shows that paths are compared in a normalised form and not as plain text.
    // In this JSON library a braced list of pairs that start with a string becomes an object,
    // while `{1, 2}` becomes an array.
    auto const saved = call("update_settings_patch",
                            {{"patch", {{"someFutureKey", {1, 2}}}}, {"expectedDatabasePath", path + "/"}});
    EXPECT_EQ("设置已保存", saved.at("statusText"));
    EXPECT_EQ(Json({1, 2}), saved.at("settings").at("someFutureKey"));
    // Loading again shows that the unknown key was saved and not merely echoed in the answer.
    auto const reloaded = call("load_app_state", Json::object());
    EXPECT_EQ(Json({1, 2}), reloaded.at("settings").at("someFutureKey"));
}

// Values are clamped before saving.
TEST_F(LibraryCommandsTest, SettingsPatchNormalisesAndResetsTheWatchedFolderMemory)
{
    (void)call("create_video_library", {{"parentDir", work.path().string()}, {"name", "w"}});
    // Zero parallel jobs is below the lowest allowed value and is raised to 1; the patch is not
    // refused.
    auto const clamped = call("update_settings_patch", {{"patch", {{"maxConcurrentJobs", 0}}}});
    EXPECT_EQ(1, clamped.at("settings").at("maxConcurrentJobs"));
    // A patch without keys is a valid request and reports the usual success.
    auto const empty = call("update_settings_patch", {{"patch", Json::object()}});
    EXPECT_EQ("设置已保存", empty.at("statusText"));
    auto const watched = call("update_settings_patch", {{"patch", {{"watchedFolderPaths", {"/W/a"}}}}});
    // The path comes back as typed, with its capital letter.
    EXPECT_EQ(Json({"/W/a"}), watched.at("settings").at("watchedFolderPaths"));
}

TEST_F(LibraryCommandsTest, LoadAppStateWritesTheRunningBuild)
{
    // The user-data root is fresh and no command has saved anything, so this load also covers a
    // first start without `state.json`.
    auto const loaded = call("load_app_state", Json::object());
    EXPECT_EQ(state::running_build_info().display_version, loaded.at("appVersion"));
    EXPECT_EQ("idle", loaded.at("updatePhase"));
}

} // namespace

namespace
{

using commands::library::prepare_library_transition;

// Only the state differs from a new task; each call gives a task with an id of its own, which the
// checks below use to tell them apart.
state::DownloadTaskSnapshot task_with(std::string_view state_raw)
{
    auto task = state::new_download_task();
    task.state_raw = std::string(state_raw);
    return task;
}

// Finished tasks are neither changed nor listed; the per-library registries are emptied even when
// nothing was running.
TEST(LibraryTransition, ListsOnlyRunningAndWaitingTasksAndCleansTheRegistries)
{
    test_support::FakeProcesses processes;
    state::TaskRegistries registries{processes};
    movuna_backend::MovunaBackend backend;
    test_support::FixedClock clock;
    state::AppState state;
    state.download_task_history = {task_with("completed"),
                                   task_with("failed"),
                                   task_with("cancelled"),
                                   task_with("paused"),
                                   task_with("queued")};
    // A copy, because the call below changes the tasks in place.
    auto const before = state.download_task_history;
    {
        // Each lock lives in a block of its own, so it is released before the function under test
        // works on the same backend.
        auto lock = backend.watched_folder_state->mutex.lock();
        backend.watched_folder_state->value["/w/a.mp4"] = file_stability::FileStabilityState{};
    }
    {
        auto lock = backend.scheduled_drain_at->mutex.lock();
        backend.scheduled_drain_at->value = 12.0;
    }
    // The waiting task is also entered as running, so there is something in the registry for the
    // clean-up to remove.
    ASSERT_TRUE(state::try_mark_task_running(registries, before[4].id));

    auto const ids = prepare_library_transition(state, backend, registries, clock);

    // Only the paused and the queued task are listed, in the order of the history. The extra
    // parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<uuid::Uuid>{before[3].id, before[4].id}), ids);
    for (std::size_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(before[i], state.download_task_history[i]); // a plain pause stays as it was
    }
    EXPECT_EQ("paused", state.download_task_history[4].state_raw);
    // A stop is requested for the paused task too, although its record does not change; finished
    // tasks get no such request.
    EXPECT_TRUE(state::download_stop_requested(registries, before[3].id));
    EXPECT_FALSE(state::download_stop_requested(registries, before[0].id));
    EXPECT_EQ(2u, state.runtime_logs.size()); // one task entry per listed task
    EXPECT_TRUE(backend.watched_folder_state->value.empty());
    EXPECT_EQ(std::nullopt, backend.scheduled_drain_at->value);
    EXPECT_TRUE(registries.running_tasks().empty());

    // The same backend and registries with a state that has no tasks: an empty list, not an error.
    state::AppState idle;
    EXPECT_TRUE(prepare_library_transition(idle, backend, registries, clock).empty());
}

TEST(LibrarySettingsMerge, KeepsTheInstallationsKeysAndTakesTheLibrarysPreferences)
{
    // The two sides differ in every field set here, so a value taken from the wrong side shows up.
    state::AppSettings current;
    current.managed_volc_endpoint = "https://current.example";
    current.tesseract_cli_path = "/usr/bin/tesseract";
    current.wechat_sph_parser_endpoint = "https://local.example/parse";
    current.download_dir = "/home/me/downloads";
    current.user_data_root_path = "/home/me/.movuna";
    current.repeat_link_prompt_enabled = true;
    current.extra_fields["managedFuture"] = "mine";
    state::AppSettings incoming;
    incoming.managed_volc_endpoint = "https://library.example";
    incoming.tesseract_cli_path = "/opt/tesseract";
    incoming.wechat_sph_parser_endpoint = "https://library.example/parse";
    incoming.download_dir = "/lib/downloads";
    incoming.user_data_root_path = "";
    incoming.repeat_link_prompt_enabled = false;
    // There is no struct member for this key, so it sits among the extra fields; the prefix rule
    // has to reach in there as well.
    incoming.extra_fields["managedFuture"] = "theirs";
    // An extra field that is no installation setting comes along with the library.
    incoming.extra_fields["libraryOnly"] = 1;

    auto const merged =
        commands::library::merge_library_settings_preserving_runtime_globals(current, incoming);
    ASSERT_TRUE(merged) << merged.error().message;
    // The expectation starts from the library's settings and takes back only the installation's
    // keys. Comparing the whole object also catches a field that changes without being listed
    // here.
    state::AppSettings expected = incoming;
    expected.managed_volc_endpoint = current.managed_volc_endpoint;
    expected.tesseract_cli_path = current.tesseract_cli_path;
    expected.wechat_sph_parser_endpoint = current.wechat_sph_parser_endpoint;
    expected.download_dir = current.download_dir;
    expected.user_data_root_path = current.user_data_root_path;
    expected.first_launch_at = current.first_launch_at;
    expected.extra_fields["managedFuture"] = "mine";
    EXPECT_EQ(expected, merged.value());
}

// Works the other way round from the merge above: the current settings are the base, and only a
// short list of fields that shape the view comes from the candidate.
TEST(LibrarySettingsMerge, V21CandidateTakesOnlyItsViewPreferences)
{
    state::AppSettings current;
    current.download_dir = "/home/me/downloads";
    state::AppSettings candidate;
    // Not one of the view fields, so the current folder has to stay.
    candidate.download_dir = "/lib/downloads";
    candidate.type_options = {"甲", "乙"};
    candidate.database_display_name = "候选";
    candidate.extra_fields["__v21CandidateCustomFieldDefinitions"] = Json::array({1});
    auto const merged = commands::library::merge_v21_candidate_library_preferences(current, candidate);
    // Starting from `current` means that anything the merge takes beyond the fields below fails
    // the comparison.
    state::AppSettings expected = current;
    expected.type_options = candidate.type_options;
    expected.database_display_name = "候选";
    expected.preview_field_order = candidate.preview_field_order;
    expected.completed_column_title_overrides = candidate.completed_column_title_overrides;
    // The definitions of the candidate's own fields are carried over under their original key.
    expected.extra_fields["__v21CandidateCustomFieldDefinitions"] = Json::array({1});
    EXPECT_EQ(expected, merged);
}

} // namespace

namespace
{

// Only a changed watched-folder setup makes the monitor forget what it observed.
TEST(SettingsPatch, OnlyAChangedWatchSetupClearsTheMonitorMemory)
{
    test_support::TempDir dir;
    // The return type is spelled out because both users need a `Result`, which a plain lambda
    // returning the path would not give. The store and the context share this root.
    auto root = [&]() -> Result<fs::path> { return dir.path(); };
    state_store::Services services;
    services.resolve_user_data_root = root;
    // The services are moved in, so the resolver has to be set before this line.
    state_store::StateStore store(std::move(services));
    test_support::FakeProcesses processes;
    state::TaskRegistries registries{processes};
    movuna_backend::MovunaBackend backend;
    // The context gets a clone, yet the checks below read `backend`: the clone shares the
    // watched-folder state instead of copying it.
    commands::library::Context context{backend.clone(), registries, store, root};
    struct Row
    {
        Json patch;
        bool cleared;
    };
    // Each row is judged against the settings the row before it left, so the order matters.
    // Repeating `/W/a` changes nothing and keeps the memory. `/w/a` differs only in case but
    // counts as another folder. The stability window and automatic transcription belong to the
    // watch setup too; the link prompt does not.
    std::vector<Row> const rows{{{{"watchedFolderPaths", {"/W/a"}}}, true},
                                {{{"watchedFolderPaths", {"/W/a"}}}, false},
                                {{{"watchedFolderPaths", {"/w/a"}}}, true},
                                {{{"stabilityWindowSeconds", 30}}, true},
                                {{{"autoTranscribeWatchedFolderVideos", false}}, true},
                                {{{"repeatLinkPromptEnabled", false}}, false}};
    for (Row const& row : rows)
    {
        SCOPED_TRACE(row.patch.dump());
        {
            // Filled again for each row, so an empty map can only be the work of this row's patch.
            auto lock = backend.watched_folder_state->mutex.lock();
            backend.watched_folder_state->value["/w/a/clip.mp4"] = file_stability::FileStabilityState{};
        }
        // With no expected path the check for a switched library does not apply, which is needed
        // here because no library is open.
        auto const saved =
            commands::settings::update_settings_patch(context, row.patch.get<Json::object_t>(), std::nullopt);
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ("设置已保存", saved.value().status_text);
        EXPECT_EQ(row.cleared, backend.watched_folder_state->value.empty());
    }
}

} // namespace

namespace
{

// The records' texts leave the library file on save and come back on open: two videos with one stem
// in different folders keep their own transcripts, OCR texts and creative documents.
TEST_F(LibraryCommandsTest, TextsAndDocumentsSurviveSaveAndReopen)
{
    auto const made = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "rt"}});
    fs::path const root{made.at("activeLibrary").at("rootPath").get<std::string>()};
    fs::path const database{made.at("activeLibrary").at("databasePath").get<std::string>()};
    auto const material = root / "视频下载与文稿";
    state::VideoList originals;
    // The same file name in two folders is the hard case: text files named by the stem alone would
    // overwrite each other.
    for (auto const* folder : {"甲", "乙"})
    {
        fs::create_directories(material / folder);
        test_support::write_file(material / folder / "clip.mp4", "video");
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.title = folder;
        video.file_name = "clip.mp4";
        video.downloaded_video_path = (material / folder / "clip.mp4").string();
        // The folder's name goes into each text, so a mix-up between the two records would be
        // noticed.
        video.transcript_text = std::string(folder) + "的逐字稿\n第二行";
        video.ocr_text = std::string(folder) + "的画面字幕";
        video.custom_field_values["__transcriptSource"] = "speech";
        video.custom_field_values["__creativeTranscriptMarkdown.1"] = std::string("# ") + folder + "的创作";
        // Unlike the fields above, this one lives in the extra fields, which have to make the same
        // trip.
        video.extra_fields["__aiTranscriptApplyBackup.1"] = std::string(folder) + "的备份";
        originals.push_back(video);
    }
    auto s = read_state();
    s.videos = originals;
    write_state(s);

    (void)call("save_video_library", Json::object());
    auto const file_text = test_support::read_file(database);
    // These endings are common to both records' texts, so one search covers the two of them. The
    // texts belong in files of their own.
    for (auto const* body : {"的逐字稿", "的画面字幕", "的创作", "的备份"})
    {
        EXPECT_EQ(std::string::npos, file_text.find(body)) << body << " stays out of the library file";
    }

    (void)call("create_video_library", {{"parentDir", work.path().string()}, {"name", "next"}});
    // The folder is opened, not `database`, because leaving the library may have renamed the file
    // to the new count.
    auto const opened = call("open_video_library", {{"path", root.string()}});
    EXPECT_EQ("已打开视频库：rt", opened.at("statusText"));
    auto const reopened = read_state();
    ASSERT_EQ(2u, reopened.videos.size());
    for (std::size_t i = 0; i < originals.size(); ++i)
    {
        // The records come back in their old order, which lets the loop pair them by index; the id
        // check stops it if they do not.
        auto const& before = originals[i];
        auto const& after = reopened.videos[i];
        SCOPED_TRACE(before.title.value_or(""));
        ASSERT_EQ(before.id, after.id);
        EXPECT_EQ(before.transcript_text, after.transcript_text);
        EXPECT_EQ(before.ocr_text, after.ocr_text);
        EXPECT_EQ(before.custom_field_values.at("__creativeTranscriptMarkdown.1"),
                  after.custom_field_values.at("__creativeTranscriptMarkdown.1"));
        EXPECT_EQ(before.extra_fields.at("__aiTranscriptApplyBackup.1"),
                  after.extra_fields.at("__aiTranscriptApplyBackup.1"));
        EXPECT_EQ(before.downloaded_video_path, after.downloaded_video_path);
        // On the way each record is marked as one whose material lies inside the library.
        EXPECT_EQ("repositoryAsset", after.custom_field_values.at("__repositoryMaterialMode"));
    }
    EXPECT_NE(reopened.videos[0].transcript_path, reopened.videos[1].transcript_path)
        << "one stem in two folders still gives two transcript files";
}

// Stored paths that climb out of the library never lead a save to write there: the texts land inside
// the material folder and the attachment entry is dropped.
// A crafted library file whose record names files that are no regular files (a FIFO, a link to
// /dev/zero, a socket, a folder) as its texts, sidecar and cover, beside a video whose sibling texts
// are such files too: opening and saving it read none of them, block on none and take no text from them.
TEST_F(LibraryCommandsTest, ACraftedLibraryFileNamingNonRegularFilesOpensAndSaves)
{
    auto const made = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "陷阱"}});
    (void)call("create_video_library", {{"parentDir", work.path().string()}, {"name", "next"}});
    fs::path const root{made.at("activeLibrary").at("rootPath").get<std::string>()};
    fs::path const file{made.at("activeLibrary").at("databasePath").get<std::string>()};
    fs::path const material = root / "视频下载与文稿";
    test_support::write_file(material / "clip.mp4", "video");
    // Opening a FIFO for reading waits until someone opens it for writing. Nobody does here, so
    // code that tried would hang the test.
    ASSERT_EQ(0, ::mkfifo((material / "clip.txt").c_str(), 0600));
    // Reading `/dev/zero` never reaches an end, so code that followed this link to load a text
    // would not finish.
    fs::create_symlink("/dev/zero", material / "clip.ocr.txt");
    ASSERT_EQ(0, ::mkfifo((material / "pipe.md").c_str(), 0600));
    fs::create_symlink("/dev/zero", material / "zero.srt");
    // A folder with an image's name: it exists, but it is no file that could be used as a cover.
    fs::create_directories(root / "封面图" / "folder.jpg");
    fs::path const socket_file = material / "s.json";
    int const sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `sun_path` has a small fixed size; `snprintf` cuts a longer path and still ends it with a
    // zero byte.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_file.c_str());
    // Binding creates the socket's entry in the folder. It stays there whether or not the
    // descriptor is open.
    ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr const*>(&address), sizeof address));
    PackageFile crafted;
    crafted.package.package_purpose = "workingLibrary";
    // The special files are named through the record's own fields and, below, through custom
    // fields, since the code looks for texts in both.
    crafted.video.transcript_path = (material / "pipe.md").string();
    crafted.video.ocr_transcript_path = (material / "clip.ocr.txt").string();
    crafted.video.post_cover_path = (root / "封面图" / "folder.jpg").string();
    crafted.video.custom_field_values.emplace("__transcriptTextPath", (material / "pipe.md").string());
    crafted.video.custom_field_values.emplace("__sensevoiceSrtPath", (material / "zero.srt").string());
    crafted.video.custom_field_values.emplace("__workingDocumentSidecarPath", socket_file.string());
    crafted.write(file);

    // That this call returns at all is the first result; a blocked or endless read would stop it
    // here.
    auto const opened = call("open_video_library", {{"path", file.string()}});
    ASSERT_EQ(1U, opened.at("videos").size());
    auto const& record = opened.at("videos")[0];
    // A missing field, a null and an empty string all mean that no text was taken.
    for (auto const* text : {"transcriptText", "ocrText"})
    {
        EXPECT_TRUE(!record.contains(text) || record.at(text).is_null() || record.at(text) == "") << text << ": " << record.at(text);
    }
    (void)call("save_video_library", Json::object());
    auto const saved = read_state();
    ASSERT_EQ(1U, saved.videos.size());
    EXPECT_FALSE(saved.videos[0].transcript_text && !saved.videos[0].transcript_text->empty());
    EXPECT_FALSE(saved.videos[0].ocr_text && !saved.videos[0].ocr_text->empty());
    // The special files are where they were, as they were.
    struct stat info
    {
    };
    // `lstat` looks at the entry itself and opens nothing, so the check cannot block on the FIFO.
    ASSERT_EQ(0, ::lstat((material / "clip.txt").c_str(), &info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_TRUE(fs::is_symlink(material / "clip.ocr.txt"));
    ::close(sock);
}

TEST_F(LibraryCommandsTest, PathsOutOfTheLibraryWriteNothingOutside)
{
    auto const made = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "safe"}});
    fs::path const root{made.at("activeLibrary").at("rootPath").get<std::string>()};
    // The record's video is real and inside the library; only the paths of its texts and
    // attachments lead out.
    test_support::write_file(root / "视频下载与文稿" / "clip.mp4", "video");
    state::VideoItem video;
    video.id = uuid::new_v4();
    video.file_name = "clip.mp4";
    video.downloaded_video_path = (root / "视频下载与文稿" / "clip.mp4").string();
    video.transcript_text = "逐字稿";
    // Traced from the root: into the material folder, back up to the root, up once more to its
    // parent, so the name stands for `x.txt` beside the library folder. The other crafted paths
    // climb the same way.
    video.transcript_path = "视频下载与文稿/../../x.txt";
    video.ocr_text = "画面字幕";
    video.ocr_transcript_path = "视频下载与文稿/../../x.ocr.txt";
    video.custom_field_values["__transcriptTextPath"] = "视频下载与文稿/../../x.txt";
    video.custom_field_values["__workingDocumentSidecarPath"] = "视频下载与文稿/../../x.json";
    video.custom_field_values["__creativeTranscriptMarkdown.1"] = "创作";
    // The list is stored as JSON text inside a string field, hence the escaped quotes.
    video.custom_field_values["__repositoryRelativeAttachmentPaths"] = "[\"视频下载与文稿/../../x.txt\"]";
    auto s = read_state();
    s.videos = {video};
    write_state(s);

    (void)call("save_video_library", Json::object());

    // The folder that the crafted paths lead to.
    auto const outside = root.parent_path();
    for (auto const* name : {"x.txt", "x.ocr.txt", "x.json"})
    {
        EXPECT_FALSE(fs::exists(outside / name)) << name;
    }
    auto const saved = read_state();
    ASSERT_EQ(1u, saved.videos.size());
    auto const& after = saved.videos[0];
    // Resolves `..` before comparing, so a path cannot pass by its spelling alone. The added slash
    // keeps a neighbour such as `safe-2` from matching the prefix `safe`. An empty optional gives
    // false before it is dereferenced, and the file must really exist.
    auto const inside = [&](std::optional<std::string> const& path)
    {
        return path && fs::weakly_canonical(*path).string().starts_with(fs::weakly_canonical(root).string() + "/") &&
               fs::is_regular_file(*path);
    };
    EXPECT_TRUE(inside(after.transcript_path)) << after.transcript_path.value_or("(none)");
    EXPECT_TRUE(inside(after.ocr_transcript_path)) << after.ocr_transcript_path.value_or("(none)");
    // The text itself was saved in full; only its place was changed.
    EXPECT_EQ("逐字稿", test_support::read_file(*after.transcript_path));
    // The entry that led outside is removed, which leaves an empty list and not a missing field.
    EXPECT_EQ("[]", after.custom_field_values.at("__repositoryRelativeAttachmentPaths"));
}

} // namespace
