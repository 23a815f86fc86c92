#pragma once

// Records as JSON: declare a record's fields once and get four routes with the same keys and texts:
//   read from text (pull reader; refuses a named key written twice),
//   read from a tree (json::Value; the parser already kept the last of a repeated key),
//   write as text (named keys in declaration order, then unknown keys in ascending byte order),
//   write into a tree (every object in ascending byte order).
//
// Declaring a record:
//
//   struct ActiveLibrary { std::string display_name; bool read_only = false; };
//   template <> struct json::RecordTraits<ActiveLibrary>
//   {
//       static constexpr std::string_view name = "ActiveLibrary";    // "expected struct ActiveLibrary"
//       static constexpr bool sequence_form = true;                   // optional: [v1, v2, …] accepted
//       static constexpr bool sequence_keeps_optionals = true;        // optional: such an array must also
//                                                                     // reach every std::optional field
//       static constexpr auto fields = std::make_tuple(
//           json::field("displayName", &ActiveLibrary::display_name),
//           json::field("readOnly", &ActiveLibrary::read_only));
//       // optional: static constexpr auto unknown = &Rec::extra_fields;   // a json::Object member
//       // optional: static Rec make_default();                            // source of missing keys
//   };
//
// A field takes its type's Codec<T> unless json::field_with<MyCodec>(…) names another; Presence::Required
// makes a missing key fail with "missing field `key`"; an alias (e.g. "enableOcr") reads as the field
// and is refused as a repeat of it. Missing keys take their value from one default record, made once per
// read and only when a key is missing (make_default(), else T{}).
//
// Texts (both routes): "invalid type: {found}, expected {expected}", "invalid value: {found}, expected
// {expected}" (integer outside its width), "duplicate field `key`", "missing field `key`",
// "UUID parsing failed: …"; the text route adds " at line L column C" (json::to_error).
//
// Threading: stateless templates; re-entrant.

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/shared_list.hpp"
#include "base/uuid.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace json
{

// How one C++ type is read and written. Each specialisation provides:
//   static std::string_view expected();                          // "a string", "u8", "struct X"…
//   static bool read(Reader&, T&);                               // text route
//   static bool from_tree(Value const&, T&, std::string& error); // tree route; error = the message
//   static void write(Writer&, T const&);
//   static Value to_tree(T const&);
template <typename T, typename Enable = void>
struct Codec;

template <typename T>
struct RecordTraits; // specialised per record, see above

enum class Presence : unsigned char
{
    Default,  // a missing key takes the default record's value
    Required, // a missing key fails with "missing field `key`"
};

template <typename Owner, typename T, typename C = Codec<T>>
struct Field
{
    using owner_type = Owner;
    using value_type = T;
    using codec = C;
    std::string_view key;
    T Owner::*member;
    Presence presence = Presence::Default;
    std::string_view alias = {};
};

template <typename Owner, typename T>
[[nodiscard]] constexpr Field<Owner, T> field(std::string_view key,
                                             T Owner::*member,
                                             Presence presence = Presence::Default,
                                             std::string_view alias = {})
{
    return Field<Owner, T>{key, member, presence, alias};
}

template <typename C, typename Owner, typename T>
[[nodiscard]] constexpr Field<Owner, T, C> field_with(std::string_view key,
                                                     T Owner::*member,
                                                     Presence presence = Presence::Default,
                                                     std::string_view alias = {})
{
    return Field<Owner, T, C>{key, member, presence, alias};
}

// A base struct's fields as fields of the record `Derived`, for records that share a base and so
// write its keys from one list (splice the result into `fields` with std::tuple_cat).
template <typename Derived, typename... Owner, typename... T, typename... C>
[[nodiscard]] constexpr auto fields_of_base(std::tuple<Field<Owner, T, C>...> const& base_fields)
{
    static_assert((std::is_base_of_v<Owner, Derived> && ...));
    return std::apply(
        [](auto const&... f)
        {
            return std::make_tuple(Field<Derived, typename std::remove_cvref_t<decltype(f)>::value_type,
                                         typename std::remove_cvref_t<decltype(f)>::codec>{
                f.key,
                static_cast<typename std::remove_cvref_t<decltype(f)>::value_type Derived::*>(f.member),
                f.presence,
                f.alias}...);
        },
        base_fields);
}

template <typename T>
concept Record = requires { RecordTraits<T>::name; RecordTraits<T>::fields; };

// ---------------------------------------------------------------------------------------------------
// Scalar codecs

template <>
struct Codec<std::string>
{
    static std::string_view expected() { return "a string"; }
    static bool read(Reader& reader, std::string& out) { return reader.read_string(out, expected()); }
    static bool from_tree(Value const& value, std::string& out, std::string& error)
    {
        if (!value.is_string())
        {
            error = invalid_type_text(value, expected());
            return false;
        }
        out = value.get_ref<std::string const&>();
        return true;
    }
    static void write(Writer& writer, std::string const& value) { writer.string(value); }
    static Value to_tree(std::string const& value) { return value; }
};

template <>
struct Codec<bool>
{
    static std::string_view expected() { return "a boolean"; }
    static bool read(Reader& reader, bool& out) { return reader.read_bool(out, expected()); }
    static bool from_tree(Value const& value, bool& out, std::string& error)
    {
        if (!value.is_boolean())
        {
            error = invalid_type_text(value, expected());
            return false;
        }
        out = value.get<bool>();
        return true;
    }
    static void write(Writer& writer, bool value) { writer.boolean(value); }
    static Value to_tree(bool value) { return value; }
};

template <>
struct Codec<double>
{
    static std::string_view expected() { return "f64"; }
    static bool read(Reader& reader, double& out) { return reader.read_f64(out, expected()); }
    static bool from_tree(Value const& value, double& out, std::string& error)
    {
        if (!value.is_number())
        {
            error = invalid_type_text(value, expected());
            return false;
        }
        out = value.get<double>();
        return true;
    }
    static void write(Writer& writer, double value) { writer.f64(value); }
    static Value to_tree(double value) { return value; }
};

namespace detail
{

template <typename T>
constexpr std::string_view integer_name()
{
    if constexpr (std::is_same_v<T, std::uint8_t>)
    {
        return "u8";
    }
    else if constexpr (std::is_same_v<T, std::uint16_t>)
    {
        return "u16";
    }
    else if constexpr (std::is_same_v<T, std::uint32_t>)
    {
        return "u32";
    }
    else if constexpr (std::is_same_v<T, std::uint64_t>)
    {
        return "u64";
    }
    else if constexpr (std::is_same_v<T, std::int8_t>)
    {
        return "i8";
    }
    else if constexpr (std::is_same_v<T, std::int16_t>)
    {
        return "i16";
    }
    else if constexpr (std::is_same_v<T, std::int32_t>)
    {
        return "i32";
    }
    else
    {
        return "i64";
    }
}

// "invalid value: integer `300`, expected u8" / "invalid type: …" for a tree number outside T.
template <typename T>
bool integer_from_tree(Value const& value, T& out, std::string& error)
{
    constexpr auto name = integer_name<T>();
    auto const out_of_range = [&](std::string found)
    {
        error = "invalid value: " + std::move(found) + ", expected " + std::string(name);
        return false;
    };
    if (value.is_number_unsigned())
    {
        auto const u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        {
            return out_of_range(unexpected_unsigned(u));
        }
        out = static_cast<T>(u);
        return true;
    }
    if (value.is_number_integer())
    {
        auto const i = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>)
        {
            if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
            {
                return out_of_range(unexpected_signed(i));
            }
        }
        else
        {
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
            {
                return out_of_range(unexpected_signed(i));
            }
        }
        out = static_cast<T>(i);
        return true;
    }
    error = invalid_type_text(value, name);
    return false;
}

} // namespace detail

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>>
{
    static std::string_view expected() { return detail::integer_name<T>(); }
    static bool read(Reader& reader, T& out)
    {
        if constexpr (std::is_unsigned_v<T>)
        {
            std::uint64_t value = 0;
            if (!reader.read_unsigned(value, std::numeric_limits<T>::max(), expected()))
            {
                return false;
            }
            out = static_cast<T>(value);
        }
        else
        {
            std::int64_t value = 0;
            if (!reader.read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected()))
            {
                return false;
            }
            out = static_cast<T>(value);
        }
        return true;
    }
    static bool from_tree(Value const& value, T& out, std::string& error)
    {
        return detail::integer_from_tree(value, out, error);
    }
    static void write(Writer& writer, T value)
    {
        if constexpr (std::is_unsigned_v<T>)
        {
            writer.u64(value);
        }
        else
        {
            writer.i64(value);
        }
    }
    static Value to_tree(T value)
    {
        if constexpr (std::is_unsigned_v<T>)
        {
            return static_cast<std::uint64_t>(value);
        }
        else
        {
            // Non-negative integers live in the tree as unsigned, as the parser makes them.
            return value < 0 ? Value(static_cast<std::int64_t>(value)) : Value(static_cast<std::uint64_t>(value));
        }
    }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value>
{
    static std::string_view expected() { return "any valid JSON value"; }
    static bool read(Reader& reader, Value& out) { return reader.read_value(out); }
    static bool from_tree(Value const& value, Value& out, std::string&)
    {
        out = value;
        return true;
    }
    static void write(Writer& writer, Value const& value) { writer.value(value); }
    static Value to_tree(Value const& value) { return value; }
};

