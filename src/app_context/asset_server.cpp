#include "app_context/asset_server.hpp"

#include <array>
#include <optional>
#include <utility>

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

[[nodiscard]] int hex_value(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

// "%XY" becomes its byte; a "%" not followed by two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0)
        {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        }
        else
        {
            bytes.push_back(text[i]);
        }
    }
    return bytes;
}

// Valid UTF-8 passes unchanged; each maximal ill-formed subsequence becomes one U+FFFD, the usual
// replacement practice, so a broken escape can never make a key that names a file by accident.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes)
{
    constexpr std::string_view Replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size())
    {
        auto const b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80)
        {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF)
        {
            need = 1;
        }
        else if (b0 >= 0xE0 && b0 <= 0xEF)
        {
            need = 2;
            low = b0 == 0xE0 ? 0xA0 : 0x80;
            high = b0 == 0xED ? 0x9F : 0xBF;
        }
        else if (b0 >= 0xF0 && b0 <= 0xF4)
        {
            need = 3;
            low = b0 == 0xF0 ? 0x90 : 0x80;
            high = b0 == 0xF4 ? 0x8F : 0xBF;
        }
        else
        {
            out += Replacement;
            ++i;
            continue;
        }
        std::size_t seen = 1;
        bool ok = true;
        while (seen <= need)
        {
            if (i + seen >= bytes.size())
            {
                ok = false;
                break;
            }
            auto const b = static_cast<unsigned char>(bytes[i + seen]);
            unsigned char const lo = seen == 1 ? low : 0x80;
            unsigned char const hi = seen == 1 ? high : 0xBF;
            if (b < lo || b > hi)
            {
                ok = false;
                break;
            }
            ++seen;
        }
        if (ok)
        {
            out.append(bytes.substr(i, need + 1));
            i += need + 1;
        }
        else
        {
            out += Replacement;
            i += seen;
        }
    }
    return out;
}

[[nodiscard]] char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
    {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i)
    {
        if (ascii_lower(text[i]) != prefix[i])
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
        extension.push_back(ascii_lower(c));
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
    std::string const path = lossy_utf8(percent_decode(raw_path));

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
                lossy_utf8(std::string_view(reinterpret_cast<char const*>(content->data()), content->size()));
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
