#pragma once

// The task record behind every entry of the task center (downloads, transcription, OCR, metadata refresh,
// batch activity summaries) and of the trash, with its JSON forms and the predicates through which the
// rest of the program asks a task for its kind, its video and its transcription settings.
//
// JSON: the 34 named keys are written in declaration order, every one every time (absent values as
// null, non-finite floats as null); the keys the record does not know follow in ascending byte order.
// Reading takes an object only; a named key given twice fails with "duplicate field `key`"; a missing
// key takes the value of a new record (new_download_task); a wrong type fails the whole read.
//
// Threading: plain values and pure functions; any thread may call them. Errors: only the readers fail,
// with the JSON reader's text; the predicates and writers never fail.
// Invariants: `extra_fields` never holds one of the 34 named keys (the reader never puts one there);
// both maps iterate in ascending key byte order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "json/record.hpp"
#include "repository/relink_keys.hpp"
#include "state/time_text.hpp"

namespace state
{

using TextMap = std::map<std::string, std::string, std::less<>>;

// Task states, the values of `stateRaw` (compared exactly; the record stores any text).
namespace task_state
{
inline constexpr std::string_view Queued = "queued";
inline constexpr std::string_view Downloading = "downloading";
inline constexpr std::string_view Paused = "paused";
inline constexpr std::string_view Completed = "completed";
inline constexpr std::string_view Failed = "failed";
inline constexpr std::string_view Cancelled = "cancelled";
inline constexpr std::string_view Deleted = "deleted";
} // namespace task_state

// Hidden task keys of `customFieldValues` that this module reads.
namespace task_key
{
inline constexpr std::string_view Kind = hidden_keys::TaskKind;
inline constexpr std::string_view VideoId = hidden_keys::TaskVideoId;
inline constexpr std::string_view TranscriptionMode = hidden_keys::TaskTranscriptionMode;
inline constexpr std::string_view CloudProvider = hidden_keys::TaskCloudProvider;
inline constexpr std::string_view CenterHidden = hidden_keys::TaskCenterHidden;
} // namespace task_key

// Values of "__taskKind".
namespace task_kind
{
inline constexpr std::string_view Download = "download";
inline constexpr std::string_view Transcription = "transcription";
inline constexpr std::string_view Ocr = "ocr";
inline constexpr std::string_view Metadata = "metadata";
inline constexpr std::string_view Thumbnail = "thumbnail";
} // namespace task_kind

struct DownloadTaskSnapshot
{
    uuid::Uuid id;
    uuid::Uuid folder_id;
    std::string link;
    std::optional<std::string> source_platform;
    std::optional<std::string> resolution_text;
    std::string sequence_date;
    std::uint32_t sequence_number = 0;
    std::string created_at;
    std::string state_raw{task_state::Queued};
    std::optional<double> progress;
    std::optional<std::int64_t> downloaded_bytes;
    std::optional<std::int64_t> total_bytes;
    std::optional<double> speed_bytes_per_second;
    std::optional<std::string> message;
    std::optional<std::string> downloaded_video_path;
    std::optional<std::string> video_first_frame_path;
    std::optional<std::string> post_cover_path;
    std::optional<std::string> transcript_text;
    std::optional<std::int64_t> like_count;
    std::optional<std::int64_t> comment_count;
    std::optional<std::int64_t> share_count;
    std::optional<std::int64_t> favorite_count;
    std::optional<std::int64_t> play_count;
    std::optional<std::string> author_nickname;
    std::optional<double> publish_timestamp;
    std::optional<std::string> publish_text;
    std::optional<std::string> post_cover_url;
    std::optional<std::string> content_type;
    std::optional<std::string> remark;
    TextMap custom_field_values;
    std::optional<std::int64_t> video_duration_seconds;
    std::optional<std::string> completed_at;
    std::optional<std::string> failed_at;
    std::optional<std::string> deleted_at;
    json::Object extra_fields; // keys none of the 34 named ones, with their JSON values

