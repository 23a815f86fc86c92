/*
 * Checks that a record described by a RecordTraits table can be read from JSON text and from a
 * parsed tree with matching results, and that writing keeps the promised key order. The records at
 * the top differ in the table options they use, and read_both feeds one text to both routes so a
 * test can compare values and refusals. Refusals from the text route end in a line and column, so
 * several tests match only the start of that message. The last part uses read_with to hold
 * json::ListInRuns against json::ListCodec: the same text must give the same list or the same
 * message.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/list_in_runs.hpp"
#include "support/run_program.hpp"

namespace
{

// Shapes of the records the product stores: a plain record that also reads from an array, a record
// with an id, a default record and unknown keys, a record of numbers, and one with a required key and
// an alias.
struct Library
{
    std::string display_name;
    std::string root_path;
    std::string database_path;
    std::string status_text;
    bool read_only = false;
};

// `extra_fields` has no key of its own: the traits name it as the place for keys that the field
// table doesn't list.
struct Recent
{
    uuid::Uuid id;
    std::string display_name;
    std::string root_path;
    std::string database_path;
    std::string opened_at;
    json::Object extra_fields;
};

// The starting values differ from zero, so a field that kept its default can be told from one that
// was read as 0.
struct Numbers
{
    std::uint8_t small = 1;
    std::uint16_t medium = 2;
    std::uint32_t large = 3;
    std::uint64_t huge = 4;
    std::int64_t signed_value = 5;
    double ratio = 0.5;
    std::optional<std::string> bookmark;
    std::vector<std::string> names;
    std::map<std::string, std::string, std::less<>> texts;
};

struct Strict
{
    std::string id;
    bool enable_ocr = false;
    std::vector<Library> libraries;
};

// Two records sharing a base: the base's fields are listed once and spliced between the record's own.
struct Shared
{
    std::string name;
    std::uint32_t count = 0;
};

struct Wide : Shared
{
    bool flag = false;
    std::string note;
};

// These member pointers have types such as `std::string Shared::*`. Writing `&Wide::name` would
// give that same type, since a pointer to an inherited member belongs to the base that declares
// it.
inline constexpr auto SharedFields =
    std::make_tuple(json::field("name", &Shared::name), json::field("count", &Shared::count));

} // namespace

// The unnamed namespace is closed before this point because a specialization of json::RecordTraits
// has to stand in a namespace that encloses json. It must also come before the first use that
// would instantiate the traits for Wide.
template <>
struct json::RecordTraits<Wide>
{
    static constexpr std::string_view name = "Wide";
    static constexpr bool sequence_form = true;
    // The order of the concatenation is the order of writing and of positions in the array form:
    // flag, name, count, note. SharedFields passes through fields_of_base<Wide> because its
    // pointers are typed for Shared.
    static constexpr auto fields = std::tuple_cat(std::make_tuple(json::field("flag", &Wide::flag)),
                                                  json::fields_of_base<Wide>(SharedFields),
                                                  std::make_tuple(json::field("note", &Wide::note)));
};

template <>
struct json::RecordTraits<Library>
{
    static constexpr std::string_view name = "ActiveLibrary";
    // Allows an array in place of an object, with positions taken from `fields`.
    // `["Lib","/r","/r/a.mvlb"]` fills display_name, root_path and database_path, while
    // status_text and read_only keep their defaults. Reordering `fields` therefore changes what
    // such an array means.
    static constexpr bool sequence_form = true;
    static constexpr auto fields = std::make_tuple(json::field("displayName", &Library::display_name),
                                                   json::field("rootPath", &Library::root_path),
                                                   json::field("databasePath", &Library::database_path),
                                                   json::field("statusText", &Library::status_text),
                                                   json::field("readOnly", &Library::read_only));
};

template <>
struct json::RecordTraits<Recent>
{
    // Refusals quote this name and not the C++ one, as in "expected struct RecentRepository".
    static constexpr std::string_view name = "RecentRepository";
    static constexpr auto fields = std::make_tuple(json::field("id", &Recent::id),
                                                   json::field("displayName", &Recent::display_name),
                                                   json::field("rootPath", &Recent::root_path),
                                                   json::field("databasePath", &Recent::database_path),
                                                   json::field("openedAt", &Recent::opened_at));
    // A pointer to the member that collects unlisted keys. It stays outside `fields`, so
    // json::assign_in_tree refuses it as a target.
    static constexpr auto unknown = &Recent::extra_fields;
    // Supplies the values of keys missing from the input, where the struct's own initializers
    // would leave `opened_at` empty. The id is a version 5 UUID, which is computed from its name,
    // so a test can compute it again and compare.
    static Recent make_default()
    {
        Recent recent;
        recent.id = uuid::v5_url("default");
        recent.opened_at = "1700000000";
        return recent;
    }
};

template <>
struct json::RecordTraits<Numbers>
{
    static constexpr std::string_view name = "Numbers";
    static constexpr auto fields = std::make_tuple(json::field("small", &Numbers::small),
                                                   json::field("medium", &Numbers::medium),
                                                   json::field("large", &Numbers::large),
                                                   json::field("huge", &Numbers::huge),
                                                   json::field("signed", &Numbers::signed_value),
                                                   json::field("ratio", &Numbers::ratio),
                                                   json::field("bookmark", &Numbers::bookmark),
                                                   json::field("names", &Numbers::names),
                                                   json::field("texts", &Numbers::texts));
};

template <>
struct json::RecordTraits<Strict>
{
    static constexpr std::string_view name = "Strict";
    // Only `id` must be present. The last argument on `enableOCR` is a second spelling accepted
    // when reading; Presence::Default is spelled out there because the alias follows it in the
    // argument list. Refusals name the first spelling, whichever one the input used.
    static constexpr auto fields =
        std::make_tuple(json::field("id", &Strict::id, json::Presence::Required),
                        json::field("enableOCR", &Strict::enable_ocr, json::Presence::Default, "enableOcr"),
                        json::field("libraries", &Strict::libraries));
};

namespace
{

// Reads `text` by both routes: the text route directly, the tree route through json::parse.
template <typename T>
struct BothRoutes
{
    Result<T> text;
    Result<T> tree;
};

template <typename T>
BothRoutes<T> read_both(std::string const& text)
{
    auto tree = json::parse(text);
    // When the text doesn't parse there is no tree to read, so the parse error stands as the tree
    // route's result. A refusal in `tree` can thus come from either step.
    return {json::read_text<T>(text), tree ? json::read_tree<T>(*tree) : Result<T>(tree.error())};
}

TEST(JsonRecord, WritesDeclarationOrderAsTextAndByteOrderAsTree)
{
    // The input has its keys out of order, the id in braces and capitals, and two unknown keys,
    // `zeta` before `alpha`, so each normalization shows in the output.
    auto const read = json::read_text<Recent>(
        R"({"zeta":[1,{"b":2,"a":1.0}],"openedAt":"1","id":"{6BA7B811-9DAD-11D1-80B4-00C04FD430C8}","alpha":null,)"
        R"("databasePath":"/r/a.mvlb","rootPath":"/r","displayName":"Lib"})");
    ASSERT_TRUE(read) << read.error().message;
    // Listed fields come first in table order, then the unknown keys sorted. Objects inside
    // unknown values are sorted too, so `{"b":2,"a":1.0}` comes back with `a` first, and 1.0 stays
    // a floating point number.
    EXPECT_EQ(R"({"id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8","displayName":"Lib","rootPath":"/r",)"
              R"("databasePath":"/r/a.mvlb","openedAt":"1","alpha":null,"zeta":[1,{"a":1.0,"b":2}]})",
              json::to_text(*read));
    // In the tree, unknown keys are no longer a group at the end: `alpha` sorts before
    // `databasePath`, and `zeta` after `rootPath`.
    EXPECT_EQ(R"({"alpha":null,"databasePath":"/r/a.mvlb","displayName":"Lib","id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8",)"
              R"("openedAt":"1","rootPath":"/r","zeta":[1,{"a":1.0,"b":2}]})",
              json::write(json::to_tree(*read)));
}

TEST(JsonRecord, AFieldPutIntoATreeGivesTheTreeOfTheRecordHoldingIt)
{
    Recent plain;
    plain.id = uuid::v5_url("plain");
    plain.display_name = "库";
    plain.root_path = "/r";
    Recent unknown = plain;
    unknown.extra_fields["alpha"] = 1;
    unknown.extra_fields["zeta"] = json::Value::array({"甲"});
    // Each change is made twice, once on the record and once on its tree. The assignment inside
    // the call, such as `r.root_path = ""`, updates the record and yields the new value for the
    // tree, so the two can't drift apart.
    struct Case
    {
        std::string_view name;
        void (*change)(Recent&, json::Value&);
    };
    Case const cases[] = {
        {"the first key", [](Recent& r, json::Value& t) { EXPECT_TRUE(json::assign_in_tree(t, &Recent::id, r.id = uuid::v5_url("other"))); }},
        {"a middle key",
         [](Recent& r, json::Value& t) { EXPECT_TRUE(json::assign_in_tree(t, &Recent::display_name, r.display_name = "另一个")); }},
        {"the last key", [](Recent& r, json::Value& t) { EXPECT_TRUE(json::assign_in_tree(t, &Recent::root_path, r.root_path = "")); }},
        {"two fields of one type",
         [](Recent& r, json::Value& t)
         {
             // Both members are std::string, so their pointers have the same type. Only the
             // pointer's value can tell assign_in_tree which key is meant.
             EXPECT_TRUE(json::assign_in_tree(t, &Recent::opened_at, r.opened_at = "1"));
             EXPECT_TRUE(json::assign_in_tree(t, &Recent::database_path, r.database_path = "/r/a.mvlb"));
         }},
        // Not a named field: nothing is put in, and the record stays as it was.
        {"the unknown keys' member",
         [](Recent&, json::Value& t) { EXPECT_FALSE(json::assign_in_tree(t, &Recent::extra_fields, json::Object{{"x", 1}})); }},
    };
    // The braces copy the two records, and each case starts from a fresh copy and a fresh tree, so
    // no change carries over to the next case.
    for (auto const& record : {plain, unknown})
    {
        for (auto const& one : cases)
        {
            SCOPED_TRACE(std::string(one.name) + (record.extra_fields.empty() ? "" : ", with unknown keys"));
            auto changed = record;
            auto tree = json::to_tree(record);
            one.change(changed, tree);
            // The patched tree must write the same text as a tree built anew from the changed
            // record. For the refused member both sides are simply unchanged.
            EXPECT_EQ(json::write(json::to_tree(changed)), json::write(tree));
        }
    }
}

TEST(JsonRecord, KeepsUnknownKeysFromReadToWrite)
{
    // The unknown values sit at the edges of number handling: the largest unsigned and the
    // smallest signed 64-bit integer, a negative zero and an exponent. A detour through double
    // would spoil the two integers.
    std::string const text =
        R"({"id":"00000000-0000-0000-0000-000000000000","displayName":"","rootPath":"","databasePath":"",)"
        R"("openedAt":"0","big":18446744073709551615,"deep":{"n":[-1,2.5,-0.0,1e16,"中",{"z":true,"a":false}]},)"
        R"("neg":-9223372036854775808})";
    // The list holds copies of the two results and lives as long as the loop, so the temporaries
    // from read_both may end before the body runs.
    for (auto const& route : {read_both<Recent>(text).text, read_both<Recent>(text).tree})
    {
        ASSERT_TRUE(route) << route.error().message;
        // Up to `deep` the output equals the input byte for byte. Only the innermost object
        // changes, from `z`,`a` to `a`,`z`, because unknown values are kept in sorted objects.
        EXPECT_EQ(text.substr(0, text.find("\"deep\"")) +
                      R"("deep":{"n":[-1,2.5,-0.0,1e16,"中",{"a":false,"z":true}]},"neg":-9223372036854775808})",
                  json::to_text(*route));
    }
    auto const pretty = json::to_text(*json::read_text<Recent>(text), json::Style::Pretty);
    // An independent parser reads the indented form. The hook replaces each object with the list
    // of its keys in the order met, so the printed line shows the outer key order and would show a
    // repeated key as well.
    auto const checked = test_support::run_program(
        {"python3", "-c",
         "import json,sys; d=json.loads(sys.stdin.read(), object_pairs_hook=lambda p: [k for k,_ in p]); print(d)"},
        pretty);
    EXPECT_EQ("['id', 'displayName', 'rootPath', 'databasePath', 'openedAt', 'big', 'deep', 'neg']\n",
              checked.out);
}

TEST(JsonRecord, TextRouteRefusesRepeatedKeyTreeRouteKeepsLast)
{
    auto const both = read_both<Library>(R"({"displayName":"first","displayName" 	 })");
    ASSERT_FALSE(both.text);
    // The second key ends at character 36, three blanks follow and the closing brace is character
    // 40, so the column lies beyond the key here. The duplicate is reported, not the missing
    // colon.
    EXPECT_EQ("duplicate field `displayName` at line 1 column 40", both.text.error().message);
    ASSERT_FALSE(both.tree); // not even JSON: the colon is missing

    auto const repeated = read_both<Library>(R"({"displayName":"first","rootPath":"/r","displayName":"second"})");
    ASSERT_FALSE(repeated.text);
    // Here a colon follows the repeated key directly, and the column is 52, the key's closing
    // quote.
    EXPECT_EQ("duplicate field `displayName` at line 1 column 52", repeated.text.error().message);
    ASSERT_TRUE(repeated.tree) << repeated.tree.error().message;
    EXPECT_EQ("second", repeated.tree->display_name);

    // Unknown keys may repeat on both routes; the last value stays.
    auto const unknown = read_both<Recent>(R"({"x":1,"x":2})");
    for (auto const& route : {unknown.text, unknown.tree})
    {
        ASSERT_TRUE(route) << route.error().message;
        // The literal is unsigned because the parser's non-negative integers are compared with it
        // as whole values.
        EXPECT_EQ(json::Object({{"x", 2U}}), route->extra_fields);
    }
}

TEST(JsonRecord, AliasCountsAsItsFieldOnBothRoutes)
{
    auto const alone = read_both<Strict>(R"({"id":"a","enableOcr":true})");
    for (auto const& route : {alone.text, alone.tree})
    {
        ASSERT_TRUE(route) << route.error().message;
        EXPECT_TRUE(route->enable_ocr);
    }
    // Both orders are tried, since a check made on only one of the two spellings would miss one of
    // them. Even the tree route refuses here: the spellings are different keys in the tree, so
    // neither has replaced the other.
    for (std::string const text : {R"({"id":"a","enableOcr":true,"enableOCR":false})",
                                   R"({"id":"a","enableOCR":false,"enableOcr":true})"})
    {
        SCOPED_TRACE(text);
        auto const both = read_both<Strict>(text);
        ASSERT_FALSE(both.text);
        ASSERT_FALSE(both.tree);
        EXPECT_EQ("duplicate field `enableOCR`", both.tree.error().message);
        // `rfind(prefix, 0)` can match only at position 0, so the result 0 means that the message
        // starts with the prefix. The column is left open because it differs between the two
        // texts.
        EXPECT_EQ(0U, both.text.error().message.rfind("duplicate field `enableOCR` at line 1 column ", 0));
    }
}

TEST(JsonRecord, BothRoutesWordRefusalsAlike)
{
    struct Row
    {
        std::string text;
        std::string message;
    };
    // An empty message means that the row must be read. The first row holds the limits of the
    // integer types, and later rows step one past them. An integer out of range is an "invalid
    // value", while a number in floating point form is an "invalid type" even if whole: `1e2` is
    // 100.0 and `-0` is -0.0. 18446744073709551616 is one past the largest u64, so it arrives as a
    // floating point number. Strings are quoted back with their escapes.
    Row const rows[] = {
        {R"({"small":255,"medium":65535,"large":4294967295,"huge":18446744073709551615,"signed":-9223372036854775808})", ""},
        {R"({"small":256})", "invalid value: integer `256`, expected u8"},
        {R"({"small":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"small":2.0})", "invalid type: floating point `2.0`, expected u8"},
        {R"({"small":-0})", "invalid type: floating point `-0.0`, expected u8"},
        {R"({"small":1e2})", "invalid type: floating point `100.0`, expected u8"},
        {R"({"small":"3"})", "invalid type: string \"3\", expected u8"},
        {R"({"small":null})", "invalid type: null, expected u8"},
        {R"({"medium":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"large":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"huge":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"({"huge":-5})", "invalid value: integer `-5`, expected u64"},
        {R"({"signed":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"signed":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"ratio":true})", "invalid type: boolean `true`, expected f64"},
        {R"({"ratio":"x\"y\n"})", "invalid type: string \"x\\\"y\\n\", expected f64"},
        {R"({"ratio":[]})", "invalid type: sequence, expected f64"},
        {R"({"bookmark":5})", "invalid type: integer `5`, expected a string"},
        {R"({"names":{}})", "invalid type: map, expected a sequence"},
        {R"({"names":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"texts":[]})", "invalid type: sequence, expected a map"},
        {R"({"texts":{"a":false}})", "invalid type: boolean `false`, expected a string"},
        {R"([1])", "invalid type: sequence, expected struct Numbers"},
        {R"("x")", "invalid type: string \"x\", expected struct Numbers"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const both = read_both<Numbers>(row.text);
        EXPECT_EQ(row.message.empty(), both.text.has_value());
        EXPECT_EQ(row.message.empty(), both.tree.has_value());
        // The EXPECT checks above don't stop the test, so both results must be known to hold
        // errors before error() is called.
        if (!row.message.empty() && !both.text && !both.tree)
        {
            EXPECT_EQ(row.message, both.tree.error().message);
            EXPECT_EQ(0U, both.text.error().message.rfind(row.message + " at line 1 column ", 0))
                << both.text.error().message;
        }
    }
}

TEST(JsonRecord, NumbersOutsideTheDoubleRangeFailBeforeAnyType)
{
    // Column 14 is the last digit of `1e400`. The literal is refused as a number before the
    // field's type matters, so the message names no u8.
    auto const text = json::read_text<Numbers>(R"({"small":1e400})");
    ASSERT_FALSE(text);
    EXPECT_EQ("number out of range at line 1 column 14", text.error().message);
    EXPECT_FALSE(json::parse(R"({"ratio":-1e400})"));

    // Too small is not an error: 1e-400 lies below the smallest double and becomes 0.
    auto const small = read_both<Numbers>(R"({"ratio":1e-400,"huge":0})");
    for (auto const& route : {small.text, small.tree})
    {
        ASSERT_TRUE(route) << route.error().message;
        EXPECT_EQ(0.0, route->ratio);
    }
    // A double field takes an integer, although an integer field refuses `2.0`.
    auto const integer = read_both<Numbers>(R"({"ratio":2})");
    ASSERT_TRUE(integer.text);
    ASSERT_TRUE(integer.tree);
    EXPECT_EQ(2.0, integer.text->ratio);
    EXPECT_EQ(2.0, integer.tree->ratio);
}

TEST(JsonRecord, MissingKeysTakeDefaultsOrFail)
{
    // The id and the time come from make_default, and the display name from the plain member
    // initializer.
    auto const empty = read_both<Recent>("{}");
    for (auto const& route : {empty.text, empty.tree})
    {
        ASSERT_TRUE(route) << route.error().message;
        EXPECT_EQ(uuid::v5_url("default"), route->id);
        EXPECT_EQ("1700000000", route->opened_at);
        EXPECT_EQ("", route->display_name);
    }
    // An explicit null leaves the optional empty, whereas a null for a number is refused. `small`
    // isn't mentioned and keeps its 1.
    auto const numbers = read_both<Numbers>(R"({"bookmark":null,"medium":7})");
    ASSERT_TRUE(numbers.text);
    EXPECT_EQ(1, numbers.text->small);
    EXPECT_EQ(7, numbers.text->medium);
    EXPECT_FALSE(numbers.text->bookmark.has_value());

    auto const missing = read_both<Strict>(R"({"enableOCR":true})");
    ASSERT_FALSE(missing.text);
    ASSERT_FALSE(missing.tree);
    // Column 18 is the closing brace: only at the end of the object is it certain that `id` won't
    // come.
    EXPECT_EQ("missing field `id` at line 1 column 18", missing.text.error().message);
    EXPECT_EQ("missing field `id`", missing.tree.error().message);
}

TEST(JsonRecord, SequenceFormWhereTheRecordAllowsIt)
{
    struct Row
    {
        std::string text;
        std::string text_error;
        std::string tree_error;
    };
    // Too short an array is fine, even an empty one. With six elements for five fields the routes
    // differ in wording: the text route stops at character 22, the comma after `true`, while the
    // tree route knows the whole length and reports 6.
    Row const rows[] = {
        {R"(["Lib","/r","/r/a.mvlb"])", "", ""},
        {R"([])", "", ""},
        {R"(["a","b","c","d",true,"sixth"])", "trailing characters at line 1 column 22", "invalid length 6, expected fewer elements in array"},
        {R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6", "invalid type: integer `1`, expected a string"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const both = read_both<Library>(row.text);
        // Success is turned into an empty string, so a single comparison covers rows that must be
        // read and rows that must fail.
        EXPECT_EQ(row.text_error.empty() ? "" : row.text_error, both.text ? "" : both.text.error().message);
        EXPECT_EQ(row.tree_error, both.tree ? "" : both.tree.error().message);
    }
    auto const three = json::read_text<Library>(R"(["Lib","/r","/r/a.mvlb"])");
    ASSERT_TRUE(three);
    EXPECT_EQ(R"({"displayName":"Lib","rootPath":"/r","databasePath":"/r/a.mvlb","statusText":"","readOnly":false})",
              json::to_text(*three));

    auto const refused = read_both<Recent>(R"(["Lib","/r","/r/a.mvlb"])");
    ASSERT_FALSE(refused.tree);
    EXPECT_EQ("invalid type: sequence, expected struct RecentRepository", refused.tree.error().message);
    ASSERT_FALSE(refused.text);
    // Column 0 shows that the array was refused before any character was consumed.
    EXPECT_EQ("invalid type: sequence, expected struct RecentRepository at line 1 column 0", refused.text.error().message);
}

TEST(JsonRecord, BaseFieldsSplicedBetweenOwnKeepTheListedOrderOnEveryRoute)
{
    std::string const text = R"({"flag":true,"name":"甲","count":3,"note":"乙"})";
    // The array lists the values in the same order as the object's keys, so both sources must
    // produce the same record and, when written, the same text.
    for (auto const& source : {text, std::string(R"([true,"甲",3,"乙"])")})
    {
        SCOPED_TRACE(source);
        auto const both = read_both<Wide>(source);
        for (auto const& route : {both.text, both.tree})
        {
            ASSERT_TRUE(route) << route.error().message;
            EXPECT_EQ("甲", route->name);
            EXPECT_EQ(3u, route->count);
            EXPECT_EQ(text, json::to_text(*route));
        }
    }
    EXPECT_EQ(R"({"count":3,"flag":true,"name":"甲","note":"乙"})",
              json::write(json::to_tree(*json::read_text<Wide>(text))));
    // A field taken over from the base is still checked against its own type, u32.
    auto const refused = read_both<Wide>(R"({"count":"3"})");
    ASSERT_FALSE(refused.tree);
    EXPECT_EQ("invalid type: string \"3\", expected u32", refused.tree.error().message);
}

TEST(JsonRecord, UuidFieldsReadEveryFormAndRefuseWithTheParserText)
{
    struct Row
    {
        std::string id_json;
        std::string message;
    };
    // `id_json` is raw JSON with its quotes, so that a number and a null can stand in the same
    // place. The position in "found `x` at 1" counts from 1 within the string, apart from the
    // column the text route adds.
    Row const rows[] = {
        {R"("6BA7B8119DAD11D180B400C04FD430C8")", ""},
        {R"("urn:uuid:6ba7b811-9dad-11d1-80b4-00c04fd430c8")", ""},
        {R"("6ba7b811-9dad-11d1-80b4-00c04fd430c8-0")", "UUID parsing failed: invalid group count: expected 5, found 6"},
        {R"("xyz")", "UUID parsing failed: invalid character: found `x` at 1"},
        {"5", "invalid type: integer `5`, expected a formatted UUID string"},
        {"null", "invalid type: null, expected a formatted UUID string"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.id_json);
        auto const both = read_both<Recent>(R"({"id":)" + row.id_json + "}");
        // These must be ASSERT checks: the branches below dereference the values or call error(),
        // which needs the matching outcome on both routes.
        ASSERT_EQ(row.message.empty(), both.tree.has_value());
        ASSERT_EQ(row.message.empty(), both.text.has_value());
        if (row.message.empty())
        {
            EXPECT_EQ("6ba7b811-9dad-11d1-80b4-00c04fd430c8", uuid::to_string(both.text->id));
            EXPECT_EQ(both.text->id, both.tree->id);
        }
        else
        {
            EXPECT_EQ(row.message, both.tree.error().message);
            EXPECT_EQ(0U, both.text.error().message.rfind(row.message + " at line 1 column ", 0));
        }
    }
}

TEST(JsonRecord, NestedRecordsAndTheNestingLimitOnTheTextRoute)
{
    // One list mixes the two forms a Library may take, an array and an object.
    auto const nested = read_both<Strict>(R"({"id":"s","libraries":[["a"],{"readOnly":true}]})");
    for (auto const& route : {nested.text, nested.tree})
    {
        ASSERT_TRUE(route) << route.error().message;
        ASSERT_EQ(2U, route->libraries.size());
        EXPECT_EQ("a", route->libraries[0].display_name);
        EXPECT_TRUE(route->libraries[1].read_only);
    }
    // The record is level 1; its unknown value may open 126 more levels, not 127.
    std::string const fits = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
    std::string const too_deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_TRUE(json::read_text<Recent>(fits));
    auto const refused = json::read_text<Recent>(too_deep);
    ASSERT_FALSE(refused);
    // Five characters precede the brackets, so column 132 is the 127th bracket, the first one over
    // the limit.
    EXPECT_EQ("recursion limit exceeded at line 1 column 132", refused.error().message);
}

} // namespace

namespace
{

// An item of the shape the state file's records have: a required key, a text, and unknown keys that
// may hold any nesting.
struct Shelved
{
    std::string name;
    std::string note;
    json::Object extra;

    // Needed to compare whole lists with EXPECT_EQ. It includes `extra`, so a lost or altered
    // unknown key makes the lists differ.
    friend bool operator==(Shelved const&, Shelved const&) = default;
};

} // namespace

template <>
struct json::RecordTraits<Shelved>
{
    static constexpr std::string_view name = "Shelved";
    static constexpr auto fields = std::make_tuple(json::field("name", &Shelved::name, json::Presence::Required),
                                                   json::field("note", &Shelved::note));
    static constexpr auto unknown = &Shelved::extra;
};

namespace
{

using Shelf = std::vector<Shelved>;

// One item a run, so that every cut between two items is also a cut between two threads' runs.
using InRuns = json::ListInRuns<Shelf, 1>;

// Codec is the only thing that varies between two calls with the same text and depth. finish()
// runs only after a successful read, so the reader's error belongs to the step that failed first.
// The partly filled list is dropped on failure.
template <typename Codec>
Result<Shelf> read_with(std::string const& text, unsigned max_depth)
{
    json::Reader reader(text, max_depth);
    Shelf out;
    if (!Codec::read(reader, out) || !reader.finish())
    {
        return json::to_error(reader.error());
    }
    return out;
}

// Each item ends in a comma, the last one too, so the caller must put another item behind it
// unless a trailing comma is wanted. `plain_items(2, "a")` gives `{"name":"a0"},{"name":"a1"},`.
std::string plain_items(int count, std::string const& stem)
{
    std::string out;
    for (int i = 0; i < count; ++i)
    {
        out += R"({"name":")" + stem + std::to_string(i) + R"("},)";
    }
    return out;
}

TEST(JsonListInRuns, CutsAnArrayAtTheCommasOutsideItsStringsAndInnerLists)
{
    struct Row
    {
        char const* what;
        std::string text;
        bool cut;
        std::vector<std::string> items;
        std::size_t end = 0; // 0: the whole text
    };
    // The cut only looks for structure and doesn't judge the items: `[1,]` yields an empty second
    // text, left for the item's reader to refuse. A quote closes a string only after an even
    // number of backslashes, so `"c\\"` ends there but `"d\\\"]"` goes on past the escaped quote.
    // In the first row the closing bracket is at offset 13, so `end` is 14, just past it, and ` x`
    // is left over.
    std::vector<Row> const rows = {
        {"blanks kept with their items", " [ 1 ,\n2\t, 3 ] x", true, {" 1 ", "\n2\t", " 3 "}, 14},
        {"commas and brackets in strings",
         R"(["a,]", "b\"],[", "c\\", "d\\\"]"])",
         true,
         {R"("a,]")", R"( "b\"],[")", R"( "c\\")", R"( "d\\\"]")"}},
        {"inner lists and objects", R"([[1,2],{"k":[3,{"l":4}]},5])", true, {"[1,2]", R"({"k":[3,{"l":4}]})", "5"}},
        {"a trailing comma leaves an empty text", "[1,]", true, {"1", ""}},
        {"an empty array", "[ ]", false, {}},
        {"no array", R"({"a":1})", false, {}},
        {"a brace closes it", "[1}", false, {}},
        {"no closing bracket", "[1,2", false, {}},
        {"a string left open", R"(["a\"])", false, {}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.what);
        json::Reader reader(row.text);
        std::vector<std::string_view> items;
        std::size_t end = 0;
        ASSERT_EQ(row.cut, reader.cut_array_items(items, end));
        if (row.cut)
        {
            EXPECT_EQ(row.items, std::vector<std::string>(items.begin(), items.end()));
            EXPECT_EQ(row.end == 0 ? row.text.size() : row.end, end);
        }
        // Nothing is consumed: the array is still there to read.
        EXPECT_EQ(row.text.find_first_not_of(' '), reader.offset());
    }
}

TEST(JsonListInRuns, ReadsEveryArrayAsTheListCodecDoes)
{
    struct Row
    {
        char const* what;
        std::string middle; // between 12 plain items before and after it
        unsigned max_depth = json::MaxNestingDepth;
        bool bare = false; // the text alone, without the plain items around it
    };
    // Rows hold either valid lists that could mislead the cut, or faults that must be refused in
    // the same words. The invalid byte and the raw line break use ordinary literals, because a raw
    // string would keep `\xff` and `\n` as backslash sequences. For a depth of 5 the outer array
    // is level 1 and the item level 2, so three brackets reach 5 and a fourth makes 6.
    std::vector<Row> const rows = {
        {"plain items and blanks", "\n  " + plain_items(3, "m") + " \t"},
        {"texts that look like structure",
         R"({"name":"a\"],{\\","note":"[,]"},{"name":"b\\\\"},{"note":"\"}","name":"\u0022,"},)"},
        {"unknown keys with nesting", R"({"name":"x","more":[1,[2,3],{"k":[4,5]}],"n":{"m":{}}},)"},
        {"a missing key", R"({"note":"no name"},)"},
        {"a key written twice", R"({"name":"a","name":"b"},)"},
        {"a wrong type", R"({"name":7},)"},
        {"an item that is no record", "5,"},
        {"two items without a comma", R"({"name":"a"} {"name":"b"},)"},
        {"something between items", R"({"name":"a"} x,)"},
        {"bytes that are no UTF-8", "{\"name\":\"\xff\"},"},
        {"a lone surrogate", R"({"name":"\ud800"},)"},
        {"a control character", "{\"name\":\"a\nb\"},"},
        {"nesting at the limit", R"({"name":"d","x":[[[]]]},)", 5},
        {"nesting past the limit", R"({"name":"d","x":[[[[]]]]},)", 5},
        {"a trailing comma", "[" + plain_items(20, "t") + "]", json::MaxNestingDepth, true},
        {"a brace for the bracket", "[" + plain_items(20, "t") + R"({"name":"z"}})", json::MaxNestingDepth, true},
        {"the array left open", "[" + plain_items(20, "t") + R"({"name":"z"})", json::MaxNestingDepth, true},
        {"a string left open", "[" + plain_items(20, "t") + R"({"name":"z})", json::MaxNestingDepth, true},
        {"no array", R"({"name":"z"})", json::MaxNestingDepth, true},
        {"an empty array", " [ ] ", json::MaxNestingDepth, true},
        {"one item", R"([{"name":"z"}])", json::MaxNestingDepth, true},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.what);
        // The plain items put the odd one in the middle of the list, away from both ends. A middle
        // of one item makes 12 + 1 + 12 + 1 = 26; the last, `end`, is there because the others
        // each end in a comma.
        std::string const text =
            row.bare ? row.middle : "[" + plain_items(12, "a") + row.middle + plain_items(12, "b") + R"({"name":"end"}])";
        auto const serial = read_with<json::ListCodec<Shelf>>(text, row.max_depth);
        auto const in_runs = read_with<InRuns>(text, row.max_depth);
        // The text is built only if the outcomes differ. Then exactly one side holds an error, so
        // when `serial` succeeded it is `in_runs` that has the message.
        ASSERT_EQ(serial.has_value(), in_runs.has_value()) << (serial ? in_runs.error().message : serial.error().message);
        if (serial)
        {
            EXPECT_EQ(*serial, *in_runs);
        }
        else
        {
            EXPECT_EQ(serial.error().message, in_runs.error().message);
        }
    }
}

} // namespace
