#include "repository/export.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "downloader/links.hpp"
#include "state/text.hpp"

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
    // A password in the user information is as secret as any query value; the user name stays.
    if (!parsed->password.empty())
    {
        parsed->password = "%5BREDACTED%5D";
    }
    return parsed->href();
}

[[nodiscard]] std::string redact_links(std::string_view text)
{
    auto found = downloader::links::extract_every_link(text);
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

// Copies the text from `position` up to `start` into the masked copy, then the marker in place of the
// value that ends at `end`; returns where the copy goes on.
std::size_t
mask_span(std::string& out, std::string const& text, std::size_t position, std::size_t start, std::size_t end)
{
    out.append(text, position, start - position);
    out += RedactedMarker;
    return end;
}

// Completes a masked copy built up to `position` and puts it in place of the text; false (the text
// left as it is) when nothing was masked.
[[nodiscard]] bool take_masked_copy(std::string& text, std::string& out, std::size_t position)
{
    if (position == 0)
    {
        return false;
    }
    out.append(text, position);
    text = std::move(out);
    return true;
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
            else if (c == '&' || c == ',' || c == ';' || state::white_space_length_at(text, end) > 0)
            {
                break;
            }
            ++end;
        }
        position = mask_span(out, text, position, start, end);
    }
    return take_masked_copy(text, out, position);
}

// Where the value of a JSON member begins when a key name ends at `at`: after the closing quote of
// the key ('"', or '\"' in JSON that was itself put into a string), blanks, ':' and blanks. Sets
// `quote` to the quote that opens a string value (empty for any other value).
[[nodiscard]] std::optional<std::size_t>
quoted_value_start(std::string const& text, std::size_t at, std::string_view& quote)
{
    std::string_view const rest = std::string_view(text).substr(at);
    std::string_view key_quote;
    if (rest.starts_with("\\\""))
    {
        key_quote = "\\\"";
    }
    else if (rest.starts_with('"'))
    {
        key_quote = "\"";
    }
    else
    {
        return std::nullopt;
    }
    auto const skip_blanks = [&text](std::size_t i)
    {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        {
            ++i;
        }
        return i;
    };
    auto i = skip_blanks(at + key_quote.size());
    if (i >= text.size() || text[i] != ':')
    {
        return std::nullopt;
    }
    i = skip_blanks(i + 1);
    quote = std::string_view(text).substr(i).starts_with(key_quote) ? key_quote : std::string_view();
    return i + quote.size();
}

// Masks the values of JSON members named by a credential key: a string value between its quotes,
// any other value up to the next ",", "}", "]" or white space. Returns false when nothing changed.
[[nodiscard]] bool redact_quoted_key(std::string& text, std::string const& lower, std::string_view name)
{
    std::string out;
    std::size_t position = 0;
    std::size_t search = 0;
    for (;;)
    {
        auto const found = lower.find(name, search);
        if (found == std::string::npos)
        {
            break;
        }
        search = found + name.size();
        std::string_view quote;
        auto const start = quoted_value_start(text, found + name.size(), quote);
        if (!start || *start < position)
        {
            continue;
        }
        auto end = *start;
        if (!quote.empty())
        {
            // The closing quote: for '"' the first one not escaped by a backslash; for '\"' the next one.
            while (end < text.size())
            {
                if (quote.size() == 1 && text[end] == '\\')
                {
                    end += 2;
                    continue;
                }
                if (std::string_view(text).substr(end).starts_with(quote))
                {
                    break;
                }
                ++end;
            }
            end = std::min(end, text.size());
        }
        else
        {
            while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
                   state::white_space_length_at(text, end) == 0)
            {
                ++end;
            }
        }
        if (std::string_view(text).substr(*start, end - *start) == RedactedMarker)
        {
            continue;
        }
        position = mask_span(out, text, position, *start, end);
        search = end;
    }
    return take_masked_copy(text, out, position);
}

} // namespace

std::string sanitize_export_text(std::string_view text)
{
    auto out = redact_links(text);
    // The lower-cased copy is made again only after a step changed the text.
    auto lower = ascii::to_lower(out);
    // Credentials as members of JSON text, which the markers miss (`"token": "..."`): the key names are
    // those of the "name=" markers, each also matched at the end of a longer key ("accessToken").
    // Masked before the markers, whose values run to the next blank and would take the closing quote.
    for (auto const& marker : Markers)
    {
        if (marker.text.ends_with('=') &&
            redact_quoted_key(out, lower, marker.text.substr(0, marker.text.size() - 1)))
        {
            lower = ascii::to_lower(out);
        }
    }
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
