#include "repository/relink.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/ascii.hpp"
#include "base/parallel_runs.hpp"
#include "base/sorted_pairs.hpp"
#include "base/string_hash.hpp"
#include "base/url.hpp"
#include "downloader/metadata.hpp"
#include "json/record_fingerprint.hpp"
#include "repository/attachments.hpp"
#include "repository/change_watch.hpp"
#include "repository/database.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/records.hpp"
#include "repository/relink_keys.hpp"
#include "repository/rich_text.hpp"
#include "repository/transcript.hpp"
#include "state/text.hpp"
#include "transcription/srt.hpp"

namespace fs = std::filesystem;

namespace repository::relink
{

std::filesystem::path normalize_local_path_input(std::string_view text)
{
    return std::filesystem::path(normalize_local_path_text(text));
}

std::string normalize_local_path_text(std::string_view text)
{
    auto const trimmed = state::trim(text);
    if (trimmed.size() > 6 && trimmed.starts_with("file://"))
    {
        auto const parsed = url::parse(trimmed);
        // The URL parser already turns the host "localhost" into the empty host.
        if (parsed && !parsed->opaque_path && (!parsed->host || parsed->host->empty()))
        {
            std::string path;
            for (auto const& segment : parsed->path)
            {
                path += '/';
                path += url::percent_decode_bytes(segment);
            }
            return path.empty() ? std::string("/") : path;
        }
    }
    return std::string(trimmed);
}

std::optional<std::string> video_extra_field(state::VideoItem const& record, std::string_view key)
{
    if (auto const it = record.custom_field_values.find(key); it != record.custom_field_values.end())
    {
        return it->second;
    }
    if (auto const it = record.extra_fields.find(key);
        it != record.extra_fields.end() && it->second.is_string())
    {
        return it->second.get<std::string>();
    }
    return std::nullopt;
}

void set_video_extra_field(state::VideoItem& record,
                           std::string_view key,
                           std::optional<std::string_view> value)
{
    if (value && !state::is_blank(*value))
    {
        record.custom_field_values.insert_or_assign(std::string(key), std::string(*value));
    }
    else if (auto const it = record.custom_field_values.find(key); it != record.custom_field_values.end())
    {
        record.custom_field_values.erase(it);
    }
    if (auto const it = record.extra_fields.find(key); it != record.extra_fields.end())
    {
        record.extra_fields.erase(it);
    }
}

std::optional<std::string> task_path_field(state::DownloadTaskSnapshot const& task, std::string_view key)
{
    if (auto const it = task.custom_field_values.find(key);
        it != task.custom_field_values.end() && !state::is_blank(it->second))
    {
        return it->second;
    }
    return std::nullopt;
}

std::string portable_file_name(std::string_view text)
{
    auto trimmed = state::trim(text);
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\'))
    {
        trimmed.remove_suffix(1);
    }
    auto const separator = trimmed.find_last_of("/\\");
    return std::string(separator == std::string_view::npos ? trimmed : trimmed.substr(separator + 1));
}

std::optional<fs::path> portable_relative_path(fs::path const& root, std::string_view relative)
{
    fs::path out = root;
    std::size_t start = 0;
    while (start <= relative.size())
    {
        auto end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos)
        {
            end = relative.size();
        }
        auto const segment = state::trim(relative.substr(start, end - start));
        start = end + 1;
        if (segment.empty() || segment == ".")
        {
            continue;
        }
        if (segment == ".." || segment.find(':') != std::string_view::npos)
        {
            return std::nullopt;
        }
        out /= std::string(segment);
    }
    return out;
}

std::optional<std::string> repository_relative_path(fs::path const& root, fs::path const& path)
{
    auto root_it = root.begin();
    auto path_it = path.begin();
    for (; root_it != root.end(); ++root_it, ++path_it)
    {
        if (root_it->empty() && std::next(root_it) == root.end())
        {
            break; // a trailing separator of the root
        }
        if (path_it == path.end() || *root_it != *path_it)
        {
            return std::nullopt;
        }
    }
    std::string out;
    for (; path_it != path.end(); ++path_it)
    {
        if (path_it->empty())
        {
            continue;
        }
        if (!out.empty())
        {
            out += '/';
        }
        out += url::utf8_lossy(path_it->string());
    }
    for (auto& c : out)
    {
        c = c == '\\' ? '/' : c;
    }
    return out;
}

bool is_foreign_video_path(std::string_view text)
{
    std::string normalized(state::trim(text));
    for (auto& c : normalized)
    {
        c = c == '\\' ? '/' : c;
    }
    auto const letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (normalized.size() >= 3 && letter(normalized[0]) && normalized[1] == ':' && normalized[2] == '/')
    {
        return true;
    }
    if (normalized.starts_with("//"))
    {
        return true;
    }
    std::string lower = normalized;
    for (auto& c : lower)
    {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return lower.size() >= 11 && lower.starts_with("file:///c:/");
}

namespace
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

[[nodiscard]] FileIdentity identity_of(std::optional<struct stat> const& info)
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

[[nodiscard]] bool settled(FileIdentity const& identity)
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
thread_local Trace* active_trace = nullptr;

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

thread_local StatMemo* active_stat_memo = nullptr;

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
[[nodiscard]] std::optional<struct stat> stat_of(fs::path const& path)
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

[[nodiscard]] bool is_regular_by_stat(fs::path const& path)
{
    auto const info = stat_of(path);
    return info && S_ISREG(info->st_mode);
}

[[nodiscard]] bool is_regular_video_file(fs::path const& path)
{
    return is_regular_by_stat(path) && records::is_video_path(path);
}

} // namespace

std::optional<fs::path> existing_local_video_path(std::string_view text)
{
    if (state::is_blank(text) || is_foreign_video_path(text))
    {
        return std::nullopt;
    }
    auto path = normalize_local_path_input(text);
    if (is_regular_video_file(path))
    {
        return path;
    }
    return std::nullopt;
}

