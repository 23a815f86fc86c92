#pragma once

// "prepare_video_timeline_frames": twelve small frames spread evenly over a record's video, for picking
// a new cover or first frame. Each frame is one ffmpeg run into the thumbnail cache's "timeline" folder,
// named after the record and the file's size and modification time, so an unchanged video is answered
// from the files alone and a changed one gets new names.
//
// Threading: a command thread (the command is asynchronous). The state lock is held only to read the
// record: reloaded, or, while state.json keeps the identity it had at the last request's reload, the
// facts that reload gave. The ffmpeg lookup and the extraction run without it, one frame after the
// other. A repeated request for an unchanged video costs a stat of state.json, of the video and of
// each frame file.
// Errors: the sentences below, the lock's and the load's, file-system and start failures as their
// display text. A frame whose ffmpeg fails, exceeds its time limit or writes 1024 bytes or less is left
// out and its file removed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "json/record.hpp"
#include "media/thumbnail.hpp"
#include "state/movuna_backend.hpp"
#include "state/settings.hpp"
#include "state/state_store.hpp"

namespace commands::timeline
{

inline constexpr std::string_view NoFfmpegText = "未找到 ffmpeg，无法生成时间轴缩略图";
inline constexpr std::string_view NoRecordText = "没有找到视频记录";
inline constexpr std::string_view NoVideoText = "本地视频文件不存在，无法生成时间轴";
inline constexpr std::string_view NoDurationText = "无法读取视频时长，请先刷新该视频的元数据";
inline constexpr std::string_view NoFrameText = "无法从该视频提取时间轴画面";
inline constexpr std::size_t FrameCount = 12;
inline constexpr std::uintmax_t MinUsableBytes = 1025;
// A frame is one decoded picture; a run that takes longer is stuck on a broken file.
inline constexpr std::chrono::seconds FrameTimeLimit{30};

struct VideoTimelineFrame
{
    double timestamp_seconds = 0;
    std::string image_path;
};

struct VideoTimelineSnapshot
{
    std::int64_t duration_seconds = 0;
    std::vector<VideoTimelineFrame> frames;
};

struct Host
{
    state_store::StateStore* store = nullptr;
    movuna_backend::MovunaBackend backend;
    ::thumbnail::UserDataRoot user_data_root;
    // The ffmpeg that answers its version probe, found with the settings; none when there is none.
    std::function<std::optional<std::filesystem::path>(state::AppSettings const&)> find_ffmpeg;
    std::chrono::milliseconds frame_time_limit = FrameTimeLimit;
};

// The shortest decimal text that reads back as `value`, never with an exponent; whole values without a
// fraction ("0", "12", "1.0881818181818181").
[[nodiscard]] std::string timestamp_text(double value);

// The twelve stamps for a duration of `duration_seconds`: 0 to D - 0.03 (not below 0) in equal steps.
[[nodiscard]] std::vector<double> timeline_stamps(std::int64_t duration_seconds);

[[nodiscard]] Result<VideoTimelineSnapshot> prepare_video_timeline_frames(Host const& host, uuid::Uuid const& id);

} // namespace commands::timeline

template <>
struct json::RecordTraits<commands::timeline::VideoTimelineFrame>
{
    using T = commands::timeline::VideoTimelineFrame;
    static constexpr std::string_view name = "VideoTimelineFrame";
    static constexpr auto fields = std::make_tuple(json::field("timestampSeconds", &T::timestamp_seconds),
                                                   json::field("imagePath", &T::image_path));
    static T make_default() { return T{}; }
};

template <>
struct json::RecordTraits<commands::timeline::VideoTimelineSnapshot>
{
    using T = commands::timeline::VideoTimelineSnapshot;
    static constexpr std::string_view name = "VideoTimelineSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("durationSeconds", &T::duration_seconds),
                                                   json::field("frames", &T::frames));
    static T make_default() { return T{}; }
};

// These functions under the names the rest of the subsystem knows them by.
namespace commands::media
{
using commands::timeline::prepare_video_timeline_frames;
} // namespace commands::media
