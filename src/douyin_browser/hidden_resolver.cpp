#include "douyin_browser/hidden_resolver.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "douyin_browser/browser.hpp"
#include "douyin_browser/runtime.hpp"
#include "state/text.hpp"

namespace douyin_browser
{

namespace
{

using Clock = std::chrono::steady_clock;

constexpr std::string_view MuteScript = R"JS((function () {
  function mute(el) { try { el.muted = true; el.volume = 0; } catch (e) {} }
  function pass() {
    try {
      document.querySelectorAll("audio, video").forEach(function (el) {
        mute(el);
        if (el.tagName === "VIDEO") {
          el.setAttribute("playsinline", "");
          try { var p = el.play(); if (p && p.catch) p.catch(function () {}); } catch (e) {}
        }
      });
    } catch (e) {}
  }
  document.addEventListener("play", function (event) { if (event.target && "muted" in event.target) mute(event.target); }, true);
  try { new MutationObserver(pass).observe(document, { childList: true, subtree: true }); } catch (e) {}
  document.addEventListener("DOMContentLoaded", pass);
  setInterval(pass, 700);
  pass();
})();)JS";

Error resolver_failure(std::string_view text)
{
    return make_error(ErrorKind::Invalid, std::string(text));
}

// The one-slot hand-over between the builder on the main thread and the waiting caller.
struct Handoff
{
    std::mutex mutex;
    std::condition_variable ready;
    // Guarded by mutex.
    std::optional<Result<void>> built;
    bool caller_gone = false;
};

std::optional<std::string> visible_header(std::optional<std::string> const& value)
{
    if (!value || !capture::is_header_text(*value))
    {
        return std::nullopt;
    }
    return value;
}

// The window's own requests: media responses go into the private runtime with the headers a replay
// needs.
void capture_response(DouyinBrowserRuntime& runtime, platform::BrowserResource const& resource)
{
    std::string const content_type = visible_header(resource.content_type).value_or(std::string());
    if (!capture::looks_like_media_url(resource.url, content_type))
    {
        return;
    }
    Headers headers;
    for (std::string_view wanted : {"Cookie", "Referer", "Origin", "User-Agent"})
    {
        for (auto const& [name, value] : resource.request_headers)
        {
            if (ascii::to_lower(name) == ascii::to_lower(wanted) && capture::is_header_text(value) &&
                !state::is_blank(value))
            {
                headers.insert_or_assign(std::string(wanted), value);
                break;
            }
        }
    }
    auto const referer = headers.find("Referer");
    std::string const page_url = referer != headers.end() ? referer->second : runtime.current_url();
    auto inserted = runtime.insert_resource(
        CaptureRequest{resource.url, page_url, std::nullopt, "WebView 响应", content_type, "", std::move(headers)});
    if (!inserted || !resource.content_length)
    {
        return;
    }
    if (auto const length = capture::positive_content_length(*resource.content_length))
    {
        runtime.update_size(inserted->id, length, capture::browser_file_size_text(*length));
    }
}

std::string resolver_label()
{
    auto text = uuid::to_string(uuid::new_v4());
    std::erase(text, '-');
    return std::string(ResolverLabelPrefix) + text;
}

} // namespace

std::string_view resolver_mute_script()
{
    return MuteScript;
}

