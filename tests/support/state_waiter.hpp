#pragma once

// Waits for a condition that a background thread makes true by saving state.json: blocks on file
// events of the user-data folder (inotify) and checks the condition after each, so a test never
// sleeps to synchronise. Gives up after `limit`.

#include <chrono>
#include <filesystem>
#include <functional>

namespace test_support
{

class StateWaiter
{
  public:
    explicit StateWaiter(std::filesystem::path const& folder);
    ~StateWaiter();
    StateWaiter(StateWaiter const&) = delete;
    StateWaiter& operator=(StateWaiter const&) = delete;

    // True once `done` holds; false when `limit` passed first.
    [[nodiscard]] bool wait(std::function<bool()> const& done,
                            std::chrono::milliseconds limit = std::chrono::seconds(120));

  private:
    int fd_ = -1;
};

} // namespace test_support
