#pragma once

// What the in-app browser hands to the library: a captured media resource turned into a queued download
// task (with the request data the download needs, kept in memory only), the creator homepage a page
// reported turned into the homepage preview the main window selects from, and the cookie header built
// from the browser's cookies.
//
// The task holds only the storage form of the media URL; the full URLs, headers and cookies travel in
// the returned payload, which the caller keeps in `MovunaBackend::ephemeral_download_payloads` alone.
//
// Threading: pure functions over the caller's values; `add_browser_capture_to_state` runs under the
// caller's state lock and takes no lock itself.
// Errors: `add_browser_capture_to_state` passes the add step's sentences through unchanged, or
// "浏览器捕获任务创建失败"; after a failure the state may be partly changed and must be discarded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "commands/homepage_preview.hpp"
#include "douyin_browser/messages.hpp"
#include "douyin_browser/runtime.hpp"
#include "platform/platform.hpp"
#include "repository/relink_keys.hpp"
#include "state/app_state.hpp"
#include "state/movuna_backend.hpp"
#include "state/time_text.hpp"

namespace douyin_browser
{

inline constexpr std::string_view CaptureTaskMessage = "等待使用内置浏览器临时凭据下载";
inline constexpr std::string_view CaptureTaskFailedText = "浏览器捕获任务创建失败";
inline constexpr std::string_view BrowserPreviewLabel = "Movuna 内置浏览器";
inline constexpr std::string_view SourcePageKey = hidden_keys::BrowserCaptureSourcePage;

// The new task's id (text form) and the request data for it.
using CaptureTask = std::pair<std::string, movuna_backend::EphemeralDownloadPayload>;

[[nodiscard]] Result<CaptureTask> add_browser_capture_to_state(state::AppState& state,
                                                               DouyinBrowserCapturedResourceSnapshot const& resource,
                                                               BrowserResourceSecret secret,
                                                               std::optional<BrowserResourceSecret> audio,
                                                               state::Clock const& clock = state::system_clock());

// "__sourceMode" is exactly "browserCapture".
[[nodiscard]] bool is_browser_capture_task(state::DownloadTaskSnapshot const& task);

[[nodiscard]] commands::homepage_preview::CreatorHomepagePreviewSnapshot
creator_preview_from_snapshot(DouyinBrowserCreatorSnapshot const& snapshot,
                              state::AppState const& state,
                              std::uint16_t recent_count,
                              std::uint16_t recent_days,
                              bool skip_downloaded,
                              state::Clock const& clock = state::system_clock());

// "YYYY-MM-DD HH:MM:SS" at UTC+8 of whole seconds since the epoch (negative sums count as 0).
[[nodiscard]] std::string beijing_time_text(double unix_seconds);

// "name=value" joined by "; " in the given order; a blank name or a value holding CR or LF is left out.
[[nodiscard]] std::string browser_cookie_header(std::vector<platform::BrowserCookie> const& cookies);

} // namespace douyin_browser
