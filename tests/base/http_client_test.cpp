/*
 * Tests the HTTP client against local servers: how hosts are classed as private, which redirects
 * and origins public_hosts_only lets through, and which message each transport failure gives. A
 * forbidden starting address yields Refused, whereas a forbidden redirect yields Transport,
 * because a request had already been made by then. Proxies are switched off in every request so
 * that the environment cannot change the outcome.
 */
#include "base/http_client.hpp"

#include <chrono>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/loopback_listener.hpp"

namespace
{

using namespace std::chrono_literals;

TEST(HttpClientHosts, PrivateAndLoopbackAddressesAreKnownAsSuch)
{
    struct Case
    {
        char const* host;
        bool is_private;
    };
    Case const cases[] = {
        {"localhost", true},        {"LocalHost", true},        {"api.localhost", true},
        {"127.0.0.1", true},        {"127.9.9.9", true},        {"10.1.2.3", true},
        {"172.16.0.1", true},       {"172.31.255.255", true},   {"172.32.0.1", false},
        {"192.168.1.1", true},      {"169.254.169.254", true},  {"100.64.0.1", true},
        {"100.128.0.1", false},     {"0.0.0.0", true},          {"::1", true},
        {"[::1]", true},            {"::", true},               {"fd00::1", true},
        {"fe80::1", true},          {"::ffff:127.0.0.1", true}, {"[::ffff:169.254.169.254]", true},
        {"8.8.8.8", false},         {"2001:db8::1", false},     {"example.com", false},
        {"models.example.org", false},
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(c.is_private, http_client::is_private_host(c.host)) << c.host;
    }
}

// Each test gets its own server, so routes and recorded requests never carry over from another
// test.
class HttpClientRedirects : public ::testing::Test
{
  protected:
    [[nodiscard]] std::string origin(std::string const& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }

    // Makes /start answer 302 with the given location, then fetches /start, so the result shows
    // how the client treats that one hop. Repeated calls register /start again, and the tests rely
    // on the newest location being served.
    [[nodiscard]] std::variant<http_client::TextResponse, http_client::TransferError> fetch_via(std::string location,
                                                                                             bool public_only)
    {
        test_support::HttpRoute hop;
        hop.status = 302;
        hop.location = std::move(location);
        server.add("/start", hop);
        http_client::Request request;
        request.url = origin("/start");
        request.public_hosts_only = public_only;
        request.use_system_proxy = false;
        request.connect_timeout = 2s;
        request.total_timeout = 5s;
        return http_client::fetch(request);
    }

    test_support::HttpServer server;
};

// A release-server download must not be steered to the machine's metadata service, a private network
// or plain http; a loopback origin (the tests' own wiring) may still hop on loopback.
TEST_F(HttpClientRedirects, PublicHostsOnlyRefusesEveryHopOutsideTheRule)
{
    test_support::HttpRoute done;
    done.body = "ok";
    server.add("/done", done);

    // The same target is reached once by an absolute and once by a relative location; both must be
    // followed even with public_hosts_only set, since origin and target are on loopback.
    auto const followed = fetch_via(origin("/done"), true);
    ASSERT_TRUE(std::holds_alternative<http_client::TextResponse>(followed));
    EXPECT_EQ("ok", std::get<http_client::TextResponse>(followed).body);
    auto const relative = fetch_via("/done", true);
    ASSERT_TRUE(std::holds_alternative<http_client::TextResponse>(relative));
    EXPECT_EQ("ok", std::get<http_client::TextResponse>(relative).body);

    // The list separates the two conditions: private or link-local hosts are refused even over
    // https, and example.com is refused because it is plain http.
    for (char const* refused : {"http://169.254.169.254/latest/meta-data/", "https://169.254.169.254/",
                                "https://10.0.0.1/model.tar.bz2", "https://[fe80::1]/x", "http://example.com/x",
                                "https://192.168.1.20/x"})
    {
        auto const outcome = fetch_via(refused, true);
        ASSERT_TRUE(std::holds_alternative<http_client::TransferError>(outcome)) << refused;
        auto const& error = std::get<http_client::TransferError>(outcome);
        EXPECT_EQ(http_client::Failure::Transport, error.failure) << refused;
        EXPECT_EQ("下载地址被重定向到不允许的位置（只允许 https 公网地址），已停止下载", error.message) << refused;
    }
    // Only the hops the rule allows reached the server again.
    std::size_t done_requests = 0;
    for (auto const& seen : server.requests())
    {
        done_requests += seen == "GET /done" ? 1 : 0;
    }
    // One request each from the absolute and the relative redirect above.
    EXPECT_EQ(2U, done_requests);
}

TEST_F(HttpClientRedirects, APrivateOriginIsRefusedBeforeAnyConnection)
{
    for (char const* address : {"https://169.254.169.254/model", "https://10.0.0.8/model", "https://127.0.0.2/model"})
    {
        http_client::Request request;
        request.url = address;
        request.public_hosts_only = true;
        request.use_system_proxy = false;
        auto const outcome = http_client::fetch(request);
        ASSERT_TRUE(std::holds_alternative<http_client::TransferError>(outcome)) << address;
        EXPECT_EQ(http_client::Failure::Refused, std::get<http_client::TransferError>(outcome).failure) << address;
        EXPECT_EQ("下载地址指向本机或内网地址，已拒绝连接", std::get<http_client::TransferError>(outcome).message);
    }
}

// Transport failures reach users as Chinese sentences; libcurl's English text stays in `detail`.
TEST(HttpClientFailures, TransportFailuresSpeakChinese)
{
    test_support::HttpServer server;
    test_support::HttpRoute cut;
    cut.body = std::string(100, 'x');
    cut.content_length = "4096"; // announced, never sent: the server closes after 100 bytes
    server.add("/cut", cut);
    test_support::HttpRoute silent;
    // Longer than the one-second total_timeout set below, so the client gives up before the body
    // arrives. Shortening it under that limit would turn this case into a success.
    silent.silence = 3s;
    silent.body = "late";
    server.add("/silent", silent);
    int closed_port = 0;
    {
        // The listener is opened only to obtain a port number and is destroyed at the end of this
        // block, so connecting to that port later finds nobody listening.
        test_support::LoopbackListener gone{[](int) {}};
        closed_port = gone.port();
    }

    struct Case
    {
        std::string url;
        std::string message;
    };
    std::string const base = "http://127.0.0.1:" + std::to_string(server.port());
    // One row per stage of failure: the body ends early, the answer never comes in time, the
    // connection cannot be made.
    Case const cases[] = {
        {base + "/cut", "下载中断，请重试"},
        {base + "/silent", "连接超时，请检查网络后重试"},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", "无法连接服务器，请检查网络后重试"},
    };
    for (auto const& c : cases)
    {
        http_client::Request request;
        request.url = c.url;
        request.use_system_proxy = false;
        request.connect_timeout = 2s;
        // Shorter than connect_timeout, so this is the limit that ends a stalled transfer. The
        // server accepts the connection for /silent, which leaves only the total time to run out.
        request.total_timeout = 1s;
        auto const outcome = http_client::fetch(request);
        ASSERT_TRUE(std::holds_alternative<http_client::TransferError>(outcome)) << c.url;
        auto const& error = std::get<http_client::TransferError>(outcome);
        EXPECT_EQ(http_client::Failure::Transport, error.failure) << c.url;
        EXPECT_EQ(c.message, error.message) << c.url;
        EXPECT_FALSE(error.detail.empty()) << c.url;
    }
}

} // namespace
