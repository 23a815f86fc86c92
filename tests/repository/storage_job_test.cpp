#include "repository/storage_job.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repository/export.hpp"
#include "repository/fs_utils.hpp"
#include "repository/relink.hpp"
#include "repository/state_library.hpp"
#include "repository/transcript.hpp"
#include "repository/write_capture.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace
{

// A library whose records hold their transcripts inline, in the oldest layout, with the library file
// as an older version left it (texts inside), opened with the save services a state store keeps.
struct InlineStorage
{
    test_support::TempDir temp;
    fs::path root = temp / "库";
    fs::path material = root / "视频下载与文稿";
    fs::path database = root / "库.mvlb";
    test_support::FixedClock clock;
    state::AppState state = state::AppState::reading_defaults();
    repository::state_library::LibraryServices services;
    std::mutex lock;
    bool held = false;

    explicit InlineStorage(std::size_t count)
    {
        fs::create_directories(material);
        state.open_mode = "repository";
        state.active_library = state::ActiveLibrary{"库", root.string(), database.string(), "空白视频库", false};
        state.settings.active_movuna_file_auto_name_enabled = false;
        for (std::size_t i = 0; i < count; ++i)
        {
            state::VideoItem record;
            record.id = uuid::new_v4();
            record.file_name = "clip-" + std::to_string(i) + ".mp4";
            record.downloaded_video_path = (material / record.file_name).string();
            test_support::write_file(*record.downloaded_video_path, "v");
            record.transcript_text = "第 " + std::to_string(i) + " 条文稿\n" + std::string(300 + i, 'x');
            state.videos.push_back(std::move(record));
        }
        fresh_services();
        // The file as it was before: written with the layout left alone, so every text is inside.
        held = true;
        EXPECT_TRUE(save());
        held = false;
    }

    // The download task `record` came from, holding its text as the older layout did.
    [[nodiscard]] state::DownloadTaskSnapshot task_of(state::VideoItem const& record) const
    {
        auto task = state::new_download_task(clock);
        task.custom_field_values["__taskVideoId"] = uuid::to_string(record.id);
        task.downloaded_video_path = record.downloaded_video_path;
        task.transcript_text = record.transcript_text;
        return task;
    }

    // Saved with the layout left alone, then the services as after a restart.
    [[nodiscard]] Result<void> save_in_old_layout()
    {
        held = true;
        auto saved = save();
        held = false;
        fresh_services();
        return saved;
    }

    // The services as after a start: nothing learnt.
    void fresh_services()
    {
        services = {};
        services.clock = &clock;
        services.record_texts = std::make_shared<repository::export_::RecordTexts>();
        services.storage_memo = std::make_shared<repository::transcript::StorageMemo>();
        services.normalisation_memo = std::make_shared<repository::relink::NormalisationMemo>();
        services.layout_switch_held = [this] { return held; };
    }

    [[nodiscard]] Result<void> save()
    {
        auto saved = repository::state_library::save_active_library(state, services);
        state::seal_lists(state);
        return saved;
    }

    [[nodiscard]] repository::storage_job::Host host()
    {
        repository::storage_job::Host host;
        host.services = &services;
        host.chunk = 4;
        host.snapshot = [this]
        {
            std::lock_guard const guard(lock);
            return Result<state::AppState>(state);
        };
        host.while_unchanged = [this](state::AppState const& taken, std::function<Result<void>()> const& work)
            -> Result<bool>
        {
            std::lock_guard const guard(lock);
            if (!repository::storage_job::still_as_taken(state, taken))
            {
                return false;
            }
            if (auto done = work(); !done)
            {
                return std::move(done).error();
            }
            return true;
        };
        host.switch_layout = [this](std::function<void(state::AppState&)> const& adopt)
        {
            std::lock_guard const guard(lock);
            adopt(state);
            return save();
        };
        host.hold_layout_switch = [this](bool on) { held = on; };
        return host;
    }

    // Every text file of the material folder (temporaries aside) with its content.
    [[nodiscard]] std::map<std::string, std::string> texts() const
    {
        std::map<std::string, std::string> found;
        for (auto const& entry : fs::directory_iterator(material))
        {
            auto const name = entry.path().filename().string();
            if (entry.path().extension() == ".txt" && !name.starts_with("."))
            {
                found.emplace(name, test_support::read_file(entry.path()));
            }
        }
        return found;
    }

    [[nodiscard]] std::map<std::string, std::string> expected_texts() const
    {
        std::map<std::string, std::string> expected;
        for (auto const& record : state.videos)
        {
            expected.emplace(fs::path(record.file_name).stem().string() + ".txt", *record.transcript_text);
        }
        return expected;
    }
};

// A chunk put as soon as it is ready, with nothing else to wait for.
Result<bool> put_now(std::function<Result<void>()> const& put)
{
    if (auto done = put(); !done)
    {
        return std::move(done).error();
    }
    return true;
}

// What a plain save (the layout switched inside it) leaves: the texts' files, the library file, the
// records. The job must leave exactly that.
struct PlainResult
{
    std::map<std::string, std::string> texts;
    std::string database;
    state::VideoList videos;
    state::TaskList tasks;
    state::TaskList trash;
};

PlainResult plain_save_of(InlineStorage& library, int saves = 1)
{
    auto const aside = library.temp / "aside";
    fs::copy(library.root, aside, fs::copy_options::recursive);
    auto const before = library.state;
    for (int i = 0; i < saves; ++i)
    {
        EXPECT_TRUE(library.save());
    }
    PlainResult result{library.texts(),
                       test_support::read_file(library.database),
                       library.state.videos,
                       library.state.download_task_history,
                       library.state.deleted_task_history};
    fs::remove_all(library.root);
    fs::rename(aside, library.root);
    library.state = before;
    library.fresh_services();
    return result;
}

TEST(WriteCapture, HoldsWritesAndRemovalsBackOnItsThreadOnly)
{
    test_support::TempDir temp;
    auto const file = temp / "a.txt";
    auto const gone = temp / "gone.txt";
    test_support::write_file(gone, "old");
    repository::fs_utils::WriteCapture capture;
    {
        repository::fs_utils::CaptureScope const scope(capture);
        ASSERT_TRUE(repository::fs_utils::library_write_text(temp.path(), file, "new text"));
        ASSERT_TRUE(repository::fs_utils::library_remove_file(temp.path(), gone));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(fs::exists(gone));
        auto const seen = repository::fs_utils::read_whole_file(file);
        ASSERT_TRUE(seen);
        EXPECT_EQ("new text", *seen);
    }
    ASSERT_EQ(1U, capture.files().size());
    EXPECT_EQ(1U, capture.removals().size());
    EXPECT_FALSE(repository::fs_utils::read_whole_file(file)) << "outside the scope the disk answers";
    ASSERT_TRUE(repository::fs_utils::library_write_text(temp.path(), file, "direct"));
    EXPECT_EQ("direct", test_support::read_file(file));
}

// The captured texts lie in blocks of the capture's own; a block goes back once no text still wanted
// lies in it, and never before. Texts of 5 MiB take a block each (8 MiB), texts of 1 KiB share one.
TEST(WriteCapture, ATextsBlockGoesBackOnceNoTextStillWantedLiesInIt)
{
    constexpr std::size_t Block = std::size_t{8} << 20;
    constexpr std::size_t Large = std::size_t{5} << 20;
    constexpr std::size_t Small = 1024;
    struct Step
    {
        int file;  // written (again): f<file>.txt
        char fill; // its text: `size` times this
        std::size_t size;
        bool removed = false; // removed instead of written
    };
    struct Row
    {
        char const* name;
        std::vector<Step> steps;
        std::size_t done;                         // let go of the first `done` files listed
        std::size_t held;                         // bytes of blocks left
        std::map<std::string, std::string> still; // listed file -> its text afterwards, whole
    };
    auto const text = [](char fill, std::size_t size) { return std::string(size, fill); };
    std::vector<Row> const rows = {
        {"each large text in its own block: the first goes",
         {{0, 'a', Large}, {1, 'b', Large}, {2, 'c', Large}},
         1,
         2 * Block,
         {{"f1.txt", text('b', Large)}, {"f2.txt", text('c', Large)}}},
        {"small texts share a block: it stays while one of them is wanted",
         {{0, 'a', Small}, {1, 'b', Small}, {2, 'c', Small}},
         2,
         Block,
         {{"f2.txt", text('c', Small)}}},
        {"all written: nothing is held", {{0, 'a', Small}, {1, 'b', Large}}, 2, 0, {}},
        {"a file written again reads its new text, in a later block, kept for it",
         {{0, 'a', Large}, {1, 'b', Large}, {1, 'B', Large}},
         1,
         2 * Block,
         {{"f1.txt", text('B', Large)}}},
        {"a block shared by a text let go and a later file's text stays",
         {{0, 'a', Small}, {1, 'b', Large}, {0, 'A', Large}, {2, 'c', Small}},
         1,
         2 * Block,
         {{"f1.txt", text('b', Large)}, {"f2.txt", text('c', Small)}}},
        {"a removal moves the later files up: none of their texts goes early",
         {{0, 'a', Large}, {1, 'b', Large}, {2, 'c', Large}, {0, 0, 0, true}},
         1,
         2 * Block,
         {{"f2.txt", text('c', Large)}}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        test_support::TempDir temp;
        repository::fs_utils::WriteCapture capture;
        {
            repository::fs_utils::CaptureScope const scope(capture);
            for (auto const& step : row.steps)
            {
                auto const file = temp / ("f" + std::to_string(step.file) + ".txt");
                ASSERT_TRUE(step.removed ? repository::fs_utils::library_remove_file(temp.path(), file)
                                         : repository::fs_utils::library_write_text(
                                               temp.path(), file, text(step.fill, step.size)));
            }
        }
        capture.let_go_of_first(row.done);
        EXPECT_EQ(row.held, capture.held_bytes());
        for (std::size_t i = 0; i < capture.files().size(); ++i)
        {
            auto const& file = capture.files()[i];
            auto const name = file.target.filename().string();
            if (i < row.done)
            {
                EXPECT_TRUE(file.text.empty()) << name;
                continue;
            }
            auto const expected = row.still.find(name);
            ASSERT_NE(row.still.end(), expected) << name;
            EXPECT_EQ(expected->second, std::string(file.text)) << name; // read whole: its pages are there
            auto const found = capture.find(file.target);
            ASSERT_TRUE(found) << name;
            EXPECT_EQ(expected->second, std::string(*found)) << name;
        }
        // What stays is written whole by the batch.
        std::vector<repository::fs_utils::WriteCapture::File> rest(capture.files().begin() + row.done,
                                                                   capture.files().end());
        repository::fs_utils::BatchSteps steps;
        auto written = repository::fs_utils::write_captured_files(rest, steps);
        ASSERT_TRUE(written);
        for (auto const& [name, expected] : row.still)
        {
            EXPECT_EQ(expected, test_support::read_file(temp / name)) << name;
        }
    }
}

// The batch's caller lets each chunk's texts go once the chunk is in place: the blocks go one by one and
// every file still gets its whole text.
TEST(WriteCapture, TextsLetGoChunkByChunkStillReachTheDiskWhole)
{
    test_support::TempDir temp;
    repository::fs_utils::WriteCapture capture;
    constexpr std::size_t Large = std::size_t{5} << 20;
    {
        repository::fs_utils::CaptureScope const scope(capture);
        for (int i = 0; i < 4; ++i)
        {
            ASSERT_TRUE(
                repository::fs_utils::library_write_text(temp.path(),
                                                         temp / ("f" + std::to_string(i) + ".txt"),
                                                         std::string(Large, static_cast<char>('a' + i))));
        }
    }
    std::vector<std::size_t> held;
    repository::fs_utils::BatchSteps steps;
    steps.chunk = 1;
    steps.put_chunk = [](std::function<Result<void>()> const& put) -> Result<bool>
    {
        if (auto done = put(); !done)
        {
            return std::move(done).error();
        }
        return true;
    };
    steps.progress = [&](std::size_t done, std::size_t)
    {
        capture.let_go_of_first(done);
        held.push_back(capture.held_bytes() >> 20);
    };
    auto written = repository::fs_utils::write_captured_files(capture.files(), steps);
    ASSERT_TRUE(written);
    EXPECT_TRUE(*written);
    EXPECT_EQ((std::vector<std::size_t>{24, 16, 8, 0}), held);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(std::string(Large, static_cast<char>('a' + i)),
                  test_support::read_file(temp / ("f" + std::to_string(i) + ".txt")));
    }
}

TEST(WriteCapture, BatchPutsFilesInPlaceAndALaterWriteWins)
{
    test_support::TempDir temp;
    repository::fs_utils::WriteCapture capture;
    {
        repository::fs_utils::CaptureScope const scope(capture);
        for (int i = 0; i < 10; ++i)
        {
            ASSERT_TRUE(repository::fs_utils::library_write_text(
                temp.path(), temp / ("f" + std::to_string(i) + ".txt"), "captured " + std::to_string(i)));
        }
    }
    // Written after the capture: the batch must not put its older text over it.
    ASSERT_TRUE(repository::fs_utils::library_write_text(temp.path(), temp / "f7.txt", "newer"));

    struct Row
    {
        char const* name;
        int allowed_chunks;
        bool complete;
    };
    for (auto const& row : {Row{"all", 99, true}, Row{"declined after two chunks", 2, false}})
    {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < 10; ++i)
        {
            std::error_code ignored;
            if (i != 7)
            {
                fs::remove(temp / ("f" + std::to_string(i) + ".txt"), ignored);
            }
        }
        int chunks = 0;
        std::vector<std::size_t> reported;
        repository::fs_utils::BatchSteps steps;
        steps.chunk = 3;
        steps.put_chunk = [&](std::function<Result<void>()> const& put) -> Result<bool>
        {
            if (chunks++ >= row.allowed_chunks)
            {
                return false;
            }
            if (auto done = put(); !done)
            {
                return std::move(done).error();
            }
            return true;
        };
        steps.progress = [&](std::size_t done, std::size_t total)
        {
            EXPECT_EQ(10U, total);
            reported.push_back(done);
        };
        auto written = repository::fs_utils::write_captured_files(capture.files(), steps);
        ASSERT_TRUE(written);
        EXPECT_EQ(row.complete, *written);
        std::size_t const placed = row.complete ? 10 : 6;
        for (std::size_t i = 0; i < 10; ++i)
        {
            auto const path = temp / ("f" + std::to_string(i) + ".txt");
            if (i == 7)
            {
                EXPECT_EQ("newer", test_support::read_file(path));
            }
            else if (i < placed)
            {
                EXPECT_EQ("captured " + std::to_string(i), test_support::read_file(path));
            }
            else
            {
                EXPECT_FALSE(fs::exists(path)) << i;
            }
        }
        EXPECT_EQ(row.complete ? std::vector<std::size_t>({3, 6, 9, 10}) : std::vector<std::size_t>({3, 6}),
                  reported);
        for (auto const& entry : fs::directory_iterator(temp.path()))
        {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "temporary left: " << entry.path();
        }
    }
}

