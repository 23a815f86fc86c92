#pragma once

// The TypeScript form of records, taken from their field tables, so that the UI's generated types
// follow every renamed, added or retyped field of the back end (tools/gen_bridge writes them).
//
// A record's interface lists its named keys in writing order with the TypeScript type of each member.
// A member written by a custom codec (json::field_with) is described by its member type: the custom
// codecs write values of that kind. A member type this header does not know fails the build here, so
// a new kind of field cannot slip through as `unknown`.
//
// Threading: plain values and stateless templates; re-entrant.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/uuid.hpp"
#include "json/record.hpp"
#include "json/type_traits.hpp"
#include "json/value.hpp"

namespace json::type_script
{

struct FieldShape
{
    std::string key;
    std::string type;
};

struct RecordShape
{
    std::string name;
    std::vector<FieldShape> fields; // writing order
};

// A record whose field table lives in one .cpp (the settings) names itself and describes its fields
// through a function defined beside that table.
template <typename T>
struct External
{
};

template <typename T>
inline constexpr bool IsExternal = requires { External<T>::name; };

using traits::IsOptional;
using traits::IsTextMap;
using traits::IsVector;

template <typename T>
inline constexpr bool Unsupported = false;

// The records reached from the roots a generator asks for, by name.
class Shapes
{
  public:
    // The TypeScript type of a member of type T; records it reaches are added to this set.
    template <typename T>
    std::string type_of()
    {
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, uuid::Uuid>)
        {
            return "string";
        }
        else if constexpr (std::is_same_v<T, bool>)
        {
            return "boolean";
        }
        else if constexpr (std::is_arithmetic_v<T>)
        {
            return "number";
        }
        else if constexpr (std::is_same_v<T, Value>)
        {
            return "unknown";
        }
        else if constexpr (std::is_same_v<T, Object>)
        {
            return "Record<string, unknown>";
        }
        else if constexpr (IsOptional<T>::value)
        {
            return type_of<typename T::value_type>() + " | null";
        }
        else if constexpr (IsVector<T>::value)
        {
            std::string const item = type_of<typename T::value_type>();
            return item.find(' ') == std::string::npos ? item + "[]" : "(" + item + ")[]";
        }
        else if constexpr (IsTextMap<T>::value)
        {
            return "Record<string, " + type_of<typename T::mapped_type>() + ">";
        }
        else if constexpr (requires { Codec<T>::type_script(); })
        {
            // A scalar whose codec names its own TypeScript form (a closed set of strings).
            return std::string(Codec<T>::type_script());
        }
        else if constexpr (IsExternal<T>)
        {
            std::string const name(External<T>::name);
            if (!records.contains(name))
            {
                records[name].name = name; // placed before describing, so a cycle ends here
                External<T>::describe(*this);
            }
            return name;
        }
        else if constexpr (json::Record<T>)
        {
            std::string const name(RecordTraits<T>::name);
            if (!records.contains(name))
            {
                records[name].name = name;
                add_fields<T>();
            }
            return name;
        }
        else
        {
            static_assert(Unsupported<T>, "no TypeScript form for this member type");
            return {};
        }
    }

    // Describes a record's fields from its field table (visible where this is instantiated).
    template <typename T>
    void add_fields()
    {
        std::string const name(RecordTraits<T>::name);
        std::vector<FieldShape> fields;
        std::apply(
            [&](auto const&... field) {
                (fields.push_back(FieldShape{
                     std::string(field.key),
                     type_of<typename std::remove_cvref_t<decltype(field)>::value_type>()}),
                 ...);
            },
            RecordTraits<T>::fields);
        records[name] = RecordShape{name, std::move(fields)};
    }

    std::map<std::string, RecordShape> records;
};

} // namespace json::type_script
