#pragma once

// Links inside pasted share text: finding them, cleaning them, their canonical form and equality, and
// rewriting every link of a text at its own place (the masking of logs and exports rests on that).
//
// Threading: pure functions on values; any thread may call them, also while holding the state lock.
// Errors: `canonical_download_link` returns its refusal as a Chinese sentence; nothing else fails.
// Texts are UTF-8; "characters" are Unicode scalar values, and a byte that is not valid UTF-8 counts
// as one character of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "state/task_record.hpp"

namespace state
{
struct AppState;
} // namespace state

namespace downloader::links
{

// The error text for a link that is not a complete http(s) address.
inline constexpr std::string_view InvalidLinkMessage = "链接格式无效，请使用完整的 http/https 地址";

// The first `max_chars` characters of the text, or the whole text when it is no longer; no ellipsis.
[[nodiscard]] std::string truncate_text(std::string_view text, std::size_t max_chars);

// A candidate link with white space, surrounding quotes and brackets, and trailing sentence
// punctuation removed.
[[nodiscard]] std::string clean_extracted_url(std::string_view text);

// The http(s) links of a text in order of first appearance, without repeats (compared exactly).
// "http://" links standing before the last "https://" link are passed over.
[[nodiscard]] std::vector<std::string> extract_video_links(std::string_view text);

// Like extract_video_links, but no "http://" link is passed over: what the masking of logs and
// exports must find, since a skipped link would keep its signed query in the clear.
[[nodiscard]] std::vector<std::string> extract_every_link(std::string_view text);

// The link in the URL Standard's serialisation, without fragment and default port, or
// `InvalidLinkMessage` when it is not an http(s) link with a host.
[[nodiscard]] Result<std::string> canonical_download_link(std::string_view link);

// Equal canonical links; when either link has no canonical form, equal trimmed texts ignoring the case
// of ASCII letters.
[[nodiscard]] bool download_links_equal(std::string_view a, std::string_view b);

inline constexpr std::string_view ActiveDuplicateMessage = "该链接已有正在排队、下载或暂停的任务";
inline constexpr std::string_view RepeatDownloadMessage = "该链接已下载过；请确认重复下载后再加入队列";

// Refuses a link that a live task (queued, downloading or paused, not deleted) already holds, whatever
// the user confirmed; a link already downloaded (completed task or library record) is refused only
// while `repeatLinkPromptEnabled` is on and the user has not confirmed. Changes nothing.
[[nodiscard]] Result<void> ensure_download_link_can_enqueue(state::AppState const& state,
                                                            std::string_view link,
                                                            bool allow_duplicate);

// The next daily number for `date` (YYYYMMDD): one above the highest used that day by a task, a
// deleted task or a record; fails with "{date} 当天序号已用尽（001-999）" past 999. Gaps are not reused.
[[nodiscard]] Result<std::uint32_t> next_daily_download_sequence(state::AppState const& state, std::string_view date);

// Lower-cased task and record links, plus "aweme:{id}" for records that carry an aweme id: what the
// creator-homepage preview treats as already present. Deleted tasks do not count.
[[nodiscard]] std::set<std::string> existing_task_and_video_links(state::AppState const& state);

// The first Douyin homepage link of the text, else its first link, else nothing.
[[nodiscard]] std::optional<std::string> extract_creator_homepage_link(std::string_view text);

struct LinkReplacement
{
    std::string link;
    std::string replacement;
};

// Replaces each occurrence of the given links at its own place in the text: scanning from the left,
// the longest link that begins at a position wins, and replaced text is never searched again. So a
// link that is a prefix of another never cuts into the longer one. Linear in the text length plus the
// number of link occurrences.
[[nodiscard]] std::string replace_links(std::string_view text,
                                        std::vector<LinkReplacement> const& replacements);

// Stored task links, for each task in order: `link` becomes the first link found in it, else its own
// trimmed text; a blank `sourcePlatform` of a task whose link begins with "http://" or "https://" is
// inferred from the link. A non-blank platform is never changed.
void normalize_download_task_links(state::TaskList& tasks);

} // namespace downloader::links
