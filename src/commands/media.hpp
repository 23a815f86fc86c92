#pragma once

// Covers and first frames of records: finding a cover (downloaded afresh or already on disk), taking new
// first frames with ffmpeg, making a first frame the cover, the library optimisation's two steps, and a
// frame at any moment of the video as first frame or cover. Also the lookups and state updates that the
// clipboard copy, the frame picker and the library packaging share.
//
// No child process runs under the state lock: each command takes the lock, reloads, passes the library
// guard and copies the settings and the facts of its records, releases the lock, runs yt-dlp (90 s),
// curl (130 s) or ffmpeg (60 s per frame), then takes the lock again, reloads, passes the guard again
// and applies what it made to the records that are still there. A record removed meanwhile is a
// per-record failure ("{fileName}：未找到视频记录"; "没有找到视频记录" for a command on one record)
// and the files made for it are removed, unless another record names them. Another library open by
// then fails the whole command ("视频库已切换，本次{action}未保存") and removes the files it made.
// Other state changes therefore go on while a batch runs.
//
// Beyond the plain rules:
// - the cover made from a first frame replaces "{stem}.jpg" in "封面图" only when that file is this
//   record's cover or no record uses it; otherwise it gets a free name;
// - a downloaded cover refreshes "{stem}.{ext}" only when that file is this record's cover and no
//   other record names it; otherwise it gets a free name;
// - the optimisation's paths are accepted only for regular image files inside the library.
//
// Threading: command threads; the caller must not hold the state lock. The lookups and the two
// `apply_*` functions need the caller to hold it (they change only the state they are handed).
// Errors: complete sentences, listed with each command; a refusal before the second lock changes
// nothing; files made before a failed save stay where they are.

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
#include "downloader/media_enrichment.hpp"
#include "media/thumbnail.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/time_text.hpp"

namespace commands::media
{

inline constexpr std::chrono::seconds YtDlpTimeLimit{90};
inline constexpr std::chrono::seconds FrameTimeLimit{60};
inline constexpr std::string_view RecordGoneText = "未找到视频记录";
inline constexpr std::string_view SingleRecordGoneText = "没有找到视频记录";

struct Host
{
    state_store::StateStore* store = nullptr; // required
    movuna_backend::MovunaBackend backend;
    state::Clock const* clock = &state::system_clock();
    ::thumbnail::UserDataRoot user_data_root; // the thumbnail cache's root; unset: no cache to clear
    // The ffmpeg that answers its version probe and the yt-dlp found, with the settings; runs without
    // the state lock. Unset: none.
    std::function<std::optional<std::filesystem::path>(state::AppSettings const&)> find_ffmpeg;
    std::function<std::optional<std::filesystem::path>(state::AppSettings const&)> find_ytdlp;
    std::vector<std::filesystem::path> search_directories; // for the metadata read's helpers
    downloader::media_enrichment::AddressFilter cover_address_filter; // none: public addresses only
    std::chrono::milliseconds ytdlp_time_limit = YtDlpTimeLimit;
    std::chrono::milliseconds frame_time_limit = FrameTimeLimit;
    // Called once the first lock is released and before any child runs (tests: another command
    // completes meanwhile).
    std::function<void()> unlocked_for_children;
};

// "视频库已切换，本次{action}未保存": a command's second half found another library open than its
// first half read; the files its children made (in the first library's folders) are removed again.
[[nodiscard]] std::string library_switched_text(std::string_view action);
// Success when `state`'s open library is `first_half` (also under a name automatic naming gave its
// file meanwhile), else library_switched_text(action). The caller holds the state lock.
[[nodiscard]] Result<void>
guard_same_library(state::AppState const& state, state::ActiveLibrary const& first_half, std::string_view action);

struct VideoFirstFramePathUpdate
{
    uuid::Uuid id;
    std::string video_first_frame_path;
};

// The record's cover file that exists: its stored paths (never a web address), its relative key, then a
// file in "封面图" named after the record's stem (alone or followed by "-封面").
[[nodiscard]] std::optional<std::filesystem::path> existing_post_cover_path(state::VideoItem const& record,
                                                                            std::filesystem::path const& root);
// The record's first-frame file that exists and is not its cover, else one found in "视频首帧" (or in
// "封面图" when its stem says it is a frame).
[[nodiscard]] std::optional<std::filesystem::path> existing_first_frame_path(state::VideoItem const& record,
                                                                             std::filesystem::path const& root);

// "封面图文件不存在：{path}", "未找到视频记录"; the record and its task entries point at the cover.
[[nodiscard]] Result<void> apply_post_cover_path_to_state(state::AppState& state,
                                                          uuid::Uuid const& id,
                                                          std::filesystem::path const& root,
                                                          std::filesystem::path const& cover);
// "视频首帧文件不存在：{path}", "未找到视频记录"; the record and its task entries point at the frame.
[[nodiscard]] Result<void> apply_video_first_frame_path_to_state(state::AppState& state,
                                                                 uuid::Uuid const& id,
                                                                 std::filesystem::path const& frame);

[[nodiscard]] Result<state::AppState> identify_post_covers(Host const& host, std::vector<uuid::Uuid> const& ids);
[[nodiscard]] Result<state::AppState> regenerate_video_first_frames(Host const& host,
                                                                    std::vector<uuid::Uuid> const& ids);
[[nodiscard]] Result<state::AppState> set_video_first_frame_as_post_cover(Host const& host,
                                                                          std::vector<uuid::Uuid> const& ids);
// The new first frame's path.
[[nodiscard]] Result<std::string> generate_video_first_frame_for_optimization(Host const& host, uuid::Uuid const& id);
[[nodiscard]] Result<state::AppState> apply_video_first_frame_optimization(
    Host const& host, std::vector<VideoFirstFramePathUpdate> const& updates, std::uint64_t failed_count);

// `timestamp_seconds` clamped to [0, the record's whole duration] (not finite: 0); "postCover" makes the
// cover, anything else the first frame.
[[nodiscard]] Result<state::AppState> set_video_frame_at_timestamp(Host const& host,
                                                                   uuid::Uuid const& id,
                                                                   double timestamp_seconds,
                                                                   std::string_view target_kind);

// "{t:.1f}" and "{t:.3f}" of a clamped time, as the status and ffmpeg's "-ss" show it.
[[nodiscard]] double clamp_frame_time(double timestamp_seconds, std::optional<std::int64_t> duration_seconds);

} // namespace commands::media

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::media::VideoFirstFramePathUpdate;
using commands::media::existing_post_cover_path;
using commands::media::existing_first_frame_path;
using commands::media::apply_post_cover_path_to_state;
using commands::media::apply_video_first_frame_path_to_state;
} // namespace commands
