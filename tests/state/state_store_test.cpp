#include "state/state_store.hpp"

#include "transcription/credential_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "state/record_digest.hpp"
#include "state/video_normalize.hpp"
#include "support/fixed_clock.hpp"
#include "support/process_pages.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;

std::string read_text_of(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text_to(fs::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::optional<state_store::FileIdentity> fs_utils_identity(fs::path const& path)
{
    return state_store::file_identity(path);
}

std::vector<std::string> names_in(fs::path const& folder, std::string_view prefix)
{
    std::vector<std::string> out;
    for (auto const& entry : fs::directory_iterator(folder))
    {
        auto name = entry.path().filename().string();
        if (name.starts_with(prefix))
        {
            out.push_back(name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

class StateStoreTest : public ::testing::Test
{
protected:
    state_store::StateStore make_store()
    {
        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path(); };
        services.after_save = [this](state::AppState const& s) { saved_status.push_back(s.status_text); };
        services.clock = &clock;
        return state_store::StateStore(std::move(services));
    }

    state::AppState valid_state(std::string status)
    {
        auto s = state::AppState::defaults(clock);
        s.status_text = std::move(status);
        return s;
    }

    // Record i of a test library named `prefix`: its id, file name and link.
    static state::VideoItem numbered_record(std::string const& prefix, int i)
    {
        state::VideoItem video;
        video.id = uuid::v5_url(prefix + "-" + std::to_string(i));
        video.file_name = std::to_string(i) + ".mp4";
        video.link = "https://example.com/v/" + std::to_string(i);
        return video;
    }

    // A record whose video file comes later, and one known only by its link.
    state::VideoItem waiting_record() const
    {
        state::VideoItem waiting;
        waiting.id = uuid::v5_url("waiting");
        waiting.file_name = "a.mp4";
        waiting.downloaded_video_path = (dir.path() / "a.mp4").string();
        return waiting;
    }
    static state::VideoItem linked_record()
    {
        state::VideoItem linked;
        linked.id = uuid::v5_url("linked");
        linked.link = "https://example.com/v/1";
        return linked;
    }

    fs::path state_path() const { return dir.path() / "state.json"; }
    fs::path last_good_path() const { return dir.path() / "state.last-good.json"; }

    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::vector<std::string> saved_status;
};

TEST_F(StateStoreTest, FirstStartLoadsDefaultsAndFirstSaveWritesBothFiles)
{
    auto store = make_store();
    auto loaded = store.load_state();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ("请打开或新建一个视频库", loaded->status_text);
    EXPECT_FALSE(fs::exists(state_path()));
    EXPECT_FALSE(fs::exists(last_good_path()));

    ASSERT_TRUE(store.save_state(*loaded).has_value());
    EXPECT_EQ(read_text_of(state_path()), read_text_of(last_good_path()));
    EXPECT_EQ(std::vector<std::string>{"请打开或新建一个视频库"}, saved_status);

    loaded->status_text = "第二次";
    ASSERT_TRUE(store.save_state(*loaded).has_value());
    EXPECT_NE(std::string::npos, read_text_of(last_good_path()).find("请打开或新建一个视频库"));
    EXPECT_NE(std::string::npos, read_text_of(state_path()).find("第二次"));

    // Each save that writes keeps the text it replaces; one that writes nothing keeps the copy as it is.
    loaded->status_text = "第三次";
    ASSERT_TRUE(store.save_state(*loaded).has_value());
    EXPECT_NE(std::string::npos, read_text_of(last_good_path()).find("第二次"));
    ASSERT_TRUE(store.save_state(*loaded).has_value());
    EXPECT_NE(std::string::npos, read_text_of(last_good_path()).find("第二次"));
    EXPECT_NE(std::string::npos, read_text_of(state_path()).find("第三次"));
}

TEST_F(StateStoreTest, InvalidStateRecoversFromLastGoodAndKeepsTheBadFileAside)
{
    auto const good = state::app_state_file_text(valid_state("上次的状态"));
    write_text_to(state_path(), "{ not json");
    write_text_to(last_good_path(), good);

    auto store = make_store();
    auto loaded = store.load_state();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ("主状态文件不可用，已从最后可用状态恢复；原文件未被删除", loaded->status_text);
    EXPECT_EQ("{ not json", read_text_of(state_path()));

    ASSERT_TRUE(store.save_state(*loaded).has_value());
    EXPECT_EQ(good, read_text_of(last_good_path())); // the bad text never reaches the last-good copy
    ASSERT_EQ(std::vector<std::string>{"state.corrupt-1700000000.json"}, names_in(dir.path(), "state.corrupt-"));
    EXPECT_EQ("{ not json", read_text_of(dir.path() / "state.corrupt-1700000000.json"));
    EXPECT_TRUE(state::app_state_from_text(read_text_of(state_path())).has_value());
}

TEST_F(StateStoreTest, BothInvalidGiveDefaultsAndBothAreKeptAside)
{
    write_text_to(state_path(), "[1,");
    write_text_to(last_good_path(), "{\"statusText\":5}");
    auto store = make_store();
    auto loaded = store.load_state();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ("主状态和最后可用状态均不可用，已使用空状态启动；原文件未被删除", loaded->status_text);
    EXPECT_EQ("[1,", read_text_of(state_path()));
    EXPECT_EQ("{\"statusText\":5}", read_text_of(last_good_path()));

    ASSERT_TRUE(store.save_state(*loaded).has_value());
    auto const aside = names_in(dir.path(), "state.corrupt-");
    ASSERT_EQ((std::vector<std::string>{"state.corrupt-1700000000-2.json", "state.corrupt-1700000000.json"}), aside);
    std::set<std::string> contents = {read_text_of(dir.path() / aside[0]), read_text_of(dir.path() / aside[1])};
    EXPECT_EQ((std::set<std::string>{"[1,", "{\"statusText\":5}"}), contents);

    // Only the last-good copy exists and is bad: defaults with the second message.
    fs::remove(state_path());
    write_text_to(last_good_path(), "nope");
    auto again = make_store().load_state();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ("主状态和最后可用状态均不可用，已使用空状态启动；原文件未被删除", again->status_text);
}

TEST_F(StateStoreTest, UnchangedFileIsNotReadAgainButAnOutsideChangeIs)
{
    auto store = make_store();
    auto s = valid_state("一");
    ASSERT_TRUE(store.save_state(s).has_value());
    auto first = store.load_state();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(0u, store.disk_decodes());
    EXPECT_EQ("一", first->status_text);

    // Someone else rewrites the file (same size, new inode): it is read again.
    auto text = read_text_of(state_path());
    auto const at = text.find("\"一\"");
    ASSERT_NE(std::string::npos, at);
    text.replace(at, 5, "\"二\"");
    write_text_to(dir.path() / "other.json", text);
    fs::rename(dir.path() / "other.json", state_path());
    auto second = store.load_state();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(1u, store.disk_decodes());
    EXPECT_EQ("二", second->status_text);

    // A fresh store (another process) decodes and gets the same record as the cached one.
    auto cached = store.load_state();
    auto fresh = make_store().load_state();
    ASSERT_TRUE(cached.has_value() && fresh.has_value());
    EXPECT_EQ(1u, store.disk_decodes());
    EXPECT_EQ(state::app_state_file_text(*fresh), state::app_state_file_text(*cached));
}

// Loads served from the cache skip records already normalised; each must still equal a real reload
// (a fresh store decoding the file), including a record the caller changed and a file that appeared.
TEST_F(StateStoreTest, CachedLoadsNormaliseRecordsLikeARealReload)
{
    auto store = make_store();
    auto s = valid_state("一");
    auto const waiting = waiting_record();
    auto const linked = linked_record();
    // Two records in a folder that does not exist yet: one file comes with the folder, one never.
    state::VideoItem in_new_folder;
    in_new_folder.id = uuid::v5_url("in-new-folder");
    in_new_folder.file_name = "b.mp4";
    in_new_folder.downloaded_video_path = (dir.path() / "later" / "b.mp4").string();
    state::VideoItem never;
    never.id = uuid::v5_url("never");
    never.file_name = "c.mp4";
    never.downloaded_video_path = (dir.path() / "later" / "c.mp4").string();
    s.videos = {waiting, linked, in_new_folder, never};
    ASSERT_TRUE(store.save_state(s).has_value());

    auto const expect_like_reload = [&](state::AppState const& cached)
    {
        auto fresh = make_store().load_state();
        ASSERT_TRUE(fresh.has_value());
        EXPECT_EQ(state::app_state_file_text(*fresh), state::app_state_file_text(cached));
    };
    // Enough rounds for the missing files' folders to be watched and vouched for, and more than one
    // answer of the watch lasts unless a later round renews it.
    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE("unchanged round " + std::to_string(round));
        auto loaded = store.load_state();
        ASSERT_TRUE(loaded.has_value());
        expect_like_reload(*loaded);
        ASSERT_TRUE(store.save_state(*loaded).has_value());
    }

    {
        SCOPED_TRACE("a record changed by the caller");
        auto loaded = store.load_state();
        ASSERT_TRUE(loaded.has_value() && loaded->videos.size() == 4);
        loaded->videos[1].source_link.reset();
        loaded->videos[1].share_link.reset();
        ASSERT_TRUE(store.save_state(*loaded).has_value());
        auto again = store.load_state();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(std::optional<std::string>("https://example.com/v/1"), again->videos[1].source_link);
        expect_like_reload(*again);
        ASSERT_TRUE(store.save_state(*again).has_value());
    }

    {
        SCOPED_TRACE("the record's file appeared");
        write_text_to(dir.path() / "a.mp4", "abc");
        auto loaded = store.load_state();
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(std::optional<std::int64_t>(3), loaded->videos[0].file_size_bytes);
        EXPECT_EQ(std::nullopt, loaded->videos[2].file_size_bytes);
        expect_like_reload(*loaded);
        ASSERT_TRUE(store.save_state(*loaded).has_value());
    }

    {
        SCOPED_TRACE("the missing folder appeared with one of its files");
        fs::create_directory(dir.path() / "later");
        write_text_to(dir.path() / "later" / "b.mp4", "abcde");
        auto loaded = store.load_state();
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(std::optional<std::int64_t>(5), loaded->videos[2].file_size_bytes);
        EXPECT_EQ(std::nullopt, loaded->videos[3].file_size_bytes);
        expect_like_reload(*loaded);
    }
    EXPECT_EQ(0u, store.disk_decodes());
}

// A record whose type or remark alone changed (as a batch edit changes a thousand) keeps what the
// loads had learnt about it: the next loads still give what a real reload gives, its video's size is
// still found once the file appears, and a record with a field the normalisation reads changed as well
// is normalised again.
TEST_F(StateStoreTest, RecordsChangedOnlyInTypeOrRemarkLoadLikeARealReload)
{
    auto store = make_store();
    auto s = valid_state("类型");
    auto const waiting = waiting_record();
    auto const linked = linked_record();
    s.videos = {waiting, linked};
    ASSERT_TRUE(store.save_state(s).has_value());
    auto const expect_like_reload = [&](state::AppState const& cached)
    {
        auto fresh = make_store().load_state();
        ASSERT_TRUE(fresh.has_value());
        EXPECT_EQ(state::app_state_file_text(*fresh), state::app_state_file_text(cached));
    };
    for (int round = 0; round < 6; ++round)
    {
        auto loaded = store.load_state();
        ASSERT_TRUE(loaded.has_value());
        ASSERT_TRUE(store.save_state(*loaded).has_value());
    }
    struct Step
    {
        char const* name;
        std::function<void(state::AppState&)> change;
        std::function<void(state::AppState const&)> expect;
    };
    Step const steps[] = {
        {"types and remarks edited",
         [](state::AppState& a)
         {
             a.videos[0].content_type = "教程";
             a.videos[1].remark = "备注";
         },
         [](state::AppState const& a)
         {
             EXPECT_EQ(std::optional<std::string>("教程"), a.videos[0].content_type);
             EXPECT_EQ(std::optional<std::string>("备注"), a.videos[1].remark);
         }},
        {"the edited record's file appeared",
         [this](state::AppState& a)
         {
             a.videos[0].remark = "又改";
             write_text_to(dir.path() / "a.mp4", "abc");
         },
         [](state::AppState const& a) { EXPECT_EQ(std::optional<std::int64_t>(3), a.videos[0].file_size_bytes); }},
        {"a type edited with links cleared",
         [](state::AppState& a)
         {
             a.videos[1].content_type = "新类型";
             a.videos[1].source_link.reset();
             a.videos[1].share_link.reset();
         },
         [](state::AppState const& a)
         { EXPECT_EQ(std::optional<std::string>("https://example.com/v/1"), a.videos[1].source_link); }},
    };
    for (auto const& step : steps)
    {
        SCOPED_TRACE(step.name);
        auto loaded = store.load_state();
        ASSERT_TRUE(loaded.has_value() && loaded->videos.size() == 2);
        step.change(*loaded);
        ASSERT_TRUE(store.save_state(*loaded).has_value());
        for (int round = 0; round < 3; ++round)
        {
            auto again = store.load_state();
            ASSERT_TRUE(again.has_value() && again->videos.size() == 2);
            step.expect(*again);
            expect_like_reload(*again);
            ASSERT_TRUE(store.save_state(*again).has_value());
        }
    }
    EXPECT_EQ(0u, store.disk_decodes());
}

// Loads share the records they leave as they are: a record the first load's checks reached for
// writing would be copied into the store's cache, where other threads read it, and every later load
// would copy it again.
TEST_F(StateStoreTest, LoadsShareTheRecordsTheyLeaveUnchanged)
{
    auto s = valid_state("共享");
    for (int i = 0; i < 40; ++i)
    {
        auto video = numbered_record("shared", i);
        if (i % 4 != 3) // with a file, or with a path whose file is missing
        {
            auto const file = dir.path() / video.file_name;
            if (i % 4 != 2)
            {
                write_text_to(file, std::string(static_cast<std::size_t>(i + 1), 'v'));
            }
            video.downloaded_video_path = file.string();
        }
        s.videos.push_back(std::move(video));
    }
    {
        // Written as a load normalises it, so that the first load of the next start changes nothing.
        auto store = make_store();
        ASSERT_TRUE(store.save_state(s).has_value());
        auto normal = store.load_state();
        ASSERT_TRUE(normal.has_value());
        ASSERT_TRUE(store.save_state(*normal).has_value());
    }
    auto store = make_store();
    auto const first = store.load_state();
    auto const second = store.load_state();
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_EQ(40u, second->videos.size());
    for (std::size_t i = 0; i < second->videos.size(); ++i)
    {
        EXPECT_TRUE(second->videos.same_item(i, first->videos, i)) << "record " << i;
    }
    EXPECT_TRUE(state::app_state_file_text(*first) == state::app_state_file_text(*second));
}

// A library just read is saved without a second copy of its records: the store keeps them and the
// caller's state then shares them. The file and the values are those a plain save gives; a save that
// fails leaves the caller's records with the caller.
TEST_F(StateStoreTest, SavingASharedListsStateHoldsTheRecordsOnce)
{
    auto s = valid_state("打开");
    for (int i = 0; i < 30; ++i)
    {
        s.videos.push_back(numbered_record("opened", i));
        auto task = state::new_download_task();
        task.link = "https://example.com/t/" + std::to_string(i);
        s.download_task_history.push_back(std::move(task));
    }
    auto const before = s;
    std::string plain_text;
    {
        auto store = make_store();
        auto copy = before;
        ASSERT_TRUE(store.save_state(copy).has_value());
        plain_text = read_text_of(state_path());
        fs::remove(state_path());
        fs::remove(last_good_path());
    }
    auto store = make_store();
    ASSERT_TRUE(store.save_state_sharing_lists(s).has_value());
    EXPECT_TRUE(s == before);
    EXPECT_EQ(plain_text, read_text_of(state_path()));
    // The kept state, as the lock-free reader takes it: its records are the caller's very ones (its tasks
    // are normalised again on the way out).
    auto const loaded = store.read_state_unlocked();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->videos == before.videos);
    for (std::size_t i = 0; i < s.videos.size(); ++i)
    {
        EXPECT_TRUE(s.videos.same_item(i, loaded->videos, i)) << "record " << i;
    }

    // state.json cannot be replaced (a folder stands in its place): the error, and the records stay.
    auto other = before;
    other.status_text = "失败";
    fs::remove(state_path());
    fs::create_directories(state_path() / "x");
    auto failing = make_store();
    auto const failed = failing.save_state_sharing_lists(other);
    EXPECT_FALSE(failed.has_value());
    auto expected = before;
    expected.status_text = "失败";
    EXPECT_TRUE(other == expected);
}

// Texts made ahead off the lock serve only the very records they were made of: a record changed after
// them (new or kept) is written as it is now.
TEST_F(StateStoreTest, TextsMadeAheadServeOnlyTheRecordsTheyWereMadeOf)
{
    auto store = make_store();
    auto s = valid_state("前");
    for (int i = 0; i < 4; ++i)
    {
        s.videos.push_back(numbered_record("ahead", i));
    }
    ASSERT_TRUE(store.save_state(s).has_value());
    auto loaded = store.load_state();
    ASSERT_TRUE(loaded.has_value());
    auto next = std::move(loaded).value();
    for (int i = 4; i < 8; ++i)
    {
        next.videos.push_back(numbered_record("ahead", i));
    }
    state::seal_lists(next);
    store.learn_record_texts(next.videos);
    next.videos[5].title = "学过之后改了";
    next.videos[1].title = "旧的也改了";
    next.status_text = "后";
    ASSERT_TRUE(store.save_state(next).has_value());
    auto const reread = make_store().read_state_unlocked();
    ASSERT_TRUE(reread.has_value());
    ASSERT_EQ(8U, reread->videos.size());
    for (std::size_t i = 0; i < 8; ++i)
    {
        EXPECT_TRUE(std::as_const(reread->videos)[i] == std::as_const(next.videos)[i]) << "record " << i;
    }
    EXPECT_EQ(std::optional<std::string>("学过之后改了"), std::as_const(reread->videos)[5].title);
}

// Texts made ahead for many new records lie in a file of their own beside state.json, not in the heap
// (none of its pages brought in), until the save that takes them has written them into state.json,
// which then holds the plain save's bytes; after it nothing of that file is left.
TEST_F(StateStoreTest, TextsMadeAheadLieInAFileOfTheirOwnUntilTheSaveWritesThem)
{
    auto store = make_store();
    auto s = valid_state("前");
    s.videos.push_back(numbered_record("kept", 0));
    ASSERT_TRUE(store.save_state(s).has_value());
    auto loaded = store.load_state();
    ASSERT_TRUE(loaded.has_value());
    auto next = std::move(loaded).value();
    for (int i = 0; i < 3000; ++i)
    {
        next.videos.push_back(numbered_record("many", i));
    }
    state::seal_lists(next);
    ASSERT_TRUE(test_support::unnamed_mappings_in(dir.path()).empty());
    store.learn_record_texts(next.videos);
    EXPECT_EQ(std::vector<std::size_t>{0}, test_support::unnamed_mappings_in(dir.path()));
    next.status_text = "后";
    ASSERT_TRUE(store.save_state(next).has_value());
    EXPECT_TRUE(test_support::unnamed_mappings_in(dir.path()).empty());
    EXPECT_EQ(state::app_state_file_text(next), read_text_of(state_path()));
    // The texts now lie in state.json: the next save and the window's answer read them back from it.
    next.status_text = "再后";
    ASSERT_TRUE(store.save_state(next).has_value());
    EXPECT_EQ(state::app_state_file_text(next), read_text_of(state_path()));
    EXPECT_EQ(state::app_state_ipc_text(std::as_const(next)), store.ipc_text(next));
}

// Texts made ahead twice over the same records: the second call keeps the first one's texts only for
// the very items it made them of. A record changed between the calls (opened: a copy at another
// address, even with the same id and place) gets a text of what it is now.
TEST_F(StateStoreTest, TextsMadeAheadAgainKeepOnlyThoseOfTheSameItems)
{
    auto store = make_store();
    auto s = valid_state("前");
    ASSERT_TRUE(store.save_state(s).has_value());
    auto loaded = store.load_state();
    ASSERT_TRUE(loaded.has_value());
    auto next = std::move(loaded).value();
    for (int i = 0; i < 6; ++i)
    {
        next.videos.push_back(numbered_record("again", i));
    }
    state::seal_lists(next);
    store.learn_record_texts(next.videos);
    next.videos[2].title = "第二次之前改了";
    next.videos[4].remark = "也改了";
    state::seal_lists(next);
    store.learn_record_texts(next.videos);
    next.status_text = "后";
    ASSERT_TRUE(store.save_state(next).has_value());
    EXPECT_EQ(state::app_state_file_text(next), read_text_of(state_path()));
}

// The kept texts of records about to be replaced may go (the storage job's switch lets them go before
// it makes the new ones): a save or a window answer that meets such a record afterwards writes it
// anew, to the bytes a store that kept every text gives; the records kept keep their texts.
TEST_F(StateStoreTest, RecordTextsLetGoAreWrittenAnewToTheSameBytes)
{
    auto store = make_store();
    auto s = valid_state("前");
    for (int i = 0; i < 6; ++i)
    {
        s.videos.push_back(numbered_record("gone", i));
    }
    ASSERT_TRUE(store.save_state(s).has_value());
    auto loaded = store.load_state();
    ASSERT_TRUE(loaded.has_value());
    auto next = std::move(loaded).value();
    // What the switch will save: records 0 and 3 as kept, the others replaced.
    auto replaced = next.videos;
    for (std::size_t const i : {1U, 2U, 4U, 5U})
    {
        replaced[i].remark = "换过";
    }
    store.let_record_texts_go(replaced);
    // The kept state itself, its texts partly gone: answered and saved as before.
    EXPECT_EQ(state::app_state_ipc_text(std::as_const(next)), store.ipc_text(next));
    next.status_text = "中";
    ASSERT_TRUE(store.save_state(next).has_value());
    EXPECT_EQ(state::app_state_file_text(next), read_text_of(state_path()));
    // And the state the switch saves.
    auto loaded_again = store.load_state();
    ASSERT_TRUE(loaded_again.has_value());
    auto switched = std::move(loaded_again).value();
    switched.videos = replaced;
    switched.status_text = "后";
    ASSERT_TRUE(store.save_state(switched).has_value());
    EXPECT_EQ(state::app_state_file_text(switched), read_text_of(state_path()));
    EXPECT_EQ(state::app_state_ipc_text(std::as_const(switched)), store.ipc_text(switched));
}

// Trash entries keep their file texts from save to save: whatever the trash goes through between
// two saves (a command loads, changes, saves), state.json must hold what a plain save of the same state
// writes, each entry's text the one of the entry now at its place.
TEST_F(StateStoreTest, TrashEntriesKeptFromSaveToSaveAreWrittenAsAPlainSaveWritesThem)
{
    auto store = make_store();
    // An entry as a move to the trash makes one: the whole record among its unknown keys.
    auto const entry = [](int i)
    {
        state::DownloadTaskSnapshot task;
        task.id = uuid::v5_url("trash-" + std::to_string(i));
        task.message = "已移入回收站";
        task.sequence_number = static_cast<std::uint32_t>(i + 1);
        task.extra_fields["__deletedVideoItem"] = json::Value{{"id", uuid::to_string(task.id)}, {"title", i}};
        return task;
    };
    struct Step
    {
        char const* what;
        std::function<void(state::AppState&)> change;
    };
    std::vector<Step> const steps = {
        {"entries put in front of an empty trash",
         [&](state::AppState& st)
         {
             for (int i = 0; i < 5; ++i)
             {
                 st.deleted_task_history.push_back(entry(i));
             }
         }},
        {"nothing changed in the trash", [](state::AppState& st) { st.status_text = "又一次"; }},
        {"more entries in front",
         [&](state::AppState& st)
         { st.deleted_task_history.insert(st.deleted_task_history.begin(), entry(7)); }},
        {"an entry changed in place",
         [](state::AppState& st) { st.deleted_task_history[2].message = "改过"; }},
        {"an entry's stored record changed",
         [](state::AppState& st)
         { st.deleted_task_history[3].extra_fields["__deletedVideoItem"]["title"] = "新标题"; }},
        {"an entry taken out of the middle",
         [](state::AppState& st) { st.deleted_task_history.erase(st.deleted_task_history.begin() + 1); }},
        {"the entries in reverse order",
         [](state::AppState& st)
         { std::reverse(st.deleted_task_history.begin(), st.deleted_task_history.end()); }},
        {"an entry put back as an equal copy",
         [](state::AppState& st)
         {
             auto const copy = st.deleted_task_history[0];
             st.deleted_task_history.erase(st.deleted_task_history.begin());
             st.deleted_task_history.push_back(copy);
         }},
        {"two entries with one id",
         [](state::AppState& st) { st.deleted_task_history.push_back(st.deleted_task_history[1]); }},
        {"the trash emptied", [](state::AppState& st) { st.deleted_task_history.clear(); }},
        {"an entry again after an empty trash",
         [&](state::AppState& st) { st.deleted_task_history.push_back(entry(9)); }},
    };
    auto s = valid_state("开始");
    ASSERT_TRUE(store.save_state(s).has_value());
    for (auto const& step : steps)
    {
        SCOPED_TRACE(step.what);
        auto loaded = store.load_state();
        ASSERT_TRUE(loaded.has_value());
        auto next = std::move(loaded).value();
        step.change(next);
        ASSERT_TRUE(store.save_state(next).has_value());
        EXPECT_EQ(state::app_state_file_text(next), read_text_of(state_path()));
    }
}

// A save over a kept state that gives its new records up: they move into the kept state (held once,
// the caller sharing them), state.json is what a plain save writes, and a failed write leaves the
// caller's lists as they were, the moved records back in place.
TEST_F(StateStoreTest, SavingSharedListsOverAKeptStateMovesTheNewRecordsAndGivesThemBackOnFailure)
{
    auto initial = valid_state("打开");
    for (int i = 0; i < 10; ++i)
    {
        initial.videos.push_back(numbered_record("kept", i));
    }
    // The kept records, the new ones put in front (as an import does) and after them, and a changed one.
    auto grown = [](state::AppState s)
    {
        s.status_text = "导入";
        for (int i = 0; i < 5; ++i)
        {
            s.videos.insert(s.videos.begin(), numbered_record("front", i));
            s.videos.push_back(numbered_record("back", i));
        }
        s.videos[7].remark = "改过";
        return s;
    };
    std::string plain_text;
    state::AppState expected;
    {
        auto store = make_store();
        ASSERT_TRUE(store.save_state(initial).has_value());
        auto loaded = store.load_state();
        ASSERT_TRUE(loaded.has_value());
        auto s = grown(std::move(*loaded));
        expected = s;
        ASSERT_TRUE(store.save_state(s).has_value());
        plain_text = read_text_of(state_path());
        fs::remove(state_path());
        fs::remove(last_good_path());
    }
    auto store = make_store();
    ASSERT_TRUE(store.save_state(initial).has_value());
    auto loaded = store.load_state();
    ASSERT_TRUE(loaded.has_value());
    auto s = grown(std::move(*loaded));
    ASSERT_TRUE(s == expected);
    ASSERT_TRUE(store.save_state_sharing_lists(s).has_value());
    EXPECT_TRUE(s == expected);
    EXPECT_EQ(plain_text, read_text_of(state_path()));
    auto const kept = store.read_state_unlocked();
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(s.videos.size(), kept->videos.size());
    for (std::size_t i = 0; i < s.videos.size(); ++i)
    {
        EXPECT_TRUE(s.videos.same_item(i, kept->videos, i)) << "record " << i;
    }

    // state.json cannot be replaced (a folder stands in its place): the error, and every record stays.
    auto again = store.load_state();
    ASSERT_TRUE(again.has_value());
    auto other = std::move(*again);
    other.status_text = "失败";
    other.videos.insert(other.videos.begin(), numbered_record("late", 0));
    other.videos.push_back(numbered_record("late", 1));
    auto const wanted = other;
    fs::remove(state_path());
    fs::create_directories(state_path() / "x");
    auto const failed = store.save_state_sharing_lists(other);
    EXPECT_FALSE(failed.has_value());
    EXPECT_TRUE(other == wanted);
}

// The first load normalises a large library's records on a few threads: the same state as the same
// normalisation one record after the other gives.
TEST_F(StateStoreTest, FirstLoadOfALargeLibraryNormalisesLikeOneRecordAtATime)
{
    auto s = valid_state("大");
    for (int i = 0; i < 1500; ++i)
    {
        auto video = numbered_record("large", i);
        if (i % 3 == 0)
        {
            auto const file = dir.path() / video.file_name;
            write_text_to(file, std::string(static_cast<std::size_t>(i % 17), 'v'));
            video.downloaded_video_path = file.string();
        }
        if (i % 3 == 1)
        {
            video.custom_field_values["__transcriptSource"] = "ocr";
        }
        s.videos.push_back(std::move(video));
    }
    ASSERT_TRUE(make_store().save_state(s).has_value());

    auto const shared = make_store().load_state();
    state_store::Services services;
    services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path(); };
    services.clock = &clock;
    services.normalize_video_item = [](state::VideoItem& video) { state::normalize_video_item(video); };
    auto const one_by_one = state_store::StateStore(std::move(services)).load_state();
    ASSERT_TRUE(shared.has_value() && one_by_one.has_value());
    ASSERT_EQ(1500U, shared->videos.size());
    ASSERT_EQ(one_by_one->videos.size(), shared->videos.size());
    for (std::size_t i = 0; i < shared->videos.size(); ++i)
    {
        ASSERT_TRUE(one_by_one->videos[i] == shared->videos[i]) << "record " << i;
    }
    EXPECT_TRUE(state::app_state_file_text(*one_by_one) == state::app_state_file_text(*shared));
    EXPECT_EQ(std::optional<std::int64_t>(999 % 17), shared->videos[999].file_size_bytes);
    EXPECT_EQ(std::optional<std::string>("ocr"), shared->videos[1000].transcript_source);
    EXPECT_EQ(std::optional<std::string>("https://example.com/v/1001"), shared->videos[1001].source_link);
}

// The answer made from the kept file texts is byte for byte the answer written whole, for records the
// kept state shares and for records changed, added, removed or moved since; texts that look like the
// layout (spaces, line breaks, quotes, escapes, a nested "videos" list) stay as they are.
TEST_F(StateStoreTest, TheAnswerFromKeptTextsIsTheAnswerWrittenWhole)
{
    auto store = make_store();
    auto s = valid_state("一");
    for (int i = 0; i < 6; ++i)
    {
        state::VideoItem record;
        record.id = uuid::v5_url("record-" + std::to_string(i));
        record.title = "标题 " + std::to_string(i) + " \"引号\" \\ 反斜杠\\\" 末尾 ";
        record.transcript_text = "第一行\n  第二行：\t\"videos\": [] {\"a\": 1}\n\n";
        record.custom_field_values["键 名"] = "值 \\";
        record.extra_fields["nested"] = json::parse(R"({"videos": [], "downloadTaskHistory": [], "s": " a \" b "})").value();
        s.videos.push_back(record);
    }
    for (int i = 0; i < 3; ++i)
    {
        auto task = state::new_download_task(clock);
        task.link = "https://example.com/v/" + std::to_string(i) + "?q=a b";
        task.message = " 消息 \"" + std::to_string(i) + "\" ";
        s.download_task_history.push_back(task);
    }
    ASSERT_TRUE(store.save_state(s).has_value());
    // The conversion itself, on each record's and task's file text, whichever texts the store matches.
    for (auto const& record : s.videos)
    {
        std::string compact;
        state::append_compact_of_file_text(compact, *state::app_state_file_record_text(record));
        EXPECT_EQ(json::to_text(record, json::Style::Compact), compact);
    }
    for (auto const& task : s.download_task_history)
    {
        std::string compact;
        state::append_compact_of_file_text(compact, *state::app_state_file_task_text(task));
        EXPECT_EQ(json::to_text(task, json::Style::Compact), compact);
    }

    auto const same_answer = [&](state::AppState state, std::string_view what)
    {
        SCOPED_TRACE(std::string(what));
        auto const expected = state::app_state_ipc_text(std::as_const(state));
        EXPECT_EQ(expected, store.ipc_text(state));
        // The lists are back in the state.
        EXPECT_EQ(expected, state::app_state_ipc_text(std::as_const(state)));
        // The video list's token, made from the same texts, is the digest of the list written anew.
        auto const token = state::compact_json_sha256(std::as_const(state).videos);
        EXPECT_EQ(token, store.videos_sha256(state.videos));
        EXPECT_EQ(token, state::videos_compact_sha256(state.videos));
    };
    auto loaded = store.load_state();
    ASSERT_TRUE(loaded.has_value());
    same_answer(*loaded, "as loaded");

    auto edited = *loaded;
    edited.videos[2].title = "改过 \"的\" 标题";
    edited.download_task_history[1].progress = 0.5;
    same_answer(edited, "a record and a task changed");

    auto added = *loaded;
    state::VideoItem first;
    first.id = uuid::v5_url("first");
    first.title = "新的 第一条";
    added.videos.insert(added.videos.begin(), first);
    added.download_task_history.erase(added.download_task_history.begin());
    same_answer(added, "a record added in front and a task removed");

    auto reordered = *loaded;
    std::reverse(reordered.videos.begin(), reordered.videos.end());
    reordered.videos.erase(reordered.videos.begin() + 1);
    same_answer(reordered, "records reversed and one removed");

    auto many = *loaded;
    for (int round = 0; round < 60; ++round)
    {
        for (std::size_t i = 0; i < loaded->videos.size(); ++i)
        {
            many.videos.push_back(std::as_const(loaded->videos)[i]);
        }
    }
    same_answer(many, "records enough for the token's text to be handed over in several pieces");

    auto emptied = *loaded;
    emptied.videos.clear();
    emptied.download_task_history.clear();
    same_answer(emptied, "no records and no tasks");

    // Saved as changed, then answered: the kept texts are the new ones.
    ASSERT_TRUE(store.save_state(edited).has_value());
    auto after = store.load_state();
    ASSERT_TRUE(after.has_value());
    same_answer(*after, "after the changed state was saved");
    same_answer(*loaded, "the state from before the save");
}

// The kept texts of the records and tasks lie in state.json as the store last wrote it, not in memory.
// A file changed behind the store's back never lends its bytes: bytes written into it in place (its
// time put back, so its identity stays), a file cut short, or another file renamed over it. The window's
// answer, the list's token and the next save are what a store that kept every text in memory gives.
TEST_F(StateStoreTest, KeptTextsAreReadBackFromTheWrittenFileOnlyAsTheyWereWritten)
{
    // `edit` changes the text of the file in place, and its times are put back.
    auto const in_place = [](std::function<void(std::string&)> edit)
    {
        return [edit](fs::path const& path)
        {
            struct stat before{};
            ASSERT_EQ(0, ::stat(path.c_str(), &before));
            auto text = read_text_of(path);
            edit(text);
            int const fd = ::open(path.c_str(), O_WRONLY);
            ASSERT_LE(0, fd);
            ASSERT_EQ(static_cast<ssize_t>(text.size()), ::pwrite(fd, text.data(), text.size(), 0));
            ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(text.size())));
            ::close(fd);
            timespec const times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
        };
    };
    auto const replace_once = [](std::string& text, std::string_view from, std::string_view to)
    {
        auto const at = text.find(from);
        ASSERT_NE(std::string::npos, at) << from;
        text.replace(at, from.size(), to);
    };
    struct Case
    {
        std::string_view name;
        std::function<void(fs::path const&)> change;
        bool same_identity; // the store still takes the file for the one it wrote
    };
    Case const cases[] = {
        {"untouched", [](fs::path const&) {}, true},
        {"a record's link written over in place, same length",
         in_place([&](std::string& text) { replace_once(text, "example.com/v/2", "example.org/v/2"); }),
         true},
        {"a task's link written over in place, same length",
         in_place([&](std::string& text) { replace_once(text, "example.com/t/1", "example.org/t/1"); }),
         true},
        {"the last record's text and all after it cut off in place",
         in_place([&](std::string& text) { text.resize(text.find("example.com/v/5")); }),
         false},
        {"another file renamed over it",
         [&](fs::path const& path)
         {
             auto text = read_text_of(path);
             replace_once(text, "example.com/v/3", "example.org/v/3");
             write_text_to(path.string() + ".other", text);
             fs::rename(path.string() + ".other", path);
         },
         false},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::string(c.name));
        fs::remove(state_path());
        fs::remove(last_good_path());
        auto store = make_store();
        auto s = valid_state("前");
        for (int i = 0; i < 6; ++i)
        {
            s.videos.push_back(numbered_record("held", i));
            s.videos.back().transcript_text = "第" + std::to_string(i) + "段\n  \"videos\": []";
        }
        for (int i = 0; i < 3; ++i)
        {
            auto task = state::new_download_task(clock);
            task.link = "https://example.com/t/" + std::to_string(i);
            s.download_task_history.push_back(task);
        }
        ASSERT_TRUE(store.save_state(s).has_value());
        EXPECT_EQ(0U, store.texts_in_memory());
        // Saved once more as the load normalised it: the kept texts are then those of the kept records.
        auto loaded = store.load_state();
        ASSERT_TRUE(loaded.has_value());
        ASSERT_TRUE(store.save_state(*loaded).has_value());
        auto reloaded = store.load_state();
        ASSERT_TRUE(reloaded.has_value());
        auto kept = std::move(reloaded).value();
        auto const written = fs_utils_identity(state_path());
        c.change(state_path());
        ASSERT_EQ(c.same_identity, written == fs_utils_identity(state_path()));
        // The lock-free answers, from the texts kept for the state as written.
        EXPECT_EQ(state::app_state_ipc_text(std::as_const(kept)), store.ipc_text(kept));
        EXPECT_EQ(state::compact_json_sha256(std::as_const(kept).videos), store.videos_sha256(kept.videos));
        // A save of the kept state with one record changed, made while the store still takes the file
        // for its own where its identity stayed.
        auto next = kept;
        next.videos[4].remark = "改过";
        next.status_text = "后";
        ASSERT_TRUE(store.save_state(next).has_value());
        EXPECT_EQ(state::app_state_file_text(next), read_text_of(state_path()));
        EXPECT_EQ(0U, store.texts_in_memory());
        // And the answers from the texts of that save.
        auto again = store.load_state();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(state::app_state_ipc_text(std::as_const(*again)), store.ipc_text(*again));
        EXPECT_EQ(state::compact_json_sha256(std::as_const(again->videos)),
                  store.videos_sha256(again->videos));
    }
}

