#pragma once

// UUIDs: random version-4 ids for tasks, records, log entries and recent-library entries; name-based
// version-5 ids in the URL namespace for derived keys; and the lenient parser that every reader of an id
// uses.
//
// Written form: 36 characters, lower case, hyphenated 8-4-4-4-12. Accepted forms: 32 hexadecimal
// digits, the hyphenated form, the hyphenated form in braces, or after the prefix "urn:uuid:"; digits
// in either case; the nil UUID included.
//
// Threading: all functions are re-entrant (OpenSSL's generator is thread-safe).
// Errors: parse() fails with "UUID parsing failed: " followed by the reason (invalid character, invalid
// length, invalid group count or invalid group length, chosen in that order).

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace uuid
{

struct Uuid
{
    std::array<std::uint8_t, 16> bytes{};

    [[nodiscard]] bool is_nil() const noexcept;

    // Ordered byte by byte from the first, as the bytes compare, but as two words: the sets and sorts of
    // a large library's ids compare them millions of times a save, and a byte-wise comparison of the
    // array is a library call each time.
    friend std::strong_ordering operator<=>(Uuid const& a, Uuid const& b) noexcept
    {
        if (auto const high = a.word(0) <=> b.word(0); high != 0)
        {
            return high;
        }
        return a.word(8) <=> b.word(8);
    }
    friend bool operator==(Uuid const& a, Uuid const& b) noexcept
    {
        return a.word(0) == b.word(0) && a.word(8) == b.word(8);
    }

  private:
    // The eight bytes from `at` as a number whose order is theirs (the first byte the highest).
    [[nodiscard]] std::uint64_t word(std::size_t at) const noexcept
    {
        std::uint64_t value = 0;
        std::memcpy(&value, bytes.data() + at, 8);
        if constexpr (std::endian::native == std::endian::little)
        {
            value = __builtin_bswap64(value);
        }
        return value;
    }
};

// For hash tables keyed by id. Both halves count: ids read from files need not be random.
struct Hash
{
    [[nodiscard]] std::size_t operator()(Uuid const& id) const noexcept
    {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        std::memcpy(&high, id.bytes.data(), 8);
        std::memcpy(&low, id.bytes.data() + 8, 8);
        return static_cast<std::size_t>(high ^ (low * 0x9e3779b97f4a7c15ULL));
    }
};

// The URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
[[nodiscard]] Uuid url_namespace() noexcept;

// A random (version 4) UUID from the system's cryptographic generator.
[[nodiscard]] Uuid new_v4();

// The name-based (version 5, SHA-1) UUID of `name` in `name_space`.
[[nodiscard]] Uuid v5(Uuid const& name_space, std::string_view name);

// v5(url_namespace(), name).
[[nodiscard]] Uuid v5_url(std::string_view name);

// The 36-character lower-case hyphenated form.
[[nodiscard]] std::string to_string(Uuid const& id);

// The reason alone ("invalid group count: expected 5, found 4"), for callers that word their own prefix.
[[nodiscard]] Result<Uuid> parse_reason(std::string_view text);

// As parse_reason, with the message "UUID parsing failed: {reason}".
[[nodiscard]] Result<Uuid> parse(std::string_view text);

} // namespace uuid
