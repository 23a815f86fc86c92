#pragma once

// The state of the permission system that checks every IPC call: which plugin commands each window
// and remote page may call, with their scope values. `command_permissions` fills it from the
// permission catalogue and checks calls against it; the application's own commands stay unchecked
// from the application's own pages (`app_commands_checked` false).
//
// Threading: plain data, built once on the start-up thread and read only afterwards.
// Errors: none.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_context::permission_state
{

enum class PageOrigin : std::uint8_t
{
    Local,
    Remote,
};

// "https://douyin.com/*" (the domain itself) or "https://*.douyin.com/*" (any subdomain), compiled.
struct UrlPattern
{
    std::string text;
    std::string scheme;
    std::string domain;
    bool subdomains = false; // true: only hosts below `domain`, never `domain` itself
};

// A glob over labels: "*" matches any run of characters; everything else matches itself.
struct GlobPattern
{
    std::string text;
};

struct CommandGrant
{
    PageOrigin page_origin = PageOrigin::Local;
    std::optional<UrlPattern> remote_url; // set exactly for a remote origin
    std::vector<GlobPattern> window_patterns;
    std::vector<GlobPattern> webview_patterns;
    std::optional<std::uint64_t> scope_key;
};

struct ScopeEntry
{
    std::vector<nlohmann::json> allowed;
    std::vector<nlohmann::json> denied;
};

struct PermissionState
{
    // Command key ("plugin:event|emit") -> the grants that allow or deny it.
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, ScopeEntry> scopes_by_key;
    std::map<std::string, ScopeEntry> scopes_by_plugin;
    bool app_commands_checked = false;
};

} // namespace app_context::permission_state
