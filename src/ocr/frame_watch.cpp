/*
 * Waits on inotify in a background thread and hands the path of each closed file with the wanted
 * extension to a callback. The constructor opens the descriptor, adds the folder and only then
 * starts the thread; the destructor sets the stop flag, joins, then closes.
 */
#include "ocr/frame_watch.hpp"

#include <system_error>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace ocr
{

namespace fs = std::filesystem;

FrameWatch::FrameWatch(fs::path const& folder, std::string extension, std::function<void(fs::path const&)> const& on_file)
    : folder_(folder), extension_(std::move(extension)), on_file_(on_file)
{
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0)
    {
        return;
    }
    if (::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE) < 0)
    {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    try
    {
        thread_ = std::thread([this] { watch(); });
    }
    catch (std::system_error const&)
    {
        ::close(fd_);
        fd_ = -1;
    }
}

FrameWatch::~FrameWatch()
{
    stopping_.store(true);
    if (thread_.joinable())
    {
        // The thread reads from the descriptor until it returns, so the join must come before the
        // close.
        thread_.join();
    }
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

void FrameWatch::watch()
{
    alignas(inotify_event) char buffer[16384];
    while (true)
    {
        // Read after the stop flag is seen, so the events of the last files are told too.
        bool const last = stopping_.load();
        pollfd ready{fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long a stop goes unseen while no file is closed; the last
        // pass skips the wait.
        if (!last && ::poll(&ready, 1, 50) <= 0)
        {
            continue;
        }
        while (true)
        {
            ssize_t const n = ::read(fd_, buffer, sizeof buffer);
            // The descriptor is non-blocking, so an emptied queue gives -1 here instead of hanging
            // the thread.
            if (n <= 0)
            {
                break;
            }
            for (ssize_t at = 0; at < n;)
            {
                auto const* event = reinterpret_cast<inotify_event const*>(buffer + at);
                if (event->len > 0 && (event->mask & IN_CLOSE_WRITE) != 0)
                {
                    fs::path const name(event->name);
                    if (name.extension() == extension_)
                    {
                        on_file_(folder_ / name);
                    }
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (last)
        {
            return;
        }
    }
}

} // namespace ocr
