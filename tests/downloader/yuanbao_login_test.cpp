#include "downloader/yuanbao_login.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{

// A cookie read that ends by an exception is the check's own sentence, with the error's text.
TEST(YuanbaoLogin, ACheckEndedByAnExceptionSaysItWasInterrupted)
{
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    auto store = test_support::make_state_store(dir.path(), clock);
    ASSERT_TRUE(store->save_state(state::AppState::defaults(clock)));
    yuanbao::LoginHost host;
    host.store = store.get();
    host.session_environment = [](state::AppSettings const&) -> yuanbao::SessionEnvironment
    { throw std::runtime_error("浏览器 Cookie 库无法打开"); };
    auto const checked = yuanbao::check_wechat_yuanbao_login_status(host);
    ASSERT_FALSE(checked);
    EXPECT_EQ("腾讯元宝登录状态检查中断：浏览器 Cookie 库无法打开", checked.error().message);
    // The lock was let go: the next command takes it.
    EXPECT_TRUE(host.backend.lock_state());
}

} // namespace
