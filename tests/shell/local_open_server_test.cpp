/*
 * Checks a loopback HTTP service that opens or reveals local files, mostly by handing raw request
 * text to respond() and comparing the whole answer byte for byte. The fixture builds a temporary
 * directory of sample files and owns a RecordingOpener, so a test can see both the answer and the
 * opener calls behind it. Later tests start a real Server on a free port and reach it through curl
 * or plain sockets, which adds the read limit, the connection cap and a busy port to what is
 * covered. Expected answers share two small builders, so a change in header order or spacing fails
 * many tests together.
 */
#include "shell/local_open_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/headless/headless_platform.hpp"
#include "support/run_program.hpp"

namespace
{

namespace fs = std::filesystem;
using platform::headless::OpenerCall;
using platform::headless::RecordingOpener;

// Content-Length is taken from the byte size of the UTF-8 body, not its character count:
// {"ok":true} gives 11, while a Chinese character in a message adds three.
std::string response(std::string_view status, std::string_view body)
{
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The message is pasted in without JSON escaping, so it must hold no quotes or backslashes.
std::string error_response(std::string_view message)
{
    return response("400 Bad Request", R"({"ok":false,"error":")" + std::string(message) + "\"}");
}

class LocalOpenServerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The process id and the test name keep test processes that run side by side out of each
        // other's directories.
        root_ = fs::temp_directory_path() / ("movuna-open-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A leftover directory from a process with the same id would make mkfifo() below fail,
        // because the pipe would already exist.
        fs::remove_all(root_);
        fs::create_directories(root_ / "folder");
        write(root_ / "clip.mp4", "not really a video");
        write(root_ / "Setup.EXE", "MZ");
        write(root_ / "tool", "#!/bin/sh\necho hi\n");
        // A file written through ofstream gets no execute bit, so it is set afterwards. This file
        // has no extension, leaving only its mode and its first line to mark it as a program.
        fs::permissions(root_ / "tool", fs::perms::owner_all);
        write(root_ / "launcher.desktop", "[Desktop Entry]\nExec=sh\n");
        // Same text as launcher.desktop but without the extension, so a refusal of this one can't
        // come from its name.
        write(root_ / "plain-named", "[Desktop Entry]\nExec=sh\n");
        write(root_ / "视频 a+b.txt", "文字");
        for (char const* page : {"saved.html", "Saved.HTM", "page.xhtml", "drawing.svg", "archive.mht", "feed.xml"})
        {
            write(root_ / page, "<html><script>fetch('http://127.0.0.1:39091/')</script></html>");
        }
        // Opening a FIFO for reading normally blocks until a writer appears, so code that looked
        // at the content before the file type would hang on this entry.
        ASSERT_EQ(0, ::mkfifo((root_ / "pipe").c_str(), 0600));
    }

    void TearDown() override { fs::remove_all(root_); }

    static void write(fs::path const& path, std::string const& text)
    {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the caller goes on to change its mode or ask for it.
        std::ofstream(path, std::ios::binary) << text;
    }

    // The answer of the service on `port` to `request`.
    std::string ask(std::string const& request, std::uint16_t port = 39091)
    {
        // The opener lives as long as the fixture, so its recorded calls add up over all requests
        // of one test. The default port has to match the default host in get(), or the Host check
        // refuses the request.
        return local_open_server::respond(request, port, opener_);
    }

    static std::string get(std::string const& target, std::string const& host = "127.0.0.1:39091")
    {
        // The target goes in as it stands, so callers must percent-encode paths first. The empty
        // line at the end closes the header block.
        return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n";
    }

