#pragma once

// A list codec for the state file's long lists: the items of a long array are read side by side, a run
// of consecutive items per thread, each item by a reader of its own over its text, and land in their
// places in order. The state file of a large library is tens of MB of records, and the window's first
// answer waits for it to be read at start.
//
// The outcome is the codec's own in every case: when the cut of the array does not hold (an item that
// does not read whole, a short list, no array at all) the array is read again on the calling thread as
// ListCodec reads it, so that a failure keeps the reader's own message, line and column. Writing, trees
// and the sorted route are ListCodec's (`writes_as`).
//
// Threading: as ListCodec; the runs go to parallel_runs' kept threads and all have ended on return.
// Errors: as ListCodec.

#include <atomic>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/parallel_runs.hpp"
#include "json/record.hpp"

namespace json
{

template <typename List, std::size_t PerWorker>
struct ListInRuns : ListCodec<List>
{
    using Item = typename List::value_type;
    using writes_as = Codec<List>;

    static bool read(Reader& reader, List& out)
    {
        std::vector<std::string_view> items;
        std::size_t end = 0;
        unsigned const depth = reader.depth_left_for_items();
        if (depth > 0 && reader.cut_array_items(items, end) &&
            parallel_runs::worker_count(items.size(), PerWorker) > 1 && read_cut(items, depth, out))
        {
            reader.pass_cut_array(end);
            return true;
        }
        return ListCodec<List>::read(reader, out);
    }

  private:
    static bool read_cut(std::vector<std::string_view> const& items, unsigned depth, List& out)
    {
        out.clear();
        out.resize(items.size());
        std::atomic<bool> failed{false};
        parallel_runs::for_each_run_rethrowing(
            items.size(),
            PerWorker,
            "list-read",
            [&](std::size_t begin, std::size_t stop, unsigned)
            {
                for (std::size_t i = begin; i < stop && !failed.load(std::memory_order_relaxed); ++i)
                {
                    Reader one(items[i], depth);
                    if (!Codec<Item>::read(one, out[i]) || !one.finish())
                    {
                        failed.store(true, std::memory_order_relaxed);
                    }
                }
            });
        if (failed.load())
        {
            out.clear();
            return false;
        }
        return true;
    }
};

} // namespace json
