/*
 * Runs one blocking libcurl transfer per call and returns either the answer's head or a typed
 * error. stream vets the address, then hands a Transfer on its own stack to the header, body,
 * progress and socket callbacks, which run inside curl_easy_perform. A callback that ends the
 * transfer stores its reason in Transfer::abort before returning the value libcurl takes as
 * failure, and stream reads abort before the curl code. With public_hosts_only the host is checked
 * in the first URL, in redirect targets and, without a proxy, in the address about to be
 * connected. fetch is stream with a handler that collects the body.
 */
#include "base/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "base/ascii.hpp"

namespace http_client
{

namespace
{

// libcurl's process-wide set-up must run once before the first handle, and never concurrently.
void ensure_global_init()
{
    static std::once_flag once;
    // Threads that arrive during the set-up wait here until it is finished, so none of them goes
    // on to curl_easy_init too early.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Both parts are kept in lower case, so callers may compare them with plain ==.
struct UrlParts
{
    std::string scheme;
    std::string host;
};

// Uses libcurl's own URL parser, so the host judged here is the one libcurl will connect to. A URL
// without a scheme is an error, since no flag asks for a default one.
std::optional<UrlParts> parse_url(std::string_view url)
{
    CURLU* handle = curl_url();
    if (handle == nullptr)
    {
        return std::nullopt;
    }
    // curl_url_set wants a terminated string, which a string_view does not promise.
    std::string const copy(url);
    std::optional<UrlParts> parts;
    if (curl_url_set(handle, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK)
    {
        // Both start as null because the second get is skipped when the first fails; curl_free
        // accepts null, so the clean-up below serves every outcome.
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK)
        {
            parts = UrlParts{ascii::to_lower(scheme), ascii::to_lower(host)};
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return parts;
}

// The returned text belongs to the curl handle, hence the copy. One byte outside tab and 0x20 to
// 0x7E drops the whole value instead of being cut out.
std::optional<std::string> content_type_of(CURL* curl)
{
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) != CURLE_OK || type == nullptr)
    {
        return std::nullopt;
    }
    std::string_view const text(type);
    for (char const c : text)
    {
        auto const b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E))
        {
            return std::nullopt;
        }
    }
    return std::string(text);
}

bool is_loopback_host(std::string_view host)
{
    return host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost";
}

// `reference` (a Location value) read against `base`, as the redirect would follow it.
std::optional<UrlParts> resolve_against(std::string const& base, std::string const& reference)
{
    CURLU* handle = curl_url();
    if (handle == nullptr)
    {
        return std::nullopt;
    }
    std::optional<UrlParts> parts;
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK)
    {
        char* text = nullptr;
        if (curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK)
        {
            parts = parse_url(text);
        }
        curl_free(text);
    }
    curl_url_cleanup(handle);
    return parts;
}

// Whether a hop to `target` keeps to the public-hosts rule of a transfer whose origin is (or is not)
// loopback.
bool public_hop_allowed(UrlParts const& target, bool origin_loopback)
{
    if (origin_loopback && is_loopback_host(target.host) && (target.scheme == "http" || target.scheme == "https"))
    {
        return true;
    }
    // Judges only the name as written. A public name that resolves to a private address gets past
    // this test and is left to on_open_socket.
    return target.scheme == "https" && !is_private_host(target.host);
}

