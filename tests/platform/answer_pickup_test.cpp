#include "platform/answer_pickup.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{

using platform::AnswerPathPrefix;
using platform::AnswerPickup;
using namespace std::chrono_literals;

std::optional<std::string> text_of(std::optional<platform::ServedAnswer> const& served)
{
    return served ? std::optional<std::string>(served->view()) : std::nullopt;
}

// The page's side: the held text's kept ends joined around the fetched bytes.
std::string joined(std::string const& held, platform::KeptAnswer const& kept, std::string_view fetched)
{
    if (!kept.splice)
    {
        return std::string(fetched);
    }
    return held.substr(0, kept.splice->head) + std::string(fetched) + held.substr(held.size() - kept.splice->tail);
}

TEST(AnswerPickup, AnAnswerIsFetchedOnceAndOnlyByItsWindow)
{
    AnswerPickup answers;
    auto const path = answers.put("main", "{\"videos\":[1,2,3]}").path;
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
    EXPECT_EQ(std::optional<std::string>("{\"videos\":[1,2,3]}"), text_of(answers.take("main", path)));
    EXPECT_EQ(std::nullopt, answers.take("main", path));
    EXPECT_EQ(0u, answers.pending());
}

TEST(AnswerPickup, AddressesAreRandomAndUnrelated)
{
    AnswerPickup answers;
    std::set<std::string> tokens;
    for (int i = 0; i < 200; ++i)
    {
        auto const path = answers.put("main", "{}").path;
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
    auto const late = answers.put("main", "\"old\"").path;
    auto const other = answers.put("preferences", "\"theirs\"").path;
    now += 2min;
    EXPECT_EQ(std::nullopt, answers.take("main", late));
    EXPECT_EQ(0u, answers.pending()); // the expired one of the other window went too

    auto const kept = answers.put("main", "\"mine\"").path;
    auto const dropped = answers.put("preferences", "\"theirs\"").path;
    answers.drop_window("preferences");
    EXPECT_EQ(std::nullopt, answers.take("preferences", dropped));
    EXPECT_EQ(std::nullopt, answers.take("preferences", other));
    now += 1min;
    EXPECT_EQ(std::optional<std::string>("\"mine\""), text_of(answers.take("main", kept)));
}

TEST(AnswerPickup, AnAnswerAfterTheHeldOneIsFetchedAsWhatChanged)
{
    AnswerPickup answers;
    std::string const big(100'000, 'x');
    struct Step
    {
        char const* name;
        std::string text;
        std::size_t changed; // bytes that differ from the answer before, between their common ends
    };
    std::vector<Step> const steps{
        {"the first answer, nothing held", "{\"a\":\"" + big + "一\",\"n\":1}", 0},
        {"one byte in the middle changed", "{\"a\":\"" + big + "一\",\"n\":2}", 1},
        {"a character replaced by one sharing its first byte", "{\"a\":\"" + big + "丁\",\"n\":2}", 1},
        {"the same text again", "{\"a\":\"" + big + "丁\",\"n\":2}", 0},
        {"grown at the end", "{\"a\":\"" + big + "丁\",\"n\":2,\"m\":[]}", 7},
        {"shrunk to its front", "{\"a\":\"" + big, 0},
        {"repeating bytes, end and front overlapping", "{\"a\":\"" + big + big, big.size()},
        {"the first byte changed", "[\"a\":\"" + big + big, 1},
        {"the last byte changed", "[\"a\":\"" + big + big.substr(1) + "y", 1},
        {"a block's worth moved along", std::string(platform::AnswerPrintBlock, 'z') + "[\"a\":\"" + big + big.substr(1) + "y",
         platform::AnswerPrintBlock},
    };
    std::string held_text;
    std::string held_id;
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        auto const& step = steps[i];
        SCOPED_TRACE(step.name);
        auto const kept = answers.put("main", step.text, held_id);
        ASSERT_TRUE(kept.id.has_value());
        EXPECT_EQ(i > 0, kept.splice.has_value());
        auto const served = answers.take("main", kept.path);
        ASSERT_TRUE(served.has_value());
        // The ends are compared by whole blocks: at most one more on each side is fetched.
        if (i == 0)
        {
            EXPECT_EQ(step.text.size(), served->view().size());
        }
        else
        {
            EXPECT_LE(served->view().size(), step.changed + 2 * platform::AnswerPrintBlock);
        }
        EXPECT_EQ(step.text, joined(held_text, kept, served->view()));
        // Nothing else keeps the text once it is served: the window's last answer is kept as prints.
        EXPECT_EQ(1, served->text.use_count());
        held_text = step.text;
        held_id = *kept.id;
    }
}

TEST(AnswerPickup, AHeldAnswerThatIsNotTheWindowsLastGetsTheWholeText)
{
    AnswerPickup answers;
    auto const first = answers.put("main", "[1,2,3]", "");
    auto const second = answers.put("main", "[1,2,4]", "");
    ASSERT_TRUE(first.id && second.id);
    struct Case
    {
        char const* name;
        std::string window;
        std::optional<std::string_view> held;
    };
    for (Case const& row : {Case{"an older answer of the window", "main", *first.id},
                            Case{"another window's answer", "preferences", *second.id},
                            Case{"an unknown name", "main", "0123"},
                            Case{"nothing held", "main", ""},
                            Case{"a page that keeps no answers", "main", std::nullopt}})
    {
        SCOPED_TRACE(row.name);
        auto const kept = answers.put(row.window, "[1,2,5]", row.held);
        EXPECT_FALSE(kept.splice.has_value());
        EXPECT_EQ(row.held.has_value(), kept.id.has_value());
        EXPECT_EQ(std::optional<std::string>("[1,2,5]"), text_of(answers.take(row.window, kept.path)));
    }
    // A window's last answer goes with the window.
    auto const last = answers.put("main", "[9]", "");
    answers.drop_window("main");
    EXPECT_FALSE(answers.put("main", "[9,9]", *last.id).splice.has_value());
}

TEST(AnswerPickup, TheHeldAnswerIsNamedOnlyAtTheMessagesStart)
{
    struct Case
    {
        std::string message;
        std::optional<std::string_view> named;
    };
    std::string const token(32, 'a');
    for (Case const& row : {Case{"{\"base\":\"" + token + "\",\"kind\":\"invoke\"}", token},
                            Case{"{\"base\":\"\",\"kind\":\"invoke\"}", ""},
                            Case{"{\"kind\":\"invoke\",\"base\":\"" + token + "\"}", std::nullopt},
                            Case{"{\"base\":\"" + token + "a\",\"kind\":\"invoke\"}", std::nullopt},
                            Case{"{\"base\":\"ABC\",\"kind\":\"invoke\"}", std::nullopt},
                            Case{"{\"base\":\"abc", std::nullopt},
                            Case{"{ \"base\":\"abc\"}", std::nullopt}})
    {
        SCOPED_TRACE(row.message);
        auto const named = platform::held_answer_named(row.message);
        EXPECT_EQ(row.named, named);
    }
}

} // namespace
