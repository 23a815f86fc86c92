#pragma once

// Pictures of arbitrary files for the attachment preview: render a file as a PNG no larger than a square
// into a folder, as the desktop's quick-look thumbnail tool does ("-t -s {size} -o {folder} {file}"):
// success leaves a PNG in the folder; a failure reports its exit and standard error; a file type the
// renderer does not know fails without a message.
//
// Threading: any thread; render() blocks its caller until the picture is made, the run failed or its
// time limit passed (the renderer's processes are then ended).
// Errors: render() fails only when its program cannot be started, with the system's description; every
// other outcome is a PreviewRun.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace platform
{

struct PreviewRun
{
    bool succeeded = false; // exit status 0
    bool timed_out = false; // the time limit ended it
    std::string standard_error;
};

class PreviewRenderer
{
public:
    virtual ~PreviewRenderer() = default;
    [[nodiscard]] virtual Result<PreviewRun> render(std::filesystem::path const& file,
                                                    std::filesystem::path const& folder,
                                                    unsigned size,
                                                    std::chrono::milliseconds time_limit) = 0;
};

} // namespace platform
