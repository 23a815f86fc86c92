#include "http_client.hpp"

#include <mutex>

#include <curl/curl.h>

#include "ascii.hpp"

namespace http_client
{

namespace
{

// libcurl's process-wide set-up must run once before the first handle, and never concurrently.
void ensure_global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts
{
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> parse_url(std::string_view url)
{
    CURLU* handle = curl_url();
    if (handle == nullptr)
    {
        return std::nullopt;
    }
    std::string const copy(url);
    std::optional<UrlParts> parts;
    if (curl_url_set(handle, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK)
    {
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

struct Transfer
{
    Request const* request = nullptr;
    std::function<Result<void>(Head const&)> const* on_head = nullptr;
    std::function<Result<void>(std::string_view)> const* on_chunk = nullptr;
    CURL* curl = nullptr;
    bool head_sent = false;
    std::uint64_t received = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<TransferError> abort;

    bool send_head()
    {
        if (head_sent)
        {
            return true;
        }
        head_sent = true;
        Head head;
        head.headers = headers;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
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

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t const bytes = size * count;
    if (transfer.request->stop_requested && transfer.request->stop_requested())
    {
        transfer.abort = TransferError{Failure::Stopped, "stopped"};
        return 0;
    }
    if (!transfer.send_head())
    {
        return 0;
    }
    std::uint64_t const cap = transfer.request->max_body_bytes;
    if (cap != 0 && transfer.received + bytes > cap)
    {
        transfer.abort = TransferError{Failure::TooLarge, "response body too large"};
        return 0;
    }
    transfer.received += bytes;
    if (auto taken = (*transfer.on_chunk)(std::string_view(data, bytes)); !taken)
    {
        transfer.abort = TransferError{Failure::Callback, taken.error().message};
        return 0;
    }
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/"))
    {
        transfer.headers.clear(); // a new response (after a redirect or a 100 Continue)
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
        transfer.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.request->stop_requested && transfer.request->stop_requested())
    {
        transfer.abort = TransferError{Failure::Stopped, "stopped"};
        return 1;
    }
    return 0;
}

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

std::variant<Head, TransferError> stream(Request const& request,
                                         std::function<Result<void>(Head const&)> const& on_head,
                                         std::function<Result<void>(std::string_view)> const& on_chunk)
{
    auto const parts = parse_url(request.url);
    bool const plain_http_ok = parts && parts->scheme == "http" && (request.allow_plain_http || is_loopback_host(parts->host));
    if (!parts || !(parts->scheme == "https" || plain_http_ok))
    {
        return TransferError{Failure::Refused, "only https addresses are allowed"};
    }
    ensure_global_init();
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
    {
        return TransferError{Failure::Transport, "cannot create a transfer handle"};
    }
    Transfer transfer;
    transfer.request = &request;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    transfer.curl = curl;
    // A loopback origin may stay on plain http; everything else, redirects included, is https only.
    char const* const protocols = parts->scheme == "http" ? "http,https" : "https";
    curl_slist* headers = nullptr;
    for (auto const& [name, value] : request.headers)
    {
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
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    if (!request.ca_file.empty())
    {
        curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    }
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
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (!request.use_system_proxy)
    {
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    }
    if (headers != nullptr)
    {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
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
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    }
    CURLcode const code = curl_easy_perform(curl);
    std::variant<Head, TransferError> outcome = Head{};
    if (transfer.abort)
    {
        outcome = *transfer.abort;
    }
    else if (code != CURLE_OK)
    {
        outcome = TransferError{Failure::Transport, curl_easy_strerror(code), cause_of(code)};
    }
    else if (!transfer.send_head())
    {
        // An empty body: the head still goes to its handler once.
        outcome = *transfer.abort;
    }
    else
    {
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
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return outcome;
}

std::variant<TextResponse, TransferError> fetch(Request const& request)
{
    TextResponse response;
    auto outcome = stream(
        request,
        nullptr,
        [&response](std::string_view chunk) -> Result<void>
        {
            response.body.append(chunk);
            return {};
        });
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
