#include "shell/lib.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "state/error_text.hpp"

#include "app_context/application_context.hpp"
#include "app_context/asset_server.hpp"
#include "app_context/command_permissions.hpp"
#include "app_context/permission_catalogue.hpp"
#include "commands/library.hpp"
#include "commands/settings.hpp"
#include "douyin_browser/hidden_resolver.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dialog_plugin.hpp"
#include "ocr/ocr.hpp"
#include "ocr/worker.hpp"
#include "repository/export_images.hpp"
#include "runtime/system_monitor.hpp"
#include "runtime/toolchain.hpp"
#include "runtime/updater.hpp"
#include "shell/local_open_server.hpp"
#include "shell/page_events.hpp"
#include "shell/startup_bootstrap.hpp"
#include "state/child_groups.hpp"
#include "state/work_folder.hpp"
#include "transcription/transcription.hpp"

namespace lib
{

LaunchContext capture_launch_context(int argc, char** argv)
{
    LaunchContext launch;
    for (int i = 0; i < argc; ++i)
    {
        // Arguments are carried as bytes; text that is not UTF-8 is the consumer's to judge.
        launch.arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) != nullptr)
    {
        cwd.resize(std::char_traits<char>::length(cwd.c_str()));
        launch.working_directory = cwd;
    }
    else
    {
        launch.working_directory = ".";
    }
    return launch;
}

namespace
{

platform::WindowOptions window_options(app_context::window_definition::WindowDefinition const& def)
{
    platform::WindowOptions options;
    options.label = def.label;
    options.url = def.url;
    options.title = def.title;
    options.width = def.width;
    options.height = def.height;
    options.min_width = def.min_width;
    options.min_height = def.min_height;
    options.center = def.center;
    options.maximized = def.maximized;
    options.visible = def.visible;
    options.focus = def.focus;
    options.resizable = def.resizable;
    options.decorations = def.decorations;
    options.drag_drop_enabled = def.drag_drop_enabled;
    options.background_throttling_disabled =
        def.background_throttling == app_context::window_definition::BackgroundThrottling::Disabled;
    return options;
}

} // namespace

