/*
 * Drives the commands that copy, rename, export and package a library through the headless page
 * bridge, with JSON arguments, and checks both the answers and the files on disk. The base fixture
 * creates a shell, a library and three plain records; the derived one adds clips, a cover, an
 * attachment and new text to them. The shell has a storage job of its own, so a test that edits
 * the state file calls state_to_edit, changes the result and passes it to write_state. The last
 * test sends one set of forbidden targets through the writing commands and expects the same
 * refusal each time.
 */
#include "commands/library_exports.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/headless/headless_platform.hpp"
#include "repository/fs_utils.hpp"
#include "shell/lib.hpp"
#include "state/library_database.hpp"
#include "state/state_store.hpp"
#include "support/headless_shell.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A library with three records, driven through the page bridge as the window sends commands.
class LibraryExportsTest : public ::testing::Test
{
  protected:
    LibraryExportsTest() : output(std::tmpfile())
    {
        fs::create_directories(data.path());
        shell = test_support::make_headless_shell(platform, output, data.path());
        // The library is created by command, so the shell itself knows it as the active one; the
        // records are then added by editing state.json.
        auto const created = call("create_video_library", {{"parentDir", work.path().string()}, {"name", "甲库"}});
        root = created.at("activeLibrary").at("rootPath").get<std::string>();
        state::AppState state = state_to_edit();
        // Counts from 1 while the vector counts from 0: videos[0] has sequence number 1 and the
        // file name v1.mp4.
        for (int n = 1; n <= 3; ++n)
        {
            state::VideoItem item;
            item.id = uuid::new_v4();
            item.sequence_number = static_cast<std::uint32_t>(n);
            item.sequence_date = "2026-01-01";
            item.file_name = "v" + std::to_string(n) + ".mp4";
            item.platform = "抖音";
            item.transcript_text = "语音" + std::to_string(n);
            state.videos.push_back(item);
        }
        write_state(state);
    }
    // The shell was given the output stream, so it has to be gone before the stream is closed.
    ~LibraryExportsTest() override
    {
        shell.reset();
        std::fclose(output);
    }

    // For commands that must succeed. A refusal fails the test and gives an empty object, so a
    // caller that then asks for a key with at() gets an exception.
    Json call(std::string_view command, Json const& args)
    {
        auto const answer = platform.invoke(command, args.dump());
        EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
        return answer.ok ? Json::parse(answer.json) : Json::object();
    }

    // The counterpart of call for commands that must fail. The error arrives as a JSON string and
    // is parsed to get the plain sentence. If the command succeeds, the empty result also fails
    // the comparison in the caller.
    std::string refusal(std::string_view command, Json const& args)
    {
        auto const answer = platform.invoke(command, args.dump());
        EXPECT_FALSE(answer.ok) << command << " succeeded";
        return answer.ok ? std::string() : Json::parse(answer.json).get<std::string>();
    }

    // Reads the file on disk and not the shell's answer, so it shows what was really saved. A
    // failed read is recorded as a test failure and gives a default state.
    [[nodiscard]] state::AppState read_state()
    {
        auto read = state_store::read_state_file(data / "state.json");
        EXPECT_TRUE(read) << (read ? "" : read.error().message);
        return read ? read.value() : state::AppState{};
    }

    // The state as the test is about to change it behind the shell. The storage job that the library's
    // first save asked for saves the library and state.json itself (its automatic naming renaming the
    // file); a write of state.json read before that save would undo it and leave state.json naming a
    // file that is gone. Waiting for the job first makes the read, the write and what the test then
    // reads of the library file one consistent view.
    [[nodiscard]] state::AppState state_to_edit()
    {
        shell->wait_for_storage_job_idle();
        return read_state();
    }

    // Writes a second file and renames it over state.json, so a reader finds either the old text
    // or the new one and not half of it.
    void write_state(state::AppState const& state)
    {
        test_support::write_file(data / "state.json.tmp", state::app_state_file_text(state));
        fs::rename(data / "state.json.tmp", data / "state.json");
    }

