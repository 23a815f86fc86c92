#pragma once

// The all-transcripts file: when switched on, one plain-text file in the library folder holding the
// current transcript of every record, rebuilt in full by each save of the open library.
//
// The file name comes from the settings, which travel inside library files, so it is outside input:
// only one plain file name is accepted (no separator, not "." or "..", not absolute).
//
// Threading: the caller holds the state lock (the library save). Errors: complete sentences; nothing is
// written on failure and the previous file stays.

#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"
#include "state/app_state.hpp"

namespace repository::all_transcripts
{

inline constexpr std::string_view DefaultFileName = "AllTranscripts.txt";
inline constexpr std::string_view InvalidNamePrefix = "全量文稿汇总文件名无效：";

// The whole file text for the state's records (the empty library gives "暂无文稿").
// Fails with the first record whose transcript cannot be read.
[[nodiscard]] Result<std::string> all_transcripts_text(state::AppState const& state, std::filesystem::path const& root);

// Nothing when the setting is off; otherwise writes the text atomically to root/name.
[[nodiscard]] Result<void> refresh_all_transcripts_summary(state::AppState const& state,
                                                           std::filesystem::path const& root);

} // namespace repository::all_transcripts

// These functions under the names the rest of the subsystem knows them by.
namespace repository
{
using repository::all_transcripts::refresh_all_transcripts_summary;
} // namespace repository
