// The runtime monitor's view: activity rows of tasks, log events and AI requests, their order, the
// header line, the resource verdict, and the redaction and bounding of every text they show.

#define MOVUNA_SYSTEM_MONITOR_INTERNAL
#include "repository/relink_keys.hpp"
#include "runtime/system_monitor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <set>
#include <tuple>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/uuid.hpp"
#include "downloader/wechat.hpp"
#include "runtime/system_monitor_p.hpp"
#include "state/task_record.hpp"
#include "state/text.hpp"

namespace system_monitor
{

namespace
{

constexpr std::array<std::string_view, 9> TypeWire{"download",     "transcription", "thumbnail",
                                                   "homepageRecognition", "database", "controlCenter",
                                                   "markdown",     "aiTranscript",  "system"};
constexpr std::array<std::string_view, 9> TypeLabel{"下载", "语音转写", "封面",   "主页识别", "数据库",
                                                    "控制中心", "Markdown", "AI 文稿", "系统"};
// Transcription first, then download; AI text before Markdown.
constexpr std::array<int, 9> TypeRank{1, 0, 2, 3, 4, 5, 7, 6, 8};
constexpr std::array<std::string_view, 5> StatusWire{"running", "queued", "paused", "completed", "failed"};
constexpr std::array<std::string_view, 5> StatusLabel{"进行中", "等待中", "已暂停", "已完成", "任务失败"};
// Failed rows come before completed ones.
constexpr std::array<int, 5> StatusRank{0, 1, 2, 4, 3};
constexpr std::array<std::string_view, 5> ActionWire{"pause", "resume", "cancel", "retry", "copyLog"};
constexpr std::array<std::string_view, 4> LevelWire{"normal", "elevated", "critical", "unavailable"};

constexpr std::string_view Ellipsis = "…";

// `updatedAt` may be any unsigned number of up to 128 bits.
__extension__ using U128 = unsigned __int128;

bool is_active(RuntimeActivityStatus status)
{
    return status == RuntimeActivityStatus::Running || status == RuntimeActivityStatus::Queued ||
           status == RuntimeActivityStatus::Paused;
}

std::string_view custom_value(state::DownloadTaskSnapshot const& task, std::string_view key)
{
    auto const found = task.custom_field_values.find(key);
    return found == task.custom_field_values.end() ? std::string_view() : std::string_view(found->second);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii::to_lower(x) == ascii::to_lower(y); });
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    if (from.empty())
    {
        return;
    }
    std::string out;
    std::size_t start = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start))
    {
        out.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    if (start == 0)
    {
        return;
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

void replace_home(std::string& text, std::optional<std::string> const& value)
{
    if (!value || !state::is_valid_utf8(*value) || state::trim(*value).size() < 2)
    {
        return;
    }
    replace_all(text, *value, "$HOME");
    std::string forward = *value;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    replace_all(text, forward, "$HOME");
}

// Runs of exactly eleven ASCII digits that look like a mainland mobile number.
std::string mask_mobile_numbers(std::string const& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        if (!ascii::is_digit(static_cast<unsigned char>(text[i])))
        {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && ascii::is_digit(static_cast<unsigned char>(text[end])))
        {
            ++end;
        }
        if (end - i == 11 && text[i] == '1' && text[i + 1] >= '3' && text[i + 1] <= '9')
        {
            out.append("1**********");
        }
        else
        {
            out.append(text, i, end - i);
        }
        i = end;
    }
    return out;
}

// `updatedAt` as a number: optional "+", then an unsigned integer of up to 128 bits; anything else 0.
U128 updated_number(std::string_view text)
{
    auto t = state::trim(text);
    if (!t.empty() && t.front() == '+')
    {
        t.remove_prefix(1);
    }
    if (t.empty())
    {
        return 0;
    }
    U128 value = 0;
    constexpr auto max = ~static_cast<U128>(0);
    for (char const c : t)
    {
        if (!ascii::is_digit(static_cast<unsigned char>(c)))
        {
            return 0;
        }
        auto const digit = static_cast<unsigned>(c - '0');
        if (value > (max - digit) / 10)
        {
            return 0;
        }
        value = value * 10 + digit;
    }
    return value;
}

// What the row order compares, taken once per row.
struct OrderKey
{
    int status_rank = 0;
    int type_rank = 0;
    U128 updated = 0;
};

OrderKey order_key(RuntimeActivityStatus status, RuntimeActivityType type, std::string_view updated_at)
{
    return OrderKey{StatusRank[static_cast<std::size_t>(status)], TypeRank[static_cast<std::size_t>(type)],
                    updated_number(updated_at)};
}

std::weak_ordering compare_keys(OrderKey const& a, std::string_view a_id, OrderKey const& b, std::string_view b_id)
{
    if (auto c = a.status_rank <=> b.status_rank; c != 0)
    {
        return c;
    }
    if (auto c = a.type_rank <=> b.type_rank; c != 0)
    {
        return c;
    }
    if (a.updated != b.updated)
    {
        return a.updated > b.updated ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    return a_id.compare(b_id) <=> 0;
}

struct TaskStatus
{
    RuntimeActivityStatus status = RuntimeActivityStatus::Queued;
    bool retry = false;
};

TaskStatus task_status(std::string_view state_raw)
{
    auto const s = ascii::to_lower(state::trim(state_raw));
    if (s == "running" || s == "downloading")
    {
        return {RuntimeActivityStatus::Running, false};
    }
    if (s == "paused")
    {
        return {RuntimeActivityStatus::Paused, false};
    }
    if (s == "completed" || s == "succeeded" || s == "success")
    {
        return {RuntimeActivityStatus::Completed, false};
    }
    if (s == "failed" || s == "canceled" || s == "cancelled")
    {
        return {RuntimeActivityStatus::Failed, true};
    }
    return {RuntimeActivityStatus::Queued, false};
}

std::string const& task_updated_at(state::DownloadTaskSnapshot const& task)
{
    if (task.completed_at)
    {
        return *task.completed_at;
    }
    if (task.failed_at)
    {
        return *task.failed_at;
    }
    return task.created_at;
}

std::optional<double> clamped_progress(std::optional<double> progress)
{
    if (!progress || !std::isfinite(*progress))
    {
        return std::nullopt;
    }
    return std::clamp(*progress, 0.0, 1.0);
}

std::string shown_text(std::string_view text, std::size_t limit)
{
    return bounded_runtime_activity_text(redact_runtime_diagnostic_text(text), limit);
}

bool task_visible(state::DownloadTaskSnapshot const& task)
{
    return !state::task_hidden_from_center(task) && !task.deleted_at;
}

RuntimeActivitySnapshot log_runtime_activity(state::RuntimeLogEntry const& entry, RuntimeActivityType type)
{
    RuntimeActivitySnapshot row;
    row.id = "log:" + uuid::to_string(entry.id);
    if (entry.task_id)
    {
        row.task_id = uuid::to_string(*entry.task_id);
    }
    row.task_label = entry.task_label;
    row.activity_type = type;
    bool const failed = equals_ignoring_ascii_case(entry.level, "error");
    row.status = failed ? RuntimeActivityStatus::Failed : RuntimeActivityStatus::Completed;
    row.status_text = label(row.status);
    row.progress = failed ? std::nullopt : std::optional<double>(1.0);
    row.title = shown_text(entry.title, ActivityTitleLimit);
    row.message = shown_text(entry.message, ActivityMessageLimit);
    row.started_at = entry.timestamp;
    row.updated_at = entry.timestamp;
    row.capabilities.can_copy_log = true;
    return row;
}

// The header's text of one row: its message, else what it is doing, with its task label.
std::string header_text(RuntimeActivitySnapshot const& row)
{
    auto const message = state::trim(row.message);
    std::string text;
    if (!message.empty())
    {
        text = message;
    }
    else
    {
        text = row.status == RuntimeActivityStatus::Running ? "正在" : "等待";
        text += label(row.activity_type);
    }
    if (row.task_label && text.find(*row.task_label) == std::string::npos)
    {
        text += " · " + *row.task_label;
    }
    return text;
}

// One row to be, before its texts are built: the order needs only these.
struct Candidate
{
    enum class Source : std::uint8_t
    {
        Task,
        Log,
        Ai,
    };
    Source source = Source::Task;
    std::size_t index = 0;
    RuntimeActivityStatus status = RuntimeActivityStatus::Queued;
    RuntimeActivityType type = RuntimeActivityType::System;
    std::string id;
    OrderKey key;
};

struct TaskTypeKey
{
    uuid::Uuid id;
    RuntimeActivityType type;
    friend bool operator==(TaskTypeKey const&, TaskTypeKey const&) = default;
};

struct TaskTypeKeyHash
{
    std::size_t operator()(TaskTypeKey const& k) const noexcept
    {
        std::size_t h = static_cast<std::size_t>(k.type);
        for (auto const b : k.id.bytes)
        {
            h = h * 131 + b;
        }
        return h;
    }
};

} // namespace

std::string_view wire_name(RuntimeActivityType type) noexcept
{
    return TypeWire[static_cast<std::size_t>(type)];
}

std::string_view wire_name(RuntimeActivityStatus status) noexcept
{
    return StatusWire[static_cast<std::size_t>(status)];
}

std::string_view wire_name(RuntimeActivityAction action) noexcept
{
    return ActionWire[static_cast<std::size_t>(action)];
}

std::string_view wire_name(RuntimeResourceLevel level) noexcept
{
    return LevelWire[static_cast<std::size_t>(level)];
}

std::string_view label(RuntimeActivityType type) noexcept
{
    return TypeLabel[static_cast<std::size_t>(type)];
}

std::string_view label(RuntimeActivityStatus status) noexcept
{
    return StatusLabel[static_cast<std::size_t>(status)];
}

std::optional<RuntimeActivityAction> parse_runtime_activity_action(std::string_view text) noexcept
{
    for (std::size_t i = 0; i < ActionWire.size(); ++i)
    {
        if (ActionWire[i] == text)
        {
            return static_cast<RuntimeActivityAction>(i);
        }
    }
    return std::nullopt;
}

std::string bounded_runtime_activity_text(std::string_view text, std::size_t limit)
{
    // Characters are counted by their lead bytes; the texts here are well-formed UTF-8.
    std::size_t count = 0;
    std::size_t cut = text.size(); // byte offset where character number limit-1 starts
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
        {
            if (count + 1 == limit)
            {
                cut = i;
            }
            ++count;
        }
    }
    if (count <= limit || limit == 0)
    {
        return std::string(text);
    }
    std::string out(text.substr(0, cut));
    out += Ellipsis;
    return out;
}

