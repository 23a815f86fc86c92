/*
 * Downloads are written into hidden, locked staging folders, and the finished video is moved from
 * there into the download folder without replacing a file already there. Exclusion rests on flock:
 * creation holds the download folder shared while it makes and locks a new folder, and a sweep
 * holds it exclusively while it lists and removes orphans. The locked descriptor passes from the
 * creating function into the returned object, whose destructor tidies the folder before closing
 * it. Directory snapshots taken before a run tell its output from files that were already there,
 * and publishing is the last step. Cleanup ignores its own errors, so leftovers wait for a later
 * sweep.
 */
#include "downloader/staging.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/ascii.hpp"
#include "base/uuid.hpp"
#include "state/error_text.hpp"
#include "state/task_record.hpp"
#include "state/text.hpp"
#include "state/time_text.hpp"

namespace downloader::staging
{
namespace
{

namespace fs = std::filesystem;

// Without a size there is no stamp, and callers skip the entry. A missing modification time is
// tolerated and leaves only `modified` empty.
[[nodiscard]] std::optional<FileStamp> stamp_of(fs::directory_entry const& entry)
{
    std::error_code error;
    auto const size = fs::file_size(entry.path(), error);
    if (error)
    {
        return std::nullopt;
    }
    FileStamp stamp{size, std::nullopt};
    auto const modified = fs::last_write_time(entry.path(), error);
    if (!error)
    {
        stamp.modified = modified;
    }
    return stamp;
}

// The list is complete before it is returned, so callers can delete files while looping over it.
// Links to regular files are included, since the type check follows them. A folder that cannot be
// opened gives an empty list, and an error midway ends the list early.
[[nodiscard]] std::vector<fs::directory_entry> regular_files(fs::path const& folder)
{
    std::vector<fs::directory_entry> out;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // increment() with an error code keeps the loop from throwing, which the ++ of a range-for
    // could do.
    for (; !error && it != fs::directory_iterator(); it.increment(error))
    {
        std::error_code kind_error;
        if (it->is_regular_file(kind_error))
        {
            out.push_back(*it);
        }
    }
    return out;
}

// file_size() reports failure as the largest value, not 0, so `error` has to be tested as well;
// otherwise a file that vanished between the two calls would pass as non-empty.
[[nodiscard]] bool readable_non_empty_file(fs::path const& path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error) || fs::file_size(path, error) == 0 || error)
    {
        return false;
    }
    return ::access(path.c_str(), R_OK) == 0;
}

// Moves without ever replacing: a hard link cannot overwrite, so a name another task took meanwhile
// makes this fail with EEXIST instead of destroying that file.
[[nodiscard]] std::error_code move_no_replace(fs::path const& from, fs::path const& to)
{
    if (::link(from.c_str(), to.c_str()) == 0)
    {
        ::unlink(from.c_str());
        return {};
    }
    // Saved at once, because later calls may overwrite errno.
    int const link_error = errno;
    // Only these three errors mean that linking is impossible here and a copy may work. The
    // others, EEXIST among them, go straight back, and publish_staged_download() relies on that to
    // choose another name.
    if (link_error != EXDEV && link_error != EPERM && link_error != ENOTSUP)
    {
        return {link_error, std::system_category()};
    }
    // Another volume (or a file system without links): copy into a name created exclusively.
    int const out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0)
    {
        return {errno, std::system_category()};
    }
    ::close(out);
    std::error_code error;
    // The file being overwritten is the empty placeholder created just above with O_EXCL, so no
    // other task's file is replaced. Without this option the copy would fail on our own
    // placeholder.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error)
    {
        std::error_code ignored;
        // Takes back the claimed name, so a failed copy leaves neither a placeholder nor half a
        // video among the finished files.
        fs::remove(to, ignored);
        return error;
    }
    fs::remove(from, error);
    return error;
}

} // namespace

