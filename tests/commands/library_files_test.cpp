#include "commands/library_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "base/base64.hpp"
#include "json/writer.hpp"
#include "platform/headless/headless_platform.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "shell/lib.hpp"
#include "state/library_database.hpp"
#include "state/state_store.hpp"
#include "state/time_text.hpp"
#include "support/fixed_clock.hpp"
#include "support/headless_shell.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/v21_document.hpp"

namespace
{

namespace fs = std::filesystem;
namespace lf = commands::library_files;
using Json = nlohmann::json;
using test_support::read_file;
using test_support::write_file;

std::string const Png = std::string("\x89PNG\r\n\x1A\n", 8) + "cover-bytes";
std::string const Secret = "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n";

state::VideoItem record(std::string const& title, std::string const& link, std::string const& file)
{
    state::VideoItem video;
    video.id = uuid::new_v4();
    video.title = title;
    video.link = link;
    video.file_name = file;
    video.downloaded_video_path = "视频下载与文稿/" + file;
    return video;
}

// A library file in package form: the records, their tasks, and covers embedded for the tasks named.
std::string package_text(state::VideoList const& videos,
                         state::TaskList const& tasks = {},
                         std::vector<std::string> const& covered_task_ids = {})
{
    state::MacDatabasePackage package;
    package.app_version = "1.0";
    package.database_name = "别人的库";
    package.exported_at = "2026-01-01T00:00:00Z";
    package.package_purpose = "portableExport";
    package.state.videos = videos;
    package.state.download_task_history = tasks;
    for (auto const& id : covered_task_ids)
    {
        package.cover_assets_by_task_id[id] = state::DatabaseCoverAsset{"png", "image/png", base64::encode(Png), {}};
    }
    return Json::parse(::json::to_text(package)).dump(2);
}

// Every regular file below `folder` with its content.
std::map<std::string, std::string> files_below(fs::path const& folder)
{
    std::map<std::string, std::string> out;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
    {
        if (it->is_regular_file())
        {
            out[fs::relative(it->path(), folder).string()] = read_file(it->path());
        }
    }
    return out;
}

struct FileSnapshot
{
    std::string bytes;
    fs::file_time_type time;
    friend bool operator==(FileSnapshot const&, FileSnapshot const&) = default;
};

FileSnapshot snapshot(fs::path const& file)
{
    return {read_file(file), fs::last_write_time(file)};
}

// The shell over the headless platform; commands go through the page bridge as the window sends them.
class LibraryFiles : public ::testing::Test
{
  protected:
    LibraryFiles() : output(std::tmpfile())
    {
        fs::create_directories(data.path());
        shell = test_support::make_headless_shell(platform, output, data.path());
    }
    ~LibraryFiles() override
    {
        shell.reset();
        std::fclose(output);
    }

    Json call(std::string_view command, Json const& args)
    {
        auto const answer = platform.invoke(command, args.dump());
        EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
        return answer.ok ? Json::parse(answer.json) : Json::object();
    }
    std::string refusal(std::string_view command, Json const& args)
    {
        auto const answer = platform.invoke(command, args.dump());
        EXPECT_FALSE(answer.ok) << command << " succeeded";
        return answer.ok ? std::string() : Json::parse(answer.json).get<std::string>();
    }
    Json open_library(std::string const& name)
    {
        return call("create_video_library", {{"parentDir", (work / "libs").string()}, {"name", name}});
    }

