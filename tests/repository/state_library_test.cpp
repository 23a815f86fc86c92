#include "repository/state_library.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include "json/reader.hpp"
#include "repository/compatibility.hpp"
#include "repository/fs_utils.hpp"
#include "repository/library_save.hpp"
#include "repository/paths.hpp"
#include "repository/transcript.hpp"
#include "state/state_store.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/v21_document.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace
{

// A user-data root and a library folder "旅行" with a store over them.
class SaveLibraryAndState : public ::testing::Test
{
  protected:
    SaveLibraryAndState()
    {
        fs::create_directories(data_root());
        fs::create_directories(library_root());
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return data_root(); };
        services.clock = &clock;
        store = std::make_unique<state_store::StateStore>(std::move(services));
    }

    [[nodiscard]] fs::path data_root() const { return dir / "data"; }
    [[nodiscard]] fs::path library_root() const { return dir / "旅行"; }

    // A state with a new library whose file does not exist yet, and `videos` records.
    [[nodiscard]] state::AppState new_library_state(int videos) const
    {
        auto s = state::AppState::defaults(clock);
        auto const file = library_root() / "20240105-0条-旅行.mvlb";
        s.active_library = state::ActiveLibrary{"旅行", library_root().string(), file.string(), "空白视频库", false};
        s.settings.active_movuna_file_creation_date_text = "20240105";
        s.settings.active_movuna_file_auto_name_enabled = true;
        s.settings.active_movuna_file_manual_name = false;
        s.settings.database_display_name = "旅行";
        for (int i = 0; i < videos; ++i)
        {
            state::VideoItem video;
            video.id = uuid::new_v4();
            video.title = "视频" + std::to_string(i);
            s.videos.push_back(std::move(video));
        }
        return s;
    }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
};

} // namespace

TEST_F(SaveLibraryAndState, WritesTheLibraryFileFirstThenTheState)
{
    auto s = new_library_state(2);
    ASSERT_TRUE(store->save_library_and_state(s));

    auto const file = library_root() / "20240105-2条-旅行.mvlb";
    ASSERT_TRUE(s.active_library);
    EXPECT_EQ(file.string(), s.active_library->database_path) << "the automatic name counts the records";
    EXPECT_EQ("已创建", s.active_library->status_text);
    EXPECT_EQ(file.string(), s.settings.active_repository_database_path);
    ASSERT_FALSE(s.recent_repositories.empty());
    EXPECT_EQ(file.string(), s.recent_repositories.front().database_path);

    // state.json holds exactly the state after the library save.
    auto const saved = state_store::read_state_file(data_root() / "state.json");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(s.active_library, saved->active_library);

    // The library file reads back into the same records.
    auto const loaded = repository::compatibility::load_existing_library_database_with_recovery(file);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_FALSE(loaded->recovered_from_last_good);
    ASSERT_EQ(s.videos.size(), loaded->database.videos.size());
    for (std::size_t i = 0; i < s.videos.size(); ++i)
    {
        EXPECT_EQ(s.videos[i].id, loaded->database.videos[i].id);
        EXPECT_EQ(s.videos[i].title, loaded->database.videos[i].title);
    }
    EXPECT_EQ("workingLibrary", loaded->database.package_purpose);
    EXPECT_EQ("", loaded->database.repository_metadata.root_path);
}

