#pragma once

// Saving media that the in-app browser (or the hidden browser) captured: a direct file through curl
// with the page's replayed request headers, a streaming manifest through ffmpeg, and separate picture
// and sound tracks downloaded one after the other and merged. Files clearly smaller than the browser
// measured are refused.
//
// Replayed headers (User-Agent, Referer, Origin, Cookie) reach curl through a config file readable
// only by this user, in a private folder removed after the run, never on the command line. ffmpeg
// takes request headers only as an argument, so a manifest's header block is on its command line.
//
// Threading: the calling worker thread; blocks while curl or ffmpeg runs.
// Errors: one Chinese sentence each, child output passed through sanitize_sensitive_text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "downloader/resolver_fetch.hpp"

namespace downloader::browser_capture
{

using Headers = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view SchemeText = "浏览器捕获资源只允许使用 http/https";
inline constexpr std::string_view InvalidAddressText = "浏览器捕获资源地址无效";
inline constexpr std::string_view TooSmallText = "返回内容过小，资源签名或登录状态可能已经失效";
inline constexpr std::string_view BelowEstimateText = "下载文件明显小于浏览器探测大小，已拒绝保存不完整文件";

// The replayed headers in their canonical spelling, blank, over-long and CR/LF values dropped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> replayed_headers(Headers const& headers);
// max(floor(E × 0.8), E − 2 MiB) for a known estimate above 0.
[[nodiscard]] std::optional<std::uint64_t> minimum_size(std::optional<std::uint64_t> estimated);

struct Capture
{
    std::string address;
    Headers headers;
    std::optional<std::uint64_t> estimated_size;
    std::string media_type;
};

// What the hidden browser found for a Douyin link: the resource and what it saw of the page.
struct HiddenBrowserResource
{
    Capture capture;
    std::string page_title;
    std::string author_nickname;
    std::string publish_time;
    std::string publish_text;
    std::string page_link;
};

[[nodiscard]] Result<std::filesystem::path>
download_browser_captured_media(resolver_fetch::Context const& context,
                                Capture const& capture,
                                std::filesystem::path const& folder,
                                std::optional<std::filesystem::path> const& ffmpeg);

[[nodiscard]] Result<std::filesystem::path>
download_browser_captured_media_with_audio(resolver_fetch::Context const& context,
                                           Capture const& video,
                                           std::optional<std::string> const& audio_address,
                                           Headers const& audio_headers,
                                           std::filesystem::path const& folder,
                                           std::optional<std::filesystem::path> const& ffmpeg);

} // namespace downloader::browser_capture

// These functions under the names the rest of the subsystem knows them by.
namespace downloader::wechat
{
using downloader::browser_capture::download_browser_captured_media_with_audio;
using downloader::browser_capture::download_browser_captured_media;
} // namespace downloader::wechat
