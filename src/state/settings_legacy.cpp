#include "state/settings_legacy.hpp"

#include <string>

namespace state
{

namespace
{

json::Object* object_member(json::Object& object, std::string_view key)
{
    auto const it = object.find(key);
    if (it == object.end() || !it->second.is_object())
    {
        return nullptr;
    }
    return &it->second.get_ref<json::Object&>();
}

} // namespace

void promote_legacy_setting_key(json::Object& object, std::string_view current, std::string_view legacy)
{
    if (object.find(current) == object.end())
    {
        auto const old = object.find(legacy);
        if (old == object.end())
        {
            return;
        }
        json::Value value = old->second;
        object.emplace(std::string(current), std::move(value));
    }
    if (auto const old = object.find(legacy); old != object.end())
    {
        object.erase(old);
    }
}

void normalize_settings_aliases_map(json::Object& settings)
{
    for (auto const& pair : LegacySettingKeys)
    {
        promote_legacy_setting_key(settings, pair.current, pair.legacy);
    }
}

void normalize_settings_aliases_in_json_value(json::Value& document)
{
    if (!document.is_object())
    {
        return;
    }
    auto& root = document.get_ref<json::Object&>();
    if (json::Object* settings = object_member(root, "settings"))
    {
        normalize_settings_aliases_map(*settings);
    }
    if (json::Object* state = object_member(root, "state"))
    {
        if (json::Object* settings = object_member(*state, "settings"))
        {
            normalize_settings_aliases_map(*settings);
        }
    }
}

} // namespace state
