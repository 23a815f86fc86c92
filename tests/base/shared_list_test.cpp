#include "base/shared_list.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace
{

using Texts = SharedList<std::string>;

Texts sealed_abc()
{
    Texts list{"a", "b", "c"};
    list.seal();
    return list;
}

// What one list does to its items must never show in another, however the two were copied.
TEST(SharedList, AChangeShowsOnlyInTheListItWasMadeIn)
{
    struct Row
    {
        char const* name;
        void (*change)(Texts&);
    };
    Row const rows[] = {
        {"index", [](Texts& l) { l[1] += "!"; }},
        {"at", [](Texts& l) { l.at(1) += "!"; }},
        {"front and back", [](Texts& l) { l.front() += "!"; l.back() += "!"; }},
        {"iterator", [](Texts& l) { for (auto& t : l) { t += "!"; } }},
        {"sort", [](Texts& l) { std::sort(l.begin(), l.end(), std::greater<>()); }},
        {"algorithm writing through iterators", [](Texts& l) { std::fill(l.begin() + 1, l.end(), "x"); }},
        {"replace", [](Texts& l) { l.replace(1, "b!"); }},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Sealed items shared by two lists.
        {
            auto const original = sealed_abc();
            auto copy = original;
            EXPECT_TRUE(copy.same_item(0, original, 0));
            row.change(copy);
            EXPECT_EQ((Texts{"a", "b", "c"}), original);
            EXPECT_NE(original, copy);
        }
        // Items not sealed: copies are copies.
        {
            Texts const original{"a", "b", "c"};
            auto copy = original;
            EXPECT_FALSE(copy.same_item(0, original, 0));
            row.change(copy);
            EXPECT_EQ((Texts{"a", "b", "c"}), original);
        }
    }
}

// A reference taken for writing stays the list's own: copying the list afterwards, even sealing the
// copy, does not let a write through it reach the copy.
TEST(SharedList, AReferenceHeldAcrossACopyDoesNotReachTheCopy)
{
    auto list = sealed_abc();
    std::string& held = list[0];
    auto copy = list;
    copy.seal();
    held = "changed";
    EXPECT_EQ("changed", std::as_const(list)[0]);
    EXPECT_EQ("a", std::as_const(copy)[0]);
    // Sealing the list it was taken from is its owner's business; its copies keep the old value.
    auto const second = copy;
    EXPECT_TRUE(second.same_item(0, copy, 0));
    EXPECT_EQ("a", second[0]);
}

// Looking for an item reads the others: only the one found and written to stops being shared.
TEST(SharedList, FindingAnItemLeavesTheOthersShared)
{
    auto const original = sealed_abc();
    auto copy = original;
    auto const found = copy.find_if([](std::string const& t) { return t == "c"; });
    ASSERT_NE(copy.end(), found);
    *found += "!";
    EXPECT_TRUE(copy.same_item(0, original, 0));
    EXPECT_TRUE(copy.same_item(1, original, 1));
    EXPECT_FALSE(copy.same_item(2, original, 2));
    EXPECT_EQ("c", original[2]);
    EXPECT_EQ(copy.end(), copy.find_if([](std::string const& t) { return t == "z"; }));
}

// Sorting moves the items themselves: every one stays shared, equal ones keep their order.
TEST(SharedList, SortingKeepsEveryItemShared)
{
    Texts original{"b2", "a", "c", "b1"};
    original.seal();
    auto copy = original;
    copy.stable_sort([](std::string const& x, std::string const& y) { return x.front() < y.front(); });
    EXPECT_EQ((Texts{"a", "b2", "b1", "c"}), copy);
    for (auto const& [i, j] : {std::pair{0U, 1U}, {1U, 0U}, {2U, 3U}, {3U, 2U}})
    {
        EXPECT_TRUE(copy.same_item(i, original, j)) << i;
    }
}

// Changing the items chosen reads the others: only the chosen ones stop being shared, in order.
TEST(SharedList, ChangingChosenItemsLeavesTheOthersShared)
{
    auto const original = sealed_abc();
    auto copy = original;
    std::string seen;
    copy.change_where([](std::string const& t) { return t != "b"; },
                      [&seen](std::string& t)
                      {
                          seen += t;
                          t += "!";
                      });
    EXPECT_EQ("ac", seen);
    EXPECT_EQ((Texts{"a!", "b", "c!"}), copy);
    EXPECT_EQ((Texts{"a", "b", "c"}), original);
    EXPECT_FALSE(copy.same_item(0, original, 0));
    EXPECT_TRUE(copy.same_item(1, original, 1));
    EXPECT_FALSE(copy.same_item(2, original, 2));
}

TEST(SharedList, CopyTakingSharesOnlySealedItemsOfTheOther)
{
    auto const cached = sealed_abc();
    Texts const unsealed{"a", "b", "c"};
    Texts const now{"a", "new", "c"};
    auto const from_cached = now.copy_taking(cached, {0, static_cast<std::size_t>(-1), 2});
    EXPECT_EQ(now, from_cached);
    EXPECT_TRUE(from_cached.same_item(0, cached, 0));
    EXPECT_FALSE(from_cached.same_item(1, cached, 1));
    EXPECT_TRUE(from_cached.same_item(2, cached, 2));
    auto const from_unsealed = now.copy_taking(unsealed, {0, static_cast<std::size_t>(-1), 2});
    EXPECT_EQ(now, from_unsealed);
    EXPECT_FALSE(from_unsealed.same_item(0, unsealed, 0));
}

TEST(SharedList, BehavesAsAVectorOfItsValues)
{
    Texts list;
    list.push_back("b");
    list.insert(list.begin(), "a");
    list.emplace_back(2, 'c');
    EXPECT_EQ((Texts{"a", "b", "cc"}), list);
    std::string const& first = list[0];
    for (int i = 0; i < 100; ++i)
    {
        list.push_back(std::to_string(i)); // references outlive the list's growth
    }
    EXPECT_EQ("a", first);
    EXPECT_EQ(2u, erase_if(list, [](std::string const& t) { return t == "b" || t == "99"; }));
    EXPECT_EQ(101u, list.size());
    list.erase(list.begin() + 2, list.end());
    EXPECT_EQ((Texts{"a", "cc"}), list);
    EXPECT_EQ(1u, list.index_of(&list[1]));
    std::string const elsewhere;
    EXPECT_EQ(list.size(), list.index_of(&elsewhere));
    list.resize(3, "z");
    EXPECT_EQ((Texts{"a", "cc", "z"}), list);
}

// A word derived from an item is kept only where the item cannot change any more: a sealed item keeps
// the words of the first three keys asked; an unsealed one, or a sealed one reached for writing, makes
// them anew.
TEST(SharedList, DerivedWordsAreKeptOnlyWithSealedItemsUnderTheirFirstKeys)
{
    int made = 0;
    auto const length_plus = [&made](std::uint64_t key)
    {
        return [&made, key](std::string const& text)
        {
            ++made;
            return text.size() + key;
        };
    };
    Texts list{"abc", "de"};
    EXPECT_EQ(13u, list.derived(0, 10, length_plus(10)));
    EXPECT_EQ(13u, list.derived(0, 10, length_plus(10)));
    EXPECT_EQ(2, made) << "not sealed: made each time";

    list.seal();
    Texts const copy = list;
    made = 0;
    EXPECT_EQ(13u, list.derived(0, 10, length_plus(10)));
    EXPECT_EQ(13u, copy.derived(0, 10, length_plus(10)));
    EXPECT_EQ(1, made) << "sealed and shared: made once for both lists";
    // Asked twice each: the second and third keys are kept beside the first, a fourth is made each time.
    for (std::uint64_t const key : {20, 30, 40})
    {
        EXPECT_EQ(3 + key, copy.derived(0, key, length_plus(key)));
        EXPECT_EQ(3 + key, copy.derived(0, key, length_plus(key)));
    }
    EXPECT_EQ(5, made);
    for (std::uint64_t const key : {10, 20, 30})
    {
        EXPECT_EQ(3 + key, list.derived(0, key, length_plus(key)));
    }
    EXPECT_EQ(5, made) << "the kept words serve every list sharing the item";

    list[0] = "abcdef"; // the list's own copy now, not sealed
    made = 0;
    EXPECT_EQ(16u, list.derived(0, 10, length_plus(10)));
    EXPECT_EQ(13u, copy.derived(0, 10, length_plus(10)));
    EXPECT_EQ(1, made);
}

} // namespace