RedactionHomes redaction_homes_from_environment()
{
    RedactionHomes homes;
    if (char const* home = std::getenv("HOME"))
    {
        homes.home = home;
    }
    if (char const* profile = std::getenv("USERPROFILE"))
    {
        homes.user_profile = profile;
    }
    return homes;
}

std::string redact_runtime_diagnostic_text(std::string_view text)
{
    return redact_runtime_diagnostic_text(text, redaction_homes_from_environment());
}

std::string redact_runtime_diagnostic_text(std::string_view text, RedactionHomes const& homes)
{
    auto out = downloader::wechat::sanitize_sensitive_text(text);
    replace_home(out, homes.home);
    replace_home(out, homes.user_profile);
    return mask_mobile_numbers(out);
}

RuntimeActivityType runtime_activity_type_for_task(state::DownloadTaskSnapshot const& task)
{
    auto const kind = custom_value(task, state::task_key::Kind);
    if (kind == "transcription" || kind == "ocr")
    {
        return RuntimeActivityType::Transcription;
    }
    if (kind == "metadata" || kind == "thumbnail")
    {
        return RuntimeActivityType::Thumbnail;
    }
    if (kind == "homepageRecognition")
    {
        return RuntimeActivityType::HomepageRecognition;
    }
    if (kind == "database")
    {
        return RuntimeActivityType::Database;
    }
    if (kind == "controlCenter")
    {
        return RuntimeActivityType::ControlCenter;
    }
    if (kind == "markdown")
    {
        return RuntimeActivityType::Markdown;
    }
    if (kind == "aiTranscript")
    {
        return RuntimeActivityType::AiTranscript;
    }
    if (kind == "system")
    {
        return RuntimeActivityType::System;
    }
    return RuntimeActivityType::Download;
}