// The tree is removed while the lock is still held; closing first would let a sweep lock the same
// folder and remove it at the same time.
TemporaryDownloadDirectory::~TemporaryDownloadDirectory()
{
    if (!path_.empty())
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    if (lock_fd_ >= 0)
    {
        ::close(lock_fd_); // drops the flock
    }
}

namespace
{

// An open folder with a flock, both released when the scope ends.
class FolderLock
{
  public:
    // `no_follow`: a link of that name is not a folder of ours and is not opened.
    FolderLock(fs::path const& folder, int operation, bool no_follow = false)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)))
    {
        // A blocking operation waits here until the other holders let go, and a signal during the
        // wait only repeats the call. With LOCK_NB a busy folder fails at once and fd_ becomes -1,
        // the same result as a folder that could not be opened. A flock belongs to the opened
        // descriptor, so two opens of one folder exclude each other even within one process.
        while (fd_ >= 0 && ::flock(fd_, operation) != 0)
        {
            if (errno != EINTR)
            {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }
    // A copy would close the same descriptor a second time and drop a lock still in use.
    FolderLock(FolderLock const&) = delete;
    FolderLock& operator=(FolderLock const&) = delete;
    ~FolderLock()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
    }
    [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int fd() const noexcept { return fd_; }
    // Hands the lock on: the destructor then closes nothing, and the receiver must close the
    // descriptor to end the lock.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  private:
    // -1 when opening or locking failed, or after release().
    int fd_;
};

// The length is compared first, so substr() cannot start past the end. With the prefix
// "movuna-ytdlp" the head has 14 characters, and only names of 14 + 36 = 50 characters get as far
// as the UUID parse.
[[nodiscard]] bool is_staging_name(std::string const& name, std::string_view prefix)
{
    std::string const head = "." + std::string(prefix) + "-";
    return name.size() == head.size() + 36 && name.starts_with(head) &&
           uuid::parse(std::string_view(name).substr(head.size())).has_value();
}

} // namespace

