#include "repository/task_match.hpp"

#include "repository/paths.hpp"
#include "uuid.hpp"

namespace repository::task_match
{

namespace
{

[[nodiscard]] bool same_id(std::string const& a, std::string const& b)
{
    auto const left = uuid::parse(a);
    auto const right = uuid::parse(b);
    if (left && right)
    {
        return *left == *right;
    }
    return a == b;
}

} // namespace

bool task_matches_video_for_cover(TaskFacts const& task, VideoFacts const& video)
{
    if (task.task_video_id)
    {
        if (auto const named = uuid::parse(*task.task_video_id))
        {
            auto const record = uuid::parse(video.id);
            return record && *named == *record;
        }
    }
    if (same_id(task.id, video.id))
    {
        return true;
    }
    if (task.downloaded_video_path)
    {
        std::string const path = paths::normalize_compare_text(std::string_view(*task.downloaded_video_path));
        if (!path.empty() &&
            path == paths::normalize_compare_text(std::string_view(video.downloaded_video_path.value_or(""))))
        {
            return true;
        }
    }
    std::string const link = paths::normalize_compare_text(std::string_view(task.link));
    if (!link.empty())
    {
        for (auto const* candidate : {&video.source_link, &video.share_link, &video.link})
        {
            if (*candidate && link == paths::normalize_compare_text(std::string_view(**candidate)))
            {
                return true;
            }
        }
    }
    return task.sequence_number == video.sequence_number && task.sequence_date == video.sequence_date;
}

} // namespace repository::task_match