void append_loose_name(std::string_view file_name, std::string& out)
{
    std::size_t const from = out.size();
    for (std::size_t i = 0; i < file_name.size();)
    {
        if (auto const ws = state::white_space_length_at(file_name, i); ws > 0)
        {
            i += ws;
            continue;
        }
        char const c = file_name[i++];
        if (c != '-' && c != '.' && c != '_')
        {
            out += c;
        }
    }
    // Without a character beyond ASCII that lower-casing changes (plain ASCII, Chinese names), only
    // A-Z change: done here without the Unicode case mapping, which an index of many names feels.
    bool needs_case_mapping = false;
    for (std::int32_t i = 0, size = static_cast<std::int32_t>(out.size() - from); i < size && !needs_case_mapping;)
    {
        UChar32 c = 0;
        U8_NEXT(out.data() + from, i, size, c);
        needs_case_mapping = c < 0 || (c >= 0x80 && u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED));
    }
    if (!needs_case_mapping)
    {
        for (std::size_t i = from; i < out.size(); ++i)
        {
            if (char& c = out[i]; c >= 'A' && c <= 'Z')
            {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return;
    }
    std::string lowered;
    icu::StringPiece const kept(out.data() + from, static_cast<std::int32_t>(out.size() - from));
    icu::UnicodeString::fromUTF8(kept).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    out.replace(from, std::string::npos, lowered);
}

std::string loose_name(std::string_view file_name)
{
    std::string out;
    append_loose_name(file_name, out);
    return out;
}

std::vector<std::string> candidate_video_names(state::VideoItem const& record)
{
    std::vector<std::string> names;
    auto const add_name = [&](std::string name)
    {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
        {
            names.push_back(std::move(name));
        }
    };
    if (!state::is_blank(record.file_name))
    {
        add_name(record.file_name);
    }
    if (record.downloaded_video_path)
    {
        add_name(portable_file_name(*record.downloaded_video_path));
    }
    if (auto const original = video_extra_field(record, hidden_keys::RepositoryOriginalVideoPath))
    {
        add_name(portable_file_name(*original));
    }
    return names;
}

std::optional<fs::path>
resolve_video_item_path(state::VideoItem const& record, fs::path const& root, VideoPathIndex const* index)
{
    if (record.downloaded_video_path)
    {
        if (auto found = existing_local_video_path(*record.downloaded_video_path))
        {
            return found;
        }
    }
    if (auto const relative = video_extra_field(record, hidden_keys::RepositoryRelativeVideoPath))
    {
        if (auto joined = portable_relative_path(root, *relative); joined && is_regular_video_file(*joined))
        {
            return joined;
        }
    }
    if (auto const original = video_extra_field(record, hidden_keys::RepositoryOriginalVideoPath))
    {
        if (auto found = existing_local_video_path(*original))
        {
            return found;
        }
    }
    std::vector<std::string> const names = candidate_video_names(record);
    auto const material = root / std::string(MaterialFolderName);
    for (auto const& name : names)
    {
        if (auto const candidate = material / name; is_regular_video_file(candidate))
        {
            return candidate;
        }
    }
    if (index == nullptr)
    {
        return std::nullopt;
    }
    for (auto const& name : names)
    {
        if (auto found = index->first_named(name))
        {
            return found;
        }
    }
    for (auto const& name : names)
    {
        if (auto found = index->first_loosely_named(loose_name(name)))
        {
            return found;
        }
    }
    return std::nullopt;
}

std::string title_for_video(state::VideoItem const& record)
{
    if (record.title)
    {
        return *record.title;
    }
    if (record.original_title)
    {
        return *record.original_title;
    }
    if (record.publish_text)
    {
        if (auto line = state::first_non_empty_line(*record.publish_text))
        {
            return *line;
        }
    }
    fs::path const name(record.file_name);
    if (name.has_stem())
    {
        auto const stem = name.stem().string();
        if (url::utf8_lossy(stem) == stem)
        {
            return stem;
        }
    }
    return record.file_name;
}

// ---------------------------------------------------------------------------------------------------
// Covers, first frames and packaged files

namespace
{

constexpr std::string_view ImageExtensions[] = {"jpg", "jpeg", "png", "webp"};
constexpr std::string_view FirstFrameSuffixes[] = {"-首帧", "-frame", ""};

[[nodiscard]] std::optional<std::string> utf8_of(std::string const& bytes)
{
    if (url::utf8_lossy(bytes) != bytes)
    {
        return std::nullopt;
    }
    return bytes;
}

[[nodiscard]] std::string lossy(fs::path const& path)
{
    return url::utf8_lossy(path.string());
}

[[nodiscard]] bool is_regular(fs::path const& path)
{
    return is_regular_by_stat(path);
}

[[nodiscard]] bool is_image_file(fs::path const& path)
{
    return is_image_path(path) && is_regular(path);
}

[[nodiscard]] bool is_web_address(std::string_view trimmed)
{
    return trimmed.starts_with("http://") || trimmed.starts_with("https://");
}

// The file stem when it exists and is UTF-8.
[[nodiscard]] std::optional<std::string> stem_of(fs::path const& path)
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

[[nodiscard]] std::optional<std::string> file_name_of(fs::path const& path)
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
[[nodiscard]] bool is_image_name(std::string_view name)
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

} // namespace

bool is_image_path(fs::path const& path)
{
    return is_image_name(path.filename().native());
}

std::vector<fs::path> repository_image_paths(fs::path const& folder)
{
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        std::error_code entry_error;
        if (it->is_regular_file(entry_error) && !entry_error && is_image_path(it->path()))
        {
            out.push_back(it->path());
        }
    }
    return out;
}

