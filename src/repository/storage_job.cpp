#include "repository/storage_job.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/thread_name.hpp"
#include "repository/fs_utils.hpp"
#include "repository/library_file_check.hpp"
#include "repository/transcript.hpp"
#include "repository/write_capture.hpp"

namespace fs = std::filesystem;

namespace repository::storage_job
{

namespace
{

// Chunks of files written ahead while the plan still runs, at most: about what its sidecar pass leaves
// time for, so that the copies held for them stay small.
constexpr std::size_t StagedAheadChunks = 16;

[[nodiscard]] bool writable(state::AppState const& state)
{
    return state.open_mode != state::OpenModeStandaloneReadOnly && state.active_library &&
           !state.active_library->read_only && !state::is_background_library_mutation_blocked(state);
}

// The record passes of a save, in its order, on `state` with `services`; false when one failed.
// `after_paths`: called with the state as the paths pass left it, before the other passes run.
[[nodiscard]] bool record_passes(state::AppState& state,
                                 fs::path const& root,
                                 state_library::LibraryServices const& services,
                                 bool with_text,
                                 std::function<void(state::AppState const&)> const& after_paths = {})
{
    state_library::AppStateSaveSubject subject(state, services);
    subject.normalize_repository_paths(root);
    if (after_paths)
    {
        after_paths(state);
    }
    if (!subject.migrate_dual_transcript_storage() || !subject.persist_working_library_document_sidecars(root))
    {
        return false;
    }
    if (with_text)
    {
        (void)subject.library_database_text();
    }
    return true;
}

} // namespace

bool still_as_taken(state::AppState const& live, state::AppState const& taken)
{
    // Lists loaded from one kept state share their items: equal items compare by address. Tasks may
    // change meanwhile (a download reports its progress): their transcript keys follow their records.
    return live.videos == taken.videos && live.active_library == taken.active_library &&
           live.open_mode == taken.open_mode;
}

namespace
{

// `live` with each task that is still as it was taken replaced by its copy in the new layout.
void adopt_tasks(state::TaskList& live, state::TaskList const& taken, state::TaskList const& switched)
{
    if (live.size() != taken.size() || switched.size() != taken.size())
    {
        return; // tasks added or removed: the save's passes work them out
    }
    std::vector<std::size_t> from(live.size(), switched.size());
    for (std::size_t i = 0; i < live.size(); ++i)
    {
        if (live.same_item(i, taken, i) || live[i] == taken[i])
        {
            from[i] = i;
        }
    }
    live = live.copy_taking(switched, from);
}

} // namespace

std::string done_status_text(std::size_t files)
{
    return "文稿整理完成：" + std::to_string(files) + " 个文稿文件";
}

namespace
{

std::optional<state::AppState> learn_with(state::AppState state,
                                          state_library::LibraryServices const& services,
                                          std::function<void(state::AppState const&)> const& after_paths)
{
    if (!writable(state))
    {
        return std::nullopt;
    }
    fs::path const root = state.active_library->root_path;
    library_save::check_library_file_ahead(state.active_library->database_path);
    // The passes as the job's own switch runs them, never held.
    auto learning = services;
    learning.layout_switch_held = nullptr;
    // Nothing reaches the disk from here: a write the passes want is the next save's to make.
    fs_utils::WriteCapture held_back;
    fs_utils::CaptureScope const scope(held_back);
    if (!record_passes(state, root, learning, true, after_paths) || !held_back.empty())
    {
        return std::nullopt;
    }
    return state;
}

} // namespace

std::optional<state::AppState> learn(state::AppState state, state_library::LibraryServices const& services)
{
    return learn_with(std::move(state), services, {});
}

namespace
{

// The part of learning that asks nothing of the files the job writes, on `state` (the plan's records in
// the new layout) while those files are being written: the check of the library file, the paths pass and
// the library text. The layout passes stand aside here (they read and check the very files being
// written) and run in learn once the files are in place; what the paths pass asked about files is
// checked again there, so a file that changed meanwhile is only redone. The state file's texts of the
// records wait for the switch (run): made here, they would be held beside the files' texts and the
// records' old texts all through the writes.
void learn_ahead(state::AppState state, state_library::LibraryServices const& services)
{
    if (!writable(state))
    {
        return;
    }
    fs::path const root = state.active_library->root_path;
    library_save::check_library_file_ahead(state.active_library->database_path);
    auto ahead = services;
    ahead.layout_switch_held = nullptr;
    ahead.migrate_dual_transcript_storage = [](state::AppState&) -> Result<void> { return {}; };
    ahead.persist_document_sidecars = [](state::AppState&, fs::path const&) -> Result<void> { return {}; };
    fs_utils::WriteCapture held_back;
    fs_utils::CaptureScope const scope(held_back);
    (void)record_passes(state, root, ahead, true);
}

// Work that only gives a later pass a head start, on a thread of its own (joined when this goes): a
// failure in it is never an error, the later pass asks again whatever it left.
class HeadStart
{
  public:
    template <typename Work>
    HeadStart(char const* name, Work work)
        : thread_(
              [name, work = std::move(work)]() mutable
              {
                  thread_name::set_current(name);
                  try
                  {
                      work();
                  }
                  catch (...)
                  {
                  }
              })
    {
    }
    HeadStart(HeadStart const&) = delete;
    HeadStart& operator=(HeadStart const&) = delete;
    ~HeadStart() { join(); }
    void join()
    {
        if (thread_.joinable())
        {
            thread_.join();
        }
    }

