#pragma once

// Compare forms of stored paths, and the remapping of a stored path from one root folder to another
// (used when the user-data root moves: a setting inside the old root must point to the same place under
// the new root; paths elsewhere, web addresses and blanks stay as they are).
//
// Threading: pure functions; re-entrant. Errors: none; nothing here touches the file system.

#include <filesystem>
#include <string>
#include <string_view>

namespace path_mapper
{

// The path as text (invalid UTF-8 replaced by U+FFFD); "/" stays "/"; otherwise every trailing "/" is
// removed ("//" becomes empty). Letter case, back slashes, "." and ".." are kept.
[[nodiscard]] std::string normalize_windows_path_for_compare(std::filesystem::path const& path);

// The compare form of a stored path text: trimmed of Unicode white space, then as above. Two stored
// paths name the same library file when their compare forms are equal (exact, case-sensitive).
[[nodiscard]] std::string normalize_compare_text(std::string_view text);

// The value to store for `value` after the root moved from `old_root` to `new_root`: blank gives "";
// an "http://", "https://" or "asset://" value is returned as given (trimmed); a value under the old
// root (compared on compare forms, byte for byte) becomes the new root followed by the rest of the
// path; anything else is returned trimmed.
[[nodiscard]] std::string remap_path_between_roots(std::string_view value,
                                                   std::filesystem::path const& old_root,
                                                   std::filesystem::path const& new_root);

} // namespace path_mapper