    test_support::TempDir data;
    test_support::TempDir work;
    platform::headless::HeadlessPlatform platform;
    std::FILE* output;
    std::unique_ptr<lib::Shell> shell;
};

TEST_F(LibraryFiles, BadFilesAreRefusedWithTheirSentences)
{
    write_file(work / "notes.txt", "x");
    write_file(work / "a.mvlb", package_text({}));
    struct Row
    {
        std::string command;
        Json args;
        std::string sentence;
    };
    std::vector<Row> const rows{
        {"open_standalone_movuna_read_only", {{"path", "  "}}, "请选择有效的 .mvlb 或 .movunadb 文件"},
        {"open_standalone_movuna_read_only", {{"path", (work / "notes.txt").string()}}, "请选择有效的 .mvlb 或 .movunadb 文件"},
        {"open_standalone_movuna_read_only", {{"path", (work / "gone.mvlb").string()}}, "请选择有效的 .mvlb 或 .movunadb 文件"},
        {"convert_standalone_movuna_to_library",
         {{"databasePath", (work / "notes.txt").string()}, {"targetRoot", (work / "t").string()}},
         "请选择有效的 Movuna 文件"},
        {"convert_standalone_movuna_to_library",
         {{"databasePath", (work / "a.mvlb").string()}, {"targetRoot", "  "}},
         "请选择要转入的视频库文件夹"},
        {"append_movuna_file_to_active_library", {{"path", (work / "gone.csv").string()}}, "请选择有效的 Movuna 或表格文件"},
        {"append_movuna_file_to_active_library",
         {{"path", (work / "notes.txt").string()}},
         "追加支持 .mvlb、.movunadb、JSON、CSV、TSV、HTML 和 Excel HTML"},
    };
    open_library("目标");
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.command + " " + row.args.dump());
        EXPECT_EQ(row.sentence, refusal(row.command, row.args));
    }
    EXPECT_FALSE(fs::exists(work / "t"));
}

TEST_F(LibraryFiles, ReadOnlyViewShowsTheFileAndNeverWritesIt)
{
    fs::path const other = work / "other";
    auto linked = record("有视频", "https://v.example/1", "a.mp4");
    auto missing = record("没视频", "https://v.example/2", "b.mp4");
    write_file(other / "视频下载与文稿" / "a.mp4", "video");
    state::DownloadTaskSnapshot task;
    task.id = uuid::new_v4();
    task.link = "https://v.example/1";
    task.state_raw = "completed";
    task.downloaded_video_path = linked.downloaded_video_path;
    task.custom_field_values.emplace(std::string(state::task_key::VideoId), uuid::to_string(linked.id));
    fs::path const file = other / "别人的.mvlb";
    write_file(file, package_text({linked, missing}, {task}, {uuid::to_string(task.id)}));
    auto const before = snapshot(file);
    open_library("原库");

    auto const view = call("open_standalone_movuna_read_only", {{"path", "  " + file.string() + " "}});
    EXPECT_EQ("standaloneReadOnlyDatabase", view.at("openMode"));
    EXPECT_EQ("共 2 条记录，已链接 1 条，缺失视频 1 条。", view.at("standaloneDatabaseSummaryText"));
    EXPECT_EQ("已只读打开独立 Movuna 文件：" + view.at("activeLibrary").at("displayName").get<std::string>(),
              view.at("statusText"));
    EXPECT_EQ("别人的.mvlb", view.at("standaloneDatabaseName"));
    EXPECT_EQ(1, view.at("standaloneDatabaseLinkedVideoCount"));
    EXPECT_EQ(1, view.at("standaloneDatabaseMissingVideoCount"));
    EXPECT_EQ(true, view.at("activeLibrary").at("readOnly"));
    EXPECT_EQ("只读查看", view.at("activeLibrary").at("statusText"));
    ASSERT_EQ(2u, view.at("videos").size());
    // The cover went to the file's cache folder under the user-data root, never beside the file.
    fs::path const cache = repository::paths::standalone_database_cache_root(data.path(), file);
    fs::path const cover{view.at("videos")[0].at("postCoverPath").get<std::string>()};
    EXPECT_EQ(cache / "封面图", cover.parent_path());
    EXPECT_EQ(Png, read_file(cover));
    EXPECT_FALSE(fs::exists(other / "封面图"));

    EXPECT_EQ("从 Movuna 文件追加不可用：当前是独立 Movuna 文件只读查看模式，请先转为视频库后再继续。",
              refusal("append_movuna_file_to_active_library", {{"path", file.string()}}));
    EXPECT_EQ("保存当前 Movuna 文件不可用：当前是独立 Movuna 文件只读查看模式，请先转为视频库后再继续。",
              refusal("save_video_library", Json::object()));

    // Opening it twice keeps the recent list bounded and still changes nothing.
    call("open_standalone_movuna_read_only", {{"path", file.string()}});
    open_library("之后");
    EXPECT_EQ(before, snapshot(file));
    EXPECT_EQ((std::set<std::string>{"别人的.mvlb", "视频下载与文稿"}), [&] {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(other))
        {
            names.insert(entry.path().filename().string());
        }
        return names;
    }());
}

