#pragma once

// Shared between the source files of the system_monitor module only.

#ifndef MOVUNA_SYSTEM_MONITOR_INTERNAL
#error "system_monitor_p.hpp belongs to the system_monitor module"
#endif

#include <span>
#include <vector>

#include "runtime/system_monitor.hpp"

namespace system_monitor::internal
{

// The activity center over the task list and runtime log as the cache holds them, without copying
// them first.
[[nodiscard]] RuntimeActivityCenterSnapshot
build_activity_center(state::TaskList const& tasks,
                      std::span<state::RuntimeLogEntry const> logs,
                      RuntimeResourceSnapshot const& sample,
                      std::vector<ai_transcript::AiTranscriptRuntimeActivity> const& ai,
                      state::Clock const& clock);

[[nodiscard]] RuntimeTaskOverview task_overview(state::TaskList const& tasks,
                                                state::Clock const& clock);

} // namespace system_monitor::internal
