#pragma once

// The one in-memory JSON model (nlohmann::json) and the texts that describe a value in reader messages.
//
// The tree keeps objects sorted by the UTF-8 bytes of their keys (std::map with std::less, whose
// char_traits compare as unsigned char), holds each key once, and keeps unsigned 64-bit, negative
// 64-bit and 64-bit float numbers apart. Trees that come from outside text are made by json::parse
// (json/reader.hpp), which also decides which numbers are floats ("5.0", "-0", "1e2" are floats).
//
// Threading: plain functions over values; no shared state.
// Errors: none; every value has a description.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json
{

using Value = nlohmann::json;
using Object = Value::object_t; // std::map<std::string, Value, std::less<>>: ascending key bytes
using Array = Value::array_t;

// The "found" part of a reader message for a value: `null`, "boolean `true`", "integer `-5`",
// "floating point `5.0`", "string \"abc\"", "sequence", "map".
[[nodiscard]] std::string unexpected_text(Value const& value);

// "invalid type: {found}, expected {expected}" for a value of the wrong JSON kind.
[[nodiscard]] std::string invalid_type_text(Value const& value, std::string_view expected);

// Building blocks of the found part, shared with the text reader so that both routes word a value
// identically.
[[nodiscard]] std::string unexpected_string(std::string_view text);
[[nodiscard]] std::string unexpected_unsigned(std::uint64_t value);
[[nodiscard]] std::string unexpected_signed(std::int64_t value);
[[nodiscard]] std::string unexpected_float(double value);

// A float as messages show it: the shortest decimal that reads back as the same double, in plain
// notation (no exponent), an integral value keeping ".0" ("5.0", "-0.0", "0.0000001").
[[nodiscard]] std::string float_display_text(double value);

// A float as JSON text: the shortest decimal that reads back as the same double, always with a
// fraction or an exponent so that it reads back as a float: "5.0", "-0.0", "12.5", "1e16", "1.5e-7".
// Plain notation is used while the decimal point lies within 16 digits of the first digit, or the value
// has at most 5 leading zeros after the point; otherwise the exponent form. Non-finite values have no
// JSON form and are written as null.
void append_float(std::string& out, double value);

} // namespace json