RuntimeActivityType runtime_activity_type_for_log(state::RuntimeLogEntry const& entry)
{
    std::string text = ascii::to_lower(entry.category);
    text += ' ';
    text += ascii::to_lower(entry.title);
    auto has = [&text](std::initializer_list<std::string_view> words)
    { return std::any_of(words.begin(), words.end(), [&text](std::string_view w) { return text.find(w) != std::string::npos; }); };
    if (has({"ai"}) && has({"文稿", "transcript"}))
    {
        return RuntimeActivityType::AiTranscript;
    }
    if (has({"主页", "homepage"}))
    {
        return RuntimeActivityType::HomepageRecognition;
    }
    if (has({"控制中心", "control center", "账号", "account"}))
    {
        return RuntimeActivityType::ControlCenter;
    }
    if (has({"markdown", "文稿"}))
    {
        return RuntimeActivityType::Markdown;
    }
    if (has({"数据库", "资料库", "视频库", "database", "library"}))
    {
        return RuntimeActivityType::Database;
    }
    if (has({"封面", "首帧", "thumbnail", "cover"}))
    {
        return RuntimeActivityType::Thumbnail;
    }
    if (has({"转写", "语音", "ocr", "transcri"}))
    {
        return RuntimeActivityType::Transcription;
    }
    if (has({"下载", "download"}))
    {
        return RuntimeActivityType::Download;
    }
    return RuntimeActivityType::System;
}

