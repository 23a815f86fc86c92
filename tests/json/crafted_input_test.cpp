// Damaged and crafted texts through every reader of outside JSON: the tree parser, both AppState routes,
// the settings text reader, the library file decoder, the IPC message decoder and the URL parser. Run
// under ASan+UBSan, these catch crashes and undefined behaviour; the checks catch the two routes reading
// one text differently and writers producing text that our own readers refuse.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "ipc/bridge_message.hpp"
#include "json/reader.hpp"
#include "json/sorted_record.hpp"
#include "json/writer.hpp"
#include "repository/compatibility.hpp"
#include "state/app_state.hpp"
#include "state/library_database.hpp"
#include "state/settings.hpp"
#include "state/state_store.hpp"
#include "support/fixed_clock.hpp"
#include "support/rich_records.hpp"

namespace
{

// Values that readers are most likely to get wrong.
std::vector<std::string> const NastyValues = {
    "1e400",
    "-1e400",
    "0.1e310",
    "-0.0001e400",
    "1e-400",
    "-0",
    "-0.0",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775808",
    "-9223372036854775809",
    "4294967296",
    "256",
    "-1",
    "2.5",
    "5.0",
    "\"\\ud800\"",
    "\"\\udc00\"",
    "\"\\ud800\\u0041\"",
    "\"\\u0000\"",
    "\"a\\u0000b\"",
    "\"\xff\"",
    "\"\xed\xa0\x80\"",
    "\"\xc0\xaf\"",
    "\"\xf4\x90\x80\x80\"",
    "\"\\uD83D\\uDE00\"",
    "null",
    "true",
    "[]",
    "{}",
    "[null]",
    "{\"a\":1,\"a\":2}",
    "\"" + std::string(4099, 'x') + "\"",
    std::string(126, '[') + std::string(126, ']'),
    std::string(127, '[') + std::string(127, ']'),
    std::string(128, '[') + std::string(128, ']'),
    std::string(200, '{'),
    "\xEF\xBB\xBF{}",
    // Links.
    "http://[::1",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::ffff:1.2.3.4.5]/",
    "http://0x100000000/",
    "http://4294967296/",
    "http://1.2.3.4.5/",
    "http://a:99999/",
    "https://\xff\xfe.com/%zz?\xc0=1#\xed\xa0\x80",
    "file:///C:/../../..",
    "http://xn--/",
    "http://" + std::string(300, 'a') + "." + std::string(70, 'b') + "/",
    "movuna://open?path=%00%2F..%2Fetc",
};

// Four written texts of one and the same rich state. The two state forms carry the same data in
// different layouts, so an edit that does nothing in one of them may still hit something in the
// other.
struct Seeds
{
    std::string state_file;
    std::string state_ipc;
    std::string settings;
    std::string library;
};

