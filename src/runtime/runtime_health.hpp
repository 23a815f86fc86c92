#pragma once

// Start-up health: one list of readiness rows for what the application depends on (yt-dlp, FFmpeg,
// FFprobe, the local speech model, Tesseract, the Bilibili and Tencent Yuanbao logins), each with its
// state, why, and the one-click fix the front end offers. It writes nothing and starts no program but
// the tools' version probes when the stored diagnostics are stale.
//
// Threading: a command thread that does not hold the state lock. The state lock is held only while
// the settings are loaded; the tool probes (up to 30 s each) and the cookie-store scan run after it is
// released, so no command waits for them.
// Errors: "状态锁已损坏" and the load's sentence; a missing or broken dependency is a row, never an
// error.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commands/platform_login.hpp"
#include "downloader/yuanbao.hpp"
#include "json/record.hpp"
#include "runtime/toolchain.hpp"
#include "state/exchange_records.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"
#include "state/time_text.hpp"

namespace runtime_health
{

struct StartupHealthItem
{
    std::string id;
    std::string title;
    std::string status; // "ok", "warning" or "error"
    std::string status_text;
    std::string detail;
    std::string fix_action;
    std::string fix_label;

    friend bool operator==(StartupHealthItem const&, StartupHealthItem const&) = default;
};

struct StartupHealthSnapshot
{
    std::string sampled_at; // Unix seconds as text
    std::vector<StartupHealthItem> items; // always the seven rows, in their fixed order
};

// One tool row: "ok" for "正常", "warning" for "正常" but outdated, "error" otherwise.
[[nodiscard]] StartupHealthItem tool_health_item(std::string_view id,
                                                 std::string_view title,
                                                 state::ToolStatusSnapshot const& tool,
                                                 std::string_view fix_action,
                                                 std::string_view fix_label);

[[nodiscard]] StartupHealthSnapshot build_startup_health(toolchain::ToolDiagnosticsSnapshot const& tools,
                                                         commands::PlatformLoginStatusSnapshot const& bilibili,
                                                         yuanbao::YuanbaoSessionStatusSnapshot const& yuanbao,
                                                         state::Clock const& clock = state::system_clock());

struct HealthHost
{
    state_store::StateStore* store = nullptr;
    movuna_backend::MovunaBackend backend;
    toolchain::DiagnosticsHost diagnostics;
    std::function<commands::PlatformLoginStatusSnapshot()> bilibili_login;
    std::function<yuanbao::YuanbaoSessionStatusSnapshot()> yuanbao_status;
    state::Clock const* clock = &state::system_clock();
};

[[nodiscard]] Result<StartupHealthSnapshot> get_startup_health_snapshot(HealthHost const& host);

} // namespace runtime_health

template <>
struct json::RecordTraits<runtime_health::StartupHealthItem>
{
    using R = runtime_health::StartupHealthItem;
    static constexpr std::string_view name = "StartupHealthItem";
    static constexpr auto fields = std::make_tuple(json::field("id", &R::id),
                                                   json::field("title", &R::title),
                                                   json::field("status", &R::status),
                                                   json::field("statusText", &R::status_text),
                                                   json::field("detail", &R::detail),
                                                   json::field("fixAction", &R::fix_action),
                                                   json::field("fixLabel", &R::fix_label));
};

template <>
struct json::RecordTraits<runtime_health::StartupHealthSnapshot>
{
    using R = runtime_health::StartupHealthSnapshot;
    static constexpr std::string_view name = "StartupHealthSnapshot";
    static constexpr auto fields =
        std::make_tuple(json::field("sampledAt", &R::sampled_at), json::field("items", &R::items));
};
