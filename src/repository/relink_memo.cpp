#define MOVUNA_RELINK_INTERNAL
#include "repository/relink.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/parallel_runs.hpp"
#include "base/sorted_pairs.hpp"
#include "base/string_hash.hpp"
#include "json/record_fingerprint.hpp"
#include "repository/attachments.hpp"
#include "repository/change_watch.hpp"
#include "repository/relink_p.hpp"
#include "repository/transcript.hpp"

namespace repository::relink
{

namespace
{


// The stems of the images that came or went between two complete listings of one folder, when the
// images that stayed kept their order (the lookups take the first match in listing order); nothing
// otherwise.
[[nodiscard]] std::optional<std::vector<std::string>>
listing_change(std::span<std::string_view const> before, bool before_complete, ImageFolder const& now)
{
    if (!before_complete || !now.complete)
    {
        return std::nullopt;
    }
    // A folder lists its names once each, so what the two listings share in front and at the back stayed
    // in order: only the stretch between is compared (a download adds one name to a folder of thousands).
    std::span<std::string_view const> old_part(before);
    std::span<fs::path const> new_part(now.images);
    std::size_t front = 0;
    while (front < old_part.size() && front < new_part.size() && old_part[front] == new_part[front].native())
    {
        ++front;
    }
    old_part = old_part.subspan(front);
    new_part = new_part.subspan(front);
    std::size_t back = 0;
    while (back < old_part.size() && back < new_part.size() &&
           old_part[old_part.size() - 1 - back] == new_part[new_part.size() - 1 - back].native())
    {
        ++back;
    }
    old_part = old_part.first(old_part.size() - back);
    new_part = new_part.first(new_part.size() - back);
    std::unordered_set<std::string_view> had;
    had.reserve(old_part.size());
    for (auto const& image : old_part)
    {
        had.insert(image);
    }
    std::unordered_set<std::string_view> has;
    has.reserve(new_part.size());
    for (auto const& image : new_part)
    {
        has.insert(image.native());
    }
    std::vector<std::string> stems;
    std::vector<std::string_view> stayed_before;
    for (auto const& image : old_part)
    {
        if (has.contains(image))
        {
            stayed_before.push_back(image);
        }
        else
        {
            stems.push_back(stem_of(fs::path(image)).value_or(std::string()));
        }
    }
    std::size_t at = 0;
    for (auto const& image : new_part)
    {
        if (!had.contains(image.native()))
        {
            stems.push_back(stem_of(image).value_or(std::string()));
        }
        else if (at >= stayed_before.size() || stayed_before[at++] != image.native())
        {
            return std::nullopt;
        }
    }
    return stems;
}

// Whether a lookup that matched against one of `queries` may answer otherwise once images of `stems`
// came or went: a name lookup matches a stem holding the query or held in it.
[[nodiscard]] bool touches(std::vector<std::string> const& queries, std::vector<std::string> const& stems)
{
    return std::any_of(queries.begin(),
                       queries.end(),
                       [&](std::string const& query)
                       {
                           return std::any_of(stems.begin(),
                                              stems.end(),
                                              [&](std::string const& stem)
                                              {
                                                  return stem.find(query) != std::string::npos ||
                                                         query.find(stem) != std::string::npos;
                                              });
                       });
}

// The files a kept entry's lookups asked about and what each answered, the paths in one text (each
// ended by a NUL), so that checking the entry reads one allocation instead of one per path: every save
// checks every record's entry.
class AskedPaths
{
  public:
    AskedPaths() = default;
    explicit AskedPaths(std::vector<std::pair<std::string, FileIdentity>> const& files)
    {
        std::size_t size = 0;
        for (auto const& file : files)
        {
            size += file.first.size() + 1;
        }
        paths_.reserve(size);
        ends_.reserve(files.size());
        for (auto const& [path, identity] : files)
        {
            paths_ += path;
            ends_.emplace_back(paths_.size(), identity);
            paths_ += '\0';
        }
    }

    // Whether each(path, what it answered) holds for every file, in the order they were asked; the
    // path's text is followed by a NUL.
    template <typename Each>
    [[nodiscard]] bool all_of(Each const& each) const
    {
        std::size_t begin = 0;
        for (auto const& [end, identity] : ends_)
        {
            if (!each(std::string_view(paths_.data() + begin, end - begin), identity))
            {
                return false;
            }
            begin = end + 1;
        }
        return true;
    }

  private:
    std::string paths_;
    std::vector<std::pair<std::size_t, FileIdentity>> ends_;
};

// What an earlier run learnt about one task or record value that it left unchanged.
struct Fixpoint
{
    Trace trace; // its files are kept in `files` instead
    std::uint64_t covers = 0; // the listings' prints then (meaningful when the trace used them)
    std::uint64_t frames = 0;
    ClaimKeys claim_keys; // records only: the files the value names
    std::uint64_t run = 0;               // the last run that made or relied on it
    AskedPaths files;
    // Records only: the print of the value without the fields no part of the pass reads (0: not
    // known), so that the record's next version with only those changed is passed over as well.
    std::uint64_t read_part = 0;

    // The entry as kept: its trace's files packed.
    [[nodiscard]] Fixpoint kept() &&
    {
        files = AskedPaths(trace.files);
        trace.files = {};
        return std::move(*this);
    }
};

// A task print that mirroring left unchanged, with the print of the record mirrored from.
struct Mirrored
{
    std::uint64_t record = 0;
    std::uint64_t run = 0;
};

// A listing kept between runs while the folder's identity stays as it was.
struct KeptFolder
{
    FileIdentity identity;
    ImageFolder listing;
    std::uint64_t print = 0;
};

// The record each task takes its transcript from (its place in the list, or -1), found by path, kept
// while every record's and task's path stays the same in the same order.
struct TaskRecords
{
    std::uint64_t paths = 0;
    std::vector<std::ptrdiff_t> record_of;
};

// The listing of an image folder the last run saw (kept or not), to tell the next run what changed.
struct SeenListing
{
    std::uint64_t print = 0;
    // The paths as views into one text (held apart, so that the views stay put when the listing moves): a
    // copy of thousands of paths, or a string each, costs far more.
    std::unique_ptr<std::string const> text;
    std::vector<std::string_view> images;
    bool complete = false;
};

} // namespace

struct NormalisationMemo::Data
{
    Data(std::size_t per_thread, std::uint64_t print_seed)
        : seed(print_seed),
          records_per_thread(std::max<std::size_t>(per_thread, 1)),
          attachment_videos(per_thread),
          attachment_tasks(per_thread)
    {
    }

