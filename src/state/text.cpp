/*
 * Cleans UTF-8 text on top of one decoder, decode_at, which reports the character at a byte offset
 * with its length and validity. Loops that read forward advance by that length, which is at least
 * 1 even for an ill-formed byte, so they end on any input. trim is the basis of the blank test,
 * the list clean-up, the allowed-value check, the line search and the file stem. These steps work
 * on views into the caller's text and copy into a std::string only for what they keep or return.
 */
#include "state/text.hpp"

#include <algorithm>

namespace state
{

namespace
{

struct Decoded
{
    char32_t code_point = 0;
    std::size_t length = 1;
    bool valid = false;
};

// Decodes the UTF-8 sequence at `pos`; an ill-formed one is a single invalid byte.
[[nodiscard]] Decoded decode_at(std::string_view text, std::size_t pos) noexcept
{
    // Reads past the end as 0, which is no continuation byte, so a sequence cut short by the end
    // of the text fails `cont` instead of being read out of bounds. A `pos` at the end would
    // itself decode as a valid U+0000, so callers check the position first.
    auto const byte = [&](std::size_t i) -> unsigned
    { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0U; };
    unsigned const lead = byte(0);
    if (lead < 0x80)
    {
        return {lead, 1, true};
    }
    auto const cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF)
    {
        unsigned const b = byte(i);
        return b >= lo && b <= hi;
    };
    // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. C2 A0 gives (0x02
    // << 6) | 0x20 = U+00A0.
    if (lead >= 0xC2 && lead <= 0xDF && cont(1))
    {
        return {((lead & 0x1F) << 6) | (byte(1) & 0x3F), 2, true};
    }
    // The second byte carries the extra limits: after E0 it starts at A0, which refuses overlong
    // forms, and after ED it stops at 9F, which refuses the surrogates.
    if (lead >= 0xE0 && lead <= 0xEF && cont(1, lead == 0xE0 ? 0xA0 : 0x80, lead == 0xED ? 0x9F : 0xBF) &&
        cont(2))
    {
        return {((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3, true};
    }
    // The same idea for four bytes: F0 needs at least 90 (no overlong forms) and F4 at most 8F
    // (nothing above U+10FFFF).
    if (lead >= 0xF0 && lead <= 0xF4 && cont(1, lead == 0xF0 ? 0x90 : 0x80, lead == 0xF4 ? 0x8F : 0xBF) &&
        cont(2) && cont(3))
    {
        return {((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F),
                4, true};
    }
    // Length 1 makes the caller resume at the very next byte: E2 82 41 reads as two invalid bytes
    // and then "A". Test `valid`, not the code point, since a text may hold a genuine U+FFFD.
    return {0xFFFD, 1, false};
}



} // namespace

bool is_white_space(char32_t c) noexcept
{
    if (c <= 0x20)
    {
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    }
    if (c < 0x85)
    {
        return false;
    }
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) noexcept
{
    // Both ends are found from their own side, so a long text costs no more than its white space: the
    // texts trimmed on every save include whole transcripts.
    std::size_t start = 0;
    while (start < text.size())
    {
        Decoded const d = decode_at(text, start);
        if (!(d.valid && is_white_space(d.code_point)))
        {
            break;
        }
        start += d.length;
    }
    std::size_t end = text.size();
    while (end > start)
    {
        // The last character starts at the last byte that is not a continuation byte. An ill-formed
        // byte decodes on its own in both directions, so this finds the same characters as reading
        // from the front.
        std::size_t lead = end - 1;
        // A UTF-8 sequence has at most four bytes, so the search goes back three at most, however
        // long a run of stray continuation bytes is.
        while (lead > start && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0U) == 0x80U)
        {
            --lead;
        }
        Decoded const d = decode_at(text, lead);
        // The decoded character must end exactly at `end`. In E2 80 A8 80 the search reaches E2,
        // which decodes as U+2028 with length 3, not 4; the stray last byte is therefore kept and
        // trimming stops.
        if (!(d.valid && lead + d.length == end && is_white_space(d.code_point)))
        {
            break;
        }
        end = lead;
    }
    return text.substr(start, end - start);
}

std::size_t white_space_length_at(std::string_view text, std::size_t i) noexcept
{
    if (i >= text.size())
    {
        return 0;
    }
    Decoded const d = decode_at(text, i);
    return (d.valid && is_white_space(d.code_point)) ? d.length : 0;
}

bool is_blank(std::string_view text) noexcept
{
    return trim(text).empty();
}

std::string bounded_runtime_text(std::string_view text, std::size_t limit)
{
    // With a limit of 0, `limit - 1` below would wrap around; raised to 1, an over-long text
    // becomes the ellipsis alone.
    limit = std::max<std::size_t>(limit, 1);
    std::string filtered;
    filtered.reserve(text.size());
    std::vector<std::size_t> starts; // byte offset of each kept character, to cut at a character boundary
    for (std::size_t pos = 0; pos < text.size();)
    {
        Decoded const d = decode_at(text, pos);
        char32_t const c = d.code_point;
        // An invalid byte carries U+FFFD here and so is never taken for a control character. CR is
        // dropped, which turns CR LF into LF.
        bool const control = (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) && c != 0x09 && c != 0x0A;
        if (!control)
        {
            starts.push_back(filtered.size());
            if (d.valid)
            {
                filtered.append(text.data() + pos, d.length);
            }
            else
            {
                filtered += "\xEF\xBF\xBD"; // U+FFFD
            }
        }
        pos += d.length;
    }
    if (starts.size() <= limit)
    {
        return filtered;
    }
    // The ellipsis counts towards the limit: "abcde" with limit 3 has starts 0 to 4, is cut at
    // starts[2] = 2, and becomes "ab" plus the ellipsis.
    filtered.resize(starts[limit - 1]);
    filtered += "\xE2\x80\xA6"; // U+2026 HORIZONTAL ELLIPSIS
    return filtered;
}

std::optional<std::string> file_stem_text(std::optional<std::string_view> path)
{
    if (!path)
    {
        return std::nullopt;
    }
    // The final component, ignoring empty and "." components as path normalisation does.
    std::string_view name;
    std::string_view rest = *path;
    while (!rest.empty())
    {
        std::size_t const slash = rest.find('/');
        std::string_view const component = rest.substr(0, slash);
        if (!component.empty() && component != ".")
        {
            name = component;
        }
        // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
        // not end.
        if (slash == std::string_view::npos)
        {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    // Tested before the extension is cut, because ".." would otherwise lose its second dot and
    // yield the stem ".".
    if (name.empty() || name == "..")
    {
        return std::nullopt;
    }
    std::string_view stem = name;
    std::size_t const dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0)
    {
        stem = name.substr(0, dot);
    }
    if (!is_valid_utf8(stem))
    {
        return std::nullopt;
    }
    std::string_view const trimmed = trim(stem);
    if (trimmed.empty())
    {
        return std::nullopt;
    }
    return std::string(trimmed);
}

void dedupe_string_vec(std::vector<std::string>& values, std::vector<std::string> const& fallback)
{
    std::vector<std::string> kept;
    kept.reserve(values.size());
    for (auto const& value : values)
    {
        std::string_view const trimmed = trim(value);
        // Compares against texts already trimmed, so " a" and "a" count as one. The search is
        // linear in the kept items, so the cost grows quadratically with distinct values.
        if (trimmed.empty() || std::find(kept.begin(), kept.end(), trimmed) != kept.end())
        {
            continue;
        }
        kept.emplace_back(trimmed);
    }
    values = kept.empty() ? fallback : std::move(kept);
}

std::string normalize_enum_text(std::string_view value,
                                std::span<std::string_view const> allowed,
                                std::string_view fallback)
{
    std::string_view const trimmed = trim(value);
    if (std::find(allowed.begin(), allowed.end(), trimmed) != allowed.end())
    {
        return std::string(trimmed);
    }
    return std::string(fallback);
}

std::string normalize_enum_text(std::string_view value,
                                std::initializer_list<std::string_view> allowed,
                                std::string_view fallback)
{
    // The explicit span type selects the other overload rather than this one again. The list's
    // array lives until the call returns, so the span stays valid.
    return normalize_enum_text(value, std::span<std::string_view const>(allowed.begin(), allowed.size()), fallback);
}

std::optional<std::string> first_non_empty_line(std::string_view text)
{
    while (!text.empty())
    {
        std::size_t const newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r')
        {
            line.remove_suffix(1);
        }
        std::string_view const trimmed = trim(line);
        if (!trimmed.empty())
        {
            return std::string(trimmed);
        }
        if (newline == std::string_view::npos)
        {
            break;
        }
        text.remove_prefix(newline + 1);
    }
    return std::nullopt;
}

std::string normalize_non_empty_text(std::string_view value, std::string_view fallback)
{
    std::string_view const trimmed = trim(value);
    return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

bool is_valid_utf8(std::string_view text) noexcept
{
    for (std::size_t pos = 0; pos < text.size();)
    {
        Decoded const d = decode_at(text, pos);
        if (!d.valid)
        {
            return false;
        }
        pos += d.length;
    }
    return true;
}

} // namespace state