    // The index counts from 0 in saved order, so id(0) belongs to the record with sequence number
    // 1. An index past the end throws.
    [[nodiscard]] std::string id(std::size_t index) { return uuid::to_string(read_state().videos.at(index).id); }

    // Read from disk on each call, because saving or renaming can give the library file another
    // name. A test that needs the old name must keep the result beforehand. A library must be
    // open.
    [[nodiscard]] fs::path database_path() { return read_state().active_library->database_path; }

    // One folder holds the application's own files and the other plays the user's. They must stay
    // separate, since the write commands accept targets in the second and refuse those in the
    // first.
    test_support::TempDir data;
    test_support::TempDir work;
    platform::headless::HeadlessPlatform platform;
    std::FILE* output;
    std::unique_ptr<lib::Shell> shell;
    fs::path root;
};

TEST_F(LibraryExportsTest, SaveCopyWritesAPortableFileAndKeepsTheOpenLibrary)
{
    // A save first: the automatic naming renames the file for its new record count.
    call("save_video_library", Json::object());
    fs::path const open_file = database_path();
    EXPECT_EQ("另存路径不能为空", refusal("save_video_library_copy", {{"targetPath", "  "}}));
    // The second spelling leaves out the extension. It still names the open file once the
    // extension is added, so it must be refused as well.
    for (auto const& same : {open_file.string(), (open_file.parent_path() / open_file.stem()).string()})
    {
        SCOPED_TRACE(same);
        EXPECT_EQ("导出副本不能覆盖当前 Movuna 文件，请选择其他文件名",
                  refusal("save_video_library_copy", {{"targetPath", same}}));
    }

    // The folder does not exist yet and the name has no extension: the command creates the one and
    // adds .mvlb to the other.
    auto const answer = call("save_video_library_copy", {{"targetPath", (work / "新目录" / "副本").string()}});
    fs::path const copy = work / "新目录" / "副本.mvlb";
    ASSERT_TRUE(fs::is_regular_file(copy));
    EXPECT_EQ("已导出 Movuna 副本（当前视频库未切换）：副本.mvlb", answer.at("statusText"));
    EXPECT_EQ(open_file.string(), answer.at("activeLibrary").at("databasePath"));
    EXPECT_EQ("导出 Movuna 副本", answer.at("runtimeLogs")[0].at("title"));
    auto const file = Json::parse(test_support::read_file(copy));
    EXPECT_EQ("portableExport", file.at("packagePurpose"));
    EXPECT_EQ(3u, file.at("state").at("videos").size());
    // The first write replaced nothing, so there is no earlier content to keep.
    EXPECT_FALSE(fs::exists(repository::fs_utils::last_good_sidecar_path(copy)));

    // Saving over an existing copy keeps its previous content as the last-good copy.
    std::string const before = test_support::read_file(copy);
    // The target now has its extension already, which must not be added a second time.
    call("save_video_library_copy", {{"targetPath", copy.string()}});
    EXPECT_EQ(before, test_support::read_file(repository::fs_utils::last_good_sidecar_path(copy)));
}

TEST_F(LibraryExportsTest, RenameKeepsTheFolderAndRefusesATakenName)
{
    // Taken before the rename, because database_path() gives the new name afterwards.
    fs::path const open_file = database_path();
    // The name is trimmed, its slash becomes a dash and the extension is added, so " a/b " gives
    // a-b.mvlb. A slash left in place would point into a subfolder.
    auto const renamed = call("rename_active_database_file", {{"newFileName", " a/b "}});
    fs::path const target = open_file.parent_path() / "a-b.mvlb";
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_FALSE(fs::exists(open_file));
    EXPECT_EQ("已重命名 Movuna 文件：a-b.mvlb", renamed.at("statusText"));
    EXPECT_EQ(target.string(), renamed.at("activeLibrary").at("databasePath"));
    // A name chosen by hand turns the automatic naming off, or a later save could rename the file
    // again.
    EXPECT_EQ(false, renamed.at("settings").at("activeMovunaFileAutoNameEnabled"));
    EXPECT_EQ(true, renamed.at("settings").at("activeMovunaFileManualName"));
    // The path is stored both in the active library and in the settings, and both have to follow
    // the rename.
    EXPECT_EQ(target.string(), read_state().settings.active_repository_database_path);

    // The same name again changes no file and reports success.
    call("rename_active_database_file", {{"newFileName", "a-b"}});
    EXPECT_TRUE(fs::is_regular_file(target));

    // The file that takes the name holds only "{}", so reading it back after the refusal shows
    // that it was not overwritten.
    test_support::write_file(open_file.parent_path() / "占用.mvlb", "{}");
    EXPECT_EQ("同名 Movuna 文件已存在，请换一个名字",
              refusal("rename_active_database_file", {{"newFileName", "占用"}}));
    EXPECT_EQ("{}", test_support::read_file(open_file.parent_path() / "占用.mvlb"));
    EXPECT_EQ("文件名不能为空，请输入有效的 Movuna 文件名",
              refusal("rename_active_database_file", {{"newFileName", "   "}}));
    EXPECT_TRUE(fs::is_regular_file(target));
}

