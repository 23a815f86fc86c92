// Process entry: settle the launch context, hand the launch to a running Movuna when there is one,
// otherwise build the desktop layer and the shell and hand the main thread to the event loop.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/heap_release.hpp"
#include "movuna_app_assets.hpp"
#include "platform/gtk/gtk_platform.hpp"
#include "platform/linux/instance_socket.hpp"
#include "repository/paths.hpp"
#include "shell/lib.hpp"

namespace
{

std::optional<std::string> environment(char const* name)
{
    char const* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    heap_release::limit_heap_arenas();
    lib::LaunchContext launch = lib::capture_launch_context(argc, argv);
    // Only the process entry reads the environment; everything below takes what it found.
    repository::paths::Environment const env = repository::paths::environment_from_process();
    repository::paths::configure_process_user_data_root(env);
    auto resolved = repository::paths::resolve_user_data_root(env);
    std::filesystem::path const root =
        resolved ? std::move(resolved).value() : repository::paths::bootstrap_default_user_data_root(env);

    // Single instance: a running Movuna takes this launch's links, library files and deep links.
    std::filesystem::path const socket = platform::instance_socket::socket_path(
        environment("XDG_RUNTIME_DIR"), root, repository::paths::user_data_root_from_env(env).has_value());
    platform::instance_socket::LaunchMessage const message{launch.arguments, launch.working_directory};
    if (platform::instance_socket::forward_to_running_instance(socket, message))
    {
        return 0;
    }

    platform::gtk::GtkOptions options;
    options.application_version = MOVUNA_VERSION;
    options.website_data_folder = root / "WebView";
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
    // Without a socket (path too long, folder not writable) the application runs on its own.
    auto instance = platform::instance_socket::InstanceServer::listen(
        socket, [desktop = platform.get()](platform::instance_socket::LaunchMessage second) {
            desktop->deliver_second_instance(std::move(second.arguments), std::move(second.working_directory));
        });
    int const status = lib::run(*platform, std::move(launch), movuna_assets::front_end_asset_table(), env);
    instance.reset();
    return status;
}
