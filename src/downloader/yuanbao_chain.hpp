#pragma once

// Turning a WeChat Channels share link into a playable video through three sources in a fixed order:
// the user's own Tencent Yuanbao session (the Yuanbao parse API gives playback credentials, the
// Channels feed-details API the post), the public Channels feed-details API asked with the share link's
// short number, and the resolver service the user configured. The first video wins; the outcome names
// its source and why the earlier ones failed. The runtime's status records a verified session or page,
// or the total failure.
//
// The chain's own requests go through the in-process HTTP client (15 s to connect, 30 s in all, bodies
// capped at 16 MiB): the local ones with the system's proxy settings, the public page with none. Each
// checks the stop request, so a pause or cancel ends a resolution promptly.
//
// Threading: blocks the calling worker; no lock is held while a request or the session read runs.
// Errors: every source's failure becomes its text; server and system wording reaches the note, the
// status and the final error only through safe_status_message.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/http_client.hpp"
#include "base/result.hpp"
#include "downloader/resolver_fetch.hpp"
#include "downloader/wechat_answer.hpp"
#include "downloader/wechat_service.hpp"
#include "downloader/yuanbao.hpp"
#include "downloader/yuanbao_session.hpp"
#include "json/value.hpp"
#include "state/settings.hpp"

namespace yuanbao
{

inline constexpr std::string_view PublicPageLabel = "微信视频号官方公开页面";
inline constexpr std::string_view ServiceLabel = "备用视频号解析服务";
inline constexpr std::string_view AllFailedText = "视频号解析失败：本机元宝、官方公开页面与备用解析服务均未成功";
inline constexpr std::size_t MaxAnswerBytes = 16U * 1024U * 1024U;

// Where the chain sends its requests; tests point both at loopback fakes.
struct ChainOrigins
{
    std::string yuanbao;  // empty: https:// and the Yuanbao web host
    std::string channels; // empty: https:// and the Channels web host
};

struct ChainEnvironment
{
    SessionEnvironment session;
    ChainOrigins origins;
    downloader::resolver_fetch::Context service; // the resolver service's curl runs
    std::function<bool()> stop_requested;
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds total_timeout{30};
};

struct YuanbaoResolutionOutcome
{
    downloader::WeChatSphResolvedVideo video;
    std::string resolver_label;
    std::optional<std::string> fallback_note;
};

// "Movuna 本机解析（{}腾讯元宝 Cookie）".
[[nodiscard]] std::string local_resolver_label(std::string_view source_label);

[[nodiscard]] std::optional<std::string> wechat_sph_short_uri(std::string_view share_link);
// (token, export id) from the Yuanbao parse answer.
[[nodiscard]] Result<std::pair<std::string, std::string>> extract_playable_credentials(json::Value const& answer);
[[nodiscard]] std::optional<std::string> server_message_from_bytes(std::string_view body);
// Validated headers: "请求头名称无效：{}" or "请求头内容无效"; a later name (any case) replaces an earlier.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>>
header_map(std::vector<std::pair<std::string, std::string>> const& pairs);

struct ResponseParts
{
    long status = 0;
    std::optional<std::string> content_type;
    std::string body;
};
// The status, content type and whole body of an answer whose head came. A body that could not be read
// (the transfer failed after the head, or went over the size cap): "读取响应失败：{}" with the failure's
// own sentence.
[[nodiscard]] Result<ResponseParts>
response_parts(std::variant<http_client::TextResponse, http_client::TransferError> answer);

[[nodiscard]] Result<std::pair<downloader::WeChatSphResolvedVideo, std::string>>
resolve_wechat_sph_locally(ChainEnvironment const& environment,
                           YuanbaoRuntime& runtime,
                           state::AppSettings const& settings,
                           std::string_view share_link);
[[nodiscard]] Result<downloader::WeChatSphResolvedVideo>
resolve_wechat_sph_from_official_page(ChainEnvironment const& environment, std::string_view share_link);

[[nodiscard]] std::variant<YuanbaoResolutionOutcome, downloader::WeChatSphResolverError>
resolve_wechat_sph_with_fallbacks(ChainEnvironment const& environment,
                                  YuanbaoRuntime& runtime,
                                  state::AppSettings const& settings,
                                  std::string_view share_link);

} // namespace yuanbao
