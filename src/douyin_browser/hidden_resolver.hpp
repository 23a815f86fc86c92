#pragma once

// The download pipeline's last way to a Douyin video: the page opened in a browser window nobody sees
// (never mapped or focused, yet realised so that its page loads and plays the video, muted),
// with the iPhone user agent and the visible browser's website data (its logins apply), and the media
// the page then loads captured from the window's own requests into a private runtime.
//
// Threading: blocks the calling thread for up to the window wait plus the time limit; must not run on
// the platform's main thread, which builds the window. The window is closed on every path once it was
// received, and a window built after the caller stopped waiting is closed by its builder at once.
// Errors: the address refusals, "内置浏览器兜底只接受抖音页面链接", the user-data folder's text,
// "启动内置浏览器抖音解析器超时", "无法创建内置浏览器抖音解析窗口", and the no-capture sentence.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "douyin_browser/capture.hpp"
#include "platform/platform.hpp"

namespace douyin_browser
{

inline constexpr std::string_view ResolverLabelPrefix = "movuna-douyin-resolver-";
inline constexpr std::string_view ResolverWindowTitle = "Movuna 抖音解析";
inline constexpr std::string_view OnlyDouyinText = "内置浏览器兜底只接受抖音页面链接";
inline constexpr std::string_view ResolverStartTimeoutText = "启动内置浏览器抖音解析器超时";
inline constexpr std::string_view NoCaptureText =
    "内置浏览器已打开抖音页面，但未捕获到可下载视频资源；请确认作品可播放并已完成平台验证";
inline constexpr std::string_view ResolverStoppedText = "内置浏览器抖音解析已随任务停止";
inline constexpr std::string_view IphoneUserAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 "
    "Mobile/15E148 Safari/604.1";

struct DouyinBrowserResolvedMedia
{
    std::optional<std::int64_t> estimated_size_bytes;
    std::string media_url; // full address: memory only
    std::string page_url;
    std::string title;
    std::string author;
    std::string description;
    std::string publish_date;
    std::string media_type;
    Headers headers; // memory only
};

struct HiddenResolverOptions
{
    std::function<Result<std::filesystem::path>()> user_data_root;
    std::chrono::milliseconds window_wait{8000};
    std::chrono::milliseconds poll_interval{150};
    // How long a non-empty capture list must have stood before a resource is taken.
    std::chrono::milliseconds settle_time{900};
    // Asked at every poll: a stopped task (or the application's exit) ends the wait at once rather
    // than after the time limit. Unset: only the limit ends it.
    std::function<bool()> stop_requested;
};

// The script that starts every media element of the page muted (appended to the page script).
[[nodiscard]] std::string_view resolver_mute_script();

[[nodiscard]] Result<DouyinBrowserResolvedMedia> resolve_douyin_media_with_hidden_browser(platform::Platform& desktop,
                                                                                         HiddenResolverOptions const& options,
                                                                                         std::string_view link,
                                                                                         std::chrono::milliseconds time_limit);

} // namespace douyin_browser