// Everything is written by the program's own writers, so an unedited seed is a text that the
// readers should accept; the mutation test asserts this for the state file and the library before
// it starts editing.
Seeds make_seeds()
{
    test_support::FixedClock const clock{1'700'000'000};
    auto state = test_support::rich_app_state(clock);
    for (auto& video : state.videos)
    {
        video.extra_fields.erase("title"); // a named key: no reader makes such a record
    }
    Seeds seeds;
    seeds.state_file = state::app_state_file_text(state);
    seeds.state_ipc = state::app_state_ipc_text(state);
    seeds.settings = state::app_settings_to_text(state.settings, json::Style::Pretty);
    // The library seed is the package form: a package of defaults whose state is then replaced by
    // the one derived from the rich state, written as pretty text so that the edits by line have
    // lines to work on.
    auto package = state::MacDatabasePackage::defaults(clock);
    package.state = state::LibraryDatabase::from(state, clock);
    seeds.library = json::to_sorted_text(package, json::Style::Pretty);
    return seeds;
}

// Makes damaged copies of a text through small random edits. The engine is seeded by the caller,
// so with the same standard library a run repeats the same edits; the standard fixes the numbers
// of mt19937 but not how uniform_int_distribution maps them, so another library may edit
// differently.
class Mutator
{
  public:
    explicit Mutator(std::uint32_t seed) : rng_(seed) {}

    // Works on its own copy, so the caller's text stays whole. The edits add up: the second and
    // third work on what the one before left.
    std::string mutate(std::string text)
    {
        // The check for an empty text has to stay in the loop condition: a truncation at 0 leaves
        // nothing, and the next round would then ask for a number between 0 and -1, which the
        // distribution does not allow.
        int const rounds = uniform(1, 3);
        for (int i = 0; i < rounds && !text.empty(); ++i)
        {
            std::size_t const at = static_cast<std::size_t>(uniform(0, static_cast<int>(text.size()) - 1));
            switch (uniform(0, 6))
            {
            case 0: // truncation
                text.resize(at);
                break;
            case 1: // one byte changed
                // All 256 byte values can come up, so the result may be invalid UTF-8, a control
                // character or, by chance, the byte that was there before.
                text[at] = static_cast<char>(uniform(0, 255));
                break;
            case 2: // a nasty value in place of the value after a colon
            {
                // The first colon at or after the chosen place, which may just as well be one
                // inside a string. With no colon left, this round changes nothing.
                std::size_t const colon = text.find(':', at);
                if (colon == std::string::npos)
                {
                    break;
                }
                std::size_t end = colon + 1;
                // The end of the value is only estimated, without regard to strings or brackets.
                // In {"a": 5} the search stops at the brace and " 5" is replaced; in {"a": [1,2]}
                // it stops at the first comma, so only " [1" goes and ",2]" stays behind as
                // further damage.
                while (end < text.size() && text[end] != ',' && text[end] != '\n' && text[end] != '}')
                {
                    ++end;
                }
                text.replace(colon + 1, end - colon - 1, " " + pick(NastyValues));
                break;
            }
            case 3: // a nasty value inserted anywhere
                text.insert(at, pick(NastyValues));
                break;
            case 4: // a line repeated (pretty text: one member per line, so a repeated key)
            case 5:
            {
                // Both searches include the chosen byte itself. If that byte is a line break,
                // start and end are equal and the edit has no effect; the first and last lines,
                // which lack a break on one side, are left alone, as is a text without any line
                // breaks.
                std::size_t const start = text.rfind('\n', at);
                std::size_t const end = text.find('\n', at);
                if (start == std::string::npos || end == std::string::npos)
                {
                    break;
                }
                // The line is taken with the break before it but not the one after it, so both
                // edits keep the lines apart. In "A\nB\nC" with B chosen, the slice is "\nB":
                // inserting it at the end of the line gives "A\nB\nB\nC", erasing it gives "A\nC".
                std::string const line = text.substr(start, end - start);
                if (uniform(0, 1) == 0)
                {
                    // Repeating the last member of an object, which has no comma after it, gives a
                    // missing comma instead of a repeated key.
                    text.insert(end, line);
                }
                else
                {
                    text.erase(start, end - start);
                }
                break;
            }
            default: // a slice copied elsewhere
            {
                std::size_t const length = static_cast<std::size_t>(uniform(1, 64));
                std::string const slice = text.substr(at, length);
                // The slice was copied out first, so inserting it into the same text is well
                // defined. The position may equal the size, which appends; near the end of the
                // text the slice is simply shorter than the drawn length.
                text.insert(static_cast<std::size_t>(uniform(0, static_cast<int>(text.size()))), slice);
                break;
            }
            }
        }
        return text;
    }

  private:
    // Both bounds are included, and low must not be greater than high.
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    std::string const& pick(std::vector<std::string> const& from)
    {
        return from[static_cast<std::size_t>(uniform(0, static_cast<int>(from.size()) - 1))];
    }

    // Its state runs on from call to call, so each result depends on all the draws before it.
    // Adding or reordering calls to mutate changes every later text of the run.
    std::mt19937 rng_;
};

// A missing key takes a value made at the time of the read: a new random id, the current time as first
// launch. The two routes make their own, so such values (those that the text does not hold) are
// masked before the routes' records are compared through their written form.
std::string masked(std::string written, std::string_view input)
{
    // Fits only the pretty form, with one space after the colon. It catches keys that end in "id"
    // or "Id" and hold a text, and firstLaunchAt. Being static, the expression is compiled once.
    static std::regex const made(R"re("(\w*[iI]d|firstLaunchAt)": "([^"]*)")re");
    std::string out;
    auto last = written.cbegin();
    for (std::sregex_iterator it(written.cbegin(), written.cend(), made), end; it != end; ++it)
    {
        auto const& m = *it;
        out.append(last, m[0].first);
        // The value is looked for anywhere in the input, not just under its own key. An id "abc"
        // that the input never mentions becomes "(made)", while an empty value is found in every
        // input and so stays as it is.
        bool const from_input = input.find(m[2].str()) != std::string_view::npos;
        out += from_input ? m[0].str() : "\"" + m[1].str() + "\": \"(made)\"";
        last = m[0].second;
    }
    out.append(last, written.cend());
    return out;
}

// Whether some object of the text (a valid JSON text) names a key twice.
bool walk_for_repeated_key(json::Reader& reader)
{
    char const c = reader.peek_after_blanks();
    if (c == '{')
    {
        (void)reader.begin_object("");
        // One set for each object: the same key in an outer and an inner object is no repetition.
        // So {"a":{"b":1},"b":2} gives false and {"a":{"b":1,"b":2}} gives true.
        std::set<std::string> keys;
        std::string_view key;
        bool repeated = false;
        while (reader.next_key(key))
        {
            repeated = !keys.insert(std::string(key)).second || repeated;
            (void)reader.expect_colon();
            // The recursive call must stand to the left of the "or". On the right it would be
            // skipped once a repetition was found, and the reader would be left in front of an
            // unread value.
            repeated = walk_for_repeated_key(reader) || repeated;
        }
        return repeated;
    }
    if (c == '[')
    {
        (void)reader.begin_array("");
        bool repeated = false;
        while (reader.next_element())
        {
            repeated = walk_for_repeated_key(reader) || repeated;
        }
        return repeated;
    }
    (void)reader.skip_value();
    return false;
}

// Meant for texts that the tree parser has accepted: the walk ignores the results of its reading
// steps and reports no errors of its own.
bool has_repeated_key(std::string_view text)
{
    json::Reader reader(text);
    return walk_for_repeated_key(reader);
}

// A refused text passes at once. An accepted one must survive writing and reading in both styles
// as an equal tree. The ASSERT here ends only this helper, not the test that called it.
void check_tree(std::string_view text)
{
    auto parsed = json::parse(text);
    if (!parsed)
    {
        return;
    }
    for (auto const style : {json::Style::Compact, json::Style::Pretty})
    {
        std::string const written = json::write(*parsed, style);
        auto again = json::parse(written);
        ASSERT_TRUE(again) << "written tree not readable: " << again.error().message;
        EXPECT_EQ(*parsed, *again);
    }
}

// Compares reading straight from the text with reading through a tree. What the text route
// accepts, the parser and the tree route must accept too, with the same result; the other way
// round, a difference is allowed only for a repeated key.
void check_app_state(std::string_view text)
{
    auto by_text = state::app_state_from_text(text);
    auto tree = json::parse(text);
    if (by_text)
    {
        ASSERT_TRUE(tree) << "text route read what the parser refuses: " << tree.error().message;
    }
    // Stays empty when the parser refused the text, which is different from holding an error of
    // the tree route. Both levels are therefore tested before the state is used.
    std::optional<Result<state::AppState>> by_tree;
    if (tree)
    {
        by_tree = state::app_state_from_json_value(*tree);
    }
    if (by_text)
    {
        ASSERT_TRUE(by_tree && *by_tree) << "tree route refused what the text route read: "
                                         << (*by_tree).error().message;
        std::string const a = state::app_state_file_text(*by_text);
        std::string const b = state::app_state_file_text(**by_tree);
        // The plain comparison comes first, so the masking runs only for texts where something
        // differs, be it a made value or a real disagreement.
        if (a != b)
        {
            EXPECT_EQ(masked(a, text), masked(b, text)) << "the routes read the text differently";
        }

        // Whatever was read, written in both forms, reads back the same.
        for (std::string const& written : {state::app_state_file_text(*by_text), state::app_state_ipc_text(*by_text)})
        {
            auto back = state::app_state_from_text(written);
            ASSERT_TRUE(back) << "written state not readable: " << back.error().message;
            auto const& original = *by_text;
            auto copy = *back;
            // Taken over from the original before comparing, so this member has no part in the
            // equality; all others that the comparison covers must come back unchanged.
            copy.library_cover_assets_by_task_id = original.library_cover_assets_by_task_id;
            EXPECT_TRUE(copy == original) << "written state reads back differently";
        }
    }
    else if (by_tree && *by_tree)
    {
        // Only a repeated key may split the routes: the tree keeps its last value, the text route refuses
        // the repetition or the first value.
        EXPECT_TRUE(has_repeated_key(text)) << "text route refused what the tree route read: "
                                            << by_text.error().message;
    }
    (void)state_store::decode_app_state_text_with_alias_migration(text);
}

// Looser than the state check in one direction: when the text route refuses, the tree route still
// runs, but its verdict is not compared.
void check_settings(std::string_view text)
{
    auto by_text = state::app_settings_from_text(text);
    auto tree = json::parse(text);
    if (!by_text)
    {
        if (tree)
        {
            (void)state::app_settings_from_json_value(*tree);
        }
        return;
    }
    ASSERT_TRUE(tree);
    auto by_tree = state::app_settings_from_json_value(*tree);
    ASSERT_TRUE(by_tree) << by_tree.error().message;
    // Pretty style is needed here, as the pattern in masked expects a space after the colon.
    std::string const a = state::app_settings_to_text(*by_text, json::Style::Pretty);
    std::string const b = state::app_settings_to_text(*by_tree, json::Style::Pretty);
    if (a != b)
    {
        EXPECT_EQ(masked(a, text), masked(b, text));
    }
    // Read back from the compact form, so that both styles are exercised in one check. Nothing is
    // masked: ids and times are in the written text by now.
    auto back = state::app_settings_from_text(state::app_settings_to_text(*by_text, json::Style::Compact));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == *by_text);
}

// Counts levels of arrays and objects: 5 gives 0, [] gives 1 and {"a":[1]} gives 2. The recursion
// goes as deep as the tree, which the parser's nesting limit bounds.
std::size_t nesting_of(json::Value const& value)
{
    std::size_t deepest = 0;
    if (value.is_object() || value.is_array())
    {
        for (auto const& item : value)
        {
            deepest = std::max(deepest, nesting_of(item));
        }
        return deepest + 1;
    }
    return 0;
}

void check_library(std::string_view text)
{
    test_support::FixedClock const clock{1'700'000'000};
    auto decoded = repository::compatibility::decode_library_database_compat(text, "/v/lib/a.mvlb", {}, clock);
    if (!decoded)
    {
        return;
    }
    // A document at the very nesting limit may not survive being wrapped a level deeper (an older plain
    // document saved as a package); that case is left out here.
    if (auto tree = json::parse(text); !tree || nesting_of(*tree) > json::MaxNestingDepth - 4)
    {
        return;
    }
    auto package = state::MacDatabasePackage::defaults(clock);
    package.state = *decoded;
    std::string const written = json::to_sorted_text(package, json::Style::Pretty);
    auto back = repository::compatibility::decode_library_database_compat(written, "/v/lib/a.mvlb", {}, clock);
    // Asks only that the rewritten library is readable; the two decoded states are not compared.
    ASSERT_TRUE(back) << "written library not readable: " << back.error().message;
}

// Gives one text to every reader, whatever kind of document it was meant to be. The results of the
// message decoder and of href are dropped, since running them is the point.
void check_everything(std::string_view text)
{
    check_tree(text);
    check_app_state(text);
    check_settings(text);
    check_library(text);
    (void)ipc::decode_bridge_message(text);
    if (auto parsed = url::parse(text))
    {
        (void)parsed->href();
    }
}

} // namespace

TEST(CraftedInput, NastyValuesAloneAndInPlaceOfEachMember)
{
    for (auto const& value : NastyValues)
    {
        // Cut to 80 bytes, as the longest value has more than 4000 and would flood the failure
        // output.
        SCOPED_TRACE(value.substr(0, 80));
        check_everything(value);
        // The wrappers also shift the nesting: 126 brackets inside this one object make 127
        // levels, while the three levels around a video's member make 129. The links carry no
        // quotes, so inside a wrapper they make malformed JSON.
        check_settings("{\"zz\":" + value + "}");
        check_everything("{\"settings\":{\"transcriptEditorFontScale\":" + value + "}}");
        check_everything("{\"updateProgress\":" + value + "}");
        check_everything("{\"videos\":[{\"x\":" + value + "}]}");
        check_everything("{\"state\":{\"videos\":[{\"title\":" + value + "}]}}");
        (void)ipc::decode_bridge_message("{\"kind\":\"invoke\",\"cmd\":\"x\",\"args\":" + value + "}");
    }
}

TEST(CraftedInput, MutatedDocumentsThroughEveryReader)
{
    Seeds const seeds = make_seeds();
    ASSERT_TRUE(state::app_state_from_text(seeds.state_file)) << "seed must be readable";
    ASSERT_TRUE(repository::compatibility::decode_library_database_compat(seeds.library, "/v/lib/a.mvlb"));
    Mutator mutator(20261217);
    // Each round starts again from the untouched seeds, so damage does not pile up over the
    // rounds. Even rounds take the file form of the state, odd ones the IPC form.
    for (int i = 0; i < 40; ++i)
    {
        SCOPED_TRACE("round " + std::to_string(i));
        std::string text = mutator.mutate(i % 2 == 0 ? seeds.state_file : seeds.state_ipc);
        check_tree(text);
        check_app_state(text);
        text = mutator.mutate(seeds.settings);
        check_settings(text);
        text = mutator.mutate(seeds.library);
        check_library(text);
        // A failed ASSERT inside a helper returns from that helper only, so the test has to ask
        // for it to stop at the first bad round. Failed EXPECTs do not end the loop.
        if (HasFatalFailure())
        {
            return;
        }
    }
}
