#pragma once

// Where external tools (yt-dlp, ffmpeg, ffprobe, …) are looked for: the configured path first, then the
// user-data "bin" folder, the application's tools folders, the PATH entries in order, then
// /opt/homebrew/bin and /usr/local/bin.
//
// Only `main` reads the environment: the PATH text and the folders come in as values.
//
// Threading: pure functions except find_tool, which looks at the file system; any thread may call them.
// Errors: none; a tool that is not found is an absent value.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

} // namespace toolchain
