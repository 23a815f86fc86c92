#pragma once

// The download paths whose resolvers are not in this program yet: in-app capture downloads, WeChat
// Channels resolution and direct links, the Douyin canonical link and direct-link fallback, the hidden
// browser and the Xiaohongshu fallback. Each answers one clear sentence, so the worker fails the task
// (or records the fallback's failure) the same way it will once the resolver exists.
//
// Threading: any thread. Errors: always the sentence of the path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace downloader::pending_resolvers
{

inline constexpr std::string_view CaptureUnavailableText = "本版本暂不支持下载内置浏览器捕获的资源";
inline constexpr std::string_view WeChatUnavailableText = "本版本暂不支持视频号链接解析";
inline constexpr std::string_view DouyinFallbackUnavailableText = "本版本暂不支持抖音直链兜底";
inline constexpr std::string_view HiddenBrowserUnavailableText = "本版本暂不支持内置浏览器兜底";
inline constexpr std::string_view XiaohongshuFallbackUnavailableText = "本版本暂不支持小红书直链兜底";

[[nodiscard]] Result<std::filesystem::path>
download_browser_captured_media(std::filesystem::path const& download_folder);
[[nodiscard]] Result<std::filesystem::path>
resolve_and_download_wechat_share(std::string_view link, std::filesystem::path const& download_folder);
[[nodiscard]] Result<std::filesystem::path>
download_wechat_media_link(std::string_view link, std::filesystem::path const& download_folder);
// The canonical video link of a Douyin link; nothing when it cannot be resolved (the task link is kept).
[[nodiscard]] std::optional<std::string> resolve_douyin_canonical_video_link(std::string_view link);
[[nodiscard]] Result<std::filesystem::path>
douyin_fallback_download(std::string_view link, std::filesystem::path const& download_folder);
[[nodiscard]] Result<std::filesystem::path> resolve_douyin_media_with_hidden_browser(std::string_view link);
[[nodiscard]] Result<std::filesystem::path>
xiaohongshu_fallback_download(std::string_view link, std::filesystem::path const& download_folder);

} // namespace downloader::pending_resolvers
