/*
 * Ends TLS for a plain server on the loopback address: decrypted bytes go to target_port_ and the
 * answers go back encrypted. One thread accepts clients and starts another for each, which runs
 * relay until a side closes or stopping_ is set. The threads share the SSL context and the list of
 * open descriptors, which changes under lock_. Destruction stops accepting first, then wakes and
 * joins the connections, and frees the context last.
 */
#include "support/tls_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/run_program.hpp"

namespace test_support
{

TestCertificate make_test_certificate(std::filesystem::path const& folder)
{
    TestCertificate out{folder / "server.pem", folder / "server.key"};
    // -nodes leaves the key without a passphrase, so it loads unattended. The subjectAltName
    // entries cover the address url() uses, and CA:TRUE lets the same file serve as the clients'
    // trust anchor.
    auto const made = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", out.key.string(),
                                   "-out", out.certificate.string(), "-days", "2", "-subj", "/CN=movuna-test-updates",
                                   "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-addext",
                                   "basicConstraints=critical,CA:TRUE"});
    if (made.exit_code != 0)
    {
        throw std::runtime_error("openssl could not make the test certificate");
    }
    return out;
}

TlsRelay::TlsRelay(std::uint16_t target_port, TestCertificate const& certificate) : target_port_(target_port)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, certificate.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1)
    {
        // Also reached when SSL_CTX_new gave null, which SSL_CTX_free accepts.
        SSL_CTX_free(context);
        throw std::runtime_error("the test certificate could not be loaded");
    }
    context_ = context;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is still 0 here, so bind takes a free one; getsockname then writes the real number
    // into address.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        throw std::runtime_error("the TLS relay could not listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsRelay::~TlsRelay()
{
    // Set before the shutdown, so that accept_loop, woken with an error, sees the flag and returns
    // rather than trying again.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
        std::scoped_lock lock(lock_);
        for (int const fd : open_fds_)
        {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // The acceptor has ended, so connections_ can no longer grow. lock_ is released by now because
    // each relay takes it to finish.
    for (auto& thread : connections_)
    {
        thread.join();
    }
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string TlsRelay::url(std::string const& path) const
{
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TlsRelay::accept_loop()
{
    while (!stopping_)
    {
        int const client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
        {
            if (stopping_)
            {
                return;
            }
            continue;
        }
        std::scoped_lock lock(lock_);
        open_fds_.push_back(client);
        connections_.emplace_back([this, client] { relay(client); });
    }
}

void TlsRelay::relay(int client)
{
    int const upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
        std::scoped_lock lock(lock_);
        open_fds_.push_back(upstream);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target_port_);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, client);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && SSL_accept(ssl) == 1)
    {
        char buffer[16384];
        bool open = true;
        while (open && !stopping_)
        {
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            // Bytes OpenSSL has already decrypted do not show up in poll, so waiting is skipped
            // while some are pending. The 200 ms limit lets an idle connection notice stopping_.
            if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 200) <= 0)
            {
                continue;
            }
            if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                int const n = SSL_read(ssl, buffer, sizeof(buffer));
                if (n <= 0)
                {
                    // WANT_READ or WANT_WRITE means that the record is not complete yet, not that
                    // the client has gone.
                    int const error = SSL_get_error(ssl, n);
                    open = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
                }
                else
                {
                    open = ::send(upstream, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
                }
            }
            // If poll was skipped, revents is still 0 and the upstream waits for a later round.
            if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                ssize_t const n = ::recv(upstream, buffer, sizeof(buffer), 0);
                open = n > 0 && SSL_write(ssl, buffer, static_cast<int>(n)) == n;
            }
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    // Closing and removing under one lock keeps the destructor from shutting down a number the
    // system has since given to another descriptor.
    std::scoped_lock lock(lock_);
    for (int const fd : {client, upstream})
    {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
}

} // namespace test_support
