/*
 * Keeps the list of attachment paths that a record shares with its tasks, and the files in the
 * library's "附件" folder that the list names. The list is JSON text in the custom fields of both:
 * readers merge the record's list with its tasks' lists, writers store one text on the record and
 * its linked tasks, and the normalizing passes bring the stored copies into line. A path is
 * checked as text first, then against the resolved folders on disk, before a file is opened or
 * listed. Files enter through a temporary copy in the target folder and a rename that does not
 * replace. Imports change the state last, after the files are in place, so that a failure can
 * remove the new copies.
 */
#include "repository/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>
#include <unordered_map>

#include "repository/fs_utils.hpp"
#include "repository/relink.hpp"
#include "repository/state_library.hpp"

#include "base/parallel_runs.hpp"
#include "base/sorted_pairs.hpp"
#include "base/string_hash.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "json/reader.hpp"
#include "json/record_fingerprint.hpp"
#include "json/writer.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace attachments
{

namespace
{

// Kind Invalid marks input that was turned down, apart from Io for a failed system call and
// NotFound for a record or file that is not there.
[[nodiscard]] Error refusal(std::string_view text)
{
    return make_error(ErrorKind::Invalid, std::string(text));
}

// Splits at both separators, trims each piece and drops empty ones and ".", so "附件/./a\b.txt"
// gives "附件", "a", "b.txt". ".." is kept on purpose: the caller must see it to refuse it. The
// pieces are views into `text` and live no longer than it does.
[[nodiscard]] std::vector<std::string_view> segments_of(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The test is <= so that empty text or a trailing separator still gets its last, empty piece;
    // setting start one past the end then stops the loop.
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

// Gives a copy of the text, unlike stored_view below, whose view is good only until the map's
// entry is written again.
[[nodiscard]] std::optional<std::string> stored_list(state::TextMap const& custom)
{
    if (auto const it = custom.find(AttachmentPathsKey); it != custom.end())
    {
        return it->second;
    }
    return std::nullopt;
}

// The view points into `text`, which must outlive it.
[[nodiscard]] std::optional<std::string_view> view_of(std::optional<std::string> const& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The stored list's text where it lies (none when absent).
[[nodiscard]] std::optional<std::string_view> stored_view(state::TextMap const& custom)
{
    if (auto const it = custom.find(AttachmentPathsKey); it != custom.end())
    {
        return std::string_view(it->second);
    }
    return std::nullopt;
}

// A stored text that certainly lists nothing: none, or the empty list as it is written.
[[nodiscard]] bool lists_nothing(std::optional<std::string_view> text)
{
    // Text such as "[ ]" also lists nothing but is not recognised here; it takes the longer way
    // through the parser, with the same result.
    return !text || *text == "[]";
}

// True when `folder` is a component-wise prefix of `path` (both already resolved).
[[nodiscard]] bool lies_under(fs::path const& folder, fs::path const& path)
{
    // Comparing whole components keeps "/lib/附件2" from passing as part of "/lib/附件", which a
    // comparison of characters would allow. A path counts as lying under itself.
    auto folder_it = folder.begin();
    auto path_it = path.begin();
    for (; folder_it != folder.end(); ++folder_it, ++path_it)
    {
        // A folder written with a trailing separator ends in an empty component that the path does
        // not have, so it must not be compared.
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

// Resolves links and "..", which needs the path to exist: a missing file comes back as an Io error
// here.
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

// For places where a path that cannot be resolved is still compared as it was written.
[[nodiscard]] fs::path canonical_or_same(fs::path const& path)
{
    std::error_code error;
    auto out = fs::canonical(path, error);
    return error ? path : out;
}

// The number comes first because its digits cannot contain the bar: number 7 with date "D" gives
// "7|D", and no other pair gives the same key, whatever the date text holds.
[[nodiscard]] std::string sequence_key(std::string_view date, std::uint32_t number)
{
    return std::to_string(number) + "|" + std::string(date);
}

// The record a task names by "__taskVideoId", when that is a UUID: it then decides alone.
[[nodiscard]] std::optional<uuid::Uuid> named_record(state::DownloadTaskSnapshot const& task)
{
    if (auto const it = task.custom_field_values.find(state::task_key::VideoId); it != task.custom_field_values.end())
    {
        // A value that is no UUID counts as no name at all, and the task is then linked by its id
        // or sequence.
        if (auto const named = uuid::parse(it->second))
        {
            return *named;
        }
    }
    return std::nullopt;
}

// The linking rule, with the task's named record already read.
[[nodiscard]] bool task_links(state::DownloadTaskSnapshot const& task,
                              std::optional<uuid::Uuid> const& named,
                              state::VideoItem const& video)
{
    // A named record shuts out the other keys: a task that names record A does not belong to
    // record B even when it has B's date and number.
    if (named)
    {
        return *named == video.id;
    }
    return task.id == video.id ||
           (task.sequence_date == video.sequence_date && task.sequence_number == video.sequence_number);
}

// Which tasks belong to which record by the linking rule, without testing every pair: candidates come
// from indexes of the rule's three keys and keep history-then-trash order.
template <typename Task, typename State>
class BasicTaskLinks
{
  public:
    // Live tasks are added before deleted ones, so a task's index here is also its place in
    // state::every_task; normalize_attachment_fields uses the two interchangeably.
    explicit BasicTaskLinks(State& state)
    {
        for (auto* list : {&state.download_task_history, &state.deleted_task_history})
        {
            for (auto& task : *list)
            {
                add(task);
            }
        }
        // Lookups by record need equal keys side by side. Sorting pairs also leaves the tasks of
        // one record in ascending order.
        std::sort(by_video_id_.begin(), by_video_id_.end());
    }

    // The pointers reach into the state's own lists, so they hold only as long as those lists are
    // not changed.
    [[nodiscard]] std::vector<Task*> tasks_of(state::VideoItem const& video) const
    {
        auto const found = places_of(video);
        std::vector<Task*> out;
        out.reserve(found.size());
        for (auto const index : found)
        {
            out.push_back(tasks_[index]);
        }
        return out;
    }

    // The same as places in the live tasks, then the deleted ones (as state::every_task lists them).
    [[nodiscard]] std::vector<std::size_t> places_of(state::VideoItem const& video) const
    {
        // Gathers hits from the three indexes in whatever order they come; order and uniqueness
        // are restored at the end.
        std::vector<std::size_t> found;
        auto const collect = [&](auto const& index, auto const& key)
        {
            if (auto const it = index.find(key); it != index.end())
            {
                found.insert(found.end(), it->second.begin(), it->second.end());
            }
        };
        sorted_pairs::each_with_key(by_video_id_, video.id, [&found](std::size_t index) { found.push_back(index); });
        collect(by_id_, video.id);
        if (!by_sequence_.empty()) // every task names its record: no key to make for each record
        {
            collect(by_sequence_, sequence_key(video.sequence_date, video.sequence_number));
        }
        // A task without a named record may be found by id and again by sequence. Hits 5, 2, 5
        // become 2, 5, which is both free of repeats and in history-then-trash order.
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    }

  private:
    void add(Task& task)
    {
        auto const index = tasks_.size();
        tasks_.push_back(&task);
        // Each task goes either into the index of named records or into both other indexes, the
        // same choice task_links makes. The two must change together, or the whole pass and the
        // pass over a few records would disagree.
        if (auto const named = named_record(task))
        {
            by_video_id_.emplace_back(*named, index);
            return; // the named record decides alone
        }
        by_id_[task.id].push_back(index);
        by_sequence_[sequence_key(task.sequence_date, task.sequence_number)].push_back(index);
    }

    std::vector<Task*> tasks_;
    // Looked up, never walked (a save builds them over every task of a large library): (record, task)
    // sorted, as most tasks name their record and an array costs no node for each, then hash maps.
    std::vector<std::pair<uuid::Uuid, std::size_t>> by_video_id_;
    std::unordered_map<uuid::Uuid, std::vector<std::size_t>, uuid::Hash> by_id_;
    string_hash::Map<std::vector<std::size_t>> by_sequence_;
};

using ConstTaskLinks = BasicTaskLinks<state::DownloadTaskSnapshot const, state::AppState const>;

// Keeps the first appearance of an entry and the order of arrival. `seen` must hold what `list`
// already holds; callers pass the same pair to several calls to merge lists.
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

// Gives the one spelling under which an entry is stored and compared: "附件\a//b.txt" becomes
// "附件/a/b.txt". This looks at the text alone; links on disk are handled by
// recorded_attachment_path.
Result<std::string> normalize_relative_attachment_path(std::string_view text)
{
    auto const trimmed = state::trim(text);
    if (trimmed.empty())
    {
        return refusal("附件相对路径不能为空。");
    }
    // Has to come before the split, which drops the empty first piece: "/附件/a" would otherwise
    // turn into the acceptable "附件/a".
    if (trimmed.front() == '/' || trimmed.front() == '\\')
    {
        return refusal("附件路径必须是视频库内的相对路径。");
    }
    auto const segments = segments_of(trimmed);
    for (auto const segment : segments)
    {
        // The pieces are already trimmed, so " .. " is caught as well. A colon could name a drive,
        // and a NUL would cut the path short once it reaches a system call.
        if (segment == ".." || segment.find(':') != std::string_view::npos ||
            segment.find('\0') != std::string_view::npos)
        {
            return refusal("附件路径包含不安全的目录跳转或盘符。");
        }
    }
    // At least two pieces are needed: "附件" alone names the folder, not a file in it. The folder
    // name must match exactly.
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
        // Joins the trimmed pieces, so "附件/ a.txt" is stored as "附件/a.txt".
        out += segment;
    }
    return out;
}

// Lenient reading of stored text: absent, malformed or non-array text gives an empty list, not an
// error. attachment_paths_json is the strict counterpart for entries that come in from a caller.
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
        // One element that is no string voids the whole list, while a string that fails the path
        // rules below drops out alone. So ["附件/a", 3] gives nothing and ["附件/a", "../x"] gives
        // "附件/a".
        if (!element.is_string())
        {
            return {};
        }
    }
    std::set<std::string, std::less<>> seen;
    for (auto const& element : value)
    {
        auto entry = normalize_relative_attachment_path(element.get_ref<std::string const&>());
        // Repeats are looked for after normalizing, so two spellings of one path leave a single
        // entry.
        if (entry && seen.insert(*entry).second)
        {
            out.push_back(std::move(*entry));
        }
    }
    return out;
}

// Writes the entries as they are, without checking them. Stored lists are compared as text, so
// whatever is stored should come through here: the same list in another layout would count as a
// difference.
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
    // The copy made by stored_list lives until the end of this full expression, long enough for
    // the parser to read the view.
    return parse_attachment_paths(view_of(stored_list(video.custom_field_values)));
}

std::vector<std::string> attachment_paths_for_task(state::DownloadTaskSnapshot const& task)
{
    return parse_attachment_paths(view_of(stored_list(task.custom_field_values)));
}

// Reads the task's named record afresh on each call. Where many records are tested against the
// same tasks, read it once and call task_links, or use ConstTaskLinks.
bool task_matches_attachment_video(state::DownloadTaskSnapshot const& task, state::VideoItem const& video)
{
    return task_links(task, named_record(task), video);
}

// Order decides what the user sees first: the record's own entries, then those that live tasks
// add, then those of deleted tasks. It tests each task of the library, which suits a call for one
// record; passes over many records go through the indexes.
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

namespace
{

// A record's effective list as stored text: its own list, then its tasks' lists, repeats dropped. Most
// records and their tasks have no attachment: their list is the empty one, unparsed.
template <typename TaskLists>
[[nodiscard]] std::string effective_text(std::optional<std::string_view> own, TaskLists const& task_lists)
{
    // The answer is "[]" even when no list is stored, so a record without the field is given one
    // by the pass that compares against this text.
    if (lists_nothing(own) && std::all_of(task_lists.begin(), task_lists.end(), [](auto const& one) { return lists_nothing(one); }))
    {
        return "[]";
    }
    std::vector<std::string> list;
    std::set<std::string, std::less<>> seen;
    append_unique(list, seen, parse_attachment_paths(own));
    for (auto const& one : task_lists)
    {
        append_unique(list, seen, parse_attachment_paths(one));
    }
    return serialized_attachment_paths(list);
}

// An absent field does not equal "[]"; such a task is written too.
[[nodiscard]] bool stores(state::TextMap const& map, std::string_view text)
{
    auto const found = map.find(AttachmentPathsKey);
    return found != map.end() && found->second == text;
}

} // namespace

// Records whose effective lists one thread makes in a run of the whole pass (most lists are empty: a
// record costs a few lookups).
constexpr std::size_t EffectiveListsPerThread = 2'048;

// Two stages: first the effective text of each record, made in parallel from the state as it was
// found, then the stores, one record after another on this thread. A record's text is also written
// to its tasks, so afterwards both hold the same list. `changed`, when given, receives the places
// written.
void normalize_attachment_fields(state::AppState& state, AttachmentChanges* changed)
{
    // Records and tasks are read through const access and written only where the stored list differs,
    // so that the others stay shared with the state store's cache.
    auto const& reading = std::as_const(state);
    // Links and places are built over the same lists in the same order, which is what lets an
    // index from one be used in the other.
    ConstTaskLinks const links(reading);
    auto const places = state::every_task(state);
    std::size_t const count = reading.videos.size();
    std::vector<std::vector<std::size_t>> tasks_by_video(count);
    std::vector<std::string> texts(count);
    // Each record's stored list as found here, compared below (a record is written only at its own turn).
    std::vector<std::optional<std::string_view>> stored_lists(count);
    // Every effective list first, then the stores: a task shared by two records must not feed the
    // second record's list with what the first one's store just wrote. The lists only read the records,
    // the tasks and the links, and each record's go to its own places: they are made side by side.
    parallel_runs::for_each_run_rethrowing(
        count,
        EffectiveListsPerThread,
        "lib-attach",
        [&](std::size_t begin, std::size_t end, unsigned)
        {
            // Kept outside the inner loop so that its storage is reused from record to record
            // within a run.
            std::vector<std::optional<std::string_view>> task_lists;
            for (std::size_t i = begin; i < end; ++i)
            {
                auto const& video = reading.videos[i];
                auto tasks = links.places_of(video);
                auto const own = stored_view(video.custom_field_values);
                stored_lists[i] = own;
                task_lists.clear();
                for (auto const j : tasks)
                {
                    // These views point straight into the stored strings. That holds because
                    // nothing is written to the state until the parallel stage is over.
                    task_lists.push_back(stored_view(places[j].read().custom_field_values));
                }
                texts[i] = effective_text(own, task_lists);
                // Kept for the store stage, so the links are not looked up a second time.
                tasks_by_video[i] = std::move(tasks);
            }
        });
    AttachmentChanges written;
    for (std::size_t i = 0; i < reading.videos.size(); ++i)
    {
        // An absent list compares unequal to any text, even "[]", so the field is added here. The
        // view still points at this record's unwritten string, since the loop writes each record
        // once, after this test.
        if (stored_lists[i] != std::string_view(texts[i]))
        {
            state.videos[i].custom_field_values.insert_or_assign(std::string(AttachmentPathsKey), texts[i]);
            written.videos.push_back(i);
        }
        for (auto const j : tasks_by_video[i])
        {
            // Compared with what the task holds now, not with what it held at the start: if two
            // records share a task and differ, the later one's text is what remains.
            if (!stores(places[j].read().custom_field_values, texts[i]))
            {
                places[j].open().custom_field_values.insert_or_assign(std::string(AttachmentPathsKey), texts[i]);
                written.tasks.push_back(j);
            }
        }
    }
    if (changed != nullptr)
    {
        // A task stored for two records is noted twice: records 0 and 3 both writing task 5 give
        // 5, 5, which becomes 5. The videos need no such step, as they are noted in ascending
        // order.
        std::sort(written.tasks.begin(), written.tasks.end());
        written.tasks.erase(std::unique(written.tasks.begin(), written.tasks.end()), written.tasks.end());
        *changed = std::move(written);
    }
}

// Does the work of normalize_attachment_fields for a few changed places. No value means "run the
// whole pass instead", and in that case nothing has been written. `videos` index the records and
// `tasks` the list of state::every_task, all within range, as they are not checked. Places left
// out of both are taken to be as the last pass left them.
std::optional<AttachmentChanges> normalize_attachment_fields_of(state::AppState& state,
                                                                std::span<std::size_t const> videos,
                                                                std::span<std::size_t const> tasks)
{
    constexpr std::size_t MostItems = 256; // beyond this the whole pass is as cheap
    // The two counts are added: 200 records and 57 tasks make 257 and go to the whole pass.
    if (videos.size() + tasks.size() > MostItems)
    {
        return std::nullopt;
    }
    auto const& reading = std::as_const(state);
    // The same numbering as BasicTaskLinks gives: live tasks first, then deleted ones.
    auto const places = state::every_task(state);
    // The record each task names, read once: the linking rule is asked of every record for a few tasks.
    std::vector<std::optional<uuid::Uuid>> named(places.size());
    for (std::size_t j = 0; j < places.size(); ++j)
    {
        named[j] = named_record(places[j].read());
    }
    auto const links = [&](std::size_t j, state::VideoItem const& video)
    { return task_links(places[j].read(), named[j], video); };
    // Flags by place let the checks below ask in one step whether a task was among the changed
    // ones.
    std::vector<char> dirty_task(places.size(), 0);
    for (auto const j : tasks)
    {
        dirty_task[j] = 1;
    }
    // The records whose list may differ: the changed ones and those a changed task belongs to now.
    std::vector<char> in_scope(reading.videos.size(), 0);
    for (auto const i : videos)
    {
        in_scope[i] = 1;
    }
    for (auto const j : tasks)
    {
        for (std::size_t i = 0; i < reading.videos.size(); ++i)
        {
            // Reads as (already in scope, or linked) ? 1 : 0, since the conditional binds more
            // loosely than ||. A record once in scope stays so and is not tested again.
            in_scope[i] = in_scope[i] != 0 || links(j, reading.videos[i]) ? 1 : 0;
        }
    }
    // Records each looked through every task: beyond a few, the whole pass with its indexes is cheaper
    // (a task without a named record may share its sequence keys with thousands of records).
    if (static_cast<std::size_t>(std::count(in_scope.begin(), in_scope.end(), char{1})) > MostItems)
    {
        return std::nullopt;
    }
    // One record in scope with its linked tasks and the text the whole pass would compute for it.
    // The plans below point at `text`, so the vector of these must not grow or move once planning
    // starts.
    struct Scoped
    {
        std::size_t video;
        std::vector<std::size_t> tasks;
        std::string text;
    };
    std::vector<Scoped> scope;
    std::vector<std::optional<std::string_view>> task_lists;
    for (std::size_t i = 0; i < reading.videos.size(); ++i)
    {
        if (in_scope[i] == 0)
        {
            continue;
        }
        Scoped one{i, {}, {}};
        task_lists.clear();
        for (std::size_t j = 0; j < places.size(); ++j)
        {
            if (links(j, reading.videos[i]))
            {
                one.tasks.push_back(j);
                task_lists.push_back(stored_view(places[j].read().custom_field_values));
            }
        }
        // All texts are made from the lists as they stand before any store, just as the whole pass
        // makes them.
        one.text = effective_text(stored_view(reading.videos[i].custom_field_values), task_lists);
        scope.push_back(std::move(one));
    }
    // What the whole pass would store, planned first: nothing is written unless all of it holds.
    std::vector<std::string const*> video_plan(scope.size(), nullptr);
    std::vector<std::pair<std::size_t, std::string const*>> task_plan; // few: looked through
    // The text already planned for a task, or null when none is.
    auto const planned_task = [&](std::size_t j) -> std::string const*
    {
        for (auto const& [task, text] : task_plan)
        {
            if (task == j)
            {
                return text;
            }
        }
        return nullptr;
    };
    // What the task would hold at this point if the plan so far had been carried out. It imitates
    // the whole pass, whose later records see the stores of the earlier ones.
    auto const task_list_now = [&](std::size_t j)
    {
        auto const* plan = planned_task(j);
        return plan != nullptr ? std::optional<std::string_view>(*plan)
                               : stored_view(places[j].read().custom_field_values);
    };
    for (std::size_t k = 0; k < scope.size(); ++k)
    {
        auto const& one = scope[k];
        // Entries of video_plan left null mean that the record already stores its text and must
        // not be touched.
        if (stored_view(reading.videos[one.video].custom_field_values) != std::string_view(one.text))
        {
            video_plan[k] = &one.text;
        }
        for (auto const j : one.tasks)
        {
            if (task_list_now(j) == std::string_view(one.text))
            {
                continue;
            }
            // Say records 2 and 9 share task 4, and record 2 has planned ["附件/a"] for it while
            // record 9 comes to ["附件/a","附件/b"]. The outcome would hang on store order, so the
            // plan is given up before anything is written.
            if (planned_task(j) != nullptr)
            {
                return std::nullopt; // two records store different lists on one task: the whole pass decides
            }
            task_plan.emplace_back(j, &one.text);
        }
    }
    // A task stored anew that an unchanged record also reaches would be stored again at its turn.
    for (auto const& [j, text] : task_plan)
    {
        // The scope was widened above with the records linked to each changed task, so no record
        // outside it can reach this one.
        if (dirty_task[j] != 0)
        {
            continue; // every record it reaches is in scope
        }
        for (std::size_t i = 0; i < reading.videos.size(); ++i)
        {
            // Such a record would have to take part as well, though its own text was not computed
            // here.
            if (in_scope[i] == 0 && links(j, reading.videos[i]))
            {
                return std::nullopt;
            }
        }
    }
    // The plan leaves the lists as the whole pass would leave them unchanged the next time.
    for (std::size_t k = 0; k < scope.size(); ++k)
    {
        auto const& one = scope[k];
        // Replays each record against the finished plan. This also catches a task that already
        // matched record 2 and was skipped there, but was later planned with another text by
        // record 9.
        task_lists.clear();
        for (auto const j : one.tasks)
        {
            task_lists.push_back(task_list_now(j));
            if (task_lists.back() != std::string_view(one.text))
            {
                return std::nullopt;
            }
        }
        auto const own = video_plan[k] != nullptr ? std::optional<std::string_view>(*video_plan[k])
                                                  : stored_view(reading.videos[one.video].custom_field_values);
        // Recomputing from the planned lists must give the same text again; otherwise a second
        // pass would change what this one stored.
        if (effective_text(own, task_lists) != one.text)
        {
            return std::nullopt;
        }
    }
    AttachmentChanges written;
    // From here on nothing can send the work back to the whole pass; the plan is carried out in
    // full.
    for (std::size_t k = 0; k < scope.size(); ++k)
    {
        if (video_plan[k] != nullptr)
        {
            state.videos[scope[k].video].custom_field_values.insert_or_assign(std::string(AttachmentPathsKey),
                                                                              *video_plan[k]);
            written.videos.push_back(scope[k].video);
        }
    }
    for (auto const& [j, text] : task_plan)
    {
        // The text is copied out of `scope`, which dies with this function.
        places[j].open().custom_field_values.insert_or_assign(std::string(AttachmentPathsKey), *text);
        written.tasks.push_back(j);
    }
    // The plan follows the order of the records, not of the tasks. Repeats cannot occur, as a task
    // is planned at most once.
    std::sort(written.tasks.begin(), written.tasks.end());
    return written;
}

namespace
{

// The leading 1 or 0 keeps an absent field apart from one that is present but empty.
void feed_custom(json::Fingerprint& print, state::TextMap const& map, std::string_view key)
{
    if (auto const it = map.find(key); it != map.end())
    {
        print.word(1);
        print.bytes(it->second);
    }
    else
    {
        print.word(0);
    }
}

} // namespace

// In step with normalize_attachment_fields and BasicTaskLinks: ids, sequence keys, the named record and
// the stored lists, in list order.
std::uint64_t attachment_video_print(state::VideoItem const& video, std::uint64_t seed)
{
    // If the pass begins to read another field of a record, it must be fed here too; a change in
    // that field alone would otherwise leave the print as it was. Prints compare only when made
    // with the same seed.
    json::Fingerprint print(seed);
    json::feed(print, video.id);
    print.bytes(video.sequence_date);
    print.word(video.sequence_number);
    feed_custom(print, video.custom_field_values, AttachmentPathsKey);
    return print.value();
}

std::uint64_t attachment_task_print(state::DownloadTaskSnapshot const& task, std::uint64_t seed)
{
    json::Fingerprint print(seed);
    json::feed(print, task.id);
    print.bytes(task.sequence_date);
    print.word(task.sequence_number);
    // The named record is fed because it changes which record the task belongs to, even when the
    // stored list stays the same.
    feed_custom(print, task.custom_field_values, state::task_key::VideoId);
    feed_custom(print, task.custom_field_values, AttachmentPathsKey);
    return print.value();
}

// Folds prints made one by one into the value attachment_fields_fingerprint gives, provided the
// seed is the same. A caller that kept the prints of unchanged records can therefore skip printing
// them again.
std::uint64_t attachment_fields_fold(std::uint64_t seed,
                                     std::span<std::uint64_t const> videos,
                                     std::span<std::uint64_t const> live_tasks,
                                     std::span<std::uint64_t const> deleted_tasks)
{
    json::Fingerprint print(seed);
    for (auto const prints : {videos, live_tasks, deleted_tasks})
    {
        // The count before each list marks where it ends. Prints a, b and then c feed 2, a, b, 1,
        // c, while a and then b, c feed 1, a, 2, b, c, so a task moved between the lists changes
        // the result.
        print.word(prints.size());
        for (auto const one : prints)
        {
            print.word(one);
        }
    }
    return print.value();
}

// `records_per_thread` sets how the work is split and has no part in the value.
std::uint64_t
attachment_fields_fingerprint(state::AppState const& state, std::uint64_t seed, std::size_t records_per_thread)
{
    // Each record and task is printed on its own, in runs on a few threads (the lookups in their maps
    // are most of the cost), then the prints in order.
    auto const tasks_of = [&](state::TaskList const& tasks)
    {
        return parallel_runs::map_indices(tasks.size(),
                                          records_per_thread,
                                          "lib-prints",
                                          [&](std::size_t i) { return attachment_task_print(tasks[i], seed); });
    };
    auto const videos = parallel_runs::map_indices(state.videos.size(),
                                                   records_per_thread,
                                                   "lib-prints",
                                                   [&](std::size_t i)
                                                   { return attachment_video_print(state.videos[i], seed); });
    return attachment_fields_fold(
        seed, videos, tasks_of(state.download_task_history), tasks_of(state.deleted_task_history));
}

// Turns an entry into a path under `root` without asking that the file exist, so a lost attachment
// can still be shown by name. What does exist of the path must resolve to somewhere inside the
// boundary. The answer keeps `root` as it was given, with links unresolved.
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
    // While there is no "附件" folder yet, the library itself is the boundary; once the folder
    // exists, its resolved place takes over and is the narrower limit.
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
        // The folder may itself be a link. Without this test its target, wherever it lies, would
        // become the boundary for the check further down.
        if (!lies_under(*canonical_root, *canonical_folder))
        {
            return refusal("附件文件夹通过符号链接越过了视频库边界。");
        }
        boundary = *canonical_folder;
    }
    // A missing file cannot be resolved, so its nearest existing ancestor stands in for it: for
    // "附件/x/y.txt" with no folder x, "附件" is what gets checked.
    fs::path existing = absolute;
    while (!fs::exists(existing, error))
    {
        // The parent of "/" is "/" again, so the climb needs this exit or it would not end.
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
    // When the climb stopped at the folder itself this still holds, as a path lies under itself.
    if (!lies_under(boundary, *canonical_existing))
    {
        return refusal("附件路径越过了视频库的“附件”文件夹边界。");
    }
    return absolute;
}

// Stricter than recorded_attachment_path: the file has to be there and be a regular one. Use this
// before reading or deleting, and the other one for display.
Result<fs::path> resolve_attachment_path(fs::path const& root, std::string_view entry)
{
    auto recorded = recorded_attachment_path(root, entry);
    if (!recorded)
    {
        return recorded;
    }
    auto const canonical_root = canonical_or_same(root);
    auto const canonical_folder = canonical_or_same(root / std::string(AttachmentFolderName));
    auto const canonical_path = canonical_or_same(*recorded);
    if (!lies_under(canonical_root, canonical_folder) || !lies_under(canonical_folder, canonical_path))
    {
        return refusal("附件路径越过了视频库的“附件”文件夹边界。");
    }
    std::error_code error;
    // Follows links, so a link to a regular file passes here once the boundary check above has
    // accepted its target.
    if (!fs::is_regular_file(*recorded, error))
    {
        return make_error(ErrorKind::NotFound,
                          "附件不存在或不是普通文件：" + url::utf8_lossy(recorded->string()));
    }
    return recorded;
}

namespace
{

[[nodiscard]] Error io_failure(std::error_code const& error)
{
    return make_error(ErrorKind::Io, state::display_error(error));
}

// Must be called before anything else that may set errno, clean-up included.
[[nodiscard]] Error errno_failure()
{
    return io_failure(std::error_code(errno, std::generic_category()));
}

using repository::state_library::guard_editable;

[[nodiscard]] Result<void> create_folder(fs::path const& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    // A folder that is already there makes create_directories answer false without an error, so
    // the error code is what counts, not the answer.
    if (error)
    {
        return io_failure(error);
    }
    return {};
}

// An entry whose path is refused is left out without a word, while one whose file is merely
// missing stays in, marked as missing.
[[nodiscard]] std::vector<RepositoryAttachment> listed(fs::path const& root, std::vector<std::string> const& entries)
{
    std::vector<RepositoryAttachment> out;
    for (auto const& entry : entries)
    {
        if (auto dto = attachment_dto(root, entry))
        {
            out.push_back(std::move(*dto));
        }
    }
    return out;
}

// A descriptor closed on every path.
struct Descriptor
{
    // Negative means that open failed and there is nothing to close. The deleted copies keep two
    // owners from closing the same number twice.
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
    }
};

// Reads up to `size` bytes, retrying short reads; -1 on failure.
[[nodiscard]] ssize_t read_full(int fd, char* buffer, std::size_t size)
{
    // An answer below `size` therefore means the end of the file, not a short read. files_equal
    // depends on this when it compares two files chunk by chunk.
    std::size_t got = 0;
    while (got < size)
    {
        auto const n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            return -1;
        }
        if (n == 0)
        {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

// Holds just the files this import created, so a file that was reused or already lay in the folder
// survives the rollback. Failures to remove are ignored: the error that led here is the one to
// report.
void AttachmentImportResult::rollback_copied_files() const
{
    for (auto const& file : copied_files)
    {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

// Gives the path as recorded in the state; whether it exists shows later, when it is resolved.
Result<fs::path> active_repository_root(state::AppState const& state)
{
    if (!state.active_library)
    {
        return make_error(ErrorKind::NotFound, std::string(NoLibraryText));
    }
    return fs::path(state.active_library->root_path);
}

// The id may be a record's or a task's. Records are tried first, then the first task with that id,
// live before deleted, is followed to the first record it links to. The pointer reaches into
// state.videos, so take what you need from it before the list is written.
state::VideoItem const* target_video(state::AppState const& state, uuid::Uuid const& id)
{
    for (auto const& video : std::as_const(state.videos))
    {
        if (video.id == id)
        {
            return &video;
        }
    }
    state::DownloadTaskSnapshot const* task = nullptr;
    for (auto const* list : {&state.download_task_history, &state.deleted_task_history})
    {
        auto const it = std::find_if(list->begin(), list->end(), [&](auto const& t) { return t.id == id; });
        if (it != list->end())
        {
            task = &*it;
            break;
        }
    }
    if (task == nullptr)
    {
        return nullptr;
    }
    for (auto const& video : std::as_const(state.videos))
    {
        if (task_matches_attachment_video(*task, video))
        {
            return &video;
        }
    }
    return nullptr;
}

// Replaces the list on the record and on its linked tasks. `id` must be a record's own id here,
// not a task's, and `entries` must already be normalized, as they are written unchecked. An empty
// list is stored as "[]"; the field is not removed.
Result<void> set_attachment_paths_for_video_and_tasks(state::AppState& state,
                                                      uuid::Uuid const& id,
                                                      std::vector<std::string> const& entries)
{
    auto const video = state.videos.find_if([&](auto const& v) { return v.id == id; });
    if (video == state.videos.end())
    {
        return refusal("未找到要关联附件的视频记录。");
    }
    auto const text = serialized_attachment_paths(entries);
    video->custom_field_values.insert_or_assign(std::string(AttachmentPathsKey), text);
    for (auto* list : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto& task : *list)
        {
            // The link rests on ids, the named record and the sequence, none of which this loop
            // writes, so storing a list cannot change which tasks are reached.
            if (task_matches_attachment_video(task, *video))
            {
                task.custom_field_values.insert_or_assign(std::string(AttachmentPathsKey), text);
            }
        }
    }
    return {};
}

// Takes the sources one at a time, adds their entries to a list held here and stores that list
// once at the end. A source that fails on the way undoes the copies made so far, and the state has
// not been touched yet.
Result<AttachmentImportResult> import_repository_video_attachments(state::AppState& state,
                                                                   uuid::Uuid const& id,
                                                                   std::vector<fs::path> const& sources)
{
    if (auto allowed = guard_editable(state, "添加附件"); !allowed)
    {
        return std::move(allowed).error();
    }
    if (sources.empty())
    {
        return refusal("请选择至少一个附件文件。");
    }
    auto root = active_repository_root(state);
    if (!root)
    {
        return std::move(root).error();
    }
    auto const* video = target_video(state, id);
    if (video == nullptr)
    {
        return refusal("未找到要关联附件的视频记录。");
    }
    // `id` may have named a task, while the store at the end looks for a record, so the record's
    // own id is kept.
    auto const video_id = video->id;
    // Starts from the merged list because the store overwrites the tasks' lists as well: an
    // attachment known only to a task would be lost if the record's own list were used.
    auto list = merged_attachment_paths(state, *video);
    std::set<std::string, std::less<>> seen(list.begin(), list.end());
    AttachmentImportResult result;
    // Exits before the first copy may return directly; from here on a failure has to pass through
    // this.
    auto const fail = [&](Error error) -> Result<AttachmentImportResult>
    {
        result.rollback_copied_files();
        return error;
    };
    auto const folder = *root / std::string(AttachmentFolderName);
    for (auto const& source : sources)
    {
        auto const not_regular = [&] {
            return refusal("附件源不是普通文件：" + url::utf8_lossy(source.string()));
        };
        std::error_code error;
        // Looks at the source itself without following a link. Folders, pipes and devices are
        // turned away at once; a link is resolved next, and its target must again be a regular
        // file.
        auto const own = fs::symlink_status(source, error);
        if (error)
        {
            return fail(io_failure(error));
        }
        if (!fs::is_regular_file(own) && !fs::is_symlink(own))
        {
            return fail(not_regular());
        }
        auto canonical_source = canonical_of(source);
        if (!canonical_source)
        {
            return fail(canonical_source.error());
        }
        if (!fs::is_regular_file(*canonical_source, error))
        {
            return fail(not_regular());
        }
        // Created after the source has passed its checks, so a bad first source does not leave an
        // empty folder behind.
        if (auto made = create_folder(folder); !made)
        {
            return fail(made.error());
        }
        auto const canonical_folder = canonical_of(folder);
        auto const canonical_root = canonical_of(*root);
        if (!canonical_folder || !canonical_root)
        {
            return fail(!canonical_folder ? canonical_folder.error() : canonical_root.error());
        }
        // Without this a linked "附件" folder could take the copies out of the library.
        if (!lies_under(*canonical_root, *canonical_folder))
        {
            return fail(refusal("视频库的“附件”文件夹通过符号链接越过了视频库边界。"));
        }
        std::string entry;
        bool copied = false;
        // A file chosen from inside the folder is linked where it lies, subfolder included; no
        // second copy is made.
        if (lies_under(*canonical_folder, *canonical_source))
        {
            auto inside = repository_relative_attachment_path(*root, *canonical_source);
            if (!inside)
            {
                return fail(inside.error());
            }
            entry = std::move(*inside);
        }
        else
        {
            auto name = safe_attachment_file_name(*canonical_source);
            if (!name)
            {
                return fail(name.error());
            }
            auto const same_name = folder / *name;
            fs::path destination;
            // The same name with the same bytes is reused. With other bytes the copy takes a free
            // name: a second, different a.pdf becomes a-2.pdf.
            if (fs::is_regular_file(same_name, error) && files_equal(same_name, *canonical_source))
            {
                destination = same_name;
            }
            else
            {
                auto written = copy_into_free_attachment_path(*canonical_source, folder, *name);
                if (!written)
                {
                    return fail(written.error());
                }
                destination = *written;
                copied = true;
                // Listed at once, so a failure of the entry below still removes it.
                result.copied_files.push_back(destination);
            }
            auto relative = repository_relative_attachment_path(*root, destination);
            if (!relative)
            {
                return fail(relative.error());
            }
            entry = std::move(*relative);
        }
        // The counts differ on purpose. Choosing one outside file twice copies and associates it
        // the first time; the second time the copy is found equal and its entry is known, so both
        // counts stay at 1.
        if (seen.insert(entry).second)
        {
            list.push_back(entry);
            ++result.associated_count;
        }
        if (copied)
        {
            ++result.copied_count;
        }
    }
    if (auto stored = set_attachment_paths_for_video_and_tasks(state, video_id, list); !stored)
    {
        return fail(stored.error());
    }
    result.attachments = listed(*root, list);
    return result;
}

// Nothing is returned for an entry that fails the path rules. One that passes but has no readable
// regular file behind it is returned with `missing` set, so that the association stays visible.
std::optional<RepositoryAttachment> attachment_dto(fs::path const& root, std::string_view entry)
{
    auto recorded = recorded_attachment_path(root, entry);
    if (!recorded || !recorded->has_filename())
    {
        return std::nullopt;
    }
    RepositoryAttachment out;
    out.relative_path = std::string(entry);
    out.absolute_path = url::utf8_lossy(recorded->string());
    out.display_name = url::utf8_lossy(recorded->filename().string());
    if (auto resolved = resolve_attachment_path(root, entry))
    {
        std::error_code error;
        auto const size = fs::file_size(*resolved, error);
        // The file can vanish between the check and this call; its size is then given as 0.
        out.file_size_bytes = error ? 0 : static_cast<std::uint64_t>(size);
        out.missing = false;
    }
    else
    {
        out.missing = true;
    }
    return out;
}

Result<std::vector<RepositoryAttachment>> list_repository_video_attachments(state::AppState const& state,
                                                                           uuid::Uuid const& id)
{
    auto root = active_repository_root(state);
    if (!root)
    {
        return std::move(root).error();
    }
    auto const* video = target_video(state, id);
    if (video == nullptr)
    {
        return make_error(ErrorKind::NotFound, "未找到要查看附件的视频记录。");
    }
    // Uses the merged list, so attachments held only by a linked task are shown too.
    return listed(*root, merged_attachment_paths(state, *video));
}

// Opens up only paths that belong to this record: being inside the folder is not enough.
Result<fs::path> resolve_repository_video_attachment_path(state::AppState const& state,
                                                          uuid::Uuid const& id,
                                                          std::string_view relative_path)
{
    auto list = list_repository_video_attachments(state, id);
    if (!list)
    {
        return std::move(list).error();
    }
    // Surrounding blanks are forgiven, but otherwise the text must be spelled as the list gives
    // it, with "/" between the parts.
    auto const wanted = state::trim(relative_path);
    auto const found = std::find_if(list->begin(), list->end(), [&](auto const& a) { return a.relative_path == wanted; });
    if (found == list->end())
    {
        return make_error(ErrorKind::NotFound, "附件未与当前视频关联");
    }
    if (found->missing)
    {
        return make_error(ErrorKind::NotFound, "附件已关联但当前文件缺失，请恢复文件后重试");
    }
    auto root = active_repository_root(state);
    if (!root)
    {
        return std::move(root).error();
    }
    // Checked on disk once more, as the file may have changed since it was listed.
    return resolve_attachment_path(*root, found->relative_path);
}

// Removes the link and leaves the file on disk. A path that is not in the list is no error: the
// merged list is then stored as it is.
Result<std::vector<RepositoryAttachment>> remove_repository_video_attachment_association(state::AppState& state,
                                                                                        uuid::Uuid const& id,
                                                                                        std::string_view relative_path)
{
    if (auto allowed = guard_editable(state, "取消附件关联"); !allowed)
    {
        return std::move(allowed).error();
    }
    auto normal = normalize_relative_attachment_path(relative_path);
    if (!normal)
    {
        return std::move(normal).error();
    }
    auto root = active_repository_root(state);
    if (!root)
    {
        return std::move(root).error();
    }
    auto const* video = target_video(state, id);
    if (video == nullptr)
    {
        return make_error(ErrorKind::NotFound, "未找到要取消附件关联的视频记录。");
    }
    auto const video_id = video->id;
    // The merged list without the entry goes to the record and its tasks alike. Taking it from the
    // record alone would not last, since the next merge would bring it back from a task.
    auto list = merged_attachment_paths(state, *video);
    std::erase(list, *normal);
    if (auto stored = set_attachment_paths_for_video_and_tasks(state, video_id, list); !stored)
    {
        return std::move(stored).error();
    }
    return listed(*root, list);
}

// The reverse of resolving: makes an entry from a file that exists. Both sides are resolved first,
// so the entry names the real file and not a link to it. A file in the library but outside "附件" is
// refused by the normalizing step at the end.
Result<std::string> repository_relative_attachment_path(fs::path const& root, fs::path const& path)
{
    auto const canonical_root = canonical_of(root);
    if (!canonical_root)
    {
        return canonical_root.error();
    }
    auto const canonical_path = canonical_of(path);
    if (!canonical_path)
    {
        return canonical_path.error();
    }
    if (!lies_under(*canonical_root, *canonical_path))
    {
        return refusal("附件路径不在当前视频库中。");
    }
    auto text = url::utf8_lossy(canonical_path->lexically_relative(*canonical_root).string());
    std::replace(text.begin(), text.end(), '\\', '/');
    return normalize_relative_attachment_path(text);
}

// Gives the last component, trimmed, as the name for a copy: " a.pdf " becomes "a.pdf". Unlike
// safe_component it replaces no characters; an unfit name is refused.
Result<std::string> safe_attachment_file_name(fs::path const& path)
{
    if (!path.has_filename())
    {
        return refusal("附件文件名无效。");
    }
    auto const raw = path.filename().string();
    if (!state::is_valid_utf8(raw))
    {
        return refusal("附件文件名无效。");
    }
    auto const name = std::string(state::trim(raw));
    if (name.empty())
    {
        return refusal("附件文件名无效。");
    }
    if (name == "." || name == ".." || name.find('/') != std::string::npos)
    {
        return refusal("附件文件名包含不安全路径。");
    }
    return name;
}

namespace
{

constexpr std::size_t MaxWebAttachmentNameChars = 180;
constexpr std::string_view WebAttachmentFallbackName = "网页附件";

// A name a page proposed, as a single safe component: separators, control characters and the
// characters other systems refuse become "_"; invalid UTF-8 gives nothing.
std::string safe_component(std::string_view text)
{
    if (!state::is_valid_utf8(text))
    {
        return {};
    }
    std::string out;
    // Going byte by byte is sound in valid UTF-8, where bytes of longer characters are 0x80 or
    // above and match none of these. "a/b?.pdf" becomes "a_b_.pdf".
    for (char c : text)
    {
        auto const byte = static_cast<unsigned char>(c);
        bool const unsafe = byte < 0x20 || byte == 0x7f || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
        out += unsafe ? '_' : c;
    }
    return out;
}

// The first `limit` Unicode scalar values of valid UTF-8.
std::string first_chars(std::string_view text, std::size_t limit)
{
    // Steps over a lead byte and then the continuation bytes (10xxxxxx) after it, so a character
    // is not cut in half. With limit 2, "a附b" gives "a附", which is 4 bytes.
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size() && count < limit)
    {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
        {
            ++i;
        }
        ++count;
    }
    return std::string(text.substr(0, i));
}

std::string trimmed_of_spaces_and_dots(std::string_view text)
{
    std::string_view rest = state::trim(text);
    // Taking dots away can bare blanks, and trimming those can bare more dots, so it repeats until
    // a round changes nothing: " . .a. ." becomes ".a." after one round and "a" after the next.
    while (true)
    {
        auto const before = rest.size();
        while (!rest.empty() && rest.front() == '.')
        {
            rest.remove_prefix(1);
        }
        while (!rest.empty() && rest.back() == '.')
        {
            rest.remove_suffix(1);
        }
        rest = state::trim(rest);
        if (rest.size() == before)
        {
            return std::string(rest);
        }
    }
}

} // namespace

// Picks the path for a download and creates the folder, but not the file. The name comes from the
// page's suggestion, else from the last part of the URL's path, else from a fixed fallback.
Result<fs::path> browser_download_destination(state::AppState const& state,
                                              std::string_view suggested_name,
                                              std::string_view url)
{
    if (auto allowed = guard_editable(state, "下载网页附件"); !allowed)
    {
        return std::move(allowed).error();
    }
    auto root = active_repository_root(state);
    if (!root)
    {
        return std::move(root).error();
    }
    auto const folder = *root / std::string(AttachmentFolderName);
    if (auto made = create_folder(folder); !made)
    {
        return made.error();
    }
    auto const canonical_root = canonical_of(*root);
    auto const canonical_folder = canonical_of(folder);
    if (!canonical_root || !canonical_folder)
    {
        return !canonical_root ? canonical_root.error() : canonical_folder.error();
    }
    // Also refuses a folder that resolves to the library root, where downloads would land among
    // the library's own files.
    if (!lies_under(*canonical_root, *canonical_folder) || *canonical_root == *canonical_folder)
    {
        return refusal("视频库的“附件”文件夹越过了视频库边界。");
    }
    // A candidate counts only when something is left of it once cleaned: a name of dots and spaces
    // gives way to the URL's.
    auto const cleaned = [](std::string_view text) -> std::string
    {
        if (!state::is_valid_utf8(text) || state::is_blank(text))
        {
            return {};
        }
        // The order matters: trimming comes last because the cut to length may leave a dot or
        // blank at the end.
        return trimmed_of_spaces_and_dots(first_chars(safe_component(text), MaxWebAttachmentNameChars));
    };
    // Takes the part after the last "/", so "x/report.pdf" suggests "report.pdf"; a backslash is
    // not a split here but turns into "_" when cleaned.
    auto const slash = suggested_name.find_last_of('/');
    std::string name = cleaned(slash == std::string_view::npos ? suggested_name : suggested_name.substr(slash + 1));
    if (name.empty())
    {
        // A URL with an opaque path has no segments to take a name from.
        if (auto const parsed = url::parse(url); parsed && !parsed->opaque_path && !parsed->path.empty())
        {
            name = cleaned(parsed->path.back());
        }
    }
    if (name.empty())
    {
        name = std::string(WebAttachmentFallbackName);
    }
    return unique_attachment_path(*canonical_folder, name);
}

// Answers the first free path for `name` and creates only the folder. The file name is not
// reserved, so whoever writes it should use a rename that does not replace, as
// copy_into_free_attachment_path does.
Result<fs::path> unique_attachment_path(fs::path const& folder, std::string_view name)
{
    if (auto made = create_folder(folder); !made)
    {
        return made.error();
    }
    std::string stem(name);
    std::optional<std::string> extension;
    // Splits at the last dot: "a.tar.gz" numbers as "a.tar-2.gz". A dot in first place starts no
    // extension, so ".profile" stays whole. "a." keeps its dot, because an empty extension is not
    // the same as none.
    if (auto const dot = stem.rfind('.'); dot != std::string::npos && dot > 0)
    {
        extension = stem.substr(dot + 1);
        stem.resize(dot);
    }
    stem = std::string(state::trim(stem));
    // For " .pdf" the stem is empty once trimmed, and the file becomes "attachment.pdf".
    if (stem.empty() || !state::is_valid_utf8(stem))
    {
        stem = "attachment";
    }
    auto const candidate = [&](std::string const& base) { return folder / (extension ? base + "." + *extension : base); };
    auto path = candidate(stem);
    // The plain name is tried first and numbering begins at 2: a.pdf, a-2.pdf, a-3.pdf.
    for (std::uint64_t n = 2;; ++n)
    {
        std::error_code error;
        // A link that points nowhere still holds its name: the no-replace rename would refuse it.
        if (!fs::exists(fs::symlink_status(path, error)))
        {
            return path;
        }
        path = candidate(stem + "-" + std::to_string(n));
    }
}

namespace
{

// Copies the source into a new temporary file of `folder`, flushed and size-checked, and answers its
// path; nothing stays behind on failure.
[[nodiscard]] Result<fs::path> write_temporary_copy(fs::path const& source, fs::path const& folder)
{
    if (auto made = create_folder(folder); !made)
    {
        return made.error();
    }
    // O_NONBLOCK keeps the open from waiting when the path is a pipe without a writer, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. The type is checked right
    // after.
    Descriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (input.fd < 0)
    {
        return errno_failure();
    }
    struct stat source_info{};
    // Asks about the open descriptor and not the path, so the file that is checked is the one that
    // gets copied.
    if (::fstat(input.fd, &source_info) != 0)
    {
        return errno_failure();
    }
    if (!S_ISREG(source_info.st_mode))
    {
        return refusal("附件源不是普通文件：" + url::utf8_lossy(source.string()));
    }
    // Placed in the target folder so that the later rename stays within one file system. O_EXCL
    // below makes the open fail if the name already exists.
    auto const temporary = folder / (".movuna-attachment-" + uuid::to_string(uuid::new_v4()) + ".tmp");
    Descriptor output(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (output.fd < 0)
    {
        return errno_failure();
    }
    // Used once the temporary file exists. Its argument is built before the removal runs, so errno
    // is read before it can be overwritten.
    auto const failed = [&](Error error) -> Result<fs::path>
    {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return error;
    };
    std::array<char, 65536> buffer{};
    for (;;)
    {
        auto const got = read_full(input.fd, buffer.data(), buffer.size());
        if (got < 0)
        {
            return failed(errno_failure());
        }
        if (got == 0)
        {
            break;
        }
        std::size_t put = 0;
        // A write may take fewer bytes than offered; the rest is offered again until the chunk is
        // through.
        while (put < static_cast<std::size_t>(got))
        {
            auto const n = ::write(output.fd, buffer.data() + put, static_cast<std::size_t>(got) - put);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n < 0)
            {
                return failed(errno_failure());
            }
            put += static_cast<std::size_t>(n);
        }
    }
    // Flushed before the caller renames it, so the final name does not appear ahead of its
    // contents on disk.
    if (::fsync(output.fd) != 0)
    {
        return failed(errno_failure());
    }
    struct stat copy_info{};
    if (::fstat(output.fd, &copy_info) != 0)
    {
        return failed(errno_failure());
    }
    struct stat source_now{};
    // The size read before the copy, and again after it: a file that grew or shrank meanwhile fails.
    if (::fstat(input.fd, &source_now) != 0 || copy_info.st_size != source_info.st_size ||
        source_now.st_size != source_info.st_size)
    {
        return failed(refusal("附件复制不完整，已回滚临时文件。"));
    }
    // The caller now owns the file and must either rename it or remove it.
    return temporary;
}

void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace

// Copies to exactly the path given and fails if it is taken; copy_into_free_attachment_path is the
// variant that looks for another name.
Result<void> copy_regular_file_atomically(fs::path const& source, fs::path const& destination)
{
    auto const folder = destination.parent_path();
    // A bare file name has no folder part, and the temporary file needs one.
    if (folder.empty())
    {
        return refusal("附件复制目标无效。");
    }
    auto temporary = write_temporary_copy(source, folder);
    if (!temporary)
    {
        return std::move(temporary).error();
    }
    // Never over a file already there: the caller chose a free name, and a file that took the name
    // meanwhile belongs to someone else.
    if (auto moved = repository::fs_utils::rename_no_replace(*temporary, destination); !moved)
    {
        remove_quietly(*temporary);
        return moved;
    }
    return {};
}

// The bytes are copied once; only the choice of name and the rename are repeated.
Result<fs::path> copy_into_free_attachment_path(fs::path const& source, fs::path const& folder, std::string_view name)
{
    auto temporary = write_temporary_copy(source, folder);
    if (!temporary)
    {
        return std::move(temporary).error();
    }
    // A name taken between the choice and the rename moves on to the next free one.
    for (int attempt = 0;; ++attempt)
    {
        auto free = unique_attachment_path(folder, name);
        if (!free)
        {
            remove_quietly(*temporary);
            return std::move(free).error();
        }
        auto moved = repository::fs_utils::rename_no_replace(*temporary, *free);
        if (moved)
        {
            return *free;
        }
        std::error_code error;
        // Tells a lost race for the name from any other failure. If nothing stands at the chosen
        // path, another name would not help, and the error is returned at once.
        bool const taken = fs::exists(fs::symlink_status(*free, error));
        // Attempts count from 0, so the last one is number 1000, the 1001st rename.
        if (!taken || attempt >= 1000)
        {
            remove_quietly(*temporary);
            return std::move(moved).error();
        }
    }
}

namespace
{

// The candidates that nothing in `still_used` names and that resolve to a file in "附件".
[[nodiscard]] std::vector<fs::path> resolvable_unshared(fs::path const& root,
                                                        std::vector<std::string> const& candidates,
                                                        std::set<std::string, std::less<>> const& still_used)
{
    std::vector<fs::path> out;
    for (auto const& entry : candidates)
    {
        // Entries are compared as normalized text, which both sides have because they come out of
        // parse_attachment_paths.
        if (still_used.contains(entry))
        {
            continue;
        }
        // An entry whose file is missing or lies out of bounds is passed over without an error.
        if (auto resolved = resolve_attachment_path(root, entry))
        {
            out.push_back(std::move(*resolved));
        }
    }
    return out;
}

void insert_all(std::set<std::string, std::less<>>& set, std::vector<std::string> const& entries)
{
    set.insert(entries.begin(), entries.end());
}

} // namespace

// Finds the files that would lose their last user if the records in `ids` went together with their
// tasks. If a chosen record lists 附件/a and 附件/b and another record lists 附件/b, the answer is 附件/a
// alone. It only reports; nothing is deleted.
Result<std::vector<fs::path>> unshared_attachment_paths_for_video_ids(state::AppState const& state,
                                                                      std::set<uuid::Uuid> const& ids)
{
    auto root = active_repository_root(state);
    if (!root)
    {
        return std::move(root).error();
    }
    ConstTaskLinks const links(state);
    std::vector<std::string> candidates;
    std::set<std::string, std::less<>> seen;
    std::set<state::DownloadTaskSnapshot const*> own_tasks;
    for (auto const& video : std::as_const(state.videos))
    {
        if (!ids.contains(video.id))
        {
            continue;
        }
        append_unique(candidates, seen, attachment_paths_for_video(video));
        for (auto const* task : links.tasks_of(video))
        {
            append_unique(candidates, seen, attachment_paths_for_task(*task));
            // Remembered by address so that the second walk can skip these tasks. This works
            // because both walks go over the same unchanged lists.
            own_tasks.insert(task);
        }
    }
    if (candidates.empty())
    {
        return std::vector<fs::path>{};
    }
    std::set<std::string, std::less<>> still_used;
    for (auto const& video : std::as_const(state.videos))
    {
        // Should a chosen record's task also be linked to a record that stays, that record's own
        // list still protects its files.
        if (!ids.contains(video.id))
        {
            insert_all(still_used, attachment_paths_for_video(video));
        }
    }
    for (auto const* tasks : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto const& task : *tasks)
        {
            if (!own_tasks.contains(&task))
            {
                insert_all(still_used, attachment_paths_for_task(task));
            }
        }
    }
    return resolvable_unshared(*root, candidates, still_used);
}

// The same question for tasks leaving the trash. `ids` are looked up among deleted tasks only;
// records, live tasks and the other deleted tasks count as users, so a file listed by the task's
// record is kept.
Result<std::vector<fs::path>> unshared_attachment_paths_for_deleted_task_ids(state::AppState const& state,
                                                                             std::set<uuid::Uuid> const& ids)
{
    auto root = active_repository_root(state);
    if (!root)
    {
        return std::move(root).error();
    }
    std::vector<std::string> candidates;
    std::set<std::string, std::less<>> seen;
    for (auto const& entry : std::as_const(state.deleted_task_history))
    {
        if (ids.contains(entry.id))
        {
            append_unique(candidates, seen, attachment_paths_for_task(entry));
        }
    }
    if (candidates.empty())
    {
        return std::vector<fs::path>{};
    }
    std::set<std::string, std::less<>> still_used;
    for (auto const& video : std::as_const(state.videos))
    {
        insert_all(still_used, attachment_paths_for_video(video));
    }
    for (auto const& task : std::as_const(state.download_task_history))
    {
        insert_all(still_used, attachment_paths_for_task(task));
    }
    for (auto const& entry : std::as_const(state.deleted_task_history))
    {
        if (!ids.contains(entry.id))
        {
            insert_all(still_used, attachment_paths_for_task(entry));
        }
    }
    return resolvable_unshared(*root, candidates, still_used);
}

// Copies a record's attachments into another library folder and answers their entries there, which
// may differ from the ones here. Any attachment that cannot be resolved fails the whole call, so a
// package does not leave one out unnoticed.
Result<std::vector<std::string>> copy_video_attachments_for_package(state::AppState const& state,
                                                                    state::VideoItem const& video,
                                                                    fs::path const& package_root)
{
    auto root = active_repository_root(state);
    if (!root)
    {
        return std::move(root).error();
    }
    auto const folder = package_root / std::string(AttachmentFolderName);
    if (auto made = create_folder(folder); !made)
    {
        return std::move(made).error();
    }
    auto const canonical_root = canonical_of(package_root);
    auto const canonical_folder = canonical_of(folder);
    if (!canonical_root || !canonical_folder)
    {
        return !canonical_root ? canonical_root.error() : canonical_folder.error();
    }
    if (!lies_under(*canonical_root, *canonical_folder))
    {
        return refusal("打包目标的“附件”文件夹越过了目标视频库边界。");
    }
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    for (auto const& entry : merged_attachment_paths(state, video))
    {
        auto source = resolve_attachment_path(*root, entry);
        if (!source)
        {
            return refusal("打包失败：已记录附件缺失或不可安全读取：" + entry);
        }
        auto name = safe_attachment_file_name(*source);
        if (!name)
        {
            return std::move(name).error();
        }
        // Subfolders are flattened: 附件/x/a.pdf and 附件/y/a.pdf with different bytes become 附件/a.pdf
        // and 附件/a-2.pdf. With equal bytes they share one file, and `seen` below drops the second
        // entry.
        auto destination = folder / *name;
        std::error_code error;
        if (!(fs::is_regular_file(destination, error) && files_equal(destination, *source)))
        {
            auto copied = copy_into_free_attachment_path(*source, folder, *name);
            if (!copied)
            {
                return std::move(copied).error();
            }
            destination = std::move(*copied);
        }
        auto relative = repository::relink::repository_relative_path(package_root, destination);
        if (!relative)
        {
            return refusal("打包附件无法转换为安全相对路径。");
        }
        auto normal = normalize_relative_attachment_path(*relative);
        if (!normal)
        {
            return std::move(normal).error();
        }
        if (seen.insert(*normal).second)
        {
            out.push_back(std::move(*normal));
        }
    }
    return out;
}

// One bad entry refuses the whole list, so a caller learns of it, whereas parse_attachment_paths
// would skip it.
Result<std::string> attachment_paths_json(std::vector<std::string> const& entries)
{
    std::vector<std::string> list;
    std::set<std::string, std::less<>> seen;
    for (auto const& entry : entries)
    {
        auto normal = normalize_relative_attachment_path(entry);
        if (!normal)
        {
            return std::move(normal).error();
        }
        if (seen.insert(*normal).second)
        {
            list.push_back(std::move(*normal));
        }
    }
    return serialized_attachment_paths(list);
}

// Any failure answers false. The callers then make a separate copy, which costs space but does not
// mistake one file for another.
bool files_equal(fs::path const& a, fs::path const& b)
{
    std::error_code error;
    if (!fs::is_regular_file(a, error) || !fs::is_regular_file(b, error))
    {
        return false;
    }
    auto const size_a = fs::file_size(a, error);
    if (error)
    {
        return false;
    }
    auto const size_b = fs::file_size(b, error);
    // Different sizes settle the question without reading either file.
    if (error || size_a != size_b)
    {
        return false;
    }
    Descriptor file_a(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    Descriptor file_b(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file_a.fd < 0 || file_b.fd < 0)
    {
        return false;
    }
    std::array<char, 65536> chunk_a{};
    std::array<char, 65536> chunk_b{};
    for (;;)
    {
        auto const got_a = read_full(file_a.fd, chunk_a.data(), chunk_a.size());
        auto const got_b = read_full(file_b.fd, chunk_b.data(), chunk_b.size());
        // read_full fills a chunk unless the file ends, so both sides stay at the same offset and
        // unequal counts mean that the files differ in length.
        if (got_a < 0 || got_b < 0 || got_a != got_b)
        {
            return false;
        }
        if (got_a == 0)
        {
            return true;
        }
        if (!std::equal(chunk_a.begin(), chunk_a.begin() + got_a, chunk_b.begin()))
        {
            return false;
        }
    }
}

} // namespace attachments
