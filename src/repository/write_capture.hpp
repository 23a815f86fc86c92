#pragma once

// Library text writes held back, for work that decides what to write off the state lock and writes it
// later in one batch. While a capture is set on a thread, that thread's library_write_text (without a
// last-good copy) and library_remove_file reach the capture instead of the disk, each write taking its
// revision then, and its reads of a captured file (read_whole_file) give the captured text. Other
// threads are not affected.
//
// The captured texts lie side by side in blocks of the capture's own, mapped from the system apart from
// the heap: a library's worth of transcripts made between the records' copies would otherwise leave, once
// let go, gaps smaller than a page between live records, which stay resident. A block goes back to the
// system as soon as no text still wanted lies in it (let_go_of_first, as a batch's files are put in
// place), or with the capture.
//
// write_captured_files then writes the captured texts the way a large batch is cheapest to make durable:
// a chunk of temporary files written, flushed side by side on a few threads, put in place at their
// captured revisions (so that any write issued after the capture wins over it) without flushing each
// folder, and every folder flushed once at the end.
//
// Threading: a capture belongs to the thread that set it. write_captured_files runs on its caller's
// thread (the flushes on a few of its own) and calls `put_chunk` there.
// Errors: the writers' sentences (confinement refusals, system errors); a chunk whose write fails is
// not put in place, and its temporary files go.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace repository::fs_utils
{

class WriteCapture
{
  public:
    struct File
    {
        std::filesystem::path root;
        std::filesystem::path target;
        std::string_view text; // in the capture's blocks; empty once let go
        std::uint64_t revision = 0;
    };
    struct Removal
    {
        std::filesystem::path root;
        std::filesystem::path file;
        std::uint64_t revision = 0; // taken when captured, as a write's
    };

    // In the order first written (a file written again keeps its place and takes the later text).
    [[nodiscard]] std::vector<File> const& files() const noexcept { return files_; }
    [[nodiscard]] std::vector<Removal> const& removals() const noexcept { return removals_; }
    [[nodiscard]] bool empty() const noexcept { return files_.empty() && removals_.empty(); }

    WriteCapture();
    ~WriteCapture();
    WriteCapture(WriteCapture&&) noexcept;
    WriteCapture& operator=(WriteCapture&&) noexcept;
    WriteCapture(WriteCapture const&) = delete;
    WriteCapture& operator=(WriteCapture const&) = delete;

    // The text is the parts one after another.
    void put(std::filesystem::path const& root,
             std::filesystem::path const& target,
             std::span<std::string_view const> parts,
             std::uint64_t revision);
    void put(std::filesystem::path const& root,
             std::filesystem::path const& target,
             std::string_view text,
             std::uint64_t revision)
    {
        put(root, target, std::span<std::string_view const>(&text, 1), revision);
    }
    void remove(std::filesystem::path const& root, std::filesystem::path const& file, std::uint64_t revision);
    // The captured text of `path`, when there is one (and it was not removed since). Valid until the
    // capture changes.
    [[nodiscard]] std::optional<std::string_view> find(std::filesystem::path const& path) const;

    // The texts of files()[0, done) are no longer wanted (they are on the disk): they read empty from
    // now on, and every block that holds no other text goes back to the system. For the batch writer's
    // caller, between chunks; the files themselves (targets, revisions) stay listed.
    void let_go_of_first(std::size_t done);
    // Bytes of the blocks still held (for tests).
    [[nodiscard]] std::size_t held_bytes() const noexcept;

    // Called on the capturing thread with each file as a write leaves it; none: nobody is told.
    void on_put(std::function<void(File const&)> told) { told_ = std::move(told); }

  private:
    class Blocks;
    std::function<void(File const&)> told_;
    std::vector<File> files_;
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<Removal> removals_;
    std::unique_ptr<Blocks> blocks_;
};

// Sets `capture` on this thread for the scope's life (the one set before comes back after it).
class CaptureScope
{
  public:
    explicit CaptureScope(WriteCapture& capture) noexcept;
    ~CaptureScope();
    CaptureScope(CaptureScope const&) = delete;
    CaptureScope& operator=(CaptureScope const&) = delete;

  private:
    WriteCapture* previous_;
};

// The capture set on this thread, when there is one.
[[nodiscard]] WriteCapture const* current_capture() noexcept;

// Files of a batch written and flushed ahead of it, while the work that decides the batch still runs:
// write_captured_files takes such a file instead of writing it again when the batch holds the same text
// for the same target (at the batch's own revision). What the batch does not take is removed when this
// goes. Once flushed, a file staged ahead holds no descriptor (only its folder's is kept, once).
// Threading: stage on one thread at a time, never beside the write_captured_files that takes from it.
class StagedAhead
{
  public:
    StagedAhead();
    ~StagedAhead();
    StagedAhead(StagedAhead const&) = delete;
    StagedAhead& operator=(StagedAhead const&) = delete;

    // Writes and flushes `files` in chunks of `chunk`, as write_captured_files does, asking `stop`
    // before each chunk. A failure ends it quietly: the batch writes the files itself and meets the
    // failure there.
    void stage(std::vector<WriteCapture::File> files, std::size_t chunk, std::function<bool()> const& stop);
    // Files staged and not taken yet.
    [[nodiscard]] std::size_t size() const noexcept;

    struct Parts;

  private:
    std::unique_ptr<Parts> parts_;
    friend struct StagedAheadAccess;
};

struct BatchSteps
{
    // Files per chunk (each holds two descriptors until its chunk is put in place).
    std::size_t chunk = 256;
    // Runs `put` (the renames of one chunk) as the caller allows it, typically once it has seen under
    // the state lock that nothing the capture depended on changed (the renames need no lock of the
    // caller's: each goes in at its captured revision); false when it did not run `put` (the batch then
    // stops and the chunk's temporary files go).
    std::function<Result<bool>(std::function<Result<void>()> const& put)> put_chunk;
    // After each chunk: files put in place so far, of all.
    std::function<void(std::size_t done, std::size_t total)> progress;
    // Files already written and flushed, taken where their text is the batch's; none: all written here.
    StagedAhead* ahead = nullptr;
};

// A captured removal made at its captured revision: a write to the file issued after the capture wins
// over it. A missing file is an error like any other, which callers that do not care ignore.
[[nodiscard]] Result<void> remove_captured_file(WriteCapture::Removal const& removal);

// Writes `files` as described above. True when every file was put in place and every folder flushed;
// false when put_chunk declined a chunk (the chunks before it stay in place).
[[nodiscard]] Result<bool> write_captured_files(std::vector<WriteCapture::File> const& files,
                                                BatchSteps const& steps);

} // namespace repository::fs_utils
