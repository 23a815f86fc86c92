#include "commands/library_material.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloader/metadata.hpp"
#include "repository/fs_utils.hpp"
#include "repository/import.hpp"
#include "repository/relink.hpp"
#include "repository/transcript.hpp"
#include "state/runtime_log.hpp"
#include "state/video_normalize.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/media_fixture.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
namespace lm = commands::library_material;
using test_support::read_file;
using test_support::write_file;

namespace imp = repository::import;

// The table import as it ran in one hold of the state lock, row by row: the staged import must end in
// the same library.
Result<state::AppState> one_hold_table_import(lm::Host const& host, std::string const& path, bool copy_videos,
                                              bool copy_covers, bool copy_transcripts)
{
    auto guard = host.backend.lock_state();
    state::AppState state = host.store->load_state().value();
    auto table = imp::parse_table_file_with_columns(path).value();
    auto const mapping = imp::detect_table_mapping(table.columns);
    fs::path const root(state.active_library->root_path);
    fs::path const material = root / "视频下载与文稿";
    fs::path const covers = root / "封面图";
    fs::create_directories(material);
    fs::create_directories(covers);
    std::set<std::string> keys;
    for (auto const& record : std::as_const(state.videos))
    {
        for (auto const& key : imp::video_dedupe_keys(record))
        {
            keys.insert(key);
        }
    }
    imp::TableImportResult result;
    std::uint64_t added = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t invalid = 0;
    for (auto const& row : table.rows)
    {
        state::VideoItem record = imp::video_from_table_row(row, mapping, *host.clock);
        state::normalize_video_item(record);
        if (!imp::is_valid_import_video(record))
        {
            ++invalid;
            continue;
        }
        auto const row_keys = imp::video_dedupe_keys(record);
        if (std::any_of(row_keys.begin(), row_keys.end(), [&](std::string const& key) { return keys.contains(key); }))
        {
            ++duplicates;
            continue;
        }
        record.id = uuid::new_v4();
        std::uint32_t largest = 0;
        for (auto const& video : std::as_const(state.videos))
        {
            largest = std::max(largest, video.sequence_number);
        }
        record.sequence_number = largest + 1;
        record.sequence_date = state::current_date_text(*host.clock);
        if (copy_videos && record.downloaded_video_path)
        {
            fs::path const video = repository::relink::normalize_local_path_input(*record.downloaded_video_path);
            std::error_code ec;
            auto const status = fs::status(video, ec);
            auto const rel = video.lexically_normal().lexically_relative(material.lexically_normal());
            bool const inside = !ec && !rel.empty() && *rel.begin() != "..";
            if (!ec && !inside && fs::is_regular_file(status) && repository::records::is_video_path(video))
            {
                auto const free = imp::free_video_path(material, video.filename().string()).value();
                if (repository::fs_utils::library_copy_new_file(root, video, free))
                {
                    record.downloaded_video_path = free.string();
                }
            }
        }
        if (copy_covers)
        {
            imp::migrate_cover_for_imported_video(record, root, covers, result);
        }
        if (copy_transcripts)
        {
            imp::migrate_transcript_for_imported_video(record, root, material, result);
        }
        for (auto const& key : imp::video_dedupe_keys(record))
        {
            keys.insert(key);
        }
        state.videos.insert(state.videos.begin(), std::move(record));
        ++added;
    }
    repository::relink::normalize_repository_paths(state, root);
    if (auto covered = downloader::metadata::attach_cover_paths(state, root); !covered)
    {
        return covered.error();
    }
    state.status_text = "表格导入完成：新增 " + std::to_string(added) + " 条，跳过重复 " + std::to_string(duplicates) +
                        " 条，跳过无效 " + std::to_string(invalid) + " 条";
    state::push_runtime_log(state.runtime_logs, "导入", "info", nullptr, "表格导入", state.status_text,
                            "来源：" + path, *host.clock);
    if (auto saved = host.store->save_library_and_state(state); !saved)
    {
        return saved.error();
    }
    return state;
}

// What an import leaves that does not depend on the new ids: the records, tasks and log entries as text
// with every record id and log id replaced by its position, and the files under the root.
struct ImportOutcome
{
    std::string status;
    std::vector<std::string> videos;
    std::vector<std::string> tasks;
    std::vector<std::string> logs;
    std::set<std::string> files;
    friend bool operator==(ImportOutcome const&, ImportOutcome const&) = default;
};

