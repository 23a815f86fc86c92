#include "downloader/ytdlp_attempt.hpp"

#include <cctype>

#include "downloader/staging.hpp"
#include "state/child_process.hpp"
#include "state/text.hpp"

namespace downloader::ytdlp_attempt
{
namespace
{

// Invalid UTF-8 replaced by U+FFFD, as every other text of yt-dlp's output.
[[nodiscard]] std::string lossy_text(std::string_view bytes)
{
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size())
    {
        auto const c = static_cast<unsigned char>(bytes[i]);
        std::size_t const len = c < 0x80                   ? 1
                                : (c >= 0xC2 && c <= 0xDF) ? 2
                                : (c >= 0xE0 && c <= 0xEF) ? 3
                                : (c >= 0xF0 && c <= 0xF4) ? 4
                                                           : 0;
        bool valid = len != 0 && i + len <= bytes.size();
        for (std::size_t k = 1; valid && k < len; ++k)
        {
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        }
        if (valid && len > 1)
        {
            auto const c1 = static_cast<unsigned char>(bytes[i + 1]);
            valid = !((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
                      (c == 0xF4 && c1 >= 0x90));
        }
        if (valid)
        {
            out.append(bytes.substr(i, len));
            i += len;
        }
        else
        {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

[[nodiscard]] AttemptOutcome failed(ytdlp::YtDlpAttemptError error)
{
    AttemptOutcome outcome;
    outcome.end = AttemptEnd::Failed;
    outcome.error = std::move(error);
    return outcome;
}

[[nodiscard]] AttemptOutcome with_message(AttemptEnd end, std::string message)
{
    AttemptOutcome outcome;
    outcome.end = end;
    outcome.message = std::move(message);
    return outcome;
}

// The image beside the video with exactly the video's stem: yt-dlp names the thumbnail after the video.
// Any other image of the run belongs to nothing here.
std::optional<std::filesystem::path> take_run_thumbnail(std::filesystem::path const& video,
                                                        std::filesystem::path const& download_folder,
                                                        uuid::Uuid const& task_id)
{
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(video.parent_path(), error))
    {
        auto const& path = entry.path();
        std::error_code type_error;
        if (path == video || path.stem() != video.stem() || !entry.is_regular_file(type_error))
        {
            continue;
        }
        auto ext = path.extension().string();
        for (auto& c : ext)
        {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".webp")
        {
            continue;
        }
        // Named after its task, so that the start-up sweep can tell a crash's leftover from a live one.
        auto target = staging::held_thumbnail_path(download_folder, task_id, ext);
        std::error_code move_error;
        std::filesystem::rename(path, target, move_error);
        if (move_error)
        {
            return std::nullopt;
        }
        return target;
    }
    return std::nullopt;
}

// The subfolder of one kind of attempt: runs of the same cookie source and format selection continue
// each other's files, others never (another format's bytes must not extend a partial file).
std::string run_key(ytdlp::YtDlpAttempt const& attempt)
{
    return uuid::to_string(uuid::v5_url("movuna-ytdlp-attempt:" +
                                        std::to_string(static_cast<int>(attempt.format_fallback)) + ":" +
                                        attempt.label));
}

} // namespace

AttemptOutcome run_download_attempt(AttemptRequest const& request,
                                    state::TaskRegistries& registries,
                                    uuid::Uuid const& task_id,
                                    progress::TransferReporter& reporter)
{
    ytdlp::DownloadCommandInput input;
    input.settings = request.settings;
    input.link = request.link;
    input.ffmpeg_path = request.ffmpeg;
    input.attempt = request.attempt;
    input.search_directories = request.search_directories;
    // Checked before any folder is made: a link that is not http(s) never reaches yt-dlp.
    input.output_folder = request.download_folder;
    if (auto refused = ytdlp::download_arguments(input); !refused)
    {
        return with_message(AttemptEnd::Refused, refused.error().message);
    }

    // Every run of every platform writes into its task's folder: concurrent tasks sharing the download
    // folder then never adopt or delete each other's files, and what a paused, failed or killed run
    // wrote stays there for the task's next run of the same attempt, which yt-dlp continues.
    auto staging = staging::TaskStaging::open(request.download_folder, task_id, run_key(request.attempt));
    if (!staging)
    {
        return with_message(AttemptEnd::Refused, "无法创建下载暂存目录：" + staging.error().message);
    }
    input.output_folder = staging->path();
    auto args = ytdlp::download_arguments(input);
    if (!args)
    {
        return with_message(AttemptEnd::Refused, args.error().message);
    }

    // Whatever the folder holds is this task's own: a video an earlier run finished (and yt-dlp now
    // takes as already downloaded) counts as this run's result.
    staging::DownloadDirectorySnapshot const snapshot{};
    auto child = child_process::ChildProcess::start(
        child_process::Command{request.ytdlp, std::move(*args), std::nullopt},
        child_process::TaskLink{&registries, task_id});
    if (!child)
    {
        return with_message(AttemptEnd::StartFailed, child.error().message);
    }

    bool const two_files = request.platform_label == platform::LabelYouTube &&
                           request.attempt.format_fallback == ytdlp::YtDlpFormatFallback::Standard &&
                           request.ffmpeg.has_value();
    progress::ProgressSink sink(request.platform_label, two_files ? 2 : 1);
    auto output = progress::wait_for_download_process_with_output_lines(
        *child, registries, task_id, request.time_limit, sink, reporter, request.abandoned);
    // A run that did not finish keeps its partial files for the next one; only an empty video of the
    // final name goes, which yt-dlp would take as finished.
    if (!output)
    {
        staging::remove_empty_videos(staging->path());
        auto const& error = output.error();
        if (progress::is_stop_marker(error))
        {
            return with_message(AttemptEnd::Stopped, error.message);
        }
        if (error.kind == ErrorKind::Tool)
        {
            // The time limit: this attempt failed; later attempts and the fallbacks still run.
            return failed(ytdlp::attempt_error(request.attempt, error.message, request.link));
        }
        return with_message(AttemptEnd::StartFailed, error.message);
    }
    if (output->exit_code != 0)
    {
        staging::remove_empty_videos(staging->path());
        std::string text(state::trim(lossy_text(output->standard_error)));
        return failed(ytdlp::attempt_error(request.attempt, std::move(text), request.link));
    }
    auto const produced = snapshot.newest_changed_video(staging->path());
    if (!produced)
    {
        // yt-dlp finished without a video: nothing of the run is worth continuing.
        staging->clear();
        ytdlp::YtDlpAttemptError error;
        error.label = request.attempt.label;
        error.error_text = std::string(NoNewVideoText);
        error.uses_browser_cookies = request.attempt.uses_browser_cookies;
        error.uses_cookies_file = request.attempt.uses_cookies_file;
        return failed(std::move(error));
    }
    auto thumbnail = take_run_thumbnail(*produced, request.download_folder, task_id);
    auto published = staging::publish_staged_download(*produced, request.download_folder);
    if (!published)
    {
        if (thumbnail)
        {
            std::error_code ignored;
            std::filesystem::remove(*thumbnail, ignored);
        }
        ytdlp::YtDlpAttemptError error;
        error.label = request.attempt.label;
        error.error_text = published.error().message;
        error.uses_browser_cookies = request.attempt.uses_browser_cookies;
        error.uses_cookies_file = request.attempt.uses_cookies_file;
        return failed(std::move(error));
    }
    AttemptOutcome outcome;
    outcome.end = AttemptEnd::Published;
    outcome.file = std::move(*published);
    outcome.thumbnail = std::move(thumbnail);
    return outcome;
}

} // namespace downloader::ytdlp_attempt
