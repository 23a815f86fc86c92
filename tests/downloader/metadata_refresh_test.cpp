/*
 * Drives metadata refresh from queue command to finished task, with state kept in a store under a
 * temp folder. The queue call writes tasks to the store and drains them through host.spawn, which
 * here parks worker bodies until run_spawned calls them on the test thread. A worker's outcome is
 * then read back from the store through saved, task and video. Network sources are swapped for
 * lambdas or for a local HTTP server, set before the bodies run. Some tests skip the store round
 * trip and call the state-level functions on a loaded copy.
 */
#include "downloader/metadata_refresh.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "downloader/metadata_page_sources.hpp"
#include "state/task_record.hpp"
#include "support/fixed_clock.hpp"
#include "support/http_server.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace mr = metadata_refresh;
using downloader::DownloadEnrichment;

// An open library with records, a state store over it, a folder for a stand-in yt-dlp, and a spawn
// that keeps each worker body until the test runs it.
class MetadataRefreshTest : public ::testing::Test
{
  protected:
    MetadataRefreshTest()
    {
        // Created empty, so looking up yt-dlp finds nothing until a test calls install_ytdlp.
        fs::create_directories(dir.path() / "tools");
        store = test_support::make_state_store(dir.path(), clock);
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        // The open library has to be in the store before a test starts, because the helpers and
        // the host work from saved state and not from this local copy.
        EXPECT_TRUE(store->save_state(state).has_value());
        // The host holds plain pointers to fixture members, so those members must stay in place
        // while a host call or a parked body can still use them.
        host.store = store.get();
        host.registries = &registries;
        host.clock = &clock;
        host.update.store = store.get();
        host.update.clock = &clock;
        host.tool_directories = {dir.path() / "tools"};
        // Returning true reports a started thread although nothing runs yet. A task is therefore
        // claimed as running while its body waits in spawned, which the drain test uses to count
        // starts.
        host.spawn = [this](std::function<void()> body)
        {
            spawned.push_back(std::move(body));
            return true;
        };
    }

    // A record of `platform` with `link` as its source link.
    state::VideoItem
    add_video(std::string const& title, std::string const& platform, std::optional<std::string> link)
    {
        state::VideoItem video;
        video.id = uuid::new_v4();
        video.title = title;
        // An empty title gives the bare name ".mp4", which the enqueue test expects to see as a
        // task link.
        video.file_name = title + ".mp4";
        video.platform = platform;
        video.source_link = std::move(link);
        video.sequence_date = "20231114";
        video.sequence_number = 3;
        // Appends, so right after this call the new record is videos.back(); several tests edit it
        // that way. The returned value is a separate copy and does not follow later edits.
        change([&](state::AppState& s) { s.videos.push_back(video); });
        return video;
    }

    // Loads, edits and saves the whole state in one go. An ASSERT in here, or in the edit, leaves
    // just that function, so the calling test goes on after a failure.
    void change(std::function<void(state::AppState&)> const& edit)
    {
        auto loaded = store->load_state();
        ASSERT_TRUE(loaded.has_value());
        edit(*loaded);
        ASSERT_TRUE(store->save_state(*loaded).has_value());
    }

    // Reads the store afresh on every call; a copy held from before a worker ran does not show
    // what the worker wrote.
    state::AppState saved() { return store->load_state().value(); }

    state::DownloadTaskSnapshot task(uuid::Uuid const& id)
    {
        // The loop's range reference keeps the temporary state alive until the loop ends. The
        // match must be returned by value, since that state is gone afterwards.
        for (auto const& t : saved().download_task_history)
        {
            if (t.id == id)
            {
                return t;
            }
        }
        // ADD_FAILURE is used because ASSERT macros need a void function. The caller gets an empty
        // snapshot, so its own checks may fail as well.
        ADD_FAILURE() << "no task " << uuid::to_string(id);
        return {};
    }

    state::VideoItem video(uuid::Uuid const& id)
    {
        for (auto const& v : saved().videos)
        {
            if (v.id == id)
            {
                return v;
            }
        }
        ADD_FAILURE() << "no record " << uuid::to_string(id);
        return {};
    }

    void install_ytdlp()
    {
        auto const program = dir.path() / "tools" / "yt-dlp";
        // The script prints nothing and exits with 1. It is there to be found; useful data has to
        // come from a replaced read_ytdlp or from the page sources.
        test_support::write_file(program, "#!/bin/sh\nexit 1\n");
        ::chmod(program.c_str(), 0755);
    }