TEST_F(StateStoreTest, NonFiniteFloatIsNeverWritten)
{
    auto store = make_store();
    auto s = valid_state("x");
    s.update_progress = std::numeric_limits<double>::quiet_NaN();
    s.settings.transcript_editor_font_scale = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(store.save_state(s).has_value());
    auto const decoded = state::app_state_from_text(read_text_of(state_path()));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(0.0, decoded->update_progress);
    EXPECT_EQ(1.0, decoded->settings.transcript_editor_font_scale);
}

TEST_F(StateStoreTest, MissingLibraryIsClearedOnceAndTasksPaused)
{
    auto s = valid_state("x");
    s.active_library = state::ActiveLibrary{"库", (dir.path() / "gone").string(), (dir.path() / "gone/a.mvlb").string(),
                                            "已打开", false};
    for (std::string const raw : {"queued", "downloading", "failed"})
    {
        auto task = state::new_download_task(clock);
        task.state_raw = raw;
        s.download_task_history.push_back(task);
    }
    write_text_to(state_path(), state::app_state_file_text(s));

    auto store = make_store();
    auto loaded = store.load_state();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ("当前视频库不可用，已停止相关任务并清除失效配置；原记录仍保留，请重新打开或新建视频库。", loaded->status_text);
    EXPECT_FALSE(loaded->active_library.has_value());
    ASSERT_EQ(3u, loaded->download_task_history.size());
    EXPECT_EQ("paused", loaded->download_task_history[0].state_raw);
    EXPECT_EQ("paused", loaded->download_task_history[1].state_raw);
    EXPECT_EQ(std::optional<std::string>("当前视频库不可用，相关任务已停止；原记录仍保留"),
              loaded->download_task_history[1].message);
    EXPECT_EQ("failed", loaded->download_task_history[2].state_raw);
    ASSERT_FALSE(loaded->runtime_logs.empty());
    EXPECT_EQ("当前视频库不可用", loaded->runtime_logs.front().title);

    auto next = make_store().load_state(); // saved by the load: no warning again
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(loaded->runtime_logs.size(), next->runtime_logs.size());
}