    std::mutex mutex; // held for a whole run
    std::uint64_t const seed;
    std::size_t const records_per_thread;
    std::optional<std::string> root;                   // the root of the entries below
    std::uint64_t run = 0;                             // counts runs; entries not used in the last one go
    std::unordered_map<std::uint64_t, Fixpoint> tasks; // by the value's fingerprint
    std::unordered_map<std::uint64_t, Fixpoint> records;
    // The key of the entry last made or moved for each record id: a record whose print misses is
    // looked up here, and taken as its earlier version when only fields the pass never reads differ
    // (a batch edit of types or remarks changes a thousand records that way).
    std::unordered_map<uuid::Uuid, std::uint64_t, uuid::Hash> record_key_of;
    std::unordered_map<std::uint64_t, Mirrored> mirrored; // by the task's fingerprint
    std::optional<std::uint64_t> attachments;             // a print the attachment pass left unchanged
    std::optional<std::uint64_t> attachments_whole;       // the records' and tasks' prints then
    DerivedPrints attachment_videos; // each one's part of `attachments`, by its whole print
    DerivedPrints attachment_tasks;
    // Every record's and task's part of `attachments` when it was last left unchanged, in list order:
    // an item with a part among them needs no second look when others changed.
    std::optional<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> settled_parts;
    std::optional<KeptFolder> covers;
    std::optional<KeptFolder> frames;
    // The last listings not kept (see folder_listing), whose paths the next listing takes over.
    std::optional<ImageFolder> spare_covers;
    std::optional<ImageFolder> spare_frames;
    std::optional<SeenListing> seen_covers;
    std::optional<SeenListing> seen_frames;
    std::optional<TaskRecords> task_records;
    std::size_t skipped = 0;
    std::size_t mirrored_now = 0; // tasks the last run mirrored (not passed over)
    ChangeWatch watch; // vouches for the files of the kept entries between runs
};

namespace
{

using Memo = NormalisationMemo::Data;

[[nodiscard]] ImageFolder const& folder_listing(fs::path folder,
                                                ImageFolder::Which which,
                                                std::optional<KeptFolder>& kept,
                                                std::optional<ImageFolder>& fresh,
                                                std::optional<ImageFolder>& spare,
                                                std::uint64_t seed,
                                                std::uint64_t& print)
{
    struct stat info
    {
    };
    auto const identity =
        identity_of(::stat(folder.c_str(), &info) == 0 ? std::optional<struct stat>(info) : std::nullopt);
    if (kept && kept->identity == identity && settled(identity))
    {
        print = kept->print;
        return kept->listing;
    }
    if (kept)
    {
        spare.emplace(std::move(kept->listing));
        kept.reset();
    }
    fresh.emplace(std::move(folder), which, spare ? &*spare : nullptr);
    spare.reset();
    print = fresh->print(seed);
    if (fresh->complete && fresh->plain_entries && settled(identity))
    {
        kept.emplace(KeptFolder{identity, std::move(*fresh), print});
        fresh.reset();
        return kept->listing;
    }
    return *fresh;
}

// The entries of one memo map that a run uses, counted as they are marked, so that a run that used
// them all (the usual case) need not visit every entry to find none to drop.
template <typename Entry>
class UsedEntries
{
  public:
    UsedEntries(std::unordered_map<std::uint64_t, Entry>& entries, std::uint64_t run) : entries_(entries), run_(run) {}

    void mark(Entry& entry)
    {
        if (entry.run != run_)
        {
            entry.run = run_;
            ++used_;
        }
    }

    // `entry` (made for this run) under `key`, in place of what was there.
    void put(std::uint64_t key, Entry entry)
    {
        entry.run = run_;
        auto const found = entries_.find(key);
        if (found == entries_.end())
        {
            entries_.emplace(key, std::move(entry));
            ++used_;
            return;
        }
        used_ += found->second.run != run_ ? 1 : 0;
        found->second = std::move(entry);
    }

    // Drops what the run did not use, once that is more than an eighth of what is kept: dropping walks
    // every entry, and one left for a while (a record's earlier version) is checked like any other
    // should it be looked up again.
    void forget_unused()
    {
        if ((entries_.size() - used_) * 8 > entries_.size())
        {
            std::erase_if(entries_, [&](auto const& entry) { return entry.second.run != run_; });
        }
    }