    // Queues one record and runs its worker on this thread; returns the task id.
    uuid::Uuid refresh_one(uuid::Uuid const& record)
    {
        auto queued = mr::queue_video_metadata_refresh(host, {record});
        EXPECT_TRUE(queued.has_value()) << queued.error().message;
        // Holds only if no earlier body is still parked, so run or clear spawned before calling
        // this again in the same test.
        EXPECT_EQ(1u, spawned.size());
        // New tasks go to the front of the history, so the front is the one just queued. The id is
        // taken from the command's returned state, before the worker changes the saved one.
        auto const id = queued->download_task_history.front().id;
        run_spawned();
        return id;
    }

    void run_spawned()
    {
        // A worker may drain the queue at its end and call spawn, which pushes into spawned.
        // Taking the vector out first keeps this loop valid, and newly parked bodies wait for the
        // next call.
        auto bodies = std::move(spawned);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly.
        spawned.clear();
        for (auto& body : bodies)
        {
            body();
        }
    }

    // Declared first and so destroyed last: the folder outlives the store that keeps its files
    // there.
    test_support::TempDir dir;
    // The time stands still, so stamps can be compared exactly: failed_at and completed_at hold
    // the text "1700000000". In UTC it falls on 14 November 2023, the day add_video uses as
    // sequence_date.
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    state::TaskRegistries registries;
    mr::Host host;
    std::vector<std::function<void()>> spawned;
};

TEST_F(MetadataRefreshTest, PureRules)
{
    // Spaces around a label are ignored, as " 快手 " shows. Letter case counts, since "YouTube"
    // passes and "youtube" does not, and "其他视频" is supported while the shorter "其他" is not.
    for (std::string_view label :
         {"抖音", " 快手 ", "B站", "小红书", "视频号", "YouTube", "未知", "其他视频"})
    {
        SCOPED_TRACE(label);
        EXPECT_TRUE(mr::platform_supports_metadata_refresh(label));
    }
    for (std::string_view label : {"其他", "", "youtube"})
    {
        SCOPED_TRACE(label);
        EXPECT_FALSE(mr::platform_supports_metadata_refresh(label));
    }

    state::VideoItem video;
    // The leading spaces do not stop this from counting as a web link, and the value comes back
    // with them still in place.
    video.source_link = "  https://a.example/1";
    video.link = "https://b.example/2";
    EXPECT_EQ(std::optional<std::string>("  https://a.example/1"), mr::video_metadata_link(video));
    video.source_link = "本地导入";
    EXPECT_EQ(std::nullopt, mr::video_metadata_link(video)); // a present but unusable value decides
    // Only now, with the source link absent, does the plain link get its turn.
    video.source_link.reset();
    EXPECT_EQ(std::optional<std::string>("https://b.example/2"), mr::video_metadata_link(video));

    auto const cover = dir.path() / "cover.jpg";
    test_support::write_file(cover, "jpg");
    video.author_nickname = "作者";
    video.post_cover_path = cover.string();
    // Author and an existing cover file are not enough: no interaction count is set yet.
    EXPECT_FALSE(mr::post_download_metadata_is_complete(video));
    // Zero is a known count, different from an unset one, so it completes the record.
    video.like_count = 0;
    EXPECT_TRUE(mr::post_download_metadata_is_complete(video));
    // The path is still set, but no file is there. Completeness looks at the disk and not just at
    // the field.
    video.post_cover_path = (dir.path() / "gone.jpg").string();
    EXPECT_FALSE(mr::post_download_metadata_is_complete(video));

    video.post_cover_path = cover.string();
    // The seed drops a frame path without a file and a cover address that is not a web link. The
    // existing cover and the platform stay. The expected value also leaves author and like count
    // unset, although the record has both.
    video.video_first_frame_path = (dir.path() / "gone.jpg").string();
    video.post_cover_url = "file:///etc/passwd";
    video.platform = "抖音";
    DownloadEnrichment expected;
    expected.platform = "抖音";
    expected.share_link = std::nullopt;
    expected.source_link = std::nullopt;
    expected.post_cover_path = cover.string();
    EXPECT_EQ(expected, mr::existing_metadata_seed(video));
}

