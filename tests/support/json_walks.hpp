#pragma once

// The page searches as their rules are written, for comparing the resolvers' walks against them: an
// object search tries the priority members, then every member again, those included. That costs twice
// its child at every level, so these are only for small trees. Also small trees made at random, deep
// chains, and a count of a tree's values.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace test_support
{

inline json::Value const* json_member(json::Value const& object, std::string_view key)
{
    if (!object.is_object())
    {
        return nullptr;
    }
    auto const& members = object.get_ref<json::Object const&>();
    auto const found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

inline json::Value const* rules_find_first_object(json::Value const& value,
                                                  bool (*matches)(json::Value const&),
                                                  std::initializer_list<std::string_view> priority,
                                                  std::string_view list)
{
    if (value.is_object())
    {
        if (matches(value))
        {
            return &value;
        }
        for (auto key : priority)
        {
            if (auto const* child = json_member(value, key))
            {
                if (auto const* found = rules_find_first_object(*child, matches, priority, list))
                {
                    return found;
                }
            }
        }
        if (auto const* elements = list.empty() ? nullptr : json_member(value, list);
            elements != nullptr && elements->is_array())
        {
            for (auto const& element : *elements)
            {
                if (auto const* found = rules_find_first_object(element, matches, priority, list))
                {
                    return found;
                }
            }
        }
        for (auto const& [key, child] : value.get_ref<json::Object const&>())
        {
            if (auto const* found = rules_find_first_object(child, matches, priority, list))
            {
                return found;
            }
        }
        return nullptr;
    }
    if (value.is_array())
    {
        for (auto const& element : value)
        {
            if (auto const* found = rules_find_first_object(element, matches, priority, list))
            {
                return found;
            }
        }
    }
    return nullptr;
}

// The first string `accepts`, with the media search's priority members first, then every member.
template <typename Accepts>
json::Value const* rules_find_string(json::Value const& value, Accepts const& accepts)
{
    if (value.is_string())
    {
        return accepts(value.get_ref<std::string const&>()) ? &value : nullptr;
    }
    if (value.is_array())
    {
        for (auto const& element : value)
        {
            if (auto const* found = rules_find_string(element, accepts))
            {
                return found;
            }
        }
        return nullptr;
    }
    if (value.is_object())
    {
        for (std::string_view key : {"url_list", "play_addr", "download_addr", "bit_rate"})
        {
            if (auto const* child = json_member(value, key))
            {
                if (auto const* found = rules_find_string(*child, accepts))
                {
                    return found;
                }
            }
        }
        for (auto const& [key, child] : value.get_ref<json::Object const&>())
        {
            if (auto const* found = rules_find_string(child, accepts))
            {
                return found;
            }
        }
    }
    return nullptr;
}

// Every value of the tree, the root included.
inline std::size_t count_json_values(json::Value const& value)
{
    std::size_t count = 1;
    if (value.is_object())
    {
        for (auto const& [key, child] : value.get_ref<json::Object const&>())
        {
            count += count_json_values(child);
        }
    }
    else if (value.is_array())
    {
        for (auto const& element : value)
        {
            count += count_json_values(element);
        }
    }
    return count;
}

// `depth` objects, each holding the next under `key` (inside a one-element array when `in_array`) and a
// number under "zz", the innermost holding `bottom`.
inline json::Value json_chain(std::string const& key, bool in_array, std::size_t depth, json::Value bottom)
{
    json::Value value = std::move(bottom);
    for (std::size_t level = 0; level < depth; ++level)
    {
        json::Value outer = json::Value::object();
        if (in_array)
        {
            json::Value list = json::Value::array();
            list.push_back(std::move(value));
            outer[key] = std::move(list);
        }
        else
        {
            outer[key] = std::move(value);
        }
        outer["zz"] = level;
        value = std::move(outer);
    }
    return value;
}

// A small tree whose keys come from `keys`; strings are `string_of(n)` with n unique within the tree,
// so that a found string names its place.
template <typename StringOf>
json::Value random_json_tree(std::mt19937& random,
                             std::vector<std::string> const& keys,
                             StringOf const& string_of,
                             int depth,
                             int& counter)
{
    auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
    int const kind = depth <= 0 ? 3 + pick(2) : pick(5);
    if (kind <= 1)
    {
        json::Value object = json::Value::object();
        int const members = pick(4);
        for (int i = 0; i < members; ++i)
        {
            object[keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))]] =
                random_json_tree(random, keys, string_of, depth - 1, counter);
        }
        return object;
    }
    if (kind == 2)
    {
        json::Value array = json::Value::array();
        int const elements = pick(3);
        for (int i = 0; i < elements; ++i)
        {
            array.push_back(random_json_tree(random, keys, string_of, depth - 1, counter));
        }
        return array;
    }
    if (kind == 3)
    {
        return json::Value(string_of(counter++));
    }
    return json::Value(counter++);
}

} // namespace test_support
