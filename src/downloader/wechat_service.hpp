#pragma once

// The client of the WeChat Channels resolver service the user configured (`weChatSphParserEndpoint`):
// the address check, up to nine request shapes tried one after another with curl, the record of every
// attempt, and the multi-line detail text a failed resolution shows.
//
// A refused address (blank, not http(s), upper-case scheme, no host) makes no request. Answers of any
// HTTP status are examined; bodies over 16 MiB count as unreadable. Every kept text (share link,
// summaries, hints) has passed the sensitive-text sanitiser.
//
// Threading: blocks the calling thread, one curl child at a time (each registered with the context's
// task). Keeps nothing between calls. Errors: `WeChatSphResolverError`, a sentence and the diagnostics.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "downloader/resolver_fetch.hpp"
#include "downloader/wechat_answer.hpp"

namespace downloader
{

struct WeChatSphRequestCandidate
{
    std::string url;
    std::string endpoint; // as shown; a GET's query is added to `url` only when sending
    std::string method;   // "POST" or "GET"
    std::size_t index = 0; // from 1
    std::optional<std::string> field;

    friend bool operator==(WeChatSphRequestCandidate const&, WeChatSphRequestCandidate const&) = default;
};

struct WeChatSphResolverAttempt
{
    std::string method;
    std::string endpoint;
    std::string summary; // sanitised
    std::optional<std::string> content_type;
    std::uint64_t index = 0;
    std::optional<std::uint16_t> status;
};

struct WeChatSphResolverDiagnostics
{
    std::string share_link; // sanitised
    std::string service;    // the origin, or the trimmed address when it was refused
    std::vector<WeChatSphResolverAttempt> attempts;
    std::optional<std::string> content_type;
    std::optional<std::uint16_t> last_status;
    std::optional<std::string> response_summary;
    std::optional<std::string> server_hint; // the first error text any answer carried

    // The headline, then "分享链接：", "解析服务：", "最后一次 HTTP 状态：", "最后一次 Content-Type：",
    // "服务端提示：", "响应摘要：" and "已尝试接口：" lines where they have a value; sanitised.
    [[nodiscard]] std::string detail_message(std::string_view headline) const;
};

struct WeChatSphResolverError
{
    std::string message;
    WeChatSphResolverDiagnostics diagnostics;
};

} // namespace downloader

namespace downloader::wechat
{

inline constexpr std::string_view BlankServiceText = "视频号解析服务地址为空，请先在偏好设置里填写可用地址";
inline constexpr std::string_view ServiceUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

// The seven fixed requests on the origin, then the address itself twice when it has a base path;
// repeats (same method, address and field) left out.
[[nodiscard]] std::vector<WeChatSphRequestCandidate> build_wechat_request_candidates(std::string_view origin,
                                                                                     std::string_view base_address);

[[nodiscard]] std::variant<WeChatSphResolvedVideo, WeChatSphResolverError>
resolve_wechat_sph_video(resolver_fetch::Context const& context, std::string_view share_link, std::string_view service);

} // namespace downloader::wechat
