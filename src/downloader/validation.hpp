#pragma once

// Checks that a downloaded file is a playable video (by ffprobe) and removes it when it is not, and gives
// a download its library name: "{YYYYMMDD}-{seq:03}-{size}M.{ext}", or for an in-app browser capture
// "{title}-{YYYYMMDD}-{seq:03}-{size}M.{ext}", in the folder that holds it, never replacing a file.
//
// Threading: blocks the calling thread while ffprobe runs (time limit `ProbeTimeLimit`); no lock is
// taken; any thread may call. Errors: the Chinese sentences below; a failed rename keeps the file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "state/child_process.hpp"
#include "state/time_text.hpp"

namespace downloader::validation
{

inline constexpr std::chrono::seconds ProbeTimeLimit{60};

inline constexpr std::string_view MissingFfprobeText =
    "下载后媒体校验失败：缺少 ffprobe 组件，请在运行监控中修复 ffprobe 后重试";
inline constexpr std::string_view UnreadableMediaText =
    "下载后媒体校验失败：文件不能解析为可播放视频，可能返回了图片或网页";
inline constexpr std::string_view NoParentText = "视频文件没有父目录";

// What ffprobe says about a file.
struct MediaProbe
{
    std::optional<std::int64_t> duration_seconds; // rounded, halves away from zero
    std::optional<std::string> duration_text;     // downloader::metadata::format_duration_text
    std::optional<std::string> resolution_text;   // "{w} × {h}" of the first video stream
    std::optional<std::string> format_name;       // the container name list, "mov,mp4,m4a,…"
    std::optional<std::string> codec_name;        // of the first video stream

    friend bool operator==(MediaProbe const&, MediaProbe const&) = default;
};

// Runs ffprobe on the file; nothing when it cannot start, fails, runs past the limit or writes no JSON.
// With a task, the child is registered with it so pause, cancel and exit stop it.
[[nodiscard]] std::optional<MediaProbe> probe_media(std::filesystem::path const& ffprobe,
                                                    std::filesystem::path const& media,
                                                    std::optional<child_process::TaskLink> task = {});

// The probe's verdict on a file: nothing when it is playable, else the refusal sentence.
[[nodiscard]] std::optional<std::string> refusal_for_probe(std::optional<MediaProbe> const& probe);

// Probes the file; a refused file is removed. No ffprobe: the file is removed as well.
[[nodiscard]] Result<void>
validate_new_download_or_remove(std::optional<std::filesystem::path> const& ffprobe,
                                std::filesystem::path const& file,
                                std::optional<child_process::TaskLink> task = {});

// "{:.1}M" of the size in mebibytes, "0M" when it cannot be read.
[[nodiscard]] std::string size_mib_text(std::filesystem::path const& file);

[[nodiscard]] Result<std::filesystem::path>
rename_downloaded_video_by_rule(std::filesystem::path const& file,
                                std::string_view sequence_date,
                                std::uint32_t sequence_number,
                                state::Clock const& clock = state::system_clock());

[[nodiscard]] Result<std::filesystem::path>
rename_browser_capture_by_page_title(std::filesystem::path const& file,
                                     std::string_view page_title,
                                     std::string_view sequence_date,
                                     std::uint32_t sequence_number,
                                     state::Clock const& clock = state::system_clock());

} // namespace downloader::validation

// These functions under the names the rest of the subsystem knows them by.
namespace downloader::metadata
{
using downloader::validation::probe_media;
using downloader::validation::validate_new_download_or_remove;
using downloader::validation::rename_downloaded_video_by_rule;
using downloader::validation::rename_browser_capture_by_page_title;
} // namespace downloader::metadata
