/*
 * Checks the record of the open library and the list of recently opened ones: their JSON forms,
 * and the rules for adding, merging and removing entries. Records are read from text and from a
 * parsed tree, since the two routes differ on repeated keys. The list cases build entries with a
 * helper and mostly compare the remaining database paths in order.
 */
#include "state/recent_libraries.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "state/active_library.hpp"

namespace
{

// Returns the same instant on each call, so the opening time of a new entry can be compared as
// literal text.
class LibrariesClock final : public state::Clock
{
public:
    explicit LibrariesClock(std::int64_t seconds) : at_(std::chrono::seconds(seconds)) {}
    state::TimePoint now() const override { return at_; }

private:
    state::TimePoint at_;
};

// Each entry gets a new random id, so two entries with the same paths still differ as records. The
// opening time is fixed at "100".
state::RecentRepository entry(std::string root, std::string database, std::string name = "lib")
{
    state::RecentRepository out;
    out.id = uuid::new_v4();
    out.display_name = std::move(name);
    out.root_path = std::move(root);
    out.database_path = std::move(database);
    out.opened_at = "100";
    return out;
}

// Reduces a list to its database paths in order, because ids are random and would get in the way
// of literal expectations.
std::vector<std::string> databases(std::vector<state::RecentRepository> const& list)
{
    std::vector<std::string> out;
    for (auto const& e : list)
    {
        out.push_back(e.database_path);
    }
    return out;
}

TEST(ActiveLibraryTest, ReadsObjectsAndSequencesOnBothRoutes)
{
    struct Row
    {
        std::string text;
        std::optional<state::ActiveLibrary> expected; // nothing: the read fails
    };
    // A sequence fills the members by position. A short one leaves the rest at their defaults, but
    // a sixth element is an error. Unknown object keys are skipped, whereas a null or a string for
    // the boolean makes the whole read fail.
    std::vector<Row> const rows = {
        {"{}", state::ActiveLibrary{}},
        {R"(["Lib","/r","/r/a.mvlb"])", state::ActiveLibrary{"Lib", "/r", "/r/a.mvlb", "", false}},
        {"[]", state::ActiveLibrary{}},
        {R"(["a","b","c","d",true,1])", std::nullopt},
        {R"({"readOnly":"true"})", std::nullopt},
        {R"({"readOnly":null})", std::nullopt},
        {R"({"statusText":"已打开","zzz":[1,{"a":2}],"readOnly":true})",
         state::ActiveLibrary{"", "", "", "已打开", true}},
        {"\"Lib\"", std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.text);
        auto const text = json::read_text<state::ActiveLibrary>(row.text);
        auto const tree = json::read_tree<state::ActiveLibrary>(json::parse(row.text).value());
        // Both routes must agree on success before the optionals are dereferenced below.
        ASSERT_EQ(row.expected.has_value(), text.has_value());
        ASSERT_EQ(row.expected.has_value(), tree.has_value());
        if (row.expected)
        {
            EXPECT_EQ(*row.expected, *text);
            EXPECT_EQ(*row.expected, *tree);
        }
    }
    // Members are written in declared order, and empty or false values are written too.
    EXPECT_EQ(R"({"displayName":"L","rootPath":"/r","databasePath":"/r/a.mvlb","statusText":"","readOnly":false})",
              json::to_text(state::ActiveLibrary{"L", "/r", "/r/a.mvlb", "", false}));
}

TEST(ActiveLibraryTest, RepeatedKeyFailsOnTextAndLastWinsOnTree)
{
    std::string const text = R"({"displayName":"a","displayName":"b"})";
    auto const by_text = json::read_text<state::ActiveLibrary>(text);
    ASSERT_FALSE(by_text.has_value());
    // Column 32 is the closing quote of the second key: the first pair and its comma end at column
    // 19, and the 13 characters of the quoted key follow.
    EXPECT_EQ("duplicate field `displayName` at line 1 column 32", by_text.error().message);
    // Parsing to a tree keeps one value per key, so the repetition is gone before the record is
    // read and "b" remains.
    auto const by_tree = json::read_tree<state::ActiveLibrary>(json::parse(text).value());
    ASSERT_TRUE(by_tree.has_value());
    EXPECT_EQ("b", by_tree->display_name);
}

TEST(RecentRepositoryTest, IdFormsReadAndWriteBackHyphenatedLowerCase)
{
    std::string const canonical = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
    // Four accepted spellings of one id: in braces, with the URN prefix, without hyphens, and in
    // mixed case. They must give the same value, or one library could appear under several ids.
    for (std::string const id : {"{6BA7B811-9DAD-11D1-80B4-00C04FD430C8}", "urn:uuid:6ba7b811-9dad-11d1-80b4-00c04fd430c8",
                                 "6ba7b8119dad11d180b400c04fd430c8", "6BA7B811-9dad-11D1-80b4-00c04fd430c8"})
    {
        SCOPED_TRACE(id);
        auto const read = json::read_text<state::RecentRepository>(R"({"id":")" + id + R"(","openedAt":"5"})");
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(canonical, uuid::to_string(read->id));
    }
    struct Bad
    {
        std::string value;
        std::string message;
    };
    // Malformed text gives a parser message, with character positions counted from 1. A JSON
    // number is refused earlier, by its type.
    for (auto const& bad : std::vector<Bad>{
             {R"("6ba7b811-9dad-11d1-80b4")", "UUID parsing failed: invalid group count: expected 5, found 4"},
             {R"("x6ba7b811")", "UUID parsing failed: invalid character: found `x` at 1"},
             {"5", "invalid type: integer `5`, expected a formatted UUID string"},
         })
    {
        SCOPED_TRACE(bad.value);
        auto const tree = json::read_tree<state::RecentRepository>(json::parse(R"({"id":)" + bad.value + "}").value());
        ASSERT_FALSE(tree.has_value());
        EXPECT_EQ(bad.message, tree.error().message);
    }
}

TEST(RecentRepositoryTest, EmptyObjectGetsFreshIdAndNowAndUnknownKeysKeepTheirPlace)
{
    // The reader takes no clock here, so the generated time is bracketed between two readings.
    // They are compared as numbers in case the second changes during the test.
    auto const before = state::now_text();
    auto const read = json::read_text<state::RecentRepository>("{}");
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->id.is_nil());
    EXPECT_LE(std::stoll(before), std::stoll(read->opened_at));
    EXPECT_LE(std::stoll(read->opened_at), std::stoll(state::now_text()));
    EXPECT_TRUE(read->extra_fields.empty());

