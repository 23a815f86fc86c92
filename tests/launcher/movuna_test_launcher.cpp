// Starts the real application for the end-to-end tests, with test-only wiring taken from arguments:
//   --speech-model-origin=URL       the release server of the speech model (a loopback server)
//   --speech-model-manifest=FILE    JSON with the archive and member rows of the model that server has
//   --allow-webdriver-automation    as the application takes it
//   --browser-proxy=HOST:PORT       the in-app browser's requests and size probes go through this proxy
//   --browser-ca-file=FILE          the CA the size probes and the tool installers trust
//   --ytdlp-address=URL             where the tool installer downloads yt-dlp (its checksum list beside it)
//   --ffmpeg-manifest=FILE          the FFmpeg manifest (JSON) the tool installer trusts
//   --browser-certificate=FILE      the server certificate the in-app browser accepts ...
//   --browser-certificate-host=HOST ... for this host (repeatable)
//   --updater-public-key=FILE       the minisign public key file update packages must be signed with
//   --updater-ca-file=FILE          the CA the update server's certificate must chain to
//   --hold-worker                   a tracked thread busy for ever that never looks at the exit flag
//   --hidden-browser-time-limit=S   seconds the hidden Douyin browser waits for its page to play a video
//   --tray-item-on-sigusr2=ID       each SIGUSR2 activates this tray menu entry, as a click on it would
//   --background-update-check-delay-ms=MS  how long after start the page's own update check waits
// Everything else is the application's own start; no second-instance hand-off (each test runs one).

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/heap_release.hpp"
#include "movuna_app_assets.hpp"
#include "platform/gtk/gtk_platform.hpp"
#include "repository/paths.hpp"
#include "shell/lib.hpp"

namespace
{

// The manifest's views point into these strings, which live as long as the process.
struct ManifestText
{
    std::string archive_path, archive_sha256, archive_folder, vad_path;
    std::string names[3], digests[3];
};

service_endpoints::ModelFileRow row(nlohmann::json const& j, std::string& name, std::string& digest)
{
    name = j.at("name").get<std::string>();
    digest = j.at("sha256").get<std::string>();
    return {name, j.at("size").get<std::uint64_t>(), digest};
}

service_endpoints::SpeechModelManifest read_manifest(std::string const& file, ManifestText& text)
{
    std::ifstream in(file);
    auto const j = nlohmann::json::parse(in);
    text.archive_path = j.at("archivePath").get<std::string>();
    text.archive_sha256 = j.at("archiveSha256").get<std::string>();
    text.archive_folder = j.at("archiveFolder").get<std::string>();
    text.vad_path = j.at("vadPath").get<std::string>();
    return {text.archive_path,
            j.at("archiveSize").get<std::uint64_t>(),
            text.archive_sha256,
            text.archive_folder,
            text.vad_path,
            row(j.at("model"), text.names[0], text.digests[0]),
            row(j.at("tokens"), text.names[1], text.digests[1]),
            row(j.at("vad"), text.names[2], text.digests[2])};
}

} // namespace

int main(int argc, char** argv)
{
    heap_release::limit_heap_arenas(); // as the application starts
    lib::LaunchContext launch = lib::capture_launch_context(argc, argv);
    repository::paths::Environment const env = repository::paths::environment_from_process();
    repository::paths::configure_process_user_data_root(env);

    lib::ShellOptions options;
    options.speech_library_folder = MOVUNA_SPEECH_LIBRARY_DIR;
    static ManifestText manifest_text;
    platform::gtk::GtkOptions gtk_options;
    gtk_options.application_version = MOVUNA_VERSION;
    for (int i = 1; i < argc; ++i)
    {
        std::string_view const arg(argv[i]);
        if (arg == "--allow-webdriver-automation")
        {
            gtk_options.allow_automation = true;
        }
        else if (arg.starts_with("--browser-proxy="))
        {
            gtk_options.browser_proxy = arg.substr(arg.find('=') + 1);
            options.browser_probe_network.proxy = gtk_options.browser_proxy;
        }
        else if (arg.starts_with("--browser-ca-file="))
        {
            options.browser_probe_network.ca_file = arg.substr(arg.find('=') + 1);
            options.tool_ca_file = options.browser_probe_network.ca_file;
        }
        else if (arg.starts_with("--ytdlp-address="))
        {
            options.ytdlp_address = arg.substr(arg.find('=') + 1);
        }
        else if (arg.starts_with("--ffmpeg-manifest="))
        {
            std::ifstream in{std::string(arg.substr(arg.find('=') + 1))};
            options.ffmpeg_manifest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        else if (arg.starts_with("--browser-certificate="))
        {
            gtk_options.browser_certificate_file = std::string(arg.substr(arg.find('=') + 1));
        }
        else if (arg.starts_with("--browser-certificate-host="))
        {
            gtk_options.browser_certificate_hosts.emplace_back(arg.substr(arg.find('=') + 1));
        }
        else if (arg.starts_with("--updater-public-key="))
        {
            std::ifstream in(std::string(arg.substr(arg.find('=') + 1)));
            options.updater_public_key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        else if (arg.starts_with("--updater-ca-file="))
        {
            options.updater_ca_file = arg.substr(arg.find('=') + 1);
        }
        else if (arg == "--hold-worker")
        {
            options.held_worker = []
            {
                // CPU work that never checks a stop request, as a runaway page walk would be.
                std::atomic<std::uint64_t> spins{0};
                for (;;)
                {
                    spins.fetch_add(1, std::memory_order_relaxed);
                }
            };
        }
        else if (arg.starts_with("--hidden-browser-time-limit="))
        {
            options.hidden_browser_time_limit = std::chrono::seconds(std::stoi(std::string(arg.substr(arg.find('=') + 1))));
        }
        else if (arg.starts_with("--tray-item-on-sigusr2="))
        {
            gtk_options.tray_item_on_signal = arg.substr(arg.find('=') + 1);
        }
        else if (arg.starts_with("--background-update-check-delay-ms="))
        {
            std::string_view const text = arg.substr(arg.find('=') + 1);
            unsigned delay = 0;
            auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), delay);
            if (error != std::errc{} || end != text.data() + text.size())
            {
                std::cerr << "movuna_test_launcher: not a delay in milliseconds: " << text << '\n';
                return 2;
            }
            gtk_options.application_page_script = "window.__movunaBackgroundCheckDelayMs = " + std::to_string(delay) + ";";
        }
        else if (arg.starts_with("--speech-model-origin="))
        {
            options.speech_model_origin = arg.substr(arg.find('=') + 1);
        }
        else if (arg.starts_with("--speech-model-manifest="))
        {
            try
            {
                options.speech_model_manifest =
                    read_manifest(std::string(arg.substr(arg.find('=') + 1)), manifest_text);
            }
            catch (std::exception const& error)
            {
                std::cerr << "movuna_test_launcher: unreadable manifest: " << error.what() << '\n';
                return 2;
            }
        }
    }
    if (auto root = repository::paths::resolve_user_data_root(env))
    {
        gtk_options.website_data_folder = *root / "WebView";
    }
    auto platform = platform::gtk::create_gtk_platform(&argc, &argv, gtk_options);
    if (!platform)
    {
        return 1;
    }
    return lib::run(*platform, std::move(launch), movuna_assets::front_end_asset_table(), env, std::move(options));
}
