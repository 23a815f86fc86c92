#pragma once

// Text operations that undo the escapes pages put around embedded data (entities, percent escapes and
// JSON escapes); the resolvers, the table import, the open service and the log sanitiser use them.
//
// Threading: pure functions on values; any thread may call them.
// Errors: none; invalid UTF-8 produced by decoding becomes U+FFFD.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/enrichment.hpp"
#include "json/value.hpp"

namespace downloader::douyin
{

// "&quot;", "&#x2F;", "&amp;", "&lt;", "&gt;" replaced in that order, each over the whole text.
[[nodiscard]] std::string html_unescape_basic(std::string_view text);

// "%" and two hexadecimal digits become that byte; the bytes are then read as UTF-8, invalid
// sequences becoming U+FFFD. "+" stays "+".
[[nodiscard]] std::string percent_decode_lossy(std::string_view text);

// percent_decode_lossy, html_unescape_basic, then "\u0026" to "&", "\u002F" to "/", "\/" to "/".
[[nodiscard]] std::string normalize_escaped_text(std::string_view text);

// Page rules: cutting embedded data out of a page, finding the video item in it, reading ids and
// media links. Pure functions (a walk asks only the stop check it is lent); every JSON walk follows the
// tree's ascending key order, visits each value once, and the trees come from json::parse, whose
// nesting limit bounds the recursion.

// Length in bytes of the Unicode white-space character at `position`, 0 when there is none.
[[nodiscard]] std::size_t unicode_space_length(std::string_view text, std::size_t position);
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

// The object at the start of `text` (which begins with "{"), braces inside strings skipped.
[[nodiscard]] std::optional<std::string_view> extract_balanced_json_object(std::string_view text);
// The object assigned after the first `marker`: the first "=" after it, then the first "{".
[[nodiscard]] std::optional<std::string_view> extract_json_after_assignment(std::string_view page,
                                                                            std::string_view marker);
// The trimmed text of the first script element with id="{id}" (then id='{id}').
[[nodiscard]] std::optional<std::string_view> extract_script_text_by_id(std::string_view page,
                                                                        std::string_view id);
// The text as is, entity-unescaped, then also percent-decoded; the first that parses as one value
// (after trimming and dropping trailing ";").
[[nodiscard]] std::optional<json::Value> parse_embedded_json(std::string_view text);
// What a caller may lend a JSON walk. Pages are outside input, so a resolver passes its task's stop
// check, asked before each value (that is, between the members of every object and the elements of
// every array); once it answers true the walk finds nothing and `stopped` says why. `visited` counts
// the values looked at: each value of the tree at most once, whatever the priority members are.
// One walk may be lent to several searches in turn; a stopped one ends each of them at once.
struct JsonWalk
{
    std::function<bool()> stop_requested; // optional
    std::size_t visited = 0;
    bool stopped = false;

    // Asks the stop check now (a resolver does between its fetches too) and remembers a yes.
    [[nodiscard]] bool stop_now()
    {
        stopped = stopped || (stop_requested && stop_requested());
        return stopped;
    }
};

// Depth first: an object that `matches`; else the members named in `priority` (in that order), then the
// elements of the array member `list` when given, then every member in key order; arrays element by
// element. A member searched before is not searched again: it would find nothing the second time.
[[nodiscard]] json::Value const* find_first_object(json::Value const& value,
                                                   bool (*matches)(json::Value const&),
                                                   std::initializer_list<std::string_view> priority,
                                                   std::string_view list = {},
                                                   JsonWalk* walk = nullptr);
// The first object with both "aweme_id" and "video", searched depth first.
[[nodiscard]] json::Value const* find_douyin_aweme_item(json::Value const& value, JsonWalk* walk = nullptr);
// At least 10 digits after the first "/video/", else after the first "modal_id=".
[[nodiscard]] std::optional<std::string> extract_douyin_aweme_id(std::string_view text);
[[nodiscard]] bool is_likely_douyin_media_url(std::string_view link);
[[nodiscard]] std::string normalize_douyin_media_url(std::string_view link);
[[nodiscard]] std::optional<std::string> first_url_from_url_list(json::Value const& value);
// Depth first: a string that is a media link; in an object "url_list", "play_addr", "download_addr",
// "bit_rate" first, then the other members in key order; arrays element by element.
[[nodiscard]] std::optional<std::string> recursive_find_douyin_media_url(json::Value const& value,
                                                                         JsonWalk* walk = nullptr);
[[nodiscard]] std::optional<std::string> extract_first_media_url(std::string_view text);
// `web_origin` + "/video/" + the id of the resolved link, else of the given link.
[[nodiscard]] std::optional<std::string> canonical_douyin_video_link_from_resolved(
    std::string_view link, std::string_view resolved, std::string_view web_origin);

// The embedded-data sources of a page, in the order every reader tries them.
inline constexpr std::string_view AssignmentMarkers[] = {
    "window.__UNIVERSAL_DATA_FOR_REHYDRATION__", "window._ROUTER_DATA", "window._SSR_DATA"};
inline constexpr std::string_view ScriptIds[] = {
    "__UNIVERSAL_DATA_FOR_REHYDRATION__", "_ROUTER_DATA", "_SSR_DATA", "RENDER_DATA"};

// Enrichment of the first video item in a value, a JSON text or a page's embedded data.
// A stopped `walk` gives nothing.
[[nodiscard]] std::optional<DownloadEnrichment> extract_douyin_enrichment_from_value(json::Value const& value,
                                                                                     std::string_view web_origin,
                                                                                     JsonWalk* walk = nullptr);
[[nodiscard]] std::optional<DownloadEnrichment> extract_douyin_enrichment_from_json_text(
    std::string_view text, std::string_view web_origin, JsonWalk* walk = nullptr);
[[nodiscard]] std::optional<DownloadEnrichment> extract_douyin_enrichment_from_html(std::string_view page,
                                                                                    std::string_view web_origin,
                                                                                    JsonWalk* walk = nullptr);
// "YYYY-MM-DD HH:MM:SS" of Unix seconds at UTC+8, clamped below at the epoch.
[[nodiscard]] std::string utc8_date_time_text(double seconds);

} // namespace downloader::douyin
