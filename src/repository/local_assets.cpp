/*
 * Finds the files on disk that belong to a video record and removes those that lie inside the
 * library root and are not in use elsewhere. StillUsedFiles::from_state first gathers the files
 * named by the records, tasks and trash entries that stay. collect_local_assets_for_video then
 * lists the paths the record stores, followed by sidecars and covers guessed from the video's
 * name, and passes each through the same two tests: inside the root, not still used.
 * delete_asset_files repeats the root test just before each removal and joins failures into one
 * error. Files are compared by a key made from their canonical path, so two spellings or a link
 * and its target count as one file.
 */
#include "repository/local_assets.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "base/url.hpp"
#include "repository/database.hpp"
#include "repository/fs_utils.hpp"
#include "repository/paths.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/task_match.hpp"
#include "repository/trash.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"
#include "state/video_normalize.hpp"

namespace repository::local_assets
{
namespace fs = std::filesystem;

namespace
{

// Hidden keys that name a file of the record, in the order the deletion lists them.
constexpr std::array<std::string_view, 8> StoredPathKeys = {hidden_keys::TranscriptTextPath,
                                                            hidden_keys::OcrSubtitleTextPath,
                                                            hidden_keys::OcrTranscriptSrtPath,
                                                            hidden_keys::OcrSubtitlePath,
                                                            hidden_keys::OcrTranscriptPath,
                                                            hidden_keys::RepositoryOriginalCoverPath,
                                                            "importedSpreadsheetCoverURL",
                                                            "weChatCaptureCoverField"};
// The two relative keys stay out of StoredPathKeys because their values go through
// portable_relative_path, not local_path.
constexpr std::string_view RelativeCoverKey = hidden_keys::RepositoryRelativeCoverPath;
constexpr std::string_view RelativeVideoKey = hidden_keys::RepositoryRelativeVideoPath;
// Read when looking for the video and when listing a task's files; stored_paths does not read it,
// so this key alone never puts a video on the deletion list.
constexpr std::string_view OriginalVideoKey = hidden_keys::RepositoryOriginalVideoPath;
// Lower case as written: on a case-sensitive file system a cover named clip.JPG is found through a
// stored path, not by guessing.
constexpr std::array<std::string_view, 5> ImageExtensions = {"jpg", "jpeg", "png", "webp", "gif"};

[[nodiscard]] std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

[[nodiscard]] bool is_web_address(std::string_view text)
{
    return text.starts_with("http://") || text.starts_with("https://");
}

// Resolves links and dot segments. fs::canonical needs the path to exist, so a missing file gives
// nothing, and the callers treat that as "no such file" rather than as an error.
[[nodiscard]] std::optional<fs::path> canonical_file(fs::path const& path)
{
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec)
    {
        return std::nullopt;
    }
    return canonical;
}

// The one form in which files are compared. StillUsedFiles and push_existing_asset must both build
// their keys here, or the same file would no longer match itself. Expects a path that
// canonical_file has already resolved.
[[nodiscard]] std::string canonical_key(fs::path const& canonical)
{
    return paths::normalize_compare_text(std::string_view(path_text(canonical)));
}

using relink::portable_relative_path;

// A stored local path as the library means it: file URLs converted, relative paths taken under the
// root (never under the working folder).
[[nodiscard]] std::optional<fs::path> local_path(std::string_view text, fs::path const& root)
{
    auto const trimmed = state::trim(text);
    // Cover fields may hold a web address, which names nothing on disk; without this test it would
    // be joined to the root as a relative path.
    if (trimmed.empty() || is_web_address(trimmed))
    {
        return std::nullopt;
    }
    auto path = relink::normalize_local_path_input(trimmed);
    if (path.empty())
    {
        return std::nullopt;
    }
    // With root /lib, "covers/a.jpg" becomes /lib/covers/a.jpg, while an absolute path passes
    // through unchanged and may lie outside the root. Callers that delete must test that
    // themselves.
    return path.is_relative() ? root / path : path;
}

// Follows links, so a link to a regular file counts. An error, such as a missing file, reads as
// false.
[[nodiscard]] bool is_file(fs::path const& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The record's video file under the library root: the stored path, the library-relative path, the
// original path, then its file name in the material folder and in the root.
// TODO(records): fold into the relink module's resolve_video_item_path once it lands.
[[nodiscard]] std::optional<fs::path> resolve_video_item_path(state::VideoItem const& video,
                                                              fs::path const& root)
{
    // Candidates are gathered in order of preference and the first that is a regular file wins.
    // Nothing here confines the result to the root; the caller checks it with
    // existing_file_within.
    std::vector<fs::path> candidates;
    if (video.downloaded_video_path)
    {
        if (auto p = local_path(*video.downloaded_video_path, root))
        {
            candidates.push_back(std::move(*p));
        }
    }
    if (auto rel = state::video_hidden_field(video, RelativeVideoKey))
    {
        if (auto p = portable_relative_path(root, *rel))
        {
            candidates.push_back(std::move(*p));
        }
    }
    if (auto original = state::video_hidden_field(video, OriginalVideoKey))
    {
        if (auto p = local_path(*original, root))
        {
            candidates.push_back(std::move(*p));
        }
    }
    auto const name = state::trim(video.file_name);
    // The name must be a plain one: a slash or a dot name could lead out of the two folders it is
    // joined to below.
    if (!name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..")
    {
        candidates.push_back(root / std::string(database::MaterialFolderName) / std::string(name));
        candidates.push_back(root / std::string(name));
    }
    for (auto const& candidate : candidates)
    {
        if (is_file(candidate))
        {
            return candidate;
        }
    }
    return std::nullopt;
}

// Replaces the last extension only: clip.part1.mp4 with "srt" gives clip.part1.srt.
[[nodiscard]] fs::path with_extension(fs::path path, std::string_view extension)
{
    path.replace_extension(std::string(extension));
    return path;
}

// The stem a transcript sidecar is named after: the file's stem when it is UTF-8, else "video".
[[nodiscard]] std::string sidecar_stem(fs::path const& video)
{
    auto const stem = video.stem().native();
    return !stem.empty() && url::utf8_lossy(stem) == stem ? stem : std::string("video");
}

[[nodiscard]] fs::path sidecar_folder(fs::path const& video)
{
    return video.has_parent_path() ? video.parent_path() : fs::path(".");
}

// The stored path texts of step one, in order: fields, hidden keys, a local cover URL, the two
// library-relative keys.
[[nodiscard]] std::vector<fs::path> stored_paths(state::VideoItem const& video, fs::path const& root)
{
    // Paths are returned unchecked: they may be missing, repeated or outside the root.
    // collect_local_assets_for_video filters them, and StillUsedFiles::add drops those that do not
    // resolve.
    std::vector<fs::path> out;
    auto push_text = [&](std::optional<std::string> const& text)
    {
        if (text)
        {
            if (auto p = local_path(*text, root))
            {
                out.push_back(std::move(*p));
            }
        }
    };
    push_text(video.downloaded_video_path);
    push_text(video.transcript_path);
    push_text(video.ocr_transcript_path);
    push_text(video.post_cover_path);
    push_text(video.video_first_frame_path);
    for (auto key : StoredPathKeys)
    {
        push_text(state::video_hidden_field(video, key));
    }
    // The URL field counts only when it holds a local path; local_path drops http and https
    // addresses.
    push_text(video.post_cover_url);
    for (auto key : {RelativeCoverKey, RelativeVideoKey})
    {
        if (auto rel = state::video_hidden_field(video, key))
        {
            if (auto p = portable_relative_path(root, *rel))
            {
                out.push_back(std::move(*p));
            }
        }
    }
    return out;
}

// What a task or trash entry names: its paths, a local cover URL and the same hidden keys.
[[nodiscard]] std::vector<fs::path> task_paths(state::DownloadTaskSnapshot const& task, fs::path const& root)
{
    std::vector<fs::path> out;
    auto push_text = [&](std::optional<std::string> const& text)
    {
        if (text)
        {
            if (auto p = local_path(*text, root))
            {
                out.push_back(std::move(*p));
            }
        }
    };
    push_text(task.downloaded_video_path);
    push_text(task.video_first_frame_path);
    push_text(task.post_cover_path);
    push_text(task.post_cover_url);
    auto const& keys = task.custom_field_values;
    for (auto key : StoredPathKeys)
    {
        if (auto it = keys.find(key); it != keys.end())
        {
            push_text(it->second);
        }
    }
    // Unlike stored_paths, the original video counts here: this list protects files from deletion,
    // so naming more of them keeps more.
    if (auto it = keys.find(OriginalVideoKey); it != keys.end())
    {
        push_text(it->second);
    }
    for (auto key : {RelativeCoverKey, RelativeVideoKey})
    {
        if (auto it = keys.find(key); it != keys.end())
        {
            if (auto p = portable_relative_path(root, it->second))
            {
                out.push_back(std::move(*p));
            }
        }
    }
    return out;
}



} // namespace

// True when the path, after links are resolved, is a regular file below the root. A link inside
// the library that points outside it therefore fails, as does a missing file or root.
bool existing_file_within(fs::path const& path, fs::path const& root)
{
    auto const file = canonical_file(path);
    auto const base = canonical_file(root);
    if (!file || !base || !is_file(*file))
    {
        return false;
    }
    // Compares whole path elements, not text. For root /lib, /library/a.mp4 fails because
    // "library" differs from "lib", though a text prefix would match; /lib/a.mp4 matches both root
    // elements and has "a.mp4" left over.
    auto f = file->begin();
    for (auto r = base->begin(); r != base->end(); ++r, ++f)
    {
        if (r->empty())
        {
            continue; // the trailing empty element of a root written with a final "/"
        }
        if (f == file->end() || *f != *r)
        {
            return false;
        }
    }
    // Something must remain after the root's own elements, so the root itself does not count as
    // within.
    return f != file->end();
}

void push_existing_asset(std::vector<fs::path>& list,
                         std::set<std::string, std::less<>>& keys,
                         fs::path const& path)
{
    auto const file = canonical_file(path);
    if (!file || !is_file(*file))
    {
        return;
    }
    // The first spelling of a file wins and later ones are dropped. The list keeps the path as
    // given; the canonical form serves only as the key.
    if (keys.insert(canonical_key(*file)).second)
    {
        list.push_back(path);
    }
}

// Must run while the removed records are still in the videos or the trash of the state, since
// their facts are read from there. Without those facts a task that does not share the record's id
// would count as a user of its files and keep them from deletion.
StillUsedFiles StillUsedFiles::from_state(state::AppState const& state,
                                          std::span<uuid::Uuid const> removed_video_ids,
                                          fs::path const& library_root)
{
    auto removed = [&](uuid::Uuid const& id)
    { return std::find(removed_video_ids.begin(), removed_video_ids.end(), id) != removed_video_ids.end(); };

    // Filled by the next two loops before any task is judged; belongs_to_removed captures it by
    // reference and needs it complete.
    std::vector<task_match::VideoFacts> removed_facts;
    StillUsedFiles out;
    for (auto const& video : std::as_const(state.videos))
    {
        if (removed(video.id))
        {
            removed_facts.push_back(task_match::video_facts(video));
            continue;
        }
        for (auto const& p : stored_paths(video, library_root))
        {
            out.add(p);
        }
    }
    // A record purged from the trash is no longer in `videos`; its tasks are still its own.
    for (auto const& entry : std::as_const(state.deleted_task_history))
    {
        if (removed(entry.id))
        {
            if (auto const video = trash::video_from_deleted_task(entry))
            {
                removed_facts.push_back(task_match::video_facts(*video));
            }
        }
    }
    // A task belongs to a removed record when it has its id or matches its facts. Its paths are
    // then left out, as a record's own download task must not protect the files being deleted with
    // it.
    auto belongs_to_removed = [&](state::DownloadTaskSnapshot const& task)
    {
        if (removed(task.id))
        {
            return true;
        }
        auto const facts = task_match::task_facts(task);
        return std::any_of(removed_facts.begin(),
                           removed_facts.end(),
                           [&](auto const& video)
                           { return task_match::task_matches_video_for_cover(facts, video); });
    };
    for (auto const& task : std::as_const(state.download_task_history))
    {
        if (belongs_to_removed(task))
        {
            continue;
        }
        for (auto const& p : task_paths(task, library_root))
        {
            out.add(p);
        }
    }
    // A trash entry is a whole record of its own, waiting to be restored: a shared file, link or daily
    // number does not make it the removed record's; only its id (the record's id) does.
    for (auto const& entry : std::as_const(state.deleted_task_history))
    {
        if (removed(entry.id))
        {
            continue;
        }
        for (auto const& p : task_paths(entry, library_root))
        {
            out.add(p);
        }
    }
    return out;
}

void StillUsedFiles::add(fs::path const& path)
{
    // A path that does not resolve is not recorded; there is no file to protect.
    if (auto file = canonical_file(path))
    {
        keys_.insert(canonical_key(*file));
    }
}

bool StillUsedFiles::contains(fs::path const& path) const
{
    // Saves the file system lookup when nothing is in use.
    if (keys_.empty())
    {
        return false;
    }
    auto const file = canonical_file(path);
    return file && keys_.contains(canonical_key(*file));
}

std::vector<fs::path> collect_local_assets_for_video(state::VideoItem const& video,
                                                     fs::path const& root,
                                                     StillUsedFiles const& still_used)
{
    std::vector<fs::path> list;
    std::set<std::string, std::less<>> keys;
    // Every path, stored or guessed, enters the list through here. Adding one directly would skip
    // the root and still-used tests.
    auto accept = [&](fs::path const& path)
    {
        if (existing_file_within(path, root) && !still_used.contains(path))
        {
            push_existing_asset(list, keys, path);
        }
    };

    for (auto const& path : stored_paths(video, root))
    {
        accept(path);
    }

    // The sidecars of a video that another record still uses belong to that record as well.
    if (video.downloaded_video_path)
    {
        // Works from the stored path alone, so the .srt beside a video is found even when the
        // video file itself is already gone.
        if (auto stored = local_path(*video.downloaded_video_path, root);
            stored && !still_used.contains(*stored))
        {
            accept(with_extension(*stored, "srt"));
        }
    }

    auto const resolved = resolve_video_item_path(video, root);
    // The resolved video may differ from the stored one, so it is tested anew. Without this, a
    // video at /other/clip.mp4 would claim clip.jpg in the library's cover folder merely by
    // sharing its stem.
    if (!resolved || !existing_file_within(*resolved, root) || still_used.contains(*resolved))
    {
        return list;
    }
    auto const file_stem = resolved->stem().native();
    // The file's own stem when it is valid UTF-8, otherwise the stem of the record's file name, or
    // that whole name when no stem can be taken.
    std::string const stem =
        !file_stem.empty() && url::utf8_lossy(file_stem) == file_stem
            ? file_stem
            : state::file_stem_text(std::string_view(video.file_name)).value_or(video.file_name);
    fs::path const folder = resolved->has_parent_path() ? resolved->parent_path() : root;
    // For clip.mp4 the guesses are clip.txt, clip.srt, clip.ocr.txt and clip-转写.txt. The resolved
    // video itself is not added here; it is listed only if a stored path led to it.
    accept(with_extension(*resolved, "txt"));
    accept(with_extension(*resolved, "srt"));
    accept(folder / (stem + ".ocr.txt"));
    accept(sidecar_folder(*resolved) / (sidecar_stem(*resolved) + "-转写.txt"));
    // Usually the same file as the folder guess above, and then the keys drop the repeat. They
    // differ when the stem is not UTF-8, where this one becomes video.ocr.txt.
    accept(sidecar_folder(*resolved) / (sidecar_stem(*resolved) + ".ocr.txt"));
    auto const covers = root / std::string(database::CoverFolderName);
    auto const frames = root / std::string(database::FirstFrameFolderName);
    // Tries five names per extension, such as clip.jpg, clip-封面.jpg and clip-首帧.jpg among the
    // covers; names that do not exist are dropped by accept.
    for (auto ext : ImageExtensions)
    {
        auto const e = "." + std::string(ext);
        accept(covers / (stem + e));
        accept(covers / (stem + "-封面" + e));
        accept(covers / (stem + "-首帧" + e));
        accept(frames / (stem + e));
        accept(frames / (stem + "-首帧" + e));
    }
    return list;
}

Result<void> delete_local_assets_for_video(state::VideoItem const& video,
                                           fs::path const& root,
                                           StillUsedFiles const& still_used)
{
    return delete_asset_files(collect_local_assets_for_video(video, root, still_used), root);
}

// One failure does not stop the rest: the loop goes on, and files already removed stay removed
// when an error is returned. An empty list succeeds.
Result<void> delete_asset_files(std::vector<fs::path> const& files, fs::path const& root)
{
    std::vector<std::string> notes;
    for (auto const& path : files)
    {
        std::error_code ec;
        (void)fs::symlink_status(path, ec);
        // symlink_status looks at the entry itself, so a link whose target is gone gets past this
        // test; existing_file_within then skips it.
        if (ec)
        {
            continue; // vanished since it was listed
        }
        // Checked again right before removal: a folder swapped for a link meanwhile must not lead out.
        if (!existing_file_within(path, root))
        {
            continue;
        }
        if (auto removed = fs_utils::library_remove_file(root, path); !removed)
        {
            notes.push_back(path_text(path) + "：" + removed.error().message);
        }
    }
    if (notes.empty())
    {
        return {};
    }
    // Two failures read as the prefix, then "path：message；path：message".
    std::string text(DeleteFailedPrefix);
    for (std::size_t i = 0; i < notes.size(); ++i)
    {
        if (i > 0)
        {
            text += "；";
        }
        text += notes[i];
    }
    return make_error(ErrorKind::Io, std::move(text));
}

} // namespace repository::local_assets
