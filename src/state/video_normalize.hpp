#pragma once

// Video records brought into the shape the rest of the program expects, whatever wrote them: hidden-key
// values copied into their fields, a title derived, missing links, paths, time, duration, size and
// statuses filled from what the record already holds. And the choice of the transcript a record stands
// for when it is exported or summarised (creative document, speech, same-stem subtitle file or OCR).
//
// Threading: no locks; callers hold the state lock for records of the shared state. Touches the file
// system only to read a missing file size (at most one metadata call per record) and the subtitle file.
// Errors: normalisation never fails; the transcript choice fails only for the hint "srtSubtitle" when
// the same-stem subtitle file cannot be located or read safely (the subtitle reader's sentence).

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "state/time_text.hpp"
#include "state/video_record.hpp"

namespace state
{

struct VideoNormalizeOptions
{
    // The open library's root. A relative `downloadedVideoPath` is looked up under it for a missing file
    // size; without a root a relative path is not looked up at all (never against the working folder).
    std::optional<std::filesystem::path> library_root;
    Clock const* clock = &system_clock(); // for `deletedAt` of a deleted record
};

void normalize_video_item(VideoItem& video, VideoNormalizeOptions const& options = {});

// Transcript source labels.
namespace transcript_source
{
inline constexpr std::string_view Creative = "creative";
inline constexpr std::string_view Speech = "speech";
inline constexpr std::string_view OcrSubtitle = "ocrSubtitle";
inline constexpr std::string_view SrtSubtitle = "srtSubtitle";
} // namespace transcript_source

struct ResolvedTranscript
{
    std::string text; // trimmed
    std::string source;

    friend bool operator==(ResolvedTranscript const&, ResolvedTranscript const&) = default;
};

// `video_path` replaces `downloadedVideoPath` for the subtitle lookup (exporters pass the resolved local
// path). A relative video path is not looked up (it would name a file under the working folder).
[[nodiscard]] Result<ResolvedTranscript>
resolved_transcript_content(VideoItem const& video,
                            std::optional<std::filesystem::path> const& video_path = std::nullopt);

// The label of the choice made without a video path; "speech" when it fails.
[[nodiscard]] std::string resolved_transcript_source(VideoItem const& video);

// The record value of a hidden key: the `customFieldValues` value when the key is there (even blank),
// else the extra key's value when it is a JSON string, else absent.
[[nodiscard]] std::optional<std::string> video_hidden_field(VideoItem const& video, std::string_view key);

} // namespace state
