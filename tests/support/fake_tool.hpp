#pragma once

// Small shell programs that stand in for yt-dlp, ffmpeg, ffprobe and tesseract: each prints exactly the
// bytes it is given, exits with the given status and, when asked, appends its own path to a log file,
// so a test sees which candidates were probed and how often.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support
{

struct FakeTool
{
    std::string out;                          // written to standard output as is
    std::string err;                          // written to standard error as is
    int status = 0;                           // exit status
    std::optional<std::filesystem::path> log; // one line per run: the program's path
    bool executable = true;
};

// Creates the folders and the program at `path` (replacing an earlier one).
void write_fake_tool(std::filesystem::path const& path, FakeTool const& tool);

// The lines of a fake tools' log; empty when nothing ran.
[[nodiscard]] std::vector<std::string> fake_tool_runs(std::filesystem::path const& log);

} // namespace test_support
