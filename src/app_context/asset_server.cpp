#include "app_context/asset_server.hpp"

#include <array>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/url.hpp"

namespace app_context::asset_server
{

namespace
{

constexpr std::string_view PageKey = "/index.html";

// Everything behind the origin, up to the first "?" or "#".
[[nodiscard]] std::string_view request_path(std::string_view request)
{
    if (std::size_t const scheme_end = request.find("://");
        scheme_end != std::string_view::npos &&
        request.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos)
    {
        std::string_view const after = request.substr(scheme_end + 3);
        std::size_t const path_start = after.find_first_of("/?#");
        request = path_start == std::string_view::npos ? std::string_view{} : after.substr(path_start);
    }
    return request.substr(0, request.find_first_of("?#"));
}

[[nodiscard]] bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
    {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i)
    {
        if (ascii::to_lower(text[i]) != prefix[i])
        {
            return false;
        }
    }
    return true;
}

// Recognises a page by its opening: a document type or an html element, after an optional byte order
// mark and white space. Scripts and stylesheets are not recognisable by content and go by extension.
[[nodiscard]] bool looks_like_html(std::span<std::uint8_t const> content)
{
    std::string_view text(reinterpret_cast<char const*>(content.data()), content.size());
    if (text.starts_with("\xEF\xBB\xBF"))
    {
        text.remove_prefix(3);
    }
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r' || text.front() == '\f'))
    {
        text.remove_prefix(1);
    }
    for (std::string_view const opening : {std::string_view("<!doctype html"), std::string_view("<html")})
    {
        if (starts_with_ignoring_case(text, opening))
        {
            if (text.size() == opening.size())
            {
                return true;
            }
            char const next = text[opening.size()];
            if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\f')
            {
                return true;
            }
        }
    }
    return false;
}

[[nodiscard]] std::string_view type_by_extension(std::string_view path)
{
    std::size_t const slash = path.rfind('/');
    std::string_view const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t const dot = name.rfind('.');
    if (dot == std::string_view::npos)
    {
        return "application/octet-stream";
    }
    std::string extension;
    for (char const c : name.substr(dot + 1))
    {
        extension.push_back(ascii::to_lower(c));
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> Types{{
        {"css", "text/css"},         {"js", "text/javascript"},    {"mjs", "text/javascript"},
        {"html", "text/html"},       {"htm", "text/html"},         {"json", "application/json"},
        {"map", "application/json"}, {"svg", "image/svg+xml"},     {"png", "image/png"},
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"webp", "image/webp"},      {"avif", "image/avif"},       {"ico", "image/x-icon"},
        {"woff", "font/woff"},       {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
        {"otf", "font/otf"},         {"wasm", "application/wasm"}, {"txt", "text/plain"},
        {"pdf", "application/pdf"},
    }};
    for (auto const& [ext, type] : Types)
    {
        if (ext == extension)
        {
            return type;
        }
    }
    return "application/octet-stream";
}

} // namespace

ServedAsset serve_app_request(asset_provider::AssetProvider const& provider, std::string_view request)
{
    std::string_view raw_path = request_path(request);
    if (raw_path.ends_with('/'))
    {
        raw_path.remove_suffix(1);
    }
    std::string const path = url::percent_decode_lossy(raw_path);

    std::string key;
    if (path.empty())
    {
        key = "/index.html";
    }
    else
    {
        std::string_view const relative = path.starts_with('/') ? std::string_view(path).substr(1) : path;
        // A path that began with "//" keeps one leading "/" after the first is removed.
        if (!relative.starts_with('/'))
        {
            key = "/";
        }
        key.append(relative);
    }

    std::array<std::string, 4> const candidates{
        key, key + ".html", key + "/index.html", std::string(PageKey)};
    for (std::string const& candidate : candidates)
    {
        std::optional<std::vector<std::uint8_t>> content = provider.fetch(candidate);
        if (!content)
        {
            continue;
        }
        ServedAsset served;
        served.status = 200;
        served.served_key = candidate;
        if (candidate.ends_with(".html"))
        {
            // Pages go out as UTF-8 text whatever bytes the file holds.
            std::string const text =
                url::utf8_lossy(std::string_view(reinterpret_cast<char const*>(content->data()), content->size()));
            served.body.assign(text.begin(), text.end());
        }
        else
        {
            served.body = std::move(*content);
        }
        served.content_type =
            looks_like_html(served.body) ? "text/html" : std::string(type_by_extension(path));
        return served;
    }
    ServedAsset missing;
    missing.status = 404;
    missing.content_type = "text/plain";
    return missing;
}

} // namespace app_context::asset_server
