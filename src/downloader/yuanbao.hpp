#pragma once

// The Tencent Yuanbao web session that resolves WeChat Channels links locally: the runtime object
// made once at start-up (the held cookie session and the status the login panel shows), and the two
// functions that turn raw error text into short, safe status lines. Nothing is persisted: after a
// restart the status is "not checked yet" and the next resolution reads the cookie again.
//
// Threading: any thread. The session slot and the status have a lock each; each operation holds one
// of them for a few field copies, never both, never while a child or a request runs. Writers are not
// serialised: the last write wins.
// Errors: none. A broken status lock answers a default snapshot with the lock's sentence; writes to a
// broken member are dropped; a broken session slot reads as empty.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/breakable_mutex.hpp"
#include "json/record.hpp"

namespace yuanbao
{

inline constexpr std::string_view NotCheckedText = "尚未检查腾讯元宝登录状态";
inline constexpr std::string_view StatusLockBrokenText = "腾讯元宝状态锁已损坏，请重启 Movuna";
inline constexpr std::chrono::seconds SessionLifetime{600};

struct YuanbaoSessionStatusSnapshot
{
    std::string status_text{NotCheckedText};
    bool has_website_session = false;
    bool is_checking = false;
    std::string browser_label;
    std::optional<double> read_duration_seconds;
    bool verified_by_real_link = false; // proven with a real WeChat Channels link

    friend bool operator==(YuanbaoSessionStatusSnapshot const&, YuanbaoSessionStatusSnapshot const&) = default;
};

// One usable session. `cookie_header` is a secret: it goes into the Cookie header of the Yuanbao
// request and nowhere else (no log, no status, no file).
struct YuanbaoCookieSession
{
    std::string cookie_header;
    std::string source_label; // "cookies.txt" or a browser candidate's label
    std::chrono::steady_clock::time_point expires_at;
    double read_duration_seconds = 0;
};

// One per process; copies are handles to the same session and status.
class YuanbaoRuntime
{
  public:
    YuanbaoRuntime();

    [[nodiscard]] YuanbaoSessionStatusSnapshot status() const;
    void set_status(YuanbaoSessionStatusSnapshot status);
    void clear_session();
    // Stores the session and shows "已从{}读取到元宝 Cookie（用时 {} 秒），等待真实视频号链接验证".
    void store_session(YuanbaoCookieSession session);
    // "正在读取{}，首次启动可能需要 1–2 分钟…", or without a label "正在准备读取浏览器中的腾讯元宝 Cookie…".
    void begin_checking(std::optional<std::string_view> label);
    // Forgets the session and shows the message's safe form.
    void mark_failure(std::string_view message);
    // The held session when it is still live at `now`; an expired one is dropped.
    [[nodiscard]] std::optional<YuanbaoCookieSession> live_session(std::chrono::steady_clock::time_point now);
    // Breaks the status lock as a holder that failed midway would (tests of the fallback).
    void mark_broken();

  private:
    struct Shared
    {
        breakable_mutex::Mutex mutex{std::string(StatusLockBrokenText)};
        YuanbaoSessionStatusSnapshot status; // guarded by mutex
        breakable_mutex::Mutex session_mutex{"腾讯元宝会话锁已损坏"};
        std::optional<YuanbaoCookieSession> session; // guarded by session_mutex
    };
    std::shared_ptr<Shared> shared_;
};

// Sanitised, line breaks and runs of blanks flattened to single spaces, the first 180 characters;
// "未从已安装浏览器读取到元宝 Cookie" when nothing is left.
[[nodiscard]] std::string safe_status_message(std::string_view text);
// The same for a child's error output: 120 characters, "无法读取" when nothing is left.
[[nodiscard]] std::string safe_process_failure(std::string_view text);

} // namespace yuanbao

template <>
struct json::RecordTraits<yuanbao::YuanbaoSessionStatusSnapshot>
{
    using R = yuanbao::YuanbaoSessionStatusSnapshot;
    static constexpr std::string_view name = "YuanbaoSessionStatusSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("statusText", &R::status_text),
                                                   json::field("hasWebsiteSession", &R::has_website_session),
                                                   json::field("isChecking", &R::is_checking),
                                                   json::field("browserLabel", &R::browser_label),
                                                   json::field("readDurationSeconds", &R::read_duration_seconds),
                                                   json::field("verifiedByRealLink", &R::verified_by_real_link));
};