TEST_F(LibraryFiles, DamagedFileOpensFromItsLastGoodCopyAndConvertsUnderTheRecoveredName)
{
    fs::path const folder = work / "damaged";
    fs::path const file = folder / "坏.mvlb";
    write_file(file, "{ not json");
    std::string const good = package_text({record("好", "https://v.example/g", "g.mp4")});
    write_file(repository::fs_utils::last_good_sidecar_path(file), good);
    auto const before = snapshot(file);

    auto const view = call("open_standalone_movuna_read_only", {{"path", file.string()}});
    EXPECT_EQ("recoveredLastGoodReadOnly", view.at("openMode"));
    EXPECT_EQ("主 .mvlb 文件已损坏；已从 last-good 备份只读恢复：" +
                  repository::fs_utils::last_good_sidecar_path(file).string() + "。原文件未覆盖，请核对后另存。",
              view.at("standaloneDatabaseSummaryText"));
    EXPECT_EQ(1u, view.at("videos").size());

    for (std::string const expected : {"坏-recovered.mvlb", "坏-recovered-2.mvlb"})
    {
        SCOPED_TRACE(expected);
        auto const converted = call("convert_standalone_movuna_to_library",
                                    {{"databasePath", file.string()}, {"targetRoot", folder.string()}});
        EXPECT_EQ("独立 Movuna 文件已转为视频库", converted.at("statusText"));
        EXPECT_EQ((folder / expected).string(), converted.at("activeLibrary").at("databasePath"));
        EXPECT_EQ(false, converted.at("activeLibrary").at("readOnly"));
        EXPECT_EQ(1u, converted.at("videos").size());
    }
    EXPECT_EQ(before, snapshot(file));
}

TEST_F(LibraryFiles, ConversionNeverReplacesAFileAndRelinksFromTheMaterialFolder)
{
    fs::path const source_folder = work / "from";
    fs::path const file = source_folder / "库.mvlb";
    auto clip = record("片段", "https://v.example/c", "clip.mp4");
    write_file(file, package_text({clip}));
    auto const before = snapshot(file);
    fs::path const target = work / "to";
    write_file(target / "库.mvlb", "user's own file");
    fs::path const material = work / "material";
    fs::create_directories(material);
    ASSERT_TRUE(test_support::make_test_clip(material / "clip.mp4"));

    auto const converted = call("convert_standalone_movuna_to_library",
                                {{"databasePath", file.string()},
                                 {"targetRoot", target.string()},
                                 {"relinkMaterialDir", material.string()},
                                 {"copyIntoRepository", true}});
    EXPECT_EQ("独立 Movuna 文件已转为视频库", converted.at("statusText"));
    EXPECT_EQ((target / "库-2.mvlb").string(), converted.at("activeLibrary").at("databasePath"));
    EXPECT_EQ("user's own file", read_file(target / "库.mvlb"));
    ASSERT_EQ(1u, converted.at("videos").size());
    fs::path const linked{converted.at("videos")[0].at("downloadedVideoPath").get<std::string>()};
    EXPECT_EQ(target / "视频下载与文稿", linked.parent_path());
    EXPECT_TRUE(fs::is_regular_file(linked));
    EXPECT_TRUE(fs::is_regular_file(material / "clip.mp4"));
    for (auto const* folder : {"视频下载与文稿", "封面图", "视频首帧"})
    {
        EXPECT_TRUE(fs::is_directory(target / folder)) << folder;
    }

    // A file already in the target folder under its name is opened where it is.
    auto const in_place = call("convert_standalone_movuna_to_library",
                               {{"databasePath", file.string()}, {"targetRoot", source_folder.string()}});
    EXPECT_EQ(file.string(), in_place.at("activeLibrary").at("databasePath"));
    EXPECT_FALSE(fs::exists(source_folder / "库-2.mvlb"));
    (void)before;
}

