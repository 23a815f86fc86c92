#pragma once

// A 64-bit fingerprint of a record's value, for caches that keep work done on a record until it
// changes: every named field and every unknown member goes in, each with its kind and length, so that
// equal values always give equal fingerprints and two different values give the same one with a
// chance of about one in 2^64. The seed is the cache's own (random per cache), so that no text can be
// made up in advance to collide with another.
//
// Far cheaper than writing the record's text: no escaping, no key order, no allocation; the bytes of
// each string are mixed eight at a time.
//
// Threading: a Fingerprint belongs to one thread; feed() is re-entrant.
// Errors: none.

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/record.hpp"
#include "json/type_traits.hpp"

namespace json
{

class Fingerprint
{
  public:
    explicit Fingerprint(std::uint64_t seed) noexcept : state_(seed ^ 0x9e3779b97f4a7c15ULL), seed_(seed) {}

    void word(std::uint64_t value) noexcept
    {
        state_ = mix(state_ ^ value ^ seed_, 0xe7037ed1a0b428dbULL);
        ++words_;
    }

    // The length first, then the bytes: "ab"+"c" and "a"+"bc" differ. Long texts (transcripts) go
    // through four independent lanes, 32 bytes a step, so that the multiplications overlap instead of
    // waiting on each other; the lanes then fold into the state.
    void bytes(std::string_view text) noexcept
    {
        word(text.size());
        char const* at = text.data();
        std::size_t left = text.size();
        if (left >= 64)
        {
            std::uint64_t lanes[4] = {state_ ^ 0x243f6a8885a308d3ULL,
                                      state_ ^ 0x13198a2e03707344ULL,
                                      state_ ^ 0xa4093822299f31d0ULL,
                                      state_ ^ 0x082efa98ec4e6c89ULL};
            for (; left >= 32; left -= 32, at += 32)
            {
                for (std::size_t lane = 0; lane < 4; ++lane)
                {
                    std::uint64_t chunk = 0;
                    std::memcpy(&chunk, at + 8 * lane, 8);
                    lanes[lane] = mix(lanes[lane] ^ chunk ^ seed_, 0xe7037ed1a0b428dbULL);
                }
            }
            for (auto const lane : lanes)
            {
                word(lane);
            }
        }
        for (; left >= 8; left -= 8, at += 8)
        {
            std::uint64_t chunk = 0;
            std::memcpy(&chunk, at, 8);
            word(chunk);
        }
        if (left > 0)
        {
            std::uint64_t chunk = 0;
            std::memcpy(&chunk, at, left);
            word(chunk);
        }
    }

    [[nodiscard]] std::uint64_t value() const noexcept { return mix(state_ ^ words_, 0x8ebc6af09c88c6e3ULL); }

  private:
    // The high and low halves of the full product folded together: every input bit reaches every
    // output bit.
    [[nodiscard]] static std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept
    {
        __extension__ using Wide = unsigned __int128; // GCC and Clang on 64-bit targets
        Wide const product = static_cast<Wide>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    }

