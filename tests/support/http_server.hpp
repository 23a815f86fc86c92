#pragma once

// A small HTTP/1.1 server on 127.0.0.1 with a port the system picks, for tests that run real tools
// (yt-dlp, curl) and clients against answers the test controls: a file, a 404, an HTML page, a paced
// body that trickles out slowly so a test can stop a transfer midway, a chunked answer, blank
// keep-alive lines before a late body, a silence, and a script of answers taken in turn. It records
// each request's method, target, headers and body. One thread accepts; each connection gets its own
// thread; the destructor closes the listener and joins them all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_listener.hpp"

namespace test_support
{

struct HttpRoute
{
    int status = 200;
    std::string content_type = "application/octet-stream";
    std::string body;
    // Paced answers send `chunk` bytes, then wait `pause`, until the body is out.
    std::size_t chunk = 0;
    std::chrono::milliseconds pause{0};
    // Sent as the Location header when not empty (redirects).
    std::string location;
    // A request without Range gets only this many bytes of the body (a cut-off transfer); 0: all.
    std::size_t bytes_without_range = 0;
    // Transfer-Encoding: chunked instead of Content-Length (each piece its own chunk).
    bool chunked = false;
    // Before anything of the body: a wait (ended early when the server stops), then this many "\n"
    // lines, each after `pause` (a slow service's keep-alive).
    std::chrono::milliseconds silence{0};
    std::size_t blank_lines = 0;
    // Sent as the Content-Length value instead of the body's size (malformed lengths).
    std::optional<std::string> content_length;
    // Runs on the connection's thread before anything of the answer is sent (a test holds the answer
    // back until something else has happened).
    std::function<void()> before_answer;
};

// One received request: method, target as sent (path and query), its headers as written and its body.
struct HttpRequest
{
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // as many bytes as Content-Length announced

    // The value of the first header whose name equals `name` exactly; empty when none.
    [[nodiscard]] std::string header(std::string const& name) const;
};

class HttpServer
{
  public:
    HttpServer() = default;
    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;

    // Routes are exact targets: a path with its query ("/detail/?id=1") is tried first, then the path
    // alone ("/clip.mp4"); anything else answers 404. A "Range: bytes=N-" request of a 200 route gets
    // 206 and the body from N.
    void add(std::string path, HttpRoute route);
    // Requests to `path` get these answers in turn; the last one repeats. Replaces a route of the path.
    void script(std::string path, std::vector<HttpRoute> answers);
    // Blocks until `count` requests have arrived (their heads and bodies read) or `limit` passed; true
    // when they did.
    [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit);
    [[nodiscard]] std::string url(std::string const& path) const;
    [[nodiscard]] std::uint16_t port() const noexcept { return listener_.port(); }
    // Requests received so far, as "METHOD path".
    [[nodiscard]] std::vector<std::string> requests();
    // The same requests with their full targets and headers.
    [[nodiscard]] std::vector<HttpRequest> received();

  private:
    void serve(int fd);

    std::mutex lock_;
    // Shared so that a large body is not copied for each request.
    std::map<std::string, std::shared_ptr<HttpRoute const>> routes_;
    std::map<std::string, std::vector<std::shared_ptr<HttpRoute const>>> scripts_;
    std::map<std::string, std::size_t> script_positions_;
    std::condition_variable arrived_;
    std::vector<std::string> requests_;
    std::vector<HttpRequest> received_;
    // Last, so that its connection threads end before the routes they read go.
    LoopbackListener listener_{[this](int fd) { serve(fd); }};
};

} // namespace test_support
