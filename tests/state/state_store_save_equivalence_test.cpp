// A save that reuses what earlier saves learned must write exactly what a save that starts from nothing
// writes. Random sequences of changes (records edited, deleted and relinked, transcripts
// changed, task progress, files changed behind the application's back) go through the store's normal
// load-change-save; after every step the same state is saved again by a fresh store,
// starting over from the library folder as it was before that save, and the library file, state.json,
// the in-memory state and every other file of the library must come out the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "state/state_store.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr std::string_view MaterialFolder = "视频下载与文稿";
constexpr std::string_view CoverFolder = "封面图";
constexpr std::string_view FrameFolder = "视频首帧";

state_store::Services services_for(fs::path const& root, state::Clock const& clock)
{
    state_store::Services services;
    services.resolve_user_data_root = [root]() -> Result<fs::path> { return root; };
    services.clock = &clock;
    return services;
}

// Every file of the library folder with its bytes, except the library file and its last-good copy,
// which the comparison reads on its own, and the write time inside document sidecars.
std::map<std::string, std::string> library_files(fs::path const& root)
{
    std::map<std::string, std::string> files;
    for (auto const& entry : fs::recursive_directory_iterator(root))
    {
        if (!entry.is_regular_file())
        {
            continue;
        }
        auto const name = entry.path().filename().string();
        if (entry.path().extension() == ".mvlb" || name.ends_with(".last-good"))
        {
            continue;
        }
        auto bytes = read_file(entry.path());
        // A document sidecar carries the system clock's time of its write, which two saves need not share.
        if (entry.path().extension() == ".json")
        {
            if (auto const at = bytes.find("\"updatedAt\""); at != std::string::npos)
            {
                bytes.erase(at, bytes.find('\n', at) - at);
            }
        }
        files.emplace(fs::relative(entry.path(), root).string(), std::move(bytes));
    }
    return files;
}

// The handover of a save that holds no lock: nothing to let go or take again.
state_store::LockHandover const Alone{[] {}, [] { return Result<void>{}; }};

struct Library
{
    test_support::TempDir dir;
    test_support::FixedClock clock;
    fs::path root = dir / "旅行";
    fs::path data = dir / "data";
    fs::path reference_data = dir / "reference";
    fs::path database = root / "旅行.mvlb";
    state_store::StateStore store{services_for(data, clock)};
    std::mt19937 random;
    std::size_t made = 0;

    explicit Library(unsigned seed) : random(seed)
    {
        fs::create_directories(root / MaterialFolder);
        fs::create_directories(root / CoverFolder);
        fs::create_directories(root / FrameFolder);
        fs::create_directories(data);
        auto s = state::AppState::defaults(clock);
        s.open_mode = std::string(state::OpenModeRepository);
        s.active_library = state::ActiveLibrary{"旅行", root.string(), database.string(), "空白视频库", false};
        s.settings.active_repository_root_path = root.string();
        s.settings.active_repository_database_path = database.string();
        s.settings.active_movuna_file_auto_name_enabled = false;
        for (int i = 0; i < 12; ++i)
        {
            add_record(s);
        }
        EXPECT_TRUE(store.save_library_and_state(s));
    }

    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    std::string text(std::string_view what) { return std::string(what) + " " + std::to_string(random()) + "\n第二行"; }

    // A new video file, sometimes in a folder of its own inside the library.
    fs::path new_video()
    {
        auto const name = "clip-" + std::to_string(made++) + ".mp4";
        auto const folder = chance(20) ? root / MaterialFolder / "子文件夹" : root / MaterialFolder;
        fs::create_directories(folder);
        write_file(folder / name, "video " + name);
        return folder / name;
    }

