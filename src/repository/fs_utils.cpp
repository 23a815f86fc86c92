#include "repository/fs_utils.hpp"

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "breakable_mutex.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"
#include "state/time_text.hpp"
#include "url.hpp"
#include "uuid.hpp"

namespace repository::fs_utils
{

namespace fs = std::filesystem;

namespace
{

// Process-wide ordering of text writes. The counter is taken before the lock so that of two writes to
// one file the later-issued one wins; the map remembers, per canonical path, the revision last
// committed there. Both live for the whole process (entries are never removed): the map grows by one
// entry per distinct file written. The mutex is the library file store's only lock and a leaf: it is
// always taken inside the state lock.
std::atomic<std::uint64_t> g_write_revision{0};

struct CommittedRevisions
{
    breakable_mutex::Mutex mutex{std::string(RevisionLockBrokenText)};
    std::map<std::string, std::uint64_t> by_path; // guarded by mutex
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

// The key under which a file's committed revision is kept: the canonical path when it resolves (so a
// link and its target share one entry), otherwise the path as given.
[[nodiscard]] std::string path_key(fs::path const& target)
{
    std::error_code error;
    fs::path canonical = fs::canonical(target, error);
    return error ? target.native() : canonical.native();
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

[[nodiscard]] int write_all(int fd, std::string_view content) noexcept
{
    while (!content.empty())
    {
        ssize_t const written = ::write(fd, content.data(), content.size());
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// A temporary file that is removed when the scope ends unless it was committed by a rename, so that no
// failure path can leave one behind.
class TempFile
{
  public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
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
            ::unlink(path_.c_str());
        }
    }

    [[nodiscard]] fs::path const& path() const noexcept { return path_; }

    // Creates the file (never through an existing name or link), writes `content` and flushes it to
    // the disk, then closes it.
    [[nodiscard]] int write_durably(std::string_view content, FileAccess access) noexcept
    {
        mode_t const mode = access == FileAccess::Private ? 0600 : 0666;
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd_ < 0)
        {
            return errno;
        }
        created_ = true;
        if (int const failed = write_all(fd_, content); failed != 0)
        {
            return failed;
        }
        if (::fsync(fd_) != 0)
        {
            return errno;
        }
        int const fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR)
        {
            return errno;
        }
        return 0;
    }

    void mark_committed() noexcept { committed_ = true; }

