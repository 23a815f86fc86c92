#pragma once

// Creating library records and not creating them twice: the record of a finished download or an
// imported file, the record a download task stands for when a library file holds tasks only, the
// duplicate test of an append with its comparison texts, and the small helpers every part of the library
// uses to recognise files (the video-file test, the comparison key of a path, a free file name in a
// folder, the text of an unknown key).
//
// Threading: callers hold the state lock when they change records; path_key, video_exists, the record
// builders (file sizes) and unique_file_path touch the file system. Errors: only unique_file_path fails,
// with the display text of the folder-creation error; nothing is created at the returned path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/result.hpp"
#include "downloader/enrichment.hpp"
#include "state/app_state.hpp"
#include "state/task_record.hpp"
#include "state/video_record.hpp"

namespace repository::records
{

// mp4, mov, m4v, mkv, avi in any ASCII case; a name without extension is not a video.
[[nodiscard]] bool is_video_path(std::filesystem::path const& path);
// The same for a bare file name, as a directory listing gives it.
[[nodiscard]] bool is_video_file_name(std::string_view name);

// Two paths name the same file when their keys are equal: normalised input, canonical form when the file
// exists, compare text (trimmed, trailing "/" dropped); case-sensitive.
[[nodiscard]] std::string path_key(std::string_view path_text);

// "{stem}.{ext}" in `folder`, else "{stem}-2.{ext}", "{stem}-3.{ext}", ...: the first that does not exist
// (a symbolic link, even a dangling one, counts as existing).
// The folder is created first.
[[nodiscard]] Result<std::filesystem::path> unique_file_path(std::filesystem::path const& folder,
                                                             std::string_view file_name);

// A key of the record's unknown-key map when it holds a JSON string; "" otherwise.
[[nodiscard]] std::string extra_field_text(state::VideoItem const& record, std::string_view key);

// A completed record of the file, inserted first in `videos`; the caller reads its id there. No
// duplicate test here: callers ask video_exists first.
void add_video_item_record(state::AppState& state,
                           std::filesystem::path const& file,
                           std::string_view platform,
                           std::optional<std::string> const& author,
                           std::optional<std::string> const& link,
                           std::optional<downloader::DownloadEnrichment> const& enrichment,
                           state::Clock const& clock = state::system_clock());

// True when a record names this file by its path, a link field holding a local path, or its original
// path key (web addresses are skipped).
[[nodiscard]] bool video_exists(state::AppState const& state, std::filesystem::path const& file);

// The keys video_exists compares, for many checks against one state: each distinct text is resolved
// once, and a text an earlier set resolved is taken from it (a batch resolves its library before the
// state lock and only the texts that appeared meanwhile under it).
class VideoKeys
{
  public:
    VideoKeys() = default;
    explicit VideoKeys(state::AppState const& state, VideoKeys const* earlier = nullptr);

    // `key` is path_key of the file's text.
    [[nodiscard]] bool contains(std::string const& key) const { return keys_.contains(key); }
    void add(state::VideoItem const& record, VideoKeys const* earlier = nullptr);

  private:
    std::unordered_map<std::string, std::string> text_keys_;
    std::unordered_set<std::string> keys_;
};

// The record a task with a downloaded file stands for; absent without `downloadedVideoPath`.
[[nodiscard]] std::optional<state::VideoItem>
video_from_download_task(state::DownloadTaskSnapshot const& task);

// "YYYY-MM-DD HH:MM:SS" of whole Unix seconds at UTC+8, a moment before that day's 1970 midnight
// counted as that midnight.
[[nodiscard]] std::string publish_time_text(double unix_seconds);

// Compare text with every "https://" and "http://" removed and trailing "/" dropped; no case folding.
[[nodiscard]] std::string normalized_dedupe_text(std::string_view text);

// A link's comparison key: parsed (a missing scheme read as https), fragment dropped, query pairs
// sorted, lower-cased, scheme, "www." and trailing "/" removed. Unparsable text gives its dedupe text.
[[nodiscard]] std::string normalized_link_for_dedupe(std::string_view text);

// Two records stand for the same video: same id, a shared link or platform-id key, the same file,
// name and size/duration, stem and size, title and platform, author, publish time and platform, or the
// same non-zero daily sequence number.
[[nodiscard]] bool video_is_duplicate(state::VideoItem const& a, state::VideoItem const& b);

// The same test without the daily sequence number: a record from another library file numbers its
// days on its own, so an equal number and day says nothing about it being the same video.
[[nodiscard]] bool video_is_duplicate_from_elsewhere(state::VideoItem const& a, state::VideoItem const& b);

} // namespace repository::records