TEST_F(StateStoreTest, UnlockedReadRecoversLikeALoadButWritesNothing)
{
    auto store = make_store();
    auto const fresh = store.read_state_unlocked();
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
    EXPECT_EQ("请打开或新建一个视频库", fresh->status_text);
    EXPECT_EQ("idle", fresh->update_phase);

    auto const good = state::app_state_file_text(valid_state("上次的状态"));
    write_text_to(state_path(), "{ not json");
    write_text_to(last_good_path(), good);
    auto const recovered = store.read_state_unlocked();
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ("主状态文件不可用，已从最后可用状态恢复；原文件未被删除", recovered->status_text);

    write_text_to(last_good_path(), "[1,");
    auto const defaults = store.read_state_unlocked();
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ("主状态和最后可用状态均不可用，已使用空状态启动；原文件未被删除", defaults->status_text);

    // A vanished library is left for the locked load to repair and save; the reader changes no file.
    auto s = valid_state("x");
    s.active_library = state::ActiveLibrary{"库", (dir.path() / "gone").string(), (dir.path() / "gone/a.mvlb").string(),
                                            "已打开", false};
    auto const text = state::app_state_file_text(s);
    write_text_to(state_path(), text);
    auto const seen = store.read_state_unlocked();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ("x", seen->status_text);
    EXPECT_EQ(text, read_text_of(state_path()));
    EXPECT_TRUE(names_in(dir.path(), "state.corrupt-").empty());
    EXPECT_TRUE(saved_status.empty());
    EXPECT_EQ(0u, store.disk_decodes());
}

