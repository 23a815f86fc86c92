#include "state/app_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "base/parallel_runs.hpp"
#include "base/sorted_pairs.hpp"
#include "repository/relink_keys.hpp"
#include "state/recent_libraries.hpp"
#include "state/record_digest.hpp"
#include "state/text.hpp"

namespace state
{

static_assert(std::tuple_size_v<decltype(json::RecordTraits<AppState>::fields)> == AppStateKeyCount);

BuildInfo const& running_build_info()
{
    static BuildInfo const info{"7.35", 73500, "2026-08-25"};
    return info;
}

AppState AppState::reading_defaults()
{
    AppState out;
    out.settings = AppSettings::defaults();
    out.status_text = std::string(DefaultStatusText);
    return out;
}

AppState AppState::defaults(Clock const& clock)
{
    auto const& build = running_build_info();
    AppState out;
    out.settings = AppSettings::defaults(clock);
    out.open_mode = std::string(OpenModeRepository);
    out.status_text = std::string(DefaultStatusText);
    out.app_version = build.display_version;
    out.app_build_number = build.build_number;
    out.build_date = build.build_date;
    out.update_status = "尚未检查更新";
    out.update_phase = "idle";
    out.library_schema_version = 2;
    out.library_compatibility_version = 1;
    out.library_format_version = 1;
    out.library_app_version = build.display_version;
    out.library_exported_at = now_text(clock);
    return out;
}

Result<AppState> app_state_from_text(std::string_view text)
{
    return json::read_text<AppState>(text);
}

Result<AppState> app_state_from_json_value(json::Value const& value)
{
    return json::read_tree<AppState>(value);
}

std::string app_state_file_text(AppState const& state)
{
    return json::to_text(state, json::Style::Pretty);
}

void append_app_state_file_text(std::string& out, AppState const& state)
{
    json::Writer writer(out, json::Style::Pretty);
    json::Codec<AppState>::write(writer, state);
}

namespace
{

constexpr std::string_view VideosKey = "videos";
constexpr std::string_view TasksKey = "downloadTaskHistory";
constexpr std::string_view DeletedKey = "deletedTaskHistory";
// Trash entries each hold a whole record: a long trash's texts are written on a few threads.
constexpr std::size_t DeletedPerThread = 64;
constexpr std::string_view RecordSeparator = ",\n    ";

// Calls write(state) with the record list and/or the download task list lent out (empty meanwhile),
// and puts them back, also when it throws.
template <typename Write>
void write_without_lists(AppState& state, bool videos, bool tasks, Write const& write, bool deleted = false)
{
    VideoList lent_videos;
    TaskList lent_tasks;
    TaskList lent_deleted;
    if (videos)
    {
        lent_videos = std::move(state.videos);
        state.videos.clear();
    }
    if (tasks)
    {
        lent_tasks = std::move(state.download_task_history);
        state.download_task_history.clear();
    }
    if (deleted)
    {
        lent_deleted = std::move(state.deleted_task_history);
        state.deleted_task_history.clear();
    }
    struct GiveBack
    {
        AppState& state;
        VideoList& videos;
        TaskList& tasks;
        TaskList& deleted;
        bool took_videos;
        bool took_tasks;
        bool took_deleted;
        ~GiveBack()
        {
            if (took_deleted)
            {
                state.deleted_task_history = std::move(deleted);
            }
            if (took_videos)
            {
                state.videos = std::move(videos);
            }
            if (took_tasks)
            {
                state.download_task_history = std::move(tasks);
            }
        }
    } const back{state, lent_videos, lent_tasks, lent_deleted, videos, tasks, deleted};
    write(std::as_const(state));
}

// A record's text as it stands in the file form's top-level list `key`: written inside a list of one
// record at the same depth, then cut out of the text around it.
template <typename Record>
RecordFileText file_list_item_text(std::string_view key, Record const& record)
{
    std::string text;
    {
        json::Writer writer(text, json::Style::Pretty);
        writer.begin_object();
        writer.plain_key(key);
        writer.begin_array();
        json::Codec<Record>::write(writer, record);
        writer.end_array();
        writer.end_object();
    }
    std::size_t const opening = std::string_view("{\n  \"\": [\n    ").size() + key.size();
    constexpr std::size_t Closing = std::string_view("\n  ]\n}").size();
    // Copied out at its own size: the text grown by appending has up to as much room again.
    return std::make_shared<std::string const>(std::string_view(text).substr(opening, text.size() - opening - Closing));
}

// The empty list `key` as the file form writes it at the top level: the only place where a line starts
// with two spaces and that key (raw line breaks never occur inside strings).
std::string empty_top_level_list(std::string_view key)
{
    return std::string("\n  \"").append(key).append("\": []");
}

} // namespace

RecordFileText app_state_file_record_text(VideoItem const& record)
{
    return file_list_item_text(VideosKey, record);
}

RecordFileText app_state_file_task_text(DownloadTaskSnapshot const& task)
{
    return file_list_item_text(TasksKey, task);
}

void append_app_state_file_text(PiecedText& out,
                                AppState& state,
                                std::span<RecordFileText const> record_texts,
                                std::span<RecordFileText const> task_texts,
                                FileTextPlaces* places,
                                std::vector<RecordFileText>* deleted_texts)
{
    std::vector<RecordFileText> made_here;
    auto& deleted_texts_now = deleted_texts != nullptr ? *deleted_texts : made_here;
    if (deleted_texts_now.size() != state.deleted_task_history.size())
    {
        deleted_texts_now.assign(state.deleted_task_history.size(), nullptr);
    }
    if (places != nullptr)
    {
        places->records.clear();
        places->tasks.clear();
    }
    std::string& own = out.own();
    // A list is taken from its texts when it has one text per item.
    bool const videos = !state.videos.empty() && record_texts.size() == state.videos.size();
    bool const tasks = !state.download_task_history.empty() && task_texts.size() == state.download_task_history.size();
    bool const deleted = !state.deleted_task_history.empty();
    if (!videos && !tasks && !deleted)
    {
        append_app_state_file_text(own, state);
        return;
    }
    // Only the entries without a text are written (each trash entry holds a whole record).
    std::vector<std::size_t> unwritten;
    for (std::size_t i = 0; i < deleted_texts_now.size(); ++i)
    {
        if (!deleted_texts_now[i])
        {
            unwritten.push_back(i);
        }
    }
    parallel_runs::for_each_run_rethrowing(
        unwritten.size(),
        DeletedPerThread,
        "state-text",
        [&](std::size_t begin, std::size_t end, unsigned)
        {
            for (std::size_t k = begin; k < end; ++k)
            {
                deleted_texts_now[unwritten[k]] =
                    file_list_item_text(DeletedKey, std::as_const(state.deleted_task_history)[unwritten[k]]);
            }
        });
    std::size_t const start = own.size();
    write_without_lists(
        state, videos, tasks, [&](AppState const& rest) { append_app_state_file_text(own, rest); }, deleted);

    struct List
    {
        std::size_t at; // where the empty list's closing bracket is
        std::span<RecordFileText const> texts;
        std::vector<std::size_t>* places;
    };
    std::vector<List> lists;
    std::vector<std::size_t>* const record_places = places != nullptr ? &places->records : nullptr;
    std::vector<std::size_t>* const task_places = places != nullptr ? &places->tasks : nullptr;
    for (auto const& [taken, key, texts, at_places] :
         {std::tuple{videos, VideosKey, record_texts, record_places},
          std::tuple{tasks, TasksKey, task_texts, task_places},
          std::tuple{deleted,
                     DeletedKey,
                     std::span<RecordFileText const>(deleted_texts_now),
                     static_cast<std::vector<std::size_t>*>(nullptr)}})
    {
        if (!taken)
        {
            continue;
        }
        auto const marker = empty_top_level_list(key);
        auto const at = std::string_view(own).find(marker, start);
        if (at == std::string_view::npos)
        {
            own.resize(start);
            append_app_state_file_text(own, state);
            return;
        }
        lists.push_back(List{at + marker.size() - 1, texts, at_places});
    }
    std::sort(lists.begin(), lists.end(), [](List const& a, List const& b) { return a.at < b.at; });
    // Each list's items go in front of where its empty list's closing bracket was.
    std::string const written = own.substr(start);
    own.resize(start);
    std::size_t from = 0;
    for (auto const& list : lists)
    {
        std::size_t const bracket = list.at - start;
        own.append(written, from, bracket - from);
        own += "\n    ";
        if (list.places != nullptr)
        {
            list.places->reserve(list.texts.size());
        }
        for (std::size_t i = 0; i < list.texts.size(); ++i)
        {
            if (i > 0)
            {
                own += RecordSeparator;
            }
            if (list.places != nullptr)
            {
                list.places->push_back(out.size());
            }
            out.append_piece(list.texts[i].owner(), *list.texts[i]);
        }
        own += "\n  ";
        from = bracket;
    }
    own.append(written, from, std::string::npos);
}

std::string app_state_ipc_text(AppState const& state)
{
    return json::to_text(state, json::Style::Compact);
}

void append_compact_of_file_text(std::string& out, std::string_view text)
{
    char const* const data = text.data();
    std::size_t const size = text.size();
    std::size_t i = 0;
    while (i < size)
    {
        std::size_t const run = i;
        while (i < size && data[i] != '"' && data[i] != ' ' && data[i] != '\n')
        {
            ++i;
        }
        out.append(data + run, i - run);
        if (i == size)
        {
            break;
        }
        if (data[i] != '"')
        {
            ++i; // layout only
            continue;
        }
        // A string, copied as it stands up to its closing quote (one not escaped).
        std::size_t const opening = i++;
        while (i < size)
        {
            auto const* quote = static_cast<char const*>(std::memchr(data + i, '"', size - i));
            if (quote == nullptr)
            {
                i = size;
                break;
            }
            std::size_t at = static_cast<std::size_t>(quote - data);
            std::size_t backslashes = 0;
            while (at - backslashes > opening + 1 && data[at - backslashes - 1] == '\\')
            {
                ++backslashes;
            }
            i = at + 1;
            if (backslashes % 2 == 0)
            {
                break;
            }
        }
        out.append(data + opening, i - opening);
    }
}

namespace
{

// Where the top-level member `"key":[]` of a compact object text ends (just before its closing
// bracket), else npos: members of nested objects and anything inside strings do not count.
std::size_t top_level_empty_list(std::string_view text, std::string_view key)
{
    std::string marker;
    marker.append("\"").append(key).append("\":[]");
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char const c = text[i];
        if (c == '"')
        {
            if (depth == 1 && text.compare(i, marker.size(), marker) == 0)
            {
                return i + marker.size() - 1;
            }
            for (++i; i < text.size() && text[i] != '"'; ++i)
            {
                i += text[i] == '\\' ? 1 : 0;
            }
        }
        else if (c == '{' || c == '[')
        {
            ++depth;
        }
        else if (c == '}' || c == ']')
        {
            --depth;
        }
    }
    return std::string_view::npos;
}

// Item i's compact text: from its file text when one is given, else written anew.
template <typename Item>
void append_compact_item(std::string& to, SharedList<Item> const& items, std::span<RecordFileText const> texts, std::size_t i)
{
    if (i < texts.size() && texts[i] != nullptr)
    {
        append_compact_of_file_text(to, *texts[i]);
    }
    else
    {
        json::Writer writer(to, json::Style::Compact);
        json::Codec<Item>::write(writer, items[i]);
    }
}

template <typename Item>
void append_compact_items(std::string& out, SharedList<Item> const& items, std::span<RecordFileText const> texts)
{
    auto const append_run = [&](std::string& to, std::size_t begin, std::size_t end)
    {
        std::size_t room = to.size() + (end - begin);
        for (std::size_t i = begin; i < end && i < texts.size(); ++i)
        {
            room += texts[i] != nullptr ? texts[i]->size() : 0;
        }
        to.reserve(room); // the file texts are longer than what they give
        for (std::size_t i = begin; i < end; ++i)
        {
            if (i > begin)
            {
                to += ',';
            }
            append_compact_item(to, items, texts, i);
        }
    };
    // A long list in runs on a few threads, each into its own text, joined in order.
    constexpr std::size_t ItemsPerRun = 1'024;
    unsigned const workers = parallel_runs::worker_count(items.size(), ItemsPerRun);
    if (workers <= 1)
    {
        append_run(out, 0, items.size());
        return;
    }
    std::vector<std::string> runs(workers);
    parallel_runs::run_shares(workers, items.size(), "ipc-answer", [&](std::size_t begin, std::size_t end, unsigned worker)
                              { append_run(runs[worker], begin, end); });
    // Each run goes as soon as it is joined: the answer of a large library is hundreds of MiB, and the
    // runs and the joined text would otherwise be held whole side by side.
    bool first = true;
    for (auto& run : runs)
    {
        if (run.empty())
        {
            continue;
        }
        if (!first)
        {
            out += ',';
        }
        out += run;
        std::string().swap(run);
        first = false;
    }
}

} // namespace

