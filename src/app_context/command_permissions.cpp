#include "app_context/command_permissions.hpp"

#include <set>

#include "base/url.hpp"

namespace app_context::command_permissions
{
namespace
{

using permission_state::CommandGrant;
using permission_state::GlobPattern;
using permission_state::PageOrigin;
using permission_state::PermissionState;
using permission_state::ScopeEntry;

// What the local windows are granted, as qualified names of the catalogue.
constexpr std::array<std::string_view, 18> LocalGrants{
    "core:default",
    "core:window:allow-close",
    "core:window:allow-set-always-on-top",
    "core:window:allow-set-decorations",
    "core:window:allow-set-focus",
    "core:window:allow-set-size",
    "core:window:allow-set-title",
    "core:window:allow-start-dragging",
    "core:webview:allow-create-webview-window",
    "core:webview:allow-set-webview-zoom",
    "dialog:default",
    "global-shortcut:allow-is-registered",
    "notification:allow-is-permission-granted",
    "notification:allow-notify",
    "notification:allow-request-permission",
    "opener:allow-open-url",
    // "core:default" names the webview's default set, which holds get_all_webviews, once more through
    // its own grant list; the duplicate grant changes no outcome.
    "core:webview:allow-get-all-webviews",
    // Link opening needs a URL scope to open anything at all.
    "opener:allow-default-urls",
};

CommandGrant local_grant()
{
    CommandGrant grant;
    grant.page_origin = PageOrigin::Local;
    for (auto pattern : LocalWindowPatterns)
    {
        grant.window_patterns.push_back(GlobPattern{std::string(pattern)});
    }
    return grant;
}

std::vector<std::string> remote_patterns()
{
    std::vector<std::string> out;
    for (auto domain : BridgeDomains)
    {
        out.push_back("https://" + std::string(domain) + "/*");
        out.push_back("https://*." + std::string(domain) + "/*");
    }
    return out;
}

bool any_matches(std::vector<GlobPattern> const& patterns, std::string_view label)
{
    for (auto const& pattern : patterns)
    {
        if (glob_matches(pattern.text, label))
        {
            return true;
        }
    }
    return false;
}

Error not_allowed(std::string_view command)
{
    return make_error(ErrorKind::Invalid, std::string(command) + " not allowed");
}

} // namespace

Result<permission_state::UrlPattern> compile_url_pattern(std::string_view text)
{
    permission_state::UrlPattern pattern;
    pattern.text = std::string(text);
    auto const scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || !text.ends_with("/*"))
    {
        return make_error(ErrorKind::Internal, "无法解析权限地址模式：" + std::string(text));
    }
    pattern.scheme = std::string(text.substr(0, scheme_end));
    std::string_view host = text.substr(scheme_end + 3, text.size() - scheme_end - 3 - 2);
    if (host.starts_with("*."))
    {
        pattern.subdomains = true;
        host.remove_prefix(2);
    }
    if (host.empty() || host.find_first_of("*/?#") != std::string_view::npos)
    {
        return make_error(ErrorKind::Internal, "无法解析权限地址模式：" + std::string(text));
    }
    pattern.domain = std::string(host);
    return pattern;
}