std::set<std::string> files_under(fs::path const& folder)
{
    std::set<std::string> files;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
    {
        if (entry.is_regular_file())
        {
            files.insert(entry.path().lexically_relative(folder).string());
        }
    }
    return files;
}

ImportOutcome outcome_of(state::AppState const& state, fs::path const& root)
{
    std::vector<std::pair<std::string, std::string>> ids;
    for (std::size_t i = 0; i < state.videos.size(); ++i)
    {
        ids.emplace_back(uuid::to_string(state.videos[i].id), "<record " + std::to_string(i) + ">");
    }
    for (std::size_t i = 0; i < state.runtime_logs.size(); ++i)
    {
        ids.emplace_back(uuid::to_string(state.runtime_logs[i].id), "<log " + std::to_string(i) + ">");
    }
    auto const placed = [&](std::string text)
    {
        for (auto const& [id, place] : ids)
        {
            for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at))
            {
                text.replace(at, id.size(), place);
            }
        }
        return text;
    };
    ImportOutcome out;
    out.status = state.status_text;
    for (auto const& video : std::as_const(state.videos))
    {
        out.videos.push_back(placed(::json::to_text(video)));
    }
    for (auto const& task : std::as_const(state.download_task_history))
    {
        out.tasks.push_back(placed(::json::to_text(task)));
    }
    for (auto const& entry : state.runtime_logs)
    {
        out.logs.push_back(placed(::json::to_text(entry)));
    }
    for (auto const& file : files_under(root))
    {
        out.files.insert(placed(file));
    }
    return out;
}

class MaterialCommands : public ::testing::Test
{
  protected:
    MaterialCommands()
    {
        state_store::Services services;
        services.resolve_user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
        services.clock = &clock;
        services.write_text = [this](fs::path const& path, std::string_view text) -> Result<void>
        {
            if (path.parent_path() == backups())
            {
                // Whether another thread could take the state lock while the backup is written.
                bool free = false;
                std::thread([&] { free = host.backend.state_lock->try_lock_for(std::chrono::milliseconds(0)).has_value(); })
                    .join();
                backup_writes_lock_free.push_back(free);
            }
            if (refuse_writes || (refuse_backups && path.parent_path() == backups()))
            {
                return make_error(ErrorKind::Io, "磁盘已满");
            }
            return repository::fs_utils::atomic_write_text(path, text, false);
        };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        EXPECT_TRUE(store->save_state(state).has_value());
        host.store = store.get();
        host.clock = &clock;
        fs::create_directories(outside);
    }

    fs::path root() const { return dir / "lib"; }
    fs::path material() const { return root() / "视频下载与文稿"; }
    fs::path backups() const { return dir / "backups"; }

    state::AppState load()
    {
        auto guard = host.backend.lock_state();
        return store->load_state().value();
    }

    void save(state::AppState const& state)
    {
        auto guard = host.backend.lock_state();
        ASSERT_TRUE(store->save_library_and_state(const_cast<state::AppState&>(state)));
    }

    test_support::TempDir dir;
    test_support::FixedClock clock;
    bool refuse_writes = false;
    bool refuse_backups = false;
    std::vector<bool> backup_writes_lock_free;
    std::unique_ptr<state_store::StateStore> store;
    lm::Host host;
    fs::path outside = dir / "outside";
};

TEST_F(MaterialCommands, ImportCountsAndSkipsOnTheSecondRun)
{
    ASSERT_TRUE(test_support::make_test_clip(outside / "a.mp4"));
    fs::create_directories(outside / "b");
    ASSERT_TRUE(test_support::make_test_clip(outside / "b" / "c.mp4"));
    write_file(outside / "note.txt", "x");
    auto first = lm::import_local_videos(host, {(outside / "a.mp4").string(), (outside / "b").string(),
                                                (outside / "b" / "c.mp4").string(), (outside / "note.txt").string()});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ("本地导入完成：成功 2，跳过 1，转写入队 0，OCR 入队 0，失败 0", first.value().status_text);
    EXPECT_EQ(2u, load().videos.size());
    auto second = lm::import_local_videos(host, {(outside / "a.mp4").string(), (outside / "b").string()});
    ASSERT_TRUE(second);
    EXPECT_EQ("本地导入完成：成功 0，跳过 2，转写入队 0，OCR 入队 0，失败 0", second.value().status_text);
}