Result<DouyinBrowserResolvedMedia> resolve_douyin_media_with_hidden_browser(platform::Platform& desktop,
                                                                           HiddenResolverOptions const& options,
                                                                           std::string_view link,
                                                                           std::chrono::milliseconds time_limit)
{
    auto cleaned = capture::normalized_browser_url(link);
    if (!cleaned)
    {
        return std::move(cleaned).error();
    }
    if (!capture::is_douyin_page_url(*cleaned))
    {
        return resolver_failure(OnlyDouyinText);
    }
    if (!url::parse(*cleaned))
    {
        return resolver_failure(capture::InvalidAddressText);
    }
    auto root = options.user_data_root ? options.user_data_root()
                                       : Result<std::filesystem::path>(resolver_failure("无法确定 Movuna 数据目录"));
    if (!root)
    {
        return std::move(root).error();
    }
    std::error_code error;
    std::filesystem::create_directories(*root / "WebView", error);
    if (error)
    {
        return make_error(ErrorKind::Io, "无法创建内置浏览器数据目录：" + error.message());
    }

    auto runtime = std::make_shared<DouyinBrowserRuntime>();
    std::string const label = resolver_label();
    platform::BrowserWindowOptions window;
    window.label = label;
    window.url = *cleaned;
    window.title = std::string(ResolverWindowTitle);
    window.width = 960;
    window.height = 720;
    window.center = false;
    window.visible = false;
    window.focus = false;
    window.offscreen = true;
    window.allow_autoplay = true;
    window.user_agent = std::string(IphoneUserAgent);
    window.init_script =
        browser_initialization_script(runtime->bridge_token().value_or(std::string())) + "\n" + std::string(MuteScript);
    platform::BrowserWindowHandlers handlers;
    handlers.allow_navigation = [](std::string const& url) { return capture::is_allowed_browser_page_url(url); };
    handlers.page_load = [runtime](bool finished, std::string const& url) { runtime->set_window_state(true, !finished, url); };
    handlers.resource = [runtime](platform::BrowserResource const& resource) { capture_response(*runtime, resource); };

    auto handoff = std::make_shared<Handoff>();
    desktop.post(
        [&desktop, handoff, runtime, window, handlers]() mutable
        {
            {
                std::scoped_lock lock(handoff->mutex);
                if (handoff->caller_gone)
                {
                    return;
                }
            }
            bool const created = desktop.create_browser_window(window, std::move(handlers));
            if (created)
            {
                runtime->set_window_state(true, true, window.url);
            }
            std::unique_lock lock(handoff->mutex);
            if (handoff->caller_gone)
            {
                // Nobody waits for it any more: it must not stay, playing with the user's logins.
                lock.unlock();
                if (created)
                {
                    (void)desktop.close_window(window.label);
                }
                return;
            }
            handoff->built = created ? Result<void>() : Result<void>(resolver_failure("无法创建内置浏览器抖音解析窗口"));
            handoff->ready.notify_all();
        });
    {
        std::unique_lock lock(handoff->mutex);
        if (!handoff->ready.wait_for(lock, options.window_wait, [&] { return handoff->built.has_value(); }))
        {
            handoff->caller_gone = true;
            return resolver_failure(ResolverStartTimeoutText);
        }
        if (!*handoff->built)
        {
            return std::move(*handoff->built).error();
        }
    }

    std::optional<Result<DouyinBrowserResolvedMedia>> result;
    auto const started = Clock::now();
    std::optional<Clock::time_point> first_seen;
    while (!result)
    {
        auto const status = runtime->snapshot();
        if (status.captured_resources.empty())
        {
            first_seen.reset();
        }
        else
        {
            auto const now = Clock::now();
            if (!first_seen)
            {
                first_seen = now;
            }
            if (now - *first_seen >= options.settle_time)
            {
                auto const* chosen = &status.captured_resources.front();
                for (auto const& resource : status.captured_resources)
                {
                    if (resource.recommended)
                    {
                        chosen = &resource;
                        break;
                    }
                }
                if (auto found = runtime->resource_for_enqueue(chosen->id))
                {
                    auto const page = runtime->page_metadata();
                    auto& [record, secret] = *found;
                    DouyinBrowserResolvedMedia media;
                    media.estimated_size_bytes = record.estimated_size_bytes;
                    media.media_url = std::move(secret.url);
                    media.page_url = record.page_url;
                    media.title = state::is_blank(record.page_title) ? page.title : record.page_title;
                    media.author = page.author_nickname;
                    media.description = page.publish_text;
                    media.publish_date = state::is_blank(record.page_publish_date) ? page.publish_date : record.page_publish_date;
                    media.media_type = record.media_type;
                    media.headers = std::move(secret.headers);
                    result = std::move(media);
                    break;
                }
            }
        }
        if (Clock::now() - started >= time_limit)
        {
            result = Result<DouyinBrowserResolvedMedia>(resolver_failure(NoCaptureText));
            break;
        }
        if (options.stop_requested && options.stop_requested())
        {
            result = Result<DouyinBrowserResolvedMedia>(make_error(ErrorKind::Cancelled, std::string(ResolverStoppedText)));
            break;
        }
        std::this_thread::sleep_for(options.poll_interval);
    }
    (void)desktop.close_window(label);
    return std::move(*result);
}

} // namespace douyin_browser