// A map from text to JSON value (unknown keys, column maps): any object; a repeated key keeps its last value.
template <>
struct Codec<Object>
{
    static std::string_view expected() { return "a map"; }
    static bool read(Reader& reader, Object& out)
    {
        if (reader.peek_after_blanks() != '{')
        {
            return reader.fail_wrong_type(expected());
        }
        Value value;
        if (!reader.read_value(value))
        {
            return false;
        }
        out = std::move(value.get_ref<Object&>());
        return true;
    }
    static bool from_tree(Value const& value, Object& out, std::string& error)
    {
        if (!value.is_object())
        {
            error = invalid_type_text(value, expected());
            return false;
        }
        out = value.get_ref<Object const&>();
        return true;
    }
    static void write(Writer& writer, Object const& value)
    {
        writer.begin_object();
        for (auto const& [name, member] : value)
        {
            writer.key(name);
            writer.value(member);
        }
        writer.end_object();
    }
    static Value to_tree(Object const& value) { return Value(value); }
};

// A map from text to a typed value, ordered by key bytes; a repeated key keeps its last value.
template <typename V>
struct Codec<std::map<std::string, V, std::less<>>>
{
    using Map = std::map<std::string, V, std::less<>>;
    static std::string_view expected() { return "a map"; }
    static bool read(Reader& reader, Map& out)
    {
        if (!reader.begin_object(expected()))
        {
            return false;
        }
        std::string_view key;
        while (reader.next_key(key))
        {
            std::string name(key);
            V value{};
            if (!reader.expect_colon() || !Codec<V>::read(reader, value))
            {
                return false;
            }
            out.insert_or_assign(std::move(name), std::move(value));
        }
        return !reader.failed();
    }
    static bool from_tree(Value const& value, Map& out, std::string& error)
    {
        if (!value.is_object())
        {
            error = invalid_type_text(value, expected());
            return false;
        }
        for (auto const& [name, member] : value.get_ref<Object const&>())
        {
            V item{};
            if (!Codec<V>::from_tree(member, item, error))
            {
                return false;
            }
            out.insert_or_assign(name, std::move(item));
        }
        return true;
    }
    static void write(Writer& writer, Map const& value)
    {
        writer.begin_object();
        for (auto const& [name, member] : value)
        {
            writer.key(name);
            Codec<V>::write(writer, member);
        }
        writer.end_object();
    }
    static Value to_tree(Map const& value)
    {
        Value out = Value::object();
        for (auto const& [name, member] : value)
        {
            out[name] = Codec<V>::to_tree(member);
        }
        return out;
    }
};

