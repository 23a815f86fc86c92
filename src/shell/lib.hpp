#pragma once

// The application shell: what `main` starts. It answers the windows' page requests, turns messages
// from the application's own pages into command calls, and runs the setup hook when the event loop is
// ready.
//
// Threading contract: `Shell`'s `platform::Application` callbacks arrive on the main thread and return
// at once; command bodies run on the `ipc::CommandRunner` threads and answer through the platform's
// reply, which posts to the main thread. The constructor starts a thread that builds the runtime state
// cache while the window loads, and the setup hook starts the start-up bootstrap on a thread of its
// own; the destructor joins both, then ends and joins the tracked monitor threads before anything they
// use goes away.
//
// Errors: every call passes the permission check first. A remote page may only send the browser
// bridge message from the in-app browser window; anything else it sends is refused with a sentence and
// nothing runs. A message that is not a bridge message is refused likewise.

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/ai_transcript.hpp"
#include "ai/ai_transcript_commands.hpp"
#include "ai/ai_transcript_keys.hpp"
#include "app_context/asset_table.hpp"
#include "app_context/permission_state.hpp"
#include "base/heap_release.hpp"
#include "commands/desktop.hpp"
#include "commands/download_tasks.hpp"
#include "commands/library_material.hpp"
#include "commands/media.hpp"
#include "commands/toolchain_repair.hpp"
#include "douyin_browser/browser.hpp"
#include "douyin_browser/browser_state.hpp"
#include "downloader/download_worker.hpp"
#include "downloader/metadata_refresh.hpp"
#include "downloader/yuanbao.hpp"
#include "ipc/command_runner.hpp"
#include "ipc/dispatcher.hpp"
#include "media/thumbnail.hpp"
#include "ocr/host.hpp"
#include "platform/platform.hpp"
#include "repository/paths.hpp"
#include "runtime/service_endpoints.hpp"
#include "runtime/system_monitor.hpp"
#include "runtime/updater.hpp"
#include "shell/lifecycle_backend.hpp"
#include "shell/page_events.hpp"
#include "shell/tray_lifecycle.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/task_registries.hpp"
#include "transcription/credential_store.hpp"
#include "transcription/sensevoice.hpp"
#include "transcription/transcription.hpp"
#include "transcription/transcription_cloud.hpp"

namespace lib
{

// Arguments and working directory of this process, as the setup hook receives them.
struct LaunchContext
{
    std::vector<std::string> arguments; // every argument, the program path first
    std::string working_directory;      // "." when it could not be read
};

[[nodiscard]] LaunchContext capture_launch_context(int argc, char** argv);

using PageServer = std::function<platform::PageResponse(std::string_view path_and_query)>;

struct ShellOptions
{
    // `notify_action` lines go here (stdout in the application).
    std::FILE* action_output = stdout;
    // The application starts the loopback open service once per process; tests leave it off.
    bool start_open_service = true;
    // The state's side of the tray, close-to-tray and safe exit; null: the shell's own, over its
    // state store and task registries (tests of the lifecycle alone pass a stand-in).
    tray_lifecycle::Backend* backend = nullptr;
    // Resolves the folder that holds state.json; without one, state commands answer with a sentence.
    std::function<Result<std::filesystem::path>()> user_data_root;
    // The default root and the pointer file of a moved root, from the same environment; unset: the
    // user-data root commands answer with a sentence.
    std::function<Result<std::filesystem::path>()> default_user_data_root;
    std::function<Result<void>(std::filesystem::path const&)> write_user_data_root_pointer;
    // The local speech model's release server and file table; the test launcher passes a loopback
    // server and the table of a small model it made.
    std::string speech_model_origin{service_endpoints::SpeechModelOrigin};
    service_endpoints::SpeechModelManifest speech_model_manifest = service_endpoints::SenseVoiceSmallManifest;
    // The folder of the sherpa-onnx libraries; unset: "lib" beside the executable.
    std::optional<std::filesystem::path> speech_library_folder;
    // The application's resource folder (its "Models" subfolder may ship the speech model); unset: none.
    std::optional<std::filesystem::path> resource_folder;
    // The user's cloud speech credentials: the file under the default user-data root and the
    // environment values the speech clients may fall back on; unset file: nothing can be stored.
    std::optional<std::filesystem::path> credential_file;
    std::map<std::string, std::string, std::less<>> speech_environment;
    // The cloud speech services' origins; the test launcher passes loopback ones.
    transcription::CloudOrigins cloud_origins = transcription::default_cloud_origins();
    // Where the in-app browser's size probes go; the test launcher passes a loopback proxy and CA.
    douyin_browser::ProbeNetwork browser_probe_network;
    // Where the tool installers download yt-dlp and the FFmpeg pair, and a CA they trust instead of the
    // system's; the test launcher passes loopback ones.
    std::string ytdlp_address{toolchain::YtDlpReleaseAddress};
    std::string ffmpeg_manifest{toolchain::built_in_ffmpeg_manifest()};
    std::string tool_ca_file;
    // The minisign public key update packages must be signed with and a CA the update server must
    // chain to; empty: the built-in key and the system's CAs. Only the test launcher sets them.
    std::string updater_public_key;
    std::string updater_ca_file;
    // Started at once as a tracked thread named "held-worker"; the test launcher passes one that never
    // looks at the exit flag, as a worker stuck in work would. Unset: none.
    std::function<void()> held_worker;
    // Stop what child processes of a hard-killed earlier run left running, and record this run's
    // children under the user-data root (the application's start sets it; shell tests leave it off).
    bool keep_child_record = false;
    // How long the hidden browser, the last way to a Douyin video, waits for its page to play one;
    // unset: the downloader's own limit. The test launcher shortens it for pages that never play.
    std::optional<std::chrono::seconds> hidden_browser_time_limit;
};

// The record of the running children's process groups under the user-data root.
inline constexpr std::string_view ChildRecordFileName = "child-groups.txt";

class Shell final : public platform::Application
{
public:
    Shell(platform::Platform& platform, LaunchContext launch, PageServer pages, ShellOptions options = {});
    ~Shell() override;

