#pragma once

// Which task belongs to which video record: the one test used by the loaded-library repair, the
// portable export, embedded covers, metadata updates, attachments and the table report.
//
// It works on the few facts it reads, so every record type can supply them.
//
// Threading: a pure function; any thread. Errors: none.

#include <cstdint>
#include <optional>
#include <string>

namespace repository::task_match
{

struct TaskFacts
{
    std::optional<std::string> task_video_id; // customFieldValues["__taskVideoId"]
    std::string id;
    std::optional<std::string> downloaded_video_path;
    std::string link;
    std::uint32_t sequence_number = 0;
    std::string sequence_date;
};

struct VideoFacts
{
    std::string id;
    std::optional<std::string> downloaded_video_path;
    std::optional<std::string> source_link;
    std::optional<std::string> share_link;
    std::optional<std::string> link;
    std::uint32_t sequence_number = 0;
    std::string sequence_date;
};

// "__taskVideoId" when it is a UUID decides alone; then the same id, the same downloaded path, the same
// link (source, share, link), and last the same sequence number and date. Texts are compared after
// paths::normalize_compare_text, never lower-cased.
[[nodiscard]] bool task_matches_video_for_cover(TaskFacts const& task, VideoFacts const& video);

} // namespace repository::task_match
