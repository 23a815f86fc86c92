#pragma once

// The definition of the application's one configured window, "main": what the platform layer creates
// before the event loop starts and loads the single-page front end into. Every other window is made at
// run time by the code that owns it.
//
// Threading: plain data; building it touches no shared state, so any thread may call main_window().
// Errors: none; the definition is made of constants.
//
// Members: widths and heights are logical (scale-independent) pixels. `width`/`height` are the initial
// inner size; `min_width`/`min_height` the smallest inner size the user can give the window. An absent
// optional means "not set": the toolkit's own behaviour applies (no fixed position, no maximum size,
// theme follows the system, ...).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace app_context::window_definition
{

enum class BackgroundThrottling : std::uint8_t
{
    Disabled,
    Suspend,
    Throttle,
};

enum class TitleBarStyle : std::uint8_t
{
    Visible,
    Transparent,
    Overlay,
};

enum class ScrollBarStyle : std::uint8_t
{
    Default,
    FluentOverlay,
};

enum class Theme : std::uint8_t
{
    Light,
    Dark,
};

struct LogicalPosition
{
    double x = 0;
    double y = 0;

    friend bool operator==(LogicalPosition const&, LogicalPosition const&) = default;
};

struct WindowDefinition
{
    std::string label;
    std::string url;
    bool create = true;
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool fullscreen = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool general_autofill_enabled = true;
    // The toolkit's own handling of files dropped onto the window.
    bool drag_drop_enabled = true;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
    std::optional<BackgroundThrottling> background_throttling;
    std::optional<Theme> theme;
    std::optional<std::string> user_agent;
    std::optional<std::string> proxy_url;
    std::optional<std::string> parent;
    std::optional<std::string> window_classname;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> background_color;
    std::optional<LogicalPosition> traffic_light_position;
    std::optional<bool> prevent_overflow;
    std::optional<bool> devtools;
    std::optional<std::string> data_directory;
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;

    friend bool operator==(WindowDefinition const&, WindowDefinition const&) = default;
};

// The window "main": maximized, centred when restored, never smaller than its initial 1080 x 760, not
// throttled while hidden (it usually sits hidden while the application lives in the tray).
[[nodiscard]] WindowDefinition main_window();

} // namespace app_context::window_definition