  private:
    std::unordered_map<std::uint64_t, Entry>& entries_;
    std::uint64_t run_;
    std::size_t used_ = 0;
};

// The files hydration may read for the record, looked at (and traced) before it reads them.
void note_hydration_sources(Trace& trace,
                            state::VideoItem const& record,
                            fs::path const& root,
                            StatMemo& stats)
{
    TraceScope const tracing(&trace);
    for (auto const& source : transcript::hydration_sources(record, root))
    {
        if (!settled(identity_of(stats.lookup(source))))
        {
            trace.unsettled = true;
        }
    }
}

// For each task, the first record with its downloaded path (-1 for none), as records_by_path and
// record_of_task find it. The smaller of the two lists is the one put in a table: a library has far
// more records than tasks once its history has been cleared.
[[nodiscard]] std::vector<std::ptrdiff_t> first_record_of_each_task(state::VideoList const& videos,
                                                                  std::vector<state::TaskPlace> const& tasks)
{
    std::vector<std::ptrdiff_t> record_of(tasks.size(), -1);
    if (tasks.size() < videos.size())
    {
        string_hash::Map<std::vector<std::size_t>> tasks_by_path;
        tasks_by_path.reserve(tasks.size());
        for (std::size_t j = 0; j < tasks.size(); ++j)
        {
            if (auto const& path = tasks[j]->downloaded_video_path)
            {
                tasks_by_path[*path].push_back(j);
            }
        }
        for (std::size_t k = 0; k < videos.size() && !tasks_by_path.empty(); ++k)
        {
            auto const& path = videos[k].downloaded_video_path;
            if (!path)
            {
                continue;
            }
            if (auto const at = tasks_by_path.find(std::string_view(*path)); at != tasks_by_path.end())
            {
                for (auto const j : at->second)
                {
                    record_of[j] = static_cast<std::ptrdiff_t>(k);
                }
                tasks_by_path.erase(at);
            }
        }
        return record_of;
    }
    // (path, place) sorted, so that a path's first place comes first: no node for each record.
    std::vector<std::pair<std::string_view, std::size_t>> places;
    places.reserve(videos.size());
    for (std::size_t k = 0; k < videos.size(); ++k)
    {
        if (auto const& path = videos[k].downloaded_video_path)
        {
            places.emplace_back(*path, k);
        }
    }
    std::sort(places.begin(), places.end());
    for (std::size_t j = 0; j < tasks.size(); ++j)
    {
        if (auto const& path = tasks[j]->downloaded_video_path)
        {
            if (auto const at = sorted_pairs::first_with_key(places, std::string_view(*path)); at != places.end())
            {
                record_of[j] = static_cast<std::ptrdiff_t>(at->second);
            }
        }
    }
    return record_of;
}

// Under `seed ^ PathPrintKey` each sealed record and task keeps the print of its video path.
constexpr std::uint64_t PathPrintKey = 0x5bd1e9955bd1e995ULL;
// About how many records' prints one trash entry's print takes (its stored record is a tree).
constexpr std::size_t TaskPrintsPerRecordPrint = 4;

// A run under another root than the entries were made under starts from nothing. Returns the run's number.
[[nodiscard]] std::uint64_t start_run(Memo& memo, fs::path const& root)
{
    if (!memo.root || *memo.root != root.native())
    {
        memo.tasks.clear();
        memo.records.clear();
        memo.record_key_of.clear();
        memo.mirrored.clear();
        memo.attachments.reset();
        memo.attachments_whole.reset();
        memo.settled_parts.reset();
        memo.watch.reset();
        memo.covers.reset();
        memo.frames.reset();
        memo.spare_covers.reset();
        memo.spare_frames.reset();
        memo.seen_covers.reset();
        memo.seen_frames.reset();
        memo.task_records.reset();
        memo.root = root.native();
    }
    memo.skipped = 0;
    memo.mirrored_now = 0;
    return ++memo.run;
}

[[nodiscard]] std::uint64_t path_print(std::uint64_t seed, std::optional<std::string> const& path)
{
    json::Fingerprint print(seed);
    json::feed(print, path);
    return print.value();
}

// The record's print without its type and remark: the pass's work on a record (paths, files, texts,
// claims, hydration) reads neither, so two records equal apart from them are worked on alike.
[[nodiscard]] std::uint64_t read_part_print(state::VideoItem const& video, std::uint64_t seed)
{
    using Traits = json::RecordTraits<state::VideoItem>;
    json::Fingerprint print(seed);
    auto const feed_read = [&](auto const& field)
    {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.member)>, decltype(&state::VideoItem::remark)>)
        {
            if (field.member == &state::VideoItem::remark || field.member == &state::VideoItem::content_type)
            {
                return;
            }
        }
        json::feed(print, video.*(field.member));
    };
    std::apply([&](auto const&... field) { (feed_read(field), ...); }, Traits::fields);
    json::feed(print, video.*(Traits::unknown));
    return print.value();
}

// The prints a run starts from: each record's and task's, and the print of each one's video path
// (which the run updates for what it changes).
struct RunPrints
{
    std::vector<std::uint64_t> record_path;
    std::vector<std::uint64_t> record_in;
    std::vector<std::uint64_t> task_path;
    std::vector<std::uint64_t> task_in;
};

// The prints of every record and task are most of an unchanged save's cost; the values are only read.
// Each one's path is printed on its own too (each run writes only its own places).
[[nodiscard]] RunPrints
print_items(state::VideoList const& videos, std::vector<state::TaskPlace> const& all_tasks, Memo const& memo)
{
    auto const seed = memo.seed;
    std::size_t const count = videos.size();
    // Kept with each sealed item beside its print, under a key of its own.
    auto const path_print_of = [seed](auto const& list, std::size_t i)
    {
        return list.derived(i,
                            seed ^ PathPrintKey,
                            [seed](auto const& item) { return path_print(seed, item.downloaded_video_path); });
    };
    RunPrints out;
    auto& record_path = out.record_path;
    auto& task_path = out.task_path;
    record_path.resize(count);
    out.record_in = parallel_runs::map_indices(count,
                                               memo.records_per_thread,
                                               "lib-prints",
                                               [&](std::size_t i)
                                               {
                                                   record_path[i] = path_print_of(videos, i);
                                                   return item_print(videos, i, seed);
                                               });
    task_path.resize(all_tasks.size());
    // A trash entry holds its whole record as a tree, which takes several times a record's print: the
    // tasks go to the threads in shorter runs (a thousand records just moved to the trash).
    out.task_in = parallel_runs::map_indices(
        all_tasks.size(),
        std::max<std::size_t>(memo.records_per_thread / TaskPrintsPerRecordPrint, 1),
        "lib-prints",
        [&](std::size_t j)
        {
            task_path[j] = path_print_of(std::as_const(*all_tasks[j].list), all_tasks[j].index);
            return item_print(std::as_const(*all_tasks[j].list), all_tasks[j].index, seed);
        });
    return out;
}

// The two image folders as this run sees them, with their prints and, when a listing changed since
// the last run, the stems that came or went.
struct RunListings
{
    ImageFolder const& covers;
    ImageFolder const& frames;
    std::uint64_t covers_print = 0;
    std::uint64_t frames_print = 0;
    std::optional<std::vector<std::string>> covers_change;
    std::optional<std::vector<std::string>> frames_change;
};

