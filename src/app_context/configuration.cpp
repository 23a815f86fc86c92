#include "app_context/configuration.hpp"

#include <charconv>

#include "app_context/build_constants.hpp"

namespace app_context::configuration
{

namespace
{

[[nodiscard]] Error url_error(std::string_view text, std::string_view why)
{
    return make_error(ErrorKind::Internal,
                      "development URL \"" + std::string(text) + "\" does not parse: " + std::string(why));
}

[[nodiscard]] bool is_host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

} // namespace

Result<DevelopmentUrl> parse_development_url(std::string_view text)
{
    DevelopmentUrl url;
    url.text = std::string(text);

    std::size_t const scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
    {
        return url_error(text, "relative URL without a base");
    }
    std::string_view const scheme = text.substr(0, scheme_end);
    if (scheme == "http")
    {
        url.port = 80;
    }
    else if (scheme == "https")
    {
        url.port = 443;
    }
    else
    {
        return url_error(text, "the scheme is neither http nor https");
    }
    url.scheme = std::string(scheme);

    std::string_view rest = text.substr(scheme_end + 3);
    std::size_t const authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    if (std::size_t const colon = authority.rfind(':'); colon != std::string_view::npos)
    {
        std::string_view const port_text = authority.substr(colon + 1);
        unsigned value = 0;
        auto const [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() ||
            value == 0 || value > 65535)
        {
            return url_error(text, "invalid port number");
        }
        url.port = static_cast<std::uint16_t>(value);
        authority = authority.substr(0, colon);
    }
    if (authority.empty())
    {
        return url_error(text, "empty host");
    }
    for (char const c : authority)
    {
        if (!is_host_char(c))
        {
            return url_error(text, "invalid domain character");
        }
    }
    url.host = std::string(authority);

    std::string_view const path = rest.substr(0, rest.find_first_of("?#"));
    url.path = path.empty() ? "/" : std::string(path);
    if (url.path.front() != '/')
    {
        return url_error(text, "the path does not start with \"/\"");
    }
    return url;
}

std::string update_endpoint()
{
    return "https://" + std::string(build_constants::UpdateServerHost) +
           std::string(build_constants::UpdateEndpointPath);
}

Result<ApplicationConfiguration> make_application_configuration(std::string_view version_text,
                                                                std::string_view development_url_text)
{
    auto development_url = parse_development_url(development_url_text);
    if (!development_url)
    {
        return std::move(development_url).error();
    }

    ApplicationConfiguration config;
    config.product_name = std::string(build_constants::ProductName);
    config.version = std::string(version_text);
    config.identifier = std::string(build_constants::BundleIdentifier);

    config.application.windows.push_back(window_definition::main_window());
    // The local-file protocol stays off; its scope is written out anyway so that switching it on never
    // silently widens to something else than what is reviewed here.
    config.application.security.local_file_protocol.scope = {"**"};

    config.build.development_url = std::move(development_url).value();
    config.build.front_end_dist = std::string(build_constants::FrontEndDistFolder);

    config.bundle.icons = {"icons/icon.icns", "icons/128x128.png", "icons/128x128@2x.png"};
    config.bundle.macos_minimum_system_version = "10.13";
    config.bundle.ios_minimum_system_version = "14.0";
    config.bundle.rpm_release = "1";

    config.plugins.emplace(
        "deep-link",
        nlohmann::json{
            {"desktop", {{"schemes", nlohmann::json::array({std::string(build_constants::DeepLinkScheme)})}}},
        });
    config.plugins.emplace("updater",
                           nlohmann::json{
                               {"endpoints", nlohmann::json::array({update_endpoint()})},
                               {"pubkey", std::string(build_constants::UpdaterPublicKey)},
                               {"windows", {{"installMode", "passive"}}},
                           });
    return config;
}

} // namespace app_context::configuration
