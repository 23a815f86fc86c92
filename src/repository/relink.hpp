#pragma once

// Paths typed, pasted, dropped or stored by anyone, brought to a local path before they are compared
// or used.
//
// Threading: a pure function; any thread may call it.
// Errors: none; text that is not a local file URL comes back as the trimmed text.

#include <filesystem>
#include <string_view>

namespace repository::relink
{

// The trimmed text; a "file://" URL (lower-case scheme) on no host or on "localhost" becomes its path
// with each segment percent-decoded.
[[nodiscard]] std::filesystem::path normalize_local_path_input(std::string_view text);

} // namespace repository::relink