TEST_F(LibraryExportsTest, ExportSelectedRecordsToALibraryFile)
{
    std::string const first = id(0);
    std::string const third = id(2);
    // Three different refusals follow: an empty id list, a blank path, and an id that matches no
    // record. None of them may fall back to exporting the whole library.
    EXPECT_EQ("当前没有可导出的记录",
              refusal("export_videos_to_movuna_file",
                      {{"targetPath", (work / "x").string()}, {"ids", Json::array()}, {"options", Json::object()}}));
    EXPECT_EQ("导出路径不能为空",
              refusal("export_videos_to_movuna_file",
                      {{"targetPath", " "}, {"ids", {first}}, {"options", Json::object()}}));
    EXPECT_EQ("当前没有匹配到可导出的记录",
              refusal("export_videos_to_movuna_file",
                      {{"targetPath", (work / "x").string()},
                       {"ids", {uuid::to_string(uuid::new_v4())}},
                       {"options", Json::object()}}));
    // Options as the page writes them: the record's reader refuses wrong kinds and a named key given
    // twice (the decoded tree alone would keep the last), and ignores a repeated unknown key.
    struct OptionsRow
    {
        std::string options;
        std::string refusal; // empty: written
    };
    std::string const bad = "invalid args `options` for command `export_videos_to_movuna_file`: ";
    // The column is that of the last character of the token at fault, counted from 1 within the
    // options text alone. In the second row {"coverMode":"none", takes 20 characters, and the
    // repeated key with its quotes fills 21 to 31.
    std::vector<OptionsRow> const options_rows = {
        {R"({"includeOcrTranscripts":"no"})",
         bad + "invalid type: string \"no\", expected a boolean at line 1 column 29"},
        {R"({"coverMode":"none","coverMode":"original"})", bad + "duplicate field `coverMode` at line 1 column 31"},
        {R"({"includeSpeechTranscripts":false, "firstFrameMode":"none", "includeSpeechTranscripts":false})",
         bad + "duplicate field `includeSpeechTranscripts` at line 1 column 86"},
        {R"({"coverMode":"tiny"})", bad + "unknown variant `tiny`, expected one of `none`, `original`, `compressed` at line 1 column 19"},
        {R"({"note":1,"note":2,"coverMode":"none"})", ""},
    };
    for (auto const& row : options_rows)
    {
        SCOPED_TRACE(row.options);
        // Cleared for each row, so that a file found afterwards was written by this row. Removing
        // an absent file is no error.
        fs::remove(work / "x.mvlb");
        // The message is put together as text, because a JSON object in memory keeps a key once
        // and would lose the repeated one. The path goes through dump() to get its quotes and
        // escapes, while the options go in exactly as the row spells them.
        std::string const message = R"({"kind":"invoke","cmd":"export_videos_to_movuna_file","args":{"targetPath":)" +
                                    Json((work / "x").string()).dump() + R"(,"ids":[")" + first +
                                    R"("],"options":)" + row.options + "}}";
        auto const answer =
            platform.send_page_message("main", std::string(platform::AppOrigin) + "/index.html", message).get();
        if (row.refusal.empty())
        {
            EXPECT_TRUE(answer.ok) << answer.json;
            EXPECT_TRUE(fs::is_regular_file(work / "x.mvlb"));
            continue;
        }
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(row.refusal, Json::parse(answer.json).get<std::string>());
        EXPECT_FALSE(fs::exists(work / "x.mvlb"));
    }
    fs::remove(work / "x.mvlb");

    struct Row
    {
        std::string target;
        std::string written;
    };
    // A foreign extension stays and .mvlb goes after it, so notes.txt becomes notes.txt.mvlb. The
    // third name already ends in an accepted extension, in capitals, and is left as it is.
    std::vector<Row> const rows = {
        {"plain", "plain.mvlb"}, {"notes.txt", "notes.txt.mvlb"}, {"KEEP.MOVUNADB", "KEEP.MOVUNADB"}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.target);
        // Calls invoke directly because the raw answer is checked: a successful export returns
        // null. The spaces around the path must be trimmed, or the file would get another name.
        auto const answer = platform.invoke(
            "export_videos_to_movuna_file",
            Json({{"targetPath", "  " + (work / row.target).string() + " "},
                  {"ids", {third, first}},
                  {"options", {{"coverMode", "none"}, {"includeSpeechTranscripts", false}}}})
                .dump());
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ("null", answer.json);
        auto const file = Json::parse(test_support::read_file(work / row.written));
        ASSERT_EQ(2u, file.at("state").at("videos").size());
        // The ids were sent as third, then first, yet the first record leads in the file: the
        // order of the library counts, not that of the request.
        EXPECT_EQ(first, file.at("state").at("videos")[0].at("id"));
        EXPECT_EQ("none", file.at("embeddedContent").at("coverImages"));
        // The transcript may be left out or be null; either way it was not exported.
        EXPECT_FALSE(file.at("state").at("videos")[0].contains("transcriptText") &&
                     !file.at("state").at("videos")[0].at("transcriptText").is_null());
    }
}

