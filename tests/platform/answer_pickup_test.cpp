#include "platform/answer_pickup.hpp"

#include <gtest/gtest.h>

#include <set>

namespace
{

using platform::AnswerPathPrefix;
using platform::AnswerPickup;
using namespace std::chrono_literals;

TEST(AnswerPickup, AnAnswerIsFetchedOnceAndOnlyByItsWindow)
{
    AnswerPickup answers;
    auto const path = answers.put("main", "{\"videos\":[1,2,3]}");
    ASSERT_TRUE(path.starts_with(AnswerPathPrefix));

    struct Case
    {
        char const* name;
        std::string window;
        std::string path;
    };
    // None of these gets the answer, and none of them uses it up.
    for (Case const& row : {Case{"another window", "preferences", path},
                            Case{"a query added", "main", path + "?x=1"},
                            Case{"a token one character short", "main", path.substr(0, path.size() - 1)},
                            Case{"outside the answers", "main", "/index.html"},
                            Case{"only the prefix", "main", std::string(AnswerPathPrefix)}})
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(std::nullopt, answers.take(row.window, row.path));
    }
    EXPECT_EQ(std::optional<std::string>("{\"videos\":[1,2,3]}"), answers.take("main", path));
    EXPECT_EQ(std::nullopt, answers.take("main", path));
    EXPECT_EQ(0u, answers.pending());
}

TEST(AnswerPickup, AddressesAreRandomAndUnrelated)
{
    AnswerPickup answers;
    std::set<std::string> tokens;
    for (int i = 0; i < 200; ++i)
    {
        auto const path = answers.put("main", "{}");
        auto const token = path.substr(AnswerPathPrefix.size());
        ASSERT_EQ(32u, token.size());
        EXPECT_EQ(std::string::npos, token.find_first_not_of("0123456789abcdef"));
        tokens.insert(token);
    }
    EXPECT_EQ(200u, tokens.size());
}

TEST(AnswerPickup, UnfetchedAnswersGoWithTimeOrWithTheirWindow)
{
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    AnswerPickup answers(2min, [&now] { return now; });
    auto const late = answers.put("main", "\"old\"");
    auto const other = answers.put("preferences", "\"theirs\"");
    now += 2min;
    EXPECT_EQ(std::nullopt, answers.take("main", late));
    EXPECT_EQ(0u, answers.pending()); // the expired one of the other window went too

    auto const kept = answers.put("main", "\"mine\"");
    auto const dropped = answers.put("preferences", "\"theirs\"");
    answers.drop_window("preferences");
    EXPECT_EQ(std::nullopt, answers.take("preferences", dropped));
    EXPECT_EQ(std::nullopt, answers.take("preferences", other));
    now += 1min;
    EXPECT_EQ(std::optional<std::string>("\"mine\""), answers.take("main", kept));
}

} // namespace
