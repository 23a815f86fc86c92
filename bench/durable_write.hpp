#pragma once

// The floor the save benchmarks compare against: bytes written through a temporary file and renamed
// over the target; durable adds the flushes every save pays (the file before the rename, the folder
// after it).

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

namespace bench_support
{

inline bool write_rename(std::filesystem::path const& target, std::string_view text, bool durable)
{
    auto const temp = target.string() + ".tmp";
    int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return false;
    }
    std::size_t done = 0;
    while (done < text.size())
    {
        auto const w = ::write(fd, text.data() + done, text.size() - done);
        if (w <= 0)
        {
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    bool const ok = done == text.size() && (!durable || ::fsync(fd) == 0);
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0)
    {
        ::unlink(temp.c_str());
        return false;
    }
    if (durable)
    {
        int const dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace bench_support
