#pragma once

// The download paths whose resolvers are not in this program yet: WeChat Channels resolution and
// direct links, and the hidden browser. Each answers one clear sentence, so the worker fails the task
// (or records the fallback's failure) the same way it will once the resolver exists.
//
// Threading: any thread. Errors: always the sentence of the path.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/browser_capture.hpp"
#include "result.hpp"

namespace downloader::pending_resolvers
{

inline constexpr std::string_view WeChatUnavailableText = "本版本暂不支持视频号链接解析";
inline constexpr std::string_view HiddenBrowserUnavailableText = "本版本暂不支持内置浏览器兜底";

[[nodiscard]] Result<std::filesystem::path>
resolve_and_download_wechat_share(std::string_view link, std::filesystem::path const& download_folder);
[[nodiscard]] Result<std::filesystem::path>
download_wechat_media_link(std::string_view link, std::filesystem::path const& download_folder);
[[nodiscard]] Result<browser_capture::HiddenBrowserResource>
resolve_douyin_media_with_hidden_browser(std::string_view link, std::chrono::seconds time_limit);

} // namespace downloader::pending_resolvers
