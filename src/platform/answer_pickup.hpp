#pragma once

// Large command answers, fetched by the page instead of crossing the script-message reply.
//
// A reply crosses into the page as one script string, made on the main thread; for an answer of tens
// of megabytes (the whole state of a large library) that blocks the window for a few hundred
// milliseconds. Instead the answer's bytes are kept here under an unguessable one-shot address of the
// application's own scheme, the reply carries only that address, and the page's bridge fetches and
// parses the bytes off the main thread. An address serves once, only to the window whose call it
// answers (the scheme handler serves no browser window and no foreign page), and an answer nobody
// fetched is dropped after a while or with its window.
//
// Threading: every member is safe from any thread (one short leaf lock).

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform
{

// The path under the application's origin that answers are fetched from.
inline constexpr std::string_view AnswerPathPrefix = "/__answer/";
// Answers at least this long are fetched; shorter ones cross inline.
inline constexpr std::size_t AnswerPickupThreshold = std::size_t{256} * 1024;

class AnswerPickup
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `keep`: how long an answer waits for its fetch; `now` (tests) replaces the steady clock.
    explicit AnswerPickup(std::chrono::steady_clock::duration keep = std::chrono::minutes(2), Clock now = {});

    // Keeps `json` for one fetch by `window`; answers its path (AnswerPathPrefix and the token).
    [[nodiscard]] std::string put(std::string window, std::string json);
    // The answer at `path` (everything after the origin; a query or fragment refuses it) when `window`
    // is the one it was kept for; it is no longer kept afterwards. Nothing for any other path, window or
    // a second fetch.
    [[nodiscard]] std::optional<std::string> take(std::string_view window, std::string_view path);
    // Drops every answer kept for `window` (closed or reloaded).
    void drop_window(std::string_view window);
    [[nodiscard]] std::size_t pending() const;

private:
    struct Kept
    {
        std::string window;
        std::string json;
        std::chrono::steady_clock::time_point until;
    };

    void drop_expired(std::chrono::steady_clock::time_point now); // caller holds mutex_
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;

    std::chrono::steady_clock::duration keep_;
    Clock now_;
    mutable std::mutex mutex_;
    std::map<std::string, Kept, std::less<>> kept_; // by token; guarded by mutex_
};

// 128 random bits from the system's generator as 32 lower-case hex digits.
[[nodiscard]] std::string random_token();

} // namespace platform