std::string task_display_title(state::DownloadTaskSnapshot const& task, RuntimeActivityType type)
{
    std::string_view chosen;
    if (task.downloaded_video_path)
    {
        std::string_view path = *task.downloaded_video_path;
        // The last component that is not blank, splitting on both separators.
        while (!path.empty() && chosen.empty())
        {
            auto const cut = path.find_last_of("/\\");
            auto const component = cut == std::string_view::npos ? path : path.substr(cut + 1);
            chosen = state::trim(component);
            path = cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
        }
    }
    for (auto const* candidate : {&task.publish_text, &task.author_nickname, &task.source_platform})
    {
        if (chosen.empty() && *candidate)
        {
            chosen = state::trim(**candidate);
        }
    }
    if (chosen.empty())
    {
        chosen = label(type);
    }
    return shown_text(chosen, ActivityTitleLimit);
}

RuntimeActivitySnapshot task_runtime_activity(state::DownloadTaskSnapshot const& task)
{
    RuntimeActivitySnapshot row;
    row.activity_type = runtime_activity_type_for_task(task);
    auto const [status, retry] = task_status(task.state_raw);
    row.status = status;
    auto& caps = row.capabilities;
    caps.can_copy_log = true;
    switch (status)
    {
    case RuntimeActivityStatus::Running:
    case RuntimeActivityStatus::Queued:
        caps.can_pause = caps.can_cancel = true;
        break;
    case RuntimeActivityStatus::Paused:
        caps.can_resume = caps.can_cancel = true;
        break;
    case RuntimeActivityStatus::Completed:
        break;
    case RuntimeActivityStatus::Failed:
        caps.can_retry = retry;
        break;
    }
    auto const activity = custom_value(task, hidden_keys::TaskActivity);
    if (activity == "1" || equals_ignoring_ascii_case(activity, "true"))
    {
        // A synthetic record of a batch activity: nothing to steer.
        caps = RuntimeActivityCapabilities{};
        caps.can_copy_log = true;
    }
    else if (custom_value(task, hidden_keys::SourceMode) == "browserCapture")
    {
        caps.can_pause = caps.can_resume = caps.can_retry = false;
    }
    else if (custom_value(task, state::task_key::Kind) == state::task_kind::Metadata)
    {
        caps.can_pause = caps.can_resume = false;
    }
    row.id = uuid::to_string(task.id);
    row.task_id = row.id;
    row.task_label = state::task_sequence_label(task.sequence_number);
    row.title = task_display_title(task, row.activity_type);
    row.status_text = label(status);
    row.progress = clamped_progress(task.progress);
    row.started_at = task.created_at;
    row.updated_at = task_updated_at(task);
    std::string message;
    if (task.message && !state::is_blank(*task.message))
    {
        message = redact_runtime_diagnostic_text(*task.message);
    }
    if (state::is_blank(message))
    {
        message = label(status);
    }
    row.message = bounded_runtime_activity_text(message, ActivityMessageLimit);
    return row;
}

RuntimeActivitySnapshot ai_runtime_activity(ai_transcript::AiTranscriptRuntimeActivity const& request)
{
    RuntimeActivitySnapshot row;
    row.id = "ai:" + request.request_id;
    row.activity_type = RuntimeActivityType::AiTranscript;
    row.status = RuntimeActivityStatus::Running;
    row.status_text = label(row.status);
    row.title = shown_text(request.title, ActivityTitleLimit);
    row.message = shown_text(request.message, ActivityMessageLimit);
    row.started_at = request.started_at;
    row.updated_at = request.started_at;
    row.capabilities.can_cancel = true;
    row.capabilities.can_copy_log = true;
    return row;
}

