#pragma once

// yt-dlp attempts and their failures: the ordered list of attempts (cookie source and format fallback)
// planned from the cookie settings and the link, the desktop browsers whose cookie stores exist, the
// Bilibili login scan, the exact download command line, and the one Chinese sentence chosen from all
// failed attempts when a download has failed for good.
//
// Browser profile folders come from browser_cookie_folders(), the one function that knows where each
// desktop browser keeps its data on this operating system (~/.config and ~/.mozilla on Linux). The home
// folder comes in as a value: only `main` reads the environment.
//
// Threading: pure functions except those that read the file system (detection, the cookie scan, the
// cookies-file check); none takes a lock or keeps state; any thread may call them.
// Errors: none; every input gives a plan, a list or a sentence.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "downloader/platform.hpp"
#include "state/exchange_records.hpp"
#include "state/settings.hpp"
#include "state/time_text.hpp"

namespace downloader::ytdlp
{

using platform::is_bilibili_link;
using platform::YtDlpFormatFallback;

struct NoCookies
{
    friend bool operator==(NoCookies const&, NoCookies const&) = default;
};
struct BrowserCookies
{
    std::string browser; // as passed to yt-dlp
    friend bool operator==(BrowserCookies const&, BrowserCookies const&) = default;
};
struct CookiesFile
{
    std::filesystem::path path; // a Netscape cookies.txt file
    friend bool operator==(CookiesFile const&, CookiesFile const&) = default;
};
using YtDlpCookieAttempt = std::variant<NoCookies, BrowserCookies, CookiesFile>;

struct YtDlpAttempt
{
    YtDlpCookieAttempt cookie;
    YtDlpFormatFallback format_fallback = YtDlpFormatFallback::Standard;
    std::string label;
    bool uses_browser_cookies = false;
    bool uses_cookies_file = false;

    // The attempt with its label ("不使用 Cookies", "使用 {} Cookies", "使用 cookies.txt", wrapped by the
    // fallback's text) and flags.
    [[nodiscard]] static YtDlpAttempt make(YtDlpCookieAttempt cookie, YtDlpFormatFallback fallback);

    // "--cookies-from-browser NAME" or "--cookies PATH"; nothing without cookies.
    void append_args(std::vector<std::string>& args) const;

    friend bool operator==(YtDlpAttempt const&, YtDlpAttempt const&) = default;
};

struct YtDlpAttemptPlan
{
    std::vector<YtDlpAttempt> attempts;
    std::optional<std::string> note; // at present only the missing cookies.txt warning
};

inline constexpr std::string_view MissingCookiesFileNote = "cookies.txt 文件不存在或不可读取，请检查路径。";

enum class CookieBrowserChoice : std::uint8_t
{
    Automatic, // blank, "auto", "自动", "默认", "default"
    Off,       // "off", "none", "false", "关闭", "不使用"
    Named,
};

// After trimming and ASCII lower-casing.
[[nodiscard]] CookieBrowserChoice classify_cookie_browser(std::string_view value);

// Where the desktop browsers keep their data under `home`: the Chromium user-data folders of Edge,
// Chrome and Brave, and the folder holding Firefox's profiles.
struct BrowserCookieFolders
{
    std::filesystem::path edge;
    std::filesystem::path chrome;
    std::filesystem::path brave;
    std::filesystem::path firefox_profiles;
};
[[nodiscard]] BrowserCookieFolders browser_cookie_folders(std::filesystem::path const& home);

// "edge", "chrome", "brave", "firefox" in that order, for the stores that exist; empty without a home.
[[nodiscard]] std::vector<std::string>
available_desktop_cookie_browsers(std::optional<std::filesystem::path> const& home);

// "Default/Cookies", "Default/Network/Cookies", or E/"Cookies" or E/"Network/Cookies" for an entry E
// of the folder exists.
[[nodiscard]] bool chromium_cookie_store_exists(std::filesystem::path const& folder);

// For each entry named "Default" or beginning with "Profile ", its regular files "Cookies" and
// "Network/Cookies", as (label, path) pairs.
void append_chromium_cookie_stores(std::vector<std::pair<std::string, std::filesystem::path>>& stores,
                                   std::string_view label,
                                   std::filesystem::path const& folder);

// "Edge", "Chrome", "Brave" or "Firefox": the first browser whose cookie file shows a Bilibili login.
[[nodiscard]] std::optional<std::string>
detect_bilibili_login_cookie(std::optional<std::filesystem::path> const& home);

// The Bilibili main domain and a login cookie name within one window of the 64 KiB chunk scan; cookie
// values are never read out. Every I/O error gives false.
[[nodiscard]] bool cookie_store_has_bilibili_login_marker(std::filesystem::path const& path);

// The ordered attempts for the link (cookies first for Bilibili, the no-cookie attempt first for every
// other link), de-duplicated, with the note for a cookies file that does not exist.
[[nodiscard]] YtDlpAttemptPlan ytdlp_download_attempts(state::AppSettings const& settings,
                                                       std::string_view link,
                                                       std::optional<std::filesystem::path> const& home);

// The probe lists of the login checks and the homepage listing.
[[nodiscard]] std::vector<std::string>
preferred_cookie_browsers_for_probe(std::string_view value, std::optional<std::filesystem::path> const& home);
[[nodiscard]] std::vector<std::string>
preferred_homepage_cookie_browsers(state::AppSettings const& settings,
                                   std::string_view value,
                                   std::optional<std::filesystem::path> const& home);

// The download command line.
[[nodiscard]] std::string progress_template();

struct DownloadCommandInput
{
    state::AppSettings const* settings = nullptr;
    std::string link; // must be an http(s) link; it goes after "--"
    std::filesystem::path output_folder;
    std::optional<std::filesystem::path> ffmpeg_path;
    YtDlpAttempt attempt;
    std::vector<std::filesystem::path> search_directories;
};

// The fixed options, "-P" folder, "-o" template, thumbnails, the platform arguments, the attempt's
// cookie arguments, then "--" and the link. Refused ("链接格式无效，请使用完整的 http/https 地址")
// for a link that is not http(s), so nothing else reaches yt-dlp as a URL or an option.
[[nodiscard]] Result<std::vector<std::string>> download_arguments(DownloadCommandInput const& input);

// One failed attempt as the worker records it.
struct YtDlpAttemptError
{
    std::string label;
    std::string error_text;
    bool uses_browser_cookies = false;
    bool uses_cookies_file = false;
    bool cookie_database_error = false;
    bool requires_cookies = false;

