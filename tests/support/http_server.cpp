/*
 * Answers HTTP requests on the loopback address with routes a test sets up, and records what
 * arrived. serve() handles one connection from start to finish: read the head and body, record the
 * request, choose a route, send the answer, close. lock_ guards the routes, scripts, script
 * positions and records, and is not held during network reads or writes. Loops that wait or send
 * check listener_.stopping(), so a slow answer can be cut short when the server stops.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace test_support
{
namespace
{

// A status outside these three, such as the 206 of a partial answer, gets the placeholder word
// "Status".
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

void HttpServer::add(std::string path, HttpRoute route)
{
    std::scoped_lock guard(lock_);
    // Shared ownership lets a request already being answered keep its old route when this replaces
    // it. A non-empty script for the same path still takes precedence.
    routes_[std::move(path)] = std::make_shared<HttpRoute const>(std::move(route));
}

void HttpServer::script(std::string path, std::vector<HttpRoute> answers)
{
    std::scoped_lock guard(lock_);
    auto& list = scripts_[path];
    list.clear();
    for (auto& answer : answers)
    {
        list.push_back(std::make_shared<HttpRoute const>(std::move(answer)));
    }
    // A new script starts from its first answer, even if an earlier one for this path was partly
    // used.
    script_positions_[path] = 0;
    routes_.erase(path);
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock guard(lock_);
    // Counts all requests since the server was made, not just new ones, so it returns at once if
    // enough have arrived; false means the limit passed first.
    return arrived_.wait_for(guard, limit, [&] { return received_.size() >= count; });
}

std::string HttpServer::url(std::string const& path) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> HttpServer::requests()
{
    std::scoped_lock guard(lock_);
    return requests_;
}

std::vector<HttpRequest> HttpServer::received()
{
    std::scoped_lock guard(lock_);
    return received_;
}

std::string HttpRequest::header(std::string const& name) const
{
    // The name must match in exact case and the first match wins; a missing header and an empty
    // one both give an empty string.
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
        // The 100 ms limit lets an idle connection notice that the server is stopping.
        if (listener_.stopping() || ::poll(&p, 1, 100) < 0)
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
    // "GET /a?x=1 HTTP/1.1" gives method GET and target "/a?x=1"; the path is then cut to "/a".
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
    // The last header's line break is the start of the blank-line marker, so next equals head_end
    // there and the loop ends.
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
    auto length = received.header("Content-Length");
    if (length.empty())
    {
        length = received.header("content-length");
    }
    if (!length.empty())
    {
        std::size_t const wanted = std::stoull(length);
        // A client that sends this header may hold its body back until it sees the interim answer.
        if (received.header("Expect") == "100-continue")
        {
            static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)send_all(fd, Continue);
        }
        // Part of the body may have come in with the head; the 4 skips the blank-line marker.
        received.body = request.substr(head_end + 4);
        while (received.body.size() < wanted && !listener_.stopping())
        {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) < 0)
            {
                break;
            }
            if (p.revents == 0)
            {
                continue;
            }
            ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
            {
                break;
            }
            received.body.append(buffer, static_cast<std::size_t>(n));
        }
    }
    std::size_t range_start = 0;
    if (auto const range = received.header("Range"); range.starts_with("bytes="))
    {
        // stoull stops at the dash, so "bytes=100-199" gives 100; the end is ignored and the
        // answer runs to the end of the body.
        range_start = std::stoull(range.substr(6));
    }
    static HttpRoute const not_found{404, "text/plain", "not found", 0, std::chrono::milliseconds(0), {}};
    std::shared_ptr<HttpRoute const> found_route;
    {
        std::scoped_lock guard(lock_);
        requests_.push_back(method + " " + path);
        received_.push_back(received);
        // Waiting tests wake once the request is recorded, before its answer is sent.
        arrived_.notify_all();
        // A script for the path comes first, then a route for the full target with its query, then
        // one for the bare path, and last the 404.
        if (auto const scripted = scripts_.find(path); scripted != scripts_.end() && !scripted->second.empty())
        {
            auto& at = script_positions_[path];
            // The last answer repeats once the script runs out: with two answers, requests get 0,
            // 1, 1 and so on.
            found_route = scripted->second[std::min(at, scripted->second.size() - 1)];
            ++at;
        }
        else if (auto const exact = routes_.find(target); exact != routes_.end())
        {
            found_route = exact->second;
        }
        else if (auto const found = routes_.find(path); found != routes_.end())
        {
            found_route = found->second;
        }
    }
    HttpRoute const& full_route = found_route ? *found_route : not_found;
    // Runs with lock_ released, so the callback may call add() or script(); the route is already
    // chosen, so such changes affect later requests.
    if (full_route.before_answer)
    {
        full_route.before_answer();
    }
    HttpRoute cut_route;
    if (full_route.bytes_without_range > 0 && received.header("Range").empty())
    {
        cut_route = full_route;
        cut_route.body.resize(std::min(cut_route.body.size(), full_route.bytes_without_range));
    }
    HttpRoute const& route = cut_route.body.empty() ? full_route : cut_route;
    // For a 250-byte body and start 100, the answer is 206 with "bytes 100-249/250" and, without
    // blank lines or a set length, a Content-Length of 150. A start of 0 or past the end gets the
    // whole body with the route's status.
    bool const partial = range_start > 0 && route.status == 200 && range_start < route.body.size();
    std::size_t const offset = partial ? range_start : 0;
    int const status = partial ? 206 : route.status;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    head += "Content-Type: " + route.content_type + "\r\n";
    if (route.chunked)
    {
        head += "Transfer-Encoding: chunked\r\n";
    }
    else
    {
        head += "Content-Length: " +
                route.content_length.value_or(std::to_string(route.body.size() + route.blank_lines - offset)) + "\r\n";
    }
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
    // One piece of the body, framed as a chunk when the answer is chunked.
    auto const send_piece = [&](char const* data, std::size_t n)
    {
        if (!route.chunked)
        {
            return send_all(fd, std::string_view(data, n));
        }
        char size_line[32];
        // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
        int const written = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        return send_all(fd, std::string_view(size_line, static_cast<std::size_t>(written))) && send_all(fd, std::string_view(data, n)) &&
               send_all(fd, "\r\n");
    };
    bool open = send_all(fd, head) && method != "HEAD";
    // The head is already out, so the client sees an answer begin and then stall.
    if (open && route.silence.count() > 0)
    {
        auto const until = std::chrono::steady_clock::now() + route.silence;
        while (!listener_.stopping() && std::chrono::steady_clock::now() < until)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    for (std::size_t i = 0; open && i < route.blank_lines && !listener_.stopping(); ++i)
    {
        open = send_piece("\n", 1);
        std::this_thread::sleep_for(route.pause);
    }
    if (open)
    {
        std::size_t sent = offset;
        // A chunk of 0 means the whole body in one piece.
        std::size_t const step = route.chunk == 0 ? route.body.size() : route.chunk;
        while (sent < route.body.size() && !listener_.stopping())
        {
            std::size_t const n = std::min(step, route.body.size() - sent);
            if (!send_piece(route.body.data() + sent, n))
            {
                break;
            }
            sent += n;
            if (route.pause.count() > 0 && sent < route.body.size())
            {
                std::this_thread::sleep_for(route.pause);
            }
        }
        if (route.chunked)
        {
            // The zero-length chunk marks the end of a chunked body.
            send_all(fd, "0\r\n\r\n");
        }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

} // namespace test_support
