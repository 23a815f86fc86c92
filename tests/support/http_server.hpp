#pragma once

// A small HTTP/1.1 server on 127.0.0.1 with a port the system picks, for tests that run real tools
// (yt-dlp, curl) against answers the test controls: a file, a 404, an HTML page, and a paced body
// that trickles out slowly so a test can stop a transfer midway. One thread accepts; each connection
// gets its own thread; the destructor closes the listener and joins them all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    // Sent as the Content-Length value instead of the body's size (malformed lengths).
    std::optional<std::string> content_length;
};

// One received request: method, target as sent (path and query) and its headers as written.
struct HttpRequest
{
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first header whose name equals `name` exactly; empty when none.
    [[nodiscard]] std::string header(std::string const& name) const;
};

class HttpServer
{
  public:
    HttpServer();
    ~HttpServer();
    HttpServer(HttpServer const&) = delete;
    HttpServer& operator=(HttpServer const&) = delete;

    // Routes are exact targets: a path with its query ("/detail/?id=1") is tried first, then the path
    // alone ("/clip.mp4"); anything else answers 404. A "Range: bytes=N-" request of a 200 route gets
    // 206 and the body from N.
    void add(std::string path, HttpRoute route);
    [[nodiscard]] std::string url(std::string const& path) const;
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    // Requests received so far, as "METHOD path".
    [[nodiscard]] std::vector<std::string> requests();
    // The same requests with their full targets and headers.
    [[nodiscard]] std::vector<HttpRequest> received();

  private:
    void accept_loop();
    void serve(int fd);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    // Shared so that a large body is not copied for each request.
    std::map<std::string, std::shared_ptr<HttpRoute const>> routes_;
    std::vector<std::string> requests_;
    std::vector<HttpRequest> received_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace test_support
