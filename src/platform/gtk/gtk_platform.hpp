#pragma once

// The desktop layer on Linux: GTK 3 windows, each holding one WebKitGTK 4.1 web view that shows the
// application's pages from the "movuna-app" scheme, a script message handler with reply for the page
// bridge, and events delivered by running a small script in each application page.
//
// Threading contract: as platform::Platform. All GTK and WebKit calls happen on the main thread;
// `post`, `emit` and replies from other threads go through g_idle_add and never wait.
//
// Safety: an application window only ever shows application pages. Navigation anywhere else is
// refused, so a remote page can never post to the command bridge; the shell checks the sender's
// address again on every message. Browser windows (the in-app browser) show outside pages under the
// navigation check the application gives; the application scheme answers application windows only.
//
// Browser-window calls from a thread other than the main thread wait for the main thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace platform::gtk
{

struct GtkOptions
{
    // Let WebKitWebDriver drive the main window's web view; only the end-to-end tests set this.
    bool allow_automation = false;
    std::string application_name = "Movuna";
    std::string application_version;
    // Where every web view keeps its website data (cookies, storage, cache): one context for all
    // windows, so the in-app browser's logins persist. Empty: WebKit's default folders.
    std::filesystem::path website_data_folder;
    // Test launcher only: the in-app browser's requests go through this http proxy ("host:port"), and
    // the certificate in this PEM file is accepted for the listed hosts.
    std::string browser_proxy;
    std::filesystem::path browser_certificate_file;
    std::vector<std::string> browser_certificate_hosts;
    // Test launcher only: each SIGUSR2 activates the tray menu entry with this id (empty: the signal
    // keeps its default meaning). Not SIGUSR1: JavaScriptCore suspends threads with it for its
    // collector, and a handler of ours in its place leaves the collector waiting for ever.
    std::string tray_item_on_signal;
    // Test launcher only: runs at document start in the application's own pages, before their scripts.
    std::string application_page_script;
};

// Initialises GTK; returns nullptr (after printing the reason) when there is no display.
[[nodiscard]] std::unique_ptr<Platform> create_gtk_platform(int* argc, char*** argv, GtkOptions options);

} // namespace platform::gtk
