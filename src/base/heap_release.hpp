#pragma once

// Gives the heap memory that the process freed back to the system once work has been quiet for a
// moment. glibc keeps freed memory inside its arenas (one per thread that allocated, up to eight per
// core), so after a large library is loaded, copied, written and answered, a few hundred MiB stay
// resident though only the records themselves are still in use; only malloc_trim returns the pages
// in the middle of an arena.
//
// IdleHeapRelease runs the release on its own named thread once no noted work runs and `quiet` has
// passed since the last one ended, so a burst of commands costs one release and none runs beside a
// command (it would take the arena locks that command allocates under).
//
// Threading: the note functions are safe from any thread and never blocks on the release. The release
// runs on the "heap-release" thread only, never two at once. The destructor stops the thread (a release
// still pending is dropped) and joins it.
// Errors: none; a release that frees nothing is harmless.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace heap_release
{

// Returns the free pages of every arena to the system (malloc_trim(0)).
void release_free_heap();

// Caps the allocator at a few arenas, once at start-up before any thread: glibc makes one per thread that
// allocates while the others are busy, up to eight per core, and the record passes' short-lived threads
// then leave freed memory spread over dozens of arenas, where the records' small nodes keep whole pages
// resident that malloc_trim cannot give back. A few arenas serve the few threads that work at once.
void limit_heap_arenas();

class IdleHeapRelease
{
public:
    explicit IdleHeapRelease(std::chrono::milliseconds quiet,
                             std::function<void()> release = release_free_heap);
    ~IdleHeapRelease();
    IdleHeapRelease(IdleHeapRelease const&) = delete;
    IdleHeapRelease& operator=(IdleHeapRelease const&) = delete;

    // Work begins: no release starts until it is done. Each call is paired with one note_work_done().
    void note_work_started();
    // Work that may have freed memory ended: a release follows once `quiet` passes with no work running
    // and none ending.
    void note_work_done();
    // Work that was not noted as started (a background save) may have freed memory: the same as the end
    // of noted work, but leaving what is still running counted.
    void note_memory_freed();
    // Blocks until every work noted so far has been followed by a finished release, or `limit` passed;
    // true when it has. For tests and benchmarks that read what the release gave back: at a few GiB the
    // saves before the quiet period and the release itself take seconds.
    [[nodiscard]] bool wait_until_released(std::chrono::milliseconds limit);

private:
    void run();

    std::chrono::milliseconds const quiet_;
    std::function<void()> const release_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable released_; // notified when a release ends
    std::uint64_t notes_ = 0;       // guarded by mutex_: work ended so far
    std::uint64_t busy_ = 0;        // guarded by mutex_: work started and not yet ended
    std::uint64_t released_at_ = 0; // guarded by mutex_: the note count the last release followed
    bool releasing_ = false;        // guarded by mutex_: a release runs
    bool stopping_ = false;         // guarded by mutex_
    std::thread thread_;      // started last, after every member it reads
};

} // namespace heap_release
