#pragma once

// What a pass over the library's records needs to know of the disk between two saves: whether a file it
// asked about in an earlier round may have changed since. Asking every record's files again costs tens
// of thousands of `stat` calls a save; the folders that hold them are watched instead (inotify), and a
// file counts as unchanged when its folder has been watched since before the round that asked, still
// is the folder at that path, and has reported nothing under the file's name since that round began.
//
// Rounds are the passes of one memo, numbered upwards; what a round is told holds as of its start (a
// change made while the round runs is reported to the next one, as a `stat` a moment earlier would
// have missed it too). A file named through a symbolic link is never vouched for (its target may live
// anywhere), nor is one whose folder is not watched. Changes the kernel does not report to a folder's
// watch go unseen until the next round that asks every file (one a minute): writes through a hard link
// in another folder, through a memory mapping, or made on another machine to a network folder.
//
// Threading: begin_round and watch_folder_of from one thread at a time; unchanged_since from any number
// of threads while neither of those runs.
// Errors: none; without inotify (or past its limits) nothing is vouched for, and every file is asked.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/string_hash.hpp"

namespace repository
{

class ChangeWatch
{
  public:
    // At most this many folders are watched (the library's few, and some of the records' own).
    static constexpr std::size_t MaxFolders = 64;
    // A file asked this many rounds ago or longer is asked again.
    static constexpr std::uint64_t MaxAge = 8;
    // The first round after this much time since the last such round vouches for nothing, so that a
    // change the kernel does not report (see above) is seen within a minute or so.
    static constexpr std::chrono::seconds AskAllEvery{60};
    // A folder that reports more names than this within MaxAge rounds counts as changed throughout.
    static constexpr std::size_t MaxReported = 4'096;

    explicit ChangeWatch(std::chrono::steady_clock::duration ask_all_every = AskAllEvery)
        : ask_all_every_(ask_all_every)
    {
    }
    ~ChangeWatch();
    ChangeWatch(ChangeWatch const&) = delete;
    ChangeWatch& operator=(ChangeWatch const&) = delete;

    // Forgets every folder (a pass that turns to another library): nothing is vouched for until its
    // folders are watched again.
    void reset();

    // Starts `round` (greater than any before): takes in what the folders reported since the last one.
    void begin_round(std::uint64_t round);

    // Whether the file at `path` (absolute) is as it was when round `asked` asked about it, for the
    // current round. Only files asked after `asked` began count: `asked` must be before the current one.
    [[nodiscard]] bool unchanged_since(std::string_view path, std::uint64_t asked) const;

    // Watches the folder of the file at `path` (absolute) from now on, if it is not watched yet. Its
    // files are vouched for from the round after the next one: the next round still asks them.
    void watch_folder_of(std::string_view path);

    // Watches the folders of these files (absolute paths) before the current round asks about any file
    // in them: unlike watch_folder_of, what this round asks about their files counts from the next round
    // on. For a first round, which would otherwise leave every file of its folders to be asked again by
    // the next one. Folders already watched, and past MaxFolders, are left as they are.
    void watch_folders_before_asking(std::vector<std::string_view> const& files);

    // Whether no folder is watched: a first round, or the first after reset() or a lost watch.
    [[nodiscard]] bool watches_nothing() const noexcept { return folders_.empty(); }

    // The folder part of a file's path ("/a/b" -> "/a"), as watch_folder_of takes it.
    [[nodiscard]] static std::string_view folder_of(std::string_view path);

  private:
    struct Folder
    {
        int watch = -1;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t since = 0;          // the round in which the watch was made
        std::set<std::string, std::less<>> links; // names that are symbolic links
        string_hash::Map<std::uint64_t> reported; // name -> the last round told of it
        std::uint64_t flooded = 0; // the last round told of more names than are kept
    };

    [[nodiscard]] bool start();
    // Watches the folder of `path` as made in round `since`: its files asked after `since` count.
    void watch_folder(std::string_view path, std::uint64_t since);
    [[nodiscard]] Folder const* folder_at(std::string_view text) const;
    void list_folders();
    void take_events();
    void drop(std::string const& folder);

    int fd_ = -1;
    bool failed_ = false;
    std::chrono::steady_clock::duration ask_all_every_;
    bool asking_all_ = false; // this round vouches for nothing
    std::optional<std::chrono::steady_clock::time_point> asked_all_; // when a round last did
    std::uint64_t round_ = 0;
    std::uint64_t overflowed_ = 0; // the last round told that events were lost
    string_hash::Map<Folder> folders_; // by the folder's path text
    // The same, as a list to look through: a library's files lie in a few folders, and comparing a
    // folder's text with a few is cheaper than hashing it for every file.
    std::vector<std::pair<std::string_view, Folder const*>> listed_;
    std::unordered_map<int, std::set<std::string>> by_watch_; // watch -> folder path texts
};

// Watches, before the round asks anything, the library's folders `folders` (those not watched yet) and,
// in the first round of a watch (nothing watched yet), the folders of the videos of each list's items
// (records or tasks, with an optional absolute downloaded_video_path): where a library's files mostly
// lie, watched so that what the round asks counts from the next round on.
template <typename... Lists>
void watch_before_asking(ChangeWatch& watch, std::vector<std::string> const& folders, Lists const&... lists)
{
    std::vector<std::string> inside; // a name in each folder stands for the folder
    inside.reserve(folders.size());
    for (auto const& folder : folders)
    {
        inside.push_back(folder + "/.");
    }
    std::vector<std::string_view> files(inside.begin(), inside.end());
    if (watch.watches_nothing())
    {
        auto const add = [&files](auto const& list)
        {
            for (auto const& item : list)
            {
                if (item.downloaded_video_path)
                {
                    files.emplace_back(*item.downloaded_video_path);
                }
            }
        };
        (add(lists), ...);
    }
    watch.watch_folders_before_asking(files);
}

// The files a round asked the disk about after all, noted on a few threads (a list each, one file per
// folder in a row), whose folders are watched once the threads are through.
class AskedFiles
{
  public:
    explicit AskedFiles(std::size_t workers) : lists_(workers) {}

    // The text `path` views must last until watch_folders.
    void note(std::size_t worker, std::string_view path)
    {
        auto& list = lists_[worker];
        if (list.empty() || ChangeWatch::folder_of(list.back()) != ChangeWatch::folder_of(path))
        {
            list.push_back(path);
        }
    }

    void watch_folders(ChangeWatch& watch) const
    {
        for (auto const& list : lists_)
        {
            for (auto const path : list)
            {
                watch.watch_folder_of(path);
            }
        }
    }

  private:
    std::vector<std::vector<std::string_view>> lists_;
};

} // namespace repository
