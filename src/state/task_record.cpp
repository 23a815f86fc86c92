/*
 * Builds new task records and answers questions about existing ones from the text entries in
 * custom_field_values. The four kind predicates share one lookup, so the rule for a missing kind
 * lives in one place; the other readers each look up their own key. Nothing here changes a task it
 * is given.
 */
#include "state/task_record.hpp"

#include <cstdio>

namespace state
{

namespace
{

// The returned view points into the task's own map entry or at a constant, so it holds only while
// that entry is unchanged. A stored "thumbnail" comes back as it is and matches none of the four
// predicates below.
[[nodiscard]] std::string_view task_kind_of(DownloadTaskSnapshot const& task)
{
    auto const found = task.custom_field_values.find(task_key::Kind);
    return found == task.custom_field_values.end() ? task_kind::Download : std::string_view(found->second);
}

} // namespace

DownloadTaskSnapshot new_download_task(Clock const& clock)
{
    DownloadTaskSnapshot task;
    task.id = uuid::new_v4();
    task.folder_id = uuid::new_v4();
    task.sequence_date = current_date_text(clock);
    task.created_at = now_text(clock);
    return task;
}

std::string task_sequence_label(std::uint32_t sequence_number)
{
    // The longest label, "#4294967295", takes 11 characters and a terminator, so no number is cut
    // and length stays within the buffer.
    char buffer[16];
    int const length = std::snprintf(buffer, sizeof buffer, "#%03u", static_cast<unsigned>(sequence_number));
    return std::string(buffer, static_cast<std::size_t>(length));
}

bool is_download_task(DownloadTaskSnapshot const& task)
{
    return task_kind_of(task) == task_kind::Download;
}

bool is_metadata_task(DownloadTaskSnapshot const& task)
{
    return task_kind_of(task) == task_kind::Metadata;
}

bool is_transcription_task(DownloadTaskSnapshot const& task)
{
    return task_kind_of(task) == task_kind::Transcription;
}

bool is_ocr_task(DownloadTaskSnapshot const& task)
{
    return task_kind_of(task) == task_kind::Ocr;
}

bool task_hidden_from_center(DownloadTaskSnapshot const& task)
{
    auto const found = task.custom_field_values.find(task_key::CenterHidden);
    if (found == task.custom_field_values.end())
    {
        return false;
    }
    std::string_view const value = found->second;
    if (value.size() == 1)
    {
        return value == "1";
    }
    // Only four characters can spell the word, so "true " with a trailing space is refused before
    // any copy is made.
    if (value.size() != 4)
    {
        return false;
    }
    std::string lowered(value);
    for (char& c : lowered)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered == "true";
}

std::optional<uuid::Uuid> task_video_id(DownloadTaskSnapshot const& task)
{
    auto const found = task.custom_field_values.find(task_key::VideoId);
    if (found == task.custom_field_values.end())
    {
        return std::nullopt;
    }
    auto parsed = uuid::parse(found->second);
    if (!parsed)
    {
        return std::nullopt;
    }
    return *parsed;
}

std::string task_transcription_mode(DownloadTaskSnapshot const& task)
{
    auto const found = task.custom_field_values.find(task_key::TranscriptionMode);
    return found == task.custom_field_values.end() ? std::string("local") : found->second;
}

std::string task_cloud_provider(DownloadTaskSnapshot const& task)
{
    auto const found = task.custom_field_values.find(task_key::CloudProvider);
    return found == task.custom_field_values.end() ? std::string("volcengine") : found->second;
}

} // namespace state
