/*
 * Puts TLS in front of the plain HTTP server. The constructor loads the certificate and key into
 * one TLS context shared by the connections; each accepted client then gets a relay on its own
 * thread, which does the handshake, opens a second loopback connection to the plain server and
 * copies bytes both ways until one side ends or the listener stops. HTTP is not parsed here. The
 * certificate files must exist before the server is constructed.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include "support/run_program.hpp"

namespace test_support
{
namespace
{

// The caller closes the returned descriptor; on -1 the socket is already closed.
int connect_loopback(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TestCertificate make_test_certificate(std::filesystem::path const& folder)
{
    std::filesystem::create_directories(folder);
    TestCertificate made{folder / "loopback-ca.pem", folder / "loopback-ca.key"};
    auto const ran = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-keyout", made.key.string(), "-out", made.certificate.string(), "-days", "2",
                                  "-subj", "/CN=movuna-loopback-test", "-addext",
                                  "subjectAltName=IP:127.0.0.1,DNS:localhost", "-addext",
                                  "basicConstraints=critical,CA:TRUE"});
    if (ran.exit_code != 0)
    {
        throw std::runtime_error("openssl could not make the test certificate");
    }
    return made;
}

struct HttpsServer::Context
{
    SSL_CTX* ssl = nullptr;
    // Also runs when the HttpsServer constructor throws, because context_ is already built by
    // then.
    ~Context()
    {
        SSL_CTX_free(ssl);
    }
};

HttpsServer::HttpsServer(TestCertificate const& certificate) : context_(std::make_unique<Context>())
{
    context_->ssl = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(context_->ssl, certificate.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_->ssl, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1)
    {
        throw std::runtime_error("the test certificate does not load");
    }
}

// Defaulted here, where Context is a complete type, because unique_ptr needs that to delete it.
HttpsServer::~HttpsServer() = default;

std::string HttpsServer::url(std::string const& path) const
{
    return "https://127.0.0.1:" + std::to_string(listener_.port()) + path;
}

void HttpsServer::relay(int client)
{
    SSL* ssl = SSL_new(context_->ssl);
    SSL_set_fd(ssl, client);
    // A failed handshake opens no backend connection; -1 then skips the loop and goes straight to
    // the cleanup.
    int const backend = SSL_accept(ssl) == 1 ? connect_loopback(plain_.port()) : -1;
    std::vector<char> buffer(256 * 1024);
    bool open = backend >= 0;
    while (open && !listener_.stopping())
    {
        // Bytes already decrypted inside the TLS object do not make the descriptor readable, so
        // poll alone could wait while part of a request sits there.
        bool client_ready = SSL_pending(ssl) > 0;
        if (!client_ready)
        {
            pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            // The 100 ms limit lets an idle relay notice stopping(), which the listener's
            // destructor relies on when it joins this thread.
            if (::poll(p, 2, 100) < 0)
            {
                break;
            }
            // Any event counts, a hangup included: recv then returns 0 and ends the loop.
            if (p[1].revents != 0)
            {
                ssize_t const n = ::recv(backend, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                {
                    break; // the plain server closed its side: the answer is complete
                }
                for (std::size_t sent = 0; sent < static_cast<std::size_t>(n);)
                {
                    int const w = SSL_write(ssl, buffer.data() + sent, static_cast<int>(static_cast<std::size_t>(n) - sent));
                    if (w <= 0)
                    {
                        open = false;
                        break;
                    }
                    sent += static_cast<std::size_t>(w);
                }
                continue;
            }
            client_ready = p[0].revents != 0;
        }
        if (client_ready)
        {
            int const n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0 || !send_all(backend, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            {
                break;
            }
        }
    }
    SSL_shutdown(ssl);
    // SSL_set_fd leaves the descriptor with the caller, so freeing the TLS object does not close
    // the client.
    SSL_free(ssl);
    if (backend >= 0)
    {
        ::close(backend);
    }
    ::close(client);
}

} // namespace test_support
