#include "commands/toolchain_repair.hpp"

#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "state/text.hpp"

namespace commands
{

namespace
{

// The settings of the reloaded state, read under the state lock and released with it: the diagnostics'
// probes and the installers' downloads run without it, so no other command waits on them.
Result<state::AppSettings> current_settings(ToolchainHost const& host)
{
    auto loaded = state_store::lock_and_load(host.backend, *host.store);
    if (!loaded)
    {
        return std::move(loaded).error();
    }
    return std::move(loaded->state.settings);
}

} // namespace

Result<toolchain::ToolDiagnosticsSnapshot> inspect_toolchain(ToolchainHost const& host, bool force)
{
    auto settings = current_settings(host);
    if (!settings)
    {
        return std::move(settings).error();
    }
    return toolchain::build_tool_diagnostics_cached(host.diagnostics, *settings, force);
}

Result<toolchain::ToolDiagnosticsSnapshot> repair_toolchain(ToolchainHost const& host, std::string_view tool)
{
    // The installers serialise on their own install lock; a worker that picks a tool meanwhile takes
    // whichever complete file is in place (each is renamed in whole).
    auto settings = current_settings(host);
    if (!settings)
    {
        return std::move(settings).error();
    }
    auto const name = ascii::to_lower(state::trim(tool));
    if (name == "all")
    {
        std::vector<std::string> notes;
        if (auto installed = toolchain::install_ytdlp(host.install_sources); !installed)
        {
            notes.push_back("yt-dlp：" + installed.error().message);
        }
        if (auto installed = toolchain::install_ffmpeg(host.install_sources); !installed)
        {
            notes.push_back("ffmpeg：" + installed.error().message);
        }
        if (!notes.empty())
        {
            std::string message(PartialRepairPrefix);
            for (std::size_t i = 0; i < notes.size(); ++i)
            {
                message += (i == 0 ? "" : "；") + notes[i];
            }
            return make_error(ErrorKind::Tool, std::move(message));
        }
    }
    else if (name == "yt-dlp")
    {
        if (auto installed = toolchain::install_ytdlp(host.install_sources); !installed)
        {
            return std::move(installed).error();
        }
    }
    else if (name == "ffmpeg" || name == "ffprobe")
    {
        if (auto installed = toolchain::install_ffmpeg(host.install_sources); !installed)
        {
            return std::move(installed).error();
        }
    }
    else
    {
        return make_error(ErrorKind::Invalid, std::string(UnsupportedRepairText));
    }
    // Forced: the stored build predates the installation.
    return toolchain::build_tool_diagnostics_cached(host.diagnostics, *settings, true);
}

} // namespace commands
