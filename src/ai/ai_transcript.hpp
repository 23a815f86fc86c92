#pragma once

// The registry of AI requests in flight: the generation command announces each request here and asks
// between its steps whether the user cancelled it; the activity center lists and cancels single
// requests; the safe exit and the updater cancel all of them before the process stops. Cancellation is
// cooperative: the registry only keeps a mark that the request's own checks read.
//
// One registry exists per process; copies of an `AiTranscriptRuntime` are handles to the same data, so
// the shell hands a copy to everything that needs it.
//
// Threading: every member may be called from any thread. Each call holds at most one of the two locks
// at a time, briefly, never across I/O; the two locks never nest.
// Errors: nothing fails. A broken lock falls back silently: with the cancelled set broken,
// is_cancelled() answers true (running requests stop at their next check) and the other calls skip the
// set; with the active map broken, begin() registers nothing, finish() skips the removal, cancel()
// answers false but still marks the id, cancel_all() cancels nothing and answers 0, and the queries
// answer nothing.
// Member invariants: `cancelled_` holds ids cancelled and not yet begun or finished again; `active_`
// holds the requests between begin() and finish()/cancel(), keyed by request id. Each is guarded by
// its own breakable mutex.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/breakable_mutex.hpp"
#include "state/time_text.hpp"

namespace ai_transcript
{

inline constexpr std::string_view ActivityMessage = "正在生成 AI 文稿";

// One request in flight.
struct AiTranscriptRuntimeActivity
{
    std::string request_id;
    std::string title;      // the operation's title, e.g. "AI 纠错"
    std::string message;    // always ActivityMessage
    std::string started_at; // Unix seconds as decimal text

    friend bool operator==(AiTranscriptRuntimeActivity const&, AiTranscriptRuntimeActivity const&) = default;
};

enum class RuntimeLock : unsigned char
{
    Cancelled,
    Active,
};

class AiTranscriptRuntime
{
  public:
    // Both registries empty. `clock` stamps `started_at` and must outlive every copy.
    explicit AiTranscriptRuntime(state::Clock const& clock = state::system_clock());

    // Clears the id's mark, then registers the request (replacing an entry with the same id).
    void begin(std::string const& request_id, std::string const& title);
    // Forgets the request and its mark.
    void finish(std::string const& request_id);
    // Forgets the request and marks the id (also when it was not active); true when it was active.
    [[nodiscard]] bool cancel(std::string const& request_id);
    // Moves every active request to the marked ones; returns how many.
    std::size_t cancel_all();
    [[nodiscard]] bool is_cancelled(std::string const& request_id) const;
    [[nodiscard]] std::optional<AiTranscriptRuntimeActivity>
    active_activity(std::string const& request_id) const;
    // In no defined order.
    [[nodiscard]] std::vector<AiTranscriptRuntimeActivity> active_activities() const;

    // Marks one lock broken, as a holder that failed midway would (tests of the fallbacks).
    void mark_broken(RuntimeLock which);

  private:
    template <typename T>
    struct Guarded
    {
        explicit Guarded(std::string sentence) : mutex(std::move(sentence)) {}
        breakable_mutex::Mutex mutex;
        T value{};
    };

    std::shared_ptr<Guarded<std::set<std::string, std::less<>>>> cancelled_;
    std::shared_ptr<Guarded<std::map<std::string, AiTranscriptRuntimeActivity, std::less<>>>> active_;
    state::Clock const* clock_;
};

} // namespace ai_transcript
