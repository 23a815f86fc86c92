/*
 * Exercises the download task commands against a state store in a temporary folder, from adding
 * links through pause, resume, cancel, retry and delete. The tests call the commands through one
 * CommandHost, then check the returned state or refusal text, the history loaded back from the
 * store and, where it matters, the stop requests in the registries and the number of drains. Tasks
 * stay where a command put them, because the drain callback only counts its calls. The write
 * callback can be made to fail, so a test can compare what was saved with what a worker was told.
 * Steps inside a test build on one shared history, so their order matters.
 */
#include "commands/download_tasks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "repository/fs_utils.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
namespace dt = commands::download_tasks;

// An open library in a temporary folder, a state store over it, and a drain that only counts.
class DownloadTasksTest : public ::testing::Test
{
  protected:
    // Checks with EXPECT because the fatal ASSERT forms return from the function and cannot be
    // used in a constructor. The active library is set before the first save, so a test starts
    // from a stored state that already has one.
    DownloadTasksTest()
    {
        state_store::Services services;
        services.resolve_user_data_root = [data = dir.path() / "data"]() -> Result<fs::path> { return data; };
        services.clock = &clock;
        // A full disk on demand: state.json cannot be written while `refuse_writes` is set.
        services.write_text = [this](fs::path const& path, std::string_view text) -> Result<void>
        {
            // Looked up on each write through the captured fixture pointer, so a test can fail one
            // save and let the next one pass on the same store.
            if (refuse_writes)
            {
                return make_error(ErrorKind::Io, "磁盘已满");
            }
            return repository::fs_utils::atomic_write_text(
                path, text, false, repository::fs_utils::FileAccess::Private);
        };
        store = std::make_unique<state_store::StateStore>(std::move(services));
        auto state = state::AppState::defaults(clock);
        state.active_library = test_support::open_test_library(dir.path());
        EXPECT_TRUE(store->save_state(state).has_value());
        host.store = store.get();
        host.registries = &registries;
        host.clock = &clock;
        host.drain_downloads = [this]() -> Result<void>
        {
            // Reports success without touching the tasks, so an added task is still "queued" when
            // the test looks at it.
            ++drains;
            return {};
        };
    }

    // Reads the history back through the store, so the result shows what was saved and not what a
    // command returned. Any count other than one fails the test, and an empty history makes at()
    // throw.
    state::DownloadTaskSnapshot only_task()
    {
        auto loaded = store->load_state();
        EXPECT_TRUE(loaded.has_value());
        EXPECT_EQ(1u, loaded->download_task_history.size());
        return loaded->download_task_history.at(0);
    }

    // Edits the saved task without going through a command, to put it in a state the test needs,
    // such as "downloading". Writes must be allowed at that moment: a failed ASSERT here leaves
    // this helper only, and the caller runs on.
    void set_task(std::function<void(state::DownloadTaskSnapshot&)> const& change)
    {
        auto loaded = store->load_state();
        change(loaded->download_task_history.at(0));
        ASSERT_TRUE(store->save_state(*loaded).has_value());
    }

    // The store and the host point at other members. Members are destroyed in reverse order, so
    // the store goes before the clock, the flag and the folder that it uses.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    bool refuse_writes = false;
    std::unique_ptr<state_store::StateStore> store;
    state::TaskRegistries registries;
    dt::CommandHost host;
    int drains = 0;
};

