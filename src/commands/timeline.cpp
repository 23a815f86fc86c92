#include "commands/timeline.hpp"

#include <sys/stat.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/url.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/relink.hpp"
#include "runtime/control_center.hpp"
#include "state/child_process.hpp"
#include "state/error_text.hpp"

namespace fs = std::filesystem;

namespace commands::timeline
{

namespace
{

[[nodiscard]] Error refusal(std::string_view text, ErrorKind kind = ErrorKind::Invalid)
{
    return make_error(kind, std::string(text));
}

// One stat: a repeated request looks at nothing but the twelve files.
[[nodiscard]] bool usable(char const* file)
{
    struct stat info{};
    return ::stat(file, &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uintmax_t>(info.st_size) >= MinUsableBytes;
}

// What the locked part found: the video with its size and modification time, its duration, the
// ffmpeg to run.
struct Job
{
    fs::path ffmpeg;
    std::string video;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    std::int64_t duration = 0;
};

// What a reload gives for one record: the settings (for the ffmpeg lookup) and the record's facts.
struct RecordFacts
{
    state::AppSettings settings;
    bool found = false;
    std::optional<std::string> video_path;
    std::optional<std::int64_t> duration_seconds;
    std::optional<std::string> duration_text;
};

// The facts of the last request with the identity of state.json they were loaded from. The store
// keeps its decoded state on the same identity, so while the file is unchanged a reload gives the
// same record: a repeated request (the frame picker opened again) checks the file under the lock
// instead of copying and normalising the whole state.
struct RememberedFacts
{
    state_store::StateStore const* store = nullptr;
    fs::path state_path;
    repository::fs_utils::FileIdentity identity;
    uuid::Uuid id;
    std::shared_ptr<RecordFacts const> facts; // shared, not copied: the settings are large
};

std::mutex remembered_mutex;
std::optional<RememberedFacts> remembered; // guarded by remembered_mutex

[[nodiscard]] std::shared_ptr<RecordFacts const> remembered_facts(state_store::StateStore const* store,
                                                          fs::path const& state_path,
                                                          repository::fs_utils::FileIdentity const& identity,
                                                          uuid::Uuid const& id)
{
    std::lock_guard const lock(remembered_mutex);
    if (remembered && remembered->store == store && remembered->identity == identity && remembered->id == id &&
        remembered->state_path == state_path)
    {
        return remembered->facts;
    }
    return nullptr;
}

// Steps 1 to 6 under the state lock: the record's facts, from the remembered ones while state.json is
// unchanged, else from a reload.
[[nodiscard]] Result<std::shared_ptr<RecordFacts const>> read_record_facts(Host const& host, uuid::Uuid const& id)
{
    auto guard = host.backend.lock_state();
    if (!guard)
    {
        return std::move(guard).error();
    }
    auto state_path = host.store->app_state_path();
    if (!state_path)
    {
        return std::move(state_path).error();
    }
    auto const before = repository::fs_utils::file_identity(*state_path);
    if (before)
    {
        if (auto facts = remembered_facts(host.store, *state_path, *before, id))
        {
            return facts;
        }
    }
    auto loaded = host.store->load_state();
    if (!loaded)
    {
        return std::move(loaded).error();
    }
    auto facts = std::make_shared<RecordFacts>();
    facts->settings = std::move(loaded->settings);
    auto const video = loaded->videos.find_if([&](auto const& v) { return v.id == id; });
    if (video != loaded->videos.end())
    {
        facts->found = true;
        facts->video_path = video->downloaded_video_path;
        facts->duration_seconds = video->duration_seconds;
        facts->duration_text = video->duration_text;
    }
    // Remembered only when the load neither rewrote the file nor fell back from it.
    bool const recovered = loaded->status_text == state_store::RecoveredFromLastGoodText ||
                           loaded->status_text == state_store::RecoveredToDefaultText;
    if (before && !recovered && repository::fs_utils::file_identity(*state_path) == before)
    {
        std::lock_guard const lock(remembered_mutex);
        remembered = RememberedFacts{host.store, *state_path, *before, id, facts};
    }
    return std::shared_ptr<RecordFacts const>(std::move(facts));
}

[[nodiscard]] Result<Job> read_job(Host const& host, uuid::Uuid const& id)
{
    auto read = read_record_facts(host, id);
    if (!read)
    {
        return std::move(read).error();
    }
    auto const& facts = *read;
    Job job;
    auto ffmpeg = host.find_ffmpeg ? host.find_ffmpeg(facts->settings) : std::nullopt;
    if (!ffmpeg)
    {
        return refusal(NoFfmpegText, ErrorKind::NotFound);
    }
    job.ffmpeg = std::move(*ffmpeg);
    if (!facts->found)
    {
        return refusal(NoRecordText, ErrorKind::NotFound);
    }
    if (!facts->video_path)
    {
        return refusal(NoVideoText, ErrorKind::NotFound);
    }
    job.video = repository::relink::normalize_local_path_text(*facts->video_path);
    // The check for a regular file also gives the metadata the frame names are made of.
    struct stat info{};
    if (job.video.empty() || ::stat(job.video.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        return refusal(NoVideoText, ErrorKind::NotFound);
    }
    job.size = static_cast<std::uint64_t>(info.st_size);
    job.mtime = info.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(info.st_mtim.tv_sec) : 0;
    std::optional<std::int64_t> duration = facts->duration_seconds;
    if (!duration && facts->duration_text)
    {
        duration = control_center::duration_text_to_seconds(*facts->duration_text);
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
    auto root = host.user_data_root();
    if (!root)
    {
        return std::move(root).error();
    }
    // The names are built as texts: for an unchanged video the twelve stats are the whole work, and
    // path objects would cost more than they.
    auto folder = repository::paths::managed_thumbnail_cache_dir_text(*root);
    repository::paths::append_path_name(folder, ::thumbnail::TimelineFolderName);
    // The folders are made before the first extraction: when every frame is there, they are too.
    bool folder_ready = false;
    auto stem = folder;
    repository::paths::append_path_name(stem,
                                        "timeline-" + uuid::to_string(id) + "-" + std::to_string(job->size) +
                                            "-" + std::to_string(job->mtime) + "-");
    // The names differ only in an ASCII tail: when the common part is already valid UTF-8, each name
    // is its own answer text.
    bool const stem_is_text = url::utf8_lossy(stem) == stem;
    VideoTimelineSnapshot snapshot;
    snapshot.duration_seconds = job->duration;
    snapshot.frames.reserve(FrameCount);
    auto const stamps = timeline_stamps(job->duration);
    for (std::size_t i = 0; i < stamps.size(); ++i)
    {
        std::string file;
        file.reserve(stem.size() + 8); // one allocation: the index and ".jpg"
        file.append(stem).append(std::to_string(i)).append(".jpg");
        if (!usable(file.c_str()))
        {
            if (!folder_ready)
            {
                auto cache = ::thumbnail::thumbnail_cache_dir(host.user_data_root);
                if (!cache)
                {
                    return std::move(cache).error();
                }
                std::error_code error;
                fs::create_directories(folder, error);
                if (error)
                {
                    return make_error(ErrorKind::Io, state::display_error(error));
                }
                folder_ready = true;
            }
            child_process::Command command;
            command.program = job->ffmpeg;
            command.arguments = std::vector<std::string>{"-y",
                                 "-ss",
                                 timestamp_text(stamps[i]),
                                 "-i",
                                 job->video,
                                 "-frames:v",
                                 "1",
                                 "-vf",
                                 "scale=360:240:force_original_aspect_ratio=decrease",
                                 "-q:v",
                                 "3",
                                 file};
            auto started = child_process::ChildProcess::start(command);
            if (!started)
            {
                return std::move(started).error();
            }
            auto finished = started->wait(child_process::WaitOptions{host.frame_time_limit, {}, {}});
            bool const made = finished && finished->ending == child_process::Ending::Exited &&
                              finished->exit_code == 0 && usable(file.c_str());
            if (!made)
            {
                std::error_code ignored;
                fs::remove(file, ignored);
                continue;
            }
        }
        snapshot.frames.push_back(
            VideoTimelineFrame{stamps[i], stem_is_text ? std::move(file) : url::utf8_lossy(file)});
    }
    if (snapshot.frames.empty())
    {
        return refusal(NoFrameText);
    }
    return snapshot;
}

} // namespace commands::timeline
