#include "commands/platform_login.hpp"

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "downloader/links.hpp"
#include "downloader/metadata.hpp"
#include "downloader/platform.hpp"
#include "downloader/wechat.hpp"
#include "downloader/ytdlp.hpp"
#include "state/child_process.hpp"
#include "state/text.hpp"

namespace commands
{

PlatformLoginStatusSnapshot check_bilibili_login_status(std::optional<std::filesystem::path> const& home)
{
    PlatformLoginStatusSnapshot status;
    if (auto const browser = downloader::ytdlp::detect_bilibili_login_cookie(home))
    {
        status.status_text = "已自动检测到 B站登录 Cookie（" + *browser + "）";
        status.likely_valid = true;
        status.browser_label = *browser;
        return status;
    }
    status.status_text = "自动检查完成：尚未在 Edge、Chrome、Firefox 或 Brave 中确认 B站登录";
    status.browser_label = "自动";
    return status;
}

namespace
{

std::string first_chars(std::string_view text, std::size_t count)
{
    return downloader::links::truncate_text(text, count);
}

} // namespace

Result<PlatformLoginStatusSnapshot> check_douyin_login_status(DouyinLoginHost const& host)
{
    state::AppSettings settings;
    {
        auto locked = state_store::lock_and_load(host.backend, *host.store);
        if (!locked)
        {
            return std::move(locked).error();
        }
        settings = locked->state.settings;
    }
    PlatformLoginStatusSnapshot status;
    status.browser_label = "自动";
    auto const ytdlp = host.find_ytdlp ? host.find_ytdlp(settings) : std::nullopt;
    if (!ytdlp)
    {
        status.status_text = "未找到 yt-dlp，无法检测登录状态";
        return status;
    }
    downloader::metadata::MetadataReadRequest request;
    request.ytdlp = *ytdlp;
    request.settings = &settings;
    request.link = host.probe_link;
    request.attempts = {downloader::ytdlp::YtDlpAttempt::make(downloader::ytdlp::NoCookies{},
                                                              downloader::platform::YtDlpFormatFallback::Standard)};
    request.search_directories = host.search_directories;
    request.time_limit = host.probe_time_limit;
    bool const public_page = downloader::metadata::read_ytdlp_metadata(request).has_value();
    status.public_page_accessible = public_page;

    std::string last_detail;
    for (auto const& browser :
         downloader::ytdlp::preferred_cookie_browsers_for_probe(settings.douyin_homepage_cookie_browser, host.home))
    {
        auto finished = child_process::run({*ytdlp,
                                            {"--ignore-config",
                                             "--dump-single-json",
                                             "--skip-download",
                                             "--no-playlist",
                                             "--no-warnings",
                                             "--cookies-from-browser",
                                             browser,
                                             "--",
                                             host.probe_link},
                                            std::nullopt},
                                           host.probe_time_limit);
        if (!finished)
        {
            last_detail = finished.error().message;
            continue;
        }
        if (finished->ending == child_process::Ending::TimedOut)
        {
            last_detail = "yt-dlp 检测超过 " + std::to_string(host.probe_time_limit.count()) + " 秒";
            continue;
        }
        if (finished->exit_code != 0)
        {
            last_detail = std::string(state::trim(url::utf8_lossy(finished->standard_error)));
            continue;
        }
        auto const output = url::utf8_lossy(finished->standard_output);
        auto const lower = ascii::to_lower(output);
        if (lower.find("\"id\"") != std::string::npos || lower.find("\"title\"") != std::string::npos)
        {
            status.status_text = "检测成功：浏览器 " + browser + " 的抖音 Cookie 可用";
            status.browser_label = browser;
            status.likely_valid = true;
            return status;
        }
        last_detail = output;
    }
    auto const lower = ascii::to_lower(last_detail);
    bool const fresh = lower.find("fresh cookies") != std::string::npos ||
                       lower.find("not necessarily logged in") != std::string::npos;
    // The detail is yt-dlp's own output: it may hold links with signed queries.
    auto const detail = downloader::wechat::sanitize_sensitive_text(last_detail);
    if (fresh)
    {
        status.status_text = public_page ? "未检测到可用登录态，但公开页面可抓取部分数据（可继续使用）"
                                         : "未登录或 Cookie 过期，请先登录抖音后重试检测";
    }
    else if (!state::trim(detail).empty())
    {
        status.status_text = public_page ? "登录态检测未通过，但公开页面抓取可用（详情：" + first_chars(detail, 80) + "）"
                                         : "检测失败：" + first_chars(detail, 120);
    }
    else
    {
        status.status_text = public_page ? "未检测到可用登录态，但公开页面可抓取部分数据（可继续使用）"
                                         : "未检测到可用抖音登录态";
    }
    return status;
}

Result<void> open_douyin_login_page(platform::Opener& opener)
{
    if (auto opened = opener.open_url(std::string(downloader::platform::DouyinWebRoot)); !opened)
    {
        return make_error(opened.error().kind, "无法打开抖音登录页：" + opened.error().message);
    }
    return {};
}

Result<void> open_bilibili_login_page(platform::Opener& opener)
{
    if (auto opened = opener.open_url(std::string(downloader::platform::BilibiliWebRoot)); !opened)
    {
        return make_error(opened.error().kind, "无法打开 B站登录页：" + opened.error().message);
    }
    return {};
}

} // namespace commands
