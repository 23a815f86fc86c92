#include "downloader/yuanbao_chain.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/ascii.hpp"
#include "base/http_client.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "downloader/douyin.hpp"
#include "downloader/platform.hpp"
#include "json/reader.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace yuanbao
{

namespace
{

using downloader::WeChatSphResolvedVideo;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view Agent148 =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/148.0.0.0 Safari/537.36";
constexpr std::string_view Agent131 =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";

std::string yuanbao_origin(ChainEnvironment const& environment)
{
    return environment.origins.yuanbao.empty() ? "https://" + std::string(downloader::platform::YuanbaoWebHost)
                                               : environment.origins.yuanbao;
}

// The public origin: what the requests name in Origin and Referer, whoever serves them in tests.
std::string channels_public_origin()
{
    return "https://" + std::string(downloader::platform::WeChatChannelsWebHost);
}

std::string channels_origin(ChainEnvironment const& environment)
{
    return environment.origins.channels.empty() ? channels_public_origin() : environment.origins.channels;
}

std::string request_id()
{
    auto const seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(seconds < 0 ? 0 : seconds));
    auto id = uuid::to_string(uuid::new_v4());
    std::erase(id, '-');
    return std::string(hex) + "-" + id.substr(0, 8);
}

bool has_control_byte(std::string_view text)
{
    return std::any_of(text.begin(),
                       text.end(),
                       [](char c)
                       {
                           auto const b = static_cast<unsigned char>(c);
                           return (b < 0x20 && b != '\t') || b == 0x7F;
                       });
}

// An integer JSON number other than 0 that fits a signed 64-bit integer.
bool is_error_code(json::Value const* value)
{
    if (value == nullptr || !value->is_number_integer())
    {
        return false;
    }
    if (value->is_number_unsigned())
    {
        auto const u = value->get<std::uint64_t>();
        return u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return value->get<std::int64_t>() != 0;
}

json::Value const* member(json::Value const& object, std::string_view key)
{
    if (!object.is_object())
    {
        return nullptr;
    }
    auto const& members = object.get_ref<json::Object const&>();
    auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

Headers page_headers(std::string referer, std::string_view agent)
{
    auto const origin = channels_public_origin();
    return {{"Accept", "application/json, text/plain, */*"},
            {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
            {"Content-Type", "application/json"},
            {"Origin", origin},
            {"Referer", std::move(referer)},
            {"User-Agent", std::string(agent)}};
}

using Answer = ResponseParts;

enum class PostFailure : std::uint8_t
{
    Init,    // the client could not be made
    Connect, // no answer came
    Read,    // an answer came, its body could not be read
};

std::variant<Answer, PostFailure> post(ChainEnvironment const& environment,
                                       std::string url,
                                       Headers const& headers,
                                       std::string body,
                                       bool use_proxy)
{
    http_client::Request request;
    request.url = std::move(url);
    request.method = "POST";
    request.headers = headers;
    request.body = std::move(body);
    for (auto const& [name, value] : headers)
    {
        if (ascii::to_lower(name) == "user-agent")
        {
            request.user_agent = value;
        }
    }
    request.connect_timeout = environment.connect_timeout;
    request.total_timeout = environment.total_timeout;
    request.max_body_bytes = MaxAnswerBytes;
    request.stop_requested = environment.stop_requested;
    request.use_system_proxy = use_proxy;
    auto fetched = http_client::fetch(request);
    if (auto const* error = std::get_if<http_client::TransferError>(&fetched))
    {
        if (error->cause == http_client::Cause::Init)
        {
            return PostFailure::Init;
        }
        if (error->failure != http_client::Failure::TooLarge && !error->after_head)
        {
            return PostFailure::Connect;
        }
    }
    auto parts = response_parts(std::move(fetched));
    if (!parts)
    {
        return PostFailure::Read;
    }
    return std::move(parts).value();
}

} // namespace

Result<ResponseParts> response_parts(std::variant<http_client::TextResponse, http_client::TransferError> answer)
{
    if (auto const* error = std::get_if<http_client::TransferError>(&answer))
    {
        return make_error(ErrorKind::Network, "读取响应失败：" + state::display_error(std::string_view(error->message)));
    }
    auto& response = std::get<http_client::TextResponse>(answer);
    return ResponseParts{response.status, std::move(response.content_type), std::move(response.body)};
}

namespace
{

std::optional<std::string_view> type_of(Answer const& answer)
{
    return answer.content_type ? std::optional<std::string_view>(*answer.content_type) : std::nullopt;
}

std::string fill(std::string_view format, std::string_view a, std::string_view b)
{
    std::string text(format);
    text.replace(text.find("{}"), 2, a);
    text.replace(text.find("{}"), 2, b);
    return text;
}

} // namespace

std::string local_resolver_label(std::string_view source_label)
{
    return "Movuna 本机解析（" + std::string(source_label) + "腾讯元宝 Cookie）";
}

std::optional<std::string> wechat_sph_short_uri(std::string_view share_link)
{
    auto const parsed = url::parse(state::trim(share_link));
    if (!parsed || !parsed->host)
    {
        return std::nullopt;
    }
    auto const host = ascii::to_lower(*parsed->host);
    std::string candidate;
    if (host == downloader::platform::WeChatShareHost)
    {
        auto const& path = parsed->path;
        if (parsed->opaque_path || path.size() < 2 || path[0] != "sph")
        {
            return std::nullopt;
        }
        if (std::any_of(path.begin() + 2, path.end(), [](std::string const& s) { return !s.empty(); }))
        {
            return std::nullopt;
        }
        candidate = url::percent_decode_lossy(path[1]);
    }
    else if (host == downloader::platform::WeChatChannelsWebHost)
    {
        if (parsed->pathname() != "/finder-preview/pages/sph")
        {
            return std::nullopt;
        }
        for (auto const& [name, value] : url::parse_form(parsed->query.value_or("")))
        {
            if (name == "id")
            {
                candidate = value;
                break;
            }
        }
    }
    else
    {
        return std::nullopt;
    }
    auto const number = state::trim(candidate);
    if (number.size() < 4 || number.size() > 128 ||
        !std::all_of(number.begin(),
                     number.end(),
                     [](char c) { return ascii::is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; }))
    {
        return std::nullopt;
    }
    return std::string(number);
}

Result<std::pair<std::string, std::string>> extract_playable_credentials(json::Value const& answer)
{
    if (is_error_code(member(answer, "code")))
    {
        std::optional<std::string> text;
        if (auto const* msg = member(answer, "msg"))
        {
            if (msg->is_string())
            {
                text = msg->get<std::string>();
            }
        }
        else if (auto const* message = member(answer, "message"); message != nullptr && message->is_string())
        {
            text = message->get<std::string>();
        }
        return make_error(ErrorKind::Network, text ? safe_status_message(*text) : "本机腾讯元宝登录可能已失效");
    }
    auto const* data = member(answer, "data");
    if (data == nullptr || !data->is_object())
    {
        return make_error(ErrorKind::Network, "本机腾讯元宝解析没有返回视频数据");
    }
    auto text_of = [&](std::string_view key)
    {
        auto const* value = member(*data, key);
        return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
    };
    auto const playable = text_of("playable_url");
    auto const fallback_id = text_of("wx_export_id");
    std::optional<std::string> token;
    std::string export_id;
    if (auto const parsed = url::parse(playable))
    {
        auto const pairs = url::parse_form(parsed->query.value_or(""));
        for (auto const& [name, value] : pairs)
        {
            if (name == "token")
            {
                token = value;
                break;
            }
        }
        for (auto const& [name, value] : pairs)
        {
            if (name == "eid")
            {
                export_id = value;
                break;
            }
        }
    }
    if (export_id.empty())
    {
        export_id = fallback_id;
    }
    if (!token || token->empty() || export_id.empty())
    {
        return make_error(ErrorKind::Network, "本机腾讯元宝解析缺少视频凭证，请重新登录后重试");
    }
    return std::pair{std::move(*token), std::move(export_id)};
}

std::optional<std::string> server_message_from_bytes(std::string_view body)
{
    auto const parsed = json::parse(body);
    if (!parsed)
    {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    downloader::wechat::extract_server_error_message_from_value(*parsed, texts, 0);
    std::string joined;
    for (auto const& text : texts)
    {
        joined += joined.empty() ? text : "；" + text;
    }
    if (state::trim(joined).empty())
    {
        return std::nullopt;
    }
    return safe_status_message(joined);
}

Result<Headers> header_map(Headers const& pairs)
{
    Headers out;
    for (auto const& [name, value] : pairs)
    {
        bool const valid_name =
            !name.empty() && std::all_of(name.begin(),
                                         name.end(),
                                         [](char c)
                                         {
                                             auto const b = static_cast<unsigned char>(c);
                                             return b > 0x20 && b < 0x7F &&
                                                    std::string_view("\"(),/:;<=>?@[\\]{}").find(c) ==
                                                        std::string_view::npos;
                                         });
        if (!valid_name)
        {
            return make_error(ErrorKind::Invalid, "请求头名称无效：" + name);
        }
        if (has_control_byte(value))
        {
            return make_error(ErrorKind::Invalid, "请求头内容无效");
        }
        auto const lower = ascii::to_lower(name);
        auto found = std::find_if(out.begin(), out.end(), [&](auto const& p) { return ascii::to_lower(p.first) == lower; });
        if (found != out.end())
        {
            found->second = value;
        }
        else
        {
            out.emplace_back(name, value);
        }
    }
    return out;
}

Result<std::pair<WeChatSphResolvedVideo, std::string>> resolve_wechat_sph_locally(ChainEnvironment const& environment,
                                                                                  YuanbaoRuntime& runtime,
                                                                                  state::AppSettings const& settings,
                                                                                  std::string_view share_link)
{
    auto fail = [](std::string_view text) { return make_error(ErrorKind::Network, std::string(text)); };
    auto session = yuanbao_cookie_session(environment.session, runtime, settings, false);
    if (!session)
    {
        return std::move(session).error();
    }
    if (state::trim(session->cookie_header).empty())
    {
        return fail("本机解析尚未登录腾讯元宝");
    }
    auto const origin = yuanbao_origin(environment);
    auto const public_origin = "https://" + std::string(downloader::platform::YuanbaoWebHost);
    auto headers = header_map({{"Accept", "application/json, text/plain, */*"},
                               {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
                               {"Content-Type", "application/json"},
                               {"Origin", public_origin},
                               {"Referer", public_origin + "/"},
                               {"User-Agent", std::string(Agent148)},
                               {"X-Language", "zh-CN"},
                               {"X-Os-Version", "Windows NT 10.0-Blink"},
                               {"X-Platform", "win"},
                               {"X-Requested-With", "XMLHttpRequest"},
                               {"X-Source", "web"},
                               {"X-Web-Third-Source", "main"},
                               {"X-Webdriver", "0"},
                               {"X-Webversion", "2.69.0"},
                               {"X-Ybuitest", "0"}});
    if (!headers)
    {
        return std::move(headers).error();
    }
    if (has_control_byte(session->cookie_header))
    {
        return fail("浏览器 Cookie 格式无效");
    }
    headers->emplace_back("Cookie", session->cookie_header);
    json::Value body = json::Value::object();
    body["scene"] = 1;
    body["type"] = "video_channel_url";
    body["url"] = std::string(share_link);
    auto parse = post(environment,
                      origin + "/api/weixin/get_parse_result",
                      *headers,
                      body.dump(-1, ' ', false, json::Value::error_handler_t::replace),
                      true);
    if (auto const* failure = std::get_if<PostFailure>(&parse))
    {
        return fail(*failure == PostFailure::Read ? "本机腾讯元宝解析响应读取失败" : "本机腾讯元宝解析连接失败");
    }
    auto const& parse_answer = std::get<Answer>(parse);
    if (parse_answer.status < 200 || parse_answer.status > 299)
    {
        return fail("本机腾讯元宝解析请求失败");
    }
    auto const parsed = json::parse(parse_answer.body);
    if (!parsed)
    {
        return fail("本机腾讯元宝解析返回格式无效");
    }
    auto credentials = extract_playable_credentials(*parsed);
    if (!credentials)
    {
        return std::move(credentials).error();
    }
    auto const& [token, export_id] = *credentials;

    auto const public_channels = channels_public_origin();
    auto const feed_page = public_channels + "/finder-preview/pages/feed";
    auto const address = channels_origin(environment) + "/finder-preview/api/feed/get_feed_info?" +
                         url::serialize_form({{"_rid", request_id()}, {"_pageUrl", feed_page}});
    if (!url::parse(address))
    {
        return fail("本机视频号详情地址无效");
    }
    auto const referer = feed_page + "?" +
                         url::serialize_form({{"entry_card_type", "48"},
                                              {"comment_scene", "39"},
                                              {"appid", "0"},
                                              {"token", token},
                                              {"entry_scene", "0"},
                                              {"eid", export_id}});
    auto feed_headers = header_map(page_headers(referer, Agent148));
    if (!feed_headers)
    {
        return fail("本机视频号详情请求头无效");
    }
    json::Value feed_body = json::Value::object();
    feed_body["baseReq"] = json::Value::object({{"generalToken", token}});
    feed_body["exportId"] = export_id;
    auto feed = post(environment,
                     address,
                     *feed_headers,
                     feed_body.dump(-1, ' ', false, json::Value::error_handler_t::replace),
                     true);
    if (auto const* failure = std::get_if<PostFailure>(&feed))
    {
        return fail(*failure == PostFailure::Read ? "本机视频号详情响应读取失败" : "本机视频号详情连接失败");
    }
    auto const& feed_answer = std::get<Answer>(feed);
    auto const message = server_message_from_bytes(feed_answer.body);
    if (feed_answer.status < 200 || feed_answer.status > 299)
    {
        return fail("本机视频号详情请求失败");
    }
    auto const feed_value = json::parse(feed_answer.body);
    if (!feed_value)
    {
        // The JSON reader refuses bytes that are not UTF-8 before the encoding test below would see
        // them: such a body is an encoding fault, not a format fault.
        return fail(state::is_valid_utf8(feed_answer.body) ? "本机视频号详情返回格式无效" : "本机视频号详情返回编码无效");
    }
    auto const* code = member(*feed_value, "errCode");
    if (code == nullptr)
    {
        code = member(*feed_value, "errcode");
    }
    if (is_error_code(code))
    {
        return fail(message ? "本机视频号解析失败：" + *message : std::string("本机视频号解析失败"));
    }
    if (!state::is_valid_utf8(feed_answer.body))
    {
        return fail("本机视频号详情返回编码无效");
    }
    auto video = downloader::wechat::extract_wechat_resolved_video(feed_answer.body, type_of(feed_answer));
    if (!video)
    {
        return fail("本机视频号解析未获取到视频直链");
    }
    video->headers = downloader::wechat::sanitized_wechat_passthrough_headers(video->headers);
    return std::pair{std::move(*video), session->source_label};
}

Result<WeChatSphResolvedVideo> resolve_wechat_sph_from_official_page(ChainEnvironment const& environment,
                                                                     std::string_view share_link)
{
    auto fail = [](std::string_view text) { return make_error(ErrorKind::Network, std::string(text)); };
    auto const number = wechat_sph_short_uri(share_link);
    if (!number)
    {
        return fail("不是有效的微信视频号公开分享链接");
    }
    auto const public_channels = channels_public_origin();
    auto const short_page = public_channels + "/finder-preview/pages/sph";
    auto const address = channels_origin(environment) + "/finder-preview/api/feed/get_feed_info?" +
                         url::serialize_form({{"_rid", request_id()}, {"_pageUrl", short_page}});
    if (!url::parse(address))
    {
        return fail("微信视频号官方公开页面地址无效");
    }
    auto headers = header_map(page_headers(short_page + "?" + url::serialize_form({{"id", *number}}), Agent131));
    if (!headers)
    {
        return fail("微信视频号官方公开页面请求头无效");
    }
    json::Value body = json::Value::object();
    body["baseReq"] = json::Value::object({{"generalToken", ""}});
    body["shortUri"] = *number;
    auto answer = post(environment,
                       address,
                       *headers,
                       body.dump(-1, ' ', false, json::Value::error_handler_t::replace),
                       false);
    if (auto const* failure = std::get_if<PostFailure>(&answer))
    {
        return fail(*failure == PostFailure::Read   ? "微信视频号官方公开页面响应读取失败"
                    : *failure == PostFailure::Init ? "微信视频号官方公开页面连接初始化失败"
                                                    : "微信视频号官方公开页面连接失败");
    }
    auto const& page = std::get<Answer>(answer);
    auto const message = server_message_from_bytes(page.body);
    if (page.status < 200 || page.status > 299)
    {
        return fail("微信视频号官方公开页面请求失败（HTTP " + std::to_string(page.status) + "）");
    }
    if (!state::is_valid_utf8(page.body))
    {
        return fail("微信视频号官方公开页面返回编码无效");
    }
    auto video = downloader::wechat::extract_wechat_resolved_video(page.body, type_of(page));
    if (!video)
    {
        return fail(message ? "微信视频号官方公开页面解析失败：" + *message
                            : std::string("微信视频号官方公开页面未返回可下载的视频"));
    }
    video->headers = downloader::wechat::sanitized_wechat_passthrough_headers(video->headers);
    return std::move(*video);
}

std::variant<YuanbaoResolutionOutcome, downloader::WeChatSphResolverError>
resolve_wechat_sph_with_fallbacks(ChainEnvironment const& environment,
                                  YuanbaoRuntime& runtime,
                                  state::AppSettings const& settings,
                                  std::string_view share_link)
{
    auto local = resolve_wechat_sph_locally(environment, runtime, settings, share_link);
    if (local)
    {
        auto& [video, source_label] = *local;
        auto status = runtime.status();
        status.status_text = source_label + "元宝登录已通过真实视频号链接验证";
        status.has_website_session = true;
        status.is_checking = false;
        status.browser_label = source_label;
        status.verified_by_real_link = true;
        runtime.set_status(std::move(status));
        return YuanbaoResolutionOutcome{std::move(video), local_resolver_label(source_label), std::nullopt};
    }
    auto const local_text = safe_status_message(local.error().message);

    auto page = resolve_wechat_sph_from_official_page(environment, share_link);
    if (page)
    {
        YuanbaoSessionStatusSnapshot status;
        status.status_text = "微信视频号官方公开页面已通过真实链接验证";
        status.browser_label = "微信视频号官方页面";
        status.verified_by_real_link = true;
        runtime.set_status(std::move(status));
        return YuanbaoResolutionOutcome{std::move(*page), std::string(PublicPageLabel), local_text};
    }
    auto const page_text = safe_status_message(page.error().message);
    auto const joined = fill("本机元宝：{}；官方公开页面：{}", local_text, page_text);

    auto service =
        downloader::wechat::resolve_wechat_sph_video(environment.service, share_link, settings.wechat_sph_parser_endpoint);
    if (auto* video = std::get_if<downloader::WeChatSphResolvedVideo>(&service))
    {
        return YuanbaoResolutionOutcome{std::move(*video), std::string(ServiceLabel), joined};
    }
    auto error = std::get<downloader::WeChatSphResolverError>(std::move(service));
    runtime.mark_failure("视频号解析未通过：" + joined);
    auto const service_text = error.diagnostics.server_hint ? *error.diagnostics.server_hint : error.message;
    error.diagnostics.server_hint =
        safe_status_message(joined) + "；备用解析服务：" + safe_status_message(service_text);
    error.message = std::string(AllFailedText);
    return error;
}

} // namespace yuanbao