  private:
    std::thread thread_;
};

// The files a plan captures, handed to a thread of their own that writes them ahead, a chunk at a time
// as the plan fills one, until there are `most` or the feed goes (then it stops at its next chunk and
// is joined: what it staged stays with `staged`). The files go over as views into the capture's blocks:
// a file the plan writes again takes new room, so a view keeps its text until the blocks are let go,
// which is only after the plan.
class AheadFeed
{
  public:
    AheadFeed(fs_utils::StagedAhead& staged, std::size_t chunk, std::size_t most)
        : staged_(staged), chunk_(std::max<std::size_t>(chunk, 1)), most_(most),
          thread_("lib-stage", [this] { stage(); })
    {
    }
    AheadFeed(AheadFeed const&) = delete;
    AheadFeed& operator=(AheadFeed const&) = delete;
    ~AheadFeed()
    {
        {
            std::lock_guard const guard(mutex_);
            done_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

    // On the plan's thread, as a write leaves `file`.
    void offer(fs_utils::WriteCapture::File const& file)
    {
        if (offered_ >= most_)
        {
            return;
        }
        ++offered_;
        std::lock_guard const guard(mutex_);
        pending_.push_back(file);
        if (pending_.size() >= chunk_)
        {
            ready_.notify_one();
        }
    }

  private:
    void stage()
    {
        for (;;)
        {
            std::vector<fs_utils::WriteCapture::File> next;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return done_ || pending_.size() >= chunk_; });
                if (done_)
                {
                    return;
                }
                auto const end = pending_.begin() + static_cast<std::ptrdiff_t>(chunk_);
                next.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(end));
                pending_.erase(pending_.begin(), end);
            }
            staged_.stage(std::move(next),
                          chunk_,
                          [this]
                          {
                              std::lock_guard const guard(mutex_);
                              return done_;
                          });
        }
    }

    fs_utils::StagedAhead& staged_;
    std::size_t const chunk_;
    std::size_t const most_;
    std::size_t offered_ = 0; // the plan's thread's own
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<fs_utils::WriteCapture::File> pending_;
    bool done_ = false;
    HeadStart thread_; // last: started once the rest is there
};

// Whether the live state is still `taken`, asked under the state lock; the lock holds nothing else.
[[nodiscard]] Result<bool> still_unchanged(Host const& host, state::AppState const& taken)
{
    return host.while_unchanged(taken, []() -> Result<void> { return {}; });
}

