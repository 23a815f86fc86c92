/*
 * Reads and edits tasks held as raw JSON and builds runtime log entries in the same form. The task
 * readers check each type before using it, so a malformed element gives an empty or false answer
 * instead of an error. Changes are made in place on the caller's values.
 */
#include "state/app_state_lists.hpp"

#include "state/text.hpp"
#include "uuid.hpp"

namespace state
{
namespace
{

// The view points into `value` itself, so it must not outlive that member or a change to it.
std::string_view text_member(json::Value const& value, std::string_view key)
{
    if (!value.is_object())
    {
        return {};
    }
    auto const& object = value.get_ref<json::Object const&>();
    auto const it = object.find(key);
    if (it == object.end() || !it->second.is_string())
    {
        return {};
    }
    return it->second.get_ref<std::string const&>();
}

} // namespace

std::string_view task_id(DownloadTaskSnapshot const& task)
{
    return text_member(task, "id");
}

std::string_view task_state_raw(DownloadTaskSnapshot const& task)
{
    return text_member(task, "stateRaw");
}

void set_task_state(DownloadTaskSnapshot& task, std::string_view state_raw, std::string_view message)
{
    if (!task.is_object())
    {
        return;
    }
    task["stateRaw"] = std::string(state_raw);
    task["message"] = std::string(message);
}

bool task_has_custom_field(DownloadTaskSnapshot const& task, std::string_view key)
{
    if (!task.is_object())
    {
        return false;
    }
    auto const& object = task.get_ref<json::Object const&>();
    auto const it = object.find("customFieldValues");
    // A key whose value is null still counts as held.
    return it != object.end() && it->second.is_object() && it->second.get_ref<json::Object const&>().contains(key);
}

void push_runtime_log(std::vector<RuntimeLogEntry>& logs, RuntimeLogFields fields, Clock const& clock)
{
    // Exactly "error" sets the limit for message and detail to 320; any other level allows 1000
    // and 4000.
    bool const error = fields.level == "error";
    json::Value entry = json::Value::object();
    entry["id"] = uuid::to_string(uuid::new_v4());
    entry["createdAt"] = now_text(clock);
    entry["category"] = bounded_runtime_text(fields.source, 64);
    entry["level"] = fields.level;
    entry["taskId"] = fields.task_id ? json::Value(*fields.task_id) : json::Value(nullptr);
    entry["title"] = bounded_runtime_text(fields.title, 160);
    entry["message"] = bounded_runtime_text(fields.message, error ? 320 : 1000);
    entry["detail"] =
        fields.detail ? json::Value(bounded_runtime_text(*fields.detail, error ? 320 : 4000)) : json::Value(nullptr);
    // The newest goes in front, so the cut below drops the oldest: 800 entries become 801 and the
    // last one goes.
    logs.insert(logs.begin(), std::move(entry));
    if (logs.size() > RuntimeLogLimit)
    {
        logs.resize(RuntimeLogLimit);
    }
}

} // namespace state