// Whether libcurl will connect through a proxy (set on the request, or taken from the environment the
// way libcurl reads it), in which case the connected address is the proxy's, not the host's.
bool through_proxy(Request const& request, std::string_view scheme)
{
    if (!request.proxy.empty())
    {
        return true;
    }
    if (!request.use_system_proxy)
    {
        return false;
    }
    // An empty variable counts as unset.
    auto const set = [](char const* name)
    {
        char const* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    // Upper-case HTTP_PROXY is left out because libcurl ignores it too: a CGI server fills that
    // variable from a client's Proxy header.
    return set("all_proxy") || set("ALL_PROXY") ||
           (scheme == "https" ? (set("https_proxy") || set("HTTPS_PROXY")) : set("http_proxy"));
}

// State shared by the callbacks of one transfer. The pointers borrow stream's arguments and
// handle, which stay alive until curl_easy_perform has returned.
struct Transfer
{
    Request const* request = nullptr;
    std::function<Result<void>(Head const&)> const* on_head = nullptr;
    std::function<Result<void>(std::string_view)> const* on_chunk = nullptr;
    CURL* curl = nullptr;
    bool head_sent = false;
    std::uint64_t received = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // Why a callback ended the transfer. It must be set before the callback reports failure,
    // otherwise stream can only describe libcurl's generic code.
    std::optional<TransferError> abort;
    bool origin_loopback = false;
    long response_status = 0; // of the response whose head is being read
    // The minimum-rate window: when it began (unset until content began) and the bytes received then.
    std::optional<std::chrono::steady_clock::time_point> window_start;
    std::uint64_t window_bytes = 0;

    // False (and the abort set) when the answer has come slower than the request's minimum rate.
    bool keeps_minimum_rate()
    {
        auto const& rate = request->minimum_rate;
        if (!rate || !window_start)
        {
            return true;
        }
        auto const now = std::chrono::steady_clock::now();
        // Windows follow one another and do not slide; nothing is judged before a span is full.
        // With 1000 bytes per 10 s, a window begun at 5000 bytes fails after 10 s at 5600
        // received, while 6000 passes and opens the next window there.
        if (now - *window_start < rate->span)
        {
            return true;
        }
        if (received - window_bytes < rate->bytes)
        {
            abort = TransferError{Failure::Transport, "连接超时，请检查网络后重试", Cause::Timeout, "answer slower than the minimum rate"};
            return false;
        }
        window_start = now;
        window_bytes = received;
        return true;
    }

    // Called for each chunk and once more after a successful transfer, so an answer without a body
    // still reaches the handler. It returns false only with abort set, which stream relies on when
    // it dereferences abort.
    bool send_head()
    {
        if (head_sent)
        {
            return true;
        }
        // Set before the handler runs, so a head that is refused is not offered a second time.
        head_sent = true;
        Head head;
        head.headers = headers;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        // libcurl reports -1 when the length is unknown; content_length then stays unset.
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        {
            head.content_length = static_cast<std::uint64_t>(length);
        }
        head.content_type = content_type_of(curl);
        if (on_head != nullptr && *on_head)
        {
            if (auto accepted = (*on_head)(head); !accepted)
            {
                abort = TransferError{Failure::Callback, accepted.error().message};
                return false;
            }
        }
        return true;
    }
};

// libcurl takes any return value other than the byte count as a write error and ends the transfer.
// The order matters: stop check, head, size cap, rate, and only then the chunk handler.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const bytes = size * count;
    if (transfer.request->stop_requested && transfer.request->stop_requested())
    {
        transfer.abort = TransferError{Failure::Stopped, "已停止"};
        return 0;
    }
    if (!transfer.send_head())
    {
        return 0;
    }
    std::uint64_t const cap = transfer.request->max_body_bytes;
    // A chunk that would cross the cap is refused whole: with a cap of 100 and 90 received, 20
    // more bytes end the transfer and none of them is delivered. Reaching exactly 100 is allowed.
    if (cap != 0 && transfer.received + bytes > cap)
    {
        transfer.abort = TransferError{Failure::TooLarge, "服务器返回的内容超过大小上限"};
        return 0;
    }
    if (transfer.request->minimum_rate && !transfer.window_start)
    {
        std::string_view const chunk(data, bytes);
        if (chunk.find_first_not_of(" \r\n") != std::string_view::npos)
        {
            transfer.window_start = std::chrono::steady_clock::now();
            // Taken before this chunk is added, so the chunk that opens the window counts towards
            // it: after 3 blank bytes, a 10-byte chunk gives 13 - 3 = 10.
            transfer.window_bytes = transfer.received;
        }
    }
    transfer.received += bytes;
    if (!transfer.keeps_minimum_rate())
    {
        return 0;
    }
    if (auto taken = (*transfer.on_chunk)(std::string_view(data, bytes)); !taken)
    {
        transfer.abort = TransferError{Failure::Callback, taken.error().message};
        return 0;
    }
    return bytes;
}

// Called by libcurl once per header line, status lines included. The blank line that ends a header
// block has no colon and passes through without effect.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/"))
    {
        transfer.headers.clear(); // a new response (after a redirect or a 100 Continue)
        auto const space = line.find(' ');
        // For "HTTP/1.1 302 Found" the space is at 8 and the three characters from 9 give 302. A
        // status line without a space gives 0, which the redirect check below ignores.
        transfer.response_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        return size * count;
    }
    auto const colon = line.find(':');
    if (colon != std::string_view::npos)
    {
        auto const trim = [](std::string_view text)
        {
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            {
                text.remove_prefix(1);
            }
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
            {
                text.remove_suffix(1);
            }
            return text;
        };
        // Splits at the first colon only, so the colons inside a Location URL stay in the value.
        // The strings are copies because libcurl's buffer holds good only during this call.
        transfer.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        Request const& request = *transfer.request;
        if (request.public_hosts_only && request.follow_redirects && transfer.response_status >= 300 &&
            transfer.response_status < 400 && ascii::to_lower(transfer.headers.back().first) == "location")
        {
            // Checked before libcurl follows it: the next hop must keep to the rule as the first did.
            char* current = nullptr;
            // The effective URL is that of the hop being answered, so in a chain of redirects a
            // relative Location is read against the latest address and not the first.
            curl_easy_getinfo(transfer.curl, CURLINFO_EFFECTIVE_URL, &current);
            auto const target = resolve_against(current != nullptr ? current : request.url, transfer.headers.back().second);
            if (!target || !public_hop_allowed(*target, transfer.origin_loopback))
            {
                transfer.abort = TransferError{Failure::Transport, "下载地址被重定向到不允许的位置（只允许 https 公网地址），已停止下载"};
                return 0;
            }
        }
    }
    return size * count;
}

