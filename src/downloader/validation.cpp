#include "downloader/validation.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.hpp"
#include "downloader/metadata.hpp"
#include "json/reader.hpp"
#include "state/child_process.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace downloader::validation
{
namespace
{

namespace fs = std::filesystem;

void remove_quietly(fs::path const& file)
{
    std::error_code ignored;
    fs::remove(file, ignored);
}

// The first `count` characters (Unicode scalar values) of a UTF-8 text.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t count)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
        {
            if (chars == count)
            {
                return std::string(text.substr(0, i));
            }
            ++chars;
        }
    }
    return std::string(text);
}

// A free name in the folder: "{stem}.{ext}", then "{stem}-2.{ext}", "{stem}-3.{ext}", …
[[nodiscard]] Result<fs::path> unique_file_path(fs::path const& folder, std::string const& name)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    fs::path const as_path(name);
    auto stem = as_path.stem().string();
    auto extension = as_path.extension().string();
    extension = extension.size() > 1 ? extension.substr(1) : std::string("mp4");
    stem =
        metadata::sanitize_name(stem.empty() ? std::string_view("video") : std::string_view(stem), "video");
    auto candidate = folder / (stem + "." + extension);
    for (unsigned n = 2; fs::exists(fs::symlink_status(candidate, error)); ++n)
    {
        candidate = folder / (stem + "-" + std::to_string(n) + "." + extension);
    }
    return candidate;
}

[[nodiscard]] Result<fs::path> rename_with_name(fs::path const& file, std::string const& name)
{
    auto target = unique_file_path(file.parent_path(), name);
    if (!target)
    {
        return std::move(target).error();
    }
    if (target->lexically_normal() == file.lexically_normal())
    {
        return file;
    }
    // A hard link never replaces: a name taken meanwhile by another task makes this step fail instead.
    if (::link(file.c_str(), target->c_str()) != 0)
    {
        int const code = errno;
        if (code != EXDEV && code != EPERM && code != ENOTSUP)
        {
            return make_error(ErrorKind::Io,
                              state::display_error(std::error_code(code, std::system_category())));
        }
        std::error_code error;
        fs::rename(file, *target, error);
        if (error)
        {
            return make_error(ErrorKind::Io, state::display_error(error));
        }
        return *target;
    }
    ::unlink(file.c_str());
    return *target;
}

struct NameParts
{
    std::string date;
    std::string sequence;
    std::string size;
    std::string extension;
};

[[nodiscard]] std::optional<NameParts> name_parts(fs::path const& file,
                                                  std::string_view sequence_date,
                                                  std::uint32_t sequence_number,
                                                  state::Clock const& clock)
{
    std::error_code error;
    (void)fs::status(file, error);
    if (error || !fs::exists(file, error))
    {
        return std::nullopt;
    }
    NameParts parts;
    auto const extension = file.extension().string();
    parts.extension =
        extension.size() > 1 && state::is_valid_utf8(extension) ? extension.substr(1) : std::string("mp4");
    bool const date_ok =
        sequence_date.size() == 8 &&
        std::all_of(sequence_date.begin(), sequence_date.end(), [](char c) { return ascii::is_digit(c); });
    parts.date = date_ok ? std::string(sequence_date) : state::current_date_text(clock);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%03u", sequence_number == 0 ? 1U : sequence_number);
    parts.sequence = buffer;
    parts.size = size_mib_text(file);
    return parts;
}

// What a file is while ffprobe looks at it: the same name, inode, size and modification and change
// times mean the same bytes (every write, rename or replacement moves the change time).
struct ProbeKey
{
    std::string ffprobe;
    std::string media;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    friend bool operator==(ProbeKey const&, ProbeKey const&) = default;
};

