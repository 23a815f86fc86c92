// The remembered normalisation pass must leave every state exactly as the plain pass does, whatever
// changed since the last run: records and tasks edited, added or deleted, and files created, rewritten,
// replaced or deleted behind the application (videos, covers, first frames, transcript and OCR files,
// hydrated texts, links whose targets change). Both passes only read the disk, so each step runs both
// over one folder and compares the states.

#include "repository/relink.hpp"

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "repository/attachments.hpp"
#include "repository/transcript.hpp"
#include "repository/trash.hpp"
#include "support/fixed_clock.hpp"
#include "support/record_prints.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using test_support::write_file;

constexpr std::string_view MaterialFolder = "视频下载与文稿";
constexpr std::string_view CoverFolder = "封面图";
constexpr std::string_view FrameFolder = "视频首帧";

struct Library
{
    test_support::TempDir dir;
    test_support::FixedClock clock;
    fs::path root = dir / "库";
    fs::path outside = dir / "外部";
    state::AppState state = state::AppState::defaults(clock);
    // Three records per thread: even these small lists are fingerprinted on threads, as large ones are.
    static constexpr std::uint64_t Seed = 0x5eed;
    repository::relink::NormalisationMemo memo{3, Seed};
    std::size_t made = 0;
    std::size_t prints_unknown = 0; // runs that handed on no prints

    Library()
    {
        fs::create_directories(root / MaterialFolder);
        fs::create_directories(root / CoverFolder);
        fs::create_directories(root / FrameFolder);
        fs::create_directories(outside);
    }

    [[nodiscard]] fs::path material(std::string const& name) const { return root / MaterialFolder / name; }
    [[nodiscard]] fs::path cover(std::string const& stem) const
    {
        return root / CoverFolder / (stem + ".jpg");
    }
    [[nodiscard]] fs::path frame(std::string const& stem) const
    {
        return root / FrameFolder / (stem + "-首帧.jpg");
    }

    // A record of a new video; `extension` lets two records share a stem (and so their text files).
    state::VideoItem& add_record(std::string stem = {}, std::string const& extension = ".mp4")
    {
        if (stem.empty())
        {
            stem = "clip-" + std::to_string(made++);
        }
        state::VideoItem record;
        record.id = uuid::new_v4();
        record.file_name = stem + extension;
        record.title = "标题 " + stem;
        record.downloaded_video_path = material(record.file_name).string();
        write_file(*record.downloaded_video_path, "video " + stem);
        state.videos.push_back(std::move(record));
        return state.videos.back();
    }

    state::DownloadTaskSnapshot& add_task(state::VideoItem const& record)
    {
        auto task = state::new_download_task(clock);
        task.custom_field_values["__taskVideoId"] = uuid::to_string(record.id);
        task.downloaded_video_path = record.downloaded_video_path;
        task.sequence_date = record.sequence_date;
        state.download_task_history.push_back(std::move(task));
        return state.download_task_history.back();
    }

    // What was read from a file or listed from a folder is relied on only once its last change lies
    // well in the past: every file and folder is dated back as if time had passed.
    void let_time_pass()
    {
        auto const past = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (auto const& top : {root, outside})
        {
            std::error_code error;
            for (auto const& entry : fs::recursive_directory_iterator(top, error))
            {
                std::error_code ignored;
                fs::last_write_time(entry.path(), past, ignored);
            }
            fs::last_write_time(top, past, error);
        }
    }

    // One remembered run beside a plain run of the same state; the remembered state goes on.
    void run_both(std::string const& what, fs::path const* other_root = nullptr)
    {
        SCOPED_TRACE(what);
        auto const& at = other_root ? *other_root : root;
        state::AppState plain = state;
        repository::relink::normalize_repository_paths(plain, at);
        repository::RecordPrints prints;
        memo.normalize_repository_paths(state, at, &prints);
        ASSERT_TRUE(plain == state) << "the remembered run differs from the plain run after: " << what;
        // The prints it hands to the save's later passes.
        if (prints.known)
        {
            EXPECT_EQ(Seed, prints.seed);
            test_support::expect_prints_current(state, prints);
        }
        else
        {
            ++prints_unknown;
        }
    }

