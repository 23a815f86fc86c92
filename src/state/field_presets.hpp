#pragma once

// The completed list's column vocabulary and its five field presets: the 29 column keys with three
// older aliases, the five built-in presets, and the repair of stored presets and of the active preset id
// that settings normalisation runs.
//
// A repaired preset is an object of exactly five keys: "columnOrder" (all 29 column keys once each),
// "hiddenColumns" (column keys, no repeats), "id" ("preset1".."preset5"), "name" (never blank) and
// "note" (may be empty).
//
// Threading: pure functions; re-entrant. Errors: none; malformed stored data is repaired or dropped.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace state
{

// The column keys in canonical order.
inline constexpr std::array<std::string_view, 29> CompletedColumnKeys = {"sequence",
                                                                         "fileName",
                                                                         "downloadTime",
                                                                         "videoDuration",
                                                                         "cover",
                                                                         "postCover",
                                                                         "platform",
                                                                         "author",
                                                                         "publishTime",
                                                                         "publishText",
                                                                         "contentType",
                                                                         "remark",
                                                                         "custom1",
                                                                         "custom2",
                                                                         "custom3",
                                                                         "custom4",
                                                                         "custom5",
                                                                         "custom6",
                                                                         "custom7",
                                                                         "custom8",
                                                                         "fileSize",
                                                                         "resolution",
                                                                         "transcriptCharCount",
                                                                         "likeCount",
                                                                         "shareCount",
                                                                         "commentCount",
                                                                         "favoriteCount",
                                                                         "playCount",
                                                                         "operations"};

inline constexpr std::array<std::string_view, 5> FieldPresetIds = {
    "preset1", "preset2", "preset3", "preset4", "preset5"};

// The canonical column key `text` names after trimming ("duration" → "videoDuration", "coverPath" →
// "postCover", "firstFramePath" → "cover"; exact, case-sensitive), or nothing.
[[nodiscard]] std::optional<std::string_view> canonical_completed_column_key(std::string_view text);

// The canonical keys of the strings in `value` (nullptr or a non-array gives an empty list), in order
// of first occurrence; non-strings, unknown keys and repeats are skipped.
[[nodiscard]] std::vector<std::string> normalized_completed_column_list(json::Value const* value);

// A new list of the five built-in presets, "preset1" to "preset5".
[[nodiscard]] std::vector<json::Value> default_completed_list_field_presets();

// Rebuilds `presets` into exactly the five presets (stored ones matched by their exact "id", the first
// match winning) and sets `active_id` to "preset1" unless its trimmed text is one of the five ids, in
// which case it is kept as stored.
void normalize_completed_list_field_presets(std::vector<json::Value>& presets, std::string& active_id);

} // namespace state