std::string videos_compact_sha256(VideoList const& videos, std::span<RecordFileText const> texts)
{
    Sha256 hash;
    // A start makes this token before the window's first answer, with no record's text at hand: the
    // texts are written on a few threads a batch at a time and hashed in order as they come, so that
    // only one batch's texts are held at once.
    constexpr std::size_t RecordsPerRun = 128;
    if (unsigned const workers = parallel_runs::worker_count(videos.size(), RecordsPerRun); workers > 1)
    {
        std::vector<std::string> runs(workers);
        std::size_t const batch = workers * RecordsPerRun;
        hash.update("[");
        for (std::size_t from = 0; from < videos.size(); from += batch)
        {
            for (auto& run : runs)
            {
                run.clear();
            }
            std::size_t const to = std::min(videos.size(), from + batch);
            parallel_runs::run_shares(workers,
                                      to - from,
                                      "videos-token",
                                      [&](std::size_t begin, std::size_t end, unsigned worker)
                                      {
                                          auto& run = runs[worker];
                                          for (std::size_t i = from + begin; i < from + end; ++i)
                                          {
                                              if (i > 0)
                                              {
                                                  run += ',';
                                              }
                                              append_compact_item(run, videos, texts, i);
                                          }
                                      });
            for (auto const& run : runs)
            {
                hash.update(run);
            }
        }
        hash.update("]");
        return hash.hex_digest();
    }
    constexpr std::size_t FlushAt = 64 * 1024;
    std::string buffer;
    buffer.reserve(2 * FlushAt);
    buffer += '[';
    for (std::size_t i = 0; i < videos.size(); ++i)
    {
        if (i > 0)
        {
            buffer += ',';
        }
        append_compact_item(buffer, videos, texts, i);
        if (buffer.size() >= FlushAt)
        {
            hash.update(buffer);
            buffer.clear();
        }
    }
    buffer += ']';
    hash.update(buffer);
    return hash.hex_digest();
}

