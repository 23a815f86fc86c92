#include "downloader/douyin.hpp"

#include "url.hpp"

namespace downloader::douyin
{

namespace
{

[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    for (;;)
    {
        auto const found = text.find(from, position);
        if (found == std::string_view::npos)
        {
            out.append(text.substr(position));
            return out;
        }
        out.append(text.substr(position, found - position));
        out.append(to);
        position = found + from.size();
    }
}

} // namespace

std::string html_unescape_basic(std::string_view text)
{
    auto out = replace_all(text, "&quot;", "\"");
    out = replace_all(out, "&#x2F;", "/");
    out = replace_all(out, "&amp;", "&");
    out = replace_all(out, "&lt;", "<");
    return replace_all(out, "&gt;", ">");
}

std::string percent_decode_lossy(std::string_view text)
{
    return url::percent_decode_lossy(text);
}

std::string normalize_escaped_text(std::string_view text)
{
    auto out = html_unescape_basic(percent_decode_lossy(text));
    out = replace_all(out, "\\u0026", "&");
    out = replace_all(out, "\\u002F", "/");
    return replace_all(out, "\\/", "/");
}

} // namespace downloader::douyin