// Three clips in the material folder: one with a PNG cover, one with an attachment, one with a
// transcript and a link that holds a token.
class PackagedLibraryTest : public LibraryExportsTest
{
  protected:
    // The base constructor has already made the library and its records. The files are created
    // before the state is written, so the paths saved at the end lead to files that exist.
    PackagedLibraryTest()
    {
        state::AppState state = state_to_edit();
        fs::path const material = root / "视频下载与文稿";
        for (std::size_t n = 0; n < 3; ++n)
        {
            auto& video = state.videos.at(n);
            EXPECT_TRUE(test_support::make_video_only_clip(material / video.file_name, 0.4));
            video.downloaded_video_path = (material / video.file_name).string();
        }
        EXPECT_TRUE(test_support::make_test_picture(root / "封面图" / "v1.png", 64, 36));
        state.videos[0].post_cover_path = (root / "封面图" / "v1.png").string();
        state.videos[0].post_cover_url = state.videos[0].post_cover_path;
        test_support::write_file(root / "附件" / "说明.txt", "附件内容");
        // The field is a string that itself contains a JSON array, with paths relative to the
        // library root.
        state.videos[1].custom_field_values["__repositoryRelativeAttachmentPaths"] = "[\"附件/说明.txt\"]";
        state.videos[2].link = "https://v.example/p?a=1&Access-Token=SECRETVALUE";
        state.videos[2].transcript_text = "第三条 文稿";
        write_state(state);
    }
};

