/*
 * Exercises the cache that stands between state.json and the windows, along with the change
 * events, the file stamp and the task counts. A request brings a cursor of tokens from its last
 * answer; the cache checks the file, rebuilds its entry if the file changed, and sends the
 * sections whose tokens differ. Entries and change events draw their revisions from one rising
 * sequence, which lets a window tell whether an event is newer than what it holds. The fixture
 * pairs a real store in a temporary folder with a read counter, so tests can see when a rebuild
 * took place.
 */
#include "runtime/system_monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.hpp"
#include "platform/headless/headless_platform.hpp"
#include "state/record_digest.hpp"
#include "state/task_record.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
using system_monitor::RuntimeStateCursor;

// A state store in a folder of its own and the cache's view of it, counting the reads of state.json.
class RuntimeStateCacheTest : public ::testing::Test
{
  protected:
    // Both functions capture the fixture and go through `store`, so they use whatever the store
    // gives at the time of the call. Only load_state is counted: asking for the path happens
    // without a rebuild too.
    RuntimeStateCacheTest()
    {
        store = test_support::make_state_store(dir.path(), clock);
        source.state_path = [this] { return store->app_state_path(); };
        source.load_state = [this]
        {
            ++reads;
            return store->read_state_unlocked();
        };
    }

    static state::VideoItem video(int n)
    {
        state::VideoItem v;
        v.id = uuid::new_v4();
        v.sequence_number = static_cast<std::uint32_t>(n);
        v.file_name = "video-" + std::to_string(n) + ".mp4";
        return v;
    }

    // The log as the state keeps it: newest first.
    static std::vector<state::RuntimeLogEntry> logs(std::size_t n, state::Clock const& clock)
    {
        std::vector<state::RuntimeLogEntry> out;
        for (std::size_t i = 0; i < n; ++i)
        {
            auto entry = state::new_runtime_log_entry(clock);
            // Index 0 gets the highest number, so the titles fall as the index rises, in line with
            // the newest-first order.
            entry.title = "第 " + std::to_string(n - i) + " 条";
            out.push_back(std::move(entry));
        }
        return out;
    }

    // ASSERT leaves only this helper, not the calling test, which goes on after a failed save.
    void save(state::AppState const& s) { ASSERT_TRUE(store->save_state(s).has_value()); }

    // The default cursor has no tokens and so asks for everything. On an error the test is marked
    // failed and gets an empty delta, which keeps the caller from reading a missing value.
    system_monitor::RuntimeStateDelta delta(RuntimeStateCursor const& cursor = {})
    {
        auto answer = system_monitor::cached_runtime_state_delta(source, cursor);
        EXPECT_TRUE(answer.has_value()) << answer.error().message;
        return answer ? std::move(*answer) : system_monitor::RuntimeStateDelta{};
    }

    static bool all_sections_null(system_monitor::RuntimeStateDelta const& d)
    {
        return !d.tasks && !d.logs && !d.library && !d.videos && !d.assets && !d.settings;
    }

    // Declared before the store, so the folder is destroyed after the store that works in it.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    system_monitor::StateSource source;
    // One read stands for one rebuild of the cached entry; a request answered from the entry
    // leaves it unchanged.
    int reads = 0;
};

