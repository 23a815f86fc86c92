#pragma once

// The runtime log the user reads in the application: its entry record with its JSON forms, and the one
// way to add an entry, which sanitises and bounds every text, replaces an HTML error page by a short
// sentence, drops an error that repeats one logged less than 5 seconds earlier, puts the new entry
// first and then holds the list to 800 entries and 1 MiB of text.
//
// Lists are newest first. The append works on the list it is given (`runtimeLogs` of the application
// state); it does not save anything.
//
// JSON: the ten named keys in declaration order, every one every time; other keys follow in ascending
// byte order. Reading: an object only; a missing key takes the value of a new entry (new id, now,
// "系统", "info"); null or a wrong type for a text key fails; a named key given twice fails with
// "duplicate field `key`".
//
// Threading: no locks of their own; the caller holds the state lock, which also orders the appends.
// Errors: appending never fails; a repeated error is dropped silently.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "json/record.hpp"
#include "state/task_record.hpp"
#include "state/time_text.hpp"

namespace state
{

inline constexpr std::size_t RuntimeLogMaxEntries = 800;
inline constexpr std::size_t RuntimeLogMaxTextBytes = 1024 * 1024;
inline constexpr std::string_view RuntimeLogDefaultCategory = "系统";

struct RuntimeLogEntry
{
    uuid::Uuid id;
    std::string timestamp;
    std::string category{RuntimeLogDefaultCategory};
    std::string level{"info"};
    std::optional<uuid::Uuid> task_id;
    std::optional<std::string> task_label;
    std::string title;
    std::string message;
    std::optional<std::string> detail;
    std::optional<std::string> copy_text;
    json::Object extra_fields;

    friend bool operator==(RuntimeLogEntry const&, RuntimeLogEntry const&) = default;
};

// A new random id, the current time, "系统", "info", nothing else.
[[nodiscard]] RuntimeLogEntry new_runtime_log_entry(Clock const& clock = system_clock());

// Sanitised; an HTML page becomes the fixed web-page error sentence; otherwise control characters but
// TAB and LF dropped and cut to `limit` characters (the last one "…"). White space is kept as it is.
[[nodiscard]] std::string bounded_runtime_log_text(std::string_view text, std::size_t limit);

// The lines "时间：…", "等级：…", "模块：…", "标题：…", "消息：…", then "任务ID：…" and "任务标签：…" when
// given, and "详情：…" when the detail is not blank; joined by LF, no final line break.
[[nodiscard]] std::string build_runtime_log_copy_text(std::string_view category,
                                                      std::string_view level,
                                                      std::optional<uuid::Uuid> const& task_id,
                                                      std::optional<std::string_view> task_label,
                                                      std::string_view title,
                                                      std::string_view message,
                                                      std::optional<std::string_view> detail,
                                                      Clock const& clock = system_clock());

// Adds one entry at the front of `logs` (see the header comment); `task`, when given, supplies the task
// id and the "#007" label. An empty `detail` counts as given.
void push_runtime_log(std::vector<RuntimeLogEntry>& logs,
                      std::string_view category,
                      std::string_view level,
                      DownloadTaskSnapshot const* task,
                      std::string_view title,
                      std::string_view message,
                      std::optional<std::string_view> detail,
                      Clock const& clock = system_clock());

// The entry for a task's new state: title and level from `stateRaw`, category from the task kind,
// message the task's message (the title when it has none), detail its link.
void push_task_runtime_log(std::vector<RuntimeLogEntry>& logs,
                           DownloadTaskSnapshot const& task,
                           Clock const& clock = system_clock());

// Sum of the UTF-8 lengths of category, level, title, message, detail and copy text over the list.
[[nodiscard]] std::size_t runtime_log_text_size(std::vector<RuntimeLogEntry> const& logs);

} // namespace state

template <>
struct json::RecordTraits<state::RuntimeLogEntry>
{
    using T = state::RuntimeLogEntry;
    static constexpr std::string_view name = "RuntimeLogEntry";
    static constexpr auto fields = std::make_tuple(json::field("id", &T::id),
                                                   json::field("timestamp", &T::timestamp),
                                                   json::field("category", &T::category),
                                                   json::field("level", &T::level),
                                                   json::field("taskId", &T::task_id),
                                                   json::field("taskLabel", &T::task_label),
                                                   json::field("title", &T::title),
                                                   json::field("message", &T::message),
                                                   json::field("detail", &T::detail),
                                                   json::field("copyText", &T::copy_text));
    static constexpr auto unknown = &T::extra_fields;
    static T make_default() { return state::new_runtime_log_entry(); }
};