TEST_F(MaterialCommands, AQueueThatCannotStartIsAWarningOfASavedImport)
{
    auto state = load();
    state.settings.auto_transcribe_after_download = true;
    save(state);
    ASSERT_TRUE(test_support::make_test_clip(outside / "a.mp4"));
    host.drain_transcription = []() -> Result<void> { return make_error(ErrorKind::Tool, "转写引擎不可用"); };
    auto imported = lm::import_local_videos(host, {(outside / "a.mp4").string()});
    ASSERT_TRUE(imported) << imported.error().message;
    std::string const expected = "本地导入完成：成功 1，跳过 0，转写入队 1，OCR 入队 0，失败 0；自动识别未启动：转写引擎不可用";
    EXPECT_EQ(expected, imported.value().status_text);
    auto const saved = load();
    EXPECT_EQ(1u, saved.videos.size());
    auto const entry = std::find_if(saved.runtime_logs.begin(), saved.runtime_logs.end(),
                                    [](state::RuntimeLogEntry const& e) { return e.title == "导入本地视频"; });
    ASSERT_NE(saved.runtime_logs.end(), entry);
    EXPECT_EQ("warning", entry->level);
    EXPECT_EQ(expected, entry->message);
}

// A backup the import makes due is written after the state lock is let go (after the save, whose own
// snapshot of new tasks may come first) and holds the new record; a failed one leaves the import saved
// and is logged.
TEST_F(MaterialCommands, AutoBackupOfAnImportIsWrittenOutsideTheLock)
{
    auto state = load();
    state.settings.client_auto_backup_every_new_tasks = 1;
    state.settings.client_auto_backup_folder_path = backups().string();
    save(state);
    ASSERT_TRUE(test_support::make_test_clip(outside / "a.mp4"));
    ASSERT_TRUE(test_support::make_test_clip(outside / "b.mp4"));

    auto first = lm::import_local_videos(host, {(outside / "a.mp4").string()});
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_FALSE(backup_writes_lock_free.empty());
    EXPECT_TRUE(backup_writes_lock_free.back());
    std::size_t written = 0;
    for (auto const& entry : fs::directory_iterator(backups()))
    {
        ++written;
        EXPECT_NE(std::string::npos, read_file(entry.path()).find("a.mp4")) << entry.path();
    }
    EXPECT_EQ(backup_writes_lock_free.size(), written);

    refuse_backups = true;
    backup_writes_lock_free.clear();
    auto second = lm::import_local_videos(host, {(outside / "b.mp4").string()});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ("本地导入完成：成功 1，跳过 0，转写入队 0，OCR 入队 0，失败 0", second.value().status_text);
    ASSERT_FALSE(backup_writes_lock_free.empty());
    EXPECT_TRUE(backup_writes_lock_free.back());
    auto const saved = load();
    EXPECT_EQ(2u, saved.videos.size());
    auto const entry = std::find_if(saved.runtime_logs.begin(), saved.runtime_logs.end(),
                                    [](state::RuntimeLogEntry const& e) { return e.message == "自动备份失败：磁盘已满"; });
    ASSERT_NE(saved.runtime_logs.end(), entry);
    EXPECT_EQ("客户端自动备份失败", entry->title);
    EXPECT_EQ("warning", entry->level);
    EXPECT_EQ(saved.runtime_logs, second.value().runtime_logs); // the answer is what was saved
}

