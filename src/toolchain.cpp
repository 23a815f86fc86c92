/*
 * Finds external programs by testing candidate paths on the file system, and vouches for an
 * application's own copy only after running it. A lookup lines up its folders in order of
 * preference and returns the first executable match. The installers walk just the tools and
 * packaged folders, and there a program must also exit 0 from its version option. They copy and
 * download nothing, so a successful install is the path of a file already in place. No result is
 * kept between calls, so each lookup examines the disk again.
 */
#include "toolchain.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <unistd.h>

#include "child_process.hpp"

namespace toolchain
{
namespace
{

[[nodiscard]] bool is_executable_file(std::filesystem::path const& path)
{
    std::error_code error;
    // The regular-file test comes first because access with X_OK also succeeds for a directory
    // that may be entered. With the error_code overload, a path that cannot be examined counts as
    // no match instead of throwing.
    return !path.empty() && std::filesystem::is_regular_file(path, error) &&
           ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::vector<std::filesystem::path> tool_search_directories(std::optional<std::string_view> path_variable)
{
    std::vector<std::filesystem::path> out;
    auto add = [&out](std::filesystem::path dir)
    {
        if (!dir.empty() && std::find(out.begin(), out.end(), dir) == out.end())
        {
            out.push_back(std::move(dir));
        }
    };
    if (path_variable)
    {
        std::string_view rest = *path_variable;
        while (true)
        {
            auto const colon = rest.find(':');
            // For "/a::/b" the pieces are "/a", "" and "/b", and add drops the empty one. When no
            // colon is left, substr up to npos takes the remainder, so the last entry is added
            // before the loop ends.
            add(std::filesystem::path(rest.substr(0, colon)));
            if (colon == std::string_view::npos)
            {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    add("/opt/homebrew/bin");
    add("/usr/local/bin");
    return out;
}

std::optional<std::filesystem::path> find_tool(ToolSearch const& search,
                                               std::vector<std::string> const& names)
{
    if (search.configured_path && is_executable_file(*search.configured_path))
    {
        return search.configured_path;
    }
    std::vector<std::filesystem::path> folders;
    if (search.user_data_bin)
    {
        folders.push_back(*search.user_data_bin);
    }
    folders.insert(folders.end(), search.tools_folders.begin(), search.tools_folders.end());
    folders.insert(folders.end(), search.search_directories.begin(), search.search_directories.end());
    for (auto const& folder : folders)
    {
        for (auto const& name : names)
        {
            auto candidate = folder / name;
            if (is_executable_file(candidate))
            {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_ytdlp(ToolSearch const& search)
{
    if (auto found = find_tool(search, {"yt-dlp"}))
    {
        return found;
    }
    // A second full search, not a second name in the first one: a yt-dlp in the last folder must
    // win over a yt-dlp_macos in the first.
    return find_tool(search, {"yt-dlp_macos"});
}

namespace
{

constexpr std::chrono::seconds VersionProbeLimit{30};

std::vector<std::filesystem::path> own_copy_folders(InstallSources const& sources)
{
    auto folders = sources.tools_folders;
    folders.insert(folders.end(), sources.packaged_folders.begin(), sources.packaged_folders.end());
    return folders;
}

} // namespace

bool answers_version_probe(std::filesystem::path const& program, std::string_view option)
{
    if (!is_executable_file(program))
    {
        return false;
    }
    auto finished = child_process::run(child_process::Command{program, {std::string(option)}, std::nullopt},
                                       VersionProbeLimit);
    // The exit code counts only if the child ended by exiting.
    return finished && finished->ending == child_process::Ending::Exited && finished->exit_code == 0;
}

Result<std::filesystem::path> install_ytdlp(InstallSources const& sources)
{
    for (auto const& folder : own_copy_folders(sources))
    {
        auto const candidate = folder / "yt-dlp";
        if (answers_version_probe(candidate, "--version"))
        {
            return candidate;
        }
    }
    return make_error(ErrorKind::NotFound, std::string(NoVerifiedYtDlpText));
}

Result<std::filesystem::path> install_ffmpeg(InstallSources const& sources)
{
    for (auto const& folder : own_copy_folders(sources))
    {
        auto const ffmpeg = folder / "ffmpeg";
        // Both programs must answer from the same folder; one holding only ffmpeg is passed over.
        if (answers_version_probe(ffmpeg, "-version") &&
            answers_version_probe(folder / "ffprobe", "-version"))
        {
            return ffmpeg;
        }
    }
    return make_error(ErrorKind::NotFound, std::string(NoVerifiedFfmpegText));
}

} // namespace toolchain
