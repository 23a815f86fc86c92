#pragma once

// Names the calling thread so that ps, gdb and crash reports show what it does ("dl-worker-3", "ocr-1").
//
// Threading: affects only the calling thread; safe from any thread.
// Errors: none reported. Linux caps names at 15 bytes, so longer names are cut at a UTF-8 character
// boundary instead of being refused.

#include <string>
#include <string_view>

namespace thread_name
{

// The name as the system will hold it: at most 15 bytes, never ending inside a UTF-8 sequence.
[[nodiscard]] std::string truncate_for_system(std::string_view name);

void set_current(std::string_view name);

} // namespace thread_name
