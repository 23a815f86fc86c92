#pragma once

// Records written straight as key-sorted text: the same bytes as json::write(json::to_tree(value)),
// without building the tree. Library files are written this way; at 10,000 records the tree costs
// far more than the text.
//
// A member filter may change members by their key on the way, with the same effect as running it over
// the tree before writing: for each object member (at any depth) the filter's rule says
//   Keep  - write the value (objects and arrays inside it are filtered in turn),
//   Empty - write the empty value of the value's own kind: false, 0, "", [], {} (null stays null),
//   Text  - a string value is written as Filter::text(rule.text, value); any other kind as Keep.
// Array elements have no key and are written as Keep.
//
//   struct Filter
//   {
//       static MemberRule rule(std::string_view key);                      // pure: cached per field
//       static std::string text(std::uint8_t rule, std::string_view value);
//       // optional: true when it wrote a list element itself (text it kept from an earlier write)
//       static bool write_element(Writer&, Element const&);
//   };
//
// Fields whose codec is not one of record.hpp's own (settings, enums, field_with codecs) go through
// their to_tree, so they come out exactly as the tree route makes them.
//
// Threading: stateless templates (rules of named fields are computed once, thread-safely).
// Errors: none but allocation failure (std::bad_alloc), like the tree route.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/record.hpp"

