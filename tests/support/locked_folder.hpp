#pragma once

// A folder whose entries cannot be removed or added, for tests of deletion and save failures.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "state/error_text.hpp"

namespace test_support
{

// Makes a folder refuse the removal of its entries: without write permission, or (as the superuser,
// who ignores permissions) with the immutable flag. Undone when the test ends.
class LockedFolder
{
  public:
    explicit LockedFolder(std::filesystem::path folder) : folder_(std::move(folder))
    {
        if (::geteuid() != 0)
        {
            std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
            locked_ = true;
            error_ = EACCES;
            return;
        }
        fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0)
        {
            flags |= FS_IMMUTABLE_FL;
            locked_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
            error_ = EPERM;
        }
    }
    ~LockedFolder()
    {
        if (fd_ >= 0)
        {
            int flags = 0;
            if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0)
            {
                flags &= ~FS_IMMUTABLE_FL;
                (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
            }
            ::close(fd_);
        }
        else if (locked_)
        {
            std::error_code ec;
            std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ec);
        }
    }
    LockedFolder(LockedFolder const&) = delete;
    LockedFolder& operator=(LockedFolder const&) = delete;

    [[nodiscard]] bool locked() const { return locked_; }
    [[nodiscard]] std::string error_text() const
    {
        return state::display_error(std::error_code(error_, std::system_category()));
    }

  private:
    std::filesystem::path folder_;
    int fd_ = -1;
    bool locked_ = false;
    int error_ = 0;
};

} // namespace test_support
