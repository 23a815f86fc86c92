#pragma once

// The video record of the library: one downloaded or imported video with its source facts, local paths,
// transcript and OCR texts and their states, the user's fields and the hidden keys other modules keep
// on it; with its JSON forms.
//
// JSON: the 47 named keys in declaration order, every one every time (absent values as null); the keys
// the record does not know follow in ascending byte order. Every key is optional on reading and a missing
// one reads as its type's empty value (the nil UUID for `id`): nothing fresh is made. A named key given
// twice fails with "duplicate field `key`"; a wrong type fails the whole read.
//
// Threading: plain values; any thread. Errors: only the readers fail, with the JSON reader's text.
// Invariants: `extra_fields` never holds one of the 47 named keys; maps iterate in ascending key bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "json/record.hpp"
#include "state/task_record.hpp"

namespace state
{

struct VideoItem
{
    uuid::Uuid id;
    std::string sequence_date;
    std::uint32_t sequence_number = 0;
    std::optional<std::string> title;
    std::optional<std::string> original_title;
    std::string file_name;
    std::string platform;
    std::optional<std::string> author_nickname;
    std::optional<std::string> author_id;
    std::optional<std::string> author_homepage;
    std::optional<std::string> source_link;
    std::optional<std::string> share_link;
    std::optional<std::string> publish_time;
    std::optional<std::string> download_time;
    std::optional<std::string> duration_text;
    std::optional<std::int64_t> duration_seconds;
    std::optional<std::string> resolution_text;
    std::optional<std::string> file_size_text;
    std::optional<std::int64_t> file_size_bytes;
    std::optional<std::string> video_first_frame_path;
    std::optional<std::string> post_cover_path;
    std::optional<std::string> post_cover_url;
    std::optional<std::string> downloaded_video_path;
    std::optional<std::string> transcript_path;
    std::optional<std::string> ocr_transcript_path;
    std::optional<std::string> link;
    std::optional<std::string> publish_text;
    std::optional<std::string> transcript_text;
    std::optional<std::string> ocr_text;
    std::optional<std::string> transcript_source;
    std::vector<std::string> tags;
    std::optional<std::string> download_status;
    std::optional<std::string> transcription_status;
    std::optional<std::string> ocr_status;
    std::optional<std::string> ocr_recognized_at;
    bool deleted = false;
    std::optional<std::string> deleted_at;
    std::optional<std::string> content_type;
    std::optional<std::int64_t> play_count;
    std::optional<std::int64_t> like_count;
    std::optional<std::int64_t> comment_count;
    std::optional<std::int64_t> share_count;
    std::optional<std::int64_t> favorite_count;
    TextMap custom_field_values;
    json::Object field_sources;    // carried unchanged
    json::Object parse_confidence; // carried unchanged
    std::optional<std::string> remark;
    json::Object extra_fields; // keys none of the 47 named ones, with their JSON values

    friend bool operator==(VideoItem const&, VideoItem const&) = default;
};

// The state's record list: copies share what the state store sealed.
using VideoList = SharedList<VideoItem>;

} // namespace state

template <>
struct json::RecordTraits<state::VideoItem>
{
    using T = state::VideoItem;
    static constexpr std::string_view name = "VideoItem";
    static constexpr auto fields =
        std::make_tuple(json::field("id", &T::id),
                        json::field("sequenceDate", &T::sequence_date),
                        json::field("sequenceNumber", &T::sequence_number),
                        json::field("title", &T::title),
                        json::field("originalTitle", &T::original_title),
                        json::field("fileName", &T::file_name),
                        json::field("platform", &T::platform),
                        json::field("authorNickname", &T::author_nickname),
                        json::field("authorId", &T::author_id),
                        json::field("authorHomepage", &T::author_homepage),
                        json::field("sourceLink", &T::source_link),
                        json::field("shareLink", &T::share_link),
                        json::field("publishTime", &T::publish_time),
                        json::field("downloadTime", &T::download_time),
                        json::field("durationText", &T::duration_text),
                        json::field("durationSeconds", &T::duration_seconds),
                        json::field("resolutionText", &T::resolution_text),
                        json::field("fileSizeText", &T::file_size_text),
                        json::field("fileSizeBytes", &T::file_size_bytes),
                        json::field("videoFirstFramePath", &T::video_first_frame_path),
                        json::field("postCoverPath", &T::post_cover_path),
                        json::field("postCoverUrl", &T::post_cover_url),
                        json::field("downloadedVideoPath", &T::downloaded_video_path),
                        json::field("transcriptPath", &T::transcript_path),
                        json::field("ocrTranscriptPath", &T::ocr_transcript_path),
                        json::field("link", &T::link),
                        json::field("publishText", &T::publish_text),
                        json::field("transcriptText", &T::transcript_text),
                        json::field("ocrText", &T::ocr_text),
                        json::field("transcriptSource", &T::transcript_source),
                        json::field("tags", &T::tags),
                        json::field("downloadStatus", &T::download_status),
                        json::field("transcriptionStatus", &T::transcription_status),
                        json::field("ocrStatus", &T::ocr_status),
                        json::field("ocrRecognizedAt", &T::ocr_recognized_at),
                        json::field("deleted", &T::deleted),
                        json::field("deletedAt", &T::deleted_at),
                        json::field("contentType", &T::content_type),
                        json::field("playCount", &T::play_count),
                        json::field("likeCount", &T::like_count),
                        json::field("commentCount", &T::comment_count),
                        json::field("shareCount", &T::share_count),
                        json::field("favoriteCount", &T::favorite_count),
                        json::field("customFieldValues", &T::custom_field_values),
                        json::field("fieldSources", &T::field_sources),
                        json::field("parseConfidence", &T::parse_confidence),
                        json::field("remark", &T::remark));
    static constexpr auto unknown = &T::extra_fields;
};