    void on_ready() override;
    void on_page_message(platform::PageMessage message, platform::ReplyPtr reply) override;
    [[nodiscard]] platform::PageResponse on_page_request(std::string_view path_and_query) override;
    [[nodiscard]] bool on_close_requested(std::string_view label) override;
    void on_second_instance(std::vector<std::string> arguments, std::string working_directory) override;
    [[nodiscard]] bool on_exit_requested() override;

    [[nodiscard]] tray_lifecycle::Lifecycle& lifecycle() { return *lifecycle_; }
    // The registries through which workers register their child processes with their tasks.
    [[nodiscard]] state::TaskRegistries& task_registries() { return *backend_.registries; }
    // The registry of AI requests in flight, shared with every command and the safe exit.
    [[nodiscard]] ai_transcript::AiTranscriptRuntime& ai_transcript_runtime() { return ai_requests_; }
    // Blocks until the start-up bootstrap has run (tests; the destructor does it too).
    void wait_for_bootstrap();
    // Blocks until the runtime state cache's start-up build has run (tests; the destructor does it too).
    void wait_for_state_warmup();
    // Blocks until the transcript storage job has nothing asked of it and is not running: the moment at
    // which a test may write state.json behind the shell without the job's save overwriting it or
    // renaming the library file under it. A later save may ask for the job again.
    void wait_for_storage_job_idle();
    // Blocks until the work and saves so far have been followed by a finished release of freed heap
    // memory, at most `limit`; true when they have (benchmarks reading the idle memory).
    [[nodiscard]] bool wait_for_heap_release(std::chrono::milliseconds limit);
    // The setup hook's failure, when it failed (the application then quits with status 1).
    [[nodiscard]] std::optional<std::string> const& setup_failure() const { return setup_failure_; }

    [[nodiscard]] LaunchContext const& launch_context() const { return launch_; }
    // The router of page commands, with a handler bound for every row of the command table.
    [[nodiscard]] ipc::Dispatcher const& dispatcher() const { return *dispatcher_; }
    // The executable an installed update asked to restart into, once the event loop has ended.
    [[nodiscard]] std::optional<std::filesystem::path> restart_target();

private:
    // How long commands stay quiet before freed memory goes back to the system.
    static constexpr std::chrono::milliseconds HeapReleaseQuiet{2000};

