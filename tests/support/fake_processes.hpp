#pragma once

// A process table that records the signals sent to it and lets a test decide when processes end; its
// clock moves only when the code under test sleeps, so waits of seconds take no time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process_utils.hpp"

namespace test_support
{

class FakeProcesses final : public process_utils::ProcessSystem
{
  public:
    // pid → its group; absent pids have no group (the lookup fails).
    std::map<std::uint32_t, std::uint32_t> groups;
    // Decides whether a target is gone after the signals sent so far; default: gone after any signal.
    std::function<bool(std::uint32_t target, bool group)> gone = [this](std::uint32_t, bool)
    { return !signals.empty(); };
    // "TERM 42", "KILL group 42" … in the order sent.
    std::vector<std::string> signals;
    std::chrono::milliseconds slept{0};

    std::optional<std::uint32_t> process_group_of(std::uint32_t pid) override
    {
        auto const found = groups.find(pid);
        return found == groups.end() ? std::nullopt : std::optional<std::uint32_t>(found->second);
    }
    void signal_process(std::uint32_t pid, process_utils::Signal signal) override
    {
        signals.push_back(name(signal) + " " + std::to_string(pid));
    }
    void signal_group(std::uint32_t group, process_utils::Signal signal) override
    {
        signals.push_back(name(signal) + " group " + std::to_string(group));
    }
    bool process_gone(std::uint32_t pid) override { return gone(pid, false); }
    bool group_gone(std::uint32_t group) override { return gone(group, true); }
    std::chrono::steady_clock::time_point now() override
    {
        return std::chrono::steady_clock::time_point(slept);
    }
    void sleep_for(std::chrono::milliseconds duration) override { slept += duration; }

  private:
    static std::string name(process_utils::Signal signal)
    {
        return signal == process_utils::Signal::Kill ? "KILL" : "TERM";
    }
};

} // namespace test_support