TEST_F(PackagedLibraryTest, PackageIsAWholeLibraryFolderWithAReport)
{
    EXPECT_EQ("请选择完整视频库打包目录。",
              refusal("package_complete_video_library", {{"targetDir", " "}, {"ids", Json::array()}}));
    // An empty id list stands for the whole library in the package commands, hence three records,
    // whereas the export to a library file refuses it.
    auto const preflight = call("inspect_complete_video_library_package", {{"ids", Json::array()}});
    EXPECT_EQ(Json::parse(R"({"totalRecordCount":3,"availableVideoCount":3,"missingVideoCount":0,)"
                          R"("missingTranscriptAssetCount":0,"missingCoverAssetCount":0,"missingSrtAssetCount":0,)"
                          R"("missingAttachmentAssetCount":0,"missingVideoNames":[]})"),
              preflight);

    auto const answer = call("package_complete_video_library", {{"targetDir", (work / "包").string()}, {"ids", Json::array()}});
    fs::path const package = work / "包" / "甲库";
    ASSERT_TRUE(fs::is_directory(package));
    auto const report = Json::parse(test_support::read_file(package / "打包报告.json"));
    EXPECT_EQ(true, report.at("complete"));
    EXPECT_EQ(3, report.at("copiedVideoCount"));
    EXPECT_EQ("完整视频库已打包：复制视频 3 个，素材 " + std::to_string(report.at("copiedAssetCount").get<int>()) +
                  " 个；报告：" + (package / "打包报告.json").string(),
              answer.at("statusText"));
    // The fixture makes the three clips but no v3.txt; that file must hold the transcript of the
    // third record.
    for (auto const& name : {"v1.mp4", "v2.mp4", "v3.mp4", "v3.txt"})
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_regular_file(package / "视频下载与文稿" / name));
    }
    EXPECT_EQ("第三条 文稿", test_support::read_file(package / "视频下载与文稿" / "v3.txt"));
    EXPECT_TRUE(fs::is_regular_file(package / "封面图" / "v1.png"));
    EXPECT_EQ("附件内容", test_support::read_file(package / "附件" / "说明.txt"));
    std::string const database_name = database_path().filename().string();
    std::string const text = test_support::read_file(package / database_name);
    // The package is built in a staging folder and then gets its final name, so no path with the
    // staging prefix may remain in the library file.
    EXPECT_EQ(std::string::npos, text.find(".movuna-package-"));
    // The library folder must be the only entry, which also rules out a staging folder left beside
    // it.
    for (auto const& entry : fs::directory_iterator(work / "包"))
    {
        EXPECT_EQ("甲库", entry.path().filename().string());
    }

    // A second package goes beside the first.
    call("package_complete_video_library", {{"targetDir", (work / "包").string()}, {"ids", {id(0)}}});
    // The plain name is taken, so the new folder gets the suffix -2 and the packages are not
    // mixed.
    EXPECT_TRUE(fs::is_directory(work / "包" / "甲库-2"));
}

TEST_F(PackagedLibraryTest, MissingVideosStayInsideAndFailuresLeaveNoStagingFolder)
{
    state::AppState state = state_to_edit();
    fs::remove(root / "视频下载与文稿" / "v1.mp4");
    // Joined to the package's material folder, this name would climb two levels into the target
    // folder, and joined to the package itself it would reach the work folder. Only its last part
    // may be used, so the transcript ends up inside the package as evil.txt.
    state.videos[0].file_name = "../../evil.mp4";
    state.videos[0].downloaded_video_path.reset();
    state.videos[0].transcript_text = "要写出的文稿";
    write_state(state);
    auto const partial = call("package_complete_video_library", {{"targetDir", (work / "包").string()}, {"ids", {id(0)}}});
    fs::path const package = work / "包" / "甲库";
    // A result of 0 means that the status begins with this sentence; what follows it is not
    // compared.
    EXPECT_EQ(0u, partial.at("statusText").get<std::string>().find("视频库已部分打包：复制视频 0 个，缺失视频 1 个"));
    EXPECT_EQ(false, Json::parse(test_support::read_file(package / "打包报告.json")).at("complete"));
    EXPECT_EQ("要写出的文稿", test_support::read_file(package / "视频下载与文稿" / "evil.txt"));
    EXPECT_FALSE(fs::exists(work / "evil.txt"));
    EXPECT_FALSE(fs::exists(work / "包" / "evil.txt"));

    // The second record's video is an empty file: its copy is refused half way.
    test_support::write_file(root / "视频下载与文稿" / "v2.mp4", "");
    auto const refused = refusal("package_complete_video_library", {{"targetDir", (work / "再包").string()}, {"ids", Json::array()}});
    EXPECT_NE(std::string::npos, refused.find("源文件不是有效的非空普通文件")) << refused;
    // The target folder must exist here, or the iterator would throw, but it must be empty:
    // neither a half-made package nor a staging folder may stay behind.
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(work / "再包"))
    {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::vector<std::string>{}, left);

    // A missing attachment stops packaging before anything is copied.
    fs::remove(root / "附件" / "说明.txt");
    // A missing video still gives a partial package, but a missing attachment refuses the whole
    // command, and the target folder is not even created.
    EXPECT_EQ("完整打包已停止：缺失或不安全的 SRT 0 个、附件 1 个。请恢复文件或取消关联后重试。",
              refusal("package_complete_video_library", {{"targetDir", (work / "三包").string()}, {"ids", {id(1)}}}));
    EXPECT_FALSE(fs::exists(work / "三包"));
}

