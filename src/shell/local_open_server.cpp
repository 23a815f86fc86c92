#include "shell/local_open_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/thread_name.hpp"
#include "base/url.hpp"
#include "json/writer.hpp"
#include "repository/relink.hpp"
#include "state/text.hpp"

namespace local_open_server
{
namespace
{

// Extensions of programs, scripts and launchers that a file opener would run rather than show. The
// first nineteen are the service's historical list; the rest are what runs on a Linux desktop.
constexpr std::array<std::string_view, 47> RefusedExtensions{"bat",
                                                             "cmd",
                                                             "com",
                                                             "cpl",
                                                             "exe",
                                                             "hta",
                                                             "js",
                                                             "jse",
                                                             "lnk",
                                                             "msi",
                                                             "msix",
                                                             "ps1",
                                                             "reg",
                                                             "scr",
                                                             "url",
                                                             "vbe",
                                                             "vbs",
                                                             "wsf",
                                                             "wsh",
                                                             // Linux desktop entries, scripts and packages
                                                             "desktop",
                                                             "sh",
                                                             "bash",
                                                             "zsh",
                                                             "csh",
                                                             "ksh",
                                                             "fish",
                                                             "py",
                                                             "pyw",
                                                             "pl",
                                                             "rb",
                                                             "php",
                                                             "jar",
                                                             "appimage",
                                                             "run",
                                                             "command",
                                                             "app",
                                                             "deb",
                                                             "rpm",
                                                             "flatpakref",
                                                             "snap",
                                                             // Active web content: opened in a browser, a
                                                             // downloaded page runs its scripts as a local file.
                                                             "html",
                                                             "htm",
                                                             "xhtml",
                                                             "svg",
                                                             "mht",
                                                             "mhtml",
                                                             "xml"};

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The text after the last full stop of the file name; none for "name" or ".name".
std::string extension_of(std::filesystem::path const& path)
{
    std::string const name = path.filename().string();
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
    {
        return {};
    }
    return ascii_lower(state::trim(std::string_view(name).substr(dot + 1)));
}

bool refused_extension(std::string_view extension)
{
    for (auto refused : RefusedExtensions)
    {
        if (extension == refused)
        {
            return true;
        }
    }
    return false;
}

// A file without a telling name can still be a program: ELF binaries, "#!" scripts and desktop entries
// are recognised by their first bytes, as the desktop's own type sniffing would.
bool looks_like_program(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::array<char, 4096> head{};
    in.read(head.data(), head.size());
    std::string_view const bytes(head.data(), static_cast<std::size_t>(in.gcount()));
    return bytes.starts_with("\x7f"
                             "ELF") ||
           bytes.starts_with("#!") || bytes.find("[Desktop Entry]") != std::string_view::npos;
}

RouteResult success_body(std::filesystem::path const& path)
{
    std::string body = R"({"ok":true,"path":)";
    json::append_string(body, url::utf8_lossy(path.string()));
    body += '}';
    return {true, std::move(body)};
}

std::string http_response(RouteResult const& result, bool forbidden = false)
{
    std::string out = "HTTP/1.1 ";
    out += result.ok ? "200 OK" : forbidden ? "403 Forbidden" : "400 Bad Request";
    out += "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(result.body.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += result.body;
    return out;
}

// The value of the first header `name` (compared without ASCII case), trimmed; none when absent.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name)
{
    std::size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos + 1 < head.size())
    {
        std::size_t const start = pos + 1;
        std::size_t const end = head.find('\n', start);
        std::string_view line =
            head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r'))
        {
            line.remove_suffix(1);
        }
        if (line.empty())
        {
            return std::nullopt; // end of the head
        }
        auto const colon = line.find(':');
        if (colon != std::string_view::npos && ascii_lower(line.substr(0, colon)) == name)
        {
            return state::trim(line.substr(colon + 1));
        }
        pos = end;
    }
    return std::nullopt;
}

bool host_allowed(std::string_view head, std::uint16_t port)
{
    auto const host = header_value(head, "host");
    if (!host)
    {
        // Local programs often leave the header out; browsers always send one, so a page that reaches
        // this port through a rebound name is still caught below.
        return true;
    }
    std::string const lower = ascii_lower(*host);
    std::string const suffix = ":" + std::to_string(port);
    return lower == "127.0.0.1" + suffix || lower == "localhost" + suffix;
}

// A request that a web page of another site made: browsers name the page's origin (Origin) or say how
// the request crossed sites (Sec-Fetch-Site); local programs send neither. Only the application's own
// pages may call from a page.
bool from_foreign_page(std::string_view head)
{
    if (auto const origin = header_value(head, "origin"))
    {
        return *origin != platform::AppOrigin;
    }
    auto const site = header_value(head, "sec-fetch-site");
    return site && ascii_lower(*site) != "same-origin" && ascii_lower(*site) != "none";
}

RouteResult route(std::string_view target, platform::Opener& opener)
{
    auto const question = target.find('?');
    std::string_view const path_part = target.substr(0, question);
    std::string_view const query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    std::optional<std::string_view> raw_value;
    std::size_t start = 0;
    while (start <= query.size())
    {
        auto const amp = query.find('&', start);
        std::string_view const pair =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        auto const eq = pair.find('=');
        std::string_view const key = pair.substr(0, eq);
        if (key == "path")
        {
            raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            break;
        }
        if (amp == std::string_view::npos)
        {
            break;
        }
        start = amp + 1;
    }
    if (!raw_value)
    {
        return json_error(EmptyPathText);
    }
    // "+" stays a plus sign here, unlike form decoding.
    std::string const decoded = url::percent_decode_lossy(*raw_value);
    if (state::is_blank(decoded) || decoded.starts_with("http://") || decoded.starts_with("https://"))
    {
        return json_error(EmptyPathText);
    }
    std::filesystem::path const path = repository::relink::normalize_local_path_input(decoded);
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec)
    {
        return json_error(MissingPathText);
    }
    bool reveal = false;
    if (path_part == "/open")
    {
        reveal = false;
    }
    else if (path_part == "/reveal")
    {
        reveal = true;
    }
    else
    {
        return json_error(UnknownRouteText);
    }
    if (auto done = open_path_with_shell(opener, path, reveal); !done)
    {
        return json_error(done.error().message);
    }
    return success_body(path);
}

