#pragma once

// What subtitle OCR needs from the application: the state store and backend holder, the clock, the
// task-update host (failures, batch summary), the tools, where temporary folders go, how worker threads
// start, and the process-wide pool of recognition slots. The Shell builds one per use; tests build
// their own with loopback-free fakes where a real tool cannot show a case.
//
// Threading: copies may be used on any thread. `slots` is shared by every copy; its own lock guards it.
// Member invariants (RunSlots): 0 <= taken_ <= count_, guarded by mutex_.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/result.hpp"
#include "repository/task_update.hpp"
#include "state/movuna_backend.hpp"
#include "state/settings.hpp"
#include "state/state_store.hpp"
#include "state/time_text.hpp"
#include "state/work_folder.hpp"

namespace ocr
{

// A counting limit on the tesseract and probe runs of all OCR tasks together.
class RunSlots
{
  public:
    // 0 counts as 1.
    explicit RunSlots(std::size_t count) : count_(count == 0 ? 1 : count) {}
    [[nodiscard]] std::size_t count() const noexcept { return count_; }
    void acquire()
    {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return taken_ < count_; });
        ++taken_;
    }
    void release()
    {
        {
            std::scoped_lock lock(mutex_);
            --taken_;
        }
        freed_.notify_one();
    }

  private:
    std::size_t const count_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t taken_ = 0;
};

// The number of processors, at least 1.
[[nodiscard]] std::size_t processor_count() noexcept;

struct OcrHost
{
    state_store::StateStore* store = nullptr; // required
    movuna_backend::MovunaBackend backend;
    state::Clock const* clock = &state::system_clock();
    repository::task_update::Host update; // the failing report and the batch summary it runs
    std::shared_ptr<RunSlots> slots = std::make_shared<RunSlots>(processor_count());
    // Starts a worker's body on a thread of its own; false when the system refused. Unset: std::thread.
    std::function<Result<void>(std::function<void()>)> spawn;
    // Tool lookups for the run's settings; unset: none found.
    std::function<std::optional<std::filesystem::path>(state::AppSettings const&)> find_ffmpeg;
    std::function<std::optional<std::filesystem::path>(state::AppSettings const&)> find_ffprobe;
    std::function<std::optional<std::filesystem::path>(state::AppSettings const&)> find_tesseract;
    std::filesystem::path temp_folder = work_folder::temp_folder();
    // Tasks this launch no longer starts: even their failure could not be recorded. Shared by copies.
    std::shared_ptr<movuna_backend::Guarded<std::set<uuid::Uuid>>> skipped =
        std::make_shared<movuna_backend::Guarded<std::set<uuid::Uuid>>>("OCR 跳过列表锁已损坏");
};

} // namespace ocr