// null is "absent"; anything else is read as T (and refused in T's words).
template <typename T>
struct Codec<std::optional<T>>
{
    static std::string_view expected() { return Codec<T>::expected(); }
    static bool read(Reader& reader, std::optional<T>& out)
    {
        if (reader.take_null())
        {
            out.reset();
            return true;
        }
        if (reader.failed())
        {
            return false;
        }
        T value{};
        if (!Codec<T>::read(reader, value))
        {
            return false;
        }
        out = std::move(value);
        return true;
    }
    static bool from_tree(Value const& value, std::optional<T>& out, std::string& error)
    {
        if (value.is_null())
        {
            out.reset();
            return true;
        }
        T item{};
        if (!Codec<T>::from_tree(value, item, error))
        {
            return false;
        }
        out = std::move(item);
        return true;
    }
    static void write(Writer& writer, std::optional<T> const& value)
    {
        if (value)
        {
            Codec<T>::write(writer, *value);
        }
        else
        {
            writer.null();
        }
    }
    static Value to_tree(std::optional<T> const& value) { return value ? Codec<T>::to_tree(*value) : Value(nullptr); }
};

// Lists: each item read in its place (a list of large records is never held twice while it is read).
template <typename List>
struct ListCodec
{
    using Item = typename List::value_type;
    static std::string_view expected() { return "a sequence"; }
    static bool read(Reader& reader, List& out)
    {
        if (!reader.begin_array(expected()))
        {
            return false;
        }
        out.clear();
        while (reader.next_element())
        {
            if (!Codec<Item>::read(reader, out.emplace_back()))
            {
                return false;
            }
        }
        return !reader.failed();
    }
    static bool from_tree(Value const& value, List& out, std::string& error)
    {
        if (!value.is_array())
        {
            error = invalid_type_text(value, expected());
            return false;
        }
        out.clear();
        out.reserve(value.size());
        for (auto const& element : value.get_ref<Array const&>())
        {
            if (!Codec<Item>::from_tree(element, out.emplace_back(), error))
            {
                return false;
            }
        }
        return true;
    }
    static void write(Writer& writer, List const& value)
    {
        writer.begin_array();
        for (auto const& item : value)
        {
            Codec<Item>::write(writer, item);
        }
        writer.end_array();
    }
    static Value to_tree(List const& value)
    {
        Value out = Value::array();
        for (auto const& item : value)
        {
            out.push_back(Codec<Item>::to_tree(item));
        }
        return out;
    }
};