TEST_F(DownloadTasksTest, AddingTextsGivesTheirStatusAndShareText)
{
    struct Row
    {
        std::string text;
        std::string status;
        // Empty when the paste was nothing but the link; otherwise the whole pasted text, not just
        // the words around the link.
        std::optional<std::string> share;
    };
    // In the third row a full-width comma follows the link without a space. It keeps its share
    // text like the second row but reports the plain status, so the two results are not tied to
    // each other.
    std::vector<Row> const rows{
        {"https://example.com/v/1", "已添加下载任务", std::nullopt},
        {"看这个 https://example.com/v/2 好看",
         "已从分享文本提取链接并添加下载任务",
         "看这个 https://example.com/v/2 好看"},
        {"https://example.com/v/3，好看", "已添加下载任务", "https://example.com/v/3，好看"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto state = dt::add_download_task(host, row.text, false);
        ASSERT_TRUE(state.has_value()) << state.error().message;
        EXPECT_EQ(row.status, state->status_text);
        // New tasks go to the front of the history, so front() is the task of this row and those
        // of earlier rows follow it.
        auto const& task = state->download_task_history.front();
        EXPECT_EQ(row.share, task.publish_text);
        EXPECT_EQ("queued", task.state_raw);
        EXPECT_EQ(std::optional<std::string>("等待下载"), task.message);
        // The folder id is a name-based UUID, so the same path string gives the same id here. A
        // path spelt differently by one character would give another.
        EXPECT_EQ(uuid::v5_url((dir.path() / "lib").string()), task.folder_id);
    }
    EXPECT_EQ(3, drains);
}

TEST_F(DownloadTasksTest, RefusalsAddNothing)
{
    struct Row
    {
        std::string text;
        std::string error;
    };
    // This task makes the last row a duplicate. That paste holds the unused /v/9 first and the
    // queued /v/1 second, and it is refused as a whole without adding /v/9.
    ASSERT_TRUE(dt::add_download_task(host, "https://example.com/v/1", false).has_value());
    for (auto const& row : std::vector<Row>{
             {"   ", "下载链接不能为空"},
             {"没有链接", "没有从粘贴内容中识别到 http/https 视频链接"},
             {"https://example.com/v/9 https://example.com/v/1", "该链接已有正在排队、下载或暂停的任务"}})
    {
        SCOPED_TRACE(row.text);
        auto refused = dt::add_download_task(host, row.text, true);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(row.error, refused.error().message);
        EXPECT_EQ(1u, store->load_state()->download_task_history.size());
    }
    // A batch of blank entries has nothing to add, which counts as an error and not as an empty
    // success.
    EXPECT_EQ("没有可加入任务中心的链接",
              dt::add_batch_download_tasks(host, {" ", ""}, false, false).error().message);
    // Has to come after the other refusals, because from here on new tasks are turned away
    // whatever the text is.
    registries.request_exit();
    EXPECT_EQ("Movuna 正在安全退出，已停止接收新任务",
              dt::add_download_task(host, "https://example.com/v/5", false).error().message);
}

TEST_F(DownloadTasksTest, OversizedPasteIsRefusedBeforeTheStateIsTouched)
{
    auto const state_file = dir.path() / "data" / "state.json";
    // The identity of the file is compared, not its text, so that a rewrite with the same content
    // would be noticed too.
    auto const before = repository::fs_utils::file_identity(state_file);
    ASSERT_TRUE(before.has_value());
    std::string const huge = "https://example.com/v/" + std::string(50'000'000, 'a');
    // The link prefix is 22 bytes long, so this text has exactly PastedTextCapBytes bytes and the
    // "c" added below makes it one too long.
    std::string const at_cap = "https://example.com/v/" + std::string(dt::PastedTextCapBytes - 22, 'b');
    struct Row
    {
        std::string name;
        std::function<Result<state::AppState>()> call;
    };
    std::vector<Row> const rows{
        {"one paste", [&] { return dt::add_download_task(host, huge, false); }},
        {"one byte over", [&] { return dt::add_download_task(host, at_cap + "c", false); }},
        {"tray paste", [&] { return dt::add_download_task_inner(host, huge, true, false); }},
        {"batch link",
         [&] {
             // One link over the cap refuses the whole batch, so the good first link is not added
             // either.
             return dt::add_batch_download_tasks(host, {"https://example.com/v/1", huge}, false, false);
         }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto refused = row.call();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ("粘贴的内容过长，请只粘贴视频链接或分享文案", refused.error().message);
        EXPECT_EQ(before, repository::fs_utils::file_identity(state_file)) << "state.json was rewritten";
    }
    // Counted before the accepted paste below, which is an ordinary add and asks for a drain
    // itself.
    EXPECT_EQ(0, drains);
    // Exactly at the cap is still a paste.
    auto accepted = dt::add_download_task(host, at_cap, false);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
}

TEST_F(DownloadTasksTest, ThreeLinksGetConsecutiveNumbersAndQueueOnlyDrainsNothing)
{
    // The blank entry is skipped and uses up no number, so the three links get 1, 2 and 3 without
    // a gap.
    auto state = dt::add_batch_download_tasks(
        host,
        {"https://example.com/v/1", " ", "https://example.com/v/2", "https://example.com/v/3"},
        true,
        false);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ("已识别 3 个链接并加入任务中心", state->status_text);
    auto const saved = store->load_state()->download_task_history;
    ASSERT_EQ(3u, saved.size());
    // The newest task comes first: index 0 holds the last link with number 3, index 2 the first
    // link with number 1.
    EXPECT_EQ("https://example.com/v/3", saved[0].link);
    EXPECT_EQ(3u, saved[0].sequence_number);
    EXPECT_EQ(1u, saved[2].sequence_number);
    EXPECT_EQ(0, drains);
}

TEST_F(DownloadTasksTest, ControlCommandsFollowTheStateTable)
{
    ASSERT_TRUE(dt::add_download_task(host, "https://example.com/v/1", false).has_value());
    auto const id = only_task().id;
    auto const id_text = uuid::to_string(id);
    using A = dt::TaskAction;
    struct Step
    {
        A action;
        std::string expected_state; // empty: refused
        std::string text;           // status text or refusal
    };
    // The rows are one walk over a single task and depend on their order: queued, paused, queued,
    // cancelled, queued. A refused row leaves the state alone, and the next row relies on that.
    // The first Pause works from "queued", for example, and the second is refused because the task
    // is already "paused".
    std::vector<Step> const steps{
        {A::Resume, "", "只有已暂停任务可以继续"},
        {A::Retry, "", "当前任务状态不支持重试"},
        {A::Pause, "paused", "已暂停任务 #001"},
        {A::Pause, "", "当前任务状态不支持暂停"},
        {A::Resume, "queued", "已恢复任务 #001"},
        {A::Cancel, "cancelled", "已取消任务 #001"},
        {A::Cancel, "", "当前任务状态不支持取消"},
        {A::Retry, "queued", "已重新加入队列 #001"},
    };
    for (auto const& step : steps)
    {
        SCOPED_TRACE(step.text);
        auto result = dt::control_download_task(host, step.action, id_text);
        if (step.expected_state.empty())
        {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(step.text, result.error().message);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(step.text, result->status_text);
        EXPECT_EQ(step.expected_state, only_task().state_raw);
        // Pause and Cancel leave a stop request for the worker. Resume and Retry must have removed
        // it, or the requeued task would be stopped again once it starts.
        bool const stop_expected = step.action == A::Pause || step.action == A::Cancel;
        EXPECT_EQ(stop_expected, state::download_stop_requested(registries, id));
    }
    // The last step left the task queued, where a pause normally works, so the refusal below comes
    // from the source mode alone.
    set_task([](auto& task) { task.custom_field_values["__sourceMode"] = "browserCapture"; });
    EXPECT_EQ("浏览器捕获凭据只在本次播放期间有效，不能暂停；可取消后重新播放并捕获",
              dt::control_download_task(host, A::Pause, id_text).error().message);
    EXPECT_EQ("未找到下载任务",
              dt::control_download_task(host, A::Pause, uuid::to_string(uuid::new_v4())).error().message);
    EXPECT_EQ("未找到任务",
              dt::control_download_task(host, A::Delete, uuid::to_string(uuid::new_v4())).error().message);
    auto deleted = dt::control_download_task(host, A::Delete, id_text);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ("已删除任务 #001", deleted->status_text);
    EXPECT_TRUE(store->load_state()->download_task_history.empty());
}

TEST_F(DownloadTasksTest, ACommandWhoseSaveFailsTellsNoWorker)
{
    // A stop request reaches the task's worker at once. Were it left behind by a pause that was never
    // saved, the worker would end while its task stays "downloading", and a task that stays "queued"
    // would be started and stopped again by every drain.
    ASSERT_TRUE(dt::add_download_task(host, "https://example.com/v/1", false).has_value());
    auto const id = only_task().id;
    auto const id_text = uuid::to_string(id);
    using A = dt::TaskAction;
    struct Row
    {
        std::string name;
        std::string state_before;
        bool stop_before;
        std::function<Result<state::AppState>()> command;
    };
    // The delete row must stay last, because its second, saved run removes the task that set_task
    // and only_task need.
    std::vector<Row> const rows{
        {"pause", "downloading", false, [&] { return dt::control_download_task(host, A::Pause, id_text); }},
        {"cancel", "queued", false, [&] { return dt::control_download_task(host, A::Cancel, id_text); }},
        {"pause all", "queued", false, [&] { return dt::pause_all_download_tasks(host); }},
        {"resume", "paused", true, [&] { return dt::control_download_task(host, A::Resume, id_text); }},
        {"retry", "cancelled", true, [&] { return dt::control_download_task(host, A::Retry, id_text); }},
        {"resume all", "paused", true, [&] { return dt::resume_all_download_tasks(host); }},
        {"delete", "downloading", false, [&] { return dt::control_download_task(host, A::Delete, id_text); }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The successful run of the previous row changed both the saved state and the stop
        // request, so both are set afresh while writes are still allowed.
        set_task([&](auto& task) { task.state_raw = row.state_before; });
        if (row.stop_before)
        {
            state::request_download_stop(registries, id);
        }
        else
        {
            state::clear_download_stop_request(registries, id);
        }
        refuse_writes = true;
        auto const failed = row.command();
        refuse_writes = false;
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(row.state_before, only_task().state_raw);
        // A failed pause must leave no request and a failed resume must leave the old one, so the
        // registries still match the saved state.
        EXPECT_EQ(row.stop_before, state::download_stop_requested(registries, id));
        // Saved, the same command tells the worker.
        ASSERT_TRUE(row.command().has_value());
        // A saved command flips the flag: pausing, cancelling and deleting set it, resuming and
        // retrying clear it. With stop_before false, a saved pause must give true.
        EXPECT_EQ(!row.stop_before, state::download_stop_requested(registries, id));
    }
    EXPECT_TRUE(store->load_state()->download_task_history.empty());
}

TEST_F(DownloadTasksTest, PauseAllAndResumeAllCountTheirTasks)
{
    ASSERT_TRUE(dt::add_batch_download_tasks(
                    host, {"https://example.com/v/1", "https://example.com/v/2"}, true, false)
                    .has_value());
    EXPECT_EQ("已批量暂停 2 个下载任务", dt::pause_all_download_tasks(host)->status_text);
    // With nothing left to pause the command still succeeds, and only the status text tells the
    // difference.
    EXPECT_EQ("当前没有可暂停的下载任务", dt::pause_all_download_tasks(host)->status_text);
    EXPECT_EQ("已批量恢复 2 个下载任务", dt::resume_all_download_tasks(host)->status_text);
    EXPECT_EQ("当前没有已暂停的下载任务", dt::resume_all_download_tasks(host)->status_text);
}

} // namespace
