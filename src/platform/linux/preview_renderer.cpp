/*
 * Writes one PNG preview for a file, by an external tool for PDFs and videos and inside this
 * process for pictures. render fixes the target name first, then picks the branch by the kind of
 * file. A tool that cannot be started or waited for is returned as an error, while one that ran
 * and failed comes back as a PreviewRun without success. Pictures report their failures in that
 * second way only.
 */
#include "platform/linux/preview_renderer.hpp"

#include <array>
#include <string_view>

#include "base/ascii.hpp"
#include "media/image_codec.hpp"
#include "repository/fs_utils.hpp"
#include "state/child_process.hpp"

namespace fs = std::filesystem;

namespace platform::linux_preview
{

namespace
{

enum class Kind : unsigned char
{
    Pdf,
    Picture,
    Video,
    Other,
};

// Lower-casing makes Scan.PDF match. The image check comes before the video list, so an extension
// the image codec accepts is never treated as video.
[[nodiscard]] Kind kind_of(fs::path const& file)
{
    auto const extension = ascii::to_lower(file.extension().string());
    if (extension == ".pdf")
    {
        return Kind::Pdf;
    }
    if (image_codec::format_for_path(file))
    {
        return Kind::Picture;
    }
    constexpr std::array<std::string_view, 9> videos{
        ".mp4", ".mov", ".m4v", ".mkv", ".webm", ".avi", ".flv", ".ts", ".wmv"};
    for (auto const video : videos)
    {
        if (extension == video)
        {
            return Kind::Video;
        }
    }
    return Kind::Other;
}

// Only the last extension is replaced: a.tar.gz becomes a.tar.png. Files with the same stem share
// a target within one folder. The stem is empty for a path that ends in a slash.
[[nodiscard]] fs::path png_in(fs::path const& folder, fs::path const& file)
{
    auto stem = file.stem().string();
    if (stem.empty())
    {
        stem = "preview";
    }
    return folder / (stem + ".png");
}

[[nodiscard]] Result<PreviewRun> run_tool(child_process::Command const& command, std::chrono::milliseconds limit)
{
    auto started = child_process::ChildProcess::start(command);
    if (!started)
    {
        return std::move(started).error();
    }
    auto finished = started->wait(child_process::WaitOptions{limit, {}, {}});
    if (!finished)
    {
        return std::move(finished).error();
    }
    PreviewRun run;
    run.timed_out = finished->ending == child_process::Ending::TimedOut;
    // The exit code counts only for a child that ended by itself, so one stopped at the time limit
    // is never a success.
    run.succeeded = finished->ending == child_process::Ending::Exited && finished->exit_code == 0;
    run.standard_error = std::move(finished->standard_error);
    return run;
}

} // namespace

Result<PreviewRun> LinuxPreviewRenderer::render(fs::path const& file,
                                                fs::path const& folder,
                                                unsigned size,
                                                std::chrono::milliseconds time_limit)
{
    auto const target = png_in(folder, file);
    switch (kind_of(file))
    {
    case Kind::Pdf:
    {
        // pdftoppm appends ".png" to the root it is given.
        auto root = target;
        // Turns a.tar.png back into a.tar, so the tool's own suffix leads to exactly the target
        // name.
        root.replace_extension();
        // -singlefile also keeps the page number out of the output name, which would no longer
        // match the target. The -- lets a file name begin with a dash.
        child_process::Command command{programs_.pdftoppm,
                                       {"-png", "-singlefile", "-scale-to", std::to_string(size), "--",
                                        file.string(), root.string()},
                                       std::nullopt};
        return run_tool(command, time_limit);
    }
    case Kind::Video:
    {
        // Calling an empty std::function would throw, so it is tested first. The path is asked for
        // on each video render and not kept.
        auto ffmpeg = programs_.ffmpeg ? programs_.ffmpeg() : std::nullopt;
        if (!ffmpeg)
        {
            return PreviewRun{};
        }
        auto const side = std::to_string(size);
        // -y overwrites an earlier preview without asking. The scale keeps the proportions within
        // the square: at size 256, a 1920x1080 frame becomes 256x144.
        child_process::Command command{*ffmpeg,
                                       {"-nostdin", "-y", "-v", "error", "-i", file.string(), "-frames:v", "1",
                                        "-vf", "scale=" + side + ":" + side + ":force_original_aspect_ratio=decrease",
                                        target.string()},
                                       std::nullopt};
        auto run = run_tool(command, time_limit);
        // ffmpeg writes straight to the target, so a failed or stopped run may leave a partial
        // picture that could pass for a preview. Often there is no file at all, hence the ignored
        // error.
        if (run && !run->succeeded)
        {
            std::error_code ignored;
            fs::remove(target, ignored);
        }
        return run;
    }
    case Kind::Picture:
    {
        // In this process, so the time limit is the image library's own caps (64 MiB, 100 megapixels).
        auto encoded =
            image_codec::thumbnail(file, image_codec::EncodeOptions{size, size, image_codec::Encoding::Png, 0});
        PreviewRun run;
        if (!encoded)
        {
            run.standard_error = encoded.error().message;
            return run;
        }
        // A failed write is handled like a refused picture: its message goes into standard_error.
        if (auto written = repository::fs_utils::atomic_write_bytes(target, encoded->bytes); !written)
        {
            run.standard_error = written.error().message;
            return run;
        }
        run.succeeded = true;
        return run;
    }
    case Kind::Other:
        break;
    }
    return PreviewRun{};
}

} // namespace platform::linux_preview
