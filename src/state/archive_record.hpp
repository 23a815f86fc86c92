#pragma once

// The entry a failed task leaves in the task center's archive when the user clears failed tasks, so it
// can be seen and restored later; with its JSON forms.
//
// JSON: the nine keys in declaration order, every one every time. Reading takes an object (unknown keys
// skipped and not kept, a key given twice fails with "duplicate field `key`") or an array of the values
// in key order (missing trailing values take the defaults, more than nine fail). Missing keys take the
// values of a new record (new_archive_record).
//
// Threading: plain values; any thread. Errors: only the readers fail, with the JSON reader's text.

#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "json/record.hpp"
#include "state/time_text.hpp"

namespace state
{

struct TaskCenterArchiveRecord
{
    uuid::Uuid id;
    std::optional<std::string> task_id;
    std::string title;
    std::string type_text;
    std::string status{"completed"};
    std::optional<double> progress;
    std::string message;
    std::string updated_at;
    std::string archived_at;

    friend bool operator==(TaskCenterArchiveRecord const&, TaskCenterArchiveRecord const&) = default;
};

// A new random id, no task id, empty texts, status "completed", no progress, both times now (the clock
// read once for each).
[[nodiscard]] TaskCenterArchiveRecord new_archive_record(Clock const& clock = system_clock());

} // namespace state

template <>
struct json::RecordTraits<state::TaskCenterArchiveRecord>
{
    using T = state::TaskCenterArchiveRecord;
    static constexpr std::string_view name = "TaskCenterArchiveRecord";
    static constexpr bool sequence_form = true;
    static constexpr auto fields = std::make_tuple(json::field("id", &T::id),
                                                   json::field("taskId", &T::task_id),
                                                   json::field("title", &T::title),
                                                   json::field("typeText", &T::type_text),
                                                   json::field("status", &T::status),
                                                   json::field("progress", &T::progress),
                                                   json::field("message", &T::message),
                                                   json::field("updatedAt", &T::updated_at),
                                                   json::field("archivedAt", &T::archived_at));
    static T make_default() { return state::new_archive_record(); }
};