std::string app_state_ipc_text(AppState& state,
                               std::span<RecordFileText const> record_texts,
                               std::span<RecordFileText const> task_texts)
{
    bool const videos = !state.videos.empty() && record_texts.size() == state.videos.size();
    bool const tasks = !state.download_task_history.empty() && task_texts.size() == state.download_task_history.size();
    if (!videos && !tasks)
    {
        return app_state_ipc_text(std::as_const(state));
    }
    std::string rest;
    write_without_lists(state, videos, tasks, [&](AppState const& without) { rest = app_state_ipc_text(without); });
    struct List
    {
        std::size_t at; // the empty list's closing bracket
        bool videos;
    };
    std::vector<List> lists;
    for (auto const& [taken, key, is_videos] : {std::tuple{videos, VideosKey, true}, std::tuple{tasks, TasksKey, false}})
    {
        if (!taken)
        {
            continue;
        }
        auto const at = top_level_empty_list(rest, key);
        if (at == std::string_view::npos)
        {
            return app_state_ipc_text(std::as_const(state));
        }
        lists.push_back(List{at, is_videos});
    }
    std::sort(lists.begin(), lists.end(), [](List const& a, List const& b) { return a.at < b.at; });
    std::size_t total = rest.size();
    for (auto const& texts : {record_texts, task_texts})
    {
        for (auto const& text : texts)
        {
            total += text != nullptr ? text->size() + 1 : 0;
        }
    }
    std::string out;
    out.reserve(total);
    std::size_t from = 0;
    for (auto const& list : lists)
    {
        out.append(rest, from, list.at - from);
        if (list.videos)
        {
            append_compact_items(out, std::as_const(state).videos, record_texts);
        }
        else
        {
            append_compact_items(out, std::as_const(state).download_task_history, task_texts);
        }
        from = list.at;
    }
    out.append(rest, from, std::string::npos);
    return out;
}

