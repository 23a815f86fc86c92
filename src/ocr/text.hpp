#pragma once

// Text rules of subtitle OCR: cleaning one recognised line (white space, line shape, the fixed table of
// recurring misreadings, whole-line fixes, edge marks), the character classes the rules share, and the
// compact key by which readings are compared. Pure functions: no I/O, no state, no failure.
//
// Threading: any thread. Unicode properties come from ICU; input is UTF-8 (invalid bytes count as no
// character of any class and are kept as they are).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ocr
{

[[nodiscard]] bool is_unicode_white_space(char32_t c);
[[nodiscard]] bool is_alphabetic(char32_t c);
// Unicode alphabetic, or numeric (decimal digit, letter number, other number).
[[nodiscard]] bool is_alphanumeric(char32_t c);
[[nodiscard]] bool is_cjk_ideograph(char32_t c);

// The code points of a UTF-8 text; an invalid byte becomes U+FFFD.
[[nodiscard]] std::u32string code_points(std::string_view text);
[[nodiscard]] std::string to_utf8(std::u32string_view text);

// Cleans one line; the result may be empty.
[[nodiscard]] std::string normalize_ocr_text(std::string_view text);
// Each line cleaned, empty results dropped, the rest joined with "\n".
[[nodiscard]] std::string normalize_ocr_multiline(std::vector<std::string> const& lines);
// Alphanumeric code points of the text.
[[nodiscard]] std::size_t meaningful_character_count(std::string_view text);
// Every code point replaced by its full lower-case mapping, then only the alphanumeric ones kept.
[[nodiscard]] std::string compact_ocr_key(std::string_view text);

} // namespace ocr