TEST_F(MetadataRefreshTest, EnqueueDedupesSkipsAndFillsTheTask)
{
    auto const a = add_video("第一条", "抖音", "https://www.douyin.com/video/1");
    auto const b = add_video("", "其他", "本地导入");
    auto const missing = uuid::new_v4();
    auto state = saved();
    // Four ids give two tasks and one skip: the repeated a.id is folded away without being
    // counted, and the unknown id is the skip. Record b gets a task although its platform is one
    // that automatic refresh refuses.
    auto const outcome =
        mr::enqueue_metadata_tasks_in_state(state, {a.id, a.id, b.id, missing}, "manual", clock);
    ASSERT_EQ(2u, outcome.created.size());
    EXPECT_EQ(1u, outcome.skipped);
    // Stops the test here if the size is wrong, because the next lines index into the list.
    ASSERT_EQ(2u, state.download_task_history.size());
    // The last one created comes first.
    auto const& second = state.download_task_history[0];
    auto const& first = state.download_task_history[1];
    EXPECT_EQ(outcome.created[1], second.id);
    EXPECT_EQ("https://www.douyin.com/video/1", first.link);
    EXPECT_EQ(std::optional<std::string>("抖音"), first.source_platform);
    EXPECT_EQ(std::optional<std::string>("第一条"), first.publish_text);
    EXPECT_EQ(std::optional<std::string>("等待识别封面图和用户数据"), first.message);
    EXPECT_EQ("queued", first.state_raw);
    EXPECT_EQ(3u, first.sequence_number);
    // A v5 id is computed from its input, so the same library path gives the same folder id each
    // time.
    EXPECT_EQ(uuid::v5_url((dir.path() / "lib").string()), first.folder_id);
    // A record without a web link shows its file name as the task's link.
    EXPECT_EQ(".mp4", second.link);
    EXPECT_EQ(std::optional<std::string>("其他"), second.source_platform);
    auto keys = first.custom_field_values;
    EXPECT_EQ("metadata", keys.at("__taskKind"));
    EXPECT_EQ(uuid::to_string(a.id), keys.at("__taskVideoId"));
    EXPECT_EQ("manual", keys.at("__metadataTrigger"));
    // Counts the tasks created, not the four ids passed in. Both tasks share one batch id, which
    // ties them together for the closing summary.
    EXPECT_EQ("2", keys.at("__metadataBatchTotal"));
    EXPECT_EQ(keys.at("__metadataBatchId"), second.custom_field_values.at("__metadataBatchId"));
    EXPECT_EQ(2u, state.runtime_logs.size());

    // A record with a queued metadata task is skipped by the next call.
    auto const again = mr::enqueue_metadata_tasks_in_state(state, {a.id}, "manual", clock);
    EXPECT_TRUE(again.created.empty());
    EXPECT_EQ(1u, again.skipped);

    state.active_library.reset();
    // Without an open library both entries count as skipped, the repeat included, unlike the first
    // call, where the repeat was left out of the count.
    auto const closed = mr::enqueue_metadata_tasks_in_state(state, {a.id, a.id}, "manual", clock);
    EXPECT_TRUE(closed.created.empty());
    EXPECT_EQ(2u, closed.skipped);
}

TEST_F(MetadataRefreshTest, CommandStatusTextsAndRefusals)
{
    auto const a = add_video("一", "抖音", "https://www.douyin.com/video/1");
    auto const b = add_video("二", "抖音", "https://www.douyin.com/video/2");

    struct Row
    {
        std::vector<uuid::Uuid> ids;
        std::string status;
    };
    // The rows share one store, so their order matters. The first leaves a queued task for a; in
    // the second a is therefore skipped with the unknown id, and only b is new, giving 1 added and
    // 2 skipped. The third creates nothing, yet the command still succeeds and reports through the
    // status text.
    std::vector<Row> const rows{
        {{a.id}, "已加入 1 个元数据识别任务"},
        {{a.id, b.id, uuid::new_v4()}, "已加入 1 个元数据识别任务，跳过 2 个重复或无效项目"},
        {{uuid::new_v4()}, "所选视频不存在，或已有元数据识别任务正在运行"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.status);
        auto queued = mr::queue_video_metadata_refresh(host, row.ids);
        ASSERT_TRUE(queued.has_value()) << queued.error().message;
        EXPECT_EQ(row.status, queued->status_text);
        EXPECT_EQ(row.status, saved().status_text);
    }

    auto empty = mr::queue_video_metadata_refresh(host, {});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ("请先选择需要识别的视频", empty.error().message);

    // The state-level function answers a closed library with skips; the command turns it into an
    // error.
    change([](state::AppState& s) { s.active_library.reset(); });
    auto closed = mr::queue_video_metadata_refresh(host, {a.id});
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ("批量识别封面图和用户数据不可用：请先创建或打开一个视频库。", closed.error().message);

    // The library is still closed at this point, so getting the exit message shows that the exit
    // check comes before the library check.
    registries.request_exit();
    EXPECT_EQ("Movuna 正在安全退出，已停止接收新任务",
              mr::queue_video_metadata_refresh(host, {a.id}).error().message);
}

