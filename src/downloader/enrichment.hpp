#pragma once

// DownloadEnrichment: what one source (yt-dlp's JSON, a page reader, a resolver, an in-app capture, the
// local probe) found about one video. Memory only: it feeds the task and the library record and is never
// written anywhere as such. An absent value and a blank text mean the same everywhere; normalisation
// (downloader::metadata::normalize_download_enrichment) turns the one into the other.
//
// Threading: a plain value. Errors: none.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace downloader
{

struct DownloadEnrichment
{
    std::string platform; // a platform label or a source's own name; may be empty
    std::optional<std::string> title;
    std::optional<std::string> original_title;
    std::optional<std::string> author_nickname;
    std::optional<std::string> author_id;
    std::optional<std::string> author_homepage;
    std::optional<std::string> source_link;
    std::optional<std::string> share_link;
    std::optional<std::string> publish_time;
    std::optional<std::string> publish_text;
    std::vector<std::string> tags;
    std::optional<std::string> duration_text;
    std::optional<std::string> resolution_text;
    std::optional<std::string> file_size_text;
    std::optional<std::string> video_first_frame_path;
    std::optional<std::string> post_cover_path;
    std::optional<std::string> post_cover_url;
    std::optional<std::int64_t> duration_seconds;
    std::optional<double> publish_timestamp;
    std::optional<std::int64_t> like_count;
    std::optional<std::int64_t> comment_count;
    std::optional<std::int64_t> share_count;
    std::optional<std::int64_t> favorite_count;
    std::optional<std::int64_t> play_count;

    friend bool operator==(DownloadEnrichment const&, DownloadEnrichment const&) = default;
};

} // namespace downloader
