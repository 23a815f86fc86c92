#pragma once

// The download queue: the task history in list order is the queue. A drain picks the queued download
// tasks that may start now (a global limit, and for Douyin links a concurrency limit, a minimum start
// interval and a cooldown after a burst of failures), writes a waiting text on those that must wait,
// claims the chosen ones and starts a worker for each, and arranges one delayed drain for the earliest
// moment a waiting task may start.
//
// The decision itself is `plan_drain`, a pure function over the state, the running ids, the throttle
// values and the time, so its rules are tested without threads or files. The Douyin failure and
// success recorders and the delayed drain read time from the injected clock.
//
// Threading: every member may be called from any thread that does not hold the state lock. Lock order:
// the state lock, then (briefly, one at a time) the throttle lock and the scheduled-drain lock. Worker
// and delayed-drain threads are started through the host's `spawn`, which the application backs with
// tracked threads that the exit waits for.
// Errors: the drain returns "状态锁已损坏", the load's or the save's sentence; the recorders and the
// delayed drain ignore failures.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/task_registries.hpp"
#include "state/time_text.hpp"

namespace downloader::download_queue
{

inline constexpr std::string_view StartingText = "等待下载";
inline constexpr std::string_view DouyinSlotText = "等待抖音并发空位";
inline constexpr double DouyinSlotRecheckSeconds = 0.6;

// "等待防限流冷却（剩余 {} 秒）" with the remaining cooldown rounded up.
[[nodiscard]] std::string cooldown_wait_text(double remaining_seconds);
// "等待防限流冷却（启动间隔剩余 {:.1} 秒）".
[[nodiscard]] std::string interval_wait_text(double remaining_seconds);

// Unix seconds of the clock (0 before the epoch).
[[nodiscard]] double unix_seconds(state::Clock const& clock);

struct DrainPlan
{
    bool slot_free = false;        // false: nothing is written, started or scheduled
    std::vector<uuid::Uuid> start; // in list order
    std::optional<double> wait;    // seconds until the earliest waiting task may start
    std::optional<double> last_douyin_start;
};

// Applies the decision to `state` in place (waiting texts, "等待下载" on the chosen tasks).
[[nodiscard]] DrainPlan plan_drain(state::AppState& state,
                                   std::set<uuid::Uuid> const& running,
                                   std::optional<double> cooldown_until,
                                   std::optional<double> last_douyin_start,
                                   double now);

struct QueueHost
{
    state_store::StateStore* store = nullptr;
    movuna_backend::MovunaBackend backend;
    state::TaskRegistries* registries = nullptr;
    state::Clock const* clock = &state::system_clock();
    // Runs the task's whole download thread (worker, claim release, later drains).
    std::function<void(uuid::Uuid const&)> start_worker;
    // Starts `body` on a thread of its own; false when no thread could be started.
    std::function<bool(std::function<void()>)> spawn;
    // Waits `seconds` or until the application exits; true when the time passed.
    std::function<bool(double)> sleep_for;
};

[[nodiscard]] Result<void> drain_download_queue(QueueHost const& host);

// Drains now for a non-positive delay, else arranges one delayed drain (a pending wake-up no later
// than due + 0.05 s serves this request too).
void schedule_queue_drain(QueueHost const& host, double delay_seconds);

// A Douyin link failed for good: counts it and, at the threshold, starts the cooldown (status text,
// runtime log, a drain when it ends).
void record_douyin_download_failure(QueueHost const& host, state::AppSettings const& settings);
// A Douyin link was downloaded: the failure count and the cooldown are cleared.
void record_douyin_download_success(QueueHost const& host);

} // namespace downloader::download_queue

// These functions under the names the rest of the subsystem knows them by.
namespace downloader
{
using downloader::download_queue::drain_download_queue;
using downloader::download_queue::schedule_queue_drain;
using downloader::download_queue::record_douyin_download_failure;
using downloader::download_queue::record_douyin_download_success;
} // namespace downloader
