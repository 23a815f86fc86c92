/*
 * Accepts loopback connections on one thread and runs the given handler for each on a thread of
 * its own. The constructor has the port ready before accepting starts; the destructor sets the
 * stop flag, then joins the acceptor and after it the connections. The send helper serves handlers
 * that write to plain sockets.
 */
#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support
{

LoopbackListener::LoopbackListener(std::function<void(int fd)> serve) : serve_(std::move(serve))
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the system pick a free one; getsockname below reads back which.
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener()
{
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the connections are collected, so no thread can be added after the swap.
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

void LoopbackListener::accept_loop()
{
    while (!stopping_)
    {
        pollfd p{listener_, POLLIN, 0};
        // Waits at most 50 ms at a time, so stopping_ is checked again even when no client comes.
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
        connections_.emplace_back([this, fd] {
            // A client that hangs up mid-answer must not end the test process: the TLS library writes
            // without MSG_NOSIGNAL, so this thread takes EPIPE instead of the signal.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            serve_(fd);
        });
    }
}

bool send_all(int fd, std::string_view data)
{
    while (!data.empty())
    {
        // send may take only part: if 4 of 10 bytes go out, the next turn sends the remaining 6.
        ssize_t const n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
        {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace test_support
