#pragma once

// Downloading a resolved WeChat Channels post into the library's download folder: the primary media
// link, then the backup link; the headers the video hosts expect (a User-Agent goes with "-A" only,
// never a Cookie); HLS manifests through ffmpeg; and the checks for an expired signature: an image
// answer, a file of 1024 bytes or less, or a file clearly smaller than the announced size, which is
// first resumed once from where it stopped.
//
// Media links come from answers, so each transfer goes hop by hop to public addresses only (the
// context's filter in tests); a failed or refused transfer, and a failed manifest copy, leave no file.
//
// Threading: blocks the calling thread; curl and ffmpeg are registered with the context's task.
// Errors: one Chinese sentence; child error output is sanitised.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "downloader/resolver_fetch.hpp"
#include "downloader/wechat_answer.hpp"

namespace downloader::wechat
{

inline constexpr std::string_view DesktopMediaAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view PhoneMediaAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Mobile/15E148 MicroMessenger/8.0.54";
inline constexpr std::chrono::seconds WeChatMediaTimeLimit{900};

// "https://" and the Channels web host.
[[nodiscard]] std::string channels_origin();

// The larger of E × 0.85 and E − 512 KiB.
[[nodiscard]] std::int64_t resume_threshold(std::int64_t expected_size);

// The phone agent, Referer and Origin of the Channels origin, overlaid by the passthrough headers.
[[nodiscard]] HeaderMap normalized_wechat_media_request_headers(HeaderMap const& headers);

[[nodiscard]] Result<std::filesystem::path>
download_wechat_media_url(resolver_fetch::Context const& context,
                          std::string_view media_link,
                          std::filesystem::path const& folder,
                          HeaderMap const& headers,
                          std::optional<std::int64_t> expected_size,
                          std::optional<std::filesystem::path> const& ffmpeg);

// The primary link, then a distinct backup ("{A}\n备用直链也失败：{B}" when both fail).
[[nodiscard]] Result<std::filesystem::path>
download_wechat_resolved_video(resolver_fetch::Context const& context,
                               WeChatSphResolvedVideo const& video,
                               std::filesystem::path const& folder,
                               std::optional<std::filesystem::path> const& ffmpeg);

} // namespace downloader::wechat
