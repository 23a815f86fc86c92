/*
 * Keeps lists of attachment paths, stored as JSON text in the custom fields of videos and download
 * tasks, and turns single entries into file paths inside a library root. Stored text passes
 * through parse_attachment_paths, which normalises entries and drops repeats; lists of a video and
 * its linked tasks are then merged, video first. normalize_attachment_fields writes the merged
 * lists back to both sides. Path lookups work in two stages: a check of the text alone, then a
 * check on disk that follows symbolic links.
 */
#include "attachments.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "state/error_text.hpp"
#include "state/text.hpp"
#include "url.hpp"
#include "uuid.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace fs = std::filesystem;

namespace attachments
{

namespace
{

// Broken path rules are reported as Invalid, which keeps them apart from the Io errors of
// canonical_of and the NotFound of resolve_attachment_path.
[[nodiscard]] Error refusal(std::string_view text)
{
    return make_error(ErrorKind::Invalid, std::string(text));
}

// Splits at both slash kinds and drops empty and "." segments, but keeps ".." so that the caller
// can refuse it. For example "a//b\.\c" gives a, b, c. The results are views into the text, which
// must outlive them.
[[nodiscard]] std::vector<std::string_view> segments_of(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The bound includes size() so that the last segment is handled; start then becomes size() + 1
    // and ends the loop.
    while (start <= text.size())
    {
        auto end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos)
        {
            end = text.size();
        }
        auto const segment = state::trim(text.substr(start, end - start));
        start = end + 1;
        if (!segment.empty() && segment != ".")
        {
            out.push_back(segment);
        }
    }
    return out;
}

[[nodiscard]] std::optional<std::string> stored_list(state::TextMap const& custom)
{
    if (auto const it = custom.find(AttachmentPathsKey); it != custom.end())
    {
        return it->second;
    }
    return std::nullopt;
}

// The view refers to the argument's string. A temporary argument is fine only within the same full
// expression, as in the two attachment_paths_for functions below.
[[nodiscard]] std::optional<std::string_view> view_of(std::optional<std::string> const& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// True when `folder` is a component-wise prefix of `path` (both already resolved).
[[nodiscard]] bool lies_under(fs::path const& folder, fs::path const& path)
{
    // Comparing components, not characters, keeps "/lib/ab" from counting as under "/lib/a". A
    // path equal to the folder counts as under it.
    auto folder_it = folder.begin();
    auto path_it = path.begin();
    for (; folder_it != folder.end(); ++folder_it, ++path_it)
    {
        if (folder_it->empty() && std::next(folder_it) == folder.end())
        {
            return true; // a trailing separator
        }
        if (path_it == path.end() || *folder_it != *path_it)
        {
            return false;
        }
    }
    return true;
}

// fs::canonical needs an existing path, so a missing one comes back as an Io error.
[[nodiscard]] Result<fs::path> canonical_of(fs::path const& path)
{
    std::error_code error;
    auto out = fs::canonical(path, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    return out;
}

// On failure the path is returned unresolved, and the caller's comparison then works on it as it
// stands.
[[nodiscard]] fs::path canonical_or_same(fs::path const& path)
{
    std::error_code error;
    auto out = fs::canonical(path, error);
    return error ? path : out;
}

// The number comes first because it holds digits only: the first bar always ends it, so two
// different pairs cannot share a key, whatever the date text contains.
[[nodiscard]] std::string sequence_key(std::string_view date, std::uint32_t number)
{
    return std::to_string(number) + "|" + std::string(date);
}

// Which tasks belong to which record by the linking rule, without testing every pair: candidates come
// from indexes of the rule's three keys and keep history-then-trash order.
class TaskLinks
{
  public:
    // Keeps pointers to the tasks themselves, so neither list may be changed in a way that moves
    // or removes tasks while this object is in use. Adding history before trash makes a task's
    // index express its place in the merge order.
    explicit TaskLinks(state::AppState& state)
    {
        for (auto* list : {&state.download_task_history, &state.deleted_task_history})
        {
            for (auto& task : *list)
            {
                add(task);
            }
        }
    }

    [[nodiscard]] std::vector<state::DownloadTaskSnapshot*> tasks_of(state::VideoItem const& video) const
    {
        std::vector<std::size_t> found;
        auto const collect = [&](std::map<std::string, std::vector<std::size_t>, std::less<>> const& index,
                                 std::string const& key)
        {
            if (auto const it = index.find(key); it != index.end())
            {
                found.insert(found.end(), it->second.begin(), it->second.end());
            }
        };
        auto const id = uuid::to_string(video.id);
        collect(by_video_id_, id);
        collect(by_id_, id);
        collect(by_sequence_, sequence_key(video.sequence_date, video.sequence_number));
        // A task can be found by both its id and its sequence, and unique removes only neighbours,
        // so sort first: 4, 1, 4 becomes 1, 4. Sorting also restores history-then-trash order.
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        std::vector<state::DownloadTaskSnapshot*> out;
        out.reserve(found.size());
        for (auto const index : found)
        {
            out.push_back(tasks_[index]);
        }
        return out;
    }

  private:
    // Must follow the same rule as task_matches_attachment_video; otherwise
    // merged_attachment_paths and normalize_attachment_fields would give different lists for one
    // video.
    void add(state::DownloadTaskSnapshot& task)
    {
        auto const index = tasks_.size();
        tasks_.push_back(&task);
        if (auto const it = task.custom_field_values.find(state::task_key::VideoId);
            it != task.custom_field_values.end())
        {
            if (auto const named = uuid::parse(it->second))
            {
                // Parsing and printing again gives the key the same spelling that tasks_of uses
                // for a video's id. Text that does not parse falls through to the other two keys.
                by_video_id_[uuid::to_string(*named)].push_back(index);
                return; // the named record decides alone
            }
        }
        by_id_[uuid::to_string(task.id)].push_back(index);
        by_sequence_[sequence_key(task.sequence_date, task.sequence_number)].push_back(index);
    }

    std::vector<state::DownloadTaskSnapshot*> tasks_;
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_video_id_;
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_id_;
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_sequence_;
};

// The set must hold what the list already contains, so pass the same pair for each call that
// builds one list. The first occurrence fixes the position: a, b followed by b, c gives a, b, c.
void append_unique(std::vector<std::string>& list,
                   std::set<std::string, std::less<>>& seen,
                   std::vector<std::string> entries)
{
    for (auto& entry : entries)
    {
        if (seen.insert(entry).second)
        {
            list.push_back(std::move(entry));
        }
    }
}

} // namespace

// Works on the text alone and never touches the disk. With F standing for the attachment folder's
// name, "F\a\.\b.txt" becomes "F/a/b.txt", so different spellings of a path compare equal.
Result<std::string> normalize_relative_attachment_path(std::string_view text)
{
    auto const trimmed = state::trim(text);
    if (trimmed.empty())
    {
        return refusal("附件相对路径不能为空。");
    }
    // Must come before the split, which drops empty segments and would turn "/F/a" into the
    // acceptable F, a.
    if (trimmed.front() == '/' || trimmed.front() == '\\')
    {
        return refusal("附件路径必须是视频库内的相对路径。");
    }
    auto const segments = segments_of(trimmed);
    for (auto const segment : segments)
    {
        // A colon is refused anywhere in a segment, so file names containing one are refused along
        // with drive prefixes.
        if (segment == ".." || segment.find(':') != std::string_view::npos ||
            segment.find('\0') != std::string_view::npos)
        {
            return refusal("附件路径包含不安全的目录跳转或盘符。");
        }
    }
    // Two segments are the minimum, since the folder itself is not an attachment.
    if (segments.size() < 2 || segments.front() != AttachmentFolderName)
    {
        return refusal("附件路径必须位于视频库的“附件”文件夹。");
    }
    std::string out;
    for (auto const segment : segments)
    {
        if (!out.empty())
        {
            out += '/';
        }
        out += segment;
    }
    return out;
}

// Absent text, malformed JSON and anything but an array give an empty list, with no error
// reported.
std::vector<std::string> parse_attachment_paths(std::optional<std::string_view> text)
{
    std::vector<std::string> out;
    if (!text)
    {
        return out;
    }
    json::Value value;
    json::ReadError error;
    if (!json::parse(*text, value, error) || !value.is_array())
    {
        return out;
    }
    for (auto const& element : value)
    {
        if (!element.is_string())
        {
            // One element that is not a string discards the whole list, while a string that breaks
            // the path rules is only skipped below. So ["F/a", 5] gives nothing, and ["F/a",
            // "../x"] gives F/a.
            return {};
        }
    }
    std::set<std::string, std::less<>> seen;
    for (auto const& element : value)
    {
        auto entry = normalize_relative_attachment_path(element.get_ref<std::string const&>());
        // Repeats are judged after normalising, so "F/a" and "F\a" count as one entry.
        if (entry && seen.insert(*entry).second)
        {
            out.push_back(std::move(*entry));
        }
    }
    return out;
}

// An empty list is written as an empty JSON array, not as empty text.
std::string serialized_attachment_paths(std::vector<std::string> const& entries)
{
    std::string out;
    json::Writer writer(out, json::Style::Compact);
    writer.begin_array();
    for (auto const& entry : entries)
    {
        writer.string(entry);
    }
    writer.end_array();
    return out;
}

std::vector<std::string> attachment_paths_for_video(state::VideoItem const& video)
{
    return parse_attachment_paths(view_of(stored_list(video.custom_field_values)));
}

std::vector<std::string> attachment_paths_for_task(state::DownloadTaskSnapshot const& task)
{
    return parse_attachment_paths(view_of(stored_list(task.custom_field_values)));
}

bool task_matches_attachment_video(state::DownloadTaskSnapshot const& task, state::VideoItem const& video)
{
    if (auto const it = task.custom_field_values.find(state::task_key::VideoId);
        it != task.custom_field_values.end())
    {
        // A task that names a video by a valid id belongs to that video alone, even if its own id
        // or sequence matches another. Only a missing or unparsable value lets the other two tests
        // decide, and a sequence match needs both date and number.
        if (auto const named = uuid::parse(it->second))
        {
            return *named == video.id;
        }
    }
    return task.id == video.id ||
           (task.sequence_date == video.sequence_date && task.sequence_number == video.sequence_number);
}

// Leaves the state unchanged and tests every task, which suits a single video; for all videos
// normalize_attachment_fields uses the TaskLinks index instead.
std::vector<std::string> merged_attachment_paths(state::AppState const& state, state::VideoItem const& video)
{
    std::vector<std::string> list;
    std::set<std::string, std::less<>> seen;
    append_unique(list, seen, attachment_paths_for_video(video));
    for (auto const* tasks : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto const& task : *tasks)
        {
            if (task_matches_attachment_video(task, video))
            {
                append_unique(list, seen, attachment_paths_for_task(task));
            }
        }
    }
    return list;
}

// Suppose videos V and W hold a and b and share a task holding c. V gets a, c and W gets b, c; the
// task is written twice and ends with the list of W, the later video. Tasks linked to no video are
// left alone.
void normalize_attachment_fields(state::AppState& state)
{
    TaskLinks const links(state);
    std::vector<std::vector<state::DownloadTaskSnapshot*>> tasks_by_video;
    tasks_by_video.reserve(state.videos.size());
    std::vector<std::string> texts;
    texts.reserve(state.videos.size());
    // Every effective list first, then the stores: a task shared by two records must not feed the
    // second record's list with what the first one's store just wrote.
    for (auto const& video : state.videos)
    {
        auto tasks = links.tasks_of(video);
        std::vector<std::string> list;
        std::set<std::string, std::less<>> seen;
        append_unique(list, seen, attachment_paths_for_video(video));
        for (auto const* task : tasks)
        {
            append_unique(list, seen, attachment_paths_for_task(*task));
        }
        texts.push_back(serialized_attachment_paths(list));
        tasks_by_video.push_back(std::move(tasks));
    }
    // texts and tasks_by_video are matched to the videos by position, so state.videos must keep
    // its order and size between the two loops. Videos without attachments get the key as well.
    for (std::size_t i = 0; i < state.videos.size(); ++i)
    {
        state.videos[i].custom_field_values.insert_or_assign(std::string(AttachmentPathsKey), texts[i]);
        for (auto* task : tasks_by_video[i])
        {
            task->custom_field_values.insert_or_assign(std::string(AttachmentPathsKey), texts[i]);
        }
    }
}

// The file need not exist yet, but the root must, because it has to be resolved. The result is the
// root joined with the normalised entry, with symbolic links left as they are.
Result<fs::path> recorded_attachment_path(fs::path const& root, std::string_view entry)
{
    auto normal = normalize_relative_attachment_path(entry);
    if (!normal)
    {
        return std::move(normal).error();
    }
    fs::path absolute = root;
    for (auto const segment : segments_of(*normal))
    {
        absolute /= std::string(segment);
    }
    auto const canonical_root = canonical_of(root);
    if (!canonical_root)
    {
        return canonical_root.error();
    }
    // The root is the limit only while the attachment folder is missing; once the folder exists,
    // its resolved location takes over.
    fs::path boundary = *canonical_root;
    auto const folder = root / std::string(AttachmentFolderName);
    std::error_code error;
    if (fs::exists(folder, error))
    {
        auto const canonical_folder = canonical_of(folder);
        if (!canonical_folder)
        {
            return canonical_folder.error();
        }
        // The folder may itself be a link, but only to a place within the resolved root.
        if (!lies_under(*canonical_root, *canonical_folder))
        {
            return refusal("附件文件夹通过符号链接越过了视频库边界。");
        }
        boundary = *canonical_folder;
    }
    fs::path existing = absolute;
    // Climbs to the nearest existing ancestor, because only an existing path can be resolved. If
    // F/x/y.txt is wanted and only F exists, F is what gets checked.
    while (!fs::exists(existing, error))
    {
        // The parent of a file system root is that root itself, so without this stop the climb
        // could loop forever.
        if (!existing.has_relative_path())
        {
            return refusal("附件路径无法验证。");
        }
        existing = existing.parent_path();
    }
    auto const canonical_existing = canonical_of(existing);
    if (!canonical_existing)
    {
        return canonical_existing.error();
    }
    // This comparison catches a link inside the attachment folder that leads out of it, which the
    // text check cannot see.
    if (!lies_under(boundary, *canonical_existing))
    {
        return refusal("附件路径越过了视频库的“附件”文件夹边界。");
    }
    return absolute;
}

// Stricter than recorded_attachment_path: the entry must also name an existing regular file.
Result<fs::path> resolve_attachment_path(fs::path const& root, std::string_view entry)
{
    auto recorded = recorded_attachment_path(root, entry);
    if (!recorded)
    {
        return recorded;
    }
    auto const canonical_root = canonical_or_same(root);
    auto const canonical_folder = canonical_or_same(root / std::string(AttachmentFolderName));
    // Here the whole path is resolved, including a last component that is a link, and compared
    // with the folder again.
    auto const canonical_path = canonical_or_same(*recorded);
    if (!lies_under(canonical_root, canonical_folder) || !lies_under(canonical_folder, canonical_path))
    {
        return refusal("附件路径越过了视频库的“附件”文件夹边界。");
    }
    std::error_code error;
    // The check follows links, so a link to a regular file is accepted. A directory, a missing
    // file and a failed query all end in NotFound.
    if (!fs::is_regular_file(*recorded, error))
    {
        return make_error(ErrorKind::NotFound,
                          "附件不存在或不是普通文件：" + url::utf8_lossy(recorded->string()));
    }
    return recorded;
}

} // namespace attachments
