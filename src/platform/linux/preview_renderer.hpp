#pragma once

// The attachment preview renderer on Linux: PDF documents through pdftoppm (first page, "-png
// -singlefile -scale-to {size}"), pictures through the image library, videos through one ffmpeg frame
// scaled into the square; any other file fails silently. The PNG is named after the file's stem.
//
// Threading: any thread; each render runs its own children (own process group, time limit) and keeps
// no state between calls.
// Errors: as platform::PreviewRenderer; a picture the image library refuses is a failed run whose
// standard error is the library's sentence.

#include <functional>
#include <optional>

#include "platform/preview_renderer.hpp"

namespace platform::linux_preview
{

struct Programs
{
    std::filesystem::path pdftoppm{"/usr/bin/pdftoppm"};
    // The ffmpeg to run for videos; none: videos fail silently.
    std::function<std::optional<std::filesystem::path>()> ffmpeg;
};

class LinuxPreviewRenderer final : public PreviewRenderer
{
public:
    explicit LinuxPreviewRenderer(Programs programs) : programs_(std::move(programs)) {}

    [[nodiscard]] Result<PreviewRun> render(std::filesystem::path const& file,
                                            std::filesystem::path const& folder,
                                            unsigned size,
                                            std::chrono::milliseconds time_limit) override;

private:
    Programs programs_;
};

} // namespace platform::linux_preview
