#pragma once

// Lookups in arrays of (key, value) pairs sorted by key, where a hash table would cost a node for each
// of thousands of keys (the record passes index every record and task of a library on each save).
//
// Threading: read only; as the array. Errors: none.

#include <algorithm>
#include <iterator>

namespace sorted_pairs
{

// The first pair whose key is `key`, or end: with a pair's value as a second sort key, the one of the
// lowest value.
template <typename Pairs, typename Key>
[[nodiscard]] auto first_with_key(Pairs& sorted, Key const& key)
{
    auto const at = std::lower_bound(std::begin(sorted),
                                     std::end(sorted),
                                     key,
                                     [](auto const& pair, Key const& wanted) { return pair.first < wanted; });
    return at != std::end(sorted) && at->first == key ? at : std::end(sorted);
}

// Calls each(value) for every pair whose key is `key`, in order.
template <typename Pairs, typename Key, typename Each>
void each_with_key(Pairs const& sorted, Key const& key, Each&& each)
{
    for (auto at = first_with_key(sorted, key); at != std::end(sorted) && at->first == key; ++at)
    {
        each(at->second);
    }
}

} // namespace sorted_pairs
