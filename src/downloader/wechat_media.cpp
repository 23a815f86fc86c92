/*
 * Saves one Channels video into a folder under a unique wechat-sph name. A resolved post goes link
 * by link through the same single-link function, which hands manifests to ffmpeg and other links
 * to curl. After a curl transfer the content type is tested first, then the absolute size, then
 * the size against the announced one, so the target path is returned only for a file that passed.
 * Request headers are layered: defaults first, then whatever the passthrough filter keeps of the
 * caller's headers.
 */
#include "downloader/wechat_media.hpp"

#include <algorithm>
#include <system_error>

#include "base/ascii.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "downloader/wechat.hpp"
#include "state/error_text.hpp"

namespace downloader::wechat
{

namespace fs = std::filesystem;
namespace rf = resolver_fetch;

namespace
{

constexpr std::string_view ImageText = "视频号直链返回的是图片（{}），该分享内容可能是图片动态而不是视频";
constexpr std::string_view TooSmallText = "视频号直链下载失败：返回内容过小，可能是签名已失效，请重新复制分享链接";

// ImageText has to keep its "{}": without it, find would return npos and replace would throw.
std::string image_text(std::string_view type)
{
    std::string text(ImageText);
    text.replace(text.find("{}"), 2, type);
    return text;
}

// On a shared name the given header wins over the default, but only names that survive the
// passthrough filter get that far. The defaults arrive by value, so the caller's map stays
// untouched.
HeaderMap overlaid(HeaderMap defaults, HeaderMap const& given)
{
    for (auto& [name, value] : sanitized_wechat_passthrough_headers(given))
    {
        defaults[name] = value;
    }
    return defaults;
}

} // namespace

std::string channels_origin()
{
    return "https://" + std::string(platform::WeChatChannelsWebHost);
}

std::int64_t resume_threshold(std::int64_t expected_size)
{
    // The share rules for small files and the fixed gap for large ones; they cross near 3.5
    // million bytes. For 1,000,000 the result is 850,000 (against 475,712); for 10,000,000 it is
    // 9,475,712 (against 8,500,000).
    auto const scaled = static_cast<std::int64_t>(static_cast<double>(expected_size) * 0.85);
    return std::max(scaled, expected_size - 524'288);
}

HeaderMap normalized_wechat_media_request_headers(HeaderMap const& headers)
{
    auto const origin = channels_origin();
    return overlaid({{"User-Agent", std::string(PhoneMediaAgent)}, {"Referer", origin + "/"}, {"Origin", origin}},
                    headers);
}

Result<fs::path> download_wechat_media_url(rf::Context const& context,
                                           std::string_view media_link,
                                           fs::path const& folder,
                                           HeaderMap const& headers,
                                           std::optional<std::int64_t> expected_size,
                                           std::optional<fs::path> const& ffmpeg)
{
    std::error_code made;
    fs::create_directories(folder, made);
    // A folder that already exists sets no error, so this is reached only when the folder could
    // not be made.
    if (made)
    {
        return make_error(ErrorKind::Io, state::display_error(made));
    }
    auto const link = normalize_wechat_url_candidate(media_link);
    if (!link)
    {
        return make_error(ErrorKind::Invalid, "视频号直链无效，缺少可下载地址");
    }
    auto const request_headers = normalized_wechat_media_request_headers(headers);
    // The lower-cased copy is for the test only; the link itself is passed on unchanged, since
    // paths and signatures can depend on case.
    if (ascii::to_lower(*link).find(".m3u8") != std::string::npos)
    {
        if (!ffmpeg)
        {
            return make_error(ErrorKind::Tool, "解析到视频号 m3u8，但当前未找到 ffmpeg");
        }
        // ffmpeg opens the link by itself, outside transfer_media, so the host has to be checked
        // before it starts.
        if (!rf::manifest_host_allowed(context, *link))
        {
            return make_error(ErrorKind::Invalid, std::string(rf::NonPublicAddressText));
        }
        auto const target = rf::unique_download_path(folder, "wechat-sph", "mp4");
        std::string block;
        // ffmpeg takes its request headers as one string with CRLF after each line. The User-Agent
        // travels in this block too, unlike in the curl branch.
        for (auto const& [name, value] : request_headers)
        {
            block += name + ": " + value + "\r\n";
        }
        rf::FfmpegRun run;
        run.ffmpeg = *ffmpeg;
        // "-headers" applies to the input and so must stand before "-i". "-c copy" repackages the
        // streams without re-encoding them.
        run.arguments = {"-y", "-headers", block, "-i", *link, "-c", "copy", target.string()};
        run.target = target;
        run.time_limit = WeChatMediaTimeLimit;
        run.start_text = "无法启动 ffmpeg 下载视频号 m3u8：";
        run.failure_text = "ffmpeg 下载视频号 m3u8 失败";
        if (auto copied = rf::run_ffmpeg(context, run); !copied)
        {
            auto const& message = copied.error().message;
            // A message that begins with start_text passes unchanged; other messages may quote
            // ffmpeg's output and are sanitised.
            return make_error(copied.error().kind,
                              message.starts_with(run.start_text) ? message : sanitize_sensitive_text(message));
        }
        return target;
    }

    auto const target = rf::unique_download_path(folder, "wechat-sph", "mp4");
    rf::MediaTransfer transfer;
    transfer.link = *link;
    transfer.target = target;
    auto const agent = request_headers.find("User-Agent");
    transfer.user_agent = agent != request_headers.end() ? agent->second : std::string(PhoneMediaAgent);
    for (auto const& [name, value] : request_headers)
    {
        // The agent already has its own field, so no spelling of that header may enter the list as
        // well.
        if (ascii::to_lower(name) != "user-agent")
        {
            transfer.headers.push_back(name + ": " + value);
        }
    }
    transfer.time_limit = WeChatMediaTimeLimit;
    transfer.start_text = "无法启动 curl 下载视频号直链：";
    transfer.failure_text = "视频号直链下载失败";
    // Captures transfer by reference, so after the resume step changes start_text the comparison
    // uses the new text.
    auto sanitized_failure = [&](Error const& error) -> Error
    {
        if (error.message.starts_with(transfer.start_text))
        {
            return error;
        }
        return Error{error.kind, sanitize_sensitive_text(error.message)};
    };
    auto type = rf::transfer_media(context, transfer);
    if (!type)
    {
        return sanitized_failure(type.error());
    }
    // Tested before the size, because an image can be large enough to pass the size checks.
    if (type->starts_with("image/"))
    {
        rf::remove_file_quietly(target);
        return make_error(ErrorKind::Invalid, image_text(*type));
    }
    std::error_code size_error;
    auto const size = fs::file_size(target, size_error);
    // Exactly 1024 bytes is still refused and 1025 passes. A file whose size cannot be read is
    // treated the same way.
    if (size_error || size <= 1024)
    {
        rf::remove_file_quietly(target);
        return make_error(ErrorKind::Network, std::string(TooSmallText));
    }
    // Without a positive announced size there is nothing to compare with, so the file is accepted
    // as it is.
    if (!expected_size || *expected_size <= 0)
    {
        return target;
    }
    auto const threshold = resume_threshold(*expected_size);
    if (static_cast<std::int64_t>(size) >= threshold)
    {
        return target;
    }
    // The same transfer is used again with the same link, target and headers, so the second run
    // adds to the partial file. Its answer can again be an image, hence the repeated type check.
    transfer.resume = true;
    transfer.start_text = "无法启动 curl 补全视频号直链：";
    transfer.failure_text = "视频号直链补全失败";
    type = rf::transfer_media(context, transfer);
    if (!type)
    {
        return sanitized_failure(type.error());
    }
    if (type->starts_with("image/"))
    {
        rf::remove_file_quietly(target);
        return make_error(ErrorKind::Invalid, image_text(*type));
    }
    // This is the size of the whole file, not of the added part, so it is held against the same
    // threshold.
    auto const resumed = static_cast<std::int64_t>(rf::file_size_or_zero(target));
    if (resumed >= threshold)
    {
        return target;
    }
    rf::remove_file_quietly(target);
    return make_error(ErrorKind::Network,
                      "视频号直链下载失败：文件体积明显偏小（" +
                          metadata::human_file_size_text(static_cast<std::uint64_t>(std::max<std::int64_t>(resumed, 0))) +
                          " / " + metadata::human_file_size_text(static_cast<std::uint64_t>(*expected_size)) +
                          "），请重新复制分享链接后重试");
}

Result<fs::path> download_wechat_resolved_video(rf::Context const& context,
                                                WeChatSphResolvedVideo const& video,
                                                fs::path const& folder,
                                                std::optional<fs::path> const& ffmpeg)
{
    auto const origin = channels_origin();
    // These desktop defaults are filtered and laid over the phone defaults once more inside
    // download_wechat_media_url.
    auto const headers =
        overlaid({{"User-Agent", std::string(DesktopMediaAgent)}, {"Referer", origin + "/"}, {"Origin", origin}},
                 video.headers);
    auto first = download_wechat_media_url(context, video.video_url, folder, headers, video.file_size, ffmpeg);
    // A backup with the same text as the primary link would only repeat the failure, so the first
    // error is returned as it stands.
    if (first || !video.backup_url || *video.backup_url == video.video_url)
    {
        return first;
    }
    auto second = download_wechat_media_url(context, *video.backup_url, folder, headers, video.file_size, ffmpeg);
    if (second)
    {
        return second;
    }
    // The error kind comes from the backup attempt, while the message keeps both reasons, the
    // primary one first.
    return make_error(second.error().kind, first.error().message + "\n备用直链也失败：" + second.error().message);
}

} // namespace downloader::wechat
