#pragma once

// The generated application context: the one record the platform layer builds the application from
// (configuration with the main window, embedded front end, window icon, package information, initial
// permission state). Every value is fixed at build time; nothing is read from disk, the environment or
// the network.
//
// Threading: build_on_startup_thread() is called once, by the application's run function, before any
// window exists. It runs the construction on a new thread with an 8 MiB stack named "movuna-context",
// blocks until that thread has ended, and returns the finished record; the two threads share nothing
// else and take no lock. build_application_context() is the thread's body; it touches no shared state,
// so tests may call it from any thread. The finished record is never changed afterwards.
//
// Errors: a built-in text that does not parse (the version or the development URL) is a defect of the
// build. build_application_context() returns it as an Error and releases everything built so far;
// build_on_startup_thread() then writes one line to stderr saying the generated context failed during
// its creation and ends the process with status 101. If the thread cannot be created it writes
// "unable to create thread with 8MiB stack: <system error>" and ends the process with status 1. Running
// out of memory aborts.
//
// Members: the record owns everything except what lives in the executable's data (icon pixels, the
// package texts, the rows of the asset table). No member refers to another member.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app_context/asset_provider.hpp"
#include "app_context/asset_table.hpp"
#include "app_context/build_constants.hpp"
#include "app_context/configuration.hpp"
#include "app_context/package_information.hpp"
#include "app_context/permission_state.hpp"
#include "app_context/window_icon.hpp"
#include "base/result.hpp"

namespace app_context::application_context
{

using ApplicationConfiguration = configuration::ApplicationConfiguration;
using AssetProvider = asset_provider::AssetProvider;
using RgbaImage = window_icon::RgbaImage;
using PackageInformation = package_information::PackageInformation;
using PermissionState = permission_state::PermissionState;

// How pages reach the back end: always directly, with no isolating intermediate page.
enum class IpcPattern : std::uint8_t
{
    Direct,
};

struct ApplicationContext
{
    ApplicationConfiguration configuration;
    // One heap block holding a copy of the table descriptor; the rows stay in the executable.
    std::unique_ptr<AssetProvider> asset_provider;
    std::optional<RgbaImage> window_icon;
    std::optional<std::vector<std::uint8_t>> application_icon;
    // Absent: the application shell makes its tray at run time and uses the window icon.
    std::optional<RgbaImage> tray_image;
    PackageInformation package_information;
    IpcPattern ipc_pattern = IpcPattern::Direct;
    PermissionState permission_state;
    std::optional<std::span<std::string_view const>> plugin_global_scripts;
};

// The texts the construction parses. The defaults are the build's own; tests pass defective ones.
struct BuiltInTexts
{
    std::string_view version = build_constants::VersionText;
    std::string_view development_url = build_constants::DevelopmentUrlText;
};

// Builds the record in this order: configuration, asset provider, window icon, package information,
// permission state; then assembles it.
[[nodiscard]] Result<ApplicationContext> build_application_context(asset_table::FrontEndAssetTable table,
                                                                   BuiltInTexts const& texts = {});

inline constexpr std::size_t StartupStackBytes = 8U * 1024U * 1024U;
inline constexpr std::string_view StartupThreadName = "movuna-context";
inline constexpr int ContextFailureExitStatus = 101;

struct StartupOptions
{
    BuiltInTexts texts;
    // Tests set an impossible size to see thread creation fail.
    std::size_t stack_bytes = StartupStackBytes;
};

// Runs build_application_context() on the start-up thread and returns the finished record, or ends the
// process as described above; it never returns a partial record.
[[nodiscard]] ApplicationContext build_on_startup_thread(asset_table::FrontEndAssetTable table,
                                                         StartupOptions const& options = {});

} // namespace app_context::application_context
