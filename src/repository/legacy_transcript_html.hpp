#pragma once

// Older libraries kept a rich HTML copy of each transcript beside its plain text. This module turns such
// HTML into Markdown once, during the transcript storage migration and for read-only views, with a small
// forgiving reader of its own (a few implicit-end rules, a fixed set of rendered tags). The Markdown is
// used only when it carries exactly the visible characters of the plain text it replaces; otherwise the
// plain text is kept, so a conversion never loses or changes what the user wrote.
//
// The tree lives in one flat vector and is built, rendered and freed without recursion, so a crafted
// page cannot overflow the call stack however deeply it nests.
//
// Threading: pure functions; any thread. Errors: none; malformed HTML is read as far as it goes.

#include <string>
#include <string_view>

namespace legacy_transcript_html
{

// The Markdown of `html`, or `fallback` when the HTML is blank, renders to nothing, or its visible text
// differs from the fallback's (whitespace and Markdown markers ignored).
[[nodiscard]] std::string legacy_transcript_html_to_markdown(std::string_view html, std::string_view fallback);

// The Markdown of `html` before the comparison with a fallback (lines tidied, blank runs collapsed,
// trimmed).
[[nodiscard]] std::string render_markdown(std::string_view html);

// Decodes the named references lt gt amp quot apos nbsp copy reg ndash mdash lsquo rsquo ldquo rdquo
// hellip (any ASCII case) and numeric ones that name a Unicode scalar value; others stay as written.
[[nodiscard]] std::string decode_html_entities(std::string_view text);

// The tag name at the start of the text after "<" or "</": leading white space skipped, then the run
// of A-Z a-z 0-9 - : _, ASCII lower-cased; empty when there is none.
[[nodiscard]] std::string tag_name(std::string_view text);

} // namespace legacy_transcript_html