TEST_F(LibraryFiles, AppendCopiesOnlyCheckedAssetsFromTheFilesOwnFolder)
{
    fs::path const src = work / "src";
    fs::path const outside = work / "outside";
    write_file(outside / "id_rsa", Secret);
    write_file(outside / "key.png", Png);
    write_file(src / "covers" / "r1.png", Png);
    write_file(src / "texts" / "r1.txt", "第一条文稿\n");
    write_file(src / "texts" / "r3.txt", "第三条文稿");

    auto r1 = record("一", "https://v.example/1", "one.mp4");
    r1.post_cover_path = "covers/r1.png";
    r1.transcript_path = "texts/r1.txt";
    r1.custom_field_values["__ocrTranscriptSrtPath"] = "x.srt";
    auto r2 = record("二", "https://v.example/2", "two.mp4");
    r2.post_cover_path = (outside / "id_rsa").string(); // a text file named as a cover
    r2.transcript_path = (outside / "id_rsa").string(); // a private file named as a transcript
    r2.video_first_frame_path = "../outside/key.png";   // leaves the folder through ".."
    auto r3 = record("三", "https://v.example/3", "three.mp4");
    r3.transcript_path = "texts/r3.txt";
    r3.ocr_transcript_path = "texts/r3.txt";
    state::DownloadTaskSnapshot task;
    task.id = uuid::new_v4();
    task.link = "https://v.example/1";
    task.state_raw = "completed";
    task.downloaded_video_path = r1.downloaded_video_path;
    task.custom_field_values.emplace(std::string(state::task_key::VideoId), uuid::to_string(r1.id));
    task.custom_field_values["__transcriptSource"] = "stale";
    write_file(src / "src.mvlb", package_text({r1, r2, r3}, {task}));

    auto const library = open_library("目标库");
    fs::path const root{library.at("activeLibrary").at("rootPath").get<std::string>()};
    auto const appended = call("append_movuna_file_to_active_library", {{"path", (src / "src.mvlb").string()}});
    EXPECT_EQ("追加完成：读取 3 条，成功 3 条，重复 0 条，失败/无效 0 条；迁移封面 1 个、文稿 2 个，资源失败 2 个",
              appended.at("statusText"));

    // Only r1's cover, r1's transcript and r3's one transcript came in; nothing of the private file
    // reached the library, not even through the texts the save writes beside the videos.
    for (auto const& [name, content] : files_below(root))
    {
        EXPECT_EQ(std::string::npos, content.find("secret")) << name;
    }
    EXPECT_EQ((std::map<std::string, std::string>{{"one-cover.png", Png}}), files_below(root / "封面图"));
    EXPECT_EQ("第三条文稿", read_file(root / "视频下载与文稿" / "three.txt"));

    ASSERT_EQ(3u, appended.at("videos").size());
    auto const& one = appended.at("videos")[0];
    EXPECT_EQ((root / "封面图" / "one-cover.png").string(), one.at("postCoverPath"));
    EXPECT_EQ("第一条文稿", one.at("transcriptText"));
    EXPECT_FALSE(one.at("customFieldValues").contains("__ocrTranscriptSrtPath"));
    auto const& two = appended.at("videos")[1];
    EXPECT_TRUE(two.at("postCoverPath").is_null()) << two.dump();
    EXPECT_TRUE(two.at("transcriptText").is_null()) << two.dump();
    EXPECT_TRUE(two.at("transcriptPath").is_null());
    auto const& three = appended.at("videos")[2];
    EXPECT_EQ((root / "视频下载与文稿" / "three.txt").string(), three.at("transcriptPath"));
    EXPECT_EQ("第三条文稿", three.at("ocrText"));
    std::vector<std::uint32_t> sequences;
    for (auto const& video : appended.at("videos"))
    {
        sequences.push_back(video.at("sequenceNumber").get<std::uint32_t>());
    }
    EXPECT_EQ((std::vector<std::uint32_t>{1, 2, 3}), sequences);

    // r1's task came along, rewritten for this library.
    ASSERT_EQ(1u, appended.at("downloadTaskHistory").size());
    auto const& moved = appended.at("downloadTaskHistory")[0];
    EXPECT_NE(uuid::to_string(task.id), moved.at("id"));
    EXPECT_EQ(uuid::to_string(uuid::v5_url(root.string())), moved.at("folderId"));
    EXPECT_EQ(1, moved.at("sequenceNumber"));
    EXPECT_NE("stale", moved.at("customFieldValues").value("__transcriptSource", std::string()));

    auto const again = call("append_movuna_file_to_active_library", {{"path", (src / "src.mvlb").string()}});
    EXPECT_EQ("追加完成：读取 3 条，成功 0 条，重复 3 条，失败/无效 0 条；迁移封面 0 个、文稿 0 个，资源失败 0 个",
              again.at("statusText"));

    write_file(src / "links.CSV", "标题,平台,链接\n新的,抖音,https://v.example/9\n旧的,抖音,https://v.example/2\n");
    auto const table = call("append_movuna_file_to_active_library", {{"path", (src / "links.CSV").string()}});
    EXPECT_EQ("追加完成：读取 2 条，成功 1 条，重复 1 条，失败/无效 0 条；迁移封面 0 个、文稿 0 个，资源失败 0 个",
              table.at("statusText"));
    EXPECT_EQ(4, table.at("videos")[3].at("sequenceNumber"));
    EXPECT_EQ(1u, table.at("downloadTaskHistory").size());
}