TEST_F(PackagedLibraryTest, TableReportRowsPicturesAndRedaction)
{
    EXPECT_EQ("目标文件路径不能为空",
              refusal("export_completed_table_report", {{"targetPath", " "}, {"ids", {id(0)}}, {"columnKeys", Json::array()}}));
    EXPECT_EQ("当前筛选结果没有可导出的记录",
              refusal("export_completed_table_report",
                      {{"targetPath", (work / "r.xls").string()}, {"ids", {uuid::to_string(uuid::new_v4())}}, {"columnKeys", Json::array()}}));
    // An empty column list is accepted and gives a default set, which includes the links, pictures
    // and transcripts checked below.
    call("export_completed_table_report",
         {{"targetPath", (work / "表" / "r.xls").string()}, {"ids", {id(0), id(1), id(2)}}, {"columnKeys", Json::array()}});
    std::string const report = test_support::read_file(work / "表" / "r.xls");
    EXPECT_EQ(0u, report.find("<html>\n<head>\n<meta charset=\"utf-8\" />\n<style>\n"));
    EXPECT_TRUE(report.ends_with("</tr>\n  </tbody>\n</table>\n</body>\n</html>"));
    std::size_t rows = 0;
    // Each search starts one character after the last match. Without the ++at the loop would find
    // the same row again and never end.
    for (std::size_t at = 0; (at = report.find("<tr style=", at)) != std::string::npos; ++at)
    {
        ++rows;
    }
    EXPECT_EQ(3u, rows);
    // The parameter keeps its name and only its value is replaced. The brackets of the marker are
    // percent-encoded, %5B for the opening one and %5D for the closing one.
    EXPECT_NE(std::string::npos, report.find("Access-Token=%5BREDACTED%5D"));
    EXPECT_EQ(std::string::npos, report.find("SECRETVALUE"));
    EXPECT_NE(std::string::npos, report.find("data:image/jpeg;base64,"));
    EXPECT_NE(std::string::npos, report.find("data:image/png;base64,"));
    // The 5 in the next cell matches the characters of the transcript without its space, three
    // before it and two after. It is not a byte count, which would be 16 in UTF-8.
    EXPECT_NE(std::string::npos, report.find("<td>第三条 文稿</td><td>5</td>"));

    // Columns come out in the report's own order: fileName is asked for first, yet the sequence
    // column is printed first. The unknown key is dropped without an error.
    call("export_completed_table_report",
         {{"targetPath", (work / "表" / "r.xls").string()}, {"ids", {id(0)}}, {"columnKeys", {"fileName", "unknown", "sequence"}}});
    std::string const narrow = test_support::read_file(work / "表" / "r.xls");
    EXPECT_NE(std::string::npos, narrow.find("      <th>文件序号</th><th>文件名称</th>\n"));
    EXPECT_NE(std::string::npos, narrow.find("<td>1</td><td>v1.mp4</td></tr>\n"));
    // The second report went to the same path, so the first one must survive unchanged as the
    // last-good copy.
    EXPECT_EQ(report, test_support::read_file(repository::fs_utils::last_good_sidecar_path(work / "表" / "r.xls")));
}

