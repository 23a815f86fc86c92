/*
 * Keeps a list of recent libraries free of duplicates and within its limit by erasing the matching
 * entries before adding the new one. Putting first and removing compare database paths exactly,
 * while merging goes through the compare forms of path_mapper.
 */
#include "state/recent_libraries.hpp"

#include <algorithm>
#include <string>

#include "state/path_mapper.hpp"
#include "state/text.hpp"

namespace state
{

void put_first(std::optional<ActiveLibrary> const& active, std::vector<RecentRepository>& list, Clock const& clock)
{
    if (!active)
    {
        return;
    }
    // This must run before the insertion, since the new entry carries the same path and would be
    // erased with the old ones.
    std::erase_if(list, [&](RecentRepository const& entry) { return entry.database_path == active->database_path; });
    auto entry = RecentRepository::defaults(clock);
    entry.display_name = active->display_name;
    entry.root_path = active->root_path;
    entry.database_path = active->database_path;
    list.insert(list.begin(), std::move(entry));
    if (list.size() > RecentRepositoryLimit)
    {
        list.resize(RecentRepositoryLimit);
    }
}

std::vector<RecentRepository> merge_recent_repositories(std::vector<RecentRepository> first,
                                                        std::vector<RecentRepository> second)
{
    auto result = std::move(first);
    for (auto& incoming : second)
    {
        if (is_blank(incoming.root_path) && is_blank(incoming.database_path))
        {
            continue;
        }
        // Both keys are taken before `incoming` is moved from at the end of the loop.
        auto const database_key = path_mapper::normalize_compare_text(incoming.database_path);
        auto const root_key = path_mapper::normalize_compare_text(incoming.root_path);
        // `result` also holds entries already added from `second`, so of two equal ones in that
        // list the later wins. Merging [A, B] with a newer A gives [B, A].
        std::erase_if(result,
                      [&](RecentRepository const& entry)
                      {
                          auto const entry_database = path_mapper::normalize_compare_text(entry.database_path);
                          if (!database_key.empty())
                          {
                              return entry_database == database_key;
                          }
                          // An entry without a database path never displaces one that has a path,
                          // even under the same root.
                          return entry_database.empty() &&
                                 path_mapper::normalize_compare_text(entry.root_path) == root_key;
                      });
        result.push_back(std::move(incoming));
    }
    // The cut takes the tail: with 10 entries left from `first` and 5 from `second`, the last 3 of
    // `second` are lost.
    if (result.size() > RecentRepositoryLimit)
    {
        result.resize(RecentRepositoryLimit);
    }
    return result;
}

Result<void> remove_recent_repository_entries(std::vector<RecentRepository>& list, std::string_view database_path)
{
    auto const wanted = trim(database_path);
    if (wanted.empty())
    {
        return make_error(ErrorKind::Invalid, std::string(RecentPathBlankText));
    }
    // Finding no match still counts as success.
    std::erase_if(list, [&](RecentRepository const& entry) { return entry.database_path == wanted; });
    return {};
}

} // namespace state
