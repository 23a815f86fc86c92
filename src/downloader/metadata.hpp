#pragma once

// Size, duration and name texts shared by the download pipeline and the exports: how a byte count,
// a file's size and a duration are written for the user, and how a name from outside text is made
// safe for a file name.
//
// Threading: pure functions (`file_size_text` reads one file's metadata); any thread may call them.
// Errors: none; `file_size_text` gives no value when the file's metadata cannot be read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace downloader::metadata
{

// "999 B", "1.0 KB", "1.5 MB", "2.5 GB": powers of 1000, one decimal.
[[nodiscard]] std::string human_file_size_text(std::uint64_t bytes);

// The size of the file (symbolic links followed) as `human_file_size_text` writes it.
[[nodiscard]] std::optional<std::string> file_size_text(std::filesystem::path const& path);

// "-" for 0 or less, else "{}秒", "{}分{}秒" or "{}时{}分{}秒" without zero padding.
[[nodiscard]] std::string format_duration_text(std::int64_t seconds);

// The trimmed name with each of \ / : * ? " < > | replaced by "-"; the fallback when nothing is left.
[[nodiscard]] std::string sanitize_name(std::string_view name, std::string_view fallback);

} // namespace downloader::metadata
