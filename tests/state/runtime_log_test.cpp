/*
 * Checks the runtime log: how entries are shortened, cleaned and stored newest first, when a
 * repeated error is dropped, and how the list is kept within its entry and size limits. The cases
 * push entries through the general function or the one for tasks, then inspect the list. Where
 * timing matters, a clock is advanced by hand between pushes. The last cases cover the copyable
 * text and the JSON form of an entry.
 */
#include "state/runtime_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixed_clock.hpp"

namespace
{

using state::RuntimeLogEntry;
using test_support::FixedClock;

// Repeats a whole string, which is needed for characters that take several bytes. The fill
// constructor of std::string repeats a single byte.
std::string repeat(std::string_view piece, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
    {
        out += piece;
    }
    return out;
}

// The message that replaces text recognised as a web page.
std::string const HtmlSentence = "操作失败：服务返回了网页错误，请稍后重试。";

// An empty kind leaves the "__taskKind" field out altogether. The link carries a query on purpose,
// so that a test below can check that it does not reach the log.
state::DownloadTaskSnapshot
task_with(std::uint32_t number, std::string_view state_raw, std::string_view kind = {})
{
    state::DownloadTaskSnapshot task;
    task.id = uuid::new_v4();
    task.sequence_number = number;
    task.state_raw = std::string(state_raw);
    task.link = "https://www.example.com/video/1?token=abc";
    if (!kind.empty())
    {
        task.custom_field_values["__taskKind"] = std::string(kind);
    }
    return task;
}

TEST(RuntimeLog, BoundsEachText)
{
    struct Row
    {
        std::string name;
        std::string level;
        std::string title;
        std::string message;
        std::string expected_title;
        std::string expected_message;
    };
    // Limits count characters, not bytes: 1000 Chinese characters take 3000 bytes in UTF-8 and
    // still fit. The ellipsis is part of the limit, so 1001 characters become 999 plus "…".
    // Messages may have 1000 characters, or 320 at the exact level "error", and titles 160.
    // Carriage return and bell are removed, while tab and newline stay. Web pages are detected
    // regardless of case, but a body tag needs its closing tag, and titles are not replaced.
    Row const rows[] = {
        {"1000 characters", "info", "t", std::string(1000, 'm'), "t", std::string(1000, 'm')},
        {"1001 characters", "info", "t", std::string(1001, 'm'), "t", std::string(999, 'm') + "…"},
        {"1000 Chinese characters", "info", "t", repeat("文", 1000), "t", repeat("文", 1000)},
        {"error message bound", "error", "t", std::string(400, 'e'), "t", std::string(319, 'e') + "…"},
        {"level Error is no error", "Error", "t", std::string(1000, 'e'), "t", std::string(1000, 'e')},
        {"control characters", "info", "a\rb\tc\nd\a", "m", "ab\tc\nd", "m"},
        {"title bound", "info", std::string(161, 't'), "m", std::string(159, 't') + "…", "m"},
        {"doctype", "info", "t", "x <!DOCTYPE html> y", "t", HtmlSentence},
        {"html tag", "info", "t", "<Html>", "t", HtmlSentence},
        {"body without closing tag", "info", "t", "<body> text", "t", "<body> text"},
        {"body with closing tag", "info", "t", "<body>x</body>", "t", HtmlSentence},
        {"html title is only cut", "info", "<html>t", "m", "<html>t", "m"},
        {"empty message stays empty", "info", "t", "", "t", ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<RuntimeLogEntry> logs;
        // A new list for each row keeps the repeat check and the size limits out of this test.
        state::push_runtime_log(logs, "系统", row.level, nullptr, row.title, row.message, std::nullopt);
        ASSERT_EQ(1U, logs.size());
        EXPECT_EQ(row.expected_title, logs[0].title);
        EXPECT_EQ(row.expected_message, logs[0].message);
        EXPECT_EQ(row.level, logs[0].level);
    }
}

TEST(RuntimeLog, DetailBoundsDependOnTheLevel)
{
    std::vector<RuntimeLogEntry> logs;
    state::push_runtime_log(logs, "下载", "info", nullptr, "t", "m", std::string(4001, 'd'));
    state::push_runtime_log(logs, "下载", "error", nullptr, "t", "m", std::string(321, 'd'));
    ASSERT_EQ(2U, logs.size());
    // The newest entry is at index 0, so this is the error. Its detail is held to 320 characters,
    // while the info entry behind it may have 4000.
    EXPECT_EQ(std::string(319, 'd') + "…", logs[0].detail);
    EXPECT_EQ(std::string(3999, 'd') + "…", logs[1].detail);
}

TEST(RuntimeLog, RepeatedErrorsWithinFiveSecondsAreDropped)
{
    auto const task = task_with(7, "failed");
    auto const other_task = task_with(8, "failed");
    struct Row
    {
        std::string name;
        std::int64_t seconds_later;
        std::string level;
        state::DownloadTaskSnapshot const* task;
        std::string detail;
        std::size_t expected_entries;
    };
    // A repeat is dropped when it is less than 5 seconds old, so exactly 5 seconds gives a second
    // entry. The task counts in the comparison, the detail does not. Levels other than the exact
    // text "error" are not filtered. An earlier entry whose time lies in the future still counts
    // as recent, as happens when the clock goes back by 3 seconds.
    Row const rows[] = {
        {"4 s later", 4, "error", &task, "d", 1},
        {"5 s later", 5, "error", &task, "d", 2},
        {"other detail", 4, "error", &task, "other", 1},
        {"other task", 4, "error", &other_task, "d", 2},
        {"no task", 4, "error", nullptr, "d", 2},
        {"warning", 0, "warning", &task, "d", 2},
        {"Error", 0, "Error", &task, "d", 2},
        {"timestamp in the future", -3, "error", &task, "d", 1},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        FixedClock clock(1'700'000'000);
        std::vector<RuntimeLogEntry> logs;
        // The first push uses the same task and detail "d" in each row, so the second one alone
        // decides the expected count.
        state::push_runtime_log(logs, "下载", row.level, &task, "任务失败", "超时", std::string("d"), clock);
        clock.advance(row.seconds_later);
        state::push_runtime_log(logs, "下载", row.level, row.task, "任务失败", "超时", row.detail, clock);
        EXPECT_EQ(row.expected_entries, logs.size());
    }
}

TEST(RuntimeLog, RepeatTestLooksAtTheWholeList)
{
    FixedClock clock(1'700'000'000);
    std::vector<RuntimeLogEntry> logs;
    state::push_runtime_log(logs, "系统", "error", nullptr, "t", "m", std::nullopt, clock);
    clock.advance(1);
    state::push_runtime_log(logs, "系统", "info", nullptr, "other", "x", std::nullopt, clock);
    // The info entry with the same title and text does not suppress this error, because the level
    // must match as well.
    state::push_runtime_log(logs, "系统", "error", nullptr, "other", "x", std::nullopt, clock);
    clock.advance(1);
    // Dropped as a repeat of the first error, which is 2 seconds old, even though two newer
    // entries stand in front of it.
    state::push_runtime_log(logs, "系统", "error", nullptr, "t", "m", std::nullopt, clock);
    EXPECT_EQ(3U, logs.size());

    // A timestamp that is no number never counts as recent.
    logs.back().timestamp = "soon";
    // Leaves just the oldest entry, the matching error whose timestamp was made unreadable above.
    // The next push would be a repeat if that time could be read, so a count of two proves that it
    // is ignored.
    logs.erase(logs.begin(), logs.end() - 1);
    state::push_runtime_log(logs, "系统", "error", nullptr, "t", "m", std::nullopt, clock);
    EXPECT_EQ(2U, logs.size());
}

TEST(RuntimeLog, HoldsAtMost800Entries)
{
    FixedClock clock;
    std::vector<RuntimeLogEntry> logs;
    // The running number in the message shows which entry is removed at the limit: "0" is the
    // oldest, so "1" must be last after one more push.
    for (int i = 0; i < 800; ++i)
    {
        state::push_runtime_log(logs, "系统", "info", nullptr, "t", std::to_string(i), std::nullopt, clock);
    }
    ASSERT_EQ(800U, logs.size());
    state::push_runtime_log(logs, "系统", "info", nullptr, "t", "new", std::nullopt, clock);
    ASSERT_EQ(800U, logs.size());
    EXPECT_EQ("new", logs.front().message);
    EXPECT_EQ("1", logs.back().message);
}

TEST(RuntimeLog, HoldsAtMostOneMebibyteOfText)
{
    FixedClock clock;
    std::vector<RuntimeLogEntry> logs;
    // Each entry carries its message twice (message and copy text) plus its detail: about 10 KB.
    for (int i = 0; i < 200; ++i)
    {
        // Both texts are exactly at the limits for info entries, so nothing is shortened. Two
        // hundred entries would need about 2 MB, which forces removal by size long before the
        // limit of 800 entries. The check inside the loop proves that the bound holds after each
        // push, not just at the end.
        state::push_runtime_log(
            logs, "系统", "info", nullptr, "t", std::string(1000, 'm'), std::string(4000, 'd'), clock);
        EXPECT_LE(state::runtime_log_text_size(logs), state::RuntimeLogMaxTextBytes);
    }
    EXPECT_LT(logs.size(), 200U);
    std::size_t const size = state::runtime_log_text_size(logs);
    // The entries are nearly equal in size, so the average can stand for one of them.
    std::size_t const one_entry = size / logs.size();
    // Only as many entries as needed went: one more would not have fitted.
    EXPECT_GT(size + one_entry, state::RuntimeLogMaxTextBytes);
    // Making room removes old entries from the back and must not cost the new one its place.
    state::push_runtime_log(logs, "系统", "info", nullptr, "t", "newest", std::nullopt, clock);
    EXPECT_EQ("newest", logs.front().message);
}

TEST(RuntimeLog, TaskEntries)
{
    struct Row
    {
        std::string state_raw;
        std::string kind;
        std::uint32_t number;
        std::optional<std::string> message;
        std::string category, level, title, expected_message, label;
    };
    // The task number is padded to at least three digits and longer numbers are kept whole: 7
    // gives #007, 1234 gives #1234. Kinds are matched by case, so "OCR" falls back to the download
    // category, as "thumbnail" does. A missing message is replaced by the title, but an empty one
    // stays empty. Among these states, just "failed" is logged as an error.
    Row const rows[] = {
        {"failed", "ocr", 7, "识别失败", "OCR", "error", "任务失败", "识别失败", "#007"},
        {"cancelled", "", 1234, "已取消", "下载", "info", "任务状态更新", "已取消", "#1234"},
        {"queued", "transcription", 0, std::nullopt, "转写", "info", "任务等待中", "任务等待中", "#000"},
        {"downloading", "metadata", 12, "", "元数据", "info", "任务进行中", "", "#012"},
        {"paused", "thumbnail", 1, std::nullopt, "下载", "info", "任务已暂停", "任务已暂停", "#001"},
        {"completed", "OCR", 1, std::nullopt, "下载", "info", "任务完成", "任务完成", "#001"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.state_raw + " " + row.kind);
        auto task = task_with(row.number, row.state_raw, row.kind);
        task.message = row.message;
        std::vector<RuntimeLogEntry> logs;
        state::push_task_runtime_log(logs, task);
        ASSERT_EQ(1U, logs.size());
        EXPECT_EQ(row.category, logs[0].category);
        EXPECT_EQ(row.level, logs[0].level);
        EXPECT_EQ(row.title, logs[0].title);
        EXPECT_EQ(row.expected_message, logs[0].message);
        EXPECT_EQ(row.label, logs[0].task_label);
        EXPECT_EQ(task.id, logs[0].task_id);
        // The link is shortened by the sanitiser: its query never reaches the log.
        ASSERT_TRUE(logs[0].detail);
        EXPECT_EQ(std::string::npos, logs[0].detail->find("token")) << *logs[0].detail;
    }
}

TEST(RuntimeLog, CopyText)
{
    FixedClock clock(1'700'000'123);
    std::vector<RuntimeLogEntry> logs;
    state::push_runtime_log(logs, "导入", "warning", nullptr, "标题", "消息", std::nullopt, clock);
    // Not dropped as a repeat, because the level is a warning. The blank detail is kept in the
    // entry but gets no line in the copy text.
    state::push_runtime_log(logs, "导入", "warning", nullptr, "标题", "消息", std::string("   "), clock);
    auto const task = task_with(7, "failed");
    state::push_runtime_log(
        logs, "下载", "info", &task, "标题", "第一行\n第二行", std::string("详细"), clock);
    ASSERT_EQ(3U, logs.size());
    // Without a task and a usable detail the copy text has these five lines. The task's id, its
    // label and the detail follow when present, in that order. Line breaks within the message are
    // kept.
    std::string const five_lines = "时间：1700000123\n等级：warning\n模块：导入\n标题：标题\n消息：消息";
    EXPECT_EQ(five_lines, logs[2].copy_text);
    EXPECT_EQ(five_lines, logs[1].copy_text);
    EXPECT_EQ(std::optional<std::string>("   "), logs[1].detail);
    EXPECT_EQ("时间：1700000123\n等级：info\n模块：下载\n标题：标题\n消息：第一行\n第二行\n任务ID：" +
                  uuid::to_string(task.id) + "\n任务标签：#007\n详情：详细",
              logs[0].copy_text);
    EXPECT_EQ("1700000123", logs[0].timestamp);
}

TEST(RuntimeLog, EntryJson)
{
    // Absent members get generated or default values, and null is accepted for the optional task
    // id.
    auto const entry = json::read_text<RuntimeLogEntry>(R"({"zeta":[1],"title":"t","taskId":null})");
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_FALSE(entry->id.is_nil());
    EXPECT_FALSE(entry->timestamp.empty());
    EXPECT_EQ("系统", entry->category);
    EXPECT_EQ("info", entry->level);
    EXPECT_EQ(std::nullopt, entry->task_id);
    // The id and timestamp were generated during the read, so the expected text is built from
    // them. Empty optionals are written as null and not left out, and the unknown key follows the
    // known ones.
    EXPECT_EQ(
        R"({"id":")" + uuid::to_string(entry->id) + R"(","timestamp":")" + entry->timestamp +
            R"(","category":"系统","level":"info","taskId":null,"taskLabel":null,"title":"t","message":"",)"
            R"("detail":null,"copyText":null,"zeta":[1]})",
        json::to_text(*entry));

    struct Row
    {
        std::string text;
        std::string message_start;
    };
    // Null is refused for plain text members, though the optional ones accept it. A repeated key
    // fails because these rows are read directly from text.
    Row const rows[] = {
        {R"({"title":null})", "invalid type: null, expected a string"},
        {R"({"timestamp":1700000000})", "invalid type: integer `1700000000`, expected a string"},
        {R"({"taskId":5})", "invalid type: integer `5`, expected a formatted UUID string"},
        {R"({"taskId":"nope"})", "UUID parsing failed: "},
        {R"({"level":"a","level":"b"})", "duplicate field `level`"},
        {R"([])", "invalid type: sequence, expected struct RuntimeLogEntry"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const refused = json::read_text<RuntimeLogEntry>(row.text);
        ASSERT_FALSE(refused);
        // Comparing just the start leaves room for the position that the text reader adds at the
        // end. Searching backwards from position 0 can match nowhere else, so a result of 0 means
        // that the message begins with the expected text.
        EXPECT_EQ(0U, refused.error().message.rfind(row.message_start, 0)) << refused.error().message;
    }
}

} // namespace
