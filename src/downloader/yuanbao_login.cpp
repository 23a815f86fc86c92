#include "downloader/yuanbao_login.hpp"

#include <exception>
#include <optional>

#include "base/ascii.hpp"
#include "commands/desktop.hpp"
#include "downloader/platform.hpp"
#include "state/error_text.hpp"

namespace yuanbao
{

Result<YuanbaoSessionStatusSnapshot> check_wechat_yuanbao_login_status(LoginHost const& host)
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
    auto runtime = host.runtime;
    // The cookie read runs browser stores and tools from outside: whatever ends it abnormally is this
    // command's one sentence, not a generic failure of the command runner.
    std::optional<Result<YuanbaoCookieSession>> read;
    try
    {
        auto const environment = host.session_environment ? host.session_environment(settings) : SessionEnvironment{};
        read.emplace(yuanbao_cookie_session(environment, runtime, settings, true));
    }
    catch (std::exception const& error)
    {
        return make_error(ErrorKind::Internal, std::string(CheckInterruptedPrefix) + state::display_error(error.what()));
    }
    catch (...)
    {
        return make_error(ErrorKind::Internal, std::string(CheckInterruptedPrefix) + "未知错误");
    }
    auto& session = *read;
    if (!session)
    {
        auto const& text = session.error().message;
        auto const lower = ascii::to_lower(text);
        bool const restricted = lower.find("permission") != std::string::npos ||
                                lower.find("decrypt") != std::string::npos ||
                                lower.find("keyring") != std::string::npos;
        runtime.mark_failure(restricted ? "浏览器 Cookie 读取受系统权限或密钥限制：" + text : text);
    }
    return runtime.status();
}

Result<YuanbaoSessionStatusSnapshot> open_wechat_yuanbao_login(LoginHost const& host)
{
    auto const root = "https://" + std::string(downloader::platform::YuanbaoWebHost) + "/";
    if (host.opener == nullptr)
    {
        return make_error(ErrorKind::Internal, "无法打开目标：没有可用的打开方式");
    }
    if (auto opened = commands::desktop::open_target_via_shell(*host.opener, root); !opened)
    {
        return std::move(opened).error();
    }
    auto runtime = host.runtime;
    runtime.clear_session();
    YuanbaoSessionStatusSnapshot status;
    status.status_text = std::string(OpenedLoginText);
    runtime.set_status(std::move(status));
    return runtime.status();
}

} // namespace yuanbao