std::weak_ordering runtime_activity_comes_before(RuntimeActivitySnapshot const& a, RuntimeActivitySnapshot const& b)
{
    return compare_keys(order_key(a.status, a.activity_type, a.updated_at), a.id,
                        order_key(b.status, b.activity_type, b.updated_at), b.id);
}

RuntimeHeaderPresentation runtime_header_presentation(std::vector<RuntimeActivitySnapshot> const& rows)
{
    RuntimeHeaderPresentation header;
    std::vector<RuntimeActivitySnapshot const*> processing;
    for (auto const& row : rows)
    {
        if (row.status == RuntimeActivityStatus::Running || row.status == RuntimeActivityStatus::Queued)
        {
            processing.push_back(&row);
        }
    }
    if (processing.empty())
    {
        header.status_text = "空闲";
        header.action_text = "当前没有处理任务";
        header.detail_text = "空闲：当前没有正在处理或等待处理的任务。";
        return header;
    }
    auto const& first = *processing.front();
    auto const n = processing.size();
    header.is_processing = true;
    header.status_text = "处理";
    header.active_count = n;
    header.progress = clamped_progress(first.progress);
    header.action_text = header_text(first);
    if (n > 1)
    {
        header.action_text += " · 另有 " + std::to_string(n - 1) + " 项";
    }
    for (std::size_t i = 0; i < n; ++i)
    {
        auto const& row = *processing[i];
        if (i > 0)
        {
            header.detail_text += '\n';
        }
        header.detail_text += row.status == RuntimeActivityStatus::Running ? "处理" : "等待";
        header.detail_text += "：";
        header.detail_text += header_text(row);
        if (auto const title = state::trim(row.title); !title.empty())
        {
            header.detail_text += " · ";
            header.detail_text += title;
        }
    }
    return header;
}

RuntimeResourceIndicators runtime_resource_indicators(RuntimeResourceSnapshot const& sample, std::uint64_t active_rows)
{
    auto const c = sample.cpu_percent;
    double const m = static_cast<double>(sample.memory_bytes) / static_cast<double>(1ULL << 30);
    auto const cpu_from_c = !c ? RuntimeResourceLevel::Unavailable
                               : (*c >= 70 ? RuntimeResourceLevel::Elevated : RuntimeResourceLevel::Normal);
    constexpr std::string_view High = "占用偏高";
    constexpr std::string_view PauseSuggestion = "建议暂停后台非核心任务，或等待当前批次完成。";
    auto make = [](RuntimeResourceLevel cpu, RuntimeResourceLevel memory, std::string_view state, std::string_view suggestion)
    { return RuntimeResourceIndicators{cpu, memory, std::string(state), std::string(suggestion)}; };
    if (c && *c >= 90)
    {
        auto const memory = m >= 2.5 ? RuntimeResourceLevel::Critical
                                     : (m >= 1.5 ? RuntimeResourceLevel::Elevated : RuntimeResourceLevel::Normal);
        return make(RuntimeResourceLevel::Critical, memory, "可能卡顿", "CPU 占用已达到 90%，建议等待当前转写或批处理完成。");
    }
    if (m >= 2.5)
    {
        return make(cpu_from_c, RuntimeResourceLevel::Critical, High, PauseSuggestion);
    }
    if (m >= 1.5)
    {
        return make(cpu_from_c, RuntimeResourceLevel::Elevated, High, PauseSuggestion);
    }
    if (c && *c >= 70)
    {
        return make(RuntimeResourceLevel::Elevated, RuntimeResourceLevel::Normal, High, PauseSuggestion);
    }
    if (active_rows > 10)
    {
        return make(cpu_from_c, RuntimeResourceLevel::Normal, "后台任务较多", "建议减少并发或分批处理任务。");
    }
    return make(cpu_from_c, RuntimeResourceLevel::Normal, "正常", "当前没有明显的后台卡顿来源。");
}

