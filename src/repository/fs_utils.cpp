#include "repository/fs_utils.hpp"
#include "repository/replaceable_write.hpp"
#include "repository/write_capture.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <mutex>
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
#include "base/thread_name.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"
#include "state/time_text.hpp"

namespace repository::fs_utils
{

namespace fs = std::filesystem;

namespace
{

// The capture this thread's library writes go to (write_capture.hpp), when one is set.
thread_local WriteCapture* t_capture = nullptr;

[[nodiscard]] std::string capture_key(fs::path const& path)
{
    return path.lexically_normal().native();
}

// Process-wide ordering of text writes. The counter is taken before the lock so that of two writes to
// one file the later-issued one wins; the map remembers, per canonical path, the revision last
// committed there. Both live for the whole process (entries are never removed): the map grows by one
// entry per distinct file written. The mutex is the library file store's only lock and a leaf: it is
// always taken inside the state lock.
std::atomic<std::uint64_t> g_write_revision{0};

// The revision lock guards the two tables; each file's writes are serialised by a lock of that file's
// own, held by the writes under way, so that writes to different files (the library file and
// state.json of one save) go on side by side.
struct CommittedRevisions
{
    breakable_mutex::Mutex mutex{std::string(RevisionLockBrokenText)};
    std::map<std::string, std::uint64_t> by_path;               // guarded by mutex
    std::map<std::string, std::shared_ptr<std::mutex>> writing; // guarded by mutex
};

CommittedRevisions& committed_revisions()
{
    static CommittedRevisions revisions;
    return revisions;
}

[[nodiscard]] Error io_error(int errno_value)
{
    return make_error(ErrorKind::Io,
                      state::display_error(std::error_code(errno_value, std::system_category())));
}

[[nodiscard]] bool is_utf8(std::string const& bytes)
{
    return url::utf8_lossy(bytes) == bytes;
}

// The key under which a file's committed revision is kept: the path with its existing part resolved
// (links and ".." followed), so that every spelling of one file shares one entry, also before the file
// exists: keyed as given, a first write through a link would leave the file's later canonical key
// unknown, and an earlier-issued write through the plain path would overwrite the newer content.
// Otherwise (nothing resolves) the path as given.
[[nodiscard]] std::string path_key(fs::path const& target)
{
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(target, error);
    return error ? target.native() : resolved.native();
}

[[nodiscard]] fs::path parent_or_current(fs::path const& target)
{
    fs::path parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Creates `folder` with its missing ancestors; under FileAccess::Private the created ones get 0700.
[[nodiscard]] Result<void> create_folders(fs::path const& folder, FileAccess access)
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

[[nodiscard]] int write_all(int fd, std::string_view content, bool flushing = false) noexcept
{
    EarlyWriteback writeback(fd, flushing);
    while (!content.empty())
    {
        auto const size = flushing ? std::min(content.size(), EarlyWriteback::Stretch) : content.size();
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

// The parts one after another, many to a system call (a library text has tens of thousands).
[[nodiscard]] int write_all(int fd, std::span<std::string_view const> parts, bool flushing = false) noexcept
{
    constexpr std::size_t Batch = 512; // within every system's IOV_MAX
    std::array<iovec, Batch> vectors{};
    EarlyWriteback writeback(fd, flushing);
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
[[nodiscard]] bool holds_nul(fs::path const& path) noexcept
{
    return path.native().find('\0') != std::string::npos;
}

// Flushes the folder's entry list, so that a rename into it survives a power cut.
[[nodiscard]] int sync_folder(fs::path const& folder) noexcept
{
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        return errno;
    }
    int result = 0;
    if (::fsync(fd) != 0 && errno != EINVAL)
    {
        // EINVAL: a file system that cannot flush folders; the rename itself is still atomic there.
        result = errno;
    }
    ::close(fd);
    return result;
}

[[nodiscard]] int sync_place(Place const& place) noexcept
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

[[nodiscard]] std::optional<std::string> read_whole_fd(int fd, int& failed,
                                                       std::uint64_t max_bytes = DefaultReadCap);

[[nodiscard]] Error link_refusal(fs::path const& target)
{
    return make_error(ErrorKind::Invalid, std::string(LinkTargetPrefix) + url::utf8_lossy(target.string()));
}

[[nodiscard]] Error outside_refusal(fs::path const& target)
{
    return make_error(ErrorKind::Invalid,
                      std::string(OutsideLibraryPrefix) + url::utf8_lossy(target.string()));
}

// Inside a library a final name must be one plain component that is not a link.
[[nodiscard]] Result<void> check_final_name(Place const& place, fs::path const& target, bool refuse_link)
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
void remove_in_background(int dirfd, std::string name)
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

[[nodiscard]] fs::path new_temporary_path(fs::path const& target)
{
    return temporary_path_for(target, state::now_text(), uuid::to_string(uuid::new_v4()));
}

// Gives the target's current content (open as `fd`) the last-good name by a second link rather than a
// copy: the target is only ever replaced by rename, so the linked file keeps the old bytes. Nothing when
// that is not possible here (a file system without links, a file with other names, a target replaced
// meanwhile): the caller then copies.
[[nodiscard]] std::optional<Result<void>>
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
[[nodiscard]] Result<void> put_in_place(Place const& place,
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
[[nodiscard]] Result<void> write_in_place(Place const& place,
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

[[nodiscard]] Result<void> write_through_temporary(fs::path const& target,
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

[[nodiscard]] Result<void> write_through_temporary(fs::path const& target,
                                                   std::string_view content,
                                                   bool keep_last_good,
                                                   FileAccess access,
                                                   Durability durability = Durability::Full)
{
    return write_through_temporary(
        target, std::span<std::string_view const>(&content, 1), keep_last_good, access, durability);
}

} // namespace

fs::path temporary_path_for(fs::path const& target, std::string_view seconds, std::string_view uuid_text)
{
    std::string extension = target.extension().string();
    if (!extension.empty())
    {
        extension.erase(0, 1);
    }
    if (extension.empty() || !is_utf8(extension))
    {
        extension = "tmp";
    }
    std::string name = target.stem().string();
    name += '.';
    name += extension;
    name += '.';
    name += seconds;
    name += '.';
    name += uuid_text;
    name += ".tmp";
    return target.parent_path() / name;
}

namespace
{

std::optional<std::string> read_whole_fd(int fd, int& failed, std::uint64_t max_bytes)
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

} // namespace

std::optional<std::string> read_whole_file(fs::path const& path, int& failed, std::uint64_t max_bytes)
{
    return read_whole_file(path.c_str(), failed, max_bytes);
}

std::optional<std::string> read_whole_file(char const* path, int& failed, std::uint64_t max_bytes)
{
    failed = 0;
    if (t_capture != nullptr)
    {
        if (auto const* held = t_capture->find(fs::path(path)))
        {
            if (held->size() > max_bytes)
            {
                failed = EFBIG;
                return std::nullopt;
            }
            return *held;
        }
    }
    // O_NONBLOCK: opening a FIFO without a writer would wait for one; the check below refuses it.
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
    {
        failed = errno;
        return std::nullopt;
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0)
    {
        failed = errno;
        ::close(fd);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode))
    {
        failed = EINVAL;
        ::close(fd);
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
    {
        failed = EFBIG;
        ::close(fd);
        return std::nullopt;
    }
    auto content = read_whole_fd(fd, failed, max_bytes);
    ::close(fd);
    return content;
}

Result<std::string> read_whole_file(fs::path const& path, std::uint64_t max_bytes)
{
    int failed = 0;
    auto content = read_whole_file(path, failed, max_bytes);
    if (!content)
    {
        if (failed == EINVAL)
        {
            return make_error(ErrorKind::Invalid, "不是普通文件，已拒绝读取：" + url::utf8_lossy(path.string()));
        }
        if (failed == EFBIG)
        {
            return make_error(ErrorKind::Invalid, "文件超过安全读取上限，已拒绝读取：" + url::utf8_lossy(path.string()));
        }
        return io_error(failed);
    }
    return std::move(*content);
}

std::optional<FileIdentity> file_identity(fs::path const& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
    {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::uint64_t issue_write_revision() noexcept
{
    return g_write_revision.fetch_add(1, std::memory_order_relaxed) + 1;
}

Result<void>
atomic_write_text(fs::path const& target, std::string_view content, bool keep_last_good, FileAccess access)
{
    return atomic_write_text_at_revision(issue_write_revision(), target, content, keep_last_good, access);
}

namespace
{

// The ordered text write of atomic_write_text_at_revision; `write` does the disk steps.
template <typename Write>
[[nodiscard]] Result<void> write_at_revision(std::uint64_t revision, fs::path const& target, Write&& write)
{
    CommittedRevisions& revisions = committed_revisions();
    std::string const key = path_key(target);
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
    // Once the file exists its key is its canonical path (a folder link made meanwhile included).
    std::string const committed_key = written ? path_key(target) : key;
    auto guard = revisions.mutex.lock();
    if (!guard)
    {
        return make_error(ErrorKind::BrokenLock, std::string(RevisionLockBrokenText));
    }
    if (written)
    {
        revisions.by_path.insert_or_assign(committed_key, revision);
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

} // namespace

Result<void> atomic_write_text_at_revision(std::uint64_t revision,
                                           fs::path const& target,
                                           std::string_view content,
                                           bool keep_last_good,
                                           FileAccess access)
{
    return write_at_revision(
        revision, target, [&] { return write_through_temporary(target, content, keep_last_good, access); });
}

Result<void> atomic_write_text(fs::path const& target,
                               PiecedText const& content,
                               bool keep_last_good,
                               FileAccess access,
                               BeforeCommit const& before_commit)
{
    auto const parts = content.parts();
    return write_at_revision(
        issue_write_revision(),
        target,
        [&] { return write_through_temporary(target, parts, keep_last_good, access, Durability::Full, before_commit); });
}

Result<void> atomic_write_bytes(fs::path const& target, std::string_view content, FileAccess access)
{
    return write_through_temporary(target, content, false, access);
}

Result<void> atomic_write_bytes(fs::path const& target, std::string_view content, FileAccess access, Durability durability)
{
    return write_through_temporary(target, content, false, access, durability);
}

namespace
{

[[nodiscard]] Result<void> rename_no_replace_at(int from_dir, char const* from, int to_dir, char const* to);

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
[[nodiscard]] Result<void>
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
[[nodiscard]] Result<PathFolder> made_path_folder(fs::path const& folder)
{
    if (auto made = create_folders(folder, FileAccess::Shared); !made)
    {
        return std::move(made).error();
    }
    return PathFolder{folder};
}

} // namespace

Result<void> atomic_copy_file(fs::path const& source, fs::path const& target)
{
    return copy_regular_file(source, target, CopyRules{}, made_path_folder);
}

Result<void> atomic_copy_nonempty_regular_file(fs::path const& source, fs::path const& target)
{
    return copy_regular_file(source, target, CopyRules{true, true, true}, made_path_folder);
}

int rename_freeing_later(int dirfd, char const* from, char const* to)
{
    // A small file is freed at once: only a large one is worth a second name and a thread.
    struct stat info
    {
    };
    if (::fstatat(dirfd, to, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size < FreedLaterFromBytes)
    {
        return ::renameat(dirfd, from, dirfd, to) == 0 ? 0 : errno;
    }
    std::string_view const target(to);
    auto const slash = target.rfind('/');
    auto const name_at = slash == std::string_view::npos ? 0 : slash + 1;
    std::string const spent =
        std::string(target.substr(0, name_at)) + "." + std::string(target.substr(name_at)) + ".spent";
    // EEXIST: one not removed yet (or left by a crash), which goes now; the rename then frees the file.
    bool const held = ::linkat(dirfd, to, dirfd, spent.c_str(), 0) == 0;
    bool const stale = !held && errno == EEXIST;
    if (::renameat(dirfd, from, dirfd, to) != 0)
    {
        int const failed = errno;
        if (held)
        {
            ::unlinkat(dirfd, spent.c_str(), 0);
        }
        return failed;
    }
    if (held || stale)
    {
        remove_in_background(dirfd, spent);
    }
    return 0;
}

Result<void> replace_file(fs::path const& from, fs::path const& to)
{
    if (holds_nul(from) || holds_nul(to))
    {
        return io_error(EINVAL);
    }
    if (::rename(from.c_str(), to.c_str()) != 0)
    {
        return io_error(errno);
    }
    return {};
}

namespace
{

[[nodiscard]] Result<void> rename_no_replace_at(int from_dir, char const* from, int to_dir, char const* to)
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

} // namespace

Result<void> rename_no_replace(fs::path const& from, fs::path const& to)
{
    if (holds_nul(from) || holds_nul(to))
    {
        return io_error(EINVAL);
    }
    return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

fs::path last_good_sidecar_path(fs::path const& file)
{
    std::string name = file.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_utf8(name))
    {
        name = "Movuna.mvlb";
    }
    return parent_or_current(file) / ("." + name + ".last-good");
}

fs::path legacy_last_good_sidecar_path(fs::path const& file)
{
    std::string extension = file.extension().string();
    if (!extension.empty())
    {
        extension.erase(0, 1);
    }
    if (!is_utf8(extension) || state::is_blank(extension))
    {
        extension = "bak";
    }
    fs::path result = file;
    result.replace_extension(extension + ".last-good");
    return result;
}

void remove_database_backup_folder(fs::path const& library_root) noexcept
{
    std::error_code error;
    fs::path const folder = library_root / BackupFolderName;
    if (!fs::is_directory(folder, error))
    {
        return;
    }
    fs::directory_iterator entries(folder, error);
    if (error || entries != fs::directory_iterator())
    {
        return;
    }
    fs::remove(folder, error);
}

// ---------------------------------------------------------------------------------------------------
// Library writes

namespace
{

// Where an open folder really is, every link and ".." resolved by the system itself.
[[nodiscard]] std::optional<fs::path> real_path_of(int fd)
{
#ifdef __APPLE__
    char buffer[PATH_MAX];
    if (::fcntl(fd, F_GETPATH, buffer) == 0)
    {
        return fs::path(buffer);
    }
    return std::nullopt;
#else
    std::error_code error;
    auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error || !target.is_absolute())
    {
        return std::nullopt;
    }
    return target;
#endif
}

[[nodiscard]] bool lies_in(fs::path const& root, fs::path const& path)
{
    auto p = path.begin();
    for (auto const& part : root)
    {
        if (part.empty())
        {
            continue; // the trailing empty element of a root written with a final "/"
        }
        if (p == path.end() || *p != part)
        {
            return false;
        }
        ++p;
    }
    return true;
}

class Descriptor
{
  public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other)
        {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor() { reset(-1); }
    void reset(int fd) noexcept
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
        fd_ = fd;
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

} // namespace

struct LibraryFolderAccess
{
    [[nodiscard]] static Place place(LibraryFolder const& folder) { return Place{folder.fd_, folder.shown_}; }

    // `create`: make missing components (a rename's source folder must exist already).
    [[nodiscard]] static Result<LibraryFolder>
    open(fs::path const& library_root,
         fs::path const& folder,
         FileAccess access,
         bool create,
         fs::path const& shown)
    {
        if (holds_nul(library_root) || holds_nul(folder))
        {
            return io_error(EINVAL);
        }
        std::error_code error;
        fs::path const root = fs::canonical(library_root, error);
        if (error)
        {
            return make_error(ErrorKind::Io, state::display_error(error));
        }
        // The deepest folder that exists, and the names below it that do not yet.
        std::vector<fs::path> missing;
        fs::path existing = folder.empty() ? fs::path(".") : folder;
        Descriptor fd(::open(existing.c_str(), FolderFlags));
        while (fd.get() < 0 && errno == ENOENT && create)
        {
            if (auto const name = existing.filename(); !name.empty())
            {
                missing.push_back(name);
            }
            fs::path parent = existing.parent_path();
            if (parent.empty())
            {
                parent = ".";
            }
            if (parent == existing)
            {
                break;
            }
            existing = std::move(parent);
            fd.reset(::open(existing.c_str(), FolderFlags));
        }
        if (fd.get() < 0)
        {
            return io_error(errno);
        }
        auto real = real_path_of(fd.get());
        if (!real || !lies_in(root, *real))
        {
            return outside_refusal(shown);
        }
        mode_t const mode = access == FileAccess::Private ? 0700 : 0777;
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        {
            if (*it == ".")
            {
                continue;
            }
            if (*it == "..")
            {
                return outside_refusal(shown);
            }
            if (::mkdirat(fd.get(), it->c_str(), mode) != 0 && errno != EEXIST)
            {
                return io_error(errno);
            }
            // Entered without following: a link put in place of the new folder ends the walk here.
            Descriptor next(::openat(fd.get(), it->c_str(), FolderFlags | O_NOFOLLOW));
            if (next.get() < 0)
            {
                return errno == ELOOP || errno == ENOTDIR ? outside_refusal(shown) : io_error(errno);
            }
            fd = std::move(next);
            *real /= *it;
        }
        return LibraryFolder(fd.release(), folder, std::move(*real));
    }
};

LibraryFolder::LibraryFolder(int fd, fs::path shown, fs::path real_path)
    : fd_(fd), shown_(std::move(shown)), real_path_(std::move(real_path))
{
}

LibraryFolder::LibraryFolder(LibraryFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), shown_(std::move(other.shown_)),
      real_path_(std::move(other.real_path_))
{
}

LibraryFolder::~LibraryFolder()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

Result<LibraryFolder>
LibraryFolder::open(fs::path const& library_root, fs::path const& folder, FileAccess access)
{
    return LibraryFolderAccess::open(library_root, folder, access, true, folder);
}

Result<void> LibraryFolder::write_bytes(std::string const& name, std::string_view content) const
{
    fs::path const target = shown_ / name;
    if (name.find('/') != std::string::npos || holds_nul(target))
    {
        return outside_refusal(target);
    }
    return write_in_place(LibraryFolderAccess::place(*this),
                          target,
                          std::span<std::string_view const>(&content, 1),
                          false,
                          FileAccess::Shared);
}

Result<fs::path> prepare_library_folder(fs::path const& library_root, fs::path const& folder)
{
    auto opened = LibraryFolder::open(library_root, folder);
    if (!opened)
    {
        return std::move(opened).error();
    }
    return opened->real_path();
}

namespace
{

[[nodiscard]] Result<LibraryFolder>
open_parent(fs::path const& library_root, fs::path const& file, bool create)
{
    if (holds_nul(file))
    {
        return io_error(EINVAL);
    }
    return LibraryFolderAccess::open(library_root, file.parent_path(), FileAccess::Shared, create, file);
}

// An opened library folder in the shape copy_nonempty_regular_file wants.
struct OpenedLibraryFolder
{
    LibraryFolder folder;
    [[nodiscard]] Place place() const { return LibraryFolderAccess::place(folder); }
};

} // namespace

namespace
{

[[nodiscard]] Result<void> library_write_parts(fs::path const& library_root,
                                               fs::path const& target,
                                               std::span<std::string_view const> parts,
                                               bool keep_last_good)
{
    if (t_capture != nullptr && !keep_last_good)
    {
        std::string text;
        for (auto const part : parts)
        {
            text.append(part);
        }
        t_capture->put(library_root, target, std::move(text), issue_write_revision());
        return {};
    }
    return write_at_revision(
        issue_write_revision(),
        target,
        [&]() -> Result<void>
        {
            auto folder = open_parent(library_root, target, true);
            if (!folder)
            {
                return std::move(folder).error();
            }
            return write_in_place(
                LibraryFolderAccess::place(*folder), target, parts, keep_last_good, FileAccess::Shared);
        });
}

} // namespace

Result<void> library_write_text(fs::path const& library_root,
                                fs::path const& target,
                                std::string_view content,
                                bool keep_last_good)
{
    return library_write_parts(library_root, target, std::span<std::string_view const>(&content, 1), keep_last_good);
}

Result<void> library_write_text(fs::path const& library_root,
                                fs::path const& target,
                                PiecedText const& content,
                                bool keep_last_good)
{
    auto const parts = content.parts();
    return library_write_parts(library_root, target, parts, keep_last_good);
}

struct StagedText::Parts
{
    std::optional<LibraryFolder> folder; // the library folder the place lies in, held open until the commit
    Place place;
    fs::path target;
    std::unique_ptr<TempFile> temporary;
    bool keep_last_good = false;
    FileAccess access = FileAccess::Shared;
    bool flushed = false;
};

StagedText::StagedText(std::unique_ptr<Parts> parts) noexcept : parts_(std::move(parts)) {}
StagedText::StagedText(StagedText&&) noexcept = default;
StagedText::~StagedText() = default;

Result<void> StagedText::flush()
{
    if (int const failed = parts_->temporary->flush(); failed != 0)
    {
        return io_error(failed);
    }
    parts_->flushed = true;
    return {};
}

Result<void> StagedText::commit()
{
    if (!parts_->flushed)
    {
        return io_error(EINVAL); // never renamed in before its bytes are on the disk
    }
    return write_at_revision(
        issue_write_revision(),
        parts_->target,
        [this]() -> Result<void>
        {
            // Checked again: the final name may have become a link since the text was staged.
            if (auto checked = check_final_name(parts_->place, parts_->target, true); !checked)
            {
                return checked;
            }
            return put_in_place(
                parts_->place, parts_->target, *parts_->temporary, parts_->keep_last_good, parts_->access);
        });
}

namespace
{

[[nodiscard]] Result<StagedText> stage_in_place(std::unique_ptr<StagedText::Parts> parts,
                                                PiecedText const& content)
{
    if (auto checked = check_final_name(parts->place, parts->target, true); !checked)
    {
        return std::move(checked).error();
    }
    parts->temporary =
        std::make_unique<TempFile>(parts->place.dirfd, parts->place.at(new_temporary_path(parts->target)));
    if (int const failed = parts->temporary->write_unflushed(content.parts(), parts->access); failed != 0)
    {
        return io_error(failed);
    }
    return StagedText(std::move(parts));
}

} // namespace

Result<StagedText>
stage_text(fs::path const& target, PiecedText const& content, bool keep_last_good, FileAccess access)
{
    if (holds_nul(target))
    {
        return io_error(EINVAL);
    }
    if (auto made = create_folders(target.parent_path(), access); !made)
    {
        return std::move(made).error();
    }
    auto parts = std::make_unique<StagedText::Parts>();
    parts->place = Place{AT_FDCWD, parent_or_current(target)};
    parts->target = target;
    parts->keep_last_good = keep_last_good;
    parts->access = access;
    return stage_in_place(std::move(parts), content);
}

Result<StagedText> stage_library_text(fs::path const& library_root,
                                      fs::path const& target,
                                      PiecedText const& content,
                                      bool keep_last_good)
{
    auto folder = open_parent(library_root, target, true);
    if (!folder)
    {
        return std::move(folder).error();
    }
    auto parts = std::make_unique<StagedText::Parts>();
    parts->folder.emplace(std::move(*folder));
    parts->place = LibraryFolderAccess::place(*parts->folder);
    parts->target = target;
    parts->keep_last_good = keep_last_good;
    return stage_in_place(std::move(parts), content);
}

namespace
{

// Opens (creating) the target's folder inside the library for a copy.
[[nodiscard]] auto library_copy_folder(fs::path const& library_root, fs::path const& target)
{
    return [&library_root, &target](fs::path const& folder) -> Result<OpenedLibraryFolder>
    {
        auto opened = LibraryFolderAccess::open(library_root, folder, FileAccess::Shared, true, target);
        if (!opened)
        {
            return std::move(opened).error();
        }
        return OpenedLibraryFolder{std::move(*opened)};
    };
}

} // namespace

Result<void> library_copy_file(fs::path const& library_root, fs::path const& source, fs::path const& target)
{
    return copy_regular_file(source, target, CopyRules{}, library_copy_folder(library_root, target));
}

Result<void> library_copy_nonempty_regular_file(fs::path const& library_root,
                                                fs::path const& source,
                                                fs::path const& target)
{
    return copy_regular_file(source, target, CopyRules{true, true, true}, library_copy_folder(library_root, target));
}

Result<void> library_copy_new_file(fs::path const& library_root, fs::path const& source, fs::path const& target)
{
    return copy_regular_file(source, target, CopyRules{true, false, true}, library_copy_folder(library_root, target));
}

Result<void>
library_rename(fs::path const& library_root, fs::path const& from, fs::path const& to, RenameMode mode)
{
    auto from_folder = open_parent(library_root, from, false);
    if (!from_folder)
    {
        return std::move(from_folder).error();
    }
    auto to_folder = open_parent(library_root, to, true);
    if (!to_folder)
    {
        return std::move(to_folder).error();
    }
    Place const source = LibraryFolderAccess::place(*from_folder);
    Place const target = LibraryFolderAccess::place(*to_folder);
    if (auto checked = check_final_name(source, from, false); !checked)
    {
        return checked;
    }
    if (auto checked = check_final_name(target, to, false); !checked)
    {
        return checked;
    }
    auto const from_name = source.at(from);
    auto const to_name = target.at(to);
    if (mode == RenameMode::NoReplace)
    {
        return rename_no_replace_at(source.dirfd, from_name.c_str(), target.dirfd, to_name.c_str());
    }
    if (::renameat(source.dirfd, from_name.c_str(), target.dirfd, to_name.c_str()) != 0)
    {
        return io_error(errno);
    }
    return {};
}

void write_out_file(fs::path const& file) noexcept
{
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
    {
        (void)::fdatasync(fd);
        (void)::close(fd);
    }
}

Result<void> library_remove_file(fs::path const& library_root, fs::path const& file)
{
    if (t_capture != nullptr)
    {
        t_capture->remove(library_root, file);
        return {};
    }
    auto folder = open_parent(library_root, file, false);
    if (!folder)
    {
        return std::move(folder).error();
    }
    Place const place = LibraryFolderAccess::place(*folder);
    if (auto checked = check_final_name(place, file, false); !checked)
    {
        return checked;
    }
    if (::unlinkat(place.dirfd, place.at(file).c_str(), 0) != 0)
    {
        return io_error(errno);
    }
    return {};
}

void WriteCapture::put(fs::path const& root, fs::path const& target, std::string text, std::uint64_t revision)
{
    auto key = capture_key(target);
    std::erase_if(removals_, [&](Removal const& removal) { return capture_key(removal.file) == key; });
    if (auto const found = index_.find(key); found != index_.end())
    {
        auto& file = files_[found->second];
        file.text = std::move(text);
        file.revision = revision;
        return;
    }
    index_.emplace(std::move(key), files_.size());
    files_.push_back(File{root, target, std::move(text), revision});
}

void WriteCapture::remove(fs::path const& root, fs::path const& file)
{
    auto const key = capture_key(file);
    if (auto const found = index_.find(key); found != index_.end())
    {
        // Written and then removed in one pass: neither reaches the disk but the removal.
        files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(found->second));
        index_.clear();
        for (std::size_t i = 0; i < files_.size(); ++i)
        {
            index_.emplace(capture_key(files_[i].target), i);
        }
    }
    removals_.push_back(Removal{root, file});
}

std::string const* WriteCapture::find(fs::path const& path) const
{
    if (files_.empty())
    {
        return nullptr;
    }
    auto const found = index_.find(capture_key(path));
    return found == index_.end() ? nullptr : &files_[found->second].text;
}

CaptureScope::CaptureScope(WriteCapture& capture) noexcept : previous_(t_capture)
{
    t_capture = &capture;
}

CaptureScope::~CaptureScope()
{
    t_capture = previous_;
}

namespace
{

// One captured file written into its temporary file, waiting for its flush and its rename.
struct BatchFile
{
    WriteCapture::File const* file = nullptr;
    Place place;
    std::unique_ptr<TempFile> temporary;
    int flush_failed = 0;
};

// The folders a chunk's files lie in, each opened (and checked to lie in its library) once.
class BatchFolders
{
  public:
    [[nodiscard]] Result<Place> place_of(WriteCapture::File const& file)
    {
        auto key = file.root.native();
        key.push_back('\0');
        key.append(file.target.parent_path().native());
        if (auto const found = index_.find(key); found != index_.end())
        {
            return LibraryFolderAccess::place(folders_[found->second]);
        }
        auto folder = open_parent(file.root, file.target, true);
        if (!folder)
        {
            return std::move(folder).error();
        }
        folders_.push_back(std::move(*folder));
        index_.emplace(std::move(key), folders_.size() - 1);
        return LibraryFolderAccess::place(folders_.back());
    }

  private:
    std::deque<LibraryFolder> folders_; // stays where it is as it grows
    std::map<std::string, std::size_t> index_;
};

[[nodiscard]] Result<void> stage_batch_file(BatchFile& staged, BatchFolders& folders)
{
    auto const& file = *staged.file;
    auto place = folders.place_of(file);
    if (!place)
    {
        return std::move(place).error();
    }
    staged.place = *place;
    if (auto checked = check_final_name(staged.place, file.target, true); !checked)
    {
        return checked;
    }
    staged.temporary =
        std::make_unique<TempFile>(staged.place.dirfd, staged.place.at(new_temporary_path(file.target)));
    std::string_view const text = file.text;
    if (int const failed =
            staged.temporary->write_unflushed(std::span<std::string_view const>(&text, 1), FileAccess::Shared);
        failed != 0)
    {
        return io_error(failed);
    }
    return {};
}

// The flushes of one chunk on a few threads: the disk takes them together.
void flush_side_by_side(std::vector<BatchFile>& chunk)
{
    std::size_t const workers = std::min<std::size_t>(16, std::max<std::size_t>(1, chunk.size() / 8));
    auto flush_range = [&chunk, workers](std::size_t worker)
    {
        for (std::size_t i = worker; i < chunk.size(); i += workers)
        {
            chunk[i].flush_failed = chunk[i].temporary->flush();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (std::size_t worker = 1; worker < workers; ++worker)
    {
        threads.emplace_back(
            [&flush_range, worker]
            {
                thread_name::set_current("lib-flush");
                flush_range(worker);
            });
    }
    flush_range(0);
    for (auto& thread : threads)
    {
        thread.join();
    }
}

} // namespace

Result<bool> write_captured_files(std::vector<WriteCapture::File> const& files, BatchSteps const& steps)
{
    std::size_t const per_chunk = std::max<std::size_t>(steps.chunk, 1);
    std::vector<fs::path> folders;
    std::set<std::string> seen_folders;
    std::size_t done = 0;
    for (std::size_t begin = 0; begin < files.size(); begin += per_chunk)
    {
        std::size_t const end = std::min(files.size(), begin + per_chunk);
        BatchFolders chunk_folders; // outlives the chunk's files, which use its descriptors
        std::vector<BatchFile> chunk(end - begin);
        for (std::size_t i = begin; i < end; ++i)
        {
            chunk[i - begin].file = &files[i];
            if (auto staged = stage_batch_file(chunk[i - begin], chunk_folders); !staged)
            {
                return std::move(staged).error();
            }
        }
        flush_side_by_side(chunk);
        for (auto const& staged : chunk)
        {
            if (staged.flush_failed != 0)
            {
                return io_error(staged.flush_failed);
            }
        }
        auto put = [&chunk]() -> Result<void>
        {
            for (auto& staged : chunk)
            {
                auto const& target = staged.file->target;
                auto placed = write_at_revision(
                    staged.file->revision,
                    target,
                    [&]() -> Result<void>
                    {
                        // Checked again: the final name may have become a link since it was staged.
                        if (auto checked = check_final_name(staged.place, target, true); !checked)
                        {
                            return checked;
                        }
                        return put_in_place(staged.place,
                                            target,
                                            *staged.temporary,
                                            false,
                                            FileAccess::Shared,
                                            Durability::Content);
                    });
                if (!placed)
                {
                    return placed;
                }
            }
            return {};
        };
        auto allowed = steps.put_chunk ? steps.put_chunk(put) : Result<bool>(false);
        if (!allowed)
        {
            return std::move(allowed).error();
        }
        if (!steps.put_chunk)
        {
            if (auto placed = put(); !placed)
            {
                return std::move(placed).error();
            }
        }
        else if (!*allowed)
        {
            return false;
        }
        for (auto const& staged : chunk)
        {
            auto folder = staged.file->target.parent_path();
            if (seen_folders.insert(folder.native()).second)
            {
                folders.push_back(std::move(folder));
            }
        }
        done += chunk.size();
        if (steps.progress)
        {
            steps.progress(done, files.size());
        }
    }
    for (auto const& folder : folders)
    {
        if (int const failed = sync_folder(folder); failed != 0)
        {
            return io_error(failed);
        }
    }
    return true;
}

} // namespace repository::fs_utils