TEST_F(PackagedLibraryTest, MarkdownCommandScopesAndNotes)
{
    // Finding no record is a success with a status text here, unlike in the other exports, and the
    // sentence depends on the scope.
    auto const none = call("export_markdown_records", {{"scope", "selected"}, {"ids", {uuid::to_string(uuid::new_v4())}}});
    EXPECT_EQ("当前没有可导出的选中视频", none.at("statusText"));
    auto const filtered = call("export_markdown_records", {{"scope", "filtered"}, {"ids", {uuid::to_string(uuid::new_v4())}}});
    EXPECT_EQ("当前筛选结果没有可导出的记录", filtered.at("statusText"));
    // An export without records must not create its folder either.
    EXPECT_FALSE(fs::exists(fs::path(none.at("settings").at("markdownExportFolderPath").get<std::string>()) / "Movuna素材"));

    auto const done = call("export_markdown_records", {{"scope", "selected"}, {"ids", {id(0)}}});
    EXPECT_EQ("已导出 1 个 Markdown 文件，可到导出目录中查看", done.at("statusText"));
    // The installation's export folder (the settings give one under the user-data root).
    fs::path const folder = fs::path(done.at("settings").at("markdownExportFolderPath").get<std::string>()) / "Movuna素材" / "抖音";
    // Notes are grouped in a folder named after the platform of the record. The sequence number is
    // padded to three digits, so record 1 gives 001 in both file names.
    EXPECT_TRUE(fs::is_regular_file(folder / "assets" / "001-cover.png"));
    std::string const note = test_support::read_file(folder / "001-抖音--v1.md");
    // The picture is linked relative to the note, so both can be moved together; the video link is
    // an absolute file address.
    EXPECT_NE(std::string::npos, note.find("![[assets/001-cover.png]]"));
    EXPECT_NE(std::string::npos, note.find("[打开本地视频](file://"));

    auto const all = call("export_markdown_records", {{"scope", "all"}});
    EXPECT_EQ("已导出 3 个 Markdown 文件，可到导出目录中查看", all.at("statusText"));
}

TEST_F(PackagedLibraryTest, AllTranscriptsFileFollowsEverySave)
{
    auto patch = call("update_settings_patch", {{"patch", {{"autoUpdateAllTranscripts", true}}}});
    (void)patch;
    // The summary is looked for after a save, since the save is what refreshes it once the setting
    // is on.
    call("save_video_library", Json::object());
    std::string const text = test_support::read_file(root / "AllTranscripts.txt");
    // The heading holds the number padded to three digits, the file name without its extension,
    // the platform, and a fixed text for the author, because the fixture sets none.
    EXPECT_NE(std::string::npos, text.find("## #003 v3 | 抖音 | 未知作者\n第三条 文稿\n")) << text;

    // The patch command takes this name without complaint. It leads one level above the library
    // root, and the refusal comes only when a save tries to use it.
    call("update_settings_patch", {{"patch", {{"allTranscriptsFilename", "../外面.txt"}}}});
    auto const saved = call("save_video_library", Json::object());
    EXPECT_FALSE(fs::exists(root.parent_path() / "外面.txt"));
    // The save itself still succeeds and only its status text reports the failure, so a bad
    // summary name does not keep the library from being saved.
    EXPECT_EQ("全量文稿汇总刷新失败：全量文稿汇总文件名无效：../外面.txt", saved.at("statusText"));
}

} // namespace

