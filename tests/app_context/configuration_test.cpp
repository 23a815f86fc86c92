#include "app_context/configuration.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app_context/build_constants.hpp"

namespace app_context::configuration
{

void PrintTo(DevelopmentUrl const& url, std::ostream* os)
{
    *os << "{\"" << url.text << "\", " << url.scheme << ", " << url.host << ", " << url.port << ", "
        << url.path << "}";
}

} // namespace app_context::configuration

namespace
{

using app_context::configuration::ApplicationConfiguration;
using app_context::configuration::DevelopmentUrl;
using app_context::configuration::make_application_configuration;
using app_context::configuration::parse_development_url;

ApplicationConfiguration built_configuration()
{
    auto config = make_application_configuration("7.35.0", "http://127.0.0.1:1420/");
    if (!config)
    {
        ADD_FAILURE() << config.error().message;
        return {};
    }
    return std::move(config).value();
}

std::string base64_decode(std::string const& text)
{
    std::string out(text.size(), '\0');
    int const length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<unsigned char const*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0)
    {
        return "<not base64>";
    }
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
    {
        ++padding;
    }
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

TEST(Configuration, HoldsTheIdentityOfTheBuild)
{
    ApplicationConfiguration const config = built_configuration();
    EXPECT_EQ(std::optional<std::string>("Movuna"), config.product_name);
    EXPECT_EQ(std::optional<std::string>("7.35.0"), config.version);
    EXPECT_EQ("com.tarvik.Pelvarinostrade", config.identifier);
    EXPECT_EQ(26U, config.identifier.size());
    // The build system's project version is where the version text comes from.
    EXPECT_EQ("7.35.0", app_context::build_constants::VersionText);
}

TEST(Configuration, DefinesExactlyTheMainWindowAndNoTray)
{
    ApplicationConfiguration const config = built_configuration();
    ASSERT_EQ(1U, config.application.windows.size());
    EXPECT_EQ("main", config.application.windows[0].label);
    EXPECT_FALSE(config.application.tray_icon.has_value());
    EXPECT_FALSE(config.application.with_global_script_interface);
    EXPECT_FALSE(config.application.macos_private_api);
    EXPECT_FALSE(config.application.toolkit_application_id);
}

TEST(Configuration, SetsNoSecurityPolicyAndNoCapability)
{
    app_context::configuration::SecuritySettings expected;
    expected.local_file_protocol.enabled = false;
    expected.local_file_protocol.scope = {"**"};
    ApplicationConfiguration const config = built_configuration();
    EXPECT_EQ(expected, config.application.security);
    EXPECT_TRUE(config.application.security.capabilities.empty());
    EXPECT_FALSE(config.application.security.content_security_policy.has_value());
    EXPECT_FALSE(config.application.security.development_content_security_policy.has_value());
}

TEST(Configuration, BuildAndBundleSettings)
{
    ApplicationConfiguration const config = built_configuration();
    EXPECT_EQ((DevelopmentUrl{"http://127.0.0.1:1420/", "http", "127.0.0.1", 1420, "/"}),
              config.build.development_url);
    EXPECT_EQ("../frontend-dist", config.build.front_end_dist);
    EXPECT_EQ((std::vector<std::string>{"icons/icon.icns", "icons/128x128.png", "icons/128x128@2x.png"}),
              config.bundle.icons);
    EXPECT_EQ("10.13", config.bundle.macos_minimum_system_version);
    EXPECT_EQ("14.0", config.bundle.ios_minimum_system_version);
    EXPECT_EQ("1", config.bundle.rpm_release);
}

TEST(Configuration, PluginSettingsHoldExactlyTheirKeys)
{
    ApplicationConfiguration const config = built_configuration();
    ASSERT_EQ(2U, config.plugins.size());
    ASSERT_EQ(1U, config.plugins.count("deep-link"));
    ASSERT_EQ(1U, config.plugins.count("updater"));

    EXPECT_EQ(nlohmann::json::parse(R"({"desktop":{"schemes":["movuna"]}})"), config.plugins.at("deep-link"));

    nlohmann::json const& updater = config.plugins.at("updater");
    ASSERT_TRUE(updater.is_object());
    std::vector<std::string> keys;
    for (auto const& [key, value] : updater.items())
    {
        keys.push_back(key);
    }
    EXPECT_EQ((std::vector<std::string>{"endpoints", "pubkey", "windows"}), keys);
    EXPECT_EQ(nlohmann::json::parse(R"({"installMode":"passive"})"), updater.at("windows"));

    // The placeholders stay in double braces: the updater fills them in when it checks.
    nlohmann::json const expected_endpoints =
        nlohmann::json::array({"https://" + std::string(app_context::build_constants::UpdateServerHost) +
                               "/updates/movuna/stable/{{target}}/{{arch}}/{{current_version}}"});
    EXPECT_EQ(expected_endpoints, updater.at("endpoints"));
}

TEST(Configuration, UpdaterKeyIsABase64MinisignPublicKeyFile)
{
    ApplicationConfiguration const config = built_configuration();
    ASSERT_TRUE(config.plugins.at("updater").at("pubkey").is_string());
    std::string const pubkey = config.plugins.at("updater").at("pubkey").get<std::string>();
    ASSERT_EQ(152U, pubkey.size());

    std::string const file = base64_decode(pubkey);
    std::string const comment = "untrusted comment: minisign public key ";
    ASSERT_EQ(0U, file.rfind(comment, 0)) << file;
    std::size_t const first_newline = file.find('\n');
    ASSERT_NE(std::string::npos, first_newline);
    ASSERT_EQ('\n', file.back());
    std::string const key_id_hex = file.substr(comment.size(), first_newline - comment.size());
    std::string const key_line = file.substr(first_newline + 1, file.size() - first_newline - 2);
    EXPECT_EQ(std::string::npos, key_line.find('\n')) << "exactly two lines";

    // "Ed", the 8-byte key id (little-endian, shown in hex in the comment), the 32-byte key.
    std::string const key = base64_decode(key_line);
    ASSERT_EQ(42U, key.size());
    EXPECT_EQ("Ed", key.substr(0, 2));
    std::string shown;
    for (int i = 9; i >= 2; --i)
    {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(key[static_cast<std::size_t>(i)]));
        shown += hex;
    }
    EXPECT_EQ(shown, key_id_hex);
}

