/*
 * Copies the library file into a backup folder under the library root, then deletes files there
 * until at most KeptBackups remain. The newest file of that folder can also be looked up, for
 * undoing a clear. Both paths rest on one listing, sorted by modification time, so pruning and
 * lookup agree on which file is newer.
 */
#include "repository/backup.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "repository/fs_utils.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace repository::backup
{

namespace fs = std::filesystem;

namespace
{

struct Entry
{
    fs::path path;
    std::optional<fs::file_time_type> modified; // none when the time cannot be read
};

// Regular files of the folder (links followed), newest first, unreadable times last, ties in listing
// order. A folder that cannot be listed gives its error.
[[nodiscard]] Result<std::vector<Entry>> sorted_backups(fs::path const& folder)
{
    std::error_code error;
    // A missing folder is an error here too. The lookup turns it into nothing, while the copying
    // path has created the folder by then.
    fs::directory_iterator it(folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    std::vector<Entry> entries;
    for (auto const end = fs::directory_iterator(); it != end; it.increment(error))
    {
        if (error)
        {
            return make_error(ErrorKind::Io, state::display_error(error));
        }
        // Kept apart from the listing's error, so that one file whose status cannot be read is
        // skipped without ending the whole listing.
        std::error_code ec;
        if (!fs::is_regular_file(it->path(), ec))
        {
            continue;
        }
        Entry entry{it->path(), std::nullopt};
        auto const time = fs::last_write_time(it->path(), ec);
        if (!ec)
        {
            entry.modified = time;
        }
        entries.push_back(std::move(entry));
    }
    // A failed increment makes the iterator equal to the end, so the loop stops as if it were
    // through. Without this check a partial list would pass for a full one.
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    // Times 5, none, 9 come out as 9, 5, none. Two entries without a time compare equal in both
    // directions, as the sort requires.
    std::stable_sort(entries.begin(),
                     entries.end(),
                     [](Entry const& a, Entry const& b)
                     {
                         if (a.modified && b.modified)
                         {
                             return *a.modified > *b.modified;
                         }
                         return a.modified.has_value() && !b.modified.has_value();
                     });
    return entries;
}

} // namespace

fs::path clear_history_backup_dir(fs::path const& library_root)
{
    return library_root / fs_utils::BackupFolderName / BackupSubfolderName;
}

std::string clear_history_backup_name(fs::path const& database_file, state::Clock const& clock)
{
    auto const stem = state::file_stem_text(database_file.filename().string());
    auto const since_epoch = clock.now().time_since_epoch();
    auto const ms = since_epoch.count() < 0
                        ? std::int64_t{0}
                        : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return stem.value_or("Movuna") + "-清空前-" + std::to_string(ms) + ".mvlb";
}

Result<fs::path> create_clear_history_backup(fs::path const& library_root,
                                             fs::path const& database_file,
                                             state::Clock const& clock)
{
    std::error_code error;
    // A folder at this path, or a status that cannot be read, ends here as well, before anything
    // is created on disk.
    if (!fs::is_regular_file(database_file, error))
    {
        return make_error(ErrorKind::NotFound, std::string(MissingLibraryFileText));
    }
    auto const folder = clear_history_backup_dir(library_root);
    fs::create_directories(folder, error);
    if (error)
    {
        return make_error(ErrorKind::Io, "创建清空前应急备份目录失败：" + state::display_error(error));
    }
    auto const target = folder / clear_history_backup_name(database_file, clock);
    if (auto copied = fs_utils::atomic_copy_file(database_file, target); !copied)
    {
        return make_error(ErrorKind::Io, "生成清空前应急备份失败：" + copied.error().message);
    }
    auto entries = sorted_backups(folder);
    if (!entries)
    {
        return std::move(entries).error();
    }
    // The new backup is kept whatever times the other files carry; it takes one of the places.
    std::size_t kept = 1;
    for (auto const& entry : entries.value())
    {
        // The paths can be compared directly because the listing builds its paths from the same
        // folder value as the target.
        if (entry.path == target)
        {
            continue;
        }
        // With the new backup and 11 others, the nine newest others raise the count from 1 to 10
        // and the last two are removed.
        if (kept < KeptBackups)
        {
            ++kept;
            continue;
        }
        std::error_code ignored; // an old backup that cannot go now goes with the next one
        fs::remove(entry.path, ignored);
    }
    return target;
}

std::optional<fs::path> latest_clear_history_backup(fs::path const& library_root)
{
    auto entries = sorted_backups(clear_history_backup_dir(library_root));
    if (!entries || entries.value().empty())
    {
        return std::nullopt;
    }
    // A file without a readable time is returned only when no file in the folder has one.
    return entries.value().front().path;
}

} // namespace repository::backup
