#pragma once

// The page-to-native bridge of the in-app browser: proves that a report comes from the injected script
// of the page the browser really shows (bridge name, per-launch token, allowed page, same origin as the
// sender, active page) and turns it into an outcome for the browser service to carry out.
//
// Two transports end here: the page message handler of the browser window (an "emit" of
// "movuna-browser-bridge" whose payload is the report as a JSON string) and POSTs to
// "movuna-browser://localhost/bridge". Rejected reports are dropped without a word; the scheme answers
// 204, 400 or 403 with an empty body.
//
// Threading: any thread; takes only the runtime's lock, inside each runtime call.
// Errors: none; see `BridgeOutcome`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "douyin_browser/messages.hpp"
#include "douyin_browser/runtime.hpp"

namespace douyin_browser
{

inline constexpr std::string_view BridgeName = "movuna-douyin-browser";
inline constexpr std::string_view BrowserWindowLabel = "movuna-douyin-browser";
inline constexpr std::string_view BridgeEventName = "movuna-browser-bridge";
inline constexpr std::size_t MaxBridgeReportBytes = 1'048'576;
inline constexpr std::size_t MaxSnapshotItems = 500;

namespace bridge_outcome
{

struct Ignored
{
};

struct StatusChanged
{
};

struct Location
{
    std::string url;
    std::string title;
    std::uint64_t visited_at_ms = 0;
};

struct Toolbar
{
    std::string action;
    std::string url;
    std::string title;
    std::string item_id;
};

} // namespace bridge_outcome

using BridgeOutcome = std::variant<bridge_outcome::Ignored,
                                   bridge_outcome::StatusChanged,
                                   bridge_outcome::Location,
                                   bridge_outcome::Toolbar>;

// Whether `name` (already trimmed) is one of the 22 toolbar actions.
[[nodiscard]] bool is_toolbar_action(std::string_view name);

[[nodiscard]] BridgeOutcome handle_bridge_message(DouyinBrowserRuntime& runtime,
                                                  std::string_view page_url,
                                                  std::string_view body);

// The cleaned snapshot, or "快照来源不是允许的抖音页面" / "当前页面未识别到博主主页链接，请先进入博主主页".
[[nodiscard]] Result<DouyinBrowserCreatorSnapshot> validate_creator_snapshot(DouyinBrowserCreatorSnapshot snapshot);

// The report text of a page-message payload: the content of a JSON string, else the payload itself;
// none when empty or over the cap.
[[nodiscard]] std::optional<std::string> bridge_event_report(std::string_view payload);

// One request to the "movuna-browser" scheme, as the platform hands it over.
struct BridgeRequest
{
    std::string webview_label;
    std::string method;
    std::string path; // without the query
    std::optional<std::string> origin;
    std::string body;
};

// What the scheme answers and, when the report is to be handled, the sending page.
struct BridgeRequestCheck
{
    int status = 403;
    std::optional<std::string> sender; // set when the body goes to handle_bridge_message
};

// Steps 1 to 5 of the scheme's handling; `browser_url` is the browser window's current address.
[[nodiscard]] BridgeRequestCheck check_bridge_request(BridgeRequest const& request,
                                                      std::optional<std::string> const& browser_url);

} // namespace douyin_browser
