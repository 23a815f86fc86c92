/*
 * Keeps inotify watches on folders and turns their events into round numbers held per folder and
 * name, so that questions about files are answered from memory. A round starts by draining the
 * event queue and dropping folders whose path now leads elsewhere; questions then only read that
 * state. Folders are held by path text, with a second map from the kernel's watch number back to
 * the texts and a short list pointing into the first map. Adding or dropping a folder must keep
 * all three in step.
 */
#include "repository/change_watch.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace repository
{

namespace
{

// Reads and opens are left out, so asking about a file reports nothing. A rename reports both the
// old name and the new one.
constexpr std::uint32_t WatchedEvents = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MODIFY |
                                        IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// The kernel sends IN_IGNORED and IN_UNMOUNT unasked, which is why they are not among the watched
// events.
constexpr std::uint32_t FolderGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

// Both parts are views into the path given and last only as long as its text.
struct Split
{
    std::string_view folder;
    std::string_view name;
};

// The folder and the name of an absolute file path ("/a/b" -> "/a", "b"); nothing for anything else.
[[nodiscard]] std::optional<Split> split(std::string_view path)
{
    auto const slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == std::string_view::npos || slash + 1 == path.size())
    {
        return std::nullopt;
    }
    // For "/b" the folder is "/", not an empty text, which callers take to mean that there is no
    // folder.
    return Split{slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

[[nodiscard]] std::optional<struct stat> stat_of(std::string const& path, bool follow)
{
    struct stat info
    {
    };
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0)
    {
        return std::nullopt;
    }
    return info;
}

[[nodiscard]] std::string joined(std::string const& folder, std::string_view name)
{
    std::string path = folder;
    if (path.empty() || path.back() != '/')
    {
        path += '/';
    }
    path += name;
    return path;
}

} // namespace

ChangeWatch::~ChangeWatch()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

// The round number stays. A failed inotify start may be tried again afterwards, and the next round
// asks every file.
void ChangeWatch::reset()
{
    if (fd_ >= 0)
    {
        ::close(fd_); // removes its watches
    }
    fd_ = -1;
    failed_ = false;
    asking_all_ = false;
    asked_all_.reset();
    overflowed_ = 0;
    folders_.clear();
    by_watch_.clear();
    listed_.clear();
}

bool ChangeWatch::start()
{
    // A failure is remembered until reset, so the system call is not repeated for every folder.
    if (fd_ < 0 && !failed_)
    {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        failed_ = fd_ < 0;
    }
    return fd_ >= 0;
}

void ChangeWatch::begin_round(std::uint64_t round)
{
    round_ = round;
    auto const now = std::chrono::steady_clock::now();
    // With a 60-second interval, rounds at 0, 30 and 61 seconds ask everything in the first and
    // third.
    asking_all_ = !asked_all_ || now - *asked_all_ >= ask_all_every_;
    if (asking_all_)
    {
        asked_all_ = now;
    }
    if (fd_ < 0)
    {
        return; // nothing watched yet
    }
    // The round number is already the new one here, so changes since the last round began are
    // stamped with this round and outdate answers from earlier ones.
    take_events();
    // A folder counts only while its path still leads to the folder watched.
    std::vector<std::string> gone;
    for (auto& [path, folder] : folders_)
    {
        // A watch follows the folder itself, not its path. Renaming a parent folder sends this
        // watch no event, so only comparing device and inode shows it.
        auto const info = stat_of(path, true);
        if (!info || info->st_dev != folder.device || info->st_ino != folder.inode)
        {
            gone.push_back(path);
            continue;
        }
        // In round 20 a name reported in round 11 goes and one from 12 stays. Answers older than
        // round 12 are refused anyway, so the dropped name could not matter.
        std::erase_if(folder.reported,
                      [round](auto const& entry) { return entry.second + MaxAge < round; });
    }
    for (auto const& path : gone)
    {
        drop(path);
    }
}

void ChangeWatch::take_events()
{
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    // Collected and dropped after the loop, because dropping changes the maps and the set of texts
    // being walked.
    std::vector<std::string> gone;
    for (;;)
    {
        auto const got = ::read(fd_, buffer.data(), buffer.size());
        if (got <= 0)
        {
            if (got < 0 && errno == EINTR)
            {
                continue;
            }
            break; // EAGAIN: nothing more for now
        }
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);)
        {
            inotify_event event{};
            std::memcpy(&event, buffer.data() + at, sizeof event);
            std::string_view name;
            if (event.len > 0)
            {
                // The name is padded with zero bytes up to the event's length; the view ends at
                // the first of them.
                name = std::string_view(buffer.data() + at + sizeof event);
            }
            // Moved on before the checks below, so that each continue goes to the next event.
            at += sizeof event + event.len;
            // Lost events belong to no known folder, so answers from before this round are refused
            // for all of them.
            if ((event.mask & IN_Q_OVERFLOW) != 0)
            {
                overflowed_ = round_;
                continue;
            }
            auto const texts = by_watch_.find(event.wd);
            // Events still queued for a watch that was dropped, its closing IN_IGNORED among them,
            // end here.
            if (texts == by_watch_.end())
            {
                continue;
            }
            // Two path texts can lead to the same folder and then share one watch number, so the
            // event counts for each text.
            for (auto const& text : texts->second)
            {
                if ((event.mask & FolderGone) != 0)
                {
                    gone.push_back(text);
                    continue;
                }
                if (name.empty())
                {
                    continue; // the folder's own attributes: no file of it changed
                }
                auto& folder = folders_.at(text);
                // At 4,096 names the next report, even of a known name, empties the list. The
                // flooded round then stands in for the names lost, refusing answers from earlier
                // rounds.
                if (folder.reported.size() >= MaxReported)
                {
                    folder.reported.clear();
                    folder.flooded = round_;
                }
                folder.reported.insert_or_assign(std::string(name), round_);
                if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0)
                {
                    auto const info = stat_of(joined(text, name), false);
                    if (info && S_ISLNK(info->st_mode))
                    {
                        folder.links.emplace(name);
                    }
                    else
                    {
                        folder.links.erase(std::string(name));
                    }
                }
            }
        }
    }
    for (auto const& text : gone)
    {
        drop(text);
    }
}

