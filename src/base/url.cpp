/*
 * Turns text into a Url record and back by the rules of the WHATWG URL standard, without a base
 * URL, and reads and writes form-encoded queries. parse() repairs and trims the text, then
 * run_parser walks it byte by byte through a state machine that fills the record, handing the host
 * part to parse_host, which tells IPv6, opaque, IPv4 and domain hosts apart. Components are stored
 * already percent-encoded, so href() and the other accessors merely join them. The encode sets,
 * the percent decoder and utf8_lossy are shared by the URL and the form code.
 */
#include "base/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <idn2.h>

#include "base/ascii.hpp"

namespace url
{

namespace
{

// Lies outside the range of an unsigned byte, so the end of input can go through the same
// comparisons as a character. This is also why the character tests below take an int.
constexpr int Eof = -1;

[[nodiscard]] constexpr bool is_ascii_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[nodiscard]] constexpr bool is_ascii_digit(int c)
{
    return c >= '0' && c <= '9';
}

[[nodiscard]] constexpr bool is_ascii_hex_digit(int c)
{
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The percent-encode sets of the standard, nested as the standard nests them. Every byte of a
// non-ASCII code point is above 0x7E and so belongs to every set.
enum class EncodeSet : std::uint8_t
{
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

// Tells whether a byte must be percent-encoded in the given part of a URL. The larger sets call
// the smaller ones, so a character added to Query also reaches SpecialQuery, Path, Userinfo,
// Component and FormUrlencoded, though not Fragment, which has a list of its own. A '%' belongs to
// the last two sets alone: everywhere else an escape already in the text passes through unchanged
// instead of being escaped twice.
[[nodiscard]] bool in_set(unsigned char c, EncodeSet set)
{
    // Covers controls, DEL and the bytes of multi-byte UTF-8 characters, which is what lets
    // callers encode a text one byte at a time without cutting a character wrongly.
    if (c < 0x20 || c > 0x7E)
    {
        return true;
    }
    switch (set)
    {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
        return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
        return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
        return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
               (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::Component:
        return in_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::FormUrlencoded:
        return in_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    }
    return true;
}

// Writes upper-case digits, high half first: byte 0x2F becomes "%2F".
void percent_encode_byte(std::string& out, unsigned char c)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    out += '%';
    out += Hex[c >> 4];
    out += Hex[c & 0x0F];
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set)
{
    for (char ch : text)
    {
        auto const c = static_cast<unsigned char>(ch);
        if (in_set(c, set))
        {
            percent_encode_byte(out, c);
        }
        else
        {
            out += ch;
        }
    }
}

// Expects the scheme in lower case, as the parser stores it. The answer decides much of the
// parsing: whether a backslash counts as a slash, whether the host is a domain or opaque, and
// whether the path gets at least one segment.
[[nodiscard]] bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "file" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp";
}

[[nodiscard]] bool is_forbidden_host_code_point(unsigned char c)
{
    switch (c)
    {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// Stricter than the opaque check because a domain has been percent-decoded by the time it is
// tested: a '%' still there is no longer part of an escape that will be read.
[[nodiscard]] bool is_forbidden_domain_code_point(unsigned char c)
{
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// --- IPv4 -------------------------------------------------------------------------------------------

// Values beyond 2^32 only ever lead to failure, so the number saturates instead of overflowing.
constexpr std::uint64_t Ipv4Saturated = std::uint64_t{1} << 40;

// Reads one part of an IPv4 address in the radix its prefix asks for: "0x1F" is 31, "017" is 15
// and "17" is 17. A digit that does not fit the radix makes the whole part invalid, so "08" gives
// none. An empty part gives none too, while a bare "0x" is zero.
[[nodiscard]] std::optional<std::uint64_t> parse_ipv4_number(std::string_view input)
{
    if (input.empty())
    {
        return std::nullopt;
    }
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X'))
    {
        radix = 16;
        input.remove_prefix(2);
    }
    else if (input.size() >= 2 && input[0] == '0')
    {
        radix = 8;
        input.remove_prefix(1);
    }
    if (input.empty())
    {
        return 0;
    }
    std::uint64_t value = 0;
    for (char ch : input)
    {
        int digit = 0;
        if (radix == 16 && is_ascii_hex_digit(ch))
        {
            digit = ascii::hex_value(ch);
        }
        else if (radix == 10 && is_ascii_digit(ch))
        {
            digit = ch - '0';
        }
        else if (radix == 8 && ch >= '0' && ch <= '7')
        {
            digit = ch - '0';
        }
        else
        {
            return std::nullopt;
        }
        // Clamping after each digit bounds the next product: 2^40 times 16 is 2^44, far inside 64
        // bits, however many digits follow. The clamped value is still above every limit that
        // parse_ipv4 tests.
        value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                         Ipv4Saturated);
    }
    return value;
}

// Returns at least one part even for empty text, so callers may use back() without a check. Empty
// parts are kept: "a..b" gives "a", "" and "b", and a trailing dot gives an empty last part. The
// parts are views into the text and must not outlive it.
[[nodiscard]] std::vector<std::string_view> split_on_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;)
    {
        auto const dot = text.find('.', start);
        if (dot == std::string_view::npos)
        {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a domain has to be read as IPv4, from its last part alone. Once this says yes
// there is no way back to a domain: "a.5" ends in a number, fails in parse_ipv4 and so is no host.
// One trailing dot is ignored, as parse_ipv4 does.
[[nodiscard]] bool ends_in_a_number(std::string_view domain)
{
    auto parts = split_on_dots(domain);
    if (parts.back().empty())
    {
        if (parts.size() == 1)
        {
            return false;
        }
        parts.pop_back();
    }
    auto const last = parts.back();
    // Digits are tested apart from the number parser because "09" must count as a number here
    // although it is no valid octal. It then fails as an address instead of passing as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
    {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

[[nodiscard]] std::optional<std::string> parse_ipv4(std::string_view input)
{
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1)
    {
        parts.pop_back();
    }
    if (parts.size() > 4)
    {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (auto part : parts)
    {
        auto const number = parse_ipv4_number(part);
        if (!number)
        {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    {
        if (numbers[i] > 255)
        {
            return std::nullopt;
        }
    }
    // With n parts the last one may span 5 - n bytes: below 256 for four parts, below 2^16 for
    // three, below 2^32 for a single one. numbers is not empty here, since split_on_dots yields at
    // least one part.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    {
        // The first part goes to the top byte, the second to the next: for "1.2.3" that is 3 + (1
        // << 24) + (2 << 16).
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0)
        {
            out += '.';
        }
    }
    return out;
}

// --- IPv6 -------------------------------------------------------------------------------------------

[[nodiscard]] std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input)
{
    std::array<std::uint16_t, 8> address{};
    // piece_index is the next of the eight 16-bit pieces to fill. compress remembers the index
    // just after "::"; pieces read from there on are stored right behind it at first and moved to
    // the end once their count is known.
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto const at = [&](std::size_t i) -> int
    { return i < input.size() ? static_cast<unsigned char>(input[i]) : Eof; };

    if (at(p) == ':')
    {
        if (at(p + 1) != ':')
        {
            return std::nullopt;
        }
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != Eof)
    {
        // All eight pieces are taken and text remains. Testing this first also keeps the writes to
        // address below inside the array.
        if (piece_index == 8)
        {
            return std::nullopt;
        }
        // A colon at this point is the second one of "::", as the first was consumed after the
        // piece before it. A second "::" would leave the split of the zeros undecided, so it is
        // refused.
        if (at(p) == ':')
        {
            if (compress)
            {
                return std::nullopt;
            }
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(p)))
        {
            value = value * 0x10 + static_cast<unsigned>(ascii::hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.')
        {
            if (length == 0)
            {
                return std::nullopt;
            }
            // The digits just read as hexadecimal belong to a dotted IPv4 tail, so they are read
            // again as decimal. The tail fills two pieces, which is why it may begin at piece 6 at
            // the latest.
            p -= length;
            if (piece_index > 6)
            {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (at(p) != Eof)
            {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0)
                {
                    if (at(p) == '.' && numbers_seen < 4)
                    {
                        ++p;
                    }
                    else
                    {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(p)))
                {
                    return std::nullopt;
                }
                while (is_ascii_digit(at(p)))
                {
                    auto const number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece)
                    {
                        ipv4_piece = number;
                    }
                    else if (*ipv4_piece == 0)
                    {
                        return std::nullopt;
                    }
                    else
                    {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255)
                    {
                        return std::nullopt;
                    }
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4)
            {
                return std::nullopt;
            }
            break;
        }
        if (at(p) == ':')
        {
            ++p;
            // A single colon has to be followed by something, so "1:" fails, while in "1::" the
            // second colon is still there for the next round.
            if (at(p) == Eof)
            {
                return std::nullopt;
            }
        }
        else if (at(p) != Eof)
        {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress)
    {
        // Moves the pieces after "::" to the end, last one first, and leaves zeros in their place.
        // For "::1" the 1 was stored at index 1 with compress at 1 and piece_index at 2, so one
        // swap brings it to index 7.
        auto swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0)
        {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    }
    else if (piece_index != 8)
    {
        return std::nullopt;
    }
    return address;
}

[[nodiscard]] std::string serialize_ipv6(std::array<std::uint16_t, 8> const& address)
{
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 means that a lone zero piece is not shortened, and the strict comparison below
    // keeps the earlier of two runs of equal length.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;)
    {
        if (address[i] != 0)
        {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
        {
            ++j;
        }
        if (j - i > best_length)
        {
            best_length = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i)
    {
        if (ignore_zero && address[i] == 0)
        {
            continue;
        }
        ignore_zero = false;
        if (compress == i)
        {
            // The piece before the run has already written its own colon, so one more completes
            // the "::". At index 0 there is no such piece and both are written here.
            out += (i == 0) ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        static constexpr char Hex[] = "0123456789abcdef";
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4)
        {
            int const digit = (address[i] >> shift) & 0xF;
            // Skips leading zeros but writes the last digit regardless, so 0x00A0 gives "a0" and a
            // zero piece outside the run gives "0".
            if (digit != 0 || started || shift == 0)
            {
                out += Hex[digit];
                started = true;
            }
        }
        if (i != 7)
        {
            out += ':';
        }
    }
    out += ']';
    return out;
}

// --- Hosts ------------------------------------------------------------------------------------------

struct FreeDeleter
{
    void operator()(char* p) const { std::free(p); }
};

// Brings a decoded domain into the lower-case ASCII form that is stored and compared. The library
// is called just for domains with non-ASCII characters or an "xn--" label; an empty result counts
// as a failure on both ways. Forbidden characters are not looked for here, apart from NUL:
// parse_host does that on the result.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string const& domain)
{
    bool const ascii = std::all_of(
        domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lowered = ascii::to_lower(domain);
    if (ascii)
    {
        bool has_ace_label = false;
        for (auto label : split_on_dots(lowered))
        {
            // Looks at the lower-cased text, so that "XN--" is recognised as well.
            has_ace_label = has_ace_label || label.starts_with("xn--");
        }
        if (!has_ace_label)
        {
            // The standard's fast path: an ASCII domain without punycode labels is only lower-cased.
            if (lowered.empty())
            {
                return std::nullopt;
            }
            return lowered;
        }
    }
    // libidn2 reads a C string: a NUL (from "%00") would silently cut the domain there and leave a
    // shorter host than the link names. The standard refuses it as a forbidden code point.
    if (domain.find('\0') != std::string::npos)
    {
        return std::nullopt;
    }
    char* raw = nullptr;
    int const rc = idn2_to_ascii_8z(
        ascii ? lowered.c_str() : domain.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Takes ownership before the result is examined, so the buffer is released on the failing
    // returns too.
    std::unique_ptr<char, FreeDeleter> const owned(raw);
    if (rc != IDN2_OK || raw == nullptr || raw[0] == '\0')
    {
        return std::nullopt;
    }
    return std::string(raw);
}

// Hosts of schemes that are not special are neither decoded nor lower-cased: they keep their
// escapes and have just controls and non-ASCII bytes encoded. An empty host is accepted here, in
// contrast to domain_to_ascii.
[[nodiscard]] std::optional<std::string> parse_opaque_host(std::string_view input)
{
    for (char c : input)
    {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
        {
            return std::nullopt;
        }
    }
    std::string out;
    append_encoded(out, input, EncodeSet::C0Control);
    return out;
}

[[nodiscard]] std::optional<std::string> parse_host(std::string_view input, bool is_opaque)
{
    if (!input.empty() && input.front() == '[')
    {
        if (input.back() != ']' || input.size() < 2)
        {
            return std::nullopt;
        }
        auto const address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
        {
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    if (is_opaque)
    {
        return parse_opaque_host(input);
    }
    auto const domain = percent_decode_lossy(input);
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain)
    {
        return std::nullopt;
    }
    // Has to run on the converted text, because decoding can bring forth a delimiter that the
    // state machine did not see: "a%2Fb" has become "a/b" by now and is refused. Stored as it is,
    // href() would show a shorter host followed by a path.
    for (char c : *ascii_domain)
    {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
        {
            return std::nullopt;
        }
    }
    if (ends_in_a_number(*ascii_domain))
    {
        return parse_ipv4(*ascii_domain);
    }
    return ascii_domain;
}

// --- Path helpers -----------------------------------------------------------------------------------

[[nodiscard]] bool is_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

[[nodiscard]] bool is_normalized_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// Encoded dots count as dots, in either case of the hex letter. The Path state leaves '%' alone,
// so "%2E" arrives here as it was written.
[[nodiscard]] bool is_single_dot_segment(std::string_view s)
{
    return s == "." || ascii::to_lower(s) == "%2e";
}

[[nodiscard]] bool is_double_dot_segment(std::string_view s)
{
    // The accepted spellings are 2, 4 or 6 bytes long, so other segments are dismissed without
    // making a lower-cased copy of each.
    if (s.size() != 2 && s.size() != 4 && s.size() != 6)
    {
        return false;
    }
    auto const lower = ascii::to_lower(s);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

void shorten_path(Url& url)
{
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0]))
    {
        return;
    }
    if (!url.path.empty())
    {
        url.path.pop_back();
    }
}

// --- The state machine ------------------------------------------------------------------------------

enum class State : std::uint8_t
{
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Each round looks at the byte at p, lets the current state act on it and then moves p on by one.
// A state that wants the next state to see the same byte steps p back first. The end of input is a
// round of its own with c equal to Eof, in which the open component is completed; a step back
// there brings Eof to the next state too. The input must already be trimmed and free of tabs and
// line breaks, as parse() leaves it.
[[nodiscard]] std::optional<Url> run_parser(std::string const& input)
{
    Url url;
    State state = State::SchemeStart;
    // Holds the raw or encoded text of the component being read. Most states expect to find it
    // empty, so a state that uses it up clears it; the drive-letter case in FileHost is the
    // exception.
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    auto const n = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t p = 0;

    auto const at = [&](std::ptrdiff_t i) -> int
    { return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : Eof; };
    auto const remaining_starts_with = [&](std::string_view prefix)
    {
        auto const from = p + 1;
        return from <= n &&
               std::string_view(input).substr(static_cast<std::size_t>(from)).starts_with(prefix);
    };

    for (;;)
    {
        int const c = at(p);
        switch (state)
        {
        case State::SchemeStart:
            if (is_ascii_alpha(c))
            {
                buffer += ascii::to_lower(static_cast<char>(c));
                state = State::Scheme;
            }
            else
            {
                state = State::NoScheme;
                --p;
            }
            break;

        case State::Scheme:
            if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')
            {
                buffer += ascii::to_lower(static_cast<char>(c));
            }
            else if (c == ':')
            {
                url.scheme = std::move(buffer);
                // A moved-from string has an unspecified value, so it is cleared before the next
                // state appends to it.
                buffer.clear();
                if (url.scheme == "file")
                {
                    state = State::File;
                }
                else if (url.is_special())
                {
                    state = State::SpecialAuthoritySlashes;
                }
                else if (remaining_starts_with("/"))
                {
                    state = State::PathOrAuthority;
                    ++p;
                }
                else
                {
                    // A scheme that is not special and has no slash after it, as in "mailto:x",
                    // has a path without structure. It is kept as one string in path[0], which the
                    // OpaquePath state and pathname() rely on.
                    url.opaque_path = true;
                    url.path.assign(1, std::string());
                    state = State::OpaquePath;
                }
            }
            else
            {
                buffer.clear();
                state = State::NoScheme;
                // Becomes 0 at the end of the round, so the text is read again from its start.
                p = -1;
            }
            break;

        case State::NoScheme:
            // Without a base URL, anything that lacks a scheme is not a URL.
            return std::nullopt;

        case State::SpecialAuthoritySlashes:
            if (c == '/' && remaining_starts_with("/"))
            {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            }
            else
            {
                state = State::SpecialAuthorityIgnoreSlashes;
                --p;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\')
            {
                state = State::Authority;
                --p;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/')
            {
                state = State::Authority;
            }
            else
            {
                state = State::Path;
                --p;
            }
            break;

        // Gathers text until it is clear whether it was credentials or the host. An '@' shows that
        // all before it was credentials; a delimiter or the end shows that the text since the last
        // '@' is the host.
        case State::Authority:
            if (c == '@')
            {
                if (at_sign_seen)
                {
                    // With a further '@', the previous one turns out to have been part of the
                    // credentials and is put back encoded. For "a@b@h" the user name is first "a"
                    // and then grows to "a%40b". The Userinfo set leaves '%' as it is, so this
                    // escape survives the loop below.
                    buffer.insert(0, "%40");
                }
                at_sign_seen = true;
                for (char ch : buffer)
                {
                    // Just the first colon separates name and password; later ones are encoded, so
                    // "u:p:q@h" gives the password "p%3Aq". The flag outlives this round, so text
                    // before a later '@' goes on filling the password.
                    if (ch == ':' && !password_token_seen)
                    {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username,
                                   std::string_view(&ch, 1),
                                   EncodeSet::Userinfo);
                }
                buffer.clear();
            }
            else if (c == Eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\'))
            {
                // Credentials without a host, as in "u@/", are refused for every scheme.
                if (at_sign_seen && buffer.empty())
                {
                    return std::nullopt;
                }
                // Goes back to just before the host, so that Host reads it from its first byte.
                // With "h.x" in the buffer and p on the delimiter at 20, p becomes 16 and the next
                // round starts at 17. This needs the buffer to hold exactly the bytes read since
                // the last '@'.
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            }
            else
            {
                buffer += static_cast<char>(c);
            }
            break;

        case State::Host:
            // Colons inside brackets belong to an IPv6 address, so "[::1]:81" is split at the last
            // one here.
            if (c == ':' && !inside_brackets)
            {
                if (buffer.empty())
                {
                    return std::nullopt;
                }
                auto host = parse_host(buffer, !url.is_special());
                if (!host)
                {
                    return std::nullopt;
                }
                url.host = std::move(*host);
                buffer.clear();
                state = State::Port;
            }
            else if (c == Eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\'))
            {
                --p;
                if (url.is_special() && buffer.empty())
                {
                    return std::nullopt;
                }
                auto host = parse_host(buffer, !url.is_special());
                if (!host)
                {
                    return std::nullopt;
                }
                url.host = std::move(*host);
                buffer.clear();
                state = State::PathStart;
            }
            else
            {
                if (c == '[')
                {
                    inside_brackets = true;
                }
                if (c == ']')
                {
                    inside_brackets = false;
                }
                buffer += static_cast<char>(c);
            }
            break;

        case State::Port:
            if (is_ascii_digit(c))
            {
                buffer += static_cast<char>(c);
            }
            else if (c == Eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\'))
            {
                // A colon without digits is accepted and leaves the port unset.
                if (!buffer.empty())
                {
                    std::uint32_t port = 0;
                    for (char d : buffer)
                    {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        // Tested after each digit, so the number cannot overflow however long the
                        // text is. Leading zeros do no harm: "00081" is port 81.
                        if (port > 65535)
                        {
                            return std::nullopt;
                        }
                    }
                    // The default port is dropped, so a URL with ":443" on https and one without
                    // it yield the same record and the same href(). A scheme without a default
                    // compares unequal to any port.
                    if (default_port(url.scheme) == port)
                    {
                        url.port.reset();
                    }
                    else
                    {
                        url.port = static_cast<std::uint16_t>(port);
                    }
                    buffer.clear();
                }
                state = State::PathStart;
                --p;
            }
            else
            {
                return std::nullopt;
            }
            break;

        case State::File:
            url.scheme = "file";
            url.host = std::string();
            if (c == '/' || c == '\\')
            {
                state = State::FileSlash;
            }
            else
            {
                state = State::Path;
                --p;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\')
            {
                state = State::FileHost;
            }
            else
            {
                state = State::Path;
                --p;
            }
            break;

        case State::FileHost:
            if (c == Eof || c == '/' || c == '\\' || c == '?' || c == '#')
            {
                --p;
                if (is_windows_drive_letter(buffer))
                {
                    // The drive-letter quirk: the buffer is kept and becomes the first path segment.
                    state = State::Path;
                }
                else if (buffer.empty())
                {
                    url.host = std::string();
                    state = State::PathStart;
                }
                else
                {
                    auto host = parse_host(buffer, false);
                    if (!host)
                    {
                        return std::nullopt;
                    }
                    // This machine's name and no name mean the same, so both are stored as an
                    // empty host.
                    if (*host == "localhost")
                    {
                        host->clear();
                    }
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            }
            else
            {
                buffer += static_cast<char>(c);
            }
            break;

        case State::PathStart:
            // Special URLs go on to Path even at the end of input, where the empty buffer is
            // stored as one empty segment: that gives the path "/" to a URL that ends after its
            // host. Other schemes keep an empty path there.
            if (url.is_special())
            {
                state = State::Path;
                if (c != '/' && c != '\\')
                {
                    --p;
                }
            }
            else if (c == '?')
            {
                url.query = std::string();
                state = State::Query;
            }
            else if (c == '#')
            {
                url.fragment = std::string();
                state = State::Fragment;
            }
            else if (c != Eof)
            {
                state = State::Path;
                if (c != '/')
                {
                    --p;
                }
            }
            break;

        case State::Path:
            if (c == Eof || c == '/' || (url.is_special() && c == '\\') || c == '?' || c == '#')
            {
                bool const slash = c == '/' || (url.is_special() && c == '\\');
                // A dot segment at the very end still stands for a folder, so an empty segment is
                // added to keep the closing slash: "/a/b/.." becomes "/a/" and "/a/." stays "/a/".
                // With a slash after it nothing is added, as the next segment follows: "/a/../b"
                // becomes "/b".
                if (is_double_dot_segment(buffer))
                {
                    shorten_path(url);
                    if (!slash)
                    {
                        url.path.emplace_back();
                    }
                }
                else if (is_single_dot_segment(buffer) && !slash)
                {
                    url.path.emplace_back();
                }
                else if (!is_single_dot_segment(buffer))
                {
                    // Only the first segment of a file URL can be a drive, so "C|" further down
                    // the path is an ordinary name.
                    if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
                    {
                        buffer[1] = ':';
                    }
                    url.path.push_back(buffer);
                }
                buffer.clear();
                if (c == '?')
                {
                    url.query = std::string();
                    state = State::Query;
                }
                if (c == '#')
                {
                    url.fragment = std::string();
                    state = State::Fragment;
                }
            }
            else
            {
                // The buffer holds encoded text in this state, so it can be stored as it is.
                // Encoding byte by byte gives the same result as encoding the segment whole.
                append_encoded(
                    buffer, std::string_view(input).substr(static_cast<std::size_t>(p), 1), EncodeSet::Path);
            }
            break;

        case State::OpaquePath:
            if (c == '?')
            {
                url.query = std::string();
                state = State::Query;
            }
            else if (c == '#')
            {
                url.fragment = std::string();
                state = State::Fragment;
            }
            else if (c != Eof)
            {
                // The lightest set applies: spaces, quotes and slashes in an opaque path stay as
                // they were written.
                append_encoded(url.path[0],
                               std::string_view(input).substr(static_cast<std::size_t>(p), 1),
                               EncodeSet::C0Control);
            }
            break;

        case State::Query:
            if (c == '#' || c == Eof)
            {
                // The query is encoded in one go at its end. For special schemes an apostrophe is
                // encoded in addition. A further '?' is ordinary text, as in "?a?b".
                append_encoded(
                    *url.query, buffer, url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                buffer.clear();
                if (c == '#')
                {
                    url.fragment = std::string();
                    state = State::Fragment;
                }
            }
            else
            {
                buffer += static_cast<char>(c);
            }
            break;

        case State::Fragment:
            if (c != Eof)
            {
                append_encoded(*url.fragment,
                               std::string_view(input).substr(static_cast<std::size_t>(p), 1),
                               EncodeSet::Fragment);
            }
            break;
        }
        // Tested after the state has acted, so the Eof round takes place before the loop ends, and
        // p is not moved past n.
        if (p >= n)
        {
            break;
        }
        ++p;
    }
    return url;
}

} // namespace

bool Url::is_special() const
{
    return is_special_scheme(scheme);
}

std::string Url::host_and_port() const
{
    // No host gives an empty text, and so does an empty host without a port; callers that must
    // tell the two apart have to look at host itself.
    if (!host)
    {
        return {};
    }
    std::string out = *host;
    if (port)
    {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

std::string Url::pathname() const
{
    if (opaque_path)
    {
        return path.empty() ? std::string() : path[0];
    }
    // Each segment brings its own leading slash, so "a" followed by an empty segment gives "/a/",
    // and an empty path gives an empty text.
    std::string out;
    for (auto const& segment : path)
    {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::search() const
{
    // An empty query reads like a missing one here, whereas href() keeps its '?'. hash() treats
    // the fragment in the same way.
    return (query && !query->empty()) ? "?" + *query : std::string();
}

std::string Url::hash() const
{
    return (fragment && !fragment->empty()) ? "#" + *fragment : std::string();
}

// Joins the stored parts without encoding anything, so a caller that changes a field has to put
// encoded text there.
std::string Url::href() const
{
    std::string out = scheme + ":";
    if (host)
    {
        out += "//";
        // A password without a user name is written as ":p@", so the '@' is needed as soon as
        // either is there.
        if (!username.empty() || !password.empty())
        {
            out += username;
            if (!password.empty())
            {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += host_and_port();
    }
    else if (!opaque_path && path.size() > 1 && path[0].empty())
    {
        // Keeps "//" at the start of a host-less path from reading back as an authority.
        out += "/.";
    }
    out += pathname();
    if (query)
    {
        out += '?';
        out += *query;
    }
    if (fragment)
    {
        out += '#';
        out += *fragment;
    }
    return out;
}

// "file" is special but has no port, so it yields none like any unknown scheme. The parser uses
// this to drop redundant ports.
std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
    {
        return 80;
    }
    if (scheme == "https" || scheme == "wss")
    {
        return 443;
    }
    if (scheme == "ftp")
    {
        return 21;
    }
    return std::nullopt;
}

std::optional<Url> parse(std::string_view input)
{
    // Invalid UTF-8 reads as U+FFFD, as it would in any text the standard is written for.
    auto const text = utf8_lossy(input);
    // The cast matters where char is signed: bytes of non-ASCII characters would be negative there
    // and be trimmed as if they were spaces.
    auto const is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_c0_or_space(text[begin]))
    {
        ++begin;
    }
    while (end > begin && is_c0_or_space(text[end - 1]))
    {
        --end;
    }
    std::string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
    {
        // Tabs and line breaks are removed anywhere in the text, so a link wrapped over two lines
        // still reads as one. Spaces inside stay and are encoded by the parser. The order follows
        // from this: trimming first, then removal.
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
        {
            cleaned += text[i];
        }
    }
    return run_parser(cleaned);
}

// Splits at '&' and then at the first '=', so "a=b=c" gives the value "b=c". Empty stretches are
// skipped and a name without '=' gets an empty value: "a=1&&b" gives ("a", "1") and ("b", "").
// Order and repeated names are kept. A leading '?' is not removed and would become part of the
// first name.
FormPairs parse_form(std::string_view query)
{
    FormPairs pairs;
    std::size_t start = 0;
    while (start <= query.size())
    {
        auto amp = query.find('&', start);
        if (amp == std::string_view::npos)
        {
            amp = query.size();
        }
        auto const sequence = query.substr(start, amp - start);
        // After the last stretch this lies one past the size, which ends the loop; a query that
        // ends in '&' has one more, empty stretch.
        start = amp + 1;
        if (sequence.empty())
        {
            continue;
        }
        auto const eq = sequence.find('=');
        std::string name(sequence.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1));
        // Has to come before decoding: a literal plus sign arrives as "%2B" and would otherwise
        // turn into a space as well.
        std::replace(name.begin(), name.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        pairs.emplace_back(percent_decode_lossy(name), percent_decode_lossy(value));
    }
    return pairs;
}

// For text that is to become one piece of a URL: separators are encoded, and so is '%', so "a/b
// 5%" becomes "a%2Fb%205%25". Text that is already encoded would be encoded again. Bytes are taken
// as they come, without the UTF-8 repair that serialize_form does.
std::string percent_encode_component(std::string_view text)
{
    std::string out;
    append_encoded(out, text, EncodeSet::Component);
    return out;
}

// The counterpart of parse_form: a space becomes '+' and a real plus sign "%2B", so names and
// values of valid UTF-8 come back unchanged. The exception is a pair with both parts empty, which
// is written as "=" and read back as such a pair.
std::string serialize_form(FormPairs const& pairs)
{
    std::string out;
    auto const encode = [&out](std::string_view text)
    {
        for (char ch : utf8_lossy(text))
        {
            if (ch == ' ')
            {
                out += '+';
            }
            else if (in_set(static_cast<unsigned char>(ch), EncodeSet::FormUrlencoded))
            {
                percent_encode_byte(out, static_cast<unsigned char>(ch));
            }
            else
            {
                out += ch;
            }
        }
    };
    bool first = true;
    for (auto const& [name, value] : pairs)
    {
        if (!first)
        {
            out += '&';
        }
        first = false;
        encode(name);
        out += '=';
        encode(value);
    }
    return out;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A '%' without two hex digits after
// it stays as it is, as in "100%" or "%zz". The result may be any bytes, including NUL and broken
// UTF-8.
std::string percent_decode_bytes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2]))
        {
            out += static_cast<char>(ascii::hex_value(text[i + 1]) * 16 + ascii::hex_value(text[i + 2]));
            i += 2;
        }
        else
        {
            out += text[i];
        }
    }
    return out;
}

// Copies valid UTF-8 unchanged and puts U+FFFD in place of whatever is not. Each round consumes at
// least one byte, so the loop ends for any input. The output can be longer than the input, since
// one bad byte becomes three.
std::string utf8_lossy(std::string_view bytes)
{
    static constexpr std::string_view Replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size())
    {
        // Paths and names are mostly ASCII: a run of it goes over in one append, not byte by byte.
        std::size_t run = i;
        while (run + 8 <= bytes.size())
        {
            std::uint64_t word = 0;
            // memcpy reads the eight bytes without requiring them to be aligned. The mask tests
            // the top bit of each byte, so the byte order of the machine does not matter.
            std::memcpy(&word, bytes.data() + run, 8);
            if ((word & 0x8080808080808080ULL) != 0)
            {
                break;
            }
            run += 8;
        }
        while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80)
        {
            ++run;
        }
        if (run > i)
        {
            out.append(bytes.substr(i, run - i));
            i = run;
            continue;
        }
        auto const b = static_cast<unsigned char>(bytes[i]);
        std::size_t needed = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        // 0xC0 and 0xC1 are left out, as they could only begin overlong forms of ASCII characters.
        // With stray continuation bytes and those above 0xF4 they end in the last branch.
        if (b >= 0xC2 && b <= 0xDF)
        {
            needed = 1;
        }
        else if (b >= 0xE0 && b <= 0xEF)
        {
            needed = 2;
            // The first continuation byte has a narrower range after some lead bytes. After 0xE0
            // and 0xF0 the raised lower bound shuts out overlong forms; after 0xED the upper bound
            // shuts out surrogates, and after 0xF4 code points beyond U+10FFFF.
            lower = (b == 0xE0) ? 0xA0 : 0x80;
            upper = (b == 0xED) ? 0x9F : 0xBF;
        }
        else if (b >= 0xF0 && b <= 0xF4)
        {
            needed = 3;
            lower = (b == 0xF0) ? 0x90 : 0x80;
            upper = (b == 0xF4) ? 0x8F : 0xBF;
        }
        else
        {
            out += Replacement;
            ++i;
            continue;
        }
        // The maximal valid prefix of the sequence is consumed; a bad continuation byte is read again
        // on its own, as the WHATWG and Unicode decoders do.
        std::size_t j = i + 1;
        std::size_t seen = 0;
        while (seen < needed && j < bytes.size())
        {
            auto const cont = static_cast<unsigned char>(bytes[j]);
            if (cont < lower || cont > upper)
            {
                break;
            }
            // The narrowed range holds for the first continuation byte alone; the later ones may
            // be anything from 0x80 to 0xBF.
            lower = 0x80;
            upper = 0xBF;
            ++seen;
            ++j;
        }
        if (seen == needed)
        {
            out.append(bytes.substr(i, j - i));
        }
        else
        {
            // One mark stands for the whole broken start: E2 82 41 gives a single U+FFFD for the
            // first two bytes, and the 41 is then read as "A". Input that ends inside a sequence
            // is treated alike.
            out += Replacement;
        }
        i = j;
    }
    return out;
}

std::string percent_decode_lossy(std::string_view text)
{
    // The repair has to follow the decoding, since a character may be spread over several escapes:
    // "%C3%A9" is valid just as a pair, and "%C3" alone becomes U+FFFD.
    return utf8_lossy(percent_decode_bytes(text));
}

} // namespace url