    friend bool operator==(DownloadTaskSnapshot const&, DownloadTaskSnapshot const&) = default;
};

// The state's task lists: copies share what the state store sealed.
using TaskList = SharedList<DownloadTaskSnapshot>;

// A new task: two new random ids (`id` first), today's sequence date, number 0, created now, "queued",
// nothing else. The clock is read once for each of the two texts.
[[nodiscard]] DownloadTaskSnapshot new_download_task(Clock const& clock = system_clock());

// "#" and the number zero-padded to at least three digits: 7 gives "#007", 1234 gives "#1234".
[[nodiscard]] std::string task_sequence_label(std::uint32_t sequence_number);

// Kind predicates: "__taskKind" of `customFieldValues` (absent counts as "download"), compared exactly.
[[nodiscard]] bool is_download_task(DownloadTaskSnapshot const& task);
[[nodiscard]] bool is_metadata_task(DownloadTaskSnapshot const& task);
[[nodiscard]] bool is_transcription_task(DownloadTaskSnapshot const& task);
[[nodiscard]] bool is_ocr_task(DownloadTaskSnapshot const& task);

// "__taskCenterHidden" is exactly "1", or "true" in any ASCII letter case.
[[nodiscard]] bool task_hidden_from_center(DownloadTaskSnapshot const& task);

// "__taskVideoId" parsed as it is stored (any UUID text form); absent when missing or unreadable.
[[nodiscard]] std::optional<uuid::Uuid> task_video_id(DownloadTaskSnapshot const& task);

// The stored value as it is (even empty); "local" / "volcengine" only when the key is absent.
[[nodiscard]] std::string task_transcription_mode(DownloadTaskSnapshot const& task);
[[nodiscard]] std::string task_cloud_provider(DownloadTaskSnapshot const& task);

} // namespace state

template <>
struct json::RecordTraits<state::DownloadTaskSnapshot>
{
    using T = state::DownloadTaskSnapshot;
    static constexpr std::string_view name = "DownloadTaskSnapshot";
    static constexpr auto fields =
        std::make_tuple(json::field("id", &T::id),
                        json::field("folderId", &T::folder_id),
                        json::field("link", &T::link),
                        json::field("sourcePlatform", &T::source_platform),
                        json::field("resolutionText", &T::resolution_text),
                        json::field("sequenceDate", &T::sequence_date),
                        json::field("sequenceNumber", &T::sequence_number),
                        json::field("createdAt", &T::created_at),
                        json::field("stateRaw", &T::state_raw),
                        json::field("progress", &T::progress),
                        json::field("downloadedBytes", &T::downloaded_bytes),
                        json::field("totalBytes", &T::total_bytes),
                        json::field("speedBytesPerSecond", &T::speed_bytes_per_second),
                        json::field("message", &T::message),
                        json::field("downloadedVideoPath", &T::downloaded_video_path),
                        json::field("videoFirstFramePath", &T::video_first_frame_path),
                        json::field("postCoverPath", &T::post_cover_path),
                        json::field("transcriptText", &T::transcript_text),
                        json::field("likeCount", &T::like_count),
                        json::field("commentCount", &T::comment_count),
                        json::field("shareCount", &T::share_count),
                        json::field("favoriteCount", &T::favorite_count),
                        json::field("playCount", &T::play_count),
                        json::field("authorNickname", &T::author_nickname),
                        json::field("publishTimestamp", &T::publish_timestamp),
                        json::field("publishText", &T::publish_text),
                        json::field("postCoverUrl", &T::post_cover_url),
                        json::field("contentType", &T::content_type),
                        json::field("remark", &T::remark),
                        json::field("customFieldValues", &T::custom_field_values),
                        json::field("videoDurationSeconds", &T::video_duration_seconds),
                        json::field("completedAt", &T::completed_at),
                        json::field("failedAt", &T::failed_at),
                        json::field("deletedAt", &T::deleted_at));
    static constexpr auto unknown = &T::extra_fields;
    static T make_default() { return state::new_download_task(); }
};
