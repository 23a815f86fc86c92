#include "base/held_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

HeldFile::~HeldFile()
{
    ::close(fd_);
}

std::shared_ptr<HeldFile const> HeldFile::open(std::filesystem::path const& file,
                                               std::size_t size,
                                               std::optional<Inode> inode)
{
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
    {
        return nullptr;
    }
    auto held = std::make_shared<HeldFile const>(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
    {
        return nullptr;
    }
    if (inode && (static_cast<std::uint64_t>(st.st_dev) != inode->device ||
                  static_cast<std::uint64_t>(st.st_ino) != inode->inode))
    {
        return nullptr;
    }
    return held;
}

std::size_t HeldFile::read_into(char* out, std::size_t at, std::size_t size) const
{
    std::size_t got = 0;
    while (got < size)
    {
        ssize_t const n = ::pread(fd_, out + got, size - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::shared_ptr<std::string const> HeldFile::read(std::size_t at, std::size_t size) const
{
    auto out = std::make_shared<std::string>(size, '\0');
    out->resize(read_into(out->data(), at, size));
    return out;
}
