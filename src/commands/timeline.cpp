#include "commands/timeline.hpp"

#include <sys/stat.h>

#include <charconv>
#include <system_error>

#include "child_process.hpp"
#include "control_center.hpp"
#include "repository/relink.hpp"
#include "state/error_text.hpp"
#include "url.hpp"

namespace fs = std::filesystem;

namespace commands::timeline
{

namespace
{

[[nodiscard]] Error refusal(std::string_view text, ErrorKind kind = ErrorKind::Invalid)
{
    return make_error(kind, std::string(text));
}

[[nodiscard]] bool usable(fs::path const& file)
{
    std::error_code error;
    return fs::is_regular_file(file, error) && fs::file_size(file, error) >= MinUsableBytes && !error;
}

// What the locked part found: the video, its duration, the ffmpeg to run.
struct Job
{
    fs::path ffmpeg;
    fs::path video;
    std::int64_t duration = 0;
};

[[nodiscard]] Result<Job> read_job(Host const& host, uuid::Uuid const& id)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto const& state = locked->state;
    Job job;
    auto ffmpeg = host.find_ffmpeg ? host.find_ffmpeg(state.settings) : std::nullopt;
    if (!ffmpeg)
    {
        return refusal(NoFfmpegText, ErrorKind::NotFound);
    }
    job.ffmpeg = std::move(*ffmpeg);
    auto const video = std::find_if(state.videos.begin(), state.videos.end(), [&](auto const& v) { return v.id == id; });
    if (video == state.videos.end())
    {
        return refusal(NoRecordText, ErrorKind::NotFound);
    }
    if (!video->downloaded_video_path)
    {
        return refusal(NoVideoText, ErrorKind::NotFound);
    }
    job.video = repository::relink::normalize_local_path_input(*video->downloaded_video_path);
    std::error_code error;
    if (job.video.empty() || !fs::is_regular_file(job.video, error))
    {
        return refusal(NoVideoText, ErrorKind::NotFound);
    }
    std::optional<std::int64_t> duration = video->duration_seconds;
    if (!duration && video->duration_text)
    {
        duration = control_center::duration_text_to_seconds(*video->duration_text);
    }
    if (!duration || *duration <= 0)
    {
        return refusal(NoDurationText);
    }
    job.duration = *duration;
    return job;
}

} // namespace

std::string timestamp_text(double value)
{
    char buffer[400];
    auto const [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc())
    {
        return "0";
    }
    return std::string(buffer, end);
}

std::vector<double> timeline_stamps(std::int64_t duration_seconds)
{
    double const last = std::max(static_cast<double>(duration_seconds) - 0.03, 0.0);
    std::vector<double> stamps;
    stamps.reserve(FrameCount);
    for (std::size_t i = 0; i < FrameCount; ++i)
    {
        stamps.push_back(last * static_cast<double>(i) / static_cast<double>(FrameCount - 1));
    }
    return stamps;
}

Result<VideoTimelineSnapshot> prepare_video_timeline_frames(Host const& host, uuid::Uuid const& id)
{
    auto job = read_job(host, id);
    if (!job)
    {
        return std::move(job).error();
    }
    struct stat info{};
    if (::stat(job->video.c_str(), &info) != 0)
    {
        return make_error(ErrorKind::Io, state::display_error(std::error_code(errno, std::generic_category())));
    }
    auto const size = static_cast<std::uint64_t>(info.st_size);
    auto const mtime = info.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(info.st_mtim.tv_sec) : 0;
    auto cache = ::thumbnail::thumbnail_cache_dir(host.user_data_root);
    if (!cache)
    {
        return std::move(cache).error();
    }
    auto const folder = *cache / std::string(::thumbnail::TimelineFolderName);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    auto const prefix = "timeline-" + uuid::to_string(id) + "-" + std::to_string(size) + "-" + std::to_string(mtime) + "-";
    VideoTimelineSnapshot snapshot;
    snapshot.duration_seconds = job->duration;
    auto const stamps = timeline_stamps(job->duration);
    for (std::size_t i = 0; i < stamps.size(); ++i)
    {
        auto const file = folder / (prefix + std::to_string(i) + ".jpg");
        if (!usable(file))
        {
            child_process::Command command;
            command.program = job->ffmpeg;
            command.arguments = std::vector<std::string>{"-y",
                                 "-ss",
                                 timestamp_text(stamps[i]),
                                 "-i",
                                 job->video.string(),
                                 "-frames:v",
                                 "1",
                                 "-vf",
                                 "scale=360:240:force_original_aspect_ratio=decrease",
                                 "-q:v",
                                 "3",
                                 file.string()};
            auto started = child_process::ChildProcess::start(command);
            if (!started)
            {
                return std::move(started).error();
            }
            auto finished = started->wait(child_process::WaitOptions{host.frame_time_limit, {}, {}});
            bool const made = finished && finished->ending == child_process::Ending::Exited &&
                              finished->exit_code == 0 && usable(file);
            if (!made)
            {
                std::error_code ignored;
                fs::remove(file, ignored);
                continue;
            }
        }
        snapshot.frames.push_back(VideoTimelineFrame{stamps[i], url::utf8_lossy(file.string())});
    }
    if (snapshot.frames.empty())
    {
        return refusal(NoFrameText);
    }
    return snapshot;
}

} // namespace commands::timeline