// Another library numbers its days on its own: records made today there, numbered 3, 2 and 1, are
// new here even where this library already has today's number 1, or gave number 1 earlier in the run.
TEST_F(LibraryFiles, AppendedRecordsOfTheSameDayAreNotTakenForDuplicatesByTheirNumbers)
{
    struct Row
    {
        char const* name;
        char const* present; // a table row already in the library, or none
        char const* status;
        std::size_t records;
    };
    Row const rows[] = {
        {"into an empty library",
         nullptr,
         "追加完成：读取 3 条，成功 3 条，重复 0 条，失败/无效 0 条；迁移封面 0 个、文稿 0 个，资源失败 0 个",
         3},
        {"beside today's record 1 that shares a link with record 2",
         "标题,平台,链接\n已有,抖音,https://v.example/2\n",
         "追加完成：读取 3 条，成功 2 条，重复 1 条，失败/无效 0 条；迁移封面 0 个、文稿 0 个，资源失败 0 个",
         3},
    };
    int index = 0;
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        open_library("同日库" + std::to_string(++index));
        std::string const today = state::current_date_text();
        if (row.present != nullptr)
        {
            write_file(work / "present.csv", row.present);
            auto const present = call("append_movuna_file_to_active_library", {{"path", (work / "present.csv").string()}});
            ASSERT_EQ(today, present.at("videos")[0].at("sequenceDate"));
        }
        state::VideoList videos;
        for (int number = 3; number >= 1; --number)
        {
            auto video = record("第" + std::to_string(number) + "条",
                                "https://v.example/" + std::to_string(number),
                                "clip" + std::to_string(number) + ".mp4");
            video.sequence_number = static_cast<std::uint32_t>(number);
            video.sequence_date = today;
            videos.push_back(video);
        }
        write_file(work / "today.mvlb", package_text(videos));
        auto const appended = call("append_movuna_file_to_active_library", {{"path", (work / "today.mvlb").string()}});
        EXPECT_EQ(row.status, appended.at("statusText"));
        EXPECT_EQ(row.records, appended.at("videos").size());
    }
}

// Within one file the daily number does tell: two records of the file with the same number and day
// are one record of that library, appended once, whatever else differs.
TEST_F(LibraryFiles, RecordsOfOneFileWithTheSameNumberAndDayAreAppendedOnce)
{
    open_library("同号库");
    std::string const today = state::current_date_text();
    state::VideoList videos;
    for (auto const* link : {"https://v.example/a", "https://v.example/b"})
    {
        auto video = record("同一条", link, std::string(link).substr(18) + ".mp4");
        video.sequence_number = 4;
        video.sequence_date = today;
        videos.push_back(video);
    }
    auto unnumbered = record("无编号", "https://v.example/c", "c.mp4");
    unnumbered.sequence_number = 0;
    unnumbered.sequence_date = today;
    videos.push_back(unnumbered);
    auto also_unnumbered = record("无编号二", "https://v.example/d", "d.mp4");
    also_unnumbered.sequence_number = 0;
    also_unnumbered.sequence_date = today;
    videos.push_back(also_unnumbered);
    write_file(work / "same.mvlb", package_text(videos));
    auto const appended = call("append_movuna_file_to_active_library", {{"path", (work / "same.mvlb").string()}});
    EXPECT_EQ("追加完成：读取 4 条，成功 3 条，重复 1 条，失败/无效 0 条；迁移封面 0 个、文稿 0 个，资源失败 0 个",
              appended.at("statusText"));
    EXPECT_EQ(3U, appended.at("videos").size());
}

