/*
 * Holds json::to_sorted_text, which writes a record with sorted keys directly, against the longer
 * way of building a tree and writing that. The first test compares the two on richly filled and on
 * empty state records. The second gives the writer a member filter, TitleFilter, and makes the
 * same changes on a tree with filter_tree, which takes its decisions from the same rule function.
 * The filter has to be applied to the finished tree before it is written.
 */
#include "json/sorted_record.hpp"

#include <gtest/gtest.h>

#include "state/library_database.hpp"
#include "support/fixed_clock.hpp"
#include "support/rich_records.hpp"

namespace
{

// The sorted writer must give exactly the bytes of the tree route (tree, then sorted text).
template <typename T>
void expect_same_as_tree(T const& value)
{
    for (auto const style : {json::Style::Pretty, json::Style::Compact})
    {
        SCOPED_TRACE(style == json::Style::Pretty ? "pretty" : "compact");
        EXPECT_EQ(json::write(json::to_tree(value), style), json::to_sorted_text(value, style));
    }
}

TEST(SortedRecord, WritesTheTreeRoutesBytesForEveryRecordKind)
{
    test_support::FixedClock const clock;
    auto const s = test_support::rich_app_state(clock);
    {
        SCOPED_TRACE("AppState");
        expect_same_as_tree(s);
    }
    {
        SCOPED_TRACE("VideoItem");
        expect_same_as_tree(s.videos);
    }
    {
        SCOPED_TRACE("DownloadTaskSnapshot");
        expect_same_as_tree(s.download_task_history);
    }
    // The package is filled by hand, including one cover asset, so that its map has an entry to
    // write.
    state::MacDatabasePackage package;
    package.state = state::LibraryDatabase::from(s, clock);
    package.extra_fields = s.library_package_extra_fields;
    package.cover_assets_by_task_id["t"] = state::DatabaseCoverAsset{};
    {
        SCOPED_TRACE("MacDatabasePackage");
        expect_same_as_tree(package);
    }
    {
        SCOPED_TRACE("empty AppState");
        expect_same_as_tree(state::AppState{});
    }
}

// A filter that touches members by key, checked against the same change made on the tree.
struct TitleFilter
{
    static json::MemberRule rule(std::string_view key)
    {
        if (key == "title" || key == "aaa")
        {
            return {json::MemberRule::Kind::Empty};
        }
        if (key == "message" || key == "detail")
        {
            return {json::MemberRule::Kind::Text, 1};
        }
        // The default rule changes nothing at this member, but the members inside it are still
        // looked at.
        return {};
    }
    static std::string text(std::uint8_t, std::string_view value) { return "<" + std::string(value) + ">"; }
};

// For example `{"title":"x","message":"m","detail":{"title":"y"}}` becomes
// `{"title":"","message":"<m>","detail":{"title":""}}`.
void filter_tree(json::Value& value)
{
    if (value.is_array())
    {
        for (auto& element : value)
        {
            // Elements have no key, so a plain string in an array stays as it is; only objects
            // further down can match.
            filter_tree(element);
        }
        return;
    }
    if (!value.is_object())
    {
        return;
    }
    for (auto& [key, member] : value.items())
    {
        auto const rule = TitleFilter::rule(key);
        // Emptying keeps the JSON type, and a null matches no branch and stays null. Emptied lists
        // and objects aren't entered, since nothing is left in them.
        if (rule.kind == json::MemberRule::Kind::Empty)
        {
            if (member.is_string())
            {
                member = "";
            }
            else if (member.is_number())
            {
                // Floating point numbers land here too, and are then written as `0`, not `0.0`.
                member = 0u;
            }
            else if (member.is_boolean())
            {
                member = false;
            }
            else if (member.is_array())
            {
                member = json::Value::array();
            }
            else if (member.is_object())
            {
                member = json::Value::object();
            }
        }
        else if (rule.kind == json::MemberRule::Kind::Text && member.is_string())
        {
            member = TitleFilter::text(rule.text, member.get<std::string>());
        }
        else
        {
            // A Text rule on something other than a string also ends here, so an object under
            // `detail` is searched by its own keys.
            filter_tree(member);
        }
    }
}

TEST(SortedRecord, AppliesTheMemberFilterAsOnTheTree)
{
    test_support::FixedClock const clock;
    auto const s = test_support::rich_app_state(clock);
    auto tree = json::to_tree(s);
    filter_tree(tree);
    EXPECT_EQ(json::write(tree, json::Style::Pretty), json::to_sorted_text<TitleFilter>(s, json::Style::Pretty));
}

} // namespace