// The import's files reach the disk with the state lock let go; a command that saves meanwhile is not
// overwritten: the records are added again to what it saved, and every copy made belongs to a record.
TEST_F(MaterialCommands, AnImportSavedWhileAnotherCommandSavesKeepsBoth)
{
    // The store of the running application, whose saves let the lock go while the disk works.
    state_store::Services services;
    services.resolve_user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
    services.clock = &clock;
    state_store::StateStore disk_store(std::move(services));
    host.store = &disk_store;
    ASSERT_TRUE(test_support::make_test_clip(outside / "a.mp4"));
    ASSERT_TRUE(test_support::make_test_clip(outside / "b.mp4"));

    std::thread other;
    int adds = 0;
    host.mark_hold_step = [&](char const* step)
    {
        if (std::string_view(step) == "added" && ++adds == 1)
        {
            // Waits for the lock, which the import lets go while its files are flushed.
            other = std::thread(
                [&]
                {
                    auto guard = host.backend.lock_state();
                    auto state = disk_store.load_state().value();
                    state::VideoItem record;
                    record.id = uuid::new_v4();
                    record.title = "别处加的";
                    state.videos.insert(state.videos.begin(), record);
                    EXPECT_TRUE(disk_store.save_library_and_state(state));
                });
        }
    };
    auto imported = lm::import_local_videos(host, {(outside / "a.mp4").string(), (outside / "b.mp4").string()});
    other.join();
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ("本地导入完成：成功 2，跳过 0，转写入队 0，OCR 入队 0，失败 0", imported.value().status_text);

    auto const saved = [&]
    {
        auto guard = host.backend.lock_state();
        return disk_store.load_state().value();
    }();
    std::set<std::string> titles;
    std::set<std::string> recorded;
    for (auto const& video : std::as_const(saved.videos))
    {
        titles.insert(video.title.value_or(""));
        if (video.downloaded_video_path)
        {
            recorded.insert(fs::path(*video.downloaded_video_path).filename().string());
        }
    }
    EXPECT_EQ(3U, saved.videos.size());
    EXPECT_TRUE(titles.contains("别处加的"));
    EXPECT_EQ((std::set<std::string>{"a.mp4", "b.mp4"}), recorded);
    std::set<std::string> copies;
    for (auto const& entry : fs::recursive_directory_iterator(material()))
    {
        if (entry.path().extension() == ".mp4")
        {
            copies.insert(entry.path().filename().string());
        }
    }
    EXPECT_EQ(recorded, copies);
}

TEST_F(MaterialCommands, MoveKeepsSourcesWhenTheSaveFails)
{
    auto state = load();
    state::VideoItem record;
    record.id = uuid::new_v4();
    record.file_name = "clip.mp4";
    record.downloaded_video_path = "/nowhere/clip.mp4";
    state.videos.push_back(record);
    save(state);
    write_file(outside / "clip.mp4", "video");
    write_file(outside / "clip.txt", "文稿");

    refuse_writes = true;
    auto failed = lm::relink_missing_videos_from_folder(host, outside.string(), false, true, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(fs::exists(outside / "clip.mp4"));
    EXPECT_TRUE(fs::exists(outside / "clip.txt"));
    EXPECT_FALSE(fs::exists(material() / "clip.mp4"));
    EXPECT_FALSE(fs::exists(material() / "clip.txt"));

    refuse_writes = false;
    auto moved = lm::relink_missing_videos_from_folder(host, outside.string(), true, true, std::nullopt);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ("批量重链完成：成功 1，未匹配 0，冲突 0", moved.value().status_text);
    EXPECT_FALSE(fs::exists(outside / "clip.mp4"));
    EXPECT_FALSE(fs::exists(outside / "clip.txt"));
    EXPECT_EQ("video", read_file(material() / "clip.mp4"));
    EXPECT_EQ(std::optional<std::string>((material() / "clip.mp4").string()), load().videos.front().downloaded_video_path);

    auto missing = lm::relink_missing_videos_from_folder(host, (dir / "nothing").string(), false, false, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ("素材文件夹不存在", missing.error().message);
}

// The first frame the import made goes with the record when it is relinked by copy, in every mode and
// whether the picked file is the import's source or the library's own copy.
TEST_F(MaterialCommands, RelinkKeepsTheFirstFrameTheImportMade)
{
    host.import_tools = [](state::AppSettings const&)
    {
        repository::import::ImportTools tools;
        tools.ffmpeg = "/usr/bin/ffmpeg";
        tools.ffprobe = "/usr/bin/ffprobe";
        return tools;
    };
    ASSERT_TRUE(test_support::make_test_clip(outside / "clip.mp4"));
    auto imported = lm::import_local_videos(host, {(outside / "clip.mp4").string()});
    ASSERT_TRUE(imported) << imported.error().message;
    ASSERT_EQ(1u, imported->videos.size());
    auto const id = imported->videos.front().id;
    ASSERT_TRUE(imported->videos.front().video_first_frame_path);
    struct Row
    {
        char const* mode;
        fs::path source;
        bool video_gone; // the record's video was deleted first, as when a relink is needed
    };
    std::vector<Row> const rows{{"copy", outside / "clip.mp4", true},
                                {"copy", outside / "clip.mp4", false},
                                {"copy", material() / "clip.mp4", false},
                                {"link", outside / "clip.mp4", false},
                                {"move", material() / "clip.mp4", false}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.mode) + " " + row.source.string() + (row.video_gone ? " (gone)" : ""));
        if (row.video_gone)
        {
            auto const video = load().videos.front().downloaded_video_path;
            ASSERT_TRUE(video);
            fs::remove(*video);
        }
        auto relinked = lm::relink_video_file(host, id, row.source.string(), row.mode);
        ASSERT_TRUE(relinked) << relinked.error().message;
        auto const& record = relinked->videos.front();
        ASSERT_TRUE(record.video_first_frame_path) << "the first frame was dropped";
        EXPECT_TRUE(fs::is_regular_file(*record.video_first_frame_path)) << *record.video_first_frame_path;
    }
}

