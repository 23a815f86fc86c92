#pragma once

// The one HTTP client of the back end (libcurl, in process): GET and POST with a connection and a
// total time limit, a cap on the body, a stop check polled while the transfer runs, and https only,
// redirects included, except for loopback origins (127.0.0.1, ::1, localhost), which tests and local
// services use over plain http.
//
// Threading: every call blocks its thread until the transfer ends; calls on different threads are
// independent (one easy handle each). The callbacks run on the calling thread.
// Errors: `Failure` says why a transfer ended without a complete answer; `message` is a Chinese
// sentence of what happened (or the callback's sentence), which callers wrap in their sentence and may
// show; `detail` is libcurl's own English description, for the log only. HTTP statuses of 400 and above
// are answers, not failures: the caller decides.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace http_client
{

struct Request
{
    std::string url;
    std::string method = "GET"; // "GET", "POST" or "HEAD"
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body; // POST body
    std::string user_agent = "Movuna";
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds total_timeout{120};
    // Bodies longer than this end the transfer with Failure::TooLarge; 0: no cap.
    std::uint64_t max_body_bytes = 0;
    // Polled by the transfer about every second and on every chunk; true ends it with Failure::Stopped.
    std::function<bool()> stop_requested;
    // The system's proxy settings (the *_proxy environment); false switches every proxy off.
    bool use_system_proxy = true;
    // false: a 3xx answer is returned as it is, its Location among the head's headers, never followed
    // (requests that carry a secret, callers that check and follow each hop themselves).
    bool follow_redirects = true;
    // Ends the transfer as a time-out when no byte arrives for this long; unset: only the total limit.
    std::optional<std::chrono::seconds> idle_timeout;
    // Once the body's first byte other than keep-alive blanks (space, CR, LF) has come, fewer than
    // `bytes` in a span of `span` ends the transfer as a time-out: a service that drips its answer.
    struct MinimumRate
    {
        std::uint64_t bytes = 0;
        std::chrono::seconds span{0};
    };
    std::optional<MinimumRate> minimum_rate;
    // Plain http to any host, for fetches that must reach what a web page named (media size probes).
    bool allow_plain_http = false;
    // For downloads from a configured release server: every hop, redirects included, goes over https to
    // a public host; private, link-local and loopback addresses (also those a name resolves to) are
    // refused, unless the origin itself is loopback, whose hops may stay on loopback over http too.
    bool public_hosts_only = false;
    // An http CONNECT proxy ("127.0.0.1:port") and a CA bundle file; empty: none and the system's.
    // Only the test launcher sets them.
    std::string proxy;
    std::string ca_file;
};

enum class Failure : std::uint8_t
{
    Refused,  // the address is not https (nor loopback http), could not be parsed, or (public_hosts_only)
              // names a private host
    Transport, // connection, TLS, timeout, redirect to a refused scheme or (public_hosts_only) host
    Stopped,  // the stop check asked for it
    TooLarge, // more than max_body_bytes
    Callback, // a chunk handler refused the data; `message` is its sentence
};

// What a Transport failure was, for callers that answer each differently.
enum class Cause : std::uint8_t
{
    Other,
    Timeout, // a time limit ran out (connection, idle or total)
    Connect, // name resolution, connection, TLS or sending the request failed
    Init,    // the transfer could not be set up (no connection was tried)
};

struct TransferError
{
    Failure failure = Failure::Transport;
    std::string message;
    Cause cause = Cause::Other;
    std::string detail; // libcurl's text of a transport failure, for the log; empty otherwise
    bool after_head = false; // the answer's head had come: the failure was in reading its body
};

struct Head
{
    long status = 0;
    std::optional<std::uint64_t> content_length; // when the server announced one
    // The Content-Type header when present and made only of tab and bytes 0x20 to 0x7E.
    std::optional<std::string> content_type;
    // The response's header lines as received (name, value without surrounding blanks); with redirects
    // followed, those of the last response.
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first header whose name equals `name` ignoring ASCII case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Whether `url` may be fetched: https, or http to a loopback host.
[[nodiscard]] bool is_allowed_url(std::string_view url);

// Whether `host` (a name, a dotted IPv4 address or an IPv6 address, brackets allowed) names this machine
// or a private, link-local, shared or unspecified address: "localhost" and its subdomains, 127/8, 10/8,
// 172.16/12, 192.168/16, 169.254/16, 100.64/10, 0/8, ::1, ::, fc00::/7, fe80::/10 and IPv4-mapped forms.
// Other names are not resolved here.
[[nodiscard]] bool is_private_host(std::string_view host);

// The Chinese sentence for a libcurl result code, as `TransferError::message` carries it.
[[nodiscard]] std::string transport_failure_text(int curl_code);

// Streams the body: `on_head` once before the first chunk (an error ends the transfer with
// Failure::Callback before any chunk), then `on_chunk` per piece. Returns the head.
[[nodiscard]] std::variant<Head, TransferError>
stream(Request const& request,
       std::function<Result<void>(Head const&)> const& on_head,
       std::function<Result<void>(std::string_view)> const& on_chunk);

struct TextResponse
{
    long status = 0;
    std::string body;
    std::optional<std::string> content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The whole body in memory (bounded by max_body_bytes).
[[nodiscard]] std::variant<TextResponse, TransferError> fetch(Request const& request);

} // namespace http_client
