#include "app_context/permission_catalogue.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace app_context::permission_catalogue
{
namespace
{

using Names = std::span<std::string_view const>;

constexpr std::array<std::string_view, 15> AppCommands{"app_hide",
                                                       "app_show",
                                                       "bundle_type",
                                                       "default_window_icon",
                                                       "fetch_data_store_identifiers",
                                                       "identifier",
                                                       "name",
                                                       "register_listener",
                                                       "remove_data_store",
                                                       "remove_listener",
                                                       "set_app_theme",
                                                       "set_dock_visibility",
                                                       "supports_multiple_windows",
                                                       FrameworkVersionCommand,
                                                       "version"};
constexpr std::array<std::string_view, 8> AppDefault{"allow-version",
                                                     "allow-name",
                                                     "allow-toolkit-version",
                                                     "allow-identifier",
                                                     "allow-bundle-type",
                                                     "allow-register-listener",
                                                     "allow-remove-listener",
                                                     "allow-supports-multiple-windows"};

constexpr std::array<std::string_view, 4> EventCommands{"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 4> EventDefault{
    "allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

constexpr std::array<std::string_view, 5> ImageCommands{"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<std::string_view, 5> ImageDefault{
    "allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"};

constexpr std::array<std::string_view, 22> MenuCommands{"append",
                                                        "create_default",
                                                        "get",
                                                        "insert",
                                                        "is_checked",
                                                        "is_enabled",
                                                        "items",
                                                        "new",
                                                        "popup",
                                                        "prepend",
                                                        "remove",
                                                        "remove_at",
                                                        "set_accelerator",
                                                        "set_as_app_menu",
                                                        "set_as_help_menu_for_nsapp",
                                                        "set_as_window_menu",
                                                        "set_as_windows_menu_for_nsapp",
                                                        "set_checked",
                                                        "set_enabled",
                                                        "set_icon",
                                                        "set_text",
                                                        "text"};
constexpr std::array<std::string_view, 22> MenuDefault{"allow-new",
                                                       "allow-append",
                                                       "allow-prepend",
                                                       "allow-insert",
                                                       "allow-remove",
                                                       "allow-remove-at",
                                                       "allow-items",
                                                       "allow-get",
                                                       "allow-popup",
                                                       "allow-create-default",
                                                       "allow-set-as-app-menu",
                                                       "allow-set-as-window-menu",
                                                       "allow-text",
                                                       "allow-set-text",
                                                       "allow-is-enabled",
                                                       "allow-set-enabled",
                                                       "allow-set-accelerator",
                                                       "allow-set-as-windows-menu-for-nsapp",
                                                       "allow-set-as-help-menu-for-nsapp",
                                                       "allow-is-checked",
                                                       "allow-set-checked",
                                                       "allow-set-icon"};

constexpr std::array<std::string_view, 8> PathCommands{
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 8> PathDefault{"allow-resolve-directory",
                                                      "allow-resolve",
                                                      "allow-normalize",
                                                      "allow-join",
                                                      "allow-dirname",
                                                      "allow-extname",
                                                      "allow-basename",
                                                      "allow-is-absolute"};

constexpr std::array<std::string_view, 1> ResourcesCommands{"close"};
constexpr std::array<std::string_view, 1> ResourcesDefault{"allow-close"};

constexpr std::array<std::string_view, 12> TrayCommands{"get_by_id",
                                                        "new",
                                                        "remove_by_id",
                                                        "set_icon",
                                                        "set_icon_as_template",
                                                        "set_icon_with_as_template",
                                                        "set_menu",
                                                        "set_show_menu_on_left_click",
                                                        "set_temp_dir_path",
                                                        "set_title",
                                                        "set_tooltip",
                                                        "set_visible"};
constexpr std::array<std::string_view, 12> TrayDefault{"allow-new",
                                                       "allow-get-by-id",
                                                       "allow-remove-by-id",
                                                       "allow-set-icon",
                                                       "allow-set-menu",
                                                       "allow-set-tooltip",
                                                       "allow-set-title",
                                                       "allow-set-visible",
                                                       "allow-set-temp-dir-path",
                                                       "allow-set-icon-as-template",
                                                       "allow-set-icon-with-as-template",
                                                       "allow-set-show-menu-on-left-click"};

constexpr std::array<std::string_view, 18> WebviewCommands{"clear_all_browsing_data",
                                                           "create_webview",
                                                           "create_webview_window",
                                                           "get_all_webviews",
                                                           "internal_toggle_devtools",
                                                           "print",
                                                           "reparent",
                                                           "set_webview_auto_resize",
                                                           "set_webview_background_color",
                                                           "set_webview_focus",
                                                           "set_webview_position",
                                                           "set_webview_size",
                                                           "set_webview_zoom",
                                                           "webview_close",
                                                           "webview_hide",
                                                           "webview_position",
                                                           "webview_show",
                                                           "webview_size"};
constexpr std::array<std::string_view, 4> WebviewDefault{"allow-get-all-webviews",
                                                         "allow-webview-position",
                                                         "allow-webview-size",
                                                         "allow-internal-toggle-devtools"};

constexpr std::array<std::string_view, 78> WindowCommands{"activity_name",
                                                          "available_monitors",
                                                          "center",
                                                          "close",
                                                          "create",
                                                          "current_monitor",
                                                          "cursor_position",
                                                          "destroy",
                                                          "get_all_windows",
                                                          "hide",
                                                          "inner_position",
                                                          "inner_size",
                                                          "internal_toggle_maximize",
                                                          "is_always_on_top",
                                                          "is_closable",
                                                          "is_decorated",
                                                          "is_enabled",
                                                          "is_focused",
                                                          "is_fullscreen",
                                                          "is_maximizable",
                                                          "is_maximized",
                                                          "is_minimizable",
                                                          "is_minimized",
                                                          "is_resizable",
                                                          "is_visible",
                                                          "maximize",
                                                          "minimize",
                                                          "monitor_from_point",
                                                          "outer_position",
                                                          "outer_size",
                                                          "primary_monitor",
                                                          "request_user_attention",
                                                          "scale_factor",
                                                          "scene_identifier",
                                                          "set_always_on_bottom",
                                                          "set_always_on_top",
                                                          "set_background_color",
                                                          "set_badge_count",
                                                          "set_badge_label",
                                                          "set_closable",
                                                          "set_content_protected",
                                                          "set_cursor_grab",
                                                          "set_cursor_icon",
                                                          "set_cursor_position",
                                                          "set_cursor_visible",
                                                          "set_decorations",
                                                          "set_effects",
                                                          "set_enabled",
                                                          "set_focus",
                                                          "set_focusable",
                                                          "set_fullscreen",
                                                          "set_icon",
                                                          "set_ignore_cursor_events",
                                                          "set_max_size",
                                                          "set_maximizable",
                                                          "set_min_size",
                                                          "set_minimizable",
                                                          "set_overlay_icon",
                                                          "set_position",
                                                          "set_progress_bar",
                                                          "set_resizable",
                                                          "set_shadow",
                                                          "set_simple_fullscreen",
                                                          "set_size",
                                                          "set_size_constraints",
                                                          "set_skip_taskbar",
                                                          "set_theme",
                                                          "set_title",
                                                          "set_title_bar_style",
                                                          "set_visible_on_all_workspaces",
                                                          "show",
                                                          "start_dragging",
                                                          "start_resize_dragging",
                                                          "theme",
                                                          "title",
                                                          "toggle_maximize",
                                                          "unmaximize",
                                                          "unminimize"};
constexpr std::array<std::string_view, 28> WindowDefault{
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize"};

constexpr std::array<std::string_view, 4> DeepLinkCommands{
    "get_current", "is_registered", "register", "unregister"};
constexpr std::array<std::string_view, 1> DeepLinkDefault{"allow-get-current"};

constexpr std::array<std::string_view, 3> DialogCommands{"message", "open", "save"};
constexpr std::array<std::string_view, 3> DialogDefault{"allow-message", "allow-save", "allow-open"};

constexpr std::array<std::string_view, 5> ShortcutCommands{
    "is_registered", "register", "register_all", "unregister", "unregister_all"};

constexpr std::array<std::string_view, 16> NotificationCommands{"batch",
                                                                "cancel",
                                                                "check_permissions",
                                                                "create_channel",
                                                                "delete_channel",
                                                                "get_active",
                                                                "get_pending",
                                                                "is_permission_granted",
                                                                "list_channels",
                                                                "notify",
                                                                "permission_state",
                                                                "register_action_types",
                                                                "register_listener",
                                                                "remove_active",
                                                                "request_permission",
                                                                "show"};
constexpr std::array<std::string_view, 16> NotificationDefault{"allow-is-permission-granted",
                                                               "allow-request-permission",
                                                               "allow-notify",
                                                               "allow-register-action-types",
                                                               "allow-register-listener",
                                                               "allow-cancel",
                                                               "allow-get-pending",
                                                               "allow-remove-active",
                                                               "allow-get-active",
                                                               "allow-check-permissions",
                                                               "allow-show",
                                                               "allow-batch",
                                                               "allow-list-channels",
                                                               "allow-delete-channel",
                                                               "allow-create-channel",
                                                               "allow-permission-state"};

constexpr std::array<std::string_view, 3> OpenerCommands{"open_path", "open_url", "reveal_item_in_dir"};
constexpr std::array<std::string_view, 3> OpenerDefault{
    "allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};

constexpr std::array<std::string_view, 4> UpdaterCommands{
    "check", "download", "download_and_install", "install"};
constexpr std::array<std::string_view, 4> UpdaterDefault{
    "allow-check", "allow-download", "allow-install", "allow-download-and-install"};

constexpr std::array<std::string_view, 9> CoreDefault{"core:path:default",
                                                      "core:event:default",
                                                      "core:window:default",
                                                      "core:webview:default",
                                                      "core:app:default",
                                                      "core:image:default",
                                                      "core:resources:default",
                                                      "core:menu:default",
                                                      "core:tray:default"};

struct ManifestData
{
    std::string_view key;
    Names commands;
    Names default_members;
};

constexpr std::array<ManifestData, 16> Manifests{{
    {"core", {}, CoreDefault},
    {"core:app", AppCommands, AppDefault},
    {"core:event", EventCommands, EventDefault},
    {"core:image", ImageCommands, ImageDefault},
    {"core:menu", MenuCommands, MenuDefault},
    {"core:path", PathCommands, PathDefault},
    {"core:resources", ResourcesCommands, ResourcesDefault},
    {"core:tray", TrayCommands, TrayDefault},
    {"core:webview", WebviewCommands, WebviewDefault},
    {"core:window", WindowCommands, WindowDefault},
    {"deep-link", DeepLinkCommands, DeepLinkDefault},
    {"dialog", DialogCommands, DialogDefault},
    {"global-shortcut", ShortcutCommands, {}},
    {"notification", NotificationCommands, NotificationDefault},
    {"opener", OpenerCommands, OpenerDefault},
    {"updater", UpdaterCommands, UpdaterDefault},
}};

std::string hyphenated(std::string_view command)
{
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

PermissionDefinition
definition(std::string identifier, std::vector<std::string> allowed, std::vector<std::string> denied)
{
    PermissionDefinition def;
    def.identifier = std::move(identifier);
    def.allowed_commands = std::move(allowed);
    def.denied_commands = std::move(denied);
    return def;
}

void add_unique(std::vector<std::string>& list, std::string value)
{
    if (std::find(list.begin(), list.end(), value) == list.end())
    {
        list.push_back(std::move(value));
    }
}

Result<void>
expand_into(PermissionCatalogue const& catalogue, std::string_view qualified, Expansion& out, int depth)
{
    auto const colon = qualified.rfind(':');
    if (colon == std::string_view::npos || depth > 4)
    {
        return make_error(ErrorKind::NotFound, "未知权限：" + std::string(qualified));
    }
    std::string_view const manifest_key = qualified.substr(0, colon);
    std::string_view const identifier = qualified.substr(colon + 1);
    auto const manifest = catalogue.find(std::string(manifest_key));
    if (manifest == catalogue.end())
    {
        return make_error(ErrorKind::NotFound, "未知权限：" + std::string(qualified));
    }
    auto expand_group = [&](PermissionGroup const& group) -> Result<void>
    {
        for (auto const& member : group.members)
        {
            std::string const name =
                member.find(':') != std::string::npos ? member : std::string(manifest_key) + ":" + member;
            if (auto done = expand_into(catalogue, name, out, depth + 1); !done)
            {
                return done;
            }
        }
        return {};
    };
    if (manifest->second.default_set && manifest->second.default_set->identifier == identifier)
    {
        return expand_group(*manifest->second.default_set);
    }
    if (auto set = manifest->second.named_sets.find(std::string(identifier));
        set != manifest->second.named_sets.end())
    {
        return expand_group(set->second);
    }
    auto const permission = manifest->second.permissions.find(std::string(identifier));
    if (permission == manifest->second.permissions.end())
    {
        return make_error(ErrorKind::NotFound, "未知权限：" + std::string(qualified));
    }
    for (auto const& command : permission->second.allowed_commands)
    {
        add_unique(out.allowed_keys, command_key(manifest_key, command));
    }
    for (auto const& command : permission->second.denied_commands)
    {
        add_unique(out.denied_keys, command_key(manifest_key, command));
    }
    if (permission->second.allowed_scope)
    {
        out.allowed_scope.insert(out.allowed_scope.end(),
                                 permission->second.allowed_scope->begin(),
                                 permission->second.allowed_scope->end());
    }
    if (permission->second.denied_scope)
    {
        out.denied_scope.insert(out.denied_scope.end(),
                                permission->second.denied_scope->begin(),
                                permission->second.denied_scope->end());
    }
    return {};
}

} // namespace

PermissionCatalogue build_permission_catalogue()
{
    PermissionCatalogue catalogue;
    for (auto const& data : Manifests)
    {
        PermissionManifest manifest;
        PermissionGroup group;
        group.identifier = "default";
        for (auto member : data.default_members)
        {
            group.members.emplace_back(member);
        }
        manifest.default_set = std::move(group);
        for (auto command : data.commands)
        {
            std::string const name = hyphenated(command);
            manifest.permissions.emplace("allow-" + name,
                                         definition("allow-" + name, {std::string(command)}, {}));
            manifest.permissions.emplace("deny-" + name,
                                         definition("deny-" + name, {}, {std::string(command)}));
        }
        if (data.key == "dialog")
        {
            // Asking and confirming are both the message dialog.
            for (std::string_view alias : {"ask", "confirm"})
            {
                manifest.permissions.emplace("allow-" + std::string(alias),
                                             definition("allow-" + std::string(alias), {"message"}, {}));
                manifest.permissions.emplace("deny-" + std::string(alias),
                                             definition("deny-" + std::string(alias), {}, {"message"}));
            }
        }
        if (data.key == "opener")
        {
            PermissionDefinition urls = definition("allow-default-urls", {}, {});
            urls.allowed_scope = std::vector<ScopeItem>{
                {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
            manifest.permissions.emplace("allow-default-urls", std::move(urls));
        }
        catalogue.emplace(std::string(data.key), std::move(manifest));
    }
    return catalogue;
}

std::string command_key(std::string_view manifest_key, std::string_view command)
{
    std::string_view plugin = manifest_key;
    if (plugin.starts_with("core:"))
    {
        plugin.remove_prefix(5);
    }
    return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

Result<Expansion> expand(PermissionCatalogue const& catalogue, std::string_view qualified)
{
    Expansion out;
    if (auto done = expand_into(catalogue, qualified, out, 0); !done)
    {
        return done.error();
    }
    return out;
}

} // namespace app_context::permission_catalogue
