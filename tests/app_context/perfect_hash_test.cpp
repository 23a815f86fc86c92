/*
 * Checks the perfect-hash builder and its lookup map end to end. Keys go through build_layout,
 * rows are arranged in the order it returns, and the map must then find each key in its own row
 * and return null for near misses. Duplicate keys yield no layout, and a default-constructed map
 * finds nothing.
 */
#include "app_context/perfect_hash.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace app_context::perfect_hash;

struct HashRow
{
    std::string key;
};

TEST(PerfectHash, EveryKeyLandsInItsOwnRowAndNothingElseMatches)
{
    for (std::size_t const count : {1U, 2U, 5U, 6U, 37U, 400U})
    {
        SCOPED_TRACE(std::to_string(count) + " keys");
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < count; ++i)
        {
            keys.push_back("/assets/chunk-" + std::to_string(i) + ".js");
        }
        // The views borrow the characters of keys, so keys must be complete by now: a later
        // push_back could reallocate and leave them dangling.
        std::vector<std::string_view> views(keys.begin(), keys.end());
        auto const layout = build_layout(views);
        ASSERT_TRUE(layout.has_value());
        ASSERT_EQ(count, layout->order.size());
        // Integer division rounded up: a single key still needs one bucket.
        EXPECT_EQ((count + KeysPerBucket - 1) / KeysPerBucket, layout->displacements.size());

        std::vector<HashRow> rows;
        // Row r must hold keys[order[r]]; rows in the original key order would not match the seed
        // and displacements.
        for (std::size_t const index : layout->order)
        {
            rows.push_back(HashRow{keys[index]});
        }
        StaticMap<HashRow> const map{layout->seed, layout->displacements, rows};
        for (std::string const& key : keys)
        {
            HashRow const* found = map.find(key);
            ASSERT_NE(nullptr, found) << key;
            EXPECT_EQ(key, found->key);
        }
        for (std::string const missing : {"", "/assets/chunk-.js", "/ASSETS/chunk-0.js", "/assets/chunk-0.j"})
        {
            EXPECT_EQ(nullptr, map.find(missing)) << missing;
        }
    }
}

TEST(PerfectHash, RefusesDuplicateKeys)
{
    std::vector<std::string_view> const keys{"/a", "/b", "/a"};
    EXPECT_FALSE(build_layout(keys).has_value());
}

TEST(PerfectHash, EmptyMapFindsNothing)
{
    StaticMap<HashRow> const map{};
    EXPECT_EQ(nullptr, map.find("/index.html"));
    EXPECT_EQ(nullptr, map.find(""));
}

} // namespace
