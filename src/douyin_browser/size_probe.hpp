#pragma once

// Measuring a captured resource's size: a HEAD request's Content-Length for a direct file, or for an
// HLS playlist the best variant's estimate (at most three playlist levels) from the first six segments'
// sizes, else bandwidth × duration. And the small pool that runs these probes for new captures.
//
// Requests go through the in-process HTTP client (captured headers never reach a command line), each
// with a 15 s limit. Redirects (at most 5, http and https only) are followed here, not by libcurl, so
// that the captured Cookie, Referer and Origin go only to the origin they were captured with; the
// User-Agent goes everywhere. A playlist body over 4 MiB gives no size.
//
// Threading: the probe functions block their thread on the network and take no lock. `SizeProbePool`
// may be fed from any thread; its workers call the runtime (its own lock) and `on_sized` (which must
// only post). The pool joins its workers when destroyed.
// Errors: none; every failure is "no size".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "douyin_browser/capture.hpp"

namespace douyin_browser
{

class DouyinBrowserRuntime;

// Where probe requests go: nothing in the product; the test launcher injects a proxy and a CA.
struct ProbeNetwork
{
    std::string proxy;
    std::string ca_file;
    std::chrono::seconds time_limit{15};
};

inline constexpr int MaxProbeRedirects = 5;
inline constexpr int MaxPlaylistDepth = 3;
inline constexpr std::size_t MaxSampledSegments = 6;
inline constexpr std::uint64_t MaxPlaylistBytes = 4 * 1024 * 1024;

[[nodiscard]] std::optional<std::int64_t> hls_bandwidth(std::string_view line);
[[nodiscard]] std::optional<std::int64_t> content_length(ProbeNetwork const& network, std::string const& url, Headers const& headers);
[[nodiscard]] std::optional<std::int64_t>
estimate_hls_size(ProbeNetwork const& network, std::string const& url, Headers const& headers, int depth);
[[nodiscard]] std::optional<std::int64_t>
estimate_media_size(ProbeNetwork const& network, std::string const& url, Headers const& headers);

// A fixed number of workers fed with resource ids. A worker skips an id the runtime no longer lists,
// measures the resource, stores the size and its text, and reports through `on_sized`.
class SizeProbePool
{
public:
    using Sized = std::function<void()>;

    SizeProbePool(std::shared_ptr<DouyinBrowserRuntime> runtime, ProbeNetwork network, Sized on_sized, unsigned workers = 2);
    ~SizeProbePool();
    SizeProbePool(SizeProbePool const&) = delete;
    SizeProbePool& operator=(SizeProbePool const&) = delete;

    void enqueue(std::string id);

private:
    void work(std::stop_token stop, unsigned index);

    std::shared_ptr<DouyinBrowserRuntime> runtime_;
    ProbeNetwork const network_;
    Sized const on_sized_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    // Guarded by mutex_: ids waiting for a worker, oldest first, each at most once.
    std::deque<std::string> queue_;
    std::vector<std::jthread> workers_;
};

} // namespace douyin_browser
