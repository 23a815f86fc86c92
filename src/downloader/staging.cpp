#include "downloader/staging.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "ascii.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"
#include "state/time_text.hpp"
#include "uuid.hpp"

namespace downloader::staging
{
namespace
{

namespace fs = std::filesystem;

[[nodiscard]] std::optional<FileStamp> stamp_of(fs::directory_entry const& entry)
{
    std::error_code error;
    auto const size = fs::file_size(entry.path(), error);
    if (error)
    {
        return std::nullopt;
    }
    FileStamp stamp{size, std::nullopt};
    auto const modified = fs::last_write_time(entry.path(), error);
    if (!error)
    {
        stamp.modified = modified;
    }
    return stamp;
}

[[nodiscard]] std::vector<fs::directory_entry> regular_files(fs::path const& folder)
{
    std::vector<fs::directory_entry> out;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error))
    {
        std::error_code kind_error;
        if (it->is_regular_file(kind_error))
        {
            out.push_back(*it);
        }
    }
    return out;
}

[[nodiscard]] bool readable_non_empty_file(fs::path const& path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error) || fs::file_size(path, error) == 0 || error)
    {
        return false;
    }
    return ::access(path.c_str(), R_OK) == 0;
}

// Moves without ever replacing: a hard link cannot overwrite, so a name another task took meanwhile
// makes this fail with EEXIST instead of destroying that file.
[[nodiscard]] std::error_code move_no_replace(fs::path const& from, fs::path const& to)
{
    if (::link(from.c_str(), to.c_str()) == 0)
    {
        ::unlink(from.c_str());
        return {};
    }
    int const link_error = errno;
    if (link_error != EXDEV && link_error != EPERM && link_error != ENOTSUP)
    {
        return {link_error, std::system_category()};
    }
    // Another volume (or a file system without links): copy into a name created exclusively.
    int const out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0)
    {
        return {errno, std::system_category()};
    }
    ::close(out);
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error)
    {
        std::error_code ignored;
        fs::remove(to, ignored);
        return error;
    }
    fs::remove(from, error);
    return error;
}

} // namespace

TemporaryDownloadDirectory::~TemporaryDownloadDirectory()
{
    if (!path_.empty())
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
}

Result<TemporaryDownloadDirectory> TemporaryDownloadDirectory::create(fs::path const& parent,
                                                                      std::string_view prefix)
{
    std::string name = ".";
    name += prefix;
    name += '-';
    name += uuid::to_string(uuid::new_v4());
    auto path = parent / name;
    std::error_code error;
    fs::create_directories(path, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    return TemporaryDownloadDirectory(std::move(path));
}

bool is_video_path(fs::path const& path)
{
    auto const ext = ascii::to_lower(path.extension().string());
    return ext == ".mp4" || ext == ".mov" || ext == ".m4v" || ext == ".mkv" || ext == ".avi";
}

bool is_partial_path(fs::path const& path)
{
    auto const lower = ascii::to_lower(path.string());
    return lower.ends_with(".part") || lower.ends_with(".ytdl") || lower.ends_with(".tmp") ||
           lower.ends_with(".temp");
}

DownloadDirectorySnapshot DownloadDirectorySnapshot::capture(fs::path const& folder)
{
    DownloadDirectorySnapshot snapshot;
    for (auto const& entry : regular_files(folder))
    {
        if (auto stamp = stamp_of(entry))
        {
            snapshot.files_.emplace(entry.path(), *stamp);
        }
    }
    return snapshot;
}

std::optional<fs::path> DownloadDirectorySnapshot::newest_changed_video(fs::path const& folder) const
{
    std::vector<std::pair<fs::path, FileStamp>> kept;
    for (auto const& entry : regular_files(folder))
    {
        if (!is_video_path(entry.path()))
        {
            continue;
        }
        auto const stamp = stamp_of(entry);
        if (!stamp || stamp->size == 0)
        {
            continue;
        }
        auto const before = files_.find(entry.path());
        if (before == files_.end() || !(before->second == *stamp))
        {
            kept.emplace_back(entry.path(), *stamp);
        }
    }
    std::stable_sort(kept.begin(),
                     kept.end(),
                     [](auto const& a, auto const& b)
                     {
                         if (a.second.modified && b.second.modified)
                         {
                             return *a.second.modified > *b.second.modified;
                         }
                         return a.second.modified.has_value() && !b.second.modified.has_value();
                     });
    if (kept.empty())
    {
        return std::nullopt;
    }
    return kept.front().first;
}

void DownloadDirectorySnapshot::cleanup_new_partial_files(fs::path const& folder) const
{
    for (auto const& entry : regular_files(folder))
    {
        if (files_.contains(entry.path()))
        {
            continue;
        }
        bool remove = is_partial_path(entry.path());
        if (!remove && is_video_path(entry.path()))
        {
            auto const stamp = stamp_of(entry);
            remove = stamp && stamp->size == 0;
        }
        if (remove)
        {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
}

Result<fs::path> publish_staged_download(fs::path const& staged, fs::path const& target_folder)
{
    if (!is_video_path(staged) || !readable_non_empty_file(staged))
    {
        return make_error(ErrorKind::Invalid, std::string(NoValidStagedVideoText));
    }
    auto const file_name = staged.filename().string();
    bool const usable_name = state::is_valid_utf8(file_name) && !state::is_blank(file_name);
    auto target = target_folder / (usable_name ? file_name : std::string("bilibili-video.mp4"));

    auto error = move_no_replace(staged, target);
    if (error == std::errc::file_exists)
    {
        auto stem = staged.stem().string();
        if (stem.empty() || !state::is_valid_utf8(stem))
        {
            stem = "bilibili-video";
        }
        auto extension = staged.extension().string();
        extension =
            extension.size() > 1 && state::is_valid_utf8(extension) ? extension.substr(1) : std::string("mp4");
        target = target_folder / (stem + "-" + state::current_date_text() + "-" +
                                  uuid::to_string(uuid::new_v4()) + "." + extension);
        error = move_no_replace(staged, target);
    }
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    if (!readable_non_empty_file(target))
    {
        std::error_code ignored;
        fs::remove(target, ignored);
        return make_error(ErrorKind::Io, std::string(PublishFailedText));
    }
    return target;
}

} // namespace downloader::staging
