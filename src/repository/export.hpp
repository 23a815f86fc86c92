#pragma once

// The export text sanitiser: removes secrets from free text before it leaves the application's private
// state (library files, exported notes, and, after link shortening, every log line and error).
//
// Stage one rewrites each web link at its own place so that the values of secret-looking query
// parameters become "[REDACTED]" (form-encoded inside the link); stage two replaces the value after
// each of 21 key markers ("token=", "authorization:", ...) anywhere in the text by "[REDACTED]".
//
// The namespace is `export_` because `export` is a C++ keyword; the module is still "export".
//
// Threading: a pure function; any thread may call it.
// Errors: none; a link that does not parse is left to stage two.

#include <string>
#include <string_view>

namespace repository::export_
{

inline constexpr std::string_view RedactedMarker = "[REDACTED]";

[[nodiscard]] std::string sanitize_export_text(std::string_view text);

} // namespace repository::export_