RuntimeActivityCenterSnapshot internal::build_activity_center(state::TaskList const& tasks,
                                                              std::span<state::RuntimeLogEntry const> logs,
                                                              RuntimeResourceSnapshot const& sample,
                                                              std::vector<ai_transcript::AiTranscriptRuntimeActivity> const& ai,
                                                              state::Clock const& clock)
{
    // The order needs only status, type, time and id; the texts (redaction is the costly part) are
    // built only for the rows that survive the cut.
    std::vector<Candidate> candidates;
    candidates.reserve(tasks.size() + std::min(logs.size(), ActivityLogWalk) + ai.size());
    std::unordered_set<TaskTypeKey, TaskTypeKeyHash> task_rows;
    task_rows.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i)
    {
        auto const& task = tasks[i];
        if (!task_visible(task))
        {
            continue;
        }
        Candidate c{Candidate::Source::Task, i, task_status(task.state_raw).status, runtime_activity_type_for_task(task),
                    uuid::to_string(task.id), {}};
        task_rows.insert({task.id, c.type});
        candidates.push_back(std::move(c));
    }
    std::set<std::tuple<std::optional<uuid::Uuid>, RuntimeActivityType, std::string>> seen_logs;
    for (std::size_t i = 0; i < logs.size() && i < ActivityLogWalk; ++i)
    {
        auto const& entry = logs[i];
        auto const type = runtime_activity_type_for_log(entry);
        if (entry.task_id && task_rows.contains({*entry.task_id, type}))
        {
            continue; // the task's own row already shows it
        }
        if (!seen_logs.emplace(entry.task_id, type, ascii::to_lower(state::trim(entry.title))).second)
        {
            continue; // only the newest of repeats
        }
        bool const failed = equals_ignoring_ascii_case(entry.level, "error");
        candidates.push_back(Candidate{Candidate::Source::Log, i,
                                       failed ? RuntimeActivityStatus::Failed : RuntimeActivityStatus::Completed, type,
                                       "log:" + uuid::to_string(entry.id), {}});
    }
    for (std::size_t i = 0; i < ai.size(); ++i)
    {
        candidates.push_back(Candidate{Candidate::Source::Ai, i, RuntimeActivityStatus::Running,
                                       RuntimeActivityType::AiTranscript, "ai:" + ai[i].request_id, {}});
    }
    for (auto& c : candidates)
    {
        std::string_view updated;
        switch (c.source)
        {
        case Candidate::Source::Task:
            updated = task_updated_at(tasks[c.index]);
            break;
        case Candidate::Source::Log:
            updated = logs[c.index].timestamp;
            break;
        case Candidate::Source::Ai:
            updated = ai[c.index].started_at;
            break;
        }
        c.key = order_key(c.status, c.type, updated);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](Candidate const& a, Candidate const& b) { return compare_keys(a.key, a.id, b.key, b.id) < 0; });

    // Active rows lead after sorting and are never cut; finished rows fill up to 200 in all.
    std::size_t active = 0;
    while (active < candidates.size() && is_active(candidates[active].status))
    {
        ++active;
    }
    auto const keep = std::min(candidates.size(), std::max(ActivityRowLimit, active));

    RuntimeActivityCenterSnapshot view;
    view.activities.reserve(keep);
    std::uint64_t active_rows = 0;
    for (std::size_t i = 0; i < keep; ++i)
    {
        auto const& c = candidates[i];
        switch (c.source)
        {
        case Candidate::Source::Task:
            view.activities.push_back(task_runtime_activity(tasks[c.index]));
            break;
        case Candidate::Source::Log:
            view.activities.push_back(log_runtime_activity(logs[c.index], c.type));
            break;
        case Candidate::Source::Ai:
            view.activities.push_back(ai_runtime_activity(ai[c.index]));
            break;
        }
        active_rows += is_active(c.status) ? 1 : 0;
    }
    view.sampled_at = sample.sampled_at;
    view.header = runtime_header_presentation(view.activities);
    view.resources = sample;
    view.resource_indicators = runtime_resource_indicators(sample, active_rows);
    view.overview = task_overview(tasks, clock);
    return view;
}

RuntimeActivityCenterSnapshot
build_runtime_activity_center_snapshot_with_ai(state::AppState const& state,
                                               RuntimeResourceSnapshot const& sample,
                                               std::vector<ai_transcript::AiTranscriptRuntimeActivity> const& ai,
                                               state::Clock const& clock)
{
    return internal::build_activity_center(state.download_task_history, state.runtime_logs, sample, ai, clock);
}

std::vector<RuntimeActivitySnapshot> get_ephemeral_runtime_activities(ai_transcript::AiTranscriptRuntime const& ai)
{
    std::vector<RuntimeActivitySnapshot> rows;
    for (auto const& request : ai.active_activities())
    {
        rows.push_back(ai_runtime_activity(request));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](auto const& a, auto const& b) { return runtime_activity_comes_before(a, b) < 0; });
    return rows;
}

} // namespace system_monitor
