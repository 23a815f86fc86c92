#pragma once

// Rich transcript HTML from outside (library files, the editors) reduced to a small fixed vocabulary:
// 29 tags, "style" everywhere, "color"/"face"/"size" on font and "href" on links, a vetted subset of
// inline CSS, and nothing that runs (scripts, event handlers, javascript: links, embedded objects).
// Also the plain-text line-end normalisation and the test that a record's transcript layout is one this
// program understands (records of an unknown layout are never touched).
//
// HTML is parsed with gumbo as a fragment in a "div" and walked with an explicit stack, so a crafted
// page cannot overflow the call stack; elements nested deeper than MaxHtmlNestingDepth lose their tags
// (their text stays). The result is re-sanitised until it no longer changes, so sanitising twice
// changes nothing.
//
// Threading: pure functions; any thread. Errors: none: unsafe input is removed, not reported.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "repository/relink_keys.hpp"

namespace rich_text
{

using TextMap = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view TranscriptRichHtmlKey = hidden_keys::TranscriptRichHtml;
inline constexpr std::string_view OcrTranscriptRichHtmlKey = hidden_keys::OcrTranscriptRichHtml;
inline constexpr std::string_view TranscriptStorageSchemaKey = hidden_keys::TranscriptStorageSchema;

// Elements deeper than this (counting only elements that stay) are unwrapped.
inline constexpr std::size_t MaxHtmlNestingDepth = 128;

// "\r\n" and then lone "\r" become "\n"; absent when the result is blank.
[[nodiscard]] std::optional<std::string> normalize_transcript_plain_text(std::string_view text);

// False when either map holds "__transcriptStorageSchema" with a trimmed value other than "",
// "dualPlainTextV1" or "markdownTripleV2" (in the map of unknown keys: also a value that is not a string).
[[nodiscard]] bool transcript_rich_html_normalization_is_supported(TextMap const& custom_field_values,
                                                                   json::Object const& extra_fields);

// Sanitises "__transcriptRichHTML" and "__ocrTranscriptRichHTML": moves a string from the unknown keys into
// `custom_field_values`, removes blank values and HTML without visible text, and leaves the keys only in
// `custom_field_values`. Does nothing for an unknown layout.
void normalize_transcript_rich_html_fields(TextMap& custom_field_values, json::Object& extra_fields);

// The sanitiser with the transcript configuration, result trimmed.
[[nodiscard]] std::string sanitize_transcript_html(std::string_view html);

// The text content of the HTML with every tag removed ("script" and "style" with their content), escaped
// as HTML text ("&amp;", "&lt;", "&gt;", "&nbsp;").
[[nodiscard]] std::string html_text_content(std::string_view html);

// True when `html` sanitises to something with visible text (not only white space and zero-width marks).
[[nodiscard]] bool has_visible_text(std::string_view sanitized_html);

[[nodiscard]] bool safe_css_color(std::string_view value);
[[nodiscard]] bool safe_font_family(std::string_view value);

// The value an accepted font attribute keeps: the trimmed value.
[[nodiscard]] std::string sanitize_font_attribute(std::string_view value);

// The surviving declarations joined by "; ", or absent when none survives.
[[nodiscard]] std::optional<std::string> sanitize_style_attribute(std::string_view value);

// Keeps, rewrites or removes one allowed attribute: the value to write, or absent to remove it.
[[nodiscard]] std::optional<std::string>
transcript_attribute_filter(std::string_view element, std::string_view attribute, std::string_view value);

} // namespace rich_text
