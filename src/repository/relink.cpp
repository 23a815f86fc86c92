#include "repository/relink.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "ascii.hpp"
#include "attachments.hpp"
#include "downloader/metadata.hpp"
#include "repository/database.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/records.hpp"
#include "repository/transcript.hpp"
#include "rich_text.hpp"
#include "srt.hpp"
#include "state/text.hpp"
#include "url.hpp"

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

// One normalisation pass looks at each file once: the tasks' pass and the records' pass ask about the
// same videos, covers and frames. The memo lives only while normalize_repository_paths runs on this
// thread; the pass writes no file, so no answer can go stale within it, and the next pass looks again.
class StatMemo
{
  public:
    [[nodiscard]] std::optional<struct stat> const& lookup(fs::path const& path)
    {
        auto [entry, added] = known_.try_emplace(path.native());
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
        return std::nullopt;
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
    if (auto const original = video_extra_field(record, "__repositoryOriginalVideoPath"))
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
    if (auto const relative = video_extra_field(record, "__repositoryRelativeVideoPath"))
    {
        if (auto joined = portable_relative_path(root, *relative); joined && is_regular_video_file(*joined))
        {
            return joined;
        }
    }
    if (auto const original = video_extra_field(record, "__repositoryOriginalVideoPath"))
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

} // namespace

bool is_image_path(fs::path const& path)
{
    auto const extension = path.extension().string();
    if (extension.size() < 2 || !path.has_stem())
    {
        return false;
    }
    auto const lower = ascii::to_lower(extension.substr(1));
    return std::find(std::begin(ImageExtensions), std::end(ImageExtensions), lower) !=
           std::end(ImageExtensions);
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
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return ReadOutcome::Unreadable;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
    {
        return ReadOutcome::Unreadable;
    }
    out = std::move(buffer).str();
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

constexpr std::string_view RelativeVideoKey = "__repositoryRelativeVideoPath";
constexpr std::string_view OriginalVideoKey = "__repositoryOriginalVideoPath";
constexpr std::string_view MaterialModeKey = "__repositoryMaterialMode";
constexpr std::string_view MissingKey = "__localVideoMissing";
constexpr std::string_view TranscriptPathKey = "__transcriptTextPath";
constexpr std::string_view OcrPathKey = "__ocrSubtitleTextPath";
constexpr std::string_view OcrTextKey = "__ocrSubtitleText";
constexpr std::string_view OcrSrtKey = "__ocrTranscriptSrtPath";
constexpr std::string_view RelativeCoverKey = "__repositoryRelativeCoverPath";
constexpr std::string_view OriginalCoverKey = "__repositoryOriginalCoverPath";
constexpr std::string_view MirroredKeys[] = {"__ocrSubtitleText",
                                             "__transcriptSource",
                                             "__transcriptStorageSchema",
                                             "__transcriptRichHTML",
                                             "__ocrTranscriptRichHTML"};

// One reading of a library image folder for a whole pass. Looking a first frame up by name costs a
// dozen metadata lookups per record otherwise, which dominated every save of a large library.
struct ImageFolder
{
    fs::path folder;
    std::vector<fs::path> images; // regular image files, in listing order
    std::unordered_set<std::string> names;
    bool complete = false; // the listing saw every entry (a missing folder counts: it has none)

    explicit ImageFolder(fs::path path) : folder(std::move(path))
    {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error)
        {
            complete = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
            return;
        }
        for (fs::directory_iterator end; it != end; it.increment(error))
        {
            std::error_code entry_error;
            if (it->is_regular_file(entry_error) && !entry_error && is_image_path(it->path()))
            {
                images.push_back(it->path());
                names.insert(it->path().filename().string());
            }
        }
        complete = !error;
    }

    [[nodiscard]] std::optional<fs::path> first_frame_for(std::string_view video) const
    {
        // An unreadable folder may still hold files a direct lookup finds.
        if (!complete)
        {
            return find_repository_first_frame_for_video_in_paths(folder, images, video);
        }
        return first_frame_among(
            folder, images, video, [&](std::string const& name) { return names.contains(name); });
    }
};

// What one run shares between records and tasks: the two image folders, listed once.
struct RunContext
{
    fs::path root;
    fs::path material;
    ImageFolder covers;
    ImageFolder frames;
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
            if (auto const found = find_repository_cover_for_video_in_paths(run.covers.images, *stem + ".jpg"))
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
class SidecarClaims
{
  public:
    explicit SidecarClaims(RunContext const& run) : run_(run) {}

    void claim_recorded(state::VideoItem const& record)
    {
        for (auto const& text : {record.transcript_path,
                                 video_extra_field(record, TranscriptPathKey),
                                 record.ocr_transcript_path,
                                 video_extra_field(record, OcrPathKey)})
        {
            if (text && !state::is_blank(*text))
            {
                claims_.emplace(key(normalize_local_path_input(*text)), record.id);
            }
        }
    }

    // True when the file is free or already the record's; the record then holds it.
    [[nodiscard]] bool take(fs::path const& path, uuid::Uuid const& owner)
    {
        auto const [it, inserted] = claims_.emplace(key(path), owner);
        return inserted || it->second == owner;
    }

  private:
    [[nodiscard]] std::string key(fs::path const& path) const
    {
        return lossy((path.is_absolute() ? path : run_.root / path).lexically_normal());
    }

    RunContext const& run_;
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

void normalize_record(state::VideoItem& record, RunContext const& run, SidecarClaims& claims)
{
    bool const known = understood(record.custom_field_values, record.extra_fields);
    auto const previous_path = record.downloaded_video_path;
    if (auto const video = resolve_video_item_path(record, run.root, nullptr))
    {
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
        if (known)
        {
            normalize_record_texts(record, *video, claims);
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
        cover = find_repository_cover_for_video_in_paths(run.covers.images, record.file_name);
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

// The first record of each video path.
using RecordsByPath = std::map<std::string_view, state::VideoItem const*, std::less<>>;

void mirror_transcript(state::DownloadTaskSnapshot& task, RecordsByPath const& records)
{
    // A task without a path belongs to no record by path.
    if (!task.downloaded_video_path)
    {
        return;
    }
    auto const found = records.find(*task.downloaded_video_path);
    if (found == records.end())
    {
        return;
    }
    auto const* record = found->second;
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

} // namespace

void normalize_repository_paths(state::AppState& state, fs::path const& root)
{
    StatMemoScope const memo;
    transcript::hydrate_video_document_sidecars(state.videos, root);

    RunContext const run{root,
                         root / std::string(MaterialFolderName),
                         ImageFolder(root / std::string(CoverFolderName)),
                         ImageFolder(root / std::string(FirstFrameFolderName))};

    for (auto* tasks : {&state.download_task_history, &state.deleted_task_history})
    {
        for (auto& task : *tasks)
        {
            normalize_task(task, run);
        }
    }

    SidecarClaims claims(run);
    for (auto const& record : state.videos)
    {
        claims.claim_recorded(record);
    }
    for (auto& record : state.videos)
    {
        normalize_record(record, run, claims);
    }

    RecordsByPath records;
    for (auto const& record : state.videos)
    {
        if (record.downloaded_video_path)
        {
            records.emplace(*record.downloaded_video_path, &record);
        }
    }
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
