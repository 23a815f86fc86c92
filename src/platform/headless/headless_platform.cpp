#include "platform/headless/headless_platform.hpp"

#include <nlohmann/json.hpp>

namespace platform::headless
{

int HeadlessPlatform::run(Application& application, std::vector<WindowOptions> const& initial_windows)
{
    attach(application);
    for (auto const& options : initial_windows)
    {
        create_window(options);
    }
    application.on_ready();
    for (;;)
    {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return exit_code_.has_value() || !jobs_.empty(); });
            if (exit_code_ && jobs_.empty())
            {
                return *exit_code_;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

void HeadlessPlatform::quit(int exit_code)
{
    std::scoped_lock lock(mutex_);
    exit_code_ = exit_code;
    wake_.notify_all();
}

void HeadlessPlatform::post(std::function<void()> job)
{
    std::scoped_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_all();
}

void HeadlessPlatform::emit(std::string_view name, std::string payload_json, std::optional<std::string> target_label)
{
    std::scoped_lock lock(mutex_);
    events_.push_back({std::string(name), std::move(payload_json), std::move(target_label)});
}

void HeadlessPlatform::set_default_icon(RgbaIcon icon)
{
    std::scoped_lock lock(mutex_);
    icon_ = icon;
}

bool HeadlessPlatform::create_window(WindowOptions const& options)
{
    std::scoped_lock lock(mutex_);
    if (windows_.contains(options.label))
    {
        return false;
    }
    windows_.emplace(options.label, WindowRecord{options, options.visible, options.focus});
    return true;
}

bool HeadlessPlatform::show_window(std::string_view label)
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
    {
        return false;
    }
    it->second.visible = true;
    return true;
}

bool HeadlessPlatform::hide_window(std::string_view label)
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
    {
        return false;
    }
    it->second.visible = false;
    it->second.focused = false;
    return true;
}

bool HeadlessPlatform::focus_window(std::string_view label)
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
    {
        return false;
    }
    it->second.focused = true;
    return true;
}

bool HeadlessPlatform::has_window(std::string_view label) const
{
    std::scoped_lock lock(mutex_);
    return windows_.contains(label);
}

void HeadlessPlatform::attach(Application& application)
{
    std::scoped_lock lock(mutex_);
    application_ = &application;
}

std::future<PageAnswer> HeadlessPlatform::send_page_message(std::string window_label, std::string page_url,
                                                            std::string text)
{
    auto promise = std::make_shared<std::promise<PageAnswer>>();
    auto future = promise->get_future();
    auto reply = std::make_shared<Reply>(
        [promise](bool ok, std::string json) { promise->set_value(PageAnswer{ok, std::move(json)}); });
    Application* application = nullptr;
    {
        std::scoped_lock lock(mutex_);
        application = application_;
    }
    if (application == nullptr)
    {
        reply->send(false, "\"no application attached\"");
        return future;
    }
    application->on_page_message(PageMessage{std::move(window_label), std::move(page_url), std::move(text)},
                                 std::move(reply));
    return future;
}

PageAnswer HeadlessPlatform::invoke(std::string_view command, std::string args_json, std::string window_label)
{
    nlohmann::json message = {{"kind", "invoke"}, {"cmd", command}, {"args", nlohmann::json::parse(args_json)}};
    return send_page_message(std::move(window_label), std::string(AppOrigin) + "/index.html", message.dump()).get();
}

std::size_t HeadlessPlatform::drain()
{
    std::size_t ran = 0;
    for (;;)
    {
        std::function<void()> job;
        {
            std::scoped_lock lock(mutex_);
            if (jobs_.empty())
            {
                return ran;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        ++ran;
    }
}

std::vector<EmittedEvent> HeadlessPlatform::events() const
{
    std::scoped_lock lock(mutex_);
    return events_;
}

std::optional<WindowOptions> HeadlessPlatform::window(std::string_view label) const
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
    {
        return std::nullopt;
    }
    return it->second.options;
}

bool HeadlessPlatform::window_visible(std::string_view label) const
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible;
}

RgbaIcon HeadlessPlatform::default_icon() const
{
    std::scoped_lock lock(mutex_);
    return icon_;
}

} // namespace platform::headless
