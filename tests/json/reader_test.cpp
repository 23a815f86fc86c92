/*
 * Runs tables of short texts through the JSON reader and compares the outcome with exact expected
 * values, types, messages and positions. Most tables go through both json::parse, which builds a
 * tree, and json::check, which builds none, and the two must agree on success and failure alike.
 * The last test uses json::Reader directly, where a typed read reports both syntax errors and
 * values of the wrong type. Lines count from 1, and a column is the number of bytes taken on that
 * line, so it can be 0.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/writer.hpp"

namespace
{

// A number without fraction or exponent becomes unsigned, or signed if negative, as long as it
// fits in 64 bits; everything else becomes a double. The written form shows that the class
// survives: 5.0 does not turn into 5.
TEST(JsonReader, ClassesNumbersAsTheTreeModelWants)
{
    struct Row
    {
        std::string text;
        json::Value::value_t type;
        std::string written;
    };
    // The rows sit on the borders. 18446744073709551615 is the largest unsigned value and one more
    // becomes a double; -9223372036854775808 is the smallest signed one. "-0" is a double because
    // an integer would lose the sign. Too small a number becomes a zero with its sign kept, and
    // 0.01e310 is accepted because its value, 1e308, fits although the exponent alone looks too
    // large.
    Row const rows[] = {
        {"5", json::Value::value_t::number_unsigned, "5"},
        {"-5", json::Value::value_t::number_integer, "-5"},
        {"5.0", json::Value::value_t::number_float, "5.0"},
        {"1e2", json::Value::value_t::number_float, "100.0"},
        {"1E+2", json::Value::value_t::number_float, "100.0"},
        {"-0", json::Value::value_t::number_float, "-0.0"},
        {"-0.0", json::Value::value_t::number_float, "-0.0"},
        {"0", json::Value::value_t::number_unsigned, "0"},
        {"18446744073709551615", json::Value::value_t::number_unsigned, "18446744073709551615"},
        {"18446744073709551616", json::Value::value_t::number_float, "1.8446744073709552e19"},
        {"-9223372036854775808", json::Value::value_t::number_integer, "-9223372036854775808"},
        {"-9223372036854775809", json::Value::value_t::number_float, "-9.223372036854776e18"},
        {"123456789012345678901234567890", json::Value::value_t::number_float, "1.2345678901234568e29"},
        {"1e-400", json::Value::value_t::number_float, "0.0"},
        {"-1e-400", json::Value::value_t::number_float, "-0.0"},
        {"0.1e-400", json::Value::value_t::number_float, "0.0"},
        {"0.0e400", json::Value::value_t::number_float, "0.0"},
        {"0.01e310", json::Value::value_t::number_float, "1e308"},
        {"0.1", json::Value::value_t::number_float, "0.1"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto parsed = json::parse(row.text);
        ASSERT_TRUE(parsed) << parsed.error().message;
        json::ReadError checked;
        EXPECT_TRUE(json::check(row.text, checked)) << checked.message;
        EXPECT_EQ(row.type, parsed->type());
        EXPECT_EQ(row.written, json::write(*parsed));
    }
    auto negative_zero = json::parse("-0");
    ASSERT_TRUE(negative_zero);
    // The sign bit is tested because -0.0 == 0.0 holds, so comparing the values would not notice a
    // lost sign.
    EXPECT_TRUE(std::signbit(negative_zero->get<double>()));
}

// Kind, message and position are all part of what is promised here, so a change of wording or of
// the moment at which an error is noticed fails a row.
TEST(JsonReader, FailsWithKindMessageAndPosition)
{
    struct Row
    {
        std::string text;
        json::ReadErrorKind kind;
        std::string message;
        std::size_t line;
        std::size_t column;
    };
    using K = json::ReadErrorKind;
    Row const rows[] = {
        {"", K::EndOfText, "EOF while parsing a value", 1, 0},
        {"[1,2", K::EndOfText, "EOF while parsing a list", 1, 4},
        {"{\"a\":1,\n", K::EndOfText, "EOF while parsing an object", 2, 0},
        {"1e400", K::NumberOutOfRange, "number out of range", 1, 5},
        {"[-1e400]", K::NumberOutOfRange, "number out of range", 1, 7},
        // The first significant digit behind the point: still far beyond the largest double.
        {"0.1e310", K::NumberOutOfRange, "number out of range", 1, 7},
        {"-0.0001e400", K::NumberOutOfRange, "number out of range", 1, 11},
        {"[1,]", K::TrailingComma, "trailing comma", 1, 4},
        {"{\"a\":1, }", K::TrailingComma, "trailing comma", 1, 9},
        {"[1 2]", K::MissingComma, "expected `,` or `]`", 1, 4},
        {"{\"a\":1 \"b\":2}", K::MissingComma, "expected `,` or `}`", 1, 8},
        {"{\"a\" 1}", K::MissingColon, "expected `:`", 1, 6},
        {"{\"a\"\xEF\xBC\x9A" "1}", K::MissingColon, "expected `:`", 1, 5},
        {"{1:2}", K::KeyNotText, "key must be a string", 1, 2},
        {"{\"a\":1,2}", K::KeyNotText, "key must be a string", 1, 8},
        {"\"a\x01\"", K::ControlCharacter, "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        {"\"\\x\"", K::BadEscape, "invalid escape", 1, 3},
        {"\"\\u12G4\"", K::BadEscape, "invalid escape", 1, 6},
        {"\"\\ud800\"", K::BadEscape, "lone leading surrogate in hex escape", 1, 8},
        {"\"\\udc00\"", K::BadEscape, "lone trailing surrogate in hex escape", 1, 7},
        {"\"\xFF\"", K::InvalidUtf8, "invalid UTF-8 in string", 1, 2},
        {"\"\xED\xA0\x80\"", K::InvalidUtf8, "invalid UTF-8 in string", 1, 2},
        {"nul", K::EndOfText, "EOF while parsing a value", 1, 3},
        {"nulL", K::MisspeltLiteral, "expected ident", 1, 4},
        {"trUe", K::MisspeltLiteral, "expected ident", 1, 3},
        {"True", K::NotAValue, "expected value", 1, 1},
        {"+4", K::NotAValue, "expected value", 1, 1},
        {".5", K::NotAValue, "expected value", 1, 1},
        {"NaN", K::NotAValue, "expected value", 1, 1},
        {"\f1", K::NotAValue, "expected value", 1, 1},
        {"007", K::MalformedNumber, "invalid number", 1, 2},
        {"-x", K::MalformedNumber, "invalid number", 1, 2},
        {"1.e5", K::MalformedNumber, "invalid number", 1, 3},
        {"1e+", K::EndOfText, "EOF while parsing a number", 1, 3},
        {"[1] x", K::TrailingCharacters, "trailing characters", 1, 5},
        {"{\n  \"a\": tru\n}", K::MisspeltLiteral, "expected ident", 3, 0},
        {"{\n  \"a\": tx\n}", K::MisspeltLiteral, "expected ident", 2, 9},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        json::Value value;
        json::ReadError error;
        ASSERT_FALSE(json::parse(row.text, value, error));
        EXPECT_EQ(row.kind, error.kind);
        EXPECT_EQ(row.message, error.message);
        EXPECT_EQ(row.line, error.line);
        EXPECT_EQ(row.column, error.column);
        // The check without a tree fails the same way, at the same place.
        json::ReadError checked;
        ASSERT_FALSE(json::check(row.text, checked));
        EXPECT_EQ(row.kind, checked.kind);
        EXPECT_EQ(row.message, checked.message);
        EXPECT_EQ(row.line, checked.line);
        EXPECT_EQ(row.column, checked.column);
    }
}

TEST(JsonReader, ResultErrorCarriesLineAndColumn)
{
    auto parsed = json::parse("{\"a\":\n nul}");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(ErrorKind::Invalid, parsed.error().kind);
    EXPECT_EQ("expected ident at line 2 column 5", parsed.error().message);
}

// For example, depth 2 with square brackets around "1" gives "[[1]]".
std::string nested(std::size_t depth, char open, char close, std::string_view inner)
{
    return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

// Arrays and objects count towards the same limit, and a plain value at the innermost place adds
// no level.
TEST(JsonReader, AllowsExactly127OpenLevels)
{
    struct Row
    {
        std::string name;
        std::string text;
        bool passes;
        std::size_t column = 0; // of the bracket or brace that would open the 128th level
    };
    std::string objects127;
    std::string objects128;
    for (int i = 0; i < 127; ++i)
    {
        objects127 += "{\"k\":";
    }
    // Must happen before the closing braces are added to objects127: at this point it holds only
    // the 127 openings, and both texts then get their own endings.
    objects128 = "[" + objects127;
    objects127 += "1" + std::string(127, '}');
    objects128 += "1" + std::string(127, '}') + "]";
    // In the mixed row the array takes byte 1 and each opening {"k": takes 5. The 126 objects that
    // still fit end at byte 631, so the brace of the 127th object, which would be level 128, is at
    // 632.
    Row const rows[] = {
        {"127 arrays", nested(127, '[', ']', ""), true},
        {"128 arrays", nested(128, '[', ']', ""), false, 128},
        {"127 objects", objects127, true},
        {"an array around 127 objects", objects128, false, 1 + 126 * 5 + 1},
        {"127 arrays holding a string", nested(127, '[', ']', "\"x\""), true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        json::Value value;
        json::ReadError error;
        bool const ok = json::parse(row.text, value, error);
        EXPECT_EQ(row.passes, ok) << error.message;
        json::ReadError checked;
        EXPECT_EQ(row.passes, json::check(row.text, checked)) << checked.message;
        if (!row.passes)
        {
            EXPECT_EQ(json::ReadErrorKind::TooDeep, error.kind);
            EXPECT_EQ(1U, error.line);
            EXPECT_EQ(row.column, error.column);
            EXPECT_EQ(json::ReadErrorKind::TooDeep, checked.kind);
            EXPECT_EQ(row.column, checked.column);
        }
        else
        {
            // These texts contain no blanks, so compact writing has to give back exactly the same
            // bytes.
            EXPECT_EQ(row.text, json::write(value));
        }
    }
}

// A later value replaces an earlier one even if the type differs: "b" goes from 1 to [2]. Keys
// come out in byte order, so "B" stands before "a", "a" before "ab", and "é", whose first UTF-8
// byte is above all ASCII, after "z".
TEST(JsonReader, TreeKeepsLastValueOfRepeatedKeyAndSortsByBytes)
{
    auto parsed = json::parse(R"({"b":1,"a":{"y":1,"x":2,"y":3},"b":[2],"ab":null,"B":true,"é":0,"z":0})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(R"({"B":true,"a":{"x":2,"y":3},"ab":null,"b":[2],"z":0,"é":0})", json::write(*parsed));
}

TEST(JsonReader, DecodesEscapes)
{
    auto parsed = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4E2D\ud83d\ude00", "\u0000"])");
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ(3U, parsed->size());
    EXPECT_EQ(std::string("\"\\/\b\f\n\r\t"), (*parsed)[0].get<std::string>());
    EXPECT_EQ(std::string("é中😀"), (*parsed)[1].get<std::string>());
    // Built with an explicit length, because a string made from the literal "\0" would be empty.
    EXPECT_EQ(std::string(1, '\0'), (*parsed)[2].get<std::string>());
}

TEST(JsonReader, PullReadsTypedValuesWithReaderTexts)
{
    struct Row
    {
        std::string text;
        std::string message; // empty: read succeeds
    };
    // A whole value in float form, such as 2.0 or 1e2, is refused for an integer, and so is -0. A
    // number out of range fails as such before its type is looked at. Plain values are reported
    // after they have been read, at their last byte; arrays and objects before their bracket is
    // taken, hence column 1 for " []" and 0 for "{}".
    Row const rows[] = {
        {"255", ""},
        {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        {"2.0", "invalid type: floating point `2.0`, expected u8 at line 1 column 3"},
        {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
        {"1e2", "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"null", "invalid type: null, expected u8 at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected u8 at line 1 column 4"},
        {"\"3\"", "invalid type: string \"3\", expected u8 at line 1 column 3"},
        {" []", "invalid type: sequence, expected u8 at line 1 column 1"},
        {"{}", "invalid type: map, expected u8 at line 1 column 0"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        json::Reader reader(row.text);
        std::uint64_t value = 0;
        // The limit and the name are separate arguments: 255 decides what passes, while "u8" only
        // appears in the message.
        bool const ok = reader.read_unsigned(value, 255, "u8");
        EXPECT_EQ(row.message.empty(), ok);
        if (!ok)
        {
            EXPECT_EQ(row.message, reader.error().text_with_position());
        }
    }
}

} // namespace