TEST_F(RuntimeStateCacheTest, FreshCursorGetsEverySectionWithTokensOfTheirCompactText)
{
    auto s = state::AppState::defaults(clock);
    // 300 videos and 250 log entries exceed what a first answer carries, 256 and 200, so the
    // checks can tell the number sent from the total.
    for (int i = 0; i < 300; ++i)
    {
        s.videos.push_back(video(i));
    }
    s.runtime_logs = logs(250, clock);
    auto task = state::new_download_task(clock);
    // The quote and the line break must be escaped in JSON, so a token made from unescaped text
    // would differ from the digest compared below.
    task.message = "引号\"与换行\n";
    s.download_task_history.push_back(task);
    s.deleted_task_history.push_back(state::new_download_task(clock));
    s.status_text = "就绪";
    save(s);

    auto const d = delta();
    ASSERT_TRUE(d.tasks && d.logs && d.library && d.videos && d.assets && d.settings);
    EXPECT_EQ(1u, d.tasks->download_task_history.size());
    EXPECT_EQ("就绪", d.tasks->status_text);
    EXPECT_TRUE(d.logs->reset);
    EXPECT_EQ(250u, d.logs->total);
    ASSERT_EQ(200u, d.logs->entries.size());
    EXPECT_EQ(s.runtime_logs[0].id, d.logs->entries[0].id);
    EXPECT_EQ(0u, d.videos->offset);
    EXPECT_EQ(300u, d.videos->total);
    ASSERT_EQ(256u, d.videos->items.size());
    EXPECT_EQ(s.videos[255].id, d.videos->items[255].id);
    // The video section repeats the token and revision of the cursor; the token is what a window
    // passes when it asks for further pages.
    EXPECT_EQ(d.cursor.videos_token, d.videos->token);
    EXPECT_EQ(d.cursor.revision, d.videos->revision);
    EXPECT_EQ(300u, d.library->video_count);
    EXPECT_EQ(R"({"libraryCoverAssetsByTaskId":{}})", json::to_text(*d.assets));

    // Each token is the digest of the section's whole compact text, streamed or not.
    EXPECT_EQ(state::compact_json_sha256(*d.tasks), d.cursor.tasks_token);
    EXPECT_EQ(state::compact_json_sha256(*d.library), d.cursor.library_token);
    EXPECT_EQ(state::compact_json_sha256(*d.settings), d.cursor.settings_token);
    EXPECT_EQ(state::compact_json_sha256(*d.assets), d.cursor.assets_token);
    // Hashed from the stored list and not from d.videos, because the token covers all 300 videos
    // while the delta holds 256 of them.
    EXPECT_EQ(state::compact_json_sha256(store->read_state_unlocked()->videos), d.cursor.videos_token);
    // The log token is no digest but the id of the newest entry and the number of entries, from
    // which the cache can work out what is new.
    EXPECT_EQ(uuid::to_string(s.runtime_logs[0].id) + ":250", d.cursor.logs_token);
    EXPECT_EQ(64u, d.cursor.tasks_token.size());

    // The wire form: the keys in their order, a null for each unchanged section.
    auto const again = json::to_text(delta(d.cursor));
    EXPECT_EQ(0u, again.find("{\"cursor\":{\"revision\":"));
    EXPECT_NE(std::string::npos,
              again.find(",\"tasks\":null,\"logs\":null,\"library\":null,\"videos\":null,\"assets\":null,"
                         "\"settings\":null}"));
}