std::optional<fs::path> find_repository_cover_for_video_in_paths(std::vector<fs::path> const& images,
                                                                 std::string_view video)
{
    auto const video_stem = stem_of(fs::path(std::string(video)));
    if (!video_stem || images.empty())
    {
        return std::nullopt;
    }
    for (auto const& image : images)
    {
        auto const image_stem = stem_of(image);
        if (image_stem && (image_stem->find(*video_stem) != std::string::npos ||
                           video_stem->find(*image_stem) != std::string::npos))
        {
            return image;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_repository_cover_for_video(fs::path const& folder, std::string_view video)
{
    return find_repository_cover_for_video_in_paths(repository_image_paths(folder), video);
}

namespace
{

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

} // namespace

std::optional<fs::path> find_repository_first_frame_for_video_in_paths(fs::path const& folder,
                                                                       std::vector<fs::path> const& images,
                                                                       std::string_view video)
{
    return first_frame_among(
        folder, images, video, [&](std::string const& name) { return is_regular(folder / name); });
}

std::optional<fs::path> find_repository_first_frame_for_video(fs::path const& folder, std::string_view video)
{
    return find_repository_first_frame_for_video_in_paths(folder, repository_image_paths(folder), video);
}

std::optional<fs::path> resolve_repository_cover_path(std::optional<std::string_view> stored,
                                                      std::optional<std::string_view> relative,
                                                      std::optional<std::string_view> original,
                                                      fs::path const& root,
                                                      fs::path const& folder,
                                                      std::optional<std::string_view> file_name)
{
    if (stored)
    {
        auto const trimmed = state::trim(*stored);
        if (!trimmed.empty() && !is_web_address(trimmed))
        {
            if (auto const path = normalize_local_path_input(trimmed); is_image_file(path))
            {
                return path;
            }
        }
    }
    if (relative && !state::is_blank(*relative))
    {
        if (auto const path = portable_relative_path(root, *relative); path && is_image_file(*path))
        {
            return path;
        }
    }
    if (original && !state::is_blank(*original))
    {
        if (auto const path = normalize_local_path_input(*original); is_image_file(path))
        {
            return path;
        }
    }
    if (file_name && !file_name->empty())
    {
        if (auto const path = folder / std::string(*file_name); is_image_file(path))
        {
            return path;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> existing_packaged_file_path(fs::path const& root, std::string_view stored)
{
    auto const trimmed = state::trim(stored);
    if (trimmed.empty() || trimmed.find("://") != std::string_view::npos ||
        (trimmed.size() >= 5 && trimmed.starts_with("data:")))
    {
        return std::nullopt;
    }
    std::optional<fs::path> candidate;
    if (auto path = normalize_local_path_input(trimmed); path.is_absolute())
    {
        candidate = std::move(path);
    }
    else
    {
        candidate = portable_relative_path(root, trimmed);
    }
    if (candidate && is_regular(*candidate))
    {
        return candidate;
    }
    return std::nullopt;
}

Result<std::optional<fs::path>> copy_subtitle_sidecar_for_package(fs::path const& source_video,
                                                                  fs::path const& packaged_video)
{
    auto subtitle = srt::secure_same_stem_srt_path(source_video);
    if (!subtitle)
    {
        return std::move(subtitle).error();
    }
    if (!is_regular(*subtitle))
    {
        return std::optional<fs::path>();
    }
    if (auto text = srt::read_srt_text_bounded(*subtitle); !text)
    {
        return std::move(text).error();
    }
    auto target = packaged_video;
    target.replace_extension("srt");
    if (auto copied = fs_utils::atomic_copy_nonempty_regular_file(*subtitle, target); !copied)
    {
        return std::move(copied).error();
    }
    return std::optional<fs::path>(target);
}

namespace
{

enum class ReadOutcome : unsigned char
{
    Text,
    Unreadable,
};

[[nodiscard]] ReadOutcome read_utf8(fs::path const& path, std::string& out)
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

[[nodiscard]] bool entry_exists(fs::path const& path)
{
    return stat_of(path).has_value();
}

} // namespace

std::optional<SidecarText> transcript_text_from_sidecar(fs::path const& video)
{
    auto same_name = video;
    same_name.replace_extension("txt");
    for (auto const& candidate : {same_name, transcript::legacy_transcript_sidecar_path(video)})
    {
        if (!entry_exists(candidate))
        {
            continue;
        }
        std::string text;
        if (read_utf8(candidate, text) != ReadOutcome::Text)
        {
            return std::nullopt;
        }
        auto const trimmed = state::trim(text);
        if (!trimmed.empty())
        {
            return SidecarText{std::string(trimmed), candidate};
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Repository path normalisation

namespace
{

constexpr std::string_view RelativeVideoKey = hidden_keys::RepositoryRelativeVideoPath;
constexpr std::string_view OriginalVideoKey = hidden_keys::RepositoryOriginalVideoPath;
constexpr std::string_view MaterialModeKey = hidden_keys::RepositoryMaterialMode;
constexpr std::string_view MissingKey = hidden_keys::LocalVideoMissing;
constexpr std::string_view TranscriptPathKey = hidden_keys::TranscriptTextPath;
constexpr std::string_view OcrPathKey = hidden_keys::OcrSubtitleTextPath;
constexpr std::string_view OcrTextKey = hidden_keys::OcrSubtitleText;
constexpr std::string_view OcrSrtKey = hidden_keys::OcrTranscriptSrtPath;
constexpr std::string_view RelativeCoverKey = hidden_keys::RepositoryRelativeCoverPath;
constexpr std::string_view OriginalCoverKey = hidden_keys::RepositoryOriginalCoverPath;
constexpr std::string_view MirroredKeys[] = {hidden_keys::OcrSubtitleText,
                                             hidden_keys::TranscriptSource,
                                             hidden_keys::TranscriptStorageSchema,
                                             hidden_keys::TranscriptRichHtml,
                                             hidden_keys::OcrTranscriptRichHtml};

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

// The stems of the images that came or went between two complete listings of one folder, when the
// images that stayed kept their order (the lookups take the first match in listing order); nothing
// otherwise.
[[nodiscard]] std::optional<std::vector<std::string>>
listing_change(std::span<std::string_view const> before, bool before_complete, ImageFolder const& now)
{
    if (!before_complete || !now.complete)
    {
        return std::nullopt;
    }
    // A folder lists its names once each, so what the two listings share in front and at the back stayed
    // in order: only the stretch between is compared (a download adds one name to a folder of thousands).
    std::span<std::string_view const> old_part(before);
    std::span<fs::path const> new_part(now.images);
    std::size_t front = 0;
    while (front < old_part.size() && front < new_part.size() && old_part[front] == new_part[front].native())
    {
        ++front;
    }
    old_part = old_part.subspan(front);
    new_part = new_part.subspan(front);
    std::size_t back = 0;
    while (back < old_part.size() && back < new_part.size() &&
           old_part[old_part.size() - 1 - back] == new_part[new_part.size() - 1 - back].native())
    {
        ++back;
    }
    old_part = old_part.first(old_part.size() - back);
    new_part = new_part.first(new_part.size() - back);
    std::unordered_set<std::string_view> had;
    had.reserve(old_part.size());
    for (auto const& image : old_part)
    {
        had.insert(image);
    }
    std::unordered_set<std::string_view> has;
    has.reserve(new_part.size());
    for (auto const& image : new_part)
    {
        has.insert(image.native());
    }
    std::vector<std::string> stems;
    std::vector<std::string_view> stayed_before;
    for (auto const& image : old_part)
    {
        if (has.contains(image))
        {
            stayed_before.push_back(image);
        }
        else
        {
            stems.push_back(stem_of(fs::path(image)).value_or(std::string()));
        }
    }
    std::size_t at = 0;
    for (auto const& image : new_part)
    {
        if (!had.contains(image.native()))
        {
            stems.push_back(stem_of(image).value_or(std::string()));
        }
        else if (at >= stayed_before.size() || stayed_before[at++] != image.native())
        {
            return std::nullopt;
        }
    }
    return stems;
}

// Whether a lookup that matched against one of `queries` may answer otherwise once images of `stems`
// came or went: a name lookup matches a stem holding the query or held in it.
[[nodiscard]] bool touches(std::vector<std::string> const& queries, std::vector<std::string> const& stems)
{
    return std::any_of(queries.begin(),
                       queries.end(),
                       [&](std::string const& query)
                       {
                           return std::any_of(stems.begin(),
                                              stems.end(),
                                              [&](std::string const& stem)
                                              {
                                                  return stem.find(query) != std::string::npos ||
                                                         query.find(stem) != std::string::npos;
                                              });
                       });
}

// What one run shares between records and tasks: the two image folders, listed once.
struct RunContext
{
    fs::path root;
    fs::path material;
    ImageFolder const& covers;
    ImageFolder const& frames;
};

[[nodiscard]] bool understood(state::TextMap const& custom, json::Object const& extra)
{
    return rich_text::transcript_rich_html_normalization_is_supported(custom, extra);
}

[[nodiscard]] std::string mode_for(RunContext const& run, fs::path const& path)
{
    return repository_relative_path(run.root, path) ? "repositoryAsset" : "externalLink";
}

[[nodiscard]] bool is_video_file(fs::path const& path)
{
    return records::is_video_path(path) && is_regular(path);
}

void set_task_key(state::DownloadTaskSnapshot& task, std::string_view key, std::string value)
{
    task.custom_field_values.insert_or_assign(std::string(key), std::move(value));
}

void erase_key(state::TextMap& map, std::string_view key)
{
    if (auto const it = map.find(key); it != map.end())
    {
        map.erase(it);
    }
}

void erase_key(json::Object& map, std::string_view key)
{
    if (auto const it = map.find(key); it != map.end())
    {
        map.erase(it);
    }
}

[[nodiscard]] std::optional<fs::path> find_task_video(state::DownloadTaskSnapshot const& task,
                                                      RunContext const& run)
{
    if (task.downloaded_video_path)
    {
        if (auto found = existing_local_video_path(*task.downloaded_video_path))
        {
            return found;
        }
    }
    if (auto const relative = task_path_field(task, RelativeVideoKey))
    {
        if (auto joined = portable_relative_path(run.root, *relative); joined && is_video_file(*joined))
        {
            return joined;
        }
    }
    if (auto const original = task_path_field(task, OriginalVideoKey))
    {
        if (auto found = existing_local_video_path(*original))
        {
            return found;
        }
    }
    if (task.downloaded_video_path)
    {
        auto const name = portable_file_name(*task.downloaded_video_path);
        if (!name.empty())
        {
            if (auto const candidate = run.material / name; is_video_file(candidate))
            {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

void normalize_task(state::DownloadTaskSnapshot& task, RunContext const& run)
{
    bool const known = understood(task.custom_field_values, task.extra_fields);
    if (auto const video = find_task_video(task, run))
    {
        task.downloaded_video_path = lossy(*video);
        auto relative = repository_relative_path(run.root, *video);
        set_task_key(task,
                     RelativeVideoKey,
                     relative ? std::move(*relative)
                              : std::string(MaterialFolderName) + "/" +
                                    file_name_of(*video).value_or("video.mp4"));
        if (!task_path_field(task, OriginalVideoKey))
        {
            set_task_key(task, OriginalVideoKey, lossy(*video));
        }
        set_task_key(task, MaterialModeKey, mode_for(run, *video));
        if (known)
        {
            if (!task.transcript_text || state::is_blank(*task.transcript_text))
            {
                if (auto sidecar = transcript_text_from_sidecar(*video))
                {
                    task.transcript_text = std::move(sidecar->text);
                    set_task_key(task, TranscriptPathKey, lossy(sidecar->path));
                }
            }
            if (auto const ocr = transcript::ocr_sidecar_path(*video); entry_exists(ocr))
            {
                set_task_key(task, OcrPathKey, lossy(ocr));
            }
        }
    }
    else
    {
        set_task_key(task, MaterialModeKey, "missing");
    }

    // First frame.
    std::optional<fs::path> frame;
    if (task.video_first_frame_path)
    {
        if (auto found = existing_packaged_file_path(run.root, *task.video_first_frame_path);
            found && is_image_path(*found))
        {
            frame = std::move(found);
        }
    }
    if (!frame && task.downloaded_video_path)
    {
        frame = run.frames.first_frame_for(*task.downloaded_video_path);
    }
    task.video_first_frame_path = frame ? std::optional<std::string>(lossy(*frame)) : std::nullopt;

    // Cover.
    auto const stored = task.post_cover_path ? task.post_cover_path : task.post_cover_url;
    std::optional<std::string> name;
    if (stored && !state::is_blank(*stored) && !is_web_address(state::trim(*stored)))
    {
        name = file_name_of(normalize_local_path_input(*stored));
    }
    else if (task.downloaded_video_path)
    {
        if (auto const stem = stem_of(fs::path(*task.downloaded_video_path)))
        {
            if (auto const found = run.covers.cover_for(*stem + ".jpg"))
            {
                name = file_name_of(*found);
            }
        }
    }
    std::optional<fs::path> cover;
    if (stored)
    {
        if (auto found = existing_packaged_file_path(run.root, *stored); found && is_image_path(*found))
        {
            cover = std::move(found);
        }
    }
    if (!cover)
    {
        auto const relative = task_path_field(task, RelativeCoverKey);
        auto const original = task_path_field(task, OriginalCoverKey);
        cover = resolve_repository_cover_path(
            stored.value_or(std::string()),
            relative ? std::optional<std::string_view>(*relative) : std::nullopt,
            original ? std::optional<std::string_view>(*original) : std::nullopt,
            run.root,
            run.covers.folder,
            name ? std::optional<std::string_view>(*name) : std::nullopt);
    }
    if (cover)
    {
        task.post_cover_path = lossy(*cover);
        task.post_cover_url = lossy(*cover);
        auto relative = repository_relative_path(run.root, *cover);
        set_task_key(task,
                     RelativeCoverKey,
                     relative
                         ? std::move(*relative)
                         : std::string(CoverFolderName) + "/" + file_name_of(*cover).value_or("cover.jpg"));
        if (!task_path_field(task, OriginalCoverKey))
        {
            set_task_key(task, OriginalCoverKey, lossy(*cover));
        }
    }
}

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

void normalize_record_texts(state::VideoItem& record, fs::path const& video, SidecarClaims& claims)
{
    if (!record.transcript_text || state::is_blank(*record.transcript_text))
    {
        if (auto sidecar = transcript_text_from_sidecar(video);
            sidecar && claims.take(sidecar->path, record.id))
        {
            auto const path = lossy(sidecar->path);
            record.transcript_text = std::move(sidecar->text);
            record.transcript_path = path;
            set_video_extra_field(record, TranscriptPathKey, path);
        }
    }
    auto const ocr = transcript::ocr_sidecar_path(video);
    if (entry_exists(ocr))
    {
        std::string text;
        if (read_utf8(ocr, text) == ReadOutcome::Text)
        {
            auto const trimmed = std::string(state::trim(text));
            if (!trimmed.empty() && claims.take(ocr, record.id))
            {
                if (!record.ocr_text || state::is_blank(*record.ocr_text))
                {
                    record.ocr_text = trimmed;
                }
                auto const path = lossy(ocr);
                record.ocr_transcript_path = path;
                set_video_extra_field(record, OcrPathKey, path);
                set_video_extra_field(record, OcrTextKey, trimmed);
            }
        }
    }
    set_video_extra_field(record, OcrSrtKey, std::nullopt);
}

[[nodiscard]] std::optional<std::string_view> view_of(std::optional<std::string> const& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// What a record's work finds of its files before it takes its text files: the video, if any, and
// whether the record's layout is understood (asked before the work changes any of its fields).
struct RecordFiles
{
    std::optional<fs::path> video;
    bool known = false;
};

// A record's video (set in `found` when there is one), cover and first frame.
void normalize_record_media(state::VideoItem& record, RunContext const& run, std::optional<fs::path>& found)
{
    auto const previous_path = record.downloaded_video_path;
    if (auto const video = resolve_video_item_path(record, run.root, nullptr))
    {
        found = video;
        record.downloaded_video_path = lossy(*video);
        if (auto const info = stat_of(*video); info && S_ISREG(info->st_mode))
        {
            auto const size = static_cast<std::uintmax_t>(info->st_size);
            record.file_size_bytes = static_cast<std::int64_t>(size);
            record.file_size_text = downloader::metadata::human_file_size_text(size);
        }
        set_video_extra_field(record, MissingKey, std::nullopt);
        set_video_extra_field(record, MaterialModeKey, mode_for(run, *video));
        set_video_extra_field(record, RelativeVideoKey, view_of(repository_relative_path(run.root, *video)));
        if (auto const original = video_extra_field(record, OriginalVideoKey))
        {
            set_video_extra_field(record, OriginalVideoKey, *original);
        }
        else
        {
            set_video_extra_field(record, OriginalVideoKey, previous_path ? *previous_path : lossy(*video));
        }
        if (state::is_blank(record.file_name))
        {
            record.file_name = file_name_of(*video).value_or("video.mp4");
        }
    }
    else
    {
        set_video_extra_field(record, MissingKey, "true");
        set_video_extra_field(record, MaterialModeKey, "missing");
    }

    // Cover.
    auto const previous_cover = record.post_cover_path;
    auto const relative_cover = video_extra_field(record, RelativeCoverKey);
    auto const original_cover = video_extra_field(record, OriginalCoverKey);
    std::optional<std::string> name;
    if (previous_cover)
    {
        name = file_name_of(normalize_local_path_input(*previous_cover));
    }
    if (!name)
    {
        name = record.file_name;
    }
    auto cover = resolve_repository_cover_path(previous_cover.value_or(std::string()),
                                               view_of(relative_cover),
                                               view_of(original_cover),
                                               run.root,
                                               run.covers.folder,
                                               view_of(name));
    if (!cover)
    {
        cover = run.covers.cover_for(record.file_name);
    }
    if (cover)
    {
        auto const cover_text = lossy(*cover);
        record.post_cover_path = cover_text;
        if (!record.post_cover_url || state::is_blank(*record.post_cover_url))
        {
            record.post_cover_url = previous_cover ? *previous_cover : cover_text;
        }
        set_video_extra_field(record, RelativeCoverKey, view_of(repository_relative_path(run.root, *cover)));
        set_video_extra_field(record,
                              OriginalCoverKey,
                              original_cover   ? *original_cover
                              : previous_cover ? *previous_cover
                                               : cover_text);
    }

    // First frame: a first frame that is the cover itself does not count.
    if (record.video_first_frame_path)
    {
        auto const frame = normalize_local_path_input(*record.video_first_frame_path);
        bool const is_cover =
            cover && paths::normalize_compare_text(std::string_view(*record.video_first_frame_path)) ==
                         paths::normalize_compare_text(std::string_view(lossy(*cover)));
        if (is_image_file(frame) && !is_cover)
        {
            return;
        }
    }
    auto frame = run.frames.first_frame_for(record.file_name);
    if (!frame)
    {
        frame = run.covers.first_frame_for(record.file_name);
        if (frame)
        {
            auto const stem = stem_of(*frame).value_or(std::string());
            if (stem.find("首帧") == std::string::npos && stem.find("-frame") == std::string::npos)
            {
                frame.reset();
            }
        }
    }
    record.video_first_frame_path = frame ? std::optional<std::string>(lossy(*frame)) : std::nullopt;
}

// A record's work but for its text files: its video, cover and first frame. It reads and writes none
// of the fields the text files' part does, so the two may run in either order.
RecordFiles normalize_record_files(state::VideoItem& record, RunContext const& run)
{
    RecordFiles out{std::nullopt, understood(record.custom_field_values, record.extra_fields)};
    normalize_record_media(record, run, out.video);
    return out;
}

// The part of a record's work that takes its text files, which records take one after the other.
void normalize_record_texts(state::VideoItem& record, RecordFiles const& files, SidecarClaims& claims)
{
    if (files.video && files.known)
    {
        normalize_record_texts(record, *files.video, claims);
    }
}

void normalize_record(state::VideoItem& record, RunContext const& run, SidecarClaims& claims)
{
    auto const files = normalize_record_files(record, run);
    normalize_record_texts(record, files, claims);
}

// The first record of each video path.
using RecordsByPath = std::unordered_map<std::string_view, state::VideoItem const*>;

[[nodiscard]] RecordsByPath records_by_path(state::VideoList const& videos)
{
    RecordsByPath records;
    records.reserve(videos.size());
    for (auto const& record : videos)
    {
        if (record.downloaded_video_path)
        {
            records.emplace(*record.downloaded_video_path, &record);
        }
    }
    return records;
}

[[nodiscard]] state::VideoItem const* record_of_task(state::DownloadTaskSnapshot const& task,
                                                     RecordsByPath const& records)
{
    // A task without a path belongs to no record by path.
    if (!task.downloaded_video_path)
    {
        return nullptr;
    }
    auto const found = records.find(*task.downloaded_video_path);
    return found == records.end() ? nullptr : found->second;
}

void mirror_transcript_from(state::DownloadTaskSnapshot& task, state::VideoItem const* record)
{
    if (record == nullptr)
    {
        return;
    }
    if (!understood(record->custom_field_values, record->extra_fields) ||
        !understood(task.custom_field_values, task.extra_fields))
    {
        return;
    }
    task.transcript_text = record->transcript_text;
    if (record->transcript_path)
    {
        set_task_key(task, TranscriptPathKey, *record->transcript_path);
    }
    if (record->ocr_transcript_path)
    {
        set_task_key(task, OcrPathKey, *record->ocr_transcript_path);
    }
    for (auto const key : MirroredKeys)
    {
        if (auto const it = record->custom_field_values.find(key); it != record->custom_field_values.end())
        {
            set_task_key(task, key, it->second);
        }
        else
        {
            erase_key(task.custom_field_values, key);
        }
    }
    erase_key(task.custom_field_values, OcrSrtKey);
    erase_key(task.extra_fields, OcrSrtKey);
}

void mirror_transcript(state::DownloadTaskSnapshot& task, RecordsByPath const& records)
{
    mirror_transcript_from(task, record_of_task(task, records));
}

// The files a kept entry's lookups asked about and what each answered, the paths in one text (each
// ended by a NUL), so that checking the entry reads one allocation instead of one per path: every save
// checks every record's entry.
class AskedPaths
{
  public:
    AskedPaths() = default;
    explicit AskedPaths(std::vector<std::pair<std::string, FileIdentity>> const& files)
    {
        std::size_t size = 0;
        for (auto const& file : files)
        {
            size += file.first.size() + 1;
        }
        paths_.reserve(size);
        ends_.reserve(files.size());
        for (auto const& [path, identity] : files)
        {
            paths_ += path;
            ends_.emplace_back(paths_.size(), identity);
            paths_ += '\0';
        }
    }

    // Whether each(path, what it answered) holds for every file, in the order they were asked; the
    // path's text is followed by a NUL.
    template <typename Each>
    [[nodiscard]] bool all_of(Each const& each) const
    {
        std::size_t begin = 0;
        for (auto const& [end, identity] : ends_)
        {
            if (!each(std::string_view(paths_.data() + begin, end - begin), identity))
            {
                return false;
            }
            begin = end + 1;
        }
        return true;
    }

  private:
    std::string paths_;
    std::vector<std::pair<std::size_t, FileIdentity>> ends_;
};

// What an earlier run learnt about one task or record value that it left unchanged.
struct Fixpoint
{
    Trace trace; // its files are kept in `files` instead
    std::uint64_t covers = 0; // the listings' prints then (meaningful when the trace used them)
    std::uint64_t frames = 0;
    ClaimKeys claim_keys; // records only: the files the value names
    std::uint64_t run = 0;               // the last run that made or relied on it
    AskedPaths files;

    // The entry as kept: its trace's files packed.
    [[nodiscard]] Fixpoint kept() &&
    {
        files = AskedPaths(trace.files);
        trace.files = {};
        return std::move(*this);
    }
};

// A task print that mirroring left unchanged, with the print of the record mirrored from.
struct Mirrored
{
    std::uint64_t record = 0;
    std::uint64_t run = 0;
};

// A listing kept between runs while the folder's identity stays as it was.
struct KeptFolder
{
    FileIdentity identity;
    ImageFolder listing;
    std::uint64_t print = 0;
};

// The record each task takes its transcript from (its place in the list, or -1), found by path, kept
// while every record's and task's path stays the same in the same order.
struct TaskRecords
{
    std::uint64_t paths = 0;
    std::vector<std::ptrdiff_t> record_of;
};

// The listing of an image folder the last run saw (kept or not), to tell the next run what changed.
struct SeenListing
{
    std::uint64_t print = 0;
    // The paths as views into one text (held apart, so that the views stay put when the listing moves): a
    // copy of thousands of paths, or a string each, costs far more.
    std::unique_ptr<std::string const> text;
    std::vector<std::string_view> images;
    bool complete = false;
};

} // namespace

struct NormalisationMemo::Data
{
    Data(std::size_t per_thread, std::uint64_t print_seed)
        : seed(print_seed),
          records_per_thread(std::max<std::size_t>(per_thread, 1)),
          attachment_videos(per_thread),
          attachment_tasks(per_thread)
    {
    }

    std::mutex mutex; // held for a whole run
    std::uint64_t const seed;
    std::size_t const records_per_thread;
    std::optional<std::string> root;                   // the root of the entries below
    std::uint64_t run = 0;                             // counts runs; entries not used in the last one go
    std::unordered_map<std::uint64_t, Fixpoint> tasks; // by the value's fingerprint
    std::unordered_map<std::uint64_t, Fixpoint> records;
    std::unordered_map<std::uint64_t, Mirrored> mirrored; // by the task's fingerprint
    std::optional<std::uint64_t> attachments;             // a print the attachment pass left unchanged
    std::optional<std::uint64_t> attachments_whole;       // the records' and tasks' prints then
    DerivedPrints attachment_videos; // each one's part of `attachments`, by its whole print
    DerivedPrints attachment_tasks;
    // Every record's and task's part of `attachments` when it was last left unchanged, in list order:
    // an item with a part among them needs no second look when others changed.
    std::optional<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> settled_parts;
    std::optional<KeptFolder> covers;
    std::optional<KeptFolder> frames;
    // The last listings not kept (see folder_listing), whose paths the next listing takes over.
    std::optional<ImageFolder> spare_covers;
    std::optional<ImageFolder> spare_frames;
    std::optional<SeenListing> seen_covers;
    std::optional<SeenListing> seen_frames;
    std::optional<TaskRecords> task_records;
    std::size_t skipped = 0;
    ChangeWatch watch; // vouches for the files of the kept entries between runs
};

namespace
{

using Memo = NormalisationMemo::Data;

[[nodiscard]] ImageFolder const& folder_listing(fs::path folder,
                                                ImageFolder::Which which,
                                                std::optional<KeptFolder>& kept,
                                                std::optional<ImageFolder>& fresh,
                                                std::optional<ImageFolder>& spare,
                                                std::uint64_t seed,
                                                std::uint64_t& print)
{
    struct stat info
    {
    };
    auto const identity =
        identity_of(::stat(folder.c_str(), &info) == 0 ? std::optional<struct stat>(info) : std::nullopt);
    if (kept && kept->identity == identity && settled(identity))
    {
        print = kept->print;
        return kept->listing;
    }
    if (kept)
    {
        spare.emplace(std::move(kept->listing));
        kept.reset();
    }
    fresh.emplace(std::move(folder), which, spare ? &*spare : nullptr);
    spare.reset();
    print = fresh->print(seed);
    if (fresh->complete && fresh->plain_entries && settled(identity))
    {
        kept.emplace(KeptFolder{identity, std::move(*fresh), print});
        fresh.reset();
        return kept->listing;
    }
    return *fresh;
}

// The entries of one memo map that a run uses, counted as they are marked, so that a run that used
// them all (the usual case) need not visit every entry to find none to drop.
template <typename Entry>
class UsedEntries
{
  public:
    UsedEntries(std::unordered_map<std::uint64_t, Entry>& entries, std::uint64_t run) : entries_(entries), run_(run) {}

    void mark(Entry& entry)
    {
        if (entry.run != run_)
        {
            entry.run = run_;
            ++used_;
        }
    }

    // `entry` (made for this run) under `key`, in place of what was there.
    void put(std::uint64_t key, Entry entry)
    {
        entry.run = run_;
        auto const found = entries_.find(key);
        if (found == entries_.end())
        {
            entries_.emplace(key, std::move(entry));
            ++used_;
            return;
        }
        used_ += found->second.run != run_ ? 1 : 0;
        found->second = std::move(entry);
    }

    // Drops what the run did not use, once that is more than an eighth of what is kept: dropping walks
    // every entry, and one left for a while (a record's earlier version) is checked like any other
    // should it be looked up again.
    void forget_unused()
    {
        if ((entries_.size() - used_) * 8 > entries_.size())
        {
            std::erase_if(entries_, [&](auto const& entry) { return entry.second.run != run_; });
        }
    }

  private:
    std::unordered_map<std::uint64_t, Entry>& entries_;
    std::uint64_t run_;
    std::size_t used_ = 0;
};

// The files hydration may read for the record, looked at (and traced) before it reads them.
void note_hydration_sources(Trace& trace,
                            state::VideoItem const& record,
                            fs::path const& root,
                            StatMemo& stats)
{
    TraceScope const tracing(&trace);
    for (auto const& source : transcript::hydration_sources(record, root))
    {
        if (!settled(identity_of(stats.lookup(source))))
        {
            trace.unsettled = true;
        }
    }
}

// For each task, the first record with its downloaded path (-1 for none), as records_by_path and
// record_of_task find it. The smaller of the two lists is the one put in a table: a library has far
// more records than tasks once its history has been cleared.
[[nodiscard]] std::vector<std::ptrdiff_t> first_record_of_each_task(state::VideoList const& videos,
                                                                  std::vector<state::TaskPlace> const& tasks)
{
    std::vector<std::ptrdiff_t> record_of(tasks.size(), -1);
    if (tasks.size() < videos.size())
    {
        string_hash::Map<std::vector<std::size_t>> tasks_by_path;
        tasks_by_path.reserve(tasks.size());
        for (std::size_t j = 0; j < tasks.size(); ++j)
        {
            if (auto const& path = tasks[j]->downloaded_video_path)
            {
                tasks_by_path[*path].push_back(j);
            }
        }
        for (std::size_t k = 0; k < videos.size() && !tasks_by_path.empty(); ++k)
        {
            auto const& path = videos[k].downloaded_video_path;
            if (!path)
            {
                continue;
            }
            if (auto const at = tasks_by_path.find(std::string_view(*path)); at != tasks_by_path.end())
            {
                for (auto const j : at->second)
                {
                    record_of[j] = static_cast<std::ptrdiff_t>(k);
                }
                tasks_by_path.erase(at);
            }
        }
        return record_of;
    }
    // (path, place) sorted, so that a path's first place comes first: no node for each record.
    std::vector<std::pair<std::string_view, std::size_t>> places;
    places.reserve(videos.size());
    for (std::size_t k = 0; k < videos.size(); ++k)
    {
        if (auto const& path = videos[k].downloaded_video_path)
        {
            places.emplace_back(*path, k);
        }
    }
    std::sort(places.begin(), places.end());
    for (std::size_t j = 0; j < tasks.size(); ++j)
    {
        if (auto const& path = tasks[j]->downloaded_video_path)
        {
            if (auto const at = sorted_pairs::first_with_key(places, std::string_view(*path)); at != places.end())
            {
                record_of[j] = static_cast<std::ptrdiff_t>(at->second);
            }
        }
    }
    return record_of;
}

// Under `seed ^ PathPrintKey` each sealed record and task keeps the print of its video path.
constexpr std::uint64_t PathPrintKey = 0x5bd1e9955bd1e995ULL;

void memoised_pass(state::AppState& state, fs::path const& root, Memo& memo, StatMemo& stats, RecordPrints* prints)
{
    if (prints != nullptr)
    {
        prints->forget(); // until the pass is through
    }
    if (!memo.root || *memo.root != root.native())
    {
        memo.tasks.clear();
        memo.records.clear();
        memo.mirrored.clear();
        memo.attachments.reset();
        memo.attachments_whole.reset();
        memo.settled_parts.reset();
        memo.watch.reset();
        memo.covers.reset();
        memo.frames.reset();
        memo.spare_covers.reset();
        memo.spare_frames.reset();
        memo.seen_covers.reset();
        memo.seen_frames.reset();
        memo.task_records.reset();
        memo.root = root.native();
    }
    memo.skipped = 0;
    auto const run_number = ++memo.run;
    auto const seed = memo.seed;
    // Records and tasks are read through `videos` and `TaskPlace::read` and reached for writing only
    // where a pass changes them, so that the unchanged ones stay shared with the state store's cache.
    auto& open_videos = state.videos;
    auto const& videos = std::as_const(state.videos);
    std::size_t const count = videos.size();

    // The prints of every record and task are most of an unchanged save's cost; the values are only read.
    // Each one's path is printed on its own too (each run writes only its own places).
    auto const path_print = [seed](std::optional<std::string> const& path)
    {
        json::Fingerprint print(seed);
        json::feed(print, path);
        return print.value();
    };
    // Kept with each sealed item beside its print, under a key of its own.
    auto const path_print_of = [&path_print, seed](auto const& list, std::size_t i)
    {
        return list.derived(i,
                            seed ^ PathPrintKey,
                            [&path_print](auto const& item) { return path_print(item.downloaded_video_path); });
    };
    std::vector<std::uint64_t> record_path(count);
    std::vector<std::uint64_t> const record_in = parallel_runs::map_indices(count,
                                                                            memo.records_per_thread,
                                                                            "lib-prints",
                                                                            [&](std::size_t i)
                                                                            {
                                                                                record_path[i] = path_print_of(videos, i);
                                                                                return item_print(videos, i, seed);
                                                                            });
    std::vector<state::TaskPlace> const all_tasks = state::every_task(state);
    std::vector<std::uint64_t> task_path(all_tasks.size());
    std::vector<std::uint64_t> const task_in = parallel_runs::map_indices(
        all_tasks.size(),
        memo.records_per_thread,
        "lib-prints",
        [&](std::size_t j)
        {
            task_path[j] = path_print_of(std::as_const(*all_tasks[j].list), all_tasks[j].index);
            return item_print(std::as_const(*all_tasks[j].list), all_tasks[j].index, seed);
        });
    std::vector<Fixpoint*> candidate(count, nullptr);
    std::vector<Trace> traces(count);
    std::vector<char> hydrated_same(count, 1); // not bool: written from several threads
    std::vector<std::size_t> redo;

    std::optional<ImageFolder> fresh_covers;
    std::optional<ImageFolder> fresh_frames;
    std::uint64_t covers_print = 0;
    std::uint64_t frames_print = 0;
    (void)folder_listing(root / std::string(CoverFolderName),
                         ImageFolder::Which::Covers,
                         memo.covers,
                         fresh_covers,
                         memo.spare_covers,
                         seed,
                         covers_print);
    (void)folder_listing(root / std::string(FirstFrameFolderName),
                         ImageFolder::Which::Frames,
                         memo.frames,
                         fresh_frames,
                         memo.spare_frames,
                         seed,
                         frames_print);
    ImageFolder const& covers = fresh_covers ? *fresh_covers : memo.covers->listing;
    ImageFolder const& frames = fresh_frames ? *fresh_frames : memo.frames->listing;
    // When a listing changed since the last run, an entry made under that run's listing still holds if
    // none of its lookups could answer otherwise (a download adds one cover and one first frame: the
    // other records' lookups do not match them).
    auto const change_since_seen = [](std::optional<SeenListing> const& seen, ImageFolder const& now, std::uint64_t print)
    {
        return seen && seen->print != print ? listing_change(seen->images, seen->complete, now) : std::nullopt;
    };
    auto const covers_change = change_since_seen(memo.seen_covers, covers, covers_print);
    auto const frames_change = change_since_seen(memo.seen_frames, frames, frames_print);
    auto const listing_holds = [](bool used,
                                  std::uint64_t then,
                                  std::uint64_t now,
                                  std::optional<SeenListing> const& seen,
                                  std::optional<std::vector<std::string>> const& change,
                                  std::vector<std::string> const& queries)
    { return !used || then == now || (change && then == seen->print && !touches(queries, *change)); };
    // Which records and tasks the memo speaks for, asked on a few threads (the memo's entries are only
    // read; nothing is written before the passes below). A run takes the records and the tasks at the
    // same places, as a record and the task it came from usually are, and asks each place's files once
    // (the few answers of one place are kept while its record and task are checked; nothing is traced).
    // A file the folder watch vouches for is not asked; the folders of those asked are watched after.
    std::vector<Fixpoint*> task_hit(all_tasks.size(), nullptr);
    memo.watch.begin_round(run_number);
    watch_before_asking(memo.watch,
                        library_folders(root),
                        videos,
                        std::as_const(state.download_task_history),
                        std::as_const(state.deleted_task_history));
    AskedFiles asked(parallel_runs::MaxWorkers);
    parallel_runs::for_each_run(
        std::max(count, all_tasks.size()),
        memo.records_per_thread,
        "lib-check",
        [&](std::size_t begin, std::size_t end, unsigned worker)
        {
            std::vector<std::pair<std::string_view, FileIdentity>> place; // this place's answers
            auto const holds = [&](Fixpoint const& fixpoint)
            {
                auto const& trace = fixpoint.trace;
                if (!listing_holds(trace.used_covers,
                                   fixpoint.covers,
                                   covers_print,
                                   memo.seen_covers,
                                   covers_change,
                                   trace.cover_queries) ||
                    !listing_holds(trace.used_frames,
                                   fixpoint.frames,
                                   frames_print,
                                   memo.seen_frames,
                                   frames_change,
                                   trace.frame_queries))
                {
                    return false;
                }
                return fixpoint.files.all_of(
                    [&](std::string_view path, FileIdentity const& then)
                    {
                        auto const known = std::find_if(place.begin(),
                                                        place.end(),
                                                        [&](auto const& answer) { return answer.first == path; });
                        if (known != place.end())
                        {
                            return known->second == then;
                        }
                        if (memo.watch.unchanged_since(path, fixpoint.run))
                        {
                            return true;
                        }
                        asked.note(worker, path);
                        struct stat info
                        {
                        };
                        // The path's text is followed by a NUL (AskedPaths).
                        auto const now = identity_of(::stat(path.data(), &info) == 0 ? std::optional<struct stat>(info)
                                                                                     : std::nullopt);
                        place.emplace_back(path, now);
                        return now == then;
                    });
            };
            for (std::size_t i = begin; i < end; ++i)
            {
                place.clear();
                if (i < count)
                {
                    if (auto const it = memo.records.find(record_in[i]); it != memo.records.end() && holds(it->second))
                    {
                        candidate[i] = &it->second;
                    }
                }
                if (i < all_tasks.size())
                {
                    if (auto const it = memo.tasks.find(task_in[i]); it != memo.tasks.end() && holds(it->second))
                    {
                        task_hit[i] = &it->second;
                    }
                }
            }
        });
    asked.watch_folders(memo.watch);
    // Hydration first, as in the plain pass, of the records that cannot be passed over.
    for (std::size_t i = 0; i < count; ++i)
    {
        if (candidate[i] == nullptr)
        {
            redo.push_back(i);
        }
    }
    if (!redo.empty())
    {
        state::VideoList batch;
        batch.reserve(redo.size());
        for (auto const i : redo)
        {
            note_hydration_sources(traces[i], videos[i], root, stats);
            batch.push_back(std::move(open_videos[i]));
        }
        transcript::hydrate_video_document_sidecars(batch, root);
        for (std::size_t k = 0; k < redo.size(); ++k)
        {
            open_videos[redo[k]] = std::move(batch[k]);
        }
        parallel_runs::for_each_run(redo.size(),
                                    memo.records_per_thread,
                                    "lib-prints",
                                    [&](std::size_t begin, std::size_t end, unsigned)
                                    {
                                        for (std::size_t k = begin; k < end; ++k)
                                        {
                                            hydrated_same[redo[k]] =
                                                json::fingerprint(videos[redo[k]], seed) == record_in[redo[k]];
                                        }
                                    });
    }

    RunContext const run{root, root / std::string(MaterialFolderName), covers, frames};

    UsedEntries used_tasks(memo.tasks, run_number);
    UsedEntries used_records(memo.records, run_number);
    UsedEntries used_mirrored(memo.mirrored, run_number);
    std::vector<std::uint64_t> task_out(all_tasks.size());
    std::vector<std::size_t> task_redo;
    for (std::size_t j = 0; j < all_tasks.size(); ++j)
    {
        if (task_hit[j] != nullptr)
        {
            // Now made under these listings: the next run compares with them.
            task_hit[j]->covers = covers_print;
            task_hit[j]->frames = frames_print;
            used_tasks.mark(*task_hit[j]);
            task_out[j] = task_in[j];
            ++memo.skipped;
            continue;
        }
        task_redo.push_back(j);
    }
    // `work(k)` for each of `count` items that are worked on alone (after a restart, every one), on a
    // few threads: the calling thread asks the files through the pass's memo, which the records' pass
    // then reads again, the others through their own. Working on an item costs about ten times
    // checking its entry.
    auto const work_on_each = [&memo](std::size_t count, std::string_view name, auto const& work)
    {
        parallel_runs::for_each_run_rethrowing(count,
                                               std::max<std::size_t>(memo.records_per_thread / 10, 1),
                                               name,
                                               [&](std::size_t begin, std::size_t end, unsigned worker)
                                               {
                                                   std::optional<StatMemoScope> own;
                                                   if (worker != 0)
                                                   {
                                                       own.emplace();
                                                   }
                                                   for (std::size_t k = begin; k < end; ++k)
                                                   {
                                                       work(k);
                                                   }
                                               });
    };
    std::vector<Fixpoint> made(task_redo.size());
    work_on_each(task_redo.size(),
                 "lib-tasks",
                 [&](std::size_t k)
                 {
                     auto const j = task_redo[k];
                     auto& task = all_tasks[j].open();
                     {
                         TraceScope const tracing(&made[k].trace);
                         normalize_task(task, run);
                     }
                     task_path[j] = path_print(task.downloaded_video_path);
                     task_out[j] = json::fingerprint(task, seed);
                 });
    for (std::size_t k = 0; k < task_redo.size(); ++k)
    {
        auto const j = task_redo[k];
        if (task_out[j] == task_in[j] && !made[k].trace.unsettled)
        {
            made[k].covers = covers_print;
            made[k].frames = frames_print;
            used_tasks.put(task_in[j], std::move(made[k]).kept());
        }
    }

    SidecarClaims claims(run);
    std::vector<ClaimKeys> redo_keys(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        if (candidate[i] != nullptr)
        {
            claims.claim_keys(candidate[i]->claim_keys, videos[i].id);
        }
        else
        {
            redo_keys[i] = claims.recorded_keys(videos[i]);
            claims.claim_keys(redo_keys[i], videos[i].id);
        }
    }
    // The records no entry speaks for find their files first, shared among a few threads as the tasks
    // were; the text files are then taken in list order below.
    std::vector<std::size_t> unspoken;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (candidate[i] == nullptr)
        {
            unspoken.push_back(i);
        }
    }
    std::vector<RecordFiles> record_files(unspoken.size()); // by place in `unspoken`
    work_on_each(unspoken.size(),
                 "lib-records",
                 [&](std::size_t k)
                 {
                     auto const i = unspoken[k];
                     TraceScope const tracing(&traces[i]);
                     record_files[k] = normalize_record_files(open_videos[i], run);
                 });
    std::size_t next_unspoken = 0;
    std::vector<std::uint64_t> record_out(count);
    std::vector<std::size_t> record_redo;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (candidate[i] != nullptr && claims.retake(candidate[i]->trace.takes, videos[i].id))
        {
            candidate[i]->covers = covers_print;
            candidate[i]->frames = frames_print;
            used_records.mark(*candidate[i]);
            record_out[i] = record_in[i];
            ++memo.skipped;
            continue;
        }
        auto& trace = traces[i];
        auto& record = open_videos[i];
        if (candidate[i] != nullptr)
        {
            // Not hydrated above: its hydration changes nothing, but the new entry keys on its files.
            redo_keys[i] = candidate[i]->claim_keys;
            note_hydration_sources(trace, record, root, stats);
        }
        {
            TraceScope const tracing(&trace);
            if (next_unspoken < unspoken.size() && unspoken[next_unspoken] == i)
            {
                normalize_record_texts(record, record_files[next_unspoken++], claims);
            }
            else
            {
                normalize_record(record, run, claims);
            }
        }
        record_redo.push_back(i);
    }
    // The records take their text files in list order, one after the other; printing them again is
    // theirs alone.
    parallel_runs::for_each_run(record_redo.size(),
                                memo.records_per_thread,
                                "lib-prints",
                                [&](std::size_t begin, std::size_t end, unsigned)
                                {
                                    for (std::size_t k = begin; k < end; ++k)
                                    {
                                        auto const i = record_redo[k];
                                        record_path[i] = path_print(videos[i].downloaded_video_path);
                                        record_out[i] = json::fingerprint(videos[i], seed);
                                    }
                                });
    for (auto const i : record_redo)
    {
        if (record_out[i] == record_in[i] && hydrated_same[i] && !traces[i].unsettled)
        {
            used_records.put(
                record_in[i],
                Fixpoint{std::move(traces[i]), covers_print, frames_print, std::move(redo_keys[i]), run_number}.kept());
        }
    }

    // Which record each task mirrors from, found again only when some path changed.
    json::Fingerprint paths(seed);
    paths.word(record_path.size());
    for (auto const one : record_path)
    {
        paths.word(one);
    }
    paths.word(task_path.size());
    for (auto const one : task_path)
    {
        paths.word(one);
    }
    if (!memo.task_records || memo.task_records->paths != paths.value())
    {
        memo.task_records = TaskRecords{paths.value(), first_record_of_each_task(videos, all_tasks)};
    }
    for (std::size_t position = 0; position < all_tasks.size(); ++position)
    {
        {
            auto const at = memo.task_records->record_of[position];
            auto& print = task_out[position];
            if (at < 0)
            {
                continue; // mirroring leaves it as it is
            }
            auto const* record = &std::as_const(videos)[static_cast<std::size_t>(at)];
            auto const record_print = record_out[static_cast<std::size_t>(at)];
            if (auto const it = memo.mirrored.find(print);
                it != memo.mirrored.end() && it->second.record == record_print)
            {
                used_mirrored.mark(it->second);
                continue;
            }
            auto& task = all_tasks[position].open();
            mirror_transcript_from(task, record);
            if (auto const mirrored = json::fingerprint(task, seed); mirrored == print)
            {
                used_mirrored.put(print, Mirrored{record_print, run_number});
            }
            else
            {
                print = mirrored;
            }
        }
    }

    // Every record and task as when the attachment pass last left them unchanged: it would again.
    json::Fingerprint whole(seed);
    for (auto const* list : {&record_out, &task_out})
    {
        whole.word(list->size());
        for (auto const one : *list)
        {
            whole.word(one);
        }
    }
    bool attachments_ran = false;
    if (memo.attachments_whole != whole.value())
    {
        // Each record's and task's part, kept by its whole print: only what changed is printed again.
        auto const video_parts = memo.attachment_videos.of(
            record_out, [&](std::size_t i) { return attachments::attachment_video_print(videos[i], seed); });
        auto const task_parts = memo.attachment_tasks.of(
            task_out, [&](std::size_t j) { return attachments::attachment_task_print(*all_tasks[j], seed); });
        auto const live = std::span(task_parts).first(state.download_task_history.size());
        auto const before = attachments::attachment_fields_fold(
            seed, video_parts, live, std::span(task_parts).subspan(live.size()));
        attachments_ran = memo.attachments != before;
        auto const settle = [&memo](std::vector<std::uint64_t> video_prints, std::vector<std::uint64_t> task_prints)
        { memo.settled_parts.emplace(std::move(video_prints), std::move(task_prints)); };
        if (!attachments_ran && !memo.settled_parts)
        {
            settle(video_parts, task_parts);
        }
        if (attachments_ran)
        {
            // Only the records and tasks unlike every one of the last unchanged state are looked at,
            // where they alone decide it.
            std::optional<attachments::AttachmentChanges> few;
            if (memo.settled_parts)
            {
                // Looked for where it was, or one place on or back (a record put in front, one
                // removed), then among all of them: a few one by one, more in a sorted copy.
                auto const unlike = [](std::vector<std::uint64_t> const& parts, std::vector<std::uint64_t> const& settled)
                {
                    std::vector<std::size_t> elsewhere;
                    for (std::size_t i = 0; i < parts.size(); ++i)
                    {
                        if (!nearby_place(settled, i, parts[i]))
                        {
                            elsewhere.push_back(i);
                        }
                    }
                    constexpr std::size_t OneByOne = 16;
                    std::vector<std::uint64_t> sorted;
                    if (elsewhere.size() > OneByOne)
                    {
                        sorted = settled;
                        std::sort(sorted.begin(), sorted.end());
                    }
                    std::vector<std::size_t> out;
                    for (auto const i : elsewhere)
                    {
                        bool const among = elsewhere.size() > OneByOne
                                               ? std::binary_search(sorted.begin(), sorted.end(), parts[i])
                                               : std::find(settled.begin(), settled.end(), parts[i]) != settled.end();
                        if (!among)
                        {
                            out.push_back(i);
                        }
                    }
                    return out;
                };
                few = attachments::normalize_attachment_fields_of(
                    state, unlike(video_parts, memo.settled_parts->first), unlike(task_parts, memo.settled_parts->second));
            }
            attachments::AttachmentChanges changed;
            if (few)
            {
                changed = std::move(*few);
            }
            else
            {
                attachments::normalize_attachment_fields(state, &changed);
            }
            // Only what the pass wrote is printed again, for the later passes and for the fold.
            auto video_after = video_parts;
            auto task_after = task_parts;
            for (auto const i : changed.videos)
            {
                record_out[i] = json::fingerprint(videos[i], seed);
                video_after[i] = attachments::attachment_video_print(videos[i], seed);
            }
            for (auto const j : changed.tasks)
            {
                task_out[j] = json::fingerprint(*all_tasks[j], seed);
                task_after[j] = attachments::attachment_task_print(*all_tasks[j], seed);
            }
            auto const live_after = std::span(task_after).first(state.download_task_history.size());
            auto const after = attachments::attachment_fields_fold(
                seed, video_after, live_after, std::span(task_after).subspan(live_after.size()));
            // What the few decide is left unchanged by the next pass; the whole pass shows it by a
            // second run that writes nothing.
            memo.attachments = after == before || few ? std::optional<std::uint64_t>(after) : std::nullopt;
            if (memo.attachments)
            {
                settle(std::move(video_after), std::move(task_after));
            }
            else
            {
                memo.settled_parts.reset();
            }
        }
        memo.attachments_whole = memo.attachments == before ? std::optional<std::uint64_t>(whole.value()) : std::nullopt;
    }
    if (prints != nullptr)
    {
        prints->seed = seed;
        prints->videos = std::move(record_out);
        prints->tasks = std::move(task_out);
        prints->known = true;
    }

    used_tasks.forget_unused();
    used_records.forget_unused();
    used_mirrored.forget_unused();
    auto const seen = [](std::optional<SeenListing>& kept, ImageFolder const& listing, std::uint64_t print)
    {
        if (!kept || kept->print != print)
        {
            std::size_t size = 0;
            for (auto const& image : listing.images)
            {
                size += image.native().size();
            }
            // Reserved whole, so the text never moves while the views into it are taken.
            auto text = std::make_unique<std::string>();
            text->reserve(size);
            std::vector<std::string_view> images;
            images.reserve(listing.images.size());
            for (auto const& image : listing.images)
            {
                images.emplace_back(text->data() + text->size(), image.native().size());
                text->append(image.native());
            }
            kept = SeenListing{print, std::move(text), std::move(images), listing.complete};
        }
    };
    seen(memo.seen_covers, covers, covers_print);
    seen(memo.seen_frames, frames, frames_print);
    // A listing not kept (its folder changed a moment ago) still lends its paths to the next one.
    if (fresh_covers)
    {
        memo.spare_covers = std::move(fresh_covers);
    }
    if (fresh_frames)
    {
        memo.spare_frames = std::move(fresh_frames);
    }
}

} // namespace

NormalisationMemo::NormalisationMemo(std::size_t records_per_thread, std::uint64_t seed)
    : data_(std::make_unique<Data>(records_per_thread, seed))
{
}

NormalisationMemo::~NormalisationMemo() = default;

void NormalisationMemo::normalize_repository_paths(state::AppState& state, fs::path const& root, RecordPrints* prints)
{
    std::scoped_lock const lock(data_->mutex);
    StatMemoScope scope;
    memoised_pass(state, root, *data_, scope.memo(), prints);
}

std::size_t NormalisationMemo::last_skipped() const noexcept
{
    return data_->skipped;
}

std::size_t NormalisationMemo::kept_entries() const noexcept
{
    return data_->tasks.size() + data_->records.size() + data_->mirrored.size();
}

std::vector<std::string> library_folders(fs::path const& root)
{
    auto const material = root / std::string(MaterialFolderName);
    return {root.native(),
            material.native(),
            (material / std::string(transcript::DocumentsFolderName)).native(),
            (root / std::string(CoverFolderName)).native(),
            (root / std::string(FirstFrameFolderName)).native()};
}

void normalize_repository_paths(state::AppState& state, fs::path const& root)
{
    StatMemoScope const memo;
    transcript::hydrate_video_document_sidecars(state.videos, root);

    ImageFolder const covers(root / std::string(CoverFolderName), ImageFolder::Which::Covers);
    ImageFolder const frames(root / std::string(FirstFrameFolderName), ImageFolder::Which::Frames);
    RunContext const run{root, root / std::string(MaterialFolderName), covers, frames};

    for (auto* tasks : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto& task : *tasks)
        {
            normalize_task(task, run);
        }
    }

    SidecarClaims claims(run);
    for (auto const& record : std::as_const(state.videos))
    {
        claims.claim_recorded(record);
    }
    for (auto& record : state.videos)
    {
        normalize_record(record, run, claims);
    }

    RecordsByPath const records = records_by_path(state.videos);
    for (auto* tasks : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto& task : *tasks)
        {
            mirror_transcript(task, records);
        }
    }

    attachments::normalize_attachment_fields(state);
}

} // namespace repository::relink
