#include "douyin_browser/bridge.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "downloader/links.hpp"
#include "json/reader.hpp"
#include "state/text.hpp"

namespace douyin_browser
{

namespace
{

constexpr std::array<std::string_view, 22> ToolbarActions{"back",
                                                          "home",
                                                          "reload",
                                                          "forward",
                                                          "new-tab",
                                                          "navigate",
                                                          "show-main",
                                                          "close-tab",
                                                          "recognize",
                                                          "resources",
                                                          "select-tab",
                                                          "add-bookmark",
                                                          "clear-history",
                                                          "close-browser",
                                                          "clear-resources",
                                                          "remove-bookmark",
                                                          "open-attachments",
                                                          "enqueue-resource",
                                                          "refresh-resources",
                                                          "restore-bookmarks",
                                                          "toggle-fullscreen",
                                                          "enqueue-all-resources"};

std::optional<std::string> trimmed_text(std::optional<std::string> const& text, std::size_t max_chars)
{
    if (!text)
    {
        return std::nullopt;
    }
    std::string cut = downloader::links::truncate_text(state::trim(*text), max_chars);
    if (cut.empty())
    {
        return std::nullopt;
    }
    return cut;
}

} // namespace

bool is_toolbar_action(std::string_view name)
{
    return std::find(ToolbarActions.begin(), ToolbarActions.end(), name) != ToolbarActions.end();
}

BridgeOutcome handle_bridge_message(DouyinBrowserRuntime& runtime, std::string_view page_url, std::string_view body)
{
    using namespace bridge_outcome;
    // Allowed pages are https with a host, so equal origins mean the same scheme, host and port.
    auto const page_origin = runtime.allowed_page_origin(page_url);
    if (!page_origin)
    {
        return Ignored{};
    }
    auto decoded = decode_bridge_message(body);
    if (!decoded)
    {
        return Ignored{};
    }
    auto& message = *decoded;
    if (message.bridge != BridgeName)
    {
        return Ignored{};
    }
    if (runtime.allowed_page_origin(message.current_url) != page_origin)
    {
        return Ignored{};
    }
    auto const token = runtime.bridge_token();
    if (!token || message.token != *token)
    {
        return Ignored{};
    }
    if (message.kind == "media")
    {
        if (!runtime.message_matches_active_page(message.current_url))
        {
            return Ignored{};
        }
        (void)runtime.update_page_metadata(message.current_url,
                                           message.title,
                                           message.author_nickname,
                                           message.publish_text,
                                           message.publish_date);
        auto inserted = runtime.insert_resource(CaptureRequest{message.url,
                                                               message.current_url,
                                                               std::nullopt,
                                                               message.source,
                                                               message.content_type,
                                                               message.publish_date,
                                                               std::move(message.headers)});
        return inserted ? BridgeOutcome{StatusChanged{}} : BridgeOutcome{Ignored{}};
    }
    if (message.kind == "toolbar")
    {
        std::string action(state::trim(message.action));
        if (!runtime.message_matches_active_page(message.current_url) || !is_toolbar_action(action))
        {
            return Ignored{};
        }
        return Toolbar{std::move(action), std::move(message.url), std::move(message.title), std::move(message.item_id)};
    }
    if (message.kind == "location")
    {
        return Location{std::move(message.current_url), std::move(message.title), message.visited_at_ms};
    }
    if (message.kind == "snapshot")
    {
        if (message.nonce.empty() || !runtime.message_matches_active_page(message.current_url))
        {
            return Ignored{};
        }
        SnapshotReplyChannel::Reply reply = message.snapshot ? validate_creator_snapshot(std::move(*message.snapshot))
                                                             : SnapshotReplyChannel::Reply(make_error(ErrorKind::Invalid, "页面快照为空"));
        return runtime.finish_snapshot_request(message.nonce, std::move(reply)) ? BridgeOutcome{StatusChanged{}}
                                                                                : BridgeOutcome{Ignored{}};
    }
    if (message.kind == "page-metadata")
    {
        bool const changed = runtime.update_page_metadata(message.current_url,
                                                          message.title,
                                                          message.author_nickname,
                                                          message.publish_text,
                                                          message.publish_date);
        return changed ? BridgeOutcome{StatusChanged{}} : BridgeOutcome{Ignored{}};
    }
    return Ignored{};
}

Result<DouyinBrowserCreatorSnapshot> validate_creator_snapshot(DouyinBrowserCreatorSnapshot snapshot)
{
    if (!capture::is_douyin_page_url(snapshot.current_url))
    {
        return make_error(ErrorKind::Invalid, "快照来源不是允许的抖音页面");
    }
    if (!capture::is_douyin_creator_homepage_url(snapshot.homepage_url))
    {
        return make_error(ErrorKind::Invalid, "当前页面未识别到博主主页链接，请先进入博主主页");
    }
    snapshot.author_name = trimmed_text(snapshot.author_name, 120);
    std::vector<DouyinBrowserCreatorVideo> items;
    std::set<std::string, std::less<>> links;
    for (auto& item : snapshot.items)
    {
        if (items.size() == MaxSnapshotItems)
        {
            break;
        }
        auto link = normalized_douyin_video_link(item.link, item.id);
        if (!link || !links.insert(*link).second)
        {
            continue;
        }
        item.id = douyin_video_id(*link).value_or(std::string());
        item.link = std::move(*link);
        item.title = trimmed_text(item.title, 240);
        item.author_nickname = trimmed_text(item.author_nickname, 120);
        item.cover_url = item.cover_url ? capture::normalized_http_url(*item.cover_url) : std::nullopt;
        if (item.publish_timestamp && !(std::isfinite(*item.publish_timestamp) && *item.publish_timestamp > 0))
        {
            item.publish_timestamp.reset();
        }
        items.push_back(std::move(item));
    }
    snapshot.items = std::move(items);
    return snapshot;
}

std::optional<std::string> bridge_event_report(std::string_view payload)
{
    if (payload.size() > MaxBridgeReportBytes)
    {
        return std::nullopt;
    }
    std::string report;
    if (auto decoded = json::read_text<std::string>(payload))
    {
        report = std::move(*decoded);
    }
    else
    {
        report = std::string(payload);
    }
    if (report.empty() || report.size() > MaxBridgeReportBytes)
    {
        return std::nullopt;
    }
    return report;
}

BridgeRequestCheck check_bridge_request(BridgeRequest const& request, std::optional<std::string> const& browser_url)
{
    if (request.method == "OPTIONS")
    {
        return {204, std::nullopt};
    }
    if (request.webview_label != BrowserWindowLabel || request.method != "POST" || request.path != "/bridge" ||
        request.body.empty() || request.body.size() > MaxBridgeReportBytes)
    {
        return {403, std::nullopt};
    }
    std::optional<std::string> sender;
    if (request.origin && capture::is_header_text(*request.origin) && capture::is_allowed_browser_page_url(*request.origin))
    {
        sender = *request.origin;
    }
    else if (browser_url && capture::is_allowed_browser_page_url(*browser_url))
    {
        sender = *browser_url;
    }
    if (!sender)
    {
        return {403, std::nullopt};
    }
    if (!state::is_valid_utf8(request.body))
    {
        return {400, std::nullopt};
    }
    return {204, std::move(sender)};
}

} // namespace douyin_browser
