#pragma once

// The creator-homepage preview command: lists a Douyin creator's recent works with yt-dlp, marks the
// ones the library or the task list already has, and returns the preview from which the user picks
// works to add. It adds no task; its one lasting effect is a runtime log entry.
//
// Threading: a command thread that does not hold the state lock. The state lock is held to read what
// the listing needs and again to add the log entry, never while yt-dlp runs (one run at a time, each
// limited by downloader::ytdlp::HomepageListingTimeLimit), so other state changes go on meanwhile.
// Errors: "状态锁已损坏", the load's, the guard's for "主页识别", "主页链接无效，请粘贴完整 http/https
// 链接", "当前仅支持抖音主页识别", "未找到 yt-dlp", the listing's own sentence, the save's. Nothing is
// written before the listing has succeeded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/download_tasks.hpp"
#include "json/record.hpp"
#include "state/exchange_records.hpp"

namespace commands::homepage_preview
{

struct CreatorHomepagePreviewSnapshot
{
    std::string resolved_link;
    std::string author_name;
    std::string status_text;
    std::string browser_label;
    std::uint64_t total_found = 0;
    std::uint64_t filtered_existing = 0;
    std::uint64_t selected_count = 0;
    std::vector<std::string> warnings;
    std::vector<std::string> logs;
    std::vector<state::CreatorHomepageCandidateSnapshot> items;
};

struct PreviewRequest
{
    std::string input;
    std::uint16_t recent_count = 0;
    std::uint16_t recent_days = 0;
    bool skip_downloaded = false;
    std::string cookie_browser;
};

// Where yt-dlp is looked for (after the user-data "bin" folder) and the home holding the browsers'
// cookie stores.
struct PreviewTools
{
    std::vector<std::filesystem::path> search_directories;
    std::optional<std::filesystem::path> home;
    // Called once the lock is released and before yt-dlp runs (tests: another change completes then).
    std::function<void()> unlocked_for_listing;
};

[[nodiscard]] Result<CreatorHomepagePreviewSnapshot> resolve_douyin_homepage_preview(
    download_tasks::CommandHost const& host, PreviewTools const& tools, PreviewRequest const& request);

} // namespace commands::homepage_preview

template <>
struct json::RecordTraits<commands::homepage_preview::CreatorHomepagePreviewSnapshot>
{
    using R = commands::homepage_preview::CreatorHomepagePreviewSnapshot;
    static constexpr std::string_view name = "CreatorHomepagePreviewSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("resolvedLink", &R::resolved_link),
                                                   json::field("authorName", &R::author_name),
                                                   json::field("statusText", &R::status_text),
                                                   json::field("browserLabel", &R::browser_label),
                                                   json::field("totalFound", &R::total_found),
                                                   json::field("filteredExisting", &R::filtered_existing),
                                                   json::field("selectedCount", &R::selected_count),
                                                   json::field("warnings", &R::warnings),
                                                   json::field("logs", &R::logs),
                                                   json::field("items", &R::items));
};

// These functions under the names the rest of the subsystem knows them by.
namespace commands
{
using commands::homepage_preview::resolve_douyin_homepage_preview;
} // namespace commands
