#pragma once

// The small HTTP server of http_server.hpp behind TLS on 127.0.0.1, for clients that speak https only
// (the tool installers, curl with "--proto =https"). The certificate is a self-signed CA for 127.0.0.1
// and localhost that the openssl program makes in a folder of the test; clients trust it through its
// file. Each TLS connection is relayed to the plain server, so every route of HttpServer works as is.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.hpp"

namespace test_support
{

struct TestCertificate
{
    std::filesystem::path certificate; // PEM; also the CA file clients trust
    std::filesystem::path key;
};

// Makes the certificate and its key in `folder` with the openssl program; throws when it fails.
[[nodiscard]] TestCertificate make_test_certificate(std::filesystem::path const& folder);

class HttpsServer
{
  public:
    explicit HttpsServer(TestCertificate const& certificate);
    ~HttpsServer();
    HttpsServer(HttpsServer const&) = delete;
    HttpsServer& operator=(HttpsServer const&) = delete;

    // The routes, requests and waits of the plain server behind the TLS front.
    [[nodiscard]] HttpServer& routes() { return plain_; }
    // "https://127.0.0.1:{port}{path}".
    [[nodiscard]] std::string url(std::string const& path) const;

  private:
    void accept_loop();
    void relay(int client);

    HttpServer plain_;
    struct Context;
    std::unique_ptr<Context> context_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

} // namespace test_support