// The lock-free reader (the window's state) takes what the last load or save kept while state.json is
// that very file, with the same result as decoding it; a file replaced behind the store is read again.
TEST_F(StateStoreTest, UnlockedReadTakesTheKeptStateUntilTheFileIsReplaced)
{
    auto s = valid_state("磁盘上的状态");
    state::VideoItem video;
    video.id = uuid::v5_url("kept");
    video.file_name = "a.mp4";
    video.title = "标题";
    s.videos = {video};
    write_text_to(state_path(), state::app_state_file_text(s)); // written by an earlier run
    auto const decoded = make_store().read_state_unlocked();
    ASSERT_TRUE(decoded.has_value());

    auto store = make_store();
    ASSERT_TRUE(store.load_state().has_value());
    EXPECT_EQ(1u, store.disk_decodes());
    auto const after_load = store.read_state_unlocked();
    ASSERT_TRUE(after_load.has_value());
    EXPECT_EQ(0u, store.unlocked_disk_decodes());
    EXPECT_EQ(state::app_state_file_text(*decoded), state::app_state_file_text(*after_load));

    auto changed = store.load_state();
    ASSERT_TRUE(changed.has_value());
    changed->status_text = "保存后的状态";
    ASSERT_TRUE(store.save_state(*changed).has_value());
    auto const after_save = store.read_state_unlocked();
    ASSERT_TRUE(after_save.has_value());
    EXPECT_EQ(0u, store.unlocked_disk_decodes());
    EXPECT_EQ("保存后的状态", after_save->status_text);
    ASSERT_EQ(1u, after_save->videos.size());
    EXPECT_EQ("标题", after_save->videos[0].title);

    // Another process replaces the file: read from disk, and the store's next load reads it too.
    s.status_text = "别处写入的状态";
    write_text_to(dir.path() / "other.json", state::app_state_file_text(s));
    fs::rename(dir.path() / "other.json", state_path());
    auto const replaced = store.read_state_unlocked();
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(1u, store.unlocked_disk_decodes());
    EXPECT_EQ("别处写入的状态", replaced->status_text);
    auto const reloaded = store.load_state();
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ("别处写入的状态", reloaded->status_text);
}