TEST_F(MetadataRefreshTest, DrainRunsAtMostTheSettingCappedAtFour)
{
    struct Row
    {
        std::uint8_t setting;
        std::size_t started;
    };
    // A setting of 0 still starts one worker, 2 is taken as it is, and 8 is cut to 4. Six records
    // are queued per row, so the limit and not the supply decides.
    for (auto const& row : {Row{0, 1}, Row{2, 2}, Row{8, 4}})
    {
        SCOPED_TRACE(static_cast<int>(row.setting));
        change(
            [&](state::AppState& s)
            {
                // Records and tasks from the previous row must go, or its leftover queue would mix
                // with this one.
                s.videos.clear();
                s.download_task_history.clear();
                s.settings.max_concurrent_download_tasks = row.setting;
            });
        std::vector<uuid::Uuid> ids;
        for (int i = 0; i < 6; ++i)
        {
            ids.push_back(add_video("v" + std::to_string(i),
                                    "抖音",
                                    "https://www.douyin.com/video/" + std::to_string(i))
                              .id);
        }
        // A running download does not take a metadata slot.
        change(
            [&](state::AppState& s)
            {
                state::DownloadTaskSnapshot download;
                download.id = uuid::new_v4();
                download.state_raw = "downloading";
                s.download_task_history.push_back(download);
                // Claims the download in the same registry that metadata tasks use. With a setting
                // of 2, two metadata workers must still start beside it.
                ASSERT_TRUE(state::try_mark_task_running(registries, download.id));
            });
        ASSERT_TRUE(mr::queue_video_metadata_refresh(host, ids).has_value());
        EXPECT_EQ(row.started, spawned.size());
        std::size_t waiting = 0;
        for (auto const& t : saved().download_task_history)
        {
            // Starting a task replaces its queued text with this one, so counting the text in the
            // store must give the same number as the parked bodies.
            waiting += t.message == std::optional<std::string>("等待后台识别器启动") ? 1 : 0;
        }
        EXPECT_EQ(row.started, waiting);
        // A second drain while they run starts nothing more.
        ASSERT_TRUE(mr::drain_metadata_queue(host).has_value());
        // The bodies have not run, but their claims already fill the slots.
        EXPECT_EQ(row.started, spawned.size());
        // Dropping a parked body does not release its task's claim, so the loop below does it by
        // hand. Otherwise the next row would find its slots taken.
        spawned.clear();
        for (auto const& id : registries.running_tasks())
        {
            state::finish_running_task(registries, id);
        }
    }
}

// A broken running-task lock cannot say which metadata tasks run: the drain refuses before it writes a
// waiting text or starts a worker.
TEST_F(MetadataRefreshTest, DrainRefusesOnABrokenRunningTaskLock)
{
    state::DownloadTaskSnapshot queued;
    queued.id = uuid::new_v4();
    queued.state_raw = "queued";
    queued.message = "排队中";
    // The kind key is what makes this a metadata task. It is saved directly rather than through
    // the command, which would drain at once and change the message.
    queued.custom_field_values[std::string(state::task_key::Kind)] = std::string(state::task_kind::Metadata);
    change([&](state::AppState& s) { s.download_task_history.push_back(queued); });
    // Broken after the task is saved, so the refusal comes from the drain and not from the setup.
    registries.mark_broken(state::RegistryLock::Running);

    auto const drained = mr::drain_metadata_queue(host);
    ASSERT_FALSE(drained.has_value());
    EXPECT_EQ("运行任务锁已损坏", drained.error().message);
    EXPECT_TRUE(spawned.empty());
    EXPECT_EQ(std::optional<std::string>("排队中"), task(queued.id).message);
}

TEST_F(MetadataRefreshTest, MissingYtDlpBecomesTheFailureNote)
{
    // No yt-dlp is installed here and no page source is set, so the lookup failure is left as the
    // task's reason.
    auto const v = add_video("一", "抖音", "https://www.douyin.com/video/1");
    auto const id = refresh_one(v.id);
    auto const t = task(id);
    EXPECT_EQ("failed", t.state_raw);
    EXPECT_EQ(std::optional<double>(0.0), t.progress);
    EXPECT_EQ(std::optional<std::string>("未找到 yt-dlp，网络作者和互动数据无法刷新"), t.message);
    EXPECT_EQ(std::optional<std::string>("1700000000"), t.failed_at);
    EXPECT_EQ("封面图和用户数据识别完成：成功 0，失败 1，取消 0", saved().status_text);
    // A failed worker must also give up its claim, or it would hold a slot for good.
    EXPECT_TRUE(registries.running_tasks().empty());
}