TEST_F(RuntimeStateCacheTest, LibrarySectionIsTheStatesOwnKeysInTheirOrderWithTheVideoCount)
{
    auto s = state::AppState::defaults(clock);
    // The fields from here on get distinct values that differ from the defaults where possible, so
    // a field left out or swapped shows up in the comparison with the whole state.
    s.active_library = state::ActiveLibrary{"库", "/r", "/r/库.mvlb", "已打开", true};
    s.open_mode = std::string(state::OpenModeStandaloneReadOnly);
    s.standalone_database_path = "/s/独立.mvlb";
    s.standalone_database_name = "独立";
    s.standalone_database_summary_text = "摘要";
    s.standalone_database_linked_video_count = 5;
    s.standalone_database_missing_video_count = 6;
    s.recent_repositories.push_back(state::RecentRepository::defaults(clock));
    s.latest_version = "9.9";
    s.update_notes_path = "/n.md";
    s.update_phase = "downloading";
    s.update_progress = 0.25;
    s.update_release_notes = "说明";
    s.update_error = "错误";
    s.update_downloaded_bytes = 7;
    s.update_total_bytes = 8;
    s.update_can_install = true;
    s.update_target_build_number = 99000;
    s.update_previous_version = "7.0";
    s.update_skipped_version = "8.0";
    s.library_extra_fields = {{"extra", 1u}};
    s.library_package_extra_fields = {{"package", "包"}};
    s.videos.push_back(video(1));
    s.videos.push_back(video(2));
    save(s);

    auto const d = delta();
    ASSERT_TRUE(d.library);
    auto const text = json::to_text(*d.library);
    // Reads the key order with a separate JSON reader, as the order is part of what is tested. The
    // hook also runs for inner objects, but the outermost object is finished last, and its list of
    // keys is the one printed.
    auto const keys = test_support::run_program(
        {"python3", "-c",
         "import json,sys; print(' '.join(json.loads(sys.stdin.read(), object_pairs_hook=lambda p: [k for k,_ in p])))"},
        text);
    EXPECT_EQ("activeLibrary openMode standaloneDatabasePath standaloneDatabaseName standaloneDatabaseSummaryText "
              "standaloneDatabaseLinkedVideoCount standaloneDatabaseMissingVideoCount recentRepositories videoCount "
              "appVersion appBuildNumber buildDate updateStatus latestVersion updateNotesPath updatePhase "
              "updateProgress updateReleaseNotes updateError updateDownloadedBytes updateTotalBytes updateCanInstall "
              "updateTargetBuildNumber updatePreviousVersion updateSkippedVersion librarySchemaVersion "
              "libraryCompatibilityVersion libraryFormatVersion libraryAppVersion libraryExportedAt "
              "libraryExtraFields libraryPackageExtraFields\n",
              keys.out);

    // Every key but the count holds what the state file holds under it.
    auto const section = json::parse(text);
    // The section is compared with the state's own text, key by key, so a key spelled or encoded
    // differently in the two forms fails here.
    auto const whole = json::parse(state::app_state_ipc_text(*store->read_state_unlocked()));
    ASSERT_TRUE(section && whole);
    EXPECT_EQ(json::Value(2u), (*section)["videoCount"]);
    for (auto const& [key, value] : section->items())
    {
        if (key != "videoCount")
        {
            SCOPED_TRACE(key);
            EXPECT_EQ((*whole)[key], value);
        }
    }
}

TEST_F(RuntimeStateCacheTest, EmptyLogAndVideoListHaveTheirFixedTokens)
{
    save(state::AppState::defaults(clock));
    auto const d = delta();
    EXPECT_EQ("empty:0", d.cursor.logs_token);
    // Built from the literal text "[]", so the expected token doesn't depend on how the cache
    // writes an empty list.
    state::Sha256 empty_list;
    empty_list.update("[]");
    EXPECT_EQ(empty_list.hex_digest(), d.cursor.videos_token);
}

TEST_F(RuntimeStateCacheTest, RebuildsOnlyWhenTheStateFileChanges)
{
    auto s = state::AppState::defaults(clock);
    s.videos.push_back(video(1));
    save(s);
    // Puts the normalised form into the file before the first delta. Otherwise the load and save
    // further down could change the content, and the tokens would no longer be equal.
    save(*store->load_state()); // as every writer saves: a loaded, normalised state

    auto const first = delta();
    auto const second = delta(first.cursor);
    EXPECT_EQ(1, reads);
    EXPECT_EQ(first.cursor, second.cursor);
    EXPECT_TRUE(all_sections_null(second));

    // A save with the same content: a new entry and revision, the same tokens, nothing to send.
    save(*store->load_state());
    auto const same = delta(second.cursor);
    EXPECT_EQ(2, reads);
    // The revision rises with each rebuild, even for equal content, while the tokens depend on the
    // content alone. The tokens decide what is sent, so this answer has a new revision and no
    // sections.
    EXPECT_GT(same.cursor.revision, second.cursor.revision);
    EXPECT_EQ(second.cursor.videos_token, same.cursor.videos_token);
    EXPECT_EQ(second.cursor.settings_token, same.cursor.settings_token);
    EXPECT_TRUE(all_sections_null(same));

    // Another writer (a second store over the same folder) changes only the status text.
    auto other = test_support::make_state_store(dir.path(), clock);
    auto changed = *other->load_state();
    changed.status_text = "另一个写入者";
    ASSERT_TRUE(other->save_state(changed).has_value());
    auto const after = delta(same.cursor);
    EXPECT_EQ(3, reads);
    ASSERT_TRUE(after.tasks);
    EXPECT_EQ("另一个写入者", after.tasks->status_text);
    // The status text travels in the tasks section, so changing it must leave the other five
    // tokens alone.
    EXPECT_FALSE(after.videos || after.logs || after.library || after.assets || after.settings);
}

