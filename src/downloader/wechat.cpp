#include "downloader/wechat.hpp"

#include <algorithm>
#include <vector>

#include "downloader/douyin.hpp"
#include "downloader/links.hpp"
#include "downloader/platform.hpp"
#include "repository/export.hpp"
#include "state/text.hpp"
#include "ascii.hpp"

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

[[nodiscard]] bool is_url_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    {
        return true;
    }
    return std::string_view("!#$%&'()*+,-./:;=?@_~").find(c) != std::string_view::npos;
}

// Every "http://" and "https://" link of the text. The paste extractor looks for "http://" only once no
// "https://" is left, so an http link written before an https one (yt-dlp's errors end with the https
// address of its issue tracker) would keep its query in a log line.
void append_every_link(std::vector<std::string>& out, std::string_view text)
{
    std::size_t position = 0;
    while (true)
    {
        auto const match = text.find("http", position);
        if (match == std::string_view::npos)
        {
            return;
        }
        auto const rest = text.substr(match);
        if (!rest.starts_with("http://") && !rest.starts_with("https://"))
        {
            position = match + 1;
            continue;
        }
        auto end = match;
        while (end < text.size() && is_url_char(text[end]))
        {
            ++end;
        }
        auto candidate = links::clean_extracted_url(text.substr(match, end - match));
        if (candidate.starts_with("http://") || candidate.starts_with("https://"))
        {
            out.push_back(std::move(candidate));
        }
        position = end;
    }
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

    auto path = url_path_and_query_lowercase(trimmed);
    path = path.substr(0, path.find('?'));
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
    // Links of the text as it stands, and of its unescaped form; the latter only change the text where
    // they also stand there literally.
    auto found = links::extract_video_links(text);
    auto const unescaped = douyin::normalize_escaped_text(text);
    auto unescaped_links = links::extract_video_links(unescaped);
    found.insert(found.end(),
                 std::make_move_iterator(unescaped_links.begin()),
                 std::make_move_iterator(unescaped_links.end()));
    append_every_link(found, text);
    append_every_link(found, unescaped);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());

    std::vector<links::LinkReplacement> replacements;
    replacements.reserve(found.size());
    for (auto& link : found)
    {
        auto summary = summarize_sensitive_url(link);
        replacements.push_back({std::move(link), std::move(summary)});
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
    std::string share(platform::WeChatWebDomain);
    share += "/sph/";
    return lower.find(share) != std::string::npos
           || (lower.find(platform::WeChatChannelsWebHost) != std::string::npos
               && lower.find("/finder-preview/pages/sph") != std::string::npos);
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
    return host.find(platform::WeChatChannelsCdnHost) != std::string::npos
           || host.find(platform::WeChatChannelsCdnHost2) != std::string::npos
           || rest.find("stodownload") != std::string::npos;
}

} // namespace downloader::wechat
