#pragma once

// URL parsing and serialisation after the WHATWG URL Standard, the application/x-www-form-urlencoded
// codec, and percent decoding, for links that come from outside (pasted text, logs, web pages).
//
// The parser is the standard's basic URL parser without a base URL and without state overrides: every
// scheme is accepted (http, https and file get their special handling; other schemes keep opaque paths
// and hosts), hosts are lower-cased, domains go through UTS 46 (non-transitional) to ASCII, IPv4 and
// IPv6 hosts are parsed and written in their canonical form, default ports are dropped, and every
// component is percent-encoded with the standard's sets. Where the standard replaces invalid UTF-8 by
// U+FFFD, so do we: input bytes that are not valid UTF-8 are read as U+FFFD.
//
// Departure from the standard: non-ASCII domains are converted by libidn2, which also applies the
// IDNA2008 rules the standard leaves out. Domains holding code points that IDNA2008 disallows (emoji,
// for example), labels that begin or end with a hyphen or hold "--" in third and fourth place, and
// labels that fail libidn2's bidi rule are therefore refused where the standard would accept them.
//
// Threading: pure functions on values; any thread may call them.
// Errors: `parse` gives no value for input the standard calls a failure; nothing else fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url
{

// One parsed URL. Invariants: `scheme` is lower-case ASCII; `host` is already serialised (domain,
// dotted IPv4, "[...]" IPv6, opaque host or empty); `port` never holds the scheme's default port; with
// `opaque_path` set, `path` holds exactly one element.
struct Url
{
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;
    bool opaque_path = false;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    [[nodiscard]] bool is_special() const;

    // The standard's serialisation ("href").
    [[nodiscard]] std::string href() const;
    // Host with ":port" when a port is set ("host"); empty without a host.
    [[nodiscard]] std::string host_and_port() const;
    // Path serialisation ("pathname").
    [[nodiscard]] std::string pathname() const;
    // "?" and the query, or empty when the query is absent or empty ("search").
    [[nodiscard]] std::string search() const;
    // "#" and the fragment, or empty when the fragment is absent or empty ("hash").
    [[nodiscard]] std::string hash() const;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The standard's basic URL parser, with no base URL. No value means the input is not a valid URL.
[[nodiscard]] std::optional<Url> parse(std::string_view input);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: name-value pairs of a query (without its leading "?"), decoded;
// "+" reads as a blank and invalid UTF-8 becomes U+FFFD.
[[nodiscard]] FormPairs parse_form(std::string_view query);
// The pairs written back: blanks as "+", every byte but ASCII letters, digits, "*", "-", "." and "_"
// percent-encoded.
[[nodiscard]] std::string serialize_form(FormPairs const& pairs);

// The text percent-encoded as a URL component (JavaScript's encodeURIComponent): every byte but ASCII
// letters, digits and "-_.!~*'()" as "%XX" with upper-case hex.
[[nodiscard]] std::string percent_encode_component(std::string_view text);

// Replaces each "%" followed by two hexadecimal digits by the byte they give; everything else stays.
// The result is bytes, not necessarily UTF-8.
[[nodiscard]] std::string percent_decode_bytes(std::string_view text);
// Reads bytes as UTF-8, replacing every maximal invalid sequence by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// percent_decode_bytes followed by utf8_lossy.
[[nodiscard]] std::string percent_decode_lossy(std::string_view text);

} // namespace url
