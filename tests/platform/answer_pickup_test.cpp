/*
 * Checks how put() stores an answer's text for one window and returns a path, and how take() hands
 * that text out once. When the caller names the window's last answer, put() leaves only the
 * changed members to fetch, with a splice telling where each member of the new object comes from.
 * joined() replays the splice on the held text, so a test can compare the rebuilt object with the
 * full one. object_members() decides which texts can be split, and two parsers read the held
 * answer's name and the wanted members from a message's start. The order of puts on one
 * AnswerPickup decides which answer is the last.
 */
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

// Copies the text into a string of its own, so the result does not depend on the served answer,
// which is often a temporary returned by take(). Nothing served stays nullopt, distinct from an
// answer with empty text.
std::optional<std::string> text_of(std::optional<platform::ServedAnswer> const& served)
{
    return served ? std::optional<std::string>(served->view()) : std::nullopt;
}

// The page's side: each member of the new answer taken from the held one or, in order, from those
// fetched. The answers here are compact, so the text of that object is the new answer's text.
std::string joined(std::string const& held, platform::KeptAnswer const& kept, std::string_view fetched)
{
    // Without a splice the fetched text is already the whole answer, and held plays no part.
    if (!kept.splice)
    {
        return std::string(fetched);
    }
    // begin and end are offsets into the text that was parsed, so a member has to be cut from that
    // same text: held for a kept one, fetched_object for a fetched one.
    auto const member_text = [](std::string_view text, platform::AnswerMember const& member)
    { return text.substr(member.begin, member.end - member.begin); };
    auto const kept_members = platform::object_members(held);
    // What was fetched is bare members such as "n":2,"m":[] without braces, so it is wrapped
    // before it is split. With nothing fetched this becomes {}, which reads as an object with no
    // members and not as a failure.
    std::string const fetched_object = "{" + std::string(fetched) + "}";
    auto const fetched_members = platform::object_members(fetched_object);
    if (!kept_members || !fetched_members)
    {
        ADD_FAILURE() << "the held or the fetched members do not read as members";
        return {};
    }
    std::string out = "{";
    std::size_t next = 0;
    // One slot per member of the new answer, in its order: the Fetched marker or an index into the
    // held members. With a, n, m held and n, m, a wanted, the slots are 1, 2, 0 and nothing is
    // fetched.
    for (auto const slot : kept.splice->members)
    {
        // Until the first member is in, out is just the brace with size 1, so no comma goes before
        // that member.
        out.append(out.size() > 1 ? "," : "");
        if (slot == platform::KeptAnswer::Splice::Fetched)
        {
            if (next == fetched_members->size())
            {
                ADD_FAILURE() << "more members taken than fetched";
                return {};
            }
            out.append(member_text(fetched_object, (*fetched_members)[next++]));
        }
        else
        {
            // at() throws for an index beyond the held members, so a wrong slot fails the test
            // instead of reading past the end.
            out.append(member_text(held, kept_members->at(static_cast<std::size_t>(slot))));
        }
    }
    // A fetched member left over would be text that was sent but has no place in the new answer.
    EXPECT_EQ(fetched_members->size(), next);
    return out + "}";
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
    // The successful take above removed the answer, so its path now gives nothing even to the
    // right window.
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
        // After the prefix come 32 lowercase hex digits, which is room for 128 bits.
        ASSERT_EQ(32u, token.size());
        EXPECT_EQ(std::string::npos, token.find_first_not_of("0123456789abcdef"));
        tokens.insert(token);
    }
    // The set drops repeats, so 200 entries mean no token came twice, although window and text
    // were the same for every put.
    EXPECT_EQ(200u, tokens.size());
}

TEST(AnswerPickup, UnfetchedAnswersGoWithTimeOrWithTheirWindow)
{
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // The lambda holds now by reference, so adding to now ages the stored answers without any
    // sleeping. An answer may wait two minutes.
    AnswerPickup answers(2min, [&now] { return now; });
    auto const late = answers.put("main", "\"old\"").path;
    auto const other = answers.put("preferences", "\"theirs\"").path;
    now += 2min;
    // At an age of exactly two minutes the answer is already gone, so the limit itself counts as
    // expired.
    EXPECT_EQ(std::nullopt, answers.take("main", late));
    EXPECT_EQ(0u, answers.pending()); // the expired one of the other window went too

    auto const kept = answers.put("main", "\"mine\"").path;
    auto const dropped = answers.put("preferences", "\"theirs\"").path;
    answers.drop_window("preferences");
    EXPECT_EQ(std::nullopt, answers.take("preferences", dropped));
    EXPECT_EQ(std::nullopt, answers.take("preferences", other));
    // kept is one minute old after this, within the limit, and dropping the other window must not
    // have touched it.
    now += 1min;
    EXPECT_EQ(std::optional<std::string>("\"mine\""), text_of(answers.take("main", kept)));
}

