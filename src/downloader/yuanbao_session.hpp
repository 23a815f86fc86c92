#pragma once

// Reading the user's Tencent Yuanbao web session as a ready Cookie header: from the configured
// cookies.txt, else by letting yt-dlp export each local browser's cookies for the Yuanbao web root into
// a private folder (mode 0700, made by one mkdir) and keeping the Yuanbao cookies of that export. A
// session is held in the runtime for 600 seconds; the runtime's status follows the read.
//
// On Linux the browsers are Edge, Chrome and Firefox with their stores under ~/.config and ~/.mozilla;
// Safari exists only on macOS.
//
// Threading: blocks the calling thread, for minutes in the worst case (each browser's yt-dlp run is
// limited to 120 s). Two reads may run at once; the last stored session wins.
// Errors: one Chinese sentence; cookie values never appear in any text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "downloader/yuanbao.hpp"
#include "state/child_process.hpp"
#include "state/settings.hpp"

namespace yuanbao
{

inline constexpr std::string_view NoDownloaderText = "下载器不可用，暂时无法读取浏览器 Cookie";
inline constexpr std::string_view NoProfileText = "未检测到可读取的浏览器配置";
inline constexpr std::string_view NoYuanbaoCookieText = "未找到元宝专用 Cookie";
inline constexpr std::chrono::seconds BrowserReadTimeLimit{120};
inline constexpr std::uintmax_t MaxCookieFileBytes = 16U * 1024U * 1024U;

// Where the session read looks; tests give their own home, stand-in yt-dlp and short limit.
struct SessionEnvironment
{
    // yt-dlp ("yt-dlp", then "yt-dlp_macos" in the tool search); asked only when a browser is needed.
    std::function<std::optional<std::filesystem::path>()> find_ytdlp;
    std::optional<std::filesystem::path> home; // none: no browser profile is found
    std::filesystem::path temporary_root;       // empty: the system's temporary folder
    std::chrono::seconds browser_time_limit{BrowserReadTimeLimit};
    std::string yuanbao_root_url;               // empty: https://{Yuanbao web host}/
    std::function<std::chrono::steady_clock::time_point()> now; // empty: steady_clock
    // The resolution's task: its yt-dlp runs are registered with it and a stop ends them.
    std::optional<child_process::TaskLink> task;
    std::function<bool()> stop_requested;
};

struct BrowserCookieCandidate
{
    std::string browser_key;      // "edge", "chrome", "firefox" (and "safari" on macOS)
    std::string browser_argument; // "--cookies-from-browser" value: key, or "key:profile"
    std::string label;            // "Google Chrome", or "Google Chrome（Profile 1）"

    friend bool operator==(BrowserCookieCandidate const&, BrowserCookieCandidate const&) = default;
};

// The preferred browser (when it names one), then the default order, each browser once, with the first
// qualifying profile under `home`.
[[nodiscard]] std::vector<BrowserCookieCandidate>
browser_cookie_candidates(std::string_view preferred, std::optional<std::filesystem::path> const& home);

// The Cookie header of the Yuanbao cookies in a Netscape cookie file ("a=1; b=2", names sorted), or
// nothing; expired cookies (1 ≤ expiry ≤ now) are left out.
[[nodiscard]] std::optional<std::string> parse_netscape_yuanbao_cookie(std::string_view text,
                                                                       std::uint64_t now_unix_seconds);

// The short explanation of one failed browser read.
[[nodiscard]] std::string browser_cookie_failure_message(std::string_view failure);

// A live session unless `force_refresh`; else reads one afresh and stores it in the runtime.
[[nodiscard]] Result<YuanbaoCookieSession> yuanbao_cookie_session(SessionEnvironment const& environment,
                                                                  YuanbaoRuntime& runtime,
                                                                  state::AppSettings const& settings,
                                                                  bool force_refresh);

// The whole file when it is a readable regular file of at most 16 MiB holding UTF-8; else nothing.
[[nodiscard]] std::optional<std::string> read_cookie_file(std::filesystem::path const& file);

} // namespace yuanbao