// A file of the 2.1 layout: offered for viewing only, shown read only with its cover in the cache
// folder, and refused for conversion and appending before anything is made; its bytes never change.
TEST_F(LibraryFiles, CandidateFileIsOnlyEverViewed)
{
    fs::path const file = work / "候选" / "候选.mvlb";
    write_file(file, ::json::write(test_support::v21_document()));
    auto const before = snapshot(file);

    auto const context = call("inspect_movuna_open_context", {{"path", file.string()}});
    EXPECT_EQ("v21CandidateReadOnly", context.at("suggestedMode"));

    auto const view = call("open_standalone_movuna_read_only", {{"path", file.string()}});
    EXPECT_EQ("已只读打开 .mvlb v2.1 candidate；源文件不会被改写", view.at("statusText"));
    EXPECT_EQ(2, view.at("libraryFormatVersion"));
    ASSERT_EQ(2u, view.at("videos").size());
    EXPECT_EQ("第一条的标题", view.at("videos")[0].at("title"));
    fs::path const cover{view.at("videos")[0].at("postCoverPath").get<std::string>()};
    EXPECT_EQ(test_support::v21_cover_bytes(), read_file(cover));
    EXPECT_EQ(0u, cover.string().rfind(data.path().string(), 0)) << cover;
    EXPECT_FALSE(refusal("save_video_library", Json::object()).empty());
    // While it is looked at, opening it again still offers the choice instead of taking its folder
    // as an editable library.
    auto const again = call("inspect_movuna_open_context", {{"path", file.string()}});
    EXPECT_EQ(false, again.at("isInsideKnownRepository"));
    EXPECT_EQ("v21CandidateReadOnly", again.at("suggestedMode"));

    EXPECT_EQ(std::string(lf::V21ConvertRefusedText),
              refusal("convert_standalone_movuna_to_library",
                      {{"databasePath", file.string()},
                       {"targetRoot", (work / "never").string()},
                       {"copyIntoRepository", false},
                       {"moveIntoRepository", false}}));
    EXPECT_FALSE(fs::exists(work / "never"));
    open_library("目标库");
    EXPECT_EQ(std::string(lf::V21AppendRefusedText),
              refusal("append_movuna_file_to_active_library", {{"path", file.string()}}));
    EXPECT_EQ(before, snapshot(file));
    EXPECT_EQ((std::map<std::string, std::string>{{"候选.mvlb", before.bytes}}), files_below(work / "候选"));
}

TEST(LibraryFileAssets, AnExistingCoverInTheLibraryStaysAndATakenTranscriptNameMovesOn)
{
    test_support::TempDir dir;
    fs::path const root = dir / "lib";
    fs::path const src = dir / "src";
    write_file(root / "封面图" / "mine.png", Png);
    write_file(root / "视频下载与文稿" / "clip.txt", "someone else's text");
    write_file(src / "t.txt", "新的文稿");
    state::VideoItem video = record("x", "https://v.example/x", "clip.mp4");
    video.downloaded_video_path = (root / "视频下载与文稿" / "clip.mp4").string();
    video.post_cover_path = (root / "封面图" / "mine.png").string();
    video.transcript_path = "t.txt";
    lf::AppendCounters counters;
    lf::migrate_append_assets(root, src, video, counters);
    EXPECT_EQ((lf::AppendCounters{0, 0, 0, 0, 0, 1, 0}), counters);
    EXPECT_EQ((root / "封面图" / "mine.png").string(), video.post_cover_path);
    EXPECT_EQ("封面图/mine.png", video.custom_field_values.at("__repositoryRelativeCoverPath"));
    EXPECT_EQ("someone else's text", read_file(root / "视频下载与文稿" / "clip.txt"));
    EXPECT_EQ((root / "视频下载与文稿" / "clip-2.txt").string(), video.transcript_path);
    EXPECT_EQ("新的文稿", video.transcript_text);
}

// ---------------------------------------------------------------------------------------------------
// User-data root

class UserDataRootCommands : public ::testing::Test
{
  protected:
    UserDataRootCommands()
    {
        env.home = (dir / "home").string();
        env.xdg_data_home = (dir / "xdg").string();
        state_store::Services services;
        services.resolve_user_data_root = [this] { return repository::paths::resolve_user_data_root(env); };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
        context = std::make_unique<commands::library::Context>(commands::library::Context{
            {}, registries, *store, [this] { return repository::paths::resolve_user_data_root(env); }, &clock});
        access.default_root = [this] { return repository::paths::default_user_data_root(env); };
        access.write_pointer = [this](fs::path const& root)
        { return repository::paths::write_user_data_root_pointer(env, root); };
        auto state = state::AppState::defaults(clock);
        state::DownloadTaskSnapshot task;
        task.id = uuid::new_v4();
        task.link = "https://v.example/q";
        task.state_raw = "queued";
        state.download_task_history.push_back(task);
        EXPECT_TRUE(store->save_state(state));
    }

