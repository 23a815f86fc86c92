#pragma once

// The application's package information: name, semantic version, authors, description and package name.
// The framework side answers the front end's name and version queries from it, and the updater takes
// the running version from it.
//
// Threading: plain data and pure functions; safe from any thread.
// Errors: parse_semantic_version() and make_package_information() return an Error describing why the
// text is not a semantic version; nothing else is returned then.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace app_context::package_information
{

// MAJOR.MINOR.PATCH with optional "-pre.release" and "+build.metadata" labels, as semantic versioning
// 2.0.0 defines them. The labels are kept without their leading "-" / "+"; empty means absent.
struct SemanticVersion
{
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build_metadata;

    friend bool operator==(SemanticVersion const&, SemanticVersion const&) = default;
};

[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

// The text form; parse_semantic_version(to_text(v)) gives v again.
[[nodiscard]] std::string to_text(SemanticVersion const& version);

struct PackageInformation
{
    std::string name;
    SemanticVersion version;
    // The three texts below live in the executable's data and are never copied.
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// Name "Movuna", the version parsed from `version_text`, and the build's fixed texts.
[[nodiscard]] Result<PackageInformation> make_package_information(std::string_view version_text);

} // namespace app_context::package_information
