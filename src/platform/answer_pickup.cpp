/*
 * Keeps answer texts in memory under one-time random paths until the window they were put for
 * takes them, or until their time runs out. For a caller that names the answer it still holds, the
 * new JSON object is cut into its top-level members and compared by fingerprint with that window's
 * last answer, so that just the changed members are kept for pickup, with a layout telling how to
 * rebuild the whole. A text that can't be cut this way is kept whole. One mutex guards both the
 * waiting answers and the last answers, while parsing and fingerprinting run outside it. The free
 * functions at the end read, from the opening of a message, the held name and member list that put
 * takes.
 */
#include "platform/answer_pickup.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "json/record_fingerprint.hpp"

namespace platform
{

// Gives 16 random bytes as 32 lower-case hex digits, the longest name held_answer_named accepts; a
// longer token or another alphabet has to be changed there too.
std::string random_token()
{
    std::array<std::uint8_t, 16> bytes{};
    std::size_t done = 0;
    while (done < bytes.size())
    {
        // getrandom may deliver fewer bytes than asked, so each round requests just the rest,
        // starting behind what has already arrived.
        auto const got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (got < 0)
        {
            // A signal interrupted the call before any byte came; nothing is lost by asking again.
            if (errno == EINTR)
            {
                continue;
            }
            // A guessable address would let another page read the answer: never fall back.
            throw std::runtime_error("getrandom failed");
        }
        done += static_cast<std::size_t>(got);
    }
    static constexpr char Hex[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (auto const b : bytes)
    {
        // The high half of the byte goes first: 0x3f becomes "3f".
        token.push_back(Hex[b >> 4]);
        token.push_back(Hex[b & 0x0f]);
    }
    return token;
}

// The seed is drawn once per object, so fingerprints are comparable within this object and mean
// nothing to another one.
AnswerPickup::AnswerPickup(std::chrono::steady_clock::duration keep, Clock now)
    : keep_(keep), now_(std::move(now)), seed_(json::random_seed())
{
}

// An empty clock function means the real steady clock; a given one replaces it for every deadline
// here.
std::chrono::steady_clock::time_point AnswerPickup::now() const
{
    return now_ ? now_() : std::chrono::steady_clock::now();
}

// Runs under the caller's lock. An entry whose deadline equals now is already gone, and the
// windows' last answers are not touched, as they carry no deadline.
void AnswerPickup::drop_expired(std::chrono::steady_clock::time_point now)
{
    std::erase_if(kept_, [now](auto const& entry) { return entry.second.until <= now; });
}

namespace
{

bool is_space(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Just past the string whose opening quote is at `at`, npos when it never closes.
std::size_t string_end(std::string_view text, std::size_t at)
{
    std::size_t from = at + 1;
    while (from < text.size())
    {
        std::size_t const quote = text.find('"', from);
        if (quote == std::string_view::npos)
        {
            return quote;
        }
        std::size_t backslashes = 0;
        // An odd run of backslashes escapes the quote, an even run is made of escaped backslashes.
        // In "a\"b" the inner quote has one before it, so the search goes on; in "a\\" the last
        // quote has two and closes. The bound at + 1 keeps the count inside the string.
        while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\')
        {
            ++backslashes;
        }
        if (backslashes % 2 == 0)
        {
            return quote + 1;
        }
        from = quote + 1;
    }
    return std::string_view::npos;
}

// Just past the value starting at `at`, npos when the text ends first. Only the nesting and the
// strings are followed: the text is the application's own JSON.
std::size_t value_end(std::string_view text, std::size_t at)
{
    if (at >= text.size())
    {
        return std::string_view::npos;
    }
    char const first = text[at];
    if (first == '"')
    {
        return string_end(text, at);
    }
    if (first != '{' && first != '[')
    {
        std::size_t end = at;
        // A number, true, false or null runs up to a delimiter. An empty run gives npos, so a
        // blank after the colon makes the member unreadable: compact JSON is required.
        while (end < text.size() && !is_space(text[end]) && text[end] != ',' && text[end] != '}' && text[end] != ']')
        {
            ++end;
        }
        return end > at ? end : std::string_view::npos;
    }
    // Both bracket kinds share one depth count, which starts at an opening bracket and so is at
    // least 1 whenever a closing one lowers it. Strings are jumped over whole, since a bracket
    // inside one must not count.
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();)
    {
        char const c = text[i];
        if (c == '"')
        {
            i = string_end(text, i);
            if (i == std::string_view::npos)
            {
                return i;
            }
            continue;
        }
        if (c == '{' || c == '[')
        {
            ++depth;
        }
        else if ((c == '}' || c == ']') && --depth == 0)
        {
            return i + 1;
        }
        ++i;
    }
    return std::string_view::npos;
}

// Accepts ASCII identifiers. They contain no quote or backslash, so the raw bytes between the
// quotes are the key itself and need no unescaping. "__proto__" is refused because assigning it on
// a JavaScript object sets the prototype instead of adding a member.
bool is_plain_name(std::string_view key)
{
    auto const name_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
    if (key.empty() || !name_start(key.front()) || key == "__proto__")
    {
        return false;
    }
    return std::all_of(key.begin(), key.end(), [&](char c) { return name_start(c) || (c >= '0' && c <= '9'); });
}

// The key of the member starting at `at` (its text between the quotes) and where its value starts,
// past the colon; nothing when no `"key":` stands there.
struct KeyRead
{
    // A view into the text that was read, valid as long as that text.
    std::string_view key;
    std::size_t value = 0;
};

std::optional<KeyRead> read_key(std::string_view text, std::size_t at)
{
    if (at >= text.size() || text[at] != '"')
    {
        return std::nullopt;
    }
    std::size_t const key_end = string_end(text, at);
    if (key_end == std::string_view::npos || key_end >= text.size() || text[key_end] != ':')
    {
        return std::nullopt;
    }
    // key_end is past the closing quote, hence the 2 taken off for both quotes. In {"ab":5} with
    // at = 1, key_end is 5, the key is the 2 characters from 2, and the value starts at 6.
    return KeyRead{text.substr(at + 1, key_end - at - 2), key_end + 1};
}

// The member `"key":value` starting at `at` of a compact object's text; nothing when there is none.
std::optional<AnswerMember> read_member(std::string_view text, std::size_t at)
{
    auto const key = read_key(text, at);
    std::size_t const end = key && is_plain_name(key->key) ? value_end(text, key->value) : std::string_view::npos;
    if (end == std::string_view::npos)
    {
        return std::nullopt;
    }
    // The range covers key, colon and value. The print stays 0 here and is filled in by those
    // callers that compare members.
    return AnswerMember{at, end, std::string(key->key), 0};
}

// Sorting brings equal keys side by side, so one pass over neighbours finds a repeat. A repeated
// key would make matching members by name ambiguous.
bool keys_distinct(std::vector<AnswerMember> const& members)
{
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    for (auto const& member : members)
    {
        keys.push_back(member.key);
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

} // namespace

// Succeeds only for a compact object with plain, distinct keys; {} gives an empty list, which
// differs from nothing. The positions are offsets into the given text.
std::optional<std::vector<AnswerMember>> object_members(std::string_view text)
{
    if (text.size() < 2 || text.front() != '{' || text.back() != '}')
    {
        return std::nullopt;
    }
    std::vector<AnswerMember> members;
    std::size_t at = 1;
    while (at < text.size() - 1)
    {
        // A comma is demanded before each member but the first. With a trailing comma, as in
        // {"a":1,}, the next read meets the brace and fails.
        if (!members.empty())
        {
            if (text[at] != ',')
            {
                return std::nullopt;
            }
            ++at;
        }
        auto member = read_member(text, at);
        if (!member)
        {
            return std::nullopt;
        }
        at = member->end;
        members.push_back(std::move(*member));
    }
    // A value may have swallowed the final brace: in {"a":{} the inner object ends at the text's
    // end, one past the expected place, and the text is refused.
    if (at != text.size() - 1 || !keys_distinct(members))
    {
        return std::nullopt;
    }
    return members;
}

std::uint64_t AnswerPickup::print_of(std::string_view bytes) const
{
    json::Fingerprint print(seed_);
    print.bytes(bytes);
    return print.value();
}

// The print covers the whole member, key included, which is the same range splice hashes; the two
// must stay alike or no member would ever match.
std::optional<std::vector<AnswerMember>> AnswerPickup::printed_members(std::string_view text) const
{
    auto members = object_members(text);
    if (members)
    {
        for (auto& member : *members)
        {
            member.print = print_of(text.substr(member.begin, member.end - member.begin));
        }
    }
    return members;
}

// The new answer's members, what each repeats of the last answer, and the bytes of those that changed.
struct AnswerPickup::Spliced
{
    std::vector<AnswerMember> members;
    // One entry per member in the new order: its index in the last answer, or Fetched when its
    // bytes are in changed.
    std::vector<std::int64_t> layout;
    // The changed members joined by commas, without braces, in the order of the Fetched entries;
    // empty when nothing changed.
    std::string changed;
};

// Example: after {"a":1,"b":2}, the text {"b":2,"a":3} gives the layout 1, Fetched and the changed
// bytes "a":3. A member that disappeared is simply not in the layout. Nothing is returned when the
// text can't be cut, and put then keeps it whole.
std::optional<AnswerPickup::Spliced> AnswerPickup::splice(std::string_view text,
                                                          std::vector<AnswerMember> const& before) const
{
    if (text.size() < 2 || text.front() != '{' || text.back() != '}')
    {
        return std::nullopt;
    }
    // The last answer's members by key: an object answer may have many.
    std::unordered_map<std::string_view, AnswerMember const*> by_key;
    by_key.reserve(before.size());
    for (auto const& member : before)
    {
        by_key.emplace(member.key, &member);
    }
    Spliced out;
    std::size_t const close = text.size() - 1;
    std::size_t at = 1;
    while (at < close)
    {
        if (!out.members.empty())
        {
            if (text[at] != ',')
            {
                return std::nullopt;
            }
            ++at;
        }
        // A member of the last answer under the same key, with the same bytes here, is read as that
        // member: nothing of it is read again.
        auto const key = read_key(text, at);
        if (!key)
        {
            return std::nullopt;
        }
        auto const found = by_key.find(key->key);
        if (found != by_key.end())
        {
            auto const* known = found->second;
            std::size_t const length = known->end - known->begin;
            std::size_t const end = at + length;
            // The cheap delimiter test comes before hashing and shows that the member really ends
            // here: with "n":1 known and "n":12 new, the byte after the known length is 2, so the
            // member is read afresh. Equal prints are taken as equal bytes.
            if (end <= close && (end == close || text[end] == ',') &&
                print_of(text.substr(at, length)) == known->print)
            {
                out.members.push_back(AnswerMember{at, end, known->key, known->print});
                // The index, not the pointer, goes out, as the earlier list is gone once put
                // returns.
                out.layout.push_back(known - before.data());
                at = end;
                continue;
            }
        }
        auto read = read_member(text, at);
        if (!read)
        {
            return std::nullopt;
        }
        auto& member = *read;
        member.print = print_of(text.substr(member.begin, member.end - member.begin));
        if (!out.changed.empty())
        {
            out.changed.push_back(',');
        }
        out.changed.append(text.substr(member.begin, member.end - member.begin));
        out.layout.push_back(KeptAnswer::Splice::Fetched);
        at = member.end;
        out.members.push_back(std::move(member));
    }
    if (at != close || !keys_distinct(out.members))
    {
        return std::nullopt;
    }
    return out;
}

// Three ways: a non-empty only picks members by name and ignores held; a present held, even an
// empty one, records this answer as the window's last and may splice; without either, the text is
// kept whole and the last answer stays as it was.
KeptAnswer AnswerPickup::put(std::string window,
                             std::string json,
                             std::optional<std::string_view> held,
                             std::vector<std::string> const& only)
{
    auto token = random_token();
    KeptAnswer answer;
    answer.path = std::string(AnswerPathPrefix) + token;
    auto text = std::make_shared<std::string const>(std::move(json));
    ServedAnswer bytes{text, false};
    std::optional<Last> last;
    if (!only.empty())
    {
        // Read, not held: the window's last answer is left as it is, for the page's next message.
        if (auto const members = object_members(*text))
        {
            std::string wanted;
            for (auto const& member : *members)
            {
                // The pieces follow the text's order, not the order of only, and names the text
                // lacks are passed over. For {"a":1,"b":2,"c":3} and the names c, a, the bytes are
                // "a":1,"c":3.
                if (std::find(only.begin(), only.end(), member.key) != only.end())
                {
                    wanted.append(wanted.empty() ? "" : ",").append(*text, member.begin, member.end - member.begin);
                }
            }
            answer.only = true;
            // The true flag marks bare members without the enclosing braces, as for the spliced
            // bytes below; false goes with a whole text.
            bytes = ServedAnswer{std::make_shared<std::string const>(std::move(wanted)), true};
        }
    }
    else if (held)
    {
        answer.id = token;
        // Worked out without the lock: only this call sees the new text, and the window's last answer is
        // taken out of the map while it is compared (a call answered meanwhile finds none and is sent whole).
        std::optional<Last> before;
        {
            std::scoped_lock lock(mutex_);
            auto const base = last_.find(window);
            // An empty held name matches nothing, so such an answer goes whole but is still
            // recorded as a base for the next one.
            if (base != last_.end() && !held->empty() && base->second.id == *held)
            {
                before = std::move(base->second);
                last_.erase(base);
            }
        }
        last = Last{token, std::nullopt};
        if (before && before->members)
        {
            if (auto spliced = splice(*text, *before->members))
            {
                answer.splice = KeptAnswer::Splice{std::string(*held), std::move(spliced->layout)};
                bytes = ServedAnswer{std::make_shared<std::string const>(std::move(spliced->changed)), true};
                last->members = std::move(spliced->members);
            }
        }
        if (!answer.splice)
        {
            // When the text can't be cut, members stays empty, and the next answer naming this one
            // is sent whole as well.
            last->members = printed_members(*text);
        }
    }
    // The clock is read after the comparison, so the time spent on it does not shorten the pickup
    // time.
    auto const at = now();
    std::scoped_lock lock(mutex_);
    drop_expired(at);
    if (last)
    {
        last_.insert_or_assign(window, std::move(*last));
    }
    // Must come last: token and window are moved from here, after the path, the id and the
    // last-answer entry have taken their copies.
    kept_.insert_or_assign(std::move(token), Kept{std::move(window), std::move(bytes), at + keep_});
    return answer;
}

// Hands the bytes out once and forgets them, so a second request for the path finds nothing. An
// unknown, expired or foreign path gives the same empty result, and a request from the wrong
// window leaves the entry for its owner.
std::optional<ServedAnswer> AnswerPickup::take(std::string_view window, std::string_view path)
{
    if (!path.starts_with(AnswerPathPrefix))
    {
        return std::nullopt;
    }
    auto const token = path.substr(AnswerPathPrefix.size());
    auto const at = now();
    std::scoped_lock lock(mutex_);
    drop_expired(at);
    auto const found = kept_.find(token);
    if (found == kept_.end() || found->second.window != window)
    {
        return std::nullopt;
    }
    ServedAnswer bytes = std::move(found->second.bytes);
    kept_.erase(found);
    return bytes;
}

// Forgets the window's waiting answers and its last answer together; a later answer for that name
// then has no base and is sent whole.
void AnswerPickup::drop_window(std::string_view window)
{
    std::scoped_lock lock(mutex_);
    std::erase_if(kept_, [window](auto const& entry) { return entry.second.window == window; });
    if (auto const last = last_.find(window); last != last_.end())
    {
        last_.erase(last);
    }
}

// Counts entries past their deadline too, until the next put or take drops them.
std::size_t AnswerPickup::pending() const
{
    std::scoped_lock lock(mutex_);
    return kept_.size();
}

namespace
{
// How the bridge opens every message: the held answer's name comes first.
constexpr std::string_view BaseOpening = "{\"base\":\"";
} // namespace

// An empty name is a valid result and differs from nothing: it tells put to record the answer
// though there is no base to compare with. The view points into the message.
std::optional<std::string_view> held_answer_named(std::string_view message)
{
    if (!message.starts_with(BaseOpening))
    {
        return std::nullopt;
    }
    auto const name = message.substr(BaseOpening.size());
    auto const end = name.find('"');
    // A name is a token: at most 32 lower-case hex digits, nothing to unescape.
    if (end == std::string_view::npos || end > 32 ||
        name.substr(0, end).find_first_not_of("0123456789abcdef") != std::string_view::npos)
    {
        return std::nullopt;
    }
    return name.substr(0, end);
}

// Reads names from an opening like {"base":"","only":["a","b"], and gives a and b. Any deviation,
// an empty list included, yields no names at all rather than a partial list, and put treats that
// as no selection.
std::vector<std::string> members_read_named(std::string_view message)
{
    auto const held = held_answer_named(message);
    if (!held)
    {
        return {};
    }
    // Starts with the quote that closes the held name, because the rest is cut right behind the
    // name's last digit.
    constexpr std::string_view Key = "\",\"only\":[";
    auto rest = message.substr(BaseOpening.size() + held->size());
    if (!rest.starts_with(Key))
    {
        return {};
    }
    rest.remove_prefix(Key.size());
    std::vector<std::string> names;
    while (true)
    {
        // Each name is a plain name between quotes, so nothing in it needs unescaping.
        if (!rest.starts_with('"'))
        {
            return {};
        }
        auto const end = rest.find('"', 1);
        if (end == std::string_view::npos || !is_plain_name(rest.substr(1, end - 1)))
        {
            return {};
        }
        names.emplace_back(rest.substr(1, end - 1));
        rest.remove_prefix(end + 1);
        // The list has to be followed by another member; a bracket with anything but a comma
        // behind it ends in the empty result.
        if (rest.starts_with("],"))
        {
            return names;
        }
        if (!rest.starts_with(','))
        {
            return {};
        }
        rest.remove_prefix(1);
    }
}

} // namespace platform