void refresh_app_metadata(AppState& state)
{
    auto const& build = running_build_info();
    state.app_version = build.display_version;
    state.app_build_number = build.build_number;
    state.build_date = build.build_date;
    if (is_blank(state.update_phase))
    {
        state.update_phase = "idle";
    }
}

void upsert_recent(AppState& state, Clock const& clock)
{
    if (!state.active_library)
    {
        return;
    }
    put_first(state.active_library, state.recent_repositories, clock);
    state.settings.recent_repositories = state.recent_repositories;
}

bool is_background_library_mutation_blocked(AppState const& state)
{
    if (state.open_mode == OpenModeStandaloneReadOnly ||
        (state.active_library && state.active_library->read_only))
    {
        return true;
    }
    if (state.library_format_version != 2)
    {
        return false;
    }
    auto const it = state.library_package_extra_fields.find(hidden_keys::V21CandidateReadOnly);
    return it != state.library_package_extra_fields.end() && it->second.is_boolean() &&
           it->second.get<bool>();
}

namespace
{

// Calls `each(i, j)` for every item i of `now` in order, j the index of its equal item in `before`
// (each taken once) or NoEqualItem, found as equal_items describes.
template <typename Item, typename Each>
void match_equal_items(SharedList<Item> const& now, SharedList<Item> const& before, Each&& each)
{
    std::vector<bool> taken(before.size(), false);
    // Made at the first item out of place, sorted by id and then place, so that an id's first place comes
    // first (a sorted array costs a fraction of a hash table's nodes, and a download adds one record).
    std::vector<std::pair<uuid::Uuid, std::size_t>> by_id;
    std::size_t next = 0; // where the item after the last match is expected
    for (std::size_t i = 0; i < now.size(); ++i)
    {
        std::size_t j = next;
        // One shared item is one record: taken without reading either (most of a save's records).
        if (j < before.size() && !taken[j] && now.same_item(i, before, j))
        {
            next = j + 1;
            taken[j] = true;
            each(i, j);
            continue;
        }
        if (j >= before.size() || taken[j] || before[j].id != now[i].id)
        {
            // Put in just before the item expected here (a download's new record), and not that item's
            // neighbour swapped with it: counted as new without sorting every id to look for it (once
            // they are sorted, they are looked up).
            if (by_id.empty() && j < before.size() && !taken[j] && i + 1 < now.size() &&
                (now.same_item(i + 1, before, j) || now[i + 1].id == before[j].id) &&
                (j + 1 >= before.size() || before[j + 1].id != now[i].id))
            {
                each(i, NoEqualItem);
                continue;
            }
            if (by_id.empty() && !before.empty())
            {
                by_id.reserve(before.size());
                for (std::size_t k = 0; k < before.size(); ++k)
                {
                    by_id.emplace_back(before[k].id, k);
                }
                std::sort(by_id.begin(), by_id.end());
            }
            auto const at = sorted_pairs::first_with_key(by_id, now[i].id);
            if (at == by_id.end())
            {
                each(i, NoEqualItem); // a new item: the next one is still expected at `next`
                continue;
            }
            j = at->second;
        }
        next = j + 1;
        if (!taken[j] && (now.same_item(i, before, j) || now[i] == before[j]))
        {
            taken[j] = true;
            each(i, j);
        }
        else
        {
            each(i, NoEqualItem);
        }
    }
}

} // namespace