    // Known keys keep their declared order in text, and unknown ones follow in key order, so
    // "zeta" moves behind "alpha" although it came first. In the tree route the whole object is
    // sorted, with known and unknown keys mixed.
    auto const with_unknown = json::read_text<state::RecentRepository>(
        R"({"zeta":1,"id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8","displayName":"d","rootPath":"/r","databasePath":"/r/a.mvlb","openedAt":"7","alpha":true})");
    ASSERT_TRUE(with_unknown.has_value());
    EXPECT_EQ(
        R"({"id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8","displayName":"d","rootPath":"/r","databasePath":"/r/a.mvlb","openedAt":"7","alpha":true,"zeta":1})",
        json::to_text(*with_unknown));
    EXPECT_EQ(
        R"({"alpha":true,"databasePath":"/r/a.mvlb","displayName":"d","id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8","openedAt":"7","rootPath":"/r","zeta":1})",
        json::write(json::to_tree(*with_unknown)));
    // Unlike the active library record, this one does not accept a sequence.
    EXPECT_FALSE(json::read_text<state::RecentRepository>(R"(["a"])").has_value());
    EXPECT_FALSE(json::read_text<state::RecentRepository>(R"({"openedAt":5})").has_value());
}

TEST(RecentLibrariesTest, PutFirstRemovesExactMatchesAndKeepsTwelve)
{
    LibrariesClock const clock(1700000000);
    state::ActiveLibrary const active{"New", "/n", "/n/a.mvlb", "已打开", false};

    std::vector<state::RecentRepository> list;
    for (int i = 0; i < 12; ++i)
    {
        list.push_back(entry("/r" + std::to_string(i), "/r" + std::to_string(i) + "/a.mvlb"));
    }
    auto full = list;
    // Thirteen entries would result, so the last old one is cut. The entry formerly at index 10
    // now sits at index 11.
    state::put_first(active, full, clock);
    ASSERT_EQ(12u, full.size());
    EXPECT_EQ("/n/a.mvlb", full[0].database_path);
    EXPECT_EQ("New", full[0].display_name);
    EXPECT_EQ("1700000000", full[0].opened_at);
    EXPECT_TRUE(full[0].extra_fields.empty());
    EXPECT_EQ(list[10].database_path, full[11].database_path);

    // Both entries with exactly the same database path are removed. The one with a trailing slash
    // stays, because this operation compares the text as it is, while the merge below normalises
    // it.
    std::vector<state::RecentRepository> twice = {entry("/n", "/n/a.mvlb"), entry("/x", "/n/a.mvlb/"),
                                                  entry("/n", "/n/a.mvlb")};
    twice[0].extra_fields["k"] = 1;
    auto const old_id = twice[0].id;
    state::put_first(active, twice, clock);
    EXPECT_EQ((std::vector<std::string>{"/n/a.mvlb", "/n/a.mvlb/"}), databases(twice));
    // The entry is rebuilt from the active library and not moved up: it gets a new id, and the
    // extra fields of the old one are lost.
    EXPECT_NE(old_id, twice[0].id);
    EXPECT_TRUE(twice[0].extra_fields.empty());

    auto untouched = list;
    // With no library open there is nothing to add, and the list must stay as it was.
    state::put_first(std::nullopt, untouched, clock);
    EXPECT_EQ(list, untouched);
}