    // Encodes byte by byte and leaves slashes readable: a space becomes %20, and 视 becomes
    // %E8%A7%86. A plus sign becomes %2B, so a test that needs a raw plus has to write it by hand.
    static std::string query_path(fs::path const& path)
    {
        std::string out;
        // The bytes must be unsigned: a negative char is undefined for isalnum() and would print
        // as more than two hex digits after promotion to int.
        for (unsigned char c : path.string())
        {
            if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_')
            {
                out += static_cast<char>(c);
            }
            else
            {
                // Room for the percent sign, two hex digits and the terminating zero.
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    }

    fs::path root_;
    RecordingOpener opener_;
};

TEST_F(LocalOpenServerTest, AnswersRoutesAndErrorsWithExactBytes)
{
    // canonical() resolves links in the temporary path. Other tests compare answers with the plain
    // path, so the suite relies on both forms being equal on the machine it runs on.
    std::string const clip = fs::canonical(root_ / "clip.mp4").string();
    struct Row
    {
        std::string request;
        std::string expected;
    };
    // The rows also pin the order of the checks. An unknown route with a missing file reports the
    // missing file, so the path is examined before the route; /ping with a query is no longer the
    // ping route and fails for lack of a path. The method is case-sensitive, and a web address
    // given as the path counts as no path at all.
    std::vector<Row> const rows{
        {get("/ping"), response("200 OK", R"({"ok":true,"service":"movuna-local-http-windows"})")},
        {get("/ping", "localhost:39091"),
         response("200 OK", R"({"ok":true,"service":"movuna-local-http-windows"})")},
        {get("/ping?x=1"), error_response("path 不能为空")},
        {"POST /ping HTTP/1.1\r\nHost: 127.0.0.1:39091\r\n\r\n", error_response("仅支持 GET 请求")},
        {"get /ping HTTP/1.1\r\nHost: 127.0.0.1:39091\r\n\r\n", error_response("仅支持 GET 请求")},
        {"\r\nHost: 127.0.0.1:39091\r\n\r\n", error_response("仅支持 GET 请求")},
        {get("/open?path"), error_response("path 不能为空")},
        {get("/open?path="), error_response("path 不能为空")},
        {get("/open?path=https%3A%2F%2Fexample.com"), error_response("path 不能为空")},
        {get("/open?path=" + query_path(root_ / "missing")), error_response("path 不存在")},
        {get("/frobnicate?path=" + query_path(root_)), error_response("未知路由")},
        {get("/frobnicate?path=" + query_path(root_ / "missing")), error_response("path 不存在")},
        {get("/open?path=" + query_path(root_ / "clip.mp4")),
         response("200 OK", R"({"ok":true,"path":")" + clip + "\"}")},
        // Host checks: a foreign name, a wrong port, an empty one; no Host at all is a local program.
        {get("/ping", "evil.example"), error_response("安全限制：只接受发往 127.0.0.1:39091 的请求")},
        {get("/ping", "127.0.0.1:8080"), error_response("安全限制：只接受发往 127.0.0.1:39091 的请求")},
        {get("/ping", ""), error_response("安全限制：只接受发往 127.0.0.1:39091 的请求")},
        {"GET /ping HTTP/1.1\r\n\r\n",
         response("200 OK", R"({"ok":true,"service":"movuna-local-http-windows"})")},
        {"GET /ping HTTP/1.1", response("200 OK", R"({"ok":true,"service":"movuna-local-http-windows"})")},
        {"GET /ping HTTP/1.1\r\nUser-Agent: tool\r\n\r\n",
         response("200 OK", R"({"ok":true,"service":"movuna-local-http-windows"})")},
        // Special files have their own refusal, not the folder one.
        {get("/open?path=" + query_path(root_ / "pipe")),
         error_response("安全限制：本地打开服务只能打开普通文件，不能打开设备、管道或套接字")},
        {get("/open?path=%2Fdev%2Fnull"),
         error_response("安全限制：本地打开服务只能打开普通文件，不能打开设备、管道或套接字")},
        // Opening runs nothing: folders, executables, programs by name or by content.
        {get("/open?path=" + query_path(root_ / "folder")),
         error_response("安全限制：本地打开服务只能打开普通文件，不能打开文件夹")},
        {get("/open?path=" + query_path(root_ / "Setup.EXE")),
         error_response("安全限制：不能通过本地打开服务执行程序或脚本")},
        {get("/open?path=" + query_path(root_ / "tool")),
         error_response("安全限制：不能通过本地打开服务执行程序或脚本")},
        {get("/open?path=" + query_path(root_ / "launcher.desktop")),
         error_response("安全限制：不能通过本地打开服务执行程序或脚本")},
        {get("/open?path=" + query_path(root_ / "plain-named")),
         error_response("安全限制：不能通过本地打开服务执行程序或脚本")},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.request);
        EXPECT_EQ(row.expected, ask(row.request));
    }
    // The opener is checked once for the whole table: of all these rows only the clip.mp4 one may
    // reach it, so a refusal that still opened something would show up here.
    EXPECT_EQ((std::vector<OpenerCall>{{"open_path", clip}}), opener_.calls());
}

