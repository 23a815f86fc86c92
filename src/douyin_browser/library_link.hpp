#pragma once

// Where the in-app browser meets the library: the commands `enqueue_douyin_browser_capture` (a captured
// resource becomes a queued download task whose request data stays in memory) and
// `resolve_douyin_browser_homepage_snapshot` (the creator homepage the page shows becomes the homepage
// preview), and web attachments (a file a page downloads is saved into the library's "附件" folder and
// linked to the one record captured from that page).
//
// Threading: the commands run on command threads that hold no lock; they call the platform (cookies,
// page script) before taking the state lock, never under it. The attachment handlers arrive on the
// thread on which the platform reports downloads (the main thread on the desktop); the request takes the
// state lock only to choose the destination, the finishing work runs through `run_in_background`.
// Lock order: state lock, then the payload registry's lock inside it; the runtime's own lock only
// inside runtime calls.
// Errors: Chinese sentences as the user sees them (listed at each function); attachment outcomes reach
// the main window as toolbar notices of kind "notice" or "error".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "commands/homepage_preview.hpp"
#include "douyin_browser/browser.hpp"
#include "douyin_browser/runtime.hpp"
#include "platform/platform.hpp"
#include "state/app_state.hpp"

namespace douyin_browser
{

inline constexpr std::string_view ResourceExpiredText = "捕获资源已失效，请在内置浏览器中重新播放或刷新页面";
inline constexpr std::string_view PayloadLockBrokenText = "浏览器临时凭据锁已损坏";
inline constexpr std::string_view CaptureEnqueuedText = "已将浏览器捕获资源加入统一下载队列";
inline constexpr std::string_view SnapshotTimeoutText = "页面快照超时，请等待作品列表加载完成后重试";
inline constexpr std::string_view NoHomepageText = "当前页面未识别到博主主页链接，请先进入博主主页";
inline constexpr std::string_view AttachmentDownloadingText = "网页附件正在下载到视频库“附件”文件夹";
inline constexpr std::string_view AttachmentFailedText = "网页附件下载失败，请重试";
inline constexpr std::chrono::milliseconds SnapshotWait{8000};

// Exit first ("Movuna 正在安全退出，已停止接收新任务"), then the caller (MainOnlyText), then the
// resource (ResourceExpiredText); then the lock's, the load's, the guard's ("新增浏览器捕获任务不可用：…"),
// the add step's, PayloadLockBrokenText, the save's (no payload kept), the queue's (the task stays).
// The answer is the whole state, tasks newest first.
[[nodiscard]] Result<state::AppState> enqueue_douyin_browser_capture(BrowserService& browser,
                                                                     std::string_view caller,
                                                                     std::string_view resource_id);

// MainOnlyText, "请先打开抖音内置浏览器并进入博主主页", NoHomepageText, "无法请求浏览器页面快照：…",
// SnapshotTimeoutText (after `wait`), the page's refusal, the lock's, the load's, the save's. The log
// entry always reaches state.json; the library file is written only when it may be changed.
[[nodiscard]] Result<commands::homepage_preview::CreatorHomepagePreviewSnapshot>
resolve_douyin_browser_homepage_snapshot(BrowserService& browser,
                                         std::string_view caller,
                                         std::uint16_t recent_count,
                                         std::uint16_t recent_days,
                                         bool skip_downloaded,
                                         std::chrono::milliseconds wait = SnapshotWait);

// The browser window's download handler: the destination in "附件" for a download the page started
// (none cancels it, with an error notice), and the end of one.
[[nodiscard]] std::optional<std::string> attachment_destination(BrowserService& browser,
                                                                platform::BrowserDownload const& download);
void attachment_finished(BrowserService& browser, platform::BrowserDownload const& download, bool succeeded);

// Links a finished attachment to the one record captured from its page. Answers the notice, or
// "网页附件下载结束，但目标文件不存在", the lock's, the load's, the guard's ("关联网页附件不可用：…"),
// the import's, the save's (copied files removed again).
[[nodiscard]] Result<std::string> finish_browser_attachment_download(BrowserService& browser,
                                                                     BrowserAttachmentDownload const& download);

} // namespace douyin_browser
