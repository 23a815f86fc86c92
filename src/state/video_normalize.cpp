/*
 * Fills gaps in a VideoItem from its other fields and chooses which transcript text stands for the
 * video. normalize_video_item changes the record in place, and its order matters, since later
 * steps read what earlier ones wrote. resolved_transcript_content leaves the record as it is: it
 * follows the transcript source hint where that yields text, and otherwise takes speech, then the
 * subtitle file beside the video, then OCR text. Hidden values come from the custom fields, and
 * for some keys from the extra fields as well.
 */
#include "state/video_normalize.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

#include <sys/stat.h>

#include "repository/relink_keys.hpp"
#include "repository/rich_text.hpp"
#include "runtime/control_center.hpp"
#include "state/text.hpp"
#include "transcription/srt.hpp"

namespace state
{

namespace
{

namespace fs = std::filesystem;

// Keys of older OCR path fields, the current one first.
constexpr std::string_view OcrPathKeys[] = {
    hidden_keys::OcrSubtitleTextPath,
    hidden_keys::OcrTranscriptTextPath,
    hidden_keys::OcrTranscriptSrtPath,
    hidden_keys::OcrSubtitleSrtPath,
    hidden_keys::OcrSubtitlePath,
    hidden_keys::OcrTranscriptPath,
};

// Returns a copy, so callers may move from the result while the map entry stays intact. An entry
// that holds an empty string is still a value, not an absence.
[[nodiscard]] std::optional<std::string> custom_value(VideoItem const& video, std::string_view key)
{
    auto const found = video.custom_field_values.find(key);
    if (found == video.custom_field_values.end())
    {
        return std::nullopt;
    }
    return found->second;
}

// The stored rich-HTML transcript fields are cleaned before anything else looks at the record: a
// library file or table can carry any markup there, and the preview and exports show it.
void clean_rich_html_fields(VideoItem& video)
{
    rich_text::normalize_transcript_rich_html_fields(video.custom_field_values, video.extra_fields);
}

// The size of the file behind a record's path, following links. A relative path means nothing on its
// own: it is looked up under the library root, or not at all.
[[nodiscard]] std::optional<std::int64_t> file_size_of(std::string const& stored,
                                                       std::optional<fs::path> const& library_root)
{
    if (stored.empty())
    {
        return std::nullopt;
    }
    fs::path path(stored);
    if (path.is_relative())
    {
        if (!library_root || library_root->empty() || library_root->is_relative())
        {
            return std::nullopt;
        }
        path = *library_root / path;
    }
    struct stat info
    {
    };
    // Any failure, such as a missing file, leaves the size unknown rather than 0.
    if (::stat(path.c_str(), &info) != 0)
    {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(info.st_size);
}

// "1" to "5" with an optional "+", exactly as stored; anything else selects document 1.
[[nodiscard]] unsigned creative_index(VideoItem const& video)
{
    auto const stored = custom_value(video, hidden_keys::SelectedCreativeTranscriptIndex);
    if (!stored)
    {
        return 1;
    }
    std::string_view text = *stored;
    // from_chars accepts no plus sign, so one is removed by hand: "+3" selects 3, while "++3", "
    // 3" and "3x" all fall back to 1.
    if (!text.empty() && text.front() == '+')
    {
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > 5)
    {
        return 1;
    }
    return static_cast<unsigned>(value);
}

// Has three outcomes: a text, a failure, or neither, which means that there is no usable subtitle
// file and is not an error.
struct SrtLookup
{
    std::optional<std::string> text; // trimmed, never empty
    std::optional<Error> failure;
};

[[nodiscard]] SrtLookup look_up_srt(VideoItem const& video, std::optional<fs::path> const& given_path)
{
    // A given path replaces the recorded one even when it is empty or relative; the lookup then
    // ends without trying the record's own path.
    std::optional<fs::path> video_path = given_path;
    if (!video_path && video.downloaded_video_path)
    {
        video_path = fs::path(*video.downloaded_video_path);
    }
    // A relative path would be resolved against the working folder, which says nothing about the
    // library: no lookup.
    if (!video_path || video_path->empty() || video_path->is_relative())
    {
        return {};
    }
    auto srt_path = srt::secure_same_stem_srt_path(*video_path);
    if (!srt_path)
    {
        return {std::nullopt, srt_path.error()};
    }
    std::error_code error;
    // symlink_status does not follow links, so a symbolic link in the place of the subtitle file
    // counts as no file. The error_code overload keeps a failed status query from throwing.
    if (!fs::is_regular_file(fs::symlink_status(*srt_path, error)))
    {
        return {};
    }
    auto text = srt::read_srt_text_bounded(*srt_path);
    if (!text)
    {
        return {std::nullopt, text.error()};
    }
    std::string_view const trimmed = trim(*text);
    if (trimmed.empty())
    {
        return {};
    }
    return {std::string(trimmed), std::nullopt};
}

} // namespace

// The custom field wins even when it is empty. An extra field counts only if it holds a string; a
// number or null reads as absent.
std::optional<std::string> video_hidden_field(VideoItem const& video, std::string_view key)
{
    if (auto value = custom_value(video, key))
    {
        return value;
    }
    auto const extra = video.extra_fields.find(key);
    if (extra != video.extra_fields.end() && extra->second.is_string())
    {
        return extra->second.get<std::string>();
    }
    return std::nullopt;
}

void normalize_video_item(VideoItem& video, VideoNormalizeOptions const& options)
{
    clean_rich_html_fields(video);

    // Unlike the gap-filling steps below, a non-blank hidden value here replaces one that is
    // already set.
    if (auto source = custom_value(video, hidden_keys::TranscriptSource); source && !is_blank(*source))
    {
        video.transcript_source = std::move(source);
    }
    // Must come before the ocr_status step, which derives "completed" or "pending" from ocr_text.
    if (auto ocr = custom_value(video, hidden_keys::OcrSubtitleText); ocr && !is_blank(*ocr))
    {
        video.ocr_text = std::move(ocr);
    }

    // A present title or original title ends the search even when blank.
    std::optional<std::string> candidate;
    if (video.title)
    {
        candidate = video.title;
    }
    else if (video.original_title)
    {
        candidate = video.original_title;
    }
    else if (auto line = video.publish_text ? first_non_empty_line(*video.publish_text) : std::nullopt)
    {
        candidate = std::move(line);
    }
    else if (auto stem = file_stem_text(video.downloaded_video_path
                                            ? std::optional<std::string_view>(*video.downloaded_video_path)
                                            : std::nullopt))
    {
        candidate = std::move(stem);
    }
    else
    {
        candidate = file_stem_text(std::string_view(video.file_name));
    }
    if (candidate)
    {
        // Copied, not moved, because original_title may need the same candidate next. With no
        // candidate the title stays absent.
        video.title = candidate;
    }
    // A blank original title is replaced, whereas a blank title is kept. If no candidate was
    // found, a blank original title becomes absent.
    if (!video.original_title || is_blank(*video.original_title))
    {
        video.original_title = candidate;
    }

    if (!video.source_link)
    {
        video.source_link = video.link;
    }
    if (!video.share_link)
    {
        // source_link may just have been filled from link, so it only makes a difference here when
        // the record has no link of its own.
        video.share_link = video.link ? video.link : video.source_link;
    }
    if (!video.post_cover_url)
    {
        video.post_cover_url = video.post_cover_path;
    }
    if (!video.transcript_path)
    {
        video.transcript_path = video_hidden_field(video, hidden_keys::TranscriptTextPath);
    }
    if (!video.ocr_transcript_path)
    {
        // The first key with a value wins, even an empty one, so the order of OcrPathKeys is the
        // order of preference.
        for (std::string_view const key : OcrPathKeys)
        {
            if (auto value = video_hidden_field(video, key))
            {
                video.ocr_transcript_path = std::move(value);
                break;
            }
        }
    }
    if (!video.download_time || is_blank(*video.download_time))
    {
        // Also clears the field: a blank download time becomes absent when the sequence date is
        // blank too.
        video.download_time =
            is_blank(video.sequence_date) ? std::nullopt : std::optional<std::string>(video.sequence_date);
    }
    if (!video.duration_seconds && video.duration_text)
    {
        video.duration_seconds = control_center::duration_text_to_seconds(*video.duration_text);
    }
    if (!video.file_size_bytes && video.downloaded_video_path)
    {
        video.file_size_bytes = file_size_of(*video.downloaded_video_path, options.library_root);
    }
    if (!video.download_status)
    {
        video.download_status = video.deleted ? "deleted" : "completed";
    }
    if (!video.transcription_status)
    {
        video.transcription_status =
            video.transcript_text && !is_blank(*video.transcript_text) ? "completed" : "pending";
    }
    if (!video.ocr_status)
    {
        video.ocr_status = video.ocr_text && !is_blank(*video.ocr_text) ? "completed" : "pending";
    }
    // An existing time is kept, so normalizing a deleted record again does not move its deletion
    // time. A null clock selects the system clock.
    if (video.deleted && !video.deleted_at)
    {
        video.deleted_at = now_text(options.clock != nullptr ? *options.clock : system_clock());
    }
}

Result<ResolvedTranscript> resolved_transcript_content(VideoItem const& video,
                                                       std::optional<fs::path> const& video_path)
{
    // Absent and blank texts both become empty here, so the choices below need only test for
    // emptiness.
    std::string const speech(video.transcript_text ? trim(*video.transcript_text) : std::string_view());
    std::string const ocr(video.ocr_text ? trim(*video.ocr_text) : std::string_view());

    // The custom field is consulted for records whose transcript_source is still unset. The hint
    // is compared exactly, and an unknown one matches no branch and leads to the general choice.
    std::optional<std::string> hint = video.transcript_source;
    if (!hint)
    {
        hint = custom_value(video, hidden_keys::TranscriptSource);
    }

    std::optional<SrtLookup> srt;
    if (hint)
    {
        // This choice is final: a missing or blank document gives an empty text with the creative
        // source and does not fall through to the others.
        if (*hint == transcript_source::Creative)
        {
            unsigned const index = creative_index(video);
            std::string key = hidden_keys::CreativeTranscriptMarkdown;
            // Document 1 uses the bare key; document 3 uses the key followed by ".3".
            if (index > 1)
            {
                key += '.';
                key += std::to_string(index);
            }
            auto const document = custom_value(video, key);
            return ResolvedTranscript{std::string(document ? trim(*document) : std::string_view()),
                                      std::string(transcript_source::Creative)};
        }
        // All three hints report the source as Speech. If the speech text is empty, the general
        // choice below decides.
        if (*hint == "speech" || *hint == "manual" || *hint == "transcription")
        {
            if (!speech.empty())
            {
                return ResolvedTranscript{speech, std::string(transcript_source::Speech)};
            }
        }
        else if (*hint == transcript_source::OcrSubtitle)
        {
            if (!ocr.empty())
            {
                return ResolvedTranscript{ocr, std::string(transcript_source::OcrSubtitle)};
            }
        }
        else if (*hint == transcript_source::SrtSubtitle)
        {
            srt = look_up_srt(video, video_path);
            // When the hint names the subtitle file, a failed lookup is returned as an error
            // instead of quietly switching to another source. A file that is merely absent or
            // blank goes on to the general choice.
            if (srt->failure)
            {
                return *srt->failure;
            }
            if (srt->text)
            {
                return ResolvedTranscript{*srt->text, std::string(transcript_source::SrtSubtitle)};
            }
        }
    }

    // In the general choice a subtitle file that cannot be read counts as none.
    if (!srt)
    {
        srt = look_up_srt(video, video_path);
    }
    if (!speech.empty())
    {
        return ResolvedTranscript{speech, std::string(transcript_source::Speech)};
    }
    if (srt->text)
    {
        return ResolvedTranscript{*srt->text, std::string(transcript_source::SrtSubtitle)};
    }
    if (!ocr.empty())
    {
        return ResolvedTranscript{ocr, std::string(transcript_source::OcrSubtitle)};
    }
    // Finding nothing is a success with an empty text, so callers must test the content and not
    // just the result.
    return ResolvedTranscript{std::string(), std::string(transcript_source::Speech)};
}

// Runs the whole resolution, including a possible subtitle read, and keeps only the source. An
// error is reported as Speech, so callers cannot tell it from a real speech transcript.
std::string resolved_transcript_source(VideoItem const& video)
{
    auto resolved = resolved_transcript_content(video);
    if (!resolved)
    {
        return std::string(transcript_source::Speech);
    }
    return std::move(resolved->source);
}

} // namespace state
