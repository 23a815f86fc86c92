#include "repository/export_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "repository/relink.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace repository::export_;
using test_support::read_file;
using test_support::write_file;

// Every entry below `folder`, as paths relative to it, links not followed.
std::set<std::string> tree(fs::path const& folder)
{
    std::set<std::string> out;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator();
         it.increment(error))
    {
        out.insert(fs::relative(it->path(), folder).string());
    }
    return out;
}

state::DatabaseCoverAsset
asset(std::string const& bytes, std::string extension = "png", std::string mime = "")
{
    state::DatabaseCoverAsset out;
    out.file_extension = std::move(extension);
    out.mime_type = std::move(mime);
    out.base64_data = base64::encode(bytes);
    return out;
}

// A library file's contents as the reader leaves them: one downloaded record with its task, an
// embedded cover for the task and an embedded first frame for the record.
struct Package
{
    test_support::TempDir temp;
    fs::path root = temp / "库";
    state::LibraryDatabase database;
    state::VideoItem* record = nullptr;
    state::DownloadTaskSnapshot* task = nullptr;

    Package()
    {
        fs::create_directories(root);
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.file_name = "clip.mp4";
        video.downloaded_video_path = "视频下载与文稿/clip.mp4";
        database.videos.push_back(video);
        state::DownloadTaskSnapshot t;
        t.id = uuid::new_v4();
        t.link = "https://example.com/v/1";
        t.downloaded_video_path = "视频下载与文稿/clip.mp4";
        t.custom_field_values.emplace(std::string(state::task_key::VideoId), uuid::to_string(video.id));
        database.download_task_history.push_back(t);
        record = &database.videos.front();
        task = &database.download_task_history.front();
    }

    std::string task_key() const { return uuid::to_string(task->id); }
    std::string record_key() const { return uuid::to_string(record->id); }
};

TEST(DatabaseImageExtension, SettlesFromExtensionThenMimeType)
{
    struct Row
    {
        std::string_view extension;
        std::string_view mime;
        std::string_view expected;
    };
    Row const rows[] = {
        {" .PNG ", "image/gif", "png"},
        {"jpeg", "", "jpeg"},
        {"..webp", "", "webp"},
        {"bmp", "image/webp", "webp"},
        {"", " IMAGE/JPEG ", "jpg"},
        {"exe", "application/x-msdownload", "jpg"},
        {"", "", "jpg"},
        {"sh", "image/heic", "heic"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.extension) + " | " + std::string(row.mime));
        EXPECT_EQ(row.expected, normalized_database_image_extension(row.extension, row.mime));
    }
}

// Stems come from the library file, so each must be one plain name inside the folder.
TEST(DatabaseCoverStem, NamesFromStoredPathsStayOneComponent)
{
    struct Row
    {
        std::string_view stored;
        std::optional<std::string> expected;
    };
    Row const rows[] = {
        {"视频下载与文稿/clip.mp4", "clip"},
        {"C:\\videos\\片段 1.mov\\", "片段 1"},
        {"../../etc/passwd", "passwd"},
        {"..", std::nullopt},
        {"a/...", std::nullopt},
        {"x/a:b|c?.mp4", "a_b_c_"},
        {"x/line\nbreak.mp4", "line_break"},
        {"   ", std::nullopt},
        {"/v/.hidden", ".hidden"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.stored));
        EXPECT_EQ(row.expected, portable_path_file_stem(row.stored));
    }
    EXPECT_EQ(std::optional<std::string>("__.._x"), safe_database_cover_stem("//../x"));
    EXPECT_EQ(std::nullopt, safe_database_cover_stem(" .. "));
}

TEST(PersistImportedCoverAssets, WritesImagesAndPointsTasksAndRecordsAtThem)
{
    Package p;
    p.database.package_cover_assets_by_task_id.emplace(p.task_key(), asset("PNG-cover", "PNG", "image/png"));
    p.database.package_first_frame_assets_by_video_id.emplace(p.record_key(),
                                                              asset("JPEG-frame", "", "image/jpeg"));

    auto const report = persist_imported_cover_assets(p.database, p.root);

    EXPECT_EQ((DatabaseCoverImportReport{{}, 2, 0, 0}), report);
    fs::path const cover = p.root / "封面图" / "clip.png";
    fs::path const frame = p.root / "视频首帧" / "clip-首帧.jpg";
    EXPECT_EQ("PNG-cover", read_file(cover));
    EXPECT_EQ("JPEG-frame", read_file(frame));
    EXPECT_EQ((std::set<std::string>{"封面图", "封面图/clip.png", "视频首帧", "视频首帧/clip-首帧.jpg"}),
              tree(p.root));
    EXPECT_EQ(cover.string(), p.task->post_cover_url);
    EXPECT_EQ("封面图/clip.png", p.task->custom_field_values.at(std::string(RelativeCoverPathKey)));
    EXPECT_EQ(cover.string(), p.record->post_cover_path);
    EXPECT_EQ(cover.string(), p.record->post_cover_url);
    EXPECT_EQ("封面图/clip.png", repository::relink::video_extra_field(*p.record, RelativeCoverPathKey));
    EXPECT_EQ(frame.string(), p.record->video_first_frame_path);
    EXPECT_TRUE(p.database.package_cover_assets_by_task_id.empty());
    EXPECT_TRUE(p.database.package_first_frame_assets_by_video_id.empty());

    // The maps are gone, so a second run touches nothing.
    EXPECT_EQ(DatabaseCoverImportReport{}, persist_imported_cover_assets(p.database, p.root));
}

