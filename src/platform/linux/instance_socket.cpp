/*
 * Hands a launch message from one process to another over a Unix stream socket. The sender
 * connects, writes a four-byte length and the JSON from encode, then waits for a one-byte answer.
 * InstanceServer::listen claims the path, and its thread reads the same frame, decodes it, calls
 * the handler and only then answers. Both sides fix one deadline per exchange and check it before
 * each transfer.
 */
#include "platform/linux/instance_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/thread_name.hpp"

namespace platform::instance_socket
{
namespace
{

// Applied on both sides: the sender writes nothing for a larger body, and the server drops the
// peer without reading one.
constexpr std::size_t MaxMessageBytes = 1U << 20U;
// Covers header, body and answer of one connection together. The server handles peers one after
// another, so this bounds how long a stalled one keeps the next waiting.
constexpr std::chrono::milliseconds PeerTimeout{5000};

void close_fd(int fd)
{
    while (::close(fd) != 0 && errno == EINTR)
    {
    }
}

std::optional<sockaddr_un> address_of(std::filesystem::path const& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string const text = path.string();
    // The strict bound leaves room for the terminating null: with the 108 bytes of sun_path on
    // Linux, the longest accepted path has 107.
    if (text.empty() || text.size() >= sizeof address.sun_path)
    {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Waits for `events` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        // Computed anew on each turn, so interrupting signals do not extend the wait.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a full millisecond counts as expired. A negative value must not reach poll,
        // which would take it as no limit.
        if (left.count() <= 0)
        {
            return false;
        }
        pollfd pfd{fd, events, 0};
        int const ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
        {
            continue;
        }
        // Also true when the peer hung up; the send or recv that follows then finds the failure.
        return ready > 0;
    }
}

bool send_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline)
{
    while (!bytes.empty())
    {
        if (!wait_for(fd, POLLOUT, deadline))
        {
            return false;
        }
        // MSG_NOSIGNAL turns a peer that has closed into an error return; SIGPIPE would by default
        // end the process. Fewer bytes than asked may be taken, so the loop continues with the
        // rest.
        ssize_t const n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A stream keeps no message boundaries: a four-byte header may arrive as one byte and then three.
// If the peer closes before size bytes are there, the result is false; a size of 0 succeeds
// without waiting.
bool receive_exact(int fd, char* out, std::size_t size, std::chrono::steady_clock::time_point deadline)
{
    std::size_t got = 0;
    while (got < size)
    {
        if (!wait_for(fd, POLLIN, deadline))
        {
            return false;
        }
        ssize_t const n = ::recv(fd, out + got, size - got, 0);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Returns -1 on any failure; otherwise the caller owns the descriptor and must close it.
int connect_to(std::filesystem::path const& path)
{
    auto address = address_of(path);
    if (!address)
    {
        return -1;
    }
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0)
    {
        close_fd(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The key names are a contract with decode. Two arguments give, for example,
// {"arguments":["movuna","a.pdf"],"workingDirectory":"/tmp"}.
std::string encode(LaunchMessage const& message)
{
    nlohmann::json json{{"arguments", message.arguments}, {"workingDirectory", message.working_directory}};
    // Arguments are bytes; ones that are not UTF-8 travel with replacement characters.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LaunchMessage> decode(std::string_view json_text)
{
    // With exceptions off, malformed text yields a discarded value, which is no object and so
    // fails the next test.
    auto const json = nlohmann::json::parse(json_text, nullptr, false);
    // contains has to precede each [] because indexing a const object with a missing key is
    // undefined, and the type tests keep get from throwing.
    if (!json.is_object() || !json.contains("arguments") || !json["arguments"].is_array() ||
        !json.contains("workingDirectory") || !json["workingDirectory"].is_string())
    {
        return std::nullopt;
    }
    LaunchMessage message;
    for (auto const& argument : json["arguments"])
    {
        // One argument that is not a string rejects the whole message, so the handler never gets a
        // shortened list. An empty array does pass.
        if (!argument.is_string())
        {
            return std::nullopt;
        }
        message.arguments.push_back(argument.get<std::string>());
    }
    message.working_directory = json["workingDirectory"].get<std::string>();
    return message;
}

// Sender and server meet only if both compute this from the same values. An empty XDG_RUNTIME_DIR
// counts as unset; /run/user/1000 gives /run/user/1000/movuna-instance.sock.
std::filesystem::path socket_path(std::optional<std::string> const& xdg_runtime_dir,
                                  std::filesystem::path const& user_data_root,
                                  bool root_overridden)
{
    if (!root_overridden && xdg_runtime_dir && !xdg_runtime_dir->empty())
    {
        return std::filesystem::path(*xdg_runtime_dir) / "movuna-instance.sock";
    }
    return user_data_root / "movuna-instance.sock";
}

bool forward_to_running_instance(std::filesystem::path const& path,
                                 LaunchMessage const& message,
                                 std::chrono::milliseconds timeout)
{
    int const fd = connect_to(path);
    if (fd < 0)
    {
        return false;
    }
    // Shared by all steps below: if sending uses 1200 of 5000 ms, 3800 remain for the answer.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::string const body = encode(message);
    // Highest byte first, as loop reads it: a body of 300 bytes gives 0, 0, 1, 44.
    std::array<char, 4> header{static_cast<char>((body.size() >> 24U) & 0xFFU),
                               static_cast<char>((body.size() >> 16U) & 0xFFU),
                               static_cast<char>((body.size() >> 8U) & 0xFFU),
                               static_cast<char>(body.size() & 0xFFU)};
    char ack = 0;
    // The order matters: the size is checked before the header goes out, and the answer is awaited
    // only after the full body was sent.
    bool const taken = body.size() <= MaxMessageBytes &&
                       send_all(fd, std::string_view(header.data(), header.size()), deadline) &&
                       send_all(fd, body, deadline) && receive_exact(fd, &ack, 1, deadline) && ack == 1;
    close_fd(fd);
    return taken;
}

std::unique_ptr<InstanceServer> InstanceServer::listen(std::filesystem::path const& path, Handler handler)
{
    auto address = address_of(path);
    if (!address)
    {
        return nullptr;
    }
    // Has to happen before the unlink below, which would otherwise take the socket file from a
    // live instance. That instance sees a connection closing without a header and drops it.
    if (int const live = connect_to(path); live >= 0)
    {
        close_fd(live);
        return nullptr; // someone answers there: that one is the first instance
    }
    std::error_code ec;
    // A failure here is left to bind, which cannot create the socket in a missing folder.
    std::filesystem::create_directories(path.parent_path(), ec);
    // A socket file nobody answers on is left over from a crash.
    struct stat info
    {
    };
    // bind refuses a path that exists. Only a socket is removed; lstat does not follow links, so a
    // link or an ordinary file stays and bind then fails.
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
    {
        (void)::unlink(path.c_str());
    }
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return nullptr;
    }
    // Created 0600 from the start: the umask covers the window between bind and chmod.
    mode_t const old_mask = ::umask(0177);
    int const bound = ::bind(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address);
    ::umask(old_mask);
    // listen comes last, so no connection is accepted before the mode is set.
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0)
    {
        close_fd(fd);
        return nullptr;
    }
    return std::unique_ptr<InstanceServer>(new InstanceServer(fd, path, std::move(handler)));
}

InstanceServer::InstanceServer(int fd, std::filesystem::path path, Handler handler)
    : fd_(fd), path_(std::move(path)), handler_(std::move(handler))
{
    thread_ = std::thread([this] { loop(); });
}

InstanceServer::~InstanceServer()
{
    // Set before the shutdown that wakes accept4, so the loop finds the flag when it returns. An
    // exchange in progress is finished first, and the join waits for it.
    stopping_.store(true);
    (void)::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    // Closed only after the join, so the number cannot be reused while the thread might still
    // accept on it.
    close_fd(fd_);
    (void)::unlink(path_.c_str());
}

void InstanceServer::loop()
{
    thread_name::set_current("movuna-instance");
    while (!stopping_.load())
    {
        int const peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
        {
            // After shutdown accept4 fails with EINVAL. Other errors concern a single connection
            // attempt or a signal, and the loop tries again.
            if (stopping_.load() || errno == EINVAL)
            {
                return;
            }
            continue;
        }
        // Only the same user can reach the socket; still, check the peer before trusting its bytes.
        ucred credentials{};
        // The kernel supplies these credentials, so they do not depend on anything the peer sends.
        socklen_t length = sizeof credentials;
        bool const same_user = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                               credentials.uid == ::getuid();
        auto const deadline = std::chrono::steady_clock::now() + PeerTimeout;
        std::array<char, 4> header{};
        std::optional<LaunchMessage> message;
        if (same_user && receive_exact(peer, header.data(), header.size(), deadline))
        {
            // The unsigned char step is needed where char is signed: a byte of 0x80 or more would
            // otherwise fill the higher bits with ones. The bytes 0, 0, 1, 44 give 256 + 44 = 300.
            std::size_t const size =
                (static_cast<std::size_t>(static_cast<unsigned char>(header[0])) << 24U) |
                (static_cast<std::size_t>(static_cast<unsigned char>(header[1])) << 16U) |
                (static_cast<std::size_t>(static_cast<unsigned char>(header[2])) << 8U) |
                static_cast<std::size_t>(static_cast<unsigned char>(header[3]));
            // Judged before anything is allocated: the four bytes alone may claim 4 GiB.
            if (size <= MaxMessageBytes)
            {
                // A length of 0 leaves an empty body, which decode rejects as it is not JSON.
                std::string body(size, '\0');
                if (receive_exact(peer, body.data(), size, deadline))
                {
                    message = decode(body);
                }
            }
        }
        if (message)
        {
            // Runs before the answer, so the sender waits for it. Its time counts against the same
            // deadline; once that has passed, no answer is sent.
            handler_(std::move(*message));
            char const ack = 1;
            (void)send_all(peer, std::string_view(&ack, 1), deadline);
        }
        // A rejected peer gets no answer, only the close, which ends the sender's wait with false.
        close_fd(peer);
    }
}

} // namespace platform::instance_socket
