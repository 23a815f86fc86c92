/*
 * Maps stored column names to the current keys and rebuilds the five field presets of the
 * completed list from whatever JSON was stored. Column lists pass through one lookup,
 * canonical_completed_column_key(), so aliases, unknown names and repeats are settled before a
 * preset is assembled. The repair pairs each fixed id with its built-in preset and, when there is
 * one, a stored preset, then takes the usable stored values and fills the gaps from the built-in.
 * The caller's list is replaced only after all five are built.
 */
#include "state/field_presets.hpp"

#include <algorithm>

#include "state/text.hpp"

namespace state
{

namespace
{

json::Value string_array(std::vector<std::string> const& items)
{
    json::Value out = json::Value::array();
    for (auto const& item : items)
    {
        out.push_back(item);
    }
    return out;
}

bool contains(std::vector<std::string> const& items, std::string_view key)
{
    return std::find(items.begin(), items.end(), key) != items.end();
}

// Defaults and repair both build their presets here, which keeps the key set identical; extra keys
// of a stored preset are lost because the object starts empty.
json::Value make_preset(std::string_view id,
                        std::string_view name,
                        std::string_view note,
                        std::vector<std::string> const& order,
                        std::vector<std::string> const& hidden)
{
    json::Value preset = json::Value::object();
    preset["id"] = std::string(id);
    preset["name"] = std::string(name);
    preset["note"] = std::string(note);
    preset["columnOrder"] = string_array(order);
    preset["hiddenColumns"] = string_array(hidden);
    return preset;
}

// Gives nullptr both for a non-object and for an absent key, so callers need one test. The pointer
// refers into `object` and lasts only while that value stays unchanged. A JSON null under the key
// comes back as a non-null pointer and fails the caller's kind test instead.
json::Value const* member(json::Value const& object, std::string_view key)
{
    if (!object.is_object())
    {
        return nullptr;
    }
    auto const& map = object.get_ref<json::Object const&>();
    auto const it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

} // namespace

std::optional<std::string_view> canonical_completed_column_key(std::string_view text)
{
    std::string_view const key = trim(text);
    if (key == "duration")
    {
        return "videoDuration";
    }
    if (key == "coverPath")
    {
        return "postCover";
    }
    if (key == "firstFramePath")
    {
        return "cover";
    }
    for (std::string_view const column : CompletedColumnKeys)
    {
        if (column == key)
        {
            // Returns the array's own view rather than `key`, so the result stays valid after the
            // caller's text is gone.
            return column;
        }
    }
    return std::nullopt;
}

std::vector<std::string> normalized_completed_column_list(json::Value const* value)
{
    std::vector<std::string> out;
    if (value == nullptr || !value->is_array())
    {
        return out;
    }
    for (auto const& item : value->get_ref<json::Array const&>())
    {
        if (!item.is_string())
        {
            continue;
        }
        auto const key = canonical_completed_column_key(item.get_ref<std::string const&>());
        // The repeat test runs on the canonical key, so an alias and its modern name count as one:
        // ["duration", "videoDuration", 5, "x"] gives ["videoDuration"].
        if (key && !contains(out, *key))
        {
            out.emplace_back(*key);
        }
    }
    return out;
}

std::vector<json::Value> default_completed_list_field_presets()
{
    std::vector<std::string> const all(CompletedColumnKeys.begin(), CompletedColumnKeys.end());
    std::vector<std::string> const custom = {
        "custom1", "custom2", "custom3", "custom4", "custom5", "custom6", "custom7", "custom8"};
    std::vector<std::string> const analysis = {"downloadTime",
                                               "videoDuration",
                                               "cover",
                                               "postCover",
                                               "platform",
                                               "author",
                                               "likeCount",
                                               "commentCount",
                                               "shareCount",
                                               "favoriteCount",
                                               "playCount",
                                               "publishTime",
                                               "publishText"};
    // Hides each column that `analysis` leaves out: 29 - 13 = 16 keys, in canonical order.
    std::vector<std::string> analysis_hidden;
    for (auto const& key : all)
    {
        if (!contains(analysis, key))
        {
            analysis_hidden.push_back(key);
        }
    }
    // The sequence must follow FieldPresetIds, since the repair pairs defaults[i] with
    // FieldPresetIds[i]. The presets built from `custom` still list the eight custom columns in
    // their order and merely hide them.
    std::vector<json::Value> presets;
    presets.reserve(5);
    presets.push_back(make_preset("preset1", "字段组合1", "全部内置字段", all, custom));
    presets.push_back(make_preset("preset2", "字段组合2", "分析播放数据", analysis, analysis_hidden));
    presets.push_back(make_preset("preset3", "字段组合3", "用户自定义", all, custom));
    presets.push_back(make_preset("preset4", "字段组合4", "用户自定义", all, custom));
    presets.push_back(make_preset("preset5", "字段组合5", "用户自定义", all, custom));
    return presets;
}

void normalize_completed_list_field_presets(std::vector<json::Value>& presets, std::string& active_id)
{
    std::vector<json::Value> const defaults = default_completed_list_field_presets();
    // Built apart from `presets` because `source` may point at an element of it; changing that
    // list inside the loop could leave the pointer dangling.
    std::vector<json::Value> repaired;
    repaired.reserve(FieldPresetIds.size());
    for (std::size_t i = 0; i < FieldPresetIds.size(); ++i)
    {
        std::string_view const id = FieldPresetIds[i];
        json::Value const& fallback = defaults[i];
        // Starting from the built-in preset means an id with no stored match goes through the same
        // steps below and comes out with default values.
        json::Value const* source = &fallback;
        for (auto const& stored : presets)
        {
            json::Value const* stored_id = member(stored, "id");
            if (stored_id != nullptr && stored_id->is_string() &&
                stored_id->get_ref<std::string const&>() == id)
            {
                source = &stored;
                break;
            }
        }

        std::vector<std::string> order = normalized_completed_column_list(member(*source, "columnOrder"));
        // Stored columns keep their positions and missing ones go to the end. For preset2, a
        // stored order of ["author", "cover"] continues with downloadTime, videoDuration,
        // postCover and so on.
        for (auto const& key : normalized_completed_column_list(member(fallback, "columnOrder")))
        {
            if (!contains(order, key))
            {
                order.push_back(key);
            }
        }
        // Needed for preset2, whose built-in order names only 13 columns; this adds the remaining
        // 16. The other built-in orders already hold all 29, so nothing is left to add for them.
        for (std::string_view const key : CompletedColumnKeys)
        {
            if (!contains(order, key))
            {
                order.emplace_back(key);
            }
        }
        // Not topped up from the built-in preset: a missing or empty stored list means no column
        // is hidden, and a column appended to the order above shows unless it is named here.
        std::vector<std::string> const hidden =
            normalized_completed_column_list(member(*source, "hiddenColumns"));

        auto const text_of = [](json::Value const* value) -> std::optional<std::string_view>
        {
            if (value == nullptr || !value->is_string())
            {
                return std::nullopt;
            }
            return std::string_view(value->get_ref<std::string const&>());
        };
        std::string name;
        // A name of blanks alone is treated like a missing one and takes the built-in name.
        if (auto const stored_name = text_of(member(*source, "name")); stored_name && !is_blank(*stored_name))
        {
            name = trim(*stored_name);
        }
        else
        {
            auto const default_name = text_of(member(fallback, "name"));
            name = default_name ? std::string(*default_name) : std::string(id);
        }
        std::string note;
        // Unlike the name, a blank stored note is accepted, so a note the user cleared stays
        // empty; only a missing or non-string note takes the built-in text.
        if (auto const stored_note = text_of(member(*source, "note")))
        {
            note = trim(*stored_note);
        }
        else if (auto const default_note = text_of(member(fallback, "note")))
        {
            note = *default_note;
        }
        repaired.push_back(make_preset(id, name, note, order, hidden));
    }
    presets = std::move(repaired);

    std::string_view const trimmed = trim(active_id);
    if (std::find(FieldPresetIds.begin(), FieldPresetIds.end(), trimmed) == FieldPresetIds.end())
    {
        active_id = "preset1";
    }
}

} // namespace state