    void add_record(state::AppState& s)
    {
        state::VideoItem record;
        record.id = uuid::new_v4();
        auto const video = new_video();
        record.file_name = video.filename().string();
        record.title = text("标题");
        record.downloaded_video_path = video.string();
        if (chance(60))
        {
            record.transcript_text = text("文稿");
        }
        if (chance(20))
        {
            record.ocr_text = text("字幕");
        }
        auto const stem = video.stem().string();
        if (chance(60))
        {
            auto const cover = root / CoverFolder / (stem + ".jpg");
            write_file(cover, "cover");
            record.post_cover_path = cover.string();
        }
        if (chance(40))
        {
            auto const frame = root / FrameFolder / (stem + "-首帧.jpg");
            write_file(frame, "frame");
            record.video_first_frame_path = frame.string();
        }
        if (chance(70))
        {
            auto task = state::new_download_task(clock);
            task.custom_field_values["__taskVideoId"] = uuid::to_string(record.id);
            task.downloaded_video_path = record.downloaded_video_path;
            task.link = "https://www.douyin.com/video/" + std::to_string(random());
            task.state_raw = "completed";
            task.progress = 1.0;
            s.download_task_history.push_back(std::move(task));
        }
        s.videos.push_back(std::move(record));
    }

    // One random change, as a command or another program makes it; returns its name.
    std::string change(state::AppState& s)
    {
        if (s.videos.empty())
        {
            return "no record";
        }
        auto& record = s.videos[pick(s.videos.size())];
        // Records added after the first save are left out: a new record's first save and a fresh save
        // of the same state still differ in its task's transcript path key, with or without any reuse.
        switch (1 + pick(13))
        {
        case 1:
            record.title = text("新标题");
            record.remark = text("备注");
            return "edit";
        case 2:
            s.videos.erase(s.videos.begin() + static_cast<std::ptrdiff_t>(s.videos.index_of(&record)));
            return "delete";
        case 3:
            record.downloaded_video_path = new_video().string();
            return "relink";
        case 4:
            record.transcript_text = chance(80) ? std::optional(text("改写文稿")) : std::nullopt;
            return "transcript";
        case 5:
        {
            if (s.download_task_history.empty())
            {
                return "no task";
            }
            auto& task = s.download_task_history[pick(s.download_task_history.size())];
            task.state_raw = "downloading";
            task.progress = static_cast<double>(pick(100)) / 100.0;
            task.message = "下载中 " + std::to_string(random());
            return "task progress";
        }
        case 6:
        {
            // Another program moves a video away (or brings it back).
            if (!record.downloaded_video_path)
            {
                return "no video";
            }
            fs::path const video = *record.downloaded_video_path;
            std::error_code error;
            if (fs::exists(video, error))
            {
                fs::rename(video, video.string() + ".moved");
                return "video moved away";
            }
            if (fs::exists(video.string() + ".moved", error))
            {
                fs::rename(video.string() + ".moved", video);
                return "video back";
            }
            return "video gone";
        }
        case 7:
        {
            // Another program adds or removes a cover or a first frame beside a record's video.
            auto const stem = fs::path(record.file_name).stem().string();
            auto const file = chance(50) ? root / CoverFolder / (stem + ".jpg") : root / FrameFolder / (stem + "-首帧.jpg");
            std::error_code error;
            if (fs::exists(file, error))
            {
                fs::remove(file);
                return "image removed";
            }
            write_file(file, "image");
            return "image added";
        }
        case 9:
        {
            // Another program deletes a text file a record names, or puts a different file there.
            auto const& named = chance(50) ? record.transcript_path : record.ocr_transcript_path;
            std::error_code error;
            if (!named || !fs::exists(*named, error))
            {
                return "no text file";
            }
            if (chance(50))
            {
                fs::remove(*named);
                return "text file deleted";
            }
            // The same bytes under a new file.
            auto const bytes = read_file(*named);
            write_file(*named + ".new", bytes);
            fs::rename(*named + ".new", *named);
            return "text file replaced";
        }
        case 10:
        {
            // Another program adds or removes an OCR text beside a record's video.
            if (!record.downloaded_video_path)
            {
                return "no video";
            }
            auto const ocr = fs::path(*record.downloaded_video_path).replace_extension("ocr.txt");
            std::error_code error;
            if (fs::exists(ocr, error))
            {
                fs::remove(ocr);
                return "ocr file removed";
            }
            write_file(ocr, text("外部字幕"));
            return "ocr file added";
        }
        case 11:
        {
            // A record of an older layout (its HTML copy still stored), or a document of its own.
            if (chance(50))
            {
                record.custom_field_values["__transcriptStorageSchema"] = "dualPlainTextV1";
                record.custom_field_values["__transcriptRichHTML"] = "<p>" + text("旧版文稿") + "</p>";
                return "older layout";
            }
            record.custom_field_values["__creativeTranscriptMarkdown"] = text("创作文稿");
            return "document";
        }
        case 12:
        {
            // Another program deletes or rewrites a record's document sidecar.
            auto const sidecar = root / MaterialFolder / ".movuna-documents" / (uuid::to_string(record.id) + ".json");
            std::error_code error;
            if (!fs::exists(sidecar, error))
            {
                return "no document";
            }
            if (chance(50))
            {
                fs::remove(sidecar);
                return "document deleted";
            }
            write_file(sidecar, "{}");
            return "document rewritten";
        }
        case 13:
        {
            // Another program replaces a video with a file of another size.
            if (!record.downloaded_video_path)
            {
                return "no video";
            }
            write_file(*record.downloaded_video_path, std::string(1 + pick(64), 'v'));
            return "video replaced";
        }
        default:
        {
            // Another program rewrites a transcript file.
            if (!record.transcript_path)
            {
                return "no transcript file";
            }
            write_file(*record.transcript_path, text("外部改写"));
            return "transcript file rewritten";
        }
        }
    }
};

