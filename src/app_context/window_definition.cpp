#include "app_context/window_definition.hpp"

namespace app_context::window_definition
{

WindowDefinition main_window()
{
    WindowDefinition window;
    window.label = "main";
    window.url = "index.html";
    window.title = "Movuna";
    window.width = 1080;
    window.height = 760;
    // The minimum equals the initial size: the front end's layout is designed for nothing smaller.
    window.min_width = 1080;
    window.min_height = 760;
    window.center = true;
    window.maximized = true;
    // Files dropped on the window go to the page's own drop handling, not the toolkit's.
    window.drag_drop_enabled = false;
    // The page keeps its timers running while the window is hidden in the tray.
    window.background_throttling = BackgroundThrottling::Disabled;
    return window;
}

} // namespace app_context::window_definition
