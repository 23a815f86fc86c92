#include "commands/platform_login.hpp"

#include "downloader/ytdlp.hpp"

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

} // namespace commands
