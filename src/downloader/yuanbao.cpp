#include "downloader/yuanbao.hpp"

#include <algorithm>
#include <cmath>

#include "downloader/douyin.hpp"
#include "downloader/links.hpp"
#include "downloader/wechat.hpp"

namespace yuanbao
{

namespace
{

std::string flattened_safe(std::string_view text, std::string_view fallback, std::size_t limit)
{
    auto sanitized = downloader::wechat::sanitize_sensitive_text(text);
    for (char& c : sanitized)
    {
        if (c == '\r' || c == '\n')
        {
            c = ' ';
        }
    }
    // Split at Unicode white space and join the pieces with single blanks.
    std::string joined;
    std::size_t i = 0;
    std::size_t piece_start = 0;
    auto flush = [&](std::size_t end)
    {
        if (end > piece_start)
        {
            if (!joined.empty())
            {
                joined += ' ';
            }
            joined.append(sanitized, piece_start, end - piece_start);
        }
    };
    while (i < sanitized.size())
    {
        if (auto const blank = downloader::douyin::unicode_space_length(sanitized, i); blank > 0)
        {
            flush(i);
            i += blank;
            piece_start = i;
        }
        else
        {
            ++i;
        }
    }
    flush(sanitized.size());
    if (joined.empty())
    {
        return std::string(fallback);
    }
    return downloader::links::truncate_text(joined, limit);
}

} // namespace

YuanbaoRuntime::YuanbaoRuntime() : shared_(std::make_shared<Shared>()) {}

YuanbaoSessionStatusSnapshot YuanbaoRuntime::status() const
{
    auto guard = shared_->mutex.lock();
    if (!guard)
    {
        YuanbaoSessionStatusSnapshot broken;
        broken.status_text = StatusLockBrokenText;
        return broken;
    }
    return shared_->status;
}

void YuanbaoRuntime::set_status(YuanbaoSessionStatusSnapshot status)
{
    if (auto guard = shared_->mutex.lock())
    {
        shared_->status = std::move(status);
    }
}

void YuanbaoRuntime::clear_session()
{
    if (auto guard = shared_->session_mutex.lock())
    {
        shared_->session.reset();
    }
}

void YuanbaoRuntime::store_session(YuanbaoCookieSession session)
{
    YuanbaoSessionStatusSnapshot status;
    double const duration = session.read_duration_seconds;
    long long const rounded = std::isnan(duration) || duration < 0 ? 0 : std::llround(std::min(duration, 1e12));
    status.status_text = "已从" + session.source_label + "读取到元宝 Cookie（用时 " + std::to_string(rounded) +
                         " 秒），等待真实视频号链接验证";
    status.has_website_session = true;
    status.browser_label = session.source_label;
    status.read_duration_seconds = duration;
    if (auto guard = shared_->session_mutex.lock())
    {
        shared_->session = std::move(session);
    }
    set_status(std::move(status));
}

void YuanbaoRuntime::begin_checking(std::optional<std::string_view> label)
{
    YuanbaoSessionStatusSnapshot status;
    status.is_checking = true;
    if (label)
    {
        status.status_text = "正在读取" + std::string(*label) + "，首次启动可能需要 1–2 分钟…";
        status.browser_label = std::string(*label);
    }
    else
    {
        status.status_text = "正在准备读取浏览器中的腾讯元宝 Cookie…";
    }
    set_status(std::move(status));
}

void YuanbaoRuntime::mark_failure(std::string_view message)
{
    clear_session();
    YuanbaoSessionStatusSnapshot status;
    status.status_text = safe_status_message(message);
    set_status(std::move(status));
}

std::optional<YuanbaoCookieSession> YuanbaoRuntime::live_session(std::chrono::steady_clock::time_point now)
{
    auto guard = shared_->session_mutex.lock();
    if (!guard || !shared_->session)
    {
        return std::nullopt;
    }
    if (shared_->session->expires_at > now)
    {
        return shared_->session;
    }
    shared_->session.reset();
    return std::nullopt;
}

void YuanbaoRuntime::mark_broken()
{
    if (auto guard = shared_->mutex.lock())
    {
        guard->mark_broken();
    }
}

std::string safe_status_message(std::string_view text)
{
    return flattened_safe(text, "未从已安装浏览器读取到元宝 Cookie", 180);
}

std::string safe_process_failure(std::string_view text)
{
    return flattened_safe(text, "无法读取", 120);
}

} // namespace yuanbao
