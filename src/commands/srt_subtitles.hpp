#pragma once

// The two commands of the subtitle editor: open a video's SRT file as a document, and write an edited
// document back as the video's subtitle, making the subtitle the record's transcript source.
//
// Which file: the subtitle that recognition recorded on the record ("__sensevoiceSrtPath") when that
// still names a plain file (no link) in the video's folder or in the library's material folder; else
// the SRT beside the video with the video's name. Recognition of a video outside the material folder
// writes its subtitle into the material folder, so looking only beside the video would miss it and a
// save would leave two subtitles for one video.
//
// The save is all or nothing: the SRT file and the record's document sidecar are staged, the library
// file and state.json are saved, and only then are the backups dropped; a failed save puts the files
// back first and then the state.
//
// Threading: command threads; both take the state lock for their whole run (the caller must not hold
// it). Errors: the sentences listed with each step; the lock's, the load's, the guard's, the parse's,
// the file checks' and the saves'.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/transcript.hpp"
#include "json/record.hpp"
#include "transcription/srt.hpp"

namespace commands::transcript
{

struct SrtSubtitleSnapshot
{
    std::string video_id;
    std::string path;
    bool exists = false;
    std::string srt_text; // as read (load) or as written (save); "" when there is no file
    srt::SrtDocument document;
};

// The subtitle file of a record whose video is at `video_path` (which may not exist): the recorded one
// when it is still acceptable, else the same-stem file beside the video (secure_same_stem_srt_path).
[[nodiscard]] Result<std::filesystem::path> record_subtitle_path(state::AppState const& state,
                                                                 state::VideoItem const& video,
                                                                 std::filesystem::path const& video_path);
[[nodiscard]] Result<SrtSubtitleSnapshot> load_srt_subtitle(CommandHost const& host, std::string_view video_id);
// The edited text is parsed and written back normalised: sorted, numbered from 1, LF line ends, "," before
// the milliseconds. "SRT 字幕至少需要一条非空字幕" when no cue has text.
[[nodiscard]] Result<SrtSubtitleSnapshot>
save_srt_subtitle(CommandHost const& host, std::string_view video_id, std::string_view srt_text);

} // namespace commands::transcript

template <>
struct json::RecordTraits<srt::SubtitleCue>
{
    using T = srt::SubtitleCue;
    static constexpr std::string_view name = "SubtitleCue";
    static constexpr auto fields = std::make_tuple(json::field("startTime", &T::start_time),
                                                   json::field("endTime", &T::end_time),
                                                   json::field("text", &T::text));
    static T make_default() { return T{}; }
};

template <>
struct json::RecordTraits<srt::SrtDocument>
{
    using T = srt::SrtDocument;
    static constexpr std::string_view name = "SrtDocument";
    static constexpr auto fields = std::make_tuple(json::field("cues", &T::cues));
    static T make_default() { return T{}; }
};

template <>
struct json::RecordTraits<commands::transcript::SrtSubtitleSnapshot>
{
    using T = commands::transcript::SrtSubtitleSnapshot;
    static constexpr std::string_view name = "SrtSubtitleSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("videoId", &T::video_id),
                                                   json::field("path", &T::path),
                                                   json::field("exists", &T::exists),
                                                   json::field("srtText", &T::srt_text),
                                                   json::field("document", &T::document));
    static T make_default() { return T{}; }
};