namespace json
{

struct MemberRule
{
    enum class Kind : std::uint8_t
    {
        Keep,
        Empty,
        Text,
    };
    Kind kind = Kind::Keep;
    std::uint8_t text = 0; // the filter's text rule (Kind::Text)
};

// The filter that changes nothing: plain key-sorted text.
struct KeepAllMembers
{
    static MemberRule rule(std::string_view) { return {}; }
    static std::string text(std::uint8_t, std::string_view value) { return std::string(value); }
};

namespace sorted_detail
{

// The empty value of a tree value's own kind, as the filter's Empty rule writes it.
inline void empty_tree(Writer& writer, Value const& value)
{
    switch (value.type())
    {
    case Value::value_t::boolean:
        writer.boolean(false);
        return;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float:
        writer.u64(0);
        return;
    case Value::value_t::string:
        writer.string({});
        return;
    case Value::value_t::array:
        writer.begin_array();
        writer.end_array();
        return;
    case Value::value_t::object:
        writer.begin_object();
        writer.end_object();
        return;
    default:
        writer.value(value);
        return;
    }
}

template <typename F>
void tree(Writer& writer, Value const& value);

template <typename F>
void tree_member(Writer& writer, Value const& value, MemberRule rule)
{
    if (rule.kind == MemberRule::Kind::Empty)
    {
        empty_tree(writer, value);
        return;
    }
    if (rule.kind == MemberRule::Kind::Text && value.is_string())
    {
        writer.string(F::text(rule.text, value.get_ref<std::string const&>()));
        return;
    }
    tree<F>(writer, value);
}

template <typename F>
void tree(Writer& writer, Value const& value)
{
    if (value.is_object())
    {
        writer.begin_object();
        for (auto const& [name, member] : value.get_ref<Object const&>())
        {
            writer.key(name);
            tree_member<F>(writer, member, F::rule(name));
        }
        writer.end_object();
        return;
    }
    if (value.is_array())
    {
        writer.begin_array();
        for (auto const& element : value.get_ref<Array const&>())
        {
            tree<F>(writer, element);
        }
        writer.end_array();
        return;
    }
    writer.value(value);
}

// How one C++ type is written sorted. Each provides:
//   template <typename F> static void write(Writer&, T const&);   // Keep
//   static void empty(Writer&, T const&);                          // Empty
//   static bool text(T const&, std::string& out);                  // true when the tree form is a string
// The primary route goes through the codec's tree.
template <typename C, typename T>
struct ViaTree
{
    template <typename F>
    static void write(Writer& writer, T const& value)
    {
        tree<F>(writer, C::to_tree(value));
    }
    static void empty(Writer& writer, T const& value) { empty_tree(writer, C::to_tree(value)); }
    static bool text(T const& value, std::string& out)
    {
        Value const made = C::to_tree(value);
        if (!made.is_string())
        {
            return false;
        }
        out = made.get_ref<std::string const&>();
        return true;
    }
};

template <typename T, typename Enable = void>
struct Sorted : ViaTree<Codec<T>, T>
{
};

// The route of a field: its own type's route when it uses its type's codec, else the tree.
template <typename C, typename T>
struct RouteOf
{
    using type = ViaTree<C, T>;
};

template <typename T>
struct RouteOf<Codec<T>, T>
{
    using type = Sorted<T>;
};

// A codec that only reads differently (json/list_in_runs.hpp) writes as its type's own.
template <typename C, typename T>
    requires std::is_same_v<typename C::writes_as, Codec<T>>
struct RouteOf<C, T>
{
    using type = Sorted<T>;
};

template <typename F, typename S, typename T>
void member(Writer& writer, T const& value, MemberRule rule)
{
    if (rule.kind == MemberRule::Kind::Empty)
    {
        S::empty(writer, value);
        return;
    }
    if (rule.kind == MemberRule::Kind::Text)
    {
        std::string text;
        if (S::text(value, text))
        {
            writer.string(F::text(rule.text, text));
            return;
        }
    }
    S::template write<F>(writer, value);
}

template <>
struct Sorted<std::string>
{
    template <typename F>
    static void write(Writer& writer, std::string const& value)
    {
        writer.string(value);
    }
    static void empty(Writer& writer, std::string const&) { writer.string({}); }
    static bool text(std::string const& value, std::string& out)
    {
        out = value;
        return true;
    }
};

template <>
struct Sorted<bool>
{
    template <typename F>
    static void write(Writer& writer, bool value)
    {
        writer.boolean(value);
    }
    static void empty(Writer& writer, bool) { writer.boolean(false); }
    static bool text(bool, std::string&) { return false; }
};

template <typename T>
struct Sorted<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>>
{
    template <typename F>
    static void write(Writer& writer, T value)
    {
        Codec<T>::write(writer, value);
    }
    static void empty(Writer& writer, T) { writer.u64(0); }
    static bool text(T, std::string&) { return false; }
};

template <>
struct Sorted<uuid::Uuid>
{
    template <typename F>
    static void write(Writer& writer, uuid::Uuid const& value)
    {
        writer.string(uuid::to_string(value));
    }
    static void empty(Writer& writer, uuid::Uuid const&) { writer.string({}); }
    static bool text(uuid::Uuid const& value, std::string& out)
    {
        out = uuid::to_string(value);
        return true;
    }
};

template <>
struct Sorted<Value>
{
    template <typename F>
    static void write(Writer& writer, Value const& value)
    {
        tree<F>(writer, value);
    }
    static void empty(Writer& writer, Value const& value) { empty_tree(writer, value); }
    static bool text(Value const& value, std::string& out)
    {
        if (!value.is_string())
        {
            return false;
        }
        out = value.get_ref<std::string const&>();
        return true;
    }
};

template <typename T>
struct Sorted<std::optional<T>>
{
    template <typename F>
    static void write(Writer& writer, std::optional<T> const& value)
    {
        if (value)
        {
            Sorted<T>::template write<F>(writer, *value);
        }
        else
        {
            writer.null();
        }
    }
    static void empty(Writer& writer, std::optional<T> const& value)
    {
        if (value)
        {
            Sorted<T>::empty(writer, *value);
        }
        else
        {
            writer.null();
        }
    }
    static bool text(std::optional<T> const& value, std::string& out)
    {
        return value && Sorted<T>::text(*value, out);
    }
};

// Lists: their items in order.
template <typename List>
struct SortedList
{
    template <typename F>
    static void write(Writer& writer, List const& value)
    {
        writer.begin_array();
        for (auto const& item : value)
        {
            if constexpr (requires { { F::write_element(writer, item) } -> std::same_as<bool>; })
            {
                if (F::write_element(writer, item))
                {
                    continue;
                }
            }
            Sorted<typename List::value_type>::template write<F>(writer, item);
        }
        writer.end_array();
    }
    static void empty(Writer& writer, List const&)
    {
        writer.begin_array();
        writer.end_array();
    }
    static bool text(List const&, std::string&) { return false; }
};

template <typename T>
struct Sorted<std::vector<T>> : SortedList<std::vector<T>>
{
};
template <typename T>
struct Sorted<SharedList<T>> : SortedList<SharedList<T>>
{
};

// Maps keyed by text (Object included): already in ascending key byte order.
template <typename V>
struct Sorted<std::map<std::string, V, std::less<>>>
{
    using Map = std::map<std::string, V, std::less<>>;
    template <typename F>
    static void write(Writer& writer, Map const& value)
    {
        writer.begin_object();
        for (auto const& [name, item] : value)
        {
            writer.key(name);
            member<F, Sorted<V>>(writer, item, F::rule(name));
        }
        writer.end_object();
    }
    static void empty(Writer& writer, Map const&)
    {
        writer.begin_object();
        writer.end_object();
    }
    static bool text(Map const&, std::string&) { return false; }
};

template <typename T>
struct RecordSorted
{
    using Tb = detail::Table<T>;
    static constexpr std::size_t N = Tb::N;
    using MemberWriter = void (*)(Writer&, T const&, MemberRule);

