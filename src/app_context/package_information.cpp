#include "app_context/package_information.hpp"

#include <charconv>

#include "app_context/build_constants.hpp"

namespace app_context::package_information
{

namespace
{

[[nodiscard]] Error version_error(std::string_view text, std::string_view why)
{
    return make_error(ErrorKind::Internal,
                      "version \"" + std::string(text) + "\" does not parse: " + std::string(why));
}

[[nodiscard]] bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

[[nodiscard]] bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

[[nodiscard]] bool all_digits(std::string_view part)
{
    for (char const c : part)
    {
        if (!is_digit(c))
        {
            return false;
        }
    }
    return true;
}

// One numeric component: digits only, no leading zero, fits in 64 bits.
[[nodiscard]] bool parse_number(std::string_view part, std::uint64_t& out)
{
    if (part.empty() || !all_digits(part) || (part.size() > 1 && part.front() == '0'))
    {
        return false;
    }
    auto const [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc{} && end == part.data() + part.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric pre-release identifiers carry no
// leading zero (build metadata may).
[[nodiscard]] bool valid_label(std::string_view label, bool numeric_no_leading_zero)
{
    if (label.empty())
    {
        return false;
    }
    std::size_t start = 0;
    while (true)
    {
        std::size_t const dot = label.find('.', start);
        std::string_view const part = label.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty())
        {
            return false;
        }
        for (char const c : part)
        {
            if (!is_identifier_char(c))
            {
                return false;
            }
        }
        if (numeric_no_leading_zero && all_digits(part) && part.size() > 1 && part.front() == '0')
        {
            return false;
        }
        if (dot == std::string_view::npos)
        {
            return true;
        }
        start = dot + 1;
    }
}

} // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text)
{
    SemanticVersion version;
    std::string_view core = text;

    if (std::size_t const plus = core.find('+'); plus != std::string_view::npos)
    {
        std::string_view const build = core.substr(plus + 1);
        if (!valid_label(build, false))
        {
            return version_error(text, "invalid build metadata");
        }
        version.build_metadata = std::string(build);
        core = core.substr(0, plus);
    }
    if (std::size_t const dash = core.find('-'); dash != std::string_view::npos)
    {
        std::string_view const pre = core.substr(dash + 1);
        if (!valid_label(pre, true))
        {
            return version_error(text, "invalid pre-release label");
        }
        version.pre_release = std::string(pre);
        core = core.substr(0, dash);
    }

    std::size_t const first_dot = core.find('.');
    std::size_t const second_dot =
        first_dot == std::string_view::npos ? first_dot : core.find('.', first_dot + 1);
    if (first_dot == std::string_view::npos || second_dot == std::string_view::npos)
    {
        return version_error(text, "expected major.minor.patch");
    }
    if (!parse_number(core.substr(0, first_dot), version.major) ||
        !parse_number(core.substr(first_dot + 1, second_dot - first_dot - 1), version.minor) ||
        !parse_number(core.substr(second_dot + 1), version.patch))
    {
        return version_error(text, "each of major, minor and patch must be a number without leading zero");
    }
    return version;
}

std::string to_text(SemanticVersion const& version)
{
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                       std::to_string(version.patch);
    if (!version.pre_release.empty())
    {
        text += "-" + version.pre_release;
    }
    if (!version.build_metadata.empty())
    {
        text += "+" + version.build_metadata;
    }
    return text;
}

Result<PackageInformation> make_package_information(std::string_view version_text)
{
    PackageInformation info;
    info.name = std::string(build_constants::ProductName);
    auto version = parse_semantic_version(version_text);
    if (!version)
    {
        return std::move(version).error();
    }
    info.version = std::move(version).value();
    info.authors = build_constants::PackageAuthors;
    info.description = build_constants::PackageDescription;
    info.package_name = build_constants::PackageName;
    return info;
}

} // namespace app_context::package_information