TEST_F(MetadataRefreshTest, RecordWithoutWebLinkGetsOnlyTheLocalStage)
{
    auto const v = add_video("一", "抖音", "本地导入");
    // The plain link is a usable web address, but the present source link "本地导入" decides, so
    // neither network source may be called.
    change([](state::AppState& s) { s.videos.back().link = "https://www.douyin.com/video/1"; });
    bool network = false;
    host.sources.read_ytdlp = [&](auto const&, auto const&, auto const&, auto const&, auto const&)
    {
        network = true;
        return Result<DownloadEnrichment>(DownloadEnrichment{});
    };
    host.sources.douyin_pages = [&](std::string const&, uuid::Uuid const&)
    {
        network = true;
        return Result<DownloadEnrichment>(DownloadEnrichment{});
    };
    // Installed so that a missing program cannot be what keeps the network sources from being
    // called.
    install_ytdlp();
    auto const id = refresh_one(v.id);
    EXPECT_FALSE(network);
    auto const t = task(id);
    EXPECT_EQ("failed", t.state_raw);
    EXPECT_EQ(std::optional<std::string>("未获取到可更新的封面、作者或互动数据"), t.message);
    // With no web link the task shows the title. In the enqueue test the title is empty, so the
    // file name takes its place.
    EXPECT_EQ("一", t.link);
}

TEST_F(MetadataRefreshTest, NewDataCompletesAndReachesRecordAndTasks)
{
    auto const v = add_video("一", "快手", "https://www.kuaishou.com/short-video/1");
    // The record's own download task, which gets the refreshed data too.
    auto const download_id = uuid::new_v4();
    change(
        [&](state::AppState& s)
        {
            state::DownloadTaskSnapshot download;
            download.id = download_id;
            download.state_raw = "completed";
            // This key ties the download task to the record and is how the refreshed data finds
            // it.
            download.custom_field_values["__taskVideoId"] = uuid::to_string(v.id);
            s.download_task_history.push_back(download);
        });
    install_ytdlp();
    std::string seen_link;
    host.sources.read_ytdlp =
        [&](fs::path const& ytdlp, auto const&, std::string const& link, auto const& attempts, auto const&)
    {
        EXPECT_EQ(dir.path() / "tools" / "yt-dlp", ytdlp);
        EXPECT_FALSE(attempts.empty());
        seen_link = link;
        DownloadEnrichment found;
        found.platform = "快手";
        // The surrounding spaces are trimmed before saving: the record and the download task both
        // end up with "新作者".
        found.author_nickname = " 新作者 ";
        found.like_count = 12;
        return Result<DownloadEnrichment>(found);
    };
    auto const id = refresh_one(v.id);
    EXPECT_EQ("https://www.kuaishou.com/short-video/1", seen_link);
    auto const t = task(id);
    EXPECT_EQ("completed", t.state_raw);
    EXPECT_EQ(std::optional<double>(1.0), t.progress);
    EXPECT_EQ(std::optional<std::string>("封面图和用户数据识别完成"), t.message);
    EXPECT_EQ(std::optional<std::string>("1700000000"), t.completed_at);
    auto const record = video(v.id);
    EXPECT_EQ(std::optional<std::string>("新作者"), record.author_nickname);
    EXPECT_EQ(std::optional<std::int64_t>(12), record.like_count);
    auto const download = task(download_id);
    EXPECT_EQ(std::optional<std::string>("新作者"), download.author_nickname);
    EXPECT_EQ(std::optional<std::int64_t>(12), download.like_count);
    EXPECT_EQ("封面图和用户数据识别完成：成功 1，失败 0，取消 0", saved().status_text);
}

