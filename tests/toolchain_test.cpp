/*
 * Checks which yt-dlp and ffmpeg the installer picks by filling temporary folders with small shell
 * scripts that differ only in name and exit status. The first three tests put those folders into
 * an InstallSources, call an install function, and compare the returned path or the error
 * sentence. The last test passes empty sources instead, so its result depends on the packages of
 * the machine it runs on.
 */
#include "toolchain.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;

// A program that answers its version option with exit status `status`.
void write_tool(fs::path const& path, int status)
{
    // The script ignores its arguments, so whatever version option is used gets the same answer
    // and status. The file has to exist before the next call can make it executable.
    test_support::write_file(path, "#!/bin/sh\necho 1.0\nexit " + std::to_string(status) + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

TEST(ToolchainInstall, TakesTheFirstOwnCopyThatAnswersItsVersionProbe)
{
    test_support::TempDir dir;
    write_tool(dir.path() / "broken" / "yt-dlp", 1);
    write_tool(dir.path() / "good" / "yt-dlp", 0);
    // Written without the permission step of write_tool: the name is right, but the file cannot be
    // run.
    test_support::write_file(dir.path() / "plain" / "yt-dlp", "not executable");

    toolchain::InstallSources sources;
    // The two tools folders fail in different ways, one on execution and one with status 1, so a
    // failed candidate must not end the search.
    sources.tools_folders = {dir.path() / "plain", dir.path() / "broken"};
    sources.packaged_folders = {dir.path() / "good"};
    auto const installed = toolchain::install_ytdlp(sources);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(dir.path() / "good" / "yt-dlp", *installed);
}

TEST(ToolchainInstall, FailsWithTheReasonWhenNoOwnCopyRuns)
{
    test_support::TempDir dir;
    write_tool(dir.path() / "broken" / "yt-dlp", 3);
    toolchain::InstallSources sources;
    sources.tools_folders = {dir.path() / "broken"};
    // This folder is never created; it has to count as holding no copy, not as an error of its
    // own.
    sources.packaged_folders = {dir.path() / "empty"};
    auto const installed = toolchain::install_ytdlp(sources);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ("未找到应用自带的可用 yt-dlp（为安全起见，不会下载未经校验的程序）", installed.error().message);
}

TEST(ToolchainInstall, FfmpegNeedsAnFfprobeBesideIt)
{
    test_support::TempDir dir;
    write_tool(dir.path() / "alone" / "ffmpeg", 0);
    write_tool(dir.path() / "pair" / "ffmpeg", 0);
    write_tool(dir.path() / "pair" / "ffprobe", 0);

    toolchain::InstallSources sources;
    sources.tools_folders = {dir.path() / "alone"};
    sources.packaged_folders = {};
    auto const alone = toolchain::install_ffmpeg(sources);
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ("未找到应用自带的可用 ffmpeg 和 ffprobe（为安全起见，不会下载未经校验的程序）",
              alone.error().message);

    // The tools folder stays in the sources, so its working ffmpeg must be passed over for want of
    // an ffprobe.
    sources.packaged_folders = {dir.path() / "pair"};
    auto const paired = toolchain::install_ffmpeg(sources);
    ASSERT_TRUE(paired.has_value()) << paired.error().message;
    EXPECT_EQ(dir.path() / "pair" / "ffmpeg", *paired);
}

TEST(ToolchainInstall, ThePackagedCopiesOfThisSystemAnswer)
{
    // yt-dlp, ffmpeg and ffprobe are installed as packages on every machine this program supports.
    auto const ytdlp = toolchain::install_ytdlp({});
    ASSERT_TRUE(ytdlp.has_value()) << ytdlp.error().message;
    EXPECT_EQ(fs::path("/usr/bin/yt-dlp"), *ytdlp);
    auto const ffmpeg = toolchain::install_ffmpeg({});
    ASSERT_TRUE(ffmpeg.has_value()) << ffmpeg.error().message;
    EXPECT_EQ(fs::path("/usr/bin/ffmpeg"), *ffmpeg);
}

} // namespace
