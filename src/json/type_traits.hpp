#pragma once

// What kind of container a record field is, for the code that walks a record's fields by type (the
// fingerprint, the TypeScript shapes).

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/shared_list.hpp"

namespace json::traits
{

template <typename T>
struct IsOptional : std::false_type
{
};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type
{
};

template <typename T>
struct IsVector : std::false_type
{
};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type
{
};
template <typename T>
struct IsVector<SharedList<T>> : std::true_type
{
};

// A map keyed by text, whatever its order and allocator.
template <typename T>
struct IsTextMap : std::false_type
{
};
template <typename V, typename C, typename A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type
{
};

} // namespace json::traits
