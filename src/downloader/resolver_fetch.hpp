#pragma once

// The curl and ffmpeg traffic of the platform resolvers: page fetches (body capped, error text from
// curl's standard error), media transfers to a file, manifests copied by ffmpeg, and the naming of
// downloaded files.
//
// Every child is started through child_process with a time limit and, when the context names a task,
// is registered with it, so pause, cancel and exit end it; a transfer that did not finish leaves no
// file. Every curl run is limited to http and https ("--proto", "--proto-redir") and gets "--" before
// its link. The user's own link and the fixed platform hosts are fetched with "-L"; a link that a page,
// an API answer or a capture supplied is fetched one checked hop at a time: each hop's host must
// resolve to addresses the context's filter accepts (public ones only without a filter) and curl is
// pinned to the checked address.
//
// Threading: any thread; blocks while its children run. Errors: one Chinese sentence each.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "downloader/douyin.hpp"
#include "downloader/enrichment.hpp"
#include "downloader/media_enrichment.hpp"
#include "downloader/platform.hpp"
#include "state/child_process.hpp"

namespace downloader::resolver_fetch
{

inline constexpr std::string_view IphoneSafariAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/16.0 Mobile/15E148 Safari/604.1";
inline constexpr std::string_view IphoneWebViewAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Mobile/15E148";
inline constexpr std::string_view EffectiveUrlMarker = "\nMOVUNA_EFFECTIVE_URL:%{url_effective}";
inline constexpr std::size_t MaxPageBytes = 16U * 1024U * 1024U;
inline constexpr std::string_view PageTooLargeText = "页面内容过大（超过 16 MB），已停止读取";
inline constexpr std::string_view NonPublicAddressText = "媒体地址不是公网地址，已拒绝下载";
inline constexpr std::chrono::seconds PageTimeLimit{45};
inline constexpr std::chrono::seconds MediaTimeLimit{600};
inline constexpr std::chrono::seconds CaptureTimeLimit{900};
inline constexpr int MaxMediaRedirects = 5;

// Where the platform pages are fetched from; tests point these at a loopback server.
struct Origins
{
    std::string douyin_web{platform::DouyinWebOrigin};
    std::string douyin_share{platform::DouyinShareOrigin};
    std::string douyin_mobile_share{platform::DouyinMobileShareOrigin};
    std::string douyin_api{platform::DouyinApiOrigin};
    std::string xiaohongshu_web_root{platform::XiaohongshuWebRoot};
};

struct Context
{
    Origins origins;
    media_enrichment::AddressFilter address_filter; // none: public addresses only
    std::optional<child_process::TaskLink> task;
    std::filesystem::path curl{std::string(media_enrichment::CurlPath)};
};

// A downloaded file and what the pages said about it.
struct Downloaded
{
    std::filesystem::path file;
    DownloadEnrichment enrichment;
};

// A JSON walk for page work, asking the context's task for a stop request (never stopping without a
// task): pause and cancel then end CPU work on a page as they end a child.
[[nodiscard]] douyin::JsonWalk page_walk(Context const& context);
// What a resolver gives when a stop request ended its page work: the download worker's stop marker,
// which the worker and the metadata refresh recognise and never show.
[[nodiscard]] Error stopped_error();

// Standard error decoded and trimmed; the fallback when that is blank.
[[nodiscard]] std::string curl_stderr_or(std::string_view fallback, std::string_view standard_error);
// "{folder}/{prefix}-{YYYYMMDD at UTC+8}-{uuid v4}.{extension}".
[[nodiscard]] std::filesystem::path
unique_download_path(std::filesystem::path const& folder, std::string_view prefix, std::string_view extension);
// (final link, body) split at the last effective-URL marker; (link, output) without one.
[[nodiscard]] std::pair<std::string, std::string> split_effective_url(std::string_view output,
                                                                      std::string_view link);

// curl with the protocol limits, then `arguments`, "--" and the link; its output is capped at
// MaxPageBytes (over the cap ends the child: PageTooLargeText). The child is registered with the task.
[[nodiscard]] Result<child_process::Finished> run_curl_capped(Context const& context,
                                                              std::vector<std::string> arguments,
                                                              std::string_view link,
                                                              std::chrono::seconds time_limit,
                                                              std::string_view start_text);

[[nodiscard]] Result<std::string> fetch_text_with_headers(Context const& context,
                                                          std::string_view link,
                                                          std::string_view referer,
                                                          std::string_view user_agent,
                                                          std::string_view label);
[[nodiscard]] Result<std::string>
fetch_text_with_referer(Context const& context, std::string_view link, std::string_view referer);
// (final link after redirects, body).
[[nodiscard]] Result<std::pair<std::string, std::string>> resolve_final_url_and_text(Context const& context,
                                                                                     std::string_view link);
// The effective-URL fetch with its own headers and texts (the Xiaohongshu first page uses it).
[[nodiscard]] Result<std::pair<std::string, std::string>>
fetch_with_effective_url(Context const& context,
                         std::string_view link,
                         std::vector<std::string> const& headers,
                         std::string_view user_agent,
                         std::string_view start_text,
                         std::string_view failure_text);

// One media transfer of a supplied link into `target`, hop by hop.
struct MediaTransfer
{
    std::string link;
    std::filesystem::path target;
    std::optional<std::string> user_agent;
    std::vector<std::string> headers;          // "Name: value", on argv
    std::optional<std::filesystem::path> config; // a curl config file holding headers kept off argv
    std::chrono::seconds time_limit{MediaTimeLimit};
    std::string start_text;   // followed by the system's error
    std::string failure_text; // when standard error is blank
    // Continue a short `target`: ask for the bytes after its size ("Range: bytes=N-") into a side file,
    // then append a partial answer (206) or replace the target with a whole one.
    bool resume = false;
};
// The answer's content type, ASCII-lower-cased (empty when none). The file is removed on every failure.
[[nodiscard]] Result<std::string> transfer_media(Context const& context, MediaTransfer const& transfer);

// ffmpeg copying a manifest (or merging) into `target`; the target is removed on failure.
struct FfmpegRun
{
    std::filesystem::path ffmpeg;
    std::vector<std::string> arguments;
    std::filesystem::path target;
    std::chrono::seconds time_limit{MediaTimeLimit};
    std::string start_text;
    std::string failure_text;
    bool require_more_than_1024 = false;
};
[[nodiscard]] Result<void> run_ffmpeg(Context const& context, FfmpegRun const& run);
// The manifest's own host is checked like a media link's first hop.
[[nodiscard]] bool manifest_host_allowed(Context const& context, std::string_view link);

// An HLS manifest copied by ffmpeg into `target` with a Referer and a User-Agent; fails without ffmpeg
// ("解析到 m3u8，但未找到 ffmpeg") or for a manifest host the context may not reach.
[[nodiscard]] Result<void> copy_manifest(Context const& context,
                                         std::optional<std::filesystem::path> const& ffmpeg,
                                         std::string_view link,
                                         std::string_view referer,
                                         std::string_view user_agent,
                                         std::filesystem::path const& target,
                                         std::string_view start_text,
                                         std::string_view failure_text);

void remove_file_quietly(std::filesystem::path const& file);
// 0 when the file cannot be examined.
[[nodiscard]] std::uintmax_t file_size_or_zero(std::filesystem::path const& file);

// One Douyin video into `folder`: curl for a file, ffmpeg for an HLS manifest.
[[nodiscard]] Result<std::filesystem::path> download_douyin_media(Context const& context,
                                                                  std::string_view media_link,
                                                                  std::filesystem::path const& folder,
                                                                  std::string_view referer,
                                                                  std::optional<std::filesystem::path> const& ffmpeg);

} // namespace downloader::resolver_fetch

// These functions under the names the rest of the subsystem knows them by.
namespace downloader::xiaohongshu
{
using downloader::resolver_fetch::fetch_text_with_headers;
using downloader::resolver_fetch::unique_download_path;
using downloader::resolver_fetch::download_douyin_media;
} // namespace downloader::xiaohongshu

// These functions under the names the rest of the subsystem knows them by.
namespace downloader::wechat
{
using downloader::resolver_fetch::curl_stderr_or;
} // namespace downloader::wechat

// These functions under the names the rest of the subsystem knows them by.
namespace downloader::douyin
{
using downloader::resolver_fetch::fetch_text_with_referer;
using downloader::resolver_fetch::resolve_final_url_and_text;
} // namespace downloader::douyin
