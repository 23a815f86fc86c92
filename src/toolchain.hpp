#pragma once

// Where external tools (yt-dlp, ffmpeg, ffprobe, …) are looked for: the configured path first, then the
// user-data "bin" folder, the application's tools folders, the PATH entries in order, then
// /opt/homebrew/bin and /usr/local/bin.
//
// Only `main` reads the environment: the PATH text and the folders come in as values.
//
// Installing a missing tool never downloads and runs a program that nothing has verified: on this
// platform yt-dlp, ffmpeg and ffprobe are packaged dependencies of the application, so "installing"
// takes the application's own copies (its tools folders, then the folder the packages install into)
// that answer their version probe, and otherwise fails with the reason.
//
// Threading: pure functions except find_tool (looks at the file system) and the installers (run a
// short version probe each, blocking the caller); any thread may call them.
// Errors: none for the lookups (a tool that is not found is an absent value); the installers return a
// Chinese reason that the caller puts into its own sentence.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace toolchain
{

// The PATH entries in order, then /opt/homebrew/bin and /usr/local/bin, repeats removed (first kept).
// An absent PATH contributes nothing; empty entries are skipped.
[[nodiscard]] std::vector<std::filesystem::path>
tool_search_directories(std::optional<std::string_view> path_variable);

struct ToolSearch
{
    std::optional<std::filesystem::path> configured_path;  // the user's own choice, tried first
    std::optional<std::filesystem::path> user_data_bin;    // "bin" under the user-data root
    std::vector<std::filesystem::path> tools_folders;      // the application's tools folders
    std::vector<std::filesystem::path> search_directories; // tool_search_directories()
};

// The first executable regular file among the candidates: the configured path, then each name in each
// folder in the order above (all names in one folder before the next folder).
[[nodiscard]] std::optional<std::filesystem::path> find_tool(ToolSearch const& search,
                                                             std::vector<std::string> const& names);

// "yt-dlp", else "yt-dlp_macos".
[[nodiscard]] std::optional<std::filesystem::path> find_ytdlp(ToolSearch const& search);

// Where the packages this application depends on put their programs.
inline constexpr std::string_view PackagedToolFolder = "/usr/bin";

struct InstallSources
{
    std::vector<std::filesystem::path> tools_folders; // the application's tools folders, tried first
    std::vector<std::filesystem::path> packaged_folders{
        std::filesystem::path(std::string(PackagedToolFolder))};
};

// The reason given when no own copy answers (the caller wraps it in its sentence).
inline constexpr std::string_view NoVerifiedYtDlpText =
    "未找到应用自带的可用 yt-dlp（为安全起见，不会下载未经校验的程序）";
inline constexpr std::string_view NoVerifiedFfmpegText =
    "未找到应用自带的可用 ffmpeg 和 ffprobe（为安全起见，不会下载未经校验的程序）";

// True when the program runs and exits 0 with its version option ("--version" or "-version").
[[nodiscard]] bool answers_version_probe(std::filesystem::path const& program, std::string_view option);

// The application's own yt-dlp that answers "--version".
[[nodiscard]] Result<std::filesystem::path> install_ytdlp(InstallSources const& sources);

// The application's own ffmpeg (with an ffprobe beside it) that both answer "-version"; the path of
// ffmpeg.
[[nodiscard]] Result<std::filesystem::path> install_ffmpeg(InstallSources const& sources);

} // namespace toolchain