// Refuses a connection to a private, link-local or loopback address (a public name may resolve to one)
// unless the origin itself is loopback and so is the address.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address)
{
    auto& transfer = *static_cast<Transfer*>(user);
    char text[INET6_ADDRSTRLEN] = {};
    bool readable = false;
    bool loopback = false;
    if (address->family == AF_INET)
    {
        auto const* v4 = reinterpret_cast<sockaddr_in const*>(&address->addr);
        readable = ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr;
        loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    else if (address->family == AF_INET6)
    {
        auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(&address->addr);
        readable = ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr;
        loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    // An address of another family leaves readable false and is refused, as it cannot be judged.
    if (!readable || (is_private_host(text) && !(transfer.origin_loopback && loopback)))
    {
        transfer.abort = TransferError{Failure::Transport, "下载地址指向本机或内网地址，已拒绝连接"};
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

// libcurl goes on calling this while no data arrives, so a stop request or a stalled answer is
// noticed without waiting for the next chunk. A non-zero return ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.request->stop_requested && transfer.request->stop_requested())
    {
        transfer.abort = TransferError{Failure::Stopped, "已停止"};
        return 1;
    }
    return transfer.keeps_minimum_rate() ? 0 : 1;
}

// Used only when no callback set abort; a minimum-rate abort carries its own Timeout cause. A
// failure while receiving falls under Other, since the connection already stood.
Cause cause_of(CURLcode code)
{
    switch (code)
    {
    case CURLE_OPERATION_TIMEDOUT:
        return Cause::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
        return Cause::Connect;
    default:
        return Cause::Other;
    }
}

} // namespace

std::optional<std::string> Head::header(std::string_view name) const
{
    for (auto const& [key, value] : headers)
    {
        if (ascii::to_lower(key) == ascii::to_lower(name))
        {
            return value;
        }
    }
    return std::nullopt;
}

bool is_allowed_url(std::string_view url)
{
    auto const parts = parse_url(url);
    return parts && (parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host)));
}

bool is_private_host(std::string_view host_text)
{
    std::string h = ascii::to_lower(host_text);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
    {
        // inet_pton does not accept the brackets of a URL's IPv6 host.
        h = h.substr(1, h.size() - 2);
    }
    // The leading dot keeps a name such as notlocalhost from matching.
    if (h == "localhost" || h.ends_with(".localhost"))
    {
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1)
    {
        auto const a = static_cast<unsigned char>(ntohl(v4.s_addr) >> 24);
        auto const b = static_cast<unsigned char>((ntohl(v4.s_addr) >> 16) & 0xFF);
        return a == 127 || a == 10 || a == 0 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
               (a == 169 && b == 254) || (a == 100 && b >= 64 && b <= 127);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1)
    {
        unsigned char const first = v6.s6_addr[0];
        bool const loopback = IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
        // The masks keep the prefix bits: fd12:: has first byte 0xFD, and 0xFD & 0xFE is 0xFC, so
        // it lies in fc00::/7. For fe80::/10, fe90:: matches (0x90 & 0xC0 is 0x80) and fec0:: does
        // not. Every IPv4-mapped address counts as private, even one that wraps a public address.
        return loopback || (first & 0xFE) == 0xFC || (first == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80) ||
               IN6_IS_ADDR_V4MAPPED(&v6);
    }
    return false;
}

std::string transport_failure_text(int curl_code)
{
    switch (static_cast<CURLcode>(curl_code))
    {
    case CURLE_OPERATION_TIMEDOUT:
        return "连接超时，请检查网络后重试";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "无法解析服务器地址，请检查网络后重试";
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "无法解析代理服务器地址，请检查代理设置";
    case CURLE_COULDNT_CONNECT:
        return "无法连接服务器，请检查网络后重试";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return "安全连接失败，服务器证书无效或加密协商出错";
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "地址使用了不允许的协议（只允许 https）";
    case CURLE_TOO_MANY_REDIRECTS:
        return "服务器重定向次数过多";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return "下载中断，请重试";
    case CURLE_SEND_ERROR:
        return "发送请求失败，请检查网络后重试";
    default:
        return "网络请求失败，请稍后重试";
    }
}

