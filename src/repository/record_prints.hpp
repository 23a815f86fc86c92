#pragma once

// The fingerprints of every record and task of the state one save works on, handed from each pass of
// the save to the next. Printing every record is most of what a pass costs when few records changed,
// so the first pass prints them all and each later pass reprints only what it worked on.
//
// Threading: one save's, on the thread that saves (DerivedPrints derives on a few threads meanwhile).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/parallel_runs.hpp"
#include "base/shared_list.hpp"
#include "json/record_fingerprint.hpp"
#include "state/app_state.hpp"

namespace repository
{

// json::fingerprint(list[i], seed), kept with the item once it is sealed: the records and tasks a
// save finds unchanged are the store's own, printed by an earlier save already.
template <typename T>
[[nodiscard]] std::uint64_t item_print(SharedList<T> const& list, std::size_t i, std::uint64_t seed)
{
    return list.derived(i, seed, [seed](T const& value) { return json::fingerprint(value, seed); });
}

struct RecordPrints
{
    // json::fingerprint of each record and task under `seed`, as they are now: `videos` in the list's
    // order, `tasks` the live tasks and then the deleted ones. Only `known` prints may be used.
    std::uint64_t seed = 0;
    bool known = false;
    std::vector<std::uint64_t> videos;
    std::vector<std::uint64_t> tasks;

    // Whether these are prints under `with_seed` of lists of the state's sizes.
    [[nodiscard]] bool usable_for(state::AppState const& state, std::uint64_t with_seed) const noexcept
    {
        return known && seed == with_seed && videos.size() == state.videos.size() &&
               tasks.size() == state.download_task_history.size() + state.deleted_task_history.size();
    }

    [[nodiscard]] bool videos_usable(state::VideoList const& list, std::uint64_t with_seed) const noexcept
    {
        return known && seed == with_seed && videos.size() == list.size();
    }

    void forget() noexcept { known = false; }
};

// The place in `before` (a list's prints as they were) of `print`, now at place `i` of the list, when it
// stands at the same place there or one place on or back (an item put in front, one removed).
[[nodiscard]] inline std::optional<std::size_t>
nearby_place(std::vector<std::uint64_t> const& before, std::size_t i, std::uint64_t print) noexcept
{
    for (std::size_t const place : {i, i - 1, i + 1}) // i - 1 wraps past every place when i is 0
    {
        if (place < before.size() && before[place] == print)
        {
            return place;
        }
    }
    return std::nullopt;
}

// A print made from part of a record (the fields one pass reads), kept from one save to the next by
// the record's whole print: a record whose whole print is the same has the same part. A save's lists
// are mostly the last one's, in the same places or one place on or back (a record put in front, one
// removed), so each whole print is looked for there first; only the others are looked up in a flat
// table (open addressing), made from the last call's prints when one is needed.
class DerivedPrints
{
  public:
    // `per_thread`: from twice as many prints to derive on (every one after a restart), they are
    // derived on a few threads (parallel_runs.hpp), each taking at least that many.
    explicit DerivedPrints(std::size_t per_thread) : per_thread_(std::max<std::size_t>(per_thread, 1)) {}

    // The part's print of each item: `whole[i]`'s kept one, or made by `derive(i)`, which may be called
    // from several threads at once and must only read the items. Only the prints of this call are kept
    // for the next.
    template <typename Derive>
    [[nodiscard]] std::vector<std::uint64_t> of(std::vector<std::uint64_t> const& whole, Derive const& derive)
    {
        std::vector<std::uint64_t> out(whole.size());
        std::vector<Slot> table;
        std::vector<std::size_t> missing;
        for (std::size_t i = 0; i < whole.size(); ++i)
        {
            if (auto const place = nearby_place(wholes_, i, whole[i]))
            {
                out[i] = parts_[*place];
            }
            else
            {
                if (table.empty() && !wholes_.empty())
                {
                    table.resize(table_size(wholes_.size()));
                    for (std::size_t k = 0; k < wholes_.size(); ++k)
                    {
                        put(table, wholes_[k], parts_[k]);
                    }
                }
                if (auto const* found = find(table, whole[i]))
                {
                    out[i] = found->part;
                }
                else
                {
                    missing.push_back(i);
                }
            }
        }
        parallel_runs::for_each_run_rethrowing(missing.size(),
                                               per_thread_,
                                               "lib-prints",
                                               [&](std::size_t begin, std::size_t end, unsigned)
                                               {
                                                   for (std::size_t k = begin; k < end; ++k)
                                                   {
                                                       out[missing[k]] = derive(missing[k]);
                                                   }
                                               });
        wholes_ = whole;
        parts_ = out;
        return out;
    }

  private:
    struct Slot
    {
        std::uint64_t whole = 0;
        std::uint64_t part = 0;
        bool used = false;
    };

    [[nodiscard]] static std::size_t table_size(std::size_t count)
    {
        std::size_t size = 16;
        while (size < count * 2)
        {
            size *= 2;
        }
        return size;
    }

    // The prints are already well mixed: their low bits place them.
    [[nodiscard]] static Slot const* find(std::vector<Slot> const& table, std::uint64_t whole) noexcept
    {
        if (table.empty())
        {
            return nullptr;
        }
        auto const mask = table.size() - 1;
        for (auto at = static_cast<std::size_t>(whole) & mask;; at = (at + 1) & mask)
        {
            if (!table[at].used)
            {
                return nullptr;
            }
            if (table[at].whole == whole)
            {
                return &table[at];
            }
        }
    }

    static void put(std::vector<Slot>& table, std::uint64_t whole, std::uint64_t part) noexcept
    {
        auto const mask = table.size() - 1;
        auto at = static_cast<std::size_t>(whole) & mask;
        while (table[at].used && table[at].whole != whole)
        {
            at = (at + 1) & mask;
        }
        table[at] = Slot{whole, part, true};
    }

    std::size_t per_thread_;
    std::vector<std::uint64_t> wholes_; // the last call's, in its order
    std::vector<std::uint64_t> parts_;  // of each of them
};

} // namespace repository
