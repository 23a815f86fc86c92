#pragma once

// The in-app browser's pure rules: which pages it may show (the allowed platform sites), Douyin pages
// and creator homepages, origins; what a captured request is (media test, media type, storage form of
// a URL, the four capture headers and their scoping to the page); the address the user types; the
// size text; and the cleaners for texts a page reports (titles, free texts, publish dates) and for
// Douyin video ids and links.
//
// The storage form of a URL (no credentials, query or fragment) is the only form of a captured URL that
// may be shown, logged or stored; full URLs and captured headers stay in memory.
//
// Threading: pure functions; any thread. Errors: none, except the refusal sentences of
// `normalized_browser_url`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/url.hpp"

namespace douyin_browser
{

using Headers = std::map<std::string, std::string, std::less<>>;

namespace capture
{

inline constexpr std::string_view InvalidAddressText = "浏览器地址格式无效";
inline constexpr std::string_view HttpsOnlyText = "内置浏览器只允许 HTTPS 页面";
inline constexpr std::string_view ForeignSiteText =
    "内置浏览器只允许访问支持平台的官方页面：抖音、视频号、小红书、哔哩哔哩、快手、YouTube 和小鹅通";
inline constexpr std::string_view CredentialsText = "浏览器地址不能包含用户名或密码";
inline constexpr std::string_view UnknownSizeText = "大小未知";
inline constexpr std::size_t MaxHeaderValueBytes = 32768;

// Page rules.
[[nodiscard]] bool is_allowed_browser_page_url(std::string_view url);
[[nodiscard]] bool is_douyin_page_url(std::string_view url);
[[nodiscard]] bool is_douyin_creator_homepage_url(std::string_view url);
[[nodiscard]] bool host_matches_domain(std::string_view host, std::string_view domain);
[[nodiscard]] bool same_origin(std::string_view a, std::string_view b);
// The same tests on URLs already parsed (the bridge parses each report's two addresses once).
[[nodiscard]] bool is_allowed_browser_page(url::Url const& parsed);
[[nodiscard]] bool same_origin(url::Url const& a, url::Url const& b);
// "scheme://host[:port]" without a default port, or empty.
[[nodiscard]] std::string safe_origin_for_storage(std::string_view url);

// Page texts.
[[nodiscard]] std::string normalized_browser_capture_text(std::string_view text, std::size_t max_chars);
[[nodiscard]] std::string normalized_browser_publish_date(std::string_view text);
[[nodiscard]] std::string normalized_browser_capture_title(std::string_view text);

// Captured requests.
[[nodiscard]] std::optional<std::string> normalized_http_url(std::string_view url);
[[nodiscard]] bool looks_like_media_url(std::string_view url, std::string_view content_type);
// "HLS", "DASH", "MP4", "WEBM", "TS" or "视频资源".
[[nodiscard]] std::string media_type_for(std::string_view url, std::string_view content_type);
[[nodiscard]] std::string safe_url_for_storage(std::string_view url);
// The address to load, or one of the four refusal sentences.
[[nodiscard]] Result<std::string> normalized_browser_url(std::string_view address);
// "约 2.3 MB" and the like (decimal units).
[[nodiscard]] std::string browser_file_size_text(std::int64_t size);
// Only "User-Agent", "Referer", "Cookie", "Origin" (any case in, canonical out), values trimmed,
// 1..32768 bytes, no CR or LF.
[[nodiscard]] Headers sanitized_capture_headers(Headers headers);
// Sanitised, without a Referer or Origin of another origin than the page.
[[nodiscard]] Headers scoped_capture_headers(std::string_view page_url, Headers headers);
// Whether a header value holds only visible ASCII and tabs (what headers from outside must be).
[[nodiscard]] bool is_header_text(std::string_view value);
// A Content-Length value: optional sign and digits, visible ASCII or tabs only; above 0, else none.
[[nodiscard]] std::optional<std::int64_t> positive_content_length(std::string_view value);

} // namespace capture

[[nodiscard]] std::optional<std::string> douyin_video_id(std::string_view text);
[[nodiscard]] std::optional<std::string> normalized_douyin_video_link(std::string_view link, std::string_view item_id);

} // namespace douyin_browser
