#pragma once

// Douyin from its own pages and web APIs: the metadata of a work without downloading it, the canonical
// video link of any Douyin link (short links included) and the direct download that follows failed
// yt-dlp attempts. Pages are read with the rules of downloader/douyin.hpp and fetched through
// downloader/resolver_fetch.hpp, at the origins the context names.
//
// Threading: the calling worker thread; blocks while curl runs.
// Errors: one Chinese sentence each (the page fetch's own, or the sentences below).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "downloader/resolver_fetch.hpp"

namespace downloader::douyin
{

inline constexpr std::string_view NoAwemeIdText = "未从抖音链接解析到作品 ID";
inline constexpr std::string_view NoShareAwemeIdText = "未从抖音分享链接解析到作品 ID";
inline constexpr std::string_view NoSocialMetadataText = "抖音页面未返回作者、封面或互动数据";
inline constexpr std::string_view NoMediaLinkText = "未在抖音页面或接口中解析到可下载视频地址";

[[nodiscard]] Result<DownloadEnrichment> fetch_douyin_enrichment_from_pages(resolver_fetch::Context const& context,
                                                                           std::string_view link);
[[nodiscard]] Result<std::string> resolve_douyin_canonical_video_link(resolver_fetch::Context const& context,
                                                                      std::string_view link);
[[nodiscard]] Result<resolver_fetch::Downloaded>
douyin_fallback_download(resolver_fetch::Context const& context,
                         std::string_view link,
                         std::filesystem::path const& folder,
                         std::optional<std::filesystem::path> const& ffmpeg);

} // namespace downloader::douyin
