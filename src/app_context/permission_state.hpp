#pragma once

// The initial state of the permission system that checks every IPC call: which plugin commands each
// window and remote page may call, with their scope values. The permission catalogue and the command
// table that fill it are not built yet, so the state is empty for now; the application's own commands
// stay unchecked (`app_commands_checked` false).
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

struct CommandGrant
{
    PageOrigin page_origin = PageOrigin::Local;
    // The URL pattern of a remote origin; empty for a local one.
    std::string remote_url_pattern;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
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