    [[nodiscard]] std::size_t item_count() const
    {
        return state.videos.size() + state.download_task_history.size() + state.deleted_task_history.size();
    }
};

// A library with the cases the pass distinguishes: covers and frames found by stored path, by name and
// in the listings; transcripts beside the video; two videos sharing a stem; a hydrated text; a task of
// its own; an image reached through a link.
void populate(Library& library)
{
    for (int i = 0; i < 6; ++i)
    {
        auto& record = library.add_record();
        auto const stem = fs::path(record.file_name).stem().string();
        if (i % 2 == 0)
        {
            write_file(library.cover(stem), "cover");
            record.post_cover_path = library.cover(stem).string();
        }
        if (i % 3 == 0)
        {
            write_file(library.frame(stem), "frame");
        }
        if (i % 2 == 1)
        {
            record.transcript_text = "文稿 " + stem;
        }
        library.add_task(record);
    }
    // Two videos beside one "pair.txt" and one "pair.ocr.txt": only one may take each.
    library.add_record("pair", ".mp4");
    library.add_record("pair", ".mov");
    write_file(library.material("pair.txt"), "共享文稿");
    write_file(library.material("pair.ocr.txt"), "共享字幕");
    // A blank text whose recorded file is blank too: hydration reads it on every run.
    auto& hydrated = library.add_record("hydrated");
    write_file(library.material("hydrated-stored.txt"), "  ");
    hydrated.transcript_path = library.material("hydrated-stored.txt").string();
    // A link in the cover folder whose target is a folder for now: no cover until it turns into a file,
    // which changes nothing in the cover folder itself.
    library.add_record("linked");
    fs::create_directory(library.outside / "linked.jpg");
    fs::create_symlink(library.outside / "linked.jpg", library.root / CoverFolder / "linked.jpg");
}

