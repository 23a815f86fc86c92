// The 2.1 document as the library the workspace shows: every fact without a field of its own keeps a
// hidden key in the records, the settings or the package, and the whole source tree travels along.

#define MOVUNA_V21_CANDIDATE_INTERNAL
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "base/url.hpp"
#include "json/writer.hpp"
#include "repository/relink_keys.hpp"
#include "repository/v21_candidate_p.hpp"
#include "state/text.hpp"

namespace repository::v21_candidate
{

namespace
{

namespace fs = std::filesystem;

// `name` is the dotted path of a field as the document spells it, such as "media.durationSeconds";
// it starts the sentence, so the refusal tells the reader which value was too large.
Error out_of_range(std::string_view name)
{
    return make_error(ErrorKind::Invalid, std::string(name) + " 超出现有资料库可表示范围");
}

// Unsigned counts into the library's signed fields.
Result<std::optional<std::int64_t>> signed_count(std::string_view name, std::optional<std::uint64_t> value)
{
    // A count missing from the document stays missing. It must not turn into 0, which would read
    // as a measured value.
    if (!value)
    {
        return std::optional<std::int64_t>{};
    }
    // The comparison is made in unsigned arithmetic, before the cast, because the cast would turn
    // a larger value negative. 9223372036854775807 still passes; 9223372036854775808 is refused.
    if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    {
        return out_of_range(name);
    }
    return std::optional<std::int64_t>(static_cast<std::int64_t>(*value));
}

// One row of a conversion table: the field's path for the refusal, the unsigned value read from
// the document and the record field that receives it. `target` is a borrowed pointer, so the
// record has to stay in place until `convert_counts` returns.
struct Count
{
    std::string_view name;
    std::optional<std::uint64_t> value;
    std::optional<std::int64_t>* target;
};

// Each count into its target, in order; the first that does not fit names the failure.
Result<void> convert_counts(std::span<Count const> counts)
{
    // Stops at the first failure, with the targets of earlier rows already written. A caller that
    // gets an error therefore has to drop the whole record, not go on with it.
    for (auto const& count : counts)
    {
        auto converted = signed_count(count.name, count.value);
        if (!converted)
        {
            return converted.error();
        }
        *count.target = converted.value();
    }
    return {};
}

// Seconds rounded to whole seconds, halves away from zero.
Result<std::optional<std::int64_t>> whole_seconds(std::optional<double> value)
{
    if (!value)
    {
        return std::optional<std::int64_t>{};
    }
    // 2^63 is exact as a double, while the largest int64, 2^63 - 1, is not and would itself round
    // up to 2^63. The bounds are therefore tested against this constant.
    constexpr double TwoTo63 = 9223372036854775808.0;
    double const rounded = std::round(*value);
    // The sign is tested on the raw value, so -0.3 is refused although it rounds to zero. NaN and
    // infinity fail the finite test. Of ordinary values, 2.4 gives 2 and 2.5 gives 3.
    if (!std::isfinite(*value) || *value < 0.0 || rounded > TwoTo63)
    {
        return out_of_range("media.durationSeconds");
    }
    // Exactly 2^63 is one more than the field can hold, and casting it would be undefined
    // behaviour, so it becomes the largest int64. The next smaller double already fits and takes
    // the plain cast below.
    if (rounded == TwoTo63)
    {
        return std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return std::optional<std::int64_t>(static_cast<std::int64_t>(rounded));
}

// The three overloads write a missing value as JSON null instead of leaving the key out, so the
// objects built from them have the same keys whatever the document supplied.
json::Value optional_value(std::optional<std::string> const& value)
{
    return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value optional_value(std::optional<double> value)
{
    return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value optional_value(std::optional<std::uint64_t> value)
{
    return value ? json::Value(*value) : json::Value(nullptr);
}

// An object from its members, each value moved in once: the JSON library's braced form first builds
// every member as an array of two, and large files pay that for each task and each segment.
using Member = std::pair<std::string_view, json::Value>;

// `N` comes from the braced list at the call, which builds the members as a temporary array; its
// values are left moved-from. If a key is listed twice, the later member wins.
template <std::size_t N>
json::Value object_value(Member (&&members)[N])
{
    json::Value out = json::Value::object();
    auto& object = out.get_ref<json::Object&>();
    for (auto& [key, value] : members)
    {
        object.insert_or_assign(std::string(key), std::move(value));
    }
    return out;
}

json::Value text_array(std::vector<std::string> const& values)
{
    // Starts as an explicit array so that an empty list is written as [] and not as null. Order
    // and duplicates are kept.
    json::Value out = json::Value::array();
    for (auto const& value : values)
    {
        out.push_back(value);
    }
    return out;
}

// A native path is wide text on Windows and bytes on the other platforms; the records hold UTF-8
// in both cases.
std::string path_text(fs::path const& path)
{
    return url::utf8_lossy(path.native());
}

// Drops the index from a creative source: "creative.2" becomes "creative", while a value without
// that prefix passes unchanged and a missing one stays missing. The snapshot's hidden key and the
// video record's `transcript_source` both go through here and so agree.
std::optional<std::string> mapped_selected_source(std::optional<std::string> const& source)
{
    if (source && source->size() > 8 && source->starts_with("creative."))
    {
        return std::string("creative");
    }
    return source;
}

void insert_number_field(std::optional<double> value, state::TextMap& fields, std::string const& key)
{
    // A missing number leaves `fields` untouched, so no empty text is stored under the key.
    if (value)
    {
        fields.insert_or_assign(key, plain_number(*value));
    }
}

// Keeps the whole attachment, including its extensions, because the hidden path list written by
// `map_common_fields` holds nothing but the relative paths.
json::Value attachment_value(CandidateAttachment const& attachment)
{
    return object_value({
        {"id", uuid::to_string(attachment.id)},
        {"displayName", attachment.display_name},
        {"relativePath", attachment.relative_path},
        {"role", attachment.role},
        {"mimeType", optional_value(attachment.mime_type)},
        {"byteLength", optional_value(attachment.byte_length)},
        {"sha256", optional_value(attachment.sha256)},
        {"linkedAt", optional_value(attachment.linked_at)},
        {"sourcePage", optional_value(attachment.source_page)},
        {"extensions", json::Value(attachment.extensions)},
    });
}

// Reads the attachments without taking them: it runs once for the snapshot and again for the video
// record, which each store their own array.
json::Value attachments_value(CandidateTask const& task)
{
    json::Value out = json::Value::array();
    for (auto const& attachment : task.attachments)
    {
        out.push_back(attachment_value(attachment));
    }
    return out;
}

// Texts that only the hidden keys carry are moved out of the task.
void map_common_fields(CandidateTask& task, state::TextMap& fields)
{
    // `fields` already holds the custom fields of the document when this runs. Assigning, not just
    // inserting, lets a hidden key replace a custom field that happens to have the same name.
    auto const set = [&](std::string key, std::string value) { fields.insert_or_assign(std::move(key), std::move(value)); };
    auto const& media = task.media;
    // The path inside the library wins over the hint, in the same order as `material_path`, so the
    // mode stored here matches the path in the records. With both present the hint gets no key of
    // its own and survives in the original document.
    if (media.relative_path)
    {
        set(hidden_keys::RepositoryRelativeVideoPath, *media.relative_path);
        set(hidden_keys::RepositoryMaterialMode, "repositoryAsset");
    }
    else if (media.original_path_hint)
    {
        set(hidden_keys::RepositoryOriginalVideoPath, *media.original_path_hint);
        set(hidden_keys::RepositoryMaterialMode, "externalLink");
    }
    else
    {
        set(hidden_keys::RepositoryMaterialMode, "missing");
    }
    // Stored even when the cover also has a remote address. `cover_text` prefers the remote one,
    // so the local path would otherwise be missing from the mapped fields.
    if (task.cover.relative_path)
    {
        set(hidden_keys::RepositoryRelativeCoverPath, *task.cover.relative_path);
    }
    if (media.file_size_bytes)
    {
        set(hidden_keys::RepositoryVideoFileSize, std::to_string(*media.file_size_bytes));
    }
    // The seconds go in unrounded. The records hold whole seconds, so a length of 12.5 shows there
    // as 13 and the exact figure is found under this key.
    insert_number_field(media.duration_seconds, fields, hidden_keys::RepositoryVideoDuration);
    if (media.width)
    {
        set(hidden_keys::V21MediaWidth, std::to_string(*media.width));
    }
    if (media.height)
    {
        set(hidden_keys::V21MediaHeight, std::to_string(*media.height));
    }
    if (media.sha256)
    {
        set(hidden_keys::V21MediaSha256, *media.sha256);
    }
    if (media.availability_hint)
    {
        set(hidden_keys::V21MediaAvailabilityHint, *media.availability_hint);
    }
    // The field map holds text, so lists and objects are stored as serialized JSON. This key is
    // set even without attachments, with "[]" as its value.
    json::Value attachment_paths = json::Value::array();
    for (auto const& attachment : task.attachments)
    {
        attachment_paths.push_back(attachment.relative_path);
    }
    set(hidden_keys::RepositoryRelativeAttachmentPaths, json::write(attachment_paths));

    // Not const, because some texts are moved out below. The rule is that a text may be moved here
    // if neither `map_task_snapshot` nor `map_video_item` reads it afterwards; the others must be
    // copied, or a later record would receive an empty text.
    auto& transcripts = task.transcripts;
    set(hidden_keys::V21CandidateTranscriptSchema, transcripts.schema);
    set(hidden_keys::TranscriptStorageSchema, "markdownTripleV2");
    if (auto const source = mapped_selected_source(transcripts.selected_source))
    {
        set(hidden_keys::TranscriptSource, *source);
        if (*source == "creative")
        {
            set(hidden_keys::SelectedCreativeTranscriptIndex, transcripts.selected_source->substr(9));
        }
    }
    if (auto& speech = transcripts.speech)
    {
        // Copied, since `map_video_item` takes this path for `transcript_path`. The rich HTML
        // below has no other reader and is moved.
        if (speech->relative_path)
        {
            set(hidden_keys::TranscriptTextPath, *speech->relative_path);
        }
        if (speech->rich_html)
        {
            set(hidden_keys::TranscriptRichHtml, std::move(*speech->rich_html));
        }
        if (auto const& recognition = speech->recognition)
        {
            set(hidden_keys::TranscriptEngine, recognition->engine);
            if (recognition->model_name)
            {
                set(hidden_keys::SensevoiceModelName, *recognition->model_name);
            }
            if (recognition->model_variant)
            {
                set(hidden_keys::SensevoiceModelVariant, *recognition->model_variant);
            }
            // Three known codes become the labels shown in the workspace; any other value is
            // stored as it came, so an unfamiliar source is not lost.
            if (auto const& source = recognition->model_source)
            {
                set(hidden_keys::SensevoiceModelSource,
                    *source == "downloaded" ? "本机下载"
                    : *source == "missing"  ? "未下载"
                    : *source == "bundled"  ? "App 内置"
                                            : *source);
            }
            insert_number_field(recognition->elapsed_seconds, fields, hidden_keys::SensevoiceElapsedSeconds);
            insert_number_field(recognition->media_duration_seconds, fields, hidden_keys::SensevoiceMediaDurationSeconds);
            insert_number_field(recognition->realtime_multiple, fields, hidden_keys::SensevoiceRealtimeMultiple);
            if (recognition->peak_memory_bytes)
            {
                set(hidden_keys::SensevoicePeakMemoryBytes, std::to_string(*recognition->peak_memory_bytes));
            }
            // Written whenever there is a recognition block, so a run without segments gives "[]",
            // while a transcript without recognition leaves the key unset.
            json::Value segments = json::Value::array();
            for (auto const& segment : recognition->segments)
            {
                segments.push_back(object_value({
                    {"startSeconds", segment.start_seconds},
                    {"endSeconds", segment.end_seconds},
                    {"text", segment.text},
                    {"language", optional_value(segment.language)},
                    {"emotion", optional_value(segment.emotion)},
                    {"event", optional_value(segment.event)},
                    {"tokens", text_array(segment.tokens)},
                }));
            }
            set(hidden_keys::SensevoiceSegments, json::write(segments));
        }
    }
    if (auto const& srt = transcripts.srt_subtitle)
    {
        set(hidden_keys::SrtSubtitleRelativePath, srt->relative_path);
        set(hidden_keys::SrtSubtitleEncoding, srt->encoding);
        // Cues keep the order of the document, with their times as unrounded seconds.
        json::Value cues = json::Value::array();
        for (auto const& cue : srt->cues)
        {
            cues.push_back(object_value(
                {{"startSeconds", cue.start_seconds}, {"endSeconds", cue.end_seconds}, {"text", cue.text}}));
        }
        set(hidden_keys::SrtSubtitleCues, json::write(cues));
        // Style values that the document left out are stored as null, which keeps "not set" apart
        // from a real 0 for the size or position.
        auto const& style = srt->style;
        set(hidden_keys::SrtSubtitleStyle,
            json::write(object_value({
                {"presetID", style.preset_id},
                {"fontFamily", optional_value(style.font_family)},
                {"fontSize", optional_value(style.font_size)},
                {"foregroundColor", optional_value(style.foreground_color)},
                {"backgroundColor", optional_value(style.background_color)},
                {"normalizedX", optional_value(style.normalized_x)},
                {"normalizedY", optional_value(style.normalized_y)},
                {"extensions", json::Value(style.extensions)},
            })));
    }
    // The text and its path are copied because the video record takes both later; the SRT path and
    // the rich HTML end up under hidden keys alone and are moved.
    if (auto& ocr = transcripts.ocr_subtitle)
    {
        set(hidden_keys::OcrSubtitleText, ocr->text);
        if (ocr->relative_path)
        {
            set(hidden_keys::OcrSubtitleTextPath, *ocr->relative_path);
        }
        if (ocr->srt_relative_path)
        {
            set(hidden_keys::OcrTranscriptSrtPath, std::move(*ocr->srt_relative_path));
        }
        if (ocr->rich_html)
        {
            set(hidden_keys::OcrTranscriptRichHtml, std::move(*ocr->rich_html));
        }
        if (auto const& region = ocr->region)
        {
            set(hidden_keys::OcrSubtitleRegion,
                json::write(object_value({{"x", region->x},
                                          {"y", region->y},
                                          {"width", region->width},
                                          {"height", region->height}})));
        }
    }
    // Transcript 1 uses the plain markdown key without a number, and transcript 2 uses the prefix
    // followed by "2". Names and paths carry the number for transcript 1 as well. The texts are
    // moved, so this loop can run once per task.
    for (auto& creative : transcripts.creative_transcripts)
    {
        std::string const index = std::to_string(creative.index);
        set(creative.index == 1 ? hidden_keys::CreativeTranscriptMarkdown : hidden_keys::CreativeTranscriptMarkdownPrefix + index,
            std::move(creative.markdown));
        set(hidden_keys::CreativeTranscriptNamePrefix + index, std::move(creative.name));
        if (creative.relative_path)
        {
            set(hidden_keys::CreativeTranscriptRelativePathPrefix + index, std::move(*creative.relative_path));
        }
    }
    set(hidden_keys::CreativeTranscriptCount, std::to_string(transcripts.creative_transcripts.size()));
    // The creative count set just above is the number of entries, not the highest index: indexes 1
    // and 3 give 2. A missing workspace leaves the following keys unset, while an existing one
    // with empty lists stores "[]".
    if (auto const& workspace = transcripts.ai_workspace)
    {
        if (workspace->last_applied_creative_index)
        {
            set(hidden_keys::AiTranscriptLastAppliedIndex, std::to_string(*workspace->last_applied_creative_index));
        }
        set(hidden_keys::AiTranscriptComparisonOrder, json::write(text_array(workspace->comparison_order)));
        set(hidden_keys::AiTranscriptHiddenSystemDocuments, json::write(text_array(workspace->hidden_system_documents)));
    }
}

// A remote address comes first, then the library path with a "file:" prefix that marks it as
// local: "covers/a.jpg" gives "file:covers/a.jpg". An embedded image plays no part here;
// `map_document_task` stores it separately.
std::optional<std::string> cover_text(CandidateCoverReference const& cover)
{
    if (cover.remote_url)
    {
        return cover.remote_url;
    }
    if (cover.relative_path)
    {
        return "file:" + *cover.relative_path;
    }
    return std::nullopt;
}

// Returns a copy, so the task still has its paths when the next record or check asks for them.
std::optional<std::string> material_path(CandidateMedia const& media)
{
    return media.relative_path ? media.relative_path : media.original_path_hint;
}

state::TextMap custom_fields_of(CandidateTask& task)
{
    // The map is moved out of the task, so a second call would start without the document's custom
    // fields. `map_document_task` calls this once and hands the result to both records.
    state::TextMap fields = std::move(task.classification.custom_fields);
    map_common_fields(task, fields);
    return fields;
}

// A text of the decoded task, moved out when nothing reads it later, else copied: the texts of a
// large file are only worth holding in the records themselves.
template <typename T>
T take(T& value, bool keep)
{
    // After a move, an optional still counts as set although its text is gone. Code that tests
    // whether a value is present has to do so before taking it.
    if (keep)
    {
        return value;
    }
    return std::move(value);
}

// The condition for a video record: a path or a file name that is not blank. `map_video_item`
// relies on it, since without a usable name it reads the path unchecked.
bool yields_video_item(CandidateTask const& task)
{
    return material_path(task.media) || (task.media.file_name && !state::is_blank(*task.media.file_name));
}

// Into a snapshot as new. `keep_texts`: the task's video record is built after the snapshot and reads
// the same texts.
Result<void> map_task_snapshot(CandidateTask& task,
                               state::TextMap custom_fields,
                               uuid::Uuid const& database_id,
                               bool deleted,
                               std::string const& document_updated_at,
                               bool keep_texts,
                               state::DownloadTaskSnapshot& out)
{
    out.custom_field_values = std::move(custom_fields);
    out.id = task.id;
    // The folder id is derived from the database id and the raw bytes of the task id, not drawn at
    // random. Opening the same file again gives the same folder, while the same task id under
    // another database id gives a different one.
    out.folder_id = uuid::v5(database_id,
                             std::string_view(reinterpret_cast<char const*>(task.id.bytes.data()), task.id.bytes.size()));
    out.link = task.link.value_or("");
    out.sequence_date = take(task.sequence.date, keep_texts);
    out.sequence_number = task.sequence.number;
    out.created_at = take(task.created_at, keep_texts);
    // In the deleted list the fixed state replaces the task's own, which remains readable in the
    // original document.
    out.state_raw = deleted ? "deleted" : task.state;
    out.source_platform = take(task.source_platform, keep_texts);
    out.resolution_text = take(task.media.resolution_text, keep_texts);
    out.message = task.runtime.message;
    out.progress = task.runtime.progress;
    // The row order decides which field is named when several are too large. The unsigned
    // originals of the byte counts are kept once more in the runtime object below.
    Count const counts[] = {
        {"runtime.downloadedBytes", task.runtime.downloaded_bytes, &out.downloaded_bytes},
        {"runtime.totalBytes", task.runtime.total_bytes, &out.total_bytes},
        {"metadata.likeCount", task.metadata.like_count, &out.like_count},
        {"metadata.commentCount", task.metadata.comment_count, &out.comment_count},
        {"metadata.shareCount", task.metadata.share_count, &out.share_count},
        {"metadata.favoriteCount", task.metadata.favorite_count, &out.favorite_count},
        {"metadata.playCount", task.metadata.play_count, &out.play_count},
    };
    if (auto converted = convert_counts(counts); !converted)
    {
        return converted.error();
    }
    out.speed_bytes_per_second = task.runtime.speed_bytes_per_second;
    auto duration = whole_seconds(task.media.duration_seconds);
    if (!duration)
    {
        return duration.error();
    }
    out.video_duration_seconds = duration.value();
    out.downloaded_video_path = material_path(task.media);
    out.post_cover_path = cover_text(task.cover);
    // Path and address carry the same text; the "file:" prefix tells a local cover from a remote
    // one.
    out.post_cover_url = out.post_cover_path;
    // Without a speech section the text keeps the snapshot's default. The hidden fields were built
    // before this and did not need the text, so it may be moved here.
    if (task.transcripts.speech)
    {
        out.transcript_text = take(task.transcripts.speech->text, keep_texts);
    }
    out.author_nickname = take(task.metadata.author_nickname, keep_texts);
    out.publish_text = take(task.metadata.publish_text, keep_texts);
    out.content_type = take(task.classification.content_type, keep_texts);
    out.remark = take(task.classification.remark, keep_texts);
    out.completed_at = take(task.completed_at, keep_texts);
    out.failed_at = task.failed_at;
    // A deleted task without a time of its own gets the time of the document's last update, so a
    // deleted snapshot has a date. A live task keeps whatever the document gave.
    out.deleted_at = deleted && !task.deleted_at ? std::optional<std::string>(document_updated_at)
                                                 : take(task.deleted_at, keep_texts);
    out.extra_fields.insert_or_assign(hidden_keys::V21CandidateAttachments, attachments_value(task));
    // The runtime block is stored whole, with nulls for missing values. Its extensions are moved
    // whatever `keep_texts` says, because the video record does not read them.
    out.extra_fields.insert_or_assign(
        hidden_keys::V21CandidateRuntime,
        object_value({
            {"progress", optional_value(task.runtime.progress)},
            {"downloadedBytes", optional_value(task.runtime.downloaded_bytes)},
            {"totalBytes", optional_value(task.runtime.total_bytes)},
            {"speedBytesPerSecond", optional_value(task.runtime.speed_bytes_per_second)},
            {"message", optional_value(task.runtime.message)},
            {"extensions", json::Value(std::move(task.runtime.extensions))},
        }));
    // Goes through `take` because the video record stores the same extensions: they are copied
    // when one follows and moved otherwise.
    out.extra_fields.insert_or_assign(hidden_keys::V21CandidateTaskExtensions,
                                      json::Value(take(task.extensions, keep_texts)));
    if (task.metadata.published_at)
    {
        out.extra_fields["publishedAt"] = *task.metadata.published_at;
    }
    return {};
}

// Built after the task's snapshot; takes the texts it keeps from the task.
Result<state::VideoItem> map_video_item(CandidateTask&& task, state::TextMap custom_fields)
{
    // Fetched first and held as a copy: the file name may be derived from it, and it is moved into
    // the record near the end.
    auto material = material_path(task.media);
    state::VideoItem out;
    if (task.media.file_name && !state::is_blank(*task.media.file_name))
    {
        out.file_name = std::move(*task.media.file_name);
    }
    else
    {
        // Reached when the name is missing or blank, and `yields_video_item` then guarantees a
        // path. Backslashes are turned into slashes so that a Windows path splits on other
        // platforms too: "D:\clips\a.mp4" gives "a.mp4". A path without a separator is used whole.
        std::string path = *material;
        std::replace(path.begin(), path.end(), '\\', '/');
        out.file_name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    }
    out.custom_field_values = std::move(custom_fields);
    out.id = task.id;
    out.sequence_date = std::move(task.sequence.date);
    out.sequence_number = task.sequence.number;
    out.platform = task.source_platform.value_or("");
    // The title has to be read before the publish text is moved into the record further down.
    // Without that text both titles keep their defaults.
    if (task.metadata.publish_text)
    {
        out.title = state::first_non_empty_line(*task.metadata.publish_text);
        out.original_title = out.title;
    }
    out.author_nickname = std::move(task.metadata.author_nickname);
    out.link = task.link;
    out.source_link = task.link;
    // The third use of the link and the one that moves it; the two copies above must come first.
    out.share_link = std::move(task.link);
    out.publish_time = std::move(task.metadata.published_at);
    out.publish_text = std::move(task.metadata.publish_text);
    // A task that never recorded a completion falls back to its creation time, so the field is
    // filled either way.
    out.download_time = task.completed_at ? std::move(task.completed_at)
                                          : std::optional<std::string>(std::move(task.created_at));
    auto duration = whole_seconds(task.media.duration_seconds);
    if (!duration)
    {
        return duration.error();
    }
    out.duration_seconds = duration.value();
    // The snapshot has already converted the duration and the five metadata counts with success,
    // so the file size is the one value here that can newly fail.
    Count const counts[] = {
        {"media.fileSizeBytes", task.media.file_size_bytes, &out.file_size_bytes},
        {"metadata.playCount", task.metadata.play_count, &out.play_count},
        {"metadata.likeCount", task.metadata.like_count, &out.like_count},
        {"metadata.commentCount", task.metadata.comment_count, &out.comment_count},
        {"metadata.shareCount", task.metadata.share_count, &out.share_count},
        {"metadata.favoriteCount", task.metadata.favorite_count, &out.favorite_count},
    };
    if (auto converted = convert_counts(counts); !converted)
    {
        return converted.error();
    }
    out.resolution_text = std::move(task.media.resolution_text);
    out.post_cover_path = cover_text(task.cover);
    out.post_cover_url = out.post_cover_path;
    out.downloaded_video_path = std::move(material);
    auto& transcripts = task.transcripts;
    // The status follows from the section being present, so an empty text also counts as
    // completed. The same holds for OCR below.
    if (transcripts.speech)
    {
        out.transcript_path = std::move(transcripts.speech->relative_path);
        out.transcript_text = std::move(transcripts.speech->text);
        out.transcription_status = "completed";
    }
    if (transcripts.ocr_subtitle)
    {
        out.ocr_transcript_path = std::move(transcripts.ocr_subtitle->relative_path);
        out.ocr_text = std::move(transcripts.ocr_subtitle->text);
        out.ocr_status = "completed";
        out.ocr_recognized_at = std::move(transcripts.ocr_subtitle->updated_at);
    }
    // `map_common_fields` left the selected source in place, which is why it can be read again
    // here.
    out.transcript_source = mapped_selected_source(transcripts.selected_source);
    out.download_status = std::move(task.state);
    out.deleted_at = std::move(task.deleted_at);
    // Fixed, because `map_document_task` sends no task from the deleted list here. A deletion time
    // that a live task carries is still copied above.
    out.deleted = false;
    out.content_type = std::move(task.classification.content_type);
    out.remark = std::move(task.classification.remark);
    out.extra_fields.insert_or_assign(hidden_keys::V21CandidateAttachments, attachments_value(task));
    out.extra_fields.insert_or_assign(hidden_keys::V21CandidateTaskExtensions,
                                      json::Value(std::move(task.extensions)));
    return out;
}

} // namespace

// First of three steps: this builds the library without its tasks, `map_document_task` adds them
// one at a time, and `end_map_document` attaches the source tree. The document is only read, as
// the task step still needs its id, update time and covers.
state::LibraryDatabase begin_map_document(CandidateDocument const& document, fs::path const& file)
{
    auto out = state::LibraryDatabase::defaults();
    out.schema_version = 2;
    out.compatibility_version = 1;
    out.package_format_version = document.format_version;
    out.package_app_version = document.app_version;
    out.package_exported_at = document.updated_at;
    out.package_database_name = document.database_name;
    // The library starts from defaults, so package parts that this layout does not fill are
    // emptied explicitly and no default content shows up as if it came from the file.
    out.package_purpose.clear();
    out.package_embedded_content = {};
    out.package_cover_assets_by_task_id.clear();
    out.package_first_frame_assets_by_video_id.clear();

    auto& metadata = out.repository_metadata;
    metadata.display_name = document.database_name;
    // An empty path or a bare root such as "/" names no file inside a folder, so the library
    // folder becomes ".".
    bool const bare_root = file.empty() || file == file.root_path();
    metadata.root_path = bare_root ? std::string(".") : path_text(file.parent_path());
    metadata.database_path = path_text(file);
    metadata.created_at = document.created_at;
    metadata.updated_at = document.updated_at;
    metadata.extra_fields = {
        {"v21DatabaseID", uuid::to_string(document.database_id)},
        {"v21Revision", document.revision},
        {"v21WriterPlatform", document.writer_platform},
        {"v21SaveMode", document.save_mode},
    };

    auto const& preferences = document.library.preferences;
    out.settings.database_display_name = document.database_name;
    out.settings.type_options = preferences.type_options;
    out.settings.preview_field_order = preferences.preview_field_order;
    out.settings.completed_column_title_overrides.clear();
    // `emplace` keeps the first title stored for a column.
    for (auto const& [column, title] : preferences.column_title_overrides)
    {
        out.settings.completed_column_title_overrides.emplace(column, title);
    }
    json::Value definitions = json::Value::array();
    for (auto const& definition : preferences.custom_field_definitions)
    {
        definitions.push_back(json::Value{{"id", definition.id}, {"title", definition.title}});
    }
    out.settings.extra_fields[hidden_keys::V21CandidateCustomFieldDefinitions] = std::move(definitions);
    // The folder names have no field of their own in the library and are kept in one object under
    // a hidden key.
    out.extra_fields[hidden_keys::V21CandidateLibraryFolders] = json::Value{
        {"videoFolder", document.library.video_folder},
        {"coverFolder", document.library.cover_folder},
        {"attachmentFolder", document.library.attachment_folder},
    };
    out.extra_fields[hidden_keys::V21CandidateLibraryExtensions] = json::Value(document.library.extensions);

    // A live task gives at most one video record, so the number of live tasks is an upper bound
    // and the list need not grow while records are added.
    out.videos.reserve(document.tasks.size());
    out.download_task_history.reserve(document.tasks.size());
    out.deleted_task_history.reserve(document.deleted_tasks.size());
    return out;
}

// Fills one snapshot, at most one video record and at most one cover through `out`. The task is
// used up. On an error the snapshot may be half filled and the cover already stored, so the caller
// has to give up the whole library.
Result<void> map_document_task(TaskTargets const& out,
                               CandidateDocument const& document,
                               CandidateTask&& task,
                               bool deleted)
{
    auto const& covers = document.assets.covers;
    auto const& asset_id = task.cover.embedded_asset_id;
    // A task without an asset id, or with an id that the document does not hold, gets no cover and
    // is not refused. The image data is copied, since the document is const and another task may
    // name the same asset.
    if (auto const asset = asset_id ? covers.find(*asset_id) : covers.end(); asset != covers.end())
    {
        state::DatabaseCoverAsset cover;
        cover.file_extension = asset->second.file_extension;
        cover.mime_type = asset->second.mime_type;
        cover.base64_data = asset->second.base64_data;
        cover.extra_fields = {
            {"v21AssetID", asset->first},
            {"byteLength", asset->second.byte_length},
            {"sha256", asset->second.sha256},
        };
        // Filed under the task's id, not the asset's, so tasks sharing one image each get an
        // entry. The asset id stays in the extra fields. This applies to deleted tasks as well.
        out.covers.insert_or_assign(uuid::to_string(task.id), std::move(cover));
    }
    // Deleted tasks give no record.
    bool const video_follows = !deleted && yields_video_item(task);
    // Must run before the video record is built, because that step moves out transcript paths and
    // texts that the hidden fields copy.
    auto fields = custom_fields_of(task);
    // With a video record to follow, the snapshot gets a copy of the fields and leaves the shared
    // texts in the task; otherwise it takes both. The two arguments have to agree, or the video
    // record would be built from emptied texts.
    if (auto snapshot = map_task_snapshot(task,
                                          video_follows ? fields : std::move(fields),
                                          document.database_id,
                                          deleted,
                                          document.updated_at,
                                          video_follows,
                                          out.snapshot);
        !snapshot)
    {
        return snapshot.error();
    }
    if (video_follows)
    {
        // The last use of the task and its fields, so both are handed over. Nothing may read them
        // after this call.
        auto video = map_video_item(std::move(task), std::move(fields));
        if (!video)
        {
            return video.error();
        }
        out.videos.push_back(std::move(video).value());
    }
    return {};
}

// Last step, after the tasks are mapped. Clearing first leaves exactly three package keys,
// whatever the library held before.
void end_map_document(state::LibraryDatabase& out, json::Value&& tree)
{
    // The tree is moved, never copied: it can be a hundred megabytes.
    out.package_extra_fields.clear();
    // This marker, together with format version 2, is what `is_v21_candidate_library` looks for.
    // Without it the library would pass as an ordinary one and the refusals to convert, append or
    // save would not apply.
    out.package_extra_fields.emplace(hidden_keys::V21CandidateReadOnly, true);
    out.package_extra_fields.emplace(hidden_keys::V21CandidateOriginalDocument, std::move(tree));
    // The constant is a view, so an owning string is made for the stored value.
    out.package_extra_fields.emplace(hidden_keys::V21CandidateWritePolicy, std::string(WritePolicy));
}

} // namespace repository::v21_candidate
