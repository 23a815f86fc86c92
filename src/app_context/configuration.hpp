#pragma once

// The build-time configuration of the application as the platform layer receives it: identity, the
// one configured window, webview security settings, build and bundle settings, and the settings of the
// deep-link and updater plugins. Fixed when the program is built; never read from disk at run time.
//
// Threading: make_application_configuration() builds a fresh value and touches no shared state, so any
// thread may call it. The result is plain data: read it from any thread, write it from one.
// Errors: only the development URL is parsed here; a text that does not parse gives an Error whose
// message describes the defect (a build fault, never user input), and nothing else is returned.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_context/window_definition.hpp"
#include "base/result.hpp"

namespace app_context::configuration
{

// The front end's development server address, checked when the configuration is made. Only the parts
// a development build needs are kept; `text` is the address exactly as written.
struct DevelopmentUrl
{
    std::string text;
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;

    friend bool operator==(DevelopmentUrl const&, DevelopmentUrl const&) = default;
};

// Accepts "http://host[:port][/path]" and the same with "https": a non-empty host, a port from 1 to
// 65535 (the scheme's default, 80 or 443, when none is written), a path starting with "/" (none gives
// "/"). The full URL parser lives elsewhere; this only has to tell a sound address from a broken one.
[[nodiscard]] Result<DevelopmentUrl> parse_development_url(std::string_view text);

struct LocalFileProtocol
{
    bool enabled = false;
    // Glob patterns over file paths the protocol may serve.
    std::vector<std::string> scope;

    friend bool operator==(LocalFileProtocol const&, LocalFileProtocol const&) = default;
};

struct SecuritySettings
{
    // Absent: built pages go out with no Content-Security-Policy header.
    std::optional<std::string> content_security_policy;
    std::optional<std::string> development_content_security_policy;
    std::optional<std::map<std::string, std::string>> extra_response_headers;
    bool freeze_prototype = false;
    bool dangerous_disable_asset_policy_modification = false;
    LocalFileProtocol local_file_protocol;
    // Capability identifiers declared by the configuration itself. Empty: the windows' permissions come
    // only from the command permission table.
    std::vector<std::string> capabilities;

    friend bool operator==(SecuritySettings const&, SecuritySettings const&) = default;
};

struct TrayIconDefinition
{
    std::string icon_path;

    friend bool operator==(TrayIconDefinition const&, TrayIconDefinition const&) = default;
};

struct ApplicationSection
{
    std::vector<window_definition::WindowDefinition> windows;
    SecuritySettings security;
    // Absent: the tray is made at run time by the application shell.
    std::optional<TrayIconDefinition> tray_icon;
    bool with_global_script_interface = false;
    bool macos_private_api = false;
    bool toolkit_application_id = false;
};

struct BuildSection
{
    DevelopmentUrl development_url;
    // Relative to the configuration's own folder; its contents are what gets embedded.
    std::string front_end_dist;
};

struct BundleSection
{
    std::vector<std::string> icons;
    std::string macos_minimum_system_version;
    std::string ios_minimum_system_version;
    std::string rpm_release;
};

struct ApplicationConfiguration
{
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    ApplicationSection application;
    BuildSection build;
    BundleSection bundle;
    // Plugin name -> that plugin's settings, keys exactly as the plugins read them.
    std::map<std::string, nlohmann::json> plugins;
};

// The complete configuration of this build. `version_text` is stored as the version (the package
// information parses the same text); `development_url_text` must parse. The application context passes
// the build's constants; tests pass defective texts to see start-up refuse them.
[[nodiscard]] Result<ApplicationConfiguration>
make_application_configuration(std::string_view version_text, std::string_view development_url_text);

// The update endpoint as the updater plugin receives it: the placeholders in double braces stay as they
// are until a check fills them in.
[[nodiscard]] std::string update_endpoint();

} // namespace app_context::configuration
