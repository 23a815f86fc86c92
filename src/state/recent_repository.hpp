#pragma once

// RecentRepository: one entry of the list of recently opened libraries, as the settings, the state and
// library files store it. Only the record and its JSON forms live here; the rules kept on the list
// (most recent first, at most 12, merging) belong to the state store and the library commands.
//
// JSON: keys in writing order "id", "displayName", "rootPath", "databasePath", "openedAt", then the
// keys the record does not know (kept in `extra_fields`) in ascending byte order. Both readers take only
// an object; a missing key takes the value of one default record (a new random id, the current time).
// `id` accepts every UUID form uuid::parse accepts and is written lower-case and hyphenated.
//
// Threading: plain value type. Errors: the readers' texts of json/record.hpp ("invalid type: …,
// expected struct RecentRepository", "UUID parsing failed: …", "duplicate field `id`" on the text route).

#include <string>

#include "base/uuid.hpp"
#include "json/record.hpp"
#include "state/time_text.hpp"

namespace state
{

struct RecentRepository
{
    uuid::Uuid id;
    std::string display_name;
    std::string root_path;
    std::string database_path;
    std::string opened_at;
    json::Object extra_fields; // keys this record does not know, with their values as read

    // The default entry: a new random id, empty texts, the current time, no unknown keys.
    [[nodiscard]] static RecentRepository defaults(Clock const& clock = system_clock())
    {
        RecentRepository out;
        out.id = uuid::new_v4();
        out.opened_at = now_text(clock);
        return out;
    }

    friend bool operator==(RecentRepository const&, RecentRepository const&) = default;
};

} // namespace state

template <>
struct json::RecordTraits<state::RecentRepository>
{
    using R = state::RecentRepository;
    static constexpr std::string_view name = "RecentRepository";
    static constexpr auto fields = std::make_tuple(json::field("id", &R::id),
                                                   json::field("displayName", &R::display_name),
                                                   json::field("rootPath", &R::root_path),
                                                   json::field("databasePath", &R::database_path),
                                                   json::field("openedAt", &R::opened_at));
    static constexpr auto unknown = &R::extra_fields;
    static R make_default() { return R::defaults(); }
};
