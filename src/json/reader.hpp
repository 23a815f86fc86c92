#pragma once

// The JSON text reader: a pull reader over one UTF-8 text, and json::parse, which reads a whole text into
// a tree. Every text that comes from outside (files, IPC payloads, web pages, service answers) is read
// through here, so every such text gets the same grammar, the same failure kinds and the nesting limit.
//
// Where it departs from RFC 8259, on purpose:
// - At most MaxNestingDepth (127) arrays and objects may be open at once; the 128th fails as too deep.
//   This bounds the stack depth of everything that later walks the tree.
// - A number too large to be a finite double (1e400) fails; one too small (1e-400) becomes a signed 0.
// - Strings must be valid UTF-8 and may not hold lone surrogate escapes.
// - An object that repeats a key keeps its last value in a tree (json::parse); the record readers of
//   json/record.hpp refuse a named key written twice.
// - Only space, tab, line feed and carriage return are blanks.
// Numbers are classed as the tree model wants: no sign, fraction or exponent and at most 2^64-1 gives
// an unsigned integer; a minus sign without fraction or exponent down to -2^63 gives a signed integer;
// everything else ("5.0", "1e2", "-0", integers beyond both ranges) gives a double.
//
// Threading: a Reader belongs to one thread; json::parse is re-entrant.
// Errors: the first failure stops the reader; every later call returns false and error() keeps the
// first failure with its kind, message (the reader's own wording, e.g. "invalid type: null, expected a
// string", "duplicate field `x`") and the line and column of the character concerned. Out-values are
// left as they were on failure, except for partly filled containers, which the caller discards.

#include <cstddef>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/value.hpp"

namespace json
{

inline constexpr unsigned MaxNestingDepth = 127;

enum class ReadErrorKind : unsigned char
{
    EndOfText,
    KeyNotText,
    MissingComma,
    TrailingComma,
    MissingColon,
    ControlCharacter,
    BadEscape,
    InvalidUtf8,
    NotAValue,
    MisspeltLiteral,
    MalformedNumber,
    NumberOutOfRange,
    WrongType,    // "invalid type: {found}, expected {expected}"
    OutOfRange,   // "invalid value: {found}, expected {expected}" for an integer outside a width
    InvalidValue, // a value of the right kind that its reader refuses ("UUID parsing failed: …")
    InvalidLength,
    RepeatedKey,  // "duplicate field `x`"
    MissingField, // "missing field `x`"
    TooDeep,
    TrailingCharacters,
};

struct ReadError
{
    ReadErrorKind kind = ReadErrorKind::EndOfText;
    std::string message; // without position
    std::size_t line = 0;
    std::size_t column = 0;

    // The message followed by " at line L column C".
    [[nodiscard]] std::string text_with_position() const;
};

// The Error that callers pass on: kind Invalid, message with line and column.
[[nodiscard]] Error to_error(ReadError const& error);

class Reader
{
public:
    // max_depth is at most MaxNestingDepth; tests pass smaller limits.
    explicit Reader(std::string_view text, unsigned max_depth = MaxNestingDepth);

    Reader(Reader const&) = delete;
    Reader& operator=(Reader const&) = delete;

    [[nodiscard]] bool failed() const noexcept { return failed_; }
    [[nodiscard]] ReadError const& error() const noexcept { return error_; }
    [[nodiscard]] std::string_view text() const noexcept { return text_; }
    [[nodiscard]] std::size_t offset() const noexcept { return pos_; }

    // Skips blanks and returns the next byte, or '\0' at the end of the text (check at_end()).
    [[nodiscard]] char peek_after_blanks();
    [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }

    // Objects. begin_object() refuses anything but '{' as a wrong type naming `expected`. Then:
    //   std::string_view key;
    //   while (reader.next_key(key)) { if (!reader.expect_colon()) break; …read the value… }
    //   if (reader.failed()) …
    // next_key() returns false at the closing brace (consumed, level released) or on failure. The key
    // view lives until the next call on the reader.
    [[nodiscard]] bool begin_object(std::string_view expected);
    [[nodiscard]] bool next_key(std::string_view& key);
    [[nodiscard]] bool expect_colon();

    // Arrays: begin_array(), then while (next_element()) { …read one value… }. next_element() returns
    // false at the closing bracket (consumed, level released) or on failure.
    [[nodiscard]] bool begin_array(std::string_view expected);
    [[nodiscard]] bool next_element();

