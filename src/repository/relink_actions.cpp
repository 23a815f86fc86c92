// The relinking half of repository::relink: pointing a record at a found file (in place, copied or
// moved into the library) with its companions, the name index over candidate folders, and the
// resolution of records for actions and read-only views.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <utility>

#include "base/url.hpp"
#include "repository/database.hpp"
#include "repository/fs_utils.hpp"
#include "repository/import.hpp"
#include "repository/paths.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/task_match.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"

namespace repository::relink
{

namespace fs = std::filesystem;

namespace
{

// The text form in which this file writes paths into records, task fields and error sentences.
// Paths handed to the file system stay fs::path, so a lossy text is not used to open the file in
// the same run.
std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

// The error_code overload turns a path that cannot be examined into false instead of an exception.
// A folder gives false; a symbolic link counts by what it points to.
bool regular_file_exists(fs::path const& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Equality of these keys is what this file takes as "the same file" when deciding whether a copy
// may be rolled back, whether a moved source may be deleted and whether two candidates are one.
std::string key_of(fs::path const& path)
{
    return records::path_key(path_text(path));
}

// Whether `path` lies in `folder` (component by component, both made absolute and normal).
bool lies_in(fs::path const& path, fs::path const& folder)
{
    // Normalising works on the text alone: "/lib/a/../b" becomes "/lib/b" without a look at the
    // disk and without following links.
    auto const p = path.lexically_normal();
    auto const f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi)
    {
        if (fi->empty())
        {
            continue;
        }
        // Whole components are compared, so "/lib/material2/x.mp4" does not lie in "/lib/material"
        // although the text begins the same. A path equal to the folder counts as lying in it.
        if (pi == p.end() || *pi != *fi)
        {
            return false;
        }
    }
    return true;
}

// Gives a name that can be stored as text: the path's own file name, or `fallback` when that is
// empty or not UTF-8. The fallback carries an extension so that the copy keeps a usable type.
std::string utf8_name_or(fs::path const& path, std::string_view fallback)
{
    std::string name = path.filename().native();
    return name.empty() || !state::is_valid_utf8(name) ? std::string(fallback) : name;
}

// Missing, unreadable, non-UTF-8 and blank files all give nothing, and the reason in `failed` is
// not passed on. The relink relies on this: an empty text file beside the video does not wipe the
// text the record already holds.
std::optional<std::string> trimmed_file_text(fs::path const& file)
{
    int failed = 0;
    auto content = fs_utils::read_whole_file(file, failed, fs_utils::TextReadCap);
    if (!content || !state::is_valid_utf8(*content) || state::is_blank(*content))
    {
        return std::nullopt;
    }
    return std::string(state::trim(*content));
}

// A stored video id equal to the record's settles the question. A missing, unparsable or different
// id does not rule the task out; the comparison of task and video facts then decides. `before`
// must be the record as it was ahead of the relink, since the task still carries the old facts.
bool task_belongs(state::DownloadTaskSnapshot const& task, state::VideoItem const& before)
{
    auto const found = task.custom_field_values.find(state::task_key::VideoId);
    if (found != task.custom_field_values.end())
    {
        if (auto parsed = uuid::parse(found->second); parsed && parsed.value() == before.id)
        {
            return true;
        }
    }
    return task_match::task_matches_video_for_cover(task_match::task_facts(task), task_match::video_facts(before));
}

// Unlike a plain assignment this also clears: an absent value removes a key left by an earlier
// relink, and does nothing when there is no such key.
void set_or_erase(state::TextMap& map, std::string_view key, std::optional<std::string> const& value)
{
    if (value)
    {
        map[std::string(key)] = *value;
    }
    else if (auto it = map.find(key); it != map.end())
    {
        map.erase(it);
    }
}

} // namespace

RepositoryMaterialRelinkMode parse_relink_mode(std::string_view text)
{
    std::string lower(state::trim(text));
    // Lowering by hand touches A to Z alone, so the result does not depend on the locale and the
    // bytes of multi-byte UTF-8 characters pass through unchanged.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c)
                   { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "copy" || lower == "copyintorepository")
    {
        return RepositoryMaterialRelinkMode::CopyIntoRepository;
    }
    if (lower == "move" || lower == "moveintorepository")
    {
        return RepositoryMaterialRelinkMode::MoveIntoRepository;
    }
    // Unknown or empty text falls to the mode that copies nothing and lists no source for
    // deletion.
    return RepositoryMaterialRelinkMode::LinkInPlace;
}

// Runs on each early return of relink_video_record, which is why that function has no clean-up
// code of its own. Files recorded in created_ are deleted; folders made on the way stay.
RelinkCopyRollback::~RelinkCopyRollback()
{
    if (committed_)
    {
        return;
    }
    delete_unsaved_copies(root_, created_);
}

// The caller must record the returned path, not `target`: for an in-place link, or when both paths
// are one, the result is the source itself.
Result<fs::path> RelinkCopyRollback::transfer(fs::path const& source, fs::path const& target, Way way)
{
    // Compared after textual normalising, so "a/./x.mp4" and "a/x.mp4" are one path. Without this
    // test a video already in its place would be copied onto itself and refused because the target
    // exists.
    if (source.lexically_normal() == target.lexically_normal())
    {
        return source;
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
    {
        return make_error(ErrorKind::Io, state::display_error(ec));
    }
    if (way == Way::InPlace)
    {
        return source;
    }
    // Never over an existing file: whatever lies under the target name belongs to someone else and
    // would be beyond any rollback.
    if (auto copied = fs_utils::library_copy_new_file(root_, source, target); !copied)
    {
        return copied.error();
    }
    // When source and target share a key they count as one file, and listing the target for
    // rollback would then delete the user's original.
    if (key_of(source) != key_of(target))
    {
        created_.push_back(target);
    }
    return target;
}

void delete_moved_sources(std::vector<fs::path> const& sources)
{
    for (auto const& source : sources)
    {
        std::error_code ec;
        // With the error_code overload a source that is gone or locked does not throw, so the
        // remaining sources are still tried.
        fs::remove(source, ec);
    }
}

// Serves two moments: the rollback destructor while a relink is failing, and a caller whose save
// failed after the relink had committed. Each result is discarded so that one stubborn file does
// not keep the others.
void delete_unsaved_copies(fs::path const& root, std::vector<fs::path> const& created)
{
    for (auto it = created.rbegin(); it != created.rend(); ++it)
    {
        (void)fs_utils::library_remove_file(root, *it);
    }
}

// Looks in three places, and the first folder with a match wins: the library's cover folder, the
// video's own folder, then a cover folder beside the video's folder. The last finds covers of a
// video lying in another library: for "/old/视频下载与文稿/a.mp4" it looks in "/old/封面图".
std::optional<fs::path> relink_cover_for_source(fs::path const& source, fs::path const& root)
{
    std::string const name = source.filename().native();
    // The finder matches names as text, so a file name that is not UTF-8 has no cover to look for.
    if (!state::is_valid_utf8(name))
    {
        return std::nullopt;
    }
    std::vector<fs::path> folders{root / std::string(CoverFolderName)};
    if (auto const folder = source.parent_path(); !folder.empty())
    {
        folders.push_back(folder);
        // A relative folder of one component, such as "clips", has an empty parent, and the third
        // place is then left out.
        if (auto const parent = folder.parent_path(); !parent.empty())
        {
            folders.push_back(parent / std::string(CoverFolderName));
        }
    }
    for (auto const& folder : folders)
    {
        if (auto found = find_repository_cover_for_video(folder, name))
        {
            return found;
        }
    }
    return std::nullopt;
}

// The library's first-frame folder goes first, with the finder's own naming rules. After it come
// images beside the video, tried in the order that the suffixes and extensions below produce, and
// the first existing one is taken.
std::optional<fs::path> relink_first_frame_for_source(fs::path const& source, fs::path const& root)
{
    std::string const name = source.filename().native();
    if (!state::is_valid_utf8(name))
    {
        return std::nullopt;
    }
    if (auto found = find_repository_first_frame_for_video(root / std::string(FirstFrameFolderName), name))
    {
        return found;
    }
    for (auto const& candidate : import::same_stem_candidate_paths(
             source, {"-first-frame", "-frame", "-首帧"}, {"jpg", "jpeg", "png", "webp"}))
    {
        if (regular_file_exists(candidate))
        {
            return candidate;
        }
    }
    return std::nullopt;
}

// Works in two phases. Up to the copy named `before`, files are looked up, copied and read, and
// any step may return an error; after it come the writes to the record and its tasks, with no
// error return among them. Keep new fallible steps in the first phase, or a failure will leave a
// half-changed record.
Result<RelinkOutcome> relink_video_record(state::AppState& state,
                                          uuid::Uuid const& id,
                                          fs::path const& source,
                                          RepositoryMaterialRelinkMode mode,
                                          state::Clock const& clock)
{
    if (!regular_file_exists(source) || !records::is_video_path(source))
    {
        return make_error(ErrorKind::Invalid, "重新链接失败：不是可用的视频文件：" + path_text(source));
    }
    if (!state.active_library)
    {
        return make_error(ErrorKind::Invalid, "请先打开视频库");
    }
    fs::path const root(state.active_library->root_path);
    fs::path const material = root / std::string(MaterialFolderName);
    fs::path const covers = root / std::string(CoverFolderName);
    fs::path const frames = root / std::string(FirstFrameFolderName);
    // The three folders must exist before free names are sought and copies made in them. They are
    // not part of the rollback, so they remain when a later step fails.
    for (auto const& folder : {material, covers, frames})
    {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
        {
            return make_error(ErrorKind::Io, state::display_error(ec));
        }
    }
    auto record_it = state.videos.find_if([&](state::VideoItem const& item) { return item.id == id; });
    if (record_it == state.videos.end())
    {
        return make_error(ErrorKind::NotFound, "未找到要重新链接的视频记录");
    }
    bool const in_place = mode == RepositoryMaterialRelinkMode::LinkInPlace;
    auto const way = in_place ? RelinkCopyRollback::Way::InPlace : RelinkCopyRollback::Way::Copy;
    // From here until commit, each return deletes the copies made so far. It is declared ahead of
    // the first transfer for that reason.
    RelinkCopyRollback rollback(root);
    // The first known path survives repeated relinks. A record at "/a/x.mp4" relinked to
    // "/b/x.mp4" stores "/a/x.mp4" here; relinked again to "/c/x.mp4" it finds the hidden key and
    // keeps "/a/x.mp4". The source is the last resort, for a record that had no path at all.
    std::string const original = video_extra_field(*record_it, hidden_keys::RepositoryOriginalVideoPath)
                                     .value_or(record_it->downloaded_video_path.value_or(path_text(source)));

    fs::path video_target = source;
    if (!in_place)
    {
        // A video already inside the material folder, at any depth, is used where it is, even when
        // copying or moving; otherwise the library would end up holding it twice.
        if (!lies_in(source, material))
        {
            auto free = import::free_video_path(material, utf8_name_or(source, "video.mp4"));
            if (!free)
            {
                return free.error();
            }
            auto moved = rollback.transfer(source, free.value(), way);
            if (!moved)
            {
                return moved.error();
            }
            video_target = moved.value();
        }
    }
    std::string const source_stem = state::is_valid_utf8(source.stem().native()) ? source.stem().native() : "";
    // Companions are named after the file as it was stored, not after the source. Should
    // "clip.mp4" have been stored as "clip-2.mp4", its "clip.ocr.txt" goes to "clip-2.ocr.txt" and
    // stays paired with the video.
    std::string const target_stem =
        state::is_valid_utf8(video_target.stem().native()) ? video_target.stem().native() : source_stem;
    // A bare file name has no parent path: on the source side that means the working folder, on
    // the target side the material folder.
    fs::path const source_folder = source.parent_path().empty() ? fs::path(".") : source.parent_path();
    fs::path const target_folder = video_target.parent_path().empty() ? material : video_target.parent_path();

    struct Pair
    {
        fs::path from;
        fs::path to;
    };
    // Pairs of original and final place, later used to list what a move may delete. Pairs whose
    // two sides are the same file may be added freely; they are sorted out at the end.
    std::vector<Pair> moved_pairs{{source, video_target}};
    // Three outcomes: no such file beside the source is a success without a path, a transferred
    // file gives its final path, and a failed transfer is an error that ends the relink and rolls
    // back the video copy as well.
    auto companion = [&](fs::path const& from, fs::path const& to) -> Result<std::optional<fs::path>>
    {
        if (!regular_file_exists(from))
        {
            return std::optional<fs::path>{};
        }
        auto done = rollback.transfer(from, to, way);
        if (!done)
        {
            return done.error();
        }
        moved_pairs.push_back({from, done.value()});
        return std::optional<fs::path>(done.value());
    };
    // Takes the path by value, so the caller's path is not changed. Only the last extension is
    // replaced: "a.b.mp4" gives "a.b.txt".
    auto with_ext = [](fs::path path, char const* ext) { return path.replace_extension(ext); };
    auto transcript = companion(with_ext(source, "txt"), with_ext(video_target, "txt"));
    if (!transcript)
    {
        return transcript.error();
    }
    auto ocr = companion(source_folder / (source_stem + ".ocr.txt"), target_folder / (target_stem + ".ocr.txt"));
    if (!ocr)
    {
        return ocr.error();
    }
    auto subtitle = companion(with_ext(source, "srt"), with_ext(video_target, "srt"));
    if (!subtitle)
    {
        return subtitle.error();
    }
    // Searched by the source's name, because existing covers were named after it and not after a
    // free name the copy may have received.
    std::optional<fs::path> cover_found = relink_cover_for_source(source, root);
    std::optional<fs::path> cover_final;
    if (cover_found)
    {
        cover_final = cover_found;
        if (!in_place)
        {
            // Covers keep their own file name rather than taking the video's stem, so a name not
            // yet used in the folder is needed: transfer refuses a target that exists.
            auto free = records::unique_file_path(covers, utf8_name_or(*cover_found, "cover.jpg"));
            if (!free)
            {
                return free.error();
            }
            auto done = rollback.transfer(*cover_found, free.value(), way);
            if (!done)
            {
                return done.error();
            }
            cover_final = done.value();
            moved_pairs.push_back({*cover_found, *cover_final});
        }
    }
    std::optional<fs::path> frame_final;
    if (auto frame_found = relink_first_frame_for_source(source, root))
    {
        frame_final = frame_found;
        if (!in_place)
        {
            auto free = records::unique_file_path(frames, utf8_name_or(*frame_found, "first-frame.jpg"));
            if (!free)
            {
                return free.error();
            }
            auto done = rollback.transfer(*frame_found, free.value(), way);
            if (!done)
            {
                return done.error();
            }
            frame_final = done.value();
            moved_pairs.push_back({*frame_found, *frame_final});
        }
    }
    else if (record_it->video_first_frame_path)
    {
        if (fs::path const current = normalize_local_path_input(*record_it->video_first_frame_path); regular_file_exists(current))
        {
            frame_final = current;
        }
    }
    // Texts are read at their final places and before the record is touched, so reading cannot
    // fall in the middle of the record's changes.
    std::optional<std::string> transcript_text;
    if (transcript.value())
    {
        transcript_text = trimmed_file_text(*transcript.value());
    }
    std::optional<std::string> ocr_text;
    if (ocr.value())
    {
        ocr_text = trimmed_file_text(*ocr.value());
    }
    // Where the file ended up decides the material mode, not the mode asked for. With root "/lib",
    // linking "/lib/视频下载与文稿/a.mp4" in place gives the key "视频下载与文稿/a.mp4" and "repositoryAsset";
    // "/other/a.mp4" gives no key and "externalLink".
    std::optional<std::string> const relative = repository_relative_path(root, video_target);
    std::string const material_mode = relative ? "repositoryAsset" : "externalLink";

    // A copy, because tasks are matched to the record by its old facts further down. Matching
    // against the changed record would miss tasks that still carry the old path or name.
    state::VideoItem const before = *record_it;
    state::VideoItem& record = *record_it;
    std::string const target_text = path_text(video_target);
    record.downloaded_video_path = target_text;
    // A name that is not UTF-8 leaves the former file_name in place, since the field is kept as
    // valid text.
    if (std::string const name = video_target.filename().native(); state::is_valid_utf8(name))
    {
        record.file_name = name;
    }
    set_video_extra_field(record, hidden_keys::LocalVideoMissing, std::nullopt);
    // An external file must lose the key of an earlier library copy. The resolver tries this key
    // right after the stored path, so a stale one could lead back to the former file.
    set_video_extra_field(record, hidden_keys::RepositoryRelativeVideoPath,
                          relative ? std::optional<std::string_view>(*relative) : std::nullopt);
    set_video_extra_field(record, hidden_keys::RepositoryOriginalVideoPath, original);
    set_video_extra_field(record, hidden_keys::RepositoryMaterialMode, material_mode);
    set_video_extra_field(record, hidden_keys::RepositoryLinkedAt, state::now_text(clock));
    // With no transcript beside the new file, the former path and text stay. The path is also set
    // when the file is blank, but the text is replaced only by a non-blank one.
    if (transcript.value())
    {
        record.transcript_path = path_text(*transcript.value());
        set_video_extra_field(record, hidden_keys::TranscriptTextPath, *record.transcript_path);
    }
    if (transcript_text)
    {
        record.transcript_text = transcript_text;
    }
    if (ocr.value())
    {
        record.ocr_transcript_path = path_text(*ocr.value());
        set_video_extra_field(record, hidden_keys::OcrSubtitleTextPath, *record.ocr_transcript_path);
    }
    if (ocr_text)
    {
        // The OCR text lives in two places, the field and a hidden key, and both are set together
        // so that readers of either see the same text.
        record.ocr_text = ocr_text;
        record.custom_field_values[hidden_keys::OcrSubtitleText] = *ocr_text;
    }
    std::optional<std::string> const srt_text =
        subtitle.value() ? std::optional<std::string>(path_text(*subtitle.value())) : std::nullopt;
    // The subtitle is treated more strictly than the transcript: without one beside the new file
    // the key is removed, so the record does not go on pointing at the former video's subtitle.
    set_or_erase(record.custom_field_values, hidden_keys::SensevoiceSrtPath, srt_text);
    std::optional<std::string> cover_relative;
    if (cover_final)
    {
        record.post_cover_path = path_text(*cover_final);
        // The URL field also receives the local path, so from here on both cover fields name the
        // same image.
        record.post_cover_url = record.post_cover_path;
        cover_relative = repository_relative_path(root, *cover_final);
        set_video_extra_field(record, hidden_keys::RepositoryRelativeCoverPath,
                              cover_relative ? std::optional<std::string_view>(*cover_relative) : std::nullopt);
        // Stores where the cover was found, which after a copy differs from post_cover_path.
        // cover_final is set only when cover_found is, so the dereference holds.
        set_video_extra_field(record, hidden_keys::RepositoryOriginalCoverPath, path_text(*cover_found));
    }
    if (frame_final)
    {
        record.video_first_frame_path = path_text(*frame_final);
    }
    // Copies values from the record, so it must run after the record's own changes above. Fields
    // are written straight into the task's map, and absent relative and subtitle paths remove
    // their keys just as on the record.
    auto update_task = [&](state::DownloadTaskSnapshot& task)
    {
        task.downloaded_video_path = record.downloaded_video_path;
        task.transcript_text = record.transcript_text;
        task.video_first_frame_path = record.video_first_frame_path;
        task.post_cover_url = record.post_cover_path;
        auto& fields = task.custom_field_values;
        fields[hidden_keys::RepositoryOriginalVideoPath] = original;
        fields[hidden_keys::RepositoryMaterialMode] = material_mode;
        fields[hidden_keys::RepositoryLinkedAt] = state::now_text(clock);
        set_or_erase(fields, hidden_keys::RepositoryRelativeVideoPath, relative);
        if (transcript.value())
        {
            fields[hidden_keys::TranscriptTextPath] = path_text(*transcript.value());
        }
        if (ocr.value())
        {
            fields[hidden_keys::OcrSubtitleTextPath] = path_text(*ocr.value());
        }
        set_or_erase(fields, hidden_keys::SensevoiceSrtPath, srt_text);
        if (ocr_text)
        {
            fields[hidden_keys::OcrSubtitleText] = *ocr_text;
        }
        if (cover_final)
        {
            task.post_cover_url = path_text(*cover_final);
            if (cover_relative)
            {
                fields[hidden_keys::RepositoryRelativeCoverPath] = *cover_relative;
            }
        }
    };
    // Only the record's own tasks are reached for writing: the others stay shared with the store's cache.
    auto const belongs = [&](state::DownloadTaskSnapshot const& task) { return task_belongs(task, before); };
    // Both histories are updated, so a task in the deleted list carries the same paths as one
    // still listed.
    state.download_task_history.change_where(belongs, update_task);
    state.deleted_task_history.change_where(belongs, update_task);
    // Placed after the last change, so an exception thrown earlier still deletes the copies. From
    // here they belong to the outcome, and a caller whose save fails must pass outcome.created to
    // delete_unsaved_copies.
    rollback.commit();
    RelinkOutcome outcome;
    outcome.video = video_target;
    outcome.created = rollback.created_paths();
    if (mode == RepositoryMaterialRelinkMode::MoveIntoRepository)
    {
        for (auto const& pair : moved_pairs)
        {
            // A move has been a copy up to now; this lists the sources that may go later. The copy
            // must exist, and the two keys must differ: a video already in the material folder has
            // itself as target, and listing it would delete the one file there is.
            if (regular_file_exists(pair.from) && regular_file_exists(pair.to) && key_of(pair.from) != key_of(pair.to))
            {
                outcome.move_sources.push_back(pair.from);
            }
        }
    }
    return outcome;
}

// Folder order matters: an earlier folder's files come first under each name. Folders that overlap
// without being equal are all walked, so a file in a folder and in its listed parent is indexed
// twice, and lookups may return it twice.
VideoPathIndex VideoPathIndex::build(std::vector<fs::path> const& folders)
{
    VideoPathIndex index;
    std::vector<std::string> seen_roots;
    for (auto const& folder : folders)
    {
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
        {
            continue;
        }
        std::string compare = paths::normalize_compare_text(std::string_view(folder.native()));
        if (std::find(seen_roots.begin(), seen_roots.end(), compare) != seen_roots.end())
        {
            continue;
        }
        seen_roots.push_back(std::move(compare));
        // Without links the walk's files are distinct and go in as listed (each name's files are put in
        // path order at the end). A link may name a file another entry names: then the folder's files
        // are those an import lists, sorted with such repeats dropped.
        std::size_t const files_before = index.files_.size();
        // Together with the file count, these lengths mark the state before this folder, so that
        // its entries can be taken back if a link turns up in the middle of the walk.
        std::size_t const paths_before = index.paths_.size();
        std::size_t const loose_before = index.loose_.size();
        bool linked = false;
        import::visit_video_files(folder,
                                  true,
                                  [&](std::string const& path, bool link)
                                  {
                                      linked = linked || link;
                                      if (!linked)
                                      {
                                          index.add(path);
                                      }
                                  });
        if (linked)
        {
            // All three are cut back together: the File entries hold offsets into the two texts,
            // and removing one without the others would leave entries or text that belong to
            // nothing.
            index.files_.resize(files_before);
            index.paths_.resize(paths_before);
            index.loose_.resize(loose_before);
            std::vector<fs::path> files;
            import::collect_video_files(folder, true, files);
            for (auto const& file : files)
            {
                index.add(file.native());
            }
        }
        // Counts walked folders only; skipped ones take no number. The number is the first sort
        // criterion in group.
        ++index.folder_;
    }
    index.finish();
    return index;
}

VideoPathIndex VideoPathIndex::of_files(std::vector<fs::path> const& files)
{
    VideoPathIndex index;
    for (auto const& file : files)
    {
        index.add(file.native());
    }
    index.finish();
    return index;
}

// A path without "/" is wholly a name: rfind gives npos, and npos + 1 wraps to 0. Names that are
// not UTF-8 are dropped before anything is appended, so the texts and files_ stay in step.
void VideoPathIndex::add(std::string_view path)
{
    // A walk makes each path as folder / name: the name is what follows the last "/".
    std::string_view const name = path.substr(path.rfind('/') + 1);
    if (!state::is_valid_utf8(name))
    {
        return;
    }
    File file;
    // Offsets are stored instead of views because paths_ and loose_ move in memory as they grow.
    file.path = paths_.size();
    file.path_size = static_cast<std::uint32_t>(path.size());
    file.name_size = static_cast<std::uint32_t>(name.size());
    paths_.append(path);
    file.loose = loose_.size();
    append_loose_name(name, loose_);
    file.loose_size = static_cast<std::uint32_t>(loose_.size() - file.loose);
    file.folder = folder_;
    files_.push_back(file);
}

// Must run once, after the last add: group appends to the group lists and expects them empty, and
// files added later would not be found.
void VideoPathIndex::finish()
{
    group(Kind::Exact);
    group(Kind::Loose);
}

std::string_view VideoPathIndex::path(std::uint32_t file) const
{
    File const& f = files_[file];
    return std::string_view(paths_).substr(f.path, f.path_size);
}

// The exact name is cut from the end of the path. With "/v/A-b.mp4" stored at offset 10, path_size
// is 10 and name_size 7, so the name starts at 10 + 10 - 7 = 13. Its loose key "abmp4" comes from
// the other text. The views hold until more files are added.
std::string_view VideoPathIndex::key(Kind kind, std::uint32_t file) const
{
    File const& f = files_[file];
    if (kind == Kind::Exact)
    {
        return std::string_view(paths_).substr(f.path + f.path_size - f.name_size, f.name_size);
    }
    return std::string_view(loose_).substr(f.loose, f.loose_size);
}

// Three passes: each file is assigned to the group of its name through the hash table, the group
// sizes are turned into start positions, and the file numbers are laid out group by group in one
// array. This avoids a separate list per name.
void VideoPathIndex::group(Kind kind)
{
    Names& names = kind == Kind::Exact ? exact_ : loose_names_;
    auto const count = static_cast<std::uint32_t>(files_.size());
    std::size_t capacity = 16;
    // The capacity is a power of two, so the mask can stand for a modulo, and at least twice the
    // file count, so a free slot always remains to end a probe. For 20 files it goes 16, 32, 64.
    while (capacity < std::size_t{count} * 2)
    {
        capacity *= 2;
    }
    std::size_t const mask = capacity - 1;
    names.slots.assign(capacity, 0);
    std::vector<std::uint32_t> group_of(count);
    // The start array first serves as the list of group sizes and is converted in place below.
    std::vector<std::uint32_t>& sizes = names.start;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::string_view const wanted = key(kind, i);
        // Linear probing: on a slot taken by another name the search goes to the next one,
        // wrapping round at the end of the table.
        for (std::size_t at = std::hash<std::string_view>{}(wanted) & mask;; at = (at + 1) & mask)
        {
            std::uint32_t const slot = names.slots[at];
            if (slot == 0)
            {
                // Slots hold the group number plus one, since 0 marks a free slot. The number must
                // be taken before the push_back below raises the size.
                names.slots[at] = static_cast<std::uint32_t>(names.first.size()) + 1;
                group_of[i] = static_cast<std::uint32_t>(names.first.size());
                names.first.push_back(i);
                sizes.push_back(1);
                break;
            }
            // Different names can land on the same slot, so the full text is compared, with the
            // group's first file standing for its name.
            if (key(kind, names.first[slot - 1]) == wanted)
            {
                group_of[i] = slot - 1;
                ++sizes[slot - 1];
                break;
            }
        }
    }
    // Sizes become starts; each group's files go in walk order, then into path order folder by folder.
    std::uint32_t total = 0;
    for (auto& size : sizes)
    {
        // exchange writes the running total into the entry and returns the old size to be added.
        // Sizes 2, 1, 3 become starts 0, 2, 3 with a total of 6.
        total += std::exchange(size, total);
    }
    // The closing entry gives the last group its end, so start[g + 1] is valid for every group;
    // the example becomes 0, 2, 3, 6.
    sizes.push_back(total);
    // One write position per group, without the closing entry. With no files start holds just 0,
    // and this copy is empty.
    std::vector<std::uint32_t> next(names.start.begin(), names.start.end() - 1);
    names.members.resize(count);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        names.members[next[group_of[i]]++] = i;
    }
    for (std::size_t g = 0; g + 1 < names.start.size(); ++g)
    {
        auto const begin = names.members.begin() + names.start[g];
        auto const end = names.members.begin() + names.start[g + 1];
        if (end - begin > 1)
        {
            std::sort(begin, end,
                      [&](std::uint32_t a, std::uint32_t b)
                      {
                          // Folder first, so an earlier folder keeps precedence, then path order.
                          // Equal paths fall back to the file number, which gives a fixed order
                          // whatever the sort does with ties.
                          if (files_[a].folder != files_[b].folder)
                          {
                              return files_[a].folder < files_[b].folder;
                          }
                          if (import::path_text_less(path(a), path(b)))
                          {
                              return true;
                          }
                          return !import::path_text_less(path(b), path(a)) && a < b;
                      });
        }
    }
}