// `fresh_covers`, `fresh_frames`: where a listing the memo does not keep is made.
[[nodiscard]] RunListings list_image_folders(fs::path const& root,
                                             Memo& memo,
                                             std::optional<ImageFolder>& fresh_covers,
                                             std::optional<ImageFolder>& fresh_frames)
{
    auto const seed = memo.seed;
    std::uint64_t covers_print = 0;
    std::uint64_t frames_print = 0;
    (void)folder_listing(root / std::string(CoverFolderName),
                         ImageFolder::Which::Covers,
                         memo.covers,
                         fresh_covers,
                         memo.spare_covers,
                         seed,
                         covers_print);
    (void)folder_listing(root / std::string(FirstFrameFolderName),
                         ImageFolder::Which::Frames,
                         memo.frames,
                         fresh_frames,
                         memo.spare_frames,
                         seed,
                         frames_print);
    ImageFolder const& covers = fresh_covers ? *fresh_covers : memo.covers->listing;
    ImageFolder const& frames = fresh_frames ? *fresh_frames : memo.frames->listing;
    // When a listing changed since the last run, an entry made under that run's listing still holds if
    // none of its lookups could answer otherwise (a download adds one cover and one first frame: the
    // other records' lookups do not match them).
    auto const change_since_seen = [](std::optional<SeenListing> const& seen, ImageFolder const& now, std::uint64_t print)
    {
        return seen && seen->print != print ? listing_change(seen->images, seen->complete, now) : std::nullopt;
    };
    auto covers_change = change_since_seen(memo.seen_covers, covers, covers_print);
    auto frames_change = change_since_seen(memo.seen_frames, frames, frames_print);
    return RunListings{
        covers, frames, covers_print, frames_print, std::move(covers_change), std::move(frames_change)};
}

// Which records and tasks the memo speaks for (`candidate`, `task_hit`: their entries, else null;
// `earlier`: the record's entry is its earlier version's, found by its id).
void check_kept_entries(state::AppState const& state,
                        fs::path const& root,
                        Memo& memo,
                        std::uint64_t run_number,
                        RunPrints const& prints,
                        std::size_t task_count,
                        RunListings const& listings,
                        std::vector<Fixpoint*>& candidate,
                        std::vector<char>& earlier,
                        std::vector<Fixpoint*>& task_hit)
{
    auto const& videos = state.videos;
    std::size_t const count = videos.size();
    auto const& record_in = prints.record_in;
    auto const& task_in = prints.task_in;
    auto const covers_print = listings.covers_print;
    auto const frames_print = listings.frames_print;
    auto const& covers_change = listings.covers_change;
    auto const& frames_change = listings.frames_change;
    auto const listing_holds = [](bool used,
                                  std::uint64_t then,
                                  std::uint64_t now,
                                  std::optional<SeenListing> const& seen,
                                  std::optional<std::vector<std::string>> const& change,
                                  std::vector<std::string> const& queries)
    { return !used || then == now || (change && then == seen->print && !touches(queries, *change)); };
    // Asked on a few threads (the memo's entries are only read; nothing is written before the passes
    // after this one). A run takes the records and the tasks at the same places, as a record and the
    // task it came from usually are, and asks each place's files once (the few answers of one place are
    // kept while its record and task are checked; nothing is traced). A file the folder watch vouches
    // for is not asked; the folders of those asked are watched after.
    memo.watch.begin_round(run_number);
    watch_before_asking(memo.watch,
                        library_folders(root),
                        videos,
                        std::as_const(state.download_task_history),
                        std::as_const(state.deleted_task_history));
    AskedFiles asked(parallel_runs::MaxWorkers);
    parallel_runs::for_each_run(
        std::max(count, task_count),
        memo.records_per_thread,
        "lib-check",
        [&](std::size_t begin, std::size_t end, unsigned worker)
        {
            std::vector<std::pair<std::string_view, FileIdentity>> place; // this place's answers
            auto const holds = [&](Fixpoint const& fixpoint)
            {
                auto const& trace = fixpoint.trace;
                if (!listing_holds(trace.used_covers,
                                   fixpoint.covers,
                                   covers_print,
                                   memo.seen_covers,
                                   covers_change,
                                   trace.cover_queries) ||
                    !listing_holds(trace.used_frames,
                                   fixpoint.frames,
                                   frames_print,
                                   memo.seen_frames,
                                   frames_change,
                                   trace.frame_queries))
                {
                    return false;
                }
                return fixpoint.files.all_of(
                    [&](std::string_view path, FileIdentity const& then)
                    {
                        auto const known = std::find_if(place.begin(),
                                                        place.end(),
                                                        [&](auto const& answer) { return answer.first == path; });
                        if (known != place.end())
                        {
                            return known->second == then;
                        }
                        if (memo.watch.unchanged_since(path, fixpoint.run))
                        {
                            return true;
                        }
                        asked.note(worker, path);
                        struct stat info
                        {
                        };
                        // The path's text is followed by a NUL (AskedPaths).
                        auto const now = identity_of(::stat(path.data(), &info) == 0 ? std::optional<struct stat>(info)
                                                                                     : std::nullopt);
                        place.emplace_back(path, now);
                        return now == then;
                    });
            };
            for (std::size_t i = begin; i < end; ++i)
            {
                place.clear();
                if (i < count)
                {
                    if (auto const it = memo.records.find(record_in[i]); it != memo.records.end())
                    {
                        if (holds(it->second))
                        {
                            candidate[i] = &it->second;
                        }
                    }
                    else if (auto const same = memo.record_key_of.find(videos[i].id); same != memo.record_key_of.end())
                    {
                        // The record's earlier version, when it differs only where the pass never reads.
                        if (auto const then = memo.records.find(same->second);
                            then != memo.records.end() && then->second.read_part != 0 &&
                            then->second.read_part == read_part_print(videos[i], memo.seed) && holds(then->second))
                        {
                            candidate[i] = &then->second;
                            earlier[i] = 1;
                        }
                    }
                }
                if (i < task_count)
                {
                    if (auto const it = memo.tasks.find(task_in[i]); it != memo.tasks.end() && holds(it->second))
                    {
                        task_hit[i] = &it->second;
                    }
                }
            }
        });
    asked.watch_folders(memo.watch);
}

