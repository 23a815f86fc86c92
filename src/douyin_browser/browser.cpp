#include "douyin_browser/browser.hpp"

#include <cmath>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "douyin_browser/browser_sites.hpp"
#include "douyin_browser/library_link.hpp"
#include "downloader/wechat.hpp"
#include "json/record.hpp"
#include "state/text.hpp"

namespace douyin_browser
{

namespace
{

constexpr double MinWidth = 900;
constexpr double MinHeight = 640;

std::optional<std::string> clean_header(std::optional<std::string> const& value)
{
    if (!value || !capture::is_header_text(*value))
    {
        return std::nullopt;
    }
    return value;
}

Error failure(std::string_view text)
{
    return make_error(ErrorKind::Invalid, std::string(text));
}

std::string toolbar_payload(std::string_view action)
{
    return nlohmann::json{{"action", std::string(action)}}.dump();
}

} // namespace

BrowserService::BrowserService(platform::Platform& platform,
                               browser_state::BrowserStateRuntime& state,
                               BrowserServiceOptions options)
    : platform_(platform), state_(state), options_(std::move(options)), runtime_(std::make_shared<DouyinBrowserRuntime>())
{
    runtime_->restore_current_url(state_.snapshot().last_url);
    probes_ = std::make_unique<SizeProbePool>(runtime_, options_.probe_network, [this] { emit_status(); }, options_.probe_workers);
}

BrowserService::~BrowserService()
{
    probes_.reset(); // joins the probe workers before anything they call goes
}

std::optional<commands::download_tasks::CommandHost> BrowserService::library_host() const
{
    if (!options_.library)
    {
        return std::nullopt;
    }
    return options_.library();
}

void BrowserService::run_in_background(std::function<void()> job) const
{
    if (options_.spawn)
    {
        options_.spawn(std::move(job));
    }
    else
    {
        job();
    }
}

DouyinBrowserStatusSnapshot BrowserService::status_snapshot()
{
    auto status = runtime_->snapshot();
    auto persisted = state_.snapshot();
    status.bookmarks = std::move(persisted.bookmarks);
    status.history = std::move(persisted.history);
    status.last_url = std::move(persisted.last_url);
    return status;
}

void BrowserService::emit_status()
{
    std::string json;
    {
        // Read and sent as one step: a worker's status read before the window closed and sent after
        // the close's own status would leave the main window showing an open browser.
        std::scoped_lock lock(emit_mutex_);
        json = json::to_text(status_snapshot());
        platform_.emit(StateEvent, json, std::string(MainWindowLabel));
    }
    if (platform_.has_window(BrowserWindowLabel))
    {
        (void)platform_.run_browser_script(BrowserWindowLabel, "window.__movUnaUpdateToolbarState?.(" + json + ");");
    }
}

void BrowserService::emit_toolbar_notice(std::string_view kind, std::string_view message)
{
    std::string action(kind);
    action += ":";
    action += downloader::wechat::sanitize_sensitive_text(message);
    platform_.emit(ToolbarActionEvent, toolbar_payload(action), std::string(MainWindowLabel));
}

Result<void> BrowserService::emit_to_main(std::string action)
{
    platform_.emit(ToolbarActionEvent, toolbar_payload(action), std::string(MainWindowLabel));
    return {};
}

Result<DouyinBrowserStatusSnapshot> BrowserService::open(std::string_view caller, std::string_view url)
{
    if (caller != MainWindowLabel)
    {
        return failure(MainOnlyText);
    }
    std::string requested(state::trim(url));
    if (requested.empty())
    {
        requested = state_.snapshot().last_url;
    }
    auto normalized = capture::normalized_browser_url(requested);
    if (!normalized)
    {
        return normalized.error();
    }
    // The page is marked loading before its load starts: a load that ends at once reports the end
    // before the platform call returns, and marking it afterwards would leave "页面加载中…" for good.
    auto const previous = status_snapshot();
    auto const loading = [&] { runtime_->set_window_state(true, true, *normalized); };
    auto const not_loaded = [&] { runtime_->set_window_state(previous.is_open, previous.is_loading, previous.current_url); };
    if (platform_.has_window(BrowserWindowLabel))
    {
        if (!platform_.show_window(BrowserWindowLabel) || !platform_.focus_window(BrowserWindowLabel))
        {
            return failure("无法打开内置浏览器窗口");
        }
        loading();
        if (!platform_.load_browser_url(BrowserWindowLabel, *normalized))
        {
            not_loaded();
            return failure("无法打开内置浏览器窗口");
        }
    }
    else
    {
        auto root = options_.user_data_root ? options_.user_data_root() : Result<std::filesystem::path>(failure("无法确定 Movuna 数据目录"));
        if (!root)
        {
            return root.error();
        }
        std::error_code error;
        std::filesystem::create_directories(*root / "WebView", error);
        if (error)
        {
            return make_error(ErrorKind::Io, "无法创建内置浏览器数据目录：" + error.message());
        }
        auto const token = runtime_->bridge_token();
        auto const window = state_.snapshot().window;
        platform::BrowserWindowOptions options;
        options.label = std::string(BrowserWindowLabel);
        options.url = *normalized;
        options.title = std::string(BrowserWindowTitle);
        options.width = window.width;
        options.height = window.height;
        options.min_width = MinWidth;
        options.min_height = MinHeight;
        options.center = true;
        options.focus = true;
        options.fullscreen = window.fullscreen;
        options.init_script = browser_initialization_script(token.value_or(std::string()));
        loading();
        if (!platform_.create_browser_window(options, window_handlers()))
        {
            not_loaded();
            return failure("无法打开内置浏览器窗口");
        }
        if (window.maximized && !window.fullscreen && !platform_.set_window_maximized(BrowserWindowLabel, true))
        {
            return failure("无法最大化内置浏览器窗口");
        }
    }
    emit_status();
    return status_snapshot();
}

Result<DouyinBrowserStatusSnapshot> BrowserService::status(std::string_view caller)
{
    if (caller != MainWindowLabel)
    {
        return failure(MainOnlyText);
    }
    return status_snapshot();
}

Result<DouyinBrowserStatusSnapshot> BrowserService::clear_resources(std::string_view caller)
{
    if (caller != MainWindowLabel)
    {
        return failure(MainOnlyText);
    }
    runtime_->clear_resources();
    emit_status();
    return status_snapshot();
}

platform::BrowserWindowHandlers BrowserService::window_handlers()
{
    platform::BrowserWindowHandlers handlers;
    handlers.allow_navigation = [](std::string const& url) { return capture::is_allowed_browser_page_url(url); };
    handlers.new_window = [this](std::string const& url)
    {
        if (capture::is_allowed_browser_page_url(url) && platform_.has_window(BrowserWindowLabel))
        {
            (void)runtime_->create_tab(url);
            (void)platform_.load_browser_url(BrowserWindowLabel, url);
        }
    };
    handlers.page_load = [this](bool finished, std::string const& url)
    {
        runtime_->set_window_state(true, !finished, url);
        emit_status();
    };
    handlers.page_failed = [this](std::string const& url)
    {
        runtime_->set_load_failed(url);
        emit_status();
    };
    handlers.resource = [this](platform::BrowserResource const& resource) { on_resource(resource); };
    handlers.download_destination = [this](platform::BrowserDownload const& download)
    { return attachment_destination(*this, download); };
    handlers.download_finished = [this](platform::BrowserDownload const& download, bool succeeded)
    { attachment_finished(*this, download, succeeded); };
    handlers.window_event = [this](platform::BrowserWindowEvent event) { on_window_event(event); };
    return handlers;
}

void BrowserService::on_resource(platform::BrowserResource const& resource)
{
    auto const content_type = clean_header(resource.content_type);
    if (!capture::looks_like_media_url(resource.url, content_type.value_or(std::string())))
    {
        return;
    }
    Headers headers;
    for (auto const& [name, value] : resource.request_headers)
    {
        for (std::string_view wanted : {"Cookie", "Referer", "Origin", "User-Agent"})
        {
            if (ascii::to_lower(name) == ascii::to_lower(wanted) && capture::is_header_text(value) && !state::is_blank(value))
            {
                headers.insert_or_assign(std::string(wanted), value);
            }
        }
    }
    std::string page_url = runtime_->current_url();
    if (auto referer = headers.find("Referer"); referer != headers.end() && runtime_->message_matches_active_page(referer->second))
    {
        page_url = referer->second;
    }
    auto inserted = runtime_->insert_resource(
        CaptureRequest{resource.url, page_url, std::nullopt, "WebView 响应", content_type.value_or(std::string()), "", std::move(headers)});
    if (!inserted)
    {
        return;
    }
    auto const length = resource.content_length ? capture::positive_content_length(*resource.content_length) : std::nullopt;
    if (length)
    {
        runtime_->update_size(inserted->id, length, capture::browser_file_size_text(*length));
    }
    else if (inserted->is_new)
    {
        probes_->enqueue(inserted->id);
    }
    emit_status();
}

void BrowserService::on_window_event(platform::BrowserWindowEvent event)
{
    switch (event)
    {
    case platform::BrowserWindowEvent::Resized:
    case platform::BrowserWindowEvent::CloseRequested:
        (void)persist_window_state();
        break;
    case platform::BrowserWindowEvent::Destroyed:
        runtime_->clear_resources();
        runtime_->set_window_state(false, false, std::nullopt);
        emit_status();
        break;
    }
}

Result<void> BrowserService::persist_window_state()
{
    auto const geometry = platform_.window_geometry(BrowserWindowLabel);
    if (!geometry)
    {
        return failure(NotOpenText);
    }
    // Logical points: a size in device pixels would grow the window at every start on a scaled display.
    auto const side = [](double value)
    { return value <= 0 ? 0U : value >= 4294967295.0 ? 4294967295U : static_cast<std::uint32_t>(std::lround(value)); };
    return state_.update_window(side(geometry->width), side(geometry->height), geometry->maximized, geometry->fullscreen);
}

Result<void> BrowserService::forward_to_main(std::string_view action)
{
    if (!platform_.has_window(MainWindowLabel))
    {
        return failure(NoMainWindowText);
    }
    if (!platform_.show_window(MainWindowLabel) || !platform_.unminimize_window(MainWindowLabel) ||
        !platform_.focus_window(MainWindowLabel))
    {
        return failure(NoMainWindowText);
    }
    if (action.empty())
    {
        return {};
    }
    return emit_to_main(std::string(action));
}

Result<void> BrowserService::navigate(std::string const& url)
{
    if (!platform_.load_browser_url(BrowserWindowLabel, url))
    {
        return failure(NotOpenText);
    }
    return {};
}

Result<void> BrowserService::toolbar_action(std::string_view action,
                                            std::string_view url,
                                            std::string_view title,
                                            std::string_view item_id)
{
    bool const has_browser = platform_.has_window(BrowserWindowLabel);
    auto const needs_browser = [&]() -> Result<void>
    {
        if (!has_browser)
        {
            return failure(NotOpenText);
        }
        return {};
    };
    auto const run_script = [&](std::string const& script) -> Result<void>
    {
        if (auto ok = needs_browser(); !ok)
        {
            return ok;
        }
        if (!platform_.run_browser_script(BrowserWindowLabel, script))
        {
            return failure(NotOpenText);
        }
        emit_status();
        return {};
    };
    auto const with_status = [&](Result<void> result) -> Result<void>
    {
        if (result)
        {
            emit_status();
        }
        return result;
    };
    auto const go_to = [&](std::string const& target) -> Result<void>
    {
        // Marked loading first, for the reason `open` gives.
        auto const previous = status_snapshot();
        runtime_->set_window_state(true, true, target);
        if (auto ok = navigate(target); !ok)
        {
            runtime_->set_window_state(previous.is_open, previous.is_loading, previous.current_url);
            return ok;
        }
        emit_status();
        return {};
    };

    if (action == "back")
    {
        return run_script("history.back()");
    }
    if (action == "forward")
    {
        return run_script("history.forward()");
    }
    if (action == "reload")
    {
        return run_script("location.reload()");
    }
    if (action == "refresh-resources")
    {
        return run_script("window.__movUnaRescanMediaResources?.();");
    }
    if (action == "home" || action == "navigate")
    {
        if (auto ok = needs_browser(); !ok)
        {
            return ok;
        }
        std::string target(browser_sites::DouyinHomeUrl);
        if (action == "navigate")
        {
            auto normalized = capture::normalized_browser_url(url);
            if (!normalized)
            {
                return normalized.error();
            }
            target = std::move(*normalized);
        }
        return go_to(target);
    }
    if (action == "show-main")
    {
        return forward_to_main("");
    }
    if (action == "recognize" || action == "resources" || action == "open-attachments")
    {
        return forward_to_main(action);
    }
    if (action == "enqueue-resource")
    {
        if (!runtime_->resource_for_enqueue(item_id))
        {
            return failure(ResourceGoneText);
        }
        return emit_to_main("enqueue-resource:" + std::string(item_id));
    }
    if (action == "enqueue-all-resources")
    {
        return emit_to_main("enqueue-all-resources");
    }
    if (action == "clear-resources")
    {
        runtime_->clear_resources();
        emit_status();
        return {};
    }
    if (action == "add-bookmark" || action == "remove-bookmark" || action == "restore-bookmarks" ||
        action == "clear-history")
    {
        if (auto ok = needs_browser(); !ok)
        {
            return ok;
        }
        if (action == "add-bookmark")
        {
            return with_status(state_.add_bookmark(title, url));
        }
        if (action == "remove-bookmark")
        {
            auto removed = state_.remove_custom_bookmark(item_id);
            return with_status(removed ? Result<void>() : Result<void>(removed.error()));
        }
        if (action == "restore-bookmarks")
        {
            return with_status(state_.restore_default_bookmarks());
        }
        return with_status(state_.clear_history());
    }
    if (action == "toggle-fullscreen")
    {
        if (auto ok = needs_browser(); !ok)
        {
            return ok;
        }
        auto const geometry = platform_.window_geometry(BrowserWindowLabel);
        if (!geometry || !platform_.set_window_fullscreen(BrowserWindowLabel, !geometry->fullscreen))
        {
            return failure(NotOpenText);
        }
        emit_status();
        return {};
    }
    if (action == "close-browser")
    {
        if (auto ok = needs_browser(); !ok)
        {
            return ok;
        }
        (void)platform_.close_window(BrowserWindowLabel);
        emit_status();
        return {};
    }
    if (action == "new-tab")
    {
        if (auto ok = needs_browser(); !ok)
        {
            return ok;
        }
        auto const target = runtime_->create_tab(browser_sites::DouyinHomeUrl);
        if (!target)
        {
            return failure(NoTabText);
        }
        return with_status(navigate(*target));
    }
    if (action == "select-tab" || action == "close-tab")
    {
        if (auto ok = needs_browser(); !ok)
        {
            return ok;
        }
        auto const next = action == "select-tab" ? runtime_->select_tab(item_id) : runtime_->close_tab(item_id);
        if (next)
        {
            // A failed navigation keeps the tab switch that already happened.
            if (auto ok = navigate(next->url); !ok)
            {
                return ok;
            }
        }
        emit_status();
        return {};
    }
    return failure(UnsupportedActionText);
}

void BrowserService::apply_outcome(BridgeOutcome outcome)
{
    if (std::holds_alternative<bridge_outcome::StatusChanged>(outcome))
    {
        emit_status();
        return;
    }
    if (auto* location = std::get_if<bridge_outcome::Location>(&outcome))
    {
        auto const url = browser_state::sanitize_browser_page_url(location->url);
        if (!url || !runtime_->apply_location(*url, location->title))
        {
            return;
        }
        (void)state_.record_visit(location->title, location->url, location->visited_at_ms);
        emit_status();
        return;
    }
    if (auto* toolbar = std::get_if<bridge_outcome::Toolbar>(&outcome))
    {
        auto job = [this, message = std::move(*toolbar)]
        {
            if (auto done = toolbar_action(message.action, message.url, message.title, message.item_id); !done)
            {
                (void)emit_to_main("error:" + done.error().message);
            }
        };
        if (options_.spawn)
        {
            options_.spawn(std::move(job));
        }
        else
        {
            job();
        }
    }
}

void BrowserService::handle_bridge_event(std::string_view payload)
{
    auto const report = bridge_event_report(payload);
    if (!report || !platform_.has_window(BrowserWindowLabel))
    {
        return;
    }
    auto const page = platform_.browser_url(BrowserWindowLabel);
    if (!page || !capture::is_allowed_browser_page_url(*page))
    {
        return;
    }
    apply_outcome(handle_bridge_message(*runtime_, *page, *report));
}

int BrowserService::handle_scheme_request(platform::BrowserSchemeRequest const& request)
{
    std::optional<std::string> window_url;
    if (request.method == "POST" && request.webview_label == BrowserWindowLabel)
    {
        window_url = platform_.browser_url(BrowserWindowLabel);
    }
    auto const check = check_bridge_request(
        BridgeRequest{request.webview_label, request.method, request.path, request.origin, request.body}, window_url);
    if (check.sender)
    {
        apply_outcome(handle_bridge_message(*runtime_, *check.sender, request.body));
    }
    return check.status;
}

} // namespace douyin_browser
