#pragma once

// The JSON text writer: a streaming writer that records use to write their keys in declaration order,
// and json::write for trees, whose objects come out in ascending key byte order at every depth.
//
// Text form: compact (no blanks) or pretty (two spaces per level, "key": value, empty containers as
// {} and []), never a final newline. Strings escape only the quotation mark, the backslash and control
// characters (\b \f \n \r \t, the others as \u00xx); everything else, non-ASCII included, is written as
// raw UTF-8. Floats are written in their shortest round-trip form with a fraction or an exponent
// (json::append_float: "5.0", "-0.0", "1e16"); NaN and infinities, which JSON cannot hold, as null.
//
// Threading: a Writer belongs to one thread. Errors: none; the writer trusts its caller to open and
// close containers in order and to give a key before each member value (asserted in debug builds).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace json
{

enum class Style : unsigned char
{
    Compact,
    Pretty, // two spaces per level
};

// Appends `text` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view text);

class Writer
{
public:
    // Appends to `out`, which must outlive the writer.
    Writer(std::string& out, Style style);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Inside an object: the member's key; the member's value follows.
    void key(std::string_view name);
    // The same for a key that needs no escaping (record field names): copied as it is.
    void plain_key(std::string_view name);

    void null();
    void boolean(bool value);
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    void f64(double value);
    void string(std::string_view value);
    // A whole tree, objects in ascending key order.
    void value(Value const& value);

private:
    struct Level
    {
        bool is_object = false;
        bool has_items = false;
    };

    void before_value();
    void newline_indent(std::size_t depth);

    std::string& out_;
    Style style_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// A tree as text.
[[nodiscard]] std::string write(Value const& value, Style style = Style::Compact);

} // namespace json