// Hydration first, as in the plain pass, of the records that cannot be passed over; `hydrated_same`
// tells which of them it left as they were.
void hydrate_unspoken(state::VideoList& open_videos,
                      fs::path const& root,
                      Memo const& memo,
                      StatMemo& stats,
                      std::vector<std::uint64_t> const& record_in,
                      std::vector<Fixpoint*> const& candidate,
                      std::vector<Trace>& traces,
                      std::vector<char>& hydrated_same)
{
    auto const& videos = std::as_const(open_videos);
    std::size_t const count = videos.size();
    auto const seed = memo.seed;
    std::vector<std::size_t> redo;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (candidate[i] == nullptr)
        {
            redo.push_back(i);
        }
    }
    if (!redo.empty())
    {
        for (auto const i : redo)
        {
            note_hydration_sources(traces[i], videos[i], root, stats);
            // Reaching a shared record for writing copies it: after an open every record is new to
            // the memo, and copying them all would hold the library twice for nothing. Only records
            // with files to read can change, and those are hydrated on a copy, kept when changed
            // (after a layout switch every record has a document file, which mostly adds nothing).
            if (transcript::hydration_sources(videos[i], root).empty())
            {
                continue;
            }
            state::VideoList one;
            one.push_back(videos[i]);
            transcript::hydrate_video_document_sidecars(one, root);
            if (!(std::as_const(one)[0] == videos[i]))
            {
                open_videos.replace(i, std::move(one[0]));
            }
        }
        parallel_runs::for_each_run(redo.size(),
                                    memo.records_per_thread,
                                    "lib-prints",
                                    [&](std::size_t begin, std::size_t end, unsigned)
                                    {
                                        for (std::size_t k = begin; k < end; ++k)
                                        {
                                            hydrated_same[redo[k]] =
                                                json::fingerprint(videos[redo[k]], seed) == record_in[redo[k]];
                                        }
                                    });
    }
}

// `work(k)` for each of `count` items that are worked on alone (after a restart, every one), on a
// few threads: the calling thread asks the files through the pass's memo, which the records' pass
// then reads again, the others through their own. Working on an item costs about ten times
// checking its entry.
template <typename Work>
void work_on_each(Memo const& memo, std::size_t count, std::string_view name, Work const& work)
{
    parallel_runs::for_each_run_rethrowing(count,
                                           std::max<std::size_t>(memo.records_per_thread / 10, 1),
                                           name,
                                           [&](std::size_t begin, std::size_t end, unsigned worker)
                                           {
                                               std::optional<StatMemoScope> own;
                                               if (worker != 0)
                                               {
                                                   own.emplace();
                                               }
                                               for (std::size_t k = begin; k < end; ++k)
                                               {
                                                   work(k);
                                               }
                                           });
}

// The tasks: each one the memo speaks for is passed over, the others are worked on. Returns every
// task's print after its work.
[[nodiscard]] std::vector<std::uint64_t> normalize_tasks(std::vector<state::TaskPlace> const& all_tasks,
                                                         RunContext const& run,
                                                         Memo& memo,
                                                         RunListings const& listings,
                                                         RunPrints& prints,
                                                         std::vector<Fixpoint*> const& task_hit,
                                                         UsedEntries<Fixpoint>& used_tasks)
{
    auto const seed = memo.seed;
    auto const covers_print = listings.covers_print;
    auto const frames_print = listings.frames_print;
    auto const& task_in = prints.task_in;
    auto& task_path = prints.task_path;
    std::vector<std::uint64_t> task_out(all_tasks.size());
    std::vector<std::size_t> task_redo;
    for (std::size_t j = 0; j < all_tasks.size(); ++j)
    {
        if (task_hit[j] != nullptr)
        {
            // Now made under these listings: the next run compares with them.
            task_hit[j]->covers = covers_print;
            task_hit[j]->frames = frames_print;
            used_tasks.mark(*task_hit[j]);
            task_out[j] = task_in[j];
            ++memo.skipped;
            continue;
        }
        task_redo.push_back(j);
    }
    std::vector<Fixpoint> made(task_redo.size());
    work_on_each(memo,
                 task_redo.size(),
                 "lib-tasks",
                 [&](std::size_t k)
                 {
                     auto const j = task_redo[k];
                     bool changed = false;
                     {
                         TraceScope const tracing(&made[k].trace);
                         changed = normalize_task_in_place(all_tasks[j], run);
                     }
                     // Unchanged, it keeps its prints (and stays shared with the store's cache).
                     if (changed)
                     {
                         auto const& task = all_tasks[j].read();
                         task_path[j] = path_print(seed, task.downloaded_video_path);
                         task_out[j] = json::fingerprint(task, seed);
                     }
                     else
                     {
                         task_out[j] = task_in[j];
                     }
                 });
    for (std::size_t k = 0; k < task_redo.size(); ++k)
    {
        auto const j = task_redo[k];
        if (task_out[j] == task_in[j] && !made[k].trace.unsettled)
        {
            made[k].covers = covers_print;
            made[k].frames = frames_print;
            used_tasks.put(task_in[j], std::move(made[k]).kept());
        }
    }
    return task_out;
}