// A web page of any other site reaches the loopback port too: its requests are refused before any route,
// while local programs (no Origin, no fetch metadata) and the application's own pages are served.
TEST_F(LocalOpenServerTest, RequestsFromOtherSitesArePagesAndAreRefused)
{
    std::string const clip = fs::canonical(root_ / "clip.mp4").string();
    // Left without the closing empty line, because each row adds its own headers and the loop then
    // ends the block.
    std::string const open_clip = "GET /open?path=" + query_path(root_ / "clip.mp4") + " HTTP/1.1\r\nHost: 127.0.0.1:39091\r\n";
    // The length is that of the frame with an empty message, 23 bytes, plus the bytes of the
    // message text.
    std::string const refused =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
        std::to_string(std::string_view(R"({"ok":false,"error":""})").size() + local_open_server::ForeignPageText.size()) +
        "\r\nConnection: close\r\n\r\n" + R"({"ok":false,"error":")" + std::string(local_open_server::ForeignPageText) + "\"}";
    std::string const opened = response("200 OK", R"({"ok":true,"path":")" + clip + "\"}");
    struct Row
    {
        std::string headers;
        std::string expected;
    };
    std::vector<Row> const rows{
        {"Origin: https://evil.example\r\n", refused},
        {"Origin: null\r\n", refused},
        {"Origin: http://127.0.0.1:39091\r\n", refused},
        {"Origin: movuna-app://localhost.evil\r\n", refused},
        {"Sec-Fetch-Site: cross-site\r\n", refused},
        {"sec-fetch-site: Same-Site\r\n", refused},
        {"Origin: movuna-app://localhost\r\nSec-Fetch-Site: cross-site\r\n", opened},
        {"Sec-Fetch-Site: none\r\n", opened},
        {"User-Agent: curl\r\n", opened},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.headers);
        EXPECT_EQ(row.expected, ask(open_clip + row.headers + "\r\n"));
    }
    // One call for each of the three served rows; the refused ones must stop before the opener.
    EXPECT_EQ(3U, opener_.calls().size());
}

TEST_F(LocalOpenServerTest, ActiveWebContentIsRefusedLikePrograms)
{
    // These names must be among those written in SetUp(), otherwise the answer would be the one
    // for a missing path and not the refusal.
    for (char const* page : {"saved.html", "Saved.HTM", "page.xhtml", "drawing.svg", "archive.mht", "feed.xml"})
    {
        SCOPED_TRACE(page);
        EXPECT_EQ(error_response("安全限制：不能通过本地打开服务执行程序或脚本"),
                  ask(get("/open?path=" + query_path(root_ / page))));
        // Showing it in the file manager runs nothing.
        EXPECT_EQ(response("200 OK", R"({"ok":true,"path":")" + fs::canonical(root_ / page).string() + "\"}"),
                  ask(get("/reveal?path=" + query_path(root_ / page))));
    }
    // Six pages, each revealed once. An open that slipped through would raise the count above six.
    EXPECT_EQ(6U, opener_.calls().size());
}

TEST_F(LocalOpenServerTest, RevealIsAllowedWhereOpeningIsRefused)
{
    std::string const exe = fs::canonical(root_ / "Setup.EXE").string();
    std::string const folder = fs::canonical(root_ / "folder").string();
    EXPECT_EQ(response("200 OK", R"({"ok":true,"path":")" + (root_ / "Setup.EXE").string() + "\"}"),
              ask(get("/reveal?path=" + query_path(root_ / "Setup.EXE"))));
    EXPECT_EQ(response("200 OK", R"({"ok":true,"path":")" + (root_ / "folder").string() + "\"}"),
              ask(get("/reveal?path=" + query_path(root_ / "folder"))));
    // Comparing the call names as well as the paths shows that a reveal is never turned into an
    // open.
    EXPECT_EQ((std::vector<OpenerCall>{{"reveal_path", exe}, {"reveal_path", folder}}), opener_.calls());
}