// Hash, mask and probe step must stay the same as in group, or names that were stored would not be
// found. The result is a range of file numbers inside members.
std::pair<std::uint32_t const*, std::uint32_t const*> VideoPathIndex::find(Kind kind, std::string_view wanted) const
{
    Names const& names = kind == Kind::Exact ? exact_ : loose_names_;
    // An index that was never finished has no table; without this test the mask would wrap round
    // to the largest value.
    if (names.slots.empty())
    {
        return {nullptr, nullptr};
    }
    std::size_t const mask = names.slots.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(wanted) & mask;; at = (at + 1) & mask)
    {
        std::uint32_t const slot = names.slots[at];
        if (slot == 0)
        {
            return {nullptr, nullptr};
        }
        if (key(kind, names.first[slot - 1]) == wanted)
        {
            std::uint32_t const* members = names.members.data();
            return {members + names.start[slot - 1], members + names.start[slot]};
        }
    }
}

std::vector<fs::path> VideoPathIndex::listed(Kind kind, std::string_view wanted) const
{
    std::vector<fs::path> out;
    auto const [begin, end] = find(kind, wanted);
    for (auto const* at = begin; at != end; ++at)
    {
        out.emplace_back(path(*at));
    }
    return out;
}

std::optional<fs::path> VideoPathIndex::first_of(Kind kind, std::string_view wanted) const
{
    auto const [begin, end] = find(kind, wanted);
    // Covers the pair of null pointers find returns for an unknown name. Otherwise the first entry
    // is the earliest folder's file that is lowest in path order.
    if (begin == end)
    {
        return std::nullopt;
    }
    return fs::path(path(*begin));
}

