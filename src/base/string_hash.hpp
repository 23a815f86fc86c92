#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

// Hash maps keyed by text that are asked with views as well as strings, without making a string for
// each question (the passes over a library ask for the same long paths many thousand times a save).
namespace string_hash
{

struct Hash
{
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(std::string_view text) const noexcept
    {
        return std::hash<std::string_view>{}(text);
    }
};

template <typename Value>
using Map = std::unordered_map<std::string, Value, Hash, std::equal_to<>>;

} // namespace string_hash