// A save whose bytes are already in state.json writes nothing (the file keeps its inode); any change,
// or a file whose text this version would write differently, is written.
// A run killed after linking its last-good copy to state.json, but before its new state.json, leaves
// the two names on one file; the next save's link then changes nothing and must not leave its own name.
TEST_F(StateStoreTest, ALastGoodCopyThatIsAlreadyTheStateFileLeavesNoTemporaryName)
{
    auto store = make_store();
    auto loaded = store.load_state();
    ASSERT_TRUE(loaded.has_value());
    loaded->status_text = "第一次";
    ASSERT_TRUE(store.save_state(*loaded).has_value());
    fs::remove(last_good_path());
    fs::create_hard_link(state_path(), last_good_path());

    auto next = make_store();
    auto again = next.load_state();
    ASSERT_TRUE(again.has_value());
    again->status_text = "第二次";
    ASSERT_TRUE(next.save_state(*again).has_value());
    EXPECT_NE(std::string::npos, read_text_of(last_good_path()).find("第一次"));
    EXPECT_NE(std::string::npos, read_text_of(state_path()).find("第二次"));
    for (auto const& entry : fs::directory_iterator(dir.path()))
    {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
}

TEST_F(StateStoreTest, SaveWritesStateJsonOnlyWhenItsBytesChange)
{
    auto const inode = [this] { return fs_utils_identity(state_path()); };
    struct Case
    {
        char const* name;
        std::function<std::string()> file_text; // what an earlier run left
        std::function<void(state::AppState&)> change;
        bool written;
    };
    // The text loads and saves of this version settle on (the first load makes the default folders
    // that later loads name).
    std::string normal;
    write_text_to(state_path(), state::app_state_file_text(valid_state("旧")));
    for (int round = 0; round < 2; ++round)
    {
        auto first = make_store();
        auto loaded = first.load_state();
        ASSERT_TRUE(loaded.has_value());
        ASSERT_TRUE(first.save_state(*loaded).has_value());
        normal = read_text_of(state_path());
    }
    auto const as_written = [&normal] { return normal; };
    auto const reformatted = [&normal] { return normal + "\n"; };
    auto const nothing = [](state::AppState&) {};
    for (Case const& row : {Case{"unchanged, as this version writes it", as_written, nothing, false},
                            Case{"unchanged, but written differently", reformatted, nothing, true},
                            Case{"a changed status", as_written, [](state::AppState& s) { s.status_text = "新"; }, true}})
    {
        SCOPED_TRACE(row.name);
        fs::remove(last_good_path());
        saved_status.clear();
        write_text_to(dir.path() / "earlier.json", row.file_text());
        fs::rename(dir.path() / "earlier.json", state_path());
        auto store = make_store();
        auto loaded = store.load_state();
        ASSERT_TRUE(loaded.has_value());
        auto const before = inode();
        row.change(*loaded);
        ASSERT_TRUE(store.save_state(*loaded).has_value());
        EXPECT_EQ(row.written, inode() != before);
        EXPECT_EQ(row.written ? 1u : 0u, store.state_writes());
        EXPECT_EQ(state::app_state_file_text(*loaded), read_text_of(state_path()));

        // Saving the saved state again, and again, is a compare.
        for (int round = 0; round < 2; ++round)
        {
            auto again = store.load_state();
            ASSERT_TRUE(again.has_value());
            auto const saved = inode();
            ASSERT_TRUE(store.save_state(*again).has_value());
            EXPECT_EQ(saved, inode());
        }
        EXPECT_EQ(row.written ? 1u : 0u, store.state_writes());
        EXPECT_EQ(3u, saved_status.size()); // every save is still reported
    }
}

// A token an older version kept in the settings moves into the credential store at the first load and
// state.json is written again without it; a store that cannot take it leaves the settings as they are.
TEST_F(StateStoreTest, SettingsCredentialsMoveToTheCredentialStoreAtLoad)
{
    for (bool const store_works : {true, false})
    {
        SCOPED_TRACE(store_works ? "store works" : "store closed");
        fs::path const file = dir.path() / (store_works ? "ok" : "closed") / "credentials.json";
        fs::create_directories(file.parent_path());
        if (!store_works)
        {
            write_text_to(file, "[]");
        }
        credential_store::Locations locations;
        locations.credential_file = file;
        credential_store::CredentialStore credentials(std::move(locations));
        auto s = valid_state("旧版设置");
        s.settings.extra_fields["customVolcAccessToken"] = "legacy-token-42";
        s.settings.extra_fields["unrelatedKey"] = 7;
        write_text_to(state_path(), state::app_state_file_text(s));

        state_store::Services services;
        services.resolve_user_data_root = [this]() -> Result<fs::path> { return dir.path(); };
        services.clock = &clock;
        services.move_settings_credentials = [&credentials](state::AppSettings& settings)
        { return credential_store::move_settings_credentials(credentials, settings.extra_fields); };
        state_store::StateStore store(std::move(services));
        auto const loaded = store.load_state();
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;

        std::string const on_disk = read_text_of(state_path());
        EXPECT_NE(on_disk.find("unrelatedKey"), std::string::npos);
        EXPECT_EQ(loaded->settings.extra_fields.contains("customVolcAccessToken"), !store_works);
        EXPECT_EQ(on_disk.find("legacy-token-42") != std::string::npos, !store_works);
        EXPECT_EQ(credentials.credential_value(credential_store::CloudCredentialKey::VolcToken),
                  store_works ? "legacy-token-42" : "");
    }
}

TEST_F(StateStoreTest, LegacyKeyInsideAStringTakesTheTreeRoute)
{
    auto s = valid_state("enableOcr");
    auto text = state::app_state_file_text(s);
    // The tree route keeps the last of a repeated key; the text route would refuse it.
    text.insert(1, "\n  \"statusText\": \"first\",");
    auto const decoded = state_store::decode_app_state_text_with_alias_migration(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ("enableOcr", decoded->status_text);
}

TEST_F(StateStoreTest, ALegacyKeyAnywhereInALargeTextTakesTheTreeRoute)
{
    // A large text is searched in pieces of 1 MiB, four to a thread: the first cut between two
    // threads' searches lies at 4 MiB. The key is placed across that cut and beside it, in a text
    // whose repeated key only the tree route takes.
    constexpr std::size_t Cut = std::size_t{4} << 20;
    std::string const head = R"({"statusText":"first","updateReleaseNotes":")";
    std::string const middle = R"(","statusText":)";
    std::string const key = R"("enableOcr")";
    struct Row
    {
        char const* what;
        std::ptrdiff_t key_at; // from the cut
        bool with_key = true;
    };
    Row const rows[] = {
        {"ends right before the cut", -static_cast<std::ptrdiff_t>(key.size())},
        {"its last byte past the cut", -static_cast<std::ptrdiff_t>(key.size()) + 1},
        {"its first byte before the cut", -1},
        {"starts at the cut", 0},
        {"starts past the cut", 1},
        {"no legacy key: the text route refuses the repeat", 0, false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.what);
        std::size_t const pad = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(Cut) + row.key_at) - head.size() - middle.size();
        std::string text = head + std::string(pad, 'x') + middle + (row.with_key ? key : R"("enableOCR")") +
                           R"(,"updateError":")" + std::string(Cut + (std::size_t{1} << 20), 'y') + R"("})";
        ASSERT_EQ(static_cast<std::ptrdiff_t>(Cut) + row.key_at, static_cast<std::ptrdiff_t>(text.find(row.with_key ? key : R"("enableOCR")")));
        auto const decoded = state_store::decode_app_state_text_with_alias_migration(text);
        ASSERT_EQ(row.with_key, decoded.has_value());
        if (row.with_key)
        {
            EXPECT_EQ("enableOcr", decoded->status_text);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Client auto-backups

class AutoBackupTest : public StateStoreTest
{
protected:
    state::AppState library_state(std::uint32_t every, std::uint32_t pending, std::size_t tasks)
    {
        auto s = valid_state("x");
        fs::create_directories(dir.path() / "lib");
        write_text_to(dir.path() / "lib/20240101-10条-库.mvlb", "{}");
        s.active_library = state::ActiveLibrary{"库", (dir.path() / "lib").string(),
                                                (dir.path() / "lib/20240101-10条-库.mvlb").string(), "已打开", false};
        s.settings.client_auto_backup_every_new_tasks = every;
        s.settings.client_auto_backup_folder_path = (dir.path() / "backups").string();
        s.client_auto_backup_pending_new_tasks = pending;
        for (std::size_t i = 0; i < tasks; ++i)
        {
            s.download_task_history.push_back(state::new_download_task(clock));
        }
        return s;
    }
    void add_tasks(state::AppState& s, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
        {
            s.download_task_history.push_back(state::new_download_task(clock));
        }
    }
};

TEST_F(AutoBackupTest, CountingThresholds)
{
    struct Row
    {
        std::string name;
        std::uint32_t every;
        std::uint32_t pending;
        std::size_t added;
        bool due;
        std::uint32_t counter;
    };
    std::vector<Row> const rows = {
        {"8 + 5 of 10", 10, 8, 5, true, 3},
        {"25 of 10 is one snapshot", 10, 0, 25, true, 5},
        {"below the threshold", 10, 2, 3, false, 5},
        {"0 counts as 1", 0, 0, 1, true, 0},
        {"200 counts as 50", 200, 0, 49, false, 49},
        {"nothing new", 10, 4, 0, false, 4},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const previous = library_state(row.every, row.pending, 2);
        auto copy = previous;
        copy.client_auto_backup_pending_new_tasks = 999; // the caller's value never counts
        add_tasks(copy, row.added);
        EXPECT_EQ(row.due, state_store::count_new_tasks_for_backup(copy, previous));
        EXPECT_EQ(row.counter, copy.client_auto_backup_pending_new_tasks);
    }
}

TEST_F(AutoBackupTest, MovedDeletedActivityReadOnlyAndOtherLibrariesAreNotNew)
{
    auto const previous = library_state(1, 0, 2);

    auto moved = previous;
    moved.deleted_task_history.push_back(moved.download_task_history.back());
    moved.download_task_history.pop_back();
    auto from_trash = moved;
    EXPECT_FALSE(state_store::count_new_tasks_for_backup(moved, previous));
    from_trash.download_task_history.push_back(previous.download_task_history.back());
    EXPECT_FALSE(state_store::count_new_tasks_for_backup(from_trash, moved));

    auto activity = previous;
    add_tasks(activity, 1);
    activity.download_task_history.back().custom_field_values["__taskActivity"] = "1";
    EXPECT_FALSE(state_store::count_new_tasks_for_backup(activity, previous));

    auto read_only = previous;
    read_only.active_library->read_only = true;
    add_tasks(read_only, 3);
    EXPECT_FALSE(state_store::count_new_tasks_for_backup(read_only, previous));

    auto standalone = previous;
    standalone.open_mode = "standaloneReadOnlyDatabase";
    add_tasks(standalone, 3);
    EXPECT_FALSE(state_store::count_new_tasks_for_backup(standalone, previous));

    auto other = previous;
    other.active_library->database_path = (dir.path() / "lib/other.mvlb").string();
    other.client_auto_backup_pending_new_tasks = 0;
    add_tasks(other, 3);
    auto prev_with_counter = previous;
    prev_with_counter.client_auto_backup_pending_new_tasks = 7;
    EXPECT_FALSE(state_store::count_new_tasks_for_backup(other, prev_with_counter));
    EXPECT_EQ(7u, other.client_auto_backup_pending_new_tasks);

    auto grown = previous;
    grown.active_library->database_path = (dir.path() / "lib/20240101-11条-库.mvlb").string();
    EXPECT_EQ(state_store::client_auto_backup_library_key(previous), state_store::client_auto_backup_library_key(grown));
}

TEST_F(AutoBackupTest, SaveWritesSnapshotAndRotatesAtSave)
{
    auto const backups = dir.path() / "backups";
    fs::create_directories(backups);
    for (int i = 0; i < 4; ++i)
    {
        auto const old = backups / ("MovunaClient-auto-100" + std::to_string(i) + ".json");
        write_text_to(old, "{}");
        fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    }
    write_text_to(backups / "MovunaClient-auto-upper.JSON", "{}");
    fs::last_write_time(backups / "MovunaClient-auto-upper.JSON", fs::file_time_type::clock::now() - std::chrono::hours(20));
    write_text_to(backups / "notes.json", "{}");

    auto store = make_store();
    auto s = library_state(1, 0, 1);
    s.settings.client_auto_backup_max_files = 3;
    ASSERT_TRUE(store.save_state(s).has_value());
    add_tasks(s, 1);
    ASSERT_TRUE(store.save_state(s).has_value());

    auto const left = names_in(backups, "");
    ASSERT_EQ(5u, left.size()) << ::testing::PrintToString(left);
    EXPECT_EQ("MovunaClient-auto-1002.json", left[0]);
    EXPECT_EQ("MovunaClient-auto-1003.json", left[1]);
    EXPECT_TRUE(left[2].starts_with("MovunaClient-auto-1700000000-"));
    EXPECT_EQ(std::string("MovunaClient-auto-1700000000-").size() + 32 + 5, left[2].size());
    EXPECT_EQ("MovunaClient-auto-upper.JSON", left[3]); // ignored at save
    EXPECT_EQ("notes.json", left[4]);
    EXPECT_EQ(read_text_of(state_path()), read_text_of(backups / left[2]));
}

TEST_F(AutoBackupTest, FailedSnapshotStillSavesWithTheLogEntry)
{
    auto store = make_store();
    auto s = library_state(1, 0, 1);
    write_text_to(dir.path() / "blocker", "x");
    s.settings.client_auto_backup_folder_path = (dir.path() / "blocker").string();
    ASSERT_TRUE(store.save_state(s).has_value());
    add_tasks(s, 1);
    ASSERT_TRUE(store.save_state(s).has_value());
    auto const written = state::app_state_from_text(read_text_of(state_path()));
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(s.runtime_logs.size() + 1, written->runtime_logs.size());
    EXPECT_EQ("客户端自动备份失败", written->runtime_logs.front().title);
    EXPECT_EQ("新增任务已保存，但本次客户端自动备份未完成。", written->runtime_logs.front().message);
    EXPECT_TRUE(written->runtime_logs.front().detail->starts_with("创建客户端自动备份目录失败："));
    EXPECT_TRUE(s.runtime_logs.empty());
}

TEST_F(AutoBackupTest, ExplicitSnapshotsInOneSecondGetDistinctNamesAndRotateIgnoringCase)
{
    auto store = make_store();
    auto s = library_state(10, 0, 0);
    s.settings.client_auto_backup_max_files = 2;
    s.settings.active_repository_bookmark_data = "bookmark";
    auto const backups = dir.path() / "backups";
    fs::create_directories(backups);
    write_text_to(backups / "MovunaClient-auto-old.JSON", "{}");
    fs::last_write_time(backups / "MovunaClient-auto-old.JSON", fs::file_time_type::clock::now() - std::chrono::hours(1));

    auto first = store.perform_client_auto_backup(s);
    auto second = store.perform_client_auto_backup(s);
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE(first->has_value() && second->has_value());
    EXPECT_NE(**first, **second);
    auto const left = names_in(backups, "");
    EXPECT_EQ(2u, left.size()) << ::testing::PrintToString(left);
    auto const snapshot = state::app_state_from_text(read_text_of(**second));
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_FALSE(snapshot->settings.active_repository_bookmark_data.has_value());

    s.settings.client_auto_backup_folder_path = "  ";
    auto none = store.perform_client_auto_backup(s);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST_F(AutoBackupTest, RotationNeverDeletesTheSnapshotJustWritten)
{
    // A backup folder on a NAS takes the server's clock: an older snapshot there can look newer than
    // the one just written. Keeping one snapshot must keep the new one.
    auto store = make_store();
    struct Row
    {
        std::string name;
        std::function<Result<fs::path>(state::AppState const&)> snapshot;
    };
    std::vector<Row> const rows = {
        {"at save",
         [&](state::AppState const& s) {
             return state_store::write_client_auto_backup_snapshot(
                 fs::path(s.settings.client_auto_backup_folder_path), s, 1, clock);
         }},
        {"explicit",
         [&](state::AppState const& s) -> Result<fs::path> {
             auto made = store.perform_client_auto_backup(s);
             if (!made)
             {
                 return std::move(made).error();
             }
             return made->value_or(fs::path{});
         }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto s = library_state(10, 0, 0);
        auto const backups = dir.path() / ("backups-" + std::to_string(&row - rows.data()));
        s.settings.client_auto_backup_folder_path = backups.string();
        s.settings.client_auto_backup_max_files = 1;
        fs::create_directories(backups);
        auto const ahead = backups / "MovunaClient-auto-ahead.json";
        write_text_to(ahead, "{}");
        fs::last_write_time(ahead, fs::file_time_type::clock::now() + std::chrono::hours(24));

        auto const made = row.snapshot(s);
        ASSERT_TRUE(made.has_value()) << made.error().message;
        EXPECT_TRUE(fs::is_regular_file(*made)) << made->string();
        EXPECT_EQ((std::vector<std::string>{made->filename().string()}), names_in(backups, ""));
    }
}

TEST_F(AutoBackupTest, NewVideoTriggerCountsInTheBackend)
{
    movuna_backend::MovunaBackend const backend;
    auto store = make_store();
    auto s = library_state(5, 0, 0);
    store.handle_client_auto_backup_trigger_for_new_videos(backend, s, 3);
    EXPECT_EQ(3u, backend.pending_new_video_backup_count->load());
    EXPECT_FALSE(fs::exists(dir.path() / "backups"));
    store.handle_client_auto_backup_trigger_for_new_videos(backend, s, 4);
    EXPECT_EQ(2u, backend.pending_new_video_backup_count->load());
    EXPECT_EQ(1u, names_in(dir.path() / "backups", "MovunaClient-auto-").size());
}

} // namespace
