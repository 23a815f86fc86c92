#pragma once

// The small HTTP server of http_server.hpp behind TLS on 127.0.0.1, for clients that speak https only
// (the tool installers, curl with "--proto =https"). The certificate is a self-signed CA for 127.0.0.1
// and localhost that the openssl program makes in a folder of the test; clients trust it through its
// file. Each TLS connection is relayed to the plain server, so every route of HttpServer works as is.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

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
    void relay(int client);

    HttpServer plain_;
    struct Context;
    std::unique_ptr<Context> context_;
    // Last, so that its relay threads end before the context and the plain server go.
    LoopbackListener listener_{[this](int fd) { relay(fd); }};
};

} // namespace test_support