TEST_F(RuntimeStateCacheTest, ForgettingKeepsTheCurrentEntryAndDropsOnlyAStaleOne)
{
    auto s = state::AppState::defaults(clock);
    s.videos.push_back(video(1));
    save(s);
    auto const path = *store->app_state_path();

    auto const first = delta();
    EXPECT_EQ(1, reads);
    // Built from the file as it is: kept, so the next request reads nothing.
    system_monitor::forget_stale_runtime_state(path);
    auto const kept = delta(first.cursor);
    EXPECT_EQ(1, reads);
    EXPECT_TRUE(all_sections_null(kept));

    // A save replaced the records: the stale entry goes, and the next request reads the file once and
    // answers the new list.
    s.videos.push_back(video(2));
    save(s);
    // Dropping the entry reads nothing by itself; the count rises from 1 to 2 only with the delta
    // that follows.
    system_monitor::forget_stale_runtime_state(path);
    system_monitor::forget_stale_runtime_state(path); // nothing left to drop
    auto const after = delta(kept.cursor);
    EXPECT_EQ(2, reads);
    ASSERT_TRUE(after.videos);
    EXPECT_EQ(2U, after.videos->total);
    auto const again = delta(after.cursor);
    EXPECT_EQ(2, reads);
    EXPECT_TRUE(all_sections_null(again));
}

TEST_F(RuntimeStateCacheTest, AMissingStateFileIsReadOnceUntilItAppears)
{
    // With no file the store still answers, with an empty log among its values. The absence is
    // remembered like a file's stamp, so the second request doesn't load again.
    auto const first = delta();
    EXPECT_TRUE(first.settings.has_value());
    EXPECT_EQ("empty:0", first.cursor.logs_token);
    (void)delta(first.cursor);
    EXPECT_EQ(1, reads);

    auto s = state::AppState::defaults(clock);
    s.videos.push_back(video(7));
    save(s);
    // The appearance of the file counts as a change and forces the second read.
    auto const created = delta(first.cursor);
    EXPECT_EQ(2, reads);
    ASSERT_TRUE(created.videos);
    EXPECT_EQ(1u, created.videos->total);
}

TEST_F(RuntimeStateCacheTest, ALoadFailureIsTheAnswerUntilAReadSucceeds)
{
    save(state::AppState::defaults(clock));
    auto const good = delta();
    auto s = state::AppState::defaults(clock);
    s.status_text = "变了";
    // Makes the entry built by the delta above stale. Without this save the cache could answer
    // from that entry and would never call the failing loader.
    save(s);

    // Only the loader is replaced; the path still leads to the fixture's file, so the cache sees
    // the changed file and tries to rebuild.
    auto failing = source;
    failing.load_state = []() -> Result<state::AppState> { return make_error(ErrorKind::Io, "读取失败"); };
    auto const refused = system_monitor::cached_runtime_state_delta(failing, good.cursor);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ("读取失败", refused.error().message);

    // Here the path itself can't be found, and that error's own message must reach the caller.
    auto const path_failing = system_monitor::StateSource{
        []() -> Result<fs::path> { return make_error(ErrorKind::NotFound, "无法确定用户数据目录"); },
        source.load_state};
    EXPECT_EQ("无法确定用户数据目录",
              system_monitor::cached_runtime_state_delta(path_failing, {}).error().message);

    // Every request that needs the rebuild fails alike until a read succeeds.
    auto page = system_monitor::cached_runtime_video_page(failing, good.cursor.videos_token, 0, 10);
    EXPECT_FALSE(page.has_value());
    // Uses the working source with the old cursor: the failures in between left no entry that
    // would hide the new status text.
    auto const recovered = delta(good.cursor);
    ASSERT_TRUE(recovered.tasks);
    EXPECT_EQ("变了", recovered.tasks->status_text);
}

