#pragma once

// The platform login checks of the preferences (and the start-up health): whether a Bilibili login is
// found in the local browsers' cookie stores (only the login marks are looked for; no cookie value is
// read out, sent or stored), whether yt-dlp can read a Douyin work with a browser's cookies, and the
// two openers of the login pages.
//
// Threading: any thread. The Douyin check holds the state lock only while loading the settings; its
// yt-dlp runs (at most 90 s each) run without it, so other commands do not wait for the probes.
// Errors: none for the checks' findings (they are a status); the Douyin check fails only with the state
// lock's or load's sentence, the openers with "无法打开抖音登录页：{}" / "无法打开 B站登录页：{}".

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/record.hpp"
#include "platform/platform.hpp"
#include "state/movuna_backend.hpp"
#include "state/state_store.hpp"

namespace commands
{

struct PlatformLoginStatusSnapshot
{
    std::string status_text;
    bool likely_valid = false;
    bool public_page_accessible = false;
    std::string browser_label;
};

// The first of Edge, Chrome, Brave and Firefox whose cookie store under `home` shows a Bilibili login.
[[nodiscard]] PlatformLoginStatusSnapshot check_bilibili_login_status(std::optional<std::filesystem::path> const& home);

// A public Douyin work the check asks yt-dlp about.
inline constexpr std::string_view DouyinProbeLink = "https://www.douyin.com/video/7316459474417601833";
inline constexpr std::chrono::seconds LoginProbeTimeLimit{90};

struct DouyinLoginHost
{
    state_store::StateStore* store = nullptr;
    movuna_backend::MovunaBackend backend;
    // yt-dlp for the loaded settings ("yt-dlp", then "yt-dlp_macos" in the tool search).
    std::function<std::optional<std::filesystem::path>(state::AppSettings const&)> find_ytdlp;
    std::vector<std::filesystem::path> search_directories;
    std::optional<std::filesystem::path> home;
    std::string probe_link{DouyinProbeLink};
    std::chrono::seconds probe_time_limit{LoginProbeTimeLimit};
};

[[nodiscard]] Result<PlatformLoginStatusSnapshot> check_douyin_login_status(DouyinLoginHost const& host);
[[nodiscard]] Result<void> open_douyin_login_page(platform::Opener& opener);
[[nodiscard]] Result<void> open_bilibili_login_page(platform::Opener& opener);

} // namespace commands

template <>
struct json::RecordTraits<commands::PlatformLoginStatusSnapshot>
{
    using R = commands::PlatformLoginStatusSnapshot;
    static constexpr std::string_view name = "PlatformLoginStatusSnapshot";
    static constexpr auto fields = std::make_tuple(json::field("statusText", &R::status_text),
                                                   json::field("likelyValid", &R::likely_valid),
                                                   json::field("publicPageAccessible", &R::public_page_accessible),
                                                   json::field("browserLabel", &R::browser_label));
};
