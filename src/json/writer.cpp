/*
 * Writes JSON text straight into a caller's string, with no tree needed in between. Scalars and
 * container openings first pass through `before_value`, which adds the comma and line break an
 * array element needs, or nothing after a key, because the key functions have already written the
 * separators. The stack `levels_` holds one entry per open container, and its size is also the
 * indent depth. `Writer::value` walks a tree through the same public calls, so trees and
 * hand-written records share one format.
 */
#include "json/writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace json
{

namespace
{

constexpr char EscapeHexDigits[] = "0123456789abcdef";

// Bytes that a JSON string must escape: control characters, the quotation mark and the backslash.
constexpr bool needs_escape(unsigned char b)
{
    return b < 0x20 || b == '"' || b == '\\';
}

// True when one of the eight bytes of `word` needs escaping (bytes of 0x80 and above never do).
inline bool any_needs_escape(std::uint64_t word)
{
    constexpr std::uint64_t Ones = 0x0101010101010101ULL;
    constexpr std::uint64_t Highs = 0x8080808080808080ULL;
    // XOR with a repeated character turns matching bytes into zero, so this one test finds both
    // quotes and backslashes.
    auto const zero_byte = [](std::uint64_t v) { return (v - Ones) & ~v & Highs; };
    std::uint64_t const control = (word - 0x2020202020202020ULL) & ~word & Highs;
    return (control | zero_byte(word ^ (Ones * '"')) | zero_byte(word ^ (Ones * '\\'))) != 0;
}

void append_escape(std::string& out, unsigned char b)
{
    switch (b)
    {
    case '"':
        out += "\\\"";
        break;
    case '\\':
        out += "\\\\";
        break;
    case '\b':
        out += "\\b";
        break;
    case '\f':
        out += "\\f";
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
    default:
    {
        char const escaped[6] = {'\\', 'u', '0', '0', EscapeHexDigits[b >> 4], EscapeHexDigits[b & 0xf]};
        out.append(escaped, sizeof escaped);
    }
    }
}

// "\n" and enough spaces for the indent of any realistic depth, appended in one piece.
constexpr std::size_t IndentRoom = 64;
// `newline_indent` and `plain_key` copy a prefix of this text, one newline plus the spaces they
// need. The assertion below ties the literal to `IndentRoom`, so changing one without the other
// fails to compile.
constexpr std::string_view NewlineSpaces =
    "\n                                                                ";
static_assert(NewlineSpaces.size() == 1 + IndentRoom);

} // namespace

// Copies unescaped stretches whole: `run_start` marks the first byte not yet written, and `i`
// scans ahead. For `ab"c`, "ab" is appended at the quote, then the escape, and "c" by the final
// append. `text` must not point into `out`, because the reserve may move that buffer.
void append_string(std::string& out, std::string_view text)
{
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    char const* const data = text.data();
    std::size_t const size = text.size();
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < size)
    {
        // Plain text goes eight bytes at a time; only a word holding a byte to escape is looked into.
        if (i + 8 <= size)
        {
            std::uint64_t word;
            // `memcpy` reads the word from any address without breaking alignment or aliasing
            // rules. The length test above keeps the read inside `text`; a tail shorter than eight
            // bytes goes byte by byte.
            std::memcpy(&word, data + i, sizeof word);
            if (!any_needs_escape(word))
            {
                i += 8;
                continue;
            }
        }
        auto const b = static_cast<unsigned char>(data[i]);
        if (!needs_escape(b))
        {
            ++i;
            continue;
        }
        out.append(data + run_start, i - run_start);
        append_escape(out, b);
        // Moves past the escaped byte and starts the next run there, so the raw byte is not copied
        // as well.
        run_start = ++i;
    }
    out.append(data + run_start, size - run_start);
    out += '"';
}

Writer::Writer(std::string& out, Style style) : out_(out), style_(style)
{
    // Room for 16 levels saves early reallocations; it is no limit on depth.
    levels_.reserve(16);
}

void Writer::newline_indent(std::size_t depth)
{
    std::size_t const spaces = depth * 2;
    // Two spaces per level make 64 spaces enough for depth 32; from depth 33 on, the newline and
    // spaces are appended separately.
    if (spaces <= IndentRoom)
    {
        out_.append(NewlineSpaces.data(), 1 + spaces);
        return;
    }
    out_ += '\n';
    out_.append(spaces, ' ');
}

void Writer::before_value()
{
    if (after_key_)
    {
        // The key wrote the comma, indent and colon, so its value follows directly. Clearing the
        // flag lets the next key or element get separators again.
        after_key_ = false;
        return;
    }
    if (levels_.empty())
    {
        // A value outside any container has no separators, so a second one at the top level would
        // follow the first without a gap.
        return;
    }
    Level& level = levels_.back();
    assert(!level.is_object && "a member value needs its key first");
    if (level.has_items)
    {
        out_ += ',';
    }
    // Must be set after the comma test; set earlier, the first element would get a comma.
    level.has_items = true;
    if (style_ == Style::Pretty)
    {
        newline_indent(levels_.size());
    }
}

void Writer::key(std::string_view name)
{
    assert(!levels_.empty() && levels_.back().is_object && !after_key_);
    Level& level = levels_.back();
    if (level.has_items)
    {
        out_ += ',';
    }
    level.has_items = true;
    if (style_ == Style::Pretty)
    {
        newline_indent(levels_.size());
    }
    append_string(out_, name);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
}