// A request arriving while another rebuilds the entry (the start-up warm-up, or windows asking after
// one save) waits for that rebuild instead of reading and hashing the file a second time.
TEST_F(RuntimeStateCacheTest, ARequestDuringARebuildUsesThatRebuildsEntry)
{
    auto s = state::AppState::defaults(clock);
    s.videos.push_back(video(1));
    save(s);

    std::atomic<int> path_calls{0};
    std::atomic<int> loads{0};
    // The two promises fix the order: b starts once a is inside its load, and a's load ends once b
    // has asked for the path. This makes the overlap certain without any sleeping.
    std::promise<void> first_reading;
    std::promise<void> second_asking;
    auto second_asked = second_asking.get_future().share();
    auto slow = source;
    slow.state_path = [&]
    {
        // The first call comes from a and the second from b. Testing for exactly 2 matters, as
        // setting a promise twice throws.
        if (++path_calls == 2)
        {
            second_asking.set_value();
        }
        return store->app_state_path();
    };
    slow.load_state = [&]
    {
        // Only the first load waits. A second one, were b to rebuild as well, would run through
        // and show up as 2 in the count below.
        if (++loads == 1)
        {
            first_reading.set_value();
            second_asked.wait(); // the second request is under way before this read ends
        }
        return store->read_state_unlocked();
    };
    // Both start as errors, so a thread that stored no answer fails the checks below. Each thread
    // writes its own variable, and they are read only after the joins.
    Result<system_monitor::RuntimeStateDelta> first = make_error(ErrorKind::Io, "未完成");
    Result<system_monitor::RuntimeStateDelta> second = make_error(ErrorKind::Io, "未完成");
    std::thread a([&] { first = system_monitor::cached_runtime_state_delta(slow, {}); });
    // Waits until a is reading, which makes a the one that rebuilds.
    first_reading.get_future().wait();
    std::thread b([&] { second = system_monitor::cached_runtime_state_delta(slow, {}); });
    a.join();
    b.join();

    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(1, loads.load());
    // Equal cursors include equal revisions, so both answers come from one entry and not from two
    // entries with the same content.
    EXPECT_EQ(first->cursor, second->cursor);
    ASSERT_TRUE(second->videos);
    EXPECT_EQ(1u, second->videos->total);
}

// A writer saving while the cache reads the file: the entry holds what was read, and the next request
// reads again instead of treating that older content as the file's.
TEST_F(RuntimeStateCacheTest, ASaveDuringTheReadIsSeenByTheNextRequest)
{
    auto s = state::AppState::defaults(clock);
    s.status_text = "下载中";
    save(s);

    // The save announces itself as a real one does; a window holding the older content must find
    // that event newer than the content's revision, or it would not ask again.
    platform::headless::HeadlessPlatform platform;
    auto racing = source;
    racing.load_state = [&]
    {
        // Read before the save and returned after it, so the cache receives content that the file
        // no longer has by then.
        auto read = store->read_state_unlocked();
        auto later = *read;
        later.status_text = "下载失败";
        EXPECT_TRUE(store->save_state(later).has_value());
        system_monitor::notify_runtime_state_changed(platform);
        return read;
    };
    auto const during = system_monitor::cached_runtime_state_delta(racing, {});
    ASSERT_TRUE(during.has_value()) << during.error().message;
    ASSERT_TRUE(during->tasks);
    EXPECT_EQ("下载中", during->tasks->status_text);
    auto const events = platform.events();
    ASSERT_EQ(1u, events.size());
    // The event is sent during the load and must still be newer than the entry, so the entry's
    // revision has to be drawn before the load starts, not when it ends.
    EXPECT_GT(nlohmann::json::parse(events[0].payload_json).at("revision").get<std::uint64_t>(), during->cursor.revision);

    // The file differs from what it was before the read, so this request loads again. The one
    // after it finds the entry current and sends nothing.
    auto const next = delta(during->cursor);
    ASSERT_TRUE(next.tasks);
    EXPECT_EQ("下载失败", next.tasks->status_text);
    EXPECT_TRUE(all_sections_null(delta(next.cursor)));
}

