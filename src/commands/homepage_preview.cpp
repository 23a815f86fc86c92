/*
 * Turns pasted text into a preview of a creator's recent works in three stages: check and copy the
 * inputs under the state lock, run the yt-dlp listing from those copies, then take the lock again
 * to log the result and build the snapshot. The local copies join the stages, because the state
 * loaded in the first one is gone when its block ends. An error at any stage is returned at once,
 * so a failed log save also withholds a listing that succeeded.
 */
#include "commands/homepage_preview.hpp"

#include <algorithm>
#include <set>

#include "commands/record_edit.hpp"

#include "downloader/links.hpp"
#include "downloader/platform.hpp"
#include "downloader/ytdlp.hpp"
#include "runtime/toolchain.hpp"
#include "state/runtime_log.hpp"

namespace commands::homepage_preview
{

Result<CreatorHomepagePreviewSnapshot> resolve_douyin_homepage_preview(
    download_tasks::CommandHost const& host, PreviewTools const& tools, PreviewRequest const& request)
{
    // What the listing needs is copied under the state lock; yt-dlp then runs without it, so other
    // state changes go on meanwhile; the log entry is added under the lock afterwards.
    std::string link;
    std::filesystem::path ytdlp;
    std::vector<std::string> browsers;
    std::set<std::string> existing;
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        auto const& state = locked->state;
        if (auto allowed = record_edit::guard_editable(state, "主页识别"); !allowed)
        {
            return std::move(allowed).error();
        }
        auto const found = downloader::links::extract_creator_homepage_link(request.input);
        if (!found)
        {
            return make_error(ErrorKind::Invalid, "主页链接无效，请粘贴完整 http/https 链接");
        }
        if (!downloader::platform::is_douyin_homepage_link(*found))
        {
            return make_error(ErrorKind::Invalid, "当前仅支持抖音主页识别");
        }
        // The user-data folder is set only when a root is configured; an empty root would give the
        // relative path "bin", which depends on the working directory.
        toolchain::ToolSearch search;
        if (!state.settings.user_data_root_path.empty())
        {
            search.user_data_bin = std::filesystem::path(state.settings.user_data_root_path) / "bin";
        }
        search.search_directories = tools.search_directories;
        auto const tool = toolchain::find_ytdlp(search);
        if (!tool)
        {
            return make_error(ErrorKind::NotFound, "未找到 yt-dlp");
        }
        link = *found;
        ytdlp = *tool;
        browsers = downloader::ytdlp::preferred_homepage_cookie_browsers(state.settings, request.cookie_browser, tools.home);
        // A link added to the library while yt-dlp runs is not in this set.
        existing = downloader::links::existing_task_and_video_links(state);
    }
    if (tools.unlocked_for_listing)
    {
        tools.unlocked_for_listing();
    }
    // A count of 0 becomes 1 and 6000 becomes 5000; recent_days is passed on unchanged.
    std::uint64_t const count = std::clamp<std::uint64_t>(request.recent_count, 1, 5000);
    auto listed = downloader::ytdlp::resolve_creator_homepage_via_ytdlp(
        ytdlp, link, count, request.recent_days, request.skip_downloaded, existing, browsers, *host.clock);
    if (!listed)
    {
        return std::move(listed).error();
    }
    // The entry goes into the state handed to the callback. The one read before the listing no
    // longer exists, so nothing stale from it can be written back.
    auto saved = download_tasks::locked_change(
        host,
        "主页识别",
        [&](state::AppState& state) -> Result<void>
        {
            state::push_runtime_log(
                state.runtime_logs, "主页识别", "info", nullptr, "主页识别", listed->status_text, link, *host.clock);
            return {};
        });
    if (!saved)
    {
        return std::move(saved).error();
    }
    CreatorHomepagePreviewSnapshot snapshot;
    snapshot.resolved_link = link;
    snapshot.author_name = listed->author_name;
    snapshot.status_text = listed->status_text;
    // The listing was given the whole browser list, but the label names only the first; an empty
    // list reads "自动".
    snapshot.browser_label = browsers.empty() ? "自动" : browsers.front();
    snapshot.total_found = listed->listed_count;
    snapshot.filtered_existing = listed->skipped_existing_count;
    snapshot.selected_count = listed->entry_count;
    snapshot.warnings = std::move(listed->notices);
    snapshot.logs = std::move(listed->log_lines);
    snapshot.items = std::move(listed->entries);
    return snapshot;
}

} // namespace commands::homepage_preview
