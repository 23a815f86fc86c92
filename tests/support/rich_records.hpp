#pragma once

// A state that exercises every corner of the JSON writers: every record kind, Chinese and emoji text,
// every escape (quote, backslash, the named control characters, other control bytes, DEL, U+2028),
// -0.0, floats in plain and exponent form, 64-bit extremes, empty lists and maps, unknown keys that
// sort among the named ones (and one that repeats a named key), nested rich text, and keys that the
// export scrub empties or sanitises. Deterministic: fixed ids and the given clock.

#include "state/app_state.hpp"
#include "state/time_text.hpp"

namespace test_support
{

[[nodiscard]] state::AppState rich_app_state(state::Clock const& clock);

} // namespace test_support
