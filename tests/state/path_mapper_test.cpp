/*
 * Checks how stored paths are rewritten when a library root moves, and how paths are normalised
 * for comparison. Tables and single calls compare the resulting text exactly.
 */
#include "state/path_mapper.hpp"

#include <gtest/gtest.h>

namespace
{

TEST(PathMapperTest, RemapsOnlyPathsUnderTheOldRoot)
{
    std::filesystem::path const old_root = "/Users/a/OldRoot";
    std::filesystem::path const new_root = "/Volumes/B/NewRoot";
    struct Row
    {
        std::string value;
        std::string expected;
    };
    // Input is trimmed first, and a path outside the old root comes back trimmed but otherwise
    // unchanged. Matching respects case and whole components, so OldRootX is not under OldRoot.
    // Below the root, repeated slashes collapse and file URLs are percent-decoded. For "..", depth
    // matters: x/../y stays inside, x/../../y does not.
    std::vector<Row> const rows = {
        {"  /Users/a/OldRoot/tools  ", "/Volumes/B/NewRoot/tools"},
        {"/Users/a/OldRoot/", "/Volumes/B/NewRoot/"},
        {"/Users/a/OldRoot", "/Volumes/B/NewRoot/"},
        {"/Users/a/OldRoot//x//y/", "/Volumes/B/NewRoot/x/y"},
        {"/Users/a/OldRootX/file", "/Users/a/OldRootX/file"},
        {"/users/a/oldroot/x", "/users/a/oldroot/x"},
        {"file:///Users/a/OldRoot/a%20b.txt", "/Volumes/B/NewRoot/a b.txt"},
        {"https://example.com/Users/a/OldRoot", "https://example.com/Users/a/OldRoot"},
        {"asset://x", "asset://x"},
        {" \t ", ""},
        {" elsewhere/relative ", "elsewhere/relative"},
        // ".." that climbs out of the old root names a place that did not move with it.
        {"/Users/a/OldRoot/../secrets", "/Users/a/OldRoot/../secrets"},
        {"/Users/a/OldRoot/x/../../y", "/Users/a/OldRoot/x/../../y"},
        {"file:///Users/a/OldRoot/..%2Fz", "file:///Users/a/OldRoot/..%2Fz"},
        {"/Users/a/OldRoot/x/../y", "/Volumes/B/NewRoot/x/../y"},
        {"/Users/a/OldRoot/./y", "/Volumes/B/NewRoot/./y"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(row.expected, path_mapper::remap_path_between_roots(row.value, old_root, new_root));
    }
    // A root of "/" and a new root ending in a slash must not produce doubled separators.
    EXPECT_EQ("/N/etc/hosts", path_mapper::remap_path_between_roots("/etc/hosts", "/", "/N"));
    EXPECT_EQ("/N/x", path_mapper::remap_path_between_roots("/R/x", "/R", "/N/"));
}

TEST(PathMapperTest, CompareForms)
{
    // A lone "/" survives, while "///" loses its slashes entirely. Backslashes, "." components and
    // case stay as they are.
    EXPECT_EQ("/", path_mapper::normalize_windows_path_for_compare("/"));
    EXPECT_EQ("", path_mapper::normalize_windows_path_for_compare("///"));
    EXPECT_EQ("/a/./B\\", path_mapper::normalize_windows_path_for_compare("/a/./B\\//"));
    EXPECT_EQ("/lib", path_mapper::normalize_compare_text("  /lib/ "));
    EXPECT_EQ("/", path_mapper::normalize_compare_text(" / "));
}

} // namespace
