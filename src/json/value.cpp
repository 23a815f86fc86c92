/*
 * Turns JSON values into text in two ways: wording for reader messages, and number text for JSON
 * output. Message wording starts at `invalid_type_text`, which puts the result of
 * `unexpected_text` into a sentence; that function picks a building block by the value's stored
 * kind. Both float forms, `float_display_text` and `append_float`, take their digits from
 * `shortest_digits` and differ only in where they place the decimal point and when they use an
 * exponent. No function keeps state between calls.
 */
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
        // Plain `char` may be signed; without the cast, UTF-8 bytes of 0x80 and above could
        // compare as negative, pass the `< 0x20` test and be escaped.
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

namespace
{

// The shortest digits that read back as `value` (finite), with the decimal exponent of the first digit:
// value = 0.d1d2d3… × 10^(exponent + 1), sign apart.
struct ShortestDigits
{
    bool negative = false;
    std::array<char, 20> digits{};
    int length = 0;
    int exponent = 0;

    [[nodiscard]] std::string_view view() const { return {digits.data(), static_cast<std::size_t>(length)}; }
};

// Precondition: `value` is finite, since "inf" and "nan" have no digits to split; both callers
// test for that first. 123.45 prints as "1.2345e+02" and gives digits "12345", length 5, exponent
// 2. Zero gives the single digit "0" with exponent 0.
[[nodiscard]] ShortestDigits shortest_digits(double value)
{
    // to_chars in scientific form gives the shortest round-trip digits ("-1.2345e+02").
    std::array<char, 32> buffer{};
    auto const [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    (void)ec; // 32 bytes always hold the shortest scientific form of a double
    std::string_view const sci(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    ShortestDigits out;
    std::size_t pos = 0;
    if (sci[pos] == '-')
    {
        // Taking the sign from the text keeps it for negative zero ("-0e+00"), which a `value < 0`
        // test would miss.
        out.negative = true;
        ++pos;
    }
    for (; pos < sci.size() && sci[pos] != 'e'; ++pos)
    {
        if (sci[pos] != '.')
        {
            out.digits[static_cast<std::size_t>(out.length++)] = sci[pos];
        }
    }
    // `from_chars` rejects a leading '+', so "e+02" is read from "02", while "e-07" is read from
    // "-07" to keep its minus.
    std::from_chars(sci.data() + pos + (sci[pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), out.exponent);
    return out;
}

} // namespace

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
    ShortestDigits const s = shortest_digits(value);
    std::string_view const d = s.view();
    std::string text = s.negative ? "-" : "";
    // Below 1 the first digit sits at place -exponent after the point: 0.00015 has digits "15" and
    // exponent -4, so three zeros come before them.
    if (s.exponent < 0)
    {
        text += "0.";
        text.append(static_cast<std::size_t>(-s.exponent - 1), '0');
        text += d;
        return text;
    }
    auto const integral = static_cast<std::size_t>(s.exponent) + 1;
    // Too few digits to reach the point, so zeros fill the gap: 1e20 has one digit and 21 integral
    // places, giving "1", twenty zeros and ".0".
    if (integral >= d.size())
    {
        text += d;
        text.append(integral - d.size(), '0');
        text += ".0";
        return text;
    }
    text += d.substr(0, integral);
    text += '.';
    text += d.substr(integral);
    return text;
}

void append_float(std::string& out, double value)
{
    if (!std::isfinite(value))
    {
        out += "null";
        return;
    }
    ShortestDigits const s = shortest_digits(value);
    std::string_view const d = s.view();
    int const length = s.length;
    if (s.negative)
    {
        out += '-';
    }
    // 12.5 has digits "125" and exponent 1, so k is -1 and kk is 2: the second branch writes "12",
    // the point, then "5".
    int const k = s.exponent - (length - 1); // value = digits * 10^k
    int const kk = length + k;               // position of the decimal point relative to the first digit
    // The limit of 16 integral places makes 1e15 (kk = 16) "1000000000000000.0", while 1e16 (kk =
    // 17) falls through to "1e16".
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
        // 0.00001 has kk = -4 and gets four zeros after the point; 0.000001 has kk = -5 and is
        // written "1e-6".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d;
    }
    else
    {
        // One digit stands before the point, so the written exponent is kk - 1: 1.5e-7 has kk = -6
        // and ends in "e-7". A single digit gets no point; the 'e' alone marks it as a float.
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
        // `get_ref` reads the stored string in place, where `get` would copy it first.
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

// `expected` goes in unchanged, so the caller supplies its articles and quotes. The number 5 with
// "a string" gives "invalid type: integer `5`, expected a string".
std::string invalid_type_text(Value const& value, std::string_view expected)
{
    std::string out = "invalid type: ";
    out += unexpected_text(value);
    out += ", expected ";
    out += expected;
    return out;
}

} // namespace json
