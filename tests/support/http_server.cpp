#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support
{
namespace
{

bool send_all(int fd, char const* data, std::size_t size)
{
    while (size > 0)
    {
        ssize_t const n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
        {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

char const* reason(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

} // namespace

HttpServer::HttpServer()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer()
{
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
        std::scoped_lock guard(lock_);
        connections.swap(connections_);
    }
    for (auto& thread : connections)
    {
        thread.join();
    }
}

void HttpServer::add(std::string path, HttpRoute route)
{
    std::scoped_lock guard(lock_);
    routes_[std::move(path)] = std::make_shared<HttpRoute const>(std::move(route));
}

std::string HttpServer::url(std::string const& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpServer::requests()
{
    std::scoped_lock guard(lock_);
    return requests_;
}

void HttpServer::accept_loop()
{
    while (!stopping_)
    {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
        {
            continue;
        }
        int const fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            continue;
        }
        std::scoped_lock guard(lock_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

std::vector<HttpRequest> HttpServer::received()
{
    std::scoped_lock guard(lock_);
    return received_;
}

std::string HttpRequest::header(std::string const& name) const
{
    for (auto const& [key, value] : headers)
    {
        if (key == name)
        {
            return value;
        }
    }
    return {};
}

void HttpServer::serve(int fd)
{
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos)
    {
        pollfd p{fd, POLLIN, 0};
        if (stopping_ || ::poll(&p, 1, 100) < 0)
        {
            ::close(fd);
            return;
        }
        if (p.revents == 0)
        {
            continue;
        }
        ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
        {
            ::close(fd);
            return;
        }
        request.append(buffer, static_cast<std::size_t>(n));
    }
    auto const line_end = request.find("\r\n");
    auto const first = request.substr(0, line_end);
    auto const space1 = first.find(' ');
    auto const space2 = first.find(' ', space1 + 1);
    std::string const method = first.substr(0, space1);
    std::string const target = first.substr(space1 + 1, space2 - space1 - 1);
    std::string path = target;
    if (auto const query = path.find('?'); query != std::string::npos)
    {
        path.resize(query);
    }
    HttpRequest received{method, target, {}};
    auto const head_end = request.find("\r\n\r\n");
    for (auto at = line_end + 2; at < head_end;)
    {
        auto const next = request.find("\r\n", at);
        auto const line = request.substr(at, next - at);
        auto const colon = line.find(':');
        if (colon != std::string::npos)
        {
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            received.headers.emplace_back(line.substr(0, colon), value);
        }
        at = next + 2;
    }
    std::size_t range_start = 0;
    if (auto const range = received.header("Range"); range.starts_with("bytes="))
    {
        range_start = std::stoull(range.substr(6));
    }
    static HttpRoute const not_found{404, "text/plain", "not found", 0, std::chrono::milliseconds(0), {}};
    std::shared_ptr<HttpRoute const> found_route;
    {
        std::scoped_lock guard(lock_);
        requests_.push_back(method + " " + path);
        received_.push_back(received);
        if (auto const exact = routes_.find(target); exact != routes_.end())
        {
            found_route = exact->second;
        }
        else if (auto const found = routes_.find(path); found != routes_.end())
        {
            found_route = found->second;
        }
    }
    HttpRoute const& route = found_route ? *found_route : not_found;
    bool const partial = range_start > 0 && route.status == 200 && range_start < route.body.size();
    std::size_t const offset = partial ? range_start : 0;
    int const status = partial ? 206 : route.status;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    head += "Content-Type: " + route.content_type + "\r\n";
    head += "Content-Length: " + route.content_length.value_or(std::to_string(route.body.size() - offset)) + "\r\n";
    if (partial)
    {
        head += "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(route.body.size() - 1) + "/" +
                std::to_string(route.body.size()) + "\r\n";
    }
    if (!route.location.empty())
    {
        head += "Location: " + route.location + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (send_all(fd, head.data(), head.size()) && method != "HEAD")
    {
        std::size_t sent = offset;
        std::size_t const step = route.chunk == 0 ? route.body.size() : route.chunk;
        while (sent < route.body.size() && !stopping_)
        {
            std::size_t const n = std::min(step, route.body.size() - sent);
            if (!send_all(fd, route.body.data() + sent, n))
            {
                break;
            }
            sent += n;
            if (route.pause.count() > 0 && sent < route.body.size())
            {
                std::this_thread::sleep_for(route.pause);
            }
        }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

} // namespace test_support