ChangeWatch::Folder const* ChangeWatch::folder_at(std::string_view text) const
{
    // The sizes match only when the list is filled, or when both are empty. With nine or more
    // folders the list is empty and the map is searched.
    if (listed_.size() == folders_.size())
    {
        for (auto const& [listed, folder] : listed_)
        {
            if (listed == text)
            {
                return folder;
            }
        }
        return nullptr;
    }
    auto const found = folders_.find(text);
    return found != folders_.end() ? &found->second : nullptr;
}

void ChangeWatch::list_folders()
{
    // The list holds views and pointers into the map, so it must be rebuilt after each insertion
    // or removal there.
    listed_.clear();
    if (folders_.size() <= 8)
    {
        for (auto const& [text, folder] : folders_)
        {
            listed_.emplace_back(text, &folder);
        }
    }
}

// The text is used again after the map entry is erased, so callers must pass a copy, not the map's
// own key. Dropping a folder twice does nothing the second time.
void ChangeWatch::drop(std::string const& text)
{
    auto const found = folders_.find(text);
    if (found == folders_.end())
    {
        return;
    }
    auto const watch = found->second.watch;
    folders_.erase(found);
    list_folders();
    if (auto const texts = by_watch_.find(watch); texts != by_watch_.end())
    {
        texts->second.erase(text);
        // The kernel's watch goes only with its last path text; another text may still depend on
        // it.
        if (texts->second.empty())
        {
            by_watch_.erase(texts);
            ::inotify_rm_watch(fd_, watch);
        }
    }
}

