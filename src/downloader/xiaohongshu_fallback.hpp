#pragma once

// The Xiaohongshu direct download after failed yt-dlp attempts: the note page (and, behind a short
// link, the link's own page) is read for video addresses, the best-scored one is downloaded and the
// note's metadata comes with it.
//
// Threading: the calling worker thread; blocks while curl or ffmpeg runs.
// Errors: one Chinese sentence each.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/resolver_fetch.hpp"

namespace downloader::xiaohongshu
{

inline constexpr std::string_view NoMediaLinkText = "小红书兜底解析失败：未在页面中解析到可下载视频地址";

// Candidate video addresses of one page body, in the order they are collected (repeats kept).
[[nodiscard]] std::vector<std::string> collect_media_candidates(std::string_view body);
// The best-scored acceptable candidate; the later one wins a tie; nothing when none is acceptable.
[[nodiscard]] std::optional<std::string> select_media_candidate(std::vector<std::string> const& candidates);

[[nodiscard]] Result<resolver_fetch::Downloaded>
xiaohongshu_fallback_download(resolver_fetch::Context const& context,
                              std::string_view link,
                              std::filesystem::path const& folder,
                              std::optional<std::filesystem::path> const& ffmpeg);

} // namespace downloader::xiaohongshu
