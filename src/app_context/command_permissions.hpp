#pragma once

// The command permission table and its check: which pages may call which plugin commands over IPC.
//
// The local windows ("main", "runtime-floating", "runtime-monitor", "movuna-player",
// "movuna-player-*", "movuna-settings") showing the application's own pages may call 109 plugin
// commands; the in-app browser window "movuna-douyin-browser" may send, from https pages of the
// supported platform sites (browser_sites.hpp), only "plugin:event|emit", and the shell lets that
// carry only the browser bridge message. Application commands from a remote page are always refused.
//
// Link opening ("plugin:opener|open_url") carries the catalogue's default URL scope (http, https,
// mailto, tel), so that the front end can open web pages in the system browser.
//
// Threading: `build_permission_state` runs once on the start-up thread; `check_command` only reads and
// may run on any thread.
// Errors: a refused call gives "<command> not allowed" (ErrorKind::Invalid).

#include <array>
#include <string_view>

#include "app_context/permission_catalogue.hpp"
#include "app_context/permission_state.hpp"
#include "base/result.hpp"
#include "douyin_browser/browser_sites.hpp"

namespace app_context::command_permissions
{

inline constexpr std::array<std::string_view, 6> LocalWindowPatterns{
    "main", "runtime-floating", "runtime-monitor", "movuna-player", "movuna-player-*", "movuna-settings"};
inline constexpr std::string_view BrowserWindowLabel = "movuna-douyin-browser";
// The platform sites of the in-app browser, the same list its page rules use.
inline constexpr auto const& BridgeDomains = browser_sites::AllowedDomains;

// The key of the scope entry of link opening in `scopes_by_key`.
inline constexpr std::uint64_t OpenUrlScopeKey = 1;

[[nodiscard]] Result<permission_state::UrlPattern> compile_url_pattern(std::string_view text);
[[nodiscard]] bool glob_matches(std::string_view pattern, std::string_view label);
[[nodiscard]] bool url_matches(permission_state::UrlPattern const& pattern, std::string_view page_url);

// The table, expanded from the application's grants over `catalogue`.
[[nodiscard]] permission_state::PermissionState
build_permission_state(permission_catalogue::PermissionCatalogue const& catalogue);

struct Caller
{
    std::string_view window_label;
    std::string_view webview_label;
    permission_state::PageOrigin origin = permission_state::PageOrigin::Local;
    std::string_view page_url; // the page's full address (remote pages)
};

// What an allowed call takes along to its plugin.
struct Allowed
{
    std::size_t grants = 0; // how many grants applied
    permission_state::ScopeEntry scope;
};

[[nodiscard]] Result<Allowed>
check_command(permission_state::PermissionState const& state, std::string_view command, Caller const& caller);

} // namespace app_context::command_permissions