std::vector<fs::path> VideoPathIndex::files_named(std::string_view name) const
{
    return listed(Kind::Exact, name);
}

// The argument must already be in loose form: "A-b.mp4" finds nothing here, while "abmp4" finds
// that file.
std::vector<fs::path> VideoPathIndex::files_loosely_named(std::string_view loose) const
{
    return listed(Kind::Loose, loose);
}

std::optional<fs::path> VideoPathIndex::first_named(std::string_view name) const
{
    return first_of(Kind::Exact, name);
}

std::optional<fs::path> VideoPathIndex::first_loosely_named(std::string_view loose) const
{
    return first_of(Kind::Loose, loose);
}

Result<std::optional<fs::path>>
resolve_video_item_path_unambiguous(state::VideoItem const& record, fs::path const& root, VideoPathIndex const& index)
{
    // Called without an index, so that stored paths and the material folder are tried first. With
    // the index it would take the first file of a matching name and hide the ambiguity this
    // function is there to report.
    if (auto found = resolve_video_item_path(record, root, nullptr))
    {
        return found;
    }
    std::vector<std::string> const names = candidate_video_names(record);
    std::vector<fs::path> candidates;
    for (auto const& name : names)
    {
        auto found = index.files_named(name);
        candidates.insert(candidates.end(), found.begin(), found.end());
    }
    // Loose names are a second choice, used only when no candidate name has an exact match. An
    // exact match is thus not made ambiguous by files that are merely similar.
    if (candidates.empty())
    {
        for (auto const& name : names)
        {
            auto found = index.files_loosely_named(loose_name(name));
            candidates.insert(candidates.end(), found.begin(), found.end());
        }
    }
    // One file can be listed several times, through two candidate names or two overlapping folders
    // such as the root and its material folder. Sorting puts equal paths side by side, so that
    // comparing with the previous key drops them and the file does not count as its own rival.
    std::sort(candidates.begin(), candidates.end());
    std::vector<fs::path> unique;
    std::string previous;
    for (auto const& candidate : candidates)
    {
        std::string key = key_of(candidate);
        if (!unique.empty() && key == previous)
        {
            continue;
        }
        previous = std::move(key);
        unique.push_back(candidate);
    }
    if (unique.empty())
    {
        return std::optional<fs::path>{};
    }
    if (unique.size() == 1)
    {
        return std::optional<fs::path>(unique.front());
    }
    // A recorded size of zero or less is taken as unknown and does not help to choose.
    if (record.file_size_bytes && *record.file_size_bytes >= 1)
    {
        auto const wanted = static_cast<std::uint64_t>(*record.file_size_bytes);
        std::vector<std::pair<std::uint64_t, fs::path>> distances;
        for (auto const& candidate : unique)
        {
            std::error_code ec;
            auto const size = fs::file_size(candidate, ec);
            // A candidate whose size cannot be read drops out of the comparison but still counts
            // in the number given in the error.
            if (ec)
            {
                continue;
            }
            // Both sizes are unsigned, so the smaller is subtracted from the larger. For a
            // recorded 1000 and files of 990 and 1300 the distances are 10 and 300, and the first
            // is taken; no exact match is required.
            distances.emplace_back(size > wanted ? size - wanted : wanted - size, candidate);
        }
        if (!distances.empty())
        {
            auto const best = std::min_element(distances.begin(), distances.end(),
                                               [](auto const& a, auto const& b) { return a.first < b.first; })
                                  ->first;
            auto const count = std::count_if(distances.begin(), distances.end(),
                                             [&](auto const& entry) { return entry.first == best; });
            // A tie decides nothing: files of 990 and 1010 are both 10 away from 1000, and the
            // ambiguity error below is returned.
            if (count == 1)
            {
                return std::optional<fs::path>(
                    std::find_if(distances.begin(), distances.end(), [&](auto const& e) { return e.first == best; })->second);
            }
        }
    }
    return make_error(ErrorKind::Invalid,
                      "找到 " + std::to_string(unique.size()) + " 个同名候选，无法安全自动重链：" + record.file_name);
}

