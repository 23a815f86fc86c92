#include "repository/export.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "downloader/links.hpp"
#include "url.hpp"
#include "state/text.hpp"
#include "ascii.hpp"

namespace repository::export_
{

namespace
{

enum class ValueEnd : std::uint8_t
{
    Word, // white space, "&", "," or ";"
    Line, // line feed or carriage return
};

struct Marker
{
    std::string_view text;
    ValueEnd end;
};

constexpr std::array<Marker, 21> Markers = {{
    {"token=", ValueEnd::Word},         {"token:", ValueEnd::Word},         {"access_token=", ValueEnd::Word},
    {"apikey=", ValueEnd::Word},        {"api_key=", ValueEnd::Word},       {"apisecret=", ValueEnd::Word},
    {"api_secret=", ValueEnd::Word},    {"password=", ValueEnd::Word},      {"password:", ValueEnd::Word},
    {"authorization=", ValueEnd::Word}, {"authorization:", ValueEnd::Line}, {"bearer ", ValueEnd::Word},
    {"cookie=", ValueEnd::Word},        {"cookie:", ValueEnd::Line},        {"x-api-key=", ValueEnd::Word},
    {"x-api-key:", ValueEnd::Word},     {"secret=", ValueEnd::Word},        {"secret:", ValueEnd::Word},
    {"secretkey=", ValueEnd::Word},     {"secret_key=", ValueEnd::Word},    {"signature=", ValueEnd::Word},
}};

[[nodiscard]] bool is_secret_parameter(std::string_view name)
{
    std::string normalised;
    for (char c : name)
    {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        {
            normalised += c;
        }
        else if (c >= 'A' && c <= 'Z')
        {
            normalised += static_cast<char>(c - 'A' + 'a');
        }
    }
    constexpr std::array<std::string_view, 8> Parts = {
        "token",
        "apikey",
        "apisecret",
        "password",
        "authorization",
        "cookie",
        "secretkey",
        "signature",
    };
    return normalised == "sign" ||
           std::any_of(Parts.begin(),
                       Parts.end(),
                       [&](std::string_view part) { return normalised.find(part) != std::string::npos; });
}

[[nodiscard]] std::string redact_link(std::string const& link)
{
    auto parsed = url::parse(link);
    if (!parsed)
    {
        return link;
    }
    if (parsed->query)
    {
        auto pairs = url::parse_form(*parsed->query);
        for (auto& [name, value] : pairs)
        {
            if (is_secret_parameter(name))
            {
                value = std::string(RedactedMarker);
            }
        }
        parsed->query = pairs.empty() ? std::nullopt : std::optional<std::string>(url::serialize_form(pairs));
    }
    return parsed->href();
}

[[nodiscard]] std::string redact_links(std::string_view text)
{
    auto found = downloader::links::extract_video_links(text);
    if (found.empty())
    {
        return std::string(text);
    }
    std::sort(found.begin(), found.end());
    std::vector<downloader::links::LinkReplacement> replacements;
    replacements.reserve(found.size());
    for (auto& link : found)
    {
        auto replacement = redact_link(link);
        replacements.push_back({std::move(link), std::move(replacement)});
    }
    return downloader::links::replace_links(text, replacements);
}

// One marker over the whole text: each value after it becomes the marker text; the search goes on
// after the inserted replacement, so a value is never masked twice by the same marker.
// `lower` is the ASCII-lower-cased text; positions found in it are positions in the text. Returns
// false, leaving `text` as it is, when the marker does not occur.
[[nodiscard]] bool redact_marker(std::string& text, std::string const& lower, Marker const& marker)
{
    std::string out;
    std::size_t position = 0;
    for (;;)
    {
        auto const found = lower.find(marker.text, position);
        if (found == std::string::npos)
        {
            break;
        }
        auto start = found + marker.text.size();
        // Blanks between marker and value stay in the text; a line end stops the skip.
        while (start < text.size() && text[start] != '\n' && text[start] != '\r')
        {
            auto const length = state::white_space_length_at(text, start);
            if (length == 0)
            {
                break;
            }
            start += length;
        }
        auto end = start;
        while (end < text.size())
        {
            char const c = text[end];
            if (marker.end == ValueEnd::Line)
            {
                if (c == '\n' || c == '\r')
                {
                    break;
                }
            }
            else if (c == '&' || c == ',' || c == ';' ||
                     state::white_space_length_at(text, end) > 0)
            {
                break;
            }
            ++end;
        }
        out.append(text, position, start - position);
        out += RedactedMarker;
        position = end;
    }
    if (position == 0)
    {
        return false;
    }
    out.append(text, position);
    text = std::move(out);
    return true;
}

} // namespace

std::string sanitize_export_text(std::string_view text)
{
    auto out = redact_links(text);
    // The lower-cased copy is made again only after a marker changed the text.
    auto lower = ascii::to_lower(out);
    for (auto const& marker : Markers)
    {
        if (redact_marker(out, lower, marker))
        {
            lower = ascii::to_lower(out);
        }
    }
    return out;
}

} // namespace repository::export_