    friend bool operator==(YtDlpAttemptError const&, YtDlpAttemptError const&) = default;
};

// The error record of an attempt's failure text, classified against the link.
[[nodiscard]] YtDlpAttemptError
attempt_error(YtDlpAttempt const& attempt, std::string error_text, std::string_view link);

// The last 8 non-blank lines (trimmed), at most 1200 characters then "...", links and secrets masked.
[[nodiscard]] std::string compact_error(std::string_view text);
[[nodiscard]] bool is_browser_cookie_database_error(std::string_view text);
[[nodiscard]] bool bilibili_error_requires_cookies(std::string_view text);
[[nodiscard]] std::string friendly_ytdlp_error(std::string_view text, std::string_view link);
[[nodiscard]] std::string
friendly_download_error(std::string_view platform_label, std::string_view detail, std::string_view link);
[[nodiscard]] std::string select_ytdlp_error_message(std::vector<YtDlpAttemptError> const& errors,
                                                     std::optional<std::string> const& note,
                                                     std::string_view link);

struct DateParts
{
    std::int32_t year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    friend bool operator==(DateParts const&, DateParts const&) = default;
};
// Today's date in UTC; a clock before 1970 gives 1970-01-01.
[[nodiscard]] DateParts chrono_like_date_parts(state::Clock const& clock = state::system_clock());

// One creator-homepage listing: the candidates in playlist order and what the preview shows with them.
struct CreatorHomepageResolveResult
{
    std::string author_name;
    std::string status_text;
    std::vector<std::string> notices;
    std::vector<std::string> log_lines; // "[主页识别] …": the failed runs, then the one that succeeded
    std::vector<state::CreatorHomepageCandidateSnapshot> entries;
    std::uint64_t listed_count = 0;           // entries with a link, before any filter
    std::uint64_t skipped_existing_count = 0; // left out because they already exist
    std::uint64_t entry_count = 0;            // entries.size()
};

// A listing run holds the caller's state lock, so it must end: each run gets this much time, after which
// its group is ended and the run counts as failed ("timed out").
inline constexpr std::chrono::seconds HomepageListingTimeLimit{300};

// Lists a creator's homepage as yt-dlp's flat playlist: one run without cookies ("自动"), then one per
// cookie browser in order, until one succeeds; its JSON becomes the candidates, filtered by age
// (`recent_days` > 0; UTC days) and, with `skip_existing`, by `existing_links` (lower-cased links and
// "aweme:{id}" keys). Runs yt-dlp on the calling thread, one process at a time; takes no lock.
// Errors: "无法启动 yt-dlp：{}", the sentence chosen from the last run's standard error when every run
// failed, "主页识别返回 JSON 解析失败：{}", and the invalid-link sentence for a link that is not http(s)
// (it goes after "--", so it can never be read as an option).
[[nodiscard]] Result<CreatorHomepageResolveResult>
resolve_creator_homepage_via_ytdlp(std::filesystem::path const& ytdlp,
                                   std::string_view homepage_link,
                                   std::uint64_t playlist_end,
                                   std::int64_t recent_days,
                                   bool skip_existing,
                                   std::set<std::string> const& existing_links,
                                   std::vector<std::string> const& cookie_browsers,
                                   state::Clock const& clock = state::system_clock(),
                                   std::chrono::milliseconds time_limit = HomepageListingTimeLimit);

// The sentence for a listing whose every run failed, from the last run's trimmed standard error.
[[nodiscard]] std::string homepage_listing_error(std::string_view last_error);

} // namespace downloader::ytdlp

// These functions under the names the rest of the subsystem knows them by.
namespace downloader::links
{
using downloader::ytdlp::preferred_cookie_browsers_for_probe;
using downloader::ytdlp::preferred_homepage_cookie_browsers;
} // namespace downloader::links