TEST_F(MaterialCommands, RenameRules)
{
    struct Row
    {
        std::string name;
        std::string error; // empty: accepted
    };
    std::string const forbidden = "文件名称包含系统不允许的字符：/ \\ < > : \" | ? *";
    std::vector<Row> const rows = {
        {"  ", "文件名称不能为空"},
        {"..", "文件名称不能是 . 或 .."},
        {"a .", "文件名称不能以句点或空格结尾"},
        {"a?b.mp4", forbidden},
        {"a\x7f.mp4", forbidden},
        {"a\xC2\x85.mp4", forbidden},
        {"con.mp4", "该文件名称是系统保留名称，请换一个名字"},
        {"Aux.mkv", "该文件名称是系统保留名称，请换一个名字"},
        {"com1.mov", "该文件名称是系统保留名称，请换一个名字"},
        {"LPT9.avi", "该文件名称是系统保留名称，请换一个名字"},
        {"com0.mp4", ""},
        {"COM10.mp4", ""},
        {"console.mp4", ""},
        {std::string(251, 'a') + ".mp4", ""},
        {std::string(252, 'a') + ".mp4", "文件名称过长，请缩短后再试"},
        {" 片段一.mp4 ", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto checked = lm::checked_video_file_name(row.name);
        if (row.error.empty())
        {
            EXPECT_TRUE(checked) << checked.error().message;
        }
        else
        {
            ASSERT_FALSE(checked);
            EXPECT_EQ(row.error, checked.error().message);
        }
    }
}

TEST_F(MaterialCommands, RenameOnDiskAndBackWhenTheSaveFails)
{
    write_file(material() / "clip.mp4", "v");
    auto state = load();
    state::VideoItem record;
    record.id = uuid::new_v4();
    record.file_name = "clip.mp4";
    record.downloaded_video_path = (material() / "clip.mp4").string();
    state.videos.push_back(record);
    state::DownloadTaskSnapshot trashed;
    trashed.id = uuid::new_v4();
    trashed.downloaded_video_path = (material() / "clip.mp4").string();
    state.deleted_task_history.push_back(trashed);
    save(state);

    refuse_writes = true;
    auto failed = lm::rename_video_file(host, record.id, "片段一.mp4");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("重命名后的数据保存失败，真实视频文件已恢复原名称：")) << failed.error().message;
    EXPECT_TRUE(fs::exists(material() / "clip.mp4"));
    EXPECT_FALSE(fs::exists(material() / "片段一.mp4"));

    refuse_writes = false;
    EXPECT_EQ("新文件名称必须保留有效的视频文件扩展名", lm::rename_video_file(host, record.id, "clip.txt").error().message);
    auto renamed = lm::rename_video_file(host, record.id, "片段一.mp4");
    ASSERT_TRUE(renamed) << renamed.error().message;
    EXPECT_EQ("片段一.mp4", renamed.value().file_name);
    EXPECT_TRUE(fs::exists(material() / "片段一.mp4"));
    auto const saved = load();
    EXPECT_EQ(std::optional<std::string>((material() / "片段一.mp4").string()),
              saved.deleted_task_history.front().downloaded_video_path);

    write_file(root() / "其他" / "x.mp4", "v");
    auto outside_state = load();
    outside_state.videos.front().downloaded_video_path = (root() / "其他" / "x.mp4").string();
    save(outside_state);
    auto refused = lm::rename_video_file(host, record.id, "y.mp4");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("当前记录链接到视频库外部文件")) << refused.error().message;
}

