/*
 * Points stored tasks and records at the video, cover and first-frame files that can be found now,
 * fills blank transcripts from the text files beside a video, and copies transcript fields from a
 * record to the tasks of the same video. normalize_repository_paths runs the whole pass: tasks,
 * then claims on text files, then records, then the copy, which matches the path texts the earlier
 * steps have just rewritten. A RunContext carries the root, the material folder and the image
 * folders through the steps, and SidecarClaims is shared by the records so that they do not take
 * each other's text files. A single task or record can also be handled on its own through the
 * smaller functions.
 */
#define MOVUNA_RELINK_INTERNAL
#include "repository/relink.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/url.hpp"
#include "downloader/metadata.hpp"
#include "repository/attachments.hpp"
#include "repository/paths.hpp"
#include "repository/records.hpp"
#include "repository/relink_keys.hpp"
#include "repository/relink_p.hpp"
#include "repository/rich_text.hpp"
#include "repository/transcript.hpp"
#include "state/text.hpp"

namespace fs = std::filesystem;

namespace repository::relink
{

// ---------------------------------------------------------------------------------------------------
// Repository path normalisation

namespace
{

constexpr std::string_view RelativeVideoKey = hidden_keys::RepositoryRelativeVideoPath;
constexpr std::string_view OriginalVideoKey = hidden_keys::RepositoryOriginalVideoPath;
constexpr std::string_view MaterialModeKey = hidden_keys::RepositoryMaterialMode;
constexpr std::string_view MissingKey = hidden_keys::LocalVideoMissing;
constexpr std::string_view OcrTextKey = hidden_keys::OcrSubtitleText;
constexpr std::string_view OcrSrtKey = hidden_keys::OcrTranscriptSrtPath;
constexpr std::string_view RelativeCoverKey = hidden_keys::RepositoryRelativeCoverPath;
constexpr std::string_view OriginalCoverKey = hidden_keys::RepositoryOriginalCoverPath;
constexpr std::string_view MirroredKeys[] = {hidden_keys::OcrSubtitleText,
                                             hidden_keys::TranscriptSource,
                                             hidden_keys::TranscriptStorageSchema,
                                             hidden_keys::TranscriptRichHtml,
                                             hidden_keys::OcrTranscriptRichHtml};

// Gate for transcript work: when this is false, transcript texts, their file paths and the keys
// that describe them stay as stored, while the video, cover and first-frame steps still run.
[[nodiscard]] bool understood(state::TextMap const& custom, json::Object const& extra)
{
    return rich_text::transcript_rich_html_normalization_is_supported(custom, extra);
}

// A path that can be expressed relative to run.root belongs to the repository, any other is
// external. The third mode, "missing", is written by the callers when no file was found.
[[nodiscard]] std::string mode_for(RunContext const& run, fs::path const& path)
{
    return repository_relative_path(run.root, path) ? "repositoryAsset" : "externalLink";
}

// The name test alone would accept a folder called clip.mp4, so the file type is asked as well.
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

// Tries the most specific source first: the stored path, the root-relative key, the original path,
// then the bare name. For a library moved from /old to /new, a stored /old/m/a.mp4 no longer
// exists, but the relative key m/a.mp4 joined to the new root finds /new/m/a.mp4.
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
    // Last resort: only the file name of the stored path is kept and looked for directly in the
    // material folder, so /gone/a.mp4 can match a.mp4 there. Subfolders are not searched at this
    // step.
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

} // namespace

// Results must go into named fields, custom_field_values among them. normalize_task_in_place runs
// this on a working copy and takes back the named fields only, so a write to extra_fields would be
// lost there.
void normalize_task(state::DownloadTaskSnapshot& task, RunContext const& run)
{
    bool const known = understood(task.custom_field_values, task.extra_fields);
    if (auto const video = find_task_video(task, run))
    {
        task.downloaded_video_path = lossy(*video);
        auto relative = repository_relative_path(run.root, *video);
        // The key gets a value even for a file outside the root: /elsewhere/a.mp4 is stored as the
        // material folder's name followed by "/a.mp4". Records differ here and pass on no value in
        // that case.
        set_task_key(task,
                     RelativeVideoKey,
                     relative ? std::move(*relative)
                              : std::string(MaterialFolderName) + "/" +
                                    file_name_of(*video).value_or("video.mp4"));
        // Written only while absent, so later runs keep the first value. By this point
        // downloaded_video_path already holds the found path, and that is the text recorded.
        if (!task_path_field(task, OriginalVideoKey))
        {
            set_task_key(task, OriginalVideoKey, lossy(*video));
        }
        set_task_key(task, MaterialModeKey, mode_for(run, *video));
        if (known)
        {
            // Only an absent or blank text is filled; a transcript the task already has wins over
            // the file beside the video.
            if (!task.transcript_text || state::is_blank(*task.transcript_text))
            {
                if (auto sidecar = transcript_text_from_sidecar(*video))
                {
                    task.transcript_text = std::move(sidecar->text);
                    set_task_key(task, TranscriptPathKey, lossy(sidecar->path));
                }
            }
            // For a task the existence of the file is enough to store its path. Its text is not
            // read here; it reaches the task from the record in mirror_transcript_from.
            if (auto const ocr = transcript::ocr_sidecar_path(*video); entry_exists(ocr))
            {
                set_task_key(task, OcrPathKey, lossy(ocr));
            }
        }
    }
    else
    {
        // The stored path and the relative and original keys stay untouched, so a later run can
        // find the video again once the file is back.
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
    // The path may be that of a missing video, which is still stored, so a first frame can be
    // found by name even without the video.
    if (!frame && task.downloaded_video_path)
    {
        frame = run.frames.first_frame_for(*task.downloaded_video_path);
    }
    // A stored frame that could not be confirmed is cleared here, unlike a cover, which stays as
    // stored when none is found.
    task.video_first_frame_path = frame ? std::optional<std::string>(lossy(*frame)) : std::nullopt;

    // Cover.
    auto const stored = task.post_cover_path ? task.post_cover_path : task.post_cover_url;
    std::optional<std::string> name;
    // A web address gives no usable local name, so it takes the other branch, as blank or absent
    // text does. With a video at /m/clip.mp4 that branch asks the cover folder for clip.jpg and
    // uses the name of whatever it finds.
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
        // The views passed here point into relative, original and name, which must therefore stay
        // alive as locals until the call returns.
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
        // Replaces a web address stored in this field as well, whereas a record keeps a cover
        // address that is not blank. Without a cover neither field is changed.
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

namespace
{

using TaskFields = json::RecordTraits<state::DownloadTaskSnapshot>;

// The task for normalize_task to work on: every named field, and its unknown keys but a trash entry's
// whole stored record, the bulk of the entry. The work writes named fields only and reads the unknown
// keys only for the transcript layout's schema.
state::DownloadTaskSnapshot working_task(state::DownloadTaskSnapshot const& task)
{
    state::DownloadTaskSnapshot work;
    // Walks the trait's field list, so a field added to that list is copied, compared and written
    // back without a change in this file.
    std::apply([&](auto const&... field) { ((work.*field.member = task.*field.member), ...); }, TaskFields::fields);
    for (auto const& [key, value] : task.extra_fields)
    {
        if (key != hidden_keys::DeletedVideoItem)
        {
            work.extra_fields.emplace_hint(work.extra_fields.end(), key, value);
        }
    }
    return work;
}

// The unknown keys are left out on purpose: the working copy may lack one of them, so comparing
// them would report a change where there is none.
bool same_named_fields(state::DownloadTaskSnapshot const& a, state::DownloadTaskSnapshot const& b)
{
    return std::apply([&](auto const&... field) { return ((a.*field.member == b.*field.member) && ...); },
                      TaskFields::fields);
}

} // namespace

// Returns true when the task was changed. The work is done on a copy and compared first, so a task
// that is already in order is read but never opened.
bool normalize_task_in_place(state::TaskPlace const& place, RunContext const& run)
{
    auto const& task = place.read();
    auto work = working_task(task);
    normalize_task(work, run);
    if (same_named_fields(work, task))
    {
        return false;
    }
    auto& opened = place.open();
    // Assigns field by field instead of replacing the task, because the working copy may lack the
    // deleted record's entry. The opened task keeps its own extra_fields in full.
    std::apply([&](auto const&... field) { ((opened.*field.member = std::move(work.*field.member)), ...); },
               TaskFields::fields);
    return true;
}

namespace
{

void normalize_record_texts(state::VideoItem& record, fs::path const& video, SidecarClaims& claims)
{
    if (!record.transcript_text || state::is_blank(*record.transcript_text))
    {
        // The file is read before it is claimed, so a record that finds no text does not keep the
        // file from another record. A refused claim leaves the record's fields as they were.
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
            // Blank files are rejected before the claim for the same reason.
            if (!trimmed.empty() && claims.take(ocr, record.id))
            {
                // Text already in ocr_text is kept, while the key below takes the file's text
                // either way: with "A" in the field and "B" in the file, the field stays "A" and
                // the key becomes "B".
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

// The result points into the argument. A temporary may be passed when the view is used within the
// same full expression, as the calls below do, but such a view must not be stored.
[[nodiscard]] std::optional<std::string_view> view_of(std::optional<std::string> const& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// A record's video (set in `found` when there is one), cover and first frame.
void normalize_record_media(state::VideoItem& record, RunContext const& run, std::optional<fs::path>& found)
{
    // Copied before the field is overwritten below, since the original-path key needs the text as
    // it was stored.
    auto const previous_path = record.downloaded_video_path;
    if (auto const video = resolve_video_item_path(record, run.root, nullptr))
    {
        found = video;
        record.downloaded_video_path = lossy(*video);
        // If the file cannot be examined or is not a regular one, the earlier size number and size
        // text both stay, so the two keep matching each other.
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
            // The earlier text is preferred over the found path: a record stored with /old/a.mp4
            // and found at /new/a.mp4 keeps /old/a.mp4 as its original. An original that already
            // exists is kept by the branch above.
            set_video_extra_field(record, OriginalVideoKey, previous_path ? *previous_path : lossy(*video));
        }
        if (state::is_blank(record.file_name))
        {
            record.file_name = file_name_of(*video).value_or("video.mp4");
        }
    }
    else
    {
        // Marks the record and leaves its path and size alone. The next run that finds the video
        // clears this mark and replaces the mode.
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
    // Without a stored cover name the video's file name serves for the search. It has been filled
    // in above if it was blank and the video was found.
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
        // An existing address is kept. A blank one takes the earlier cover path, or the found
        // cover when there was none.
        if (!record.post_cover_url || state::is_blank(*record.post_cover_url))
        {
            record.post_cover_url = previous_cover ? *previous_cover : cover_text;
        }
        set_video_extra_field(record, RelativeCoverKey, view_of(repository_relative_path(run.root, *cover)));
        // The oldest known location wins: the stored original, then the path held before this run,
        // then the cover just found.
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
        // Leaves the whole function, not just this part, so a step added after the first-frame
        // part would be skipped for records that already have a usable frame.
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
            // The cover folder may answer with an ordinary cover, so its result counts only when
            // the name marks a first frame: clip-frame.jpg is accepted, clip.jpg is dropped.
            if (stem.find("首帧") == std::string::npos && stem.find("-frame") == std::string::npos)
            {
                frame.reset();
            }
        }
    }
    record.video_first_frame_path = frame ? std::optional<std::string>(lossy(*frame)) : std::nullopt;
}

} // namespace

// A record's work but for its text files: its video, cover and first frame. It reads and writes none
// of the fields the text files' part does, so the two may run in either order.
RecordFiles normalize_record_files(state::VideoItem& record, RunContext const& run)
{
    // The transcript check is made before the media step writes its keys, so it judges the record
    // as it was stored.
    RecordFiles out{std::nullopt, understood(record.custom_field_values, record.extra_fields)};
    normalize_record_media(record, run, out.video);
    return out;
}

// The part of a record's work that takes its text files, which records take one after the other.
void normalize_record_texts(state::VideoItem& record, RecordFiles const& files, SidecarClaims& claims)
{
    if (files.video && files.known)
    {
        // Passing the path instead of the RecordFiles picks the overload above that does the work;
        // this is not a recursion.
        normalize_record_texts(record, *files.video, claims);
    }
}

void normalize_record(state::VideoItem& record, RunContext const& run, SidecarClaims& claims)
{
    auto const files = normalize_record_files(record, run);
    normalize_record_texts(record, files, claims);
}

namespace
{

// The first record of each video path.
using RecordsByPath = std::unordered_map<std::string_view, state::VideoItem const*>;

// The keys are views of the records' own path strings and the values point at the records, so the
// map is valid only while the list and those paths stay unchanged. emplace ignores a path that is
// already present, which keeps the first record.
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
    // The texts must be equal character for character; nothing is normalised here. Both sides
    // should have been through their normalising step first, or a task and its record may spell
    // the same file differently.
    auto const found = records.find(*task.downloaded_video_path);
    return found == records.end() ? nullptr : found->second;
}

} // namespace

void mirror_transcript_from(state::DownloadTaskSnapshot& task, state::VideoItem const* record)
{
    if (record == nullptr)
    {
        return;
    }
    // Both sides must be understood, since copying between a known and an unknown layout could
    // leave text and layout keys that do not belong together.
    if (!understood(record->custom_field_values, record->extra_fields) ||
        !understood(task.custom_field_values, task.extra_fields))
    {
        return;
    }
    // Copied even when absent, so a record without a transcript clears the task's. The two file
    // paths below are written only when the record has them.
    task.transcript_text = record->transcript_text;
    if (record->transcript_path)
    {
        set_task_key(task, TranscriptPathKey, *record->transcript_path);
    }
    if (record->ocr_transcript_path)
    {
        set_task_key(task, OcrPathKey, *record->ocr_transcript_path);
    }
    // Keys the record lacks are erased, so the task cannot keep rich text or a source note that
    // described its previous transcript.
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

namespace
{

void mirror_transcript(state::DownloadTaskSnapshot& task, RecordsByPath const& records)
{
    mirror_transcript_from(task, record_of_task(task, records));
}

} // namespace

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

    // Claims for the files records already name come before any record takes a new one. Otherwise
    // an early record in the list could take a text file that a later record has stored as its
    // own.
    SidecarClaims claims(run);
    for (auto const& record : std::as_const(state.videos))
    {
        claims.claim_recorded(record);
    }
    for (auto& record : state.videos)
    {
        normalize_record(record, run, claims);
    }

    // Built only after the records are normalised: that step assigns new path texts, which would
    // leave views made earlier dangling and would match tasks against old paths.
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
