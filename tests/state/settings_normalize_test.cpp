#include "state/settings_normalize.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "state/settings.hpp"
#include "support/build_paths.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace
{

class NormalizeClock final : public state::Clock
{
  public:
    [[nodiscard]] state::TimePoint now() const override
    {
        return state::TimePoint(std::chrono::seconds(1'700'000'000));
    }
};

json::Value load_cases()
{
    std::ifstream in(test_support::fixtures_dir() + "/settings_normalize_cases.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
    return parsed ? std::move(*parsed) : json::Value::object();
}

// The value at a dotted path ("completedListFieldPresets.0.name", "….length"); absent when the path
// names nothing.
std::optional<json::Value> at_path(json::Value const& root, std::string const& path)
{
    json::Value const* node = &root;
    std::size_t start = 0;
    while (start <= path.size())
    {
        std::size_t end = path.find('.', start);
        if (end == std::string::npos)
        {
            end = path.size();
        }
        std::string const part = path.substr(start, end - start);
        start = end + 1;
        if (node->is_array())
        {
            if (part == "length")
            {
                return json::Value(static_cast<std::uint64_t>(node->size()));
            }
            std::size_t const index = std::stoul(part);
            if (index >= node->size())
            {
                return std::nullopt;
            }
            node = &(*node)[index];
        }
        else if (node->is_object() && node->contains(part))
        {
            node = &(*node)[part];
        }
        else
        {
            return std::nullopt;
        }
    }
    return *node;
}

// The front end's normaliser runs against the same table (ui/src/state/settingsNormalizer.test.ts);
// rows marked with a difference expect other values there.
TEST(SettingsNormalizeTest, SharedCaseTable)
{
    json::Value const table = load_cases();
    ASSERT_TRUE(table.contains("cases"));
    ASSERT_GT(table["cases"].size(), 0U);
    for (auto const& row : table["cases"])
    {
        SCOPED_TRACE(row["name"].get<std::string>());
        auto read = state::app_settings_from_json_value(row["input"]);
        if (row.contains("backEndError"))
        {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(row["backEndError"].get<std::string>(), read.error().message);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().message;
        state::normalize_app_settings(*read, NormalizeClock());
        json::Value const written = state::app_settings_to_json_value(*read);
        for (auto const& [path, expected] : row["backEnd"].items())
        {
            SCOPED_TRACE(path);
            auto const actual = at_path(written, path);
            ASSERT_TRUE(actual.has_value());
            // Texts, so that an integer and a float of the same value stay apart.
            EXPECT_EQ(json::write(expected), json::write(*actual));
        }
        if (row.contains("backEndAbsent"))
        {
            for (auto const& key : row["backEndAbsent"])
            {
                EXPECT_FALSE(written.contains(key.get<std::string>())) << key;
            }
        }
    }
}

// Only two defaults are not in normal form: the update server (the route form carries the root "/")
// and the built-in "preset2", whose 13 columns the repair completes with the other 16.
TEST(SettingsNormalizeTest, DefaultRecordChangesOnlyInRouteAndSecondPreset)
{
    state::AppSettings settings = state::AppSettings::defaults(NormalizeClock());
    state::AppSettings normalized = settings;
    state::normalize_app_settings(normalized, NormalizeClock());
    EXPECT_EQ("https://updates.movuna.app/", normalized.control_server_url);
    ASSERT_EQ(5U, normalized.completed_list_field_presets.size());
    EXPECT_EQ(29U, normalized.completed_list_field_presets[1]["columnOrder"].size());
    normalized.control_server_url = settings.control_server_url;
    normalized.completed_list_field_presets[1]["columnOrder"] =
        settings.completed_list_field_presets[1]["columnOrder"];
    EXPECT_TRUE(settings == normalized);
}

TEST(SettingsNormalizeTest, RunningTwiceChangesNothing)
{
    auto read = state::app_settings_from_text(
        R"({"completedMetricGroupLowUpperBound":18446744073709551615,"completedDurationGroupLongUpperBound":0,
            "completedListColumnWidths":{"coverPath":1e300},"cloudProvider":"aliyun","typeOptions":[" a","a"],
            "controlServerURL":"https://x.example/admin","completedListFieldPresets":[{"id":"preset3","name":" n "}]})");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    state::normalize_app_settings(*read, NormalizeClock());
    std::string const once = state::app_settings_to_text(*read);
    state::normalize_app_settings(*read, NormalizeClock());
    EXPECT_EQ(once, state::app_settings_to_text(*read));
}

} // namespace