    template <typename F, std::size_t I>
    static void write_field(Writer& writer, T const& value, MemberRule rule)
    {
        constexpr auto const& f = std::get<I>(RecordTraits<T>::fields);
        using Fd = std::remove_cvref_t<decltype(f)>;
        using S = typename RouteOf<typename Fd::codec, typename Fd::value_type>::type;
        member<F, S>(writer, value.*(f.member), rule);
    }

    template <typename F, std::size_t... I>
    static constexpr std::array<MemberWriter, N> writers(std::index_sequence<I...>)
    {
        return {&write_field<F, I>...};
    }

    // Field indices in ascending key byte order (std::string_view compares bytes as unsigned char,
    // as the tree's std::map does).
    static std::array<std::size_t, N> const& order()
    {
        static std::array<std::size_t, N> const sorted = []
        {
            std::array<std::size_t, N> out{};
            for (std::size_t i = 0; i < N; ++i)
            {
                out[i] = i;
            }
            std::sort(out.begin(), out.end(), [](std::size_t a, std::size_t b) { return Tb::keys[a] < Tb::keys[b]; });
            return out;
        }();
        return sorted;
    }

    template <typename F>
    static std::array<MemberRule, N> const& rules()
    {
        static std::array<MemberRule, N> const made = []
        {
            std::array<MemberRule, N> out{};
            for (std::size_t i = 0; i < N; ++i)
            {
                out[i] = F::rule(Tb::keys[i]);
            }
            return out;
        }();
        return made;
    }

    template <typename F>
    static void write(Writer& writer, T const& value)
    {
        if constexpr (detail::HasUnknown<T>)
        {
            write_members<F>(writer, value, value.*(RecordTraits<T>::unknown));
        }
        else
        {
            write_members<F>(writer, value, 0);
        }
    }

    // `unknown`: the keys the record does not know, which need not be the record's own (ignored for a
    // record that keeps none).
    template <typename F, typename Unknown>
    static void write_members(Writer& writer, T const& value, [[maybe_unused]] Unknown const& unknown)
    {
        static constexpr auto table = writers<F>(std::make_index_sequence<N>{});
        auto const& sorted = order();
        auto const& field_rules = rules<F>();
        auto const named = [&](std::size_t index)
        {
            writer.plain_key(Tb::keys[index]);
            table[index](writer, value, field_rules[index]);
        };
        writer.begin_object();
        std::size_t i = 0;
        if constexpr (detail::HasUnknown<T>)
        {
            // Unknown keys interleave with the named ones; a named key wins over an unknown one of the
            // same name, as in the tree.
            for (auto const& [name, item] : unknown)
            {
                std::string_view const key = name;
                while (i < N && Tb::keys[sorted[i]] < key)
                {
                    named(sorted[i++]);
                }
                if (i < N && Tb::keys[sorted[i]] == key)
                {
                    continue;
                }
                writer.key(name);
                tree_member<F>(writer, item, F::rule(name));
            }
        }
        while (i < N)
        {
            named(sorted[i++]);
        }
        writer.end_object();
    }
    static void empty(Writer& writer, T const&)
    {
        writer.begin_object();
        writer.end_object();
    }
    static bool text(T const&, std::string&) { return false; }
};

// Records with record.hpp's own codec (not a full specialisation of their own).
template <typename T>
    requires requires { Codec<T>::is_record_codec; }
struct Sorted<T, void> : RecordSorted<T>
{
};

} // namespace sorted_detail

// Appends `value` as key-sorted text, `Filter` applied to every object member.
template <typename Filter = KeepAllMembers, typename T>
void write_sorted(Writer& writer, T const& value)
{
    sorted_detail::Sorted<T>::template write<Filter>(writer, value);
}

// As write_sorted for a record with keys it does not know, those taken from `unknown` in place of its own
// (a copy made to be changed on the way need not copy them when they stay as they are).
template <typename Filter = KeepAllMembers, typename T, typename Unknown>
    requires detail::HasUnknown<T>
void write_sorted_with_unknown(Writer& writer, T const& value, Unknown const& unknown)
{
    sorted_detail::Sorted<T>::template write_members<Filter>(writer, value, unknown);
}

template <typename Filter = KeepAllMembers, typename T>
[[nodiscard]] std::string to_sorted_text(T const& value, Style style = Style::Compact)
{
    std::string out;
    Writer writer(out, style);
    write_sorted<Filter>(writer, value);
    return out;
}

} // namespace json
