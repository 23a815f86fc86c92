/*
 * Builds the backend's shared state in its starting condition and sets how many thumbnails may be
 * generated at once. The constructor passes the machine's processor count to the limiter's
 * factory, which turns it into a cap of one to four.
 */
#include "movuna_backend.hpp"

#include <algorithm>

namespace movuna_backend
{

std::size_t ThumbnailGenerationLimiter::max_for_processors(unsigned processor_count) noexcept
{
    // std::thread::hardware_concurrency() returns 0 when the count cannot be determined, and the
    // cap must still let one job through.
    if (processor_count == 0)
    {
        return 1;
    }
    // Half the processors, rounded up: 1 gives 1, 5 gives 3, and 8 or more stays at 4.
    return std::clamp<std::size_t>((processor_count + 1) / 2, 1, 4);
}

ThumbnailGenerationLimiter ThumbnailGenerationLimiter::with_processors(unsigned processor_count)
{
    ThumbnailGenerationLimiter out;
    out.shared = std::make_shared<Guarded<Shared>>("缩略图生成锁已损坏");
    out.max_concurrent = max_for_processors(processor_count);
    return out;
}

// State is held through shared_ptr, so a holder of a copied pointer keeps that piece alive after
// the backend is gone. Flags start false and the backup count at zero.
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