// A write issued before the capture but committed after the batch must not replace what the batch put
// in place, however either names the file: both must meet one revision record.
TEST(WriteCapture, BatchFilesKeepTheirRevisionUnderTheNameOtherWritesUse)
{
    struct Row
    {
        char const* name;
        char const* captured_folder; // the folder the capture named the file in
        char const* written_folder;  // the folder the older write names it in
    };
    for (auto const& row : {Row{"captured through a folder link", "via", "real"},
                            Row{"written through a folder link", "real", "via"},
                            Row{"both through the link", "via", "via"},
                            Row{"both by the real folder", "real", "real"}})
    {
        SCOPED_TRACE(row.name);
        test_support::TempDir temp;
        fs::create_directories(temp / "real");
        fs::create_directory_symlink(temp / "real", temp / "via");
        auto const older = repository::fs_utils::issue_write_revision();
        repository::fs_utils::WriteCapture capture;
        {
            repository::fs_utils::CaptureScope const scope(capture);
            for (int i = 0; i < 3; ++i)
            {
                ASSERT_TRUE(repository::fs_utils::library_write_text(
                    temp.path(), temp / row.captured_folder / ("f" + std::to_string(i) + ".txt"), "captured"));
            }
        }
        repository::fs_utils::BatchSteps steps;
        steps.chunk = 2;
        steps.put_chunk = put_now;
        auto written = repository::fs_utils::write_captured_files(capture.files(), steps);
        ASSERT_TRUE(written);
        ASSERT_TRUE(*written);
        for (int i = 0; i < 3; ++i)
        {
            auto const name = "f" + std::to_string(i) + ".txt";
            EXPECT_TRUE(repository::fs_utils::atomic_write_text_at_revision(
                older, temp / row.written_folder / name, "older", false));
            EXPECT_EQ("captured", test_support::read_file(temp / "real" / name)) << name;
        }
        // And a write issued after the capture still wins.
        ASSERT_TRUE(repository::fs_utils::library_write_text(temp.path(), temp / row.written_folder / "f1.txt", "newer"));
        EXPECT_EQ("newer", test_support::read_file(temp / "real" / "f1.txt"));
    }
}

