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
// Most answers differ from the one before only in a few bytes (one setting, one record), so a page
// that keeps the last answer text it fetched names it in its next message; when that is still the
// window's last answer, only the bytes between the common front and back are fetched, and the page
// joins them to the kept front and back of its own copy. The page's copy is exactly the bytes of that
// answer, so the joined bytes are exactly the new answer's.
//
// The page holds that copy; here only a 64-bit print of each block of the last answer is kept (under a
// seed of this object's own, so no text can be made up to collide), counted from its front and from
// its back, instead of a second copy of tens of megabytes for as long as the application is idle. The
// common front and back are therefore whole blocks whose prints match: up to two blocks more than the
// bytes that changed are fetched.
//
// Threading: every member is safe from any thread (one short leaf lock).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform
{

// The path under the application's origin that answers are fetched from.
inline constexpr std::string_view AnswerPathPrefix = "/__answer/";
// Answers at least this long are fetched; shorter ones cross inline.
inline constexpr std::size_t AnswerPickupThreshold = std::size_t{256} * 1024;
// The block of the prints a window's last answer is compared by (see above).
inline constexpr std::size_t AnswerPrintBlock = 1024;

// What the reply tells the page of a kept answer.
struct KeptAnswer
{
    std::string path; // AnswerPathPrefix and the one-shot token
    // Set when the page takes part (it named a held answer, or none): the name it holds this answer by.
    std::optional<std::string> id;
    // Set when only part of the text is fetched: the page's held answer (`base`) gives the first `head`
    // and the last `tail` bytes.
    struct Splice
    {
        std::string base;
        std::size_t head = 0;
        std::size_t tail = 0;
    };
    std::optional<Splice> splice;
};

// The bytes one fetch serves: a range of a kept text.
struct ServedAnswer
{
    std::shared_ptr<std::string const> text;
    std::size_t begin = 0;
    std::size_t end = 0;

    [[nodiscard]] std::string_view view() const { return std::string_view(*text).substr(begin, end - begin); }
};

class AnswerPickup
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `keep`: how long an answer waits for its fetch; `now` (tests) replaces the steady clock.
    explicit AnswerPickup(std::chrono::steady_clock::duration keep = std::chrono::minutes(2), Clock now = {});

    // Keeps `json` for one fetch by `window`. `held` is the answer the page's message named as the one it
    // holds (empty: it holds none), absent when the page does not keep answers.
    [[nodiscard]] KeptAnswer put(std::string window, std::string json, std::optional<std::string_view> held = {});
    // The bytes at `path` (everything after the origin; a query or fragment refuses it) when `window` is
    // the one they were kept for; they are no longer kept afterwards. Nothing for any other path, window
    // or a second fetch.
    [[nodiscard]] std::optional<ServedAnswer> take(std::string_view window, std::string_view path);
    // Drops every answer kept for `window` (closed or reloaded).
    void drop_window(std::string_view window);
    [[nodiscard]] std::size_t pending() const;

private:
    struct Kept
    {
        std::string window;
        ServedAnswer bytes;
        std::chrono::steady_clock::time_point until;
    };
    // A window's last answer, for the page naming it in its next message: its size and the prints of
    // its whole blocks, from the front (block k: bytes [k·B, (k+1)·B)) and from the back (block k: the
    // B bytes ending k·B before its end).
    struct Last
    {
        std::string id;
        std::size_t size = 0;
        std::vector<std::uint64_t> front;
        std::vector<std::uint64_t> back;
    };

    void drop_expired(std::chrono::steady_clock::time_point now); // caller holds mutex_
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;

    [[nodiscard]] Last prints_of(std::string id, std::string_view text) const;

    std::chrono::steady_clock::duration keep_;
    Clock now_;
    std::uint64_t const seed_;
    mutable std::mutex mutex_;
    std::map<std::string, Kept, std::less<>> kept_; // by token; guarded by mutex_
    std::map<std::string, Last, std::less<>> last_; // by window; guarded by mutex_
};

// The answer a page's message names as held: the message opens with {"base":"…", (the bridge writes
// that key first); nothing when it does not, an empty name when the page holds none.
[[nodiscard]] std::optional<std::string_view> held_answer_named(std::string_view message);

// 128 random bits from the system's generator as 32 lower-case hex digits.
[[nodiscard]] std::string random_token();

} // namespace platform
