#pragma once

// Byte-level ASCII helpers shared by the parsers (JSON, URL, UUID, request paths). They look at single
// bytes and never at the locale, so non-ASCII bytes are simply "not a digit", "not a letter".
//
// Threading: pure functions.

#include <string>
#include <string_view>

namespace ascii
{

// 0..15 for a hexadecimal digit of either case, -1 otherwise.
[[nodiscard]] constexpr int hex_value(int c) noexcept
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

[[nodiscard]] constexpr bool is_digit(int c) noexcept
{
    return c >= '0' && c <= '9';
}

[[nodiscard]] constexpr char to_lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] inline std::string to_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
    {
        c = to_lower(c);
    }
    return out;
}

} // namespace ascii
