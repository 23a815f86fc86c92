#pragma once

// The transcript storage of the open library brought up to date as a job instead of inside the first
// save. A library of records whose transcripts are still inline (or in an older layout) needs one file
// per text before its records can switch layout; written by the save, each with its own flushes, under
// the state lock, that stalls every command for minutes. The job instead:
//   1. takes the state as it is (under the lock, briefly) and works out, on its copy and off the lock,
//      every file the save's record passes would write (fs_utils::WriteCapture); the first chunks of
//      them are written and flushed on a thread of their own while it does (fs_utils::StagedAhead),
//      and step 2 takes those whose text the passes left as it was;
//   2. writes those files in chunks: temporaries written, flushed side by side, put in place once the
//      state lock has shown the state still to be the one the files were worked out from (the renames
//      themselves off the lock, each at the revision its capture took, so that what commands write or
//      remove after that check wins), and every folder flushed once at the end
//      (fs_utils::write_captured_files); progress after each chunk;
//   3. lets the open library's save services learn the records as they will be (off the lock; what
//      asks nothing of the new files, beside step 2 on a thread of its own), so that
//   4. the switch is one short save: under the lock, records (and tasks) still as they were taken are
//      replaced by their copies in the new layout, and the library and state are saved.
// A crash before step 4 leaves every record in its old layout (the library file is untouched); the files
// already written hold what the next run would write, which then finds them current and writes nothing.
// A change of the state while the job runs makes it start again from the changed state.
//
// Without anything to write, steps 3 and 4 become the start-up learning alone: the first save after a
// start then finds the records learnt instead of learning them under the lock.
//
// Threading: run on a thread of its own (never under the state lock); the host's functions take the
// lock themselves. The staging of step 1 runs on a thread of its own, joined once the plan is through
// (it stops at its next chunk). The head start of step 3 runs on one more thread, and the paths pass
// that follows the learning once more beside its layout passes on another; both are joined before run
// returns.
// Errors: a failure of the record passes ends the job quietly (the next save meets and reports it); a
// write failure is returned as the writer's sentence.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "repository/state_library.hpp"
#include "state/app_state.hpp"

namespace repository::storage_job
{

// The event the window shows the job's progress from: {"done": n, "total": N} (files).
inline constexpr std::string_view ProgressEvent = "movuna-transcript-storage-progress";

// The status text of the switch: "文稿整理完成：{n} 个文稿文件".
[[nodiscard]] std::string done_status_text(std::size_t files);

struct Host
{
    // Under the state lock: the state as loaded.
    std::function<Result<state::AppState>()> snapshot;
    // Under the state lock: `work` runs when the loaded state is still_as_taken; false (and `work` not
    // run) otherwise. The job asks it with a `work` that does nothing: the check before each chunk's
    // renames and before the removals, which then run off the lock.
    std::function<Result<bool>(state::AppState const& taken, std::function<Result<void>()> const& work)>
        while_unchanged;
    // Under the state lock: loads the state, lets `adopt` change it, saves library and state.
    std::function<Result<void>(std::function<void(state::AppState&)> const& adopt)> switch_layout;
    // Off the lock, once the files are in place, just before the switch (on the job's thread): the
    // records it will save (sealed), so that the state file's texts of them are made ahead
    // (StateStore::learn_record_texts); none: the switch's save makes them. The records' texts as they
    // were may go first (they serve only saves before the switch).
    std::function<void(state::VideoList const&)> learn_record_texts;
    // Off the lock, on the job's thread, before each plan: gives the memory freed so far back to the
    // system (heap_release::release_free_heap). The plan's copies and captured texts come on top of
    // whatever the opening left freed but resident, which the idle release would give back only later;
    // none: nothing is given back here.
    std::function<void()> release_freed_memory;
    // After each chunk of files: written so far, of all.
    std::function<void(std::size_t done, std::size_t total)> progress;
    // Called with true once the job has files to write, and with false when it ends or switches: while
    // held, the saves of commands leave the transcript layout as it is (LibraryServices::
    // layout_switch_held), so that they do not write the files themselves under the lock.
    std::function<void(bool)> hold_layout_switch;
    // True once the application is closing: the job stops between chunks (what it wrote is reused).
    std::function<bool()> stop_requested;
    // The open library's save services, whose memos the job fills; none: nothing is learnt.
    state_library::LibraryServices const* services = nullptr;
    // Files per chunk: each holds a folder descriptor until its chunk is put in place.
    std::size_t chunk = 256;
    int attempts = 3;
};

struct Outcome
{
    std::size_t files_written = 0;
    bool switched = false; // the records were switched by the job's save
};

[[nodiscard]] Result<Outcome> run(Host const& host);

// Whether `live` still holds the records and the library of `taken` (the test of while_unchanged; tasks
// may have changed, and only those still as taken take their copies at the switch).
[[nodiscard]] bool still_as_taken(state::AppState const& live, state::AppState const& taken);

// The same record passes a save runs (normalisation, migration, sidecars), on `state` off the lock,
// with the services' memos and every write held back: what they learn serves the next save. Gives back
// the state as the passes left it when they wanted to write nothing, else nothing: saving that state
// writes the same library as saving `state`, and its records are where the passes stop.
std::optional<state::AppState> learn(state::AppState state, state_library::LibraryServices const& services);

} // namespace repository::storage_job
