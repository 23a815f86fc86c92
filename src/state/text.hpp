#pragma once

// Text clean-up shared by every record, setting and file reader: Unicode White_Space trimming, bounded
// display texts, file stems, list de-duplication and allowed-value checks.
//
// "Blank" means empty after trimming, and trimming removes the Unicode White_Space characters at both
// ends: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000 (not U+200B). Texts are UTF-8; a byte that starts no valid UTF-8 sequence counts as one
// character that is not white space.
//
// Threading: pure functions; re-entrant. Errors: none.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace state
{

[[nodiscard]] bool is_white_space(char32_t c) noexcept;

// `text` without leading and trailing White_Space (a view into `text`).
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// Bytes of the White_Space character that starts at byte `i` of `text`; 0 when there is none.
[[nodiscard]] std::size_t white_space_length_at(std::string_view text, std::size_t i) noexcept;
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Control characters U+0000..U+001F and U+007F..U+009F dropped except TAB and LF; then, when more than
// `limit` characters remain, the first limit-1 followed by "…". Invalid UTF-8 bytes become U+FFFD.
// `limit` is at least 1.
[[nodiscard]] std::string bounded_runtime_text(std::string_view text, std::size_t limit);

// The trimmed stem of the final component of `path` ("/v/ clip .mp4" gives "clip", "/v/.hidden" gives
// ".hidden", "/v/archive.tar.gz" gives "archive.tar"); absent for an absent path, a path without a
// final component, a final "..", a stem that is not UTF-8 or a blank stem.
[[nodiscard]] std::optional<std::string> file_stem_text(std::optional<std::string_view> path);

// Trims each item, drops blank items and repeats (exact comparison), keeping the first-seen order; when
// nothing remains, `values` becomes a copy of `fallback` as given.
void dedupe_string_vec(std::vector<std::string>& values, std::vector<std::string> const& fallback);

// The trimmed value when it equals one of `allowed` exactly; otherwise `fallback` as given.
[[nodiscard]] std::string normalize_enum_text(std::string_view value,
                                              std::span<std::string_view const> allowed,
                                              std::string_view fallback);
[[nodiscard]] std::string normalize_enum_text(std::string_view value,
                                              std::initializer_list<std::string_view> allowed,
                                              std::string_view fallback);

// The first line (split at "\n", a "\r" before it removed) that is not blank, trimmed.
[[nodiscard]] std::optional<std::string> first_non_empty_line(std::string_view text);

// The trimmed value when it is not blank; otherwise `fallback` exactly as given.
[[nodiscard]] std::string normalize_non_empty_text(std::string_view value, std::string_view fallback);

} // namespace state