void close_fd(int fd)
{
    while (::close(fd) != 0 && errno == EINTR)
    {
    }
}

// Reads the request head: until an empty line, RequestBufferBytes or the deadline, whichever comes
// first. No value when the peer sent nothing usable in time.
std::optional<std::string> read_head(int fd, std::chrono::milliseconds timeout)
{
    std::string head;
    head.reserve(RequestBufferBytes);
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::array<char, RequestBufferBytes> buffer{};
    while (head.size() < RequestBufferBytes)
    {
        if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos)
        {
            break;
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            return std::nullopt; // a client that never finishes its head holds no thread for long
        }
        pollfd pfd{fd, POLLIN, 0};
        int const ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
        {
            continue;
        }
        if (ready <= 0)
        {
            return std::nullopt;
        }
        ssize_t const n = ::recv(fd, buffer.data(), RequestBufferBytes - head.size(), 0);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break; // the peer finished sending: judge what arrived
        }
        head.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (head.empty())
    {
        return std::nullopt;
    }
    return head;
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty())
    {
        ssize_t const n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return; // the peer went away; nothing to report to
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

RouteResult json_error(std::string_view message)
{
    std::string body = R"({"ok":false,"error":)";
    json::append_string(body, message);
    body += '}';
    return {false, std::move(body)};
}

Result<std::filesystem::path>
check_open_target(std::filesystem::path const& path, bool reveal, Channel channel)
{
    std::error_code ec;
    auto const resolved = std::filesystem::canonical(path, ec);
    if (ec)
    {
        return make_error(ErrorKind::NotFound, std::string(MissingPathText));
    }
    if (reveal)
    {
        return resolved; // showing a file in the file manager runs nothing
    }
    auto const status = std::filesystem::status(resolved, ec);
    if (ec)
    {
        return make_error(ErrorKind::NotFound, std::string(MissingPathText));
    }
    bool const service = channel == Channel::Service;
    if (std::filesystem::is_directory(status))
    {
        // Folders (application bundles among them) are not documents.
        return make_error(ErrorKind::Invalid,
                          std::string(service ? NotRegularFileText : DeepLinkNotRegularFileText));
    }
    if (!std::filesystem::is_regular_file(status))
    {
        // Pipes, devices and sockets: an opener would block on them or read without end.
        return make_error(ErrorKind::Invalid,
                          std::string(service ? SpecialFileText : DeepLinkSpecialFileText));
    }
    using std::filesystem::perms;
    bool const executable =
        (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
    if (executable || refused_extension(extension_of(resolved)) || refused_extension(extension_of(path)) ||
        looks_like_program(resolved))
    {
        return make_error(ErrorKind::Invalid,
                          std::string(service ? ProgramRefusedText : DeepLinkProgramRefusedText));
    }
    return resolved;
}

Result<void> open_path_with_shell(platform::Opener& opener, std::filesystem::path const& path, bool reveal)
{
    auto checked = check_open_target(path, reveal, Channel::Service);
    if (!checked)
    {
        return checked.error();
    }
    return reveal ? opener.reveal_path(checked.value()) : opener.open_path(checked.value());
}

std::string respond(std::string_view request, std::uint16_t port, platform::Opener& opener)
{
    std::string const text = url::utf8_lossy(request);
    std::string_view const view(text);
    std::string_view first_line = view.substr(0, view.find('\n'));
    if (first_line.ends_with('\r'))
    {
        first_line.remove_suffix(1);
    }
    // Split at runs of white space: method, target, and the ignored rest.
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < first_line.size() && pieces.size() < 2)
    {
        while (i < first_line.size() && (first_line[i] == ' ' || first_line[i] == '\t'))
        {
            ++i;
        }
        std::size_t const start = i;
        while (i < first_line.size() && first_line[i] != ' ' && first_line[i] != '\t')
        {
            ++i;
        }
        if (i > start)
        {
            pieces.push_back(first_line.substr(start, i - start));
        }
    }
    RouteResult result;
    if (from_foreign_page(view))
    {
        return http_response(json_error(ForeignPageText), true);
    }
    if (!host_allowed(view, port))
    {
        // A web page reaching this port through a rebound name sends its own host name.
        result = json_error("安全限制：只接受发往 127.0.0.1:" + std::to_string(port) + " 的请求");
    }
    else if (pieces.empty() || pieces[0] != "GET")
    {
        result = json_error(NotGetText);
    }
    else
    {
        std::string_view const target = pieces.size() > 1 ? pieces[1] : std::string_view("/");
        result = target == "/ping" ? RouteResult{true, std::string(PingBody)} : route(target, opener);
    }
    return http_response(result);
}

std::unique_ptr<Server> Server::start(Options const& options, platform::Opener& opener)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return nullptr;
    }
    int const one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
    {
        close_fd(fd);
        return nullptr;
    }
    socklen_t length = sizeof address;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return std::unique_ptr<Server>(new Server(fd, ntohs(address.sin_port), options, opener));
}