std::variant<Head, TransferError> stream(Request const& request,
                                         std::function<Result<void>(Head const&)> const& on_head,
                                         std::function<Result<void>(std::string_view)> const& on_chunk)
{
    // Both refusals come before a handle exists, so they need no clean-up and open no connection.
    auto const parts = parse_url(request.url);
    bool const plain_http_ok = parts && parts->scheme == "http" && (request.allow_plain_http || is_loopback_host(parts->host));
    if (!parts || !(parts->scheme == "https" || plain_http_ok))
    {
        return TransferError{Failure::Refused, "只允许 https 地址"};
    }
    bool const origin_loopback = is_loopback_host(parts->host);
    if (request.public_hosts_only && !origin_loopback && is_private_host(parts->host))
    {
        return TransferError{Failure::Refused, "下载地址指向本机或内网地址，已拒绝连接"};
    }
    ensure_global_init();
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
    {
        return TransferError{Failure::Transport, "无法创建网络请求", Cause::Init};
    }
    Transfer transfer;
    transfer.request = &request;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    transfer.curl = curl;
    transfer.origin_loopback = origin_loopback;
    // A loopback origin may stay on plain http; everything else, redirects included, is https only.
    char const* const protocols = parts->scheme == "http" ? "http,https" : "https";
    curl_slist* headers = nullptr;
    for (auto const& [name, value] : request.headers)
    {
        // curl_slist_append copies the text, so the temporary may go. The list itself is not
        // copied by CURLOPT_HTTPHEADER and has to outlive the transfer.
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    if (!request.proxy.empty())
    {
        curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
        // Tunnels plain http through CONNECT as well, not only https.
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    if (!request.ca_file.empty())
    {
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    }
    if (request.public_hosts_only && !through_proxy(request, parts->scheme))
    {
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
    }
    // Keeps libcurl from using signals for its time-outs, which would be unsound with transfers on
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count() * 1000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count() * 1000));
    if (request.idle_timeout)
    {
        // Fewer than one byte per second over the whole span: nothing arrived, blank keep-alive lines
        // of a slow answer count as progress.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idle_timeout->count()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // Without this libcurl never calls on_progress.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (!request.use_system_proxy)
    {
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    }
    if (headers != nullptr)
    {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    // A method other than HEAD or POST goes out as libcurl's default, GET.
    if (request.method == "HEAD")
    {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
    else if (request.method == "POST")
    {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl reads the body during the transfer without copying it: point at the request's own
        // text, which outlives the transfer (a temporary here would be gone before it is sent).
        static char const empty[] = "";
        char const* const body = request.body ? request.body->data() : empty;
        std::size_t const size = request.body ? request.body->size() : 0;
        // The explicit size lets a body contain zero bytes; without it libcurl would measure the
        // text with strlen.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    }
    CURLcode const code = curl_easy_perform(curl);
    std::variant<Head, TransferError> outcome = Head{};
    long answered = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answered);
    // A status code alone is enough: the connection may break after the header lines but before a
    // chunk has triggered send_head.
    bool const after_head = transfer.head_sent || answered != 0;
    // Checked before the curl code, which after a refusing callback is only a general write or
    // abort error.
    if (transfer.abort)
    {
        outcome = *transfer.abort;
        std::get<TransferError>(outcome).after_head = after_head;
    }
    else if (code != CURLE_OK)
    {
        outcome = TransferError{Failure::Transport, transport_failure_text(code), cause_of(code), curl_easy_strerror(code),
                                after_head};
    }
    else if (!transfer.send_head())
    {
        // An empty body: the head still goes to its handler once.
        outcome = *transfer.abort;
    }
    else
    {
        // Built afresh because send_head's Head was local to it; the values are copied out before
        // the handle that owns them is cleaned up.
        Head head;
        head.headers = transfer.headers;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        {
            head.content_length = static_cast<std::uint64_t>(length);
        }
        head.content_type = content_type_of(curl);
        outcome = head;
    }
    // Only now may the list go, as the handle used it throughout the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return outcome;
}

std::variant<TextResponse, TransferError> fetch(Request const& request)
{
    TextResponse response;
    // The empty head handler is skipped by send_head. Capturing response by reference is sound
    // because stream returns only after its last callback.
    auto outcome = stream(
        request,
        nullptr,
        [&response](std::string_view chunk) -> Result<void>
        {
            response.body.append(chunk);
            return {};
        });
    // Text collected before a failure is dropped with response; the caller gets the error alone.
    if (auto* error = std::get_if<TransferError>(&outcome))
    {
        return *error;
    }
    response.status = std::get<Head>(outcome).status;
    response.content_type = std::get<Head>(outcome).content_type;
    response.headers = std::move(std::get<Head>(outcome).headers);
    return response;
}

} // namespace http_client
