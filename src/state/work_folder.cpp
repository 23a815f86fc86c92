/*
 * Gives the process a private scratch folder and clears those that ended runs left behind.
 * Everything passes through `application_folder`, which makes or checks the per-user parent before
 * anything is created or deleted in it. An exclusive `flock` on a file inside each run folder
 * marks it as in use: `RunFolder::create` takes the lock before the folder gets its final name,
 * and `remove_leftover_runs` probes it without waiting. `temp_folder` keeps one `RunFolder` in
 * static storage, so its path stays valid until static destruction.
 */
#include "state/work_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/uuid.hpp"
#include "state/error_text.hpp"

namespace fs = std::filesystem;

namespace work_folder
{

namespace
{

constexpr char const* LockName = ".lock";
constexpr auto PendingAge = std::chrono::hours(1);

Error io_error(std::string_view what, int code)
{
    return make_error(ErrorKind::Io, std::string(what) + "：" + state::display_error(std::error_code(code, std::generic_category())));
}

// Removes `entry` (a folder with what it holds, or a single entry) without following links.
bool remove_entry(fs::path const& entry)
{
    // The `error_code` overload reports failure instead of throwing, which the destructor relies
    // on; an entry already absent counts as removed.
    std::error_code error;
    fs::remove_all(entry, error);
    return !error;
}

} // namespace

Result<fs::path> application_folder(fs::path const& system_temp)
{
    fs::path const folder = system_temp / ("movuna-" + std::to_string(::getuid()));
    // EEXIST is accepted here because the checks below decide whether the existing entry can be
    // used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        return io_error("无法创建临时工作目录", errno);
    }
    struct stat info
    {
    };
    // lstat: a link planted under this name by someone else is never followed.
    if (::lstat(folder.c_str(), &info) != 0)
    {
        return io_error("无法读取临时工作目录", errno);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
    {
        return make_error(ErrorKind::Io, "临时工作目录 " + folder.string() + " 不是当前用户的私有文件夹");
    }
    // Comes after the type and owner check because `chmod` follows links. It tightens an existing
    // 0755 folder and restores bits the umask took from `mkdir`.
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    {
        return io_error("无法设置临时工作目录的权限", errno);
    }
    return folder;
}

Result<RunFolder> RunFolder::create(fs::path const& system_temp)
{
    auto parent = application_folder(system_temp);
    if (!parent)
    {
        return std::move(parent).error();
    }
    std::string const name = uuid::to_string(uuid::new_v4());
    fs::path const pending = *parent / (std::string(PendingPrefix) + name);
    if (::mkdir(pending.c_str(), 0700) != 0)
    {
        return io_error("无法创建临时工作目录", errno);
    }
    // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
    // hold the lock after the run ended.
    int const lock = ::open((pending / LockName).c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
    {
        // Saved first, since `close` and the removal may overwrite `errno`.
        int const code = errno;
        if (lock >= 0)
        {
            ::close(lock);
        }
        (void)remove_entry(pending);
        return io_error("无法锁定临时工作目录", code);
    }
    fs::path const run = *parent / (std::string(RunPrefix) + name);
    // The lock belongs to the open file, not its path, so it survives the rename.
    if (::rename(pending.c_str(), run.c_str()) != 0)
    {
        int const code = errno;
        ::close(lock);
        (void)remove_entry(pending);
        return io_error("无法创建临时工作目录", code);
    }
    return RunFolder(run, lock);
}

// Leaves `other` with an empty path and -1, so its destructor neither deletes the folder nor
// closes the lock.
RunFolder::RunFolder(RunFolder&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())), lock_(std::exchange(other.lock_, -1))
{
}

RunFolder::~RunFolder()
{
    // Removal precedes `close`, so the lock is held while the contents go.
    if (!path_.empty())
    {
        (void)remove_entry(path_);
    }
    if (lock_ >= 0)
    {
        ::close(lock_);
    }
}

std::size_t remove_leftover_runs(fs::path const& system_temp)
{
    auto parent = application_folder(system_temp);
    if (!parent)
    {
        return 0;
    }
    std::size_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(*parent, error), end; !error && it != end; it.increment(error))
    {
        fs::path const entry = it->path();
        std::string const name = entry.filename().string();
        std::error_code kind_error;
        // `is_directory` follows links, hence the second test: a link to a folder is removed below
        // as a single entry, its target untouched.
        bool const is_folder = it->is_directory(kind_error) && !it->is_symlink(kind_error);
        if (name.starts_with(PendingPrefix))
        {
            // Being made right now, or left by a run killed while it made it.
            auto const changed = fs::last_write_time(entry, kind_error);
            // By the folder's modification time: 61 minutes old goes, 59 stays.
            if (!kind_error && fs::file_time_type::clock::now() - changed > PendingAge && remove_entry(entry))
            {
                ++removed;
            }
            continue;
        }
        if (!name.starts_with(RunPrefix))
        {
            continue;
        }
        if (!is_folder)
        {
            removed += remove_entry(entry) ? 1 : 0;
            continue;
        }
        // A separate `open` conflicts even with a lock this same process holds, so its own run
        // folder is spared too. Only ENOENT counts as a missing lock file; other open failures
        // keep the folder.
        int const lock = ::open((entry / LockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // A run folder without its lock file was never a live run's (the lock comes before the name).
        bool const gone = lock < 0 ? errno == ENOENT : ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        if (gone && remove_entry(entry))
        {
            ++removed;
        }
        if (lock >= 0)
        {
            ::close(lock);
        }
    }
    return removed;
}

fs::path temp_folder()
{
    std::error_code error;
    fs::path const system_temp = fs::temp_directory_path(error);
    if (error)
    {
        return "/tmp";
    }
    // Made once and kept for the process's life; its destructor at exit removes what is left in it.
    static std::optional<RunFolder> run;
    static std::once_flag once;
    // A failed creation also uses up the flag: later calls return the system folder without
    // retrying.
    std::call_once(once,
                   [&]
                   {
                       if (auto made = RunFolder::create(system_temp))
                       {
                           run.emplace(std::move(made).value());
                       }
                   });
    return run ? run->path() : system_temp;
}

} // namespace work_folder