TEST(AnswerPickup, AnAnswerAfterTheHeldOneFetchesOnlyTheMembersThatChanged)
{
    AnswerPickup answers;
    std::string const big(6'000, 'x');
    // A member holding what looks like members, braces and escaped quotes inside its strings.
    std::string const tricky = R"("t":{"u":"\"},\"n\":1,{[","v":["}",{"w":"\\"}]})";
    struct Step
    {
        char const* name;
        std::string text;
        // A lone "-" stands for a splice with nothing to fetch, since the empty string is taken
        // for the case without a splice.
        std::string fetched; // nothing: the whole text
    };
    // Each row is put with the row before it as the held answer, so moving or inserting a row
    // changes what the next one must fetch. "the order before" follows n:3, m, a: it fetches a and
    // n and keeps m. The characters 一, 丁, 七 and 三 differ only in the last of their three UTF-8
    // bytes (一 is E4 B8 80, 丁 is E4 B8 81), so a cut at the first differing byte would split a
    // character and fail the row.
    std::vector<Step> const steps{
        {"the first answer, nothing held", "{\"a\":\"" + big + "一\",\"n\":1}", ""},
        {"a member after a large one changed", "{\"a\":\"" + big + "一\",\"n\":2}", "\"n\":2"},
        {"a character replaced by one sharing its first byte", "{\"a\":\"" + big + "丁\",\"n\":2}",
         "\"a\":\"" + big + "丁\""},
        {"the same text again", "{\"a\":\"" + big + "丁\",\"n\":2}", "-"},
        {"a member added at the end", "{\"a\":\"" + big + "丁\",\"n\":2,\"m\":[]}", "\"m\":[]"},
        {"a member inserted before a large one", "{\"s\":1,\"a\":\"" + big + "丁\",\"n\":2,\"m\":[]}", "\"s\":1"},
        {"the first member removed", "{\"a\":\"" + big + "丁\",\"n\":2,\"m\":[]}", "-"},
        {"members in another order", "{\"n\":2,\"m\":[],\"a\":\"" + big + "丁\"}", "-"},
        {"two members changed around one that did not", "{\"n\":3,\"m\":[],\"a\":\"" + big + "七\"}",
         "\"n\":3,\"a\":\"" + big + "七\""},
        {"the order before", "{\"a\":\"" + big + "丁\",\"n\":2,\"m\":[]}", "\"a\":\"" + big + "丁\",\"n\":2"},
        {"a member with strings that look like members", "{\"a\":\"" + big + "丁\"," + tricky + ",\"m\":[]}", tricky},
        {"a member after it changed", "{\"a\":\"" + big + "丁\"," + tricky + ",\"m\":[1]}", "\"m\":[1]"},
        {"every member changed", "{\"a\":\"" + big + "三\",\"m\":[2]}", "\"a\":\"" + big + "三\",\"m\":[2]"},
        {"no object: an array", "[\"" + big + "\",1]", ""},
        {"an object after an array", "{\"a\":\"" + big + "丁\",\"m\":[1]}", ""},
        {"a key twice", "{\"a\":\"" + big + "丁\",\"m\":[2],\"m\":[2]}", ""},
        {"the answer before held a key twice", "{\"a\":\"" + big + "丁\",\"m\":[3]}", ""},
    };
    std::string held_text;
    // Empty in the first round, when the page holds nothing yet: put() then gives an id but no
    // splice.
    std::string held_id;
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        auto const& step = steps[i];
        SCOPED_TRACE(step.name);
        auto const kept = answers.put("main", step.text, held_id);
        // Rows that cannot be split, such as the array or the repeated key, still get an id and
        // become the window's last answer.
        ASSERT_TRUE(kept.id.has_value());
        auto const served = answers.take("main", kept.path);
        ASSERT_TRUE(served.has_value());
        if (step.fetched.empty())
        {
            // An array or a repeated key on either side leads here: with no members to match on
            // one side, the answer after such a text is fetched whole too.
            EXPECT_FALSE(kept.splice.has_value());
            EXPECT_EQ(step.text, served->view());
        }
        else
        {
            ASSERT_TRUE(kept.splice.has_value());
            // The indexes in the splice mean something only against the answer named by base; on
            // another text they would pick the wrong members.
            EXPECT_EQ(held_id, kept.splice->base);
            EXPECT_EQ(step.fetched == "-" ? "" : step.fetched, served->view());
            EXPECT_EQ(step.text, joined(held_text, kept, served->view()));
        }
        // Nothing else keeps the text once it is served: the window's last answer is kept as prints.
        EXPECT_EQ(1, served->text.use_count());
        // From here the page holds the new text, whether it came whole or was joined. This has to
        // follow the checks, because joined() needs the previous text.
        held_text = step.text;
        held_id = *kept.id;
    }
}

