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
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "state/app_state.hpp"

namespace repository
{
struct RecordPrints;
}

namespace repository::all_transcripts
{

inline constexpr std::string_view DefaultFileName = "AllTranscripts.txt";
inline constexpr std::string_view InvalidNamePrefix = "全量文稿汇总文件名无效：";

// The whole file text for the state's records (the empty library gives "暂无文稿").
// Fails with the first record whose transcript cannot be read.
[[nodiscard]] Result<std::string> all_transcripts_text(state::AppState const& state, std::filesystem::path const& root);

// What the last refresh through it wrote: the file (its identity right after the write) and a print of
// everything its text was made from (each record's part of the summary, the video file each record
// resolved to and the identity of its same-stem subtitle file). A refresh whose print is the same, while
// the file keeps that identity, would write the very bytes the file holds, and writes nothing. Each
// record's part is kept from one save to the next by the record's whole print, so that a save prints
// again only the records that changed.
// Threading: one refresh at a time (its own lock).
class SummaryMemo
{
  public:
    SummaryMemo();
    ~SummaryMemo();
    SummaryMemo(SummaryMemo const&) = delete;
    SummaryMemo& operator=(SummaryMemo const&) = delete;

    struct Kept;
    [[nodiscard]] Kept& kept() noexcept { return *kept_; }

  private:
    std::unique_ptr<Kept> kept_;
};

// Nothing when the setting is off; otherwise writes the text atomically to root/name. With a memo, a
// text that would be the same as the one the file still holds is neither built nor written; `prints`
// (the save's prints of the state's records, when known) spare printing the records that did not change.
[[nodiscard]] Result<void> refresh_all_transcripts_summary(state::AppState const& state,
                                                           std::filesystem::path const& root,
                                                           SummaryMemo* memo = nullptr,
                                                           RecordPrints const* prints = nullptr);

} // namespace repository::all_transcripts

// These functions under the names the rest of the subsystem knows them by.
namespace repository
{
using repository::all_transcripts::refresh_all_transcripts_summary;
} // namespace repository