// A file of the user's under the wanted name is never replaced; identical bytes are reused.
TEST(PersistImportedCoverAssets, ReusesIdenticalFilesAndNeverOverwrites)
{
    Package p;
    write_file(p.root / "封面图" / "clip.png", "the user's own picture");
    write_file(p.root / "视频首帧" / "clip-首帧-7.jpg", "JPEG-frame");
    write_file(p.root / "视频首帧" / "clip-首帧.jpg", "another frame");
    p.database.package_cover_assets_by_task_id.emplace(p.task_key(), asset("PNG-cover"));
    p.database.package_first_frame_assets_by_video_id.emplace(p.record_key(), asset("JPEG-frame", "jpg"));

    auto const report = persist_imported_cover_assets(p.database, p.root);

    EXPECT_EQ((DatabaseCoverImportReport{{}, 1, 1, 0}), report);
    EXPECT_EQ("the user's own picture", read_file(p.root / "封面图" / "clip.png"));
    EXPECT_EQ("PNG-cover", read_file(p.root / "封面图" / "clip-2.png"));
    EXPECT_EQ("another frame", read_file(p.root / "视频首帧" / "clip-首帧.jpg"));
    EXPECT_EQ((p.root / "封面图" / "clip-2.png").string(), p.record->post_cover_path);
    EXPECT_EQ((p.root / "视频首帧" / "clip-首帧-7.jpg").string(), p.record->video_first_frame_path);
    EXPECT_EQ(6U, tree(p.root).size()); // two folders, the three files above and the new cover
}