// A removal keeps its place among the writes to its file: a captured one made later loses to a write
// issued after its capture, and one a command makes after a batch's capture keeps the batch, put in
// place later, from bringing the file back (also when the file was not there yet).
TEST(WriteCapture, RemovalsKeepTheirPlaceAmongTheWritesToTheirFile)
{
    enum class Step : unsigned char
    {
        CaptureRemoval,    // the removal captured
        WriteNewer,        // a plain write, issued now
        MakeCapturedRemoval,
        CaptureWrite,      // a batch's text captured
        RemoveNow,         // a command's removal, made now
        PutBatch,          // the batch written and put in place
    };
    struct Row
    {
        char const* name;
        bool there_before;
        std::vector<Step> steps;
        std::optional<std::string> left; // the file's text at the end; none: absent
    };
    using enum Step;
    std::vector<Row> const rows{
        {"a captured removal made after a newer write", true, {CaptureRemoval, WriteNewer, MakeCapturedRemoval}, "newer"},
        {"a captured removal alone", true, {CaptureRemoval, MakeCapturedRemoval}, std::nullopt},
        {"a removal after a batch's capture", true, {CaptureWrite, RemoveNow, PutBatch}, std::nullopt},
        {"a removal of a file the batch has yet to make", false, {CaptureWrite, RemoveNow, PutBatch}, std::nullopt},
        {"a removal before the batch's capture", true, {RemoveNow, CaptureWrite, PutBatch}, "captured"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        test_support::TempDir temp;
        auto const file = temp / "f.txt";
        if (row.there_before)
        {
            test_support::write_file(file, "old");
        }
        repository::fs_utils::WriteCapture capture;
        for (auto const step : row.steps)
        {
            switch (step)
            {
            case CaptureRemoval:
            case CaptureWrite:
            {
                repository::fs_utils::CaptureScope const scope(capture);
                EXPECT_TRUE(step == CaptureRemoval ? repository::fs_utils::library_remove_file(temp.path(), file)
                                                   : repository::fs_utils::library_write_text(temp.path(), file, "captured"));
                break;
            }
            case WriteNewer:
                EXPECT_TRUE(repository::fs_utils::library_write_text(temp.path(), file, "newer"));
                break;
            case MakeCapturedRemoval:
                ASSERT_EQ(1U, capture.removals().size());
                EXPECT_TRUE(repository::fs_utils::remove_captured_file(capture.removals()[0]));
                break;
            case RemoveNow:
                // A file that is not there is reported as such, and still counts as removed now.
                EXPECT_EQ(fs::exists(file), bool(repository::fs_utils::library_remove_file(temp.path(), file)));
                break;
            case PutBatch:
            {
                repository::fs_utils::BatchSteps steps;
                steps.put_chunk = put_now;
                auto written = repository::fs_utils::write_captured_files(capture.files(), steps);
                ASSERT_TRUE(written);
                EXPECT_TRUE(*written);
                break;
            }
            }
        }
        if (row.left)
        {
            EXPECT_EQ(*row.left, test_support::read_file(file));
        }
        else
        {
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

// Files written ahead of their batch go in only as the batch would put them: with the batch's text (a
// staged text the batch no longer holds is written anew), at the batch's revision (a write issued after
// the batch's capture still wins), and one the batch does not hold never appears. Staged files hold no
// descriptors while they wait (a library's worth of them would run out), and what is not taken goes.
TEST(WriteCapture, FilesStagedAheadGoInOnlyAsTheBatchWouldPutThem)
{
    test_support::TempDir temp;
    auto const file = [&](int i) { return temp / ("f" + std::to_string(i) + ".txt"); };
    auto const open_descriptors = []
    {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    // What the work deciding the batch wanted first: f1 it changes later, f3 it drops, f4 it adds.
    std::map<int, std::string> const ahead_texts{{0, "captured 0"}, {1, "stale 1"}, {2, "captured 2"}, {3, "dropped 3"}};
    std::vector<repository::fs_utils::WriteCapture::File> ahead_files;
    for (int i = 0; i < 40; ++i)
    {
        ahead_files.push_back({temp.path(), temp / ("many-" + std::to_string(i) + ".txt"), "many", 0});
    }
    for (auto const& [i, text] : ahead_texts)
    {
        ahead_files.push_back({temp.path(), file(i), text, 0});
    }
    std::optional<repository::fs_utils::StagedAhead> ahead(std::in_place);
    auto const before = open_descriptors();
    ahead->stage(ahead_files, 8, {});
    EXPECT_EQ(ahead_files.size(), ahead->size());
    EXPECT_LE(open_descriptors(), before + 2) << "staged files must not hold their descriptors";
    for (auto const& [i, text] : ahead_texts)
    {
        EXPECT_FALSE(fs::exists(file(i))) << "only the batch puts a file in place";
    }
    // The staged temporary of each text, to tell a file taken from one written anew.
    std::map<std::string, std::uint64_t> staged_inode;
    for (auto const& entry : fs::directory_iterator(temp.path()))
    {
        struct stat info
        {
        };
        ASSERT_EQ(0, ::stat(entry.path().c_str(), &info));
        staged_inode[test_support::read_file(entry.path())] = info.st_ino;
    }
    ASSERT_EQ(ahead_texts.size() + 1, staged_inode.size()) << "one temporary per staged text";

    repository::fs_utils::WriteCapture capture;
    {
        repository::fs_utils::CaptureScope const scope(capture);
        for (int const i : {0, 1, 2, 4})
        {
            ASSERT_TRUE(repository::fs_utils::library_write_text(temp.path(), file(i), "captured " + std::to_string(i)));
        }
    }
    ASSERT_TRUE(repository::fs_utils::library_write_text(temp.path(), file(2), "newer"));
    repository::fs_utils::BatchSteps steps;
    steps.chunk = 2;
    steps.put_chunk = put_now;
    steps.ahead = &*ahead;
    auto written = repository::fs_utils::write_captured_files(capture.files(), steps);
    ASSERT_TRUE(written);
    ASSERT_TRUE(*written);
    EXPECT_EQ("captured 0", test_support::read_file(file(0)));
    EXPECT_EQ("captured 1", test_support::read_file(file(1)));
    EXPECT_EQ("newer", test_support::read_file(file(2)));
    EXPECT_FALSE(fs::exists(file(3)));
    EXPECT_EQ("captured 4", test_support::read_file(file(4)));
    struct stat taken
    {
    };
    ASSERT_EQ(0, ::stat(file(0).c_str(), &taken));
    EXPECT_EQ(staged_inode["captured 0"], taken.st_ino) << "the staged file is the one put in place";

    ahead.reset();
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(temp.path()))
    {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{"f0.txt", "f1.txt", "f2.txt", "f4.txt"}), left)
        << "what the batch did not take goes, temporaries included";

    // Asked to stop, staging ends at the next chunk.
    repository::fs_utils::StagedAhead stopped;
    int chunks = 0;
    stopped.stage(ahead_files, 8, [&] { return chunks++ == 2; });
    EXPECT_EQ(16U, stopped.size());
}

TEST(StorageJob, SwitchesTheLayoutAsAPlainSaveWouldAndCommandsMeanwhileKeepTheTexts)
{
    InlineStorage library(23);
    auto const old_file = test_support::read_file(library.database);
    ASSERT_NE(std::string::npos, old_file.find("第 5 条文稿")) << "the older file holds the texts";
    auto const plain = plain_save_of(library);
    ASSERT_EQ(library.expected_texts(), plain.texts);

    // A command's save while the files are being written leaves the layout to the job.
    auto host = library.host();
    bool saved_meanwhile = false;
    host.progress = [&](std::size_t done, std::size_t)
    {
        if (done == 8 && !saved_meanwhile)
        {
            saved_meanwhile = true;
            EXPECT_TRUE(library.held);
            std::lock_guard const guard(library.lock);
            ASSERT_TRUE(library.save());
            EXPECT_NE(std::string::npos, test_support::read_file(library.database).find("第 20 条文稿"));
        }
    };
    auto outcome = repository::storage_job::run(host);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->switched);
    EXPECT_TRUE(saved_meanwhile);
    EXPECT_FALSE(library.held);
    EXPECT_EQ(23U, outcome->files_written);
    EXPECT_EQ(plain.texts, library.texts());
    EXPECT_EQ(repository::storage_job::done_status_text(23), library.state.status_text);
    library.state.status_text.clear();
    EXPECT_EQ(plain.videos, library.state.videos);
    EXPECT_EQ(std::string::npos, test_support::read_file(library.database).find("第 5 条文稿")) << "texts left the file";

    // Nothing left to write: the next run only learns.
    auto again = repository::storage_job::run(library.host());
    ASSERT_TRUE(again);
    EXPECT_EQ(0U, again->files_written);
    EXPECT_FALSE(again->switched);
}

// The job's learning makes library texts with the kept texts a command's save uses, while that save
// runs: the save's digest and text number must be those of the text it made. Told the other's, it
// wrote its own bytes as the other's, and the switch's save, making that other text, found the file
// already holding it and left the older layout in the file.
TEST(StorageJob, ASaveTellsItsOwnTextWhenAnotherIsMadeBeforeItsWrite)
{
    InlineStorage library(3);
    repository::state_library::AppStateSaveSubject saving(library.state, library.services);
    ASSERT_TRUE(saving.library_database_text());
    auto const own = saving.library_database_text_digest();
    ASSERT_TRUE(own);

    auto other_state = library.state;
    other_state.videos[0].remark = "另一份备注";
    repository::state_library::AppStateSaveSubject other(other_state, library.services);
    ASSERT_TRUE(other.library_database_text());
    auto const others = other.library_database_text_digest();
    ASSERT_TRUE(others);
    ASSERT_NE(*own, *others);

    EXPECT_EQ(own, saving.library_database_text_digest());
    EXPECT_EQ(others, other.library_database_text_digest());
}

TEST(StorageJob, LearningAfterARestartKeepsTheRecordsItLeavesAsTheyAreShared)
{
    InlineStorage library(9);
    auto const switched = repository::storage_job::run(library.host());
    ASSERT_TRUE(switched) << switched.error().message;
    ASSERT_TRUE(switched->switched);
    // As after a restart: the memos know none of the records, and the passes find each as its files
    // say. Copying a record the passes leave alone would hold the library once more while they run.
    library.fresh_services();
    auto const learnt = repository::storage_job::learn(library.state, library.services);
    ASSERT_TRUE(learnt);
    ASSERT_EQ(library.state.videos, learnt->videos);
    for (std::size_t i = 0; i < learnt->videos.size(); ++i)
    {
        EXPECT_TRUE(learnt->videos.same_item(i, library.state.videos, i)) << i;
    }
    // What they learnt still serves the save: it writes what a plain save of the state writes.
    auto const before = test_support::read_file(library.database);
    ASSERT_TRUE(library.save());
    EXPECT_EQ(before, test_support::read_file(library.database));
}

// The switch is one short save: it meets every record and task as the job's learning left them, so
// its passes work none of them out again (a task gets its record's new layout keys only in the passes,
// which the learning ran off the lock), and it leaves what a plain save leaves.
TEST(StorageJob, TheSwitchSavePassesOverEveryRecordAndTaskTheLearningLeft)
{
    InlineStorage library(12);
    for (auto const& record : std::as_const(library.state.videos))
    {
        library.state.download_task_history.push_back(library.task_of(record));
    }
    ASSERT_TRUE(library.save_in_old_layout());
    // A task takes its record's new text path from the save after the one that switched the record:
    // the job's passes (planned, then learnt) run twice, as two plain saves do.
    auto const plain = plain_save_of(library, 2);

    auto host = library.host();
    state::VideoList offered; // the records whose state-file texts are made ahead
    host.learn_record_texts = [&](state::VideoList const& videos) { offered = videos; };
    auto outcome = repository::storage_job::run(host);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(outcome->switched);
    EXPECT_EQ(plain.texts, library.texts());
    EXPECT_EQ(plain.videos, library.state.videos);
    EXPECT_EQ(plain.tasks, library.state.download_task_history);
    EXPECT_EQ(plain.database, test_support::read_file(library.database));
    auto const& normalisation = *library.services.normalisation_memo;
    EXPECT_EQ(24U, normalisation.last_skipped()) << "every record and task passed over";
    EXPECT_EQ(0U, normalisation.last_mirrored());
    EXPECT_EQ(0U, library.services.storage_memo->last_migrated());
    EXPECT_EQ(0U, library.services.storage_memo->last_persisted());
    // The records offered before the switch are the very ones it saved, so their texts serve it.
    ASSERT_EQ(library.state.videos.size(), offered.size());
    for (std::size_t i = 0; i < offered.size(); ++i)
    {
        EXPECT_TRUE(library.state.videos.same_item(i, offered, i)) << i;
    }

    // What the switch wrote is what the next save writes.
    auto const switched = test_support::read_file(library.database);
    ASSERT_TRUE(library.save());
    EXPECT_EQ(switched, test_support::read_file(library.database));
}

// Every older layout the job meets, each record with a task and some with a trash entry too: the
// switch leaves what two plain saves leave and works none of them out again under the lock. Part of the
// learning runs while the files are being written, before the OCR files beside the videos exist: what
// it found about them must be asked again once they are in place.
TEST(StorageJob, EveryOlderLayoutSwitchesAsTwoPlainSavesAndTheSwitchPassesOverAll)
{
    InlineStorage library(6);
    {
        auto& videos = library.state.videos;
        videos[1].ocr_text = "第 1 条的字幕";
        videos[2].transcript_source = "ocrSubtitle"; // its OCR result held as the speech transcript
        videos[3].custom_field_values["__transcriptStorageSchema"] = "dualPlainTextV1";
        videos[3].custom_field_values["__transcriptRichHTML"] = "<p><strong>第 3 条</strong>文稿</p>";
        videos[4].transcript_text.reset();
        videos[4].ocr_text = "只有字幕";
        videos[5].transcript_text.reset();
    }
    for (std::size_t i = 0; i < library.state.videos.size(); ++i)
    {
        auto task = library.task_of(std::as_const(library.state.videos)[i]);
        if (i % 2 == 1)
        {
            auto entry = task;
            entry.id = uuid::new_v4();
            library.state.deleted_task_history.push_back(std::move(entry));
        }
        library.state.download_task_history.push_back(std::move(task));
    }
    ASSERT_TRUE(library.save_in_old_layout());
    auto const plain = plain_save_of(library, 2);

    auto outcome = repository::storage_job::run(library.host());
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(outcome->switched);
    EXPECT_EQ(plain.texts, library.texts());
    EXPECT_TRUE(plain.texts.contains("clip-4.ocr.txt")) << "an OCR file among those written";
    EXPECT_EQ(plain.videos, library.state.videos);
    EXPECT_EQ(plain.tasks, library.state.download_task_history);
    EXPECT_EQ(plain.trash, library.state.deleted_task_history);
    EXPECT_EQ(plain.database, test_support::read_file(library.database));
    // Every record and live task passed over.
    EXPECT_LE(6U + 6U, library.services.normalisation_memo->last_skipped());
    EXPECT_EQ(0U, library.services.storage_memo->last_migrated());
    EXPECT_EQ(0U, library.services.storage_memo->last_persisted());

    auto const switched = test_support::read_file(library.database);
    ASSERT_TRUE(library.save());
    EXPECT_EQ(switched, test_support::read_file(library.database));
}

TEST(StorageJob, ARecordChangedMidwayIsWorkedOutAgain)
{
    InlineStorage library(12);
    auto host = library.host();
    bool changed = false;
    host.progress = [&](std::size_t done, std::size_t)
    {
        if (done == 4 && !changed)
        {
            changed = true;
            std::lock_guard const guard(library.lock);
            library.state.videos[9].transcript_text = std::string("改过的文稿");
            ASSERT_TRUE(library.save());
        }
    };
    auto outcome = repository::storage_job::run(host);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->switched);
    EXPECT_EQ("改过的文稿", test_support::read_file(library.material / "clip-9.txt"));
    EXPECT_EQ(library.expected_texts(), library.texts());
}

// The state lock holds only the check before each chunk: the chunk's renames follow off it, so that a
// stalled disk keeps no command waiting, and what a command writes or removes once the check let go of
// the lock wins over them, whichever reaches the disk first. The switch then writes the removed file
// again.
TEST(StorageJob, AChunkGoesInPlaceOffTheLockAndWhatACommandDoesMeanwhileWins)
{
    InlineStorage library(12);
    auto host = library.host();
    auto const check = host.while_unchanged;
    int checks = 0;
    host.while_unchanged = [&](state::AppState const& taken, std::function<Result<void>()> const& work) -> Result<bool>
    {
        auto allowed = check(taken,
                             [&]() -> Result<void>
                             {
                                 auto const before = library.texts();
                                 auto done = work();
                                 EXPECT_EQ(before, library.texts()) << "a file put in place under the state lock";
                                 return done;
                             });
        if (++checks == 2 && allowed && *allowed)
        {
            // A command right after the second chunk's check, before its renames.
            std::lock_guard const guard(library.lock);
            EXPECT_FALSE(fs::exists(library.material / "clip-5.txt"));
            EXPECT_TRUE(repository::fs_utils::library_write_text(library.root, library.material / "clip-5.txt", "命令写的"));
            EXPECT_FALSE(repository::fs_utils::library_remove_file(library.root, library.material / "clip-6.txt"))
                << "not there yet";
        }
        return allowed;
    };
    auto const expected = library.expected_texts();
    bool seen = false;
    host.progress = [&](std::size_t done, std::size_t)
    {
        if (done == 8)
        {
            seen = true;
            auto const found = library.texts();
            std::map<std::string, std::string> chunk;
            for (auto const* name : {"clip-4.txt", "clip-5.txt", "clip-6.txt", "clip-7.txt"})
            {
                if (found.contains(name))
                {
                    chunk.emplace(name, found.at(name));
                }
            }
            EXPECT_EQ((std::map<std::string, std::string>{{"clip-4.txt", expected.at("clip-4.txt")},
                                                          {"clip-5.txt", "命令写的"},
                                                          {"clip-7.txt", expected.at("clip-7.txt")}}),
                      chunk);
        }
    };
    auto outcome = repository::storage_job::run(host);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->switched);
    EXPECT_TRUE(seen);
    // The file the command removed is written again with the rest; the one it wrote keeps its text.
    auto left = expected;
    left["clip-5.txt"] = "命令写的";
    EXPECT_EQ(left, library.texts());
    auto const switched = test_support::read_file(library.database);
    ASSERT_TRUE(library.save());
    EXPECT_EQ(switched, test_support::read_file(library.database));
}

