// The shell's tool-diagnostics commands: `inspect_toolchain` and `repair_toolchain`.

#include <cstdlib>

#include "commands/toolchain_repair.hpp"
#include "runtime/toolchain.hpp"
#include "shell/lib.hpp"

namespace lib
{

std::vector<std::filesystem::path> Shell::tool_directories() const
{
    if (!downloads_->tool_directories.empty())
    {
        return downloads_->tool_directories;
    }
    char const* path = std::getenv("PATH");
    return toolchain::tool_search_directories(path ? std::optional<std::string_view>(path) : std::nullopt);
}

commands::ToolchainHost Shell::toolchain_host()
{
    commands::ToolchainHost host;
    host.store = store_.get();
    host.backend = backend_.clone();
    host.diagnostics.user_data_root = options_.user_data_root;
    // The folders the download workers search, so the pane reports the tools they will run.
    host.diagnostics.search_directories = tool_directories();
    host.diagnostics.tools_folders = downloads_->install_sources.tools_folders;
    // The speech-model slot reports what local recognition would use.
    host.diagnostics.speech_model = [locations = model_locations()]() -> Result<toolchain::SpeechModelFiles>
    {
        auto files = sensevoice::resolve_sensevoice_model_files(locations);
        if (!files)
        {
            return files.error();
        }
        return toolchain::SpeechModelFiles{files->model_path.parent_path(), files->source_label};
    };
    host.install_sources = downloads_->install_sources;
    return host;
}

void Shell::add_tool_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    auto answer = [](Result<toolchain::ToolDiagnosticsSnapshot> result) -> Result<std::string>
    {
        if (!result)
        {
            return std::move(result).error();
        }
        return json::to_text(*result);
    };
    handlers.emplace("inspect_toolchain",
                     [this, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer(commands::inspect_toolchain(toolchain_host(),
                                                                   args.optional_flag("force").value_or(false)));
                     });
    handlers.emplace("repair_toolchain",
                     [this, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer(commands::repair_toolchain(toolchain_host(), args.text("tool"))); });
}

} // namespace lib