// One damaged image is reported in a sentence of its own; the others still arrive.
TEST(PersistImportedCoverAssets, DamagedImagesAreReportedAndTheRestGoOn)
{
    Package p;
    state::DownloadTaskSnapshot second;
    second.id = uuid::new_v4();
    second.link = "file:///home/u/视频/旅行.mp4";
    p.database.deleted_task_history.push_back(second);
    auto const second_key = uuid::to_string(second.id);
    state::DatabaseCoverAsset broken;
    broken.base64_data = "@@@@";
    state::DatabaseCoverAsset empty;
    empty.base64_data = "  ";
    p.database.package_cover_assets_by_task_id.emplace(p.task_key(), broken);
    p.database.package_cover_assets_by_task_id.emplace(second_key, asset("GIF", "gif"));
    p.database.package_first_frame_assets_by_video_id.emplace(p.record_key(), empty);
    auto const cover_before = p.record->post_cover_path;

    auto const report = persist_imported_cover_assets(p.database, p.root);

    std::vector<std::string> const errors = {"任务 " + p.task_key() +
                                                 "：封面 base64 损坏（Invalid symbol 64, offset 0.）",
                                             "视频 " + p.record_key() + "：首帧数据为空"};
    EXPECT_EQ((DatabaseCoverImportReport{errors, 1, 0, 2}), report);
    EXPECT_EQ("GIF", read_file(p.root / "封面图" / "旅行.gif"));
    EXPECT_EQ((p.root / "封面图" / "旅行.gif").string(),
              p.database.deleted_task_history.front().post_cover_url);
    EXPECT_EQ(cover_before, p.record->post_cover_path);
    EXPECT_EQ(std::nullopt, p.record->video_first_frame_path);

    test_support::FixedClock clock(1'700'000'123);
    p.database.runtime_logs.push_back(state::new_runtime_log_entry(clock));
    record_database_cover_import_report(p.database, report, clock);
    ASSERT_EQ(2U, p.database.runtime_logs.size());
    auto const& entry = p.database.runtime_logs.front();
    EXPECT_EQ("数据库", entry.category);
    EXPECT_EQ("warning", entry.level);
    EXPECT_EQ("内嵌封面恢复", entry.title);
    EXPECT_EQ("内嵌封面恢复完成：写入 1 个，复用 0 个，失败 2 个", entry.message);
    EXPECT_EQ(errors[0] + "\n" + errors[1], entry.detail);
    EXPECT_EQ(entry.detail, entry.copy_text);
    EXPECT_EQ("1700000123", entry.timestamp);

    // A report without failures leaves the log alone.
    record_database_cover_import_report(p.database, DatabaseCoverImportReport{{}, 3, 1, 0}, clock);
    EXPECT_EQ(2U, p.database.runtime_logs.size());
}

// Names and paths in a library file cannot place a file outside the target folder, and a link
// planted in the folder is not followed.
TEST(PersistImportedCoverAssets, HostileNamesStayInsideTheFolder)
{
    Package p;
    p.task->downloaded_video_path = "../../../../tmp/evil.sh";
    p.record->file_name = "../../outside.mp4";
    state::VideoItem dots;
    dots.id = uuid::new_v4();
    dots.file_name = "..";
    p.database.videos.push_back(dots);
    p.record = &p.database.videos.front();
    fs::create_directories(p.root / "封面图");
    fs::path const elsewhere = p.temp / "elsewhere.png";
    fs::create_symlink(elsewhere, p.root / "封面图" / "evil.jpg");
    p.database.package_cover_assets_by_task_id.emplace(p.task_key(), asset("cover", "../../x"));
    p.database.package_first_frame_assets_by_video_id.emplace(p.record_key(), asset("frame-1"));
    p.database.package_first_frame_assets_by_video_id.emplace(uuid::to_string(dots.id), asset("frame-2"));
    auto const outside_before = tree(p.temp.path());

    auto const report = persist_imported_cover_assets(p.database, p.root);

    EXPECT_EQ((DatabaseCoverImportReport{{}, 3, 0, 0}), report);
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    EXPECT_EQ("cover", read_file(p.root / "封面图" / "evil-2.jpg"));
    EXPECT_EQ("frame-1", read_file(p.root / "视频首帧" / "outside-首帧.png"));
    EXPECT_EQ("frame-2", read_file(p.root / "视频首帧" / "视频首帧-首帧.png"));
    auto after = tree(p.temp.path());
    std::vector<std::string> added;
    std::set_difference(
        after.begin(), after.end(), outside_before.begin(), outside_before.end(), std::back_inserter(added));
    EXPECT_EQ((std::vector<std::string>{"库/封面图/evil-2.jpg",
                                        "库/视频首帧",
                                        "库/视频首帧/outside-首帧.png",
                                        "库/视频首帧/视频首帧-首帧.png"}),
              added);
}

// A folder that is a link out of the library is not written into; the failure names the folder.
TEST(PersistImportedCoverAssets, FolderLinkedOutsideIsRefused)
{
    Package p;
    fs::path const outside = p.temp / "outside";
    fs::create_directories(outside);
    fs::create_symlink(outside, p.root / "封面图");
    p.database.package_cover_assets_by_task_id.emplace(p.task_key(), asset("cover"));
    p.database.package_cover_assets_by_task_id.emplace(uuid::to_string(uuid::new_v4()), asset("other"));

    auto const report = persist_imported_cover_assets(p.database, p.root);

    EXPECT_EQ((DatabaseCoverImportReport{{"无法创建封面目录 " + (p.root / "封面图").string() +
                                          "：该文件夹指向视频库文件夹之外，未写入"},
                                         0,
                                         0,
                                         2}),
              report);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(std::nullopt, p.task->post_cover_url);
}

// Covers an older version kept in state.json reach the records through the same import.
TEST(PersistStateCoverAssets, WritesTheStatesCoversAndKeepsItsLists)
{
    Package p;
    state::AppState app = state::AppState::reading_defaults();
    app.videos = p.database.videos;
    app.download_task_history = p.database.download_task_history;
    app.library_cover_assets_by_task_id.emplace(p.task_key(), asset("PNG-cover"));

    auto const report = persist_state_cover_assets(app, p.root);

    EXPECT_EQ((DatabaseCoverImportReport{{}, 1, 0, 0}), report);
    EXPECT_TRUE(app.library_cover_assets_by_task_id.empty());
    ASSERT_EQ(1U, app.videos.size());
    ASSERT_EQ(1U, app.download_task_history.size());
    fs::path const cover = p.root / "封面图" / "clip.png";
    EXPECT_EQ("PNG-cover", read_file(cover));
    EXPECT_EQ(cover.string(), app.videos[0].post_cover_path);
    EXPECT_EQ(cover.string(), app.download_task_history[0].post_cover_url);
}

} // namespace