// The records: each one the memo speaks for is passed over when it can take its text files again as
// then; the others are worked on, their files first on a few threads, then their text files in list
// order. Returns every record's print after its work.
[[nodiscard]] std::vector<std::uint64_t> normalize_records(state::VideoList& open_videos,
                                                           fs::path const& root,
                                                           RunContext const& run,
                                                           Memo& memo,
                                                           StatMemo& stats,
                                                           std::uint64_t run_number,
                                                           RunListings const& listings,
                                                           RunPrints& prints,
                                                           std::vector<Fixpoint*> const& candidate,
                                                           std::vector<char> const& earlier,
                                                           std::vector<Trace>& traces,
                                                           std::vector<char> const& hydrated_same,
                                                           UsedEntries<Fixpoint>& used_records)
{
    auto const& videos = std::as_const(open_videos);
    std::size_t const count = videos.size();
    auto const seed = memo.seed;
    auto const covers_print = listings.covers_print;
    auto const frames_print = listings.frames_print;
    auto const& record_in = prints.record_in;
    auto& record_path = prints.record_path;
    SidecarClaims claims(run);
    std::vector<ClaimKeys> redo_keys(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        if (candidate[i] != nullptr)
        {
            claims.claim_keys(candidate[i]->claim_keys, videos[i].id);
        }
        else
        {
            redo_keys[i] = claims.recorded_keys(videos[i]);
            claims.claim_keys(redo_keys[i], videos[i].id);
        }
    }
    // The records no entry speaks for find their files first, shared among a few threads as the tasks
    // were; the text files are then taken in list order below.
    std::vector<std::size_t> unspoken;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (candidate[i] == nullptr)
        {
            unspoken.push_back(i);
        }
    }
    std::vector<RecordFiles> record_files(unspoken.size()); // by place in `unspoken`
    std::vector<char> owned(unspoken.size());               // the work changed it: the list holds it alone
    work_on_each(memo,
                 unspoken.size(),
                 "lib-records",
                 [&](std::size_t k)
                 {
                     auto const i = unspoken[k];
                     TraceScope const tracing(&traces[i]);
                     // Worked on a copy of its own, kept only when the work changed it: after an open or a
                     // layout switch no record is known here, and reaching every shared record for writing
                     // would hold the library once more while the pass runs.
                     state::VideoItem worked = videos[i];
                     record_files[k] = normalize_record_files(worked, run);
                     if (!(worked == videos[i]))
                     {
                         open_videos.replace(i, std::move(worked));
                         owned[k] = 1;
                     }
                 });
    std::size_t next_unspoken = 0;
    std::vector<std::uint64_t> record_out(count);
    std::vector<std::size_t> record_redo;
    std::vector<std::size_t> moved; // passed over on an earlier version's entry
    for (std::size_t i = 0; i < count; ++i)
    {
        if (candidate[i] != nullptr && claims.retake(candidate[i]->trace.takes, videos[i].id))
        {
            candidate[i]->covers = covers_print;
            candidate[i]->frames = frames_print;
            if (earlier[i] != 0)
            {
                moved.push_back(i);
            }
            else
            {
                used_records.mark(*candidate[i]);
            }
            record_out[i] = record_in[i];
            ++memo.skipped;
            continue;
        }
        auto& trace = traces[i];
        bool const found_files = next_unspoken < unspoken.size() && unspoken[next_unspoken] == i;
        // As above: a record the list does not hold alone yet is worked on a copy, kept when changed.
        std::optional<state::VideoItem> copy;
        if (!(found_files && owned[next_unspoken]))
        {
            copy.emplace(videos[i]);
        }
        auto& record = copy ? *copy : open_videos[i];
        if (candidate[i] != nullptr)
        {
            // Not hydrated above: its hydration changes nothing, but the new entry keys on its files.
            redo_keys[i] = candidate[i]->claim_keys;
            note_hydration_sources(trace, record, root, stats);
        }
        {
            TraceScope const tracing(&trace);
            if (found_files)
            {
                normalize_record_texts(record, record_files[next_unspoken++], claims);
            }
            else
            {
                normalize_record(record, run, claims);
            }
        }
        if (copy && !(*copy == videos[i]))
        {
            open_videos.replace(i, std::move(*copy));
        }
        record_redo.push_back(i);
    }
    // The records take their text files in list order, one after the other; printing them again is
    // theirs alone.
    std::vector<std::uint64_t> read_part(record_redo.size()); // by place in `record_redo`
    parallel_runs::for_each_run(record_redo.size(),
                                memo.records_per_thread,
                                "lib-prints",
                                [&](std::size_t begin, std::size_t end, unsigned)
                                {
                                    for (std::size_t k = begin; k < end; ++k)
                                    {
                                        auto const i = record_redo[k];
                                        record_path[i] = path_print(seed, videos[i].downloaded_video_path);
                                        record_out[i] = json::fingerprint(videos[i], seed);
                                        if (record_out[i] == record_in[i])
                                        {
                                            read_part[k] = read_part_print(videos[i], seed);
                                        }
                                    }
                                });
    // The entries taken from an earlier version go under the record's print now (copied: the earlier
    // version's may serve another record yet), so that the next run finds them straight away.
    for (auto const i : moved)
    {
        Fixpoint entry = *candidate[i];
        used_records.put(record_in[i], std::move(entry));
        memo.record_key_of.insert_or_assign(videos[i].id, record_in[i]);
    }
    for (std::size_t k = 0; k < record_redo.size(); ++k)
    {
        auto const i = record_redo[k];
        if (record_out[i] == record_in[i] && hydrated_same[i] && !traces[i].unsettled)
        {
            Fixpoint entry{std::move(traces[i]), covers_print, frames_print, std::move(redo_keys[i]), run_number};
            entry.read_part = read_part[k];
            used_records.put(record_in[i], std::move(entry).kept());
            memo.record_key_of.insert_or_assign(videos[i].id, record_in[i]);
        }
    }
    // Ids of records gone stay behind; past twice the records, the index starts again from the entries
    // made from here on.
    if (memo.record_key_of.size() > 2 * count + 1024)
    {
        memo.record_key_of.clear();
    }
    return record_out;
}