TEST_F(LocalOpenServerTest, QueryValueDecodingKeepsPlusAndTakesFirstPath)
{
    fs::path const named = root_ / "视频 a+b.txt";
    // "+" stays a plus sign; the first path pair wins; the body's length counts bytes.
    std::string const target =
        "/open?name=x&path=" + query_path(root_) + "%2F%E8%A7%86%E9%A2%91%20a+b.txt&path=/etc";
    std::string const body = R"({"ok":true,"path":")" + named.string() + "\"}";
    EXPECT_EQ(response("200 OK", body), ask(get(target)));
    // A file URL of the local host becomes its path.
    EXPECT_EQ(response("200 OK", R"({"ok":true,"path":")" + (root_ / "clip.mp4").string() + "\"}"),
              ask(get("/open?path=file%3A%2F%2Flocalhost" + query_path(root_ / "clip.mp4"))));
}

TEST_F(LocalOpenServerTest, OpenerFailureIsAnError)
{
    // The opener's own text has to come back unchanged as the error message, with status 400,
    // although the path passed every check before it.
    opener_.fail_with("无法打开路径：没有可用的程序");
    EXPECT_EQ(error_response("无法打开路径：没有可用的程序"),
              ask(get("/open?path=" + query_path(root_ / "clip.mp4"))));
}

TEST_F(LocalOpenServerTest, DeepLinkChannelNamesItself)
{
    // Calls the check directly, without HTTP. The channel changes only the wording here: folders
    // and programs are refused as they are for the service.
    auto refused =
        local_open_server::check_open_target(root_ / "folder", false, local_open_server::Channel::DeepLink);
    ASSERT_FALSE(refused);
    EXPECT_EQ("安全限制：Movuna 链接只能打开普通文件，不能打开文件夹", refused.error().message);
    auto program =
        local_open_server::check_open_target(root_ / "tool", false, local_open_server::Channel::DeepLink);
    ASSERT_FALSE(program);
    EXPECT_EQ("安全限制：不能通过 Movuna 链接执行程序或脚本", program.error().message);
    // "..", and a link to a program, resolve before the check.
    fs::create_symlink(root_ / "tool", root_ / "innocent.txt");
    auto through_link = local_open_server::check_open_target(
        root_ / "folder" / ".." / "innocent.txt", false, local_open_server::Channel::Service);
    ASSERT_FALSE(through_link);
    EXPECT_EQ("安全限制：不能通过本地打开服务执行程序或脚本", through_link.error().message);
}

// The real service on a test port, asked by curl as another local program would.
TEST_F(LocalOpenServerTest, CurlAgainstTheRunningService)
{
    local_open_server::Options options;
    options.port = 0; // any free port: the application's own may be taken on this machine
    auto server = local_open_server::Server::start(options, opener_);
    ASSERT_NE(nullptr, server);
    std::string const base = "http://127.0.0.1:" + std::to_string(server->port());
    // The refusal text names the port the server really got, so the expected message is built from
    // it and not from the fixed number used above.
    std::string const host = "127.0.0.1:" + std::to_string(server->port());

    // With -i curl prints the status line and headers before the body, so its output can be
    // compared with the full response. The time limit turns a hanging server into a failed test.
    auto ping = test_support::run_program({"curl", "-sS", "-i", "--max-time", "10", base + "/ping"});
    ASSERT_EQ(0, ping.exit_code);
    EXPECT_EQ(response("200 OK", R"({"ok":true,"service":"movuna-local-http-windows"})"), ping.out);

    auto evil = test_support::run_program(
        {"curl", "-sS", "-i", "--max-time", "10", "-H", "Host: evil.example", base + "/ping"});
    ASSERT_EQ(0, evil.exit_code);
    EXPECT_EQ(error_response("安全限制：只接受发往 " + host + " 的请求"), evil.out);

    auto folder = test_support::run_program(
        {"curl", "-sS", "-i", "--max-time", "10", base + "/open?path=" + query_path(root_ / "folder")});
    EXPECT_EQ(error_response("安全限制：本地打开服务只能打开普通文件，不能打开文件夹"), folder.out);

    auto exe = test_support::run_program(
        {"curl", "-sS", "-i", "--max-time", "10", base + "/open?path=" + query_path(root_ / "tool")});
    EXPECT_EQ(error_response("安全限制：不能通过本地打开服务执行程序或脚本"), exe.out);

    auto post =
        test_support::run_program({"curl", "-sS", "-i", "--max-time", "10", "-X", "POST", base + "/ping"});
    EXPECT_EQ(error_response("仅支持 GET 请求"), post.out);

    auto opened = test_support::run_program(
        {"curl", "-sS", "-i", "--max-time", "10", base + "/open?path=" + query_path(root_ / "clip.mp4")});
    EXPECT_EQ(response("200 OK", R"({"ok":true,"path":")" + (root_ / "clip.mp4").string() + "\"}"),
              opened.out);
    // Six requests were sent and only the last may open a file, which shows the running server
    // applies the same refusals as respond().
    EXPECT_EQ((std::vector<OpenerCall>{{"open_path", fs::canonical(root_ / "clip.mp4").string()}}),
              opener_.calls());
}