// Produces the same bytes as `key` for such names, but `name` is copied without escaping, so a
// quote or control byte in it would break the JSON. Only the debug assertion checks this.
void Writer::plain_key(std::string_view name)
{
    assert(!levels_.empty() && levels_.back().is_object && !after_key_);
    assert(std::none_of(name.begin(), name.end(), [](char c) { return needs_escape(static_cast<unsigned char>(c)); }));
    Level& level = levels_.back();
    bool const comma = level.has_items;
    level.has_items = true;
    after_key_ = true;
    std::size_t const spaces = style_ == Style::Pretty ? levels_.size() * 2 : 0;
    // Record field names are written by the million; assembling the comma, indent, name and colon in
    // one piece saves most of the appends' bookkeeping.
    char piece[160];
    // The 8 spare bytes cover the comma, newline, two quotes, colon and space, which take 6. A
    // name of up to 88 bytes with 64 spaces therefore needs at most 158 of the 160; anything
    // larger takes the slower path below.
    if (spaces > IndentRoom || name.size() > sizeof piece - IndentRoom - 8)
    {
        if (comma)
        {
            out_ += ',';
        }
        if (style_ == Style::Pretty)
        {
            newline_indent(levels_.size());
        }
        out_ += '"';
        out_.append(name.data(), name.size());
        out_.append(style_ == Style::Pretty ? "\": " : "\":", style_ == Style::Pretty ? 3 : 2);
        return;
    }
    char* at = piece;
    if (comma)
    {
        *at++ = ',';
    }
    if (style_ == Style::Pretty)
    {
        std::memcpy(at, NewlineSpaces.data(), 1 + spaces);
        at += 1 + spaces;
    }
    *at++ = '"';
    std::memcpy(at, name.data(), name.size());
    at += name.size();
    *at++ = '"';
    *at++ = ':';
    if (style_ == Style::Pretty)
    {
        *at++ = ' ';
    }
    out_.append(piece, static_cast<std::size_t>(at - piece));
}

void Writer::begin_object()
{
    // Has to run before the push: the comma and indent belong to the enclosing container, whose
    // entry is still on top.
    before_value();
    out_ += '{';
    levels_.push_back(Level{true, false});
}

void Writer::end_object()
{
    assert(!levels_.empty() && levels_.back().is_object && !after_key_);
    // Read before the pop discards it. The indent after the pop uses the smaller depth, which
    // lines the brace up with the line that opened the object; an empty object stays `{}`.
    bool const had_items = levels_.back().has_items;
    levels_.pop_back();
    if (had_items && style_ == Style::Pretty)
    {
        newline_indent(levels_.size());
    }
    out_ += '}';
}

void Writer::begin_array()
{
    before_value();
    out_ += '[';
    levels_.push_back(Level{false, false});
}

void Writer::end_array()
{
    assert(!levels_.empty() && !levels_.back().is_object);
    bool const had_items = levels_.back().has_items;
    levels_.pop_back();
    if (had_items && style_ == Style::Pretty)
    {
        newline_indent(levels_.size());
    }
    out_ += ']';
}

void Writer::null()
{
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value)
{
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::u64(std::uint64_t value)
{
    before_value();
    // The longest 64-bit values take 20 characters, so `to_chars` cannot run out of room and `ec`
    // needs no check. It writes no terminator, hence the append up to `end`.
    char buffer[24];
    auto const [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out_.append(buffer, end);
}

void Writer::i64(std::int64_t value)
{
    before_value();
    char buffer[24];
    auto const [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out_.append(buffer, end);
}

void Writer::f64(double value)
{
    before_value();
    append_float(out_, value);
}

void Writer::string(std::string_view value)
{
    before_value();
    append_string(out_, value);
}

// Recurses once per nesting level, so call stack use grows with the depth of the tree. The
// parameter hides the method's name, which is why the recursive calls go through `this->`.
void Writer::value(Value const& value)
{
    switch (value.type())
    {
    case Value::value_t::object:
        begin_object();
        for (auto const& [name, member] : value.get_ref<Object const&>())
        {
            key(name);
            this->value(member);
        }
        end_object();
        return;
    case Value::value_t::array:
        begin_array();
        for (auto const& element : value.get_ref<Array const&>())
        {
            this->value(element);
        }
        end_array();
        return;
    case Value::value_t::string:
        string(value.get_ref<std::string const&>());
        return;
    case Value::value_t::boolean:
        boolean(value.get<bool>());
        return;
    case Value::value_t::number_unsigned:
        u64(value.get<std::uint64_t>());
        return;
    case Value::value_t::number_integer:
        i64(value.get<std::int64_t>());
        return;
    case Value::value_t::number_float:
        f64(value.get<double>());
        return;
    // Binary and discarded values have no JSON form and come out as null, which keeps the
    // surrounding array or object well formed.
    case Value::value_t::null:
    case Value::value_t::binary:
    case Value::value_t::discarded:
        break;
    }
    null();
}

std::string write(Value const& value, Style style)
{
    std::string out;
    Writer writer(out, style);
    writer.value(value);
    return out;
}

} // namespace json
