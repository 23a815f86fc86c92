/*
 * Applies an editor's patch to one video record, or a type and remark to many, and saves the
 * result as one transaction. A single edit loads the state under the lock, keeps a copy of it,
 * checks the expected texts, changes the record in memory, stages the text files from the changed
 * record, copies the transcript into matching task entries and then saves. The staged files are
 * committed only after the save succeeds; if it fails they are rolled back and the kept copy is
 * written out again. The order matters because staging and syncing both read the record as already
 * patched. The parsing helpers turn typed dates and counts into their stored form, or refuse them
 * before any file is touched.
 */
#include "commands/record_edit.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "base/url.hpp"
#include "repository/fs_utils.hpp"
#include "repository/relink.hpp"
#include "repository/relink_keys.hpp"
#include "repository/rich_text.hpp"
#include "repository/state_library.hpp"
#include "repository/task_match.hpp"
#include "repository/transcript.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"
#include "state/video_normalize.hpp"

namespace commands::record_edit
{

namespace
{

namespace fs = std::filesystem;

constexpr std::string_view SchemaKey = hidden_keys::TranscriptStorageSchema;
constexpr std::string_view SchemaValue = "markdownTripleV2";
constexpr std::string_view RichKey = hidden_keys::TranscriptRichHtml;
constexpr std::string_view OcrRichKey = hidden_keys::OcrTranscriptRichHtml;
constexpr std::string_view OcrSubtitleKey = hidden_keys::OcrSubtitleText;
constexpr std::string_view SourceKey = hidden_keys::TranscriptSource;

// The transcript keys a task-history entry copies from its record, in this order.
constexpr std::array<std::string_view, 10> TaskTranscriptKeys{
    hidden_keys::TranscriptRichHtml,
    hidden_keys::OcrTranscriptRichHtml,
    hidden_keys::OcrSubtitleText,
    hidden_keys::TranscriptTextPath,
    hidden_keys::OcrSubtitleTextPath,
    hidden_keys::SensevoiceSrtPath,
    hidden_keys::TranscriptSource,
    hidden_keys::TranscriptStorageSchema,
    hidden_keys::AiTranscriptComparisonOrder,
    hidden_keys::AiTranscriptHiddenSystemDocuments,
};

// Treats an absent text and one of only whitespace alike, so callers need not tell "never set"
// from "set to spaces".
bool blank(std::optional<std::string> const& text)
{
    return !text || state::is_blank(*text);
}

// Removes the key from both maps, since a hidden key can sit in either one. Clearing just one
// would leave a stale copy behind in the other. A key found in neither is no error.
void erase_key(state::VideoItem& record, std::string_view key)
{
    if (auto found = record.custom_field_values.find(key); found != record.custom_field_values.end())
    {
        record.custom_field_values.erase(found);
    }
    if (auto found = record.extra_fields.find(std::string(key)); found != record.extra_fields.end())
    {
        record.extra_fields.erase(found);
    }
}

// 1 or 2 digits (`wide`: 1 or more) at `at`, the value in `out`.
bool digits(std::string_view text, std::size_t& at, int& out, bool wide)
{
    // On success `at` stands on the first character not taken, so the calls can be chained. With
    // `wide` false the scan stops after two digits: in "123" it takes "12" and leaves "3" for the
    // next check to reject.
    std::size_t const start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && (wide || at - start < 2))
    {
        ++at;
    }
    // Nine digits is the cap because 999999999 still fits a 32-bit int, so the loop below cannot
    // overflow. An empty run fails too.
    if (at == start || at - start > 9)
    {
        return false;
    }
    out = 0;
    for (std::size_t i = start; i < at; ++i)
    {
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// Consumes `c` if it is the next character. On a mismatch `at` stays where it was, which lets a
// caller try a second separator at the same place.
bool literal(std::string_view text, std::size_t& at, char c)
{
    if (at < text.size() && text[at] == c)
    {
        ++at;
        return true;
    }
    return false;
}

// Checks a Gregorian calendar date. The range test on the month has to come first, because `month
// - 1` indexes the table.
bool valid_date(int year, int month, int day)
{
    static constexpr std::array<int, 12> Days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1)
    {
        return false;
    }
    // 2024 and 2000 are leap years and 1900 is not: it divides by 100 but not by 400.
    bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int const last = month == 2 && leap ? 29 : Days[static_cast<std::size_t>(month - 1)];
    return day <= last;
}

// Pads to two digits, so 7 gives "07"; callers pass values already checked to be in range.
std::string two(int value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

// Pads a year to at least four digits: 987 gives "0987", while 12024 stays as it is. Not meant for
// negative values, which `digits` cannot produce.
std::string four(int value)
{
    std::string text = std::to_string(value);
    return std::string(text.size() < 4 ? 4 - text.size() : 0, '0') + text;
}

// Date and optional time in one of the accepted patterns, the whole text; the stored form or nothing.
std::optional<std::string> parse_date_time(std::string_view text)
{
    std::size_t at = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    // The `||` chain runs left to right and each step moves `at`, so the order of the operands is
    // the grammar itself. `valid_date` comes last because it needs all three numbers.
    if (!digits(text, at, year, true) || !literal(text, at, '-') || !digits(text, at, month, false) ||
        !literal(text, at, '-') || !digits(text, at, day, false) || !valid_date(year, month, day))
    {
        return std::nullopt;
    }
    // Rebuilt from the numbers rather than copied from the input, so "2024-2-9" and "2024-02-09"
    // are stored alike.
    std::string const date = four(year) + "-" + two(month) + "-" + two(day);
    // A date alone means midnight: "2024-2-9" becomes "2024-02-09 00:00:00".
    if (at == text.size())
    {
        return date + " 00:00:00";
    }
    if (!literal(text, at, ' ') && !literal(text, at, 'T'))
    {
        return std::nullopt;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    // An hour needs minutes after it, so "2024-02-09 7" is refused while "2024-02-09T7:05" becomes
    // "2024-02-09 07:05:00".
    if (!digits(text, at, hour, false) || !literal(text, at, ':') || !digits(text, at, minute, false))
    {
        return std::nullopt;
    }
    // Seconds may be left out, in which case they stay 0. Anything else after the minutes must be
    // a colon and digits.
    if (at < text.size() && (!literal(text, at, ':') || !digits(text, at, second, false)))
    {
        return std::nullopt;
    }
    // Leftover characters refuse the whole text, so a zone suffix such as "Z" or a fraction of a
    // second is not silently dropped.
    if (at != text.size() || hour > 23 || minute > 59 || second > 59)
    {
        return std::nullopt;
    }
    return date + " " + two(hour) + ":" + two(minute) + ":" + two(second);
}

// The transcript that the stored source table accepts for `given`, checked on the record as changed.
std::optional<std::string> accepted_source(state::VideoItem const& record, std::string_view given)
{
    // Several spellings map to one stored name per transcript. A source is accepted only if its
    // text is there; nullopt tells the caller to leave the current source alone and is not an
    // error.
    if (given == "speech" || given == "manual" || given == "transcription")
    {
        return blank(record.transcript_text) ? std::nullopt : std::optional<std::string>("speech");
    }
    if (given == "ocr" || given == "ocrSubtitle")
    {
        return blank(record.ocr_text) ? std::nullopt : std::optional<std::string>("ocrSubtitle");
    }
    if (given == "srt" || given == "srtSubtitle")
    {
        if (!record.downloaded_video_path)
        {
            return std::nullopt;
        }
        auto const path = srt::secure_same_stem_srt_path(fs::path(*record.downloaded_video_path));
        // The error_code overload keeps a failed lookup from throwing; such a failure simply
        // counts as no usable subtitle file.
        std::error_code error;
        if (!path || !fs::is_regular_file(*path, error))
        {
            return std::nullopt;
        }
        // Existence is not enough: the subtitle must be readable within the bound and hold more
        // than whitespace.
        auto const text = srt::read_srt_text_bounded(*path);
        return text && !state::is_blank(*text) ? std::optional<std::string>("srtSubtitle") : std::nullopt;
    }
    // The one source that is accepted without any text or file behind it.
    if (given == "creative")
    {
        return std::string("creative");
    }
    return std::nullopt;
}

// A text file beside a newly given video: its path, and its trimmed text when the record has none.
void adopt_sibling_text(fs::path const& sibling,
                        std::optional<std::string>& path_field,
                        std::optional<std::string>& text_field)
{
    std::error_code error;
    if (!fs::exists(sibling, error))
    {
        return;
    }
    // The path is recorded as soon as the file exists, even when the text below is not taken
    // because the record already has one.
    path_field = url::utf8_lossy(sibling.string());
    if (!blank(text_field))
    {
        return;
    }
    // Regular files of at most 16 MiB only: a path typed by the user may name a device or a huge file.
    if (auto text = srt::read_srt_text_bounded(sibling))
    {
        // A file of only whitespace leaves the text field as it was, so the record does not seem
        // to have a transcript.
        if (auto const trimmed = state::trim(*text); !trimmed.empty())
        {
            text_field = std::string(trimmed);
        }
    }
}

// Steps 4 and 5 of the edit: the arguments and then the hidden keys, on the record in place.
Result<void> apply_patch(state::AppState& state, state::VideoItem& record, VideoItemPatch const& patch)
{
    if (patch.author_nickname)
    {
        // A blank argument clears the field, while an absent one leaves it alone; the same holds
        // for the other fields that go through `optional_trimmed_text`.
        record.author_nickname = optional_trimmed_text(*patch.author_nickname);
    }
    if (patch.platform)
    {
        record.platform = std::string(state::trim(*patch.platform));
    }
    if (patch.publish_time)
    {
        auto parsed = parse_publish_time(*patch.publish_time);
        if (!parsed)
        {
            return std::move(parsed).error();
        }
        record.publish_time = std::move(*parsed);
    }
    if (patch.publish_text)
    {
        record.publish_text = optional_trimmed_text(*patch.publish_text);
    }
    if (patch.remark)
    {
        record.remark = optional_trimmed_text(*patch.remark);
    }
    // Pairs each patch member with its record member and the label used in refusals, so the five
    // counts share one loop. A new count needs just one more row and the array size.
    struct CountField
    {
        std::optional<std::string> const VideoItemPatch::*given;
        std::optional<std::int64_t> state::VideoItem::*stored;
        std::string_view label;
    };
    static constexpr std::array<CountField, 5> Counts{{
        {&VideoItemPatch::like_count, &state::VideoItem::like_count, "点赞数"},
        {&VideoItemPatch::comment_count, &state::VideoItem::comment_count, "评论数"},
        {&VideoItemPatch::share_count, &state::VideoItem::share_count, "分享数"},
        {&VideoItemPatch::favorite_count, &state::VideoItem::favorite_count, "收藏数"},
        {&VideoItemPatch::play_count, &state::VideoItem::play_count, "播放量"},
    }};
    for (auto const& count : Counts)
    {
        if (auto const& given = patch.*(count.given))
        {
            auto parsed = parse_count(*given, count.label);
            if (!parsed)
            {
                return std::move(parsed).error();
            }
            // Assigns nullopt as well as numbers, which is how a blank count clears the stored
            // one.
            record.*(count.stored) = *parsed;
        }
    }
    if (patch.title)
    {
        record.title = optional_trimmed_text(*patch.title);
    }
    if (patch.content_type)
    {
        record.content_type = optional_trimmed_text(*patch.content_type);
        auto& options = state.settings.type_options;
        // A type not seen before joins the list of choices, provided the setting allows it. The
        // match is exact, so two spellings that differ in case become two options, and clearing
        // the type adds none.
        if (record.content_type && state.settings.allow_add_type_on_pick &&
            std::find(options.begin(), options.end(), *record.content_type) == options.end())
        {
            options.push_back(*record.content_type);
        }
    }
    if (patch.transcript_text)
    {
        // The status follows the normalised text and not the argument: input that normalises to
        // nothing clears the transcript and puts the status back to "pending".
        record.transcript_text = rich_text::normalize_transcript_plain_text(*patch.transcript_text);
        record.transcription_status = record.transcript_text ? "completed" : "pending";
        if (record.transcript_text)
        {
            record.transcript_source = "speech";
        }
    }
    if (patch.ocr_text)
    {
        record.ocr_text = rich_text::normalize_transcript_plain_text(*patch.ocr_text);
        record.ocr_status = record.ocr_text ? "completed" : "pending";
        // Because this runs after the speech text, a patch with both texts ends with "ocrSubtitle"
        // as its source. A cleared text does not touch the source here.
        if (record.ocr_text)
        {
            record.transcript_source = "ocrSubtitle";
        }
    }
    // Comes after both texts so that an explicit choice overrides the one they implied, and so
    // that it is judged against the new texts. With both texts given and "manual" asked for, the
    // source becomes "speech".
    if (patch.transcript_source)
    {
        if (auto source = accepted_source(record, state::trim(*patch.transcript_source)))
        {
            record.transcript_source = std::move(source);
        }
    }
    if (patch.source_link)
    {
        record.source_link = optional_trimmed_text(*patch.source_link);
    }
    if (patch.downloaded_video_path)
    {
        record.downloaded_video_path = optional_trimmed_text(*patch.downloaded_video_path);
        if (record.downloaded_video_path)
        {
            fs::path const video(*record.downloaded_video_path);
            // For "clip.mp4" the speech text is looked for in "clip.txt" beside it. This runs
            // after the typed texts are applied, so a non-blank text from the same patch is not
            // replaced by the file's.
            auto txt = video;
            txt.replace_extension("txt");
            adopt_sibling_text(txt, record.transcript_path, record.transcript_text);
            adopt_sibling_text(
                repository::transcript::ocr_sidecar_path(video), record.ocr_transcript_path, record.ocr_text);
        }
    }
    // The three custom-field arguments apply in a fixed order: replace the whole map, merge into
    // it, then remove. A key that is both merged and removed therefore ends up gone.
    if (patch.custom_field_values)
    {
        record.custom_field_values = state::TextMap(patch.custom_field_values->begin(), patch.custom_field_values->end());
    }
    if (patch.custom_field_patch)
    {
        for (auto const& [key, value] : *patch.custom_field_patch)
        {
            record.custom_field_values.insert_or_assign(key, value);
        }
    }
    if (patch.custom_field_remove_keys)
    {
        for (auto const& key : *patch.custom_field_remove_keys)
        {
            if (auto found = record.custom_field_values.find(key); found != record.custom_field_values.end())
            {
                record.custom_field_values.erase(found);
            }
        }
    }

    // Hidden keys.
    if (!record.ocr_text)
    {
        erase_key(record, OcrSubtitleKey);
    }
    else if (!state::is_blank(*record.ocr_text))
    {
        record.custom_field_values.insert_or_assign(std::string(OcrSubtitleKey), *record.ocr_text);
    }
    // The final source is resolved from the whole record, so the values set above are only its
    // input. The field and the hidden key get the same result and cannot differ.
    auto const source = state::resolved_transcript_source(record);
    record.transcript_source = source;
    record.custom_field_values.insert_or_assign(std::string(SourceKey), source);
    // With no text edited, `try_emplace` keeps a schema value already stored and only fills in a
    // missing one. Once a text is edited, the current schema value is forced.
    if (!patch.transcript_text && !patch.ocr_text)
    {
        record.custom_field_values.try_emplace(std::string(SchemaKey), std::string(SchemaValue));
    }
    else
    {
        record.custom_field_values.insert_or_assign(std::string(SchemaKey), std::string(SchemaValue));
        if (patch.transcript_text)
        {
            // The stored HTML belonged to the previous text and would no longer match it. Speech
            // and OCR are handled apart, so editing one keeps the other's formatting.
            erase_key(record, RichKey);
        }
        if (patch.ocr_text)
        {
            erase_key(record, OcrRichKey);
        }
    }
    // Has to follow the erasures above, so that it works on the HTML that is still valid. The two
    // checks after it then drop HTML whose plain text is blank.
    rich_text::normalize_transcript_rich_html_fields(record.custom_field_values, record.extra_fields);
    if (blank(record.transcript_text))
    {
        record.custom_field_values.erase(std::string(RichKey));
    }
    if (blank(record.ocr_text))
    {
        record.custom_field_values.erase(std::string(OcrRichKey));
    }
    return {};
}

// Makes the entry mirror the record for the transcript: a key the record lacks is removed from the
// entry, not merely left alone. Other custom fields of the entry are untouched.
template <typename Entry>
void sync_entry(Entry& entry, state::VideoItem const& record)
{
    entry.transcript_text = record.transcript_text;
    for (auto const key : TaskTranscriptKeys)
    {
        if (auto found = record.custom_field_values.find(key); found != record.custom_field_values.end())
        {
            entry.custom_field_values.insert_or_assign(std::string(key), found->second);
        }
        else if (auto mine = entry.custom_field_values.find(key); mine != entry.custom_field_values.end())
        {
            entry.custom_field_values.erase(mine);
        }
        // The value now lives in the custom fields alone; a copy left in the extra fields could
        // contradict it.
        if (auto extra = entry.extra_fields.find(std::string(key)); extra != entry.extra_fields.end())
        {
            entry.extra_fields.erase(extra);
        }
    }
}

} // namespace

Result<void> guard_editable(state::AppState const& state, std::string_view action)
{
    return repository::state_library::guard_editable(state, action);
}

std::optional<std::string> optional_trimmed_text(std::string_view text)
{
    auto const trimmed = state::trim(text);
    return trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
}

Result<std::optional<std::string>> parse_publish_time(std::string_view text)
{
    auto const trimmed = state::trim(text);
    if (trimmed.empty())
    {
        return std::optional<std::string>();
    }
    // Digits alone are kept as typed after a range check, not converted: "007" stays "007". "0" is
    // refused, and so is 9223372036854775808, which no longer fits in 64 signed bits.
    if (std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        std::int64_t value = 0;
        auto const [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
        if (error == std::errc() && end == trimmed.data() + trimmed.size() && value >= 1)
        {
            return std::optional<std::string>(std::string(trimmed));
        }
        return make_error(ErrorKind::Invalid, std::string(BadPublishTimeText));
    }
    // Only the trimmed text is passed on, as `parse_date_time` accepts no spaces around the date.
    if (auto stored = parse_date_time(trimmed))
    {
        return std::optional<std::string>(std::move(*stored));
    }
    return make_error(ErrorKind::Invalid, std::string(BadPublishTimeText));
}

Result<std::optional<std::int64_t>> parse_count(std::string_view text, std::string_view label)
{
    auto trimmed = state::trim(text);
    if (trimmed.empty())
    {
        return std::optional<std::int64_t>();
    }
    // Built on demand, so the message is put together only for a refused count.
    auto const refuse = [&] { return make_error(ErrorKind::Invalid, std::string(label) + std::string(CountRefusalSuffix)); };
    bool negative = false;
    if (trimmed.front() == '+' || trimmed.front() == '-')
    {
        // The sign is taken off by hand because `from_chars` accepts no "+". "+12" gives 12; a
        // second sign, as in "+-5", fails the digit check below.
        negative = trimmed.front() == '-';
        trimmed.remove_prefix(1);
    }
    if (trimmed.empty() || !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        return refuse();
    }
    // Parsed unsigned so that overflow and sign can be judged apart; a number beyond 64 bits comes
    // back as an error from `from_chars`.
    std::uint64_t magnitude = 0;
    auto const [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), magnitude);
    if (error != std::errc() || end != trimmed.data() + trimmed.size())
    {
        return refuse();
    }
    if (negative)
    {
        // "-0" is 0; every other negative value is refused.
        return magnitude == 0 ? Result<std::optional<std::int64_t>>(std::optional<std::int64_t>(0)) : refuse();
    }
    // 9223372036854775807 is the largest count accepted. One more still parses as unsigned but
    // would not survive the cast below.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX))
    {
        return refuse();
    }
    return std::optional<std::int64_t>(static_cast<std::int64_t>(magnitude));
}

Result<std::vector<srt::TextFileTransaction>> begin_transcript_edit_file_transactions(state::AppState const& state,
                                                                                     uuid::Uuid const& id,
                                                                                     bool speech_changed,
                                                                                     bool ocr_changed)
{
    // The transactions travel in this vector, so any early return destroys it and undoes what was
    // begun. The caller must commit each one once its save has succeeded.
    std::vector<srt::TextFileTransaction> staged;
    if (!speech_changed && !ocr_changed)
    {
        return staged;
    }
    // Reads the record from the given state, so the new texts, and a new video path if there is
    // one, must already be applied to it. Otherwise the old text would be staged.
    auto const* record = find_video(state, id);
    if (record == nullptr)
    {
        return make_error(ErrorKind::NotFound, std::string(NoTranscriptRecordText));
    }
    if (!record->downloaded_video_path)
    {
        return make_error(ErrorKind::Invalid, std::string(NoLocalVideoText));
    }
    fs::path const video(*record->downloaded_video_path);
    fs::path speech_target;
    fs::path ocr_target;
    // With a library open, the target is chosen from its root and the video path; without one, the
    // files sit beside the video under the video's own stem.
    if (state.active_library)
    {
        fs::path const root(state.active_library->root_path);
        speech_target = repository::transcript::preferred_transcript_sidecar_path(root, video);
        ocr_target = repository::transcript::preferred_ocr_sidecar_path(root, video);
    }
    else
    {
        speech_target = video;
        speech_target.replace_extension("txt");
        ocr_target = repository::transcript::ocr_sidecar_path(video);
    }
    if (speech_changed)
    {
        // A cleared transcript is staged as an empty text, so the file does not go on holding the
        // old words.
        auto begun = srt::begin_text_file_transaction(speech_target, record->transcript_text.value_or(""));
        if (!begun)
        {
            return std::move(begun).error();
        }
        staged.push_back(std::move(*begun));
    }
    if (ocr_changed)
    {
        auto begun = srt::begin_text_file_transaction(ocr_target, record->ocr_text.value_or(""));
        if (!begun)
        {
            return std::move(begun).error(); // the speech transaction rolls back as `staged` goes
        }
        staged.push_back(std::move(*begun));
    }
    return staged;
}

Result<std::optional<srt::TextFileTransaction>> begin_working_document_state_transaction(state::AppState const& state,
                                                                                         uuid::Uuid const& id)
{
    if (!state.active_library)
    {
        return std::optional<srt::TextFileTransaction>();
    }
    auto const path = repository::transcript::working_document_sidecar_path(fs::path(state.active_library->root_path), id);
    std::error_code error;
    // `symlink_status` looks at the entry itself, so a link whose target is gone still counts as
    // present and is not taken for an absent sidecar.
    auto const status = fs::symlink_status(path, error);
    if (error || !fs::exists(status))
    {
        // Nothing to keep and nothing written now: the rollback removes whatever a failed save put there.
        return std::optional<srt::TextFileTransaction>(std::in_place,
                                                       path,
                                                       srt::sibling_transaction_path(path, uuid::to_string(uuid::new_v4()), "bak"),
                                                       false);
    }
    int failed = 0;
    auto const content = repository::fs_utils::read_whole_file(path, failed, repository::fs_utils::TextReadCap);
    if (!content)
    {
        // The reader may fail without giving an error number; EIO then stands in, so that the
        // message still names a cause.
        auto const reason = std::error_code(failed != 0 ? failed : EIO, std::generic_category());
        return make_error(ErrorKind::Io, std::string(DocumentUnreadablePrefix) + state::display_error(reason));
    }
    // Stages the file's own current content, which changes nothing by itself but gives the later
    // rollback something to restore.
    auto begun = srt::begin_text_file_transaction(path, *content);
    if (!begun)
    {
        return std::move(begun).error();
    }
    return std::optional<srt::TextFileTransaction>(std::move(*begun));
}

// The library file and state.json written side by side; state.json is put in place only once the
// library file holds the change, so the two never disagree when the library write fails.
Result<void> persist_repository_and_app_state(state_store::StateStore& store, state::AppState& state)
{
    return store.save_library_and_state(state);
}

std::optional<std::string> restore_repository_and_app_state(state_store::StateStore& store, state::AppState const& before)
{
    // The save calls take a mutable state, so they work on a copy and `before` stays as it was.
    state::AppState copy = before;
    std::vector<std::string> errors;
    if (auto library = store.save_active_library(copy); !library)
    {
        errors.push_back("恢复视频库状态失败：" + library.error().message);
    }
    // Tried even if the library restore failed: one file put back is better than none, and both
    // failures are reported.
    if (auto saved = store.save_state(copy); !saved)
    {
        errors.push_back("恢复应用状态失败：" + saved.error().message);
    }
    if (errors.empty())
    {
        return std::nullopt;
    }
    std::string joined;
    for (auto const& error : errors)
    {
        joined += (joined.empty() ? "" : "；") + error;
    }
    return joined;
}

std::string transaction_failure_message(std::string_view error,
                                        std::optional<std::string_view> file_rollback,
                                        std::optional<std::string_view> state_rollback)
{
    std::string text(error);
    if (file_rollback)
    {
        text += "；文件回滚异常：" + std::string(*file_rollback);
    }
    if (state_rollback)
    {
        text += "；状态回滚异常：" + std::string(*state_rollback);
    }
    return text;
}

void sync_transcript_edit_to_task_histories(state::AppState& state, state::VideoItem const& record)
{
    // Built once from the record and used for both histories, so the same rule decides which
    // running and deleted tasks follow the edit.
    repository::task_match::VideoMatch const match(record);
    for (auto* history : {&state.download_task_history, &state.deleted_task_history})
    {
        // Only the record's own tasks are opened for writing: the others stay shared with the store's
        // cache, so the save does not take all of them for changed.
        history->change_where([&match](state::DownloadTaskSnapshot const& entry) { return match.matches(entry); },
                              [&record](state::DownloadTaskSnapshot& entry) { sync_entry(entry, record); });
    }
}

// Changes the state in memory only; saving it is left to the caller. The record's transcript text
// is not touched, just its source, the subtitle path and the hidden keys.
Result<void> apply_srt_result_to_state(state::AppState& state, uuid::Uuid const& id, fs::path const& srt_path)
{
    auto* record = find_video(state, id);
    if (record == nullptr)
    {
        return make_error(ErrorKind::NotFound, "没有找到要保存字幕的视频记录");
    }
    record->transcript_source = "srtSubtitle";
    repository::relink::set_video_extra_field(*record, hidden_keys::SensevoiceSrtPath, url::utf8_lossy(srt_path.string()));
    repository::relink::set_video_extra_field(*record, SourceKey, "srtSubtitle");
    repository::relink::set_video_extra_field(*record, SchemaKey, SchemaValue);
    // The sync below reads from a separate copy, not through a pointer into the state it is
    // changing.
    state::VideoItem const copy = *record;
    sync_transcript_edit_to_task_histories(state, copy);
    state.status_text = "SRT 字幕已保存";
    return {};
}

Result<state::AppState> update_video_item(Host const& host, VideoItemPatch const& patch)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    // Only the state is moved out here; the lock stays in `locked` and is released with it if the
    // edit is refused.
    auto state = std::move(locked->state);
    if (auto allowed = guard_editable(state, "编辑视频记录"); !allowed)
    {
        return std::move(allowed).error();
    }
    // The rollback writes this copy, so it has to be taken before the first change.
    state::AppState const before = state;
    // Declared after `before`, so the lock is let go before the old versions of the changed records,
    // whose last owner `before` is, are freed: nobody waits on that.
    auto const guard = std::move(locked->guard);
    auto* record = find_video(state, patch.id);
    if (record == nullptr)
    {
        return make_error(ErrorKind::NotFound, std::string(NoRecordText));
    }
    // Byte for byte: an editor that opened another text must not overwrite what came meanwhile.
    if (patch.transcript_text && patch.expected_transcript_text &&
        record->transcript_text.value_or("") != *patch.expected_transcript_text)
    {
        return make_error(ErrorKind::Invalid, std::string(StaleSpeechText));
    }
    if (patch.ocr_text && patch.expected_ocr_text && record->ocr_text.value_or("") != *patch.expected_ocr_text)
    {
        return make_error(ErrorKind::Invalid, std::string(StaleOcrText));
    }
    if (auto applied = apply_patch(state, *record, patch); !applied)
    {
        return std::move(applied).error();
    }
    // Taken after the patch, so the task entries receive the new transcript.
    state::VideoItem const edited = *record;
    bool const texts_given = patch.transcript_text || patch.ocr_text;
    // What matters is whether a text was given, not whether it differs; an edit of other fields
    // stages no files and so needs no local video.
    auto sidecars = begin_transcript_edit_file_transactions(state, patch.id, patch.transcript_text.has_value(),
                                                            patch.ocr_text.has_value());
    if (!sidecars)
    {
        return std::move(sidecars).error();
    }
    std::optional<srt::TextFileTransaction> document;
    // The document sidecar is put under protection only when a text was edited. If this step
    // fails, the text files already staged are undone as `sidecars` is destroyed.
    if (texts_given)
    {
        auto begun = begin_working_document_state_transaction(state, patch.id);
        if (!begun)
        {
            return std::move(begun).error();
        }
        if (*begun)
        {
            document.emplace(std::move(**begun));
        }
    }
    sync_transcript_edit_to_task_histories(state, edited);
    state.status_text = std::string(SavedText);
    // The library save normalises the stored paths itself before it changes any record; a second
    // pass over every record here is needed only where that save writes nothing (a library blocked
    // from changes), so that state.json still gets the normalised paths.
    if (state.active_library && state::is_background_library_mutation_blocked(state))
    {
        repository::relink::normalize_repository_paths(state, fs::path(state.active_library->root_path));
    }
    if (auto persisted = persist_repository_and_app_state(*host.store, state); !persisted)
    {
        std::vector<std::string> file_errors;
        // A failed rollback does not stop the loop: every staged file gets its turn, and the
        // errors are gathered for the final message.
        for (auto& sidecar : *sidecars)
        {
            if (auto undone = sidecar.rollback(); !undone)
            {
                file_errors.push_back(undone.error().message);
            }
        }
        if (document)
        {
            if (auto undone = document->rollback(); !undone)
            {
                file_errors.push_back(undone.error().message);
            }
        }
        auto const restored = restore_repository_and_app_state(*host.store, before);
        std::string joined;
        for (auto const& error : file_errors)
        {
            joined += (joined.empty() ? "" : "；") + error;
        }
        // Keeps the kind of the save's own error, which remains the cause; rollback troubles are
        // only appended. `joined` and `restored` own the text that the views refer to, so they
        // must outlive this call.
        return make_error(persisted.error().kind,
                          transaction_failure_message(persisted.error().message,
                                                      joined.empty() ? std::nullopt : std::optional<std::string_view>(joined),
                                                      restored ? std::optional<std::string_view>(*restored) : std::nullopt));
    }
    // Reached only after both state files are saved. Without the commit, the transactions would be
    // undone when they are destroyed on return.
    for (auto& sidecar : *sidecars)
    {
        sidecar.commit();
    }
    if (document)
    {
        document->commit();
    }
    return state;
}

Result<state::AppState> batch_update_video_fields(Host const& host,
                                                  std::vector<uuid::Uuid> const& ids,
                                                  std::optional<std::string> const& content_type,
                                                  std::optional<std::string> const& remark)
{
    auto locked = state_store::lock_and_load(host.backend, *host.store);
    if (!locked)
    {
        return std::move(locked).error();
    }
    auto state = std::move(locked->state);
    if (auto allowed = guard_editable(state, "批量编辑视频字段"); !allowed)
    {
        return std::move(allowed).error();
    }
    if (ids.empty())
    {
        return make_error(ErrorKind::Invalid, "请先选择要修改的视频");
    }
    if (!content_type && !remark)
    {
        return make_error(ErrorKind::Invalid, "请提供要批量修改的类型或备注");
    }
    state::AppState const before = state;
    auto const guard = std::move(locked->guard); // let go before `before` frees the old versions
    // The arguments themselves say whether a field is to change; these values say to what. A blank
    // type gives nullopt here but still clears the field below, because the lambda tests
    // `content_type`.
    auto const type_value = content_type ? optional_trimmed_text(*content_type) : std::nullopt;
    auto const remark_value = remark ? optional_trimmed_text(*remark) : std::nullopt;
    // Repeated ids collapse, so a record named twice is changed and counted once.
    std::set<uuid::Uuid> const wanted(ids.begin(), ids.end());
    std::uint64_t changed = 0;
    state.videos.change_where([&wanted](state::VideoItem const& video) { return wanted.contains(video.id); },
                              [&](state::VideoItem& video)
                              {
                                  if (content_type)
                                  {
                                      video.content_type = type_value;
                                  }
                                  if (remark)
                                  {
                                      video.remark = remark_value;
                                  }
                                  // Counts the matching records, even those that already had the
                                  // value. Ids without a record are passed over, and it is refused
                                  // as not found only if none matched.
                                  ++changed;
                              });
    if (changed == 0)
    {
        return make_error(ErrorKind::NotFound, std::string(NoRecordText));
    }
    auto& options = state.settings.type_options;
    // Done after the zero check and outside the lambda, so the option is added at most once
    // however many records took the type.
    if (type_value && state.settings.allow_add_type_on_pick &&
        std::find(options.begin(), options.end(), *type_value) == options.end())
    {
        options.push_back(*type_value);
    }
    std::string const what = content_type && remark ? "类型和备注" : content_type ? "类型" : "备注";
    state.status_text = "已批量更新 " + std::to_string(changed) + " 条视频的" + what;
    bool library_saved = false;
    // The state is kept only to answer with it: the changed records move into the store's kept state
    // instead of being copied once more, and the answer shares them.
    if (auto saved = host.store->save_library_and_state_sharing_lists(state, library_saved); !saved)
    {
        // `library_saved` tells how far the save got. If the library write itself failed there is
        // nothing to put back, and the error goes out as it is.
        if (!library_saved)
        {
            return std::move(saved).error();
        }
        // The library file already holds the change: put the state from before back into it, so the
        // library file and state.json never disagree.
        auto const restored = restore_repository_and_app_state(*host.store, before);
        // No text files are staged in a batch edit, so the file rollback part of the message stays
        // absent.
        return make_error(saved.error().kind,
                          transaction_failure_message(saved.error().message,
                                                      std::nullopt,
                                                      restored ? std::optional<std::string_view>(*restored) : std::nullopt));
    }
    return state;
}

} // namespace commands::record_edit
