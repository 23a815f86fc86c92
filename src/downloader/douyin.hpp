#pragma once

// Text operations that undo the escapes pages put around embedded data (entities, percent escapes and
// JSON escapes); the resolvers, the table import, the open service and the log sanitiser use them.
//
// Threading: pure functions on values; any thread may call them.
// Errors: none; invalid UTF-8 produced by decoding becomes U+FFFD.

#include <string>
#include <string_view>

namespace downloader::douyin
{

// "&quot;", "&#x2F;", "&amp;", "&lt;", "&gt;" replaced in that order, each over the whole text.
[[nodiscard]] std::string html_unescape_basic(std::string_view text);

// "%" and two hexadecimal digits become that byte; the bytes are then read as UTF-8, invalid
// sequences becoming U+FFFD. "+" stays "+".
[[nodiscard]] std::string percent_decode_lossy(std::string_view text);

// percent_decode_lossy, html_unescape_basic, then "\u0026" to "&", "\u002F" to "/", "\/" to "/".
[[nodiscard]] std::string normalize_escaped_text(std::string_view text);

} // namespace downloader::douyin
