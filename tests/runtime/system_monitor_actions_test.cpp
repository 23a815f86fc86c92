// The actions on a row of the runtime monitor against a real state store and AI runtime.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "runtime/system_monitor.hpp"
#include "state/runtime_log.hpp"
#include "state/task_record.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{
using system_monitor::RuntimeActivityAction;

// Reads the file as raw bytes, so a before and after comparison notices any change.
std::string file_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ActivityActionTest : public ::testing::Test
{
  protected:
    ActivityActionTest()
    {
        store = test_support::make_state_store(dir.path(), clock);
        host.store = store.get();
        // Answers in place of the task commands. The call is recorded before the refusal is looked
        // at, so refused calls show up in `handed` too.
        host.control_task = [this](RuntimeActivityAction action, std::string_view id) -> Result<state::AppState>
        {
            handed.emplace_back(action, std::string(id));
            if (refusal)
            {
                return make_error(ErrorKind::Invalid, *refusal);
            }
            auto s = state::AppState::defaults();
            // This text comes back as the message of a successful pause.
            s.status_text = "任务已暂停";
            return s;
        };
        // Two tasks for the two ways of copying: `lonely` has no log entry and gets a summary of
        // its row, `busy` gets the texts of its entries.
        lonely = task("downloading", 12);
        lonely.message = "正在下载";
        busy = task("failed", 13);
        state = state::AppState::defaults();
        state.download_task_history = {lonely, busy};
        // 120 entries of `busy`, newest first, each with its own copy text.
        for (int i = 120; i >= 1; --i)
        {
            // Entries are appended from 120 down to 1, so the vector runs from newest to oldest
            // and a copy has to start with "条目 120".
            auto e = state::new_runtime_log_entry(clock);
            e.task_id = busy.id;
            e.title = "第 " + std::to_string(i) + " 条";
            e.copy_text = "条目 " + std::to_string(i);
            state.runtime_logs.push_back(std::move(e));
        }
        auto plain = state::new_runtime_log_entry(clock);
        plain.category = "系统";
        plain.title = "启动完成";
        // Has no copy text of its own, so its copy is composed from the fields; the mobile number
        // is there to be masked.
        plain.message = "已就绪 13912345678";
        // Placed in front so that the tests can reach it as runtime_logs[0].
        state.runtime_logs.insert(state.runtime_logs.begin(), plain);
        auto long_entry = state::new_runtime_log_entry(clock);
        // Longer than the limit on copied text. It carries no task id and is reached through
        // runtime_logs.back().
        long_entry.copy_text = std::string(70'000, 'x');
        state.runtime_logs.push_back(long_entry);
        // The actions work on the store, not on the `state` member, which the tests keep to look
        // up ids.
        EXPECT_TRUE(store->save_state(state).has_value());
        state_file = *store->app_state_path();
    }

    static state::DownloadTaskSnapshot task(std::string state_raw, std::uint32_t sequence)
    {
        auto t = state::new_download_task();
        t.state_raw = std::move(state_raw);
        t.sequence_number = sequence;
        return t;
    }

    // Each call shares the fixture's host and AI runtime, so a cancellation in one call is visible
    // to the next.
    Result<system_monitor::RuntimeActivityActionResult> act(std::string_view id, RuntimeActivityAction action)
    {
        return system_monitor::perform_runtime_activity_action(host, ai, id, action);
    }

    // Order matters: the store is built on the directory and the clock, and the AI runtime is
    // initialised with the clock, so both come after them.
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    std::unique_ptr<state_store::StateStore> store;
    system_monitor::ActivityActionHost host;
    ai_transcript::AiTranscriptRuntime ai{clock};
    std::vector<std::pair<RuntimeActivityAction, std::string>> handed;
    // When set, the task command fails with this text.
    std::optional<std::string> refusal;
    state::DownloadTaskSnapshot lonely;
    state::DownloadTaskSnapshot busy;
    state::AppState state;
    std::filesystem::path state_file;
};

TEST_F(ActivityActionTest, RefusalsAreExactAndChangeNothing)
{
    // An open request is needed for the Pause and Retry rows, which must be refused for the action
    // and not for a missing request.
    ai.begin("req-1", "AI 纠错");
    auto const before = file_text(state_file);
    // Well formed but matching nothing, which separates "not found" from "invalid id".
    auto const unknown = uuid::to_string(uuid::new_v4());
    struct Row
    {
        std::string id;
        RuntimeActivityAction action;
        std::string want;
    };
    // A blank before "ai:" makes the id invalid, although blanks around a "log:" id are accepted
    // for copying. A malformed id and an unknown one have different messages, and so do logs and
    // tasks.
    std::vector<Row> const rows{
        {"ai:gone", RuntimeActivityAction::Cancel, "AI 请求已经结束或不存在"},
        {"ai:gone", RuntimeActivityAction::CopyLog, "AI 请求已经结束或不存在"},
        {"ai:req-1", RuntimeActivityAction::Pause, "AI 请求不支持暂停、继续或重试"},
        {"ai:req-1", RuntimeActivityAction::Retry, "AI 请求不支持暂停、继续或重试"},
        {" ai:req-1", RuntimeActivityAction::CopyLog, "运行任务标识无效"},
        {"log:not-a-uuid", RuntimeActivityAction::CopyLog, "运行日志标识无效"},
        {"log:" + unknown, RuntimeActivityAction::CopyLog, "未找到运行日志"},
        {"not-a-uuid", RuntimeActivityAction::CopyLog, "运行任务标识无效"},
        {unknown, RuntimeActivityAction::CopyLog, "未找到运行任务"},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.id + " " + std::string(system_monitor::wire_name(r.action)));
        auto const got = act(r.id, r.action);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(r.want, got.error().message);
    }
    // None of the refusals got as far as the task commands.
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(before, file_text(state_file));
    ASSERT_TRUE(ai.active_activity("req-1").has_value()); // still in flight
}