namespace
{

// Every command that writes where its arguments say refuses a relative path, a system folder (also
// when a link leads there) and the installation's own files, before it writes anything.
TEST_F(PackagedLibraryTest, WriteTargetsOutsideOrdinaryFoldersAreRefusedBeforeAnything)
{
    std::string const refused = "请选择普通文件夹中的完整路径，不要选择磁盘根目录、系统目录或 Movuna 自己的数据文件。";
    // The link lies in an ordinary folder, so a check that looks only at the spelling of the path
    // would let it through.
    fs::create_directory_symlink("/proc", work / "to-proc");
    fs::create_directories(data / "cache");
    fs::path const relative = "movuna-relative-target";
    // Anything left from an earlier run is removed first, or the check at the end would fail for
    // the wrong reason.
    fs::remove_all(relative);
    // These copies are taken before the first command, so the comparisons below cover all the
    // refused calls between them.
    std::string const state_bytes = test_support::read_file(data / "state.json");
    fs::path const open_file = database_path();
    std::string const library_bytes = test_support::read_file(open_file);
    std::vector<std::string> const cache_entries = test_support::entry_names(data / "cache");

    std::vector<std::string> const files = {
        (relative / "副本").string(), "../../../../../../../../proc/movuna-target", "/proc/movuna-target",
        (work / "to-proc" / "movuna-target").string(), (data / "state.json").string(),
        (data / "cache" / "x").string()};
    // The copy has its own sentence for the open file (see the copy's test).
    std::vector<std::string> files_and_open_file = files;
    files_and_open_file.push_back(database_path().string());
    std::vector<std::string> const folders = {relative.string(), "/proc/movuna-target",
                                              (work / "to-proc" / "movuna-target").string(),
                                              (data / "cache").string()};
    struct Row
    {
        std::string command;
        std::function<Json(std::string const&)> args;
        // Points at one of the lists above, so those lists must live as long as the table.
        std::vector<std::string> const* targets;
    };
    // The other arguments in each row are usable ones, so the target is the only reason left for a
    // refusal. Record ids and the library path are read again on each call.
    std::vector<Row> const rows = {
        {"save_video_library_copy", [](std::string const& t) { return Json{{"targetPath", t}}; }, &files},
        {"export_videos_to_movuna_file",
         [&](std::string const& t) { return Json{{"targetPath", t}, {"ids", {id(0)}}, {"options", Json::object()}}; },
         &files_and_open_file},
        {"export_completed_table_report",
         [&](std::string const& t) { return Json{{"targetPath", t}, {"ids", {id(0)}}, {"columnKeys", Json::array()}}; },
         &files_and_open_file},
        {"package_complete_video_library",
         [](std::string const& t) { return Json{{"targetDir", t}, {"ids", Json::array()}}; }, &folders},
        {"create_video_library", [](std::string const& t) { return Json{{"parentDir", t}, {"name", "乙库"}}; },
         &folders},
        {"convert_standalone_movuna_to_library",
         [&](std::string const& t) { return Json{{"databasePath", database_path().string()}, {"targetRoot", t}}; },
         &folders},
    };
    for (auto const& row : rows)
    {
        for (auto const& target : *row.targets)
        {
            SCOPED_TRACE(row.command + " " + target);
            // The exact sentence is compared, so a command that stops for some other reason fails
            // here as well.
            EXPECT_EQ(refused, refusal(row.command, row.args(target)));
        }
    }
    // An existing folder made a library in place.
    for (auto const& folder : {std::string("/proc"), (data / "cache").string(), (work / "to-proc").string()})
    {
        SCOPED_TRACE(folder);
        EXPECT_EQ(refused, refusal("create_video_library_in_folder", {{"folderPath", folder}}));
    }
    // Equal bytes also mean that no refused command added a log entry or changed its status text
    // in the file.
    EXPECT_EQ(state_bytes, test_support::read_file(data / "state.json"));
    // The Markdown folder comes from the settings, which a patch can point anywhere.
    for (auto const& folder : {std::string("../markdown"), (data / "bin").string()})
    {
        SCOPED_TRACE(folder);
        state::AppState state = state_to_edit();
        // Written straight into the state file, so the export meets exactly this value and has to
        // judge it by itself.
        state.settings.markdown_export_folder_path = folder;
        write_state(state);
        // A fresh copy is needed, because write_state has just changed the file.
        std::string const before = test_support::read_file(data / "state.json");
        EXPECT_EQ(refused, refusal("export_markdown_records", {{"scope", "all"}}));
        EXPECT_EQ(before, test_support::read_file(data / "state.json"));
    }

    EXPECT_FALSE(fs::exists(relative));
    EXPECT_FALSE(fs::exists("../markdown"));
    // The export puts its notes in this subfolder, so it would appear here if the check came too
    // late.
    EXPECT_FALSE(fs::exists(data / "bin" / "Movuna素材"));
    EXPECT_EQ(cache_entries, test_support::entry_names(data / "cache"));
    EXPECT_EQ(open_file, database_path());
    EXPECT_EQ(library_bytes, test_support::read_file(open_file));
    fs::remove_all(relative); // what a faulty run left in the working folder
}

} // namespace