TEST_F(MaterialCommands, OpenContextModes)
{
    auto context = lm::inspect_movuna_open_context(host, outside.string());
    ASSERT_TRUE(context);
    EXPECT_EQ("invalid", context.value().suggested_mode);
    EXPECT_EQ("请选择 .mvlb 或 .movunadb 文件", context.value().message);

    // A library file whose three videos are gone, copied into an empty folder: a standalone file.
    auto state = load();
    for (int i = 0; i < 3; ++i)
    {
        state::VideoItem record;
        record.id = uuid::new_v4();
        record.file_name = "v" + std::to_string(i) + ".mp4";
        record.downloaded_video_path = "/nowhere/v" + std::to_string(i) + ".mp4";
        state.videos.push_back(record);
    }
    save(state);
    fs::create_directories(dir / "copy");
    fs::copy_file(state.active_library->database_path, dir / "copy" / "lib.mvlb");
    auto standalone = lm::inspect_movuna_open_context(host, (dir / "copy" / "lib.mvlb").string());
    ASSERT_TRUE(standalone) << standalone.error().message;
    EXPECT_EQ("standaloneNeedsChoice", standalone.value().suggested_mode);
    EXPECT_EQ("这是一个独立 Movuna 文件，共 3 条记录，已链接 0 条，缺失视频 3 条。", standalone.value().message);

    // The same file inside a standard library root is opened as a library.
    fs::create_directories(dir / "copy" / "视频下载与文稿");
    auto known = lm::inspect_movuna_open_context(host, (dir / "copy" / "lib.mvlb").string());
    ASSERT_TRUE(known);
    EXPECT_EQ("repository", known.value().suggested_mode);
    EXPECT_EQ("这个 Movuna 文件位于标准或已知视频库中，可直接按视频库模式打开。", known.value().message);
}

TEST_F(MaterialCommands, TablePreviewAndImport)
{
    write_file(outside / "note.txt", "不是图片");
    std::string const table = "标题,平台,链接,封面图\n"
                              "第一条,抖音,https://v.example/1," + (outside / "note.txt").string() + "\n"
                              "第一条,抖音,https://v.example/1,\n"
                              "第二条,抖音,https://v.example/2,\n";
    write_file(outside / "t.csv", table);
    write_file(outside / "t.txt", table);
    auto refused = lm::preview_table_import(host, (outside / "t.txt").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ("表格导入支持 CSV、TSV、HTML 和 Excel HTML（.xls）", refused.error().message);
    EXPECT_EQ("请选择有效的 CSV 或 TSV 表格文件", lm::preview_table_import(host, " ").error().message);

    auto preview = lm::preview_table_import(host, (outside / "t.csv").string());
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(3u, preview.value().total_rows);
    EXPECT_EQ(2u, preview.value().valid_rows);
    EXPECT_EQ(1u, preview.value().duplicate_rows);
    EXPECT_EQ("comma", preview.value().delimiter);

    auto imported = lm::import_table_to_active_library(host, (outside / "t.csv").string(), true, true, true);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ("表格导入完成：新增 2 条，跳过重复 1 条，跳过无效 0 条", imported.value().status_text);
    auto const saved = load();
    ASSERT_EQ(2u, saved.videos.size());
    EXPECT_EQ(std::optional<std::string>("第二条"), saved.videos.front().title);
    EXPECT_EQ(2u, saved.videos.front().sequence_number);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(root() / "封面图", ec));
}

