#pragma once

// A static perfect-hash map over text keys, laid out at build time: a 64-bit seed, one displacement pair
// per bucket (about five keys a bucket) and the rows in the order the hash gives them. A lookup hashes
// the key once, picks exactly one row and compares that row's key byte for byte; there is no second
// probe. The asset embedding tool lays the map out with build_layout(); the program only looks up.
//
// Header-only on purpose: the build-time tool and the program must hash identically, and the tool is
// built before (and without) the program's library.
//
// Threading: pure functions over constant data; safe from any thread.
// Errors: build_layout() gives no layout for duplicate keys (no perfect hash exists for them).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace app_context::perfect_hash
{

struct Displacement
{
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

struct KeyHash
{
    std::uint32_t bucket = 0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
};

[[nodiscard]] constexpr std::uint64_t mix64(std::uint64_t z) noexcept
{
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

// FNV-1a over the key bytes, keyed by the seed and finished with two 64-bit mixes to give three
// independent 32-bit values.
[[nodiscard]] constexpr KeyHash hash_key(std::uint64_t seed, std::string_view key) noexcept
{
    std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(seed);
    for (char const c : key)
    {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    std::uint64_t const a = mix64(h);
    std::uint64_t const b = mix64(h ^ 0x9e3779b97f4a7c15ULL);
    return KeyHash{
        static_cast<std::uint32_t>(a >> 32U), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

// Unsigned arithmetic wraps identically in the tool and the program, so overflow is harmless here.
[[nodiscard]] constexpr std::size_t
displaced_slot(KeyHash const& h, Displacement d, std::size_t row_count) noexcept
{
    std::uint64_t const mixed = std::uint64_t{d.d2} + std::uint64_t{h.f1} * d.d1 + h.f2;
    return static_cast<std::size_t>(mixed % row_count);
}

[[nodiscard]] constexpr std::size_t
row_index(KeyHash const& h, std::span<Displacement const> displacements, std::size_t row_count) noexcept
{
    return displaced_slot(h, displacements[h.bucket % displacements.size()], row_count);
}

// Rows are any type with a `key` member convertible to std::string_view.
template <typename Row>
struct StaticMap
{
    std::uint64_t seed = 0;
    std::span<Displacement const> displacements;
    std::span<Row const> rows;

    [[nodiscard]] Row const* find(std::string_view key) const noexcept
    {
        if (rows.empty() || displacements.empty())
        {
            return nullptr;
        }
        Row const& row = rows[row_index(hash_key(seed, key), displacements, rows.size())];
        return std::string_view(row.key) == key ? &row : nullptr;
    }
};

struct Layout
{
    std::uint64_t seed = 0;
    std::vector<Displacement> displacements;
    // order[row] is the index, in the given key list, of the key stored in that row.
    std::vector<std::size_t> order;
};

inline constexpr std::size_t KeysPerBucket = 5;

[[nodiscard]] inline std::optional<Layout> build_layout(std::span<std::string_view const> keys)
{
    std::size_t const n = keys.size();
    if (n == 0)
    {
        return Layout{};
    }
    {
        std::vector<std::string_view> sorted(keys.begin(), keys.end());
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        {
            return std::nullopt;
        }
    }
    std::size_t const bucket_count = (n + KeysPerBucket - 1) / KeysPerBucket;

    // Distinct keys can still collide in all three hash values for one seed; another seed separates
    // them, so keep trying (in practice the first few seeds succeed).
    for (std::uint64_t seed = 0;; ++seed)
    {
        std::vector<KeyHash> hashes(n);
        std::vector<std::vector<std::size_t>> buckets(bucket_count);
        for (std::size_t i = 0; i < n; ++i)
        {
            hashes[i] = hash_key(seed, keys[i]);
            buckets[hashes[i].bucket % bucket_count].push_back(i);
        }
        std::vector<std::size_t> by_size(bucket_count);
        for (std::size_t b = 0; b < bucket_count; ++b)
        {
            by_size[b] = b;
        }
        std::stable_sort(by_size.begin(),
                         by_size.end(),
                         [&](std::size_t l, std::size_t r) { return buckets[l].size() > buckets[r].size(); });

        Layout layout;
        layout.seed = seed;
        layout.displacements.assign(bucket_count, Displacement{});
        std::vector<bool> taken(n, false);
        std::vector<std::size_t> order(n, n);
        bool placed_all = true;

        for (std::size_t const b : by_size)
        {
            std::vector<std::size_t> const& members = buckets[b];
            bool placed = false;
            for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1)
            {
                for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2)
                {
                    Displacement const trial{d1, d2};
                    std::vector<std::size_t> slots;
                    bool fits = true;
                    for (std::size_t const i : members)
                    {
                        std::size_t const slot = displaced_slot(hashes[i], trial, n);
                        if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end())
                        {
                            fits = false;
                            break;
                        }
                        slots.push_back(slot);
                    }
                    if (fits)
                    {
                        layout.displacements[b] = trial;
                        for (std::size_t k = 0; k < members.size(); ++k)
                        {
                            taken[slots[k]] = true;
                            order[slots[k]] = members[k];
                        }
                        placed = true;
                    }
                }
            }
            if (!placed)
            {
                placed_all = false;
                break;
            }
        }
        if (placed_all)
        {
            layout.order = std::move(order);
            return layout;
        }
    }
}

} // namespace app_context::perfect_hash
