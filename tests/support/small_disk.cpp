#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

namespace test_support
{

namespace
{

constexpr char const* FillerName = ".filler";

} // namespace

SmallDisk::SmallDisk(std::size_t bytes) : mount_point_(dir_ / "disk")
{
    std::filesystem::create_directories(mount_point_);
    std::string const options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk()
{
    if (mounted_)
    {
        // Detached: a file a failed test left open must not keep the mount.
        (void)::umount2(mount_point_.c_str(), MNT_DETACH);
    }
}

void SmallDisk::fill()
{
    int const fd = ::open((mount_point_ / FillerName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        return;
    }
    std::vector<char> const block(4096, 'x');
    // Whole blocks, then single bytes: tmpfs counts pages, so the last page is taken too.
    while (::write(fd, block.data(), block.size()) > 0)
    {
    }
    while (::write(fd, block.data(), 1) > 0)
    {
    }
    ::close(fd);
}

void SmallDisk::release()
{
    std::error_code error;
    std::filesystem::remove(mount_point_ / FillerName, error);
}

} // namespace test_support
