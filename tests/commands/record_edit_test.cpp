/*
 * Tests single and batch edits of a record together with the rules for typed counts and publish
 * times and the matching of tasks to videos. An edit may touch the speech sidecar, the document
 * sidecar, the library file and state.json, so the fixture can photograph all four and make the
 * library save or the state write fail on demand. Most tests follow one pattern: take a snapshot,
 * run an edit that is refused or fails, and expect the same bytes afterwards. The successful edits
 * check the normalised values in the returned state. A last test repeats a failed edit on a disk
 * that is really full.
 */
#include "commands/record_edit.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "repository/fs_utils.hpp"
#include "repository/task_match.hpp"
#include "repository/transcript.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace re = commands::record_edit;

// One open library with one record whose video lies in the material folder and has a speech sidecar,
// two task-history entries of that video (one deleted), and one stranger entry from the same platform
// without author or caption. Saves can be made to fail: the library file (through its sidecar step) or state.json.
class RecordEditTest : public ::testing::Test
{
  protected:
    // Wraps two of the store's services with counters and otherwise calls the real functions, so a
    // normal run writes real files. The lambdas hold this fixture's address, so the store must not
    // be used beyond its lifetime.
    RecordEditTest()
    {
        state_store::Services services;
        services.resolve_user_data_root = [data = dir / "data"]() -> Result<fs::path> { return data; };
        services.clock = &clock;
        services.write_text = [this](fs::path const& path, std::string_view text) -> Result<void>
        {
            // Each failure is used up by one write. With a count of 1 the edit's own write fails
            // and the restore that follows can write state.json again.
            if (path.filename() == "state.json" && fail_state_writes > 0)
            {
                --fail_state_writes;
                // Runs before the error is returned, so a test can change the disk before the
                // command starts to roll back.
                if (on_state_failure)
                {
                    on_state_failure();
                }
                return make_error(ErrorKind::Io, "磁盘空间不足");
            }
            return repository::fs_utils::atomic_write_text(path, text, false);
        };
        services.library.persist_document_sidecars = [this](state::AppState& state, fs::path const& library_root) -> Result<void>
        {
            // Counted before the failure is decided, so a refused save counts as a call as well.
            ++library_saves;
            if (fail_library_saves > 0)
            {
                --fail_library_saves;
                return make_error(ErrorKind::Io, "视频库文件写入失败");
            }
            return repository::transcript::persist_working_library_document_sidecars(state.videos, library_root);
        };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        root = fs::path(state.active_library->root_path);
        fs::create_directories(root / "视频下载与文稿");
        video_path = root / "视频下载与文稿" / "clip.mp4";
        // The edits tested here do not decode the video, so any content will do.
        test_support::write_file(video_path, "not really a video");
        // The same text as the record's transcript, so an edit starts from a record and a sidecar
        // that agree.
        test_support::write_file(speech_sidecar(), "旧稿");
        video.id = uuid::new_v4();
        video.file_name = "clip.mp4";
        video.platform = "抖音";
        video.downloaded_video_path = video_path.string();
        video.transcript_text = "旧稿";
        video.link = "https://example.test/v/1";
        video.sequence_date = "20240101";
        video.sequence_number = 1;
        state.videos.push_back(video);
        state::DownloadTaskSnapshot task;
        task.id = uuid::new_v4();
        // This task can be recognised by its link alone, since it has no path. The deleted one
        // below has a different link and a path in another folder, so only the file name
        // "clip.mp4" ties it to the record.
        task.link = "https://example.test/v/1";
        state.download_task_history.push_back(task);
        task.id = uuid::new_v4();
        task.downloaded_video_path = "/elsewhere/clip.mp4";
        task.link = "https://example.test/v/other";
        task.deleted_at = "1";
        state.deleted_task_history.push_back(task);
        // Another download from the same platform: its own link and number, no author or caption.
        stranger.id = uuid::new_v4();
        stranger.source_platform = "抖音";
        stranger.link = "https://example.test/v/stranger";
        stranger.sequence_date = "20240101";
        stranger.sequence_number = 2;
        state.download_task_history.push_back(stranger);
        EXPECT_TRUE(store->save_library_and_state(state).has_value());
        // Loaded and saved again, twice: the files then hold what a load gives (normalised settings,
        // the library file's own name) and each last-good copy equals its file, so writing the loaded
        // state back is byte-identical everywhere.
        for (int i = 0; i < 2; ++i)
        {
            auto loaded = store->load_state();
            EXPECT_TRUE(loaded.has_value() && store->save_library_and_state(*loaded).has_value());
        }
        host.store = store.get();
    }

