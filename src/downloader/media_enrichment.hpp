#pragma once

// What a downloaded file adds to its record: the size text, the probed duration and resolution, a
// first-frame image in "视频首帧" and a cover image in "封面图" under the library root.
//
// The cover comes only from what belongs to this video: a local cover reference, a cover URL named by
// the source, or the thumbnail the same download run wrote next to the video (matched by its exact
// stem). Other images lying in the download folder are never taken: they belong to other videos.
// Cover URLs are fetched only from http(s) hosts that resolve to public addresses. curl never follows
// a redirect itself: each hop's host is resolved and checked here, curl is pinned to the checked
// address (--resolve, so a second lookup cannot answer differently), and the Location it reports is
// checked the same way before the next hop (at most 5 redirects).
//
// Every child (ffprobe, ffmpeg, curl) runs with a time limit and, when a task is given, is registered
// with that task so pause, cancel and exit stop it. Nothing here takes the state lock.
//
// Threading: any thread; blocks while its children run.
// Errors: none reported; every failure leaves the value absent and the caller goes on without it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/enrichment.hpp"
#include "state/child_process.hpp"

namespace downloader::media_enrichment
{

inline constexpr std::string_view FirstFrameFolderName = "视频首帧";
inline constexpr std::string_view CoverFolderName = "封面图";
inline constexpr std::chrono::seconds FrameTimeLimit{60};
inline constexpr std::chrono::seconds CoverTimeLimit{130};
inline constexpr std::string_view CurlPath = "/usr/bin/curl";

// jpg, jpeg, png or webp in any letter case after the last dot of the file name.
[[nodiscard]] bool is_image_path(std::filesystem::path const& path);

// True for a literal or resolved address that is loopback, private, link-local, unspecified,
// multicast or otherwise not a public unicast address (IPv4 and IPv6, IPv4-mapped included).
[[nodiscard]] bool is_non_public_address(std::string_view address);

// Decides whether a cover host may be reached at one of its addresses. Production passes none: only
// public addresses. Tests pass their own to reach a loopback server.
using AddressFilter = std::function<bool(std::string_view host, std::string_view address)>;

inline constexpr int MaxCoverRedirects = 5;

// One checked hop: the URL's host and port and the address curl is pinned to.
struct CoverHop
{
    std::string host;
    std::uint16_t port = 0;
    std::string address;
    bool host_is_address = false;
};

// The hop of an http(s) URL when every address its host resolves to passes the filter (public only
// without one); otherwise nothing.
[[nodiscard]] std::optional<CoverHop> checked_cover_hop(std::string_view url,
                                                        AddressFilter const& filter = {});

// The host of an http(s) URL when every address it resolves to is public; otherwise nothing.
[[nodiscard]] std::optional<std::string> public_cover_host(std::string_view url);

// The curl argument list for one hop of a cover URL (user agent, Referer and Origin chosen from
// `original_url`, protocol limits, no redirect following, the status and Location written to standard
// output, the pin to the checked address when given).
[[nodiscard]] std::vector<std::string> cover_curl_arguments(std::string_view url,
                                                            std::filesystem::path const& temporary_file,
                                                            std::optional<CoverHop> const& pin = {},
                                                            std::string_view original_url = {});

// "{stem}-首帧.jpg" under "视频首帧" from the first seek position that yields an image over 1024 bytes.
[[nodiscard]] std::optional<std::string>
generate_first_frame(std::filesystem::path const& library_root,
                     std::filesystem::path const& video,
                     std::filesystem::path const& ffmpeg,
                     std::optional<child_process::TaskLink> task = {});

// A cover reference (local image or http(s) URL) as "封面图/{video stem}.{ext}" when that name is free or
// is `own_cover` (the record's own cover file, refreshed in place); otherwise under the first free name
// "{video stem}-2.{ext}", ...: a file that may be another record's cover is never overwritten.
[[nodiscard]] std::optional<std::string>
download_cover_url(std::filesystem::path const& library_root,
                   std::filesystem::path const& video,
                   std::string_view cover,
                   std::optional<child_process::TaskLink> task = {},
                   AddressFilter const& filter = {},
                   std::optional<std::filesystem::path> const& own_cover = std::nullopt);

struct EnrichRequest
{
    std::filesystem::path library_root;
    std::filesystem::path video;
    std::optional<std::filesystem::path> ffmpeg;
    std::optional<std::filesystem::path> ffprobe;
    // The thumbnail this video's own download wrote (moved out of its run's folder); it is moved into
    // "封面图" when no other cover is found, and removed otherwise.
    std::optional<std::filesystem::path> run_thumbnail;
    std::optional<child_process::TaskLink> task;
    AddressFilter cover_address_filter; // none: public addresses only
    // The first-frame step already ran beside the validation (its image, if any, is the enrichment's
    // `video_first_frame_path`): it is not run again.
    bool first_frame_made = false;
};

// Size, probe, first frame (unless already made), then the cover: a kept local path, else the URL, else
// the run's thumbnail.
[[nodiscard]] DownloadEnrichment enrich_downloaded_video(EnrichRequest const& request,
                                                         DownloadEnrichment enrichment);

} // namespace downloader::media_enrichment

// These functions under the names the rest of the subsystem knows them by.
namespace downloader::metadata
{
using downloader::media_enrichment::is_image_path;
using downloader::media_enrichment::generate_first_frame;
using downloader::media_enrichment::enrich_downloaded_video;
using downloader::media_enrichment::download_cover_url;
} // namespace downloader::metadata
