// Process entry: settle the launch context, build the desktop layer and the shell, hand the main
// thread to the event loop.

#include <cstring>
#include <string_view>

#include "lib.hpp"
#include "movuna_app_assets.hpp"
#include "platform/gtk/gtk_platform.hpp"

int main(int argc, char** argv)
{
    lib::LaunchContext launch = lib::capture_launch_context(argc, argv);

    platform::gtk::GtkOptions options;
    options.application_version = MOVUNA_VERSION;
    for (int i = 1; i < argc; ++i)
    {
        if (std::string_view(argv[i]) == "--allow-webdriver-automation")
        {
            options.allow_automation = true;
        }
    }
    auto platform = platform::gtk::create_gtk_platform(&argc, &argv, options);
    if (!platform)
    {
        return 1;
    }
    return lib::run(*platform, std::move(launch), movuna_assets::front_end_asset_table());
}