    fs::path speech_sidecar() const { return root / "视频下载与文稿" / "clip.txt"; }
    fs::path document_sidecar() const
    {
        return repository::transcript::working_document_sidecar_path(root, video.id);
    }

    // The files an edit may touch, with their contents ("<absent>" for none).
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> out;
        // The name is taken from the stored state, because the library decides where its file
        // lies.
        fs::path const library_file(store->read_state_unlocked()->active_library->database_path);
        for (auto const& path : {speech_sidecar(), document_sidecar(), library_file, dir / "data" / "state.json"})
        {
            std::error_code error;
            out[path.string()] = fs::exists(path, error) ? test_support::read_file(path) : "<absent>";
        }
        return out;
    }

    // Names of the staging leftovers (".tmp", ".bak") beside the sidecars.
    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> out;
        for (auto const& folder : {root / "视频下载与文稿", root / ".movuna-documents"})
        {
            // With an error code a folder that does not exist gives an empty listing; without it
            // the iterator would throw, and the document folder is often absent.
            std::error_code error;
            for (auto const& entry : fs::directory_iterator(folder, error))
            {
                auto const name = entry.path().filename().string();
                if (name.ends_with(".tmp") || name.ends_with(".bak"))
                {
                    out.push_back(name);
                }
            }
        }
        return out;
    }

    // The expected text is what the fixture stored, so the patch passes the check for stale text
    // unless a test changes one side.
    re::VideoItemPatch transcript_edit(std::string text) const
    {
        re::VideoItemPatch patch;
        patch.id = video.id;
        patch.transcript_text = std::move(text);
        patch.expected_transcript_text = "旧稿";
        return patch;
    }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    fs::path root;
    fs::path video_path;
    state::VideoItem video;
    state::DownloadTaskSnapshot stranger;
    re::Host host;
    // The number of coming calls that should fail; 0 lets everything through.
    int fail_library_saves = 0;
    int fail_state_writes = 0;
    int library_saves = 0; // calls of the library save's sidecar step
    std::function<void()> on_state_failure;
};

TEST(RecordEditRulesTest, CountsAcceptOnlyNonNegativeIntegers)
{
    struct Row
    {
        std::string_view typed;
        std::optional<std::optional<std::int64_t>> stored; // outer nullopt: refused
    };
    // The whole text has to be a number once blanks are trimmed: "+3" gives 3 and "-0" gives 0,
    // but "1万" and a lone "+" are refused. Empty text is accepted and means no value. The largest
    // 64-bit number passes, and one more is refused, not wrapped or cut down.
    Row const rows[] = {
        {" 12 ", std::optional<std::int64_t>(12)},
        {"+3", std::optional<std::int64_t>(3)},
        {"-0", std::optional<std::int64_t>(0)},
        {"", std::optional<std::int64_t>()},
        {"9223372036854775807", std::optional<std::int64_t>(INT64_MAX)},
        {"9223372036854775808", std::nullopt},
        {"1.5", std::nullopt},
        {"-1", std::nullopt},
        {"1万", std::nullopt},
        {"+", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.typed));
        auto const parsed = re::parse_count(row.typed, "点赞数");
        // Only the outer layer tells whether the text is refused. The inner one is compared as it
        // is, so the empty row expects a successful parse that holds nothing.
        if (row.stored)
        {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
            EXPECT_EQ(*row.stored, *parsed);
        }
        else
        {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ("点赞数只接受非负整数或空值", parsed.error().message);
        }
    }
}

TEST(RecordEditRulesTest, PublishTimesBecomeOneForm)
{
    struct Row
    {
        std::string_view typed;
        std::optional<std::string> stored; // nullopt: refused; "" : cleared
    };
    // A date without a time gets midnight, missing seconds become 00, "T" becomes a blank and
    // single digits are padded, so "2024-5-1 8:05" is stored as "2024-05-01 08:05:00". A plain
    // positive number such as "0017000000" is kept as typed. Refused are 0, negative or oversized
    // numbers, a February 29 outside a leap year, hour 24, and anything after the seconds.
    Row const rows[] = {
        {"2024-05-01", "2024-05-01 00:00:00"},
        {"2024-05-01T08:30", "2024-05-01 08:30:00"},
        {" 2024-05-01 08:30:15 ", "2024-05-01 08:30:15"},
        {"2024-5-1 8:05", "2024-05-01 08:05:00"},
        {"0017000000", "0017000000"},
        {"", ""},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"2023-02-29", std::nullopt},
        {"2024-05-01 24:00", std::nullopt},
        {"2024-05-01 08:30:15Z", std::nullopt},
        {"昨天", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.typed));
        auto const parsed = re::parse_publish_time(row.typed);
        if (!row.stored)
        {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ("发布时间无效，请输入有效的日期和时间", parsed.error().message);
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        // The table writes a cleared time as "", while the parser returns an empty optional for
        // it, so the two are matched up here.
        EXPECT_EQ(row.stored->empty() ? std::optional<std::string>() : row.stored, *parsed);
    }
}