    [[nodiscard]] std::map<std::string, ipc::Handler, std::less<>> make_handlers();
    void add_download_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    [[nodiscard]] commands::download_tasks::CommandHost download_command_host();
    // The metadata refresh and runtime-log commands (lib_refresh_handlers.cpp).
    void add_refresh_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    [[nodiscard]] metadata_refresh::Host metadata_host();
    // The tool-diagnostics commands (lib_tool_handlers.cpp).
    void add_tool_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    // The folders every tool search of the shell walks: the download workers' own, else this process's
    // PATH entries (toolchain::tool_search_directories).
    [[nodiscard]] std::vector<std::filesystem::path> tool_directories() const;
    [[nodiscard]] commands::ToolchainHost toolchain_host();
    // The state delta, video page and task overview commands, and the runtime monitor's activity,
    // action, resource and start-up health commands (lib_runtime_handlers.cpp).
    void add_runtime_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    // The store's path and lock-free read, as the runtime state cache reads them.
    [[nodiscard]] system_monitor::StateSource runtime_state_source();
    void start_state_warmup();
    // The transcript storage job of the open library (lib_storage_job.cpp, repository::storage_job):
    // one thread, asked to run at start-up and whenever a save finds another library open.
    void request_storage_job();
    void note_saved_library(state::AppState const& saved);
    void run_storage_jobs();
    void wait_for_storage_job();
    // Recognition requests, the transcription queue and the local speech model
    // (lib_transcription_handlers.cpp).
    void add_transcription_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    [[nodiscard]] transcription::RecognitionHost recognition_host();
    // Subtitle OCR's queue, worker and tools (lib_transcription_handlers.cpp).
    [[nodiscard]] ocr::OcrHost ocr_host();
    [[nodiscard]] Result<void> drain_ocr_queue();
    [[nodiscard]] sensevoice::ModelDownloadHost model_download_host();
    [[nodiscard]] sensevoice::ModelLocations model_locations();
    [[nodiscard]] transcription::WatchHost watch_host();
    [[nodiscard]] transcription::CloudHost cloud_host();
    // Local import, scan, tables, relinking, open context and video rename (lib_import_handlers.cpp).
    void add_import_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    // Library files from elsewhere and the user-data root (lib_import_handlers.cpp).
    void add_library_file_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    [[nodiscard]] commands::library_material::Host material_host();
    [[nodiscard]] repository::import::ImportTools import_tools(state::AppSettings const& settings);
    // The task center, thumbnail, timeline and attachment commands (lib_media_handlers.cpp).
    void add_media_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    [[nodiscard]] thumbnail::UserDataRoot thumbnail_user_data_root() const;
    // The runnable ffmpeg for these settings; a found one is reused for a minute, so a repeated timeline
    // or preview request runs no version probe.
    [[nodiscard]] std::optional<std::filesystem::path> find_ffmpeg(state::AppSettings const& settings);
    // Record edits, covers and frames, the clipboard picture, text files and opening paths
    // (lib_record_handlers.cpp).
    void add_record_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    // Library copies, exports, packages and reports (lib_export_handlers.cpp).
    void add_export_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    [[nodiscard]] commands::media::Host media_host();
    // The AI assistant's settings, generation, cancel and account commands (lib_ai_handlers.cpp).
    void add_ai_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    // The in-app browser's commands (lib_browser_handlers.cpp).
    void add_browser_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    void start_bootstrap();
    // The update commands (lib_update_handlers.cpp).
    void add_update_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers);
    [[nodiscard]] updater::UpdaterHost updater_host();
    void restart_after_update(std::filesystem::path const& executable);

