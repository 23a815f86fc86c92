/*
 * Serves the runtime windows' reads by passing their arguments to system_monitor's cached lookups
 * and returning its results. Errors pass through unchanged except when cursor decoding fails.
 */
#include "commands/runtime.hpp"

namespace commands::runtime
{

Result<system_monitor::RuntimeStateDelta>
get_runtime_state_delta(system_monitor::StateSource const& source,
                        system_monitor::RuntimeStateCursor const& cursor,
                        bool lightweight)
{
    auto delta = system_monitor::cached_runtime_state_delta(source, cursor);
    // Trimming comes after the lookup and touches just the two payloads, so the cursor inside the
    // delta stays as the cache set it. A failed lookup skips the block and is returned as it is.
    if (delta && lightweight)
    {
        delta->videos.reset();
        delta->assets.reset();
    }
    return delta;
}

Result<system_monitor::RuntimeVideoPage> get_runtime_video_page(system_monitor::StateSource const& source,
                                                                std::string const& token,
                                                                std::uint64_t offset,
                                                                std::uint64_t limit)
{
    return system_monitor::cached_runtime_video_page(source, token, offset, limit);
}

Result<system_monitor::RuntimeTaskOverview>
get_runtime_task_overview(system_monitor::StateSource const& source, state::Clock const& clock)
{
    auto cached = system_monitor::cached_runtime_activity_state(source);
    if (!cached)
    {
        // The two Result types differ, so the error is moved out and wrapped again.
        return std::move(cached).error();
    }
    return system_monitor::runtime_task_overview(*cached, clock);
}

Result<system_monitor::RuntimeStateCursor> decode_runtime_state_cursor(json::Value const& value)
{
    auto cursor = json::read_tree<system_monitor::RuntimeStateCursor>(value);
    if (!cursor)
    {
        // A reader message "x" comes out as "invalid args `cursor` for command
        // `get_runtime_state_delta`: x".
        return make_error(ErrorKind::Invalid,
                          "invalid args `cursor` for command `get_runtime_state_delta`: " +
                              cursor.error().message);
    }
    return cursor;
}

} // namespace commands::runtime
