/*
 * Turns a share link into a downloadable video by asking the configured resolver service. The
 * service address is cut down to its origin, candidate requests are built from it, and they are
 * sent in order until one answer yields a video. curl appends the HTTP status and content type
 * behind the body, and these are split off before the body is read. One diagnostics object gathers
 * the attempts along the way; it is returned only with an error and is dropped on success.
 */
#include "downloader/wechat_service.hpp"

#include <algorithm>
#include <charconv>

#include "base/url.hpp"
#include "downloader/douyin.hpp"
#include "downloader/links.hpp"
#include "downloader/wechat.hpp"
#include "json/reader.hpp"

namespace downloader
{

// The lines are gathered first and joined afterwards, so absent values leave no blank lines. The
// sanitiser runs over the joined text, which also covers the headline and the endpoints.
std::string WeChatSphResolverDiagnostics::detail_message(std::string_view headline) const
{
    std::vector<std::string> lines{std::string(headline)};
    // Blank values are skipped, but a value that is shown is added untrimmed. The plain string
    // fields convert to a temporary optional at the call.
    auto add = [&lines](std::string_view label, std::optional<std::string> const& value)
    {
        if (value && !douyin::trim_unicode_space(*value).empty())
        {
            lines.push_back(std::string(label) + *value);
        }
    };
    add("分享链接：", share_link);
    add("解析服务：", service);
    if (last_status)
    {
        lines.push_back("最后一次 HTTP 状态：" + std::to_string(*last_status));
    }
    add("最后一次 Content-Type：", content_type);
    add("服务端提示：", server_hint);
    add("响应摘要：", response_summary);
    if (!attempts.empty())
    {
        std::string joined;
        for (auto const& attempt : attempts)
        {
            if (!joined.empty())
            {
                joined += "；";
            }
            // An attempt reads like "#2 POST endpoint | 404 | text/html | summary". The summary is
            // cut to 120 here, while the separate response summary line keeps its longer form.
            joined += "#" + std::to_string(attempt.index) + " " + attempt.method + " " + attempt.endpoint + " | " +
                      (attempt.status ? std::to_string(*attempt.status) : std::string("无状态码")) + " | " +
                      attempt.content_type.value_or("未知类型") + " | " + links::truncate_text(attempt.summary, 120);
        }
        lines.push_back("已尝试接口：" + joined);
    }
    std::string text;
    for (auto const& line : lines)
    {
        if (!text.empty())
        {
            text += '\n';
        }
        text += line;
    }
    return wechat::sanitize_sensitive_text(text);
}

} // namespace downloader