TEST_F(SaveLibraryAndState, RecoversTheLastSaveFromTheLastGoodCopy)
{
    auto s = new_library_state(1);
    ASSERT_TRUE(store->save_library_and_state(s));
    auto const file = fs::path(s.active_library->database_path);
    auto const first_videos = s.videos;
    s.settings.active_movuna_file_auto_name_enabled = false; // keep the name for this test
    s.videos.front().title = "第二次";
    ASSERT_TRUE(store->save_library_and_state(s));
    EXPECT_EQ(file.string(), s.active_library->database_path);

    // The file is damaged outside the program: reading falls back to the copy from before the
    // second save, read only.
    write_file(file, "{\"state\": {\"videos\": [tru");
    auto const loaded = repository::compatibility::load_existing_library_database_with_recovery(file);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(loaded->recovered_from_last_good);
    ASSERT_EQ(1u, loaded->database.videos.size());
    EXPECT_EQ(first_videos.front().id, loaded->database.videos.front().id);
    EXPECT_EQ(first_videos.front().title, loaded->database.videos.front().title);

    // A save now refuses to replace the damaged file, and state.json is not written either.
    auto const state_before = read_file(data_root() / "state.json");
    s.videos.front().title = "第三次";
    auto const refused = store->save_library_and_state(s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(0u, refused.error().message.rfind("当前视频库 JSON 已损坏，已拒绝覆盖原文件\n文件路径：", 0))
        << refused.error().message;
    EXPECT_EQ("{\"state\": {\"videos\": [tru", read_file(file));
    EXPECT_EQ(state_before, read_file(data_root() / "state.json"));
}

// The two files are flushed side by side, but state.json is replaced only once the library file is:
// a library write that fails (here: its name turned into a link, which library writes refuse) leaves
// state.json and its folder as they were.
TEST_F(SaveLibraryAndState, AFailedLibraryWriteLeavesTheStateFileAsItWas)
{
    auto s = new_library_state(1);
    ASSERT_TRUE(store->save_library_and_state(s));
    auto const file = fs::path(s.active_library->database_path);
    fs::rename(file, library_root() / "elsewhere.mvlb");
    fs::create_symlink(library_root() / "elsewhere.mvlb", file);
    auto const state_before = read_file(data_root() / "state.json");
    std::set<fs::path> names_before;
    for (auto const& entry : fs::directory_iterator(data_root()))
    {
        names_before.insert(entry.path().filename());
    }

    s.settings.active_movuna_file_auto_name_enabled = false;
    s.videos.front().title = "改过";
    auto const failed = store->save_library_and_state(s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(0u, failed.error().message.rfind("保存视频库失败\n文件路径：", 0)) << failed.error().message;
    EXPECT_TRUE(state_before == read_file(data_root() / "state.json")) << "state.json is as it was";
    std::set<fs::path> names_after;
    for (auto const& entry : fs::directory_iterator(data_root()))
    {
        names_after.insert(entry.path().filename());
    }
    EXPECT_EQ(names_before, names_after) << "no temporary file is left behind";
    auto const loaded = store->load_state();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ("视频0", loaded->videos.front().title);

    // Once the file is a file again, the next save writes both.
    fs::remove(file);
    fs::rename(library_root() / "elsewhere.mvlb", file);
    ASSERT_TRUE(store->save_library_and_state(s));
    auto const saved = state_store::read_state_file(data_root() / "state.json");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ("改过", saved->videos.front().title);
    EXPECT_NE(std::string::npos, read_file(file).find("改过"));
}

TEST_F(SaveLibraryAndState, TransactionRestoresTheStateWhenTheLibraryRefuses)
{
    auto s = new_library_state(0);
    s.active_library->status_text = "已创建"; // not blank: a missing file is a lost file
    auto const before = s;
    s.status_text = "changed";
    auto const refused = store->save_library_and_state_transaction(s, before);
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::string(repository::library_save::FileLostText), refused.error().message);
    EXPECT_EQ(before, s);
    EXPECT_FALSE(fs::exists(data_root() / "state.json"));
}

// A library file holding one record of the given id.
static std::string file_holding(uuid::Uuid const& record)
{
    nlohmann::json file = nlohmann::json::object();
    file["videos"] = nlohmann::json::array({nlohmann::json{{"id", uuid::to_string(record)}}});
    return file.dump();
}

TEST_F(SaveLibraryAndState, RepairFindsTheOnlyFileOrPausesNaming)
{
    auto s = new_library_state(1);
    s.active_library->database_path = (library_root() / "gone.mvlb").string();
    // This library's file, renamed outside the application: it holds the library's record.
    write_file(library_root() / "20240101-3条-旅行.mvlb", file_holding(s.videos.front().id));
    repository::state_library::repair_active_database_path_if_needed(s, clock);
    EXPECT_EQ((library_root() / "20240101-3条-旅行.mvlb").string(), s.active_library->database_path);
    EXPECT_EQ("20240101", s.settings.active_movuna_file_creation_date_text);

    s.active_library->database_path = (library_root() / "gone.mvlb").string();
    write_file(library_root() / "other.movunadb", "{}");
    repository::state_library::repair_active_database_path_if_needed(s, clock);
    EXPECT_EQ((library_root() / "gone.mvlb").string(), s.active_library->database_path);
    EXPECT_FALSE(s.settings.active_movuna_file_auto_name_enabled);
    EXPECT_TRUE(s.settings.active_movuna_file_manual_name);
    EXPECT_EQ(std::string(repository::state_library::SeveralFilesStatusText), s.status_text);
    ASSERT_FALSE(s.runtime_logs.empty());
    EXPECT_EQ("Movuna 文件路径需要重新选择", s.runtime_logs.front().title);
}

// The only library file beside a lost one is taken only when writing over it loses no other library's
// records (it holds one of this library's records, or none): a save repointed to a v2.1 candidate or to
// another library's file would overwrite it.
TEST_F(SaveLibraryAndState, RepairNeverTakesACandidateOrAnotherLibrarysFile)
{
    auto const gone = library_root() / "gone.mvlb";
    auto const only = library_root() / "only.mvlb";
    struct Row
    {
        char const* name;
        std::function<std::string(state::AppState const&)> text; // of only.mvlb, given the open library
        int videos;
        bool taken;
    };
    std::vector<Row> const rows{
        {"v2.1 candidate", [](auto const&) { return test_support::v21_document().dump(); }, 1, false},
        {"another library's file", [](auto const&) { return file_holding(uuid::new_v4()); }, 1, false},
        {"a file without records (this library's, saved as its last record went)",
         [](auto const&) { return std::string("{}"); },
         1,
         true},
        {"a file that does not read", [](auto const&) { return std::string("{\"videos\": [tru"); }, 1, false},
        {"a file with records, the library without", [](auto const&) { return file_holding(uuid::new_v4()); }, 0, false},
        {"neither with records", [](auto const&) { return std::string("{}"); }, 0, true},
        {"another library's file without records",
         [](auto const&) { return std::string(R"({"repositoryMetadata":{"displayName":"别的库","rootPath":"","databasePath":"","createdAt":"","updatedAt":""}})"); },
         1,
         false},
        {"this library's file without records",
         [](auto const&) { return std::string(R"({"repositoryMetadata":{"displayName":"旅行","rootPath":"","databasePath":"","createdAt":"","updatedAt":""}})"); },
         0,
         true},
        {"this library's file renamed",
         [](state::AppState const& open) { return file_holding(open.videos.front().id); },
         1,
         true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto s = new_library_state(row.videos);
        s.active_library->database_path = gone.string();
        s.active_library->status_text = "已创建"; // not blank: its records were saved somewhere
        s.settings.active_movuna_file_auto_name_enabled = false;
        auto const text = row.text(s);
        write_file(only, text);

        auto const saved = store->save_library_and_state(s);
        if (row.taken)
        {
            ASSERT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(only.string(), s.active_library->database_path);
            if (row.videos > 0)
            {
                EXPECT_NE(std::string::npos, read_file(only).find("视频0")) << "this library's records";
            }
        }
        else
        {
            ASSERT_FALSE(saved);
            EXPECT_EQ(std::string(repository::library_save::FileLostText), saved.error().message);
            EXPECT_EQ(gone.string(), s.active_library->database_path);
            EXPECT_EQ(text, read_file(only)) << "the other file is untouched";
            EXPECT_FALSE(fs::exists(gone));
        }
        fs::remove(only);
        fs::remove(repository::fs_utils::last_good_sidecar_path(only));
    }
}

TEST(StateLibraryPaths, UpdateAndRemap)
{
    test_support::FixedClock const clock{1'700'000'000};
    auto s = state::AppState::defaults(clock);
    repository::state_library::update_active_database_path(s, "/v/a.mvlb", clock);
    EXPECT_EQ("/v/a.mvlb", s.settings.active_repository_database_path);
    EXPECT_TRUE(s.recent_repositories.empty()) << "no open library: nothing goes first";

    s.settings.user_data_root_path = "/old/root";
    s.settings.tools_dir = "/old/root/bin";
    s.settings.markdown_export_dir = "/elsewhere/md";
    s.settings.client_auto_backup_folder_path = " ";
    s.settings.download_cookies_file = "/old/root/cookies.txt";
    repository::paths::remap_internal_state_paths(s, "/old/root", "/new/root");
    EXPECT_EQ("/new/root/", s.settings.user_data_root_path) << "the root itself keeps the joining slash";
    EXPECT_EQ("/new/root/bin", s.settings.tools_dir);
    EXPECT_EQ("/elsewhere/md", s.settings.markdown_export_dir);
    EXPECT_EQ(" ", s.settings.client_auto_backup_folder_path);
    EXPECT_EQ("/new/root/cookies.txt", s.settings.download_cookies_file);
}

namespace
{

// Names of the files that were opened, written, created or moved in a folder while it was watched.
class FileEvents
{
  public:
    explicit FileEvents(std::vector<fs::path> const& folders) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (auto const& folder : folders)
        {
            (void)inotify_add_watch(fd_,
                                    folder.c_str(),
                                    IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE);
        }
    }
    ~FileEvents() { ::close(fd_); }
    FileEvents(FileEvents const&) = delete;
    FileEvents& operator=(FileEvents const&) = delete;

    // The names seen since the last call (events on the folders themselves have no name). A folder
    // opened or listed is no text file read or written, and another process (a cleaner of temporary
    // folders) may list it meanwhile: those events do not count.
    std::set<std::string> take()
    {
        std::set<std::string> names;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;)
        {
            auto const got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0)
            {
                return names;
            }
            for (char const* at = buffer; at < buffer + got;)
            {
                auto const* event = reinterpret_cast<inotify_event const*>(at);
                bool const folder_read = (event->mask & IN_ISDIR) != 0 && (event->mask & (IN_OPEN | IN_ACCESS)) != 0;
                if (event->len > 0 && !folder_read)
                {
                    names.insert(event->name);
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

  private:
    int fd_;
};

// A saved library of `count` records whose transcripts already lie beside their videos, as the save
// before left them.
state::AppState saved_library(fs::path const& root, std::size_t count)
{
    auto s = state::AppState::defaults();
    s.open_mode = "repository";
    s.active_library = state::ActiveLibrary{"大库", root.string(), (root / "大库.mvlb").string(), "已打开", false};
    s.settings.active_movuna_file_auto_name_enabled = false;
    s.settings.active_movuna_file_manual_name = true;
    write_file(root / "大库.mvlb", "{}");
    auto const material = root / "视频下载与文稿";
    for (std::size_t i = 0; i < count; ++i)
    {
        auto const stem = "clip-" + std::to_string(i);
        write_file(material / (stem + ".mp4"), "v");
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.file_name = stem + ".mp4";
        video.downloaded_video_path = (material / video.file_name).string();
        video.transcript_text = "第 " + std::to_string(i) + " 条的逐字稿";
        video.transcript_path = (material / (stem + ".txt")).string();
        write_file(*video.transcript_path, *video.transcript_text);
        video.custom_field_values["__transcriptTextPath"] = *video.transcript_path;
        video.custom_field_values["__transcriptStorageSchema"] = "markdownTripleV2";
        video.custom_field_values["__transcriptSource"] = "speech";
        video.custom_field_values["__workingSpeechSHA256"] =
            repository::transcript::working_content_sha256(*video.transcript_text);
        if (i % 100 == 0)
        {
            video.custom_field_values["__creativeTranscriptMarkdown.1"] = "# 第 " + std::to_string(i) + " 条的创作";
        }
        s.videos.push_back(std::move(video));
    }
    return s;
}

// A save reads and writes the text files of the records that changed, and no other: an unchanged
// library touches none, one changed record touches only its own.
TEST(LibrarySaveRecordPasses, WorkFollowsTheChangedRecordsOnly)
{
    test_support::TempDir dir;
    auto const root = fs::canonical(dir.path()) / "大库";
    auto const material = root / "视频下载与文稿";
    fs::create_directories(material / ".movuna-documents");
    // Enough records that the record passes split them among several workers (at least 640 each).
    auto s = saved_library(root, 3'000);
    // The creative documents of every hundredth record get their sidecars.
    auto setup = repository::state_library::save_active_library(s);
    ASSERT_TRUE(setup) << setup.error().message;
    ASSERT_TRUE(fs::is_regular_file(material / ".movuna-documents" / (uuid::to_string(s.videos[100].id) + ".json")));
    FileEvents events({material, material / ".movuna-documents"});

    auto first = repository::state_library::save_active_library(s);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(std::set<std::string>{}, events.take()) << "an unchanged library reads and writes no text file";

    s.videos[17].transcript_text = "改过的逐字稿";
    auto second = repository::state_library::save_active_library(s);
    ASSERT_TRUE(second) << second.error().message;
    for (auto const& name : events.take())
    {
        EXPECT_TRUE(name.starts_with("clip-17.txt")) << name << " belongs to an unchanged record";
    }
    EXPECT_EQ("改过的逐字稿", read_file(material / "clip-17.txt"));
    EXPECT_EQ(repository::transcript::working_content_sha256("改过的逐字稿"),
              s.videos[17].custom_field_values.at("__workingSpeechSHA256"));
    EXPECT_EQ("第 18 条的逐字稿", read_file(material / "clip-18.txt"));
}

} // namespace
