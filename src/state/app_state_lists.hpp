#pragma once

// The list elements of the application state (video records, tasks, archived task-center entries,
// runtime log entries), and the few task and log facts the state store needs.
//
// The typed records live in their own modules; until the state is switched over to them, each element
// is carried as its JSON value, unchanged, so that every key written by any version survives a load and
// a save. This header is the one place that knows: the accessors below are what the state store reads
// and writes of a task, and push_runtime_log is how it adds a log entry.
//
// Threading: plain values and pure functions; the caller owns the lists (under the state lock).
// Errors: none; an element that is not an object has no id, no state and no custom fields.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "state/time_text.hpp"

namespace state
{

using VideoItem = json::Value;
using DownloadTaskSnapshot = json::Value;
using TaskCenterArchiveRecord = json::Value;
using RuntimeLogEntry = json::Value;

inline constexpr std::size_t RuntimeLogLimit = 800;

// `id`, or empty.
[[nodiscard]] std::string_view task_id(DownloadTaskSnapshot const& task);
// `stateRaw`, or empty.
[[nodiscard]] std::string_view task_state_raw(DownloadTaskSnapshot const& task);
// Sets `stateRaw` and `message`.
void set_task_state(DownloadTaskSnapshot& task, std::string_view state_raw, std::string_view message);
// `customFieldValues` holds `key`.
[[nodiscard]] bool task_has_custom_field(DownloadTaskSnapshot const& task, std::string_view key);

struct RuntimeLogFields
{
    std::string source;
    std::string level; // "info", "warning" or "error"
    std::optional<std::string> task_id;
    std::string title;
    std::string message;
    std::optional<std::string> detail;
};

// Adds one entry at the front (newest first) and keeps at most RuntimeLogLimit entries.
void push_runtime_log(std::vector<RuntimeLogEntry>& logs, RuntimeLogFields fields, Clock const& clock = system_clock());

} // namespace state
