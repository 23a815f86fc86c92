/*
 * Brings stored paths into a comparable form and rewrites a path from one root to another, working
 * on text alone. Remapping first tests on the compare forms whether the value lies under the old
 * root, then walks both paths component by component to find the rest and appends that to the new
 * root. A value that is not to be moved leaves early.
 */
#include "state/path_mapper.hpp"

#include <vector>

#include "base/url.hpp"
#include "repository/relink.hpp"
#include "state/text.hpp"

namespace path_mapper
{
namespace
{

std::string strip_trailing_slashes(std::string text)
{
    // Without this exception the loop would reduce the root folder "/" to an empty text.
    if (text == "/")
    {
        return text;
    }
    while (!text.empty() && text.back() == '/')
    {
        text.pop_back();
    }
    return text;
}

std::vector<std::string> components(std::string_view text)
{
    // Component-wise: repeated and trailing separators do not count; a leading "/" is its own component.
    std::vector<std::string> out;
    if (text.starts_with('/'))
    {
        out.emplace_back("/");
    }
    std::size_t i = 0;
    while (i < text.size())
    {
        auto const next = text.find('/', i);
        auto const end = next == std::string_view::npos ? text.size() : next;
        // Two separators in a row give an empty piece, which is skipped, so "/a//b/" yields "/",
        // "a" and "b".
        if (end > i)
        {
            out.emplace_back(text.substr(i, end - i));
        }
        i = end + 1;
    }
    return out;
}

} // namespace

std::string normalize_windows_path_for_compare(std::filesystem::path const& path)
{
    return strip_trailing_slashes(url::utf8_lossy(path.native()));
}

std::string normalize_compare_text(std::string_view text)
{
    return strip_trailing_slashes(std::string(state::trim(text)));
}

std::string remap_path_between_roots(std::string_view value,
                                     std::filesystem::path const& old_root,
                                     std::filesystem::path const& new_root)
{
    auto const trimmed = state::trim(value);
    if (trimmed.empty())
    {
        return {};
    }
    // Addresses leave before the path handling below, which would treat them as local paths. The
    // scheme test is case-sensitive.
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://") || trimmed.starts_with("asset://"))
    {
        return std::string(trimmed);
    }
    auto const local = repository::relink::normalize_local_path_input(trimmed);
    auto const candidate = normalize_windows_path_for_compare(local);
    auto const root = normalize_windows_path_for_compare(old_root);
    // The "/" added to the root makes the match end at a folder boundary: "/data/lib2" is not
    // under "/data/lib". The root "/" is tested apart, because adding a slash would ask for "//".
    bool const under = candidate == root ||
                       (root == "/" ? candidate.starts_with('/') : candidate.starts_with(root + "/"));
    if (!under)
    {
        return std::string(trimmed);
    }

    auto const path_parts = components(url::utf8_lossy(local.native()));
    auto const root_parts = components(url::utf8_lossy(old_root.native()));
    std::string remainder;
    // The length test keeps the index loop inside `path_parts`.
    bool prefix = path_parts.size() >= root_parts.size();
    for (std::size_t i = 0; prefix && i < root_parts.size(); ++i)
    {
        prefix = path_parts[i] == root_parts[i];
    }
    if (prefix)
    {
        // "R/../x" starts with the old root's text but names a place beside it, which did not move
        // with the root; carrying it over would point it outside the new root instead.
        std::size_t depth = 0;
        for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i)
        {
            // `depth` counts the named folders below the root. "R/a/../b" goes 1, 0, 1 and is
            // carried over; "R/a/../../b" steps up at 0 and is returned unmoved.
            if (path_parts[i] == "..")
            {
                if (depth == 0)
                {
                    return std::string(trimmed);
                }
                --depth;
            }
            else if (path_parts[i] != ".")
            {
                ++depth;
            }
        }
        for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i)
        {
            if (!remainder.empty())
            {
                remainder.push_back('/');
            }
            remainder += path_parts[i];
        }
    }
    std::string out = url::utf8_lossy(new_root.native());
    // A new root that already ends in "/" gets no second one. For a value equal to the old root
    // the remainder is empty, so "/old" moved to "/new" gives "/new/".
    if (!out.ends_with('/'))
    {
        out.push_back('/');
    }
    out += remainder;
    return out;
}

} // namespace path_mapper
