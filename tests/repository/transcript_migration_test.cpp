/*
 * Runs the transcript migration and the passes around it on small libraries built in a temporary
 * folder, then checks the records, the download tasks and the text files on disk. OpenLibrary owns
 * the folder and the state; a test fills records and tasks in that state with old or current keys,
 * migrates, and reads the results back from the same state. Where a whole save is played, paths
 * are normalised first, then texts migrated, then sidecar files stored. The last two tests take
 * two routes from equal input and compare the outcomes, so they state few expected values of their
 * own.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "repository/relink.hpp"
#include "repository/transcript.hpp"
#include "repository/trash.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using repository::transcript::migrate_dual_transcript_storage;
using test_support::read_file;
using test_support::write_file;

namespace
{

// A library opened for writing, on disk and in memory. The root lies one level below the temporary
// folder, so a test can put files outside the library, or look for them there, and still have them
// cleaned up with the folder.
struct OpenLibrary
{
    // Must stay above root and material: members are initialised in the order they are declared,
    // and both paths are built from it. It is also destroyed after them.
    test_support::TempDir temp;
    fs::path root = temp / "库";
    fs::path material = root / "视频下载与文稿";
    state::AppState state = state::AppState::reading_defaults();

    OpenLibrary()
    {
        // Makes root as well, since it is the parent of the material folder.
        fs::create_directories(material);
        state.open_mode = "repository";
        state.active_library =
            state::ActiveLibrary{"库", root.string(), (root / "库.mvlb").string(), "", false};
    }

    state::VideoItem& add(std::string const& name)
    {
        state::VideoItem record;
        record.id = uuid::new_v4();
        record.file_name = name;
        record.downloaded_video_path = (material / name).string();
        write_file(material / name, "video");
        state.videos.push_back(record);
        return state.videos.back();
    }
};

// An absent key comes back as nullopt, so comparing with nullopt checks that the migration dropped
// the key.
std::optional<std::string> extra_key(state::VideoItem const& record, std::string_view name)
{
    return repository::relink::video_extra_field(record, name);
}

// The HTML copy is turned into Markdown and replaces the plain transcript if both show the same
// text. "<strong>你好</strong> 世界" shows 你好 世界, equal to the plain text, so "**你好** 世界" is kept;
// 别的内容 differs, so the plain text stays. Both rows must lose the HTML key and get the new schema,
// so a rejected copy is not looked at again by the next pass.
TEST(TranscriptMigration, DualRecordTakesMarkdownOnlyWhenItCarriesThePlainText)
{
    struct Row
    {
        char const* name;
        char const* html;
        char const* expected;
    };
    std::vector<Row> const rows = {
        {"same visible text", "<p><strong>你好</strong> 世界</p>", "**你好** 世界"},
        {"different text keeps the plain transcript", "<p>别的内容</p>", "你好 世界"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new library for each row, so the a.txt written by the first row cannot affect the
        // second.
        OpenLibrary lib;
        auto& video = lib.add("a.mp4");
        video.transcript_text = "你好 世界";
        video.custom_field_values["__transcriptStorageSchema"] = "dualPlainTextV1";
        video.custom_field_values["__transcriptRichHTML"] = row.html;

        auto const changed = migrate_dual_transcript_storage(lib.state);
        ASSERT_TRUE(changed.has_value()) << changed.error().message;
        // The pass returns how many items it changed; the library holds this one record and no
        // tasks.
        EXPECT_EQ(1U, *changed);
        auto const& out = lib.state.videos[0];
        EXPECT_EQ(row.expected, out.transcript_text);
        EXPECT_EQ(row.expected, read_file(lib.material / "a.txt"));
        EXPECT_EQ((lib.material / "a.txt").string(), out.transcript_path);
        // The path is held twice, in the record's field and under a key, and the two must agree.
        EXPECT_EQ((lib.material / "a.txt").string(), extra_key(out, "__transcriptTextPath"));
        EXPECT_EQ(std::nullopt, extra_key(out, "__transcriptRichHTML"));
        EXPECT_EQ("markdownTripleV2", extra_key(out, "__transcriptStorageSchema"));
        // The record came without a source; a transcript that names none is taken as speech.
        EXPECT_EQ("speech", out.transcript_source);
    }
}

// A record whose source is ocrSubtitle holds its OCR text in the transcript field. The text moves
// to ocr_text and b.ocr.txt, and the transcript field and path end empty rather than as a second
// copy.
TEST(TranscriptMigration, OcrEraRecordMovesItsTextToOcrAndDropsTheDuplicateSpeechFile)
{
    OpenLibrary lib;
    auto& video = lib.add("b.mp4");
    // The spaces around the text are trimmed on the way: the field, the key and the file below all
    // hold 字幕文字 alone.
    video.transcript_text = " 字幕文字 ";
    video.transcript_source = "ocrSubtitle";
    // Differs from the record's text in its white space, a final newline here against spaces
    // there, and still counts as the same text, so the file is removed.
    write_file(lib.material / "b.txt", "字幕文字\n");

    auto const changed = migrate_dual_transcript_storage(lib.state);
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    auto const& out = lib.state.videos[0];
    EXPECT_EQ("字幕文字", out.ocr_text);
    EXPECT_EQ("字幕文字", extra_key(out, "__ocrSubtitleText"));
    EXPECT_EQ(std::nullopt, out.transcript_text);
    EXPECT_EQ(std::nullopt, out.transcript_path);
    EXPECT_EQ("字幕文字", read_file(lib.material / "b.ocr.txt"));
    EXPECT_EQ((lib.material / "b.ocr.txt").string(), out.ocr_transcript_path);
    EXPECT_EQ((lib.material / "b.ocr.txt").string(), extra_key(out, "__ocrSubtitleTextPath"));
    EXPECT_FALSE(fs::exists(lib.material / "b.txt"));
    EXPECT_EQ("ocrSubtitle", out.transcript_source);
}

// With no video path there is no folder to write beside, so both texts stay in the record and the
// pass still succeeds. The old OCR path is carried over as it stands, though no file exists there.
TEST(TranscriptMigration, RecordWithoutVideoKeepsTextsAndTakesAnOldOcrKey)
{
    OpenLibrary lib;
    state::VideoItem video;
    video.id = uuid::new_v4();
    video.transcript_text = "文稿";
    video.ocr_text = "字幕";
    // Two old keys in two maps name different files. The path from this one is taken, and both old
    // keys are removed, so the losing path cannot come back in a later pass.
    video.extra_fields["__ocrTranscriptSrtPath"] = "/old/c.ocr.srt";
    video.custom_field_values["__ocrSubtitlePath"] = "/old/other.txt";
    lib.state.videos.push_back(video);

    ASSERT_TRUE(migrate_dual_transcript_storage(lib.state).has_value());
    auto const& out = lib.state.videos[0];
    EXPECT_EQ("文稿", out.transcript_text);
    EXPECT_EQ("字幕", out.ocr_text);
    EXPECT_EQ("/old/c.ocr.srt", out.ocr_transcript_path);
    EXPECT_EQ("/old/c.ocr.srt", extra_key(out, "__ocrSubtitleTextPath"));
    EXPECT_EQ(std::nullopt, extra_key(out, "__ocrTranscriptSrtPath"));
    EXPECT_EQ(std::nullopt, extra_key(out, "__ocrSubtitlePath"));
}

// A second run must cost nothing: a record already in the current layout is neither counted nor
// rewritten. The other record has a source the pass does not know, and so keeps even its HTML key,
// which would be converted in a record with a known source.
TEST(TranscriptMigration, CurrentRecordsAreUnchangedAndUnknownSourcesUntouched)
{
    OpenLibrary lib;
    auto& current = lib.add("d.mp4");
    current.transcript_text = "文稿";
    current.transcript_path = (lib.material / "d.txt").string();
    current.transcript_source = "speech";
    // Fields, keys and file all agree here. If one of them differed, the pass would have something
    // to bring in line and the count would not be 0.
    current.custom_field_values = {{"__transcriptStorageSchema", "markdownTripleV2"},
                                   {"__transcriptTextPath", (lib.material / "d.txt").string()},
                                   {"__transcriptSource", "speech"}};
    write_file(lib.material / "d.txt", "文稿");
    auto& odd = lib.add("e.mp4");
    odd.transcript_source = "whisperX";
    odd.custom_field_values["__transcriptRichHTML"] = "<p>x</p>";
    // Copied after both records are filled, so the comparison below covers all their fields and
    // keys, not just the ones named in this test.
    auto const before = lib.state.videos;
    auto const written = fs::last_write_time(lib.material / "d.txt");

    auto const changed = migrate_dual_transcript_storage(lib.state);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(0U, *changed);
    EXPECT_EQ(before, lib.state.videos);
    // The contents would be equal even after a rewrite; the unchanged write time is what shows
    // that the file was left alone.
    EXPECT_EQ(written, fs::last_write_time(lib.material / "d.txt"));
    EXPECT_FALSE(fs::exists(lib.material / "e.txt"));
}

// Texts flow both ways between a video and its task. The video's transcript replaces the task's
// own 任务自己的, while the video has no OCR text and takes 任务字幕 from the task. Afterwards the two hold
// the same keys.
TEST(TranscriptMigration, TasksOfAVideoEndWithItsTranscript)
{
    OpenLibrary lib;
    auto& video = lib.add("f.mp4");
    video.transcript_text = "视频的文稿";
    video.custom_field_values["__transcriptSource"] = "speech";
    auto task = state::new_download_task();
    // No video id is set on this task, so the shared path is what ties it to the record.
    task.downloaded_video_path = video.downloaded_video_path;
    task.transcript_text = "任务自己的";
    task.custom_field_values["__ocrSubtitleText"] = "任务字幕";
    task.custom_field_values["__ocrTranscriptTextPath"] = "/old.txt";
    lib.state.download_task_history.push_back(task);

    ASSERT_TRUE(migrate_dual_transcript_storage(lib.state).has_value());
    auto const& out = lib.state.videos[0];
    auto const& t = lib.state.download_task_history[0];
    EXPECT_EQ(out.transcript_text, t.transcript_text);
    EXPECT_EQ("视频的文稿", t.transcript_text);
    EXPECT_EQ("任务字幕", out.ocr_text); // filled from the task, which had one
    // A key must have the same value on both sides or be missing on both; the conditional turns a
    // missing task key into nullopt so that it can be compared with extra_key.
    for (auto const name :
         {"__ocrSubtitleText", "__ocrSubtitleTextPath", "__transcriptSource", "__transcriptStorageSchema"})
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(extra_key(out, name),
                  t.custom_field_values.count(name)
                      ? std::optional<std::string>(t.custom_field_values.at(name))
                      : std::nullopt);
    }
    EXPECT_EQ(0U, t.custom_field_values.count("__ocrTranscriptTextPath"));
}

// A task of a record whose video has moved since the download keeps its own video's files: its OCR text
// is written beside the file it downloaded (the record takes the text beside its own).
TEST(TranscriptMigration, ATaskOfAMovedRecordWritesBesideItsOwnVideo)
{
    OpenLibrary lib;
    auto& video = lib.add("新.mp4");
    fs::create_directories(lib.material / "旧");
    auto const old_video = lib.material / "旧" / "原.mp4";
    write_file(old_video, "video");
    auto task = state::new_download_task();
    // The paths differ, 旧/原.mp4 against 新.mp4, so the task is tied to its record by this id.
    task.custom_field_values["__taskVideoId"] = uuid::to_string(video.id);
    task.downloaded_video_path = old_video.string();
    task.custom_field_values["__ocrSubtitleText"] = "任务字幕";
    lib.state.download_task_history.push_back(task);

    ASSERT_TRUE(migrate_dual_transcript_storage(lib.state).has_value());
    // One text gives two files: the task's beside the video it downloaded, and the record's, which
    // had no OCR text of its own, beside the record's video.
    EXPECT_EQ("任务字幕", read_file(lib.material / "旧" / "原.ocr.txt"));
    EXPECT_EQ("任务字幕", read_file(lib.material / "新.ocr.txt"));
}

// In a read-only library the migration changes nothing and reports 0 rather than an error. The
// separate projection fills the transcript for display, leaving the keys and the disk as they
// were.
TEST(TranscriptMigration, ReadOnlyViewsShowConvertedTextAndWriteNothing)
{
    OpenLibrary lib;
    lib.state.active_library->read_only = true;
    auto& video = lib.add("g.mp4");
    // A transcript of spaces counts as none; otherwise the text from the HTML copy would not be
    // shown.
    video.transcript_text = "  ";
    video.custom_field_values["__transcriptRichHTML"] = "<p>只读<em>文稿</em></p>";
    auto const maps = video.custom_field_values;

    EXPECT_EQ(0U, *migrate_dual_transcript_storage(lib.state));
    EXPECT_EQ(1U, repository::transcript::project_legacy_transcripts_for_read_only_view(lib.state));
    EXPECT_EQ("只读*文稿*", lib.state.videos[0].transcript_text);
    // The HTML key stays, since the stored record has not been converted; just the text in memory
    // has.
    EXPECT_EQ(maps, lib.state.videos[0].custom_field_values);
    EXPECT_FALSE(fs::exists(lib.material / "g.txt"));

    // Clears what the first projection filled in, so that the 0 below comes from the format
    // version and the key set next, not from a transcript that is already there.
    lib.state.videos[0].transcript_text.reset();
    lib.state.library_format_version = 2;
    lib.state.library_package_extra_fields["__v21CandidateReadOnly"] = true;
    EXPECT_EQ(0U, repository::transcript::project_legacy_transcripts_for_read_only_view(lib.state));
}

// Paths that climb out of the library must not be written to. From the root temp/库,
// 视频下载与文稿/../../h.mp4 goes down one folder and up two, which is temp/h.mp4. The pass must still
// succeed and keep the texts in the record, or they would be lost.
TEST(TranscriptMigration, NothingIsWrittenOutsideTheLibrary)
{
    OpenLibrary lib;
    auto& video = lib.add("h.mp4");
    video.downloaded_video_path = "视频下载与文稿/../../h.mp4";
    // The outside video really exists, so a missing video cannot be the reason that nothing is
    // written beside it.
    write_file(lib.temp / "h.mp4", "outside video");
    video.transcript_text = "文稿";
    video.ocr_text = "字幕";
    // The stored transcript path climbs out in the same way, to temp/x.txt, so the path already in
    // a record is tested as well as one derived from the video.
    video.transcript_path = "视频下载与文稿/../../x.txt";
    video.custom_field_values["__transcriptRichHTML"] = "<p>文稿</p>";

    auto const changed = migrate_dual_transcript_storage(lib.state);
    ASSERT_TRUE(changed.has_value()) << changed.error().message;
    EXPECT_FALSE(fs::exists(lib.temp / "h.txt"));
    EXPECT_FALSE(fs::exists(lib.temp / "h.ocr.txt"));
    EXPECT_FALSE(fs::exists(lib.temp / "x.txt"));
    EXPECT_EQ("文稿", lib.state.videos[0].transcript_text);
    EXPECT_EQ("字幕", lib.state.videos[0].ocr_text);

    // The sidecar pass then stores the texts inside the library.
    ASSERT_TRUE(
        repository::transcript::persist_working_library_document_sidecars(lib.state.videos, lib.root));
    EXPECT_FALSE(fs::exists(lib.temp / "x.txt"));
    EXPECT_FALSE(fs::exists(lib.temp / "h.txt"));
}

// s.mp4 and s.mov would both use s.txt. The first record in the list gets it, and the second goes
// to a file named by its id in .movuna-documents. If both used the shared name, the second text
// would overwrite the first.
TEST(TranscriptMigration, SameStemVideosKeepTheirOwnFiles)
{
    OpenLibrary lib;
    auto& mp4 = lib.add("s.mp4");
    mp4.transcript_text = "一号";
    mp4.custom_field_values["__transcriptRichHTML"] = "<p>一号</p>";
    auto& mov = lib.add("s.mov");
    mov.transcript_text = "二号";
    mov.custom_field_values["__transcriptRichHTML"] = "<p>二号</p>";

    ASSERT_TRUE(migrate_dual_transcript_storage(lib.state).has_value());
    auto const& first = lib.state.videos[0];
    auto const& second = lib.state.videos[1];
    EXPECT_EQ("一号", read_file(lib.material / "s.txt"));
    auto const own = lib.material / ".movuna-documents" / (uuid::to_string(second.id) + ".speech.txt");
    EXPECT_EQ("二号", read_file(own));
    EXPECT_EQ((lib.material / "s.txt").string(), first.transcript_path);
    EXPECT_EQ(own.string(), second.transcript_path);
}

// Equal file names in different folders are no clash, and each record must get its own text back.
// Saving and reopening twice also shows that a save made from texts read back from disk does not
// mix them up.
TEST(LibrarySaveAndReopen, SameStemVideosInTwoFoldersKeepTheirTranscripts)
{
    OpenLibrary lib;
    fs::create_directories(lib.material / "甲");
    fs::create_directories(lib.material / "乙");
    auto& one = lib.add("甲/同名.mp4");
    one.transcript_text = "甲的文稿";
    auto& two = lib.add("乙/同名.mp4");
    two.transcript_text = "乙的文稿";
    // The steps of one save, in order: settle the paths, migrate the records, then store the
    // sidecar files. The lambda returns nothing because the ASSERT macros leave the enclosing
    // function with a plain return.
    auto const save = [&]
    {
        repository::relink::normalize_repository_paths(lib.state, lib.root);
        auto migrated = migrate_dual_transcript_storage(lib.state);
        ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
        auto persisted =
            repository::transcript::persist_working_library_document_sidecars(lib.state.videos, lib.root);
        ASSERT_TRUE(persisted.has_value()) << persisted.error().message;
    };
    save();
    // Reopening: the database file holds no texts; the open pipeline reads them back.
    for (auto& video : lib.state.videos)
    {
        // With the text gone from memory, what is found after the next call can come just from the
        // files.
        video.transcript_text.reset();
    }
    repository::relink::normalize_repository_paths(lib.state, lib.root);
    EXPECT_EQ("甲的文稿", lib.state.videos[0].transcript_text);
    EXPECT_EQ("乙的文稿", lib.state.videos[1].transcript_text);
    save();
    for (auto& video : lib.state.videos)
    {
        video.transcript_text.reset();
    }
    repository::relink::normalize_repository_paths(lib.state, lib.root);
    EXPECT_EQ("甲的文稿", lib.state.videos[0].transcript_text);
    EXPECT_EQ("乙的文稿", lib.state.videos[1].transcript_text);
}

// Two spellings of one file are one claim: the key is the path's lexically normal text, also for the
// paths whose text already is that form and is taken as it stands.
TEST(TranscriptMigration, AClaimKeyIsThePathsNormalForm)
{
    using repository::transcript::MigrationClaims;
    // Some texts hold dots and yet are already normal: in "/a/b.", "/a/.hidden" and "/a/..b/c" no
    // whole component is "." or "..". Others must change, as "/a/x/../b.txt" to "/a/b.txt" and
    // "/a/.." to "/". In "/a/b/" the final slash belongs to the normal form and stays. The empty
    // path stays empty.
    for (std::string const text : {"/库/视频/a.txt",
                                   "/",
                                   "/a/b.",
                                   "/a/.hidden",
                                   "/a/..b/c",
                                   "/a//b.txt",
                                   "//a/b.txt",
                                   "/a/./b.txt",
                                   "/a/x/../b.txt",
                                   "/a/b/",
                                   "/a/.",
                                   "/a/..",
                                   "a/b.txt",
                                   "./a/b.txt",
                                   ""})
    {
        SCOPED_TRACE(text);
        EXPECT_EQ(fs::path(text).lexically_normal().string(), MigrationClaims::key_of(fs::path(text)));
    }
    // The x/.. pair, the doubled slash and the single dot all drop out, leaving /a/b.txt. Were the
    // keys to differ, two records could claim one file.
    EXPECT_EQ(MigrationClaims::key_of("/a/b.txt"), MigrationClaims::key_of("/a/x/..//./b.txt"));
}

} // namespace

namespace
{

// A task's whole text, with the library's folder named alike in every library.
std::string task_text(state::DownloadTaskSnapshot const& task, fs::path const& root)
{
    // Goes through the JSON form so that a comparison takes in the unknown keys and the nested
    // record too.
    auto text = json::to_tree(task).dump();
    // The search goes on from the replacement, which holds no path separator and so cannot match
    // the root again. The root must not be empty, as an empty text is found at any position and
    // the loop would not end.
    for (auto at = text.find(root.string()); at != std::string::npos; at = text.find(root.string(), at))
    {
        text.replace(at, root.string().size(), "<库>");
    }
    return text;
}

// Every file under the library, by its path inside it, with its bytes.
std::vector<std::pair<std::string, std::string>> library_files(fs::path const& root)
{
    std::vector<std::pair<std::string, std::string>> files;
    // Folders are skipped, so an empty folder in one library does not count as a difference.
    for (auto const& entry : fs::recursive_directory_iterator(root))
    {
        if (entry.is_regular_file())
        {
            files.emplace_back(fs::relative(entry.path(), root).string(), read_file(entry.path()));
        }
    }
    // Directory iteration has no fixed order; without sorting, two equal libraries could compare
    // as different.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

// A trash entry holds its whole record under an unknown key; the pass gives every entry what the
// migration of the entry as it stands gives (that key included), whether it changes it or not.
TEST(TranscriptMigration, TrashEntriesEndAsTheirOwnMigrationLeavesThem)
{
    // One row changes the input at two moments: record edits the video before the trash entry is
    // made from it, so the change also lands in the stored record, while entry edits the finished
    // trash entry. Both are plain function pointers, so the lambdas given for them must not
    // capture anything.
    struct Case
    {
        char const* name;
        void (*record)(state::VideoItem&);
        void (*entry)(state::DownloadTaskSnapshot&);
    };
    auto const none_entry = [](state::DownloadTaskSnapshot&) {};
    auto const none_record = [](state::VideoItem&) {};
    std::vector<Case> const cases{
        {"a record without texts", none_record, none_entry},
        {"a transcript without a source",
         [](state::VideoItem& v) { v.transcript_text = "说过的话"; },
         none_entry},
        {"an OCR text to write beside the video",
         [](state::VideoItem& v)
         {
             v.ocr_text = "画面字幕";
             v.custom_field_values["__ocrSubtitleText"] = "画面字幕";
         },
         none_entry},
        {"an HTML copy of the transcript",
         [](state::VideoItem& v)
         {
             v.transcript_text = "旧的";
             v.custom_field_values["__transcriptRichHtml"] = "<p>新的<b>粗体</b></p>";
         },
         none_entry},
        {"an older schema and HTML copy among the unknown keys",
         none_record,
         [](state::DownloadTaskSnapshot& t)
         {
             t.extra_fields["__transcriptStorageSchema"] = "markdownDualV1";
             t.extra_fields["__ocrTranscriptRichHtml"] = "<p>字幕</p>";
         }},
        {"an old OCR path key among the unknown keys",
         none_record,
         [](state::DownloadTaskSnapshot& t) { t.extra_fields["__ocrTranscriptTextPath"] = "/别处/旧.txt"; }},
        {"a schema it does not know",
         [](state::VideoItem& v)
         {
             v.transcript_text = "不动";
             v.custom_field_values["__transcriptStorageSchema"] = "futureV9";
         },
         none_entry},
        {"a stored record that is no object",
         [](state::VideoItem& v) { v.transcript_text = "文稿"; },
         [](state::DownloadTaskSnapshot& t) { t.extra_fields["__deletedVideoItem"] = "不是记录"; }},
    };
    for (auto const& row : cases)
    {
        SCOPED_TRACE(row.name);
        // The ids are random, so they are made once per row and shared by both libraries;
        // otherwise the two entries would differ before any migration.
        auto const id = uuid::new_v4();
        auto const folder = uuid::new_v4();
        // Called once for each library, with the same ids, times and edits, to give two equal
        // entries whose paths differ just in the root.
        auto const entry_in = [&](OpenLibrary& lib)
        {
            auto& video = lib.add("片.mp4");
            video.id = id;
            video.download_time = "1735600000";
            row.record(video);
            auto entry = repository::trash::deleted_task_from_video(video, "1735700000", state::system_clock());
            entry.folder_id = folder;
            row.entry(entry);
            // Without its video in the list the entry has no record to take keys from, so what
            // changes in it is its own migration alone.
            lib.state.videos.clear();
            return entry;
        };
        // First route: the whole pass over a library that holds nothing but this trash entry.
        OpenLibrary passed;
        passed.state.deleted_task_history.push_back(entry_in(passed));
        auto const count = migrate_dual_transcript_storage(passed.state);
        ASSERT_TRUE(count.has_value());

        // Second route: the same entry migrated as a single record. It needs its own library
        // because both routes may write text files, and the first one's files would affect the
        // second.
        OpenLibrary alone;
        auto expected = entry_in(alone);
        auto record = repository::transcript::task_migration_record(expected);
        auto const changed = repository::transcript::migrate_transcript_record(alone.root, record);
        ASSERT_TRUE(changed.has_value());
        // These three members are copied back and the rest of the entry stays as built, so the
        // comparison fails if the pass changes anything else in it.
        expected.transcript_text = record.transcript_text;
        expected.custom_field_values = record.custom_field_values;
        expected.extra_fields = record.extra_fields;

        EXPECT_EQ(*changed ? 1U : 0U, *count);
        EXPECT_EQ(task_text(expected, alone.root), task_text(passed.state.deleted_task_history[0], passed.root));
        // The passes must also agree on disk, in names and bytes, for example on the OCR file
        // written beside the video.
        EXPECT_EQ(library_files(alone.root), library_files(passed.root));
    }
}

// After the sidecar pass has given the records their files' keys, copying the records' keys into their
// tasks alone must leave every task as the next full migration pass leaves it (tasks in the download
// list and in the trash, by the one matching rule), and must not reach for writing a task it leaves
// as it was.
TEST(TranscriptMigration, MirroringRecordsIntoTasksIsWhatTheNextPassDoesToThem)
{
    // in_trash picks the list the task goes into; matches says whether the task is tied to the
    // record by id and path or points to another video.
    struct Row
    {
        char const* name;
        void (*record)(state::VideoItem&);
        void (*task)(state::DownloadTaskSnapshot&);
        bool in_trash;
        bool matches;
    };
    auto const no_record = [](state::VideoItem&) {};
    auto const no_task = [](state::DownloadTaskSnapshot&) {};
    std::vector<Row> const rows{
        {"a speech transcript", [](state::VideoItem& v) { v.transcript_text = "说过的话"; }, no_task, false, true},
        {"a speech transcript, the task in the trash",
         [](state::VideoItem& v) { v.transcript_text = "说过的话"; },
         no_task,
         true,
         true},
        {"an OCR text and a task with its own older keys",
         [](state::VideoItem& v) { v.ocr_text = "画面字幕"; },
         [](state::DownloadTaskSnapshot& t)
         {
             t.transcript_text = "任务自己的";
             t.custom_field_values["__ocrTranscriptTextPath"] = "/别处/旧.txt";
         },
         false,
         true},
        {"an OCR-era record",
         [](state::VideoItem& v)
         {
             v.transcript_text = "字幕文字";
             v.transcript_source = "ocrSubtitle";
         },
         no_task,
         false,
         true},
        {"no text at all", no_record, no_task, false, true},
        {"a task of a layout it does not know",
         [](state::VideoItem& v) { v.transcript_text = "说过的话"; },
         [](state::DownloadTaskSnapshot& t)
         {
             t.transcript_text = "不动";
             t.custom_field_values["__transcriptStorageSchema"] = "futureV9";
         },
         false,
         true},
        {"a task of another video",
         [](state::VideoItem& v) { v.transcript_text = "说过的话"; },
         [](state::DownloadTaskSnapshot& t) { t.transcript_text = "别人的"; },
         false,
         false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        OpenLibrary lib;
        auto& video = lib.add("片.mp4");
        row.record(video);
        auto task = state::new_download_task();
        if (row.matches)
        {
            task.custom_field_values["__taskVideoId"] = uuid::to_string(video.id);
            task.downloaded_video_path = video.downloaded_video_path;
        }
        else
        {
            task.downloaded_video_path = (lib.material / "别的.mp4").string();
        }
        // Runs after the task is tied to its video, so a row can add texts and old keys without
        // having to repeat the link.
        row.task(task);
        (row.in_trash ? lib.state.deleted_task_history : lib.state.download_task_history).push_back(task);
        // One save's passes: the tasks took the records' keys before the records had their file keys.
        ASSERT_TRUE(migrate_dual_transcript_storage(lib.state).has_value());
        ASSERT_TRUE(
            repository::transcript::persist_working_library_document_sidecars(lib.state.videos, lib.root).has_value());
        state::seal_lists(lib.state);

        // Both copies start from the same saved state: one gets the mirroring alone, the other a
        // full pass, and their task lists must come out equal.
        auto mirrored = lib.state;
        auto const changed = repository::transcript::mirror_records_into_tasks(mirrored);
        auto passed = lib.state;
        ASSERT_TRUE(migrate_dual_transcript_storage(passed).has_value());

        EXPECT_EQ(passed.download_task_history, mirrored.download_task_history);
        EXPECT_EQ(passed.deleted_task_history, mirrored.deleted_task_history);
        // Keys go from records to tasks here, so the records must come out as they went in.
        EXPECT_EQ(lib.state.videos, mirrored.videos);
        // Only a task whose keys differ is reached for writing; the others stay shared.
        auto const& before = row.in_trash ? lib.state.deleted_task_history : lib.state.download_task_history;
        auto const& after = row.in_trash ? mirrored.deleted_task_history : mirrored.download_task_history;
        ASSERT_EQ(1U, after.size());
        // Worked out from the result rather than written in the row, so one check serves both the
        // rows whose task changes and those whose task does not.
        bool const differs = !(before[0] == after[0]);
        EXPECT_EQ(differs ? 1U : 0U, changed);
        // Equal values would not show a needless copy; same_item asks whether both lists still
        // hold the very same item, which must be so exactly when nothing differs.
        EXPECT_EQ(!differs, after.same_item(0, before, 0));

        // A full pass over tasks already as it leaves them (the learning after a storage job) changes
        // none of them and reaches for none for writing, with its memo or without.
        state::seal_lists(mirrored);
        auto const& settled = row.in_trash ? mirrored.deleted_task_history : mirrored.download_task_history;
        for (bool const with_memo : {false, true})
        {
            SCOPED_TRACE(with_memo ? "with a memo" : "without a memo");
            // Memo and state are made anew in each round, so the second starts from the settled
            // tasks and not from what the first left.
            repository::transcript::StorageMemo memo;
            auto again = mirrored;
            ASSERT_TRUE(migrate_dual_transcript_storage(again, with_memo ? &memo : nullptr).has_value());
            auto const& left = row.in_trash ? again.deleted_task_history : again.download_task_history;
            ASSERT_EQ(1U, left.size());
            EXPECT_EQ(settled[0], left[0]);
            EXPECT_TRUE(left.same_item(0, settled, 0));
        }
    }
}