    fs::path old_root() const { return dir / "xdg" / "MovunaData"; }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'767'225'600}; // 2026-01-01 08:00 at UTC+8
    repository::paths::Environment env;
    state::TaskRegistries registries;
    std::unique_ptr<state_store::StateStore> store;
    std::unique_ptr<commands::library::Context> context;
    lf::UserDataRootAccess access;
};

TEST_F(UserDataRootCommands, RefusalsLeaveEverythingWhereItWas)
{
    EXPECT_EQ(old_root().string(), lf::get_default_user_data_root(access).value());
    auto refused = lf::migrate_user_data_root(*context, access, (dir / "new").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(lf::RunningTasksText, refused.error().message);

    auto state = store->load_state().value();
    state.download_task_history.front().state_raw = "paused";
    ASSERT_TRUE(store->save_state(state));
    fs::create_directories(dir / "link-parent");
    fs::create_symlink(old_root(), dir / "link-parent" / "same");
    struct Row
    {
        fs::path target;
        std::string sentence; // empty: answered as unchanged
    };
    std::vector<Row> const rows{
        {"  ", std::string(lf::MissingDataTargetText)},
        {old_root().string() + "/", ""},
        {dir / "link-parent" / "same", ""},
        {old_root() / "inner" / "not-yet", std::string(lf::NestedDataRootText)},
        {dir / "xdg", std::string(lf::NestedDataRootText)},
        {"/", std::string(repository::paths::RefusedTargetText)},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.target.string());
        auto answer = lf::migrate_user_data_root(*context, access, row.target.string());
        if (row.sentence.empty())
        {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(lf::UnchangedDataRootText, answer.value().status_text);
        }
        else
        {
            ASSERT_FALSE(answer);
            EXPECT_EQ(row.sentence, answer.error().message);
        }
    }
    EXPECT_FALSE(fs::exists(old_root() / "inner"));
    EXPECT_FALSE(fs::exists(old_root() / "user-data-root.json"));
}

TEST_F(UserDataRootCommands, MigrationCopiesPointsAndKeepsTheOldRoot)
{
    auto state = store->load_state().value();
    state.download_task_history.front().state_raw = "paused";
    ASSERT_TRUE(store->save_state(state));
    write_file(old_root() / "cache" / "note.txt", "cached");
    write_file(old_root() / "tools" / "t.bin", "tool");
    fs::path const target = dir / "moved";
    write_file(target / ".movuna-write-test", "the user's own file");
    write_file(target / "cache" / "note.txt", "kept");

    auto migrated = lf::migrate_user_data_root(*context, access, " " + target.string() + " ");
    ASSERT_TRUE(migrated) << migrated.error().message;
    EXPECT_EQ("用户数据已迁移到：" + target.string(), migrated.value().status_text);
    EXPECT_EQ("迁移用户数据文件夹", migrated.value().runtime_logs.front().title);
    EXPECT_EQ(target, repository::paths::resolve_user_data_root(env).value());
    EXPECT_EQ(target / "state.json", store->app_state_path().value());
    EXPECT_EQ("用户数据已迁移到：" + target.string(), store->load_state().value().status_text);
    EXPECT_EQ("the user's own file", read_file(target / ".movuna-write-test"));
    EXPECT_EQ("kept", read_file(target / "cache" / "note.txt"));
    EXPECT_FALSE(fs::exists(target / "tools"));
    EXPECT_TRUE(fs::exists(old_root() / "tools" / "t.bin"));
    EXPECT_TRUE(fs::exists(old_root() / "state.json"));
    for (fs::path const& file : {old_root() / "state.before-migration-20260101.json",
                                 target / "state.json",
                                 target / "state.last-good.json"})
    {
        SCOPED_TRACE(file.string());
        struct stat info
        {
        };
        ASSERT_EQ(0, ::stat(file.c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 0777u);
    }
}

} // namespace
