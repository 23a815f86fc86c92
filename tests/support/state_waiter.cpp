#include "support/state_waiter.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace test_support
{

StateWaiter::StateWaiter(std::filesystem::path const& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
{
    if (fd_ >= 0)
    {
        (void)::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    }
}

StateWaiter::~StateWaiter()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

bool StateWaiter::wait(std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            return false;
        }
        pollfd entry{fd_, POLLIN, 0};
        // A bounded wait per event, so a save made between the check and the poll is seen at the next
        // check at the latest.
        (void)::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        char buffer[4096];
        while (::read(fd_, buffer, sizeof buffer) > 0)
        {
        }
    }
    return true;
}

} // namespace test_support
