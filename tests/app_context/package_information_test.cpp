#include "app_context/package_information.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app_context::package_information
{

void PrintTo(SemanticVersion const& version, std::ostream* os)
{
    *os << "{" << version.major << ", " << version.minor << ", " << version.patch << ", \""
        << version.pre_release << "\", \"" << version.build_metadata << "\"}";
}

} // namespace app_context::package_information

namespace
{

using app_context::package_information::make_package_information;
using app_context::package_information::parse_semantic_version;
using app_context::package_information::SemanticVersion;
using app_context::package_information::to_text;

TEST(PackageInformation, HoldsTheBuildsIdentity)
{
    auto const info = make_package_information("7.35.0");
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ("Movuna", info->name);
    EXPECT_EQ((SemanticVersion{7, 35, 0, "", ""}), info->version);
    EXPECT_EQ("7.35.0", to_text(info->version));
    EXPECT_EQ("Movuna", info->authors);
    EXPECT_EQ("Movuna Windows desktop foundation", info->description);
    EXPECT_EQ("movuna-windows", info->package_name);
}

TEST(PackageInformation, ParsesSemanticVersions)
{
    struct Row
    {
        std::string text;
        SemanticVersion expected;
    };
    std::vector<Row> const rows{
        {"7.35.0", {7, 35, 0, "", ""}},
        {"0.0.0", {0, 0, 0, "", ""}},
        {"1.2.3-beta.1", {1, 2, 3, "beta.1", ""}},
        {"1.2.3+build.007", {1, 2, 3, "", "build.007"}},
        {"1.2.3-rc-1.0+sha.5114f85", {1, 2, 3, "rc-1.0", "sha.5114f85"}},
        {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, "", ""}},
    };
    for (Row const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const version = parse_semantic_version(row.text);
        ASSERT_TRUE(version.has_value()) << version.error().message;
        EXPECT_EQ(row.expected, *version);
        EXPECT_EQ(row.text, to_text(*version));
    }
}

TEST(PackageInformation, RefusesTextsThatAreNoSemanticVersion)
{
    for (std::string const text : {"",
                                   "7",
                                   "7.35",
                                   "7.35.0.1",
                                   "v7.35.0",
                                   "07.35.0",
                                   "7.035.0",
                                   "7.35.x",
                                   "7..0",
                                   "7.35.0-",
                                   "7.35.0+",
                                   "7.35.0-01",
                                   "7.35.0-a..b",
                                   "7.35.0-a_b",
                                   " 7.35.0",
                                   "18446744073709551616.0.0"})
    {
        SCOPED_TRACE("\"" + text + "\"");
        auto const version = parse_semantic_version(text);
        ASSERT_FALSE(version.has_value());
        EXPECT_EQ(0U, version.error().message.rfind("version \"" + text + "\" does not parse: ", 0))
            << version.error().message;
    }
    EXPECT_FALSE(make_package_information("7.35").has_value());
}

} // namespace