TEST_F(ActivityActionTest, AiRequestsAreCopiedWhileInFlightAndCancelledOnce)
{
    // Holds a path and a mobile number: the copy below masks the number but keeps "/secret", which
    // is not a home folder.
    ai.begin("req-1", "AI 纠错 /secret 13912345678");
    auto const copied = act("ai:req-1", RuntimeActivityAction::CopyLog);
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    EXPECT_EQ("已准备脱敏任务日志", copied->message);
    EXPECT_EQ("类型：AI 文稿\n状态：进行中\n任务：AI 纠错 /secret 1**********\n消息：正在生成 AI 文稿", copied->copy_text);

    // Cancelling has to follow the copy, because it ends the request and a copy needs one in
    // flight.
    auto const cancelled = act("ai:req-1", RuntimeActivityAction::Cancel);
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message;
    EXPECT_EQ("已取消 AI 请求；迟到结果不会应用", cancelled->message);
    EXPECT_EQ(std::nullopt, cancelled->copy_text);
    // The request is gone from the active ones but still known as cancelled, so a late result can
    // be recognised.
    EXPECT_TRUE(ai.is_cancelled("req-1"));
    // Ended now: both answer that it is gone.
    EXPECT_EQ("AI 请求已经结束或不存在", act("ai:req-1", RuntimeActivityAction::Cancel).error().message);
    EXPECT_EQ("AI 请求已经结束或不存在", act("ai:req-1", RuntimeActivityAction::CopyLog).error().message);
}

TEST_F(ActivityActionTest, TaskControlGoesToTheTaskCommandsWithTheIdAsReceived)
{
    auto const id = uuid::to_string(lonely.id);
    auto const paused = act(id, RuntimeActivityAction::Pause);
    ASSERT_TRUE(paused.has_value()) << paused.error().message;
    EXPECT_EQ(id, paused->activity_id);
    EXPECT_EQ(RuntimeActivityAction::Pause, paused->action);
    EXPECT_EQ("任务已暂停", paused->message);
    EXPECT_EQ(std::nullopt, paused->copy_text);

    // A log id reaches the pause command whole, and its refusal passes unchanged.
    refusal = "UUID parsing failed: invalid character";
    // The prefix stays on: for control actions the id is not taken apart before it is handed over.
    auto const log_id = "log:" + uuid::to_string(state.runtime_logs[0].id);
    auto const refused = act(log_id, RuntimeActivityAction::Pause);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(*refusal, refused.error().message);
    // One accepted and one refused call; the assertion also guards the index below.
    ASSERT_EQ(2u, handed.size());
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::pair{RuntimeActivityAction::Pause, log_id}), handed[1]);
}

TEST_F(ActivityActionTest, CopyTextsOfLogsAndTasks)
{
    // A log entry without its own copy text: the standard lines, redacted.
    auto const one = act("  log:" + uuid::to_string(state.runtime_logs[0].id) + " ", RuntimeActivityAction::CopyLog);
    ASSERT_TRUE(one.has_value()) << one.error().message;
    EXPECT_EQ("已准备脱敏任务日志", one->message);
    ASSERT_TRUE(one->copy_text);
    EXPECT_NE(std::string::npos, one->copy_text->find("标题：启动完成"));
    EXPECT_NE(std::string::npos, one->copy_text->find("1**********"));
    // The find above proves that a mask is present; this one proves that the full number is
    // nowhere else in the text.
    EXPECT_EQ(std::string::npos, one->copy_text->find("13912345678"));

    // 120 entries: the newest 80, an empty line between them.
    auto const many = act(uuid::to_string(busy.id), RuntimeActivityAction::CopyLog);
    ASSERT_TRUE(many.has_value()) << many.error().message;
    std::string want;
    // Counts from 120 down to 41, which is 80 entries; the separator goes in front of each one but
    // the first.
    for (int i = 120; i > 40; --i)
    {
        want += (i == 120 ? "" : "\n\n") + ("条目 " + std::to_string(i));
    }
    EXPECT_EQ(want, many->copy_text);

    // No entry at all: the four-line summary of its row.
    auto const summary = act(uuid::to_string(lonely.id), RuntimeActivityAction::CopyLog);
    ASSERT_TRUE(summary.has_value()) << summary.error().message;
    // Sequence number 12 is padded to three digits, and the raw state "downloading" appears as
    // "进行中".
    EXPECT_EQ("任务：#012\n类型：下载\n状态：进行中\n消息：正在下载", summary->copy_text);

    // 70,000 characters: 65,535 and "…".
    auto const long_copy = act("log:" + uuid::to_string(state.runtime_logs.back().id), RuntimeActivityAction::CopyLog);
    ASSERT_TRUE(long_copy.has_value()) << long_copy.error().message;
    // The ellipsis counts as one character, which makes 65,536 in all, though it takes three bytes
    // in UTF-8.
    EXPECT_EQ(std::string(65'535, 'x') + "…", long_copy->copy_text);
}

TEST_F(ActivityActionTest, ABrokenStateLockRefusesTheCopy)
{
    {
        // The guard has to be gone before the action asks for the lock, hence the inner scope.
        auto guard = host.backend.lock_state();
        ASSERT_TRUE(guard.has_value());
        guard->mark_broken();
    }
    // Copying a task's log only reads, yet it still needs the lock, so a broken one refuses it.
    auto const got = act(uuid::to_string(busy.id), RuntimeActivityAction::CopyLog);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ("状态锁已损坏", got.error().message);
}

} // namespace
