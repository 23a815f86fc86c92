/*
 * Grants and takes back thumbnail slots, remembers when a generation failed, and creates the
 * members that all backend handles share. acquire and release pair up around one generation, and
 * the two marks record its outcome for the cooldown test to read later. The slot count and the
 * failure times sit in one guarded value behind a shared pointer, so copies of a limiter compete
 * for the same slots, while each copy carries its own `max_concurrent`.
 */
#include "state/movuna_backend.hpp"

#include <algorithm>

namespace movuna_backend
{

std::size_t ThumbnailGenerationLimiter::max_for_processors(unsigned processor_count) noexcept
{
    if (processor_count == 0)
    {
        return 1;
    }
    // Adding one before halving rounds up: 5 processors give 3, while 16 give 8, which the clamp
    // cuts to 4.
    return std::clamp<std::size_t>((processor_count + 1) / 2, 1, 4);
}

ThumbnailGenerationLimiter ThumbnailGenerationLimiter::with_processors(unsigned processor_count)
{
    // A default-made limiter has a null `shared`, which the other methods dereference untested; it
    // is usable only once the next line has filled it.
    ThumbnailGenerationLimiter out;
    out.shared = std::make_shared<Guarded<Shared>>("缩略图生成锁已损坏");
    out.max_concurrent = max_for_processors(processor_count);
    return out;
}

void ThumbnailGenerationLimiter::acquire() const
{
    for (;;)
    {
        {
            // The guard ends with this inner block, so the mutex is free during the sleep below;
            // otherwise release would have to wait out each pause.
            auto guard = shared->mutex.lock();
            if (!guard)
            {
                return;
            }
            // Test and increment share one lock, so two waiters cannot both take the last slot.
            if (shared->value.active < max_concurrent)
            {
                ++shared->value.active;
                return;
            }
        }
        std::this_thread::sleep_for(AcquirePollInterval);
    }
}

void ThumbnailGenerationLimiter::release() const
{
    // The test above zero keeps the unsigned count from wrapping to a huge value, which would
    // block every later acquire.
    if (auto guard = shared->mutex.lock(); guard && shared->value.active > 0)
    {
        --shared->value.active;
    }
}

void ThumbnailGenerationLimiter::mark_failed(std::string_view key, state::Clock const& clock) const
{
    auto const now = clock.now();
    if (auto guard = shared->mutex.lock())
    {
        // A repeated failure overwrites the earlier time, so the cooldown starts anew.
        shared->value.failures.insert_or_assign(std::string(key), now);
    }
}

void ThumbnailGenerationLimiter::mark_succeeded(std::string_view key) const
{
    if (auto guard = shared->mutex.lock())
    {
        if (auto const it = shared->value.failures.find(key); it != shared->value.failures.end())
        {
            shared->value.failures.erase(it);
        }
    }
}

bool ThumbnailGenerationLimiter::is_failure_cooling_down(std::string_view key,
                                                         std::chrono::seconds cooldown,
                                                         state::Clock const& clock) const
{
    std::optional<state::TimePoint> failed_at;
    if (auto guard = shared->mutex.lock())
    {
        if (auto const it = shared->value.failures.find(key); it != shared->value.failures.end())
        {
            failed_at = it->second;
        }
    }
    if (!failed_at)
    {
        return false;
    }
    auto const now = clock.now();
    if (*failed_at > now)
    {
        return false;
    }
    // With a cooldown of 60 seconds, a failure 59 seconds old still counts and one exactly 60
    // seconds old does not.
    return now - *failed_at < cooldown;
}

std::size_t ThumbnailGenerationLimiter::active() const
{
    auto guard = shared->mutex.lock();
    return guard ? shared->value.active : 0;
}

MovunaBackend::MovunaBackend()
    : state_lock(std::make_shared<breakable_mutex::Mutex>(std::string(StateLockBrokenText))),
      registries(std::make_shared<state::TaskRegistries>()),
      douyin_throttle_state(std::make_shared<Guarded<DouyinThrottleState>>("抖音限流状态锁已损坏")),
      scheduled_drain_at(std::make_shared<Guarded<std::optional<double>>>("队列调度锁已损坏")),
      watched_folder_state(
          std::make_shared<Guarded<WatchedFileStates>>(std::string(WatchedFolderLockBrokenText))),
      watched_folders_active(std::make_shared<std::atomic<bool>>(false)),
      thumbnail_limiter(ThumbnailGenerationLimiter::with_processors(std::thread::hardware_concurrency())),
      update_installing(std::make_shared<std::atomic<bool>>(false)),
      exit_requested(std::make_shared<std::atomic<bool>>(false)),
      ephemeral_download_payloads(
          std::make_shared<Guarded<std::map<std::string, EphemeralDownloadPayload, std::less<>>>>(
              "下载载荷锁已损坏")),
      pending_new_video_backup_count(std::make_shared<std::atomic<std::uint64_t>>(0))
{
}

} // namespace movuna_backend