TEST_F(MetadataRefreshTest, DouyinSourcesDecideTheCompletionText)
{
    install_ytdlp();
    // yt-dlp fails, the pages bring new data: the page success clears the note.
    {
        auto const v = add_video("一", "抖音", "https://v.douyin.com/abc/");
        std::string seen_link;
        // The short link is resolved first, so yt-dlp is given the canonical address. The record
        // itself keeps the short link, as checked below.
        host.sources.douyin_canonical_link = [](std::string const&, uuid::Uuid const&)
        { return std::optional<std::string>("https://www.douyin.com/video/7"); };
        host.sources.read_ytdlp =
            [&](auto const&, auto const&, std::string const& link, auto const&, auto const&)
        {
            seen_link = link;
            return Result<DownloadEnrichment>(make_error(ErrorKind::Tool, "yt-dlp 失败"));
        };
        host.sources.douyin_pages = [](std::string const&, uuid::Uuid const&)
        {
            DownloadEnrichment found;
            found.publish_time = "2023-11-01 10:00:00";
            return Result<DownloadEnrichment>(found);
        };
        auto const t = task(refresh_one(v.id));
        EXPECT_EQ("https://www.douyin.com/video/7", seen_link);
        EXPECT_EQ("completed", t.state_raw);
        EXPECT_EQ(std::optional<std::string>("封面图和用户数据识别完成"), t.message);
        auto const record = video(v.id);
        EXPECT_EQ(std::optional<std::string>("https://v.douyin.com/abc/"), record.source_link);
        EXPECT_EQ(std::optional<std::string>("2023-11-01 10:00:00"), record.publish_time);
    }
    // yt-dlp brings new data with the planner's note, the pages fail: completed with the partial text.
    {
        auto const v = add_video("二", "抖音", "https://www.douyin.com/video/8");
        change([&](state::AppState& s)
               { s.settings.download_cookies_file = (dir.path() / "absent.txt").string(); });
        // The canonical link lambda from the block above is still installed and would answer with
        // video 7. This reader ignores the link it is given, so that does not affect the result.
        host.sources.read_ytdlp = [&](auto const&, auto const&, std::string const&, auto const&, auto const&)
        {
            DownloadEnrichment found;
            found.author_nickname = "作者";
            found.source_link = "https://www.douyin.com/video/8?canonical";
            return Result<DownloadEnrichment>(found);
        };
        host.sources.douyin_pages = [](std::string const&, uuid::Uuid const&)
        {
            // The error carries an address with a token, while the expected message is a fixed
            // text, so nothing from this error reaches the task.
            return Result<DownloadEnrichment>(
                make_error(ErrorKind::Network, "页面失败 https://www.douyin.com/x?token=secret"));
        };
        auto const t = task(refresh_one(v.id));
        EXPECT_EQ("completed", t.state_raw);
        EXPECT_EQ(std::optional<std::string>("已更新本地及现有元数据；部分网络数据未获取，可稍后重试"),
                  t.message);
        // The source returned a different source link, but the one already on the record wins.
        EXPECT_EQ(std::optional<std::string>("https://www.douyin.com/video/8"), video(v.id).source_link);
    }
}

TEST_F(MetadataRefreshTest, XiaohongshuWithoutPageDataNotesIt)
{
    auto const v = add_video("一", "小红书", "https://www.xiaohongshu.com/explore/1");
    install_ytdlp();
    // A success without a single field: there is no yt-dlp error to report, so the note about the
    // page becomes the failure text.
    host.sources.read_ytdlp = [](auto const&, auto const&, auto const&, auto const&, auto const&)
    { return Result<DownloadEnrichment>(DownloadEnrichment{}); };
    auto const t = task(refresh_one(v.id));
    EXPECT_EQ("failed", t.state_raw);
    EXPECT_EQ(std::optional<std::string>("小红书页面未返回作品数据，可能需要先在浏览器完成登录或验证码"),
              t.message);
}

TEST_F(MetadataRefreshTest, CancelledWhileYtDlpRunsStaysCancelledAndCountsInTheBatch)
{
    auto const a = add_video("一", "快手", "https://www.kuaishou.com/short-video/1");
    auto const b = add_video("二", "快手", "https://www.kuaishou.com/short-video/2");
    install_ytdlp();
    // One slot keeps the second task queued until the first worker has ended.
    change([](state::AppState& s) { s.settings.max_concurrent_download_tasks = 1; });
    // The reader captures this by reference. It is filled in after queueing, which works because
    // no body runs before run_spawned.
    uuid::Uuid first;
    host.sources.read_ytdlp = [&](auto const&, auto const&, auto const&, auto const&, uuid::Uuid const& id)
    {
        if (id == first)
        {
            // The user's cancel while the child runs: the request, then the state the command writes.
            state::request_download_stop(registries, id);
            // Writes to the store in the middle of the worker's run. The worker must therefore
            // respect the saved state when it finishes and not put back what it loaded at the
            // start.
            change(
                [&](state::AppState& s)
                {
                    for (auto& t : s.download_task_history)
                    {
                        if (t.id == id)
                        {
                            t.state_raw = "cancelled";
                        }
                    }
                });
            return Result<DownloadEnrichment>(make_error(ErrorKind::Cancelled, std::string(mr::StopMarker)));
        }
        DownloadEnrichment found;
        found.play_count = 5;
        return Result<DownloadEnrichment>(found);
    };
    auto queued = mr::queue_video_metadata_refresh(host, {a.id, b.id});
    ASSERT_TRUE(queued.has_value());
    ASSERT_EQ(1u, spawned.size());
    // The drain walks the list in order: the task created last comes first and starts first.
    first = queued->download_task_history.front().id;
    run_spawned(); // the first worker; its thread drains and starts the second
    EXPECT_EQ("cancelled", task(first).state_raw) << task(first).message.value_or("");
    // This body was parked by the first worker's own drain while run_spawned was looping, so it
    // needs a second call.
    ASSERT_EQ(1u, spawned.size());
    run_spawned();
    // The task at the front belongs to b, so b is the cancelled one and a succeeds through its
    // play count. The summary appears once both have ended.
    EXPECT_EQ("封面图和用户数据识别完成：成功 1，失败 0，取消 1", saved().status_text);
}