int run(platform::Platform& platform,
        LaunchContext launch,
        app_context::asset_table::FrontEndAssetTable assets,
        repository::paths::Environment env,
        ShellOptions options)
{
    auto context = app_context::application_context::build_on_startup_thread(assets);
    std::shared_ptr<app_context::asset_provider::AssetProvider const> provider = std::move(context.asset_provider);
    PageServer pages = [provider](std::string_view path_and_query) {
        auto served = app_context::asset_server::serve_app_request(*provider, path_and_query);
        return platform::PageResponse{served.status, std::move(served.content_type), std::move(served.body)};
    };
    if (context.window_icon)
    {
        auto const pixels = context.window_icon->bytes();
        platform.set_default_icon(platform::RgbaIcon{pixels.data(), context.window_icon->width, context.window_icon->height});
    }
    std::vector<platform::WindowOptions> windows;
    for (auto const& def : context.configuration.application.windows)
    {
        windows.push_back(window_options(def));
    }
    // Asked again at every load, so a moved root takes effect at the next command.
    options.credential_file = credential_store::credential_file_path(repository::paths::bootstrap_default_user_data_root(env));
    options.speech_environment = credential_store::speech_environment_from_process();
    options.keep_child_record = true;
    options.default_user_data_root = [env] { return repository::paths::default_user_data_root(env); };
    options.write_user_data_root_pointer = [env](std::filesystem::path const& root)
    { return repository::paths::write_user_data_root_pointer(env, root); };
    options.user_data_root = [env = std::move(env)] { return repository::paths::resolve_user_data_root(env); };
    std::vector<std::string> arguments = launch.arguments;
    std::optional<std::filesystem::path> restart;
    int status = 0;
    {
        Shell shell(platform, std::move(launch), std::move(pages), std::move(options));
        status = platform.run(shell, windows);
        restart = shell.restart_target();
    }
    if (restart)
    {
        // An installed update: the new executable takes this process over with the same arguments.
        std::vector<char*> argv;
        for (auto& argument : arguments)
        {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        ::execv(restart->c_str(), argv.data());
        std::fprintf(stderr, "[Movuna] 无法启动更新后的程序：%s\n", std::strerror(errno));
        return 1;
    }
    return status;
}

bool is_application_page(std::string_view page_url)
{
    // The origin must be followed by the path: "movuna-app://localhost.evil/" is someone else.
    return page_url.size() > platform::AppOrigin.size() && page_url.starts_with(platform::AppOrigin) &&
           page_url[platform::AppOrigin.size()] == '/';
}

Shell::Shell(platform::Platform& platform, LaunchContext launch, PageServer pages, ShellOptions options)
    : platform_(platform), launch_(std::move(launch)), pages_(std::move(pages)), options_(std::move(options)),
      permissions_(app_context::command_permissions::build_permission_state(
          app_context::permission_catalogue::build_permission_catalogue())),
      runner_(std::make_unique<ipc::CommandRunner>(
          ipc::CommandRunner::DefaultAsyncThreads,
          [this] { heap_release_.note_work_started(); },
          [this] { heap_release_.note_work_done(); }))
{
    {
        std::error_code ignored;
        executable_path_ = std::filesystem::read_symlink("/proc/self/exe", ignored);
    }
    if (options_.keep_child_record && options_.user_data_root)
    {
        // Before anything starts a child or sweeps the folders a killed run's children wrote into.
        if (auto root = options_.user_data_root())
        {
            std::error_code ignored;
            std::filesystem::create_directories(*root, ignored);
            auto const record = *root / std::string(ChildRecordFileName);
            (void)child_groups::stop_leftover_children(record);
            child_groups::record_children_in(record);
        }
        // What the children of a hard-killed run were writing (extracted audio, OCR frames) goes too;
        // a run that still works keeps its folder.
        std::error_code no_temp;
        if (auto const system_temp = std::filesystem::temp_directory_path(no_temp); !no_temp)
        {
            (void)work_folder::remove_leftover_runs(system_temp);
        }
    }
    state_store::Services services;
    services.resolve_user_data_root = options_.user_data_root ? options_.user_data_root
                                                              : []() -> Result<std::filesystem::path>
    { return make_error(ErrorKind::NotFound, "无法确定用户数据目录"); };
    // Covers an older version kept inside state.json go out as image files at load.
    services.persist_cover_assets = [](state::AppState& state, std::filesystem::path const& target)
    {
        auto report = repository::export_::persist_state_cover_assets(state, target);
        return state_store::CoverImportReport{
            report.written, report.reused, report.failed, std::move(report.errors)};
    };
    // After every save: finished tasks are announced, the revision advances, the windows hear of it,
    // and the tray follows the task list; posting only, never waiting, since the saving thread holds the
    // state lock. A save also counts as work for the heap release: the saves of downloads, recognitions
    // and the start-up run outside any command and leave the copies they made free in the allocator.
    services.after_save = [this](state::AppState const& saved)
    {
        system_monitor::publish_runtime_activity_notifications(platform_, saved);
        system_monitor::notify_runtime_state_changed(platform_);
        lifecycle_->refresh_tray_menu(lifecycle_backend::tray_tasks(saved));
        heap_release_.note_memory_freed();
        note_saved_library(saved);
    };
    // While the storage job writes a library's transcript files, saves leave its layout to the job.
    services.library.layout_switch_held = [held = storage_switch_held_] { return held->load(); };
    // The credential store is made below; no state is loaded before the shell is complete.
    services.move_settings_credentials = [this](state::AppSettings& settings)
    { return credentials_ && credential_store::move_settings_credentials(*credentials_, settings.extra_fields); };
    auto const ai_data_root = services.resolve_user_data_root;
    store_ = std::make_unique<state_store::StateStore>(std::move(services));
    state_backend_ =
        std::make_unique<lifecycle_backend::LifecycleBackend>(backend_.clone(), *store_, *backend_.registries);
    state_backend_->set_clipboard_reader([&platform] { return platform.clipboard_text(); });
    state_backend_->set_ai_requests(ai_requests_);
    {
        credential_store::Locations locations;
        locations.credential_file = options_.credential_file.value_or(std::filesystem::path());
        locations.user_data_root = options_.user_data_root;
        locations.default_aliyun_endpoint = transcription::default_aliyun_submit_endpoint(options_.cloud_origins);
        locations.environment = options_.speech_environment;
        credentials_ = std::make_unique<credential_store::CredentialStore>(std::move(locations));
    }
    ai_keys_ = std::make_unique<ai_transcript::CredentialStoreKeys>(*credentials_);
    ai_state_ = std::make_unique<ai_transcript::AiStateFile>(ai_data_root, *ai_keys_);
    ai_host_.state = ai_state_.get();
    ai_host_.runtime = &ai_requests_;
    downloads_ = std::make_unique<downloader::download_worker::WorkerHost>();
    downloads_->queue.store = store_.get();
    downloads_->queue.backend = backend_.clone();
    downloads_->queue.registries = backend_.registries.get();
    downloads_->yuanbao = yuanbao_;
    {
        // The application's own tool copies: searched before PATH and copied by the installers.
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        downloads_->install_sources.tools_folders =
            toolchain::bundled_tool_dirs(options_.resource_folder, ec ? std::nullopt : std::optional(std::move(self)));
        downloads_->install_sources.user_data_root = options_.user_data_root;
        downloads_->install_sources.ytdlp_address = options_.ytdlp_address;
        downloads_->install_sources.ffmpeg_manifest = options_.ffmpeg_manifest;
        downloads_->install_sources.ca_file = options_.tool_ca_file;
    }
    downloads_->update.store = store_.get();
    downloads_->queue.spawn = [this](std::function<void()> body)
    { return static_cast<bool>(state::spawn_tracked_monitor(*backend_.registries, "download", std::move(body))); };
    downloads_->queue.sleep_for = [this](double seconds)
    {
        // In short steps, so the exit never waits for a long cooldown.
        auto const until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until)
        {
            if (backend_.registries->exit_requested())
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    };
    downloads_->queue.start_worker = [this](uuid::Uuid const& id)
    {
        auto started = state::spawn_tracked_monitor(*backend_.registries, "download",
                                                    [this, id] { downloader::download_worker::run_download_thread(*downloads_, id); });
        if (!started)
        {
            state::finish_running_task(*backend_.registries, id);
        }
    };
    // The last way to a Douyin video: the page in an invisible browser window of this platform.
    downloads_->hidden_browser = [this](std::string_view link, std::chrono::seconds limit, std::function<bool()> const& stop)
        -> Result<downloader::browser_capture::HiddenBrowserResource>
    {
        douyin_browser::HiddenResolverOptions resolver;
        resolver.user_data_root = options_.user_data_root;
        resolver.stop_requested = stop;
        auto media = douyin_browser::resolve_douyin_media_with_hidden_browser(
            platform_, resolver, link, options_.hidden_browser_time_limit.value_or(limit));
        if (!media)
        {
            return std::move(media).error();
        }
        downloader::browser_capture::HiddenBrowserResource found;
        found.capture.address = std::move(media->media_url);
        found.capture.headers = std::move(media->headers);
        if (media->estimated_size_bytes && *media->estimated_size_bytes > 0)
        {
            found.capture.estimated_size = static_cast<std::uint64_t>(*media->estimated_size_bytes);
        }
        found.capture.media_type = std::move(media->media_type);
        found.page_title = std::move(media->title);
        found.author_nickname = std::move(media->author);
        found.publish_time = std::move(media->publish_date);
        found.publish_text = std::move(media->description);
        found.page_link = std::move(media->page_url);
        return found;
    };
    // After each download: a metadata refresh for a record that still lacks data.
    downloads_->after_download = [this](uuid::Uuid const& id)
    { (void)metadata_refresh::enqueue_post_download_metadata_if_needed(metadata_host(), id); };
    // A finished download with automatic recognition on is queued by its completion, then started here.
    downloads_->update.queue_transcription_after_download = [](state::AppState& state, state::VideoItem const& video)
    {
        if (!state.active_library)
        {
            return Result<void>{};
        }
        auto queued = transcription::queue_transcription_task_for_video_with_policy(state, *state.active_library, video, false);
        return queued ? Result<void>{} : Result<void>(queued.error());
    };
    downloads_->update.queue_ocr_after_download = [](state::AppState& state, state::VideoItem const& video)
    {
        if (!state.active_library)
        {
            return Result<void>{};
        }
        auto queued = ocr::queue_ocr_task_for_video(state, *state.active_library, video, false);
        return queued ? Result<void>{} : Result<void>(queued.error());
    };
    // After the download queue, every download's end drains the other three, also when its own
    // post-download rule queued nothing: a task left waiting by an earlier batch starts here.
    downloads_->drain_recognition_queues = [this]
    {
        (void)metadata_refresh::drain_metadata_queue(metadata_host());
        (void)transcription::drain_transcription_queue(recognition_host());
        (void)drain_ocr_queue();
    };
    // Every task report writes an OCR batch's summary once its last task ended.
    downloads_->update.refresh_ocr_batch_summary = ocr::refresh_ocr_batch_summary;
    // The tray's start and pause hand queued work on: downloads first, then metadata refreshes; the first
    // failure stops the rest.
    state_backend_->set_task_queue_drain(
        [this]() -> Result<void>
        {
            if (auto started = downloader::download_queue::drain_download_queue(downloads_->queue); !started)
            {
                return started;
            }
            if (auto started = metadata_refresh::drain_metadata_queue(metadata_host()); !started)
            {
                return started;
            }
            if (auto started = transcription::drain_transcription_queue(recognition_host()); !started)
            {
                return started;
            }
            return drain_ocr_queue();
        });
    // The tray's paste adds its links through the same commands as the task center's link box.
    state_backend_->set_download_command_host([this] { return download_command_host(); });
    lifecycle_ = std::make_unique<tray_lifecycle::Lifecycle>(
        platform, options_.backend != nullptr ? *options_.backend : *state_backend_);
    douyin_browser::BrowserServiceOptions browser_options;
    browser_options.user_data_root = options_.user_data_root;
    browser_options.spawn = [this](std::function<void()> job) { runner_->run_async(std::move(job)); };
    browser_options.probe_network = options_.browser_probe_network;
    browser_options.library = [this] { return download_command_host(); };
    browser_ = std::make_unique<douyin_browser::BrowserService>(platform_, browser_state_, std::move(browser_options));
    platform_.set_browser_scheme_handler([this](platform::BrowserSchemeRequest const& request)
                                         { return browser_->handle_scheme_request(request); });
    dispatcher_ = std::make_unique<ipc::Dispatcher>(ipc::command_table(), make_handlers(), *runner_);
    if (options_.held_worker)
    {
        (void)state::spawn_tracked_monitor(*backend_.registries, "held-worker", options_.held_worker);
    }
    start_state_warmup();
}

Shell::~Shell()
{
    // Whatever still runs in the background ends before what it uses goes: the cache warm-up, the
    // tray's action threads (their saves reach the lifecycle through the store), the bootstrap, then
    // the tracked monitors, which watch the exit flag.
    wait_for_state_warmup();
    lifecycle_->join_action_threads();
    wait_for_bootstrap();
    wait_for_storage_job();
    (void)state_backend_->mark_exit_requested();
    // Unbounded here: the safe exit has already ended the process when a thread would not end.
    state::join_tracked_monitors(*backend_.registries);
    // An AI call on the wire may run for many minutes; the exit does not wait for it.
    ai_host_.abandon->store(true);
    // Join the command threads while the dispatcher they call into still exists.
    runner_.reset();
    dispatcher_.reset();
    lifecycle_.reset();
}

namespace
{

// Takes the thread out under its lock and joins it outside, so a second caller finds nothing to join.
void join_once(std::mutex& mutex, std::thread& thread)
{
    std::thread running;
    {
        std::scoped_lock lock(mutex);
        running.swap(thread);
    }
    if (running.joinable())
    {
        running.join();
    }
}

} // namespace

void Shell::wait_for_bootstrap()
{
    join_once(bootstrap_mutex_, bootstrap_);
}

void Shell::wait_for_state_warmup()
{
    join_once(state_warmup_mutex_, state_warmup_);
}

void Shell::start_bootstrap()
{
    startup_bootstrap::Steps steps;
    steps.normalize_update_state = [this]
    { return updater::normalize_app_update_state_on_startup(backend_, *store_); };
    steps.restore_interrupted_tasks = [this]
    { return state_backend_->restore_interrupted_tasks_on_startup(); };
    steps.write_status_text = [this](std::string const& text) { state_backend_->write_status_text(text); };
    steps.refresh_tray = [this]
    {
        if (auto loaded = state_backend_->load_state_snapshot())
        {
            lifecycle_->refresh_tray_menu(lifecycle_backend::tray_tasks(loaded.value()));
        }
    };
    steps.start_folder_event_watcher = [this]
    {
        startup_bootstrap::start_folder_event_watcher(
            *backend_.registries, platform_, backend_.clone(), *store_, watch_host());
    };
    steps.start_watched_folder_monitor = [this]
    { transcription::start_watched_folder_monitor(*backend_.registries, watch_host()); };
    try
    {
        std::scoped_lock lock(bootstrap_mutex_);
        bootstrap_ = std::thread(
            [this, steps = std::move(steps)]
            {
                startup_bootstrap::run_bootstrap(steps);
                // Then the open library's transcript storage, off the lock (and what the first save
                // would otherwise learn under it).
                request_storage_job();
            });
    }
    catch (std::system_error const&)
    {
        // Without the thread the application still runs: tasks stay as the last run left them until
        // the next start, and folder events wait for the poll.
        std::fprintf(stderr, "movuna: failed to spawn thread\n");
    }
}

std::map<std::string, ipc::Handler, std::less<>> Shell::make_handlers()
{
    std::map<std::string, ipc::Handler, std::less<>> handlers;
    handlers.emplace("notify_action", [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
        // One write per line, so lines of concurrent calls never interleave.
        std::string line;
        line.reserve(args.text("action").size() + 10);
        line.append("[Movuna] ").append(args.text("action")).push_back('\n');
        static std::mutex output_mutex; // serialises whole lines on the shared stream
        std::scoped_lock lock(output_mutex);
        std::fwrite(line.data(), 1, line.size(), options_.action_output);
        std::fflush(options_.action_output);
        return std::string("null");
    });
    // Library commands answer the whole state as the page reads it.
    auto answer = [this](Result<state::AppState> result) -> Result<std::string> {
        return answer_state(*store_, std::move(result));
    };
    auto context = [this] {
        return commands::library::Context{backend_.clone(), *backend_.registries, *store_, options_.user_data_root};
    };
    handlers.emplace("load_app_state", [=](ipc::Invocation const&, ipc::Args const&) -> Result<std::string> {
        auto ctx = context();
        return answer(commands::library::load_app_state(ctx));
    });
    // Off the main thread, as every command runs: the platform hands the read to the main thread.
    handlers.emplace("read_clipboard_text", [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string> {
        auto text = platform_.clipboard_text();
        if (!text)
        {
            return std::move(text).error();
        }
        return nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
    handlers.emplace("save_video_library", [=](ipc::Invocation const&, ipc::Args const&) -> Result<std::string> {
        auto ctx = context();
        return answer(commands::library::save_video_library(ctx));
    });
    handlers.emplace("create_video_library", [=](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
        auto ctx = context();
        return answer(commands::library::create_video_library(ctx, args.text("parentDir"), args.text("name")));
    });
    handlers.emplace("create_video_library_in_folder",
                     [=](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         auto ctx = context();
                         return answer(commands::library::create_video_library_in_folder(ctx, args.text("folderPath")));
                     });
    handlers.emplace("create_movuna_file_in_active_library",
                     [=](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         auto ctx = context();
                         return answer(commands::library::create_movuna_file_in_active_library(ctx, args.text("fileName")));
                     });
    handlers.emplace("remove_recent_repository",
                     [=](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         auto ctx = context();
                         return answer(commands::library::remove_recent_repository(ctx, args.text("databasePath")));
                     });
    handlers.emplace("open_video_library", [=](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
        auto ctx = context();
        return answer(commands::library::open_video_library(ctx, args.text("path")));
    });
    add_library_file_handlers(handlers);
    handlers.emplace("update_settings_patch",
                     [=](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         auto ctx = context();
                         json::Object patch;
                         if (args.value("patch").is_object())
                         {
                             patch = args.value("patch").get<json::Object>();
                         }
                         return answer(commands::settings::update_settings_patch(ctx, patch, args.optional_text("expectedDatabasePath")));
                     });
    handlers.emplace("consume_lifecycle_open_targets",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string> {
                         auto taken = lifecycle_->consume_lifecycle_open_targets();
                         if (!taken)
                         {
                             return taken.error();
                         }
                         return tray_lifecycle::open_targets_json(taken.value());
                     });
    add_download_handlers(handlers);
    add_refresh_handlers(handlers);
    add_tool_handlers(handlers);
    add_runtime_handlers(handlers);
    add_transcription_handlers(handlers);
    add_media_handlers(handlers);
    add_browser_handlers(handlers);
    add_import_handlers(handlers);
    add_record_handlers(handlers);
    add_ai_handlers(handlers);
    add_export_handlers(handlers);
    add_update_handlers(handlers);
    return handlers;
}

commands::download_tasks::CommandHost Shell::download_command_host()
{
    commands::download_tasks::CommandHost host;
    host.store = store_.get();
    host.backend = backend_.clone();
    host.registries = backend_.registries.get();
    host.drain_downloads = [this] { return downloader::download_queue::drain_download_queue(downloads_->queue); };
    host.drain_metadata = [this] { return metadata_refresh::drain_metadata_queue(metadata_host()); };
    host.drain_transcription = [this] { return transcription::drain_transcription_queue(recognition_host()); };
    host.drain_ocr = [this] { return drain_ocr_queue(); };
    host.refresh_metadata_batch_summary = metadata_refresh::refresh_metadata_batch_summary;
    return host;
}

void Shell::add_download_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    namespace dt = commands::download_tasks;
    auto answer = [this](Result<state::AppState> result) -> Result<std::string>
    { return answer_state(*store_, std::move(result)); };
    handlers.emplace("add_download_task", [this, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
        return answer(dt::add_download_task(download_command_host(), args.text("link"), args.optional_flag("allowDuplicate").value_or(false)));
    });
    handlers.emplace("add_batch_download_tasks",
                     [this, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer(dt::add_batch_download_tasks(download_command_host(), args.text_list("links"), args.flag("queueOnly"),
                                                                    args.optional_flag("allowDuplicate").value_or(false)));
                     });
    handlers.emplace("pause_download_task", [this, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
        return answer(dt::pause_download_task(download_command_host(), args.text("taskId")));
    });
    handlers.emplace("resume_download_task", [this, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
        return answer(dt::resume_download_task(download_command_host(), args.text("taskId")));
    });
    handlers.emplace("retry_download_task", [this, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
        return answer(dt::retry_download_task(download_command_host(), args.text("taskId")));
    });
    handlers.emplace("cancel_download_task", [this, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
        return answer(dt::cancel_download_task(download_command_host(), args.text("taskId")));
    });
    handlers.emplace("delete_download_task", [this, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
        return answer(dt::delete_download_task(download_command_host(), args.text("taskId")));
    });
    handlers.emplace("pause_all_download_tasks", [this, answer](ipc::Invocation const&, ipc::Args const&) -> Result<std::string> {
        return answer(dt::pause_all_download_tasks(download_command_host()));
    });
    handlers.emplace("resume_all_download_tasks", [this, answer](ipc::Invocation const&, ipc::Args const&) -> Result<std::string> {
        return answer(dt::resume_all_download_tasks(download_command_host()));
    });
}

void Shell::on_ready()
{
    // The setup hook. The in-app browser's bridge listener and its restored state join here first when
    // the browser exists; the bootstrap thread joins at the end.
    if (options_.user_data_root)
    {
        if (auto root = options_.user_data_root())
        {
            browser_state_.initialize(*root);
            browser_->runtime()->restore_current_url(browser_state_.snapshot().last_url);
        }
    }
    if (auto menu = lifecycle_->setup_application_menu(); !menu)
    {
        setup_failure_ = menu.error().message;
    }
    else if (auto tray = lifecycle_->setup_system_tray(); !tray)
    {
        setup_failure_ = tray.error().message;
    }
    if (setup_failure_)
    {
        std::fprintf(stderr, "%s\n", setup_failure_->c_str());
        platform_.quit(1);
        return;
    }
    std::vector<std::string> arguments = launch_.arguments;
    std::vector<std::string> const links = tray_lifecycle::split_deep_links(arguments);
    lifecycle_->enqueue_launch_arguments(arguments, launch_.working_directory);
    if (!links.empty())
    {
        lifecycle_->enqueue_deep_link_urls(links);
    }
    if (options_.start_open_service)
    {
        local_open_server::start_local_open_server(platform_.opener());
    }
    start_bootstrap();
}

void Shell::on_page_message(platform::PageMessage message, platform::ReplyPtr reply)
{
    using app_context::permission_state::PageOrigin;
    PageOrigin const origin = is_application_page(message.page_url) ? PageOrigin::Local : PageOrigin::Remote;
    auto refuse_remote = [&reply] { reply->send(false, nlohmann::json("该页面无权调用 Movuna 的功能").dump()); };
    auto decoded = ipc::decode_bridge_message(message.text);
    if (!decoded)
    {
        if (origin == PageOrigin::Remote)
        {
            refuse_remote();
            return;
        }
        reply->send(false, nlohmann::json(decoded.error().message).dump());
        return;
    }
    app_context::command_permissions::Caller const caller{message.window_label, message.window_label, origin,
                                                          message.page_url};
    if (auto* invoke = std::get_if<ipc::InvokeMessage>(&*decoded))
    {
        auto checked = app_context::command_permissions::check_command(permissions_, invoke->command, caller);
        if (!checked)
        {
            if (origin == PageOrigin::Remote)
            {
                refuse_remote();
                return;
            }
            reply->send(false, nlohmann::json(checked.error().message).dump());
            return;
        }
        if (ipc::dialog_plugin::is_picker_command(invoke->command))
        {
            ipc::dialog_plugin::run_dialog_command(platform_, *invoke, message.window_label, std::move(reply),
                                                   [this](std::string const& path) { save_targets_.grant(path); });
            return;
        }
        std::string const name = invoke->command;
        if (!dispatcher_->dispatch(std::move(*invoke), message.window_label, reply))
        {
            reply->send(false, nlohmann::json(ipc::Dispatcher::not_found_text(name)).dump());
        }
        return;
    }
    auto const& emit = std::get<ipc::EmitMessage>(*decoded);
    // A remote page may send the browser bridge message and nothing else, and only from the in-app
    // browser window on the platforms' https pages.
    if (origin == PageOrigin::Remote &&
        (emit.event != BrowserBridgeEvent ||
         !app_context::command_permissions::check_command(permissions_, "plugin:event|emit", caller)))
    {
        refuse_remote();
        return;
    }
    if (emit.event == BrowserBridgeEvent && message.window_label == douyin_browser::BrowserWindowLabel)
    {
        browser_->handle_bridge_event(emit.payload.dump());
    }
    if (origin == PageOrigin::Local && page_events::is_window_event(emit.event))
    {
        auto handled = page_events::handle_window_event(platform_, player_memory_, message.window_label, emit.event, emit.payload);
        if (!handled)
        {
            reply->send(false, nlohmann::json(handled.error().message).dump());
            return;
        }
        reply->send(true, handled->dump());
        return;
    }
    reply->send(true, "null");
}

platform::PageResponse Shell::on_page_request(std::string_view path_and_query)
{
    return pages_(path_and_query);
}

bool Shell::on_close_requested(std::string_view label)
{
    return lifecycle_->handle_close_request(label);
}

void Shell::on_second_instance(std::vector<std::string> arguments, std::string working_directory)
{
    lifecycle_->handle_second_instance(std::move(arguments), working_directory);
}

bool Shell::on_exit_requested()
{
    return lifecycle_->handle_exit_request();
}

} // namespace lib
