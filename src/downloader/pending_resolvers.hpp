#pragma once

// The download path whose resolver is not in this program yet: the hidden browser. It answers one clear
// sentence, so the worker records the fallback's failure the same way it will once the resolver exists.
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

inline constexpr std::string_view HiddenBrowserUnavailableText = "本版本暂不支持内置浏览器兜底";

[[nodiscard]] Result<browser_capture::HiddenBrowserResource>
resolve_douyin_media_with_hidden_browser(std::string_view link, std::chrono::seconds time_limit);

} // namespace downloader::pending_resolvers
