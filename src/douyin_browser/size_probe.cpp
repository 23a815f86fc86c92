#include "douyin_browser/size_probe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <variant>

#include <curl/curl.h>

#include "base/http_client.hpp"
#include "base/thread_name.hpp"
#include "base/url.hpp"
#include "douyin_browser/runtime.hpp"
#include "state/text.hpp"

namespace douyin_browser
{

namespace
{

struct ProbeResponse
{
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// `reference` resolved against `base` (RFC 3986), through libcurl's URL API.
std::optional<std::string> resolve_reference(std::string const& base, std::string const& reference)
{
    CURLU* handle = curl_url();
    if (handle == nullptr)
    {
        return std::nullopt;
    }
    std::optional<std::string> out;
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK)
    {
        char* text = nullptr;
        if (curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK)
        {
            out = std::string(text);
        }
        curl_free(text);
    }
    curl_url_cleanup(handle);
    return out;
}

bool is_http_url(std::string_view address)
{
    auto const parsed = url::parse(address);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host && !parsed->host->empty();
}

std::optional<std::string> header_value(std::vector<std::pair<std::string, std::string>> const& headers, std::string_view name)
{
    http_client::Head head;
    head.headers = headers;
    return head.header(name);
}

// One request, following at most five redirects itself. The captured Cookie, Referer and Origin go
// only to the origin they were captured with: libcurl would carry custom headers to any host.
std::optional<ProbeResponse> probe_request(ProbeNetwork const& network,
                                           std::string_view method,
                                           std::string const& start,
                                           Headers const& captured)
{
    Headers const headers = capture::sanitized_capture_headers(captured);
    std::string const home = capture::safe_origin_for_storage(start);
    std::string current = start;
    for (int hop = 0; hop <= MaxProbeRedirects; ++hop)
    {
        if (!is_http_url(current))
        {
            return std::nullopt;
        }
        http_client::Request request;
        request.url = current;
        request.method = std::string(method);
        request.follow_redirects = false;
        request.allow_plain_http = true;
        request.proxy = network.proxy;
        request.ca_file = network.ca_file;
        request.connect_timeout = network.time_limit;
        request.total_timeout = network.time_limit;
        request.max_body_bytes = MaxPlaylistBytes;
        bool const at_home = capture::safe_origin_for_storage(current) == home;
        for (auto const& [name, value] : headers)
        {
            if (name == "User-Agent" || at_home)
            {
                request.headers.emplace_back(name, value);
            }
        }
        auto outcome = http_client::fetch(request);
        auto* response = std::get_if<http_client::TextResponse>(&outcome);
        if (response == nullptr)
        {
            return std::nullopt;
        }
        auto const location = header_value(response->headers, "Location");
        if (response->status >= 300 && response->status < 400 && location)
        {
            auto next = resolve_reference(current, *location);
            if (!next)
            {
                return std::nullopt;
            }
            current = std::move(*next);
            continue;
        }
        return ProbeResponse{response->status, std::move(response->headers), std::move(response->body)};
    }
    return std::nullopt;
}

std::vector<std::string_view> trimmed_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
        {
            end = text.size();
        }
        lines.push_back(state::trim(text.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

std::int64_t saturating_multiply(std::int64_t a, std::int64_t b)
{
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
    {
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

} // namespace

std::optional<std::int64_t> hls_bandwidth(std::string_view line)
{
    std::size_t const at = line.find("BANDWIDTH=");
    if (at == std::string_view::npos)
    {
        return std::nullopt;
    }
    std::size_t const start = at + 10;
    std::size_t end = start;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9')
    {
        ++end;
    }
    std::int64_t value = 0;
    if (end == start || std::from_chars(line.data() + start, line.data() + end, value).ec != std::errc())
    {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> content_length(ProbeNetwork const& network, std::string const& url, Headers const& headers)
{
    auto const response = probe_request(network, "HEAD", url, headers);
    if (!response)
    {
        return std::nullopt;
    }
    auto const value = header_value(response->headers, "Content-Length");
    return value ? capture::positive_content_length(*value) : std::nullopt;
}

std::optional<std::int64_t> estimate_hls_size(ProbeNetwork const& network, std::string const& url, Headers const& headers, int depth)
{
    if (depth >= MaxPlaylistDepth)
    {
        return std::nullopt;
    }
    auto const response = probe_request(network, "GET", url, headers);
    if (!response)
    {
        return std::nullopt;
    }
    auto const lines = trimmed_lines(response->body);
    bool const has_base = url::parse(url).has_value();

    std::optional<std::string> best;
    std::int64_t best_bandwidth = 0;
    for (std::size_t i = 0; has_base && i + 1 < lines.size(); ++i)
    {
        if (!lines[i].starts_with("#EXT-X-STREAM-INF"))
        {
            continue;
        }
        std::int64_t const bandwidth = hls_bandwidth(lines[i]).value_or(0);
        std::string_view const next = lines[i + 1];
        if (next.empty() || next.starts_with('#'))
        {
            continue;
        }
        auto variant = resolve_reference(url, std::string(next));
        if (variant && (!best || bandwidth > best_bandwidth))
        {
            best = std::move(variant);
            best_bandwidth = bandwidth;
        }
    }
    if (best)
    {
        return estimate_hls_size(network, *best, headers, depth + 1);
    }

    std::vector<std::string> segments;
    for (auto const line : lines)
    {
        if (!has_base || line.empty() || line.starts_with('#'))
        {
            continue;
        }
        if (auto segment = resolve_reference(url, std::string(line)))
        {
            segments.push_back(std::move(*segment));
        }
    }
    if (!segments.empty())
    {
        std::int64_t sum = 0;
        std::int64_t reported = 0;
        for (std::size_t i = 0; i < std::min(segments.size(), MaxSampledSegments); ++i)
        {
            if (auto size = content_length(network, segments[i], headers))
            {
                sum = sum > std::numeric_limits<std::int64_t>::max() - *size ? std::numeric_limits<std::int64_t>::max() : sum + *size;
                ++reported;
            }
        }
        if (reported > 0)
        {
            return saturating_multiply(sum / reported, static_cast<std::int64_t>(segments.size()));
        }
    }

    std::int64_t bandwidth = 0;
    double duration = 0;
    for (auto const line : lines)
    {
        bandwidth = std::max(bandwidth, hls_bandwidth(line).value_or(0));
        if (line.starts_with("#EXTINF:"))
        {
            std::string_view number = line.substr(8);
            number = number.substr(0, number.find(','));
            std::string const text(state::trim(number));
            char* end = nullptr;
            double const seconds = std::strtod(text.c_str(), &end);
            if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(seconds))
            {
                duration += seconds;
            }
        }
    }
    if (duration > 0 && bandwidth > 0)
    {
        double const bytes = static_cast<double>(bandwidth) * 0.125 * duration;
        if (bytes >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        {
            return std::numeric_limits<std::int64_t>::max();
        }
        return static_cast<std::int64_t>(bytes);
    }
    return std::nullopt;
}

std::optional<std::int64_t> estimate_media_size(ProbeNetwork const& network, std::string const& url, Headers const& headers)
{
    std::string lower = url;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find(".m3u8") != std::string::npos)
    {
        return estimate_hls_size(network, url, headers, 0);
    }
    return content_length(network, url, headers);
}

SizeProbePool::SizeProbePool(std::shared_ptr<DouyinBrowserRuntime> runtime, ProbeNetwork network, Sized on_sized, unsigned workers)
    : runtime_(std::move(runtime)), network_(std::move(network)), on_sized_(std::move(on_sized))
{
    for (unsigned i = 0; i < workers; ++i)
    {
        workers_.emplace_back([this, i](std::stop_token stop) { work(stop, i); });
    }
}

SizeProbePool::~SizeProbePool()
{
    for (auto& worker : workers_)
    {
        worker.request_stop();
    }
    wake_.notify_all();
    workers_.clear(); // joins
}

void SizeProbePool::enqueue(std::string id)
{
    {
        std::scoped_lock lock(mutex_);
        if (std::find(queue_.begin(), queue_.end(), id) != queue_.end())
        {
            return;
        }
        // The registry holds at most 80 records; older waiting ids are gone from it by then.
        if (queue_.size() >= MaxCapturedResources)
        {
            queue_.pop_front();
        }
        queue_.push_back(std::move(id));
    }
    wake_.notify_one();
}

void SizeProbePool::work(std::stop_token stop, unsigned index)
{
    thread_name::set_current("size-probe-" + std::to_string(index + 1));
    while (!stop.stop_requested())
    {
        std::string id;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); }))
            {
                return;
            }
            id = std::move(queue_.front());
            queue_.pop_front();
        }
        auto held = runtime_->resource_for_enqueue(id);
        if (!held)
        {
            continue;
        }
        auto const size = estimate_media_size(network_, held->second.url, held->second.headers);
        runtime_->update_size(id, size, size ? capture::browser_file_size_text(*size) : std::string(capture::UnknownSizeText));
        if (on_sized_)
        {
            on_sized_();
        }
    }
}

} // namespace douyin_browser