// Returns a descriptor the caller must close, here by passing it to read_until_closed(). The
// kernel can complete the connection before the server accepts it, so success says nothing about a
// free slot.
int connect_to(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    return fd;
}

// Everything the service sends until it closes; the poll limit is only a failure budget.
std::string read_until_closed(int fd)
{
    std::string out;
    char buffer[512];
    for (;;)
    {
        // The limit applies to each wait, not to the whole answer, so it starts again after every
        // piece received.
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10000) <= 0)
        {
            ADD_FAILURE() << "the service neither answered nor closed within 10 s";
            break;
        }
        ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed. An error such as a reset ends the loop too, so callers can't
        // tell the two apart and judge by the text alone.
        if (n <= 0)
        {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// A client that connects and never sends is cut off at the read limit without an answer.
TEST_F(LocalOpenServerTest, SilentClientIsCutOff)
{
    local_open_server::Options options;
    options.port = 0;
    // Far below the 10 s poll budget, so the cut-off comes first when the server keeps its limit.
    options.read_timeout = std::chrono::milliseconds(200);
    auto server = local_open_server::Server::start(options, opener_);
    ASSERT_NE(nullptr, server);
    EXPECT_EQ("", read_until_closed(connect_to(server->port())));
}

// While every slot is taken, a further connection is closed unanswered; the held one is still served.
TEST_F(LocalOpenServerTest, ConnectionsOverTheCapAreClosed)
{
    local_open_server::Options options;
    options.port = 0;
    options.max_connections = 1;
    // Longer than the 10 s poll budget, so the extra connection can't pass the test by running
    // into the read limit, and the held one outlives the check.
    options.read_timeout = std::chrono::milliseconds(30000);
    auto server = local_open_server::Server::start(options, opener_);
    ASSERT_NE(nullptr, server);
    // The order matters: the first connection has to be queued first to take the only slot.
    // Waiting for the second one to close then proves the server has dealt with both before the
    // request is sent.
    int const held = connect_to(server->port());
    int const extra = connect_to(server->port());
    EXPECT_EQ("", read_until_closed(extra));
    std::string const request = get("/ping", "127.0.0.1:" + std::to_string(server->port()));
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(held, request.data(), request.size(), 0));
    EXPECT_EQ(response("200 OK", R"({"ok":true,"service":"movuna-local-http-windows"})"),
              read_until_closed(held));
}

TEST(LocalOpenServer, BusyPortGivesNoServer)
{
    RecordingOpener opener;
    local_open_server::Options options;
    options.port = 0;
    auto first = local_open_server::Server::start(options, opener);
    ASSERT_NE(nullptr, first);
    // The first server is still in scope and holds the port, so the second start must fail, and it
    // does so with a null pointer.
    options.port = first->port();
    EXPECT_EQ(nullptr, local_open_server::Server::start(options, opener));
}

} // namespace