Result<TemporaryDownloadDirectory> TemporaryDownloadDirectory::create(fs::path const& parent,
                                                                      std::string_view prefix)
{
    // The name has the form is_staging_name() accepts, so a folder left by a killed process can be
    // found by a sweep for the same prefix.
    std::string name = ".";
    name += prefix;
    name += '-';
    name += uuid::to_string(uuid::new_v4());
    auto path = parent / name;
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    // Shared: other owners may create theirs at the same time; a sweep waits until this one is locked.
    FolderLock const creating(parent, LOCK_SH);
    fs::create_directory(path, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    FolderLock owner(path, LOCK_EX | LOCK_NB);
    if (!owner.held())
    {
        // Kept before remove_all(), whose own system calls may change errno and hide why the lock
        // failed.
        int const failed = errno;
        fs::remove_all(path, error);
        return make_error(ErrorKind::Io,
                          state::display_error(std::error_code(failed, std::system_category())));
    }
    // The descriptor moves into the result before `creating` is released at the end of the scope,
    // so no moment exists in which the folder has neither lock.
    return TemporaryDownloadDirectory(std::move(path), owner.release());
}

fs::path task_staging_folder(fs::path const& download_folder, uuid::Uuid const& task_id)
{
    return download_folder / ("." + std::string(DownloadPrefix) + "-" + uuid::to_string(task_id));
}

Result<TaskStaging> TaskStaging::open(fs::path const& download_folder,
                                      uuid::Uuid const& task_id,
                                      std::string_view run_key)
{
    auto const task_folder = task_staging_folder(download_folder, task_id);
    std::error_code error;
    // The download folder must exist before it can be opened for the shared lock below.
    fs::create_directories(download_folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    auto const failure = [](int code)
    { return make_error(ErrorKind::Io, state::display_error(std::error_code(code, std::system_category()))); };
    // Shared: other runs may open theirs at the same time; a sweep waits until this one is locked.
    FolderLock const creating(download_folder, LOCK_SH);
    // EEXIST is the normal case for a task that ran before: its folder is reused together with the
    // partial files in it.
    if (::mkdir(task_folder.c_str(), 0777) != 0 && errno != EEXIST)
    {
        return failure(errno);
    }
    // Not followed: a link planted under the task's name must not receive the download.
    FolderLock owner(task_folder, LOCK_EX | LOCK_NB, true);
    // Also the way out when another run of the same task is still active: LOCK_NB makes this call
    // fail instead of waiting for that run.
    if (!owner.held())
    {
        return failure(errno);
    }
    // A string_view need not end in a null character, which the C calls below require.
    std::string const key(run_key);
    // Made relative to the locked descriptor, not by path, so it lands in the very folder that was
    // locked even if the name has been changed since.
    if (::mkdirat(owner.fd(), key.c_str(), 0777) != 0 && errno != EEXIST)
    {
        return failure(errno);
    }
    // EEXIST above may also come from a file or a link called like the key. This open succeeds
    // only for a real directory; the descriptor serves as that test and is closed again, as the
    // lock on the task's folder covers the run.
    int const run_folder = ::openat(owner.fd(), key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (run_folder < 0)
    {
        return failure(errno);
    }
    ::close(run_folder);
    return TaskStaging(task_folder / key, owner.release());
}

TaskStaging::~TaskStaging()
{
    if (!path_.empty())
    {
        // Only empty folders go: a removal of a folder that holds anything fails, and is meant to.
        std::error_code ignored;
        // The run's subfolder goes first, since its presence alone would keep the task's folder
        // from being empty. A subfolder left by another kind of attempt keeps the task's folder in
        // place.
        fs::remove(path_, ignored);
        fs::remove(path_.parent_path(), ignored);
    }
    if (lock_fd_ >= 0)
    {
        ::close(lock_fd_); // drops the flock
    }
}

// Paths are gathered before anything is deleted, because it is unspecified whether an iterator
// sees changes made to its directory during the walk. The subfolder itself and the lock stay, so
// the run can go on using path().
void TaskStaging::clear() const
{
    std::error_code error;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path_, error), end; !error && it != end; it.increment(error))
    {
        entries.push_back(it->path());
    }
    for (auto const& entry : entries)
    {
        std::error_code ignored;
        fs::remove_all(entry, ignored);
    }
}

bool owns_staging(state::DownloadTaskSnapshot const& task)
{
    namespace ts = state::task_state;
    // Any state not listed here owns nothing, so a sweep may remove that task's folder. A new
    // state whose partial files should survive has to be added.
    auto const& s = task.state_raw;
    return s == ts::Queued || s == ts::Downloading || s == ts::Paused ||
           (s == ts::Failed && !state::task_hidden_from_center(task));
}

std::set<uuid::Uuid> staging_owners(state::TaskList const& tasks)
{
    std::set<uuid::Uuid> owners;
    for (auto const& task : tasks)
    {
        if (owns_staging(task))
        {
            owners.insert(task.id);
        }
    }
    return owners;
}

std::optional<fs::path> detach_task_staging(fs::path const& download_folder, uuid::Uuid const& task_id)
{
    auto const folder = task_staging_folder(download_folder, task_id);
    // Held until the function returns, so no run can lock the folder during the rename. The lock
    // is tied to the directory, not to its name, and stays valid across it.
    FolderLock const held(folder, LOCK_EX | LOCK_NB, true);
    if (!held.held())
    {
        return std::nullopt;
    }
    // The new name keeps the staging form with a fresh UUID. If the caller's removal is cut short,
    // remove_orphaned_staging_folders() still recognises the rest, and the task can start again
    // with an empty folder.
    auto target = download_folder / ("." + std::string(DownloadPrefix) + "-" + uuid::to_string(uuid::new_v4()));
    std::error_code error;
    fs::rename(folder, target, error);
    if (error)
    {
        return std::nullopt;
    }
    return target;
}

void discard_task_staging(fs::path const& download_folder, uuid::Uuid const& task_id)
{
    if (auto detached = detach_task_staging(download_folder, task_id))
    {
        std::error_code ignored;
        fs::remove_all(*detached, ignored);
    }
}

std::size_t remove_orphaned_staging_folders(fs::path const& download_folder,
                                            std::set<uuid::Uuid> const& owners,
                                            fs::file_time_type owners_read_at,
                                            std::string_view prefix)
{
    // Waits for creations in progress and holds back new ones until the sweep ends. If the folder
    // cannot be opened or locked, nothing is removed.
    FolderLock const sweeping(download_folder, LOCK_EX);
    if (!sweeping.held())
    {
        return 0;
    }
    std::string const head = "." + std::string(prefix) + "-";
    // With owners read at 12:00:10 and the margin of 2 seconds, a folder changed at 12:00:08 or
    // later stays, while one changed at 12:00:07 becomes a candidate.
    auto const young_from = owners_read_at - SweepYoungFolderMargin;
    std::error_code error;
    std::vector<fs::path> candidates;
    for (fs::directory_iterator it(download_folder, error), end; !error && it != end; it.increment(error))
    {
        std::error_code type_error;
        auto const name = it->path().filename().string();
        // is_directory() follows links, so a link to a directory needs its own test to be left
        // out.
        if (!it->is_directory(type_error) || it->is_symlink(type_error) || !is_staging_name(name, prefix))
        {
            continue;
        }
        // The parse can be dereferenced unchecked because is_staging_name() has already parsed the
        // same 36 characters.
        if (owners.contains(*uuid::parse(std::string_view(name).substr(head.size()))))
        {
            continue; // its task may continue what is in it
        }
        std::error_code time_error;
        auto const changed = fs::last_write_time(it->path(), time_error);
        // An unreadable time counts as young: when in doubt the folder stays for a later sweep.
        if (time_error || changed >= young_from)
        {
            continue; // perhaps a task added after the owners were read
        }
        candidates.push_back(it->path());
    }
    std::size_t removed = 0;
    for (auto const& folder : candidates)
    {
        // The lock is both the test for a live run and the protection during the removal, as it is
        // held until remove_all() has finished.
        FolderLock const orphan(folder, LOCK_EX | LOCK_NB, true);
        if (!orphan.held())
        {
            continue; // a live run holds it
        }
        std::error_code ignored;
        // On failure remove_all() returns the largest value, which is also above 0, so the error
        // code decides whether the folder counts as removed.
        if (fs::remove_all(folder, ignored) > 0 && !ignored)
        {
            ++removed;
        }
    }
    return removed;
}

fs::path held_thumbnail_path(fs::path const& download_folder, uuid::Uuid const& task_id, std::string_view extension)
{
    // Only builds a name and creates nothing. The second UUID is new on each call, so two
    // thumbnails of one task do not share a path; held_thumbnail_owner() must be kept in step with
    // this form.
    return download_folder / (std::string(HeldThumbnailPrefix) + uuid::to_string(task_id) + "-" +
                              uuid::to_string(uuid::new_v4()) + std::string(extension));
}

namespace
{

// The task of a held thumbnail's name: its id, or none for the form without one; nothing when the name
// is not a held thumbnail's.
[[nodiscard]] std::optional<std::optional<uuid::Uuid>> held_thumbnail_owner(std::string_view name)
{
    if (!name.starts_with(HeldThumbnailPrefix))
    {
        return std::nullopt;
    }
    std::string_view rest = name.substr(HeldThumbnailPrefix.size());
    auto const dot = rest.rfind('.');
    if (dot == std::string_view::npos)
    {
        return std::nullopt;
    }
    std::string_view const extension = rest.substr(dot);
    // Compared with letter case, so ".JPG" is not taken for a held thumbnail.
    if (extension != ".jpg" && extension != ".jpeg" && extension != ".png" && extension != ".webp")
    {
        return std::nullopt;
    }
    rest = rest.substr(0, dot);
    constexpr std::size_t UuidLength = 36;
    // Parsing alone could accept other spellings of a UUID. Turning it back into text and
    // comparing admits only what to_string() writes.
    auto const exact_uuid = [](std::string_view text)
    { return text.size() == UuidLength && uuid::parse(text) && uuid::to_string(*uuid::parse(text)) == text; };
    if (exact_uuid(rest))
    {
        // The outer optional is filled and the inner one empty: a held thumbnail without a task.
        // Returning nullopt here would mean a foreign file and keep it from being removed.
        return std::optional<uuid::Uuid>();
    }
    // Two UUIDs and a hyphen make 2 * 36 + 1 = 73 characters: the task id at 0 to 35, the hyphen
    // at 36, the second UUID from 37 to 72.
    if (rest.size() == 2 * UuidLength + 1 && rest[UuidLength] == '-' && exact_uuid(rest.substr(0, UuidLength)) &&
        exact_uuid(rest.substr(UuidLength + 1)))
    {
        return std::optional<uuid::Uuid>(*uuid::parse(rest.substr(0, UuidLength)));
    }
    return std::nullopt;
}

} // namespace

std::size_t remove_orphaned_thumbnails(fs::path const& download_folder,
                                       std::function<std::optional<std::set<uuid::Uuid>>()> const& running)
{
    std::vector<std::pair<fs::path, std::optional<uuid::Uuid>>> held;
    std::error_code error;
    for (fs::directory_iterator it(download_folder, error), end; !error && it != end; it.increment(error))
    {
        std::error_code type_error;
        // Looks at the entry itself and not at a link's target, so a link with a matching name is
        // passed over.
        auto const status = it->symlink_status(type_error);
        if (type_error || !fs::is_regular_file(status))
        {
            continue;
        }
        if (auto owner = held_thumbnail_owner(it->path().filename().string()))
        {
            held.emplace_back(it->path(), *owner);
        }
    }
    // With nothing to judge, `running` is not called at all.
    if (held.empty())
    {
        return 0;
    }
    // Asked only now: an owner live when the folder was listed is still in the set, or has taken its file.
    auto const live = running ? running() : std::optional<std::set<uuid::Uuid>>();
    // An absent callback and a callback without an answer both end here. An empty set is
    // different: it says that no task runs, and every file listed above may go.
    if (!live)
    {
        return 0;
    }
    std::size_t removed = 0;
    for (auto const& [path, owner] : held)
    {
        if (owner && live->contains(*owner))
        {
            continue;
        }
        std::error_code ignored;
        // remove() returns false for a file that is already gone, so one taken by its owner in the
        // meantime is not counted.
        if (fs::remove(path, ignored))
        {
            ++removed;
        }
    }
    return removed;
}

void remove_empty_videos(fs::path const& folder)
{
    for (auto const& entry : regular_files(folder))
    {
        if (!is_video_path(entry.path()))
        {
            continue;
        }
        // A file whose size cannot be read gives no stamp and is kept.
        if (auto const stamp = stamp_of(entry); stamp && stamp->size == 0)
        {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
}

bool is_video_path(fs::path const& path)
{
    // Only the last extension counts: "clip.MP4" is a video, "clip.mp4.part" is not. A file named
    // just ".mp4" has no extension by the library's rules and is not one either.
    auto const ext = ascii::to_lower(path.extension().string());
    return ext == ".mp4" || ext == ".mov" || ext == ".m4v" || ext == ".mkv" || ext == ".avi";
}

bool is_partial_path(fs::path const& path)
{
    // The end of the whole path is tested instead of extension(), so a file named only ".part"
    // matches too.
    auto const lower = ascii::to_lower(path.string());
    return lower.ends_with(".part") || lower.ends_with(".ytdl") || lower.ends_with(".tmp") ||
           lower.ends_with(".temp");
}

// Entries are keyed by path as spelled through `folder`. The later calls must pass the folder in
// the same form, or known files look new: a relative and an absolute path to one folder do not
// match.
DownloadDirectorySnapshot DownloadDirectorySnapshot::capture(fs::path const& folder)
{
    DownloadDirectorySnapshot snapshot;
    for (auto const& entry : regular_files(folder))
    {
        if (auto stamp = stamp_of(entry))
        {
            snapshot.files_.emplace(entry.path(), *stamp);
        }
    }
    return snapshot;
}

std::optional<fs::path> DownloadDirectorySnapshot::newest_changed_video(fs::path const& folder) const
{
    std::vector<std::pair<fs::path, FileStamp>> kept;
    for (auto const& entry : regular_files(folder))
    {
        if (!is_video_path(entry.path()))
        {
            continue;
        }
        auto const stamp = stamp_of(entry);
        if (!stamp || stamp->size == 0)
        {
            continue;
        }
        auto const before = files_.find(entry.path());
        // A file counts as changed when its size or its time differs, so a rewrite of equal length
        // is noticed through the time.
        if (before == files_.end() || !(before->second == *stamp))
        {
            kept.emplace_back(entry.path(), *stamp);
        }
    }
    // Newest first, with undated files behind all dated ones: 10:05, none, 10:07 becomes 10:07,
    // 10:05, none. Equal entries keep the order in which the folder listed them.
    std::stable_sort(kept.begin(),
                     kept.end(),
                     [](auto const& a, auto const& b)
                     {
                         if (a.second.modified && b.second.modified)
                         {
                             return *a.second.modified > *b.second.modified;
                         }
                         return a.second.modified.has_value() && !b.second.modified.has_value();
                     });
    if (kept.empty())
    {
        return std::nullopt;
    }
    return kept.front().first;
}

void DownloadDirectorySnapshot::cleanup_new_partial_files(fs::path const& folder) const
{
    for (auto const& entry : regular_files(folder))
    {
        // Files known to the snapshot stay even if they are partial or have changed since, because
        // they did not come from this run.
        if (files_.contains(entry.path()))
        {
            continue;
        }
        bool remove = is_partial_path(entry.path());
        if (!remove && is_video_path(entry.path()))
        {
            auto const stamp = stamp_of(entry);
            remove = stamp && stamp->size == 0;
        }
        if (remove)
        {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
}

Result<fs::path> publish_staged_download(fs::path const& staged, fs::path const& target_folder)
{
    // Checked before any name in the target folder is taken, so a failed run leaves nothing there.
    if (!is_video_path(staged) || !readable_non_empty_file(staged))
    {
        return make_error(ErrorKind::Invalid, std::string(NoValidStagedVideoText));
    }
    auto const file_name = staged.filename().string();
    bool const usable_name = state::is_valid_utf8(file_name) && !state::is_blank(file_name);
    auto target = target_folder / (usable_name ? file_name : std::string("bilibili-video.mp4"));

    auto error = move_no_replace(staged, target);
    // Both ways of moving, link and exclusive create, report a taken name with this error. Only
    // then is a second name tried; other errors fall through to the check below.
    if (error == std::errc::file_exists)
    {
        auto stem = staged.stem().string();
        if (stem.empty() || !state::is_valid_utf8(stem))
        {
            stem = "bilibili-video";
        }
        auto extension = staged.extension().string();
        // extension() includes the dot, which is cut here and added back in the name: ".mp4" gives
        // "mp4". A lone "." has nothing after it and takes the fallback.
        extension =
            extension.size() > 1 && state::is_valid_utf8(extension) ? extension.substr(1) : std::string("mp4");
        target = target_folder / (stem + "-" + state::current_date_text() + "-" +
                                  uuid::to_string(uuid::new_v4()) + "." + extension);
        // Tried once and not in a loop, as the new UUID makes another clash practically
        // impossible; if it happens, it is returned as an error.
        error = move_no_replace(staged, target);
    }
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    // The test made on the staged file is repeated on the result, so a returned path named a
    // readable, non-empty file at this moment.
    if (!readable_non_empty_file(target))
    {
        std::error_code ignored;
        fs::remove(target, ignored);
        return make_error(ErrorKind::Io, std::string(PublishFailedText));
    }
    return target;
}

} // namespace downloader::staging