    platform::Platform& platform_;
    LaunchContext launch_;
    PageServer pages_;
    ShellOptions options_;
    std::optional<std::string> setup_failure_; // main thread only
    page_events::PlayerMemory player_memory_;  // main thread only (page messages)
    app_context::permission_state::PermissionState permissions_; // immutable after construction
    movuna_backend::MovunaBackend backend_;
    ai_transcript::AiTranscriptRuntime ai_requests_; // both registries empty at start
    // The user's credential store of this launch (cloud speech and DeepSeek keys), the assistant state
    // file (its lock is the process's one) and what the AI commands share; made in the constructor,
    // used by command threads until the runner is joined.
    std::unique_ptr<credential_store::CredentialStore> credentials_;
    std::unique_ptr<ai_transcript::CredentialStoreKeys> ai_keys_;
    std::unique_ptr<ai_transcript::AiStateFile> ai_state_;
    ai_transcript::AiHost ai_host_;
    yuanbao::YuanbaoRuntime yuanbao_;                // "not checked yet" at start
    std::unique_ptr<state_store::StateStore> store_; // used only under backend_'s state lock
    std::unique_ptr<lifecycle_backend::LifecycleBackend> state_backend_;
    // The download queue and worker over the store and registries; its threads are tracked monitors,
    // which the destructor joins before anything they use goes.
    std::unique_ptr<downloader::download_worker::WorkerHost> downloads_;
    // The speech model's download snapshot; every model command and the job's thread share it. The
    // job's thread is tracked, so it ends before this goes.
    sensevoice::SenseVoiceModelRuntime model_runtime_;
    // Tasks the transcription drains of this launch leave alone (shared by every recognition host).
    std::shared_ptr<movuna_backend::Guarded<std::set<uuid::Uuid>>> skipped_transcriptions_ =
        std::make_shared<movuna_backend::Guarded<std::set<uuid::Uuid>>>("转写跳过列表锁已损坏");
    // The tesseract and probe runs of all OCR tasks together, and the OCR tasks this launch leaves alone.
    std::shared_ptr<ocr::RunSlots> ocr_slots_ = std::make_shared<ocr::RunSlots>(ocr::processor_count());
    std::shared_ptr<movuna_backend::Guarded<std::set<uuid::Uuid>>> skipped_ocr_ =
        std::make_shared<movuna_backend::Guarded<std::set<uuid::Uuid>>>("OCR 跳过列表锁已损坏");
    // Made after the store: every save refreshes its tray. Saves happen only once construction is done.
    std::unique_ptr<tray_lifecycle::Lifecycle> lifecycle_;
    std::thread bootstrap_;      // started by on_ready, joined by wait_for_bootstrap
    std::mutex bootstrap_mutex_; // guards bootstrap_
    // Gives freed memory back after commands (a library's load and answers leave hundreds of MiB free
    // in the allocator); declared before the runner, whose threads note into it.
    heap_release::IdleHeapRelease heap_release_{HeapReleaseQuiet};
    std::thread state_warmup_;      // started by the constructor, joined by wait_for_state_warmup
    std::mutex state_warmup_mutex_; // guards state_warmup_
    // The storage job's thread and its requests, guarded by storage_job_mutex_ (a leaf lock, taken
    // under the state lock by the saves' hook).
    std::thread storage_job_;
    std::mutex storage_job_mutex_;
    std::condition_variable storage_job_wake_;
    bool storage_job_requested_ = false;
    bool storage_job_running_ = false;
    std::condition_variable storage_job_idle_; // notified when a run ends or the job closes
    bool storage_job_closing_ = false;
    std::string storage_job_library_; // the library file of the last request
    // Set while the job writes the files of a layout switch: the commands' saves then leave the layout.
    std::shared_ptr<std::atomic<bool>> storage_switch_held_ = std::make_shared<std::atomic<bool>>(false);
    // Declared before the dispatcher and destroyed after it: the runner joins its threads first, so no
    // command body outlives what it uses.
    std::unique_ptr<ipc::CommandRunner> runner_;
    std::unique_ptr<ipc::Dispatcher> dispatcher_;
    // The last ffmpeg find_ffmpeg found, with the folder it was configured in and when; guarded by
    // ffmpeg_lookup_mutex_ (a leaf lock, never held during the search itself).
    struct FfmpegLookup
    {
        std::string tools_dir;
        std::filesystem::path path;
        std::chrono::steady_clock::time_point found_at;
    };
    std::mutex ffmpeg_lookup_mutex_;
    std::optional<FfmpegLookup> ffmpeg_lookup_;
    // The paths the save dialog returned in this run: the only ones `write_text_file` writes to.
    commands::desktop::SaveTargets save_targets_;
    // The in-app browser's persisted state (loaded by the setup hook) and its service; the service's
    // probe threads end with it, after the command threads (destructor).
    browser_state::BrowserStateRuntime browser_state_;
    std::unique_ptr<douyin_browser::BrowserService> browser_;
    // The accepted update offer between check and install.
    updater::PendingAppUpdate pending_update_;
    // This process's executable as it was started (read before an update replaces the file).
    std::filesystem::path executable_path_;
    std::mutex restart_mutex_;
    std::optional<std::filesystem::path> restart_target_; // guarded by restart_mutex_
};

// The whole start of the desktop application: builds the generated context on its start-up thread
// (ending the process with status 101 if that fails), creates the shell and the configured windows and
// runs the event loop until the application quits. Returns the exit status. `options` carries what
// the test launcher points elsewhere; its user data root is always the one `env` resolves.
[[nodiscard]] int run(platform::Platform& platform,
                      LaunchContext launch,
                      app_context::asset_table::FrontEndAssetTable assets,
                      repository::paths::Environment env,
                      ShellOptions options = {});

// The event through which the in-app browser's page bridge reaches the back end.
inline constexpr std::string_view BrowserBridgeEvent = "movuna-browser-bridge";

// Command answers as the pages read them: the whole state, or null (lib_media_handlers.cpp).
[[nodiscard]] Result<std::string> answer_state(state_store::StateStore const& store, Result<state::AppState> result);
[[nodiscard]] Result<std::string> answer_nothing(Result<void> result);

// Whether a page at `page_url` is one of the application's own pages.
[[nodiscard]] bool is_application_page(std::string_view page_url);

} // namespace lib
