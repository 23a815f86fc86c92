#pragma once

// The Tencent Yuanbao login session used for WeChat Channels links, as far as it exists so far: the
// status the runtime keeps in memory. It starts as "not checked yet" and lives until the process ends;
// nothing is persisted.
//
// Threading: any thread; the status lock is held only to copy or replace the snapshot.
// Errors: none. A broken status lock answers a default snapshot with the lock's sentence.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "breakable_mutex.hpp"
#include "json/record.hpp"

namespace yuanbao
{

inline constexpr std::string_view NotCheckedText = "尚未检查腾讯元宝登录状态";
inline constexpr std::string_view StatusLockBrokenText = "腾讯元宝状态锁已损坏，请重启 Movuna";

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

// One per process; copies are handles to the same status.
class YuanbaoRuntime
{
  public:
    YuanbaoRuntime();

    [[nodiscard]] YuanbaoSessionStatusSnapshot status() const;
    void set_status(YuanbaoSessionStatusSnapshot status);
    // Breaks the status lock as a holder that failed midway would (tests of the fallback).
    void mark_broken();

  private:
    struct Shared
    {
        breakable_mutex::Mutex mutex{std::string(StatusLockBrokenText)};
        YuanbaoSessionStatusSnapshot status; // guarded by mutex
    };
    std::shared_ptr<Shared> shared_;
};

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