template <typename Item>
std::vector<std::size_t> equal_items(SharedList<Item> const& now, SharedList<Item> const& before)
{
    std::vector<std::size_t> found(now.size(), NoEqualItem);
    match_equal_items(now, before, [&found](std::size_t i, std::size_t j) { found[i] = j; });
    return found;
}

template std::vector<std::size_t> equal_items(VideoList const&, VideoList const&);
template std::vector<std::size_t> equal_items(TaskList const&, TaskList const&);

namespace
{

// Every member of `source` but the record and live task lists, copied into `out`.
void copy_all_but_lists(AppState const& source, AppState& out)
{
    // Every member is a declared field (the key count is checked above), so copying field by field
    // copies the whole record.
    std::apply(
        [&](auto const&... fields)
        {
            auto copy_one = [&](auto const& field)
            {
                using Value = typename std::remove_cvref_t<decltype(field)>::value_type;
                if constexpr (std::is_same_v<Value, TaskList>)
                {
                    if (field.member != &AppState::download_task_history)
                    {
                        out.*field.member = source.*field.member;
                    }
                }
                else if constexpr (!std::is_same_v<Value, VideoList>)
                {
                    out.*field.member = source.*field.member;
                }
            };
            (copy_one(fields), ...);
        },
        json::RecordTraits<AppState>::fields);
}

} // namespace

