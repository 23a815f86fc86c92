#pragma once

// What the download pipeline knows about a video besides the file: the size, duration and name texts
// written for the user, the text and number rules every enrichment producer shares, normalising and
// merging enrichments, mapping yt-dlp's JSON description of a link onto an enrichment, and the two
// ways of running yt-dlp for that description (free-standing, and bound to a task so that pause and
// cancel stop it). Also the matching of existing cover images in "封面图" to records without one.
//
// Links reach yt-dlp only when they are http(s), and always after "--", so no link is read as an
// option. Each metadata run has a time limit (90 s) and, when a task is given, is registered with it.
//
// Threading: the text, number and record functions are pure; the yt-dlp reads block the calling thread
// while their child runs and take no state lock (only the registries' own short locks); any thread may
// call them. `attach_cover_paths` lists one folder and changes only the state value it is given.
// Errors: the pure functions and the free-standing read never fail (absent values); the task-bound
// read returns the Chinese sentence of the step that failed, or the stop marker for a quiet end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "downloader/enrichment.hpp"
#include "downloader/media_enrichment.hpp"
#include "downloader/ytdlp.hpp"
#include "json/value.hpp"
#include "state/child_process.hpp"

namespace state
{
class TaskRegistries;
struct AppState;
} // namespace state

namespace downloader::metadata
{

// "999 B", "1.0 KB", "1.5 MB", "2.5 GB": powers of 1000, one decimal.
[[nodiscard]] std::string human_file_size_text(std::uint64_t bytes);

// The size of the file (symbolic links followed) as `human_file_size_text` writes it.
[[nodiscard]] std::optional<std::string> file_size_text(std::filesystem::path const& path);

// "-" for 0 or less, else "{}秒", "{}分{}秒" or "{}时{}分{}秒" without zero padding.
[[nodiscard]] std::string format_duration_text(std::int64_t seconds);

// The trimmed name with each of \ / : * ? " < > | replaced by "-"; the fallback when nothing is left.
[[nodiscard]] std::string sanitize_name(std::string_view name, std::string_view fallback);

// The text trimmed of Unicode white space; absent when nothing is left.
[[nodiscard]] std::optional<std::string> non_empty_download_text(std::optional<std::string_view> text);

// Non-blank wins: the cleaned first text when it is not blank, else the cleaned second one.
[[nodiscard]] std::optional<std::string>
prefer_non_empty_download_text(std::optional<std::string_view> first, std::optional<std::string_view> second);

// The cleaned nickname; for "抖音" absent when, without white space, "-", "_" and "·", it is five or more
// ASCII digits (an account number, not a name).
[[nodiscard]] std::optional<std::string> normalized_author_nickname(std::string_view platform,
                                                                    std::optional<std::string_view> nickname);

// Platform trimmed, every optional text cleaned, the nickname normalised for the platform, blank tags
// dropped (order and repeats kept); numbers untouched.
[[nodiscard]] DownloadEnrichment normalize_download_enrichment(DownloadEnrichment enrichment);

// The keys in order on a JSON object: the first whose value is a string decides (trimmed; blank gives
// absent, later keys are not tried). Missing keys and non-string values are skipped.
[[nodiscard]] std::optional<std::string> first_json_string(json::Value const& object,
                                                           std::initializer_list<std::string_view> keys);

// Counts as platforms write them: "1,234", "1.2万", "3.4w", "10K+"; "1.5" without a suffix is no count.
[[nodiscard]] std::optional<std::int64_t> parse_i64_text(std::string_view text);

// An integer as it is (clamped), a float rounded half away from zero and clamped, a string through
// parse_i64_text; anything else absent.
[[nodiscard]] std::optional<std::int64_t> value_as_i64(json::Value const& value);

// Both normalised; the preferred one's platform, texts, numbers and non-empty tag list win, the
// fallback fills the gaps (tag lists are never mixed).
[[nodiscard]] DownloadEnrichment merge_download_enrichment(DownloadEnrichment preferred,
                                                           DownloadEnrichment fallback);

// A nickname, publish time or text, a tag, a cover URL or any count; titles, links, durations and file
// facts are no social metadata.
[[nodiscard]] bool download_enrichment_has_social_metadata(DownloadEnrichment const& enrichment);

// yt-dlp's JSON description mapped onto a normalised enrichment; missing or mistyped keys leave fields
// absent.
[[nodiscard]] DownloadEnrichment download_enrichment_from_ytdlp_json(json::Value const& value,
                                                                     std::string_view task_link);

// False only when the link's platform is a known one and the enrichment names another: the metadata
// of a different video is never written into a task.
[[nodiscard]] bool metadata_platform_matches_link(DownloadEnrichment const& enrichment,
                                                  std::string_view link);

inline constexpr std::chrono::seconds MetadataReadTimeLimit{90};

struct MetadataReadRequest
{
    std::filesystem::path ytdlp;
    state::AppSettings const* settings = nullptr;
    std::string link;
    std::vector<ytdlp::YtDlpAttempt> attempts; // in the order to try them
    // The tool search directories (a JavaScript runtime for YouTube links is looked for there).
    std::vector<std::filesystem::path> search_directories;
    std::chrono::milliseconds time_limit = MetadataReadTimeLimit;
    // Ends the read (nothing read) once it returns true: whoever wanted it no longer does. Unset: never.
    std::function<bool()> abandoned;
};

// The arguments of one metadata run (the link last, after "--"); refused for a link that is not http(s).
[[nodiscard]] Result<std::vector<std::string>> metadata_arguments(MetadataReadRequest const& request,
                                                                  ytdlp::YtDlpAttempt const& attempt);

// Each attempt in order until one gives JSON; absent when yt-dlp cannot start, every attempt fails, or
// the JSON belongs to another platform. With a task, each run is registered with it and a stop request
// ends the read (absent), as does the request's `abandoned`.
[[nodiscard]] std::optional<DownloadEnrichment>
read_ytdlp_metadata(MetadataReadRequest const& request, std::optional<child_process::TaskLink> task = {});

// The same bound to a task, with the reason of the failure: the stop marker (a quiet end), "无法启动
// yt-dlp 元数据识别：{}", "yt-dlp 元数据 JSON 无法解析：{}", or the last attempt's error (sanitised),
// else "未获取到可用的网络元数据".
[[nodiscard]] Result<DownloadEnrichment> read_ytdlp_metadata_for_task(MetadataReadRequest const& request,
                                                                      state::TaskRegistries& registries,
                                                                      uuid::Uuid const& task_id);

using media_enrichment::is_image_path;

// Gives each video record without a cover the first image in "封面图" (listing order) whose file stem
// contains the video's file stem or is contained in it. A missing folder is no error; a folder that
// cannot be listed returns its error sentence and leaves the state unchanged. Existing cover paths are
// never replaced. The caller saves.
[[nodiscard]] Result<void> attach_cover_paths(state::AppState& state,
                                              std::filesystem::path const& library_root);

} // namespace downloader::metadata
