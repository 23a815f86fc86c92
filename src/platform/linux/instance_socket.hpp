#pragma once

// Single instance on Linux: the first running Movuna listens on a Unix socket; a later launch hands its
// arguments and working directory over that socket and ends, and the first instance queues them.
//
// The socket lives in a folder only the user can enter ($XDG_RUNTIME_DIR, or the user-data root) and
// is itself created 0600, so no other user can forward arguments. A message is a 4-byte big-endian
// length followed by the JSON text {"arguments":[…],"workingDirectory":"…"}, at most 1 MiB; the first
// instance answers one byte once it has taken the message.
//
// Threading contract: `InstanceServer` runs one listener thread; `handler` is called on it, one
// message at a time, and must not block (post to the main thread). `forward_to_running_instance` blocks
// the caller for at most `timeout`.
// Errors: no server when the socket cannot be bound (the application then runs without single
// instance); a peer that sends garbage or stalls is dropped.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::instance_socket
{

struct LaunchMessage
{
    std::vector<std::string> arguments; // program path first
    std::string working_directory;

    friend bool operator==(LaunchMessage const&, LaunchMessage const&) = default;
};

[[nodiscard]] std::string encode(LaunchMessage const& message);
[[nodiscard]] std::optional<LaunchMessage> decode(std::string_view json_text);

// Where the socket lives: `user_data_root` when the user-data root was moved explicitly (so separate
// roots run separate instances), else $XDG_RUNTIME_DIR, else `user_data_root`.
[[nodiscard]] std::filesystem::path socket_path(std::optional<std::string> const& xdg_runtime_dir,
                                                std::filesystem::path const& user_data_root,
                                                bool root_overridden);

// True when a running instance took the message; false when none answers (stale socket, nothing there).
[[nodiscard]] bool
forward_to_running_instance(std::filesystem::path const& path,
                            LaunchMessage const& message,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

class InstanceServer
{
  public:
    using Handler = std::function<void(LaunchMessage)>;

    // Listens at `path`, replacing a stale socket file that nobody answers on. No server when another
    // instance answers there or the socket cannot be made.
    [[nodiscard]] static std::unique_ptr<InstanceServer> listen(std::filesystem::path const& path,
                                                                Handler handler);

    InstanceServer(InstanceServer const&) = delete;
    InstanceServer& operator=(InstanceServer const&) = delete;
    // Stops listening and removes the socket file.
    ~InstanceServer();

  private:
    InstanceServer(int fd, std::filesystem::path path, Handler handler);
    void loop();

    int fd_;
    std::filesystem::path path_;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::thread thread_; // joined by the destructor
};

} // namespace platform::instance_socket