TEST(RecentLibrariesTest, MergeReplacesByCompareFormsAndCutsToTwelve)
{
    std::vector<state::RecentRepository> twelve;
    for (int i = 0; i < 12; ++i)
    {
        twelve.push_back(entry("/r" + std::to_string(i), "/r" + std::to_string(i) + "/a.mvlb"));
    }
    // Incoming entries are appended before the list is cut to twelve from the front, so a new
    // entry is lost when the list is already full.
    auto const merged_new = state::merge_recent_repositories(twelve, {entry("/z", "/z/a.mvlb")});
    EXPECT_EQ(twelve, merged_new);

    // The second entry has no database path and can be matched by its root alone. The last differs
    // from the first just in case.
    std::vector<state::RecentRepository> const first = {entry("/lib", "/lib/a.mvlb"), entry("/lib", ""),
                                                        entry("/lib", "/lib/b.mvlb"), entry("/Lib", "/Lib/a.mvlb")};
    struct Row
    {
        std::string name;
        state::RecentRepository incoming;
        std::vector<std::string> expected_databases;
    };
    // A match removes the old entry and appends the new one at the end, so positions change. With
    // a blank database path the root decides, and just the entry whose own database path is blank
    // is replaced: /lib/b.mvlb shares the root and stays. An entry without either path is ignored.
    std::vector<Row> const rows = {
        {"trailing slash replaces", entry("/other", "/lib/a.mvlb/"),
         {"", "/lib/b.mvlb", "/Lib/a.mvlb", "/lib/a.mvlb/"}},
        {"blank database path replaces by root", entry("/lib/", "  "),
         {"/lib/a.mvlb", "/lib/b.mvlb", "/Lib/a.mvlb", "  "}},
        {"both blank is dropped", entry(" ", ""), {"/lib/a.mvlb", "", "/lib/b.mvlb", "/Lib/a.mvlb"}},
        {"case counts", entry("/x", "/LIB/a.mvlb"), {"/lib/a.mvlb", "", "/lib/b.mvlb", "/Lib/a.mvlb", "/LIB/a.mvlb"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto const merged = state::merge_recent_repositories(first, {row.incoming});
        EXPECT_EQ(row.expected_databases, databases(merged));
        // The row with both paths blank appends nothing, so its last element is an old entry and
        // cannot be compared.
        if (!merged.empty() && row.name != "both blank is dropped")
        {
            EXPECT_EQ(row.incoming, merged.back()); // appended unchanged: own id and openedAt
        }
    }
}

TEST(RecentLibrariesTest, RemoveMatchesTrimmedArgumentExactly)
{
    std::vector<state::RecentRepository> list = {entry("/lib", "/lib/a.mvlb"), entry("/lib", "/lib/a.mvlb/"),
                                                 entry("/lib", "/lib/a.mvlb")};
    // Just the argument is trimmed. Both exact duplicates go, while the stored path with a
    // trailing slash stays.
    ASSERT_TRUE(state::remove_recent_repository_entries(list, "  /lib/a.mvlb\t").has_value());
    EXPECT_EQ((std::vector<std::string>{"/lib/a.mvlb/"}), databases(list));

    // U+3000, the ideographic space, counts as whitespace, so this argument is blank. It is
    // refused, and the list is left unchanged.
    auto const blank = state::remove_recent_repository_entries(list, " \u3000");
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ("最近视频库路径不能为空", blank.error().message);
    EXPECT_EQ(1u, list.size());
}

} // namespace
