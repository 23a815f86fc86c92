// The actions on a row of the runtime monitor: task control through the task commands, cancelling an
// AI request, and the redacted copy text of a task, a log event or a request.

#include "runtime/system_monitor.hpp"

#include "base/uuid.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"

namespace system_monitor
{

namespace
{

constexpr std::string_view CopyReadyText = "已准备脱敏任务日志";
constexpr std::string_view AiGoneText = "AI 请求已经结束或不存在";

std::string log_copy_text(state::RuntimeLogEntry const& entry)
{
    if (entry.copy_text)
    {
        return *entry.copy_text;
    }
    std::optional<std::string_view> label;
    if (entry.task_label)
    {
        label = *entry.task_label;
    }
    std::optional<std::string_view> detail;
    if (entry.detail)
    {
        detail = *entry.detail;
    }
    return state::build_runtime_log_copy_text(entry.category, entry.level, entry.task_id, label, entry.title,
                                              entry.message, detail);
}

Result<RuntimeActivityActionResult> ai_action(ai_transcript::AiTranscriptRuntime& ai,
                                              RuntimeActivityActionResult result,
                                              std::string const& request_id)
{
    auto const request = ai.active_activity(request_id);
    switch (result.action)
    {
    case RuntimeActivityAction::Cancel:
        if (!ai.cancel(request_id))
        {
            return make_error(ErrorKind::NotFound, std::string(AiGoneText));
        }
        result.message = "已取消 AI 请求；迟到结果不会应用";
        return result;
    case RuntimeActivityAction::CopyLog:
        if (!request)
        {
            return make_error(ErrorKind::NotFound, std::string(AiGoneText));
        }
        result.message = CopyReadyText;
        result.copy_text = redact_runtime_diagnostic_text("类型：AI 文稿\n状态：进行中\n任务：" + request->title +
                                                          "\n消息：" + request->message);
        return result;
    default:
        return make_error(ErrorKind::Invalid, "AI 请求不支持暂停、继续或重试");
    }
}

// The texts of a task or log id from the state loaded under the state lock.
Result<std::vector<std::string>> copy_texts(state::AppState const& state, std::string_view id)
{
    std::vector<std::string> texts;
    if (id.size() >= 4 && id.starts_with("log:"))
    {
        auto const entry_id = uuid::parse(id.substr(4));
        if (!entry_id)
        {
            return make_error(ErrorKind::Invalid, "运行日志标识无效");
        }
        for (auto const& entry : state.runtime_logs)
        {
            if (entry.id == *entry_id)
            {
                texts.push_back(log_copy_text(entry));
                return texts;
            }
        }
        return make_error(ErrorKind::NotFound, "未找到运行日志");
    }
    auto const task_id = uuid::parse(id);
    if (!task_id)
    {
        return make_error(ErrorKind::Invalid, "运行任务标识无效");
    }
    for (auto const& entry : state.runtime_logs)
    {
        if (texts.size() == CopyLogEntries)
        {
            break;
        }
        if (entry.task_id == *task_id)
        {
            texts.push_back(log_copy_text(entry));
        }
    }
    if (!texts.empty())
    {
        return texts;
    }
    for (auto const& task : std::as_const(state.download_task_history))
    {
        if (task.id == *task_id)
        {
            auto const row = task_runtime_activity(task);
            texts.push_back("任务：" + row.task_label.value_or("-") + "\n类型：" + std::string(label(row.activity_type)) +
                            "\n状态：" + row.status_text + "\n消息：" + row.message);
            return texts;
        }
    }
    return make_error(ErrorKind::NotFound, "未找到运行任务");
}

} // namespace

Result<RuntimeActivityActionResult> perform_runtime_activity_action(ActivityActionHost const& host,
                                                                    ai_transcript::AiTranscriptRuntime& ai,
                                                                    std::string_view activity_id,
                                                                    RuntimeActivityAction action)
{
    RuntimeActivityActionResult result{std::string(activity_id), action, {}, std::nullopt};
    // Exactly the row form: an id with anything before "ai:" is no AI id.
    if (activity_id.starts_with("ai:"))
    {
        return ai_action(ai, std::move(result), std::string(activity_id.substr(3)));
    }
    if (action != RuntimeActivityAction::CopyLog)
    {
        // The task commands check the state, stop processes and save; their refusal passes as it is.
        auto changed = host.control_task(action, activity_id);
        if (!changed)
        {
            return std::move(changed).error();
        }
        result.message = changed->status_text;
        return result;
    }
    // Held from the load until the text is ready, so the text never shows a half-made change.
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto texts = copy_texts(locked->state, state::trim(activity_id));
    if (!texts)
    {
        return std::move(texts).error();
    }
    std::string joined;
    for (std::size_t i = 0; i < texts->size(); ++i)
    {
        joined += (i == 0 ? "" : "\n\n") + (*texts)[i];
    }
    result.message = CopyReadyText;
    result.copy_text = bounded_runtime_activity_text(redact_runtime_diagnostic_text(joined), CopyTextLimit);
    return result;
}

} // namespace system_monitor
