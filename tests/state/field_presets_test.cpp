/*
 * Tests the repair of stored column presets, from single names up to the whole list. A name is
 * first resolved to its canonical key, a list of names is then cleaned with the same rules, and
 * the full repair applies both to give five presets in a fixed order, each with a complete column
 * order. The large table compares one chosen preset per row as JSON text, along with the repaired
 * active id.
 */
#include "state/field_presets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace
{

// Uses EXPECT because gtest's fatal ASSERT macros need a function returning void; on a parse
// failure the test is marked failed and goes on with a default Value.
json::Value parse(std::string_view text)
{
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? std::move(*parsed) : json::Value();
}

// Returns the given keys in their own order, followed by the completed keys they lack, in table
// order. This is the shape of a repaired column order: remark and videoDuration would lead and the
// other 27 keys follow. The given names must already be canonical, as they are copied unchecked.
std::vector<std::string> all_but(std::vector<std::string> const& first)
{
    std::vector<std::string> out = first;
    for (auto const key : state::CompletedColumnKeys)
    {
        if (std::find(out.begin(), out.end(), key) == out.end())
        {
            out.emplace_back(key);
        }
    }
    return out;
}

TEST(FieldPresetsTest, CanonicalColumnKey)
{
    struct Row
    {
        std::string text;
        std::optional<std::string_view> expected;
    };
    // Outer whitespace, the full-width space included, is trimmed before the lookup, and case
    // matters. Mind the aliases: coverPath means postCover, while firstFramePath means cover.
    std::vector<Row> const rows = {
        {"remark", "remark"},
        {" duration\t", "videoDuration"},
        {"coverPath", "postCover"},
        {"firstFramePath", "cover"},
        {"Remark", std::nullopt},
        {"", std::nullopt},
        {"operations", "operations"},
        {"custom9", std::nullopt},
        {"\u3000playCount", "playCount"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.expected, state::canonical_completed_column_key(row.text));
    }
}

TEST(FieldPresetsTest, NormalizedColumnList)
{
    // Duplicates are judged after aliases are resolved: coverPath becomes postCover, so the
    // postCover after it is dropped, like the second remark, the non-strings and the unknown name.
    json::Value const list =
        parse(R"(["remark","duration","remark",3,null,"bogus","coverPath","postCover"])");
    EXPECT_EQ((std::vector<std::string>{"remark", "videoDuration", "postCover"}),
              state::normalized_completed_column_list(&list));
    json::Value const not_list = parse(R"({"a":"remark"})");
    EXPECT_TRUE(state::normalized_completed_column_list(&not_list).empty());
    EXPECT_TRUE(state::normalized_completed_column_list(nullptr).empty());
}

TEST(FieldPresetsTest, RepairTable)
{
    struct Row
    {
        char const* name;
        std::string stored;
        std::string active;
        std::size_t index;
        std::string expected_preset;
        std::string expected_active;
    };
    // Builds the expected preset as JSON text, so a row fails on a leftover key or a moved column
    // as well as on a wrong value.
    auto const preset = [](std::string id,
                           std::string name,
                           std::string note,
                           std::vector<std::string> order,
                           std::vector<std::string> hidden)
    {
        json::Value out = json::Value::object();
        out["id"] = id;
        out["name"] = name;
        out["note"] = note;
        out["columnOrder"] = order;
        out["hiddenColumns"] = hidden;
        return json::write(out);
    };
    std::vector<std::string> const customs = {
        "custom1", "custom2", "custom3", "custom4", "custom5", "custom6", "custom7", "custom8"};
    std::vector<std::string> const analysis = {"downloadTime",
                                               "videoDuration",
                                               "cover",
                                               "postCover",
                                               "platform",
                                               "author",
                                               "likeCount",
                                               "commentCount",
                                               "shareCount",
                                               "favoriteCount",
                                               "playCount",
                                               "publishTime",
                                               "publishText"};
    std::vector<std::string> const analysis_all = all_but(analysis);
    // The built-in preset2 shows the 13 columns of analysis and hides the other 16. The offset has
    // to equal the length of analysis, or a visible column would land in the hidden list.
    std::vector<std::string> const analysis_hidden(analysis_all.begin() + 13, analysis_all.end());
    // An id absent from the stored list gets the whole built-in preset, while a stored one is
    // repaired field by field. So an absent preset2 hides 16 columns, but a stored preset2 without
    // hiddenColumns hides none. A blank or non-text name falls back to the built-in one; an empty
    // note stays empty, but a null note is replaced. Stored ids are not trimmed, so " preset2 "
    // counts as absent.
    std::vector<Row> const rows = {
        {"empty list gives built-in preset2 completed",
         "[]",
         "preset2",
         1,
         preset("preset2", "字段组合2", "分析播放数据", all_but(analysis), analysis_hidden),
         "preset2"},
        {"column order repaired",
         R"([{"id":"preset1","columnOrder":["remark","duration","remark",3,"bogus"]}])",
         "preset4",
         0,
         preset("preset1", "字段组合1", "全部内置字段", all_but({"remark", "videoDuration"}), {}),
         "preset4"},
        {"hidden columns canonical",
         R"([{"id":"preset3","hiddenColumns":["firstFramePath"],"name":" mine ","note":" n "}])",
         "",
         2,
         preset("preset3", "mine", "n", all_but({}), {"cover"}),
         "preset1"},
        {"blank name and empty note",
         R"([{"id":"preset5","name":"   ","note":""}])",
         " preset5 ",
         4,
         preset("preset5", "字段组合5", "", all_but({}), {}),
         " preset5 "},
        {"first of two with one id wins",
         R"([{"id":"preset2","name":"A"},{"id":"preset2","name":"B"}])",
         "x",
         1,
         preset("preset2", "A", "分析播放数据", all_but(analysis), {}),
         "preset1"},
        {"id with spaces matches nothing",
         R"([{"id":" preset2 ","name":"A","extra":1},7,{"id":"preset6"}])",
         "preset3",
         1,
         preset("preset2", "字段组合2", "分析播放数据", all_but(analysis), analysis_hidden),
         "preset3"},
        {"non-text name and note",
         R"([{"id":"preset4","name":5,"note":null,"columnOrder":"remark"}])",
         "preset4",
         3,
         preset("preset4", "字段组合4", "用户自定义", all_but({}), {}),
         "preset4"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        json::Value stored = parse(row.stored);
        std::vector<json::Value> presets = stored.get<std::vector<json::Value>>();
        std::string active = row.active;
        // Both arguments are changed in place. The active id may have outer spaces and is then
        // kept as it stands, as with " preset5 "; an empty or unknown one becomes preset1.
        state::normalize_completed_list_field_presets(presets, active);
        // Has to be fatal, since the indexing below relies on five entries.
        ASSERT_EQ(5U, presets.size());
        for (std::size_t i = 0; i < presets.size(); ++i)
        {
            EXPECT_EQ(state::FieldPresetIds[i], presets[i]["id"].get<std::string>());
            EXPECT_EQ(29U, presets[i]["columnOrder"].size());
        }
        EXPECT_EQ(row.expected_preset, json::write(presets[row.index]));
        EXPECT_EQ(row.expected_active, active);
    }
}

} // namespace
