/*
 * Turns a video record into a trash entry and back. The way in copies the record's display fields
 * into a task snapshot and stores the record's whole JSON tree under one extra key. The way out
 * reads that tree, lays the entry's paths over it and normalises the result. The stored tree, not
 * the copied fields, is thus the source of a restored record, and an entry without a readable one
 * cannot be rebuilt.
 */
#include "repository/trash.hpp"

#include <utility>

#include "base/uuid.hpp"
#include "json/record.hpp"
#include "repository/relink_keys.hpp"
#include "state/video_normalize.hpp"

namespace repository::trash
{

namespace
{

constexpr std::string_view TranscriptTextPathKey = hidden_keys::TranscriptTextPath;
constexpr std::string_view OcrSubtitleTextPathKey = hidden_keys::OcrSubtitleTextPath;

// Copies the first engaged value in list order. An engaged but empty string counts as present and
// ends the search, so later candidates are not tried.
[[nodiscard]] std::optional<std::string>
first_present(std::initializer_list<std::optional<std::string> const*> values)
{
    for (auto const* value : values)
    {
        if (*value)
        {
            return *value;
        }
    }
    return std::nullopt;
}

} // namespace

state::DownloadTaskSnapshot
deleted_task_from_video(state::VideoItem const& video, std::string deleted_at, state::Clock const& clock)
{
    return deleted_task_from_video(video, std::move(deleted_at), clock, json::to_tree(video));
}

state::DownloadTaskSnapshot deleted_task_from_video(state::VideoItem const& video,
                                                    std::string deleted_at,
                                                    state::Clock const& clock,
                                                    json::Value stored)
{
    state::DownloadTaskSnapshot entry;
    entry.id = video.id;
    // Drawn anew on each call, so two entries made from one record share `id` but differ here.
    entry.folder_id = uuid::new_v4();
    entry.link = first_present({&video.source_link, &video.link, &video.share_link}).value_or(std::string());
    entry.source_platform = video.platform;
    entry.resolution_text = video.resolution_text;
    entry.sequence_date = video.sequence_date;
    entry.sequence_number = video.sequence_number;
    entry.created_at = video.download_time ? *video.download_time : state::now_text(clock);
    entry.state_raw = std::string(state::task_state::Deleted);
    entry.progress = 1.0;
    entry.downloaded_bytes = video.file_size_bytes;
    entry.total_bytes = video.file_size_bytes;
    entry.message = std::string(MovedToTrashText);
    entry.downloaded_video_path = video.downloaded_video_path;
    entry.video_first_frame_path = video.video_first_frame_path;
    entry.post_cover_path = video.post_cover_path;
    entry.transcript_text = video.transcript_text;
    entry.like_count = video.like_count;
    entry.comment_count = video.comment_count;
    entry.share_count = video.share_count;
    entry.favorite_count = video.favorite_count;
    entry.play_count = video.play_count;
    entry.author_nickname = video.author_nickname;
    entry.publish_text = video.publish_text;
    entry.post_cover_url = first_present({&video.post_cover_path, &video.post_cover_url});
    entry.content_type = video.content_type;
    entry.remark = video.remark;
    entry.custom_field_values = video.custom_field_values;
    entry.video_duration_seconds = video.duration_seconds;
    entry.completed_at = video.download_time;
    entry.deleted_at = std::move(deleted_at);
    // The extra fields end up holding the stored record and nothing else.
    entry.extra_fields.clear();
    entry.extra_fields.emplace(std::string(DeletedVideoItemKey), std::move(stored));
    return entry;
}

std::optional<state::VideoItem> video_from_deleted_task(state::DownloadTaskSnapshot const& entry)
{
    auto const stored = entry.extra_fields.find(DeletedVideoItemKey);
    if (stored == entry.extra_fields.end())
    {
        return std::nullopt;
    }
    auto read = json::read_tree<state::VideoItem>(stored->second);
    if (!read)
    {
        return std::nullopt;
    }
    state::VideoItem video = std::move(read).value();
    // An unset path in the entry leaves the stored one in place, so a path can be replaced through
    // the entry but not cleared. The three overlays below follow the same rule.
    if (entry.downloaded_video_path)
    {
        video.downloaded_video_path = entry.downloaded_video_path;
    }
    if (entry.video_first_frame_path)
    {
        video.video_first_frame_path = entry.video_first_frame_path;
    }
    if (entry.post_cover_path)
    {
        video.post_cover_path = entry.post_cover_path;
    }
    if (entry.post_cover_url)
    {
        video.post_cover_url = entry.post_cover_url;
    }
    // The snapshot has no fields of its own for these two text paths here; they are looked up
    // among the custom field values under hidden keys.
    auto const& keys = entry.custom_field_values;
    if (auto it = keys.find(TranscriptTextPathKey); it != keys.end())
    {
        video.transcript_path = it->second;
    }
    if (auto it = keys.find(OcrSubtitleTextPathKey); it != keys.end())
    {
        video.ocr_transcript_path = it->second;
    }
    // The stored tree may have been made from the deleted copy of the record, so the flag, time
    // and status are reset whatever it held.
    video.deleted = false;
    video.deleted_at.reset();
    video.download_status = std::string(state::task_state::Completed);
    // Runs last so that it sees the overlaid paths and the new status.
    state::normalize_video_item(video);
    return video;
}

} // namespace repository::trash