TEST(AnswerPickup, MembersAreTakenOnlyFromAnObjectOfPlainDistinctKeys)
{
    struct Case
    {
        char const* text;
        std::vector<std::string> keys; // empty with `whole`: not taken member by member
        bool whole = false;
    };
    // Spaces inside a member's value are accepted, as in [ 1, {"b" : 2} ], but one before the
    // object, before its closing brace, before a colon or after a comma refuses the whole text.
    // The empty object is accepted with an empty list, which is not the same as a refusal.
    for (Case const& row : {
             Case{R"({"a":1,"b":"}","c":{"d":[1,{"e":"\""}]},"f":null})", {"a", "b", "c", "f"}},
             Case{"{}", {}},
             Case{R"({"a":[ 1, {"b" : 2} ],"$b_2":true})", {"a", "$b_2"}},
             Case{" {\"a\":1}", {}, true},
             Case{"{\"a\":1 }", {}, true},
             Case{"{\"a\" :1}", {}, true},
             Case{"{\"a\":1, \"b\":2}", {}, true},
             Case{R"({"a":1,"a":2})", {}, true},
             Case{R"({"__proto__":{}})", {}, true},
             Case{R"({"0":1})", {}, true},
             Case{R"({"a b":1})", {}, true},
             Case{R"({"a\u0062":1})", {}, true},
             Case{R"([1,2])", {}, true},
             Case{R"({"a":1} x)", {}, true},
             Case{R"({"a":"never closed})", {}, true},
             Case{R"({"a":[1,2})", {}, true},
             Case{R"({"a")", {}, true},
         })
    {
        SCOPED_TRACE(row.text);
        auto const members = platform::object_members(row.text);
        ASSERT_EQ(!row.whole, members.has_value());
        if (!members)
        {
            continue;
        }
        std::vector<std::string> keys;
        for (auto const& member : *members)
        {
            keys.push_back(member.key);
            // begin lies on the key's opening quote, so a cut member brings its key along and can
            // be placed in another object unchanged.
            EXPECT_EQ('"', row.text[member.begin]);
        }
        EXPECT_EQ(row.keys, keys);
    }
}

TEST(AnswerPickup, AHeldAnswerThatIsNotTheWindowsLastGetsTheWholeText)
{
    AnswerPickup answers;
    // Objects that would be fetched member by member after the window's last answer.
    auto const first = answers.put("main", R"({"a":1,"b":[1,2,3]})", "");
    // This put alone makes first outdated. Neither answer has been taken, so being the last one
    // depends on put() and not on fetching.
    auto const second = answers.put("main", R"({"a":1,"b":[1,2,4]})", "");
    ASSERT_TRUE(first.id && second.id);
    struct Case
    {
        char const* name;
        std::string window;
        // An empty name and no name are different: "" comes from a page that keeps answers but
        // holds none, and it gets an id, while nullopt gets none.
        std::optional<std::string_view> held;
    };
    for (Case const& row : {Case{"an older answer of the window", "main", *first.id},
                            Case{"another window's answer", "preferences", *second.id},
                            Case{"an unknown name", "main", "0123"},
                            Case{"nothing held", "main", ""},
                            Case{"a page that keeps no answers", "main", std::nullopt}})
    {
        SCOPED_TRACE(row.name);
        // Only b differs from the earlier texts, so if a row's name were accepted by mistake, a
        // could be kept and a splice would appear.
        auto const kept = answers.put(row.window, R"({"a":1,"b":[1,2,5]})", row.held);
        EXPECT_FALSE(kept.splice.has_value());
        EXPECT_EQ(row.held.has_value(), kept.id.has_value());
        EXPECT_EQ(std::optional<std::string>(R"({"a":1,"b":[1,2,5]})"), text_of(answers.take(row.window, kept.path)));
    }
    // A window's last answer goes with the window.
    auto const last = answers.put("main", R"({"a":9})", "");
    answers.drop_window("main");
    // a has not changed, so a splice would be possible here if the dropped window's answer were
    // still known.
    EXPECT_FALSE(answers.put("main", R"({"a":9,"b":9})", *last.id).splice.has_value());
}

