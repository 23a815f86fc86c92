#pragma once

// HTTPS in front of a test HttpServer: a TLS listener on 127.0.0.1 (port picked by the system) whose
// connections are relayed byte for byte to the plain server, so every route, script and pacing of
// HttpServer works over TLS. The certificate is a self-signed CA made by openssl for the test, valid
// for 127.0.0.1 and localhost; clients trust it through its file.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support
{

struct TestCertificate
{
    std::filesystem::path certificate; // PEM, also the CA file clients trust
    std::filesystem::path key;
};

// Makes the certificate and key in `folder` with the openssl program.
[[nodiscard]] TestCertificate make_test_certificate(std::filesystem::path const& folder);

class TlsRelay
{
  public:
    TlsRelay(std::uint16_t target_port, TestCertificate const& certificate);
    ~TlsRelay();
    TlsRelay(TlsRelay const&) = delete;
    TlsRelay& operator=(TlsRelay const&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    // "https://127.0.0.1:<port>" followed by `path`.
    [[nodiscard]] std::string url(std::string const& path) const;

  private:
    void accept_loop();
    void relay(int client);

    void* context_ = nullptr; // SSL_CTX
    std::uint16_t target_port_ = 0;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<int> open_fds_; // guarded by lock_, shut down by the destructor
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace test_support