  private:
    fs::path path_;
    int fd_ = -1;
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

[[nodiscard]] fs::path new_temporary_path(fs::path const& target)
{
    return temporary_path_for(target, state::now_text(), uuid::to_string(uuid::new_v4()));
}

// Steps shared by the byte write and the text write: temporary file, flush, optional last-good copy,
// rename, folder flush. The temporary file is gone afterwards whatever happens.
[[nodiscard]] Result<void> write_through_temporary(fs::path const& target,
                                                   std::string_view content,
                                                   bool keep_last_good,
                                                   FileAccess access)
{
    if (holds_nul(target))
    {
        return io_error(EINVAL);
    }
    fs::path const folder = parent_or_current(target);
    if (auto made = create_folders(target.parent_path(), access); !made)
    {
        return made;
    }
    TempFile temporary(new_temporary_path(target));
    if (int const failed = temporary.write_durably(content, access); failed != 0)
    {
        return io_error(failed);
    }
    if (keep_last_good)
    {
        struct stat info
        {
        };
        if (::stat(target.c_str(), &info) == 0)
        {
            // The copy goes through its own temporary file as well: a crash while it is written must
            // not leave a damaged last-good copy in place of a good one.
            auto previous = read_whole_file(target);
            if (!previous)
            {
                return std::move(previous).error();
            }
            fs::path const last_good = last_good_sidecar_path(target);
            TempFile copy(new_temporary_path(last_good));
            if (int const failed = copy.write_durably(*previous, access); failed != 0)
            {
                return io_error(failed);
            }
            if (::rename(copy.path().c_str(), last_good.c_str()) != 0)
            {
                return io_error(errno);
            }
            copy.mark_committed();
        }
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0)
    {
        return io_error(errno);
    }
    temporary.mark_committed();
    if (int const failed = sync_folder(folder); failed != 0)
    {
        return io_error(failed);
    }
    return {};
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

std::optional<std::string> read_whole_file(fs::path const& path, int& failed)
{
    failed = 0;
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        failed = errno;
        return std::nullopt;
    }
    std::string content;
    struct stat info
    {
    };
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
    {
        content.reserve(static_cast<std::size_t>(info.st_size));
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
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
        {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

Result<std::string> read_whole_file(fs::path const& path)
{
    int failed = 0;
    auto content = read_whole_file(path, failed);
    if (!content)
    {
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

Result<void> atomic_write_text_at_revision(std::uint64_t revision,
                                           fs::path const& target,
                                           std::string_view content,
                                           bool keep_last_good,
                                           FileAccess access)
{
    CommittedRevisions& revisions = committed_revisions();
    auto guard = revisions.mutex.lock();
    if (!guard)
    {
        return make_error(ErrorKind::BrokenLock, std::string(RevisionLockBrokenText));
    }
    if (auto found = revisions.by_path.find(path_key(target)); found != revisions.by_path.end())
    {
        if (revision < found->second)
        {
            return {}; // a later write to this file is already on disk
        }
    }
    if (auto written = write_through_temporary(target, content, keep_last_good, access); !written)
    {
        return written;
    }
    revisions.by_path.insert_or_assign(path_key(target), revision);
    return {};
}

Result<void> atomic_write_bytes(fs::path const& target, std::string_view content, FileAccess access)
{
    return write_through_temporary(target, content, false, access);
}

Result<void> atomic_copy_file(fs::path const& source, fs::path const& target)
{
    auto content = read_whole_file(source);
    if (!content)
    {
        return std::move(content).error();
    }
    return atomic_write_bytes(target, *content);
}

Result<void> atomic_copy_nonempty_regular_file(fs::path const& source, fs::path const& target)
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
    if (!S_ISREG(info.st_mode) || info.st_size <= 0)
    {
        return make_error(ErrorKind::Invalid,
                          "源文件不是有效的非空普通文件：" + url::utf8_lossy(source.string()));
    }
    fs::path const folder = target.parent_path();
    if (folder.empty())
    {
        return make_error(ErrorKind::Invalid, "复制目标路径无效");
    }
    if (auto made = create_folders(folder, FileAccess::Shared); !made)
    {
        return made;
    }
    auto const expected = static_cast<std::uint64_t>(info.st_size);
    auto content = read_whole_file(source);
    if (!content)
    {
        return std::move(content).error();
    }
    TempFile temporary(folder / (".movuna-copy-" + uuid::to_string(uuid::new_v4()) + ".tmp"));
    if (int const failed = temporary.write_durably(*content, FileAccess::Shared); failed != 0)
    {
        return io_error(failed);
    }
    struct stat copied
    {
    };
    if (content->size() != expected || ::stat(temporary.path().c_str(), &copied) != 0 ||
        !S_ISREG(copied.st_mode) || static_cast<std::uint64_t>(copied.st_size) != expected)
    {
        return make_error(ErrorKind::Io, "文件复制不完整：" + url::utf8_lossy(source.string()));
    }
    if (auto replaced = replace_file(temporary.path(), target); !replaced)
    {
        return replaced;
    }
    temporary.mark_committed();
    return {};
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

Result<void> rename_no_replace(fs::path const& from, fs::path const& to)
{
    if (holds_nul(from) || holds_nul(to))
    {
        return io_error(EINVAL);
    }
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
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
    if (::link(from.c_str(), to.c_str()) != 0)
    {
        return io_error(errno);
    }
    if (::unlink(from.c_str()) != 0)
    {
        int const failed = errno;
        ::unlink(to.c_str());
        return io_error(failed);
    }
    return {};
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

} // namespace repository::fs_utils
