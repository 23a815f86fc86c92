/*
 * Builds log entries with bounded texts and keeps the list newest first, within a limit on entries
 * and one on text size. push_task_runtime_log derives title, level and category from a task and
 * hands them to push_runtime_log, which sanitizes and shortens the texts, drops a repeated error,
 * builds the copy text, inserts the entry and trims the old end. Shortening must come before the
 * repeat test, because the stored texts it compares with are already shortened. The list belongs
 * to the caller, and nothing here locks it.
 */
#include "state/runtime_log.hpp"

#include <charconv>

#include "state/error_text.hpp"
#include "state/text.hpp"

namespace state
{

namespace
{

constexpr std::size_t CategoryLimit = 64;
constexpr std::size_t TitleLimit = 160;
constexpr std::size_t MessageLimit = 1000;
constexpr std::size_t DetailLimit = 4000;
constexpr std::size_t ErrorTextLimit = 320;
constexpr std::uint64_t RepeatWindowSeconds = 5;

// An unsigned decimal integer as Unix seconds are written; a leading "+" is taken, anything else fails.
[[nodiscard]] std::optional<std::uint64_t> unsigned_seconds(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
    {
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Reaching the end of the text is required, so "12s" fails, as does a number too large for 64
    // bits. The empty case includes a lone "+", whose sign was removed above.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
    {
        return std::nullopt;
    }
    return value;
}

// Sizes are in bytes, so a common Chinese character in UTF-8 counts as three. The copy text
// repeats the other texts, which therefore weigh in about twice; id, timestamp and task label are
// not counted.
[[nodiscard]] std::size_t entry_text_size(RuntimeLogEntry const& entry)
{
    return entry.category.size() + entry.level.size() + entry.title.size() + entry.message.size() +
           (entry.detail ? entry.detail->size() : 0) + (entry.copy_text ? entry.copy_text->size() : 0);
}

// Whether an error entry with the same category, task, title and message was added less than five
// seconds before `now`; a timestamp later than now counts as now, one that is no number never matches.
[[nodiscard]] bool repeats_recent_error(std::vector<RuntimeLogEntry> const& logs,
                                        std::string_view category,
                                        std::optional<uuid::Uuid> const& task_id,
                                        std::string_view title,
                                        std::string_view message,
                                        std::uint64_t now)
{
    for (auto const& entry : logs)
    {
        if (entry.level != "error" || entry.category != category || entry.task_id != task_id ||
            entry.title != title || entry.message != message)
        {
            continue;
        }
        auto const at = unsigned_seconds(entry.timestamp);
        if (!at)
        {
            continue;
        }
        // The comparison comes first because the unsigned subtraction would wrap for a timestamp
        // later than `now`.
        std::uint64_t const age = *at > now ? 0 : now - *at;
        // A dropped repeat leaves no trace, so the window runs from the stored entry: an error
        // raised once a second is stored at second 0, dropped at 1 to 4 and stored again at 5.
        if (age < RepeatWindowSeconds)
        {
            return true;
        }
    }
    return false;
}

} // namespace

RuntimeLogEntry new_runtime_log_entry(Clock const& clock)
{
    RuntimeLogEntry entry;
    entry.id = uuid::new_v4();
    entry.timestamp = now_text(clock);
    return entry;
}

std::string bounded_runtime_log_text(std::string_view text, std::size_t limit)
{
    // The limit is applied after sanitizing, so it bears on the text that is really stored.
    std::string const sanitized = sanitize_error_text(text);
    if (is_html_page(sanitized))
    {
        // For an HTML page `limit` plays no part; the result is whatever concise_runtime_error
        // makes of the page.
        return concise_runtime_error(sanitized);
    }
    return bounded_runtime_text(sanitized, limit);
}

std::string build_runtime_log_copy_text(std::string_view category,
                                        std::string_view level,
                                        std::optional<uuid::Uuid> const& task_id,
                                        std::optional<std::string_view> task_label,
                                        std::string_view title,
                                        std::string_view message,
                                        std::optional<std::string_view> detail,
                                        Clock const& clock)
{
    std::string out;
    // This is only an estimate to save reallocations; the string may still grow past it, as the
    // task lines are not included.
    out.reserve(64 + category.size() + level.size() + title.size() + message.size() +
                (detail ? detail->size() : 0));
    out.append("时间：").append(now_text(clock));
    out.append("\n等级：").append(level);
    out.append("\n模块：").append(category);
    out.append("\n标题：").append(title);
    out.append("\n消息：").append(message);
    if (task_id)
    {
        out.append("\n任务ID：").append(uuid::to_string(*task_id));
    }
    if (task_label)
    {
        out.append("\n任务标签：").append(*task_label);
    }
    // A blank detail gets no line, whereas a task label is written whenever one is given, even an
    // empty one.
    if (detail && !is_blank(*detail))
    {
        out.append("\n详情：").append(*detail);
    }
    return out;
}

void push_runtime_log(std::vector<RuntimeLogEntry>& logs,
                      std::string_view category,
                      std::string_view level,
                      DownloadTaskSnapshot const* task,
                      std::string_view title,
                      std::string_view message,
                      std::optional<std::string_view> detail,
                      Clock const& clock)
{
    // Without a task both stay empty, and the repeat test then matches only entries that have no
    // task either.
    std::optional<std::string> label;
    std::optional<uuid::Uuid> task_id;
    if (task != nullptr)
    {
        label = task_sequence_label(task->sequence_number);
        task_id = task->id;
    }
    std::string bounded_category = bounded_runtime_text(sanitize_error_text(category), CategoryLimit);
    std::string bounded_title = bounded_runtime_text(sanitize_error_text(title), TitleLimit);
    bool const is_error = level == "error";
    // Errors have the tighter limit of 320 for message and detail alike; other levels get 1000 and
    // 4000.
    std::string bounded_message = bounded_runtime_log_text(message, is_error ? ErrorTextLimit : MessageLimit);
    std::optional<std::string> bounded_detail;
    if (detail)
    {
        bounded_detail = bounded_runtime_log_text(*detail, is_error ? ErrorTextLimit : DetailLimit);
    }

    std::string const now = now_text(clock);
    // Only errors are tested; equal entries of other levels are all stored.
    if (is_error && repeats_recent_error(logs,
                                         bounded_category,
                                         task_id,
                                         bounded_title,
                                         bounded_message,
                                         unsigned_seconds(now).value_or(0)))
    {
        return;
    }

    RuntimeLogEntry entry;
    // The copy text is built before the moves below, which hand over the very strings it reads.
    entry.copy_text = build_runtime_log_copy_text(
        bounded_category,
        level,
        task_id,
        label ? std::optional<std::string_view>(*label) : std::nullopt,
        bounded_title,
        bounded_message,
        bounded_detail ? std::optional<std::string_view>(*bounded_detail) : std::nullopt,
        clock);
    entry.id = uuid::new_v4();
    entry.timestamp = now;
    entry.category = std::move(bounded_category);
    entry.level = std::string(level);
    entry.task_id = task_id;
    entry.task_label = std::move(label);
    entry.title = std::move(bounded_title);
    entry.message = std::move(bounded_message);
    entry.detail = std::move(bounded_detail);

    // With the newest entry in front, both trims below can take the oldest from the back.
    logs.insert(logs.begin(), std::move(entry));
    if (logs.size() > RuntimeLogMaxEntries)
    {
        logs.resize(RuntimeLogMaxEntries);
    }
    // A running total gives the same result as recounting after each removal.
    std::size_t total = runtime_log_text_size(logs);
    // The total is lowered by the same measure that built it, so it reaches exactly 0 with an
    // empty list and cannot wrap. The newest entry has no exemption: if it exceeded the limit
    // alone, it would be removed too.
    while (total > RuntimeLogMaxTextBytes && !logs.empty())
    {
        total -= entry_text_size(logs.back());
        logs.pop_back();
    }
}

void push_task_runtime_log(std::vector<RuntimeLogEntry>& logs,
                           DownloadTaskSnapshot const& task,
                           Clock const& clock)
{
    // These starting values stand for every state not listed below; only a failed task is logged
    // as an error and so falls under the repeat test.
    std::string_view title = "任务状态更新";
    std::string_view level = "info";
    if (task.state_raw == task_state::Queued)
    {
        title = "任务等待中";
    }
    else if (task.state_raw == task_state::Downloading)
    {
        title = "任务进行中";
    }
    else if (task.state_raw == task_state::Paused)
    {
        title = "任务已暂停";
    }
    else if (task.state_raw == task_state::Completed)
    {
        title = "任务完成";
    }
    else if (task.state_raw == task_state::Failed)
    {
        title = "任务失败";
        level = "error";
    }

    std::string_view category = "下载";
    // A task with no kind, or with one not listed here, stays in the download category.
    if (auto const kind = task.custom_field_values.find(task_key::Kind);
        kind != task.custom_field_values.end())
    {
        if (kind->second == task_kind::Ocr)
        {
            category = "OCR";
        }
        else if (kind->second == task_kind::Transcription)
        {
            category = "转写";
        }
        else if (kind->second == task_kind::Metadata)
        {
            category = "元数据";
        }
    }

    // A task without a message shows its title in both places. The view points into `task` or at a
    // literal, and both outlive the call below.
    std::string_view const message = task.message ? std::string_view(*task.message) : title;
    // The task's link goes in as the detail, so it is sanitized and shortened like any other, to
    // 320 for a failed task.
    push_runtime_log(logs, category, level, &task, title, message, std::string_view(task.link), clock);
}

// Uses the same measure per entry as the trimming in push_runtime_log, which starts from this
// total.
std::size_t runtime_log_text_size(std::vector<RuntimeLogEntry> const& logs)
{
    std::size_t total = 0;
    for (auto const& entry : logs)
    {
        total += entry_text_size(entry);
    }
    return total;
}

} // namespace state
