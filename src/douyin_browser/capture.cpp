#include "douyin_browser/capture.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "douyin_browser/browser_sites.hpp"
#include "douyin_browser/browser_state.hpp"
#include "downloader/links.hpp"
#include "state/text.hpp"

namespace douyin_browser
{

namespace capture
{

namespace
{

constexpr std::array<std::string_view, 8> CaptureTextMarkers{
    "authorization", "cookie", "access_token", "refresh_token", "xsec_token", "token=", "signature=", "bearer "};
constexpr std::array<std::string_view, 9> TitleMarkers{"authorization",
                                                       "cookie",
                                                       "access_token",
                                                       "refresh_token",
                                                       "xsec_token",
                                                       "token=",
                                                       "signature=",
                                                       "sign=",
                                                       "bearer "};
constexpr std::array<std::string_view, 5> PublishDateMarkers{"cookie", "token", "authorization", "signature", "bearer "};
constexpr std::array<std::string_view, 12> MediaUrlMarkers{".m3u8",
                                                           ".mpd",
                                                           ".mp4",
                                                           ".m4v",
                                                           ".mov",
                                                           ".webm",
                                                           ".flv",
                                                           ".ts",
                                                           ".m4s",
                                                           "mime=video",
                                                           "mime_type=video",
                                                           "/video/tos/"};
constexpr std::array<std::string_view, 4> CapturedHeaderNames{"User-Agent", "Referer", "Cookie", "Origin"};

constexpr std::size_t MaxTitleChars = 120;
constexpr std::size_t MaxPublishDateChars = 64;
constexpr std::size_t MaxStorageFallbackChars = 240;

template <std::size_t N>
bool contains_any(std::string_view text, std::array<std::string_view, N> const& markers)
{
    return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

std::size_t char_count(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

template <std::size_t N>
bool is_https_page_on(url::Url const& parsed, std::array<std::string_view, N> const& domains)
{
    if (parsed.scheme != "https" || !parsed.host || parsed.host->empty())
    {
        return false;
    }
    std::string const host = ascii::to_lower(*parsed.host);
    return std::any_of(domains.begin(), domains.end(), [&](std::string_view d) { return host_matches_domain(host, d); });
}

template <std::size_t N>
bool is_https_page_on(std::string_view address, std::array<std::string_view, N> const& domains)
{
    auto const parsed = url::parse(address);
    return parsed && is_https_page_on(*parsed, domains);
}

std::optional<std::uint16_t> effective_port(url::Url const& parsed)
{
    if (parsed.port)
    {
        return parsed.port;
    }
    return url::default_port(parsed.scheme);
}

} // namespace

bool is_header_text(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

bool host_matches_domain(std::string_view host, std::string_view domain)
{
    return browser_state::host_matches_domain(host, domain);
}

bool is_allowed_browser_page_url(std::string_view url)
{
    return is_https_page_on(url, browser_sites::AllowedDomains);
}

bool is_douyin_page_url(std::string_view url)
{
    return is_https_page_on(url, browser_sites::DouyinDomains);
}

bool is_douyin_creator_homepage_url(std::string_view address)
{
    if (!is_douyin_page_url(address))
    {
        return false;
    }
    std::string const path = ascii::to_lower(url::parse(address)->pathname());
    if (!contains(path, "/user/") && !contains(path, "/share/user/"))
    {
        return false;
    }
    return !contains(path, "/video/") && !contains(path, "/note/") && !contains(path, "/search/");
}

bool is_allowed_browser_page(url::Url const& parsed)
{
    return is_https_page_on(parsed, browser_sites::AllowedDomains);
}

bool same_origin(url::Url const& left, url::Url const& right)
{
    if (left.scheme != right.scheme)
    {
        return false;
    }
    bool const left_host = left.host.has_value() && !left.host->empty();
    bool const right_host = right.host.has_value() && !right.host->empty();
    if (left_host != right_host || (left_host && *left.host != *right.host))
    {
        return false;
    }
    return effective_port(left) == effective_port(right);
}

bool same_origin(std::string_view a, std::string_view b)
{
    auto const left = url::parse(a);
    auto const right = url::parse(b);
    return left && right && same_origin(*left, *right);
}

std::string safe_origin_for_storage(std::string_view address)
{
    auto const parsed = url::parse(address);
    if (!parsed || !parsed->host || parsed->host->empty())
    {
        return {};
    }
    std::string out = parsed->scheme + "://" + *parsed->host;
    if (parsed->port)
    {
        out += ":" + std::to_string(*parsed->port);
    }
    return out;
}

std::string normalized_browser_capture_text(std::string_view text, std::size_t max_chars)
{
    std::string const collapsed = browser_state::collapse_white_space(text);
    if (contains_any(ascii::to_lower(collapsed), CaptureTextMarkers))
    {
        return {};
    }
    return downloader::links::truncate_text(collapsed, max_chars);
}

std::string normalized_browser_publish_date(std::string_view text)
{
    std::string collapsed = browser_state::collapse_white_space(text);
    if (char_count(collapsed) > MaxPublishDateChars || contains_any(ascii::to_lower(collapsed), PublishDateMarkers) ||
        std::none_of(collapsed.begin(), collapsed.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return {};
    }
    return collapsed;
}

std::string normalized_browser_capture_title(std::string_view text)
{
    std::string const collapsed = browser_state::collapse_white_space(text);
    if (char_count(collapsed) < 2)
    {
        return {};
    }
    std::string const lower = ascii::to_lower(collapsed);
    if (lower.starts_with("http://") || lower.starts_with("https://") || contains_any(lower, TitleMarkers))
    {
        return {};
    }
    return downloader::links::truncate_text(collapsed, MaxTitleChars);
}

std::optional<std::string> normalized_http_url(std::string_view address)
{
    std::string text(address);
    for (std::size_t at = text.find("\\u0026"); at != std::string::npos; at = text.find("\\u0026", at + 1))
    {
        text.replace(at, 6, "&");
    }
    auto const parsed = url::parse(state::trim(text));
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    {
        return std::nullopt;
    }
    return parsed->href();
}

bool looks_like_media_url(std::string_view address, std::string_view content_type)
{
    std::string const type = ascii::to_lower(content_type);
    bool const media_type = type.starts_with("video/") || contains(type, "application/vnd.apple.mpegurl") ||
                            contains(type, "application/x-mpegurl") || contains(type, "application/dash+xml");
    if (!type.empty() && (contains(type, "application/json") || type.starts_with("text/") || contains(type, "javascript")))
    {
        return false;
    }
    if (media_type)
    {
        return true;
    }
    return contains_any(ascii::to_lower(address), MediaUrlMarkers);
}

std::string media_type_for(std::string_view address, std::string_view content_type)
{
    std::string const lower_url = ascii::to_lower(address);
    std::string const type = ascii::to_lower(content_type);
    struct Row
    {
        std::string_view label;
        std::string_view url_marker;
        std::string_view type_marker;
    };
    constexpr std::array<Row, 5> Rows{{{"HLS", ".m3u8", "mpegurl"},
                                       {"DASH", ".mpd", "dash"},
                                       {"MP4", ".mp4", "mp4"},
                                       {"WEBM", ".webm", "webm"},
                                       {"TS", ".ts", ""}}};
    for (auto const& row : Rows)
    {
        if (contains(lower_url, row.url_marker) || (!row.type_marker.empty() && contains(type, row.type_marker)))
        {
            return std::string(row.label);
        }
    }
    return "视频资源";
}

std::string safe_url_for_storage(std::string_view address)
{
    auto parsed = url::parse(address);
    if (!parsed)
    {
        return downloader::links::truncate_text(address, MaxStorageFallbackChars);
    }
    parsed->username.clear();
    parsed->password.clear();
    parsed->query.reset();
    parsed->fragment.reset();
    return parsed->href();
}

Result<std::string> normalized_browser_url(std::string_view address)
{
    std::string_view const trimmed = state::trim(address);
    std::string text = trimmed.empty() ? std::string(browser_sites::DouyinHomeUrl) : std::string(trimmed);
    if (!text.starts_with("https://") && !text.starts_with("http://"))
    {
        text = "https://" + text;
    }
    auto parsed = url::parse(text);
    if (!parsed)
    {
        return make_error(ErrorKind::Invalid, std::string(InvalidAddressText));
    }
    if (parsed->scheme == "http")
    {
        parsed->scheme = "https";
    }
    if (parsed->scheme != "https")
    {
        return make_error(ErrorKind::Invalid, std::string(HttpsOnlyText));
    }
    if (!is_allowed_browser_page_url(parsed->href()))
    {
        return make_error(ErrorKind::Invalid, std::string(ForeignSiteText));
    }
    if (!parsed->username.empty() || !parsed->password.empty())
    {
        return make_error(ErrorKind::Invalid, std::string(CredentialsText));
    }
    parsed->fragment.reset();
    return parsed->href();
}

std::string browser_file_size_text(std::int64_t size)
{
    // Integer arithmetic, so that the text does not follow the process locale's decimal mark.
    auto const scaled = [](std::int64_t value, std::int64_t unit, int decimals, std::string_view suffix)
    {
        std::int64_t const step = decimals == 2 ? unit / 100 : unit / 10;
        std::int64_t const units = value / step + (value % step >= step / 2 ? 1 : 0);
        std::int64_t const per = decimals == 2 ? 100 : 10;
        std::string fraction = std::to_string(units % per);
        if (decimals == 2 && fraction.size() < 2)
        {
            fraction.insert(0, "0");
        }
        return "约 " + std::to_string(units / per) + "." + fraction + std::string(suffix);
    };
    std::int64_t const s = std::max<std::int64_t>(size, 0);
    if (s >= 1'000'000'000)
    {
        return scaled(s, 1'000'000'000, 2, " GB");
    }
    if (s >= 1'000'000)
    {
        return scaled(s, 1'000'000, 1, " MB");
    }
    if (s >= 1'000)
    {
        return scaled(s, 1'000, 1, " KB");
    }
    return "约 " + std::to_string(s) + " B";
}

Headers sanitized_capture_headers(Headers headers)
{
    Headers kept;
    for (auto& [name, value] : headers)
    {
        std::string const lower = ascii::to_lower(name);
        auto const known = std::find_if(CapturedHeaderNames.begin(),
                                        CapturedHeaderNames.end(),
                                        [&](std::string_view n) { return ascii::to_lower(n) == lower; });
        if (known == CapturedHeaderNames.end())
        {
            continue;
        }
        std::string_view const trimmed = state::trim(value);
        if (trimmed.empty() || trimmed.size() > MaxHeaderValueBytes || trimmed.find_first_of("\r\n") != std::string_view::npos)
        {
            continue;
        }
        kept.insert_or_assign(std::string(*known), std::string(trimmed));
    }
    return kept;
}

Headers scoped_capture_headers(std::string_view page_url, Headers headers)
{
    Headers kept = sanitized_capture_headers(std::move(headers));
    if (auto referer = kept.find("Referer"); referer != kept.end() && !same_origin(referer->second, page_url))
    {
        kept.erase(referer);
    }
    if (auto origin = kept.find("Origin");
        origin != kept.end() && safe_origin_for_storage(origin->second) != safe_origin_for_storage(page_url))
    {
        kept.erase(origin);
    }
    return kept;
}

std::optional<std::int64_t> positive_content_length(std::string_view value)
{
    if (value.empty() || !is_header_text(value))
    {
        return std::nullopt;
    }
    std::string_view digits = value;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-')
    {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return std::nullopt;
    }
    std::int64_t number = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size() || negative || number <= 0)
    {
        return std::nullopt;
    }
    return number;
}

} // namespace capture

std::optional<std::string> douyin_video_id(std::string_view text)
{
    std::string unescaped(text);
    for (std::size_t at = unescaped.find("\\u002F"); at != std::string::npos; at = unescaped.find("\\u002F", at))
    {
        unescaped.replace(at, 6, "/");
    }
    for (std::size_t at = unescaped.find("\\/"); at != std::string::npos; at = unescaped.find("\\/", at))
    {
        unescaped.replace(at, 2, "/");
    }
    for (std::string_view marker : {std::string_view("/video/"), std::string_view("/note/")})
    {
        std::size_t const at = unescaped.find(marker);
        if (at == std::string::npos)
        {
            continue;
        }
        std::size_t const start = at + marker.size();
        std::size_t end = start;
        while (end < unescaped.size() && unescaped[end] >= '0' && unescaped[end] <= '9')
        {
            ++end;
        }
        if (end - start >= 10 && end - start <= 24)
        {
            return unescaped.substr(start, end - start);
        }
    }
    return std::nullopt;
}

std::optional<std::string> normalized_douyin_video_link(std::string_view link, std::string_view item_id)
{
    auto id = douyin_video_id(link);
    if (!id)
    {
        std::string_view const trimmed = state::trim(item_id);
        if (trimmed.size() >= 10 && trimmed.size() <= 24 &&
            std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
        {
            id = std::string(trimmed);
        }
    }
    if (!id)
    {
        return std::nullopt;
    }
    return "https://" + std::string(browser_sites::DouyinWebHost) + "/video/" + *id;
}

} // namespace douyin_browser
