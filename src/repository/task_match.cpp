/*
 * Decides which download tasks belong to which video records, pair by pair or through an index
 * over many tasks. The pairwise test lets a parsed record id settle the matter and otherwise tries
 * weaker keys. The index files every unnamed task under those same keys as it is added, then
 * gathers a video's candidates by lookup and drops the ones the test refuses. A separate, looser
 * comparison by link, file name, or author with caption and platform serves task-history entries
 * and shares no state with the index.
 */
#include "repository/task_match.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include "base/sorted_pairs.hpp"
#include "base/uuid.hpp"
#include "repository/paths.hpp"

namespace repository::task_match
{

namespace
{

// Two UUIDs are compared by value, so differences of spelling that the parser accepts do not
// matter. When only one side parses the texts cannot be equal, and the answer is false.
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

// The bar keeps number and date apart: without it 1 with "12" and 11 with "2" would both read
// "112". sequence_key_into must build the same text, since tasks are filed with this one and
// looked up with that one.
[[nodiscard]] std::string sequence_key(std::uint32_t number, std::string const& date)
{
    return std::to_string(number) + "|" + date;
}

// sequence_key into `out`, whose room is reused from one question to the next.
std::string_view sequence_key_into(std::string& out, std::uint32_t number, std::string const& date)
{
    // A 32-bit number has at most 10 digits, so to_chars cannot run out of room and its error code
    // needs no look.
    std::array<char, 16> digits{};
    auto const end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    out.assign(digits.data(), end);
    out += '|';
    out += date;
    return out;
}

} // namespace

bool task_matches_video_for_cover(TaskFacts const& task, VideoFacts const& video)
{
    if (task.task_video_id)
    {
        if (auto const named = uuid::parse(*task.task_video_id))
        {
            auto const record = uuid::parse(video.id);
            // No fall-through from here: a named task never matches by path, link or sequence, and
            // a video id that does not parse gives false.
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
        // A video without a path compares as empty text, so the emptiness check keeps two missing
        // paths from counting as the same file.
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
    // 0 is the number of a record that never received one: it names no record, and taking it for one
    // would pair every such record with every such task or trash entry and copy texts between them.
    return task.sequence_number != 0 && task.sequence_number == video.sequence_number &&
           task.sequence_date == video.sequence_date;
}

TaskFacts task_facts(state::DownloadTaskSnapshot const& task)
{
    std::optional<std::string> video_id;
    if (auto const it = task.custom_field_values.find(state::task_key::VideoId);
        it != task.custom_field_values.end())
    {
        // Passed on as stored, even when it is no UUID; the readers of the facts parse it and
        // ignore what does not parse.
        video_id = it->second;
    }
    return {std::move(video_id),
            uuid::to_string(task.id),
            task.downloaded_video_path,
            task.link,
            task.sequence_number,
            task.sequence_date};
}

VideoFacts video_facts(state::VideoItem const& video)
{
    return {uuid::to_string(video.id),
            video.downloaded_video_path,
            video.source_link,
            video.share_link,
            video.link,
            video.sequence_number,
            video.sequence_date};
}

void TaskIndex::add_named(uuid::Uuid const& record)
{
    // The task's number is the size of facts_ before the blank entry goes in. facts_ and named_
    // must grow together, because one number addresses both.
    by_video_id_.emplace_back(record, facts_.size());
    // Relaxed is enough, as no question may run while tasks are still being added.
    sorted_.store(false, std::memory_order_relaxed);
    facts_.emplace_back();
    named_.push_back(record);
}

void TaskIndex::add(TaskFacts facts)
{
    auto const index = facts_.size();
    if (facts.task_video_id)
    {
        if (auto const parsed = uuid::parse(*facts.task_video_id))
        {
            add_named(*parsed);
            return;
        }
    }
    if (auto const parsed = uuid::parse(facts.id))
    {
        // Keyed by the parsed value, which is how same_id compares two UUIDs.
        by_uuid_[*parsed].push_back(index);
    }
    else
    {
        by_text_id_[facts.id].push_back(index);
    }
    if (facts.downloaded_video_path)
    {
        by_path_[paths::normalize_compare_text(std::string_view(*facts.downloaded_video_path))].push_back(
            index);
    }
    // An empty link is filed like any other text. A video with an empty link may then draw the
    // task as a candidate, and the pairwise test refuses it.
    by_link_[paths::normalize_compare_text(std::string_view(facts.link))].push_back(index);
    // Number 0 gets no key, so a video numbered 0 finds nothing here, in line with the pairwise
    // test.
    if (facts.sequence_number != 0)
    {
        by_sequence_[sequence_key(facts.sequence_number, facts.sequence_date)].push_back(index);
    }
    // Moved only now, since every key above is read from it.
    facts_.push_back(std::move(facts));
    named_.emplace_back();
}

void TaskIndex::add(state::DownloadTaskSnapshot const& task)
{
    if (auto const it = task.custom_field_values.find(state::task_key::VideoId); it != task.custom_field_values.end())
    {
        if (auto const parsed = uuid::parse(it->second))
        {
            add_named(*parsed);
            return;
        }
    }
    add(task_facts(task));
}

template <typename Video>
std::vector<std::size_t>
TaskIndex::candidates(Video const& video, std::optional<uuid::Uuid> const& id, std::string_view text_id) const
{
    std::vector<std::size_t> found;
    // Each key a view where it can be (most are as stored): a question makes no string of its own.
    std::string spare;
    auto const collect = [&found](auto const& index, auto const& key)
    {
        if (auto const it = index.find(key); it != index.end())
        {
            found.insert(found.end(), it->second.begin(), it->second.end());
        }
    };
    if (id)
    {
        // The acquire load pairs with the release store below: a thread that sees true also sees
        // the sorted pairs. The second check under the mutex stops a thread that waited there from
        // sorting again while others already read.
        if (!sorted_.load(std::memory_order_acquire))
        {
            std::scoped_lock const lock(sort_mutex_);
            if (!sorted_.load(std::memory_order_relaxed))
            {
                std::sort(by_video_id_.begin(), by_video_id_.end());
                sorted_.store(true, std::memory_order_release);
            }
        }
        sorted_pairs::each_with_key(by_video_id_, *id, [&found](std::size_t index) { found.push_back(index); });
        collect(by_uuid_, *id);
    }
    else
    {
        collect(by_text_id_, text_id);
    }
    if (!by_path_.empty())
    {
        // The view may lie in `spare`, so each lookup has to finish before the next key is made.
        collect(by_path_,
                paths::normalize_compare_view(
                    video.downloaded_video_path ? std::string_view(*video.downloaded_video_path) : std::string_view(),
                    spare));
    }
    if (!by_link_.empty())
    {
        for (auto const* link : {&video.source_link, &video.share_link, &video.link})
        {
            if (*link)
            {
                collect(by_link_, paths::normalize_compare_view(**link, spare));
            }
        }
    }
    if (!by_sequence_.empty())
    {
        collect(by_sequence_, sequence_key_into(spare, video.sequence_number, video.sequence_date));
    }
    // One task can be found by several keys: hits 4, 2, 4 become 2, 4.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::vector<std::size_t> TaskIndex::matches(VideoFacts const& video) const
{
    auto const parsed = uuid::parse(video.id);
    std::optional<uuid::Uuid> const id = parsed ? std::optional<uuid::Uuid>(*parsed) : std::nullopt;
    auto found = candidates(video, id, video.id);
    // A named task is judged by id alone, its facts being blank. When the video's id did not
    // parse, `id` is empty and equals no name.
    std::erase_if(found,
                  [&](std::size_t index)
                  { return named_[index] ? named_[index] != id : !task_matches_video_for_cover(facts_[index], video); });
    return found;
}

std::vector<std::size_t> TaskIndex::matches(state::VideoItem const& video) const
{
    auto found = candidates(video, std::optional<uuid::Uuid>(video.id), {});
    if (found.empty())
    {
        return found;
    }
    std::optional<VideoFacts> facts;
    std::erase_if(found,
                  [&](std::size_t index)
                  {
                      if (named_[index])
                      {
                          return *named_[index] != video.id;
                      }
                      // Copied at the first unnamed candidate and kept for the rest; when all
                      // candidates are named, no copy is made.
                      if (!facts)
                      {
                          facts = video_facts(video);
                      }
                      return !task_matches_video_for_cover(facts_[index], *facts);
                  });
    return found;
}

namespace
{

std::string compare_text(std::optional<std::string> const& value)
{
    return value ? paths::normalize_compare_text(std::string_view(*value)) : std::string();
}

// Fills `kept` at the first call and returns a reference into it. Later calls ignore `text`, so
// one slot must always be asked with the same field.
std::string const& once(std::optional<std::string>& kept, std::string_view text)
{
    if (!kept)
    {
        kept = paths::normalize_compare_text(text);
    }
    return *kept;
}

// Absent counts as empty, as compare_text has it.
std::string const& once(std::optional<std::string>& kept, std::optional<std::string> const& text)
{
    return once(kept, text ? std::string_view(*text) : std::string_view());
}

} // namespace

std::string const& VideoMatch::link(std::size_t which) const
{
    // The order fixes what each slot of links_ holds; `which` must stay below 3.
    std::optional<std::string> const* const fields[] = {&video_.source_link, &video_.share_link, &video_.link};
    return once(links_[which], *fields[which]);
}

std::string const& VideoMatch::file_name() const
{
    return once(file_name_, std::string_view(video_.file_name));
}

std::string const& VideoMatch::author() const
{
    return once(author_, video_.author_nickname);
}

std::string const& VideoMatch::caption() const
{
    return once(caption_, video_.publish_text);
}

std::string const& VideoMatch::platform() const
{
    return once(platform_, std::string_view(video_.platform));
}

bool VideoMatch::matches(state::DownloadTaskSnapshot const& task) const
{
    auto const link_text = paths::normalize_compare_text(std::string_view(task.link));
    if (!link_text.empty())
    {
        for (std::size_t which = 0; which < links_.size(); ++which)
        {
            if (auto const& other = link(which); !other.empty() && other == link_text)
            {
                return true;
            }
        }
    }
    if (task.downloaded_video_path)
    {
        // Only the last segment counts, so "/old/clip.mp4" still matches a record named "clip.mp4"
        // after a move to another folder.
        auto const name = paths::normalize_compare_text(
            std::string_view(std::filesystem::path(*task.downloaded_video_path).filename().string()));
        if (!name.empty() && name == file_name())
        {
            return true;
        }
    }
    auto const task_author = compare_text(task.author_nickname);
    auto const task_caption = compare_text(task.publish_text);
    // The platform names no video: many downloads from one platform lack author and caption alike.
    if (task_author.empty() && task_caption.empty())
    {
        return false;
    }
    return task_author == author() && task_caption == caption() && compare_text(task.source_platform) == platform();
}

bool task_matches_video(state::DownloadTaskSnapshot const& task, state::VideoItem const& video)
{
    return VideoMatch(video).matches(task);
}

} // namespace repository::task_match
