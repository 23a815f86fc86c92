#include "app_context/application_context.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include <pthread.h>

#include "app_context/command_permissions.hpp"
#include "app_context/permission_catalogue.hpp"
#include "base/thread_name.hpp"

namespace app_context::application_context
{

namespace
{

// Everything the start-up thread receives and gives back. The caller owns it and reads it only after
// the thread has been joined, so no lock is needed.
struct StartupJob
{
    asset_table::FrontEndAssetTable table;
    BuiltInTexts texts;
    std::optional<Result<ApplicationContext>> outcome;
    std::string unexpected_failure;
};

void* run_startup_job(void* argument)
{
    auto* job = static_cast<StartupJob*>(argument);
    thread_name::set_current(StartupThreadName);
    try
    {
        job->outcome.emplace(build_application_context(job->table, job->texts));
    }
    catch (std::bad_alloc const&)
    {
        // Nothing sensible can continue without memory; releasing and reporting could fail as well.
        std::fputs(
            "movuna-context: memory allocation failed while creating the generated application context\n",
            stderr);
        std::abort();
    }
    catch (std::exception const& e)
    {
        job->unexpected_failure = e.what();
    }
    catch (...)
    {
        job->unexpected_failure = "unknown exception";
    }
    return nullptr;
}

[[noreturn]] void fail_thread_creation(int error_number)
{
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error_number));
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

[[noreturn]] void fail_construction(std::string const& detail)
{
    std::fprintf(
        stderr, "movuna: the generated application context failed during its creation: %s\n", detail.c_str());
    std::fflush(nullptr);
    // _Exit: no atexit handler or static destructor runs against a half-started program.
    std::_Exit(ContextFailureExitStatus);
}

} // namespace

Result<ApplicationContext> build_application_context(asset_table::FrontEndAssetTable table,
                                                     BuiltInTexts const& texts)
{
    // Each step returns early on failure; the values built so far are locals and are released in the
    // reverse order of building.
    auto config = configuration::make_application_configuration(texts.version, texts.development_url);
    if (!config)
    {
        return std::move(config).error();
    }

    auto provider = std::make_unique<AssetProvider>(table);

    std::optional<RgbaImage> icon = window_icon::default_window_icon();
    std::optional<std::vector<std::uint8_t>> application_icon;

    auto package = package_information::make_package_information(texts.version);
    if (!package)
    {
        return std::move(package).error();
    }

    // The catalogue is only needed to expand the grants; the check consults the table alone.
    PermissionState permissions =
        command_permissions::build_permission_state(permission_catalogue::build_permission_catalogue());

    ApplicationContext context{
        .configuration = std::move(config).value(),
        .asset_provider = std::move(provider),
        .window_icon = std::move(icon),
        .application_icon = std::move(application_icon),
        .tray_image = std::nullopt,
        .package_information = std::move(package).value(),
        .ipc_pattern = IpcPattern::Direct,
        .permission_state = std::move(permissions),
        .plugin_global_scripts = std::nullopt,
    };
    return context;
}

ApplicationContext build_on_startup_thread(asset_table::FrontEndAssetTable table,
                                           StartupOptions const& options)
{
    StartupJob job{table, options.texts, std::nullopt, {}};

    pthread_attr_t attributes;
    if (int const rc = pthread_attr_init(&attributes); rc != 0)
    {
        fail_thread_creation(rc);
    }
    if (int const rc = pthread_attr_setstacksize(&attributes, options.stack_bytes); rc != 0)
    {
        pthread_attr_destroy(&attributes);
        fail_thread_creation(rc);
    }
    pthread_t thread{};
    int const created = pthread_create(&thread, &attributes, &run_startup_job, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0)
    {
        fail_thread_creation(created);
    }
    // The caller must not go on to build windows before the record exists.
    if (int const rc = pthread_join(thread, nullptr); rc != 0)
    {
        fail_construction(std::string("joining the start-up thread failed: ") + std::strerror(rc));
    }

    if (!job.outcome)
    {
        fail_construction(job.unexpected_failure);
    }
    if (!*job.outcome)
    {
        fail_construction(job.outcome->error().message);
    }
    return std::move(*job.outcome).value();
}

} // namespace app_context::application_context
