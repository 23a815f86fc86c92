#pragma once

// A mutex that turns a holder's failure into a broken lock instead of a crash or a silent half-change.
//
// When an exception leaves the scope of a Guard (or the holder calls Guard::mark_broken()), the mutex
// is marked broken for good: every later lock() still waits for the mutex, releases it at once and
// returns the mutex's sentence, which ends in "锁已损坏" ("状态锁已损坏" for the state lock). The data the
// lock protects is left as the failed holder left it; nothing repairs it, so callers stop using it.
//
// Threading: lock() blocks until the mutex is free; any thread may lock. Not recursive: locking again
// on the thread that holds it deadlocks, as with std::mutex.
// Errors: lock() fails only on a broken mutex, with ErrorKind::BrokenLock and the sentence.
// Invariants: broken_ only goes from false to true, and only while the mutex is held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace breakable_mutex
{

class Mutex;

// Holds the mutex until destroyed. Movable, so that lock() can hand it out inside a Result.
class [[nodiscard]] Guard
{
public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(Guard const&) = delete;
    Guard& operator=(Guard const&) = delete;
    ~Guard();

    // Marks the lock broken without an exception, for a holder that found it cannot finish its change.
    void mark_broken() noexcept;

private:
    friend class Mutex;
    explicit Guard(Mutex& mutex) noexcept;

    Mutex* mutex_;
    int uncaught_at_lock_;
};

class Mutex
{
public:
    // `broken_sentence` is what every holder gets once the lock is broken, e.g. "状态锁已损坏".
    explicit Mutex(std::string broken_sentence);
    Mutex(Mutex const&) = delete;
    Mutex& operator=(Mutex const&) = delete;

    [[nodiscard]] Result<Guard> lock();
    // lock() that waits at most `limit`; none when the mutex stayed held that long.
    [[nodiscard]] std::optional<Result<Guard>> try_lock_for(std::chrono::milliseconds limit);
    [[nodiscard]] bool is_broken() const noexcept { return broken_.load(std::memory_order_acquire); }
    [[nodiscard]] std::string const& broken_sentence() const noexcept { return broken_sentence_; }
    // How many times a guard was handed out: tells one hold from the next one that followed it at once,
    // for whoever watches how long the lock is held.
    [[nodiscard]] std::uint64_t times_taken() const noexcept { return taken_.load(std::memory_order_acquire); }

private:
    friend class Guard;

    std::timed_mutex mutex_;
    std::atomic<bool> broken_{false};
    std::atomic<std::uint64_t> taken_{0};
    std::string const broken_sentence_;
};

} // namespace breakable_mutex