// The original error comes first, then the file rollback and then the state rollback, each added
// only when there is something to say about it.
TEST(RecordEditRulesTest, FailureMessageNamesEachRollback)
{
    EXPECT_EQ("保存失败", re::transaction_failure_message("保存失败", std::nullopt, std::nullopt));
    EXPECT_EQ("保存失败；文件回滚异常：甲；状态回滚异常：乙", re::transaction_failure_message("保存失败", "甲", "乙"));
    EXPECT_EQ("保存失败；状态回滚异常：乙", re::transaction_failure_message("保存失败", std::nullopt, "乙"));
}

TEST_F(RecordEditTest, TranscriptEditReachesSidecarAndOnlyTheRecordsTasks)
{
    // Kept so that a task which did not match can be compared with its stored item and not just by
    // its fields.
    auto const before = store->load_state();
    ASSERT_TRUE(before.has_value());
    // The line break typed as CR LF becomes a single LF, and the sidecar, the record and both
    // matching tasks must hold the same normalised text.
    auto const saved = re::update_video_item(host, transcript_edit("新稿\r\n第二行"));
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ("视频字段已保存", saved->status_text);
    EXPECT_EQ("新稿\n第二行", test_support::read_file(speech_sidecar()));
    ASSERT_EQ(1U, saved->videos.size());
    EXPECT_EQ(std::optional<std::string>("新稿\n第二行"), saved->videos[0].transcript_text);
    EXPECT_EQ(std::optional<std::string>("completed"), saved->videos[0].transcription_status);
    EXPECT_EQ("markdownTripleV2", saved->videos[0].custom_field_values.at("__transcriptStorageSchema"));
    ASSERT_EQ(2U, saved->download_task_history.size());
    ASSERT_EQ(1U, saved->deleted_task_history.size());
    EXPECT_EQ(std::optional<std::string>("新稿\n第二行"), saved->download_task_history[0].transcript_text);
    EXPECT_EQ(std::optional<std::string>("新稿\n第二行"), saved->deleted_task_history[0].transcript_text);
    // The stranger shares the record's platform and, by lacking them, its empty author and caption.
    EXPECT_EQ(std::nullopt, saved->download_task_history[1].transcript_text);
    // ... and stays the stored task, not a copy that the save would take for changed.
    EXPECT_TRUE(saved->download_task_history.same_item(1, before->download_task_history, 1));
    EXPECT_EQ(std::vector<std::string>{}, leftovers());
    // A record without a document sidecar got none.
    EXPECT_FALSE(fs::exists(document_sidecar()));
}

TEST_F(RecordEditTest, RefusalsLeaveEveryFileAsItWas)
{
    struct Row
    {
        std::string name;
        re::VideoItemPatch patch;
        std::string message;
    };
    auto stale = transcript_edit("新稿");
    stale.expected_transcript_text = "旧稿 "; // differs only by a trailing space
    auto stale_ocr = transcript_edit("新稿");
    // The speech part of this patch is valid, so the refusal can only come from the OCR text: the
    // record has none, while the patch expects some.
    stale_ocr.ocr_text = "字幕";
    stale_ocr.expected_ocr_text = "别的字幕";
    // The transcript part alone would be accepted. One bad field refuses the whole patch before
    // its sidecar is changed.
    auto count = transcript_edit("新稿");
    count.like_count = "1.5";
    // Two fields are wrong at once; the message shows that the publish time is checked before the
    // count.
    auto time = transcript_edit("新稿");
    time.publish_time = "2024-13-01";
    time.like_count = "-1";
    auto unknown = transcript_edit("新稿");
    unknown.id = uuid::new_v4();
    std::vector<Row> const rows = {
        {"stale speech", stale, "语音文稿已在其他窗口或后台任务中更新，本次旧稿未覆盖；请重新打开后再编辑"},
        {"stale ocr", stale_ocr, "OCR 文稿已在其他窗口或后台任务中更新，本次旧稿未覆盖；请重新打开后再编辑"},
        {"count", count, "点赞数只接受非负整数或空值"},
        {"time before count", time, "发布时间无效，请输入有效的日期和时间"},
        {"unknown", unknown, "没有找到要更新的视频记录"},
    };
    // One snapshot serves all rows, since none of them may change anything; a leftover of one row
    // would also fail the rows after it.
    auto const before = snapshot();
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const saved = re::update_video_item(host, row.patch);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(row.message, saved.error().message);
        EXPECT_EQ(before, snapshot());
    }
}