// The order is a ranking, since the index keeps earlier folders' files first: the open library,
// then the settings' folders, then recent libraries. Repeated or missing folders may be listed;
// VideoPathIndex::build skips them.
std::vector<fs::path> candidate_video_relink_roots(state::AppState const& state)
{
    std::vector<fs::path> out;
    if (state.active_library)
    {
        fs::path const root(state.active_library->root_path);
        out.push_back(root / std::string(MaterialFolderName));
        out.push_back(root);
    }
    auto add = [&](std::string const& text)
    {
        if (!state::is_blank(text))
        {
            out.push_back(normalize_local_path_input(text));
        }
    };
    add(state.settings.download_dir);
    add(state.settings.video_library_dir);
    for (auto const& folder : state.settings.library_scan_directories)
    {
        add(folder);
    }
    for (auto const& folder : state.settings.watched_folder_paths)
    {
        add(folder);
    }
    for (auto const& recent : state.recent_repositories)
    {
        fs::path const root = normalize_local_path_input(recent.root_path);
        out.push_back(root / std::string(MaterialFolderName));
        out.push_back(root);
    }
    return out;
}

std::map<uuid::Uuid, Result<fs::path>>
resolve_videos_for_action(state::AppState& state,
                          std::vector<uuid::Uuid> const& ids,
                          state::Clock const& clock,
                          IndexBuilder const& build_index)
{
    std::map<uuid::Uuid, Result<fs::path>> out;
    if (!state.active_library || state::is_blank(state.active_library->root_path))
    {
        for (auto const& id : ids)
        {
            // An id may occur twice in `ids`; assigning replaces the earlier entry, so the map
            // holds one result per id.
            out.insert_or_assign(id, Result<fs::path>(make_error(ErrorKind::Invalid, "请先打开视频库")));
        }
        return out;
    }
    fs::path const root(state.active_library->root_path);
    // Kept across the loop so that the walk over the folders is paid for once. It stays usable
    // after a relink, because links in place neither move nor copy videos.
    std::optional<VideoPathIndex> index;
    bool changed = false;
    for (auto const& id : ids)
    {
        auto record = state.videos.find_if([&](state::VideoItem const& item) { return item.id == id; });
        if (record == state.videos.end())
        {
            out.insert_or_assign(id, Result<fs::path>(make_error(ErrorKind::NotFound, "未找到视频记录")));
            continue;
        }
        std::optional<fs::path> found = resolve_video_item_path(*record, root, nullptr);
        if (!found)
        {
            if (!index)
            {
                auto const roots = candidate_video_relink_roots(state);
                // An empty builder, the default argument, means the real walk.
                index = build_index ? build_index(roots) : VideoPathIndex::build(roots);
            }
            // Only an unambiguous find is relinked and saved: a guess among same-name files would
            // silently point the record at another video.
            auto unambiguous = resolve_video_item_path_unambiguous(*record, root, *index);
            if (!unambiguous)
            {
                out.insert_or_assign(id, Result<fs::path>(unambiguous.error()));
                continue;
            }
            found = unambiguous.value();
        }
        if (!found)
        {
            out.insert_or_assign(
                id, Result<fs::path>(make_error(ErrorKind::NotFound,
                                                "本地视频不存在，自动重连未找到匹配文件：" + record->file_name +
                                                    "。请使用“重新链接此视频”手动选择。")));
            continue;
        }
        if (record->downloaded_video_path)
        {
            if (auto current = existing_local_video_path(*record->downloaded_video_path);
                current && current->lexically_normal() == found->lexically_normal())
            {
                out.insert_or_assign(id, Result<fs::path>(*found));
                continue;
            }
        }
        // Reached when the file was found some other way than by the stored path, for instance by
        // the relative key or by name. Linking in place brings the record's paths and its tasks up
        // to date without copying the video.
        auto relinked = relink_video_record(state, id, *found, RepositoryMaterialRelinkMode::LinkInPlace, clock);
        if (!relinked)
        {
            out.insert_or_assign(id, Result<fs::path>(relinked.error()));
            continue;
        }
        changed = true;
        out.insert_or_assign(id, Result<fs::path>(relinked.value().video));
    }
    if (changed)
    {
        // Done once after the loop, as it goes over the whole state and not just the relinked
        // records. If no record changed, this pass is skipped.
        normalize_repository_paths(state, root);
    }
    return out;
}

