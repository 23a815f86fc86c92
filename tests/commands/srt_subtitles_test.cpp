/*
 * Tests loading and saving the SRT subtitle of a video record, including where the file is looked
 * for, how its text is normalised and what is undone when a save fails. A test first calls
 * save_library to store a library with one video and one task, then passes the returned id to the
 * load or save command. It then compares the answer with the files on disk and with the state
 * loaded again. The store's text writer is replaced, so that a write of the state file can be made
 * to fail at a chosen moment.
 */
#include "commands/srt_subtitles.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "state/state_store.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr std::string_view Material = "视频下载与文稿";
// Already in the form that a save produces (numbered from 1, LF line ends, a blank line between
// cues), and compared byte for byte to show that a file was left alone.
constexpr std::string_view ThreeCues = "1\n00:00:01,000 --> 00:00:02,500\n一\n\n"
                                       "2\n00:00:03,000 --> 00:00:04,000\n二\n\n"
                                       "3\n00:00:05,000 --> 00:00:06,000\n三\n";

// A library with one record over a clip, a task of that clip, and a store whose state.json writes can be
// refused.
class SrtSubtitleCommandsTest : public ::testing::Test
{
  protected:
    SrtSubtitleCommandsTest()
    {
        fs::create_directories(dir.path() / "data");
        fs::create_directories(root() / Material);
        write_file(root() / "lib.mvlb", "{}");
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path() / "data"; };
        services.clock = &clock;
        // Reads the flag at each call, so a test can switch it around a single command. Other
        // paths are still written while the flag is set, which lets a save get part of the way
        // before it fails.
        services.write_text = [this](fs::path const& path, std::string_view text) -> Result<void>
        {
            if (refuse_state_writes && path.filename() == "state.json")
            {
                return make_error(ErrorKind::Io, "磁盘已满");
            }
            write_file(path, text);
            return {};
        };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        host.store = store.get();
        host.backend = backend;
        host.clock = &clock;
    }

    [[nodiscard]] fs::path root() const { return dir.path() / "library"; }
    [[nodiscard]] fs::path material() const { return root() / Material; }

    // One record over `video` (created), optionally with a recorded subtitle path; its id.
    std::string save_library(fs::path const& video, std::optional<std::string> recorded_srt = std::nullopt, bool read_only = false)
    {
        fs::create_directories(video.parent_path());
        write_file(video, "video bytes");
        state::AppState state = state::AppState::defaults(clock);
        state.active_library =
            state::ActiveLibrary{"lib", root().string(), (root() / "lib.mvlb").string(), "已打开", read_only};
        state::VideoItem record;
        record.id = uuid::new_v4();
        record.file_name = video.filename().string();
        record.platform = "localImport";
        record.downloaded_video_path = video.string();
        if (recorded_srt)
        {
            record.custom_field_values["__sensevoiceSrtPath"] = *recorded_srt;
        }
        state.videos.push_back(record);
        state::DownloadTaskSnapshot task;
        task.id = uuid::new_v4();
        task.downloaded_video_path = video.string();
        // Ties the task to the record by id, besides the shared video path, so that a subtitle
        // save can be seen to update the task too.
        task.custom_field_values["__taskVideoId"] = uuid::to_string(record.id);
        state.download_task_history.push_back(task);
        // The state loaded here is not used; locked stays in scope so that it lasts until the save
        // is done.
        auto locked = state_store::lock_and_load(backend, *store);
        // EXPECT_TRUE, because ASSERT_TRUE cannot be used in a function that returns a value.
        EXPECT_TRUE(locked);
        EXPECT_TRUE(store->save_library_and_state(state));
        return uuid::to_string(record.id);
    }

    // Loads through the store again, so a test sees what was saved and not what a command
    // returned.
    [[nodiscard]] state::AppState saved_state()
    {
        auto locked = state_store::lock_and_load(backend, *store);
        EXPECT_TRUE(locked);
        return locked ? locked->state : state::AppState{};
    }

    // Every file under the library's material folder, so that a test sees stray backups and temporaries.
    [[nodiscard]] std::vector<std::string> material_files() const
    {
        std::vector<std::string> out;
        for (auto const& entry : fs::recursive_directory_iterator(material()))
        {
            if (entry.is_regular_file())
            {
                out.push_back(fs::relative(entry.path(), material()).string());
            }
        }
        // Directory iteration has no fixed order, so the list is sorted before tests compare it.
        std::sort(out.begin(), out.end());
        return out;
    }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    movuna_backend::MovunaBackend backend;
    std::unique_ptr<state_store::StateStore> store;
    commands::transcript::CommandHost host;
    // Must be false whenever save_library runs, since that writes the state file as well.
    bool refuse_state_writes = false;
};