// Lets the commands' saves switch layouts again however the job ends.
class Hold
{
  public:
    explicit Hold(std::function<void(bool)> const& set) : set_(set) {}
    Hold(Hold const&) = delete;
    Hold& operator=(Hold const&) = delete;
    ~Hold() { release(); }
    void take()
    {
        if (set_ && !held_)
        {
            set_(true);
            held_ = true;
        }
    }
    void release()
    {
        if (set_ && held_)
        {
            set_(false);
            held_ = false;
        }
    }

  private:
    std::function<void(bool)> const& set_;
    bool held_ = false;
};

} // namespace

Result<Outcome> run(Host const& host)
{
    Outcome outcome;
    Hold hold(host.hold_layout_switch);
    auto const stopping = [&host] { return host.stop_requested && host.stop_requested(); };
    for (int attempt = 0; attempt < host.attempts && !stopping(); ++attempt)
    {
        auto taken = host.snapshot();
        if (!taken)
        {
            return std::move(taken).error();
        }
        // Sealed, the copies below (the planned layout, the learning passes) share the records they
        // leave as they are instead of holding the library once more each.
        state::seal_lists(*taken);
        state::AppState const before = std::move(*taken);
        if (!writable(before))
        {
            return outcome;
        }
        fs::path const root = before.active_library->root_path;
        if (host.release_freed_memory)
        {
            host.release_freed_memory();
        }
        state::AppState after = before;
        fs_utils::WriteCapture capture;
        // The files the plan captures, written and flushed while it goes on; the batch below takes those
        // whose text the plan left as it was.
        fs_utils::StagedAhead staged_ahead;
        {
            std::optional<AheadFeed> feed;
            feed.emplace(staged_ahead, host.chunk, StagedAheadChunks * std::max<std::size_t>(host.chunk, 1));
            capture.on_put([&feed](fs_utils::WriteCapture::File const& file) { feed->offer(file); });
            // However the plan ends, the staging stops at its next chunk and is joined before the capture
            // tells anyone else.
            struct Planned
            {
                fs_utils::WriteCapture& capture;
                std::optional<AheadFeed>& feed;
                ~Planned()
                {
                    feed.reset();
                    capture.on_put({});
                }
            } const plan_done{capture, feed};
            fs_utils::CaptureScope const scope(capture);
            // Normalisation reads only: what it learns here serves the saves as well. The other passes
            // write, into the capture, and learn nothing.
            state_library::LibraryServices planning;
            if (host.services != nullptr)
            {
                planning.clock = host.services->clock;
                planning.normalisation_memo = host.services->normalisation_memo;
            }
            if (!record_passes(after, root, planning, false))
            {
                return outcome;
            }
            // The sidecar pass gave the records their files' keys after the migration had copied the
            // records' keys into their tasks: the next migration pass copies them again. Done here (beside
            // the staging), the learning below starts from the tasks as they will be saved, and meets
            // them once. Without files to write the plan's state is not used.
            if (!capture.empty())
            {
                (void)transcript::mirror_records_into_tasks(after);
            }
        }
        if (capture.empty())
        {
            if (host.services != nullptr)
            {
                (void)learn(before, *host.services);
            }
            return outcome;
        }
        hold.take();
        state::seal_lists(after);
        // The learning after the writes does it all again; this only fills its memos.
        std::optional<HeadStart> ahead;
        if (host.services != nullptr)
        {
            ahead.emplace("lib-learn",
                          [state = after, &services = *host.services]() mutable { learn_ahead(std::move(state), services); });
        }
        fs_utils::BatchSteps steps;
        steps.chunk = host.chunk;
        steps.ahead = &staged_ahead;
        // A chunk's texts go as soon as it is in place: the plan's whole capture (every transcript once
        // more) is held only until the first chunks are written, not beside the learning all through.
        steps.progress = [&](std::size_t done, std::size_t total)
        {
            capture.let_go_of_first(done);
            if (host.progress)
            {
                host.progress(done, total);
            }
        };
        // Under the lock only the check that the state is still the one the files were worked out from;
        // the renames follow off it, so that a disk that stalls them keeps no command waiting. Each file
        // goes in at the revision its capture took: a write or removal a command issues once the check
        // let go of the lock wins over it, whichever reaches the disk first, as it would have after
        // renames made under the lock.
        steps.put_chunk = [&](std::function<Result<void>()> const& put) -> Result<bool>
        {
            if (stopping())
            {
                return false;
            }
            auto allowed = still_unchanged(host, before);
            if (!allowed || !*allowed)
            {
                return allowed;
            }
            if (auto placed = put(); !placed)
            {
                return std::move(placed).error();
            }
            return true;
        };
        auto written = fs_utils::write_captured_files(capture.files(), steps);
        if (!written)
        {
            return std::move(written).error();
        }
        if (!*written)
        {
            continue; // the state changed: work the files out again from what it is now
        }
        outcome.files_written += capture.files().size();
        if (!capture.removals().empty())
        {
            // Off the lock too, each at its captured revision, as the renames above.
            auto removed = still_unchanged(host, before);
            if (!removed)
            {
                return std::move(removed).error();
            }
            if (!*removed)
            {
                continue;
            }
            for (auto const& removal : capture.removals())
            {
                // A failed removal of a duplicate is ignored, as the migration ignores it.
                (void)fs_utils::remove_captured_file(removal);
            }
        }
        // The files are in place: what is left of the capture goes before the learning and the switch,
        // which hold the library twice over already.
        capture = fs_utils::WriteCapture{};
        state::seal_lists(after);
        if (host.services != nullptr)
        {
            ahead->join();
            // The switch saves the records and tasks as the learning's passes left them (the same library:
            // the passes stop on it), so that its save meets each one as they last saw it; the plan's
            // tasks, for one, only get their records' new layout keys in those passes.
            // The paths pass asked its files just after they were put in place, and its folder watch
            // vouches only for what stayed as it was since it last asked: met once more, off the lock,
            // the switch finds them vouched for instead of asking each one. That second pass runs on a
            // thread beside the layout passes, which neither use its memo nor write.
            // Its answers only fill the memo; the state it leaves is thrown away.
            std::optional<HeadStart> paths_again;
            auto learnt = learn_with(after,
                                     *host.services,
                                     [&](state::AppState const& paths_met)
                                     {
                                         paths_again.emplace("lib-paths",
                                                             [state = paths_met, root, &services = *host.services]() mutable
                                                             { state_library::normalize_repository_paths(state, root, services); });
                                     });
            if (paths_again)
            {
                paths_again->join();
            }
            if (learnt)
            {
                bool const settled = learnt->videos == after.videos &&
                                     learnt->download_task_history == after.download_task_history &&
                                     learnt->deleted_task_history == after.deleted_task_history;
                after = std::move(*learnt);
                state::seal_lists(after);
                // What a pass changed it passes over only once it met it as it left it: learnt once
                // more here, not by the switch under the lock. Passes that changed nothing met it all.
                if (!settled)
                {
                    (void)learn(after, *host.services);
                }
            }
        }
        if (host.learn_record_texts)
        {
            host.learn_record_texts(after.videos);
        }
        auto switched = host.switch_layout(
            [&](state::AppState& live)
            {
                hold.release(); // under the lock: this save switches the records

                // Only a state still as it was taken takes the copies; any other goes through the
                // save's passes in full, which find the files written and current.
                if (still_as_taken(live, before))
                {
                    live.videos = after.videos;
                    adopt_tasks(live.download_task_history, before.download_task_history, after.download_task_history);
                    adopt_tasks(live.deleted_task_history, before.deleted_task_history, after.deleted_task_history);
                }
                live.status_text = done_status_text(outcome.files_written);
            });
        if (!switched)
        {
            return std::move(switched).error();
        }
        outcome.switched = true;
        return outcome;
    }
    return outcome;
}

} // namespace repository::storage_job