TEST_F(RecordEditTest, FailedSavesPutEveryFileBack)
{
    // A record that has a document sidecar keeps it as it was; its speech sidecar too.
    fs::create_directories(document_sidecar().parent_path());
    struct Row
    {
        std::string name;
        int library_saves;
        int state_writes;
        std::string message;
    };
    // The two rows stop the edit at different depths. In the first the library file refuses the
    // change. In the second it has already taken it, so it has to be written back along with the
    // sidecars.
    Row const rows[] = {
        {"library file", 1, 0, "视频库文件写入失败"},
        {"state.json", 0, 1, "磁盘空间不足"},
    };
    // The order matters: the document sidecar written in the second round stays on disk, so the
    // round without one has to come first.
    for (bool with_document : {false, true})
    {
        if (with_document)
        {
            test_support::write_file(document_sidecar(), "{\"customFieldValues\":{}}");
        }
        for (auto const& row : rows)
        {
            SCOPED_TRACE(row.name + (with_document ? " with document" : " without document"));
            auto const before = snapshot();
            fail_library_saves = row.library_saves;
            fail_state_writes = row.state_writes;
            auto const saved = re::update_video_item(host, transcript_edit("新稿"));
            // Cleared in case the edit ended before it used a failure up; otherwise that failure
            // would hit the next row.
            fail_library_saves = 0;
            fail_state_writes = 0;
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(row.message, saved.error().message);
            // The snapshot also records absence, so a document sidecar that the failed edit
            // created and left behind would be noticed.
            EXPECT_EQ(before, snapshot());
            EXPECT_EQ(std::vector<std::string>{}, leftovers());
        }
    }
}

TEST_F(RecordEditTest, AFailingRollbackIsNamed)
{
    // While state.json is being written, a folder that is not empty takes the speech sidecar's place, so
    // the old sidecar cannot be moved back.
    on_state_failure = [this]
    {
        // The new sidecar is removed first because its path must become a folder. With a file
        // inside, that folder cannot be replaced by moving the old text over it.
        fs::remove(speech_sidecar());
        test_support::write_file(speech_sidecar() / "blocker", "x");
    };
    // Only the edit's own write fails, so the state can still be put back although the file
    // cannot.
    fail_state_writes = 1;
    auto const saved = re::update_video_item(host, transcript_edit("新稿"));
    ASSERT_FALSE(saved.has_value());
    // Only the beginning is compared; the reason after the last colon is left open.
    EXPECT_TRUE(saved.error().message.starts_with("磁盘空间不足；文件回滚异常：恢复原文本文件失败："))
        << saved.error().message;
    // The state files hold the state from before all the same.
    auto const loaded = store->load_state();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(std::optional<std::string>("旧稿"), loaded->videos.at(0).transcript_text);
}

TEST_F(RecordEditTest, FieldsTypesAndSiblingTexts)
{
    test_support::write_file(root / "视频下载与文稿" / "other.txt", "  旁边的文稿  ");
    re::VideoItemPatch patch;
    patch.id = video.id;
    patch.content_type = "  新类型 ";
    patch.like_count = "+3";
    patch.platform = "  ";
    patch.publish_time = "2024-05-01";
    // No expected text is given, so the blank is accepted although the record holds "旧稿".
    patch.transcript_text = "   ";
    // The video itself is not created; the text file beside that path is enough for the transcript
    // to be filled.
    patch.downloaded_video_path = (root / "视频下载与文稿" / "other.mp4").string();
    patch.custom_field_patch = std::map<std::string, std::string, std::less<>>{{"__transcriptRichHTML", "<p>x</p>"}};
    auto const saved = re::update_video_item(host, patch);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    auto const& record = saved->videos.at(0);
    EXPECT_EQ(std::optional<std::string>("新类型"), record.content_type);
    EXPECT_EQ(std::optional<std::int64_t>(3), record.like_count);
    // The platform is a plain string and not an optional, so a blank one is stored as empty text.
    EXPECT_EQ("", record.platform);
    EXPECT_EQ(std::optional<std::string>("2024-05-01 00:00:00"), record.publish_time);
    // A blank transcript clears it; the text beside the new video then fills it.
    EXPECT_EQ(std::optional<std::string>("旁边的文稿"), record.transcript_text);
    // The status is the one of a cleared transcript, although the neighbouring text then fills the
    // field.
    EXPECT_EQ(std::optional<std::string>("pending"), record.transcription_status);
    // The key came in with the patch, yet it must not be stored with the record.
    EXPECT_EQ(0U, record.custom_field_values.count("__transcriptRichHTML"));
    // The trimmed new type joins the list of choices, and exactly once.
    EXPECT_EQ(1, std::count(saved->settings.type_options.begin(), saved->settings.type_options.end(), "新类型"));
}

