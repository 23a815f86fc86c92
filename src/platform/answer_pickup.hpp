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
// Most answers differ from the one before in a few members (a setting, the records, the status line),
// so a page that keeps the last answer it fetched names it in its next message. When that is still the
// window's last answer and both are compact objects, only the top-level members that changed are
// fetched, and the page takes the others from the value it holds: it neither decodes nor parses again
// the tens of megabytes of records that stayed as they were.
//
// Here only where each member of the last answer lies and a 64-bit print of its bytes are kept (under
// a seed of this object's own, so no text can be made up to collide), instead of a second copy of tens
// of megabytes for as long as the application is idle. The new text is walked member by member: where
// the last answer's member of the same key stands again with the same print it is kept, and otherwise
// the member is read and sent. A text that cannot be taken member by member (not a compact object, a key
// twice or a key that is no plain name) is fetched whole.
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

// What the reply tells the page of a kept answer.
struct KeptAnswer
{
    std::string path; // AnswerPathPrefix and the one-shot token
    // Set when the page takes part (it named a held answer, or none): the name it holds this answer by.
    std::optional<std::string> id;
    // Set when only the members that changed are fetched (as `"key":value` joined by commas): for each
    // member of the new answer in order, the index of the member of the page's held answer (`base`) it
    // repeats, or Fetched for the next member fetched.
    struct Splice
    {
        static constexpr std::int64_t Fetched = -1;
        std::string base;
        std::vector<std::int64_t> members;
    };
    std::optional<Splice> splice;
    // Set when only the members the page asked for are sent (as `"key":value` joined by commas). Such
    // an answer is not the window's last: the page does not hold it, and names its last one again next.
    bool only = false;
};

// A top-level member of an object's text: its bytes [begin, end) (`"key":value`), its key and, for a
// window's last answer, the print of its bytes.
struct AnswerMember
{
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string key;
    std::uint64_t print = 0;
};

// The members of the compact object `text` (no layout between its members), in order; nothing when it
// is no such object, a key comes twice or a key is no plain name (a letter, `_` or `$`, then those or
// digits; never `__proto__`), so that a page's value has exactly these keys in this order.
[[nodiscard]] std::optional<std::vector<AnswerMember>> object_members(std::string_view text);

// The bytes one fetch serves: a kept text, or (`part`) the members of one that changed.
struct ServedAnswer
{
    std::shared_ptr<std::string const> text;
    bool part = false;

    [[nodiscard]] std::string_view view() const { return *text; }
};

class AnswerPickup
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `keep`: how long an answer waits for its fetch; `now` (tests) replaces the steady clock.
    explicit AnswerPickup(std::chrono::steady_clock::duration keep = std::chrono::minutes(2), Clock now = {});

    // Keeps `json` for one fetch by `window`. `held` is the answer the page's message named as the one it
    // holds (empty: it holds none), absent when the page does not keep answers. `only`, when not empty,
    // names the top-level members the page reads: only those are kept for it (the whole text when it
    // cannot be taken member by member), and the window's last answer stays the one it was.
    [[nodiscard]] KeptAnswer put(std::string window,
                                 std::string json,
                                 std::optional<std::string_view> held = {},
                                 std::vector<std::string> const& only = {});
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
    // A window's last answer, for the page naming it in its next message: its members with their
    // prints, when it could be taken member by member.
    struct Last
    {
        std::string id;
        std::optional<std::vector<AnswerMember>> members;
    };
    struct Spliced;

    void drop_expired(std::chrono::steady_clock::time_point now); // caller holds mutex_
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;

    [[nodiscard]] std::uint64_t print_of(std::string_view bytes) const;
    [[nodiscard]] std::optional<std::vector<AnswerMember>> printed_members(std::string_view text) const;
    [[nodiscard]] std::optional<Spliced> splice(std::string_view text, std::vector<AnswerMember> const& before) const;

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

// The members a page's message says it reads of the answer: right after the held answer's name, as
// "only":["name",…], (plain names, the bridge writes that key second). Empty when the message does
// not say, or says it in any other form: then the whole answer is for the page.
[[nodiscard]] std::vector<std::string> members_read_named(std::string_view message);

// 128 random bits from the system's generator as 32 lower-case hex digits.
[[nodiscard]] std::string random_token();

} // namespace platform
