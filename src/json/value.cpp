#include "json/value.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace json
{

namespace
{

constexpr char HexDigits[] = "0123456789abcdef";

} // namespace

std::string unexpected_string(std::string_view text)
{
    std::string out = "string \"";
    out.reserve(out.size() + text.size() + 1);
    for (char const c : text)
    {
        auto const byte = static_cast<unsigned char>(c);
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f)
            {
                out += "\\u{";
                if (byte >= 0x10)
                {
                    out += HexDigits[byte >> 4];
                }
                out += HexDigits[byte & 0xf];
                out += '}';
            }
            else
            {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string unexpected_unsigned(std::uint64_t value)
{
    return "integer `" + std::to_string(value) + "`";
}

std::string unexpected_signed(std::int64_t value)
{
    return "integer `" + std::to_string(value) + "`";
}

std::string unexpected_float(double value)
{
    return "floating point `" + float_display_text(value) + "`";
}

std::string float_display_text(double value)
{
    if (std::isnan(value))
    {
        return "NaN";
    }
    if (std::isinf(value))
    {
        return value < 0 ? "-inf" : "inf";
    }
    // Plain notation of a double needs at most 1 + 309 integral digits or 1 + 324 fraction digits.
    std::array<char, 400> buffer{};
    auto const [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    std::string text(buffer.data(), ec == std::errc{} ? end : buffer.data());
    if (text.find('.') == std::string::npos)
    {
        text += ".0";
    }
    return text;
}

void append_float(std::string& out, double value)
{
    if (!std::isfinite(value))
    {
        out += "null";
        return;
    }
    // The shortest round-trip digits come from to_chars in scientific form ("-1.2345e+02"); they are then
    // laid out in plain or exponent notation.
    std::array<char, 32> buffer{};
    auto const [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    (void)ec; // 32 bytes always hold the shortest scientific form of a double
    std::string_view const sci(buffer.data(), static_cast<std::size_t>(end - buffer.data()));

    std::size_t pos = 0;
    if (sci[pos] == '-')
    {
        out += '-';
        ++pos;
    }
    std::array<char, 20> digits{};
    int length = 0;
    for (; pos < sci.size() && sci[pos] != 'e'; ++pos)
    {
        if (sci[pos] != '.')
        {
            digits[static_cast<std::size_t>(length++)] = sci[pos];
        }
    }
    int exponent = 0;
    std::from_chars(sci.data() + pos + (sci[pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    std::string_view const d(digits.data(), static_cast<std::size_t>(length));

    int const k = exponent - (length - 1); // value = digits * 10^k
    int const kk = length + k;             // position of the decimal point relative to the first digit
    if (k >= 0 && kk <= 16)
    {
        out += d;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    }
    else if (kk > 0 && kk <= 16)
    {
        out += d.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.substr(static_cast<std::size_t>(kk));
    }
    else if (kk > -5 && kk <= 0)
    {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d;
    }
    else
    {
        out += d[0];
        if (length > 1)
        {
            out += '.';
            out += d.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

std::string unexpected_text(Value const& value)
{
    switch (value.type())
    {
    case Value::value_t::null:
        return "null";
    case Value::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
        return unexpected_unsigned(value.get<std::uint64_t>());
    case Value::value_t::number_integer:
        return unexpected_signed(value.get<std::int64_t>());
    case Value::value_t::number_float:
        return unexpected_float(value.get<double>());
    case Value::value_t::string:
        return unexpected_string(value.get_ref<std::string const&>());
    case Value::value_t::array:
        return "sequence";
    case Value::value_t::object:
        return "map";
    case Value::value_t::binary:
        return "byte array";
    case Value::value_t::discarded:
        break;
    }
    return "unit value";
}

std::string invalid_type_text(Value const& value, std::string_view expected)
{
    std::string out = "invalid type: ";
    out += unexpected_text(value);
    out += ", expected ";
    out += expected;
    return out;
}

} // namespace json
