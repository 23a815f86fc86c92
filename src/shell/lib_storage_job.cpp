#include "shell/lib.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include "base/heap_release.hpp"
#include "base/thread_name.hpp"
#include "repository/storage_job.hpp"
#include "runtime/system_monitor.hpp"
#include "shell/page_events.hpp"

namespace lib
{

namespace
{

[[nodiscard]] std::string library_file_of(state::AppState const& state)
{
    return state.active_library ? state.active_library->database_path : std::string();
}

} // namespace

void Shell::note_saved_library(state::AppState const& saved)
{
    // Under the state lock: only notes and wakes, never waits.
    auto const file = library_file_of(saved);
    bool wake = false;
    {
        std::scoped_lock lock(storage_job_mutex_);
        if (!file.empty() && file != storage_job_library_)
        {
            storage_job_library_ = file;
            wake = true;
        }
    }
    if (wake)
    {
        request_storage_job();
    }
}

void Shell::request_storage_job()
{
    std::scoped_lock lock(storage_job_mutex_);
    if (storage_job_closing_)
    {
        return;
    }
    storage_job_requested_ = true;
    if (!storage_job_.joinable())
    {
        try
        {
            storage_job_ = std::thread([this] { run_storage_jobs(); });
        }
        catch (std::system_error const&)
        {
            // Without the thread the saves do the work themselves, as before.
            std::fprintf(stderr, "movuna: failed to spawn thread\n");
            storage_job_requested_ = false;
            return;
        }
    }
    storage_job_wake_.notify_one();
}

void Shell::wait_for_storage_job()
{
    std::thread running;
    {
        std::scoped_lock lock(storage_job_mutex_);
        storage_job_closing_ = true;
        storage_job_wake_.notify_one();
        storage_job_idle_.notify_all();
        running.swap(storage_job_);
    }
    if (running.joinable())
    {
        running.join();
    }
}

void Shell::wait_for_storage_job_idle()
{
    std::unique_lock lock(storage_job_mutex_);
    storage_job_idle_.wait(lock,
                           [this]
                           {
                               return storage_job_closing_ || !storage_job_.joinable() ||
                                      (!storage_job_requested_ && !storage_job_running_);
                           });
}

bool Shell::wait_for_heap_release(std::chrono::milliseconds limit)
{
    return heap_release_.wait_until_released(limit);
}

void Shell::run_storage_jobs()
{
    namespace job = repository::storage_job;
    thread_name::set_current("storage-job");
    job::Host host;
    host.services = &store_->library_services();
    host.snapshot = [this]() -> Result<state::AppState>
    {
        auto locked = state_store::lock_and_load(backend_, *store_);
        if (!locked)
        {
            return std::move(locked).error();
        }
        {
            // The job's own saves of this library then ask for no second run.
            std::scoped_lock lock(storage_job_mutex_);
            storage_job_library_ = library_file_of(locked->state);
        }
        return std::move(locked->state);
    };
    host.while_unchanged = [this](state::AppState const& taken,
                                  std::function<Result<void>()> const& work) -> Result<bool>
    {
        auto live = state_store::lock_and_load(backend_, *store_);
        if (!live)
        {
            return std::move(live).error();
        }
        if (!job::still_as_taken(live->state, taken))
        {
            return false;
        }
        if (auto done = work(); !done)
        {
            return std::move(done).error();
        }
        return true;
    };
    host.switch_layout = [this](std::function<void(state::AppState&)> const& adopt) -> Result<void>
    {
        auto live = state_store::lock_and_load(backend_, *store_);
        if (!live)
        {
            return std::move(live).error();
        }
        adopt(live->state);
        return store_->save_library_and_state(live->state);
    };
    host.learn_record_texts = [this](state::VideoList const& videos)
    {
        // The kept texts of the records the switch replaces serve only saves before it: they go first,
        // so that the library's texts are not held twice over while the new ones are made. Their pages
        // go back to the system before the new texts are made on other threads, whose heaps could not
        // reuse them (without, the process would grow by what it just freed).
        if (auto locked = state_store::lock_and_load(backend_, *store_))
        {
            store_->let_record_texts_go(videos);
        }
        heap_release::release_free_heap();
        store_->learn_record_texts(videos);
    };
    host.release_freed_memory = [] { heap_release::release_free_heap(); };
    host.progress = [this](std::size_t done, std::size_t total)
    {
        platform_.emit(job::ProgressEvent,
                       "{\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) + "}",
                       std::string(page_events::MainWindowLabel));
    };
    host.hold_layout_switch = [held = storage_switch_held_](bool on) { held->store(on); };
    host.stop_requested = [this]
    {
        std::scoped_lock lock(storage_job_mutex_);
        return storage_job_closing_ || backend_.exit_requested->load();
    };
    for (;;)
    {
        {
            std::unique_lock lock(storage_job_mutex_);
            storage_job_wake_.wait(lock, [this] { return storage_job_requested_ || storage_job_closing_; });
            if (storage_job_closing_)
            {
                storage_job_idle_.notify_all();
                return;
            }
            storage_job_requested_ = false;
            storage_job_running_ = true;
        }
        auto const ran = job::run(host);
        if (!ran)
        {
            // The next save meets the same failure and reports it in the window.
            std::fprintf(stderr, "movuna: %s\n", ran.error().message.c_str());
        }
        else if (ran->switched)
        {
            // The window's cache still holds every record as it was before the switch until a window
            // asks again; let it go now rather than keep the library twice meanwhile.
            if (auto path = store_->app_state_path())
            {
                system_monitor::forget_stale_runtime_state(*path);
            }
        }
        // The job's copies of the library (as taken, as switched) and its file texts are free only now,
        // after its last save announced itself.
        heap_release_.note_memory_freed();
        {
            std::scoped_lock lock(storage_job_mutex_);
            storage_job_running_ = false;
        }
        storage_job_idle_.notify_all();
    }
}

} // namespace lib
