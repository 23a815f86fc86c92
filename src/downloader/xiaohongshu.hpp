#pragma once

// Xiaohongshu note-page rules: tolerant readers of JSON members straight out of page text, the note
// search in parsed page data, media-address clean-up and scoring, and the note's metadata.
//
// Threading: pure functions on values; any thread may call them.
// Errors: none; what cannot be read stays absent.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloader/douyin.hpp"
#include "downloader/enrichment.hpp"
#include "json/value.hpp"

namespace downloader::xiaohongshu
{

// The quoted string starting at `position` (escapes kept as written) and the position after it.
[[nodiscard]] std::optional<std::pair<std::string, std::size_t>> read_json_quoted_string(std::string_view text,
                                                                                       std::size_t position);
[[nodiscard]] std::vector<std::string> find_json_string_values_for_key(std::string_view text, std::string_view key);
[[nodiscard]] std::optional<std::string> first_json_text_value(std::string_view text,
                                                               std::initializer_list<std::string_view> keys);
[[nodiscard]] std::optional<std::int64_t> first_json_count_value(std::string_view text,
                                                                 std::initializer_list<std::string_view> keys);
// Depth first: an object with "noteId" or "note_id" and one of "user", "interactInfo", "imageList",
// "video"; else "note", "noteCard", "noteDetail", "item", then the other members in key order.
[[nodiscard]] json::Value const* find_xiaohongshu_note(json::Value const& value, douyin::JsonWalk* walk = nullptr);
[[nodiscard]] std::string normalize_xiaohongshu_url(std::string_view text);
[[nodiscard]] bool is_likely_xiaohongshu_media_url(std::string_view text);
[[nodiscard]] std::int32_t xiaohongshu_media_score(std::string_view text);

// "YYYY-MM-DD" of Unix seconds at UTC+8.
[[nodiscard]] std::string xiaohongshu_date_from_timestamp(double seconds);
// The note object of the page's initial state merged over what the page text carries. A stopped `walk`
// gives nothing.
[[nodiscard]] std::optional<DownloadEnrichment> extract_xiaohongshu_enrichment_from_html(std::string_view page,
                                                                                         douyin::JsonWalk* walk = nullptr);

} // namespace downloader::xiaohongshu