// A library with two records and a table of mixed rows: new ones with cover, transcript and video cells,
// a repeat of a record, a repeat of an earlier row, an empty row, missing and refused files, a video
// already inside the library.
class TableImport : public MaterialCommands
{
  protected:
    TableImport()
    {
        auto state = load();
        state::VideoItem old_linked;
        old_linked.id = uuid::new_v4();
        old_linked.title = "旧的一条";
        old_linked.source_link = "https://v.example/dup";
        old_linked.sequence_number = 7;
        state::VideoItem old_named;
        old_named.id = uuid::new_v4();
        old_named.file_name = "旧片.mp4";
        old_named.title = "旧片";
        old_named.sequence_number = 3;
        state.videos = {old_linked, old_named};
        save(state);
        fs::create_directories(root() / "封面图");
        fs::create_directories(material());
        // A cover of an existing record that only the import's last step attaches.
        EXPECT_TRUE(test_support::make_test_picture(root() / "封面图" / "旧片.png", 8, 8));
        EXPECT_TRUE(test_support::make_test_picture(outside / "c1.png", 8, 8));
        write_file(outside / "v1.mp4", "not much of a video");
        write_file(material() / "inside.mp4", "already here");
        write_file(outside / "t1.txt", "  第一条的文稿  ");
        write_file(outside / "note.txt", "不是图片");
        std::string const o = outside.string();
        std::string const table =
            "标题,平台,链接,封面图,本地视频,时长,播放量,transcriptPath,备注,自定义\n"
            "新一,抖音,https://v.example/1," + o + "/c1.png," + o + "/v1.mp4,2:03,12," + o + "/t1.txt,备注一,甲\n"
            "重复旧,抖音,https://v.example/dup,,,,,,,\n"
            ",,,,,,,,,只有自定义\n"
            "新二,快手,https://v.example/2," + o + "/missing.png," + o + "/v1.mp4,,1.2万," + o + "/t1.txt,,\n"
            "新一,抖音,https://v.example/3,,,,,,,\n"
            "新三,B站,www.v.example/4/," + o + "/note.txt,,,,,,\n"
            "新四,抖音,https://v.example/5,," + material().string() + "/inside.mp4,,,,,\n";
        write_file(outside / "t.csv", table);
        for (auto const* folder : {"lib", "data"})
        {
            fs::create_directories(dir / "snapshot");
            fs::copy(dir / folder, dir / "snapshot" / folder, fs::copy_options::recursive);
        }
    }

    // Back to the library and the state as the fixture made them (the import renames the library file).
    void restore()
    {
        auto guard = host.backend.lock_state();
        for (auto const* folder : {"lib", "data"})
        {
            fs::remove_all(dir / folder);
            fs::copy(dir / "snapshot" / folder, dir / folder, fs::copy_options::recursive);
        }
    }

    std::string table_path() const { return (outside / "t.csv").string(); }

};

TEST_F(TableImport, EndsInTheLibraryTheOneHoldImportMade)
{
    for (auto const flags : {std::array{true, true, true}, std::array{false, false, false}})
    {
        SCOPED_TRACE(flags[0]);
        auto expected = one_hold_table_import(host, table_path(), flags[0], flags[1], flags[2]);
        ASSERT_TRUE(expected) << expected.error().message;
        ImportOutcome const wanted = outcome_of(load(), root());
        restore();
        auto imported = lm::import_table_to_active_library(host, table_path(), flags[0], flags[1], flags[2]);
        ASSERT_TRUE(imported) << imported.error().message;
        EXPECT_EQ(wanted.status, imported.value().status_text);
        ImportOutcome const got = outcome_of(load(), root());
        EXPECT_EQ(wanted.videos, got.videos);
        EXPECT_EQ(wanted.tasks, got.tasks);
        EXPECT_EQ(wanted.logs, got.logs);
        EXPECT_EQ(wanted.files, got.files);
        EXPECT_TRUE(outcome_of(expected.value(), root()) == outcome_of(imported.value(), root()));
        restore();
    }
    // The figures the comparison stands on.
    auto imported = lm::import_table_to_active_library(host, table_path(), true, true, true);
    ASSERT_TRUE(imported);
    EXPECT_EQ("表格导入完成：新增 4 条，跳过重复 2 条，跳过无效 1 条", imported.value().status_text);
    auto const saved = load();
    ASSERT_EQ(6u, saved.videos.size());
    std::vector<std::uint32_t> numbers;
    for (auto const& video : std::as_const(saved.videos))
    {
        numbers.push_back(video.sequence_number);
    }
    EXPECT_EQ((std::vector<std::uint32_t>{11, 10, 9, 8, 7, 3}), numbers);
    EXPECT_EQ(std::optional<std::string>("新四"), saved.videos.front().title);
    EXPECT_TRUE(saved.videos[5].post_cover_path.has_value());
}