class SaveEquivalence : public ::testing::TestWithParam<unsigned>
{
};

TEST_P(SaveEquivalence, EverySaveWritesWhatAFreshSaveWrites)
{
    Library library(GetParam());
    fs::path const before = library.dir / "before";
    fs::path const kept = library.dir / "kept";
    for (int step = 0; step < 40; ++step)
    {
        auto loaded = library.store.load_state();
        ASSERT_TRUE(loaded) << loaded.error().message;
        auto const what = library.change(*loaded);
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        library.clock.advance(1);
        state::AppState reference = *loaded;
        // Both saves run on copies made alike, so that both find the folders' entries in one order.
        fs::copy(library.root, before, fs::copy_options::recursive);
        fs::copy(library.root, kept, fs::copy_options::recursive);
        fs::remove_all(library.root);
        fs::rename(kept, library.root);

        // Every other save lets the lock go while the disk works, as a download's reports do.
        if (step % 2 == 1)
        {
            auto const saved = library.store.save_library_and_state(*loaded, Alone);
            ASSERT_TRUE(saved) << saved.error().message;
            ASSERT_TRUE(*saved) << "nothing else saved meanwhile";
        }
        else
        {
            auto const saved = library.store.save_library_and_state(*loaded);
            ASSERT_TRUE(saved) << saved.error().message;
        }
        auto const library_text = read_file(library.database);
        auto const state_text = read_file(library.data / "state.json");
        auto const files = library_files(library.root);

        // The same state saved from nothing: a new store over the library folder as it was before the
        // save.
        fs::rename(library.root, kept);
        fs::rename(before, library.root);
        fs::remove_all(library.reference_data);
        fs::create_directories(library.reference_data);
        state_store::StateStore fresh(services_for(library.reference_data, library.clock));
        auto const again = fresh.save_library_and_state(reference);
        ASSERT_TRUE(again) << again.error().message;
        auto const reference_text = read_file(library.database);
        auto const reference_files = library_files(library.root);
        fs::remove_all(library.root);
        fs::rename(kept, library.root);

        ASSERT_EQ(library_text, reference_text) << "library file";
        ASSERT_EQ(state_text, read_file(library.reference_data / "state.json")) << "state.json";
        ASSERT_TRUE(*loaded == reference) << "state after the save";
        ASSERT_EQ(files, reference_files) << "files beside the library file";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SaveEquivalence, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

// A save whose bytes are already in state.json, written by this store and untouched since, leaves the
// file alone; once another program has rewritten it, that program's state is what the next load gives,
// and a save writes its own bytes again even when they equal what the store wrote before.
TEST(SaveEquivalenceFiles, StateFileRewrittenByAnotherProgramIsReadAgainAndReplaced)
{
    test_support::TempDir dir;
    test_support::FixedClock clock;
    state_store::StateStore store(services_for(dir.path(), clock));
    auto s = state::AppState::defaults(clock);
    s.status_text = "ours";
    ASSERT_TRUE(store.save_state(s));
    auto loaded = store.load_state();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(store.save_state(*loaded));
    auto const state_file = dir / "state.json";
    auto const ours = read_file(state_file);
    auto const first = state_store::file_identity(state_file);

    ASSERT_TRUE(store.save_state(*loaded));
    EXPECT_EQ(first, state_store::file_identity(state_file)) << "the same bytes are not written again";
    EXPECT_TRUE(ours == read_file(state_file));

    // Another program: its own state, then our very bytes again under a new file.
    auto theirs = state::AppState::defaults(clock);
    theirs.status_text = "theirs";
    state_store::StateStore other(services_for(dir.path(), clock));
    ASSERT_TRUE(other.save_state(theirs));
    auto reread = store.load_state();
    ASSERT_TRUE(reread);
    EXPECT_EQ("theirs", reread->status_text) << "the rewritten file is read again";

    write_file(dir / "copy.json", ours);
    fs::rename(dir / "copy.json", state_file);
    auto const foreign = state_store::file_identity(state_file);
    ASSERT_TRUE(store.save_state(*loaded));
    EXPECT_TRUE(ours == read_file(state_file));
    EXPECT_NE(foreign, state_store::file_identity(state_file))
        << "a file this store did not write is replaced through the atomic write";
}

} // namespace

namespace
{

// The library file: a save whose bytes equal what this process wrote last, with the file untouched
// since, leaves it alone; once another program has rewritten it, the next save reads it again (and
// refuses a text that no longer parses, leaving that program's file as it is) and writes its own bytes
// through the atomic write even when they equal what it wrote before.
TEST(SaveEquivalenceFiles, LibraryFileRewrittenByAnotherProgramIsReadAgain)
{
    Library library(5);
    auto loaded = library.store.load_state();
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(library.store.save_library_and_state(*loaded));
    auto const ours = read_file(library.database);
    auto const first = state_store::file_identity(library.database);

    ASSERT_TRUE(library.store.save_library_and_state(*loaded));
    EXPECT_EQ(first, state_store::file_identity(library.database)) << "the same bytes are not written again";

    loaded->videos.front().title = "改过";
    ASSERT_TRUE(library.store.save_library_and_state(*loaded));
    auto const changed = read_file(library.database);
    EXPECT_NE(ours, changed);
    EXPECT_NE(first, state_store::file_identity(library.database)) << "changed bytes are written";

    // Another program leaves a text that does not parse: read again, refused, left as it is.
    write_file(library.database, "{ 不完整");
    auto const refused = library.store.save_library_and_state(*loaded);
    ASSERT_FALSE(refused);
    EXPECT_NE(std::string::npos, refused.error().message.find("已拒绝覆盖原文件")) << refused.error().message;
    EXPECT_EQ("{ 不完整", read_file(library.database));

    // Our very bytes again, but under a file this process did not write: replaced all the same.
    write_file(library.dir / "copy.mvlb", changed);
    fs::rename(library.dir / "copy.mvlb", library.database);
    auto const foreign = state_store::file_identity(library.database);
    ASSERT_TRUE(library.store.save_library_and_state(*loaded));
    EXPECT_EQ(changed, read_file(library.database));
    EXPECT_NE(foreign, state_store::file_identity(library.database))
        << "a file this process did not write is replaced through the atomic write";
}

} // namespace

namespace
{

// The two texts are written into their temporary files only once the lock is let go: while the disk is
// busy (a download's video written back), even writing into the page cache waits, and a holder of the
// lock would hold up every command that long.
TEST(SaveEquivalenceFiles, ASaveThatLetsTheLockGoWritesItsTextsWithoutIt)
{
    Library library(5);
    auto loaded = library.store.load_state();
    ASSERT_TRUE(loaded) << loaded.error().message;
    loaded->videos[0].title = "不在锁下写";
    auto const temporaries = [&library]
    {
        std::size_t count = 0;
        for (auto const& folder : {library.data, library.root})
        {
            for (auto const& entry : fs::directory_iterator(folder))
            {
                count += entry.path().extension() == ".tmp" ? 1 : 0;
            }
        }
        return count;
    };
    std::optional<std::size_t> at_let_go;
    state_store::LockHandover const handover{[&] { at_let_go = temporaries(); },
                                             [] { return Result<void>{}; }};
    auto const saved = library.store.save_library_and_state(*loaded, handover);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(*saved);
    ASSERT_TRUE(at_let_go.has_value());
    EXPECT_EQ(0U, *at_let_go) << "no temporary file is made before the lock is let go";
    EXPECT_EQ(0U, temporaries());
    for (auto const& file : {library.data / "state.json", library.database})
    {
        EXPECT_NE(std::string::npos, read_file(file).find("不在锁下写")) << file;
    }
}

// A save that lets the lock go puts nothing in place before it holds the lock again, and then only when
// nothing was saved or rewritten meanwhile: otherwise it answers false and leaves what is there, and the
// change made again on the next load keeps both.
TEST(SaveEquivalenceFiles, ASaveThatLetsTheLockGoGivesWayToWhateverChangedMeanwhile)
{
    struct Case
    {
        std::string_view what;
        // Runs while the lock is let go; the title of the second record, as the files hold it afterwards.
        std::function<std::string(Library&)> meanwhile;
        bool put_in_place;
    };
    auto const another_save = [](Library& library)
    {
        auto theirs = library.store.load_state();
        EXPECT_TRUE(theirs);
        EXPECT_NE("我们的", theirs->videos[0].title)
            << "the change let go is not in the cache before it is saved";
        theirs->videos[1].title = "他们的";
        EXPECT_TRUE(library.store.save_library_and_state(*theirs));
        return std::string("他们的");
    };
    auto const state_rewritten = [](Library& library)
    {
        auto theirs = state_store::read_state_file(library.data / "state.json");
        EXPECT_TRUE(theirs);
        theirs->videos[1].title = "另一个程序的";
        write_file(library.dir / "copy.json", state::app_state_file_text(*theirs));
        fs::rename(library.dir / "copy.json", library.data / "state.json");
        return std::string("另一个程序的");
    };
    auto const library_rewritten = [](Library& library)
    {
        auto const text = read_file(library.database);
        write_file(library.dir / "copy.mvlb", text);
        fs::rename(library.dir / "copy.mvlb", library.database);
        return std::string();
    };
    std::vector<Case> const cases = {
        {"nothing", [](Library&) { return std::string(); }, true},
        {"another save of this store", another_save, false},
        {"another program rewrites state.json", state_rewritten, false},
        {"another program rewrites the library file", library_rewritten, false},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        Library library(3);
        auto loaded = library.store.load_state();
        ASSERT_TRUE(loaded) << loaded.error().message;
        std::string const second = loaded->videos[1].title.value_or("");
        loaded->videos[0].title = "我们的";
        auto const library_before = read_file(library.database);
        auto const state_before = read_file(library.data / "state.json");
        std::string theirs;
        bool let_go = false;
        bool taken_again = false;
        state_store::LockHandover const handover{[&]
                                                 {
                                                     let_go = true;
                                                     EXPECT_EQ(library_before, read_file(library.database));
                                                     EXPECT_EQ(state_before,
                                                               read_file(library.data / "state.json"));
                                                     theirs = c.meanwhile(library);
                                                 },
                                                 [&]
                                                 {
                                                     taken_again = true;
                                                     return Result<void>{};
                                                 }};
        auto const saved = library.store.save_library_and_state(*loaded, handover);
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_TRUE(let_go && taken_again);
        EXPECT_EQ(c.put_in_place, *saved);

        // The next load, with the change made again where it was not put in place.
        auto after = library.store.load_state();
        ASSERT_TRUE(after) << after.error().message;
        if (!c.put_in_place)
        {
            EXPECT_NE("我们的", after->videos[0].title);
            after->videos[0].title = "我们的";
            ASSERT_TRUE(library.store.save_library_and_state(*after));
            after = library.store.load_state();
            ASSERT_TRUE(after) << after.error().message;
        }
        EXPECT_EQ("我们的", after->videos[0].title);
        EXPECT_EQ(theirs.empty() ? second : theirs, after->videos[1].title);
        for (auto const& file : {library.data / "state.json", library.database})
        {
            auto const bytes = read_file(file);
            EXPECT_NE(std::string::npos, bytes.find("我们的")) << file;
            EXPECT_TRUE(theirs.empty() || bytes.find(theirs) != std::string::npos) << file;
        }
        std::size_t temporaries = 0;
        for (auto const& folder : {library.data, library.root})
        {
            for (auto const& entry : fs::directory_iterator(folder))
            {
                temporaries += entry.path().extension() == ".tmp" ? 1 : 0;
            }
        }
        EXPECT_EQ(0U, temporaries) << "no temporary file is left behind";
    }
}

} // namespace