template <typename T>
struct Codec<std::vector<T>> : ListCodec<std::vector<T>>
{
};

template <typename T>
struct Codec<SharedList<T>> : ListCodec<SharedList<T>>
{
};

// A UUID: a string in any accepted form; written in the 36-character lower-case form.
template <>
struct Codec<uuid::Uuid>
{
    static std::string_view expected() { return "a formatted UUID string"; }
    static bool read(Reader& reader, uuid::Uuid& out)
    {
        std::string text;
        if (!reader.read_string(text, expected()))
        {
            return false;
        }
        auto parsed = uuid::parse(text);
        if (!parsed)
        {
            return reader.fail_after_value(ReadErrorKind::InvalidValue, parsed.error().message);
        }
        out = *parsed;
        return true;
    }
    static bool from_tree(Value const& value, uuid::Uuid& out, std::string& error)
    {
        if (!value.is_string())
        {
            error = invalid_type_text(value, expected());
            return false;
        }
        auto parsed = uuid::parse(value.get_ref<std::string const&>());
        if (!parsed)
        {
            error = parsed.error().message;
            return false;
        }
        out = *parsed;
        return true;
    }
    static void write(Writer& writer, uuid::Uuid const& value) { writer.string(uuid::to_string(value)); }
    static Value to_tree(uuid::Uuid const& value) { return uuid::to_string(value); }
};

// ---------------------------------------------------------------------------------------------------
// Records

namespace detail
{

template <typename T>
using FieldsOf = std::remove_cvref_t<decltype(RecordTraits<T>::fields)>;

template <typename T>
inline constexpr std::size_t FieldCount = std::tuple_size_v<FieldsOf<T>>;

template <typename T>
concept HasUnknown = requires { RecordTraits<T>::unknown; };

template <typename T>
concept HasMakeDefault = requires { RecordTraits<T>::make_default(); };

template <typename T>
constexpr bool sequence_form()
{
    if constexpr (requires { RecordTraits<T>::sequence_form; })
    {
        return RecordTraits<T>::sequence_form;
    }
    else
    {
        return false;
    }
}

template <typename T>
std::string const& record_expected()
{
    static std::string const text = "struct " + std::string(RecordTraits<T>::name);
    return text;
}

template <typename T>
T make_default()
{
    if constexpr (HasMakeDefault<T>)
    {
        return RecordTraits<T>::make_default();
    }
    else
    {
        return T{};
    }
}

template <typename T, std::size_t... I>
constexpr auto field_keys(std::index_sequence<I...>)
{
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(RecordTraits<T>::fields).key...};
}

template <typename T, std::size_t... I>
constexpr auto field_aliases(std::index_sequence<I...>)
{
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(RecordTraits<T>::fields).alias...};
}

