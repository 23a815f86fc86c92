#pragma once

// What of a mapping lies in this process's own page tables: a text kept in a file that is mapped but
// never touched costs the process nothing, and these tell whether it stayed so.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace test_support
{

// How many of the pages from `start` for `size` bytes are in this process's page tables
// (/proc/self/pagemap: bit 63 of each page's entry); more than the pages there are when it cannot tell.
inline std::size_t pages_brought_in(void const* start, std::size_t size)
{
    auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto const first = reinterpret_cast<std::uintptr_t>(start) / page;
    auto const last = (reinterpret_cast<std::uintptr_t>(start) + size + page - 1) / page;
    std::vector<std::uint64_t> entries(last - first);
    auto const bytes = entries.size() * sizeof(std::uint64_t);
    int const fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    bool const read =
        fd >= 0 && ::pread(fd, entries.data(), bytes, static_cast<off_t>(first * sizeof(std::uint64_t))) ==
                       static_cast<ssize_t>(bytes);
    if (fd >= 0)
    {
        ::close(fd);
    }
    if (!read)
    {
        return entries.size() + 1;
    }
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](std::uint64_t e) { return (e >> 63) != 0; }));
}

// The mappings of files without a name in `folder` (an unnamed file shows so in /proc/self/maps),
// each as how many of its pages are in this process's page tables.
inline std::vector<std::size_t> unnamed_mappings_in(std::filesystem::path const& folder)
{
    std::vector<std::size_t> found;
    std::ifstream maps("/proc/self/maps");
    std::string const prefix = std::filesystem::canonical(folder).native() + "/#";
    std::string line;
    while (std::getline(maps, line))
    {
        auto const path = line.find('/');
        if (path == std::string::npos || line.find(" (deleted)") == std::string::npos ||
            line.compare(path, prefix.size(), prefix) != 0)
        {
            continue;
        }
        auto const dash = line.find('-');
        auto const space = line.find(' ');
        std::uintptr_t const begin = std::stoull(line.substr(0, dash), nullptr, 16);
        std::uintptr_t const end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        found.push_back(pages_brought_in(reinterpret_cast<void const*>(begin), end - begin));
    }
    return found;
}

} // namespace test_support
