#pragma once

// Which task belongs to which video record: the one test used by the loaded-library repair, the
// portable export, embedded covers, metadata updates, attachments and the table report.
//
// It works on the few facts it reads, so every record type can supply them.
//
// Threading: a pure function; any thread. Errors: none.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/string_hash.hpp"
#include "base/uuid.hpp"
#include "state/task_record.hpp"
#include "state/video_record.hpp"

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

// The facts of the stored records.
[[nodiscard]] TaskFacts task_facts(state::DownloadTaskSnapshot const& task);
[[nodiscard]] VideoFacts video_facts(state::VideoItem const& video);

// "__taskVideoId" when it is a UUID decides alone; then the same id, the same downloaded path, the same
// link (source, share, link), and last the same sequence number and date. Texts are compared after
// paths::normalize_compare_text, never lower-cased.
[[nodiscard]] bool task_matches_video_for_cover(TaskFacts const& task, VideoFacts const& video);

// Whether a task-history entry is the download of a record, for carrying an edited transcript over:
// the entry's non-empty link equals the record's source, share or plain link; or the file name of the
// entry's downloaded path equals the record's file name; or author, caption and platform are all equal
// and the author or the caption is not empty (two entries that merely lack both are strangers, even
// from one platform, so an edit never copies a transcript into unrelated tasks). Texts compared after
// paths::normalize_compare_text; absent counts as empty.
[[nodiscard]] bool task_matches_video(state::DownloadTaskSnapshot const& task, state::VideoItem const& video);

// task_matches_video for one record against many entries: each of the record's texts is normalised
// once, when an entry first needs it, instead of once for every entry. Holds `video` by reference;
// not for use from several threads at once.
class VideoMatch
{
  public:
    explicit VideoMatch(state::VideoItem const& video) : video_(video) {}
    [[nodiscard]] bool matches(state::DownloadTaskSnapshot const& task) const;

  private:
    [[nodiscard]] std::string const& link(std::size_t which) const; // source, share, plain
    [[nodiscard]] std::string const& file_name() const;
    [[nodiscard]] std::string const& author() const;
    [[nodiscard]] std::string const& caption() const;
    [[nodiscard]] std::string const& platform() const;

    state::VideoItem const& video_;
    mutable std::array<std::optional<std::string>, 3> links_;
    mutable std::optional<std::string> file_name_;
    mutable std::optional<std::string> author_;
    mutable std::optional<std::string> caption_;
    mutable std::optional<std::string> platform_;
};

// The same test over many tasks without comparing every pair: candidates come from indexes of the
// test's keys and each is confirmed by the test itself, so the answer is exactly the pairwise one.
class TaskIndex
{
  public:
    TaskIndex() = default;
    TaskIndex(TaskIndex const&) = delete;
    TaskIndex& operator=(TaskIndex const&) = delete;

    // Tasks are numbered in the order they are added, from 0. Every task is added before the first
    // question; questions may then come from several threads at once.
    void add(TaskFacts facts);
    // The same for a stored task, read in place: a task that names its record is not copied.
    void add(state::DownloadTaskSnapshot const& task);
    // The numbers of every task that matches the video, ascending.
    [[nodiscard]] std::vector<std::size_t> matches(VideoFacts const& video) const;
    // The same for a stored record, read in place: its facts are copied only when some task may match,
    // and a key is made only for an index that holds any task.
    [[nodiscard]] std::vector<std::size_t> matches(state::VideoItem const& video) const;

  private:
    using Index = string_hash::Map<std::vector<std::size_t>>;
    using IdIndex = std::unordered_map<uuid::Uuid, std::vector<std::size_t>, uuid::Hash>;
    void add_named(uuid::Uuid const& record);
    // The tasks that share a key with the video (of either form), ascending, not yet confirmed.
    template <typename Video>
    [[nodiscard]] std::vector<std::size_t> candidates(Video const& video, std::optional<uuid::Uuid> const& id,
                                                      std::string_view text_id) const;
    std::vector<TaskFacts> facts_;            // blank for a task that names its record
    std::vector<std::optional<uuid::Uuid>> named_; // the record a task's "__taskVideoId" names: that decides alone
    // (record, task) of the tasks that name theirs, sorted at the first question: a library whose
    // tasks all name their records has one entry per task, and a sorted array costs no node for each.
    mutable std::vector<std::pair<uuid::Uuid, std::size_t>> by_video_id_;
    mutable std::mutex sort_mutex_;
    mutable std::atomic<bool> sorted_{true};
    IdIndex by_uuid_;  // tasks by their own id, when it is a UUID
    Index by_text_id_; // and when it is not
    Index by_path_;
    Index by_link_;
    Index by_sequence_;
};

} // namespace repository::task_match
