/*
 * Recognises v2.1 candidate documents and opens them from a JSON tree into a library. Opening is
 * tried first by a fast pass that shares the tasks among threads and, when it refuses, gives no
 * reason. A slower pass in file order then starts again from the same tree and words the first
 * refusal. Both passes use the same validators and mapping helpers, so a rule added to a shared
 * validator holds for both. The tree has to stay intact until all tasks are mapped, because they
 * are decoded from its elements.
 */
#define MOVUNA_V21_CANDIDATE_INTERNAL
#include "repository/v21_candidate.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>

#include "base/base64.hpp"
#include "base/parallel_runs.hpp"
#include "repository/relink_keys.hpp"
#include "repository/v21_candidate_p.hpp"
#include "state/record_digest.hpp"
#include "state/text.hpp"

namespace repository::v21_candidate
{

namespace
{

Error refusal(std::string text)
{
    return make_error(ErrorKind::Invalid, std::move(text));
}

// ---------------------------------------------------------------------------------------------------
// Resource walk

// The arrays whose elements a walk of the root leaves out: the threads that open the tasks walk them.
struct WalkSkips
{
    // Matched by address, not by content, so the pointers must refer to arrays inside the very
    // tree being walked. A null pointer matches no array, which makes the default a full walk.
    json::Array const* first = nullptr;
    json::Array const* second = nullptr;
};

// Walks depth first and counts every value it enters, containers included, in `counter`, which the
// recursive calls share. The caller sets its start value, so one count can run on over several
// walks, as it does over the tasks of a batch.
Result<void> visit(json::Value const& value, unsigned depth, std::uint64_t& counter, WalkSkips skips = {})
{
    if (depth > MaxDepth)
    {
        return refusal("v2.1 candidate JSON 嵌套层级过深，已拒绝打开");
    }
    // Tested before the increment below, which would otherwise wrap the counter to zero and start
    // the count afresh.
    if (counter == std::numeric_limits<std::uint64_t>::max())
    {
        return refusal("v2.1 candidate JSON 节点计数溢出");
    }
    // The old count is compared, so exactly MaxNodes values pass. With a limit of 3, the values
    // see 0, 1 and 2 and pass, and a fourth sees 3 and is refused.
    if (counter++ >= MaxNodes)
    {
        return refusal("v2.1 candidate JSON 节点过多，已拒绝打开");
    }
    if (value.is_string())
    {
        if (value.get_ref<std::string const&>().size() > MaxTextBytes)
        {
            return refusal("v2.1 candidate 含超长文本字段，已拒绝打开");
        }
    }
    else if (value.is_array())
    {
        auto const& elements = value.get_ref<json::Array const&>();
        if (elements.size() > MaxArrayElements)
        {
            return refusal("v2.1 candidate 含超大数组，已拒绝打开");
        }
        // Comes after the count and the size check, so a skipped array is itself counted and
        // bounded; just its elements are left to someone else.
        if (&elements == skips.first || &elements == skips.second)
        {
            return {};
        }
        for (auto const& element : elements)
        {
            if (auto walked = visit(element, depth + 1, counter); !walked)
            {
                return walked;
            }
        }
    }
    else if (value.is_object())
    {
        auto const& members = value.get_ref<json::Object const&>();
        if (members.size() > MaxObjectKeys)
        {
            return refusal("v2.1 candidate 含字段过多的对象，已拒绝打开");
        }
        for (auto const& [key, member] : members)
        {
            if (key.size() > MaxKeyBytes)
            {
                return refusal("v2.1 candidate 含超长字段名，已拒绝打开");
            }
            // The skips are handed on from the root alone, so they can match a direct member of
            // the root but no array further down. The recursion into array elements passes none
            // either.
            if (auto walked = visit(member, depth + 1, counter, depth == 0 ? skips : WalkSkips{}); !walked)
            {
                return walked;
            }
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------
// Value checks

std::size_t character_count(std::string_view text)
{
    std::size_t count = 0;
    for (char const c : text)
    {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The two bytes
        // C3 A9 therefore count as one character.
        count += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
    }
    return count;
}

// The maximum is in characters, whereas the limits on long texts, keys and paths are in bytes.
Result<void> validate_non_empty(std::string_view name, std::string_view text, std::size_t maximum)
{
    if (state::is_blank(text) || character_count(text) > maximum)
    {
        return refusal(std::string(name) + " 不能为空且最多 " + std::to_string(maximum) + " 个字符");
    }
    return {};
}

// Looks at the length, the separators and the presence of a zone, not at the digits or their
// ranges. The shortest text that passes has 20 bytes, such as 2024-01-02T03:04:05Z, and the length
// test also makes the fixed indices below valid.
bool date_time_shape(std::string_view text)
{
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':')
    {
        return false;
    }
    if (text.back() == 'Z' || text.back() == 'z')
    {
        return true;
    }
    if ((static_cast<unsigned char>(text[19]) & 0xC0U) == 0x80U)
    {
        return false; // byte 19 inside a character
    }
    // The search starts behind the seconds, so the hyphens of the date cannot be taken for an
    // offset. A fraction may come first, as in 2024-01-02T03:04:05.25+08:00.
    return text.substr(19).find_first_of("+-") != std::string_view::npos;
}

// An absent value passes here and in the other validators that take an optional; a field that must
// be present needs a check of its own.
Result<void> validate_date_time(std::string_view name, std::optional<std::string> const& text)
{
    if (text && !date_time_shape(*text))
    {
        return refusal(std::string(name) + " 必须是带时区的 RFC 3339 时间");
    }
    return {};
}

// Judges the text alone and does not touch the file system. Surrounding blanks are trimmed and
// backslashes count as slashes, so covers\a.jpg passes like covers/a.jpg. Refused are an empty
// path, a leading slash, a colon in second place as in C:/a, and any part that is empty, "." or
// "..".
bool relative_path_shape(std::string_view given)
{
    std::string path(state::trim(given));
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path.size() > 4096 || (path.size() > 1 && path[1] == ':') || path.front() == '/')
    {
        return false;
    }
    std::size_t start = 0;
    while (true)
    {
        std::size_t const end = path.find('/', start);
        // On the last part `end` is npos and the difference is a huge length, which substr cuts
        // down to the rest of the text.
        std::string_view const part = std::string_view(path).substr(start, end - start);
        // An empty part arises from a doubled slash and also from a trailing one: for a/ the
        // second round starts at the end of the text and finds nothing there.
        if (part.empty() || part == "." || part == "..")
        {
            return false;
        }
        if (end == std::string::npos)
        {
            return true;
        }
        start = end + 1;
    }
}

Result<void> validate_relative_path(std::string_view name, std::optional<std::string> const& text)
{
    if (text && !relative_path_shape(*text))
    {
        return refusal(std::string(name) + " 必须是无目录穿越的资料库相对路径");
    }
    return {};
}

bool is_sha256_text(std::string_view text)
{
    // Accepts both letter cases, which is why the comparison of cover digests lowers the stored
    // text. The cast is needed because isxdigit is undefined for negative char values.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

Result<void> validate_sha256(std::string_view name, std::optional<std::string> const& text)
{
    if (text && !is_sha256_text(*text))
    {
        return refusal(std::string(name) + " 必须是 64 位十六进制 SHA-256");
    }
    return {};
}

// Lower bound for the width and height of an OCR region. It is positive, so a region of no extent
// is refused, while x and y may be 0.
constexpr double SmallestWidth = 0x1p-52;

Result<void> validate_range(std::string_view name, std::optional<double> value, double minimum)
{
    // The upper bound is fixed at 1 and included; just the lower one varies. NaN and infinities
    // are refused by the isfinite test before the comparisons.
    if (value && !(std::isfinite(*value) && *value >= minimum && *value <= 1.0))
    {
        return refusal(std::string(name) + " 必须位于 " + plain_number(minimum) + "..=1");
    }
    return {};
}

Result<void> validate_finite_non_negative(std::string_view name, std::optional<double> value)
{
    if (value && !(std::isfinite(*value) && *value >= 0.0))
    {
        return refusal(std::string(name) + " 必须是有限非负数");
    }
    return {};
}

Result<void> validate_limit(std::string_view name, std::optional<std::string> const& text)
{
    if (text && text->size() > MaxTextBytes)
    {
        return refusal(std::string(name) + " 超过受控读取上限");
    }
    return {};
}

Result<void> validate_unique_non_empty(std::string_view name, std::vector<std::string> const& values)
{
    // The views point into `values`, which outlives the set, so no text is copied.
    std::unordered_set<std::string_view> seen;
    for (auto const& value : values)
    {
        // Texts are compared exactly as they stand: "a" and "a " count as two different values.
        if (state::is_blank(value) || !seen.insert(value).second)
        {
            return refusal(std::string(name) + " 包含空值或重复值");
        }
    }
    return {};
}

bool is_system_source(std::string_view source)
{
    return source == "speech" || source == "srtSubtitle" || source == "ocrSubtitle";
}

// "creative.1" to "creative.5" give 1 to 5; anything else 0.
unsigned creative_slot(std::string_view source)
{
    // The prefix takes nine bytes and the digit sits at index 9. Testing the length first makes
    // that index valid and keeps out longer names such as creative.12.
    if (source.size() == 10 && source.starts_with("creative.") && source[9] >= '1' && source[9] <= '5')
    {
        return static_cast<unsigned>(source[9] - '0');
    }
    return 0;
}

// The flag decides whether creative slots count as sources. With it, creative.1 passes once and is
// refused the second time; without it, only the three system sources pass.
Result<void> validate_unique_allowed_sources(std::string_view name,
                                             std::vector<std::string> const& values,
                                             bool creative_allowed)
{
    std::unordered_set<std::string_view> seen;
    for (auto const& value : values)
    {
        bool const allowed = is_system_source(value) || (creative_allowed && creative_slot(value) != 0);
        if (!allowed || !seen.insert(value).second)
        {
            return refusal(std::string(name) + " 包含无效或重复来源");
        }
    }
    return {};
}

// Starts may be equal but not go back, and an end must lie after its own start. Ends are not
// compared with the next start, so overlaps pass: 0 to 5 followed by 3 to 4 is valid, while 3 to 4
// followed by 2 to 5 is not.
bool timeline_step_valid(double start, double end, std::optional<double> previous_start)
{
    return std::isfinite(start) && std::isfinite(end) && start >= 0.0 && end > start &&
           (!previous_start || start >= *previous_start);
}

Result<void> validate_timeline(std::vector<CandidateTimelineSegment> const& segments)
{
    for (std::size_t i = 0; i < segments.size(); ++i)
    {
        // The first segment has no predecessor and is held just to the rules for its own start and
        // end. The index in the refusal counts from 0.
        auto const previous = i > 0 ? std::optional<double>(segments[i - 1].start_seconds) : std::nullopt;
        if (!timeline_step_valid(segments[i].start_seconds, segments[i].end_seconds, previous))
        {
            return refusal("recognition.segments[" + std::to_string(i) + "] 时间轴无效或未排序");
        }
    }
    return {};
}

Result<void> validate_srt_timeline(std::vector<CandidateSubtitleCue> const& cues)
{
    for (std::size_t i = 0; i < cues.size(); ++i)
    {
        auto const previous = i > 0 ? std::optional<double>(cues[i - 1].start_seconds) : std::nullopt;
        if (!timeline_step_valid(cues[i].start_seconds, cues[i].end_seconds, previous))
        {
            return refusal("srtSubtitle.cues[" + std::to_string(i) + "] 时间轴无效或未排序");
        }
        // A cue must carry text, unlike a recognition segment, for which validate_timeline looks
        // at the times alone.
        if (state::is_blank(cues[i].text))
        {
            return refusal("srtSubtitle.cues[" + std::to_string(i) + "] 文本不能为空");
        }
        if (auto limited = validate_limit("srtSubtitle.cue.text", cues[i].text); !limited)
        {
            return limited;
        }
    }
    return {};
}

// Ends the enclosing function with the error of a failed check. Returning the bare Error lets it
// serve functions of different Result types, here Result<void> and Result<state::LibraryDatabase>.
// The name `checked_` lives inside the if, so several uses in one block do not clash.
#define MOVUNA_CHECK(expression)                                                                             \
    if (auto checked_ = (expression); !checked_)                                                             \
    {                                                                                                        \
        return std::move(checked_).error();                                                                  \
    }

// ---------------------------------------------------------------------------------------------------
// Tables D, T, R and A

Result<void> validate_preferences(CandidatePreferences const& preferences)
{
    // The counts are bounded before the loops below go through the items.
    if (preferences.type_options.size() > 1000 || preferences.preview_field_order.size() > 1000 ||
        preferences.column_title_overrides.size() > 1000 || preferences.custom_field_definitions.size() > 256)
    {
        return refusal("v2.1 candidate 的资料库偏好项目过多");
    }
    MOVUNA_CHECK(validate_unique_non_empty("library.preferences.typeOptions", preferences.type_options));
    MOVUNA_CHECK(validate_unique_non_empty("library.preferences.previewFieldOrder", preferences.preview_field_order));
    std::unordered_set<std::string_view> ids;
    for (auto const& definition : preferences.custom_field_definitions)
    {
        MOVUNA_CHECK(validate_non_empty("customFieldDefinition.id", definition.id, 200));
        MOVUNA_CHECK(validate_non_empty("customFieldDefinition.title", definition.title, 200));
        if (!ids.insert(definition.id).second)
        {
            return refusal("自定义字段 ID 重复：" + definition.id);
        }
    }
    return {};
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed)
{
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// The checks run in a fixed order and the first failure is the one reported, so moving one changes
// which message a document with several faults gives.
Result<void> validate_transcripts(std::string const& id, CandidateTranscripts const& transcripts)
{
    if (transcripts.schema != TranscriptSchema)
    {
        return refusal("任务 " + id + " 的 transcripts.schema 不受支持");
    }
    auto const& selected = transcripts.selected_source;
    // Tests just that the name is a known one. Whether the selected document exists is tested
    // further down, once the creative indices have been gathered.
    if (selected && !is_system_source(*selected) && creative_slot(*selected) == 0)
    {
        return refusal("任务 " + id + " 的 selectedSource 不受支持");
    }
    if (transcripts.creative_transcripts.size() > 5)
    {
        return refusal("任务 " + id + " 的创作文稿超过五份");
    }
    std::set<std::uint64_t> indices;
    for (auto const& creative : transcripts.creative_transcripts)
    {
        // The range test comes first, so the set holds nothing but 1 to 5. Order and gaps do not
        // matter: indices 4 and 2 pass, 2 and 2 do not.
        if (creative.index < 1 || creative.index > 5 || !indices.insert(creative.index).second)
        {
            return refusal("任务 " + id + " 的创作文稿编号无效或重复");
        }
        MOVUNA_CHECK(validate_non_empty("creativeTranscript.name", creative.name, 120));
        MOVUNA_CHECK(validate_relative_path("creativeTranscript.relativePath", creative.relative_path));
        MOVUNA_CHECK(validate_date_time("creativeTranscript.updatedAt", creative.updated_at));
    }
    // With indices 1 and 2 present, a selection of creative.3 is refused here. The slot test keeps
    // system sources, whose slot is 0, out of this check.
    if (selected && creative_slot(*selected) != 0 && !indices.contains(creative_slot(*selected)))
    {
        return refusal("任务 " + id + " 选择了不存在的 " + *selected);
    }
    // The same rule for the three system sources: a selection needs its document. A transcript set
    // without a selection passes both tests.
    if (selected && ((*selected == "speech" && !transcripts.speech) ||
                     (*selected == "srtSubtitle" && !transcripts.srt_subtitle) ||
                     (*selected == "ocrSubtitle" && !transcripts.ocr_subtitle)))
    {
        return refusal("任务 " + id + " 的 selectedSource 没有对应文稿");
    }
    if (auto const& speech = transcripts.speech)
    {
        MOVUNA_CHECK(validate_limit("transcripts.speech.text", speech->text));
        MOVUNA_CHECK(validate_limit("transcripts.speech.richHTML", speech->rich_html));
        MOVUNA_CHECK(validate_relative_path("transcripts.speech.relativePath", speech->relative_path));
        MOVUNA_CHECK(validate_date_time("transcripts.speech.updatedAt", speech->updated_at));
        if (auto const& recognition = speech->recognition)
        {
            if (recognition->segments.size() > MaxArrayElements)
            {
                return refusal("任务 " + id + " 的识别时间轴超过受控读取上限");
            }
            if (!one_of(recognition->engine, {"cloud", "doubao", "unknown", "sensevoice"}))
            {
                return refusal("任务 " + id + " 的 recognition.engine 不受支持");
            }
            // The model source is optional and tested just when given, while the engine has to be
            // one of the listed names.
            if (recognition->model_source &&
                !one_of(*recognition->model_source, {"bundled", "missing", "unknown", "downloaded", "customCloud"}))
            {
                return refusal("任务 " + id + " 的 modelSource 不受支持");
            }
            MOVUNA_CHECK(validate_finite_non_negative("recognition.elapsedSeconds", recognition->elapsed_seconds));
            MOVUNA_CHECK(
                validate_finite_non_negative("recognition.mediaDurationSeconds", recognition->media_duration_seconds));
            MOVUNA_CHECK(validate_finite_non_negative("recognition.realtimeMultiple", recognition->realtime_multiple));
            MOVUNA_CHECK(validate_timeline(recognition->segments));
        }
    }
    if (auto const& srt = transcripts.srt_subtitle)
    {
        if (srt->cues.size() > MaxArrayElements)
        {
            return refusal("任务 " + id + " 的 SRT cue 超过受控读取上限");
        }
        MOVUNA_CHECK(validate_relative_path("transcripts.srtSubtitle.relativePath", srt->relative_path));
        // Compared byte for byte, so an upper-case spelling is refused too.
        if (srt->encoding != "utf-8")
        {
            return refusal("任务 " + id + " 的 SRT 编码必须为 utf-8");
        }
        MOVUNA_CHECK(validate_srt_timeline(srt->cues));
        MOVUNA_CHECK(validate_non_empty("subtitleStyle.presetID", srt->style.preset_id, 120));
        MOVUNA_CHECK(validate_finite_non_negative("subtitleStyle.fontSize", srt->style.font_size));
        MOVUNA_CHECK(validate_range("subtitleStyle.normalizedX", srt->style.normalized_x, 0.0));
        MOVUNA_CHECK(validate_range("subtitleStyle.normalizedY", srt->style.normalized_y, 0.0));
        MOVUNA_CHECK(validate_date_time("transcripts.srtSubtitle.updatedAt", srt->updated_at));
    }
    if (auto const& ocr = transcripts.ocr_subtitle)
    {
        MOVUNA_CHECK(validate_limit("transcripts.ocrSubtitle.text", ocr->text));
        MOVUNA_CHECK(validate_limit("transcripts.ocrSubtitle.richHTML", ocr->rich_html));
        MOVUNA_CHECK(validate_relative_path("transcripts.ocrSubtitle.relativePath", ocr->relative_path));
        MOVUNA_CHECK(validate_relative_path("transcripts.ocrSubtitle.srtRelativePath", ocr->srt_relative_path));
        MOVUNA_CHECK(validate_date_time("transcripts.ocrSubtitle.updatedAt", ocr->updated_at));
        if (auto const& region = ocr->region)
        {
            MOVUNA_CHECK(validate_range("ocr.region.x", region->x, 0.0));
            MOVUNA_CHECK(validate_range("ocr.region.y", region->y, 0.0));
            MOVUNA_CHECK(validate_range("ocr.region.width", region->width, SmallestWidth));
            MOVUNA_CHECK(validate_range("ocr.region.height", region->height, SmallestWidth));
            // The four ranges above do not suffice, as they look at one number at a time: x 0.75
            // and width 0.5 are both in range but reach 1.25. A region that ends exactly at 1,
            // such as 0.5 and 0.5, passes.
            if (region->x + region->width > 1.0 || region->y + region->height > 1.0)
            {
                return refusal("任务 " + id + " 的 OCR 区域超出归一化画面");
            }
        }
    }
    if (auto const& workspace = transcripts.ai_workspace)
    {
        if (auto const index = workspace->last_applied_creative_index; index && (*index < 1 || *index > 5))
        {
            return refusal("任务 " + id + " 的 AI 文稿编号超出范围");
        }
        // The comparison may list creative slots; the hidden documents may name system sources
        // only.
        MOVUNA_CHECK(validate_unique_allowed_sources("aiWorkspace.comparisonOrder", workspace->comparison_order, true));
        MOVUNA_CHECK(validate_unique_allowed_sources(
            "aiWorkspace.hiddenSystemDocuments", workspace->hidden_system_documents, false));
    }
    // Kept apart from the first loop over the creative transcripts, so an over-long markdown text
    // is reported after faults in the other transcripts.
    for (auto const& creative : transcripts.creative_transcripts)
    {
        MOVUNA_CHECK(validate_limit("creativeTranscript.markdown", creative.markdown));
    }
    return {};
}

// The caller passes one set for live and deleted tasks alike, so an id may not occur in both lists
// either. The ids are compared in the text form that to_string gives.
Result<void> validate_unique_task_id(CandidateTask const& task, std::unordered_set<std::string>& task_ids)
{
    std::string const id = uuid::to_string(task.id);
    if (!task_ids.insert(id).second)
    {
        return refusal("任务 ID 重复：" + id);
    }
    return {};
}

// Every check of one task but the uniqueness of its id.
Result<void> validate_task_content(CandidateTask const& task, CandidateAssets const& assets)
{
    std::string const id = uuid::to_string(task.id);
    if (!one_of(task.state, {"queued", "downloading", "paused", "completed", "failed", "cancelled"}))
    {
        return refusal("任务 " + id + " 的 state 不受支持");
    }
    auto const& date = task.sequence.date;
    // An empty date passes as no date at all. Otherwise eight ASCII digits are required, compared
    // directly so that the locale plays no part.
    if (!date.empty() &&
        (date.size() != 8 ||
         !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })))
    {
        return refusal("任务 " + id + " 的 sequence.date 必须是 YYYYMMDD");
    }
    MOVUNA_CHECK(validate_date_time("task.createdAt", task.created_at));
    MOVUNA_CHECK(validate_date_time("task.completedAt", task.completed_at));
    MOVUNA_CHECK(validate_date_time("task.failedAt", task.failed_at));
    MOVUNA_CHECK(validate_date_time("task.deletedAt", task.deleted_at));
    MOVUNA_CHECK(validate_relative_path("task.media.relativePath", task.media.relative_path));
    MOVUNA_CHECK(validate_finite_non_negative("task.media.durationSeconds", task.media.duration_seconds));
    MOVUNA_CHECK(validate_sha256("task.media.sha256", task.media.sha256));
    if (task.media.availability_hint &&
        !one_of(*task.media.availability_hint, {"linked", "missing", "unknown", "external"}))
    {
        return refusal("任务 " + id + " 的 availabilityHint 不受支持");
    }
    MOVUNA_CHECK(validate_transcripts(id, task.transcripts));
    MOVUNA_CHECK(validate_relative_path("task.cover.relativePath", task.cover.relative_path));
    // Tests just that the id names an entry of the covers; the entry's own content is checked once
    // per document in validate_assets, not for each task that refers to it.
    if (auto const& asset = task.cover.embedded_asset_id; asset && !assets.covers.contains(*asset))
    {
        return refusal("任务 " + id + " 引用了不存在的内嵌封面 " + *asset);
    }
    MOVUNA_CHECK(validate_range("task.runtime.progress", task.runtime.progress, 0.0));
    MOVUNA_CHECK(
        validate_finite_non_negative("task.runtime.speedBytesPerSecond", task.runtime.speed_bytes_per_second));
    if (task.attachments.size() > 256)
    {
        return refusal("任务 " + id + " 的附件数量超过受控读取上限");
    }
    // Local to the task: two tasks may hold attachments with the same id.
    std::unordered_set<std::string> attachment_ids;
    for (auto const& attachment : task.attachments)
    {
        std::string const attachment_id = uuid::to_string(attachment.id);
        if (!attachment_ids.insert(attachment_id).second)
        {
            return refusal("任务 " + id + " 的附件 ID 重复：" + attachment_id);
        }
        MOVUNA_CHECK(validate_non_empty("attachment.displayName", attachment.display_name, 255));
        MOVUNA_CHECK(validate_relative_path("attachment.relativePath", attachment.relative_path));
        if (!one_of(attachment.role, {"other", "manual", "reference", "browserDownload"}))
        {
            return refusal("附件 " + attachment_id + " 的 role 不受支持");
        }
        MOVUNA_CHECK(validate_sha256("attachment.sha256", attachment.sha256));
        MOVUNA_CHECK(validate_date_time("attachment.linkedAt", attachment.linked_at));
    }
    return {};
}

// Limits of 8 MiB for one cover and 64 MiB for all together. Eight covers of full size (8 x
// 8,388,608 = 67,108,864) just fit; one more byte is refused.
constexpr std::uint64_t MaxCoverBytes = 8'388'608;
constexpr std::uint64_t MaxCoverTotalBytes = 67'108'864;

Result<void> validate_assets(CandidateAssets const& assets)
{
    if (!one_of(assets.cover_policy, {"none", "embeddedThumbnails", "references"}))
    {
        return refusal("v2.1 assets.coverPolicy 不受支持");
    }
    // The first loop adds up the declared lengths alone. No base64 is decoded until the single and
    // total limits have passed, which bounds the work and memory of the second loop.
    std::uint64_t total = 0;
    for (auto const& [asset_id, cover] : assets.covers)
    {
        if (cover.byte_length < 1 || cover.byte_length > MaxCoverBytes)
        {
            return refusal("v2.1 candidate 的单个内嵌封面超过受控读取上限");
        }
        // Compares with the room that is left instead of adding first, since an unsigned sum would
        // wrap and look small.
        if (total > std::numeric_limits<std::uint64_t>::max() - cover.byte_length)
        {
            return refusal("v2.1 candidate 的内嵌封面总大小溢出");
        }
        total += cover.byte_length;
    }
    if (total > MaxCoverTotalBytes)
    {
        return refusal("v2.1 candidate 的内嵌封面总大小超过受控读取上限");
    }
    for (auto const& [asset_id, cover] : assets.covers)
    {
        MOVUNA_CHECK(validate_non_empty("coverAsset.mimeType", cover.mime_type, 200));
        MOVUNA_CHECK(validate_non_empty("coverAsset.fileExtension", cover.file_extension, 24));
        MOVUNA_CHECK(validate_sha256("coverAsset.sha256", cover.sha256));
        std::string_view const data = state::trim(cover.base64_data);
        // Base64 takes four characters for three bytes, rounded up, and four more are allowed. A
        // declared length of 10 gives 4 x 4 + 4 = 20 characters at most. Longer data is refused
        // without being decoded.
        if (data.size() > 4 * ((cover.byte_length + 2) / 3) + 4)
        {
            return refusal("内嵌封面 " + asset_id + " 的 base64 长度异常");
        }
        auto decoded = base64::decode(data);
        if (!decoded)
        {
            return refusal("内嵌封面 " + asset_id + " base64 损坏：" + decoded.error().message);
        }
        // The declared length must match exactly. This also ties the limits above, which were
        // tested on declared lengths, to the real ones.
        if (decoded.value().empty() || decoded.value().size() != cover.byte_length)
        {
            return refusal("内嵌封面 " + asset_id + " 的 byteLength 不一致");
        }
        state::Sha256 digest;
        digest.update(decoded.value());
        std::string const actual = digest.hex_digest();
        // Only the stored digest is lowered, so the computed one has to come in lower case.
        // Passing both end iterators makes a difference in length a mismatch as well.
        if (!std::equal(actual.begin(),
                        actual.end(),
                        cover.sha256.begin(),
                        cover.sha256.end(),
                        [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        {
            return refusal("内嵌封面 " + asset_id + " 的 SHA-256 不一致");
        }
    }
    return {};
}

Result<void> validate_contract(CandidateDocument const& document)
{
    if (document.schema != Schema)
    {
        return refusal("v2.1 candidate schema 必须为 com.movuna.library");
    }
    // The version has to be exactly 2.1; an older or newer minor version is refused even if its
    // fields would read.
    if (document.format_version != 2 || document.format_minor_version != 1)
    {
        return refusal("当前仅支持受控读取 .mvlb v2.1 candidate，收到 v" + std::to_string(document.format_version) + "." +
                       std::to_string(document.format_minor_version) + "；源文件未修改");
    }
    // Major and minor are compared as a pair. A required reader of 1.9 or 2.1 passes, 2.2 and 3.0
    // do not.
    if (document.minimum_reader_version > 2 ||
        (document.minimum_reader_version == 2 && document.minimum_reader_minor_version > 1))
    {
        return refusal("该文件要求 reader v" + std::to_string(document.minimum_reader_version) + "." +
                       std::to_string(document.minimum_reader_minor_version) + "，当前受控 reader 最高为 v2.1；源文件未修改");
    }
    if (document.contract_status != "candidate")
    {
        return refusal("v2.1 合同状态不是 candidate，已拒绝打开");
    }
    if (document.writer_intent != "explicitExperimentalNewFile")
    {
        return refusal("v2.1 writerIntent 不允许受控只读打开");
    }
    if (document.revision == 0)
    {
        return refusal("v2.1 revision 必须大于零");
    }
    MOVUNA_CHECK(validate_non_empty("appVersion", document.app_version, 64));
    MOVUNA_CHECK(validate_non_empty("databaseName", document.database_name, 200));
    if (std::find(WriterPlatforms.begin(), WriterPlatforms.end(), document.writer_platform) == WriterPlatforms.end())
    {
        return refusal("v2.1 writerPlatform 不受支持");
    }
    if (document.save_mode != "library" && document.save_mode != "portable")
    {
        return refusal("v2.1 saveMode 不受支持");
    }
    return {};
}

// The document's own checks, before those of its tasks.
Result<void> validate_document_header(CandidateDocument const& document)
{
    MOVUNA_CHECK(validate_date_time("createdAt", document.created_at));
    MOVUNA_CHECK(validate_date_time("updatedAt", document.updated_at));
    MOVUNA_CHECK(validate_relative_path("library.videoFolder", document.library.video_folder));
    MOVUNA_CHECK(validate_relative_path("library.coverFolder", document.library.cover_folder));
    MOVUNA_CHECK(validate_relative_path("library.attachmentFolder", document.library.attachment_folder));
    MOVUNA_CHECK(validate_preferences(document.library.preferences));
    // Both openings reserve or resize their containers by these counts, and do so after this
    // check. The two lists are bounded separately, not by their sum.
    if (document.tasks.size() > MaxTasks || document.deleted_tasks.size() > MaxTasks)
    {
        return refusal("v2.1 candidate 的任务或回收站记录超过受控读取上限");
    }
    if (document.assets.covers.size() > MaxTasks)
    {
        return refusal("v2.1 candidate 的内嵌封面数量超过受控读取上限");
    }
    return {};
}

// The checks after the tasks': the covers, then the statistics against the counts of live tasks.
Result<void>
validate_document_trailer(CandidateDocument const& document, std::uint64_t completed, std::uint64_t failed)
{
    MOVUNA_CHECK(validate_assets(document.assets));
    auto const& statistics = document.statistics;
    // The first three counts cover live tasks only. Three live tasks, two completed and one
    // failed, with one more in the trash must be stated as 3, 2, 1 and 1, whatever state the
    // trashed task has.
    if (statistics.task_count != document.tasks.size() || statistics.completed_count != completed ||
        statistics.failed_count != failed || statistics.deleted_count != document.deleted_tasks.size())
    {
        return refusal("v2.1 statistics 与 tasks/deletedTasks 不一致");
    }
    return {};
}

// The checks of the whole document, with each task mapped as soon as it has passed its own: a task is
// decoded once more from the tree, checked, then moved into the library, so no second copy of every
// text is ever held. The refusals keep their order: header, each task in file order, covers,
// statistics; a number the library cannot hold counts only once every check has passed.
Result<state::LibraryDatabase> validate_and_map_document(CandidateDocument const& document,
                                                         json::Value&& tree,
                                                         std::filesystem::path const& file)
{
    MOVUNA_CHECK(validate_document_header(document));
    auto out = begin_map_document(document, file);
    // Holds the first mapping error. Later tasks are still decoded and checked, so a failed check
    // further on is reported in its place.
    std::optional<Error> mapping_failure;
    std::unordered_set<std::string> task_ids;
    task_ids.reserve(document.tasks.size() + document.deleted_tasks.size());
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    for (auto const* list : {&document.tasks, &document.deleted_tasks})
    {
        // The address of the list tells live from deleted tasks; the task's own state has no word
        // for deletion.
        bool const deleted = list == &document.deleted_tasks;
        for (std::size_t i = 0; i < list->size(); ++i)
        {
            CandidateTask task{};
            std::string detail;
            if (!json::Codec<CandidateTask>::from_tree((*list->elements)[i], task, detail))
            {
                return refusal("v2.1 candidate 结构不兼容：" + detail); // decoded once already
            }
            MOVUNA_CHECK(validate_unique_task_id(task, task_ids));
            MOVUNA_CHECK(validate_task_content(task, document.assets));
            if (!deleted)
            {
                // Counted before the task is moved into the mapping below.
                completed += task.state == "completed" ? 1 : 0;
                failed += task.state == "failed" ? 1 : 0;
            }
            // After a failure nothing more is mapped: the library will be thrown away and only the
            // remaining checks matter.
            if (!mapping_failure)
            {
                auto& history = deleted ? out.deleted_task_history : out.download_task_history;
                history.emplace_back();
                // Taken anew for each task, because emplace_back may move the snapshots and leave
                // an older reference dangling.
                TaskTargets const targets{history.back(), out.videos, out.package_cover_assets_by_task_id};
                if (auto mapped = map_document_task(targets, document, std::move(task), deleted); !mapped)
                {
                    mapping_failure = std::move(mapped).error();
                }
            }
        }
    }
    MOVUNA_CHECK(validate_document_trailer(document, completed, failed));
    if (mapping_failure)
    {
        return std::move(*mapping_failure);
    }
    // Takes over the tree, so it has to follow the loop, whose tasks are decoded from the tree's
    // elements.
    end_map_document(out, std::move(tree));
    return out;
}

#undef MOVUNA_CHECK

// ---------------------------------------------------------------------------------------------------
// The opening of a document that passes every check

// Large files share their tasks among a few threads; fewer tasks than this per thread are not worth one.
constexpr std::size_t TasksPerWorker = 1'024;

// One thread's share of the tasks: a run of the live tasks followed by the deleted ones, in file order.
// Snapshots go straight to their places in the library; records and covers to the batch's own lists
// (the first batch's are the library's), joined in order afterwards.
struct TaskBatch
{
    // Half-open range in the joined numbering of both lists, where the deleted tasks follow on
    // from the last live one.
    std::size_t begin = 0;
    std::size_t end = 0;
    state::VideoList own_videos;
    state::CoverAssetMap own_covers;
    state::VideoList* videos = &own_videos;
    state::CoverAssetMap* covers = &own_covers;
    // A batch cannot see the ids of the others, so duplicates are looked for after the join.
    std::vector<uuid::Uuid> ids;
    std::uint64_t nodes = 0; // values walked
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    // Carries no reason, since the checked opening works it out again from the tree.
    bool refused = false;
    std::exception_ptr thrown;

    TaskBatch() = default;
    TaskBatch(TaskBatch const&) = delete; // `videos` and `covers` may point into the batch itself
    TaskBatch& operator=(TaskBatch const&) = delete;
};

// Decodes, checks (all but the uniqueness of ids) and maps the batch's tasks; stops at the first refusal.
void map_batch(CandidateDocument const& document, state::LibraryDatabase& out, TaskBatch& batch)
{
    std::size_t const live = document.tasks.size();
    batch.ids.reserve(batch.end - batch.begin);
    for (std::size_t i = batch.begin; i < batch.end; ++i)
    {
        // With 5 live tasks, index 4 is the last live one and index 6 is element 1 of the deleted
        // list.
        bool const deleted = i >= live;
        json::Value const& element =
            deleted ? (*document.deleted_tasks.elements)[i - live] : (*document.tasks.elements)[i];
        CandidateTask task{};
        std::string detail;
        // Elements of a root member's list sit at depth 2.
        if (!visit(element, 2, batch.nodes) ||
            !json::Codec<CandidateTask>::from_tree(element, task, detail) ||
            !validate_task_content(task, document.assets))
        {
            batch.refused = true;
            return;
        }
        if (!deleted)
        {
            batch.completed += task.state == "completed" ? 1 : 0;
            batch.failed += task.state == "failed" ? 1 : 0;
        }
        batch.ids.push_back(task.id);
        // Both histories have their full size before the threads start and no index belongs to two
        // batches, so the threads write to separate elements without a lock.
        auto& snapshot = deleted ? out.deleted_task_history[i - live] : out.download_task_history[i];
        // A task that passes its checks but cannot be mapped also counts as refused; the checked
        // opening then meets the same error and returns it.
        if (!map_document_task({snapshot, *batch.videos, *batch.covers}, document, std::move(task), deleted))
        {
            batch.refused = true;
            return;
        }
    }
}

// An exception leaving a thread's function would end the program. It is kept in the batch instead
// and thrown again on the calling thread after the join.
void run_batch(CandidateDocument const& document, state::LibraryDatabase& out, TaskBatch& batch) noexcept
{
    try
    {
        map_batch(document, out, batch);
    }
    catch (...)
    {
        batch.thrown = std::current_exception();
    }
}

// The whole opening of a document with every check passed and every task decoded only once, the tasks
// shared among threads and joined in file order. Nothing when anything is refused: the checked opening
// then finds and words the first refusal in its own order, so the two never differ in what they accept.
std::optional<state::LibraryDatabase> open_valid_document(json::Value const& tree,
                                                          std::filesystem::path const& file)
{
    CandidateDocument document;
    // Set before the decode, so that the tasks are left to the threads, which decode them from the
    // list's elements.
    document.tasks.deferred = true;
    document.deleted_tasks.deferred = true;
    if (std::string detail;
        !tree.is_object() || !json::Codec<CandidateDocument>::from_tree(tree, document, detail))
    {
        return std::nullopt;
    }
    // The walk of everything but the tasks, whose values the threads count as they open them.
    std::uint64_t nodes = 0;
    // Counts the root, its other members and the two task arrays themselves, but not the tasks.
    // The contract and the header are checked before anything is allocated for the tasks.
    if (!visit(tree, 0, nodes, {document.tasks.elements, document.deleted_tasks.elements}) ||
        !validate_contract(document) || !validate_document_header(document))
    {
        return std::nullopt;
    }
    auto out = begin_map_document(document, file);
    // Gives all snapshots their final places up front; growing a history while threads write to it
    // would move the elements under them.
    out.download_task_history.resize(document.tasks.size());
    out.deleted_task_history.resize(document.deleted_tasks.size());
    std::size_t const total = document.tasks.size() + document.deleted_tasks.size();
    unsigned const workers = parallel_runs::worker_count(total, TasksPerWorker);
    // A batch can be neither copied nor moved, so the vector is built at its final size and not
    // grown.
    std::vector<TaskBatch> batches(workers);
    for (unsigned w = 0; w < workers; ++w)
    {
        // Integer division gives adjoining shares without gaps. Ten tasks on three threads become
        // 0 to 3, 3 to 6 and 6 to 10, the last share taking the remainder.
        batches[w].begin = total * w / workers;
        batches[w].end = total * (w + 1) / workers;
    }
    // Saves a join for the first batch, whose records come first in file order anyway. It relies
    // on there being at least one worker, even for a document without tasks.
    batches[0].videos = &out.videos;
    batches[0].covers = &out.package_cover_assets_by_task_id;
    // The bounds handed to the callback are ignored; the worker's number selects the batch, which
    // carries its own range.
    parallel_runs::run_shares(workers,
                              total,
                              "v21-open",
                              [&](std::size_t, std::size_t, unsigned w) { run_batch(document, out, batches[w]); });
    std::vector<uuid::Uuid> ids;
    ids.reserve(total);
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    // Goes through the batches in file order and stops at the first one that threw or was refused.
    // An exception is passed on to the caller, not answered with the checked opening.
    for (auto& batch : batches)
    {
        if (batch.thrown)
        {
            std::rethrow_exception(batch.thrown);
        }
        if (batch.refused)
        {
            return std::nullopt;
        }
        ids.insert(ids.end(), batch.ids.begin(), batch.ids.end());
        nodes += batch.nodes;
        completed += batch.completed;
        failed += batch.failed;
    }
    // Sorting puts equal ids next to each other, so one pass finds duplicates within a batch,
    // between batches and between the two lists.
    std::sort(ids.begin(), ids.end());
    // Each batch kept the node limit only for itself, so the sum is tested here. Exactly MaxNodes
    // passes, as it does in visit.
    if (nodes > MaxNodes || std::adjacent_find(ids.begin(), ids.end()) != ids.end() ||
        !validate_document_trailer(document, completed, failed))
    {
        return std::nullopt;
    }
    // The first batch wrote straight into the library and is left out. Appending the others in
    // batch order keeps the records in file order.
    for (auto& batch : std::span(batches).subspan(1))
    {
        out.videos.insert(out.videos.end(),
                          std::make_move_iterator(batch.own_videos.begin()),
                          std::make_move_iterator(batch.own_videos.end()));
        out.package_cover_assets_by_task_id.merge(batch.own_covers);
    }
    return out;
}

} // namespace

// Recognises more than the opening accepts. The schema name alone is enough, and without it the
// status "candidate" together with a minor version of any kind will do. A document known only by
// the second way is still refused by the contract check, which insists on the schema and so gives
// the user a worded reason.
bool is_v21_candidate_json(json::Value const& value)
{
    if (!value.is_object())
    {
        return false;
    }
    if (auto const schema = value.find("schema");
        schema != value.end() && schema->is_string() && schema->get_ref<std::string const&>() == Schema)
    {
        return true;
    }
    auto const status = value.find("contractStatus");
    return status != value.end() && status->is_string() && status->get_ref<std::string const&>() == "candidate" &&
           value.contains("formatMinorVersion");
}

bool is_v21_candidate_library(state::LibraryDatabase const& database)
{
    if (database.package_format_version != 2)
    {
        return false;
    }
    auto const found = database.package_extra_fields.find(hidden_keys::V21CandidateReadOnly);
    // The type is tested before the value is read, so a marker of another type, such as a number
    // or a text, counts as not set.
    return found != database.package_extra_fields.end() && found->second.is_boolean() && found->second.get<bool>();
}

// Walks the complete tree with a fresh count and without skips, tasks included.
Result<void> validate_json_resource_limits(json::Value const& root)
{
    std::uint64_t counter = 0;
    return visit(root, 0, counter);
}

Result<state::LibraryDatabase> decode_v21_candidate_library(json::Value&& tree, std::filesystem::path const& file)
{
    // The fast pass only reads the tree, so when it returns nothing the tree is still whole for
    // the checked pass below.
    if (auto opened = open_valid_document(tree, file))
    {
        end_map_document(*opened, std::move(tree));
        return std::move(*opened);
    }
    // Limits are tested before the decode, so an oversized or too deeply nested document is
    // reported as such and not as a structural mismatch.
    if (auto walked = validate_json_resource_limits(tree); !walked)
    {
        return walked.error();
    }
    // The lists are not deferred here, so a task of the wrong structure is found before the
    // contract is looked at.
    CandidateDocument document;
    {
        std::string detail;
        if (!json::Codec<CandidateDocument>::from_tree(tree, document, detail))
        {
            return refusal("v2.1 candidate 结构不兼容：" + detail);
        }
    }
    if (auto contract = validate_contract(document); !contract)
    {
        return contract.error();
    }
    // The move only passes a reference on; the tree keeps its content until end_map_document takes
    // it, so the document's pointers into it stay valid during the mapping.
    return validate_and_map_document(document, std::move(tree), file);
}

} // namespace repository::v21_candidate
