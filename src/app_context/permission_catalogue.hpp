#pragma once

// Every permission that the application's permission declarations can name: for the framework core's
// nine modules (under "core:<module>", gathered by "core") and for the plugins deep-link, dialog,
// global-shortcut, notification, opener and updater. Which commands each permission allows or denies,
// its scope values, and each manifest's default set. The command permission table is what the
// application's grants expand to against this catalogue.
//
// Threading: built once on the start-up thread; read only afterwards.
// Errors: none; every text is a fixed copy.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace app_context::permission_catalogue
{

using ScopeItem = nlohmann::json;

struct PermissionGroup
{
    std::string identifier;
    std::string description;
    // A member without a colon names a permission of the same manifest; one with a colon is qualified.
    std::vector<std::string> members;
};

struct PermissionDefinition
{
    std::string identifier; // "allow-…" or "deny-…"
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<ScopeItem>> allowed_scope;
    std::optional<std::vector<ScopeItem>> denied_scope;
    std::optional<std::vector<std::string>> platforms;
    std::uint64_t version = 0;
};

struct PermissionManifest
{
    std::optional<PermissionGroup> default_set;
    std::map<std::string, PermissionDefinition> permissions; // key == identifier, byte order
    std::map<std::string, PermissionGroup> named_sets;
    std::optional<nlohmann::json> scope_schema;
};

// Manifest key ("core", "core:window", "dialog", …) -> manifest, byte order.
using PermissionCatalogue = std::map<std::string, PermissionManifest>;

// The framework's command that reports its own version (the third member of "core:app"'s default set).
inline constexpr std::string_view FrameworkVersionCommand = "toolkit_version";

[[nodiscard]] PermissionCatalogue build_permission_catalogue();

// "plugin:<plugin>|<command>", where the plugin of "core:<module>" is the module's name.
[[nodiscard]] std::string command_key(std::string_view manifest_key, std::string_view command);

// What a qualified name ("core:window:default", "opener:allow-default-urls") grants.
struct Expansion
{
    std::vector<std::string> allowed_keys; // command keys, in member order, without repeats
    std::vector<std::string> denied_keys;
    std::vector<ScopeItem> allowed_scope;
    std::vector<ScopeItem> denied_scope;
};

// Errors: a name that is not in the catalogue.
[[nodiscard]] Result<Expansion> expand(PermissionCatalogue const& catalogue, std::string_view qualified);

} // namespace app_context::permission_catalogue
