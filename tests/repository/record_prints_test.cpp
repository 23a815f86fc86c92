#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "repository/record_prints.hpp"

namespace
{

using repository::DerivedPrints;

// Parts kept by whole print: only wholes the last call did not see are derived again, whatever their
// places, and a whole seen only two calls ago is derived again.
TEST(DerivedPrints, OnlyWholePrintsNotSeenLastTimeAreDerived)
{
    struct Row
    {
        char const* name;
        std::vector<std::uint64_t> whole;
        std::vector<std::size_t> derived; // the places derived in this call
    };
    std::vector<Row> const rows{
        {"first call", {11, 12, 13, 14}, {0, 1, 2, 3}},
        {"same prints", {11, 12, 13, 14}, {}},
        {"one put in front", {5, 11, 12, 13, 14}, {0}},
        {"the front one gone again", {11, 12, 13, 14}, {}},
        {"two put in front", {3, 4, 11, 12, 13, 14}, {0, 1}},
        {"two gone from the front", {11, 12, 13, 14}, {}},
        {"one changed", {11, 12, 99, 14}, {2}},
        {"moved and one added in front", {7, 14, 11, 99, 12}, {0}},
        {"a print held twice", {7, 7, 14}, {}},
        {"one gone two calls ago comes back", {13, 7}, {0}},
        {"prints on colliding places", {1, 1 + 64, 1 + 128, 2}, {0, 1, 2, 3}},
        {"empty", {}, {}},
        {"after empty", {1}, {0}},
    };
    // On the calling thread, and from two prints to derive on a few threads.
    for (std::size_t const per_thread : {640U, 1U})
    {
        DerivedPrints parts(per_thread);
        for (auto const& row : rows)
        {
            SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(per_thread) + " a thread");
            std::mutex mutex;
            std::vector<std::size_t> derived;
            auto const out = parts.of(row.whole,
                                      [&](std::size_t i)
                                      {
                                          std::lock_guard const lock(mutex);
                                          derived.push_back(i);
                                          return row.whole[i] * 3 + 1;
                                      });
            std::sort(derived.begin(), derived.end());
            EXPECT_EQ(row.derived, derived);
            ASSERT_EQ(row.whole.size(), out.size());
            for (std::size_t i = 0; i < out.size(); ++i)
            {
                EXPECT_EQ(row.whole[i] * 3 + 1, out[i]) << i;
            }
        }
    }
}

} // namespace
