/*
 * Checks the TypeScript type names that json::type_script::Shapes derives from the RecordTraits
 * tables. A call to type_of returns the type's text and, as a side effect, enters the record and
 * the records it reaches in `records`, so the call must come before any lookup there. One test
 * uses two small local records, the other the application's settings.
 */
#include "json/type_script.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "state/settings_type_script.hpp"

namespace
{

struct Inner
{
    std::string name;
};

// The members cover different mappings, with nesting where it matters: an optional record, a list
// of optionals and a map of records.
struct Outer
{
    std::optional<Inner> inner;
    std::vector<std::optional<std::uint64_t>> counts;
    std::map<std::string, Inner, std::less<>> by_id;
    json::Object extra;
    json::Value anything;
    uuid::Uuid id;
    double ratio = 0;
    bool flag = false;
};

} // namespace

template <>
struct json::RecordTraits<Inner>
{
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = std::make_tuple(json::field("name", &Inner::name));
};

template <>
struct json::RecordTraits<Outer>
{
    using R = Outer;
    static constexpr std::string_view name = "Outer";
    static constexpr auto fields = std::make_tuple(json::field("inner", &R::inner),
                                                   json::field("counts", &R::counts),
                                                   json::field("byId", &R::by_id),
                                                   json::field("extra", &R::extra),
                                                   json::field("anything", &R::anything),
                                                   json::field("id", &R::id),
                                                   json::field("ratio", &R::ratio),
                                                   json::field("flag", &R::flag));
};

namespace
{

// Reduces a shape to key and type in their stored order, so one comparison with a literal list
// checks names, types and order.
std::vector<std::pair<std::string, std::string>> pairs(json::type_script::RecordShape const& shape)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& field : shape.fields)
    {
        out.emplace_back(field.key, field.type);
    }
    return out;
}

TEST(TypeScriptShapes, NamesEachMemberInWritingOrderAndReachesNestedRecords)
{
    json::type_script::Shapes shapes;
    EXPECT_EQ("Outer", shapes.type_of<Outer>());
    // Inner is reached twice, through `inner` and `byId`, but entered once, which makes two
    // records with Outer.
    ASSERT_EQ(2U, shapes.records.size());
    // The parentheses in `(number | null)[]` matter: without them TypeScript would read a number
    // or a list of nulls. A 64-bit integer becomes a plain `number`, and a UUID a `string`.
    std::vector<std::pair<std::string, std::string>> const expected{
        {"inner", "Inner | null"},
        {"counts", "(number | null)[]"},
        {"byId", "Record<string, Inner>"},
        {"extra", "Record<string, unknown>"},
        {"anything", "unknown"},
        {"id", "string"},
        {"ratio", "number"},
        {"flag", "boolean"},
    };
    EXPECT_EQ(expected, pairs(shapes.records.at("Outer")));
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas in the type and the braces.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"name", "string"}}), pairs(shapes.records.at("Inner")));
}

TEST(TypeScriptShapes, SettingsDescribeAllTheirKeysFromTheirOwnTable)
{
    json::type_script::Shapes shapes;
    EXPECT_EQ("AppSettings", shapes.type_of<state::AppSettings>());
    auto const& fields = shapes.records.at("AppSettings").fields;
    // Stops the test on a wrong count, so that front() below isn't called on a list of unexpected
    // size.
    ASSERT_EQ(state::AppSettingsKeyCount, fields.size());
    EXPECT_EQ("userDataRootPath", fields.front().key);
    auto const collapsed = std::find_if(fields.begin(), fields.end(), [](auto const& f) {
        return f.key == "mainSidebarCollapsed";
    });
    // Must stop the test when the key is missing, because the next line dereferences the iterator.
    ASSERT_NE(fields.end(), collapsed);
    EXPECT_EQ("boolean", collapsed->type);
    // Only AppSettings was asked for, so this entry shows that records nested in the settings are
    // collected too, under their traits name.
    EXPECT_TRUE(shapes.records.contains("RecentRepository"));
}

} // namespace