// Each task's transcript state mirrored from the record of its path, unless the memo knows it would
// change nothing; `task_out` follows what it changes.
void mirror_tasks(state::VideoList const& videos,
                  std::vector<state::TaskPlace> const& all_tasks,
                  Memo& memo,
                  std::uint64_t run_number,
                  RunPrints const& prints,
                  std::vector<std::uint64_t> const& record_out,
                  std::vector<std::uint64_t>& task_out,
                  UsedEntries<Mirrored>& used_mirrored)
{
    auto const seed = memo.seed;
    auto const& record_path = prints.record_path;
    auto const& task_path = prints.task_path;
    // Which record each task mirrors from, found again only when some path changed.
    json::Fingerprint paths(seed);
    paths.word(record_path.size());
    for (auto const one : record_path)
    {
        paths.word(one);
    }
    paths.word(task_path.size());
    for (auto const one : task_path)
    {
        paths.word(one);
    }
    if (!memo.task_records || memo.task_records->paths != paths.value())
    {
        memo.task_records = TaskRecords{paths.value(), first_record_of_each_task(videos, all_tasks)};
    }
    for (std::size_t position = 0; position < all_tasks.size(); ++position)
    {
        {
            auto const at = memo.task_records->record_of[position];
            auto& print = task_out[position];
            if (at < 0)
            {
                continue; // mirroring leaves it as it is
            }
            auto const* record = &std::as_const(videos)[static_cast<std::size_t>(at)];
            auto const record_print = record_out[static_cast<std::size_t>(at)];
            if (auto const it = memo.mirrored.find(print);
                it != memo.mirrored.end() && it->second.record == record_print)
            {
                used_mirrored.mark(it->second);
                continue;
            }
            auto& task = all_tasks[position].open();
            mirror_transcript_from(task, record);
            ++memo.mirrored_now;
            if (auto const mirrored = json::fingerprint(task, seed); mirrored == print)
            {
                used_mirrored.put(print, Mirrored{record_print, run_number});
            }
            else
            {
                // Mirroring only copies the record's fields onto the task or removes them, so mirroring
                // the task as it is now from the same record leaves it as it is: the next run passes it
                // over (the storage job's switch saves tasks its learning mirrored off the lock).
                print = mirrored;
                used_mirrored.put(mirrored, Mirrored{record_print, run_number});
            }
        }
    }
}

// The attachment pass, unless every record and task is as when it last left them unchanged; only the
// records and tasks unlike those of that state are looked at when they alone decide it. `record_out`
// and `task_out` follow what it changes.
void settle_attachments(state::AppState& state,
                        std::vector<state::TaskPlace> const& all_tasks,
                        Memo& memo,
                        std::vector<std::uint64_t>& record_out,
                        std::vector<std::uint64_t>& task_out)
{
    auto const seed = memo.seed;
    auto const& videos = std::as_const(state.videos);
    // Every record and task as when the attachment pass last left them unchanged: it would again.
    json::Fingerprint whole(seed);
    for (auto const* list : {&record_out, &task_out})
    {
        whole.word(list->size());
        for (auto const one : *list)
        {
            whole.word(one);
        }
    }
    bool attachments_ran = false;
    if (memo.attachments_whole != whole.value())
    {
        // Each record's and task's part, kept by its whole print: only what changed is printed again.
        auto const video_parts = memo.attachment_videos.of(
            record_out, [&](std::size_t i) { return attachments::attachment_video_print(videos[i], seed); });
        auto const task_parts = memo.attachment_tasks.of(
            task_out, [&](std::size_t j) { return attachments::attachment_task_print(*all_tasks[j], seed); });
        auto const live = std::span(task_parts).first(state.download_task_history.size());
        auto const before = attachments::attachment_fields_fold(
            seed, video_parts, live, std::span(task_parts).subspan(live.size()));
        attachments_ran = memo.attachments != before;
        auto const settle = [&memo](std::vector<std::uint64_t> video_prints, std::vector<std::uint64_t> task_prints)
        { memo.settled_parts.emplace(std::move(video_prints), std::move(task_prints)); };
        if (!attachments_ran && !memo.settled_parts)
        {
            settle(video_parts, task_parts);
        }
        if (attachments_ran)
        {
            // Only the records and tasks unlike every one of the last unchanged state are looked at,
            // where they alone decide it.
            std::optional<attachments::AttachmentChanges> few;
            if (memo.settled_parts)
            {
                // Looked for where it was, or one place on or back (a record put in front, one
                // removed), then among all of them: a few one by one, more in a sorted copy.
                auto const unlike = [](std::vector<std::uint64_t> const& parts, std::vector<std::uint64_t> const& settled)
                {
                    std::vector<std::size_t> elsewhere;
                    for (std::size_t i = 0; i < parts.size(); ++i)
                    {
                        if (!nearby_place(settled, i, parts[i]))
                        {
                            elsewhere.push_back(i);
                        }
                    }
                    constexpr std::size_t OneByOne = 16;
                    std::vector<std::uint64_t> sorted;
                    if (elsewhere.size() > OneByOne)
                    {
                        sorted = settled;
                        std::sort(sorted.begin(), sorted.end());
                    }
                    std::vector<std::size_t> out;
                    for (auto const i : elsewhere)
                    {
                        bool const among = elsewhere.size() > OneByOne
                                               ? std::binary_search(sorted.begin(), sorted.end(), parts[i])
                                               : std::find(settled.begin(), settled.end(), parts[i]) != settled.end();
                        if (!among)
                        {
                            out.push_back(i);
                        }
                    }
                    return out;
                };
                few = attachments::normalize_attachment_fields_of(
                    state, unlike(video_parts, memo.settled_parts->first), unlike(task_parts, memo.settled_parts->second));
            }
            attachments::AttachmentChanges changed;
            if (few)
            {
                changed = std::move(*few);
            }
            else
            {
                attachments::normalize_attachment_fields(state, &changed);
            }
            // Only what the pass wrote is printed again, for the later passes and for the fold.
            auto video_after = video_parts;
            auto task_after = task_parts;
            for (auto const i : changed.videos)
            {
                record_out[i] = json::fingerprint(videos[i], seed);
                video_after[i] = attachments::attachment_video_print(videos[i], seed);
            }
            for (auto const j : changed.tasks)
            {
                task_out[j] = json::fingerprint(*all_tasks[j], seed);
                task_after[j] = attachments::attachment_task_print(*all_tasks[j], seed);
            }
            auto const live_after = std::span(task_after).first(state.download_task_history.size());
            auto const after = attachments::attachment_fields_fold(
                seed, video_after, live_after, std::span(task_after).subspan(live_after.size()));
            // What the few decide is left unchanged by the next pass; the whole pass shows it by a
            // second run that writes nothing.
            memo.attachments = after == before || few ? std::optional<std::uint64_t>(after) : std::nullopt;
            if (memo.attachments)
            {
                settle(std::move(video_after), std::move(task_after));
            }
            else
            {
                memo.settled_parts.reset();
            }
        }
        memo.attachments_whole = memo.attachments == before ? std::optional<std::uint64_t>(whole.value()) : std::nullopt;
    }
}

