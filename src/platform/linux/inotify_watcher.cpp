/*
 * Reports changes below watched folders to one sink, using a single reader thread. create opens an
 * inotify descriptor and an eventfd, and the reader polls both, so a write to the eventfd can end
 * it at any time. add_tree registers a watch per folder and records descriptor and path in a map;
 * the reader turns each event back into a path through that map and calls add_tree itself when a
 * folder appears. The mutex guards only the map and is not held while the sink runs. The sink is
 * called on the reader thread alone, because add_recursive never reports.
 */
#include "platform/linux/inotify_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/thread_name.hpp"

namespace platform::inotify_watcher
{
namespace
{

// The last two flags are not events. IN_ONLYDIR makes the add fail if the path has meanwhile
// become a file, and IN_EXCL_UNLINK silences files that were deleted but are still held open.
constexpr std::uint32_t WatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                    IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_EXCL_UNLINK;

// Tests bits instead of comparing, since a mask also carries flags: IN_CREATE with IN_ISDIR is
// still Create. The first match wins; a mask that matches nothing gives no kind and the reader
// skips it.
std::optional<FolderEventKind> kind_of(std::uint32_t mask)
{
    if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0U)
    {
        return FolderEventKind::Create;
    }
    if ((mask & (IN_MODIFY | IN_ATTRIB)) != 0U)
    {
        return FolderEventKind::Modify;
    }
    if ((mask & IN_CLOSE_WRITE) != 0U)
    {
        return FolderEventKind::Access;
    }
    if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0U)
    {
        return FolderEventKind::Remove;
    }
    return std::nullopt;
}

} // namespace

Result<std::unique_ptr<FolderWatcher>> InotifyWatcher::create(FolderSink sink)
{
    int const fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0)
    {
        return make_error(ErrorKind::Io, std::string("无法创建文件夹监听：") + std::strerror(errno));
    }
    int const wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
    {
        ::close(fd);
        return make_error(ErrorKind::Io, std::string("无法创建文件夹监听：") + std::strerror(errno));
    }
    return std::unique_ptr<FolderWatcher>(new InotifyWatcher(fd, wake, std::move(sink)));
}

InotifyWatcher::InotifyWatcher(int inotify_fd, int wake_fd, FolderSink sink)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), sink_(std::move(sink))
{
    // The thread starts in the body, when the mutex, map and sink it uses are already constructed.
    reader_ = std::thread([this] { loop(); });
}

InotifyWatcher::~InotifyWatcher()
{
    // An eventfd takes exactly eight bytes. Adding 1 makes it readable, which wakes the poll in
    // loop.
    std::uint64_t const one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // Join before closing: the reader still uses both descriptors, and a closed number could be
    // given to some other file.
    reader_.join();
    ::close(inotify_fd_);
    ::close(wake_fd_);
}

Result<void> InotifyWatcher::add_recursive(std::filesystem::path const& folder)
{
    return add_tree(folder, false);
}

Result<void> InotifyWatcher::add_tree(std::filesystem::path const& folder, bool report)
{
    // For a folder that is already watched, inotify returns the same descriptor again; the lookup
    // below relies on that.
    int const wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), WatchMask);
    if (wd < 0)
    {
        return make_error(ErrorKind::Io, std::string("无法监听文件夹：") + std::strerror(errno));
    }
    {
        std::scoped_lock lock(mutex_);
        auto const known = folders_.find(wd);
        if (known != folders_.end() && known->second == folder)
        {
            // Reached twice (through its parent's listing and its parent's event): since the first
            // time its own watch reports what happens in it, and listing again would report files
            // that arrived meanwhile a second time.
            return {};
        }
        // A known descriptor with another path is a folder moved within the tree. After a move
        // from a/x to b/x the entry becomes b/x, and the listing below renews the entries of its
        // subfolders too.
        folders_[wd] = folder;
    }
    // Watch first, then list: whatever arrives after the watch is reported by inotify, whatever was
    // there before by this listing. The listing is complete before the folder is reported, so a
    // receiver that acts on the folder (copies a file into it) hears of that file from the watch
    // alone, never from the listing as well.
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> subfolders;
    std::error_code ec;
    // The error_code forms keep a folder that vanishes or cannot be read from throwing; the
    // listing just ends there and what was collected is still handled.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        std::error_code type_error;
        // is_directory follows links, so links are excluded by hand. Following them could lead out
        // of the tree or round in a circle.
        bool const is_folder = it->is_directory(type_error) && !it->is_symlink(type_error);
        (is_folder ? subfolders : files).push_back(it->path());
    }
    if (report)
    {
        sink_(FolderNotification{FolderEventKind::Create, folder, {}});
        for (auto const& file : files)
        {
            sink_(FolderNotification{FolderEventKind::Create, file, {}});
        }
    }
    for (auto const& subfolder : subfolders)
    {
        (void)add_tree(subfolder, report);
    }
    return {};
}

void InotifyWatcher::loop()
{
    thread_name::set_current("movuna-inotify");
    // The kernel packs records of varying length into the buffer; the alignment lets them be read
    // in place as inotify_event.
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    for (;;)
    {
        std::array<pollfd, 2> fds{{{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            // A notification without a kind is a watcher error. The reader ends here, so it is the
            // last one delivered.
            sink_(FolderNotification{std::nullopt, {}, std::strerror(errno)});
            return;
        }
        if ((fds[1].revents & POLLIN) != 0)
        {
            return;
        }
        ssize_t const n = ::read(inotify_fd_, buffer.data(), buffer.size());
        if (n <= 0)
        {
            continue;
        }
        for (ssize_t offset = 0; offset < n;)
        {
            auto const* event = reinterpret_cast<inotify_event const*>(buffer.data() + offset);
            // Advanced before the event is handled, so every continue below moves on to the next
            // record. The name follows the fixed part: a len of 16 makes a record of 32 bytes.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Must come before the lookup: an overflow belongs to no watch, so the map would not
            // know its descriptor and the loss would go unreported.
            if ((event->mask & IN_Q_OVERFLOW) != 0U)
            {
                sink_(FolderNotification{std::nullopt, {}, "文件夹事件过多，部分事件已丢失"});
                continue;
            }
            // The kernel has dropped this watch, for instance because the folder was deleted, so
            // its entry goes as well.
            if ((event->mask & IN_IGNORED) != 0U)
            {
                std::scoped_lock lock(mutex_);
                folders_.erase(event->wd);
                continue;
            }
            // The path is copied out so the lock ends before add_tree, which takes the same
            // non-recursive mutex and would otherwise deadlock.
            std::filesystem::path folder;
            {
                std::scoped_lock lock(mutex_);
                auto it = folders_.find(event->wd);
                if (it == folders_.end())
                {
                    continue;
                }
                folder = it->second;
            }
            // Without a name the event concerns the watched folder itself, such as a change of its
            // attributes.
            std::filesystem::path const path = event->len > 0 ? folder / event->name : folder;
            auto const kind = kind_of(event->mask);
            if (!kind)
            {
                continue;
            }
            bool const new_folder = (event->mask & IN_ISDIR) != 0U && *kind == FolderEventKind::Create;
            if (new_folder)
            {
                // add_tree reports the folder itself, hence the continue. It can fail only before
                // its first report, so the fallback never delivers the folder twice.
                if (!add_tree(path, true))
                {
                    sink_(FolderNotification{*kind, path, {}}); // gone again, or out of watches
                }
                continue;
            }
            sink_(FolderNotification{*kind, path, {}});
        }
    }
}

} // namespace platform::inotify_watcher