TEST_F(RuntimeStateCacheTest, LogTokensDecideBetweenIncrementAndReset)
{
    auto s = state::AppState::defaults(clock);
    s.runtime_logs = logs(5, clock);
    save(s);
    auto const& l = s.runtime_logs;
    // Refers to the saved entries through l, so s must stay unchanged while the rows are built and
    // checked.
    auto const id = [&](std::size_t i) { return uuid::to_string(l[i].id); };

    struct Row
    {
        std::string token;
        bool reset;
        std::size_t sent; // the newest `sent` entries
    };
    // The id in the token is looked up in the log, and the entries before it are sent: id(2)
    // stands at index 2, so entries 0 and 1 go out. An id that isn't found, or no id, means a
    // reset with all five entries.
    std::vector<Row> const rows = {
        {id(0) + ":5", false, 0},                          // up to date (only the count would matter)
        {id(0) + ":9", false, 0},                          // the newest entry, an older count
        {id(2) + ":3", false, 2},                          // two newer entries since
        {id(2), false, 2},                                 // a bare id
        {uuid::to_string(uuid::new_v4()) + ":5", true, 5}, // an id pushed out or cleared
        {"empty:0", true, 5},
        {"", true, 5},
        {"empty", true, 5},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.token);
        RuntimeStateCursor cursor;
        cursor.logs_token = row.token;
        auto const d = delta(cursor);
        // Only this row matches the current token in full, so its section is null. The row with
        // ":9" names the same newest entry but differs as text, so it gets a section with no
        // entries and the right total.
        if (row.token == id(0) + ":5")
        {
            EXPECT_FALSE(d.logs.has_value());
            continue;
        }
        ASSERT_TRUE(d.logs);
        EXPECT_EQ(row.reset, d.logs->reset);
        EXPECT_EQ(5u, d.logs->total);
        ASSERT_EQ(row.sent, d.logs->entries.size());
        for (std::size_t i = 0; i < row.sent; ++i)
        {
            EXPECT_EQ(l[i].id, d.logs->entries[i].id);
        }
    }
}

TEST_F(RuntimeStateCacheTest, VideoPagesStayWithinTheList)
{
    auto s = state::AppState::defaults(clock);
    // 1200 videos are more than the longest page of 1000, so the row asking for 5000 is cut by the
    // page limit and not by the end of the list.
    for (int i = 0; i < 1200; ++i)
    {
        s.videos.push_back(video(i));
    }
    save(s);
    // A page is given only for the token of the current list, so it is fetched first.
    auto const token = delta().cursor.videos_token;

    struct Row
    {
        std::uint64_t offset, limit, expected_offset, expected_items;
    };
    // The limit is held between 1 and 1000 and the offset to at most the total, so 5000 becomes
    // 1200 with an empty page. In the last row, 1199 + UINT64_MAX would wrap round to 1198; the
    // page must instead hold the one video that is left.
    Row const rows[] = {
        {0, 0, 0, 1},
        {10, 5, 10, 5},
        {0, 5000, 0, 1000},
        {1198, 512, 1198, 2},
        {1200, 3, 1200, 0},
        {5000, 3, 1200, 0},
        {UINT64_MAX, UINT64_MAX, 1200, 0},
        {1199, UINT64_MAX, 1199, 1},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.offset) + " / " + std::to_string(row.limit));
        auto page = system_monitor::cached_runtime_video_page(source, token, row.offset, row.limit);
        ASSERT_TRUE(page.has_value()) << page.error().message;
        EXPECT_EQ(row.expected_offset, page->offset);
        EXPECT_EQ(1200u, page->total);
        EXPECT_EQ(token, page->token);
        ASSERT_EQ(row.expected_items, page->items.size());
        // Past the end the page is empty, and front() on an empty list is undefined.
        if (!page->items.empty())
        {
            EXPECT_EQ(s.videos[row.expected_offset].id, page->items.front().id);
        }
    }

    // Removing one video changes the list's digest, so the old token no longer fits. The request
    // is refused, since pages of two different lists would not join up.
    s.videos.pop_back();
    save(s);
    auto const stale = system_monitor::cached_runtime_video_page(source, token, 0, 10);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ("视频列表已更新，请重新加载", stale.error().message);
}

