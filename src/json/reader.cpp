#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "base/ascii.hpp"

namespace json
{

namespace
{

[[nodiscard]] bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Length of the well-formed UTF-8 sequence starting at `pos` (lead byte >= 0x80), 0 when ill-formed
// (overlong forms, surrogates and code points above U+10FFFF included).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept
{
    auto const at = [&](std::size_t i) -> unsigned
    { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0U; };
    unsigned const lead = at(0);
    auto const cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF)
    {
        unsigned const b = at(i);
        return b >= lo && b <= hi;
    };
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        return cont(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF)
    {
        unsigned const lo = lead == 0xE0 ? 0xA0 : 0x80;
        unsigned const hi = lead == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4)
    {
        unsigned const lo = lead == 0xF0 ? 0x90 : 0x80;
        unsigned const hi = lead == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

void append_utf8(std::string& out, unsigned cp)
{
    if (cp < 0x80)
    {
        out += static_cast<char>(cp);
    }
    else if (cp < 0x800)
    {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Whether a decimal number whose conversion left the double range is too large (true) or too small.
[[nodiscard]] bool decimal_overflows(std::string_view number)
{
    std::size_t const e = number.find_first_of("eE");
    std::string_view const mantissa = number.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos)
    {
        std::string_view digits = number.substr(e + 1);
        bool negative = false;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-'))
        {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        for (char const c : digits)
        {
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        }
        exponent = negative ? -exponent : exponent;
    }
    std::size_t const point = mantissa.find('.');
    std::string_view const integral = mantissa.substr(mantissa[0] == '-' ? 1 : 0, point - (mantissa[0] == '-' ? 1 : 0));
    std::size_t const first = integral.find_first_not_of('0');
    if (first != std::string_view::npos)
    {
        return static_cast<long long>(integral.size() - first) + exponent > 0;
    }
    // The first significant digit lies behind the point, at 10^-(z+1) for z zeros before it: the
    // magnitude is at least 1 (too large, since out of range) when the exponent lifts that digit to 10^0.
    std::string_view const fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    std::size_t const zeros = fraction.find_first_not_of('0');
    return zeros != std::string_view::npos && exponent > static_cast<long long>(zeros);
}

} // namespace

std::string ReadError::text_with_position() const
{
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error to_error(ReadError const& error)
{
    return make_error(ErrorKind::Invalid, error.text_with_position());
}

Reader::Reader(std::string_view text, unsigned max_depth)
    : text_(text), max_depth_(std::min(max_depth, MaxNestingDepth))
{
}

bool Reader::fail(ReadErrorKind kind, std::string message, std::size_t consumed)
{
    if (failed_)
    {
        return false;
    }
    failed_ = true;
    consumed = std::min(consumed, text_.size());
    std::string_view const prefix = text_.substr(0, consumed);
    error_.kind = kind;
    error_.message = std::move(message);
    error_.line = 1 + static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
    std::size_t const last_newline = prefix.rfind('\n');
    error_.column = last_newline == std::string_view::npos ? consumed : consumed - last_newline - 1;
    return false;
}

bool Reader::fail_end_of_text(std::string_view what)
{
    return fail(ReadErrorKind::EndOfText, "EOF while parsing " + std::string(what), text_.size());
}

void Reader::skip_blanks() noexcept
{
    while (pos_ < text_.size())
    {
        char const c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        {
            break;
        }
        ++pos_;
    }
}

char Reader::peek_after_blanks()
{
    skip_blanks();
    return at_end() ? '\0' : text_[pos_];
}

bool Reader::open_level(std::size_t bracket_offset)
{
    if (depth_ >= max_depth_)
    {
        return fail(ReadErrorKind::TooDeep, "recursion limit exceeded", bracket_offset + 1);
    }
    ++depth_;
    item_seen_.reset(depth_);
    return true;
}

bool Reader::begin_object(std::string_view expected)
{
    if (failed_)
    {
        return false;
    }
    char const c = peek_after_blanks();
    if (at_end())
    {
        return fail_end_of_text("a value");
    }
    if (c != '{')
    {
        return fail_wrong_type(expected);
    }
    if (!open_level(pos_))
    {
        return false;
    }
    ++pos_;
    return true;
}

Reader::ItemStep Reader::step_to_item(char close, std::string_view what, char const* missing_comma)
{
    char c = peek_after_blanks();
    if (at_end())
    {
        fail_end_of_text(what);
        return ItemStep::Failed;
    }
    if (c == close)
    {
        ++pos_;
        --depth_;
        return ItemStep::Closed;
    }
    if (item_seen_.test(depth_))
    {
        if (c != ',')
        {
            fail(ReadErrorKind::MissingComma, missing_comma, pos_ + 1);
            return ItemStep::Failed;
        }
        ++pos_;
        c = peek_after_blanks();
        if (at_end())
        {
            fail_end_of_text(what);
            return ItemStep::Failed;
        }
        if (c == close)
        {
            fail(ReadErrorKind::TrailingComma, "trailing comma", pos_ + 1);
            return ItemStep::Failed;
        }
    }
    item_seen_.set(depth_);
    return ItemStep::Item;
}

bool Reader::next_key(std::string_view& key)
{
    if (failed_ || step_to_item('}', "an object", "expected `,` or `}`") != ItemStep::Item)
    {
        return false;
    }
    if (text_[pos_] != '"')
    {
        return fail(ReadErrorKind::KeyNotText, "key must be a string", pos_ + 1);
    }
    ++pos_;
    scratch_.clear();
    return scan_string(key, scratch_);
}

bool Reader::expect_colon()
{
    if (failed_)
    {
        return false;
    }
    char const c = peek_after_blanks();
    if (at_end())
    {
        return fail_end_of_text("an object");
    }
    if (c != ':')
    {
        return fail(ReadErrorKind::MissingColon, "expected `:`", pos_ + 1);
    }
    ++pos_;
    return true;
}

bool Reader::begin_array(std::string_view expected)
{
    if (failed_)
    {
        return false;
    }
    char const c = peek_after_blanks();
    if (at_end())
    {
        return fail_end_of_text("a value");
    }
    if (c != '[')
    {
        return fail_wrong_type(expected);
    }
    if (!open_level(pos_))
    {
        return false;
    }
    ++pos_;
    return true;
}

bool Reader::next_element()
{
    return !failed_ && step_to_item(']', "a list", "expected `,` or `]`") == ItemStep::Item;
}

bool Reader::read_hex4(unsigned& out)
{
    out = 0;
    for (int i = 0; i < 4; ++i)
    {
        if (at_end())
        {
            return fail_end_of_text("a string");
        }
        int const v = ascii::hex_value(text_[pos_]);
        if (v < 0)
        {
            return fail(ReadErrorKind::BadEscape, "invalid escape", pos_ + 1);
        }
        out = out * 16 + static_cast<unsigned>(v);
        ++pos_;
    }
    return true;
}

bool Reader::scan_string(std::string_view& view, std::string& scratch)
{
    std::size_t const start = pos_;
    bool decoded = false; // once an escape is met, the text is built in `scratch`
    while (true)
    {
        // Fast path: a run of plain ASCII.
        std::size_t run = pos_;
        while (run < text_.size())
        {
            auto const b = static_cast<unsigned char>(text_[run]);
            if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80)
            {
                break;
            }
            ++run;
        }
        if (decoded)
        {
            scratch.append(text_.data() + pos_, run - pos_);
        }
        pos_ = run;
        if (at_end())
        {
            return fail_end_of_text("a string");
        }
        auto const b = static_cast<unsigned char>(text_[pos_]);
        if (b == '"')
        {
            view = decoded ? std::string_view(scratch) : text_.substr(start, pos_ - start);
            ++pos_;
            return true;
        }
        if (b < 0x20)
        {
            return fail(ReadErrorKind::ControlCharacter,
                        "control character (\\u0000-\\u001F) found while parsing a string",
                        pos_ + 1);
        }
        if (b >= 0x80)
        {
            std::size_t const n = utf8_sequence_length(text_, pos_);
            if (n == 0)
            {
                return fail(ReadErrorKind::InvalidUtf8, "invalid UTF-8 in string", pos_ + 1);
            }
            if (decoded)
            {
                scratch.append(text_.data() + pos_, n);
            }
            pos_ += n;
            continue;
        }
        // Backslash.
        if (!decoded)
        {
            scratch.assign(text_.data() + start, pos_ - start);
            decoded = true;
        }
        ++pos_;
        if (at_end())
        {
            return fail_end_of_text("a string");
        }
        char const e = text_[pos_];
        switch (e)
        {
        case '"':
        case '\\':
        case '/':
            scratch += e;
            break;
        case 'b':
            scratch += '\b';
            break;
        case 'f':
            scratch += '\f';
            break;
        case 'n':
            scratch += '\n';
            break;
        case 'r':
            scratch += '\r';
            break;
        case 't':
            scratch += '\t';
            break;
        case 'u':
        {
            ++pos_;
            unsigned cp = 0;
            if (!read_hex4(cp))
            {
                return false;
            }
            if (cp >= 0xDC00 && cp <= 0xDFFF)
            {
                return fail(ReadErrorKind::BadEscape, "lone trailing surrogate in hex escape", pos_);
            }
            if (cp >= 0xD800 && cp <= 0xDBFF)
            {
                // A high surrogate must be followed at once by the escape of a low one.
                for (char const expected : {'\\', 'u'})
                {
                    if (at_end())
                    {
                        return fail_end_of_text("a string");
                    }
                    if (text_[pos_] != expected)
                    {
                        return fail(ReadErrorKind::BadEscape, "lone leading surrogate in hex escape", pos_ + 1);
                    }
                    ++pos_;
                }
                unsigned low = 0;
                if (!read_hex4(low))
                {
                    return false;
                }
                if (low < 0xDC00 || low > 0xDFFF)
                {
                    return fail(ReadErrorKind::BadEscape, "lone leading surrogate in hex escape", pos_);
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(scratch, cp);
            continue; // read_hex4 has moved past the digits
        }
        default:
            return fail(ReadErrorKind::BadEscape, "invalid escape", pos_ + 1);
        }
        ++pos_;
    }
}

bool Reader::scan_literal(std::string_view word)
{
    for (char const c : word)
    {
        if (at_end())
        {
            return fail_end_of_text("a value");
        }
        if (text_[pos_] != c)
        {
            return fail(ReadErrorKind::MisspeltLiteral, "expected ident", pos_ + 1);
        }
        ++pos_;
    }
    return true;
}

bool Reader::scan_number(Number& out)
{
    std::size_t const start = pos_;
    bool const negative = text_[pos_] == '-';
    auto const digit_here = [&] { return !at_end() && is_digit(text_[pos_]); };
    auto const need_digit = [&]
    {
        if (at_end())
        {
            return fail_end_of_text("a number");
        }
        if (!is_digit(text_[pos_]))
        {
            return fail(ReadErrorKind::MalformedNumber, "invalid number", pos_ + 1);
        }
        return true;
    };
    if (negative)
    {
        ++pos_;
    }
    if (!need_digit())
    {
        return false;
    }
    if (text_[pos_] == '0')
    {
        ++pos_;
        if (digit_here())
        {
            return fail(ReadErrorKind::MalformedNumber, "invalid number", pos_ + 1);
        }
    }
    else
    {
        while (digit_here())
        {
            ++pos_;
        }
    }
    bool is_float = false;
    if (!at_end() && text_[pos_] == '.')
    {
        ++pos_;
        if (!need_digit())
        {
            return false;
        }
        while (digit_here())
        {
            ++pos_;
        }
        is_float = true;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E'))
    {
        ++pos_;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-'))
        {
            ++pos_;
        }
        if (!need_digit())
        {
            return false;
        }
        while (digit_here())
        {
            ++pos_;
        }
        is_float = true;
    }
    std::string_view const number = text_.substr(start, pos_ - start);
    char const* const first = number.data();
    char const* const last = number.data() + number.size();
    if (!is_float)
    {
        if (!negative)
        {
            auto const [end, ec] = std::from_chars(first, last, out.u);
            if (ec == std::errc{} && end == last)
            {
                out.cls = NumberClass::Unsigned;
                return true;
            }
        }
        else if (number != "-0")
        {
            auto const [end, ec] = std::from_chars(first, last, out.i);
            if (ec == std::errc{} && end == last)
            {
                out.cls = NumberClass::Negative;
                return true;
            }
        }
    }
    out.cls = NumberClass::Float;
    auto const [end, ec] = std::from_chars(first, last, out.f);
    if (ec == std::errc::result_out_of_range || (ec == std::errc{} && std::isinf(out.f)))
    {
        if (decimal_overflows(number))
        {
            return fail(ReadErrorKind::NumberOutOfRange, "number out of range", pos_);
        }
        out.f = negative ? -0.0 : 0.0;
    }
    return true;
}

bool Reader::fail_wrong_type(std::string_view expected)
{
    if (failed_)
    {
        return false;
    }
    char const c = peek_after_blanks();
    if (at_end())
    {
        return fail_end_of_text("a value");
    }
    std::string found;
    switch (c)
    {
    case 'n':
        if (!scan_literal("null"))
        {
            return false;
        }
        found = "null";
        break;
    case 't':
        if (!scan_literal("true"))
        {
            return false;
        }
        found = "boolean `true`";
        break;
    case 'f':
        if (!scan_literal("false"))
        {
            return false;
        }
        found = "boolean `false`";
        break;
    case '"':
    {
        ++pos_;
        std::string_view text;
        std::string decoded;
        if (!scan_string(text, decoded))
        {
            return false;
        }
        found = unexpected_string(text);
        break;
    }
    case '[':
        // Named without being read; the position is the character before the bracket.
        return fail(ReadErrorKind::WrongType, "invalid type: sequence, expected " + std::string(expected), pos_);
    case '{':
        return fail(ReadErrorKind::WrongType, "invalid type: map, expected " + std::string(expected), pos_);
    default:
        if (c == '-' || is_digit(c))
        {
            Number number;
            if (!scan_number(number))
            {
                return false;
            }
            found = number.cls == NumberClass::Unsigned   ? unexpected_unsigned(number.u)
                    : number.cls == NumberClass::Negative ? unexpected_signed(number.i)
                                                          : unexpected_float(number.f);
            break;
        }
        return fail(ReadErrorKind::NotAValue, "expected value", pos_ + 1);
    }
    return fail(ReadErrorKind::WrongType, "invalid type: " + found + ", expected " + std::string(expected), pos_);
}

bool Reader::fail_repeated_key(std::string_view key)
{
    skip_blanks();
    if (!at_end() && text_[pos_] == '}')
    {
        ++pos_;
    }
    return fail(ReadErrorKind::RepeatedKey, "duplicate field `" + std::string(key) + "`", pos_);
}

bool Reader::fail_after_value(ReadErrorKind kind, std::string message)
{
    return fail(kind, std::move(message), pos_);
}

bool Reader::read_string(std::string& out, std::string_view expected)
{
    if (failed_)
    {
        return false;
    }
    char const c = peek_after_blanks();
    if (at_end())
    {
        return fail_end_of_text("a value");
    }
    if (c != '"')
    {
        return fail_wrong_type(expected);
    }
    ++pos_;
    std::string_view view;
    out.clear();
    if (!scan_string(view, out))
    {
        return false;
    }
    if (view.data() != out.data())
    {
        out.assign(view);
    }
    return true;
}

bool Reader::read_bool(bool& out, std::string_view expected)
{
    if (failed_)
    {
        return false;
    }
    char const c = peek_after_blanks();
    if (c == 't' || c == 'f')
    {
        if (!scan_literal(c == 't' ? "true" : "false"))
        {
            return false;
        }
        out = c == 't';
        return true;
    }
    return fail_wrong_type(expected);
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected)
{
    if (failed_)
    {
        return false;
    }
    char const c = peek_after_blanks();
    if (at_end() || (c != '-' && !is_digit(c)))
    {
        return fail_wrong_type(expected);
    }
    Number number;
    if (!scan_number(number))
    {
        return false;
    }
    std::string const want = ", expected " + std::string(expected);
    switch (number.cls)
    {
    case NumberClass::Unsigned:
        if (number.u > max)
        {
            return fail_after_value(ReadErrorKind::OutOfRange,
                                    "invalid value: " + unexpected_unsigned(number.u) + want);
        }
        out = number.u;
        return true;
    case NumberClass::Negative:
        return fail_after_value(ReadErrorKind::OutOfRange, "invalid value: " + unexpected_signed(number.i) + want);
    case NumberClass::Float:
        break;
    }
    return fail_after_value(ReadErrorKind::WrongType, "invalid type: " + unexpected_float(number.f) + want);
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected)
{
    if (failed_)
    {
        return false;
    }
    char const c = peek_after_blanks();
    if (at_end() || (c != '-' && !is_digit(c)))
    {
        return fail_wrong_type(expected);
    }
    Number number;
    if (!scan_number(number))
    {
        return false;
    }
    std::string const want = ", expected " + std::string(expected);
    switch (number.cls)
    {
    case NumberClass::Unsigned:
        if (number.u > static_cast<std::uint64_t>(max))
        {
            return fail_after_value(ReadErrorKind::OutOfRange,
                                    "invalid value: " + unexpected_unsigned(number.u) + want);
        }
        out = static_cast<std::int64_t>(number.u);
        return true;
    case NumberClass::Negative:
        if (number.i < min)
        {
            return fail_after_value(ReadErrorKind::OutOfRange,
                                    "invalid value: " + unexpected_signed(number.i) + want);
        }
        out = number.i;
        return true;
    case NumberClass::Float:
        break;
    }
    return fail_after_value(ReadErrorKind::WrongType, "invalid type: " + unexpected_float(number.f) + want);
}

bool Reader::read_f64(double& out, std::string_view expected)
{
    if (failed_)
    {
        return false;
    }
    char const c = peek_after_blanks();
    if (at_end() || (c != '-' && !is_digit(c)))
    {
        return fail_wrong_type(expected);
    }
    Number number;
    if (!scan_number(number))
    {
        return false;
    }
    switch (number.cls)
    {
    case NumberClass::Unsigned:
        out = static_cast<double>(number.u);
        break;
    case NumberClass::Negative:
        out = static_cast<double>(number.i);
        break;
    case NumberClass::Float:
        out = number.f;
        break;
    }
    return true;
}

bool Reader::take_null()
{
    if (failed_)
    {
        return false;
    }
    if (peek_after_blanks() != 'n')
    {
        return false;
    }
    return scan_literal("null");
}

bool Reader::read_value(Value& out)
{
    if (failed_)
    {
        return false;
    }
    std::string scratch;
    return read_value_at_depth(&out, scratch);
}

bool Reader::value_ahead(char& c)
{
    c = peek_after_blanks();
    return !at_end() || fail_end_of_text("a value");
}

bool Reader::enter_level()
{
    if (!open_level(pos_))
    {
        return false;
    }
    ++pos_;
    return true;
}

// One walk for reading a tree into `out` and for checking only (`out` null): the same scanners, so
// the same texts fail at the same places, but a check keeps nothing, not even the strings' text
// (`scratch` holds one that has escapes), and builds no tree of a file of hundreds of megabytes.
bool Reader::read_value_at_depth(Value* out, std::string& scratch)
{
    char c = '\0';
    if (!value_ahead(c))
    {
        return false;
    }
    switch (c)
    {
    case '{':
    {
        if (!enter_level())
        {
            return false;
        }
        Object* object = nullptr;
        if (out != nullptr)
        {
            *out = Value::object();
            object = &out->get_ref<Object&>();
        }
        std::string_view key;
        while (next_key(key))
        {
            std::string name(object != nullptr ? key : std::string_view());
            Value member;
            if (!expect_colon() || !read_value_at_depth(object != nullptr ? &member : nullptr, scratch))
            {
                return false;
            }
            if (object != nullptr)
            {
                object->insert_or_assign(std::move(name), std::move(member));
            }
        }
        return !failed_;
    }
    case '[':
    {
        if (!enter_level())
        {
            return false;
        }
        Array* array = nullptr;
        if (out != nullptr)
        {
            *out = Value::array();
            array = &out->get_ref<Array&>();
        }
        while (next_element())
        {
            Value element;
            if (!read_value_at_depth(array != nullptr ? &element : nullptr, scratch))
            {
                return false;
            }
            if (array != nullptr)
            {
                array->push_back(std::move(element));
            }
        }
        return !failed_;
    }
    case '"':
    {
        if (out == nullptr)
        {
            ++pos_;
            std::string_view view;
            scratch.clear();
            return scan_string(view, scratch);
        }
        std::string text;
        if (!read_string(text))
        {
            return false;
        }
        *out = std::move(text);
        return true;
    }
    case 't':
    case 'f':
    {
        bool flag = false;
        if (!read_bool(flag))
        {
            return false;
        }
        if (out != nullptr)
        {
            *out = flag;
        }
        return true;
    }
    case 'n':
        if (!scan_literal("null"))
        {
            return false;
        }
        if (out != nullptr)
        {
            *out = nullptr;
        }
        return true;
    default:
        break;
    }
    if (c != '-' && !is_digit(c))
    {
        return fail(ReadErrorKind::NotAValue, "expected value", pos_ + 1);
    }
    Number number;
    if (!scan_number(number))
    {
        return false;
    }
    if (out == nullptr)
    {
        return true;
    }
    switch (number.cls)
    {
    case NumberClass::Unsigned:
        *out = number.u;
        break;
    case NumberClass::Negative:
        *out = number.i;
        break;
    case NumberClass::Float:
        *out = number.f;
        break;
    }
    return true;
}

bool Reader::skip_value()
{
    if (failed_)
    {
        return false;
    }
    std::string scratch;
    return read_value_at_depth(nullptr, scratch);
}

bool Reader::finish()
{
    if (failed_)
    {
        return false;
    }
    skip_blanks();
    if (!at_end())
    {
        return fail(ReadErrorKind::TrailingCharacters, "trailing characters", pos_ + 1);
    }
    return true;
}

bool Reader::cut_array_items(std::vector<std::string_view>& items, std::size_t& end)
{
    if (failed_ || peek_after_blanks() != '[')
    {
        return false;
    }
    char const* const text = text_.data();
    std::size_t const size = text_.size();
    std::vector<std::string_view> cut;
    std::size_t item_at = pos_ + 1;
    std::size_t depth = 0;
    for (std::size_t at = pos_ + 1; at < size; ++at)
    {
        char const c = text[at];
        if (c == '"')
        {
            // To the closing quote: one preceded by an odd run of backslashes is escaped. Long texts
            // (transcripts) are most of a state file, so they are searched rather than walked.
            for (;;)
            {
                void const* const quote = std::memchr(text + at + 1, '"', size - at - 1);
                if (quote == nullptr)
                {
                    return false;
                }
                at = static_cast<std::size_t>(static_cast<char const*>(quote) - text);
                std::size_t backslashes = 0;
                while (text[at - 1 - backslashes] == '\\')
                {
                    ++backslashes;
                }
                if (backslashes % 2 == 0)
                {
                    break;
                }
            }
        }
        else if (c == '[' || c == '{')
        {
            ++depth;
        }
        else if (c == ']' || c == '}')
        {
            if (depth == 0)
            {
                if (c != ']')
                {
                    return false;
                }
                cut.push_back(text_.substr(item_at, at - item_at));
                if (cut.size() == 1 && cut.front().find_first_not_of(" \t\n\r") == std::string_view::npos)
                {
                    return false; // an empty array
                }
                items = std::move(cut);
                end = at + 1;
                return true;
            }
            --depth;
        }
        else if (c == ',' && depth == 0)
        {
            cut.push_back(text_.substr(item_at, at - item_at));
            item_at = at + 1;
        }
    }
    return false;
}

void Reader::pass_cut_array(std::size_t end) noexcept
{
    pos_ = std::min(end, text_.size());
}

bool parse(std::string_view text, Value& out, ReadError& error)
{
    Reader reader(text);
    Value value;
    if (!reader.read_value(value) || !reader.finish())
    {
        error = reader.error();
        return false;
    }
    out = std::move(value);
    return true;
}

bool check(std::string_view text, ReadError& error)
{
    Reader reader(text);
    if (!reader.skip_value() || !reader.finish())
    {
        error = reader.error();
        return false;
    }
    return true;
}

Result<Value> parse(std::string_view text)
{
    Value value;
    ReadError error;
    if (!parse(text, value, error))
    {
        return to_error(error);
    }
    return value;
}

} // namespace json
