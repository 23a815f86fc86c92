#pragma once

// The loopback open service: a tiny HTTP service on 127.0.0.1 through which other local programs check
// that Movuna runs (GET /ping) and ask it to open a local file with its default application
// (GET /open?path=...) or to show it in the file manager (GET /reveal?path=...). Every answer is one
// small JSON document; the connection closes after it.
//
// Safety (the service is reachable by every local program and, through DNS rebinding, by web pages):
// - the Host header must name the service itself ("127.0.0.1:<port>" or "localhost:<port>");
// - /open opens only regular files that are neither executable nor programs, scripts or desktop
//   entries by name or content; folders are refused; /reveal only needs the path to exist;
// - the request head is read up to 4 KiB within a time limit, and simultaneous connections are capped
//   (connections beyond the cap are closed unanswered).
// `check_open_target` applies the same rules to the "movuna" deep links.
//
// Threading contract: `Server` runs one listener thread and one short thread per connection; they share
// only the listening socket and the connection count. `respond` and the checks are pure apart from
// reading file metadata and calling the opener, and may run on any thread. The opener must outlive the
// server. The service never touches the application state.
//
// Errors: a port that cannot be bound gives no server (the application runs on without the service);
// read or write failures close the connection silently.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace local_open_server
{

inline constexpr std::uint16_t DefaultPort = 39091;
inline constexpr std::size_t RequestBufferBytes = 4096;
inline constexpr std::string_view PingBody = R"({"ok":true,"service":"movuna-local-http-windows"})";

inline constexpr std::string_view NotGetText = "仅支持 GET 请求";
inline constexpr std::string_view ForeignPageText = "安全限制：本地打开服务不接受其他网页发来的请求";
inline constexpr std::string_view EmptyPathText = "path 不能为空";
inline constexpr std::string_view MissingPathText = "path 不存在";
inline constexpr std::string_view UnknownRouteText = "未知路由";
inline constexpr std::string_view ProgramRefusedText = "安全限制：不能通过本地打开服务执行程序或脚本";
inline constexpr std::string_view NotRegularFileText =
    "安全限制：本地打开服务只能打开普通文件，不能打开文件夹";
inline constexpr std::string_view DeepLinkProgramRefusedText = "安全限制：不能通过 Movuna 链接执行程序或脚本";
inline constexpr std::string_view DeepLinkNotRegularFileText =
    "安全限制：Movuna 链接只能打开普通文件，不能打开文件夹";
inline constexpr std::string_view SpecialFileText =
    "安全限制：本地打开服务只能打开普通文件，不能打开设备、管道或套接字";
inline constexpr std::string_view DeepLinkSpecialFileText =
    "安全限制：Movuna 链接只能打开普通文件，不能打开设备、管道或套接字";

// Who asks to open a path: the loopback service or a "movuna" deep link (their refusals name them).
enum class Channel : std::uint8_t
{
    Service,
    DeepLink,
};

struct Options
{
    std::uint16_t port = DefaultPort; // 0: any free port (tests)
    std::size_t max_connections = 16;
    std::chrono::milliseconds read_timeout{5000};
};

struct RouteResult
{
    bool ok = false;
    std::string body; // a complete JSON document
};

// {"ok":false,"error":<message>}.
[[nodiscard]] RouteResult json_error(std::string_view message);

// Whether `path` may be opened (reveal false) or revealed (reveal true) for `channel`. Returns the path
// to hand to the opener, with "..", "." and symbolic links resolved.
[[nodiscard]] Result<std::filesystem::path>
check_open_target(std::filesystem::path const& path, bool reveal, Channel channel);

// Checks, then opens or reveals through `opener`.
[[nodiscard]] Result<void>
open_path_with_shell(platform::Opener& opener, std::filesystem::path const& path, bool reveal);

// The complete HTTP answer to the request head `request` (what the connection delivered, at most
// RequestBufferBytes) for a service on `port`.
[[nodiscard]] std::string respond(std::string_view request, std::uint16_t port, platform::Opener& opener);

class Server
{
  public:
    // Binds 127.0.0.1:<options.port> and starts listening; no value when the port cannot be bound.
    [[nodiscard]] static std::unique_ptr<Server> start(Options const& options, platform::Opener& opener);

    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;
    // Stops listening and waits for the connections in progress.
    ~Server();

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  private:
    Server(int listen_fd, std::uint16_t port, Options const& options, platform::Opener& opener);
    void listen_loop();
    void serve(int fd);

    int listen_fd_;
    std::uint16_t port_;
    Options options_;
    platform::Opener& opener_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;             // guards active_
    std::condition_variable idle_; // signalled when active_ drops
    std::size_t active_ = 0;       // connection threads still running
    std::thread listener_;         // joined by the destructor
};

// The application's service on DefaultPort: started at most once per process, never stopped. `opener`
// must live until the process ends.
void start_local_open_server(platform::Opener& opener);

} // namespace local_open_server