TEST_F(SrtSubtitleCommandsTest, LoadReturnsTheStoredTextAndTheSortedCues)
{
    auto const id = save_library(material() / "clip.mp4");
    // A video without a subtitle is not an error: the answer has empty text, no cues and the path
    // beside the video, clip.mp4 giving clip.srt.
    auto missing = commands::transcript::load_srt_subtitle(host, id);
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(missing->exists);
    EXPECT_EQ("", missing->srt_text);
    EXPECT_TRUE(missing->document.cues.empty());
    EXPECT_EQ((material() / "clip.srt").string(), missing->path);

    // The cues are stored in reverse order and with CR LF. The text must come back byte for byte,
    // while the parsed cues are sorted by start time, so the one at 1 s comes before the one at 3
    // s.
    std::string const stored = "2\r\n00:00:03,000 --> 00:00:04,000\r\n后\r\n\r\n1\r\n00:00:01,000 --> 00:00:02,000\r\n前\r\n";
    write_file(material() / "clip.srt", stored);
    auto loaded = commands::transcript::load_srt_subtitle(host, id);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(loaded->exists);
    EXPECT_EQ(stored, loaded->srt_text);
    ASSERT_EQ(2U, loaded->document.cues.size());
    EXPECT_EQ("前", loaded->document.cues[0].text);
    EXPECT_DOUBLE_EQ(3.0, loaded->document.cues[1].start_time);
    // The checks below match raw JSON text, so they also fix the order of the keys and that whole
    // seconds are written as 1.0. In the raw string literal, \r\n is backslashes and letters,
    // which is how JSON escapes the line break.
    auto const answer = json::to_text(*loaded);
    EXPECT_TRUE(answer.starts_with(R"({"videoId":")" + id + R"(","path":")")) << answer;
    EXPECT_NE(std::string::npos, answer.find(R"(","exists":true,"srtText":"2\r\n)")) << answer;
    EXPECT_NE(std::string::npos, answer.find(R"("document":{"cues":[{"startTime":1.0,"endTime":2.0,"text":"前"})")) << answer;
}

TEST_F(SrtSubtitleCommandsTest, LoadRefusesUnsafeOrBrokenFiles)
{
    auto const id = save_library(material() / "clip.mp4");
    write_file(dir.path() / "elsewhere.srt", std::string(ThreeCues));
    struct Row
    {
        std::string name;
        std::function<void()> make;
        std::string error;
    };
    // The link is refused for being a link, although its target is a valid subtitle. The 20 MiB
    // file exceeds the 16 MiB limit. In the last row a good first cue does not save the file: the
    // bad second one refuses it all, and cues are counted from 1 in the message.
    std::vector<Row> const rows{
        {"link", [&] { fs::create_symlink(dir.path() / "elsewhere.srt", material() / "clip.srt"); },
         "同名 SRT 字幕必须是普通文件，不能是符号链接"},
        {"20 MiB", [&] { write_file(material() / "clip.srt", std::string(20U * 1024 * 1024, 'a')); },
         "SRT 字幕超过安全读取上限（16 MiB）"},
        {"broken timing",
         [&] { write_file(material() / "clip.srt", "1\n00:00:01,000 --> 00:00:02,000\n好\n\n2\n00:00:xx --> 00:00:04,000\n坏\n"); },
         "第 2 条 SRT 时间格式无效"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Clears what the row before left behind. On a symbolic link this removes the link and not
        // its target, and a missing file is no error.
        fs::remove(material() / "clip.srt");
        row.make();
        auto refused = commands::transcript::load_srt_subtitle(host, id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(row.error, refused.error().message);
    }
    // The broken file of the last row is still there, so this message shows that the record is
    // looked up first.
    auto unknown = commands::transcript::load_srt_subtitle(host, uuid::to_string(uuid::new_v4()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ("没有找到要读取字幕的视频记录", unknown.error().message);
}

TEST_F(SrtSubtitleCommandsTest, SaveWritesACleanFileAndMakesTheSubtitleTheTranscriptSource)
{
    auto const id = save_library(material() / "clip.mp4");
    // Out of order, CR LF, no numbers, "." before the milliseconds, and one cue of 0.1 s.
    std::string const edited = "00:00:05.000 --> 00:00:06.000\r\n三\r\n\r\n"
                               "00:00:01,000 --> 00:00:01,100\r\n一\r\n\r\n"
                               "7\r\n00:00:03,000 --> 00:00:04,000\r\n二\r\n";
    // The cues are sorted by time and numbered anew, so the one numbered 7 becomes 2. The cue from
    // 1,000 to 1,100 lasts 0.1 s and is stretched to 0.2 s, ending at 1,200.
    std::string const clean = "1\n00:00:01,000 --> 00:00:01,200\n一\n\n"
                              "2\n00:00:03,000 --> 00:00:04,000\n二\n\n"
                              "3\n00:00:05,000 --> 00:00:06,000\n三\n";
    auto saved = commands::transcript::save_srt_subtitle(host, id, edited);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(saved->exists);
    EXPECT_EQ(clean, saved->srt_text);
    EXPECT_EQ(clean, read_file(material() / "clip.srt"));
    EXPECT_EQ((std::vector<std::string>{"clip.mp4", "clip.srt"}), material_files()) << "no backup or temporary left";
    ASSERT_EQ(3U, saved->document.cues.size());
    // The times are floating-point seconds, so their difference is compared with a tolerance.
    EXPECT_NEAR(0.2, saved->document.cues[0].end_time - saved->document.cues[0].start_time, 1e-9);

    auto const state = saved_state();
    EXPECT_EQ("SRT 字幕已保存", state.status_text);
    ASSERT_EQ(1U, state.videos.size());
    auto const& record = state.videos[0];
    EXPECT_EQ("srtSubtitle", record.transcript_source.value_or(""));
    // The record keeps the full path of the subtitle, which later loads can follow.
    EXPECT_EQ((material() / "clip.srt").string(), record.custom_field_values.at("__sensevoiceSrtPath"));
    EXPECT_EQ("srtSubtitle", record.custom_field_values.at("__transcriptSource"));
    EXPECT_EQ("markdownTripleV2", record.custom_field_values.at("__transcriptStorageSchema"));
    ASSERT_EQ(1U, state.download_task_history.size());
    // The task that belongs to the video must name the same transcript source as the record.
    EXPECT_EQ("srtSubtitle", state.download_task_history[0].custom_field_values.at("__transcriptSource"));

    // What the save answers loads back to the same cues.
    auto loaded = commands::transcript::load_srt_subtitle(host, id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(clean, loaded->srt_text);
}

TEST_F(SrtSubtitleCommandsTest, RefusedSavesChangeNothing)
{
    auto const id = save_library(material() / "clip.mp4");
    write_file(material() / "clip.srt", std::string(ThreeCues));
    // Taken after save_library, which writes this file itself.
    auto const library_before = read_file(root() / "lib.mvlb");
    struct Row
    {
        std::string name;
        std::string text;
        std::string error;
    };
    // The first text has valid timings but no words, so no cue is left to save. The second has
    // "->" where SRT needs "-->". Both must be refused before the subtitle or the library file is
    // written.
    for (auto const& row : std::vector<Row>{
             {"numbers and timings only", "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\n", "SRT 字幕至少需要一条非空字幕"},
             {"broken timing", "1\n00:00:01,000 -> 00:00:02,000\n字\n", "第 1 条 SRT 时间格式无效"},
         })
    {
        SCOPED_TRACE(row.name);
        auto refused = commands::transcript::save_srt_subtitle(host, id, row.text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(row.error, refused.error().message);
        EXPECT_EQ(ThreeCues, read_file(material() / "clip.srt"));
        EXPECT_EQ(library_before, read_file(root() / "lib.mvlb"));
    }

    // Saves the library again as read-only, which gives the record a new id. The text passed in is
    // valid, so the refusal is due to the library.
    auto const read_only_id = save_library(material() / "clip.mp4", std::nullopt, true);
    auto read_only = commands::transcript::save_srt_subtitle(host, read_only_id, std::string(ThreeCues));
    ASSERT_FALSE(read_only);
    EXPECT_TRUE(read_only.error().message.starts_with("保存 SRT 字幕不可用：")) << read_only.error().message;
}

TEST_F(SrtSubtitleCommandsTest, FailedStateSavePutsTheOldSubtitleAndLibraryFileBack)
{
    // Undoing a save means two different things: an old subtitle has to get its text back, and
    // where there was none the new file has to go.
    for (bool const had_subtitle : {true, false})
    {
        SCOPED_TRACE(had_subtitle ? "old subtitle" : "no subtitle");
        // The first round ends with the old subtitle restored, so it is removed here before the
        // round that starts without one.
        fs::remove(material() / "clip.srt");
        auto const id = save_library(material() / "clip.mp4");
        if (had_subtitle)
        {
            write_file(material() / "clip.srt", std::string(ThreeCues));
        }
        auto const library_before = read_file(root() / "lib.mvlb");
        auto const files_before = material_files();
        // Set only around the command: save_library before it needs to write the state.
        refuse_state_writes = true;
        auto failed = commands::transcript::save_srt_subtitle(host, id, "1\n00:00:01,000 --> 00:00:02,000\n新\n");
        refuse_state_writes = false;
        ASSERT_FALSE(failed);
        // The message has two parts because the flag is still set during the rollback: the save of
        // the state fails, and then writing the old state back fails for the same reason. The
        // files must be restored even so.
        EXPECT_EQ("磁盘已满；状态回滚异常：恢复应用状态失败：磁盘已满", failed.error().message);
        // Comparing the whole list catches a new subtitle left in place as well as a forgotten
        // backup or temporary file.
        EXPECT_EQ(files_before, material_files());
        if (had_subtitle)
        {
            EXPECT_EQ(ThreeCues, read_file(material() / "clip.srt"));
        }
        EXPECT_EQ(library_before, read_file(root() / "lib.mvlb"));
        EXPECT_NE("srtSubtitle", saved_state().videos[0].transcript_source.value_or(""));
    }
}

TEST_F(SrtSubtitleCommandsTest, RecordedSubtitleOfAVideoOutsideTheMaterialFolderIsUsed)
{
    // Recognition of a video outside the material folder keeps its subtitle in the material folder.
    auto const video = root() / "a" / "clip.mp4";
    auto const recorded = material() / "clip.srt";
    write_file(recorded, std::string(ThreeCues));
    // The record names a subtitle in another folder than its video. Without that path the command
    // would look beside the video, in folder a.
    auto const id = save_library(video, recorded.string());
    auto loaded = commands::transcript::load_srt_subtitle(host, id);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(loaded->exists);
    EXPECT_EQ(recorded.string(), loaded->path);
    EXPECT_EQ(3U, loaded->document.cues.size());

    // A save has to follow the recorded path as a load does, or the next load would read the old
    // text.
    auto saved = commands::transcript::save_srt_subtitle(host, id, "1\n00:00:01,000 --> 00:00:02,000\n改\n");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(recorded.string(), saved->path);
    EXPECT_EQ("1\n00:00:01,000 --> 00:00:02,000\n改\n", read_file(recorded));
    EXPECT_FALSE(fs::exists(root() / "a" / "clip.srt")) << "a second subtitle beside the video";
}

TEST_F(SrtSubtitleCommandsTest, RecordedSubtitlePathOutsideTheAllowedFoldersIsIgnored)
{
    write_file(dir.path() / "outside" / "clip.srt", std::string(ThreeCues));
    write_file(material() / "real.srt", std::string(ThreeCues));
    // The target is a real subtitle inside the material folder, so this path can be rejected only
    // for being a link.
    fs::create_symlink(material() / "real.srt", material() / "linked.srt");
    struct Row
    {
        std::string name;
        fs::path recorded;
    };
    // Four recorded paths that must not be followed: a real file outside the library, a link, a
    // file that does not exist and a path that is not absolute.
    for (auto const& row : std::vector<Row>{{"outside the library", dir.path() / "outside" / "clip.srt"},
                                            {"a link", material() / "linked.srt"},
                                            {"gone", material() / "gone.srt"},
                                            {"relative", "clip.srt"}})
    {
        SCOPED_TRACE(row.name);
        auto const id = save_library(root() / "a" / "clip.mp4", row.recorded.string());
        auto loaded = commands::transcript::load_srt_subtitle(host, id);
        ASSERT_TRUE(loaded) << loaded.error().message;
        // With the recorded path ignored, the subtitle is expected beside the video, where no file
        // exists yet. The load succeeds and reports that, instead of failing over the bad path.
        EXPECT_EQ((root() / "a" / "clip.srt").string(), loaded->path);
        EXPECT_FALSE(loaded->exists);
        auto saved = commands::transcript::save_srt_subtitle(host, id, "1\n00:00:01,000 --> 00:00:02,000\n改\n");
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ((root() / "a" / "clip.srt").string(), saved->path);
        // The save went beside the video, so neither the outside file nor the target of the link
        // may have changed.
        EXPECT_EQ(ThreeCues, read_file(dir.path() / "outside" / "clip.srt"));
        EXPECT_EQ(ThreeCues, read_file(material() / "real.srt"));
        // Removes the subtitle just saved; otherwise the next row would find it and exists would
        // be true.
        fs::remove(root() / "a" / "clip.srt");
    }
}

} // namespace
