#include "repository/temporary_sweep.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "repository/fs_utils.hpp"

namespace repository::temporary_sweep
{

namespace fs = std::filesystem;

namespace
{

// The lower-case hyphenated text of a version 4 UUID, as uuid::to_string writes it.
[[nodiscard]] bool is_v4_uuid_text(std::string_view text) noexcept
{
    if (text.size() != 36)
    {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char const c = text[i];
        bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        {
            return false;
        }
    }
    return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

[[nodiscard]] bool all_digits(std::string_view text) noexcept
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name that a write of `target_name` gives its temporary files: the write's own
// "{stem}.{extension or tmp}.{seconds}.{uuid}.tmp", the hard-link form ".{name}.{uuid}.tmp" of the state
// store's last-good copy, or a copy's ".movuna-copy-{uuid}.tmp".
[[nodiscard]] bool is_temporary_name_of(std::string_view entry, std::string const& target_name)
{
    constexpr std::string_view Tail = ".tmp";
    if (!entry.ends_with(Tail))
    {
        return false;
    }
    std::string_view const body = entry.substr(0, entry.size() - Tail.size());
    constexpr std::string_view CopyPrefix = ".movuna-copy-";
    if (body.starts_with(CopyPrefix) && is_v4_uuid_text(body.substr(CopyPrefix.size())))
    {
        return true;
    }
    std::string const linked = "." + target_name + ".";
    if (body.starts_with(linked) && is_v4_uuid_text(body.substr(linked.size())))
    {
        return true;
    }
    std::string const own = fs_utils::temporary_path_for(fs::path(target_name), "", "").filename().string();
    // own is "{stem}.{extension}...tmp": the part before the seconds is everything but the last five.
    std::string_view const prefix = std::string_view(own).substr(0, own.size() - 5);
    if (body.size() < prefix.size() + 38 || !body.starts_with(prefix))
    {
        return false;
    }
    std::string_view const rest = body.substr(prefix.size()); // "{seconds}.{uuid}"
    std::size_t const dot = rest.size() - 37;
    return rest[dot] == '.' && all_digits(rest.substr(0, dot)) && is_v4_uuid_text(rest.substr(dot + 1));
}

// The folders swept since the process started (sweep once per folder, at the first save into it), under
// its own leaf lock; process-wide because the writes it guards are.
struct SweptFolders
{
    std::mutex mutex;
    std::vector<std::string> folders;
};

SweptFolders& swept_folders()
{
    static SweptFolders swept;
    return swept;
}

} // namespace

std::size_t remove_abandoned_temporaries(fs::path const& folder, std::vector<std::string> const& target_names) noexcept
{
    int const dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
    {
        return 0;
    }
    int const listed = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR* const entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (entries == nullptr)
    {
        if (listed >= 0)
        {
            ::close(listed);
        }
        ::close(dirfd);
        return 0;
    }
    std::size_t removed = 0;
    try
    {
        while (dirent const* entry = ::readdir(entries))
        {
            std::string_view const name(entry->d_name);
            if (std::none_of(target_names.begin(), target_names.end(),
                             [&](std::string const& target) { return is_temporary_name_of(name, target); }))
            {
                continue;
            }
            // A link or anything but a regular file is not one of ours.
            int const fd = ::openat(dirfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
            {
                continue;
            }
            struct stat opened
            {
            };
            struct stat named
            {
            };
            // A live write holds its file locked; a killed writer's lock went with its process.
            if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                ::fstatat(dirfd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
                named.st_ino == opened.st_ino && ::unlinkat(dirfd, entry->d_name, 0) == 0)
            {
                ++removed;
            }
            ::close(fd);
        }
    }
    catch (...)
    {
        // Out of memory while matching: what is left stays for the next start.
    }
    ::closedir(entries);
    ::close(dirfd);
    return removed;
}

void remove_abandoned_temporaries_once(fs::path const& folder, std::vector<std::string> const& target_names) noexcept
{
    try
    {
        auto& swept = swept_folders();
        {
            std::scoped_lock lock(swept.mutex);
            if (std::find(swept.folders.begin(), swept.folders.end(), folder.native()) != swept.folders.end())
            {
                return;
            }
            swept.folders.push_back(folder.native());
        }
        (void)remove_abandoned_temporaries(folder, target_names);
    }
    catch (...)
    {
        // Not swept now; the next start tries again.
    }
}

} // namespace repository::temporary_sweep
