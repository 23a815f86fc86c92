#pragma once

// The two commands of the preferences' tool diagnostics: `inspect_toolchain` reports the tools (the
// stored diagnostics when they are recent, unless forced) and `repair_toolchain` installs yt-dlp or the
// ffmpeg/ffprobe pair into the user-data "bin" folder (see toolchain::install_ytdlp and install_ffmpeg)
// and then reports the tools anew. Both reload the state for its settings under the state lock and
// release it before anything is probed or installed; they write nothing to the state.
//
// Threading: the command pool's threads; the caller must not hold the state lock. Both block while the
// tools' version probes and downloads run; repairs serialise on the installers' process-wide lock.
// Errors: "状态锁已损坏", the load's sentence, "当前工具暂不支持自动修复", the installers' reasons and
// "工具链修复未全部完成：{}"; a failed repair reports no diagnostics.

#include <string_view>

#include "base/result.hpp"
#include "runtime/toolchain.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"

namespace commands
{

inline constexpr std::string_view UnsupportedRepairText = "当前工具暂不支持自动修复";
inline constexpr std::string_view PartialRepairPrefix = "工具链修复未全部完成：";

struct ToolchainHost
{
    state_store::StateStore* store = nullptr;
    movuna_backend::MovunaBackend backend;
    toolchain::DiagnosticsHost diagnostics;
    // Where the installers take tools from and put them.
    toolchain::InstallSources install_sources;
};

// The diagnostics for the settings of the reloaded state; rebuilt when `force` is set.
[[nodiscard]] Result<toolchain::ToolDiagnosticsSnapshot> inspect_toolchain(ToolchainHost const& host,
                                                                           bool force);

// `tool` trimmed and ASCII-lower-cased: "yt-dlp"; "ffmpeg" or "ffprobe" (the pair); "all" (yt-dlp, then
// the pair in any case, the failures collected as "yt-dlp：{}" and "ffmpeg：{}" joined by "；"). Any
// other name is refused before anything runs. On success the diagnostics are built anew and stored.
[[nodiscard]] Result<toolchain::ToolDiagnosticsSnapshot> repair_toolchain(ToolchainHost const& host,
                                                                          std::string_view tool);

} // namespace commands
