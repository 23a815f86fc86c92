#pragma once

// The subtitle file beside a video (same stem, ".srt"), located and read safely for the transcript
// choice of video records: symbolic links and other non-regular files are refused, the file must sit in
// the video's own folder, and reading stops at 16 MiB and at text that is not UTF-8. The subtitle
// module takes these over once it exists; the texts are the ones it uses.
//
// Threading: re-entrant; touches only the file system. Errors: Chinese sentences, see each function.

#include <cstdint>
#include <filesystem>
#include <string>

#include "result.hpp"

namespace state
{

inline constexpr std::uintmax_t SrtReadLimitBytes = 16 * 1024 * 1024;

// The video path with its extension replaced by "srt". No entry there: the path all the same. An
// existing entry must be a regular file in the video's own folder: "同名 SRT
// 字幕必须是普通文件，不能是符号链接", "同名 SRT 字幕越过了视频所在目录边界"; a path without a folder:
// "无法确定视频所在目录"; failures to examine or resolve: "无法检查同名 SRT 字幕：…",
// "无法验证视频所在目录：…", "无法验证同名 SRT 字幕：…".
[[nodiscard]] Result<std::filesystem::path>
secure_same_stem_srt_path(std::filesystem::path const& video_path);

// The whole file as UTF-8 text. "SRT 字幕必须是普通文件，不能是符号链接" for a link or non-regular file,
// "SRT 字幕超过安全读取上限（…" over 16 MiB, "无法读取 SRT 字幕：…" for read and decoding failures.
[[nodiscard]] Result<std::string> read_srt_text_bounded(std::filesystem::path const& srt_path);

} // namespace state
