#pragma once

// The plumbing shared by the unconfined atomic writes (fs_utils_atomic.cpp) and the library-confined
// writes (fs_utils_library.cpp): places, temporary files, the revision table and the copy steps. Only
// those two files include it.

#include "repository/fs_utils.hpp"
#include "repository/replaceable_write.hpp"
#include "repository/write_capture.hpp"
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include "base/breakable_mutex.hpp"
#include "base/spilled_texts.hpp"
#include "base/thread_name.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"
#include "state/time_text.hpp"

namespace repository::fs_utils::internal
{

namespace fs = std::filesystem;

// The capture this thread's library writes go to (write_capture.hpp), when one is set.
inline thread_local WriteCapture* t_capture = nullptr;

[[nodiscard]] inline std::string capture_key(fs::path const& path)
{
    return path.lexically_normal().native();
}

// Process-wide ordering of text writes. The counter is taken before the lock so that of two writes to
// one file the later-issued one wins; the map remembers, per canonical path, the revision last
// committed there. Both live for the whole process (entries are never removed): the map grows by one
// entry per distinct file written. The mutex is the library file store's only lock and a leaf: it is
// always taken inside the state lock.
inline std::atomic<std::uint64_t> g_write_revision{0};

// The revision lock guards the two tables; each file's writes are serialised by a lock of that file's
// own, held by the writes under way, so that writes to different files (the library file and
// state.json of one save) go on side by side.
struct CommittedRevisions
{
    breakable_mutex::Mutex mutex{std::string(RevisionLockBrokenText)};
    std::map<std::string, std::uint64_t> by_path;               // guarded by mutex
    std::map<std::string, std::shared_ptr<std::mutex>> writing; // guarded by mutex
};

inline CommittedRevisions& committed_revisions()
{
    static CommittedRevisions revisions;
    return revisions;
}

[[nodiscard]] inline Error io_error(int errno_value)
{
    return make_error(ErrorKind::Io,
                      state::display_error(std::error_code(errno_value, std::system_category())));
}

[[nodiscard]] inline bool is_utf8(std::string const& bytes)
{
    return url::utf8_lossy(bytes) == bytes;
}

// The key under which a file's committed revision is kept: the path with its existing part resolved
// (links and ".." followed), so that every spelling of one file shares one entry, also before the file
// exists: keyed as given, a first write through a link would leave the file's later canonical key
// unknown, and an earlier-issued write through the plain path would overwrite the newer content.
// Otherwise (nothing resolves) the path as given.
[[nodiscard]] inline std::string path_key(fs::path const& target)
{
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(target, error);
    return error ? target.native() : resolved.native();
}

[[nodiscard]] inline fs::path parent_or_current(fs::path const& target)
{
    fs::path parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Creates `folder` with its missing ancestors; under FileAccess::Private the created ones get 0700.
[[nodiscard]] inline Result<void> create_folders(fs::path const& folder, FileAccess access)
{
    if (folder.empty())
    {
        return {};
    }
    std::error_code error;
    if (fs::is_directory(folder, error))
    {
        return {};
    }
    if (fs::path parent = folder.parent_path(); !parent.empty() && parent != folder)
    {
        if (auto made = create_folders(parent, access); !made)
        {
            return made;
        }
    }
    mode_t const mode = access == FileAccess::Private ? 0700 : 0777;
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
    {
        return io_error(errno);
    }
    return {};
}

// Writing out a large file that is flushed afterwards: the disk is set to work on what is written
// every few MiB, so that the flush at the end waits for the last stretch only, not for all of it.
class EarlyWriteback
{
  public:
    EarlyWriteback(int fd, bool flushing) noexcept : fd_(fd), flushing_(flushing) {}

    void written(std::size_t bytes) noexcept
    {
        at_ += bytes;
        if (flushing_ && at_ - started_ >= Stretch)
        {
            // Advice only: the flush that follows reports every failure.
            (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(at_ - started_),
                                    SYNC_FILE_RANGE_WRITE);
            started_ = at_;
        }
    }

    static constexpr std::size_t Stretch = std::size_t{4} << 20;

  private:
    int fd_;
    bool flushing_;
    std::size_t at_ = 0;      // bytes written so far
    std::size_t started_ = 0; // of them, those the disk was set to work on
};

// `content` at the descriptor's position, at most `most` bytes a call, the disk set to work on it as
// `writeback` goes.
[[nodiscard]] inline int write_through(int fd,
                                       std::string_view content,
                                       EarlyWriteback& writeback,
                                       std::size_t most = EarlyWriteback::Stretch) noexcept
{
    while (!content.empty())
    {
        auto const size = std::min(content.size(), most);
        ssize_t const written = ::write(fd, content.data(), size);
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
        writeback.written(static_cast<std::size_t>(written));
    }
    return 0;
}

[[nodiscard]] inline int
write_all(int fd, std::span<std::string_view const> parts, bool flushing = false) noexcept;

[[nodiscard]] inline int write_all(int fd, std::string_view content, bool flushing = false) noexcept
{
    if (spilled_source(content))
    {
        // A text lying in a spilled texts' file is read from there, as a part of many is.
        return write_all(fd, std::span<std::string_view const>(&content, 1), flushing);
    }
    EarlyWriteback writeback(fd, flushing);
    return write_through(fd, content, writeback, flushing ? EarlyWriteback::Stretch : content.size());
}

// The parts one after another, many to a system call (a library text has tens of thousands).
[[nodiscard]] inline int
write_plain_parts(int fd, std::span<std::string_view const> parts, EarlyWriteback& writeback) noexcept
{
    constexpr std::size_t Batch = 512; // within every system's IOV_MAX
    std::array<iovec, Batch> vectors{};
    std::size_t part = 0;   // the first part not wholly written
    std::size_t offset = 0; // of it, the bytes written
    while (part < parts.size())
    {
        std::size_t count = 0;
        for (std::size_t k = part; k < parts.size() && count < Batch; ++k)
        {
            std::size_t const skip = k == part ? offset : 0;
            if (parts[k].size() > skip)
            {
                vectors[count++] = iovec{const_cast<char*>(parts[k].data() + skip), parts[k].size() - skip};
            }
        }
        if (count == 0)
        {
            break; // only empty parts left
        }
        ssize_t const written = ::writev(fd, vectors.data(), static_cast<int>(count));
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        if (written == 0)
        {
            return EIO; // no progress on a file: never spin
        }
        writeback.written(static_cast<std::size_t>(written));
        auto left = static_cast<std::size_t>(written);
        while (part < parts.size() && left >= parts[part].size() - offset)
        {
            left -= parts[part].size() - offset;
            ++part;
            offset = 0;
        }
        offset += left;
    }
    return 0;
}

// Reads `vectors` from `fd` at `at` whole (preadv may stop short of them).
[[nodiscard]] inline int read_whole(int fd, std::uint64_t at, std::span<iovec> vectors) noexcept
{
    std::size_t first = 0;
    while (first < vectors.size())
    {
        auto const count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, 512));
        ssize_t const got = ::preadv(fd, vectors.data() + first, count, static_cast<off_t>(at));
        if (got < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        if (got == 0)
        {
            return EIO; // the file ends before the texts it was to hold
        }
        at += static_cast<std::uint64_t>(got);
        auto left = static_cast<std::size_t>(got);
        while (first < vectors.size() && left >= vectors[first].iov_len)
        {
            left -= vectors[first].iov_len;
            ++first;
        }
        if (left > 0)
        {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    return 0;
}

// The parts from `begin` on, the first of which lies in a spilled texts' file (base/spilled_texts.hpp),
// gathered in a buffer of their own and written from it: the spilled parts are read from their file
// (those lying one after another in it in one read each, around the parts between them), so that
// their bytes never come into the process beyond that buffer. `next` is told where the parts written
// end: before the first part the buffer cannot take after others.
inline constexpr std::size_t SpilledBuffer = std::size_t{8} << 20;

[[nodiscard]] inline int write_spilled_parts(int fd,
                                             std::span<std::string_view const> parts,
                                             std::size_t begin,
                                             std::size_t& next,
                                             char* room,
                                             EarlyWriteback& writeback) noexcept
{
    constexpr std::size_t Buffer = SpilledBuffer;
    auto const first = spilled_source(parts[begin]);
    if (!first)
    {
        next = begin;
        return 0;
    }
    if (parts[begin].size() > Buffer)
    {
        // A part larger than the buffer alone goes through it a stretch at a time.
        std::uint64_t at = first->offset;
        std::size_t left = parts[begin].size();
        while (left > 0)
        {
            iovec one{room, std::min(left, Buffer)};
            if (int const failed = read_whole(first->fd, at, std::span<iovec>(&one, 1)); failed != 0)
            {
                return failed;
            }
            std::size_t const size = std::min(left, Buffer);
            if (int const failed = write_through(fd, std::string_view(room, size), writeback); failed != 0)
            {
                return failed;
            }
            at += size;
            left -= size;
        }
        next = begin + 1;
        return 0;
    }
    std::size_t total = 0;
    std::size_t end = begin;
    while (end < parts.size() && total + parts[end].size() <= Buffer)
    {
        total += parts[end].size();
        ++end;
    }
    // The spilled parts that follow each other in one file, read together.
    std::vector<iovec> run;
    int run_fd = -1;
    std::uint64_t run_at = 0;
    std::uint64_t run_end = 0;
    auto const read_run = [&]() noexcept -> int
    {
        int const failed = run.empty() ? 0 : read_whole(run_fd, run_at, run);
        run.clear();
        return failed;
    };
    std::size_t filled = 0;
    for (std::size_t k = begin; k < end; ++k)
    {
        auto const part = parts[k];
        char* const into = room + filled;
        filled += part.size();
        if (part.empty())
        {
            continue;
        }
        auto const source = k == begin ? first : spilled_source(part);
        if (!source)
        {
            std::memcpy(into, part.data(), part.size());
            continue;
        }
        if (run.empty() || source->fd != run_fd || source->offset != run_end || run.size() >= 4096)
        {
            if (int const failed = read_run(); failed != 0)
            {
                return failed;
            }
            run_fd = source->fd;
            run_at = source->offset;
            run_end = source->offset;
        }
        try
        {
            run.push_back(iovec{into, part.size()});
        }
        catch (...)
        {
            return ENOMEM;
        }
        run_end += part.size();
    }
    if (int const failed = read_run(); failed != 0)
    {
        return failed;
    }
    next = end;
    return write_through(fd, std::string_view(room, filled), writeback);
}

// The parts one after another; those lying in a spilled texts' file are read from it rather than
// through their mapping (write_spilled_parts).
[[nodiscard]] inline int write_all(int fd, std::span<std::string_view const> parts, bool flushing) noexcept
{
    EarlyWriteback writeback(fd, flushing);
    std::unique_ptr<char[]> room; // made when the first spilled part is met
    std::size_t from = 0;         // the first part not written yet
    std::size_t k = 0;
    while (k < parts.size())
    {
        if (!spilled_source(parts[k]))
        {
            ++k;
            continue;
        }
        if (int const failed = write_plain_parts(fd, parts.subspan(from, k - from), writeback); failed != 0)
        {
            return failed;
        }
        if (room == nullptr)
        {
            room.reset(new (std::nothrow) char[SpilledBuffer]);
            if (room == nullptr)
            {
                return ENOMEM;
            }
        }
        std::size_t next = k;
        if (int const failed = write_spilled_parts(fd, parts, k, next, room.get(), writeback); failed != 0)
        {
            return failed;
        }
        from = next;
        k = next;
    }
    return write_plain_parts(fd, parts.subspan(from), writeback);
}

// Where a file operation happens: the folder's descriptor and names relative to it. Unconfined writes
// use the current-directory marker with whole paths, so their system calls name the full path exactly
// as before; library writes use the descriptor of a folder checked to lie in the library.
struct Place
{
    int dirfd = AT_FDCWD;
    fs::path folder; // for unconfined places: the folder the whole paths lie in

    [[nodiscard]] bool confined() const noexcept { return dirfd != AT_FDCWD; }
    // The name to hand to the *at calls for a file of this folder given by its full path.
    [[nodiscard]] std::string at(fs::path const& file) const
    {
        return confined() ? file.filename().native() : file.native();
    }
    // Extra open flag: inside a library the final name is never followed.
    [[nodiscard]] int no_follow() const noexcept { return confined() ? O_NOFOLLOW : 0; }
};

// A temporary file that is removed when the scope ends unless it was committed by a rename, so that no
// failure path can leave one behind.
class TempFile
{
  public:
    TempFile(int dirfd, std::string name) : dirfd_(dirfd), name_(std::move(name)) {}
    TempFile(TempFile const&) = delete;
    TempFile& operator=(TempFile const&) = delete;
    ~TempFile()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
        // Only a file this object created is removed: a failed exclusive create means the name
        // belongs to someone else.
        if (created_ && !committed_)
        {
            ::unlinkat(dirfd_, name_.c_str(), 0);
        }
        release_lock();
    }

    [[nodiscard]] std::string const& name() const noexcept { return name_; }

    // Creates the file (never through an existing name or link), writes `content` and flushes it to
    // the disk (unless `flush` is false), then closes it.
    [[nodiscard]] int write_durably(std::string_view content, FileAccess access, bool flush = true) noexcept
    {
        return write_durably(std::span<std::string_view const>(&content, 1), access, flush);
    }

    [[nodiscard]] int
    write_durably(std::span<std::string_view const> parts, FileAccess access, bool flush = true) noexcept
    {
        if (int const failed = create(access); failed != 0)
        {
            return failed;
        }
        // A single text goes in plain writes, as every file but the pieced library text does.
        if (int const failed = parts.size() == 1 ? write_all(fd_, parts.front(), flush) : write_all(fd_, parts, flush);
            failed != 0)
        {
            return failed;
        }
        return flush ? flush_and_close() : close_only();
    }

    // Creates the file like write_durably and streams `source` into it from its current offset to its
    // end, through the kernel's copy where it can and a fixed buffer otherwise, so a copy of any size
    // needs no more memory than that buffer. `copied` counts the bytes written.
    [[nodiscard]] int copy_durably(int source, std::uint64_t& copied) noexcept
    {
        if (int const failed = create(FileAccess::Shared); failed != 0)
        {
            return failed;
        }
        copied = 0;
        bool kernel_copy = true;
        std::vector<char> buffer;
        // The disk works on the copy as it goes, so the flush at the end waits for the last stretch
        // only (a video of hundreds of MiB would otherwise be written out in full only then).
        EarlyWriteback writeback(fd_, true);
        for (;;)
        {
            ssize_t moved = -1;
            if (kernel_copy)
            {
                moved = ::copy_file_range(source, nullptr, fd_, nullptr, CopyChunk, 0);
                if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
                {
                    kernel_copy = false;
                    continue;
                }
            }
            else
            {
                buffer.resize(CopyChunk);
                moved = ::read(source, buffer.data(), buffer.size());
                if (moved > 0)
                {
                    if (int const failed = write_all(fd_, std::string_view(buffer.data(), static_cast<std::size_t>(moved)));
                        failed != 0)
                    {
                        return failed;
                    }
                }
            }
            if (moved < 0)
            {
                if (errno == EINTR)
                {
                    continue;
                }
                return errno;
            }
            if (moved == 0)
            {
                break;
            }
            copied += static_cast<std::uint64_t>(moved);
            writeback.written(static_cast<std::size_t>(moved));
        }
        return flush_and_close();
    }

    // Creates the file like write_durably and writes `parts` with the disk set to work on them as they
    // go, but leaves the flush to flush(): the file stays open until then.
    [[nodiscard]] int write_unflushed(std::span<std::string_view const> parts, FileAccess access) noexcept
    {
        if (int const failed = create(access); failed != 0)
        {
            return failed;
        }
        return parts.size() == 1 ? write_all(fd_, parts.front(), true) : write_all(fd_, parts, true);
    }

    // After write_unflushed: flushes the file to the disk and closes it.
    [[nodiscard]] int flush() noexcept { return fd_ < 0 ? EBADF : flush_and_close(); }

    void mark_committed() noexcept
    {
        committed_ = true;
        release_lock();
    }

    // After flush(): the lock goes before the rename, so that a file written far ahead of its rename
    // holds no descriptor meanwhile. Only for names no sweep looks at (the sweeps take the library
    // file's and the state file's temporaries alone); the file is still removed if never committed.
    void release_lock_early() noexcept { release_lock(); }

  private:
    [[nodiscard]] int create(FileAccess access) noexcept
    {
        mode_t const mode = access == FileAccess::Private ? 0600 : 0666;
        fd_ = ::openat(dirfd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd_ < 0)
        {
            return errno;
        }
        created_ = true;
        // The file is ours while it is locked: the start-up sweep removes only temporary files nobody
        // holds (the system drops the lock of a killed writer). A second descriptor keeps the lock once
        // the writing one is closed, until the rename or the removal.
        // Best effort: a file system without locks (or no descriptor to spare) still gets its write,
        // only unguarded against another process's sweep.
        int locked = 0;
        while ((locked = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR)
        {
        }
        if (locked != 0)
        {
            return 0;
        }
        lock_fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        // A sweep of another process took the name in the instant between the create and the lock.
        struct stat created
        {
        };
        if (::fstat(fd_, &created) != 0 || created.st_nlink == 0)
        {
            created_ = false;
            return ENOENT;
        }
        return 0;
    }

    void release_lock() noexcept
    {
        if (lock_fd_ >= 0)
        {
            ::close(std::exchange(lock_fd_, -1));
        }
    }

    [[nodiscard]] int flush_and_close() noexcept
    {
        if (::fsync(fd_) != 0)
        {
            return errno;
        }
        return close_only();
    }

    [[nodiscard]] int close_only() noexcept
    {
        int const fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR)
        {
            return errno;
        }
        return 0;
    }

    static constexpr std::size_t CopyChunk = std::size_t{1} << 20;
    int dirfd_;
    std::string name_;
    int fd_ = -1;
    int lock_fd_ = -1; // holds the exclusive lock from the create until the rename or the removal
    bool created_ = false;
    bool committed_ = false;
};

// The system reads a path only up to its first NUL byte, so such a path would name another file.
[[nodiscard]] inline bool holds_nul(fs::path const& path) noexcept
{
    return path.native().find('\0') != std::string::npos;
}

[[nodiscard]] inline int sync_place(Place const& place) noexcept
{
    if (!place.confined())
    {
        return sync_folder(place.folder);
    }
    if (::fsync(place.dirfd) != 0 && errno != EINVAL)
    {
        return errno;
    }
    return 0;
}

[[nodiscard]] inline std::optional<std::string> read_whole_fd(int fd, int& failed,
                                                       std::uint64_t max_bytes = DefaultReadCap);

[[nodiscard]] inline Error link_refusal(fs::path const& target)
{
    return make_error(ErrorKind::Invalid, std::string(LinkTargetPrefix) + url::utf8_lossy(target.string()));
}

[[nodiscard]] inline Error outside_refusal(fs::path const& target)
{
    return make_error(ErrorKind::Invalid,
                      std::string(OutsideLibraryPrefix) + url::utf8_lossy(target.string()));
}

// Inside a library a final name must be one plain component that is not a link.
[[nodiscard]] inline Result<void> check_final_name(Place const& place, fs::path const& target, bool refuse_link)
{
    if (!place.confined())
    {
        return {};
    }
    auto const name = target.filename();
    if (name.empty() || name == "." || name == "..")
    {
        return outside_refusal(target);
    }
    struct stat info
    {
    };
    if (refuse_link && ::fstatat(place.dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
    {
        return link_refusal(target);
    }
    return {};
}

// Removes `name` in the folder `dirfd` on a thread of its own, which holds a copy of the folder's
// descriptor until then; here when no copy or thread is to be had.
inline void remove_in_background(int dirfd, std::string name)
{
    int const held = dirfd == AT_FDCWD ? AT_FDCWD : ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (held == -1)
    {
        ::unlinkat(dirfd, name.c_str(), 0);
        return;
    }
    auto const remove = [held](std::string const& spent)
    {
        ::unlinkat(held, spent.c_str(), 0);
        if (held != AT_FDCWD)
        {
            ::close(held);
        }
    };
    try
    {
        std::thread(
            [remove, name]
            {
                thread_name::set_current("file-removal");
                remove(name);
            })
            .detach();
    }
    catch (std::system_error const&)
    {
        remove(name);
    }
}

[[nodiscard]] inline fs::path new_temporary_path(fs::path const& target)
{
    return temporary_path_for(target, state::now_text(), uuid::to_string(uuid::new_v4()));
}

// Gives the target's current content (open as `fd`) the last-good name by a second link rather than a
// copy: the target is only ever replaced by rename, so the linked file keeps the old bytes. Nothing when
// that is not possible here (a file system without links, a file with other names, a target replaced
// meanwhile): the caller then copies.
[[nodiscard]] inline std::optional<Result<void>>
link_last_good(Place const& place, std::string const& target_at, int fd, fs::path const& last_good)
{
    struct stat opened
    {
    };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 || ::fsync(fd) != 0)
    {
        return std::nullopt;
    }
    std::string const linked_at = place.at(new_temporary_path(last_good));
    if (::linkat(place.dirfd, target_at.c_str(), place.dirfd, linked_at.c_str(), 0) != 0)
    {
        return std::nullopt;
    }
    struct stat linked
    {
    };
    if (::fstatat(place.dirfd, linked_at.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
        linked.st_dev != opened.st_dev || linked.st_ino != opened.st_ino)
    {
        ::unlinkat(place.dirfd, linked_at.c_str(), 0);
        return std::nullopt;
    }
    if (auto checked = check_final_name(place, last_good, true); !checked)
    {
        ::unlinkat(place.dirfd, linked_at.c_str(), 0);
        return checked;
    }
    if (int const failed = rename_freeing_later(place.dirfd, linked_at.c_str(), place.at(last_good).c_str());
        failed != 0)
    {
        ::unlinkat(place.dirfd, linked_at.c_str(), 0);
        return io_error(failed);
    }
    return Result<void>{};
}

// The steps after the temporary file is written and flushed: `before_commit`, the optional last-good
// copy, the rename and the folder flush.
[[nodiscard]] inline Result<void> put_in_place(Place const& place,
                                        fs::path const& target,
                                        TempFile& temporary,
                                        bool keep_last_good,
                                        FileAccess access,
                                        Durability durability = Durability::Full,
                                        BeforeCommit const& before_commit = {})
{
    std::string const target_at = place.at(target);
    if (before_commit)
    {
        if (auto allowed = before_commit(); !allowed)
        {
            return allowed; // the temporary file goes, the target stays as it was
        }
    }
    if (keep_last_good)
    {
        int const fd = ::openat(place.dirfd, target_at.c_str(), O_RDONLY | O_CLOEXEC | place.no_follow());
        if (fd >= 0)
        {
            if (auto linked = link_last_good(place, target_at, fd, last_good_sidecar_path(target)))
            {
                ::close(fd);
                if (!*linked)
                {
                    return std::move(*linked);
                }
            }
            else
            {
                // The copy goes through its own temporary file as well: a crash while it is written must
                // not leave a damaged last-good copy in place of a good one.
                int failed = 0;
                auto previous = read_whole_fd(fd, failed);
                ::close(fd);
                if (!previous)
                {
                    return io_error(failed);
                }
                fs::path const last_good = last_good_sidecar_path(target);
                TempFile copy(place.dirfd, place.at(new_temporary_path(last_good)));
                if (int const copy_failed = copy.write_durably(*previous, access); copy_failed != 0)
                {
                    return io_error(copy_failed);
                }
                if (auto checked = check_final_name(place, last_good, true); !checked)
                {
                    return checked;
                }
                if (::renameat(place.dirfd, copy.name().c_str(), place.dirfd, place.at(last_good).c_str()) != 0)
                {
                    return io_error(errno);
                }
                copy.mark_committed();
            }
        }
        else if (errno != ENOENT)
        {
            return io_error(errno);
        }
    }
    if (::renameat(place.dirfd, temporary.name().c_str(), place.dirfd, target_at.c_str()) != 0)
    {
        return io_error(errno);
    }
    temporary.mark_committed();
    if (durability != Durability::Full)
    {
        return {};
    }
    if (int const failed = sync_place(place); failed != 0)
    {
        return io_error(failed);
    }
    return {};
}

// Steps shared by the byte write and the text write: temporary file, flush, optional last-good copy,
// rename, folder flush. The temporary file is gone afterwards whatever happens.
[[nodiscard]] inline Result<void> write_in_place(Place const& place,
                                          fs::path const& target,
                                          std::span<std::string_view const> content,
                                          bool keep_last_good,
                                          FileAccess access,
                                          Durability durability = Durability::Full,
                                          BeforeCommit const& before_commit = {})
{
    if (auto checked = check_final_name(place, target, true); !checked)
    {
        return checked;
    }
    TempFile temporary(place.dirfd, place.at(new_temporary_path(target)));
    if (int const failed = temporary.write_durably(content, access, durability != Durability::None);
        failed != 0)
    {
        return io_error(failed);
    }
    return put_in_place(place, target, temporary, keep_last_good, access, durability, before_commit);
}

[[nodiscard]] inline Result<void> write_through_temporary(fs::path const& target,
                                                   std::span<std::string_view const> content,
                                                   bool keep_last_good,
                                                   FileAccess access,
                                                   Durability durability = Durability::Full,
                                                   BeforeCommit const& before_commit = {})
{
    if (holds_nul(target))
    {
        return io_error(EINVAL);
    }
    if (auto made = create_folders(target.parent_path(), access); !made)
    {
        return made;
    }
    return write_in_place(
        Place{AT_FDCWD, parent_or_current(target)}, target, content, keep_last_good, access, durability, before_commit);
}

[[nodiscard]] inline Result<void> write_through_temporary(fs::path const& target,
                                                   std::string_view content,
                                                   bool keep_last_good,
                                                   FileAccess access,
                                                   Durability durability = Durability::Full)
{
    return write_through_temporary(
        target, std::span<std::string_view const>(&content, 1), keep_last_good, access, durability);
}

inline std::optional<std::string> read_whole_fd(int fd, int& failed, std::uint64_t max_bytes)
{
    std::string content;
    struct stat info
    {
    };
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
    {
        content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), max_bytes)));
    }
    char buffer[1 << 16];
    while (true)
    {
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            failed = errno;
            return std::nullopt;
        }
        if (got == 0)
        {
            break;
        }
        if (content.size() + static_cast<std::size_t>(got) > max_bytes)
        {
            failed = EFBIG;
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

// write_at_revision with the target's key given: `key` as path_key gives it before the write,
// `committed_key()` as it gives it once the file is written.
template <typename Write, typename CommittedKey>
[[nodiscard]] inline Result<void>
write_at_revision_keyed(std::uint64_t revision, std::string const& key, CommittedKey&& committed_key, Write&& write)
{
    CommittedRevisions& revisions = committed_revisions();
    std::shared_ptr<std::mutex> file_lock;
    {
        auto guard = revisions.mutex.lock();
        if (!guard)
        {
            return make_error(ErrorKind::BrokenLock, std::string(RevisionLockBrokenText));
        }
        auto& slot = revisions.writing[key];
        if (!slot)
        {
            slot = std::make_shared<std::mutex>();
        }
        file_lock = slot;
    }
    std::lock_guard const writing(*file_lock);
    {
        auto guard = revisions.mutex.lock();
        if (!guard)
        {
            return make_error(ErrorKind::BrokenLock, std::string(RevisionLockBrokenText));
        }
        if (auto found = revisions.by_path.find(key); found != revisions.by_path.end() && revision < found->second)
        {
            return {}; // a later write to this file is already on disk
        }
    }
    auto written = write();
    std::string const committed = written ? committed_key() : key;
    auto guard = revisions.mutex.lock();
    if (!guard)
    {
        return make_error(ErrorKind::BrokenLock, std::string(RevisionLockBrokenText));
    }
    if (written)
    {
        revisions.by_path.insert_or_assign(committed, revision);
    }
    // The file's lock goes once no other write holds it (any later one makes a new one under the
    // revision lock), so that thousands of sidecar files leave no lock each behind.
    if (auto const entry = revisions.writing.find(key);
        entry != revisions.writing.end() && entry->second.use_count() == 2)
    {
        revisions.writing.erase(entry);
    }
    return written;
}

// The ordered text write of atomic_write_text_at_revision; `write` does the disk steps.
template <typename Write>
[[nodiscard]] inline Result<void> write_at_revision(std::uint64_t revision, fs::path const& target, Write&& write)
{
    // Once the file exists its key is its canonical path (a folder link made meanwhile included).
    return write_at_revision_keyed(
        revision, path_key(target), [&target] { return path_key(target); }, std::forward<Write>(write));
}

[[nodiscard]] inline Result<void> rename_no_replace_at(int from_dir, char const* from, int to_dir, char const* to);

// What a copy asks of its source and its target.
struct CopyRules
{
    bool nonempty_only = false; // refuse an empty or non-regular source with the sentence below
    bool replace = true;        // false: an existing target fails the copy and stays as it was
    bool private_temporary_name = false; // ".movuna-copy-{uuid}.tmp" rather than the write's own name
};

// Streams a regular file into a temporary file beside the target (flushed), checks that exactly the
// source's size arrived, then renames it into place and flushes the folder. `open_folder` gives the
// target's place after the refusals that need no folder. The temporary file never outlives a failure.
template <typename OpenFolder>
[[nodiscard]] inline Result<void>
copy_regular_file(fs::path const& source, fs::path const& target, CopyRules rules, OpenFolder&& open_folder)
{
    if (holds_nul(source) || holds_nul(target))
    {
        return io_error(EINVAL);
    }
    struct stat info
    {
    };
    if (::stat(source.c_str(), &info) != 0)
    {
        return io_error(errno);
    }
    if (rules.nonempty_only && (!S_ISREG(info.st_mode) || info.st_size <= 0))
    {
        return make_error(ErrorKind::Invalid,
                          "源文件不是有效的非空普通文件：" + url::utf8_lossy(source.string()));
    }
    if (!S_ISREG(info.st_mode))
    {
        return io_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }
    fs::path const folder = rules.nonempty_only ? target.parent_path() : parent_or_current(target);
    if (folder.empty())
    {
        return make_error(ErrorKind::Invalid, "复制目标路径无效");
    }
    auto opened = open_folder(folder);
    if (!opened)
    {
        return std::move(opened).error();
    }
    Place const place = opened->place();
    if (auto checked = check_final_name(place, target, true); !checked)
    {
        return checked;
    }
    int const input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (input < 0)
    {
        return io_error(errno);
    }
    struct stat opened_info
    {
    };
    if (::fstat(input, &opened_info) != 0 || !S_ISREG(opened_info.st_mode))
    {
        int const failed = errno != 0 ? errno : EINVAL;
        ::close(input);
        return io_error(failed);
    }
    auto const expected = static_cast<std::uint64_t>(opened_info.st_size);
    fs::path const temporary_path = rules.private_temporary_name
                                        ? folder / (".movuna-copy-" + uuid::to_string(uuid::new_v4()) + ".tmp")
                                        : new_temporary_path(target);
    TempFile temporary(place.dirfd, place.at(temporary_path));
    std::uint64_t copied = 0;
    int const failed = temporary.copy_durably(input, copied);
    ::close(input);
    if (failed != 0)
    {
        return io_error(failed);
    }
    struct stat written
    {
    };
    if (copied != expected || ::fstatat(place.dirfd, temporary.name().c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(written.st_mode) || static_cast<std::uint64_t>(written.st_size) != expected)
    {
        return make_error(ErrorKind::Io, "文件复制不完整：" + url::utf8_lossy(source.string()));
    }
    if (rules.replace)
    {
        if (::renameat(place.dirfd, temporary.name().c_str(), place.dirfd, place.at(target).c_str()) != 0)
        {
            return io_error(errno);
        }
    }
    else if (auto renamed = rename_no_replace_at(
                 place.dirfd, temporary.name().c_str(), place.dirfd, place.at(target).c_str());
             !renamed)
    {
        return renamed;
    }
    temporary.mark_committed();
    if (int const synced = sync_place(place); synced != 0)
    {
        return io_error(synced);
    }
    return {};
}

// An unconfined folder: created when missing, then named by its path.
struct PathFolder
{
    fs::path folder;
    [[nodiscard]] Place place() const { return Place{AT_FDCWD, folder}; }
};

// Creates the folder when missing; an unconfined copy names it by its path.
[[nodiscard]] inline Result<PathFolder> made_path_folder(fs::path const& folder)
{
    if (auto made = create_folders(folder, FileAccess::Shared); !made)
    {
        return std::move(made).error();
    }
    return PathFolder{folder};
}

[[nodiscard]] inline Result<void> rename_no_replace_at(int from_dir, char const* from, int to_dir, char const* to)
{
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0)
    {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS)
    {
        return io_error(errno);
    }
#endif
    // File systems without renameat2 support: a hard link fails when the name is taken, which gives the
    // same guarantee for files; the old name is then dropped.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0)
    {
        return io_error(errno);
    }
    if (::unlinkat(from_dir, from, 0) != 0)
    {
        int const failed = errno;
        ::unlinkat(to_dir, to, 0);
        return io_error(failed);
    }
    return {};
}

} // namespace repository::fs_utils::internal
