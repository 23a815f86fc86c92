#pragma once

// The bodies of the runtime commands that the runtime monitor, the preferences window and the main
// window call to stay current: the state delta, the pages of the video list and the task overview.
// They read the runtime state cache (system_monitor) and never take the state lock, so a long holder
// of the state lock never stalls a window's refresh.
//
// Threading: run on the command pool, any number at once. Errors: the cache's sentences unchanged;
// argument decoding fails with the dispatcher's "invalid args …" wording.

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "json/value.hpp"
#include "runtime/system_monitor.hpp"
#include "state/time_text.hpp"

namespace commands::runtime
{

// The sections changed since `cursor`; with `lightweight` the video list and the cover assets are
// always null (the returned cursor still carries their current tokens).
[[nodiscard]] Result<system_monitor::RuntimeStateDelta>
get_runtime_state_delta(system_monitor::StateSource const& source,
                        system_monitor::RuntimeStateCursor const& cursor,
                        bool lightweight);

[[nodiscard]] Result<system_monitor::RuntimeVideoPage>
get_runtime_video_page(system_monitor::StateSource const& source,
                       std::string const& token,
                       std::uint64_t offset,
                       std::uint64_t limit);

// Counters and suggestions of the cached task history; "today" from `clock`.
[[nodiscard]] Result<system_monitor::RuntimeTaskOverview>
get_runtime_task_overview(system_monitor::StateSource const& source,
                          state::Clock const& clock = state::system_clock());

// The process's CPU and memory indicators (system_monitor::runtime_resource_snapshot).
[[nodiscard]] inline system_monitor::RuntimeResourceSnapshot get_runtime_resource_snapshot()
{
    return system_monitor::runtime_resource_snapshot();
}

// The `cursor` argument of get_runtime_state_delta: every key optional, unknown keys ignored.
[[nodiscard]] Result<system_monitor::RuntimeStateCursor>
decode_runtime_state_cursor(json::Value const& value);

} // namespace commands::runtime
