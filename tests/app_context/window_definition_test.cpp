#include "app_context/window_definition.hpp"

#include <ostream>

#include <gtest/gtest.h>

namespace app_context::window_definition
{

// The fields that differ from the defaults; a mismatch elsewhere shows in the field-wise test below.
void PrintTo(WindowDefinition const& w, std::ostream* os)
{
    *os << "{label \"" << w.label << "\", url \"" << w.url << "\", title \"" << w.title << "\", " << w.width
        << "x" << w.height << ", min " << w.min_width.value_or(-1) << "x" << w.min_height.value_or(-1)
        << ", center " << w.center << ", maximized " << w.maximized << ", dragDrop " << w.drag_drop_enabled
        << ", throttling " << (w.background_throttling ? static_cast<int>(*w.background_throttling) : -1)
        << "}";
}

} // namespace app_context::window_definition

namespace
{

using namespace app_context::window_definition;

TEST(WindowDefinition, MainWindowDiffersFromTheDefaultsExactlyAsDesigned)
{
    // Start from an unset definition (the toolkit's defaults) and apply only the intended changes: any
    // other difference in main_window() makes the whole comparison fail.
    WindowDefinition expected;
    expected.label = "main";
    expected.url = "index.html";
    expected.title = "Movuna";
    expected.width = 1080;
    expected.height = 760;
    expected.min_width = 1080;
    expected.min_height = 760;
    expected.center = true;
    expected.maximized = true;
    expected.drag_drop_enabled = false;
    expected.background_throttling = BackgroundThrottling::Disabled;

    EXPECT_EQ(expected, main_window());
}

TEST(WindowDefinition, MainWindowIsShownAtOnceWithOrdinaryControlsAndNoUpperLimit)
{
    WindowDefinition const window = main_window();
    EXPECT_TRUE(window.create);
    EXPECT_TRUE(window.visible);
    EXPECT_TRUE(window.focus);
    EXPECT_TRUE(window.focusable);
    EXPECT_TRUE(window.resizable && window.maximizable && window.minimizable && window.closable);
    EXPECT_TRUE(window.decorations);
    EXPECT_TRUE(window.shadow);
    EXPECT_EQ(TitleBarStyle::Visible, window.title_bar_style);
    EXPECT_EQ(ScrollBarStyle::Default, window.scroll_bar_style);
    EXPECT_FALSE(window.fullscreen || window.transparent || window.always_on_top || window.always_on_bottom ||
                 window.visible_on_all_workspaces || window.skip_taskbar || window.content_protected ||
                 window.hidden_title || window.accept_first_mouse);
    EXPECT_FALSE(window.incognito || window.zoom_hotkeys_enabled || window.browser_extensions_enabled ||
                 window.use_https_scheme || window.javascript_disabled);
    EXPECT_TRUE(window.allow_link_preview && window.general_autofill_enabled);
    // No fixed position and no maximum: restore centres, enlarging is free.
    EXPECT_FALSE(window.x.has_value() || window.y.has_value());
    EXPECT_FALSE(window.max_width.has_value() || window.max_height.has_value());
    EXPECT_FALSE(window.theme.has_value());
    EXPECT_FALSE(window.devtools.has_value());
    EXPECT_FALSE(window.user_agent.has_value());
}

} // namespace