Server::Server(int listen_fd, std::uint16_t port, Options const& options, platform::Opener& opener)
    : listen_fd_(listen_fd), port_(port), options_(options), opener_(opener)
{
    listener_ = std::thread([this] { listen_loop(); });
}

Server::~Server()
{
    stopping_.store(true);
    // Wakes the blocked accept(); the listener then sees stopping_ and ends.
    (void)::shutdown(listen_fd_, SHUT_RDWR);
    listener_.join();
    close_fd(listen_fd_);
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
}

void Server::listen_loop()
{
    thread_name::set_current("movuna-open-http");
    while (!stopping_.load())
    {
        int const fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (stopping_.load() || errno == EINVAL)
            {
                return;
            }
            continue; // a failed accept is skipped
        }
        {
            std::scoped_lock lock(mutex_);
            if (active_ >= options_.max_connections)
            {
                close_fd(fd); // over the cap: no thread, no answer
                continue;
            }
            ++active_;
        }
        try
        {
            std::thread([this, fd] { serve(fd); }).detach();
        }
        catch (std::system_error const&)
        {
            // No thread for this connection: drop it, keep the service.
            close_fd(fd);
            std::scoped_lock lock(mutex_);
            --active_;
            idle_.notify_all();
        }
    }
}

void Server::serve(int fd)
{
    if (auto head = read_head(fd, options_.read_timeout))
    {
        write_all(fd, respond(*head, port_, opener_));
    }
    close_fd(fd);
    std::scoped_lock lock(mutex_);
    --active_;
    idle_.notify_all();
}

void start_local_open_server(platform::Opener& opener)
{
    // Process-wide once-guard: the setup hook may run again in one process (tests), the port may not be
    // bound twice. The server lives until the process ends, as nothing stops the service.
    static std::once_flag started;
    std::call_once(started,
                   [&opener]
                   {
                       // Deliberately never destroyed: the listener must not be joined during static
                       // destruction, after the opener it uses is gone.
                       static Server* const server = Server::start(Options{}, opener).release();
                       (void)server;
                   });
}

} // namespace local_open_server
