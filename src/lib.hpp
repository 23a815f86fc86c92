#pragma once

// The application shell: what `main` starts. It answers the windows' page requests, turns messages
// from the application's own pages into command calls, and runs the setup hook when the event loop is
// ready.
//
// Threading contract: `Shell`'s `platform::Application` callbacks arrive on the main thread and return
// at once; command bodies run on the `ipc::CommandRunner` threads and answer through the platform's
// reply, which posts to the main thread.
//
// Errors: a message from a page outside the application's origin, or one that is not a bridge message,
// is refused with a sentence; nothing runs.

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/asset_table.hpp"
#include "ipc/command_runner.hpp"
#include "ipc/dispatcher.hpp"
#include "movuna_backend.hpp"
#include "state_store.hpp"
#include "platform/platform.hpp"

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

class Shell final : public platform::Application
{
public:
    // `action_output` receives the "[Movuna] " lines of `notify_action` (stdout in the application).
    // `user_data_root` resolves the folder holding state.json (main passes the environment's choice);
    // without one, state commands answer with the resolver's sentence.
    Shell(platform::Platform& platform,
          LaunchContext launch,
          PageServer pages,
          std::FILE* action_output = stdout,
          std::function<Result<std::filesystem::path>()> user_data_root = {});
    ~Shell() override;

    void on_ready() override;
    void on_page_message(platform::PageMessage message, platform::ReplyPtr reply) override;
    [[nodiscard]] platform::PageResponse on_page_request(std::string_view path_and_query) override;
    [[nodiscard]] bool on_close_requested(std::string_view label) override;

    [[nodiscard]] LaunchContext const& launch_context() const { return launch_; }

private:
    [[nodiscard]] std::map<std::string, ipc::Handler, std::less<>> make_handlers();

    platform::Platform& platform_;
    LaunchContext launch_;
    PageServer pages_;
    std::FILE* action_output_;
    movuna_backend::MovunaBackend backend_;
    std::unique_ptr<state_store::StateStore> store_; // used only under backend_'s state lock
    std::atomic<std::uint64_t> runtime_revision_{0};
    // Declared before the dispatcher and destroyed after it: the runner joins its threads first, so no
    // command body outlives what it uses.
    std::unique_ptr<ipc::CommandRunner> runner_;
    std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

// The whole start of the desktop application: builds the generated context on its start-up thread
// (ending the process with status 101 if that fails), creates the shell and the configured windows and
// runs the event loop until the application quits. Returns the exit status.
[[nodiscard]] int run(platform::Platform& platform, LaunchContext launch, app_context::asset_table::FrontEndAssetTable assets);

// Whether a page at `page_url` is one of the application's own pages.
[[nodiscard]] bool is_application_page(std::string_view page_url);

// The user-data root from MOVUNA_USER_DATA_ROOT, else $XDG_DATA_HOME/MovunaData, else
// ~/.local/share/MovunaData; created when missing.
[[nodiscard]] Result<std::filesystem::path> user_data_root_from_environment();

} // namespace lib
