#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/reader.hpp"
#include "support/run_program.hpp"

namespace
{

using test_support::run_program;

TEST(JsonWriter, WritesFloatsInShortestRoundTripFormWithAFraction)
{
    struct Row
    {
        double value;
        std::string text;
    };
    Row const rows[] = {
        {5.0, "5.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789.125, "123456789.125"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        std::string out;
        json::append_float(out, row.value);
        EXPECT_EQ(row.text, out);
        if (std::isfinite(row.value))
        {
            auto back = json::parse(out);
            ASSERT_TRUE(back);
            ASSERT_TRUE(back->is_number_float());
            double const read = back->get<double>();
            EXPECT_EQ(row.value, read);
            EXPECT_EQ(std::signbit(row.value), std::signbit(read));
        }
    }
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters)
{
    std::string out;
    json::append_string(out, "\"\\/\b\f\n\r\t\x01\x1f\x7f é中😀<>&'");
    EXPECT_EQ("\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é中😀<>&'\"", out);
    std::string nul;
    json::append_string(nul, std::string(1, '\0'));
    EXPECT_EQ("\"\\u0000\"", nul);
}

TEST(JsonWriter, LaysOutCompactAndPrettyWithoutFinalNewline)
{
    auto tree = json::parse(R"({"b":[1,{},[],{"d":null}],"a":{"c":"x"},"e":[]})");
    ASSERT_TRUE(tree);
    EXPECT_EQ(R"({"a":{"c":"x"},"b":[1,{},[],{"d":null}],"e":[]})", json::write(*tree));
    EXPECT_EQ("{\n"
              "  \"a\": {\n"
              "    \"c\": \"x\"\n"
              "  },\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {},\n"
              "    [],\n"
              "    {\n"
              "      \"d\": null\n"
              "    }\n"
              "  ],\n"
              "  \"e\": []\n"
              "}",
              json::write(*tree, json::Style::Pretty));
    EXPECT_EQ("[]", json::write(json::Value::array(), json::Style::Pretty));
    EXPECT_EQ("\"x\"", json::write(json::Value("x"), json::Style::Pretty));
}

TEST(JsonWriter, StreamsKeysInTheOrderGiven)
{
    std::string out;
    json::Writer writer(out, json::Style::Compact);
    writer.begin_object();
    writer.key("zeta");
    writer.u64(1);
    writer.key("alpha");
    writer.begin_array();
    writer.i64(-2);
    writer.f64(3.0);
    writer.boolean(false);
    writer.null();
    writer.end_array();
    writer.end_object();
    EXPECT_EQ(R"({"zeta":1,"alpha":[-2,3.0,false,null]})", out);
}

// Documents without floats (and integers jq holds exactly): jq must reproduce our output byte for byte,
// sorted and laid out the same.
char const* const IntegerDocuments[] = {
    R"({"b":1,"a":[true,false,null,-3,9007199254740992,-4294967295],"B":{"y":"中文\n","x":""}})",
    R"([{"zz":{"b":{"d":[[]],"c":{}}},"z":"tab\there \"quoted\" back\\slash"},"\u0001\u001f",{},[]])",
    R"({"emoji":"😀","ab":"é","a":0,"é":1,"":"empty key","\u0000":"nul key"})",
};

TEST(JsonWriterOracle, JqReproducesOurTreeOutput)
{
    for (char const* const text : IntegerDocuments)
    {
        SCOPED_TRACE(text);
        auto tree = json::parse(text);
        ASSERT_TRUE(tree) << tree.error().message;
        std::string const compact = json::write(*tree);
        std::string const pretty = json::write(*tree, json::Style::Pretty);
        auto const jq_compact = run_program({"jq", "-S", "-c", "."}, compact);
        auto const jq_pretty = run_program({"jq", "-S", "--indent", "2", "."}, pretty);
        ASSERT_EQ(0, jq_compact.exit_code);
        ASSERT_EQ(0, jq_pretty.exit_code);
        EXPECT_EQ(jq_compact.out, compact + "\n");
        EXPECT_EQ(jq_pretty.out, pretty + "\n");
    }
}

// Checks in Python that our output (argv[1] is the original text, stdin ours) holds the same values with
// the same kinds (int or float, the sign of zero; "-0" and integers beyond the 64-bit ranges count as
// floats, as in our model), that every object's keys are unique and sorted by
// their UTF-8 bytes (unless argv[2] is "any-order"), and prints "ok".
char const* const PythonCheck = R"PY(
import json, math, sys
order = sys.argv[2] if len(sys.argv) > 2 else "sorted"
def pairs(items):
    keys = [k for k, _ in items]
    assert len(keys) == len(set(keys)), ("repeated key", keys)
    if order == "sorted":
        assert keys == sorted(keys, key=lambda k: k.encode("utf-8")), ("unsorted", keys)
    return dict(items)
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b
ours = json.loads(sys.stdin.read(), object_pairs_hook=pairs)
def model_int(text):
    value = int(text)
    if text == "-0" or not -2**63 <= value <= 2**64 - 1:
        return float(text)
    return value
original = json.loads(sys.argv[1], parse_int=model_int)
assert same(original, ours), (original, ours)
print("ok")
)PY";

char const* const FloatDocuments[] = {
    R"({"f":[5.0,-0,-0.0,0.1,1e16,1E-7,12.5,1e300,2.2250738585072014e-308,5e-324,1.7976931348623157e308]})",
    R"([18446744073709551616,-9223372036854775809,123456789012345678901234567890,0.30000000000000004])",
    R"({"b":{"y":1,"x":2.50,"y":3},"a":[{"c":-1,"b":1.0}],"a":["last wins"]})",
};

TEST(JsonWriterOracle, PythonReadsTheSameValuesFromOurOutput)
{
    for (char const* const text : FloatDocuments)
    {
        SCOPED_TRACE(text);
        auto tree = json::parse(text);
        ASSERT_TRUE(tree) << tree.error().message;
        for (auto const style : {json::Style::Compact, json::Style::Pretty})
        {
            auto const checked = run_program({"python3", "-c", PythonCheck, text}, json::write(*tree, style));
            EXPECT_EQ(0, checked.exit_code);
            EXPECT_EQ("ok\n", checked.out);
        }
    }
}

TEST(JsonWriterOracle, JqAgreesOnValuesOfFloatDocuments)
{
    for (char const* const text : FloatDocuments)
    {
        SCOPED_TRACE(text);
        auto tree = json::parse(text);
        ASSERT_TRUE(tree);
        auto const from_original = run_program({"jq", "-S", "-c", "."}, text);
        auto const from_ours = run_program({"jq", "-S", "-c", "."}, json::write(*tree, json::Style::Pretty));
        ASSERT_EQ(0, from_original.exit_code);
        EXPECT_EQ(from_original.out, from_ours.out);
    }
}

} // namespace