// Every change a command or another program can make between two saves, picked at random.
std::string change(Library& library, std::mt19937& random)
{
    auto pick = [&](std::size_t count)
    { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    auto& videos = library.state.videos;
    if (videos.empty())
    {
        library.add_record();
        return "record added";
    }
    auto& record = videos[pick(videos.size())];
    auto const stem = fs::path(record.file_name).stem().string();
    auto const video =
        fs::path(record.downloaded_video_path.value_or(library.material(record.file_name).string()));
    auto const text_file = fs::path(video).replace_extension("txt");
    auto const ocr_file = video.parent_path() / (stem + ".ocr.txt");
    std::error_code error;
    switch (pick(18))
    {
    case 0:
        record.title = "新标题 " + std::to_string(random());
        return "title edited";
    case 1:
        videos.erase(videos.begin() + static_cast<std::ptrdiff_t>(videos.index_of(&record)));
        return "record deleted";
    case 2:
        library.add_task(library.add_record());
        return "record and task added";
    case 3:
        record.downloaded_video_path =
            library.material("moved-" + std::to_string(random()) + ".mp4").string();
        return "record relinked to a missing file";
    case 4:
        record.transcript_text.reset();
        return "transcript cleared";
    case 5:
        if (fs::exists(text_file, error))
        {
            fs::remove(text_file, error);
            return "transcript file deleted";
        }
        write_file(text_file, "外部文稿 " + std::to_string(random()));
        return "transcript file written";
    case 6:
        if (fs::exists(ocr_file, error))
        {
            fs::remove(ocr_file, error);
            return "OCR file deleted";
        }
        write_file(ocr_file, "外部字幕 " + std::to_string(random()));
        return "OCR file written";
    case 7:
        if (fs::exists(video, error))
        {
            fs::remove(video, error);
            return "video deleted";
        }
        write_file(video, "video again " + std::to_string(random()));
        return "video created";
    case 8:
        write_file(video, std::string(1 + pick(40), 'v'));
        return "video replaced";
    case 9:
        if (fs::exists(library.cover(stem), error))
        {
            fs::remove(library.cover(stem), error);
            return "cover deleted";
        }
        write_file(library.cover(stem), "cover");
        return "cover added";
    case 10:
        if (fs::exists(library.frame(stem), error))
        {
            fs::remove(library.frame(stem), error);
            return "first frame deleted";
        }
        write_file(library.frame(stem), "frame");
        return "first frame added";
    case 11:
        library.let_time_pass();
        return "time passed";
    case 12:
    {
        auto& tasks = library.state.download_task_history;
        if (tasks.empty())
        {
            return "no task";
        }
        auto& task = tasks[pick(tasks.size())];
        task.post_cover_url.reset();
        task.video_first_frame_path.reset();
        task.transcript_text =
            pick(2) == 0 ? std::optional<std::string>() : std::optional<std::string>("任务文稿");
        return "task edited";
    }
    case 13:
    {
        // The link's target turns into a folder (or back) while the cover folder stays as it was.
        auto const target = library.outside / "linked.jpg";
        if (fs::is_directory(target, error))
        {
            fs::remove(target, error);
            write_file(target, "cover");
            return "link target became a file";
        }
        fs::remove(target, error);
        fs::create_directory(target, error);
        return "link target became a folder";
    }
    case 14:
        write_file(library.material("hydrated-stored.txt"), pick(2) == 0 ? "  " : "读回的文稿");
        return "hydrated file rewritten";
    case 15:
        record.custom_field_values[std::string(attachments::AttachmentPathsKey)] =
            "[\"附件/" + std::to_string(pick(3)) + ".pdf\"]";
        return "attachment list edited";
    case 16:
        // As a batch edit sets them; now and then with a field the pass does read.
        record.content_type = "类型 " + std::to_string(pick(3));
        if (pick(2) == 0)
        {
            record.remark = "备注 " + std::to_string(random());
        }
        if (pick(3) == 0)
        {
            record.downloaded_video_path = library.material("moved-" + std::to_string(random()) + ".mp4").string();
            return "type edited and record relinked";
        }
        return "type or remark edited";
    default:
        return "nothing";
    }
}

class NormalisationMemoSequences : public ::testing::TestWithParam<unsigned>
{
};

TEST_P(NormalisationMemoSequences, EveryRunLeavesWhatThePlainPassLeaves)
{
    Library library;
    populate(library);
    std::mt19937 random(GetParam());
    library.run_both("first run");
    for (int step = 0; step < 60; ++step)
    {
        auto const what = change(library, random);
        library.run_both("step " + std::to_string(step) + ": " + what);
        if (HasFatalFailure())
        {
            return;
        }
    }
    // Every run hands its prints on, also one whose attachment pass wrote: they were checked.
    EXPECT_EQ(0U, library.prints_unknown);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NormalisationMemoSequences, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// A cover or first frame added beside one video (as each download does) redoes the records whose
// lookups it could answer, not every record that looked in the folder; one removed, likewise. Each run
// gives what the plain pass gives.
// Files and folders dated back an hour, alone: everything else keeps its times (and so its identity).
void date_back(std::initializer_list<fs::path> paths)
{
    auto const past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (auto const& path : paths)
    {
        fs::last_write_time(path, past);
    }
}

TEST(NormalisationMemo, AnImageAddedOrRemovedRedoesOnlyTheRecordsItMayMatch)
{
    Library library;
    for (int i = 0; i < 20; ++i)
    {
        library.add_task(library.add_record("视频" + std::to_string(100 + i)));
    }
    library.let_time_pass();
    library.run_both("first run");
    library.run_both("settling run");
    library.run_both("unchanged");
    ASSERT_EQ(library.item_count(), library.memo.last_skipped());

    write_file(library.cover("视频105"), "cover");
    write_file(library.frame("视频105"), "frame");
    date_back({library.cover("视频105"), library.frame("视频105"), library.root / CoverFolder, library.root / FrameFolder});
    library.run_both("a cover and a first frame added");
    EXPECT_EQ(library.item_count() - 2, library.memo.last_skipped()) << "the record and the task of 视频105";
    EXPECT_EQ(library.cover("视频105").string(), library.state.videos[5].post_cover_path.value_or(""));
    library.run_both("after the addition: the changed record settles");
    library.run_both("after the addition");
    EXPECT_EQ(library.item_count(), library.memo.last_skipped());

    // A name that others' stems hold ("视频1" is in every "视频1xx") matches them all.
    write_file(library.cover("视频1"), "cover");
    date_back({library.cover("视频1"), library.root / CoverFolder});
    library.run_both("a cover every name holds");
    EXPECT_EQ(2U, library.memo.last_skipped()) << "only 视频105's, whose cover is its own";

    fs::remove(library.cover("视频1"));
    fs::remove(library.frame("视频105"));
    date_back({library.root / CoverFolder, library.root / FrameFolder});
    library.run_both("images removed");
    EXPECT_LT(library.memo.last_skipped(), library.item_count()) << "those that matched them";
    library.run_both("after the removal: changed records settle");
    library.run_both("after the removal");
    EXPECT_EQ(library.item_count(), library.memo.last_skipped());
}

// Every edit makes new entries: those of the old values go with the run that no longer used them,
// whether the edit reached a record, a task or both, and however many entries the same run reused.
// A task mirrors the first record that has its video, whether the library holds more records than tasks
// or more tasks than records (either list may be the one looked up in).
TEST(NormalisationMemo, ATaskMirrorsTheFirstRecordWithItsVideo)
{
    for (std::size_t const tasks : {1U, 5U})
    {
        SCOPED_TRACE(tasks);
        Library library;
        library.add_record("same");
        library.add_record("other");
        auto twin = library.state.videos[0];
        twin.id = uuid::new_v4();
        twin.transcript_text = "第二条的文稿";
        library.state.videos.push_back(twin);
        library.state.videos[0].transcript_text = "第一条的文稿";
        for (std::size_t k = 0; k < tasks; ++k)
        {
            library.add_task(library.state.videos[k % 2]);
        }
        library.run_both("first run");
        library.run_both("second run");
        for (std::size_t k = 0; k < tasks; ++k)
        {
            EXPECT_EQ(k % 2 == 0 ? std::optional<std::string>("第一条的文稿") : std::nullopt,
                      library.state.download_task_history[k].transcript_text)
                << "task " << k;
        }
    }
}

// A task its record's transcript was just mirrored onto is, as it now is, what mirroring it again from
// the same record leaves: the next run passes it over (the storage job's switch saves tasks its learning
// mirrored off the lock). Each row changes the task or the record in its own way; every run gives what
// the plain pass gives, and a later change of the record is mirrored again.
TEST(NormalisationMemo, ATaskAsMirroredIsNotMirroredAgainUntilItsRecordChanges)
{
    struct Row
    {
        char const* name;
        void (*set_up)(state::VideoItem& record, state::DownloadTaskSnapshot& task);
        bool mirrors; // whether the first run changes the task
    };
    Row const rows[] = {
        {"the record's text onto a task without one",
         [](state::VideoItem& record, state::DownloadTaskSnapshot&) { record.transcript_text = "记录的文稿"; },
         true},
        {"a task's own text replaced by the record's",
         [](state::VideoItem& record, state::DownloadTaskSnapshot& task)
         {
             record.transcript_text = "记录的文稿";
             task.transcript_text = "任务自己的文稿";
         },
         true},
        {"a task's text removed when the record has none",
         [](state::VideoItem&, state::DownloadTaskSnapshot& task) { task.transcript_text = "任务自己的文稿"; },
         true},
        {"the record's keys and paths onto the task",
         [](state::VideoItem& record, state::DownloadTaskSnapshot&)
         {
             record.transcript_text = "记录的文稿";
             record.transcript_path = "/别处/文稿.txt";
             record.ocr_transcript_path = "/别处/字幕.ocr.txt";
             record.custom_field_values["__transcriptSource"] = "speech";
             record.custom_field_values["__transcriptStorageSchema"] = "markdownTripleV2";
             record.custom_field_values["__ocrSubtitleText"] = "字幕";
         },
         true},
        {"keys the record lacks and the obsolete OCR path removed from the task",
         [](state::VideoItem&, state::DownloadTaskSnapshot& task)
         {
             task.custom_field_values["__transcriptSource"] = "manual";
             task.custom_field_values["__transcriptRichHTML"] = "<p>旧</p>";
             task.custom_field_values["__ocrTranscriptSrtPath"] = "/旧/字幕.srt";
         },
         true},
        {"a task of a layout not understood is left alone",
         [](state::VideoItem& record, state::DownloadTaskSnapshot& task)
         {
             record.transcript_text = "记录的文稿";
             task.custom_field_values["__transcriptStorageSchema"] = "futureLayoutV9";
         },
         false},
        {"a record of a layout not understood mirrors nothing",
         [](state::VideoItem& record, state::DownloadTaskSnapshot& task)
         {
             record.custom_field_values["__transcriptStorageSchema"] = "futureLayoutV9";
             task.transcript_text = "任务自己的文稿";
         },
         false},
        {"a task already as its record",
         [](state::VideoItem& record, state::DownloadTaskSnapshot& task)
         {
             record.transcript_text = "同一份文稿";
             task.transcript_text = "同一份文稿";
         },
         false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        Library library;
        library.add_record("other");
        library.add_task(library.add_record("mirrored"));
        library.let_time_pass();
        library.run_both("settling run");
        library.run_both("settled");
        row.set_up(library.state.videos[1], library.state.download_task_history[0]);
        auto const before = library.state.download_task_history[0];
        library.run_both("first run");
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(row.mirrors, !(before == library.state.download_task_history[0]));
        EXPECT_EQ(1U, library.memo.last_mirrored()) << "nothing known of the task yet";
        library.run_both("second run");
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(0U, library.memo.last_mirrored()) << "the task as mirrored";
        library.run_both("unchanged");
        EXPECT_EQ(0U, library.memo.last_mirrored());

        library.state.videos[1].transcript_text = "改过的文稿";
        library.run_both("the record's text edited");
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(1U, library.memo.last_mirrored()) << "its record changed";
        library.run_both("after the edit");
        EXPECT_EQ(0U, library.memo.last_mirrored());
    }
}

// A record whose type or remark alone changed (a batch edit of a thousand records) is worked on as its
// earlier version was: the pass reads neither, so it is passed over, and so is it on the next run under
// its new print. A record with a field the pass reads changed as well is worked on again.
TEST(NormalisationMemo, ARecordWithOnlyItsTypeOrRemarkChangedIsPassedOver)
{
    struct Case
    {
        char const* name;
        void (*edit)(Library&, state::VideoItem&);
        bool passed_over;
    };
    Case const cases[] = {
        {"type", [](Library&, state::VideoItem& r) { r.content_type = "教程"; }, true},
        {"remark", [](Library&, state::VideoItem& r) { r.remark = "备注"; }, true},
        {"type cleared", [](Library&, state::VideoItem& r) { r.content_type.reset(); }, true},
        {"type and title",
         [](Library&, state::VideoItem& r)
         {
             r.content_type = "教程";
             r.title = "新标题";
         },
         false},
        {"remark and video path",
         [](Library& l, state::VideoItem& r)
         {
             r.remark = "备注";
             r.downloaded_video_path = l.material("elsewhere.mp4").string();
         },
         false},
        {"type and transcript",
         [](Library&, state::VideoItem& r)
         {
             r.content_type = "教程";
             r.transcript_text = "新文稿";
         },
         false},
    };
    for (auto const& row : cases)
    {
        SCOPED_TRACE(row.name);
        Library library;
        populate(library);
        library.let_time_pass();
        library.run_both("first run");
        library.run_both("settling run");
        library.run_both("unchanged");
        ASSERT_EQ(library.item_count(), library.memo.last_skipped());
        std::size_t const edited = 4;
        for (std::size_t i = 0; i < edited; ++i)
        {
            row.edit(library, library.state.videos[i]);
        }
        library.run_both(row.name);
        EXPECT_EQ(row.passed_over ? library.item_count() : library.item_count() - edited, library.memo.last_skipped());
        library.run_both(std::string("after ") + row.name);
        library.run_both(std::string("settled after ") + row.name);
        EXPECT_EQ(library.item_count(), library.memo.last_skipped());
        // Back to the value before: its entry is still the earlier version's or made again, never wrong.
        for (std::size_t i = 0; i < edited; ++i)
        {
            library.state.videos[i].content_type.reset();
            library.state.videos[i].remark.reset();
        }
        library.run_both(std::string("undone ") + row.name);
        if (HasFatalFailure())
        {
            return;
        }
    }
}

TEST(NormalisationMemo, EntriesNoLongerUsedAreDropped)
{
    Library library;
    populate(library);
    // Two equal tasks: one entry serves both, and is counted once.
    library.state.download_task_history.push_back(library.state.download_task_history.back());
    library.let_time_pass();
    library.run_both("first run");
    library.run_both("settling run");
    auto const settled = library.memo.kept_entries();
    ASSERT_GT(settled, 0U);
    for (int round = 0; round < 12; ++round)
    {
        library.state.videos[static_cast<std::size_t>(round) % library.state.videos.size()].title =
            "改 " + std::to_string(round);
        if (round % 3 == 0)
        {
            library.state.download_task_history.front().message = "任务改 " + std::to_string(round);
        }
        if (round % 4 == 1)
        {
            library.state.download_task_history.back().message = "副本改 " + std::to_string(round);
            library.state.download_task_history[library.state.download_task_history.size() - 2].message =
                "副本改 " + std::to_string(round);
        }
        library.run_both("edit " + std::to_string(round));
        library.run_both("after edit " + std::to_string(round));
        // Each edit leaves an entry or more unused; they go once they are more than an eighth of the
        // kept ones, which twelve edits of this small library pass several times over.
        EXPECT_GE(library.memo.kept_entries(), settled) << round;
        EXPECT_LE(library.memo.kept_entries() * 7, settled * 8) << round;
    }
}

TEST(NormalisationMemo, UnchangedLibraryIsPassedOverAndAnyChangeIsSeen)
{
    Library library;
    populate(library);
    library.let_time_pass();
    library.run_both("first run");
    library.run_both("settling run");
    library.run_both("unchanged");
    EXPECT_EQ(library.item_count(), library.memo.last_skipped()) << "nothing changed, nothing re-examined";

    // Each change behind the application, alone, against a warm memo.
    struct Case
    {
        char const* name;
        void (*apply)(Library&);
        bool shows; // whether the plain pass changes the state for it
    };
    Case const cases[] = {
        {"video deleted", [](Library& l) { fs::remove(l.material("clip-0.mp4")); }, true},
        {"video resized",
         [](Library& l) { write_file(l.material("clip-1.mp4"), "a longer video body"); },
         true},
        {"cover deleted", [](Library& l) { fs::remove(l.cover("clip-2")); }, false},
        {"cover added", [](Library& l) { write_file(l.cover("clip-3"), "cover"); }, true},
        {"first frame added", [](Library& l) { write_file(l.frame("clip-1"), "frame"); }, true},
        {"first frame deleted", [](Library& l) { fs::remove(l.frame("clip-0")); }, true},
        {"transcript file written",
         [](Library& l) { write_file(l.material("clip-2.txt"), "外部文稿"); },
         true},
        {"OCR file written", [](Library& l) { write_file(l.material("clip-4.ocr.txt"), "外部字幕"); }, true},
        {"OCR file rewritten",
         [](Library& l) { write_file(l.material("clip-4.ocr.txt"), "改过的字幕"); },
         true},
        {"shared text removed", [](Library& l) { fs::remove(l.material("pair.ocr.txt")); }, false},
        {"hydrated file filled",
         [](Library& l) { write_file(l.material("hydrated-stored.txt"), "读回"); },
         true},
        {"link target became a file",
         [](Library& l)
         {
             fs::remove(l.outside / "linked.jpg");
             write_file(l.outside / "linked.jpg", "cover");
         },
         true},
    };
    for (auto const& row : cases)
    {
        SCOPED_TRACE(row.name);
        library.let_time_pass();
        library.run_both(std::string("before ") + row.name);
        auto const before = library.state;
        row.apply(library);
        library.run_both(row.name);
        EXPECT_EQ(row.shows, !(before == library.state)) << "whether the change shows in the state";
        if (HasFatalFailure())
        {
            return;
        }
    }
}

TEST(NormalisationMemo, AnotherRootIsNotServedFromTheFirst)
{
    Library library;
    populate(library);
    library.run_both("first run");
    library.run_both("settled");
    auto const alias = library.dir / "别名";
    fs::create_directory_symlink(library.root, alias);
    library.run_both("through another root", &alias);
    library.run_both("back to the root");
}

} // namespace

namespace
{

// Whether each item of `now` is the very item of `before` at its place (shared, not a copy).
std::vector<bool> shared_with(state::TaskList const& now, state::TaskList const& before)
{
    std::vector<bool> out;
    for (std::size_t k = 0; k < now.size(); ++k)
    {
        out.push_back(k < before.size() && now.same_item(k, before, k));
    }
    return out;
}

} // namespace

// A trash entry holds its whole record besides its own fields. The remembered pass works on each task
// it must redo without reaching it for writing, so a task the work leaves as it was stays the one the
// store's cache holds (not a copy of it), while the result is the plain pass's.
TEST(NormalisationMemo, ATaskTheWorkLeavesAsItWasStaysShared)
{
    struct Row
    {
        char const* name;
        // Given the settled record about to be moved to the trash and the library.
        void (*set_up)(state::VideoItem& record, Library& library);
        // Given the entry just made.
        void (*change_entry)(state::DownloadTaskSnapshot& entry);
        bool changes; // whether the run changes the entry
    };
    auto const nothing = [](state::VideoItem&, Library&) {};
    auto const as_made = [](state::DownloadTaskSnapshot&) {};
    Row const rows[] = {
        {"a settled record's entry, its video in place", nothing, as_made, false},
        {"a settled record with a transcript",
         [](state::VideoItem& record, Library&) { record.transcript_text = "记录的文稿"; },
         as_made,
         false},
        {"a record whose video went, then came back",
         [](state::VideoItem& record, Library&) { fs::remove(*record.downloaded_video_path); },
         [](state::DownloadTaskSnapshot& entry) { test_support::write_file(*entry.downloaded_video_path, "回来的视频"); },
         true},
        {"a transcript file beside the video, the entry without a text",
         nothing,
         [](state::DownloadTaskSnapshot& entry)
         {
             entry.transcript_text.reset();
             test_support::write_file(
                 repository::transcript::legacy_transcript_sidecar_path(*entry.downloaded_video_path), "旁边的文稿");
         },
         true},
        {"the same under an unknown layout in the entry's unknown keys (the file is not read)",
         nothing,
         [](state::DownloadTaskSnapshot& entry)
         {
             entry.transcript_text.reset();
             entry.extra_fields["__transcriptStorageSchema"] = "futureLayoutV9";
             test_support::write_file(
                 repository::transcript::legacy_transcript_sidecar_path(*entry.downloaded_video_path), "旁边的文稿");
         },
         false},
        {"the entry's own fields out of date",
         nothing,
         [](state::DownloadTaskSnapshot& entry) { entry.custom_field_values["__repositoryMaterialMode"] = "missing"; },
         true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        Library library;
        library.add_task(library.add_record("kept"));
        auto& moved = library.add_record("moved");
        row.set_up(moved, library);
        library.let_time_pass();
        library.run_both("settling run");
        library.run_both("settled");
        ASSERT_FALSE(HasFatalFailure());

        // Moved to the trash, as the command does; the store's cache then holds the lists sealed.
        auto entry = repository::deleted_task_from_video(library.state.videos[1], "1735700000", library.clock);
        row.change_entry(entry);
        library.state.videos.erase(library.state.videos.begin() + 1);
        library.state.deleted_task_history.push_back(std::move(entry));
        library.let_time_pass();
        state::seal_lists(library.state);
        auto const cached_tasks = library.state.download_task_history;
        auto const cached_trash = library.state.deleted_task_history;
        library.run_both("the run after the move");
        ASSERT_FALSE(HasFatalFailure());
        auto const& after = std::as_const(library.state);
        EXPECT_EQ(row.changes, !(cached_trash[0] == after.deleted_task_history[0]));
        EXPECT_EQ(std::vector<bool>{!row.changes}, shared_with(after.deleted_task_history, cached_trash));
        EXPECT_EQ(std::vector<bool>{true}, shared_with(after.download_task_history, cached_tasks));
        library.run_both("the next run");
    }
}
