#include "downloader/browser_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "downloader/douyin.hpp"
#include "downloader/wechat.hpp"
#include "state/error_text.hpp"
#include "state/work_folder.hpp"

namespace downloader::browser_capture
{

namespace fs = std::filesystem;
namespace rf = resolver_fetch;

namespace
{

constexpr std::size_t MaxHeaderValueBytes = 32768;

Error sanitized(Error error)
{
    error.message = wechat::sanitize_sensitive_text(error.message);
    return error;
}

// A private folder with one curl config file holding the headers; removed with the object.
class HeaderConfig
{
  public:
    static Result<HeaderConfig> write(std::vector<std::pair<std::string, std::string>> const& headers)
    {
        auto const base = work_folder::temp_folder();
        std::string pattern = (base / "movuna-capture-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
        {
            return make_error(ErrorKind::Io, state::display_error(std::error_code(errno, std::generic_category())));
        }
        HeaderConfig config{fs::path(pattern)};
        std::string text;
        for (auto const& [name, value] : headers)
        {
            text += "header = \"";
            for (char c : name + ": " + value)
            {
                if (c == '\\' || c == '"')
                {
                    text.push_back('\\');
                }
                text.push_back(c);
            }
            text += "\"\n";
        }
        int const fd = ::open(config.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
        {
            return make_error(ErrorKind::Io, state::display_error(std::error_code(errno, std::generic_category())));
        }
        std::size_t written = 0;
        while (written < text.size())
        {
            auto const n = ::write(fd, text.data() + written, text.size() - written);
            if (n <= 0)
            {
                auto const code = errno;
                ::close(fd);
                return make_error(ErrorKind::Io, state::display_error(std::error_code(code, std::generic_category())));
            }
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return config;
    }

    HeaderConfig(HeaderConfig&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
    HeaderConfig& operator=(HeaderConfig&&) = delete;
    HeaderConfig(HeaderConfig const&) = delete;
    HeaderConfig& operator=(HeaderConfig const&) = delete;
    ~HeaderConfig()
    {
        if (!folder_.empty())
        {
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
        }
    }

    [[nodiscard]] fs::path file() const { return folder_ / "headers.conf"; }

  private:
    explicit HeaderConfig(fs::path folder) : folder_(std::move(folder)) {}
    fs::path folder_;
};

} // namespace

std::vector<std::pair<std::string, std::string>> replayed_headers(Headers const& headers)
{
    static constexpr std::array<std::string_view, 4> Names = {"User-Agent", "Referer", "Origin", "Cookie"};
    std::vector<std::pair<std::string, std::string>> out;
    for (auto name : Names)
    {
        for (auto const& [given, raw] : headers)
        {
            if (ascii::to_lower(given) != ascii::to_lower(name))
            {
                continue;
            }
            auto const value = douyin::trim_unicode_space(raw);
            if (!value.empty() && value.size() <= MaxHeaderValueBytes &&
                value.find_first_of("\r\n") == std::string_view::npos)
            {
                out.emplace_back(std::string(name), std::string(value));
                break;
            }
        }
    }
    return out;
}

std::optional<std::uint64_t> minimum_size(std::optional<std::uint64_t> estimated)
{
    if (!estimated || *estimated == 0)
    {
        return std::nullopt;
    }
    auto const share = *estimated / 5 * 4 + (*estimated % 5) * 4 / 5;
    auto const less = *estimated > 2097152 ? *estimated - 2097152 : 0;
    return std::max(share, less);
}

Result<fs::path> download_browser_captured_media(rf::Context const& context,
                                                 Capture const& capture,
                                                 fs::path const& folder,
                                                 std::optional<fs::path> const& ffmpeg)
{
    std::error_code made;
    fs::create_directories(folder, made);
    if (made)
    {
        return make_error(ErrorKind::Io, state::display_error(made));
    }
    auto parsed = url::parse(douyin::trim_unicode_space(capture.address));
    if (!parsed)
    {
        return make_error(ErrorKind::Invalid, std::string(InvalidAddressText));
    }
    if (parsed->scheme != "http" && parsed->scheme != "https")
    {
        return make_error(ErrorKind::Invalid, std::string(SchemeText));
    }
    auto const address = parsed->href();
    auto const lowered = ascii::to_lower(address);
    std::string type(douyin::trim_unicode_space(capture.media_type));
    for (auto& c : type)
    {
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    auto const headers = replayed_headers(capture.headers);
    bool const manifest = type == "HLS" || type == "DASH" || lowered.find(".m3u8") != std::string::npos ||
                          lowered.find(".mpd") != std::string::npos;
    if (manifest)
    {
        if (!ffmpeg)
        {
            return make_error(ErrorKind::Tool, "捕获到流媒体清单，但当前未找到 ffmpeg");
        }
        if (!rf::manifest_host_allowed(context, address))
        {
            return make_error(ErrorKind::Invalid, std::string(rf::NonPublicAddressText));
        }
        auto const target = rf::unique_download_path(folder, "browser-capture", "mp4");
        rf::FfmpegRun run;
        run.ffmpeg = *ffmpeg;
        run.arguments = {"-y"};
        if (!headers.empty())
        {
            std::string block;
            for (auto const& [name, value] : headers)
            {
                block += name + ": " + value + "\r\n";
            }
            run.arguments.emplace_back("-headers");
            run.arguments.push_back(std::move(block));
        }
        for (auto const& tail : {std::string("-i"), address, std::string("-c"), std::string("copy"), target.string()})
        {
            run.arguments.push_back(tail);
        }
        run.target = target;
        run.time_limit = rf::CaptureTimeLimit;
        run.start_text = "无法启动 ffmpeg 下载浏览器捕获资源：";
        run.failure_text = "ffmpeg 下载浏览器捕获资源失败";
        run.require_more_than_1024 = true;
        if (auto copied = rf::run_ffmpeg(context, run); !copied)
        {
            return sanitized(std::move(copied).error());
        }
        return target;
    }
    std::string_view const extension = (type == "WEBM" || lowered.find(".webm") != std::string::npos) ? "webm"
                                       : lowered.find(".mov") != std::string::npos                     ? "mov"
                                                                                                        : "mp4";
    auto const target = rf::unique_download_path(folder, "browser-capture", extension);
    auto config = HeaderConfig::write(headers);
    if (!config)
    {
        return std::move(config).error();
    }
    rf::MediaTransfer transfer;
    transfer.link = address;
    transfer.target = target;
    transfer.config = config->file();
    transfer.time_limit = rf::CaptureTimeLimit;
    transfer.start_text = "无法启动 curl 下载浏览器捕获资源：";
    transfer.failure_text = "浏览器捕获资源下载失败";
    if (auto sent = rf::transfer_media(context, transfer); !sent)
    {
        return sanitized(std::move(sent).error());
    }
    auto const size = rf::file_size_or_zero(target);
    if (size <= 1024)
    {
        rf::remove_file_quietly(target);
        return make_error(ErrorKind::Network, std::string(TooSmallText));
    }
    if (auto const least = minimum_size(capture.estimated_size); least && size < *least)
    {
        rf::remove_file_quietly(target);
        return make_error(ErrorKind::Network, std::string(BelowEstimateText));
    }
    return target;
}

Result<fs::path> download_browser_captured_media_with_audio(rf::Context const& context,
                                                            Capture const& video,
                                                            std::optional<std::string> const& audio_address,
                                                            Headers const& audio_headers,
                                                            fs::path const& folder,
                                                            std::optional<fs::path> const& ffmpeg)
{
    auto const audio = audio_address ? douyin::trim_unicode_space(*audio_address) : std::string_view();
    if (audio.empty())
    {
        return download_browser_captured_media(context, video, folder, ffmpeg);
    }
    if (!ffmpeg)
    {
        return make_error(ErrorKind::Tool, "捕获到分离的音视频轨道，但当前未找到 ffmpeg，无法合并完整视频");
    }
    Capture video_track = video;
    video_track.media_type = "MP4";
    auto video_file = download_browser_captured_media(context, video_track, folder, ffmpeg);
    if (!video_file)
    {
        return video_file;
    }
    Capture audio_track{std::string(audio), audio_headers, std::nullopt, "MP4"};
    auto audio_file = download_browser_captured_media(context, audio_track, folder, ffmpeg);
    if (!audio_file)
    {
        rf::remove_file_quietly(*video_file);
        return audio_file;
    }
    auto const merged = rf::unique_download_path(folder, "browser-capture-merged", "mp4");
    rf::FfmpegRun run;
    run.ffmpeg = *ffmpeg;
    run.arguments = {"-y",
                     "-i",
                     video_file->string(),
                     "-i",
                     audio_file->string(),
                     "-map",
                     "0:v:0",
                     "-map",
                     "1:a:0",
                     "-c",
                     "copy",
                     "-movflags",
                     "+faststart",
                     merged.string()};
    run.target = merged;
    run.time_limit = rf::CaptureTimeLimit;
    run.start_text = "无法启动 ffmpeg 合并浏览器音视频轨道：";
    run.failure_text = "ffmpeg 合并浏览器音视频轨道失败";
    run.require_more_than_1024 = true;
    auto result = rf::run_ffmpeg(context, run);
    rf::remove_file_quietly(*video_file);
    rf::remove_file_quietly(*audio_file);
    if (!result)
    {
        return sanitized(std::move(result).error());
    }
    return merged;
}

} // namespace downloader::browser_capture
