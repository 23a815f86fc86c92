/*
 * Puts the path-based reads, writes, copies and renames on top of shared helpers, and derives the
 * names of temporary files and last-good copies. Text writes take a number from the process-wide
 * revision counter and hand their disk work as a callback to write_at_revision, while byte writes
 * go to the temporary-file step directly. Reads funnel into the overload that takes a C string,
 * which consults t_capture before the disk. Functions that return an int or fill `failed` carry a
 * raw errno; the Result forms turn it into text.
 */
#include "repository/fs_utils.hpp"
#include "repository/fs_utils_internal.hpp"

namespace repository::fs_utils
{

namespace fs = std::filesystem;

using namespace internal;

fs::path temporary_path_for(fs::path const& target, std::string_view seconds, std::string_view uuid_text)
{
    // extension() includes the leading dot, which is cut because the dots are added below.
    // "movie.srt" with seconds "1700000000" and UUID text "u" gives "movie.srt.1700000000.u.tmp";
    // "notes" gives "notes.tmp.1700000000.u.tmp". Keeping the target's folder matters, since a
    // rename cannot cross file systems.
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


std::optional<std::string> read_whole_file(fs::path const& path, int& failed, std::uint64_t max_bytes)
{
    return read_whole_file(path.c_str(), failed, max_bytes);
}

std::optional<std::string> read_whole_file(char const* path, int& failed, std::uint64_t max_bytes)
{
    failed = 0;
    // A path held by the capture is answered from memory and the disk is not consulted, so this
    // must come before the open. The cap applies here as well.
    if (t_capture != nullptr)
    {
        if (auto const held = t_capture->find(fs::path(path)))
        {
            if (held->size() > max_bytes)
            {
                failed = EFBIG;
                return std::nullopt;
            }
            return std::string(*held);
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
    // The open descriptor is examined, not the path, so the file that is checked is the one that
    // is read even if the name is replaced meanwhile.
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
    // A file of exactly max_bytes passes. The cap goes on to read_whole_fd too, because this size
    // is only that of the moment.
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
    // stat follows links, so a link has the identity of the file it points to. Any failure, not
    // just a missing file, gives no identity.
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
    // fetch_add returns the value before the addition, hence the + 1. Relaxed order is enough for
    // unique, rising numbers, as the counter publishes no other data.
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
    return write_at_revision(
        revision, target, [&] { return write_through_temporary(target, content, keep_last_good, access); });
}

Result<void> atomic_write_text(fs::path const& target,
                               PiecedText const& content,
                               bool keep_last_good,
                               FileAccess access,
                               BeforeCommit const& before_commit)
{
    // The pieces are written from where they are, so `content` must stay alive and unchanged until
    // the call returns.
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
    // A missing target, a link or a file under 8 MiB takes the plain rename, whose own errno is
    // the answer. Without AT_SYMLINK_NOFOLLOW the size of a link's destination would decide,
    // though the rename replaces only the link.
    if (::fstatat(dirfd, to, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size < FreedLaterFromBytes)
    {
        return ::renameat(dirfd, from, dirfd, to) == 0 ? 0 : errno;
    }
    std::string_view const target(to);
    auto const slash = target.rfind('/');
    // Only the last component gets the dot and suffix: "a/big.bin" becomes "a/.big.bin.spent". It
    // stays in the same folder because a hard link cannot cross file systems.
    auto const name_at = slash == std::string_view::npos ? 0 : slash + 1;
    std::string const spent =
        std::string(target.substr(0, name_at)) + "." + std::string(target.substr(name_at)) + ".spent";
    // EEXIST: one not removed yet (or left by a crash), which goes now; the rename then frees the file.
    bool const held = ::linkat(dirfd, to, dirfd, spent.c_str(), 0) == 0;
    // errno has to be read before the rename can change it. If linkat failed for another reason,
    // such as a file system without hard links, the rename still goes ahead and there is nothing
    // to remove later.
    bool const stale = !held && errno == EEXIST;
    if (::renameat(dirfd, from, dirfd, to) != 0)
    {
        // Saved first, since unlinkat may overwrite errno. The target still has its own name here,
        // so dropping the second one loses no content; a leftover that this call did not create
        // stays.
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
    // c_str() ends at the first NUL for the system call, so a path with one inside would act on a
    // shorter, different name.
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
    // AT_FDCWD resolves relative paths against the current folder, as plain rename does.
    return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

int sync_folder(fs::path const& folder) noexcept
{
    // parent_path() of a bare file name is empty, which open would reject, so "." stands in.
    // O_DIRECTORY makes anything but a folder fail.
    int const fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

fs::path last_good_sidecar_path(fs::path const& file)
{
    std::string name = file.filename().string();
    // A path ending in a slash has an empty filename() and takes the fallback too. "library.mvlb"
    // gives ".library.mvlb.last-good".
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
    // replace_extension puts the dot back: "library.mvlb" becomes "library.mvlb.last-good",
    // without the leading dot of the current form.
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
    // The iterator skips "." and "..", so equality with the end iterator means an empty folder.
    // One that cannot be listed is kept.
    if (error || entries != fs::directory_iterator())
    {
        return;
    }
    // fs::remove does not recurse, so an entry added since the check makes it fail and the folder
    // stays; the error is dropped.
    fs::remove(folder, error);
}

} // namespace repository::fs_utils
