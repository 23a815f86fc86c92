#include "downloader/wechat.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "downloader/douyin.hpp"
#include "downloader/links.hpp"
#include "downloader/platform.hpp"
#include "repository/export.hpp"
#include "state/text.hpp"

namespace downloader::wechat
{

namespace
{

struct LinkParts
{
    std::string_view authority;
    std::string_view rest;
    bool has_scheme = false;
};

[[nodiscard]] LinkParts split_link(std::string_view link)
{
    auto const trimmed = state::trim(link);
    auto const scheme_end = trimmed.find("://");
    if (scheme_end == std::string_view::npos)
    {
        return {{}, trimmed, false};
    }
    auto const after = trimmed.substr(scheme_end + 3);
    auto const end = after.find_first_of("/?#");
    if (end == std::string_view::npos)
    {
        return {after, {}, true};
    }
    return {after.substr(0, end), after.substr(end), true};
}

// The spellings an unescaped link has in JSON text ("\/" or "\u002F" for "/", "\u0026" for "&")
// and as an encoded query value (percent-encoded as a URI component, upper-case hex).
[[nodiscard]] std::vector<std::string> escaped_spellings(std::string_view link)
{
    auto const json_form = [link](std::string_view slash, std::string_view ampersand)
    {
        std::string out;
        for (char const c : link)
        {
            if (c == '/')
            {
                out += slash;
            }
            else if (c == '&')
            {
                out += ampersand;
            }
            else
            {
                out += c;
            }
        }
        return out;
    };
    return {json_form("\\/", "&"),
            json_form("\\/", "\\u0026"),
            json_form("\\u002F", "&"),
            json_form("\\u002F", "\\u0026"),
            url::percent_encode_component(link)};
}

} // namespace

std::string url_host_lowercase(std::string_view link)
{
    auto const parts = split_link(link);
    if (!parts.has_scheme)
    {
        return {};
    }
    auto host = parts.authority;
    if (auto const at = host.rfind('@'); at != std::string_view::npos)
    {
        host.remove_prefix(at + 1);
    }
    host = host.substr(0, host.find(':'));
    return ascii::to_lower(host);
}

std::string url_path_and_query_lowercase(std::string_view link)
{
    return ascii::to_lower(split_link(link).rest);
}

std::string summarize_sensitive_url(std::string_view text)
{
    auto const unescaped = douyin::normalize_escaped_text(text);
    auto const trimmed = state::trim(unescaped);
    bool const http = trimmed.starts_with("http://");
    if (trimmed.size() < 7 || (!http && !trimmed.starts_with("https://")))
    {
        return links::truncate_text(trimmed, 120);
    }
    std::string summary = http ? "http" : "https";
    summary += "://";
    summary += url_host_lowercase(trimmed);

    // The fragment is cut like the query: sign-in pages hand tokens and codes back after "#".
    auto path = url_path_and_query_lowercase(trimmed);
    path = path.substr(0, path.find_first_of("?#"));
    std::vector<std::string_view> segments;
    std::string_view rest = path;
    while (segments.size() < 2 && !rest.empty())
    {
        auto const slash = rest.find('/');
        auto const segment = rest.substr(0, slash);
        if (!segment.empty())
        {
            segments.push_back(segment);
        }
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    for (auto const segment : segments)
    {
        summary += '/';
        summary += segment;
    }
    summary += '/';
    summary += HiddenMarker;
    return summary;
}

std::string sanitize_sensitive_text(std::string_view text)
{
    // Links of the text as it stands, and of its unescaped form; the latter change the text where they
    // stand there literally or in the escaped spellings that page JSON and encoded query values use.
    auto found = links::extract_every_link(text);
    auto const literal_count = found.size();
    auto unescaped_links = links::extract_every_link(douyin::normalize_escaped_text(text));
    found.insert(found.end(),
                 std::make_move_iterator(unescaped_links.begin()),
                 std::make_move_iterator(unescaped_links.end()));

    std::vector<links::LinkReplacement> replacements;
    replacements.reserve(found.size() * 4);
    for (std::size_t i = 0; i < found.size(); ++i)
    {
        auto summary = summarize_sensitive_url(found[i]);
        if (i >= literal_count)
        {
            for (auto& spelling : escaped_spellings(found[i]))
            {
                replacements.push_back({std::move(spelling), summary});
            }
        }
        replacements.push_back({std::move(found[i]), std::move(summary)});
    }
    auto const summarised = links::replace_links(text, replacements);

    // Lines end at "\n" (with a "\r" before it); a final line end adds no empty line.
    std::string joined;
    joined.reserve(summarised.size());
    std::string_view rest = summarised;
    bool first = true;
    while (!rest.empty())
    {
        auto const newline = rest.find('\n');
        auto line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (newline != std::string_view::npos && line.ends_with('\r'))
        {
            line.remove_suffix(1);
        }
        if (!first)
        {
            joined += '\n';
        }
        first = false;
        auto const lower = ascii::to_lower(line);
        if (lower.find("cookie:") != std::string::npos || lower.find("set-cookie:") != std::string::npos)
        {
            joined += "Cookie: ";
            joined += HiddenMarker;
        }
        else if (lower.find("authorization:") != std::string::npos)
        {
            joined += "Authorization: ";
            joined += HiddenMarker;
        }
        else
        {
            joined += line;
        }
    }
    return repository::export_::sanitize_export_text(joined);
}

bool is_wechat_sph_share_link(std::string_view text)
{
    auto const lower = ascii::to_lower(text);
    std::string share(platform::WeChatShareHost);
    share += "/sph/";
    return lower.find(share) != std::string::npos ||
           (lower.find(platform::WeChatChannelsWebHost) != std::string::npos &&
            lower.find("/finder-preview/pages/sph") != std::string::npos);
}

bool is_wechat_resolved_media_link(std::string_view text)
{
    auto const unescaped = douyin::normalize_escaped_text(text);
    auto const lower = ascii::to_lower(unescaped);
    if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    {
        return false;
    }
    auto const host = url_host_lowercase(unescaped);
    auto const rest = url_path_and_query_lowercase(unescaped);
    if (rest.find(".m3u8") != std::string::npos || rest.find(".mp4") != std::string::npos)
    {
        return host.find(platform::TencentDomain) != std::string::npos;
    }
    return host.find(platform::WeChatChannelsCdnHost) != std::string::npos ||
           host.find(platform::WeChatChannelsCdnHost2) != std::string::npos ||
           rest.find("stodownload") != std::string::npos;
}

} // namespace downloader::wechat
