#include "base/spilled_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace
{

using test_support::TempDir;

// Texts put from several threads at once each read back whole at the place their put gave, and the
// writer finds each one's file and place from its bytes alone; bytes outside the mapping, or reaching
// past its end, are none of its; once the file goes, its texts are no longer found.
TEST(SpilledTexts, TextsPutSideBySideReadBackWholeAndTellWhereTheyLie)
{
    TempDir dir;
    auto spill = SpilledTexts::create(dir.path());
    ASSERT_NE(nullptr, spill);
    constexpr std::size_t Threads = 6;
    constexpr std::size_t Each = 300;
    std::vector<std::string> texts(Threads * Each);
    std::vector<std::uint64_t> at(texts.size());
    std::vector<bool> put(texts.size(), false);
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        texts[i] = std::to_string(i) + std::string(1 + i * 37 % 5000, static_cast<char>('a' + i % 26));
    }
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < Threads; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    for (std::size_t i = t * Each; i < (t + 1) * Each; ++i)
                    {
                        if (auto const where = spill->put(texts[i]))
                        {
                            at[i] = *where;
                            put[i] = true;
                        }
                    }
                });
        }
    }
    ASSERT_TRUE(spill->seal());
    std::string_view last;
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        ASSERT_TRUE(put[i]) << i;
        auto const view = spill->view(at[i], texts[i].size());
        EXPECT_EQ(texts[i], view) << i;
        auto const source = spilled_source(view);
        ASSERT_TRUE(source.has_value()) << i;
        EXPECT_EQ(at[i], source->offset) << i;
        if (last.data() < view.data())
        {
            last = view;
        }
    }
    EXPECT_FALSE(spilled_source(texts.front()).has_value()); // the heap's copy
    EXPECT_FALSE(spilled_source(std::string_view(last.data(), last.size() + 1)).has_value());
    EXPECT_FALSE(spilled_source(std::string_view(last.data(), 0)).has_value());
    auto const gone = spill->view(at[0], texts[0].size());
    spill.reset();
    EXPECT_FALSE(spilled_source(gone).has_value());
}

// A folder that takes no such file gives none (the caller keeps its texts in memory).
TEST(SpilledTexts, AFolderThatIsNotThereGivesNone)
{
    TempDir dir;
    EXPECT_EQ(nullptr, SpilledTexts::create(dir.path() / "missing"));
}

} // namespace
