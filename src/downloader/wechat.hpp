#pragma once

// Link summaries and the sensitive-text sanitiser through which every log line, stage text and error
// that may hold a link or a request header passes, plus the two link-part helpers they rest on.
//
// A link summary keeps what a user needs to recognise a link (scheme, host, first two path segments)
// and hides the rest behind "[已隐藏]"; cookie and authorization header lines are blanked; credential
// values are masked by the export sanitiser last.
//
// Threading: pure functions on values; any thread may call them, also while holding the state lock.
// Errors: none; every text gives a text.

#include <string>
#include <string_view>

namespace downloader::wechat
{

inline constexpr std::string_view HiddenMarker = "[已隐藏]";

// The host of a link in ASCII lower case, without user information and port; empty without "://".
[[nodiscard]] std::string url_host_lowercase(std::string_view link);

// What follows the host, from the "/", "?" or "#" that ends it, in ASCII lower case; the whole text
// when it has no "://".
[[nodiscard]] std::string url_path_and_query_lowercase(std::string_view link);

// "scheme://host/seg1/seg2/[已隐藏]" for an http(s) link; any other text comes back unescaped,
// trimmed and cut to 120 characters.
[[nodiscard]] std::string summarize_sensitive_url(std::string_view text);

// The text with every link summarised at its own place, cookie and authorization lines blanked,
// "\r\n" turned into "\n", a final line end dropped, and credential values masked.
[[nodiscard]] std::string sanitize_sensitive_text(std::string_view text);

// A WeChat Channels public share link: the share host followed by "/sph/", or the Channels web host
// together with "/finder-preview/pages/sph" (ASCII case ignored).
[[nodiscard]] bool is_wechat_sph_share_link(std::string_view text);

// A direct Channels media link (after unescaping, http(s) only): a ".mp4" or ".m3u8" address on a
// Tencent host, or a Channels video CDN host, or a path holding "stodownload".
[[nodiscard]] bool is_wechat_resolved_media_link(std::string_view text);

} // namespace downloader::wechat