// The listings this run saw, for the next run to compare with; a listing not kept (its folder changed
// a moment ago) still lends its paths to the next one.
void keep_listings(Memo& memo,
                   RunListings const& listings,
                   std::optional<ImageFolder>& fresh_covers,
                   std::optional<ImageFolder>& fresh_frames)
{
    ImageFolder const& covers = listings.covers;
    ImageFolder const& frames = listings.frames;
    auto const covers_print = listings.covers_print;
    auto const frames_print = listings.frames_print;
    auto const seen = [](std::optional<SeenListing>& kept, ImageFolder const& listing, std::uint64_t print)
    {
        if (!kept || kept->print != print)
        {
            std::size_t size = 0;
            for (auto const& image : listing.images)
            {
                size += image.native().size();
            }
            // Reserved whole, so the text never moves while the views into it are taken.
            auto text = std::make_unique<std::string>();
            text->reserve(size);
            std::vector<std::string_view> images;
            images.reserve(listing.images.size());
            for (auto const& image : listing.images)
            {
                images.emplace_back(text->data() + text->size(), image.native().size());
                text->append(image.native());
            }
            kept = SeenListing{print, std::move(text), std::move(images), listing.complete};
        }
    };
    seen(memo.seen_covers, covers, covers_print);
    seen(memo.seen_frames, frames, frames_print);
    // A listing not kept (its folder changed a moment ago) still lends its paths to the next one.
    if (fresh_covers)
    {
        memo.spare_covers = std::move(fresh_covers);
    }
    if (fresh_frames)
    {
        memo.spare_frames = std::move(fresh_frames);
    }
}

void memoised_pass(state::AppState& state, fs::path const& root, Memo& memo, StatMemo& stats, RecordPrints* prints)
{
    if (prints != nullptr)
    {
        prints->forget(); // until the pass is through
    }
    auto const run_number = start_run(memo, root);
    // Records and tasks are read through `videos` and `TaskPlace::read` and reached for writing only
    // where a pass changes them, so that the unchanged ones stay shared with the state store's cache.
    auto& open_videos = state.videos;
    auto const& videos = std::as_const(state.videos);
    std::size_t const count = videos.size();

    std::vector<state::TaskPlace> const all_tasks = state::every_task(state);
    RunPrints items = print_items(videos, all_tasks, memo);

    std::optional<ImageFolder> fresh_covers;
    std::optional<ImageFolder> fresh_frames;
    RunListings const listings = list_image_folders(root, memo, fresh_covers, fresh_frames);

    std::vector<Fixpoint*> candidate(count, nullptr);
    std::vector<Fixpoint*> task_hit(all_tasks.size(), nullptr);
    std::vector<char> earlier(count, 0); // not bool: written from several threads
    check_kept_entries(state, root, memo, run_number, items, all_tasks.size(), listings, candidate, earlier, task_hit);

    std::vector<Trace> traces(count);
    std::vector<char> hydrated_same(count, 1); // not bool: written from several threads
    hydrate_unspoken(open_videos, root, memo, stats, items.record_in, candidate, traces, hydrated_same);

    RunContext const run{root, root / std::string(MaterialFolderName), listings.covers, listings.frames};

    UsedEntries used_tasks(memo.tasks, run_number);
    UsedEntries used_records(memo.records, run_number);
    UsedEntries used_mirrored(memo.mirrored, run_number);
    auto task_out = normalize_tasks(all_tasks, run, memo, listings, items, task_hit, used_tasks);
    auto record_out = normalize_records(open_videos,
                                        root,
                                        run,
                                        memo,
                                        stats,
                                        run_number,
                                        listings,
                                        items,
                                        candidate,
                                        earlier,
                                        traces,
                                        hydrated_same,
                                        used_records);
    mirror_tasks(videos, all_tasks, memo, run_number, items, record_out, task_out, used_mirrored);
    settle_attachments(state, all_tasks, memo, record_out, task_out);
    if (prints != nullptr)
    {
        prints->seed = memo.seed;
        prints->videos = std::move(record_out);
        prints->tasks = std::move(task_out);
        prints->known = true;
    }

    used_tasks.forget_unused();
    used_records.forget_unused();
    used_mirrored.forget_unused();
    keep_listings(memo, listings, fresh_covers, fresh_frames);
}

} // namespace

NormalisationMemo::NormalisationMemo(std::size_t records_per_thread, std::uint64_t seed)
    : data_(std::make_unique<Data>(records_per_thread, seed))
{
}

NormalisationMemo::~NormalisationMemo() = default;

void NormalisationMemo::normalize_repository_paths(state::AppState& state, fs::path const& root, RecordPrints* prints)
{
    std::scoped_lock const lock(data_->mutex);
    StatMemoScope scope;
    memoised_pass(state, root, *data_, scope.memo(), prints);
}

std::size_t NormalisationMemo::last_skipped() const noexcept
{
    return data_->skipped;
}

std::size_t NormalisationMemo::last_mirrored() const noexcept
{
    return data_->mirrored_now;
}

std::size_t NormalisationMemo::kept_entries() const noexcept
{
    return data_->tasks.size() + data_->records.size() + data_->mirrored.size();
}

} // namespace repository::relink