TEST_F(MetadataRefreshTest, FailMaskesLinksAndLeavesEndedTasksAlone)
{
    auto const v = add_video("一", "快手", "https://www.kuaishou.com/short-video/1");
    // An empty function stands for a host that cannot start threads. Queueing still succeeds; the
    // problem shows on the task alone.
    host.spawn = nullptr;
    auto queued = mr::queue_video_metadata_refresh(host, {v.id});
    ASSERT_TRUE(queued.has_value());
    auto const id = queued->download_task_history.front().id;
    // Without a thread the claim is released and the task says why.
    EXPECT_EQ(std::optional<std::string>("无法启动元数据识别线程"), task(id).message);
    EXPECT_TRUE(registries.running_tasks().empty());

    // The failed start has already ended the task, and ended tasks are left alone, so it is put
    // back in the queue for the next failure to take effect.
    change([&](state::AppState& s) { s.download_task_history.front().state_raw = "queued"; });
    ASSERT_TRUE(mr::fail_metadata_task(host, id, "失败 https://a.example/p?token=abcdef").has_value());
    auto const failed = task(id);
    EXPECT_EQ("failed", failed.state_raw);
    ASSERT_TRUE(failed.message.has_value());
    EXPECT_EQ(std::string::npos, failed.message->find("token=abcdef")) << *failed.message;

    // Failing an ended task is not an error: the call succeeds and the first message stays.
    ASSERT_TRUE(mr::fail_metadata_task(host, id, "另一个错误").has_value());
    EXPECT_EQ(failed.message, task(id).message);
}

TEST_F(MetadataRefreshTest, PostDownloadRule)
{
    auto const cover = dir.path() / "lib" / "cover.jpg";
    test_support::write_file(cover, "jpg");
    struct Row
    {
        std::string name;
        std::string platform;
        bool complete;
        bool created;
        bool marked;
    };
    // The mark and the new task are separate outcomes. A complete record is marked without getting
    // a task, while an unsupported platform leaves no mark at all.
    std::vector<Row> const rows{
        {"其他 is not refreshed", "其他", false, false, false},
        {"complete record", "抖音", true, false, true},
        {"lacking record", "抖音", false, true, true},
    };
    int index = 0;
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // State builds up across the rows, and the download is matched by its link. The growing
        // index gives each record its own address, so a row cannot match an earlier record.
        auto v = add_video(row.name, row.platform, "https://www.douyin.com/video/" + std::to_string(++index));
        auto const download_id = uuid::new_v4();
        change(
            [&](state::AppState& s)
            {
                if (row.complete)
                {
                    s.videos.back().author_nickname = "作者";
                    s.videos.back().post_cover_path = cover.string();
                    s.videos.back().play_count = 1;
                }
                state::DownloadTaskSnapshot download;
                download.id = download_id;
                download.state_raw = "completed";
                download.link = *v.source_link; // found by its link
                s.download_task_history.push_back(download);
            });
        // Taken after the download task is added, so any growth comes from the call under test.
        auto const before = saved().download_task_history.size();
        auto created = mr::enqueue_post_download_metadata_if_needed(host, download_id);
        ASSERT_TRUE(created.has_value()) << created.error().message;
        EXPECT_EQ(row.created, *created);
        EXPECT_EQ(before + (row.created ? 1 : 0), saved().download_task_history.size());
        EXPECT_EQ(row.marked ? std::optional<std::string>("1") : std::nullopt,
                  [&]() -> std::optional<std::string>
                  {
                      // The map is copied into a local because an iterator into the temporary task
                      // would dangle on the next line.
                      auto const keys = task(download_id).custom_field_values;
                      auto const found = keys.find("__metadataAutoQueued");
                      return found == keys.end() ? std::nullopt : std::optional<std::string>(found->second);
                  }());
        if (row.created)
        {
            auto const state = saved();
            EXPECT_EQ("下载完成，已自动开始识别封面图和用户数据", state.status_text);
            EXPECT_EQ("download",
                      state.download_task_history.front().custom_field_values.at("__metadataTrigger"));
            // Marked once: a second call does nothing.
            EXPECT_FALSE(mr::enqueue_post_download_metadata_if_needed(host, download_id).value());
        }
    }
}