bool ChangeWatch::unchanged_since(std::string_view path, std::uint64_t asked) const
{
    // In round 20 only answers from rounds 12 to 19 can count. Events lost in round 15 rule out 14
    // and earlier, but not 15.
    if (fd_ < 0 || asking_all_ || asked >= round_ || asked + MaxAge < round_ || overflowed_ > asked)
    {
        return false;
    }
    auto const parts = split(path);
    if (!parts)
    {
        return false;
    }
    auto const* const folder = folder_at(parts->folder);
    // For a watch made in round 5, answers from round 5 may predate it, so they count only from
    // round 6.
    if (folder == nullptr || folder->since >= asked || folder->flooded > asked ||
        (!folder->links.empty() && folder->links.find(parts->name) != folder->links.end()))
    {
        return false;
    }
    if (folder->reported.empty())
    {
        return true;
    }
    auto const reported = folder->reported.find(parts->name);
    // A name reported in round 7 changed after round 6 began: an answer from 6 is outdated, one
    // from 7 still holds.
    return reported == folder->reported.end() || reported->second <= asked;
}

std::string_view ChangeWatch::folder_of(std::string_view path)
{
    auto const parts = split(path);
    return parts ? parts->folder : std::string_view();
}

void ChangeWatch::watch_folder_of(std::string_view path)
{
    watch_folder(path, round_);
}

void ChangeWatch::watch_folders_before_asking(std::vector<std::string_view> const& files)
{
    // Watched as if before this round began: the watch is in place before any of its files is asked.
    auto const since = round_ > 0 ? round_ - 1 : 0;
    std::string_view last;
    for (auto const file : files)
    {
        auto const folder = folder_of(file);
        // Only neighbours are compared; a folder that comes up again later is caught by
        // watch_folder.
        if (folder.empty() || folder == last)
        {
            continue; // a library's files lie in a few folders, mostly one after another
        }
        last = folder;
        if (folders_.size() >= MaxFolders)
        {
            return;
        }
        watch_folder(file, since);
    }
}

void ChangeWatch::watch_folder(std::string_view path, std::uint64_t since)
{
    auto const parts = split(path);
    if (!parts || folders_.size() >= MaxFolders || !start())
    {
        return;
    }
    std::string text(parts->folder);
    if (folders_.contains(text))
    {
        return;
    }
    // Read before and after the watch is added. Only if both show the same folder is the recorded
    // device and inode surely that of the folder watched.
    auto const before = stat_of(text, true);
    if (!before || !S_ISDIR(before->st_mode))
    {
        return;
    }
    auto const watch = ::inotify_add_watch(fd_, text.c_str(), WatchedEvents | IN_ONLYDIR);
    if (watch < 0)
    {
        return; // past the user's limit of watches, or not a folder any more: its files are asked
    }
    auto const after = stat_of(text, true);
    Folder folder{watch, before->st_dev, before->st_ino, since, {}, {}, 0};
    bool const same = after && after->st_dev == before->st_dev && after->st_ino == before->st_ino;
    // The links among its names, read once the watch is in place (a link made since is reported).
    DIR* const listing = same ? ::opendir(text.c_str()) : nullptr;
    if (listing == nullptr)
    {
        // The kernel returns the existing number for a folder already watched under another text;
        // removing it would silence that one.
        if (!by_watch_.contains(watch))
        {
            ::inotify_rm_watch(fd_, watch);
        }
        return;
    }
    while (auto const* entry = ::readdir(listing))
    {
        std::string_view const name(entry->d_name);
        bool link = entry->d_type == DT_LNK;
        // Some file systems do not give the type in the listing, so the name itself is asked,
        // without following it.
        if (entry->d_type == DT_UNKNOWN)
        {
            auto const info = stat_of(joined(text, name), false);
            link = info && S_ISLNK(info->st_mode);
        }
        if (link)
        {
            folder.links.emplace(name);
        }
    }
    ::closedir(listing);
    // The text is copied here before the next line moves it away.
    by_watch_[watch].insert(text);
    folders_.emplace(std::move(text), std::move(folder));
    list_folders();
}

} // namespace repository