TEST(Configuration, RefusesADevelopmentUrlThatDoesNotParse)
{
    auto const config = make_application_configuration("7.35.0", "http://127.0.0.1:99999/");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ("development URL \"http://127.0.0.1:99999/\" does not parse: invalid port number",
              config.error().message);
}

TEST(Configuration, ParsesDevelopmentUrls)
{
    struct Row
    {
        std::string text;
        bool parses;
        DevelopmentUrl expected;
    };
    std::vector<Row> const rows{
        {"http://127.0.0.1:1420/", true, {"http://127.0.0.1:1420/", "http", "127.0.0.1", 1420, "/"}},
        {"http://localhost:1420", true, {"http://localhost:1420", "http", "localhost", 1420, "/"}},
        {"https://dev.example/app?x#y",
         true,
         {"https://dev.example/app?x#y", "https", "dev.example", 443, "/app"}},
        {"http://127.0.0.1/", true, {"http://127.0.0.1/", "http", "127.0.0.1", 80, "/"}},
        {"127.0.0.1:1420", false, {}},
        {"/index.html", false, {}},
        {"ftp://127.0.0.1/", false, {}},
        {"http://:1420/", false, {}},
        {"http://127.0.0.1:/", false, {}},
        {"http://127.0.0.1:0/", false, {}},
        {"http://127.0.0.1:65536/", false, {}},
        {"http://127.0.0.1:14a0/", false, {}},
        {"http://127.0 0.1/", false, {}},
        {"http://", false, {}},
    };
    for (Row const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const url = parse_development_url(row.text);
        ASSERT_EQ(row.parses, url.has_value());
        if (row.parses)
        {
            EXPECT_EQ(row.expected, *url);
        }
    }
}

} // namespace
