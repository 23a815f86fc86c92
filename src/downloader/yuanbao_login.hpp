#pragma once

// The Yuanbao login panel's commands: open the Yuanbao web site in the default browser (and forget the
// held session, so the next resolution reads the cookie again), and check the login by reading the
// browser cookies afresh. Both answer the runtime's status snapshot; a failed read is no command error,
// the snapshot carries its explanation.
//
// Threading: the check holds the state lock only while loading the settings, never during the cookie
// read (which may take minutes). Errors: "状态锁已损坏", the state load's sentence, the opener's sentence,
// and CheckInterruptedPrefix with the error's text when the cookie read ends by an exception.

#include <functional>

#include "base/result.hpp"
#include "downloader/yuanbao.hpp"
#include "downloader/yuanbao_session.hpp"
#include "platform/platform.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"

namespace yuanbao
{

inline constexpr std::string_view CheckInterruptedPrefix = "腾讯元宝登录状态检查中断：";
inline constexpr std::string_view OpenedLoginText = "已在默认浏览器打开腾讯元宝；登录后请点“检查登录状态”";

struct LoginHost
{
    state_store::StateStore* store = nullptr;
    movuna_backend::MovunaBackend backend;
    YuanbaoRuntime runtime;
    platform::Opener* opener = nullptr;
    // Where the cookie read looks (tool search, home) for the loaded settings.
    std::function<SessionEnvironment(state::AppSettings const&)> session_environment;
};

[[nodiscard]] Result<YuanbaoSessionStatusSnapshot> check_wechat_yuanbao_login_status(LoginHost const& host);
[[nodiscard]] Result<YuanbaoSessionStatusSnapshot> open_wechat_yuanbao_login(LoginHost const& host);

} // namespace yuanbao
