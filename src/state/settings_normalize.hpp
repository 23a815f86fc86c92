#pragma once

// Repairs a decoded AppSettings in place so that every value the rest of the program reads is within
// its range, one of its allowed values, or a usable fallback. A good value is left as it is (allowed
// values and non-blank texts are stored trimmed); a bad one is replaced silently.
//
// Where this departs from a literal reading of the rules, on purpose:
// - "at least the bound before + 1" saturates at the largest u64 instead of wrapping to 0, so a metric
//   bound at 18446744073709551615 keeps the next bound at that value.
// - Column widths are rounded and clamped to 56..720 as doubles and only then converted, so a width
//   such as 1e300 becomes 720 instead of an undefined conversion.
//
// Threading: runs on the caller's thread, takes no lock (the caller holds the state lock when the record
// belongs to the application state). Errors: none; it cannot fail.

#include "state/settings.hpp"
#include "state/time_text.hpp"

namespace state
{

// The clock fills a blank `firstLaunchAt`; production code passes the system clock.
void normalize_app_settings(AppSettings& settings, Clock const& clock = system_clock());

} // namespace state
