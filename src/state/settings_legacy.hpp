#pragma once

// Older spellings of settings keys, moved to their current keys on a parsed JSON document before the
// settings are read from the tree, so that the reader and normalisation see current keys only.
//
// A legacy key is copied to its current key only when the current key is absent; once the current key
// exists the legacy key is removed, whatever it held. Keys compare exactly (case-sensitive).
//
// Threading: works on a document no other thread sees; no locks. Errors: none.

#include <array>
#include <string_view>
#include <utility>

#include "json/value.hpp"

namespace state
{

struct LegacySettingKey
{
    std::string_view legacy;
    std::string_view current;
};

// The pairs, in the order they are applied.
inline constexpr std::array<LegacySettingKey, 7> LegacySettingKeys = {{
    {"enableOcr", "enableOCR"},
    {"exportPerDownloadVideoTxt", "exportPerDownloadVideoTXT"},
    {"completedListActiveFieldPresetId", "completedListActiveFieldPresetID"},
    {"controlServerUrl", "controlServerURL"},
    {"managedVolcResourceId", "managedVolcResourceID"},
    {"managedVolcResourceIdCandidates", "managedVolcResourceIDCandidates"},
    {"managedVolcCompatCachedResourceId", "managedVolcCompatCachedResourceID"},
}};

// Copies `legacy` to `current` when only `legacy` is present (null included), then removes `legacy`
// whenever `current` is present.
void promote_legacy_setting_key(json::Object& object, std::string_view current, std::string_view legacy);

// Applies every pair of LegacySettingKeys to one settings object.
void normalize_settings_aliases_map(json::Object& settings);

// Migrates the settings objects of a whole document: its "settings" object and the "settings" object of
// its "state" object (the package shape of a library file). Nothing deeper is searched; a document that
// is not an object is left alone.
void normalize_settings_aliases_in_json_value(json::Value& document);

} // namespace state