    // Typed values. Each skips the blanks before the value and consumes exactly the value.
    [[nodiscard]] bool read_string(std::string& out, std::string_view expected = "a string");
    [[nodiscard]] bool read_bool(bool& out, std::string_view expected = "a boolean");
    [[nodiscard]] bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
    [[nodiscard]] bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
    [[nodiscard]] bool read_f64(double& out, std::string_view expected = "f64");
    // Any value, as a tree (objects keep the last value of a repeated key).
    [[nodiscard]] bool read_value(Value& out);
    // Any value, checked and dropped.
    [[nodiscard]] bool skip_value();
    // Consumes a null literal when one follows (true). false when another value follows, or on failure.
    [[nodiscard]] bool take_null();

    // Failures raised by record readers.
    // Reads the value at the cursor as far as needed to name it and fails with
    // "invalid type: {found}, expected {expected}".
    bool fail_wrong_type(std::string_view expected);
    // "duplicate field `key`", positioned behind the key, its blanks and a closing brace right after them.
    bool fail_repeated_key(std::string_view key);
    // A failure about the value just read, positioned at its last character.
    bool fail_after_value(ReadErrorKind kind, std::string message);

    // After the top-level value: only blanks may follow.
    [[nodiscard]] bool finish();

    // For a long array whose items are read on other threads, each by a reader of its own. Gives the
    // texts between the brackets of the array at the cursor, cut at the commas that lie outside strings
    // and inner brackets, and the offset just past its closing bracket; nothing is consumed. The scan
    // checks nothing else: only when every text reads as exactly one value (blanks around it allowed,
    // with at most depth_left_for_items() levels) is the array what the cut says, and pass_cut_array()
    // then takes it. false, with the texts unset, when no array follows, the array is empty, has no
    // closing bracket or the reader failed; the caller then reads the array here as usual.
    [[nodiscard]] bool cut_array_items(std::vector<std::string_view>& items, std::size_t& end);
    // The nesting an item of the array at the cursor may still open, as a reader of its own counts it.
    [[nodiscard]] unsigned depth_left_for_items() const noexcept
    {
        return depth_ + 1 < max_depth_ ? max_depth_ - depth_ - 1 : 0;
    }
    // Past the array cut_array_items() cut, as if it had been read here: only for an array whose every
    // cut text was read whole as above.
    void pass_cut_array(std::size_t end) noexcept;

private:
    enum class NumberClass : unsigned char
    {
        Unsigned,
        Negative,
        Float,
    };
    struct Number
    {
        NumberClass cls = NumberClass::Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0.0;
    };

    bool fail(ReadErrorKind kind, std::string message, std::size_t consumed);
    bool fail_end_of_text(std::string_view what);
    enum class ItemStep : unsigned char
    {
        Item,
        Closed,
        Failed,
    };
    // Past the comma before the next item of the open list or object, or past `close` when it ends.
    ItemStep step_to_item(char close, std::string_view what, char const* missing_comma);
    void skip_blanks() noexcept;
    bool open_level(std::size_t bracket_offset);
    // After the opening quote; sets `view` to the decoded text (in place or in `scratch`).
    bool scan_string(std::string_view& view, std::string& scratch);
    bool read_hex4(unsigned& out);
    bool scan_number(Number& out);
    bool scan_literal(std::string_view word);
    // Skips the blanks before a value and gives its first byte; fails at the end of the text.
    bool value_ahead(char& c);
    // Past the bracket or brace at the cursor, its level opened.
    bool enter_level();
    // The value at the cursor into `out`, or only checked when `out` is null.
    bool read_value_at_depth(Value* out, std::string& scratch);

    std::string_view text_;
    std::size_t pos_ = 0;
    unsigned depth_ = 0;
    unsigned max_depth_ = MaxNestingDepth;
    bool failed_ = false;
    std::string scratch_; // decoded keys with escapes; emptied before each key
    ReadError error_;
    // Bit d: whether the open array or object at depth d has had an item yet (decides between "first
    // item" and "comma expected").
    std::bitset<MaxNestingDepth + 2> item_seen_;
};

// Reads one whole text into a tree: one value, blanks around it, nothing else.
[[nodiscard]] Result<Value> parse(std::string_view text);

// The same, keeping the structured failure (kind, line, column) for callers that decide by kind.
[[nodiscard]] bool parse(std::string_view text, Value& out, ReadError& error);

// Whether parse would read the text, with the failure it would give; no tree is built.
[[nodiscard]] bool check(std::string_view text, ReadError& error);

} // namespace json