TEST_F(RuntimeStateCacheTest, EveryEventIsNewerThanTheDeltasBeforeItAndOlderThanThoseAfter)
{
    save(state::AppState::defaults(clock));
    platform::headless::HeadlessPlatform platform;
    auto const before = delta();
    // Nothing was saved between the two calls, yet each event must get a revision of its own,
    // higher than the one before.
    system_monitor::notify_runtime_state_changed(platform);
    system_monitor::notify_runtime_state_changed(platform);
    auto const events = platform.events();
    ASSERT_EQ(2u, events.size());
    std::vector<std::uint64_t> revisions;
    for (auto const& event : events)
    {
        EXPECT_EQ("movuna-runtime-state-changed", event.name);
        // No target label means the event isn't addressed to one window.
        EXPECT_FALSE(event.target_label.has_value());
        auto const payload = nlohmann::json::parse(event.payload_json);
        ASSERT_EQ(1u, payload.size());
        revisions.push_back(payload.at("revision").get<std::uint64_t>());
    }
    EXPECT_GT(revisions[0], before.cursor.revision);
    EXPECT_GT(revisions[1], revisions[0]);

    auto s = state::AppState::defaults(clock);
    s.status_text = "新的";
    // Needed for the last check: without a change to the file the cache would answer from its
    // entry, whose revision is older than both events.
    save(s);
    EXPECT_GT(delta().cursor.revision, revisions[1]);
}

TEST_F(RuntimeStateCacheTest, ActivityStateHoldsOnlyTasksLogsAndStatus)
{
    auto s = state::AppState::defaults(clock);
    // A video in the saved state that is missing from `expected`, so the comparison fails if the
    // activity state carries the library along.
    s.videos.push_back(video(1));
    s.download_task_history.push_back(state::new_download_task(clock));
    s.deleted_task_history.push_back(state::new_download_task(clock));
    s.runtime_logs = logs(3, clock);
    s.status_text = "状态";
    save(s);
    auto const cached = system_monitor::cached_runtime_activity_state(source);
    ASSERT_TRUE(cached.has_value()) << cached.error().message;
    // Starts from a plain state and copies just the four fields, so the comparison also shows that
    // the remaining fields keep their initial values.
    state::AppState expected;
    expected.download_task_history = s.download_task_history;
    expected.deleted_task_history = s.deleted_task_history;
    expected.runtime_logs = s.runtime_logs;
    expected.status_text = "状态";
    // A state's default settings hold the moment they were made: the two states here may be a second apart.
    expected.settings.first_launch_at = cached->settings.first_launch_at;
    EXPECT_EQ(expected, *cached);
}

// The result has two levels: an error when the file can't be examined, and otherwise a stamp that
// is empty when there is no file. A caller must check the outer level before the inner one.
TEST(RuntimeStateFileStamp, AbsentMissingFileAndErrorForOtherFailures)
{
    test_support::TempDir dir;
    auto const missing = system_monitor::runtime_state_file_stamp(dir.path() / "state.json");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    test_support::write_file(dir.path() / "state.json", "{}");
    auto const present = system_monitor::runtime_state_file_stamp(dir.path() / "state.json");
    ASSERT_TRUE(present.has_value() && present->has_value());
    // The two bytes are the "{}" written above.
    EXPECT_EQ(2u, (*present)->length);

    // A path through a file is not "missing": it is an error the window shows.
    auto const through_file = system_monitor::runtime_state_file_stamp(dir.path() / "state.json" / "x");
    ASSERT_FALSE(through_file.has_value());
    EXPECT_FALSE(through_file.error().message.empty());
}

