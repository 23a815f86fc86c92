#pragma once

// The rules kept on the list of recently opened libraries (the state's list and the settings' copy):
// most recent first, at most 12 entries, the database file path as the key.
//
// - put_first: drops every entry whose databasePath equals the open library's exactly (byte for byte),
//   inserts a fresh entry (new random id, the library's three texts, openedAt now, no unknown keys) at
//   the front and keeps 12. An entry's id therefore changes each time its library is put first.
// - merge_recent_repositories: the first list minus the entries the second list replaces (matching
//   compare forms of databasePath; for an entry without a database path, an entry without one and with
//   the same root), followed by the second list's entries as they are; incoming entries with both paths
//   blank are dropped; cut to 12.
// - remove_recent_repository_entries: the entries whose databasePath equals the trimmed argument
//   exactly are removed; a blank argument is refused with "最近视频库路径不能为空".
//
// Threading: pure functions over values the caller owns (under the state lock). Errors: see above.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "state/active_library.hpp"
#include "state/recent_repository.hpp"
#include "state/time_text.hpp"

namespace state
{

inline constexpr std::size_t RecentRepositoryLimit = 12;
inline constexpr std::string_view RecentPathBlankText = "最近视频库路径不能为空";
inline constexpr std::string_view RecentRemovedStatusText = "已从最近视频库列表移除无效项目";

// Puts `active` first in `list`; does nothing without an open library.
void put_first(std::optional<ActiveLibrary> const& active,
               std::vector<RecentRepository>& list,
               Clock const& clock = system_clock());

[[nodiscard]] std::vector<RecentRepository> merge_recent_repositories(std::vector<RecentRepository> first,
                                                                      std::vector<RecentRepository> second);

[[nodiscard]] Result<void> remove_recent_repository_entries(std::vector<RecentRepository>& list,
                                                            std::string_view database_path);

} // namespace state
