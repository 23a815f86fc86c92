#pragma once

// Duration display texts turned back into whole seconds: the clock form ("1:30", "01:02:03") and the
// unit form ("2分30秒", "1h2m3s", "90"), as download metadata and imported tables write them.
//
// Threading: a pure function; any thread. Errors: none; an unreadable text gives no value.

#include <cstdint>
#include <optional>
#include <string_view>

namespace control_center
{

// Trimmed; with a colon: the pieces that read as signed decimal integers, two as m:s and three as
// h:m:s, any other count nothing. Without: digit runs weighted by the unit right after them (时/h/H,
// 分/m/M, 秒/s/S; any other character drops the run), a final run counting as seconds; nothing unless the
// total is above 0, and nothing when a run does not fit 64 bits.
[[nodiscard]] std::optional<std::int64_t> duration_text_to_seconds(std::string_view text);

} // namespace control_center