    std::uint64_t state_;
    std::uint64_t seed_;
    std::uint64_t words_ = 0;
};

namespace fingerprint_detail
{

// Kinds, so that values of different types never feed the same words.
enum Kind : std::uint64_t
{
    Absent = 0xA1,
    Present,
    Boolean,
    Integer,
    Unsigned,
    Float,
    Text,
    List,
    Map,
    Null,
    Binary,
    Discarded,
};

using traits::IsOptional;
using traits::IsTextMap;
using traits::IsVector;

template <typename T>
inline constexpr bool always_false = false;

} // namespace fingerprint_detail

template <typename T>
void feed(Fingerprint& print, T const& value);

inline void feed_value(Fingerprint& print, Value const& value)
{
    using namespace fingerprint_detail;
    switch (value.type())
    {
    case Value::value_t::null:
        print.word(Null);
        return;
    case Value::value_t::boolean:
        print.word(Boolean);
        print.word(value.get<bool>() ? 1 : 0);
        return;
    case Value::value_t::number_integer:
        print.word(Integer);
        print.word(static_cast<std::uint64_t>(value.get<std::int64_t>()));
        return;
    case Value::value_t::number_unsigned:
        print.word(Unsigned);
        print.word(value.get<std::uint64_t>());
        return;
    case Value::value_t::number_float:
    {
        double const number = value.get<double>();
        std::uint64_t bits = 0;
        std::memcpy(&bits, &number, sizeof bits);
        print.word(Float);
        print.word(bits);
        return;
    }
    case Value::value_t::string:
        print.word(Text);
        print.bytes(value.get_ref<std::string const&>());
        return;
    case Value::value_t::array:
        print.word(List);
        print.word(value.size());
        for (auto const& element : value.get_ref<Array const&>())
        {
            feed_value(print, element);
        }
        return;
    case Value::value_t::object:
        print.word(Map);
        print.word(value.size());
        for (auto const& [name, member] : value.get_ref<Object const&>())
        {
            print.bytes(name);
            feed_value(print, member);
        }
        return;
    case Value::value_t::binary:
    {
        auto const& binary = value.get_binary();
        print.word(Binary);
        print.bytes(std::string_view(reinterpret_cast<char const*>(binary.data()), binary.size()));
        return;
    }
    case Value::value_t::discarded:
        print.word(Discarded);
        return;
    }
}

template <typename T>
void feed(Fingerprint& print, T const& value)
{
    using namespace fingerprint_detail;
    if constexpr (std::is_same_v<T, std::string>)
    {
        print.word(Text);
        print.bytes(value);
    }
    else if constexpr (std::is_same_v<T, bool>)
    {
        print.word(Boolean);
        print.word(value ? 1 : 0);
    }
    else if constexpr (std::is_integral_v<T>)
    {
        print.word(std::is_signed_v<T> ? Integer : Unsigned);
        print.word(static_cast<std::uint64_t>(value));
    }
    else if constexpr (std::is_enum_v<T>)
    {
        print.word(Integer);
        print.word(static_cast<std::uint64_t>(value));
    }
    else if constexpr (std::is_same_v<T, double>)
    {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        print.word(Float);
        print.word(bits);
    }
    else if constexpr (std::is_same_v<T, uuid::Uuid>)
    {
        print.bytes(std::string_view(reinterpret_cast<char const*>(value.bytes.data()), value.bytes.size()));
    }
    else if constexpr (std::is_same_v<T, Value>)
    {
        feed_value(print, value);
    }
    else if constexpr (IsOptional<T>::value)
    {
        if (value)
        {
            print.word(Present);
            feed(print, *value);
        }
        else
        {
            print.word(Absent);
        }
    }
    else if constexpr (IsVector<T>::value)
    {
        print.word(List);
        print.word(value.size());
        for (auto const& element : value)
        {
            feed(print, element);
        }
    }
    else if constexpr (IsTextMap<T>::value)
    {
        print.word(Map);
        print.word(value.size());
        for (auto const& [name, member] : value)
        {
            print.bytes(name);
            feed(print, member);
        }
    }
    else if constexpr (Record<T>)
    {
        std::apply([&](auto const&... field) { (feed(print, value.*(field.member)), ...); },
                   RecordTraits<T>::fields);
        if constexpr (detail::HasUnknown<T>)
        {
            feed(print, value.*(RecordTraits<T>::unknown));
        }
    }
    else
    {
        static_assert(always_false<T>, "a field type the fingerprint does not know");
    }
}

// A seed for one cache's fingerprints, drawn from the system's random source.
[[nodiscard]] inline std::uint64_t random_seed()
{
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
}

// A cheap hash of a text's bytes under `seed`: tells whether bytes read back from a file are the ones
// written there.
[[nodiscard]] inline std::uint64_t text_fingerprint(std::string_view text, std::uint64_t seed) noexcept
{
    Fingerprint print(seed);
    print.bytes(text);
    return print.value();
}

// The fingerprint of one value (a record, or any of the types above).
template <typename T>
[[nodiscard]] std::uint64_t fingerprint(T const& value, std::uint64_t seed) noexcept
{
    Fingerprint print(seed);
    feed(print, value);
    return print.value();
}

} // namespace json