// A batch of one id, so that single and batch actions follow the same rules, including the relink
// of a file found elsewhere. The state may therefore change.
Result<fs::path> resolve_video_for_action(state::AppState& state, uuid::Uuid const& id, state::Clock const& clock)
{
    auto resolved = resolve_videos_for_action(state, {id}, clock);
    auto it = resolved.find(id);
    if (it == resolved.end())
    {
        return make_error(ErrorKind::NotFound, "未找到视频记录");
    }
    return std::move(it->second);
}

// The state is const, so a file found elsewhere is returned without relinking the record.
// Same-name files are not an error here either: the resolver takes the first in index order, which
// costs at most a wrong view and no wrong record.
Result<fs::path> resolve_video_for_read_only_view(state::AppState const& state, uuid::Uuid const& id)
{
    if (!state.active_library)
    {
        return make_error(ErrorKind::Invalid, "请先打开视频库");
    }
    auto record = state.videos.find_if([&](state::VideoItem const& item) { return item.id == id; });
    if (record == state.videos.end())
    {
        return make_error(ErrorKind::NotFound, "未找到视频记录");
    }
    fs::path const root(state.active_library->root_path);
    if (auto found = resolve_video_item_path(*record, root, nullptr))
    {
        return *found;
    }
    // Built anew on each call that gets this far, which means walking all candidate folders; the
    // lookup above keeps this away from records whose file is in place.
    VideoPathIndex const index = VideoPathIndex::build(candidate_video_relink_roots(state));
    if (auto found = resolve_video_item_path(*record, root, &index))
    {
        return *found;
    }
    return make_error(ErrorKind::NotFound, "本地视频不存在，自动重连未找到匹配文件：" + record->file_name);
}

bool record_needs_relink(state::VideoItem const& record)
{
    // Answered without touching the disk: a path from another system cannot name a file here.
    if (!record.downloaded_video_path || is_foreign_video_path(*record.downloaded_video_path))
    {
        return true;
    }
    // Looks at the stored path alone. A record that the resolver could still find by its relative
    // key or its name is therefore reported too, as is one whose path is blank or names a folder.
    return !regular_file_exists(normalize_local_path_input(*record.downloaded_video_path));
}

} // namespace repository::relink