// Killed mid-way at many moments: the library file is the old one or the switched one, never another;
// every text file holds its whole text or is absent; the next run reuses what was written and ends as
// a plain save does.
TEST(StorageJob, KilledMidwayLosesNothingAndTheNextRunReusesTheFiles)
{
    InlineStorage library(40);
    auto const old_file = test_support::read_file(library.database);
    auto const plain = plain_save_of(library);
    auto const initial = library.state;
    auto const aside = library.temp / "initial";
    fs::copy(library.root, aside, fs::copy_options::recursive);
    std::size_t reused_somewhere = 0;
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(library.root);
        fs::copy(aside, library.root, fs::copy_options::recursive);
        library.state = initial;
        library.fresh_services();
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            ::close(fds[0]);
            auto host = library.host();
            host.progress = [&](std::size_t, std::size_t)
            {
                char const chunk = 1;
                (void)!::write(fds[1], &chunk, 1);
            };
            auto const ran = repository::storage_job::run(host);
            ::_exit(ran && ran->switched ? 0 : 3);
        }
        ::close(fds[1]);
        char chunk = 0;
        for (int i = 0; i <= round % 4; ++i)
        {
            ASSERT_EQ(1, ::read(fds[0], &chunk, 1));
        }
        ::usleep(static_cast<useconds_t>((round * 613) % 1500));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(fds[0]);

        auto const file = test_support::read_file(library.database);
        bool const switched = file == plain.database;
        EXPECT_TRUE(file == old_file || switched) << "the library file is the old one or the switched one";
        auto const expected = library.expected_texts();
        auto const found = library.texts();
        for (auto const& [name, text] : found)
        {
            ASSERT_TRUE(expected.contains(name)) << name;
            EXPECT_EQ(expected.at(name), text) << name;
        }
        if (!switched)
        {
            auto again = repository::storage_job::run(library.host());
            ASSERT_TRUE(again) << again.error().message;
            EXPECT_TRUE(again->switched);
            EXPECT_EQ(expected.size() - found.size(), again->files_written) << "written files are reused";
            reused_somewhere += found.size();
            EXPECT_EQ(plain.texts, library.texts());
            library.state.status_text.clear();
            EXPECT_EQ(plain.videos, library.state.videos);
        }
    }
    EXPECT_GT(reused_somewhere, 0U) << "some kill fell between two chunks";
}

} // namespace
