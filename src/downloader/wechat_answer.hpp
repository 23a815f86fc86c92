#pragma once

// What the WeChat Channels resolvers read out of an answer: the link rules that tell a share link, a
// media link and a picture apart, the scanner that scores media links and gathers post facts from a
// JSON document of unknown layout (or HTML, or text), the resolved video built from either the
// feed-details form or that scan, the header filter for media requests, the server's error texts and
// the record's enrichment.
//
// Every JSON walk follows the tree's ascending key order and stops at depth 8; texts are parsed as
// JSON only when they begin with "{" or "[", through json::parse and its nesting limit.
//
// Threading: pure functions on values; any thread. Errors: none (nothing found is an empty result).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/enrichment.hpp"
#include "json/value.hpp"

namespace downloader
{

using HeaderMap = std::map<std::string, std::string>;

struct WeChatVideoCandidate
{
    std::string url;
    std::int32_t score = 0; // at least 1 for a kept candidate
    std::optional<std::int64_t> file_size;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> decode_key; // handed on as the source gave it, never interpreted
    bool source_hint = false;              // "source", "original" or "dotrans=0" in the link

    friend bool operator==(WeChatVideoCandidate const&, WeChatVideoCandidate const&) = default;
};

struct WeChatScanResult
{
    std::optional<std::int64_t> file_size;
    std::optional<std::int64_t> fav_count; // the platform's "favCount"
    std::optional<std::int64_t> comment_count;
    std::optional<std::int64_t> forward_count;
    std::optional<std::int64_t> like_count; // the platform's "likeCount"
    std::optional<std::int64_t> play_count;
    std::optional<double> publish_timestamp;
    std::vector<WeChatVideoCandidate> candidates; // unique by url, in the order first found
    std::vector<std::string> server_messages;
    std::optional<std::string> title;
    std::optional<std::string> cover_url;
    std::optional<std::string> author_nickname;
    std::optional<std::string> description;
    std::optional<std::string> decode_key;
    HeaderMap headers;

    // Appends, or replaces the one with the same url when the new score is strictly higher, or fills
    // that one's empty size, width, height and key.
    void add_video_candidate(WeChatVideoCandidate candidate);
};

struct WeChatSphResolvedVideo
{
    std::optional<std::int64_t> file_size;
    std::optional<std::int64_t> fav_count;
    std::optional<std::int64_t> comment_count;
    std::optional<std::int64_t> forward_count;
    std::optional<std::int64_t> like_count;
    std::optional<std::int64_t> play_count;
    std::optional<double> publish_timestamp;
    std::string video_url;
    std::optional<std::string> backup_url;
    std::optional<std::string> title;
    std::optional<std::string> cover_url;
    std::optional<std::string> author_nickname;
    std::optional<std::string> description;
    std::optional<std::string> decode_key;
    HeaderMap headers;
};

} // namespace downloader

namespace downloader::wechat
{

// The link with escapes undone, trimmed of blanks and of `"'),;]}`, percent-decoded up to twice;
// nothing unless it then begins with "http://" or "https://".
[[nodiscard]] std::optional<std::string> normalize_wechat_url_candidate(std::string_view text);

[[nodiscard]] bool is_wechat_non_video_url(std::string_view link);
[[nodiscard]] bool is_wechat_video_like_url(std::string_view link);

// The scored video links of `text` (and of its unescaped form), with the object's facts attached.
[[nodiscard]] std::vector<WeChatVideoCandidate>
collect_wechat_video_candidates(std::string_view text,
                                std::vector<std::string> const& key_path,
                                std::optional<std::int64_t> file_size,
                                std::optional<std::int64_t> width,
                                std::optional<std::int64_t> height,
                                std::optional<std::string> const& decode_key);

void scan_wechat_text(WeChatScanResult& scan, std::vector<std::string> const& key_path, std::string_view text);
void scan_wechat_value(WeChatScanResult& scan,
                       std::vector<std::string> const& key_path,
                       json::Value const& value,
                       int depth);

// The server's error texts ("msg", "error", "message", "errmsg", "reason", "detail"; at most 240
// characters each, six in all, depth 8).
void extract_server_error_message_from_value(json::Value const& value, std::vector<std::string>& out, int depth);

// Origin, Accept, Referer, User-Agent and Accept-Language only, in their written form; blank names
// or values, values over 8192 bytes or with a line break are dropped.
[[nodiscard]] HeaderMap sanitized_wechat_passthrough_headers(HeaderMap const& headers);

// The feed-details form when the answer has data.feedInfo (or feed_info), else the scan form.
[[nodiscard]] std::optional<WeChatSphResolvedVideo>
extract_wechat_resolved_video(std::string_view text, std::optional<std::string_view> content_type);

// "YYYY-MM-DD HH:MM:SS" at UTC+8 of the whole seconds, negative instants read as the epoch.
[[nodiscard]] std::string wechat_publish_time_text(double timestamp);

[[nodiscard]] DownloadEnrichment wechat_resolved_to_download_enrichment(std::string_view share_link,
                                                                        WeChatSphResolvedVideo const& video);

} // namespace downloader::wechat
