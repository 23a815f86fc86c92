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

#include "downloader/enrichment.hpp"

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

// The text trimmed of Unicode white space; absent when nothing is left.
[[nodiscard]] std::optional<std::string> non_empty_download_text(std::optional<std::string_view> text);

// Non-blank wins: the cleaned first text when it is not blank, else the cleaned second one.
[[nodiscard]] std::optional<std::string>
prefer_non_empty_download_text(std::optional<std::string_view> first, std::optional<std::string_view> second);

// The cleaned nickname; for "抖音" absent when, without white space, "-", "_" and "·", it is five or more
// ASCII digits (an account number, not a name).
[[nodiscard]] std::optional<std::string> normalized_author_nickname(std::string_view platform,
                                                                    std::optional<std::string_view> nickname);

// Platform trimmed, every optional text cleaned, the nickname normalised for the platform, blank tags
// dropped (order and repeats kept); numbers untouched.
[[nodiscard]] DownloadEnrichment normalize_download_enrichment(DownloadEnrichment enrichment);

} // namespace downloader::metadata
