// The runtime monitor's view: rows, their order and cut, the header, the verdict and the texts.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "runtime/system_monitor.hpp"
#include "state/runtime_log.hpp"
#include "state/task_record.hpp"
#include "support/fixed_clock.hpp"

namespace
{
using system_monitor::RuntimeActivityCenterSnapshot;
using system_monitor::RuntimeActivitySnapshot;
using system_monitor::RuntimeActivityStatus;
using system_monitor::RuntimeActivityType;
using system_monitor::RuntimeResourceLevel;

// 2 to the power of 30. The byte counts in the threshold test are multiples of it: 1,610,612,736
// is 1.5 GiB and 2,684,354,560 is 2.5 GiB.
constexpr std::uint64_t GiB = 1ULL << 30;

// Builds a task with a random id. Times are text, as in the stored state; tasks that leave
// `created_at` at its default tie on time, so a case that checks order by time passes its own.
state::DownloadTaskSnapshot task(std::string state_raw, std::uint32_t sequence, std::string created_at = "100")
{
    state::DownloadTaskSnapshot t;
    t.id = uuid::new_v4();
    t.state_raw = std::move(state_raw);
    t.sequence_number = sequence;
    t.created_at = std::move(created_at);
    t.sequence_date = "20231115";
    return t;
}

// Without a task id the entry stands alone; with one it can be matched against that task's row.
state::RuntimeLogEntry log_entry(std::string title,
                                 std::string category = "系统",
                                 std::optional<uuid::Uuid> task_id = std::nullopt,
                                 std::string timestamp = "50")
{
    state::RuntimeLogEntry e;
    e.id = uuid::new_v4();
    e.title = std::move(title);
    e.category = std::move(category);
    e.task_id = task_id;
    e.timestamp = std::move(timestamp);
    e.message = "消息";
    return e;
}

// What one case feeds to the view. The sample is well below the CPU and memory thresholds, so a
// changed verdict can only come from the number of tasks.
struct Inputs
{
    state::AppState state;
    system_monitor::RuntimeResourceSnapshot sample{5.0, 100'000'000, 12, 3, "1700000000"};
    std::vector<ai_transcript::AiTranscriptRuntimeActivity> ai;
};

std::vector<std::string> ids(RuntimeActivityCenterSnapshot const& view)
{
    std::vector<std::string> out;
    for (auto const& row : view.activities)
    {
        out.push_back(row.id);
    }
    return out;
}

// Positional, in the order pause, resume, cancel, retry, copy; the cases below read as five flags.
system_monitor::RuntimeActivityCapabilities caps(bool pause, bool resume, bool cancel, bool retry, bool copy)
{
    return {pause, resume, cancel, retry, copy};
}

// `check` receives the inputs as well as the view because ids are random and can only be compared
// with those `arrange` produced.
struct Case
{
    std::string name;
    std::function<void(Inputs&)> arrange;
    std::function<void(Inputs const&, RuntimeActivityCenterSnapshot const&)> check;
};

TEST(RuntimeActivityCenter, RowsOrderCutHeaderAndLevels)
{
    std::vector<Case> const cases{
        {"empty state, no requests: idle",
         [](Inputs&) {},
         [](Inputs const&, RuntimeActivityCenterSnapshot const& v)
         {
             EXPECT_TRUE(v.activities.empty());
             EXPECT_EQ((system_monitor::RuntimeHeaderPresentation{false, "空闲", "当前没有处理任务",
                                                                  "空闲：当前没有正在处理或等待处理的任务。", 0, std::nullopt}),
                       v.header);
             EXPECT_EQ(system_monitor::RuntimeTaskOverview{}, v.overview);
             EXPECT_EQ((system_monitor::RuntimeResourceIndicators{RuntimeResourceLevel::Normal, RuntimeResourceLevel::Normal,
                                                                  "正常", "当前没有明显的后台卡顿来源。"}),
                       v.resource_indicators);
             EXPECT_EQ("1700000000", v.sampled_at);
         }},
        {"deleted and hidden tasks: no row; the deleted one still counted",
         [](Inputs& in)
         {
             // Two failed tasks go in and the count is 1: deletion removes the row but not the
             // failure, while hiding removes both. "TRUE" shows that the marker is read without
             // regard to case.
             auto deleted = task("failed", 1);
             deleted.deleted_at = "120";
             auto hidden = task("failed", 2);
             hidden.custom_field_values["__taskCenterHidden"] = "TRUE";
             in.state.download_task_history = {deleted, hidden};
         },
         [](Inputs const&, RuntimeActivityCenterSnapshot const& v)
         {
             EXPECT_TRUE(v.activities.empty());
             EXPECT_EQ(1u, v.overview.failed);
             EXPECT_EQ(std::vector<std::string>{"有失败任务，可在任务中心查看错误并重试。"}, v.overview.suggestions);
         }},
        {"\" Cancelled \": a failed row that may be retried, not counted",
         [](Inputs& in) { in.state.download_task_history = {task(" Cancelled ", 3)}; },
         [](Inputs const& in, RuntimeActivityCenterSnapshot const& v)
         {
             ASSERT_EQ(1u, v.activities.size());
             auto const& row = v.activities[0];
             EXPECT_EQ(uuid::to_string(in.state.download_task_history[0].id), row.id);
             // The raw state is trimmed and compared without case. The row borrows the failed
             // status so that retry is offered, but the overview counts failures by a separate
             // rule and stays at 0.
             EXPECT_EQ(RuntimeActivityStatus::Failed, row.status);
             EXPECT_EQ("任务失败", row.status_text);
             EXPECT_EQ("任务失败", row.message); // no message: the status label
             EXPECT_EQ("#003", row.task_label);
             // With no file path or publish text to name it, the row takes the label of its type
             // as title.
             EXPECT_EQ("下载", row.title);
             EXPECT_EQ(caps(false, false, false, true, true), row.capabilities);
             EXPECT_EQ(0u, v.overview.failed);
         }},
        {"\"__taskActivity\" \"TRUE\": copy only, whatever the status",
         [](Inputs& in)
         {
             // A downloading task may normally be paused and cancelled; the marker takes both away
             // and leaves copying.
             auto t = task("downloading", 4);
             t.custom_field_values["__taskActivity"] = "TRUE";
             in.state.download_task_history = {t};
         },
         [](Inputs const&, RuntimeActivityCenterSnapshot const& v)
         {
             ASSERT_EQ(1u, v.activities.size());
             EXPECT_EQ(caps(false, false, false, false, true), v.activities[0].capabilities);
         }},
        {"a paused capture task: cancel and copy, no resume",
         [](Inputs& in)
         {
             // The source mode is what removes resume here.
             auto t = task("paused", 5);
             t.custom_field_values["__sourceMode"] = "browserCapture";
             in.state.download_task_history = {t};
         },
         [](Inputs const&, RuntimeActivityCenterSnapshot const& v)
         {
             ASSERT_EQ(1u, v.activities.size());
             EXPECT_EQ(caps(false, false, true, false, true), v.activities[0].capabilities);
         }},
        {"a log entry of a task's own type is left to the task row; another type is shown",
         [](Inputs& in)
         {
             auto t = task("completed", 6);
             in.state.download_task_history = {t};
             // The first entry has the category of the task's own type and would repeat its row,
             // so it is dropped. The second is about the cover, a different type, and gets a row
             // that still names the task.
             in.state.runtime_logs = {log_entry("下载完成", "下载", t.id), log_entry("封面已生成", "封面", t.id)};
         },
         [](Inputs const& in, RuntimeActivityCenterSnapshot const& v)
         {
             auto const& t = in.state.download_task_history[0];
             EXPECT_EQ((std::vector<std::string>{uuid::to_string(t.id), "log:" + uuid::to_string(in.state.runtime_logs[1].id)}),
                       ids(v));
             ASSERT_EQ(2u, v.activities.size());
             EXPECT_EQ(RuntimeActivityType::Thumbnail, v.activities[1].activity_type);
             EXPECT_EQ(uuid::to_string(t.id), v.activities[1].task_id);
             EXPECT_EQ(1.0, v.activities[1].progress);
         }},
        {"repeated log titles differing in case and blanks: only the newest",
         [](Inputs& in)
         {
             // All three share one task id that has no task in the history, so no task row takes
             // them over and only the title rule is at work. Trimmed and without case, the titles
             // are equal; the entry with time 30 stays.
             auto const id = uuid::new_v4();
             in.state.runtime_logs = {log_entry("Sync Done", "系统", id, "30"), log_entry(" sync done ", "系统", id, "20"),
                                      log_entry("SYNC DONE", "系统", id, "10")};
         },
         [](Inputs const& in, RuntimeActivityCenterSnapshot const& v)
         { EXPECT_EQ(std::vector<std::string>{"log:" + uuid::to_string(in.state.runtime_logs[0].id)}, ids(v)); }},
        {"100 log entries: only the first 80 are looked at",
         [](Inputs& in)
         {
             for (int i = 0; i < 100; ++i)
             {
                 // Times fall from 1000 to 901, so the list is already newest first and entry 79
                 // is the last one to be shown.
                 in.state.runtime_logs.push_back(log_entry("事件 " + std::to_string(i), "系统", std::nullopt, std::to_string(1000 - i)));
             }
         },
         [](Inputs const& in, RuntimeActivityCenterSnapshot const& v)
         {
             ASSERT_EQ(80u, v.activities.size());
             EXPECT_EQ("log:" + uuid::to_string(in.state.runtime_logs[79].id), v.activities.back().id);
         }},
        {"250 finished rows: 200 kept",
         [](Inputs& in)
         {
             for (std::uint32_t i = 0; i < 250; ++i)
             {
                 in.state.download_task_history.push_back(task("completed", i + 1, std::to_string(i)));
             }
         },
         [](Inputs const&, RuntimeActivityCenterSnapshot const& v) { EXPECT_EQ(200u, v.activities.size()); }},
        {"230 active and 50 finished rows: every active row, no finished one",
         [](Inputs& in)
         {
             for (std::uint32_t i = 0; i < 280; ++i)
             {
                 // With 230 active rows the limit of 200 is already exceeded. Active rows are not
                 // cut, and finished ones only fill places that are left, here none.
                 in.state.download_task_history.push_back(task(i < 230 ? "queued" : "completed", i + 1));
             }
         },
         [](Inputs const&, RuntimeActivityCenterSnapshot const& v)
         {
             ASSERT_EQ(230u, v.activities.size());
             EXPECT_EQ(RuntimeActivityStatus::Queued, v.activities.back().status);
             // More than ten active rows: the verdict says so.
             EXPECT_EQ("后台任务较多", v.resource_indicators.performance_state_text);
         }},
        {"order: status, type rank, newer first, non-numeric time as 0, then id",
         [](Inputs& in)
         {
             // Times are chosen to work against the other keys. The older transcription (5) comes
             // before the download (10), and the AI request (20) comes third, because type rank is
             // compared before time. Paused follows running, then failed, then completed. Among
             // the completed, "+300" reads as 300, " 200 " as 200 and "soon" as 0.
             auto running_download = task("downloading", 1, "10");
             auto running_transcription = task("running", 2, "5");
             // The task kind changes the row's type from download to transcription, which ranks
             // higher.
             running_transcription.custom_field_values["__taskKind"] = "ocr";
             auto failed = task("failed", 3, "1");
             auto completed_new = task("completed", 4, "+300");
             auto completed_text = task("completed", 5, "soon");
             auto completed_old = task("completed", 6, " 200 ");
             auto paused = task("paused", 7, "1");
             in.state.download_task_history = {completed_text, completed_old, failed,          paused,
                                               completed_new,  running_download, running_transcription};
             in.ai = {{"req-1", "AI 纠错", "正在生成 AI 文稿", "20"}};
         },
         [](Inputs const& in, RuntimeActivityCenterSnapshot const& v)
         {
             auto const& t = in.state.download_task_history;
             // Indexes into the history as stored, not into the sorted view: 6 is the
             // transcription, 0 the task with the time "soon".
             auto id = [&t](std::size_t i) { return uuid::to_string(t[i].id); };
             EXPECT_EQ((std::vector<std::string>{id(6), id(5), "ai:req-1", id(3), id(2), id(4), id(1), id(0)}), ids(v));
             EXPECT_EQ("处理", v.header.status_text);
             // Two running tasks and the AI request.
             EXPECT_EQ(3u, v.header.active_count); // paused rows do not count
         }},
        {"two queued rows: the first one's text and how many more",
         [](Inputs& in)
         {
             // The later time puts this one first, so it supplies the action text. Its publish
             // text appears only in the detail; the second task has no message or name and falls
             // back to "等待中" and "下载".
             auto first = task("queued", 1, "20");
             first.message = "等待下载";
             first.publish_text = "第一条";
             auto second = task("queued", 2, "10");
             in.state.download_task_history = {first, second};
         },
         [](Inputs const&, RuntimeActivityCenterSnapshot const& v)
         {
             EXPECT_EQ("等待下载 · #001 · 另有 1 项", v.header.action_text);
             EXPECT_EQ("等待：等待下载 · #001 · 第一条\n等待：等待中 · #002 · 下载", v.header.detail_text);
             EXPECT_TRUE(v.header.is_processing);
             // Waiting rows have no progress to report.
             EXPECT_EQ(std::nullopt, v.header.progress);
         }},
        {"a running #012 row with a blank message: what it is doing and its label",
         [](Inputs&) {},
         [](Inputs const&, RuntimeActivityCenterSnapshot const&)
         {
             // Calls the header function directly with a row made by hand, which is why this case
             // arranges nothing and ignores the view.
             RuntimeActivitySnapshot row;
             row.id = "x";
             row.task_label = "#012";
             row.activity_type = RuntimeActivityType::Download;
             row.status = RuntimeActivityStatus::Running;
             row.message = "  ";
             // Above the valid range, and limited to 1.0 in the header.
             row.progress = 1.5;
             auto const header = system_monitor::runtime_header_presentation({row});
             EXPECT_EQ("正在下载 · #012", header.action_text);
             EXPECT_EQ("处理：正在下载 · #012", header.detail_text);
             EXPECT_EQ(1.0, header.progress);
         }},
    };
    test_support::FixedClock clock{1'700'000'000};
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Fresh inputs for each case, so nothing carries over from the one before.
        Inputs in;
        c.arrange(in);
        auto const view = system_monitor::build_runtime_activity_center_snapshot_with_ai(in.state, in.sample, in.ai, clock);
        c.check(in, view);
    }
}

TEST(RuntimeActivityCenter, LevelsAtTheirExactThresholds)
{
    using L = RuntimeResourceLevel;
    struct Row
    {
        std::optional<double> cpu;
        std::uint64_t memory;
        std::uint64_t active;
        L want_cpu;
        L want_memory;
        std::string_view state;
    };
    // Limits are inclusive: CPU is elevated from 70.0 and critical from 90.0, memory from 1.5 GiB
    // and 2.5 GiB; one byte less, 1,610,612,735, is still normal. Critical CPU alone gives "可能卡顿",
    // whereas critical memory without it gives only "占用偏高". An unavailable CPU reading does not
    // raise the verdict. With both levels normal, 11 active tasks change the text and 10 do not.
    std::vector<Row> const rows{
        {std::nullopt, 0, 0, L::Unavailable, L::Normal, "正常"},
        {69.9, 0, 0, L::Normal, L::Normal, "正常"},
        {70.0, 0, 0, L::Elevated, L::Normal, "占用偏高"},
        {90.0, 0, 0, L::Critical, L::Normal, "可能卡顿"},
        {90.0, 2'684'354'560, 0, L::Critical, L::Critical, "可能卡顿"},
        {95.0, 1'610'612'736, 0, L::Critical, L::Elevated, "可能卡顿"},
        {10.0, 1'610'612'735, 0, L::Normal, L::Normal, "正常"},
        {10.0, 1'610'612'736, 0, L::Normal, L::Elevated, "占用偏高"},
        {std::nullopt, 2'684'354'560, 0, L::Unavailable, L::Critical, "占用偏高"},
        {75.0, 2 * GiB, 0, L::Elevated, L::Elevated, "占用偏高"},
        {10.0, 0, 11, L::Normal, L::Normal, "后台任务较多"},
        {10.0, 0, 10, L::Normal, L::Normal, "正常"},
    };
    for (auto const& r : rows)
    {
        // Shows an unavailable CPU reading as -1, since an empty optional has no number to print.
        SCOPED_TRACE(testing::Message() << "cpu " << r.cpu.value_or(-1) << " memory " << r.memory << " active " << r.active);
        system_monitor::RuntimeResourceSnapshot sample;
        sample.cpu_percent = r.cpu;
        sample.memory_bytes = r.memory;
        auto const got = system_monitor::runtime_resource_indicators(sample, r.active);
        EXPECT_EQ(r.want_cpu, got.cpu);
        EXPECT_EQ(r.want_memory, got.memory);
        EXPECT_EQ(r.state, got.performance_state_text);
    }
}

TEST(RuntimeActivityCenter, TextsAreRedactedAndBoundedBeforeTheyReachARow)
{
    auto t = task("failed", 9);
    // Split at both separators, the parts after the last slash are blank and skipped; the one
    // before is " clip.mp4 ", which is trimmed.
    t.downloaded_video_path = "/home/someone/视频\\ clip.mp4 /  ";
    // Puts a link with a query, a mobile number and an overlong tail into one message, so
    // redaction and shortening have to work together. The tail comes last, so the cut falls into
    // the x's and the masked number stays visible.
    t.message = "下载失败：https://www.example.com/a/b/c?token=secret 手机 13912345678 " + std::string(1200, 'x');
    auto const row = system_monitor::task_runtime_activity(t);
    EXPECT_EQ("clip.mp4", row.title); // the last non-blank component, either separator
    EXPECT_EQ(std::string::npos, row.message.find("secret"));
    EXPECT_EQ(std::string::npos, row.message.find("13912345678"));
    // The first digit and ten asterisks keep the length of the number.
    EXPECT_NE(std::string::npos, row.message.find("1**********"));
    EXPECT_TRUE(row.message.ends_with("…"));
    // Counts characters, not bytes: in UTF-8 a continuation byte has the top bits 10, so only
    // bytes that start a character add one. The limit of 1,000 includes the ellipsis.
    EXPECT_EQ(1000u, [&] {
        std::size_t n = 0;
        for (unsigned char c : row.message)
        {
            n += (c & 0xC0) != 0x80;
        }
        return n;
    }());

    // The limit covers the ellipsis. A text of exactly 160 characters stays whole; one of 161
    // becomes 159 characters and "…", again 160.
    struct Bound
    {
        std::size_t length;
        std::size_t limit;
        std::string want_tail;
        std::size_t want_length;
    };
    // Counted in characters: a multi-byte character is one.
    for (auto const& b : std::vector<Bound>{{160, 160, "视", 160}, {161, 160, "…", 160}, {70'000, 65'536, "…", 65'536}})
    {
        SCOPED_TRACE(b.length);
        std::string text;
        for (std::size_t i = 0; i < b.length; ++i)
        {
            text += "视";
        }
        auto const got = system_monitor::bounded_runtime_activity_text(text, b.limit);
        EXPECT_TRUE(got.ends_with(b.want_tail));
        // "视" and "…" take three bytes each. For the cut text of 480 bytes that gives (480 - 3) /
        // 3 + 1 = 160; the uncut one is 480 / 3 = 160.
        auto const chars = b.want_tail == "…" ? (got.size() - 3) / 3 + 1 : got.size() / 3;
        EXPECT_EQ(b.want_length, chars);
    }
}

TEST(RuntimeDiagnosticRedaction, HomeFoldersLinksAndMobileNumbers)
{
    struct Row
    {
        std::string text;
        // The two homes are matched differently: the first literally, so "C:/Users/ann" does not
        // touch a path with backslashes; the second in either slash form.
        system_monitor::RedactionHomes homes;
        std::string want;
    };
    // A home of "/" is ignored, with or without blanks around it, or each slash in a text would be
    // replaced. A mobile number is masked only when it stands as exactly 11 digits with a valid
    // prefix: 12 digits in a row are left alone, and so is one that starts with 129. A link keeps
    // its host and the first two path parts; the rest of the path is hidden and the query dropped.
    std::vector<Row> const rows{
        {"打开 /home/ann/视频/a.mp4 与 /home/ann", {"/home/ann", std::nullopt}, "打开 $HOME/视频/a.mp4 与 $HOME"},
        {"C:\\Users\\ann\\a.mp4 和 C:/Users/ann/b.mp4", {std::nullopt, "C:\\Users\\ann"}, "$HOME\\a.mp4 和 $HOME/b.mp4"},
        {"C:\\Users\\ann\\a.mp4", {"C:/Users/ann", std::nullopt}, "C:\\Users\\ann\\a.mp4"},
        {"/a/b", {"/", std::nullopt}, "/a/b"},
        {"/a/b", {" / ", std::nullopt}, "/a/b"},
        {"电话13912345678", {}, "电话1**********"},
        {"电话139123456789", {}, "电话139123456789"},
        {"电话12912345678", {}, "电话12912345678"},
        {"号码 13812345678，另 15012345678", {}, "号码 1**********，另 1**********"},
        {"见 https://www.douyin.com/video/123/abc?x=1", {}, "见 https://www.douyin.com/video/123/[已隐藏]"},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.text);
        // The homes are passed in, so the result does not depend on the user who runs the test.
        EXPECT_EQ(r.want, system_monitor::redact_runtime_diagnostic_text(r.text, r.homes));
    }
}

TEST(RuntimeActivityCenter, LogTypesByKeyword)
{
    struct Row
    {
        std::string category;
        std::string title;
        RuntimeActivityType want;
    };
    // Keywords are looked for in the category and the title, in Chinese and English. Several rows
    // contain words of more than one type, so precedence matters: "文稿已导出" under "导出" is Markdown
    // although it mentions a transcript, and "主页识别完成" is homepage recognition while "识别完成" under
    // "OCR" is transcription. Without a keyword the type is System.
    std::vector<Row> const rows{
        {"AI", "文稿已生成", RuntimeActivityType::AiTranscript}, {"系统", "Transcript by AI", RuntimeActivityType::AiTranscript},
        {"系统", "主页识别完成", RuntimeActivityType::HomepageRecognition}, {"账号", "登录", RuntimeActivityType::ControlCenter},
        {"导出", "文稿已导出", RuntimeActivityType::Markdown},      {"数据库", "保存", RuntimeActivityType::Database},
        {"系统", "Cover ready", RuntimeActivityType::Thumbnail},    {"OCR", "识别完成", RuntimeActivityType::Transcription},
        {"下载", "完成", RuntimeActivityType::Download},            {"系统", "启动", RuntimeActivityType::System},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.category + " " + r.title);
        // The helper takes the title first, the reverse of the order in the table.
        EXPECT_EQ(r.want, system_monitor::runtime_activity_type_for_log(log_entry(r.title, r.category)));
    }
}

TEST(RuntimeActivityCenter, RowsTravelWithTheirWireNames)
{
    auto t = task("downloading", 7);
    // A fraction that binary floating point holds exactly, so it can be compared for equality
    // after the trip through text.
    t.progress = 0.25;
    auto const text = json::to_text(system_monitor::task_runtime_activity(t));
    auto const wire = nlohmann::json::parse(text);
    EXPECT_EQ("download", wire.at("activityType"));
    EXPECT_EQ("running", wire.at("status"));
    EXPECT_EQ(0.25, wire.at("progress"));
    // Compared as parsed objects, so the order of the five flags does not matter here.
    EXPECT_EQ(nlohmann::json::parse(R"({"canPause":true,"canResume":false,"canCancel":true,"canRetry":false,"canCopyLog":true})"),
              wire.at("capabilities"));
    std::vector<std::string> keys;
    for (auto it = wire.begin(); it != wire.end(); ++it)
    {
        keys.push_back(it.key());
    }
    // Catches a field that is added to the wire form or dropped from it.
    EXPECT_EQ(12u, keys.size());
    // Looked up in the raw text because nlohmann::json sorts the keys of a parsed object, which
    // loses the order in which they were written.
    EXPECT_EQ(0u, text.find(R"({"id":")"));
}

} // namespace
