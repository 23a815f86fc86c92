#pragma once

// Shared between the source files of the relink module only: what a remembered pass records of the
// files it looks at (identities, the trace, the per-pass stat memo), the small path and image helpers
// of the lookups, and the parts of the normalisation that the memoised pass (relink_memo.cpp) drives
// and the plain pass (relink.cpp) runs: the image folder listing, the run's context, the text-file
// claims and the per-record and per-task work.

#ifndef MOVUNA_RELINK_INTERNAL
#error "relink_p.hpp belongs to the relink module"
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include "base/ascii.hpp"
#include "base/sorted_pairs.hpp"
#include "base/string_hash.hpp"
#include "base/url.hpp"
#include "json/record_fingerprint.hpp"
#include "repository/fs_utils.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace repository::relink
{


// What a path looked like: enough to notice that a file was replaced, rewritten, resized or removed.
struct FileIdentity
{
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_s = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(FileIdentity const&, FileIdentity const&) = default;
};

[[nodiscard]] inline FileIdentity identity_of(std::optional<struct stat> const& info)
{
    if (!info)
    {
        return {};
    }
    return FileIdentity{true,
                        info->st_dev,
                        info->st_ino,
                        info->st_mode,
                        info->st_size,
                        info->st_mtim.tv_sec,
                        info->st_mtim.tv_nsec,
                        info->st_ctim.tv_sec,
                        info->st_ctim.tv_nsec};
}

// A file or folder changed within the last moments may change again within the same timestamp tick
// (two seconds on some file systems) and keep its identity, so what was read from it is not kept: the
// next run reads it again. Once either time lies further back, any later change moves both.
constexpr std::int64_t SettledSeconds = 3;

[[nodiscard]] inline bool settled(FileIdentity const& identity)
{
    if (!identity.present)
    {
        return true;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::min(identity.modified_s, identity.changed_s) + SettledSeconds < now.tv_sec;
}

// What the work on one task or record depended on beyond its own value: each path looked at with what
// was seen, the text files it claimed (with the answer), and which image folder listings it used.
struct Trace
{
    std::vector<std::pair<std::string, FileIdentity>> files;
    std::vector<std::pair<std::string, bool>> takes;
    bool used_covers = false;
    bool used_frames = false;
    // What it looked up by name in each listing (the stems the lookups matched against).
    std::vector<std::string> cover_queries;
    std::vector<std::string> frame_queries;
    bool unsettled = false; // read a file that may still change unseen: not to be relied on later
};

// Set while the memoised pass works on one task or record on this thread.
inline thread_local Trace* active_trace = nullptr;

class TraceScope
{
  public:
    explicit TraceScope(Trace* trace) : previous_(std::exchange(active_trace, trace)) {}
    TraceScope(TraceScope const&) = delete;
    TraceScope& operator=(TraceScope const&) = delete;
    ~TraceScope() { active_trace = previous_; }

  private:
    Trace* previous_;
};

// One normalisation pass looks at each file once: the tasks' pass and the records' pass ask about the
// same videos, covers and frames. The memo lives only while normalize_repository_paths runs on this
// thread; the pass writes no file, so no answer can go stale within it, and the next pass looks again.
class StatMemo
{
  public:
    [[nodiscard]] std::optional<struct stat> const& lookup(fs::path const& path)
    {
        return lookup(path.native());
    }

    [[nodiscard]] std::optional<struct stat> const& lookup(std::string const& path)
    {
        auto [entry, added] = known_.try_emplace(path);
        if (added)
        {
            struct stat info
            {
            };
            if (::stat(path.c_str(), &info) == 0)
            {
                entry->second = info;
            }
        }
        if (active_trace != nullptr &&
            (active_trace->files.empty() || active_trace->files.back().first != entry->first))
        {
            active_trace->files.emplace_back(entry->first, identity_of(entry->second));
        }
        return entry->second;
    }

  private:
    std::unordered_map<std::string, std::optional<struct stat>> known_;
};

inline thread_local StatMemo* active_stat_memo = nullptr;

class StatMemoScope
{
  public:
    StatMemoScope() : previous_(std::exchange(active_stat_memo, &memo_)) {}
    StatMemoScope(StatMemoScope const&) = delete;
    StatMemoScope& operator=(StatMemoScope const&) = delete;
    ~StatMemoScope() { active_stat_memo = previous_; }

    [[nodiscard]] StatMemo& memo() noexcept { return memo_; }

  private:
    StatMemo memo_;
    StatMemo* previous_;
};

// The file's metadata (links followed), as std::filesystem's status would see it; nothing when the
// lookup fails for any reason.
[[nodiscard]] inline std::optional<struct stat> stat_of(fs::path const& path)
{
    if (active_stat_memo != nullptr)
    {
        return active_stat_memo->lookup(path);
    }
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
    {
        if (active_trace != nullptr)
        {
            active_trace->files.emplace_back(path.native(), FileIdentity{});
        }
        return std::nullopt;
    }
    if (active_trace != nullptr)
    {
        active_trace->files.emplace_back(path.native(), identity_of(info));
    }
    return info;
}

[[nodiscard]] inline bool is_regular_by_stat(fs::path const& path)
{
    auto const info = stat_of(path);
    return info && S_ISREG(info->st_mode);
}

[[nodiscard]] inline bool is_regular_video_file(fs::path const& path)
{
    return is_regular_by_stat(path) && records::is_video_path(path);
}

constexpr std::string_view ImageExtensions[] = {"jpg", "jpeg", "png", "webp"};
constexpr std::string_view FirstFrameSuffixes[] = {"-首帧", "-frame", ""};

[[nodiscard]] inline std::optional<std::string> utf8_of(std::string const& bytes)
{
    if (url::utf8_lossy(bytes) != bytes)
    {
        return std::nullopt;
    }
    return bytes;
}

[[nodiscard]] inline std::string lossy(fs::path const& path)
{
    return url::utf8_lossy(path.string());
}

[[nodiscard]] inline bool is_regular(fs::path const& path)
{
    return is_regular_by_stat(path);
}

[[nodiscard]] inline bool is_image_file(fs::path const& path)
{
    return is_image_path(path) && is_regular(path);
}

[[nodiscard]] inline bool is_web_address(std::string_view trimmed)
{
    return trimmed.starts_with("http://") || trimmed.starts_with("https://");
}

// The file stem when it exists and is UTF-8.
[[nodiscard]] inline std::optional<std::string> stem_of(fs::path const& path)
{
    if (!path.has_stem())
    {
        return std::nullopt;
    }
    auto stem = utf8_of(path.stem().string());
    if (!stem || stem->empty())
    {
        return std::nullopt;
    }
    return stem;
}

[[nodiscard]] inline std::optional<std::string> file_name_of(fs::path const& path)
{
    auto const name = path.filename().string();
    if (name.empty())
    {
        return std::nullopt;
    }
    return utf8_of(name);
}

// is_image_path for a file name alone, without making a path of it: a folder listing asks it of every
// entry. The same rules: a name with a stem and an image extension in any letter case.
[[nodiscard]] inline bool is_image_name(std::string_view name)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
    {
        return false; // no extension, or a dot file whose whole name is its stem
    }
    auto const extension = name.substr(dot + 1);
    return std::any_of(std::begin(ImageExtensions),
                       std::end(ImageExtensions),
                       [&](std::string_view known)
                       {
                           return known.size() == extension.size() &&
                                  std::equal(known.begin(),
                                             known.end(),
                                             extension.begin(),
                                             [](char a, char b) { return a == ascii::to_lower(b); });
                       });
}

// The first-frame lookup with the existence test supplied: the whole-library pass answers it from one
// listing of the folder, single lookups from the file system.
template <typename Exists>
std::optional<fs::path> first_frame_among(fs::path const& folder,
                                          std::vector<fs::path> const& images,
                                          std::string_view video,
                                          Exists const& exists)
{
    auto const stem = stem_of(fs::path(std::string(video))).value_or(std::string(video));
    if (!stem.empty())
    {
        for (auto const suffix : FirstFrameSuffixes)
        {
            for (auto const extension : ImageExtensions)
            {
                auto name = stem + std::string(suffix) + "." + std::string(extension);
                if (exists(name))
                {
                    return folder / name;
                }
            }
        }
    }
    return find_repository_cover_for_video_in_paths(images, stem + "-首帧.jpg");
}

enum class ReadOutcome : unsigned char
{
    Text,
    Unreadable,
};

[[nodiscard]] inline ReadOutcome read_utf8(fs::path const& path, std::string& out)
{
    // Looked at before reading: a remembered pass keys what it read on what it saw here, so that a
    // change after this point shows on the next run.
    if (auto const info = stat_of(path); active_trace != nullptr && !settled(identity_of(info)))
    {
        active_trace->unsettled = true;
    }
    int failed = 0;
    auto content = fs_utils::read_whole_file(path, failed, fs_utils::TextReadCap);
    if (!content)
    {
        return ReadOutcome::Unreadable;
    }
    out = std::move(*content);
    return url::utf8_lossy(out) == out ? ReadOutcome::Text : ReadOutcome::Unreadable;
}

[[nodiscard]] inline bool entry_exists(fs::path const& path)
{
    return stat_of(path).has_value();
}

// The text-file keys the claims read.
constexpr std::string_view TranscriptPathKey = hidden_keys::TranscriptTextPath;
constexpr std::string_view OcrPathKey = hidden_keys::OcrSubtitleTextPath;

// One reading of a library image folder for a whole pass. Looking a first frame up by name costs a
// dozen metadata lookups per record otherwise, which dominated every save of a large library.
struct ImageFolder
{
    enum class Which : std::uint8_t
    {
        Covers,
        Frames,
    };

    fs::path folder;
    Which which;
    std::vector<fs::path> images; // regular image files, in listing order
    std::unordered_set<std::string> names;
    bool complete = false; // the listing saw every entry (a missing folder counts: it has none)
    // Every entry's kind came from the listing itself: no link whose target could change unseen.
    bool plain_entries = true;

    // `donor`: an earlier listing of the same folder, whose paths are taken over by name (making each
    // path anew is most of a listing's cost, and a download changes one name in thousands).
    ImageFolder(fs::path path, Which kind, ImageFolder* donor = nullptr) : folder(std::move(path)), which(kind)
    {
        std::unique_ptr<DIR, int (*)(DIR*)> const dir(::opendir(folder.c_str()), ::closedir);
        if (!dir)
        {
            complete = errno == ENOENT || errno == ENOTDIR;
            return;
        }
        // The donor's images by name, sorted (no node for each of thousands) and each given out at most
        // once: views into its paths, which stay in place until the listing is through. And its names,
        // which are this listing's but for what came and went.
        std::vector<std::pair<std::string_view, std::size_t>> donated;
        std::vector<char> given_out;
        std::vector<std::pair<std::size_t, std::size_t>> taken; // (place here, place in the donor)
        if (donor != nullptr && donor->folder == folder)
        {
            donated.reserve(donor->images.size());
            for (std::size_t i = 0; i < donor->images.size(); ++i)
            {
                std::string_view const text = donor->images[i].native();
                donated.emplace_back(text.substr(text.rfind('/') + 1), i);
            }
            std::sort(donated.begin(), donated.end());
            given_out.assign(donated.size(), 0);
            names = std::move(donor->names);
            donor->names.clear();
        }
        auto const finish = [&]
        {
            for (auto const& [here, there] : taken)
            {
                images[here] = std::move(donor->images[there]);
            }
            // Names of the donor's images that are gone: nothing else here is not an image of this listing.
            for (std::size_t k = 0; k < donated.size(); ++k)
            {
                if (given_out[k] == 0)
                {
                    names.erase(std::string(donated[k].first));
                }
            }
        };
        std::string entry_path = folder.native();
        if (entry_path.empty() || entry_path.back() != '/')
        {
            entry_path += '/';
        }
        std::size_t const prefix = entry_path.size();
        for (;;)
        {
            errno = 0;
            dirent const* const entry = ::readdir(dir.get());
            if (entry == nullptr)
            {
                complete = errno == 0;
                finish();
                return;
            }
            std::string_view const name = entry->d_name;
            if (name == "." || name == "..")
            {
                continue;
            }
            entry_path.resize(prefix);
            entry_path += name;
            // As a directory entry tells it: a link counts by what it leads to, and makes the listing
            // one whose entries may change unseen.
            unsigned char type = entry->d_type;
            struct stat info
            {
            };
            if (type == DT_UNKNOWN)
            {
                if (::lstat(entry_path.c_str(), &info) != 0)
                {
                    plain_entries = false;
                    continue;
                }
                type = static_cast<unsigned char>(IFTODT(info.st_mode));
            }
            bool regular = type == DT_REG;
            if (type == DT_LNK)
            {
                plain_entries = false;
                regular = ::stat(entry_path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
            }
            if (!regular || !is_image_name(name))
            {
                continue;
            }
            auto const given = sorted_pairs::first_with_key(donated, name);
            if (auto const k = static_cast<std::size_t>(given - donated.begin());
                given != donated.end() && given_out[k] == 0)
            {
                taken.emplace_back(images.size(), given->second);
                images.emplace_back();
                given_out[k] = 1;
            }
            else
            {
                images.emplace_back(entry_path);
                names.emplace(name);
            }
        }
    }

    // The cover lookup by name over the listing, noted with what it matched against.
    [[nodiscard]] std::optional<fs::path> cover_for(std::string_view video) const
    {
        note_use(stem_of(fs::path(std::string(video))));
        return find_repository_cover_for_video_in_paths(images, video);
    }

    [[nodiscard]] std::optional<fs::path> first_frame_for(std::string_view video) const
    {
        auto const stem = stem_of(fs::path(std::string(video))).value_or(std::string(video));
        note_use(stem);
        note_use(stem + "-首帧");
        // An unreadable folder may still hold files a direct lookup finds.
        if (!complete)
        {
            return find_repository_first_frame_for_video_in_paths(folder, images, video);
        }
        return first_frame_among(
            folder, images, video, [&](std::string const& name) { return names.contains(name); });
    }

    [[nodiscard]] std::uint64_t print(std::uint64_t seed) const
    {
        json::Fingerprint out(seed);
        out.word(complete ? 1 : 0);
        out.word(images.size());
        for (auto const& image : images)
        {
            out.bytes(image.native());
        }
        return out.value();
    }

  private:
    void note_use(std::optional<std::string> query) const
    {
        if (active_trace != nullptr)
        {
            (which == Which::Covers ? active_trace->used_covers : active_trace->used_frames) = true;
            if (query)
            {
                (which == Which::Covers ? active_trace->cover_queries : active_trace->frame_queries)
                    .push_back(std::move(*query));
            }
        }
    }
};

// What one run shares between records and tasks: the two image folders, listed once.
struct RunContext
{
    fs::path root;
    fs::path material;
    ImageFolder const& covers;
    ImageFolder const& frames;
};

// Text files claimed by records in this run, so that two records never take one file: a record whose
// video shares its stem with another's ("a.mp4" and "a.mov" beside one "a.txt") would otherwise load
// the other's transcript.
using ClaimKeys = std::shared_ptr<std::vector<std::string> const>; // none: no keys

class SidecarClaims
{
  public:
    explicit SidecarClaims(RunContext const& run) : run_(run) {}

    // The claim keys of the files the record names, in claim order. They are shared: a run claims
    // every record's keys, mostly the ones an earlier run kept.
    [[nodiscard]] ClaimKeys recorded_keys(state::VideoItem const& record) const
    {
        std::vector<std::string> keys;
        for (auto const& text : {record.transcript_path,
                                 video_extra_field(record, TranscriptPathKey),
                                 record.ocr_transcript_path,
                                 video_extra_field(record, OcrPathKey)})
        {
            if (text && !state::is_blank(*text))
            {
                keys.push_back(key(normalize_local_path_input(*text)));
            }
        }
        return keys.empty() ? nullptr : std::make_shared<std::vector<std::string> const>(std::move(keys));
    }

    void claim_recorded(state::VideoItem const& record) { claim_keys(recorded_keys(record), record.id); }

    // Claims are made into the table only when a record first takes a file: most runs take none.
    void claim_keys(ClaimKeys const& keys, uuid::Uuid const& owner)
    {
        if (keys != nullptr)
        {
            pending_.emplace_back(keys, owner);
        }
    }

    // True when the file is free or already the record's; the record then holds it.
    [[nodiscard]] bool take(fs::path const& path, uuid::Uuid const& owner)
    {
        settle();
        auto text = key(path);
        auto const [it, inserted] = claims_.emplace(text, owner);
        bool const taken = inserted || it->second == owner;
        if (active_trace != nullptr)
        {
            active_trace->takes.emplace_back(std::move(text), taken);
        }
        return taken;
    }

    // Takes again what the record took in an earlier run when every answer would be the same as then;
    // otherwise takes nothing and says so.
    [[nodiscard]] bool retake(std::vector<std::pair<std::string, bool>> const& takes, uuid::Uuid const& owner)
    {
        if (takes.empty())
        {
            return true;
        }
        settle();
        for (auto const& [text, taken] : takes)
        {
            auto const it = claims_.find(text);
            if ((it == claims_.end() || it->second == owner) != taken)
            {
                return false;
            }
        }
        for (auto const& entry : takes)
        {
            claims_.emplace(entry.first, owner);
        }
        return true;
    }

  private:
    [[nodiscard]] std::string key(fs::path const& path) const
    {
        return lossy((path.is_absolute() ? path : run_.root / path).lexically_normal());
    }

    void settle()
    {
        for (auto const& [keys, owner] : pending_)
        {
            for (auto const& text : *keys)
            {
                claims_.emplace(text, owner);
            }
        }
        pending_.clear();
    }

    RunContext const& run_;
    std::vector<std::pair<ClaimKeys, uuid::Uuid>> pending_; // in claim order: the first claim holds
    std::map<std::string, uuid::Uuid, std::less<>> claims_;
};

// What a record's work finds of its files before it takes its text files: the video, if any, and
// whether the record's layout is understood (asked before the work changes any of its fields).
struct RecordFiles
{
    std::optional<fs::path> video;
    bool known = false;
};

// A task's work: its video, keys, material mode, size, transcript and OCR files, cover and first frame.
void normalize_task(state::DownloadTaskSnapshot& task, RunContext const& run);
// normalize_task for the task at `place`, which is opened for writing only when the work changes it (so
// that an unchanged one stays shared). Whether it changed.
bool normalize_task_in_place(state::TaskPlace const& place, RunContext const& run);
// A record's work but for its text files (see relink.cpp).
[[nodiscard]] RecordFiles normalize_record_files(state::VideoItem& record, RunContext const& run);
// The part of a record's work that takes its text files.
void normalize_record_texts(state::VideoItem& record, RecordFiles const& files, SidecarClaims& claims);
// A record's whole work.
void normalize_record(state::VideoItem& record, RunContext const& run, SidecarClaims& claims);
// The record's transcript state onto the task (nothing for no record, or a layout not understood).
void mirror_transcript_from(state::DownloadTaskSnapshot& task, state::VideoItem const* record);

} // namespace repository::relink
