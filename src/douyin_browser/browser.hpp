#pragma once

// The in-app browser as the application runs it: opening the browser window with its handlers, the
// window's events (geometry saved in logical points, resources forgotten when it is gone), the status
// sent to the main window and the page's toolbar, the toolbar actions, the page bridge's two
// transports, and the commands `open_douyin_browser`, `get_douyin_browser_status` and
// `clear_douyin_browser_resources`.
//
// Threading: commands and toolbar actions run on worker threads; window callbacks arrive on the main
// thread. Platform window calls from a worker wait for the main thread, so none is made while a lock
// is held: the runtime's lock is taken only inside runtime calls, the browser state's inside its own.
// Toolbar actions run through `spawn` (the command runner's async jobs), never on the delivering
// thread. The size-probe pool is joined when the service goes. A status is read and sent to the main
// window under `emit_mutex_` (sending only queues it for the main thread), so statuses arrive in the
// order they were read.
// Errors: Chinese sentences as the user sees them ("该浏览器操作只允许由 Movuna 主窗口调用",
// "Movuna 内置浏览器尚未打开", the address refusals, ...); failures to emit or to run a page script are
// dropped.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "commands/download_tasks.hpp"
#include "douyin_browser/bridge.hpp"
#include "douyin_browser/browser_state.hpp"
#include "douyin_browser/runtime.hpp"
#include "douyin_browser/size_probe.hpp"
#include "platform/platform.hpp"

namespace douyin_browser
{

inline constexpr std::string_view MainWindowLabel = "main";
inline constexpr std::string_view BrowserWindowTitle = "Movuna 内置浏览器";
inline constexpr std::string_view StateEvent = "douyin-browser-state";
inline constexpr std::string_view ToolbarActionEvent = "douyin-browser-toolbar-action";
inline constexpr std::string_view MainOnlyText = "该浏览器操作只允许由 Movuna 主窗口调用";
inline constexpr std::string_view NotOpenText = "Movuna 内置浏览器尚未打开";
inline constexpr std::string_view NoMainWindowText = "Movuna 主窗口不可用";
inline constexpr std::string_view UnsupportedActionText = "不支持的浏览器工具栏操作";
inline constexpr std::string_view ResourceGoneText = "该视频资源已经失效，请刷新页面并重新播放后再试";
inline constexpr std::string_view NoTabText = "无法创建浏览器标签页";

// The script injected into every page of the browser window, with the bridge token baked in.
[[nodiscard]] std::string browser_initialization_script(std::string_view bridge_token);

struct BrowserServiceOptions
{
    // Where the user data lives; the browser's website data sits in its "WebView" folder.
    std::function<Result<std::filesystem::path>()> user_data_root;
    // Runs a job on another thread without waiting (toolbar actions).
    std::function<void(std::function<void()>)> spawn;
    // Where size probes go (the test launcher points them at a loopback proxy).
    ProbeNetwork probe_network;
    unsigned probe_workers = 2;
    // The library side (state store, shared back-end data, the download queue's drain) for enqueueing
    // captures, the homepage snapshot and web attachments; unset: those answer that no library exists.
    std::function<commands::download_tasks::CommandHost()> library;
};

class BrowserService
{
public:
    BrowserService(platform::Platform& platform, browser_state::BrowserStateRuntime& state, BrowserServiceOptions options);
    ~BrowserService();
    BrowserService(BrowserService const&) = delete;
    BrowserService& operator=(BrowserService const&) = delete;

    [[nodiscard]] std::shared_ptr<DouyinBrowserRuntime> const& runtime() const { return runtime_; }
    [[nodiscard]] platform::Platform& desktop() const { return platform_; }
    [[nodiscard]] std::optional<commands::download_tasks::CommandHost> library_host() const;
    // Runs `job` on another thread without waiting (inline when no runner was given).
    void run_in_background(std::function<void()> job) const;

    // The commands; `caller` is the calling window's label.
    [[nodiscard]] Result<DouyinBrowserStatusSnapshot> open(std::string_view caller, std::string_view url);
    [[nodiscard]] Result<DouyinBrowserStatusSnapshot> status(std::string_view caller);
    [[nodiscard]] Result<DouyinBrowserStatusSnapshot> clear_resources(std::string_view caller);

    // The full status: the runtime's with bookmarks, history and last page.
    [[nodiscard]] DouyinBrowserStatusSnapshot status_snapshot();
    // Sends the status to the main window and to the page's toolbar.
    void emit_status();
    // "douyin-browser-toolbar-action" {action: kind + ":" + message} to the main window, the message's
    // links and secrets summarised.
    void emit_toolbar_notice(std::string_view kind, std::string_view message);

    [[nodiscard]] Result<void> toolbar_action(std::string_view action,
                                              std::string_view url,
                                              std::string_view title,
                                              std::string_view item_id);
    void apply_outcome(BridgeOutcome outcome);
    // Transport 2: the payload of a "movuna-browser-bridge" emit of the browser window.
    void handle_bridge_event(std::string_view payload);
    // Transport 3: a request to the "movuna-browser" scheme; the status to answer.
    [[nodiscard]] int handle_scheme_request(platform::BrowserSchemeRequest const& request);
    // Stores the browser window's size (logical points) and mode.
    [[nodiscard]] Result<void> persist_window_state();

private:
    [[nodiscard]] platform::BrowserWindowHandlers window_handlers();
    void on_resource(platform::BrowserResource const& resource);
    void on_window_event(platform::BrowserWindowEvent event);
    [[nodiscard]] Result<void> forward_to_main(std::string_view action);
    [[nodiscard]] Result<void> navigate(std::string const& url);
    [[nodiscard]] Result<void> emit_to_main(std::string action);

    platform::Platform& platform_;
    browser_state::BrowserStateRuntime& state_;
    BrowserServiceOptions options_;
    std::shared_ptr<DouyinBrowserRuntime> runtime_;
    std::unique_ptr<SizeProbePool> probes_;
    std::mutex emit_mutex_;
};

// The browser window's commands as the command table names them; `caller` is the calling window's label.
[[nodiscard]] inline Result<DouyinBrowserStatusSnapshot>
open_douyin_browser(BrowserService& browser, std::string_view caller, std::string_view url)
{
    return browser.open(caller, url);
}
[[nodiscard]] inline Result<DouyinBrowserStatusSnapshot> get_douyin_browser_status(BrowserService& browser,
                                                                                   std::string_view caller)
{
    return browser.status(caller);
}
[[nodiscard]] inline Result<DouyinBrowserStatusSnapshot> clear_douyin_browser_resources(BrowserService& browser,
                                                                                        std::string_view caller)
{
    return browser.clear_resources(caller);
}

} // namespace douyin_browser
