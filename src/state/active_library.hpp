#pragma once

// ActiveLibrary: the library that is open now (name, root folder, database file in use, how it came to
// be open, read-only flag). `AppState::active_library` holds one, or nothing while no library is open.
//
// JSON: the five keys "displayName", "rootPath", "databasePath", "statusText", "readOnly", always all
// written. Both readers accept an object or an array of the values in that order (a sixth element
// fails); a missing key reads as empty text or false; a key the record does not know is skipped and
// dropped. Texts: json/record.hpp's ("invalid type: …, expected struct ActiveLibrary", …).
//
// Threading: plain value type. Errors: see above; readers leave nothing half-read to the caller.

#include <string>
#include <string_view>

#include "json/record.hpp"

namespace state
{

// The `statusText` values the library commands give a new ActiveLibrary.
inline constexpr std::string_view ActiveLibraryBlankText = "空白视频库";
inline constexpr std::string_view ActiveLibraryOpenedText = "已打开";
inline constexpr std::string_view ActiveLibraryLastGoodText = "last-good 只读恢复";
inline constexpr std::string_view ActiveLibraryReadOnlyViewText = "只读查看";

struct ActiveLibrary
{
    std::string display_name;
    std::string root_path;
    std::string database_path;
    std::string status_text;
    bool read_only = false;

    friend bool operator==(ActiveLibrary const&, ActiveLibrary const&) = default;
};

} // namespace state

template <>
struct json::RecordTraits<state::ActiveLibrary>
{
    using R = state::ActiveLibrary;
    static constexpr std::string_view name = "ActiveLibrary";
    static constexpr bool sequence_form = true;
    static constexpr auto fields = std::make_tuple(json::field("displayName", &R::display_name),
                                                   json::field("rootPath", &R::root_path),
                                                   json::field("databasePath", &R::database_path),
                                                   json::field("statusText", &R::status_text),
                                                   json::field("readOnly", &R::read_only));
};