TEST_F(MetadataRefreshTest, ResultWithOnlyLocalFactsOrAGoneRecordFails)
{
    auto const v = add_video("一", "快手", "https://www.kuaishou.com/short-video/1");
    // A loaded copy that is not saved again: the calls below change it in memory, and the store
    // keeps its earlier content.
    auto state = saved();
    auto const outcome = mr::enqueue_metadata_tasks_in_state(state, {v.id}, "manual", clock);
    ASSERT_EQ(1u, outcome.created.size());
    auto const id = outcome.created[0];
    DownloadEnrichment local;
    // Duration and resolution are local facts. They do not count as new metadata, so the task
    // fails and the records stay equal to the copy taken before.
    local.duration_seconds = 30;
    local.resolution_text = "1920x1080";
    auto const before = state.videos;
    mr::apply_metadata_result_to_state(state, id, v.id, local, std::nullopt, dir.path() / "lib", clock);
    EXPECT_EQ(before, state.videos);
    EXPECT_EQ("failed", state.download_task_history.front().state_raw);
    EXPECT_EQ(std::optional<std::string>("未获取到可更新的封面、作者或互动数据"),
              state.download_task_history.front().message);

    // An ended task is not changed again.
    DownloadEnrichment news;
    news.like_count = 3;
    mr::apply_metadata_result_to_state(state, id, v.id, news, std::nullopt, dir.path() / "lib", clock);
    EXPECT_EQ("failed", state.download_task_history.front().state_raw);

    // Makes the task active again. Otherwise the ended-task rule would return first and the
    // missing record would not be noticed.
    state.download_task_history.front().state_raw = "downloading";
    state.videos.clear();
    mr::apply_metadata_result_to_state(state, id, v.id, news, std::nullopt, dir.path() / "lib", clock);
    EXPECT_EQ(std::optional<std::string>("元数据识别完成时视频记录已不存在"),
              state.download_task_history.front().message);
}

TEST_F(MetadataRefreshTest, DouyinAndXiaohongshuRecordsTakeTheirPagesData)
{
    test_support::HttpServer server;
    auto const origin = server.url("");
    // Points the page sources at the local server and replaces what host.sources held for them. It
    // has to happen before a body runs.
    metadata_page_sources::install(host.sources,
                                   &registries,
                                   {origin, origin, origin, origin, origin + "/"},
                                   [](std::string_view, std::string_view) { return true; });
    // The site's host name sits in the path, so a local address still carries the text of a short
    // link. The redirect leads to the numbered video page.
    server.add("/v.douyin.com/abc",
               test_support::HttpRoute{302, "text/html", "", 0, {}, server.url("/video/7300000000000000001")});
    server.add("/web/api/v2/aweme/iteminfo/",
               test_support::HttpRoute{200, "application/json",
                                       R"({"item_list":[{"aweme_id":"1","video":{},"desc":"页面说明",
                                           "author":{"nickname":"抖音作者"},"statistics":{"digg_count":31}}]})"});
    // The page gives its like count as the text "2万". One 万 is 10,000, so the record must end up
    // with 20000.
    server.add("/xiaohongshu.com/explore/n1",
               test_support::HttpRoute{200, "text/html",
                                       R"(<script>window.__INITIAL_STATE__={"noteId":"n1","title":"笔记",
                                           "user":{"nickname":"红薯"},"interactInfo":{"likedCount":"2万"}}</script>)"});
    // The program just exits with 1, so the author and likes checked below can come only from the
    // served pages.
    install_ytdlp();
    struct Case
    {
        std::string link;
        std::string author;
        std::int64_t likes;
    };
    std::vector<Case> const rows = {
        {server.url("/v.douyin.com/abc"), "抖音作者", 31},
        {server.url("/xiaohongshu.com/explore/n1"), "红薯", 20000},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.link);
        // The platform is left empty and the title is the same in both cases, so the link is what
        // tells the two sites apart.
        auto const v = add_video("旧标题", "", row.link);
        auto const id = refresh_one(v.id);
        EXPECT_EQ("completed", task(id).state_raw) << task(id).message.value_or("");
        auto const record = video(v.id);
        EXPECT_EQ(std::optional<std::string>(row.author), record.author_nickname);
        EXPECT_EQ(std::optional<std::int64_t>(row.likes), record.like_count);
    }
}

} // namespace