namespace
{

// The lists' records equal to the cached ones are taken from the cache; `take` moves or copies the rest.
template <typename Source, typename Take>
AppState reusing_items(Source& source,
                       AppState const& cached,
                       std::vector<std::size_t>& videos_from,
                       std::vector<std::size_t>& tasks_from,
                       Take const& take)
{
    AppState out;
    copy_all_but_lists(source, out);
    videos_from = equal_items(source.videos, cached.videos);
    out.videos = take(source.videos, cached.videos, videos_from);
    tasks_from = equal_items(source.download_task_history, cached.download_task_history);
    out.download_task_history = take(source.download_task_history, cached.download_task_history, tasks_from);
    return out;
}

} // namespace

AppState move_reusing_items(AppState& source,
                            AppState const& cached,
                            std::vector<std::size_t>& videos_from,
                            std::vector<std::size_t>& tasks_from)
{
    return reusing_items(source, cached, videos_from, tasks_from,
                         [](auto& list, auto const& kept, auto const& from) { return list.move_taking(kept, from); });
}

AppState copy_reusing_items(AppState const& source,
                            AppState const& cached,
                            std::vector<std::size_t>& videos_from,
                            std::vector<std::size_t>& tasks_from)
{
    return reusing_items(source, cached, videos_from, tasks_from,
                         [](auto const& list, auto const& kept, auto const& from) { return list.copy_taking(kept, from); });
}

void sync_recognition_video_status(AppState& state, DownloadTaskSnapshot const& task, std::string_view status)
{
    auto const video_id = task_video_id(task);
    if (!video_id)
    {
        return;
    }
    auto const found = state.videos.find_if([&](VideoItem const& video) { return video.id == *video_id; });
    if (found == state.videos.end())
    {
        return;
    }
    if (is_transcription_task(task))
    {
        found->transcription_status = std::string(status);
    }
    else if (is_ocr_task(task))
    {
        found->ocr_status = std::string(status);
    }
}

std::vector<TaskPlace> every_task(AppState& state)
{
    std::vector<TaskPlace> out;
    out.reserve(state.download_task_history.size() + state.deleted_task_history.size());
    for (auto* list : {&state.download_task_history, &state.deleted_task_history})
    {
        for (std::size_t k = 0; k < list->size(); ++k)
        {
            out.push_back(TaskPlace{list, k});
        }
    }
    return out;
}

void seal_lists(AppState& state) noexcept
{
    state.videos.seal();
    state.download_task_history.seal();
    state.deleted_task_history.seal();
}

VideoItem* find_video(AppState& state, uuid::Uuid const& id)
{
    auto found = state.videos.find_if([&id](auto const& video) { return video.id == id; });
    return found == state.videos.end() ? nullptr : &*found;
}

VideoItem const* find_video(AppState const& state, uuid::Uuid const& id)
{
    auto found = state.videos.find_if([&id](auto const& video) { return video.id == id; });
    return found == state.videos.end() ? nullptr : &*found;
}

DownloadTaskSnapshot* find_task(AppState& state, uuid::Uuid const& id)
{
    auto found = state.download_task_history.find_if([&id](auto const& task) { return task.id == id; });
    return found == state.download_task_history.end() ? nullptr : &*found;
}

DownloadTaskSnapshot const* find_task(AppState const& state, uuid::Uuid const& id)
{
    auto found = state.download_task_history.find_if([&id](auto const& task) { return task.id == id; });
    return found == state.download_task_history.end() ? nullptr : &*found;
}

} // namespace state

namespace state::detail
{

void FiniteF64Codec::write(json::Writer& writer, double value)
{
    writer.f64(std::isfinite(value) ? value : 0.0);
}

json::Value FiniteF64Codec::to_tree(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

} // namespace state::detail