template <typename T, std::size_t... I>
constexpr auto field_required(std::index_sequence<I...>)
{
    return std::array<bool, sizeof...(I)>{(std::get<I>(RecordTraits<T>::fields).presence == Presence::Required)...};
}

template <typename M>
inline constexpr bool is_std_optional = false;
template <typename M>
inline constexpr bool is_std_optional<std::optional<M>> = true;

template <typename T>
constexpr bool optionals_in_sequence()
{
    if constexpr (requires { RecordTraits<T>::sequence_keeps_optionals; })
    {
        return RecordTraits<T>::sequence_keeps_optionals;
    }
    else
    {
        return false;
    }
}

// The fields a positional array must reach: the required ones and, for records that say so, the
// optional ones (std::optional members); only defaulted fields may be left off its end.
template <typename T, std::size_t... I>
constexpr auto field_needed_in_sequence(std::index_sequence<I...>)
{
    return std::array<bool, sizeof...(I)>{
        (std::get<I>(RecordTraits<T>::fields).presence == Presence::Required ||
         (optionals_in_sequence<T>() &&
          is_std_optional<std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(RecordTraits<T>::fields).member))>>))...};
}

template <typename T>
struct Table
{
    static constexpr std::size_t N = FieldCount<T>;
    static constexpr auto keys = field_keys<T>(std::make_index_sequence<N>{});
    static constexpr auto aliases = field_aliases<T>(std::make_index_sequence<N>{});
    static constexpr auto required = field_required<T>(std::make_index_sequence<N>{});
    static constexpr auto needed_in_sequence = field_needed_in_sequence<T>(std::make_index_sequence<N>{});

    // A positional array of `count` values ends before a field it must hold.
    static constexpr bool sequence_too_short(std::size_t count)
    {
        for (std::size_t i = count; i < N; ++i)
        {
            if (needed_in_sequence[i])
            {
                return true;
            }
        }
        return false;
    }

    using TextReader = bool (*)(Reader&, T&);
    using TreeReader = bool (*)(Value const&, T&, std::string&);

    template <std::size_t I>
    static bool read_text(Reader& reader, T& out)
    {
        constexpr auto const& f = std::get<I>(RecordTraits<T>::fields);
        using F = std::remove_cvref_t<decltype(f)>;
        return F::codec::read(reader, out.*(f.member));
    }

    template <std::size_t I>
    static bool read_tree(Value const& value, T& out, std::string& error)
    {
        constexpr auto const& f = std::get<I>(RecordTraits<T>::fields);
        using F = std::remove_cvref_t<decltype(f)>;
        return F::codec::from_tree(value, out.*(f.member), error);
    }

    template <std::size_t... I>
    static constexpr std::array<TextReader, N> text_readers(std::index_sequence<I...>)
    {
        return {&read_text<I>...};
    }

    template <std::size_t... I>
    static constexpr std::array<TreeReader, N> tree_readers(std::index_sequence<I...>)
    {
        return {&read_tree<I>...};
    }

    static constexpr auto text = text_readers(std::make_index_sequence<N>{});
    static constexpr auto tree = tree_readers(std::make_index_sequence<N>{});

    // Records written by us list their keys in declaration order, so the field after the last one
    // matched is tried first.
    static std::size_t find(std::string_view key, std::size_t hint)
    {
        if (hint < N && keys[hint] == key)
        {
            return hint;
        }
        for (std::size_t i = 0; i < N; ++i)
        {
            if (keys[i] == key || (!aliases[i].empty() && aliases[i] == key))
            {
                return i;
            }
        }
        return N;
    }

    template <std::size_t... I>
    static void take_missing(T& out, T& defaults, std::bitset<N> const& seen, std::index_sequence<I...>)
    {
        (
            [&]
            {
                if (!seen.test(I))
                {
                    constexpr auto const& f = std::get<I>(RecordTraits<T>::fields);
                    out.*(f.member) = std::move(defaults.*(f.member));
                }
            }(),
            ...);
    }

    // Fills every key not seen; the first required key not seen names the failure.
    static std::optional<std::string_view> complete(T& out, std::bitset<N> const& seen)
    {
        if (seen.all())
        {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < N; ++i)
        {
            if (!seen.test(i) && required[i])
            {
                return keys[i];
            }
        }
        T defaults = make_default<T>();
        take_missing(out, defaults, seen, std::make_index_sequence<N>{});
        return std::nullopt;
    }
};

