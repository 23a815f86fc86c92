#pragma once

// A TCP listener on 127.0.0.1 with a free port, handing each accepted connection to its own thread.
// The test servers build on it; the destructor stops accepting and joins every connection thread, so
// a handler must end once `stopping()` turns true.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support
{

class LoopbackListener
{
  public:
    // `serve` owns the descriptor it is given and closes it.
    explicit LoopbackListener(std::function<void(int fd)> serve);
    ~LoopbackListener();
    LoopbackListener(LoopbackListener const&) = delete;
    LoopbackListener& operator=(LoopbackListener const&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] bool stopping() const noexcept { return stopping_; }

  private:
    void accept_loop();

    std::function<void(int)> serve_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// Sends all of `data`, without SIGPIPE; false once the peer is gone.
bool send_all(int fd, std::string_view data);

} // namespace test_support