[[nodiscard]] std::optional<ProbeKey> probe_key(fs::path const& ffprobe, fs::path const& media)
{
    struct stat info
    {
    };
    if (::stat(media.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        return std::nullopt;
    }
    return ProbeKey{ffprobe.string(),
                    media.string(),
                    info.st_dev,
                    info.st_ino,
                    info.st_size,
                    static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                    static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// A new download is probed by its validation and again by its enrichment, seconds apart; for a large
// file each ffprobe run decodes frames. The last few answers are kept for files that have not changed.
class ProbeMemo
{
  public:
    [[nodiscard]] std::optional<MediaProbe> find(ProbeKey const& key)
    {
        std::lock_guard const lock(mutex_);
        for (auto const& [known, probe] : entries_)
        {
            if (known == key)
            {
                return probe;
            }
        }
        return std::nullopt;
    }

    void remember(ProbeKey key, MediaProbe probe)
    {
        std::lock_guard const lock(mutex_);
        std::erase_if(entries_, [&](auto const& entry) { return entry.first.media == key.media; });
        entries_.emplace_front(std::move(key), std::move(probe));
        if (entries_.size() > Capacity)
        {
            entries_.pop_back();
        }
    }

  private:
    static constexpr std::size_t Capacity = 16;
    std::mutex mutex_;
    std::deque<std::pair<ProbeKey, MediaProbe>> entries_;
};

ProbeMemo& probe_memo()
{
    static ProbeMemo memo;
    return memo;
}

[[nodiscard]] std::optional<MediaProbe> run_ffprobe(fs::path const& ffprobe,
                                                    fs::path const& media,
                                                    std::optional<child_process::TaskLink> task);

} // namespace

std::optional<MediaProbe> probe_media(fs::path const& ffprobe, fs::path const& media, std::optional<child_process::TaskLink> task)
{
    auto const before = probe_key(ffprobe, media);
    if (before)
    {
        if (auto known = probe_memo().find(*before))
        {
            return known;
        }
    }
    auto probe = run_ffprobe(ffprobe, media, std::move(task));
    // Only an answer about bytes that did not change while ffprobe read them is kept.
    if (probe && before && probe_key(ffprobe, media) == before)
    {
        probe_memo().remember(*before, *probe);
    }
    return probe;
}

namespace
{

std::optional<MediaProbe> run_ffprobe(fs::path const& ffprobe, fs::path const& media, std::optional<child_process::TaskLink> task)
{
    child_process::Command command{ffprobe,
                                   {"-v",
                                    "error",
                                    "-select_streams",
                                    "v:0",
                                    "-show_entries",
                                    "stream=codec_name,width,height",
                                    "-show_entries",
                                    "format=format_name,duration",
                                    "-of",
                                    "json",
                                    media.string()},
                                   std::nullopt};
    auto finished = child_process::run(command, ProbeTimeLimit, task);
    if (!finished || finished->ending != child_process::Ending::Exited || finished->exit_code != 0)
    {
        return std::nullopt;
    }
    auto parsed = json::parse(finished->standard_output);
    if (!parsed || !parsed->is_object())
    {
        return std::nullopt;
    }
    auto const& root = *parsed;
    MediaProbe probe;
    if (auto const format = root.find("format"); format != root.end() && format->is_object())
    {
        if (auto const duration = format->find("duration");
            duration != format->end() && duration->is_string())
        {
            auto const text = duration->get<std::string>();
            char* end = nullptr;
            double const value = std::strtod(text.c_str(), &end);
            if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(value))
            {
                probe.duration_seconds = static_cast<std::int64_t>(std::llround(value));
                probe.duration_text = metadata::format_duration_text(*probe.duration_seconds);
            }
        }
        if (auto const name = format->find("format_name"); name != format->end() && name->is_string())
        {
            probe.format_name = name->get<std::string>();
        }
    }
    if (auto const streams = root.find("streams");
        streams != root.end() && streams->is_array() && !streams->empty())
    {
        auto const& first = streams->front();
        if (first.is_object())
        {
            if (auto const codec = first.find("codec_name"); codec != first.end() && codec->is_string())
            {
                probe.codec_name = codec->get<std::string>();
            }
            auto const width = first.find("width");
            auto const height = first.find("height");
            if (width != first.end() && height != first.end() && width->is_number_integer() &&
                height->is_number_integer() && width->get<std::int64_t>() >= 1 &&
                height->get<std::int64_t>() >= 1)
            {
                probe.resolution_text = std::to_string(width->get<std::int64_t>()) + " × " +
                                        std::to_string(height->get<std::int64_t>());
            }
        }
    }
    return probe;
}

} // namespace

std::optional<std::string> refusal_for_probe(std::optional<MediaProbe> const& probe)
{
    if (!probe)
    {
        return std::string(UnreadableMediaText);
    }
    auto const containers = ascii::to_lower(probe->format_name.value_or(""));
    bool image = false;
    std::string_view rest = containers;
    while (true)
    {
        auto const comma = rest.find(',');
        auto const piece = state::trim(rest.substr(0, comma));
        for (std::string_view const name :
             {"image2", "jpeg_pipe", "png_pipe", "webp_pipe", "gif", "bmp_pipe"})
        {
            image = image || piece == name;
        }
        if (comma == std::string_view::npos)
        {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    if (!image && probe->duration_seconds && *probe->duration_seconds > 0)
    {
        return std::nullopt;
    }
    auto const codec = probe->codec_name.value_or("");
    return "下载后媒体校验失败：响应不是可播放视频（容器 " +
           (containers.empty() ? std::string("未知") : containers) + "，编码 " +
           (codec.empty() ? std::string("未知") : codec) + "，时长缺失）";
}

Result<void> validate_new_download_or_remove(std::optional<fs::path> const& ffprobe,
                                             fs::path const& file,
                                             std::optional<child_process::TaskLink> task)
{
    if (!ffprobe)
    {
        remove_quietly(file);
        return make_error(ErrorKind::Tool, std::string(MissingFfprobeText));
    }
    if (auto refusal = refusal_for_probe(probe_media(*ffprobe, file, task)))
    {
        remove_quietly(file);
        return make_error(ErrorKind::Invalid, std::move(*refusal));
    }
    return {};
}

std::string size_mib_text(fs::path const& file)
{
    std::error_code error;
    auto const size = fs::file_size(file, error);
    if (error)
    {
        return "0M";
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1fM", static_cast<double>(size) / 1024.0 / 1024.0);
    return buffer;
}

Result<fs::path> rename_downloaded_video_by_rule(fs::path const& file,
                                                 std::string_view sequence_date,
                                                 std::uint32_t sequence_number,
                                                 state::Clock const& clock)
{
    auto const parts = name_parts(file, sequence_date, sequence_number, clock);
    if (!parts)
    {
        return file;
    }
    if (!file.has_parent_path())
    {
        return make_error(ErrorKind::Invalid, std::string(NoParentText));
    }
    auto const name = metadata::sanitize_name(
        parts->date + "-" + parts->sequence + "-" + parts->size + "." + parts->extension, "video.mp4");
    return rename_with_name(file, name);
}

Result<fs::path> rename_browser_capture_by_page_title(fs::path const& file,
                                                      std::string_view page_title,
                                                      std::string_view sequence_date,
                                                      std::uint32_t sequence_number,
                                                      state::Clock const& clock)
{
    auto const title = metadata::sanitize_name(first_chars(page_title, 80), "内置浏览器视频");
    auto const parts = name_parts(file, sequence_date, sequence_number, clock);
    if (!parts)
    {
        return file;
    }
    if (!file.has_parent_path())
    {
        return make_error(ErrorKind::Invalid, std::string(NoParentText));
    }
    auto const name = metadata::sanitize_name(title + "-" + parts->date + "-" + parts->sequence + "-" +
                                                  parts->size + "." + parts->extension,
                                              "内置浏览器视频.mp4");
    return rename_with_name(file, name);
}

} // namespace downloader::validation