template <typename T>
bool read_record_sequence_text(Reader& reader, T& out)
{
    using Tb = Table<T>;
    if (!reader.begin_array(record_expected<T>()))
    {
        return false;
    }
    std::bitset<Tb::N> seen;
    std::size_t index = 0;
    while (reader.next_element())
    {
        if (index == Tb::N)
        {
            return reader.fail_after_value(ReadErrorKind::TrailingCharacters, "trailing characters");
        }
        if (!Tb::text[index](reader, out))
        {
            return false;
        }
        seen.set(index++);
    }
    if (reader.failed())
    {
        return false;
    }
    if (Tb::sequence_too_short(index) || Tb::complete(out, seen))
    {
        return reader.fail_after_value(ReadErrorKind::InvalidLength,
                                       "invalid length " + std::to_string(index) + ", expected " +
                                           record_expected<T>() + " with " + std::to_string(Tb::N) + " elements");
    }
    return true;
}

} // namespace detail

// Reads one record from the reader (text route). `out` must start as a value-initialised T.
template <Record T>
bool read_record(Reader& reader, T& out)
{
    using Tb = detail::Table<T>;
    if constexpr (detail::sequence_form<T>())
    {
        if (reader.peek_after_blanks() == '[')
        {
            return detail::read_record_sequence_text(reader, out);
        }
    }
    if (!reader.begin_object(detail::record_expected<T>()))
    {
        return false;
    }
    std::bitset<Tb::N> seen;
    std::size_t hint = 0;
    std::string_view key;
    while (reader.next_key(key))
    {
        std::size_t const index = Tb::find(key, hint);
        if (index < Tb::N)
        {
            if (seen.test(index))
            {
                return reader.fail_repeated_key(Tb::keys[index]);
            }
            if (!reader.expect_colon() || !Tb::text[index](reader, out))
            {
                return false;
            }
            seen.set(index);
            hint = index + 1;
            continue;
        }
        if constexpr (detail::HasUnknown<T>)
        {
            std::string name(key);
            Value value;
            if (!reader.expect_colon() || !reader.read_value(value))
            {
                return false;
            }
            (out.*(RecordTraits<T>::unknown)).insert_or_assign(std::move(name), std::move(value));
        }
        else
        {
            if (!reader.expect_colon() || !reader.skip_value())
            {
                return false;
            }
        }
    }
    if (reader.failed())
    {
        return false;
    }
    if (auto const missing = Tb::complete(out, seen))
    {
        return reader.fail_after_value(ReadErrorKind::MissingField, "missing field `" + std::string(*missing) + "`");
    }
    return true;
}

// Reads one record from a tree (tree route). `out` must start as a value-initialised T.
template <Record T>
bool record_from_tree(Value const& value, T& out, std::string& error)
{
    using Tb = detail::Table<T>;
    std::bitset<Tb::N> seen;
    if constexpr (detail::sequence_form<T>())
    {
        if (value.is_array())
        {
            auto const& elements = value.get_ref<Array const&>();
            if (elements.size() > Tb::N)
            {
                error = "invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array";
                return false;
            }
            for (std::size_t i = 0; i < elements.size(); ++i)
            {
                if (!Tb::tree[i](elements[i], out, error))
                {
                    return false;
                }
                seen.set(i);
            }
            if (Tb::sequence_too_short(elements.size()) || Tb::complete(out, seen))
            {
                error = "invalid length " + std::to_string(elements.size()) + ", expected " +
                        detail::record_expected<T>() + " with " + std::to_string(Tb::N) + " elements";
                return false;
            }
            return true;
        }
    }
    if (!value.is_object())
    {
        error = invalid_type_text(value, detail::record_expected<T>());
        return false;
    }
    std::size_t hint = 0;
    for (auto const& [name, member] : value.get_ref<Object const&>())
    {
        std::size_t const index = Tb::find(name, hint);
        if (index < Tb::N)
        {
            // Only an alias and its key can meet twice in a tree.
            if (seen.test(index))
            {
                error = "duplicate field `" + std::string(Tb::keys[index]) + "`";
                return false;
            }
            if (!Tb::tree[index](member, out, error))
            {
                return false;
            }
            seen.set(index);
            hint = index + 1;
            continue;
        }
        if constexpr (detail::HasUnknown<T>)
        {
            (out.*(RecordTraits<T>::unknown)).insert_or_assign(name, member);
        }
    }
    if (auto const missing = Tb::complete(out, seen))
    {
        error = "missing field `" + std::string(*missing) + "`";
        return false;
    }
    return true;
}

