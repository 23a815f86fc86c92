#include "repository/import.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "control_center.hpp"
#include "downloader/douyin.hpp"
#include "downloader/media_enrichment.hpp"
#include "downloader/metadata.hpp"
#include "downloader/validation.hpp"
#include "file_stability.hpp"
#include "json/writer.hpp"
#include "repository/database.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"
#include "repository/transcript.hpp"
#include "repository/trash.hpp"
#include "state/error_text.hpp"
#include "state/task_record.hpp"
#include "state/text.hpp"
#include "url.hpp"

namespace repository::import
{

namespace fs = std::filesystem;

namespace
{

constexpr std::string_view RelativeVideoPathKey = "__repositoryRelativeVideoPath";

std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

bool is_utf8_name(fs::path const& part)
{
    return state::is_valid_utf8(part.native());
}

bool is_hidden_name(fs::path const& name)
{
    std::string const& text = name.native();
    return !text.empty() && text.front() == '.' && is_utf8_name(name);
}

// One walk's finds; `plain` says the entry is no link, so its path names one file that no other plain
// entry of the walk names.
struct Found
{
    fs::path path;
    bool plain = false;
};

void walk_videos(fs::path const& folder,
                 bool recursive,
                 std::set<std::string, std::less<>>& visited,
                 std::vector<Found>& files)
{
    std::error_code ec;
    fs::path const canonical = fs::canonical(folder, ec);
    std::string const key = records::path_key(path_text(ec ? folder : canonical));
    if (!visited.insert(key).second)
    {
        return;
    }
    fs::directory_iterator it(folder, ec);
    if (ec)
    {
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec))
    {
        if (ec)
        {
            return;
        }
        fs::path const& path = it->path();
        if (is_hidden_name(path.filename()))
        {
            continue;
        }
        std::error_code type_ec;
        // The entry's own type from the listing; only a link costs a second look.
        if (records::is_video_path(path) && it->is_regular_file(type_ec))
        {
            files.push_back({path, !it->is_symlink(type_ec)});
        }
        else if (recursive && it->is_directory(type_ec) && !it->is_symlink(type_ec))
        {
            walk_videos(path, recursive, visited, files);
        }
    }
}

bool is_regular(fs::path const& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool exists_entry(fs::path const& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool same_bytes(fs::path const& a, fs::path const& b)
{
    std::error_code ec;
    auto const size_a = fs::file_size(a, ec);
    if (ec)
    {
        return false;
    }
    auto const size_b = fs::file_size(b, ec);
    if (ec || size_a != size_b)
    {
        return false;
    }
    auto left = fs_utils::read_whole_file(a);
    auto right = fs_utils::read_whole_file(b);
    return left && right && left.value() == right.value();
}

// The extension as text, or `fallback` when it has none or is not UTF-8.
std::string extension_or(fs::path const& path, std::string_view fallback)
{
    std::string ext = path.extension().native();
    if (!ext.empty() && ext.front() == '.')
    {
        ext.erase(0, 1);
    }
    if (ext.empty() || !state::is_valid_utf8(ext))
    {
        return std::string(fallback);
    }
    return ext;
}

// Copies a sidecar text beside the destination unless something is there already (then, when it is
// the same file, the copy counts as done). true when the target now holds the sidecar's text.
bool copy_sidecar(fs::path const& root, fs::path const& from, fs::path const& to, PreparedImport& prepared)
{
    if (records::path_key(path_text(from)) == records::path_key(path_text(to)))
    {
        return true;
    }
    if (fs_utils::library_copy_new_file(root, from, to))
    {
        prepared.created.push_back(to);
        return true;
    }
    return false;
}

std::optional<std::string> trimmed_text_of(fs::path const& file)
{
    int failed = 0;
    auto content = fs_utils::read_whole_file(file, failed);
    if (!content || !state::is_valid_utf8(*content))
    {
        return std::nullopt;
    }
    std::string_view const trimmed = state::trim(*content);
    if (trimmed.empty())
    {
        return std::nullopt;
    }
    return std::string(*content);
}

// The copy of an image: the file and whether this call made it.
struct AssetCopy
{
    fs::path path;
    bool created = false;
};

std::optional<AssetCopy>
copy_asset(fs::path const& root, fs::path const& folder, std::string const& name, fs::path const& source)
{
    if (!fs_utils::prepare_library_folder(root, folder))
    {
        return std::nullopt;
    }
    fs::path const wanted(name);
    std::string const stem = wanted.stem().native();
    std::string const ext = wanted.extension().native();
    for (int n = 1; n < 10000; ++n)
    {
        fs::path const candidate = folder / (n == 1 ? name : stem + "-" + std::to_string(n) + ext);
        if (exists_entry(candidate))
        {
            // An identical image is reused instead of copied once more.
            if (same_bytes(candidate, source))
            {
                return AssetCopy{candidate, false};
            }
            continue;
        }
        if (fs_utils::library_copy_new_file(root, source, candidate))
        {
            return AssetCopy{candidate, true};
        }
        if (exists_entry(candidate))
        {
            continue; // taken meanwhile
        }
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

void collect_video_files(fs::path const& folder, bool recursive, std::vector<fs::path>& files)
{
    std::set<std::string, std::less<>> visited;
    std::vector<Found> found;
    found.reserve(files.size());
    for (auto& file : files)
    {
        found.push_back({std::move(file), false});
    }
    walk_videos(folder, recursive, visited, found);
    std::sort(found.begin(), found.end(), [](Found const& a, Found const& b) { return a.path < b.path; });
    std::vector<fs::path> unique;
    unique.reserve(found.size());
    std::optional<std::string> previous_key; // computed only when a comparison needs it
    bool previous_plain = false;
    for (auto& file : found)
    {
        // Two plain entries of one walk are two files: no key is needed to tell them apart, which
        // spares a path resolution per file.
        if (!unique.empty() && !(previous_plain && file.plain))
        {
            if (!previous_key)
            {
                previous_key = records::path_key(path_text(unique.back()));
            }
            std::string key = records::path_key(path_text(file.path));
            if (key == *previous_key)
            {
                continue;
            }
            previous_key = std::move(key);
        }
        else
        {
            previous_key.reset();
        }
        previous_plain = file.plain;
        unique.push_back(std::move(file.path));
    }
    files = std::move(unique);
}

std::vector<fs::path> same_stem_candidate_paths(fs::path const& source,
                                                std::vector<std::string_view> const& suffixes,
                                                std::vector<std::string_view> const& extensions)
{
    std::vector<fs::path> out;
    fs::path const folder = source.parent_path();
    std::string const stem = source.stem().native();
    if (folder.empty() || !state::is_valid_utf8(stem))
    {
        return out;
    }
    for (auto const suffix : suffixes)
    {
        for (auto const ext : extensions)
        {
            out.push_back(folder / (stem + std::string(suffix) + "." + std::string(ext)));
        }
    }
    return out;
}

std::vector<std::string_view> const& cover_suffixes()
{
    // The last entries are "-封面" as it reads after its UTF-8 bytes were decoded as GBK.
    static std::vector<std::string_view> const list{"", "-cover", "-thumbnail", "-thumb", "-封面", "-灏侀潰"};
    return list;
}

std::vector<std::string_view> const& first_frame_suffixes()
{
    static std::vector<std::string_view> const list{"-first-frame", "-frame", "-首帧", "-棣栧抚"};
    return list;
}

std::vector<std::string_view> const& transcript_suffixes()
{
    // The last is "-转写" read as GBK: "-杞", U+E100, "啓".
    static std::vector<std::string_view> const list{
        "", "-subtitle", "-subtitles", "-转写", "-\xE6\x9D\x9E\xEE\x84\x80\xE5\x95\x93"};
    return list;
}

namespace
{

std::vector<std::string_view> const& image_extensions()
{
    static std::vector<std::string_view> const list{"jpg", "jpeg", "png", "webp"};
    return list;
}

std::optional<fs::path> first_existing(std::vector<fs::path> const& candidates)
{
    for (auto const& candidate : candidates)
    {
        if (is_regular(candidate))
        {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace

Result<void> stable_atomic_copy_local_video(fs::path const& root, fs::path const& source, fs::path const& destination)
{
    auto before = file_stability::file_snapshot(source);
    if (!before)
    {
        return before.error();
    }
    if (before.value().size == 0)
    {
        return make_error(ErrorKind::Invalid, std::string(StillEmptyPrefix) + path_text(source));
    }
    if (auto copied = fs_utils::library_copy_new_file(root, source, destination); !copied)
    {
        return copied.error();
    }
    auto after = file_stability::file_snapshot(source);
    if (!after)
    {
        (void)fs_utils::library_remove_file(root, destination);
        return after.error();
    }
    std::error_code ec;
    std::uintmax_t const copied_length = fs::file_size(destination, ec);
    if (!ec && before.value() == after.value() && copied_length == after.value().size)
    {
        return {};
    }
    (void)fs_utils::library_remove_file(root, destination);
    if (ec)
    {
        return make_error(ErrorKind::Io, state::display_error(ec));
    }
    return make_error(ErrorKind::Io, std::string(StillWritingPrefix) + path_text(source));
}

Result<fs::path> free_video_path(fs::path const& folder, std::string_view file_name)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, state::display_error(ec));
    }
    fs::path const wanted{std::string(file_name)};
    std::string const stem = wanted.stem().native();
    std::string const ext = wanted.extension().native();
    for (std::uint64_t n = 1;; ++n)
    {
        std::string const base = n == 1 ? stem : stem + "-" + std::to_string(n);
        fs::path const video = folder / (base + ext);
        if (!exists_entry(video) && !exists_entry(folder / (base + ".txt")) &&
            !exists_entry(folder / (base + ".ocr.txt")) && !exists_entry(folder / (base + ".srt")))
        {
            return video;
        }
    }
}

std::optional<fs::path>
copy_asset_file(fs::path const& root, fs::path const& folder, std::string const& name, fs::path const& source)
{
    auto copied = copy_asset(root, folder, name, source);
    if (!copied)
    {
        return std::nullopt;
    }
    return copied->path;
}

PreparedImport::PreparedImport(PreparedImport&& other) noexcept
    : root(std::move(other.root)), source(std::move(other.source)), destination(std::move(other.destination)),
      task_id(other.task_id), enrichment(std::move(other.enrichment)), transcript(std::move(other.transcript)),
      transcript_text(std::move(other.transcript_text)), subtitle(std::move(other.subtitle)),
      ocr(std::move(other.ocr)), ocr_text(std::move(other.ocr_text)), created(std::exchange(other.created, {}))
{
}

PreparedImport& PreparedImport::operator=(PreparedImport&& other) noexcept
{
    if (this != &other)
    {
        PreparedImport discarded(std::move(*this));
        root = std::move(other.root);
        source = std::move(other.source);
        destination = std::move(other.destination);
        task_id = other.task_id;
        enrichment = std::move(other.enrichment);
        transcript = std::move(other.transcript);
        transcript_text = std::move(other.transcript_text);
        subtitle = std::move(other.subtitle);
        ocr = std::move(other.ocr);
        ocr_text = std::move(other.ocr_text);
        created = std::exchange(other.created, {});
    }
    return *this;
}

PreparedImport::~PreparedImport()
{
    for (auto it = created.rbegin(); it != created.rend(); ++it)
    {
        (void)fs_utils::library_remove_file(root, *it);
    }
}

Result<std::optional<PreparedImport>> prepare_local_import(state::AppState const& known,
                                                           fs::path const& root,
                                                           fs::path const& source,
                                                           bool copy,
                                                           ImportTools const& tools)
{
    if (!is_regular(source) || !records::is_video_path(source) || records::video_exists(known, source))
    {
        return std::optional<PreparedImport>{};
    }
    PreparedImport prepared;
    prepared.root = root;
    prepared.source = source;
    prepared.destination = source;
    prepared.task_id = uuid::new_v4();
    std::optional<child_process::TaskLink> link;
    if (tools.registries != nullptr)
    {
        link = child_process::TaskLink{tools.registries, prepared.task_id};
    }
    if (copy)
    {
        std::string name = source.filename().native();
        if (name.empty() || !state::is_valid_utf8(name))
        {
            name = "video.mp4";
        }
        auto free = free_video_path(root / std::string(database::MaterialFolderName), name);
        if (!free)
        {
            return free.error();
        }
        prepared.destination = free.value();
        if (prepared.destination.lexically_normal() != source.lexically_normal())
        {
            if (auto copied = stable_atomic_copy_local_video(root, source, prepared.destination); !copied)
            {
                return copied.error();
            }
            prepared.created.push_back(prepared.destination);
        }
    }
    fs::path const& destination = prepared.destination;
    if (records::video_exists(known, destination))
    {
        return std::optional<PreparedImport>{};
    }
    auto& enrichment = prepared.enrichment;
    enrichment.file_size_text = downloader::metadata::file_size_text(destination);
    if (tools.ffprobe)
    {
        if (auto probe = downloader::validation::probe_media(*tools.ffprobe, destination, link))
        {
            enrichment.duration_seconds = probe->duration_seconds;
            enrichment.duration_text = probe->duration_text;
            enrichment.resolution_text = probe->resolution_text;
        }
    }
    fs::path const frames = root / std::string(relink::FirstFrameFolderName);
    (void)fs_utils::prepare_library_folder(root, frames);
    std::string stem = destination.stem().native();
    if (!state::is_valid_utf8(stem))
    {
        stem = "video";
    }
    if (auto cover = first_existing(same_stem_candidate_paths(source, cover_suffixes(), image_extensions())))
    {
        if (auto copied = copy_asset(root,
                                     root / std::string(relink::CoverFolderName),
                                     stem + "." + extension_or(*cover, "jpg"),
                                     *cover))
        {
            enrichment.post_cover_path = path_text(copied->path);
            if (copied->created)
            {
                prepared.created.push_back(copied->path);
            }
        }
    }
    if (auto frame = first_existing(same_stem_candidate_paths(source, first_frame_suffixes(), image_extensions())))
    {
        if (auto copied = copy_asset(root, frames, stem + "-frame." + extension_or(*frame, "jpg"), *frame))
        {
            enrichment.video_first_frame_path = path_text(copied->path);
            if (copied->created)
            {
                prepared.created.push_back(copied->path);
            }
        }
    }
    if (!enrichment.video_first_frame_path && tools.ffmpeg)
    {
        fs::path const expected = frames / (stem + "-首帧.jpg");
        bool const existed = exists_entry(expected);
        if (auto made = downloader::media_enrichment::generate_first_frame(root, destination, *tools.ffmpeg, link))
        {
            enrichment.video_first_frame_path = *made;
            if (!existed)
            {
                prepared.created.emplace_back(*made);
            }
        }
    }
    if (auto transcript = first_existing(same_stem_candidate_paths(source, transcript_suffixes(), {"txt"})))
    {
        fs::path target = destination;
        target.replace_extension("txt");
        if (copy_sidecar(root, *transcript, target, prepared))
        {
            prepared.transcript_text = trimmed_text_of(target);
        }
        prepared.transcript = target;
    }
    fs::path srt = source;
    srt.replace_extension("srt");
    if (is_regular(srt))
    {
        fs::path target = destination;
        target.replace_extension("srt");
        if (copy_sidecar(root, srt, target, prepared))
        {
            prepared.subtitle = target;
        }
    }
    std::string const source_stem = source.stem().native();
    if (state::is_valid_utf8(source_stem))
    {
        fs::path const folder = source.parent_path().empty() ? fs::path(".") : source.parent_path();
        fs::path const ocr_source = folder / (source_stem + ".ocr.txt");
        if (exists_entry(ocr_source))
        {
            fs::path const target = transcript::ocr_sidecar_path(destination);
            if (copy_sidecar(root, ocr_source, target, prepared))
            {
                prepared.ocr_text = trimmed_text_of(target);
            }
            prepared.ocr = target;
        }
    }
    return std::optional<PreparedImport>(std::move(prepared));
}

bool commit_local_import(state::AppState& state,
                         state::ActiveLibrary const& library,
                         PreparedImport&& taken,
                         state::Clock const& clock)
{
    PreparedImport prepared(std::move(taken));
    if (records::video_exists(state, prepared.source) || records::video_exists(state, prepared.destination))
    {
        return false; // the prepared files go with `prepared`
    }
    fs::path const root(library.root_path);
    std::string const source_text = path_text(prepared.source);
    records::add_video_item_record(state,
                                   prepared.destination,
                                   "localImport",
                                   std::string("localImport"),
                                   source_text,
                                   prepared.enrichment,
                                   clock);
    state::VideoItem& record = state.videos.front();
    if (prepared.transcript)
    {
        std::string const text = path_text(*prepared.transcript);
        record.transcript_path = text;
        relink::set_video_extra_field(record, "__transcriptTextPath", text);
    }
    if (prepared.transcript_text)
    {
        record.transcript_text = *prepared.transcript_text;
    }
    auto const transcript_blank = [&] { return !record.transcript_text || state::is_blank(*record.transcript_text); };
    if (prepared.subtitle)
    {
        record.custom_field_values["__sensevoiceSrtPath"] = path_text(*prepared.subtitle);
        if (transcript_blank())
        {
            record.transcript_source = "srtSubtitle";
            relink::set_video_extra_field(record, "__transcriptSource", "srtSubtitle");
        }
    }
    if (prepared.ocr)
    {
        if (prepared.ocr_text)
        {
            record.ocr_text = *prepared.ocr_text;
            record.custom_field_values["__ocrSubtitleText"] = *prepared.ocr_text;
            if (transcript_blank() && !record.custom_field_values.contains("__sensevoiceSrtPath"))
            {
                record.transcript_source = "ocrSubtitle";
                relink::set_video_extra_field(record, "__transcriptSource", "ocrSubtitle");
            }
        }
        std::string const text = path_text(*prepared.ocr);
        record.ocr_transcript_path = text;
        relink::set_video_extra_field(record, "__ocrSubtitleTextPath", text);
    }
    record.custom_field_values["__transcriptStorageSchema"] = "markdownTripleV2";
    record.custom_field_values.erase("__ocrTranscriptSrtPath");
    record.extra_fields.erase("__ocrTranscriptSrtPath");

    std::string const now = state::now_text(clock);
    state::DownloadTaskSnapshot task = trash::deleted_task_from_video(record, now, clock);
    task.id = prepared.task_id;
    task.folder_id = uuid::v5_url(library.root_path);
    task.link = source_text;
    task.source_platform = std::string("导入");
    task.state_raw = std::string(state::task_state::Completed);
    task.progress = 1.0;
    task.message = std::string(ImportDoneText);
    task.completed_at = now;
    task.failed_at = std::nullopt;
    task.deleted_at = std::nullopt;
    task.extra_fields.erase(std::string(trash::DeletedVideoItemKey));
    task.custom_field_values[std::string(state::task_key::VideoId)] = uuid::to_string(record.id);
    task.custom_field_values["__repositoryOriginalVideoPath"] = source_text;
    if (auto relative = relink::repository_relative_path(root, prepared.destination))
    {
        task.custom_field_values[std::string(RelativeVideoPathKey)] = *relative;
        task.custom_field_values["__repositoryMaterialMode"] = "repositoryAsset";
    }
    state.download_task_history.insert(state.download_task_history.begin(), std::move(task));
    prepared.mark_committed();
    return true;
}

Result<bool> import_video_to_repository(state::AppState& state,
                                        state::ActiveLibrary const& library,
                                        fs::path const& source,
                                        bool copy,
                                        ImportTools const& tools,
                                        state::Clock const& clock)
{
    auto prepared = prepare_local_import(state, fs::path(library.root_path), source, copy, tools);
    if (!prepared)
    {
        return prepared.error();
    }
    if (!prepared.value())
    {
        return false;
    }
    return commit_local_import(state, library, std::move(*prepared.value()), clock);
}

} // namespace repository::import