bool glob_matches(std::string_view pattern, std::string_view label)
{
    // Iterative matcher with one backtrack point: "*" matches any run, including none.
    std::size_t p = 0;
    std::size_t l = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (l < label.size())
    {
        if (p < pattern.size() && pattern[p] == '*')
        {
            star = p++;
            resume = l;
        }
        else if (p < pattern.size() && pattern[p] == label[l])
        {
            ++p;
            ++l;
        }
        else if (star != std::string_view::npos)
        {
            p = star + 1;
            l = ++resume;
        }
        else
        {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
    {
        ++p;
    }
    return p == pattern.size();
}

bool url_matches(permission_state::UrlPattern const& pattern, std::string_view page_url)
{
    auto const parsed = url::parse(page_url);
    if (!parsed || parsed->scheme != pattern.scheme || !parsed->host || parsed->port)
    {
        return false;
    }
    std::string_view const host = *parsed->host;
    if (!pattern.subdomains)
    {
        return host == pattern.domain;
    }
    return host.size() > pattern.domain.size() + 1 && host.ends_with(pattern.domain) &&
           host[host.size() - pattern.domain.size() - 1] == '.';
}

PermissionState build_permission_state(permission_catalogue::PermissionCatalogue const& catalogue)
{
    PermissionState state;
    state.app_commands_checked = false;
    std::map<std::string, std::vector<CommandGrant>> allowed;
    // Remote grants come first under their key, then the local one.
    CommandGrant remote_template;
    remote_template.page_origin = PageOrigin::Remote;
    remote_template.window_patterns.push_back(GlobPattern{std::string(BrowserWindowLabel)});
    auto emit = permission_catalogue::expand(catalogue, "core:event:allow-emit");
    for (auto const& key : emit ? emit.value().allowed_keys : std::vector<std::string>{})
    {
        for (auto const& text : remote_patterns())
        {
            CommandGrant grant = remote_template;
            auto compiled = compile_url_pattern(text);
            if (compiled)
            {
                grant.remote_url = std::move(compiled).value();
                allowed[key].push_back(std::move(grant));
            }
        }
    }
    std::set<std::string> granted_once;
    for (auto name : LocalGrants)
    {
        auto expansion = permission_catalogue::expand(catalogue, name);
        if (!expansion)
        {
            continue;
        }
        bool const duplicate = name == "core:webview:allow-get-all-webviews";
        for (auto const& key : expansion.value().allowed_keys)
        {
            if (!duplicate && !granted_once.insert(key).second)
            {
                continue;
            }
            CommandGrant grant = local_grant();
            if (key == "plugin:opener|open_url")
            {
                grant.scope_key = OpenUrlScopeKey;
            }
            allowed[key].push_back(std::move(grant));
        }
        if (!expansion.value().allowed_scope.empty())
        {
            auto& entry = state.scopes_by_key[OpenUrlScopeKey];
            entry.allowed.insert(entry.allowed.end(),
                                 expansion.value().allowed_scope.begin(),
                                 expansion.value().allowed_scope.end());
        }
    }
    state.allowed = std::move(allowed);
    return state;
}

Result<Allowed> check_command(PermissionState const& state, std::string_view command, Caller const& caller)
{
    bool const plugin = command.starts_with("plugin:");
    if (!plugin && caller.origin == PageOrigin::Local && !state.app_commands_checked)
    {
        return Allowed{};
    }
    if (auto denied = state.denied.find(std::string(command)); denied != state.denied.end())
    {
        return not_allowed(command);
    }
    auto const found = state.allowed.find(std::string(command));
    if (found == state.allowed.end())
    {
        return not_allowed(command);
    }
    Allowed result;
    for (auto const& grant : found->second)
    {
        if (grant.page_origin != caller.origin)
        {
            continue;
        }
        if (grant.page_origin == PageOrigin::Remote &&
            (!grant.remote_url || !url_matches(*grant.remote_url, caller.page_url)))
        {
            continue;
        }
        if (!any_matches(grant.webview_patterns, caller.webview_label) &&
            !any_matches(grant.window_patterns, caller.window_label))
        {
            continue;
        }
        ++result.grants;
        if (grant.scope_key)
        {
            if (auto scope = state.scopes_by_key.find(*grant.scope_key); scope != state.scopes_by_key.end())
            {
                result.scope.allowed.insert(
                    result.scope.allowed.end(), scope->second.allowed.begin(), scope->second.allowed.end());
                result.scope.denied.insert(
                    result.scope.denied.end(), scope->second.denied.begin(), scope->second.denied.end());
            }
        }
    }
    if (result.grants == 0)
    {
        return not_allowed(command);
    }
    return result;
}

} // namespace app_context::command_permissions