// Writes the named keys in declaration order, then the unknown keys in ascending byte order.
template <Record T>
void write_record(Writer& writer, T const& value)
{
    writer.begin_object();
    std::apply(
        [&](auto const&... f)
        {
            ((writer.plain_key(f.key), std::remove_cvref_t<decltype(f)>::codec::write(writer, value.*(f.member))), ...);
        },
        RecordTraits<T>::fields);
    if constexpr (detail::HasUnknown<T>)
    {
        for (auto const& [name, member] : value.*(RecordTraits<T>::unknown))
        {
            writer.key(name);
            writer.value(member);
        }
    }
    writer.end_object();
}

template <Record T>
Value record_to_tree(T const& value)
{
    Value out = Value::object();
    auto& object = out.get_ref<Object&>();
    if constexpr (detail::HasUnknown<T>)
    {
        for (auto const& [name, member] : value.*(RecordTraits<T>::unknown))
        {
            object.insert_or_assign(name, member);
        }
    }
    // Named keys win over an unknown entry of the same name, so the tree never holds a stale copy.
    std::apply(
        [&](auto const&... f)
        {
            (object.insert_or_assign(std::string(f.key),
                                     std::remove_cvref_t<decltype(f)>::codec::to_tree(value.*(f.member))),
             ...);
        },
        RecordTraits<T>::fields);
    return out;
}

// Puts `to` in place of field `member`'s value in `tree`, a tree record_to_tree made of a T: the tree
// becomes the one the record with that field holding `to` would give, without making the rest again.
// False, with the tree unchanged, when no named field of T is that member.
template <Record T, typename M>
[[nodiscard]] bool assign_in_tree(Value& tree, M T::* member, M const& to)
{
    auto& object = tree.get_ref<Object&>();
    bool found = false;
    std::apply(
        [&](auto const&... f)
        {
            auto const one = [&](auto const& field)
            {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.member)>, M T::*>)
                {
                    if (!found && field.member == member)
                    {
                        object.insert_or_assign(std::string(field.key),
                                                std::remove_cvref_t<decltype(field)>::codec::to_tree(to));
                        found = true;
                    }
                }
            };
            (one(f), ...);
        },
        RecordTraits<T>::fields);
    return found;
}

template <Record T>
struct Codec<T>
{
    static constexpr bool is_record_codec = true; // json/sorted_record.hpp writes these field by field
    static std::string_view expected() { return detail::record_expected<T>(); }
    static bool read(Reader& reader, T& out) { return read_record(reader, out); }
    static bool from_tree(Value const& value, T& out, std::string& error) { return record_from_tree(value, out, error); }
    static void write(Writer& writer, T const& value) { write_record(writer, value); }
    static Value to_tree(T const& value) { return record_to_tree(value); }
};

// ---------------------------------------------------------------------------------------------------
// Whole documents

// Reads a whole text as T (text route): one value, nothing but blanks after it, the nesting limit on.
template <typename T>
[[nodiscard]] bool read_text(std::string_view text, T& out, ReadError& error)
{
    Reader reader(text);
    T value{};
    if (!Codec<T>::read(reader, value) || !reader.finish())
    {
        error = reader.error();
        return false;
    }
    out = std::move(value);
    return true;
}

template <typename T>
[[nodiscard]] Result<T> read_text(std::string_view text)
{
    T value{};
    ReadError error;
    if (!read_text(text, value, error))
    {
        return to_error(error);
    }
    return value;
}

// Reads T from a tree (tree route); the message carries no position.
template <typename T>
[[nodiscard]] Result<T> read_tree(Value const& value)
{
    T out{};
    std::string error;
    if (!Codec<T>::from_tree(value, out, error))
    {
        return make_error(ErrorKind::Invalid, std::move(error));
    }
    return out;
}

template <typename T>
[[nodiscard]] std::string to_text(T const& value, Style style = Style::Compact)
{
    std::string out;
    Writer writer(out, style);
    Codec<T>::write(writer, value);
    return out;
}

template <typename T>
[[nodiscard]] Value to_tree(T const& value)
{
    return Codec<T>::to_tree(value);
}

} // namespace json