namespace downloader::wechat
{

namespace
{

// A curl "-w" format: curl replaces the two variables and prints the result after the body. Its
// fixed words must stay equal to Marker and TypeMarker in split_status, or the status and type
// would remain part of the body.
constexpr std::string_view StatusMarker = "\nMOVUNA_CURL_HTTP_STATUS:%{http_code}\nMOVUNA_CURL_CONTENT_TYPE:%{content_type}";
constexpr std::string_view DefaultFailureText = "视频号分享链接解析失败：没有拿到可下载的视频直链";

// Works byte by byte, so a UTF-8 character becomes several escapes: 中 (E4 B8 AD) gives %E4%B8%AD,
// and "/" gives %2F. A space becomes %20, not a plus sign.
std::string query_encode(std::string_view text)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (char const c : text)
    {
        // A plain char may be negative from 0x80 up, which would make the shift below index
        // outside Hex.
        auto const b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~')
        {
            out += c;
        }
        else
        {
            out += '%';
            out += Hex[b >> 4];
            out += Hex[b & 0x0F];
        }
    }
    return out;
}

// Returns the text with its quotes and JSON escapes. The replace handler turns invalid UTF-8 into
// the replacement character; the default handler would throw.
std::string json_string(std::string_view text)
{
    return json::Value(std::string(text)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

struct ParsedOutput
{
    std::string body;
    std::optional<std::uint16_t> status;
    std::optional<std::string> content_type;
};

ParsedOutput split_status(std::string const& output)
{
    constexpr std::string_view Marker = "\nMOVUNA_CURL_HTTP_STATUS:";
    constexpr std::string_view TypeMarker = "MOVUNA_CURL_CONTENT_TYPE:";
    ParsedOutput parsed;
    // The search runs from the end because curl writes its marker last; the same words inside the
    // body then stay part of the body.
    auto const at = output.rfind(Marker);
    if (at == std::string::npos)
    {
        parsed.body = output;
        return parsed;
    }
    parsed.body = output.substr(0, at);
    std::string_view rest = std::string_view(output).substr(at + Marker.size());
    auto const line_end = rest.find('\n');
    auto status_text = douyin::trim_unicode_space(rest.substr(0, line_end));
    // from_chars accepts no leading plus sign, so one is removed first.
    if (status_text.starts_with('+'))
    {
        status_text.remove_prefix(1);
    }
    std::uint16_t status = 0;
    // Only digits count. "200" is stored and "000" is stored as 0, while "70000" does not fit 16
    // bits and leaves the status empty.
    if (!status_text.empty() &&
        std::all_of(status_text.begin(), status_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        auto const [ptr, ec] = std::from_chars(status_text.data(), status_text.data() + status_text.size(), status);
        if (ec == std::errc() && ptr == status_text.data() + status_text.size())
        {
            parsed.status = status;
        }
    }
    // The type is looked for only on the line right after the status. An answer without a content
    // type leaves that line blank after its label, and the field stays unset.
    if (line_end != std::string_view::npos)
    {
        auto next = rest.substr(line_end + 1);
        next = next.substr(0, next.find('\n'));
        if (next.starts_with(TypeMarker))
        {
            auto const type = douyin::trim_unicode_space(next.substr(TypeMarker.size()));
            if (!type.empty())
            {
                parsed.content_type = std::string(type);
            }
        }
    }
    return parsed;
}

std::string summary_of(std::string_view body)
{
    // Sanitising comes before cutting, since a cut through the middle of a sensitive value could
    // leave a piece the sanitiser no longer recognises.
    auto const text = sanitize_sensitive_text(douyin::trim_unicode_space(body));
    auto const cut = links::truncate_text(text, 1500);
    return cut.size() < text.size() ? cut + "..." : cut;
}

} // namespace

std::vector<WeChatSphRequestCandidate> build_wechat_request_candidates(std::string_view origin,
                                                                       std::string_view base_address)
{
    std::string const o(origin);
    struct Row
    {
        std::string method;
        std::string url;
        std::string field;
    };
    // The rows stand in the order of trying. The first three go to one address and differ only in
    // the JSON field that carries the share link.
    std::vector<Row> rows{{"POST", o + "/api/fetch_video_profile", "url"},
                          {"POST", o + "/api/fetch_video_profile", "share_url"},
                          {"POST", o + "/api/fetch_video_profile", "sph"},
                          {"POST", o + "/api/channels/parse_sph", "url"},
                          {"GET", o + "/api/channels/parse_sph", "url"},
                          {"POST", o + "/api/channels/feed/profile", "url"},
                          {"GET", o + "/api/channels/feed/profile", "url"}};
    std::string base(base_address);
    while (base.ends_with('/'))
    {
        base.pop_back();
    }
    // The resolver passes a base that starts with the origin, so a longer one has a path or query
    // of its own. The length is compared after the trailing slashes are gone, so the origin with a
    // bare "/" adds no rows.
    if (base.size() > o.size())
    {
        rows.push_back({"POST", base, "url"});
        rows.push_back({"GET", base, "url"});
    }
    std::vector<WeChatSphRequestCandidate> out;
    std::vector<std::string> keys;
    for (auto& row : rows)
    {
        // A base that is itself origin + "/api/channels/parse_sph" repeats the POST and GET rows
        // above with field "url", so seven candidates remain instead of nine.
        auto key = row.method + "|" + row.url + "|" + row.field;
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
        {
            continue;
        }
        keys.push_back(std::move(key));
        // The index follows the kept rows, not the listed ones, so numbers stay consecutive when a
        // repeat is dropped.
        out.push_back({row.url, row.url, row.method, out.size() + 1, row.field});
    }
    return out;
}

std::variant<WeChatSphResolvedVideo, WeChatSphResolverError>
resolve_wechat_sph_video(resolver_fetch::Context const& context, std::string_view share_link, std::string_view service)
{
    WeChatSphResolverDiagnostics diagnostics;
    // Only the sanitised copy is kept for display; the requests below send share_link as it was
    // given.
    diagnostics.share_link = sanitize_sensitive_text(share_link);
    std::string address(douyin::trim_unicode_space(service));
    while (address.ends_with('/'))
    {
        address.pop_back();
    }
    // Stores the trimmed address as the user typed it, trailing slashes included, because no
    // origin has been worked out at this point.
    auto refuse = [&](std::string_view text) -> WeChatSphResolverError
    {
        diagnostics.service = std::string(douyin::trim_unicode_space(service));
        return {std::string(text), diagnostics};
    };
    if (address.empty())
    {
        return refuse(BlankServiceText);
    }
    if (!address.starts_with("http://") && !address.starts_with("https://"))
    {
        return refuse("视频号解析服务地址无效，请填写完整的 http/https 地址");
    }
    auto const scheme_end = address.find("://");
    if (scheme_end == std::string::npos)
    {
        return refuse("视频号解析服务地址无效，请检查格式");
    }
    auto const after = std::string_view(address).substr(scheme_end + 3);
    auto const host = douyin::trim_unicode_space(after.substr(0, after.find_first_of("/?#")));
    if (host.empty())
    {
        return refuse("视频号解析服务地址无效，请检查域名部分");
    }
    std::string const origin = address.substr(0, scheme_end) + "://" + std::string(host);
    diagnostics.service = origin;

    for (auto const& request : build_wechat_request_candidates(origin, address))
    {
        std::string const field = request.field.value_or("url");
        // "-L" follows redirects, and "--proto-redir" keeps them to http and https. There is no
        // "--fail", so an error status still delivers its body, which may hold a hint or even a
        // video.
        std::vector<std::string> args{"-L",
                                      "-sS",
                                      "--proto",
                                      "=http,https",
                                      "--proto-redir",
                                      "=http,https",
                                      "--connect-timeout",
                                      "15",
                                      "--max-time",
                                      "30",
                                      "-A",
                                      std::string(ServiceUserAgent),
                                      "-H",
                                      "Accept: application/json,text/plain,*/*",
                                      "-H",
                                      "Referer: " + origin + "/",
                                      "-H",
                                      "Origin: " + origin,
                                      "-H",
                                      "Cache-Control: no-cache",
                                      "-w",
                                      std::string(StatusMarker)};
        std::string target = request.url;
        if (request.method == "POST")
        {
            args.emplace_back("-H");
            args.emplace_back("Content-Type: application/json");
            args.emplace_back("--data-raw");
            // Field and link are encoded as JSON strings, so quotes or backslashes in the share
            // text cannot break the object.
            args.push_back("{" + json_string(field) + ":" + json_string(share_link) + "}");
        }
        else
        {
            // The configured address may already carry a query; the parameter is then joined with
            // "&" instead of "?".
            target += (target.find('?') == std::string::npos ? "?" : "&") + field + "=" + query_encode(share_link);
        }
        auto answer = resolver_fetch::run_curl_capped(
            context, std::move(args), target, std::chrono::seconds(30), "无法启动 curl 请求视频号解析服务：");
        WeChatSphResolverAttempt attempt{request.method, request.endpoint, {}, std::nullopt, request.index, std::nullopt};
        // A child that did not start, did not exit normally or returned a non-zero code counts as
        // a failed attempt, and the next candidate follows. The status and content type in the
        // diagnostics stay those of the latest answer received.
        if (!answer || answer->ending != child_process::Ending::Exited || answer->exit_code != 0)
        {
            auto const failure = sanitize_sensitive_text(
                !answer ? answer.error().message
                        : resolver_fetch::curl_stderr_or("视频号解析请求失败", answer->standard_error));
            diagnostics.response_summary = failure.empty() ? std::nullopt : std::optional<std::string>(failure);
            attempt.summary = failure;
            diagnostics.attempts.push_back(std::move(attempt));
            continue;
        }
        auto parsed = split_status(url::utf8_lossy(answer->standard_output));
        auto summary = summary_of(parsed.body);
        diagnostics.last_status = parsed.status;
        diagnostics.content_type = parsed.content_type;
        diagnostics.response_summary = summary.empty() ? std::nullopt : std::optional<std::string>(summary);
        // The first hint found is kept, so later candidates cannot replace it. Bodies that are not
        // JSON give none.
        if (!diagnostics.server_hint)
        {
            if (auto value = json::parse(douyin::trim_unicode_space(parsed.body)))
            {
                std::vector<std::string> texts;
                extract_server_error_message_from_value(*value, texts, 0);
                std::string joined;
                for (auto const& text : texts)
                {
                    joined += joined.empty() ? text : "；" + text;
                }
                auto hint = sanitize_sensitive_text(joined);
                if (!hint.empty())
                {
                    diagnostics.server_hint = std::move(hint);
                }
            }
        }
        // The summary is moved only now, after the diagnostics took their copy.
        attempt.summary = std::move(summary);
        attempt.content_type = parsed.content_type;
        attempt.status = parsed.status;
        diagnostics.attempts.push_back(std::move(attempt));
        // The attempt is recorded before the body is examined, so an answer without a video is
        // listed too. The status plays no part in this decision.
        if (auto video = extract_wechat_resolved_video(
                parsed.body,
                parsed.content_type ? std::optional<std::string_view>(*parsed.content_type) : std::nullopt))
        {
            // These headers come from the service's answer and will be sent on to media hosts, so
            // they are reduced to the passthrough set.
            video->headers = sanitized_wechat_passthrough_headers(video->headers);
            return std::move(*video);
        }
    }
    // The message has to be built before the diagnostics are moved into the error, as it reads
    // their hint.
    auto message = sanitize_sensitive_text(diagnostics.server_hint.value_or(std::string(DefaultFailureText)));
    return WeChatSphResolverError{std::move(message), std::move(diagnostics)};
}

} // namespace downloader::wechat
