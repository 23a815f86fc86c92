#pragma once

// The small record helpers every part of the library uses to recognise files: the video-file test, the
// comparison key of a path, a free file name in a folder, and the text of an unknown key.
//
// Threading: any thread; path_key and unique_file_path touch the file system. Errors: only
// unique_file_path fails, with the display text of the folder-creation error; nothing is created at the
// returned path.

#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"
#include "state/video_record.hpp"

namespace repository::records
{

// mp4, mov, m4v, mkv, avi in any ASCII case; a name without extension is not a video.
[[nodiscard]] bool is_video_path(std::filesystem::path const& path);

// Two paths name the same file when their keys are equal: normalised input, canonical form when the file
// exists, compare text (trimmed, trailing "/" dropped); case-sensitive.
[[nodiscard]] std::string path_key(std::string_view path_text);

// "{stem}.{ext}" in `folder`, else "{stem}-2.{ext}", "{stem}-3.{ext}", ...: the first that does not exist.
// The folder is created first.
[[nodiscard]] Result<std::filesystem::path> unique_file_path(std::filesystem::path const& folder,
                                                             std::string_view file_name);

// A key of the record's unknown-key map when it holds a JSON string; "" otherwise.
[[nodiscard]] std::string extra_field_text(state::VideoItem const& record, std::string_view key);

} // namespace repository::records