TEST(RuntimeTaskOverview, CountsByStateAndKindWithTodayFromTheClock)
{
    test_support::FixedClock clock{1'700'000'000}; // 2023-11-15 06:13 at UTC+8
    auto const today = state::current_date_text(clock);
    // At this moment it is still 22:13 on the 14th in UTC, so a date taken in UTC would give
    // 20231114 and fail here.
    ASSERT_EQ("20231115", today);
    // An empty kind leaves the custom field out altogether instead of storing an empty text. The
    // default date is the fixed clock's today.
    auto task = [&](std::string raw, std::string kind = "", std::string date = "20231115")
    {
        auto t = state::new_download_task(clock);
        t.state_raw = std::move(raw);
        t.sequence_date = std::move(date);
        if (!kind.empty())
        {
            t.custom_field_values[std::string(state::task_key::Kind)] = std::move(kind);
        }
        return t;
    };
    state::AppState s;
    auto& h = s.download_task_history;
    h.push_back(task("running"));
    h.push_back(task("downloading", "ocr"));
    h.push_back(task("running", "transcription"));
    h.push_back(task("downloading", "metadata")); // not counted
    // Unlike the metadata task above, this one counts as downloading: with the plain running task
    // it makes the 2 expected below.
    h.push_back(task("downloading", "thumbnail"));
    h.push_back(task("queued"));
    h.push_back(task("paused"));
    h.push_back(task("pending"));
    h.push_back(task("failed"));
    h.push_back(task(" Cancelled ")); // exact comparison: not counted
    h.push_back(task("Failed"));      // nor this
    h.push_back(task("completed"));
    h.push_back(task("completed", "", "20231114"));
    auto deleted = task("failed");
    deleted.deleted_at = "1700000000"; // deleted tasks still count
    h.push_back(deleted);
    auto hidden = task("failed");
    // The hidden mark is recognised in capitals too, although states are compared exactly. This
    // task is left out, so the failed count is 2: the plain one and the deleted one.
    hidden.custom_field_values[std::string(state::task_key::CenterHidden)] = "TRUE";
    h.push_back(hidden);

    system_monitor::RuntimeTaskOverview expected;
    expected.downloading = 2;
    expected.transcribing = 1;
    expected.ocr = 1;
    expected.failed = 2;
    // Queued, paused and pending tasks are counted together.
    expected.pending = 3;
    expected.completed_today = 1;
    // The order is part of the comparison: the hint about failures comes first, then the one shown
    // because transcription and OCR are both above zero. Three waiting tasks are too few for a
    // third hint.
    expected.suggestions = {"有失败任务，可在任务中心查看错误并重试。",
                            "转写与 OCR 正在并行运行，留意 CPU 和磁盘占用。"};
    EXPECT_EQ(expected, system_monitor::runtime_task_overview(s, clock));

    // The next day the completed task no longer counts.
    clock.advance(24 * 3600);
    EXPECT_EQ(0u, system_monitor::runtime_task_overview(s, clock).completed_today);

    state::AppState busy;
    // 21 waiting tasks are just enough for the hint; removing one below leaves 20, which gives
    // none.
    for (int i = 0; i < 21; ++i)
    {
        busy.download_task_history.push_back(task("queued"));
    }
    auto const crowded = system_monitor::runtime_task_overview(busy, clock);
    EXPECT_EQ(std::vector<std::string>{"等待中的任务较多，建议分批处理或检查并发设置。"},
              crowded.suggestions);
    busy.download_task_history.pop_back();
    EXPECT_TRUE(system_monitor::runtime_task_overview(busy, clock).suggestions.empty());
    // Fixes the key names and their order in the JSON form, and shows that zero counts and an
    // empty list are written out instead of being dropped.
    EXPECT_EQ(
        R"({"downloading":0,"transcribing":0,"ocr":0,"failed":0,"pending":0,"completedToday":0,"suggestions":[]})",
        json::to_text(system_monitor::runtime_task_overview(state::AppState{}, clock)));
}

} // namespace