TEST_F(RecordEditTest, BatchFieldsAndTheirRefusals)
{
    auto const before = snapshot();
    struct Row
    {
        std::string name;
        std::vector<uuid::Uuid> ids;
        std::optional<std::string> type;
        std::optional<std::string> remark;
        std::string message;
    };
    std::vector<Row> const rows = {
        {"empty", {}, "类型", std::nullopt, "请先选择要修改的视频"},
        {"no patch", {video.id}, std::nullopt, std::nullopt, "请提供要批量修改的类型或备注"},
        {"unknown", {uuid::new_v4()}, "类型", std::nullopt, "没有找到要更新的视频记录"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const saved = re::batch_update_video_fields(host, row.ids, row.type, row.remark);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(row.message, saved.error().message);
        EXPECT_EQ(before, snapshot());
    }
    // The id is given twice but counts as one video in the status text. Both values are trimmed
    // before they are stored.
    auto const saved = re::batch_update_video_fields(host, {video.id, video.id}, " 口播 ", " 备注 ");
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ("已批量更新 1 条视频的类型和备注", saved->status_text);
    EXPECT_EQ(std::optional<std::string>("口播"), saved->videos.at(0).content_type);
    EXPECT_EQ(std::optional<std::string>("备注"), saved->videos.at(0).remark);
    // An empty type clears the field, while an absent remark means it is left alone; the status
    // text accordingly names the type only.
    auto const cleared = re::batch_update_video_fields(host, {video.id}, "", std::nullopt);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
    EXPECT_EQ("已批量更新 1 条视频的类型", cleared->status_text);
    EXPECT_EQ(std::nullopt, cleared->videos.at(0).content_type);
}

TEST_F(RecordEditTest, BatchStateFailureRestoresTheLibraryFile)
{
    auto const before = snapshot();
    // The library file has taken the change when this write fails, so equal snapshots afterwards
    // mean that it was written back.
    fail_state_writes = 1;
    auto const saved = re::batch_update_video_fields(host, {video.id}, "口播", std::nullopt);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ("磁盘空间不足", saved.error().message);
    EXPECT_EQ(before, snapshot());
}

// The batch writes both files side by side: it restores the earlier state only when state.json failed
// after the library file took the change, never after the library file itself refused it.
TEST_F(RecordEditTest, BatchRestoresOnlyWhatTookTheChange)
{
    struct Row
    {
        std::string name;
        int library_failures;
        int state_failures;
        std::string message;
        int library_saves; // the change's own, and the restore's when there is one
    };
    // In the first row the only call of the save step fails and nothing is restored, which makes
    // 1. In the second the call succeeds, state.json fails and the restore calls the step again,
    // which makes 2.
    Row const rows[] = {
        {"library file", 1, 0, "视频库文件写入失败", 1},
        {"state.json", 0, 1, "磁盘空间不足", 2},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const before = snapshot();
        fail_library_saves = row.library_failures;
        fail_state_writes = row.state_failures;
        // Building the fixture has already saved the library several times, so counting starts
        // again just before the edit.
        library_saves = 0;
        auto const saved = re::batch_update_video_fields(host, {video.id}, "口播", std::nullopt);
        fail_library_saves = 0;
        fail_state_writes = 0;
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(row.message, saved.error().message);
        EXPECT_EQ(row.library_saves, library_saves);
        EXPECT_EQ(before, snapshot());
    }
}

TEST(TaskMatchesVideoTest, EmptyFactsAreNoMatch)
{
    state::VideoItem video;
    video.file_name = "a.mp4";
    state::DownloadTaskSnapshot task;
    // Both sides lack author, path and link here. Missing values are equal to each other but must
    // not count as a match.
    EXPECT_FALSE(repository::task_match::task_matches_video(task, video));
    task.author_nickname = "作者";
    video.author_nickname = "作者";
    EXPECT_TRUE(repository::task_match::task_matches_video(task, video));
    // Each fact is taken away before the next is set, so every match below rests on one fact
    // alone. The path is compared by its file name, whatever its folder.
    task.author_nickname.reset();
    task.downloaded_video_path = "/x/a.mp4";
    EXPECT_TRUE(repository::task_match::task_matches_video(task, video));
    task.downloaded_video_path.reset();
    // The task's link matches the record's share link even though only one of them ends in a
    // slash.
    task.link = "https://a.test/1/";
    video.share_link = "https://a.test/1";
    EXPECT_TRUE(repository::task_match::task_matches_video(task, video));
}

// Equal descriptions count only when they describe: the platform alone is shared by every download
// from it, and a match there copied one record's transcript into all of them.
TEST(TaskMatchesVideoTest, ThePlatformAloneIsNoMatch)
{
    struct Row
    {
        std::string what;
        std::optional<std::string> author;
        std::optional<std::string> caption;
        bool matches;
    };
    // Author and caption are set alike on both sides in every row, so the comparison itself always
    // comes out equal. The blank row shows that equal text made of spaces still describes nothing.
    std::vector<Row> const rows = {
        {"platform only", std::nullopt, std::nullopt, false},
        {"blank author and caption", "  ", "", false},
        {"author", "作者", std::nullopt, true},
        {"caption", std::nullopt, "文案", true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.what);
        state::VideoItem video;
        video.platform = "抖音";
        video.author_nickname = row.author;
        video.publish_text = row.caption;
        state::DownloadTaskSnapshot task;
        task.source_platform = "抖音";
        task.author_nickname = row.author;
        task.publish_text = row.caption;
        EXPECT_EQ(row.matches, repository::task_match::task_matches_video(task, video));
    }
}

// An edit on a disk that is full: one sentence that says so. The failed save wrote nothing, so
// nothing needs restoring and no second sentence about a failed restore follows.
TEST(RecordEditOnAFullDisk, AFailedEditSaysOnlyThatTheDiskIsFull)
{
    test_support::SmallDisk disk(1024 * 1024);
    // Mounting needs rights that not every machine grants, so the test is skipped there and does
    // not fail.
    if (!disk.mounted())
    {
        GTEST_SKIP() << "no right to mount a small file system here";
    }
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'500};
    auto store = test_support::make_state_store(dir.path(), clock);
    auto state = state::AppState::defaults(clock);
    // Only the library lies on the small disk. The store keeps state.json in the ordinary
    // temporary folder, so that file could still be written when the disk is full.
    state.active_library = test_support::open_test_library(disk.path());
    state::VideoItem video;
    video.id = uuid::new_v4();
    video.file_name = "v1.mp4";
    video.remark = "旧备注";
    state.videos.push_back(video);
    ASSERT_TRUE(store->save_library_and_state(state).has_value());
    {
        // state.json as a load and save leave it, so that only the failed edit could change it.
        auto loaded = store->load_state();
        ASSERT_TRUE(loaded.has_value());
        ASSERT_TRUE(store->save_library_and_state(*loaded).has_value());
    }
    fs::path const file = store->load_state()->active_library->database_path;
    // Names and content are both taken before the disk is filled: the names would reveal a staging
    // file left behind, the content a library file cut short.
    std::vector<std::string> const files_before = test_support::entry_names(disk / "lib");
    std::string const library_before = test_support::read_file(file);

    disk.fill();
    re::Host host;
    host.store = store.get();
    re::VideoItemPatch patch;
    patch.id = video.id;
    patch.remark = "新备注";
    auto const saved = re::update_video_item(host, patch);
    ASSERT_FALSE(saved);
    EXPECT_EQ("磁盘空间已满，文件未能保存，请清理磁盘空间后重试。", saved.error().message);
    EXPECT_EQ(files_before, test_support::entry_names(disk / "lib"));
    EXPECT_EQ(library_before, test_support::read_file(file));
    // Reads state.json directly, so the check sees what the file itself holds and not what a load
    // through the store returns.
    auto const after = state_store::read_state_file(dir / "data" / "state.json");
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(1u, after->videos.size());
    EXPECT_EQ(std::optional<std::string>("旧备注"), after->videos[0].remark);
}

} // namespace