TEST(AnswerPickup, TheHeldAnswerIsNamedOnlyAtTheMessagesStart)
{
    struct Case
    {
        std::string message;
        std::optional<std::string_view> named;
    };
    // named is a view, and in the first row it points into this string, which therefore has to
    // outlive the rows.
    std::string const token(32, 'a');
    // A name of 32 characters is accepted and one of 33 is not. base has to open the message:
    // behind another member, or behind a space after the brace, it is not found. An empty name is
    // found as "" and must not turn into nullopt, because put() treats the two differently.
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

TEST(AnswerPickup, AnAnswerReadForAFewMembersServesThoseAndLeavesTheWindowsLastAsItWas)
{
    AnswerPickup answers;
    std::string const records = "\"videos\":[\"" + std::string(6'000, 'v') + "\"]";
    auto const first = answers.put("main", "{" + records + ",\"statusText\":\"就绪\",\"n\":1}", "");
    ASSERT_TRUE(first.id.has_value());
    (void)answers.take("main", first.path);

    // The page reads two members; the order is the answer's, a member it names that is not there is left out.
    auto const read = answers.put(
        "main", "{" + records + ",\"statusText\":\"已是最新版本\",\"n\":2,\"m\":3}", *first.id, {"m", "statusText", "gone"});
    EXPECT_TRUE(read.only);
    // Without an id this partial read cannot be named as the held answer in a later put.
    EXPECT_FALSE(read.id.has_value());
    EXPECT_FALSE(read.splice.has_value());
    EXPECT_EQ(std::optional<std::string>("\"statusText\":\"已是最新版本\",\"m\":3"), text_of(answers.take("main", read.path)));

    // The next answer is still made from the one the page holds.
    auto const next = answers.put("main", "{" + records + ",\"statusText\":\"就绪\",\"n\":4}", *first.id);
    // Compared with first only n differs, 1 against 4. Had the partial read become the window's
    // last answer, first.id would no longer match and the records would be sent again.
    ASSERT_TRUE(next.splice.has_value());
    EXPECT_EQ(*first.id, next.splice->base);
    EXPECT_EQ(std::optional<std::string>("\"n\":4"), text_of(answers.take("main", next.path)));

    // A text that cannot be taken member by member goes whole, and is not held either.
    auto const whole = answers.put("main", "[1,2]", *next.id, {"statusText"});
    EXPECT_FALSE(whole.only);
    EXPECT_FALSE(whole.id.has_value());
    EXPECT_EQ(std::optional<std::string>("[1,2]"), text_of(answers.take("main", whole.path)));
    // next is still the last answer here, because the array put in between was a read for a few
    // members.
    EXPECT_TRUE(answers.put("main", "{" + records + ",\"statusText\":\"就绪\",\"n\":5}", *next.id).splice.has_value());
}

TEST(AnswerPickup, TheMembersReadAreNamedOnlyRightAfterTheHeldAnswer)
{
    struct Case
    {
        std::string message;
        std::vector<std::string> named;
    };
    std::string const token(32, 'a');
    std::string const base = "{\"base\":\"" + token + "\",";
    // One bad entry voids the list: ["a",] gives nothing although a is a good name. The list must
    // stand directly behind base and have another member after it, so "only":["a"]} gives nothing
    // either. As with the keys in object_members(), a space, an escape or __proto__ is refused.
    for (Case const& row : {
             Case{base + "\"only\":[\"statusText\"],\"kind\":\"invoke\"}", {"statusText"}},
             Case{base + "\"only\":[\"a\",\"b_2\",\"$c\"],\"kind\":\"invoke\"}", {"a", "b_2", "$c"}},
             Case{"{\"base\":\"\",\"only\":[\"statusText\"],\"kind\":\"invoke\"}", {"statusText"}},
             Case{base + "\"kind\":\"invoke\",\"only\":[\"statusText\"]}", {}},
             Case{"{\"only\":[\"statusText\"],\"kind\":\"invoke\"}", {}},
             Case{base + "\"only\":[],\"kind\":\"invoke\"}", {}},
             Case{base + "\"only\":[\"a b\"],\"kind\":\"invoke\"}", {}},
             Case{base + "\"only\":[\"__proto__\"],\"kind\":\"invoke\"}", {}},
             Case{base + "\"only\":[\"a\\\"\"],\"kind\":\"invoke\"}", {}},
             Case{base + "\"only\":[\"a\",],\"kind\":\"invoke\"}", {}},
             Case{base + "\"only\":[\"a\"]}", {}},
             Case{base + "\"only\":[\"a\"", {}},
         })
    {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(row.named, platform::members_read_named(row.message));
    }
}

} // namespace
