#pragma once

// MovunaBackend: the one holder of the back end's shared runtime data. Its first member is the state
// lock, held around every load, change and save of state.json; the others are the registries every
// worker and command shares (running tasks, their child processes, stop requests, download-queue
// throttling, the scheduled queue wake-up, watched-folder tracking, the thumbnail limiter, the update and
// exit flags, tracked monitor threads, in-memory download payloads, the new-video backup counter).
// Nothing here is persisted.
//
// A copy (or clone()) is a second handle to the same shared members: a flag set through one handle is
// seen through every other. main builds one before any window or command exists; commands get it by
// reference, spawned threads get a clone.
//
// Threading: every member is safe from any thread.
// Lock order: state_lock first (outermost), then at most one member lock at a time; no code takes
// state_lock while holding a member lock. See state_store.cpp, where the order is written down.
// Errors: lock_state() fails with "状态锁已损坏" once a holder failed while holding the state lock; the
// member locks report their own "…锁已损坏" sentences, which their users pass on.
// Invariants: pending_new_video_backup_count changes only under the state lock (read with acquire,
// written with release, as two separate operations).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "state/file_stability.hpp"
#include "state/task_registries.hpp"
#include "state/time_text.hpp"

namespace movuna_backend
{

inline constexpr std::string_view StateLockBrokenText = "状态锁已损坏";
inline constexpr std::string_view WatchedFolderLockBrokenText = "监听目录状态锁已损坏";

// Path key of a video file in a watched folder -> how long it has stayed unchanged.
using WatchedFileStates = std::map<std::string, file_stability::FileStabilityState, std::less<>>;

// A value and the breakable mutex that guards it.
template <typename T>
struct Guarded
{
    explicit Guarded(std::string broken_sentence) : mutex(std::move(broken_sentence)) {}
    breakable_mutex::Mutex mutex;
    T value{}; // guarded by `mutex`
};

struct DouyinThrottleState
{
    std::vector<double> recent_failures; // Unix seconds
    std::optional<double> cooldown_until;
    std::optional<double> last_start;
};

// Download data of one in-app browser capture: the media addresses with the request headers the page
// sent (cookies among them: memory only, never written anywhere) and what the capture saw of the page.
struct EphemeralDownloadPayload
{
    std::string video_url;
    std::map<std::string, std::string, std::less<>> video_headers;
    std::optional<std::uint64_t> estimated_size;
    std::string media_type; // "HLS", "DASH", "MP4", "WEBM", "TS" or "视频资源"
    std::optional<std::string> audio_url;
    std::map<std::string, std::string, std::less<>> audio_headers;
    std::string platform;
    std::string page_title;
    std::string author_nickname;
    std::string publish_text;
    std::string page_link;
};

// At most `max_concurrent` thumbnail generations at once, and the time of the latest failed generation
// per failure key, so a picture that cannot be decoded is not decoded again on every request.
//
// Threading: any thread; all state sits behind one breakable mutex, held for a few instructions and
// never while sleeping or generating, and never together with another lock.
// Errors: none. With the lock broken, release and the marks do nothing, the cooldown test answers
// false, and acquire lets the caller generate without a slot rather than stopping every thumbnail.
// Invariants: `Shared::active` counts granted slots, never above `max_concurrent` and never below 0;
// `Shared::failures` loses a key only through mark_succeeded.
struct ThumbnailGenerationLimiter
{
    struct Shared
    {
        std::size_t active = 0;
        std::map<std::string, state::TimePoint, std::less<>> failures; // key -> wall-clock time
    };

    // How often a waiting acquire looks for a free slot.
    static constexpr std::chrono::milliseconds AcquirePollInterval{60};

    // Half the processors rounded up, within 1..4; 1 when the count is unknown (0).
    [[nodiscard]] static std::size_t max_for_processors(unsigned processor_count) noexcept;
    [[nodiscard]] static ThumbnailGenerationLimiter with_processors(unsigned processor_count);

    // Blocks until a slot is free and takes it; no time limit and no queue.
    void acquire() const;
    // Gives a slot back; without a slot taken, nothing happens.
    void release() const;
    void mark_failed(std::string_view key, state::Clock const& clock = state::system_clock()) const;
    void mark_succeeded(std::string_view key) const;
    // The key's latest failure lies less than `cooldown` in the past; a failure "in the future" (the
    // clock was set back) does not count.
    [[nodiscard]] bool is_failure_cooling_down(std::string_view key,
                                               std::chrono::seconds cooldown,
                                               state::Clock const& clock = state::system_clock()) const;
    // Slots taken right now (tests and the benchmark).
    [[nodiscard]] std::size_t active() const;

    std::shared_ptr<Guarded<Shared>> shared;
    std::size_t max_concurrent = 1;
};

class MovunaBackend
{
public:
    // Every member at its start value; the limiter sized from std::thread::hardware_concurrency().
    MovunaBackend();
    // A clone: shares every member.
    MovunaBackend(MovunaBackend const&) = default;
    MovunaBackend& operator=(MovunaBackend const&) = default;

    [[nodiscard]] MovunaBackend clone() const { return *this; }

    // Takes the state lock; "状态锁已损坏" (ErrorKind::BrokenLock) when an earlier holder failed.
    [[nodiscard]] Result<breakable_mutex::Guard> lock_state() const { return state_lock->lock(); }

    // Members, in declaration order; each a handle to data shared by all clones.
    std::shared_ptr<breakable_mutex::Mutex> state_lock;
    // Running tasks, their child processes, stop requests and the tracked monitor threads.
    std::shared_ptr<state::TaskRegistries> registries;
    std::shared_ptr<Guarded<DouyinThrottleState>> douyin_throttle_state;
    std::shared_ptr<Guarded<std::optional<double>>> scheduled_drain_at;
    std::shared_ptr<Guarded<WatchedFileStates>> watched_folder_state;
    std::shared_ptr<std::atomic<bool>> watched_folders_active;
    ThumbnailGenerationLimiter thumbnail_limiter;
    std::shared_ptr<std::atomic<bool>> update_installing;
    std::shared_ptr<std::atomic<bool>> exit_requested;
    std::shared_ptr<Guarded<std::map<std::string, EphemeralDownloadPayload, std::less<>>>> ephemeral_download_payloads;
    std::shared_ptr<std::atomic<std::uint64_t>> pending_new_video_backup_count;
};

} // namespace movuna_backend