TEST_F(TableImport, RowsAreMadeWithoutTheLockAndCheckedAgainAgainstRecordsAddedMeanwhile)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
    std::vector<bool> lock_free;
    host.table_progress = [&](std::uint64_t done, std::uint64_t total)
    {
        told.emplace_back(done, total);
        bool free = false;
        std::thread([&] { free = host.backend.state_lock->try_lock_for(std::chrono::milliseconds(0)).has_value(); })
            .join();
        lock_free.push_back(free);
        if (done == total)
        {
            // Another command adds the video of the row "新二" (which copied v1.mp4 as v1-2.mp4) and a
            // record numbered higher than any before.
            auto state = load();
            state::VideoItem other;
            other.id = uuid::new_v4();
            other.title = "别处加的";
            other.source_link = "https://v.example/2";
            other.sequence_number = 20;
            state.videos.insert(state.videos.begin(), other);
            save(state);
        }
    };
    auto imported = lm::import_table_to_active_library(host, table_path(), true, true, true);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 7}, {7, 7}}), told);
    EXPECT_EQ((std::vector<bool>{true, true}), lock_free);
    EXPECT_EQ("表格导入完成：新增 3 条，跳过重复 3 条，跳过无效 1 条", imported.value().status_text);
    auto const saved = load();
    std::vector<std::string> titles;
    std::vector<std::uint32_t> numbers;
    for (auto const& video : std::as_const(saved.videos))
    {
        titles.push_back(video.title.value_or(""));
        numbers.push_back(video.sequence_number);
    }
    EXPECT_EQ((std::vector<std::string>{"新四", "新三", "新一", "别处加的", "旧的一条", "旧片"}), titles);
    EXPECT_EQ((std::vector<std::uint32_t>{23, 22, 21, 20, 7, 3}), numbers);
    std::error_code ec;
    EXPECT_TRUE(fs::exists(material() / "v1.mp4", ec));
    EXPECT_FALSE(fs::exists(material() / "v1-2.mp4", ec)); // the left-out row's copies are gone
    EXPECT_TRUE(fs::exists(material() / "t1.txt", ec));
    EXPECT_FALSE(fs::exists(material() / "t1-2.txt", ec));
    EXPECT_TRUE(saved.videos[5].post_cover_path.has_value());
}

// The records an import brings are worked out for their first save (paths, transcript layout,
// sidecars, record texts) before its last hold: the sidecar pass of the save under the lock passes
// over every record.
TEST_F(TableImport, TheLastHoldSavesNewRecordsWorkedOutBeforeIt)
{
    ASSERT_TRUE(test_support::make_test_clip(outside / "a.mp4"));
    // Rows whose cells name no file: a transcript read from outside is read again at every save.
    write_file(outside / "links.csv", "标题,平台,链接\n新甲,抖音,https://v.example/a\n新乙,快手,https://v.example/b\n");
    auto const& memo = *store->library_services().storage_memo;
    (void)load(); // the library's first load in this process attaches the existing cover
    std::vector<std::pair<char const*, std::function<Result<state::AppState>()>>> const imports{
        {"table", [&] { return lm::import_table_to_active_library(host, (outside / "links.csv").string(), true, true, true); }},
        {"local", [&] { return lm::import_local_videos(host, {(outside / "a.mp4").string()}); }},
    };
    for (auto const& [name, import] : imports)
    {
        SCOPED_TRACE(name);
        auto imported = import();
        ASSERT_TRUE(imported) << imported.error().message;
        EXPECT_EQ(0U, memo.last_migrated());
        EXPECT_EQ(0U, memo.last_persisted());
    }
    EXPECT_EQ(5U, load().videos.size());
}

TEST_F(TableImport, AnotherLibraryOpenedMeanwhileSavesNothing)
{
    host.table_progress = [&](std::uint64_t done, std::uint64_t total)
    {
        if (done == total)
        {
            auto state = load();
            fs::create_directories(dir / "other");
            state.active_library = test_support::open_test_library(dir / "other");
            save(state);
        }
    };
    auto imported = lm::import_table_to_active_library(host, table_path(), true, true, true);
    ASSERT_FALSE(imported);
    EXPECT_EQ("视频库已切换，本次表格导入未保存，请重新导入", imported.error().message);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(material() / "v1.mp4", ec));
    EXPECT_EQ(std::string::npos, read_file(root() / "lib.mvlb").find("新一"));
}

} // namespace
