/*
 * Builds a self-contained copy of the open library, or of chosen records, in a new folder. A
 * preflight counts what the records name but the disk lacks; missing subtitles or attachments stop
 * the work, other gaps lead to a package reported as partial. Files are copied into a staging
 * folder while a copy of the state is rewritten to point at them, and the matching download tasks
 * follow their record. The database text is then rebased from the staging path to the final one,
 * written with a report, and the folder is committed; the open library's own state gains just a
 * status text and a log entry.
 */
#include "commands/complete_package.hpp"

#include <set>
#include <system_error>

#include "base/url.hpp"
#include "commands/library.hpp"
#include "commands/media.hpp"
#include "downloader/metadata.hpp"
#include "json/value.hpp"
#include "repository/attachments.hpp"
#include "repository/database.hpp"
#include "repository/export_portable.hpp"
#include "repository/fs_utils.hpp"
#include "repository/records.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/task_match.hpp"
#include "repository/transcript.hpp"
#include "state/error_text.hpp"
#include "state/runtime_log.hpp"
#include "state/text.hpp"
#include "state/video_normalize.hpp"
#include "transcription/srt.hpp"

namespace commands::complete_package
{

namespace
{

namespace fs = std::filesystem;

constexpr std::string_view NoLibraryText = "请先创建或打开一个视频库";
constexpr std::string_view NothingChosenText = "当前没有可打包的视频记录。";
constexpr std::string_view FallbackPackageName = "Movuna完整视频库";
// Folder inside the package for the videos; transcripts and subtitles are named after the packaged
// video and so land beside it.
constexpr std::string_view MaterialFolder = "视频下载与文稿";
constexpr std::string_view AttachmentListKey = hidden_keys::RepositoryRelativeAttachmentPaths;

[[nodiscard]] std::optional<std::string> hidden(state::VideoItem const& record, std::string_view key)
{
    return state::video_hidden_field(record, key);
}

// Drops the key from both maps, so that a path into the source library cannot survive in one after
// it was removed from the other.
void erase_hidden(state::VideoItem& record, std::string_view key)
{
    record.custom_field_values.erase(std::string(key));
    record.extra_fields.erase(std::string(key));
}

[[nodiscard]] std::string lossy(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

// The recorded-asset test: missing only when some non-blank path is recorded and none of them exists.
[[nodiscard]] std::optional<fs::path> first_existing_recorded(fs::path const& root,
                                                              std::initializer_list<std::optional<std::string>> paths,
                                                              bool& any_recorded)
{
    // Reset on entry, so a caller can reuse one flag for several lookups. For no path and "  " the
    // result is empty and the flag false: nothing was recorded, hence nothing is missing.
    any_recorded = false;
    for (auto const& stored : paths)
    {
        if (!stored || state::is_blank(*stored))
        {
            continue;
        }
        any_recorded = true;
        // The order of the list is the priority: the first path that resolves wins and the later
        // ones are not looked at.
        if (auto found = repository::relink::existing_packaged_file_path(root, *stored))
        {
            return found;
        }
    }
    return std::nullopt;
}

// Three separate signs make a subtitle required: a recorded SRT path, or either of the two
// transcript source fields naming "srtSubtitle". An absent hidden value compares unequal, so it
// needs no test of its own.
[[nodiscard]] bool needs_subtitle(state::VideoItem const& record)
{
    auto const srt = hidden(record, hidden_keys::SensevoiceSrtPath);
    return (srt && !state::is_blank(*srt)) || record.transcript_source == "srtSubtitle" ||
           hidden(record, hidden_keys::TranscriptSource) == "srtSubtitle";
}

// Looks for the SRT by the video's stem, not by the recorded SRT path. A file that cannot be read
// or holds only blanks counts as missing too.
[[nodiscard]] bool subtitle_missing(fs::path const& video)
{
    auto path = srt::secure_same_stem_srt_path(video);
    std::error_code error;
    if (!path || !fs::is_regular_file(path.value(), error))
    {
        return true;
    }
    auto text = srt::read_srt_text_bounded(path.value());
    return !text || state::is_blank(text.value());
}

// No ids means the whole library. Otherwise the result keeps the library's order, not that of
// `ids`; repeated ids collapse in the set, and an id without a record is passed over silently.
[[nodiscard]] state::VideoList choose(state::AppState const& state, std::vector<uuid::Uuid> const& ids)
{
    if (ids.empty())
    {
        return state.videos;
    }
    std::set<uuid::Uuid> const wanted(ids.begin(), ids.end());
    state::VideoList out;
    for (auto const& video : std::as_const(state.videos))
    {
        if (wanted.contains(video.id))
        {
            out.push_back(video);
        }
    }
    return out;
}

// A path that would leave the staging folder is refused before anything is written there.
[[nodiscard]] Result<void> check_inside(fs::path const& staging, fs::path const& path)
{
    // Purely lexical, so the path need not exist yet. With staging "/s/p", the path "/s/p/../x"
    // normalises to "/s/x", which is "../x" relative to staging and is refused. An empty relative
    // path means that the two have no common base.
    fs::path const normal = path.lexically_normal();
    fs::path const relative = normal.lexically_relative(staging.lexically_normal());
    if (relative.empty() || *relative.begin() == "..")
    {
        return make_error(ErrorKind::Invalid, "打包路径越过了打包目录：" + lossy(path));
    }
    return {};
}

// The extension comes without its dot and in its own case: "a.JPG" gives "JPG". Both "a" and "a."
// give the fallback, as does an extension that is not valid UTF-8.
[[nodiscard]] std::string extension_or(fs::path const& path, std::string_view fallback)
{
    std::string extension = path.extension().string();
    if (!extension.empty())
    {
        extension.erase(0, 1);
    }
    return extension.empty() || !state::is_valid_utf8(extension) ? std::string(fallback) : extension;
}

[[nodiscard]] std::string stem_or(fs::path const& path, std::string_view fallback)
{
    std::string const stem = path.stem().string();
    return stem.empty() || !state::is_valid_utf8(stem) ? std::string(fallback) : stem;
}

// Running totals over the whole package, passed by reference through each record. They count files
// written, unlike the preflight, which counts what is missing.
struct Counts
{
    std::uint64_t videos = 0;
    // Transcripts, OCR texts, subtitles, attachments, covers and first frames; the videos are
    // counted apart.
    std::uint64_t assets = 0;
};

// A written transcript file goes into the record's path field and its hidden key; none clears both.
void store_sidecar(state::VideoItem& record,
                   std::optional<fs::path> const& written,
                   std::optional<std::string>& field,
                   std::string_view key,
                   Counts& counts)
{
    if (written)
    {
        // This is a path inside staging, as are the others put into the record. They stay so until
        // the serialised text is rebased at the end.
        field = lossy(*written);
        record.custom_field_values[std::string(key)] = *field;
        ++counts.assets;
    }
    else
    {
        field.reset();
        erase_hidden(record, key);
    }
}

// Callers must go on with the returned path, not with `name`: the target is chosen by the
// unique-name helper. The check against leaving staging comes before the copy, so a refused target
// receives no data.
[[nodiscard]] Result<fs::path> copy_into(fs::path const& staging,
                                         fs::path const& folder,
                                         std::string const& name,
                                         fs::path const& source)
{
    auto target = repository::records::unique_file_path(folder, name);
    if (!target)
    {
        return target.error();
    }
    if (auto inside = check_inside(staging, target.value()); !inside)
    {
        return inside.error();
    }
    if (auto copied = repository::fs_utils::atomic_copy_nonempty_regular_file(source, target.value()); !copied)
    {
        return copied.error();
    }
    return target;
}

// Brings one task in line with its packaged record, so that the package's task history does not
// point back at the source library. A task that belongs to another record is left alone.
void sync_packaged_task_assets(state::DownloadTaskSnapshot& task,
                               state::VideoItem const& before,
                               state::VideoItem const& after,
                               fs::path const& staging)
{
    // Matched against the record as it was: the task still describes the source library, while
    // `after` already carries staging paths and perhaps a new file name.
    if (!repository::task_match::task_matches_video(task, before))
    {
        return;
    }
    auto relative = [&](std::optional<std::string> const& path) -> std::optional<std::string>
    {
        if (!path)
        {
            return std::nullopt;
        }
        return repository::relink::repository_relative_path(staging, fs::path(*path));
    };
    // Copied even when empty, so a task whose video is missing loses its old path as well.
    task.downloaded_video_path = after.downloaded_video_path;
    if (auto rel = relative(after.downloaded_video_path))
    {
        task.custom_field_values[hidden_keys::RepositoryRelativeVideoPath] = *rel;
    }
    // The local cover takes precedence over the URL. When the record has neither, the task's cover
    // is cleared too.
    task.post_cover_url = after.post_cover_path ? after.post_cover_path : after.post_cover_url;
    if (auto rel = relative(task.post_cover_url))
    {
        task.custom_field_values[hidden_keys::RepositoryRelativeCoverPath] = *rel;
    }
    task.transcript_text = after.transcript_text;
    if (after.transcript_path)
    {
        task.custom_field_values[hidden_keys::TranscriptTextPath] = *after.transcript_path;
    }
    if (after.ocr_transcript_path)
    {
        task.custom_field_values[hidden_keys::OcrSubtitleTextPath] = *after.ocr_transcript_path;
    }
    for (std::string_view key : {hidden_keys::OcrSubtitleText, hidden_keys::TranscriptSource, hidden_keys::TranscriptStorageSchema,
                                 hidden_keys::TranscriptRichHtml, hidden_keys::OcrTranscriptRichHtml, hidden_keys::SensevoiceSrtPath,
                                 hidden_keys::RepositoryRelativeAttachmentPaths})
    {
        // The record decides both ways: a key it has is copied, and a key it lacks is removed from
        // the task, which would otherwise keep, say, the subtitle path of the source library.
        if (auto value = hidden(after, key))
        {
            task.custom_field_values[std::string(key)] = *value;
        }
        else
        {
            task.custom_field_values.erase(std::string(key));
        }
    }
    // Comes after the loop on purpose: the record's visible OCR text overrides the hidden copy the
    // loop may just have set or removed.
    if (after.ocr_text && !state::is_blank(*after.ocr_text))
    {
        task.custom_field_values[hidden_keys::OcrSubtitleText] = *after.ocr_text;
    }
    // The defaults fill in only what the loop left absent; a source or schema given by the record
    // stays.
    if (!task.custom_field_values.contains(hidden_keys::TranscriptSource))
    {
        task.custom_field_values[hidden_keys::TranscriptSource] = state::resolved_transcript_source(after);
    }
    if (!task.custom_field_values.contains(hidden_keys::TranscriptStorageSchema))
    {
        task.custom_field_values[hidden_keys::TranscriptStorageSchema] = "markdownTripleV2";
    }
    task.custom_field_values.erase(hidden_keys::OcrTranscriptSrtPath);
    task.extra_fields.erase(hidden_keys::OcrTranscriptSrtPath);
}

// Copies one record's files and rewrites the record to match. The video goes first, because the
// sidecars, cover and frame take their names from its packaged path. An error leaves the record
// half rewritten, so the caller must give up the whole package, as it does.
[[nodiscard]] Result<void> package_record(state::AppState const& source_state,
                                          state::VideoItem& record,
                                          fs::path const& root,
                                          fs::path const& staging,
                                          std::vector<state::DownloadTaskSnapshot*> const& tasks,
                                          Counts& counts)
{
    // The source side of each lookup below reads this snapshot; `record` changes step by step and
    // soon names files in staging.
    state::VideoItem const before = record;
    fs::path const material = staging / MaterialFolder;
    auto const source_video = repository::relink::resolve_video_item_path(before, root);
    fs::path packaged;
    if (source_video)
    {
        std::string name = source_video->filename().string();
        if (!state::is_valid_utf8(name) || name.empty())
        {
            name = "video.mp4";
        }
        auto copied = copy_into(staging, material, name, *source_video);
        if (!copied)
        {
            return copied.error();
        }
        packaged = copied.value();
        record.downloaded_video_path = lossy(packaged);
        // Taken from the file actually created, whose name may differ from the one asked for.
        record.file_name = packaged.filename().string();
        erase_hidden(record, hidden_keys::LocalVideoMissing);
        ++counts.videos;
    }
    else
    {
        // A missing video does not end the work. The record is marked, and `packaged` becomes the
        // path the video would have had, so a transcript or cover can still be named after it.
        record.downloaded_video_path.reset();
        record.custom_field_values[hidden_keys::LocalVideoMissing] = "true";
        // Only the last component, made safe: a stored "../../x.mp4" must not lead the sidecars out.
        std::string const fallback = "missing-" + uuid::to_string(before.id) + ".mp4";
        std::string const last = repository::relink::portable_file_name(before.file_name);
        packaged = material / downloader::metadata::sanitize_name(last, fallback);
    }
    // Matters for the branch without a video: the copied path was already checked, but the made-up
    // one was not, and the sidecars are written next to it.
    if (auto inside = check_inside(staging, packaged); !inside)
    {
        return inside;
    }

    bool recorded = false;
    // The sources in order: a recorded file, then one lying beside the source video, then the text
    // kept in the record. The flag is needed only for the call; its value is not used here.
    std::optional<fs::path> speech = first_existing_recorded(root, {before.transcript_path, hidden(before, hidden_keys::TranscriptTextPath)}, recorded);
    if (!speech && source_video)
    {
        if (auto beside = repository::relink::transcript_text_from_sidecar(*source_video))
        {
            speech = beside->path;
        }
    }
    auto speech_file = package_transcript_sidecar(packaged, speech, before.transcript_text, TranscriptKind::Speech);
    if (!speech_file)
    {
        return speech_file.error();
    }
    store_sidecar(record, speech_file.value(), record.transcript_path, hidden_keys::TranscriptTextPath, counts);

    std::optional<fs::path> ocr = first_existing_recorded(root, {before.ocr_transcript_path, hidden(before, hidden_keys::OcrSubtitleTextPath)}, recorded);
    std::error_code error;
    // The same fallback for OCR text, looked for under the OCR sidecar name of the source video.
    if (!ocr && source_video && fs::is_regular_file(repository::transcript::ocr_sidecar_path(*source_video), error))
    {
        ocr = repository::transcript::ocr_sidecar_path(*source_video);
    }
    auto ocr_file = package_transcript_sidecar(packaged, ocr, before.ocr_text, TranscriptKind::Ocr);
    if (!ocr_file)
    {
        return ocr_file.error();
    }
    store_sidecar(record, ocr_file.value(), record.ocr_transcript_path, hidden_keys::OcrSubtitleTextPath, counts);

    // Removed up front and set again only after a subtitle was copied, so the key never names a
    // file outside the package.
    erase_hidden(record, hidden_keys::SensevoiceSrtPath);
    if (source_video)
    {
        auto subtitle = repository::relink::copy_subtitle_sidecar_for_package(*source_video, packaged);
        if (!subtitle)
        {
            return subtitle.error();
        }
        if (subtitle.value())
        {
            record.custom_field_values[hidden_keys::SensevoiceSrtPath] = lossy(*subtitle.value());
            ++counts.assets;
        }
    }

    // Given the source state and the snapshot, since the attachments still have to be found in the
    // open library.
    auto attached = attachments::copy_video_attachments_for_package(source_state, before, staging);
    if (!attached)
    {
        return attached.error();
    }
    erase_hidden(record, AttachmentListKey);
    if (!attached.value().empty())
    {
        auto list = attachments::attachment_paths_json(attached.value());
        if (!list)
        {
            return list.error();
        }
        record.custom_field_values[std::string(AttachmentListKey)] = list.value();
        counts.assets += attached.value().size();
    }

    // Cover and frame take the video's stem but keep their own extension: for "clip.mp4" and
    // "a.png" the cover is asked for as "clip.png" and the frame, from a JPEG, as "clip-首帧.jpg".
    std::string const stem = stem_or(packaged, "");
    if (auto cover = commands::media::existing_post_cover_path(before, root))
    {
        auto copied = copy_into(staging, staging / "封面图", (stem.empty() ? "cover" : stem) + "." + extension_or(*cover, "jpg"), *cover);
        if (!copied)
        {
            return copied.error();
        }
        record.post_cover_path = lossy(copied.value());
        // Both fields name the packaged file, so the package shows its own copy instead of the
        // earlier URL.
        record.post_cover_url = record.post_cover_path;
        record.custom_field_values[hidden_keys::RepositoryRelativeCoverPath] =
            repository::relink::repository_relative_path(staging, copied.value()).value_or("");
        ++counts.assets;
    }
    else
    {
        record.post_cover_path.reset();
        record.post_cover_url.reset();
        erase_hidden(record, hidden_keys::RepositoryRelativeCoverPath);
    }
    if (auto frame = commands::media::existing_first_frame_path(before, root))
    {
        auto copied = copy_into(staging, staging / "视频首帧",
                                (stem.empty() ? "frame" : stem) + "-首帧." + extension_or(*frame, "jpg"), *frame);
        if (!copied)
        {
            return copied.error();
        }
        record.video_first_frame_path = lossy(copied.value());
        ++counts.assets;
    }
    else
    {
        record.video_first_frame_path.reset();
    }
    erase_hidden(record, hidden_keys::OcrTranscriptSrtPath);
    // Last, because the tasks copy the finished fields of the record. Every task is offered to
    // every record, and the match inside decides.
    for (auto* task : tasks)
    {
        sync_packaged_task_assets(*task, before, record, staging);
    }
    return {};
}

[[nodiscard]] std::string report_text(CompletePackagePreflight const& preflight,
                                      Counts const& counts,
                                      fs::path const& database)
{
    // nlohmann's default object keeps keys in ascending order, as the report wants.
    nlohmann::json report;
    report["complete"] = preflight.complete();
    report["copiedAssetCount"] = counts.assets;
    report["copiedVideoCount"] = counts.videos;
    report["databasePath"] = lossy(database);
    // Parsed into the default object, so the nested keys are sorted as well: "availableVideoCount"
    // comes first here, though the preflight's own text starts with "totalRecordCount".
    report["preflight"] = nlohmann::json::parse(preflight.to_json_text());
    return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// Needs all five missing counts at zero; the total and the available count play no part.
bool CompletePackagePreflight::complete() const noexcept
{
    return missing_video_count == 0 && missing_transcript_asset_count == 0 && missing_cover_asset_count == 0 &&
           missing_srt_asset_count == 0 && missing_attachment_asset_count == 0;
}

std::string CompletePackagePreflight::to_json_text() const
{
    // The ordered type keeps the fields in the sequence written here.
    nlohmann::ordered_json out;
    out["totalRecordCount"] = total_record_count;
    out["availableVideoCount"] = available_video_count;
    out["missingVideoCount"] = missing_video_count;
    out["missingTranscriptAssetCount"] = missing_transcript_asset_count;
    out["missingCoverAssetCount"] = missing_cover_asset_count;
    out["missingSrtAssetCount"] = missing_srt_asset_count;
    out["missingAttachmentAssetCount"] = missing_attachment_asset_count;
    out["missingVideoNames"] = missing_video_names;
    // File names come from stored records; the replace handler substitutes invalid UTF-8, where
    // the default handler would throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads the disk but changes nothing, so the inspection and the packaging can share it. Only
// assets that a record claims to have are counted as missing; a record that never had a transcript
// or a cover does not make the package incomplete.
CompletePackagePreflight complete_package_preflight(state::AppState const& state,
                                                    state::VideoList const& records,
                                                    fs::path const& root)
{
    CompletePackagePreflight preflight;
    preflight.total_record_count = records.size();
    for (auto const& record : records)
    {
        auto const video = repository::relink::resolve_video_item_path(record, root);
        if (video)
        {
            ++preflight.available_video_count;
        }
        else
        {
            ++preflight.missing_video_count;
            preflight.missing_video_names.push_back(record.file_name);
        }
        bool recorded = false;
        // The order of the three tests matters: the lookup sets `recorded`, which is read after
        // it. Text kept in the record makes a lost file harmless, as the packaging can write the
        // sidecar from that text.
        if ((!record.transcript_text || state::is_blank(*record.transcript_text)) &&
            !first_existing_recorded(root, {record.transcript_path, hidden(record, hidden_keys::TranscriptTextPath)}, recorded) &&
            recorded)
        {
            ++preflight.missing_transcript_asset_count;
        }
        if ((!record.ocr_text || state::is_blank(*record.ocr_text)) &&
            !first_existing_recorded(root, {record.ocr_transcript_path, hidden(record, hidden_keys::OcrSubtitleTextPath)}, recorded) &&
            recorded)
        {
            // Shares the counter with the speech transcript, so one record can add 2.
            ++preflight.missing_transcript_asset_count;
        }
        bool const names_cover = (record.post_cover_path && !state::is_blank(*record.post_cover_path)) ||
                                 (record.post_cover_url && !state::is_blank(*record.post_cover_url)) ||
                                 (record.video_first_frame_path && !state::is_blank(*record.video_first_frame_path));
        // One existing picture of the two is enough, and a record adds at most 1 here even if it
        // names both.
        if (names_cover && !commands::media::existing_post_cover_path(record, root) &&
            !commands::media::existing_first_frame_path(record, root))
        {
            ++preflight.missing_cover_asset_count;
        }
        // The subtitle is looked up beside the video, so a record that needs one and has lost its
        // video counts as missing both. That stops the packaging, whereas a missing video alone
        // does not.
        if (needs_subtitle(record) && (!video || subtitle_missing(*video)))
        {
            ++preflight.missing_srt_asset_count;
        }
        fs::path const attachment_root = root / "附件";
        for (auto const& entry : attachments::parse_attachment_paths(hidden(record, AttachmentListKey)))
        {
            auto const joined = repository::relink::portable_relative_path(root, entry);
            std::error_code error;
            bool ok = false;
            if (joined && fs::is_regular_file(*joined, error))
            {
                // Both sides are resolved, so links are followed before the comparison: a link in
                // "附件" that leads out of it gives a relative path starting with "..", and the
                // entry counts as missing.
                fs::path const real = fs::weakly_canonical(*joined, error);
                fs::path const base = fs::weakly_canonical(attachment_root, error);
                auto const rel = real.lexically_relative(base);
                ok = !error && !rel.empty() && *rel.begin() != "..";
            }
            if (!ok)
            {
                ++preflight.missing_attachment_asset_count;
            }
        }
    }
    (void)state;
    return preflight;
}

// Writes one transcript beside the packaged video and returns its path, or an empty optional when
// there is nothing to write. An existing source file wins over the text in the record; the text
// serves when no source is given or the given one is not a regular file.
Result<std::optional<fs::path>> package_transcript_sidecar(fs::path const& packaged_video,
                                                           std::optional<fs::path> const& source,
                                                           std::optional<std::string> const& inline_text,
                                                           TranscriptKind kind)
{
    bool const has_text = inline_text && !state::is_blank(*inline_text);
    if (!source && !has_text)
    {
        return std::optional<fs::path>{};
    }
    // Speech text replaces the video's extension, "clip.mp4" to "clip.txt"; OCR text has its own
    // sidecar name, which keeps the two apart.
    fs::path const target = kind == TranscriptKind::Speech ? fs::path(packaged_video).replace_extension("txt")
                                                           : repository::transcript::ocr_sidecar_path(packaged_video);
    std::error_code error;
    if (source && fs::is_regular_file(*source, error))
    {
        if (auto copied = repository::fs_utils::atomic_copy_file(*source, target); !copied)
        {
            return copied.error();
        }
    }
    else if (has_text)
    {
        bool const existed = fs::exists(target, error);
        if (auto written = repository::fs_utils::atomic_write_text(target, state::trim(*inline_text), existed); !written)
        {
            return written.error();
        }
    }
    // Asks the disk instead of assuming success: a source that is no regular file, with no text to
    // replace it, reaches this point without a write.
    if (fs::is_regular_file(target, error))
    {
        return std::optional<fs::path>{target};
    }
    return std::optional<fs::path>{};
}

// Replaces the staging path with the final one throughout the serialised database. It works on the
// text, so paths in nested or unknown fields are covered without listing them.
std::string rebase_serialized_package_paths(std::string_view text, fs::path const& staging_root, fs::path const& final_root)
{
    // The search has to use the path as JSON writes it: a quote in a folder name appears in the
    // text as \" and would not match the raw path. The substr removes the two enclosing quotes.
    auto escaped = [](fs::path const& path)
    {
        std::string const quoted = nlohmann::json(lossy(path)).dump();
        return quoted.substr(1, quoted.size() - 2);
    };
    std::string const from = escaped(staging_root);
    std::string const to = escaped(final_root);
    std::string out(text);
    // An empty search string is found at every position, so there is nothing sensible to replace.
    if (from.empty())
    {
        return out;
    }
    std::size_t at = 0;
    while ((at = out.find(from, at)) != std::string::npos)
    {
        out.replace(at, from.size(), to);
        // Continues behind the inserted text. Were "/p/x" replaced by "/p/x2" and searched again
        // from the same place, it would be found there for ever.
        at += to.size();
    }
    return out;
}

std::string complete_package_status_text(CompletePackagePreflight const& preflight,
                                         std::uint64_t copied_videos,
                                         std::uint64_t copied_assets,
                                         fs::path const& report)
{
    if (preflight.complete())
    {
        return "完整视频库已打包：复制视频 " + std::to_string(copied_videos) + " 个，素材 " +
               std::to_string(copied_assets) + " 个；报告：" + lossy(report);
    }
    // The four kinds of asset are added up, while videos are named apart: 1 transcript and 2
    // covers read as 3 missing assets.
    std::uint64_t const missing_assets = preflight.missing_transcript_asset_count + preflight.missing_cover_asset_count +
                                         preflight.missing_srt_asset_count + preflight.missing_attachment_asset_count;
    return "视频库已部分打包：复制视频 " + std::to_string(copied_videos) + " 个，缺失视频 " +
           std::to_string(preflight.missing_video_count) + " 个，缺失已记录素材 " + std::to_string(missing_assets) +
           " 个；不能视为完整包。报告：" + lossy(report);
}

// Answers with the preflight alone; the loaded state is only read and nothing is saved.
Result<CompletePackagePreflight> inspect_complete_video_library_package(library::Context& context,
                                                                       std::vector<uuid::Uuid> const& ids)
{
    auto locked = state_store::lock_and_load(context.backend, context.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto const& state = locked->state;
    if (!state.active_library)
    {
        return make_error(ErrorKind::Invalid, std::string(NoLibraryText));
    }
    auto const records = choose(state, ids);
    if (records.empty())
    {
        return make_error(ErrorKind::Invalid, std::string(NothingChosenText));
    }
    return complete_package_preflight(state, records, state.active_library->root_path);
}

// Refusals come before the target folder is touched. After that, all writing goes to staging until
// the commit, and an error on the way returns without committing.
Result<state::AppState> package_complete_video_library(library::Context& context,
                                                       std::string_view target_dir,
                                                       std::vector<uuid::Uuid> const& ids)
{
    auto locked = state_store::lock_and_load(context.backend, context.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    state::AppState state = std::move(locked->state);
    if (!state.active_library)
    {
        return make_error(ErrorKind::Invalid, std::string(NoLibraryText));
    }
    // Before the save: a refused place must leave the library file as it was (its automatic name too).
    if (std::string_view const given = state::trim(target_dir); !given.empty())
    {
        if (auto allowed = library::check_write_target(
                context, fs::path{std::string(given)}, repository::paths::WriteTargetKind::Folder, &state);
            !allowed)
        {
            return allowed.error();
        }
    }
    if (auto saved = context.store.save_active_library(state); !saved)
    {
        return saved.error();
    }
    // Root and records are read after the save, so a change it makes to the state reaches the
    // package too.
    fs::path const root{state.active_library->root_path};
    state::VideoList records = choose(state, ids);
    if (records.empty())
    {
        return make_error(ErrorKind::Invalid, std::string(NothingChosenText));
    }
    CompletePackagePreflight const preflight = complete_package_preflight(state, records, root);
    // Only these two kinds stop the command. Missing videos, transcripts and covers go on to a
    // package whose report and status call it partial.
    if (preflight.missing_srt_asset_count != 0 || preflight.missing_attachment_asset_count != 0)
    {
        return make_error(ErrorKind::Invalid, "完整打包已停止：缺失或不安全的 SRT " +
                                                  std::to_string(preflight.missing_srt_asset_count) + " 个、附件 " +
                                                  std::to_string(preflight.missing_attachment_asset_count) +
                                                  " 个。请恢复文件或取消关联后重试。");
    }
    std::string_view const trimmed = state::trim(target_dir);
    // A blank target passes the earlier place check and is refused here, after the preflight, so
    // missing subtitles or attachments are reported first.
    if (trimmed.empty())
    {
        return make_error(ErrorKind::Invalid, "请选择完整视频库打包目录。");
    }
    fs::path const target{std::string(trimmed)};
    std::error_code error;
    fs::create_directories(target, error);
    // Only the error code counts: create_directories also returns false when the folder already
    // exists.
    if (error)
    {
        return make_error(ErrorKind::Io, state::display_error(error));
    }
    std::string const package_name = downloader::metadata::sanitize_name(state.active_library->display_name, FallbackPackageName);
    auto directory = repository::database::TransactionalDirectory::create(target, package_name);
    if (!directory)
    {
        return directory.error();
    }
    fs::path const staging = directory.value().staging_path();
    // Until the commit this path serves only as text, for the names and paths written into the
    // package; the files go to `staging`.
    fs::path const final_root = directory.value().final_path();
    if (auto dirs = repository::database::ensure_library_dirs(staging); !dirs)
    {
        return dirs.error();
    }

    // The packaging rewrites paths in this copy. `state` keeps describing the open library and is
    // the one saved at the end.
    state::AppState copy = state;
    copy.videos = records;
    auto const belongs = [&](state::DownloadTaskSnapshot const& task)
    {
        return std::any_of(records.begin(), records.end(),
                           [&](auto const& record) { return repository::task_match::task_matches_video(task, record); });
    };
    erase_if(copy.download_task_history, [&](auto const& task) { return !belongs(task); });
    erase_if(copy.deleted_task_history, [&](auto const& task) { return !belongs(task); });
    // Pointers into the copy's two lists, gathered after the filtering. Adding or removing a task
    // from here until the last record is packaged would leave them dangling.
    std::vector<state::DownloadTaskSnapshot*> tasks;
    for (auto* list : {&copy.download_task_history, &copy.deleted_task_history})
    {
        for (auto& task : *list)
        {
            tasks.push_back(&task);
        }
    }
    Counts counts;
    for (auto& record : copy.videos)
    {
        // Receives the original state for finding files, while the record and the tasks belong to
        // the copy.
        if (auto done = package_record(state, record, root, staging, tasks, counts); !done)
        {
            return done.error();
        }
    }

    std::string database_name = fs::path(state.active_library->database_path).filename().string();
    if (database_name.empty() || !state::is_valid_utf8(database_name))
    {
        database_name = "Movuna文件.mvlb";
    }
    // Read from the folder itself, not from `package_name`, so the library's name agrees with the
    // folder it lies in.
    std::string final_name = final_root.filename().string();
    if (!state::is_valid_utf8(final_name))
    {
        final_name = state.active_library->display_name;
    }
    fs::path const final_database = final_root / database_name;
    // The package's own library entry already names the final place, while the records still hold
    // staging paths; the rebase below brings the two together.
    copy.active_library = state::ActiveLibrary{final_name, lossy(final_root), lossy(final_database), "完整视频库打包结果", false};
    copy.settings.active_repository_root_path = lossy(final_root);
    copy.settings.active_repository_database_path = lossy(final_database);
    copy.settings.database_display_name = final_name;
    // Uses staging as the root, because the copied files lie there at this point and nothing is at
    // the final path yet.
    repository::relink::normalize_repository_paths(copy, staging);

    std::vector<uuid::Uuid> packaged_ids;
    for (auto const& record : std::as_const(copy.videos))
    {
        packaged_ids.push_back(record.id);
    }
    auto text = repository::export_::library_database_text_for_ids_with_options(copy, packaged_ids, {}, *context.clock);
    if (!text)
    {
        return text.error();
    }
    // Must happen before the write: once the folder is committed, the staging path in the text
    // would lead nowhere.
    std::string const rebased = rebase_serialized_package_paths(text.value(), staging, final_root);
    if (auto written = repository::fs_utils::atomic_write_text(staging / database_name, rebased, false); !written)
    {
        return written.error();
    }
    // The report names the final database path directly, so it needs no rebasing.
    if (auto written = repository::fs_utils::atomic_write_text(staging / ReportFileName,
                                                               report_text(preflight, counts, final_database), false);
        !written)
    {
        return written.error();
    }
    // Database and report are both written by now, so the folder reaches its final place with them
    // inside. The move gives up `directory`; use the returned path from here on.
    auto committed = std::move(directory.value()).commit();
    if (!committed)
    {
        return committed.error();
    }
    fs::path const report = committed.value() / ReportFileName;
    state.status_text = complete_package_status_text(preflight, counts.videos, counts.assets, report);
    // A partial package is logged as a warning, in line with its status text.
    state::push_runtime_log(state.runtime_logs, "导出", preflight.complete() ? "info" : "warning", nullptr,
                            "打包完整视频库", state.status_text, lossy(committed.value()), *context.clock);
    if (auto stored = context.store.save_state(state); !stored)
    {
        return stored.error();
    }
    return state;
}

} // namespace commands::complete_package
