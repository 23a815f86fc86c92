#pragma once

// Standard Base64 (RFC 4648 section 4: "+" and "/", "=" padding) for the images library files carry
// inline.
//
// Decoding is strict, because a lenient decoder would turn a damaged image into a wrong file without a
// word: the padding must be canonical, no character outside the alphabet is skipped (white space
// included; callers trim first), and the unused low bits of the last symbol must be zero.
//
// Threading: pure functions; any thread.
// Errors: decode returns an English description of the first problem (it is quoted inside a Chinese
// sentence by the caller, as the decoder's own words); `out` is untouched on failure.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base64
{

[[nodiscard]] std::string encode(std::string_view bytes);

// The bytes, or "Invalid symbol {byte}, offset {i}.", "Invalid last symbol {byte}, offset {i}.",
// "Invalid input length." or "Invalid padding".
[[nodiscard]] Result<std::string> decode(std::string_view text);

} // namespace base64
