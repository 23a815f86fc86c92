#include "state/settings_legacy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace
{

TEST(SettingsLegacyTest, DocumentTable)
{
    struct Row
    {
        char const* name;
        std::string input;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {"current key wins",
         R"({"settings":{"enableOCR":true,"enableOcr":false}})",
         R"({"settings":{"enableOCR":true}})"},
        {"legacy key alone moves",
         R"({"settings":{"enableOcr":false}})",
         R"({"settings":{"enableOCR":false}})"},
        {"update server",
         R"({"settings":{"controlServerUrl":"https://a"}})",
         R"({"settings":{"controlServerURL":"https://a"}})"},
        {"null moves as null",
         R"({"settings":{"managedVolcResourceId":null}})",
         R"({"settings":{"managedVolcResourceID":null}})"},
        {"all seven",
         R"({"settings":{"enableOcr":1,"exportPerDownloadVideoTxt":2,"completedListActiveFieldPresetId":3,)"
         R"("controlServerUrl":4,"managedVolcResourceId":5,"managedVolcResourceIdCandidates":6,)"
         R"("managedVolcCompatCachedResourceId":7}})",
         R"({"settings":{"completedListActiveFieldPresetID":3,"controlServerURL":4,"enableOCR":1,)"
         R"("exportPerDownloadVideoTXT":2,"managedVolcCompatCachedResourceID":7,"managedVolcResourceID":5,)"
         R"("managedVolcResourceIDCandidates":6}})"},
        {"root is a list", R"([{"settings":{"enableOcr":true}}])", R"([{"settings":{"enableOcr":true}}])"},
        {"root is a text", R"("enableOcr")", R"("enableOcr")"},
        {"state settings not an object",
         R"({"state":{"settings":[{"enableOcr":true}]}})",
         R"({"state":{"settings":[{"enableOcr":true}]}})"},
        {"both places",
         R"({"settings":{"enableOcr":true},"state":{"settings":{"controlServerUrl":"u"}}})",
         R"({"settings":{"enableOCR":true},"state":{"settings":{"controlServerURL":"u"}}})"},
        {"nested deeper is left",
         R"({"state":{"state":{"settings":{"enableOcr":true}}}})",
         R"({"state":{"state":{"settings":{"enableOcr":true}}}})"},
        {"other capitals are no legacy key",
         R"({"settings":{"enableocr":true,"ENABLEOCR":false}})",
         R"({"settings":{"ENABLEOCR":false,"enableocr":true}})"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto parsed = json::parse(row.input);
        ASSERT_TRUE(parsed.has_value());
        state::normalize_settings_aliases_in_json_value(*parsed);
        EXPECT_EQ(row.expected, json::write(*parsed));
    }
}

} // namespace
