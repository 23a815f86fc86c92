#include "downloader/ytdlp.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <system_error>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "downloader/links.hpp"
#include "downloader/metadata.hpp"
#include "downloader/wechat.hpp"
#include "json/reader.hpp"
#include "state/child_process.hpp"
#include "state/text.hpp"

namespace downloader::ytdlp
{
namespace
{

namespace fs = std::filesystem;

[[nodiscard]] bool has(std::string_view lower, std::string_view needle)
{
    return lower.find(needle) != std::string_view::npos;
}

[[nodiscard]] bool has_any(std::string_view lower, std::initializer_list<std::string_view> needles)
{
    return std::any_of(needles.begin(), needles.end(), [lower](std::string_view n) { return has(lower, n); });
}

[[nodiscard]] bool entry_exists(fs::path const& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error)) || fs::exists(path, error);
}

[[nodiscard]] bool is_regular(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Directory entries in listing order; an unreadable folder gives none.
[[nodiscard]] std::vector<fs::directory_entry> entries_of(fs::path const& folder)
{
    std::vector<fs::directory_entry> out;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error))
    {
        out.push_back(*it);
    }
    return out;
}

[[nodiscard]] std::string cookie_key(YtDlpAttempt const& attempt)
{
    std::string key(platform::format_fallback_name(attempt.format_fallback));
    key += attempt.uses_browser_cookies ? "|true|" : "|false|";
    if (auto const* browser = std::get_if<BrowserCookies>(&attempt.cookie))
    {
        key += "browser:" + ascii::to_lower(browser->browser);
    }
    else if (auto const* file = std::get_if<CookiesFile>(&attempt.cookie))
    {
        key += "file:" + ascii::to_lower(file->path.string());
    }
    else
    {
        key += "none";
    }
    return key;
}

[[nodiscard]] std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values)
{
    std::string out;
    auto value = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i)
    {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && value != values.end())
        {
            out += *value++;
            ++i;
        }
        else
        {
            out += pattern[i];
        }
    }
    return out;
}

[[nodiscard]] bool mentions_xiaohongshu(std::string_view lower)
{
    return has_any(lower, {"xiaohongshu", platform::XiaohongshuShortLinkLabel, "rednote"});
}

} // namespace

YtDlpAttempt YtDlpAttempt::make(YtDlpCookieAttempt cookie, YtDlpFormatFallback fallback)
{
    YtDlpAttempt attempt;
    std::string cookie_label;
    if (auto const* browser = std::get_if<BrowserCookies>(&cookie))
    {
        cookie_label = "使用 " + browser->browser + " Cookies";
        attempt.uses_browser_cookies = true;
    }
    else if (std::holds_alternative<CookiesFile>(cookie))
    {
        cookie_label = "使用 cookies.txt";
        attempt.uses_cookies_file = true;
    }
    else
    {
        cookie_label = "不使用 Cookies";
    }
    switch (fallback)
    {
    case YtDlpFormatFallback::Standard:
        attempt.label = cookie_label;
        break;
    case YtDlpFormatFallback::BilibiliSafe:
        attempt.label = "B站安全质量下载中，" + cookie_label;
        break;
    case YtDlpFormatFallback::BilibiliDefault:
        attempt.label = "B站默认质量下载中，" + cookie_label;
        break;
    case YtDlpFormatFallback::YouTubeCombined:
        attempt.label = "YouTube 兼容格式下载中，" + cookie_label;
        break;
    case YtDlpFormatFallback::YouTubeAndroidVrCombined:
        attempt.label = "YouTube Android VR 兼容下载中，" + cookie_label;
        break;
    }
    attempt.cookie = std::move(cookie);
    attempt.format_fallback = fallback;
    return attempt;
}

void YtDlpAttempt::append_args(std::vector<std::string>& args) const
{
    if (auto const* browser = std::get_if<BrowserCookies>(&cookie))
    {
        args.emplace_back("--cookies-from-browser");
        args.push_back(browser->browser);
    }
    else if (auto const* file = std::get_if<CookiesFile>(&cookie))
    {
        args.emplace_back("--cookies");
        args.push_back(file->path.string());
    }
}

CookieBrowserChoice classify_cookie_browser(std::string_view value)
{
    auto const v = ascii::to_lower(state::trim(value));
    if (v.empty() || v == "auto" || v == "自动" || v == "默认" || v == "default")
    {
        return CookieBrowserChoice::Automatic;
    }
    if (v == "off" || v == "none" || v == "false" || v == "关闭" || v == "不使用")
    {
        return CookieBrowserChoice::Off;
    }
    return CookieBrowserChoice::Named;
}

BrowserCookieFolders browser_cookie_folders(fs::path const& home)
{
#if defined(__APPLE__)
    auto const support = home / "Library" / "Application Support";
    return {support / "Microsoft Edge",
            support / "Google" / "Chrome",
            support / "BraveSoftware" / "Brave-Browser",
            support / "Firefox" / "Profiles"};
#else
    auto const config = home / ".config";
    return {config / "microsoft-edge",
            config / "google-chrome",
            config / "BraveSoftware" / "Brave-Browser",
            home / ".mozilla" / "firefox"};
#endif
}

bool chromium_cookie_store_exists(fs::path const& folder)
{
    std::error_code error;
    if (!fs::exists(folder, error))
    {
        return false;
    }
    if (entry_exists(folder / "Default" / "Cookies") ||
        entry_exists(folder / "Default" / "Network" / "Cookies"))
    {
        return true;
    }
    for (auto const& entry : entries_of(folder))
    {
        if (entry_exists(entry.path() / "Cookies") || entry_exists(entry.path() / "Network" / "Cookies"))
        {
            return true;
        }
    }
    return false;
}

std::vector<std::string> available_desktop_cookie_browsers(std::optional<fs::path> const& home)
{
    std::vector<std::string> out;
    if (!home)
    {
        return out;
    }
    auto const folders = browser_cookie_folders(*home);
    if (chromium_cookie_store_exists(folders.edge))
    {
        out.emplace_back("edge");
    }
    if (chromium_cookie_store_exists(folders.chrome))
    {
        out.emplace_back("chrome");
    }
    if (chromium_cookie_store_exists(folders.brave))
    {
        out.emplace_back("brave");
    }
    auto const profiles = entries_of(folders.firefox_profiles);
    if (std::any_of(profiles.begin(),
                    profiles.end(),
                    [](fs::directory_entry const& e) { return entry_exists(e.path() / "cookies.sqlite"); }))
    {
        out.emplace_back("firefox");
    }
    return out;
}

void append_chromium_cookie_stores(std::vector<std::pair<std::string, fs::path>>& stores,
                                   std::string_view label,
                                   fs::path const& folder)
{
    for (auto const& entry : entries_of(folder))
    {
        auto const name = entry.path().filename().string();
        if (name != "Default" && !name.starts_with("Profile "))
        {
            continue;
        }
        for (auto const& file : {entry.path() / "Cookies", entry.path() / "Network" / "Cookies"})
        {
            if (is_regular(file))
            {
                stores.emplace_back(std::string(label), file);
            }
        }
    }
}

std::optional<std::string> detect_bilibili_login_cookie(std::optional<fs::path> const& home)
{
    if (!home)
    {
        return std::nullopt;
    }
    auto const folders = browser_cookie_folders(*home);
    std::vector<std::pair<std::string, fs::path>> stores;
    append_chromium_cookie_stores(stores, "Edge", folders.edge);
    append_chromium_cookie_stores(stores, "Chrome", folders.chrome);
    append_chromium_cookie_stores(stores, "Brave", folders.brave);
    for (auto const& entry : entries_of(folders.firefox_profiles))
    {
        if (auto const file = entry.path() / "cookies.sqlite"; is_regular(file))
        {
            stores.emplace_back("Firefox", file);
        }
    }
    for (auto const& [label, path] : stores)
    {
        if (cookie_store_has_bilibili_login_marker(path))
        {
            return label;
        }
    }
    return std::nullopt;
}

bool cookie_store_has_bilibili_login_marker(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return false;
    }
    constexpr std::size_t Chunk = 65536;
    constexpr std::size_t Carry = 256;
    std::string window;
    std::string chunk(Chunk, '\0');
    while (true)
    {
        in.read(chunk.data(), static_cast<std::streamsize>(Chunk));
        auto const got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
        {
            return false;
        }
        window += ascii::to_lower(std::string_view(chunk).substr(0, got));
        if (has(window, platform::BilibiliMainDomain) &&
            has_any(window, {"sessdata", "dedeuserid", "dedeuserid__ckmd5", "bili_jct"}))
        {
            return true;
        }
        if (window.size() > Carry)
        {
            window.erase(0, window.size() - Carry);
        }
        if (in.bad())
        {
            return false;
        }
    }
}

YtDlpAttemptPlan ytdlp_download_attempts(state::AppSettings const& settings,
                                         std::string_view link,
                                         std::optional<fs::path> const& home)
{
    YtDlpAttemptPlan plan;
    bool const bilibili = is_bilibili_link(link);
    bool const youtube = platform::infer_platform(link) == platform::LabelYouTube;

    std::optional<fs::path> cookies_file;
    auto const file_text = state::trim(settings.download_cookies_file);
    if (!file_text.empty())
    {
        if (is_regular(fs::path(file_text)))
        {
            cookies_file = fs::path(file_text);
        }
        else
        {
            plan.note = std::string(MissingCookiesFileNote);
        }
    }
    std::string const browser_value(
        state::trim(bilibili ? settings.bilibili_cookie_browser : settings.download_cookie_browser));
    auto const choice = classify_cookie_browser(browser_value);

    std::set<std::string> keys;
    auto add = [&](YtDlpCookieAttempt cookie, YtDlpFormatFallback fallback)
    {
        auto attempt = YtDlpAttempt::make(std::move(cookie), fallback);
        if (keys.insert(cookie_key(attempt)).second)
        {
            plan.attempts.push_back(std::move(attempt));
        }
    };
    auto add_detected = [&]
    {
        for (auto const& name : available_desktop_cookie_browsers(home))
        {
            add(BrowserCookies{name}, YtDlpFormatFallback::Standard);
        }
    };

    if (bilibili)
    {
        if (cookies_file)
        {
            add(CookiesFile{*cookies_file}, YtDlpFormatFallback::Standard);
        }
        if (choice == CookieBrowserChoice::Named)
        {
            add(BrowserCookies{browser_value}, YtDlpFormatFallback::Standard);
        }
        else if (choice == CookieBrowserChoice::Automatic)
        {
            add_detected();
        }
        add(NoCookies{}, YtDlpFormatFallback::Standard);
        add(NoCookies{}, YtDlpFormatFallback::BilibiliSafe);
        add(NoCookies{}, YtDlpFormatFallback::BilibiliDefault);
        return plan;
    }

    add(NoCookies{}, YtDlpFormatFallback::Standard);
    if (cookies_file)
    {
        add(CookiesFile{*cookies_file}, YtDlpFormatFallback::Standard);
    }
    if (choice == CookieBrowserChoice::Named)
    {
        add(BrowserCookies{browser_value}, YtDlpFormatFallback::Standard);
    }
    auto const lower = ascii::to_lower(link);
    if ((has(lower, "douyin") || mentions_xiaohongshu(lower)) && !cookies_file &&
        choice == CookieBrowserChoice::Automatic)
    {
        add_detected();
    }
    if (youtube)
    {
        add(NoCookies{}, YtDlpFormatFallback::YouTubeCombined);
        add(NoCookies{}, YtDlpFormatFallback::YouTubeAndroidVrCombined);
    }
    return plan;
}

std::vector<std::string> preferred_cookie_browsers_for_probe(std::string_view value,
                                                             std::optional<fs::path> const& home)
{
    std::vector<std::string> list;
    if (classify_cookie_browser(value) == CookieBrowserChoice::Named)
    {
        list.push_back(ascii::to_lower(state::trim(value)));
    }
    for (auto& name : available_desktop_cookie_browsers(home))
    {
        if (std::find(list.begin(), list.end(), name) == list.end())
        {
            list.push_back(std::move(name));
        }
    }
    if (list.empty())
    {
        list = {"edge", "chrome", "firefox"};
    }
    return list;
}

std::vector<std::string> preferred_homepage_cookie_browsers(state::AppSettings const& settings,
                                                            std::string_view value,
                                                            std::optional<fs::path> const& home)
{
    auto const trimmed = state::trim(value);
    auto const chosen = trimmed.empty() ? state::trim(settings.douyin_homepage_cookie_browser) : trimmed;
    return preferred_cookie_browsers_for_probe(chosen, home);
}

std::string progress_template()
{
    return "download:MOVUNA_PROGRESS"
           "\t%(progress.downloaded_bytes|NA)s"
           "\t%(progress.total_bytes,progress.total_bytes_estimate|NA)s"
           "\t%(progress.speed|NA)s"
           "\t%(progress._percent|NA)s"
           "\t%(info.requested_formats.0.filesize,info.requested_formats.0.filesize_approx|NA)s"
           "\t%(info.requested_formats.1.filesize,info.requested_formats.1.filesize_approx|NA)s";
}

Result<std::vector<std::string>> download_arguments(DownloadCommandInput const& input)
{
    // Only a complete http(s) link may reach yt-dlp: no file:// or other schemes, nothing an option.
    auto const lower = ascii::to_lower(state::trim(input.link));
    if ((!lower.starts_with("http://") && !lower.starts_with("https://")) ||
        !links::canonical_download_link(input.link))
    {
        return make_error(ErrorKind::Invalid, std::string(links::InvalidLinkMessage));
    }
    std::vector<std::string> args = {
        "--ignore-config",
        "--no-playlist",
        "--newline",
        "--progress",
        "--progress-delta",
        "0.5",
        "--progress-template",
        progress_template(),
        "--socket-timeout",
        "30",
        "--retries",
        "3",
        "--fragment-retries",
        "3",
        "--restrict-filenames",
        "--extractor-args",
        "douyin:skip_empty_json=1",
        "-P",
        input.output_folder.string(),
        "-o",
        "%(title).200B [%(id)s].%(ext)s",
        "--write-thumbnail",
    };
    if (input.ffmpeg_path)
    {
        args.insert(args.end(), {"--convert-thumbnails", "jpg"});
    }
    state::AppSettings const defaults;
    platform::append_platform_specific_ytdlp_args(args,
                                                  input.settings != nullptr ? *input.settings : defaults,
                                                  input.link,
                                                  input.ffmpeg_path,
                                                  input.attempt.format_fallback,
                                                  input.search_directories);
    input.attempt.append_args(args);
    args.emplace_back("--");
    args.push_back(input.link);
    return args;
}

YtDlpAttemptError attempt_error(YtDlpAttempt const& attempt, std::string error_text, std::string_view link)
{
    YtDlpAttemptError error;
    error.label = attempt.label;
    error.uses_browser_cookies = attempt.uses_browser_cookies;
    error.uses_cookies_file = attempt.uses_cookies_file;
    error.cookie_database_error = is_browser_cookie_database_error(error_text);
    error.requires_cookies = is_bilibili_link(link) && bilibili_error_requires_cookies(error_text);
    error.error_text = std::move(error_text);
    return error;
}

std::string compact_error(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (true)
    {
        auto const newline = text.find('\n');
        auto const line = state::trim(text.substr(0, newline));
        if (!line.empty())
        {
            lines.push_back(line);
        }
        if (newline == std::string_view::npos)
        {
            break;
        }
        text.remove_prefix(newline + 1);
    }
    std::size_t const first = lines.size() > 8 ? lines.size() - 8 : 0;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i)
    {
        if (i != first)
        {
            joined += '\n';
        }
        joined += lines[i];
    }
    // Characters are Unicode scalar values: count lead bytes.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < joined.size(); ++i)
    {
        if ((static_cast<unsigned char>(joined[i]) & 0xC0) != 0x80)
        {
            if (chars == 1200)
            {
                joined.resize(i);
                joined += "...";
                break;
            }
            ++chars;
        }
    }
    return wechat::sanitize_sensitive_text(joined);
}

bool is_browser_cookie_database_error(std::string_view text)
{
    auto const t = ascii::to_lower(text);
    return has_any(t,
                   {"could not copy chrome cookie database",
                    "cookie database",
                    "database is locked",
                    "the process cannot access the file",
                    "being used by another process",
                    "cookies-from-browser",
                    "failed to decrypt",
                    "dpapi",
                    "keyring",
                    "无法复制",
                    "数据库被锁",
                    "浏览器正在运行"});
}

bool bilibili_error_requires_cookies(std::string_view text)
{
    auto const t = ascii::to_lower(text);
    return has_any(t,
                   {"login",
                    "sign in",
                    "cookies",
                    "cookie",
                    "credential",
                    "authentication",
                    "http error 412",
                    "precondition failed",
                    "unable to download json metadata",
                    "private",
                    "premium",
                    "vip",
                    "member",
                    "geo restricted",
                    "requires",
                    "not available",
                    "登录",
                    "会员",
                    "大会员",
                    "权限",
                    "仅限",
                    "需要登录",
                    "请先登录",
                    "地区限制",
                    "风控",
                    "验证"});
}

std::string
friendly_download_error(std::string_view platform_label, std::string_view detail, std::string_view link)
{
    auto const d = ascii::to_lower(detail);
    if (has_any(d, {"fresh cookies", "login", "cookie"}))
    {
        return fill("{} 需要新鲜浏览器 Cookies。请先在 Edge 或 Chrome 登录对应网站，然后在“偏好设置 > "
                    "下载”里选择浏览器 Cookies 后重试。\n\n链接：{}\n\n原始错误：{}",
                    {platform_label, link, detail});
    }
    if (has(d, "ffmpeg"))
    {
        return fill("下载需要 ffmpeg 合并音视频，但当前未找到可用 ffmpeg。请在工具链设置里安装或指定 "
                    "ffmpeg。\n\n链接：{}\n\n原始错误：{}",
                    {link, detail});
    }
    if (has_any(d, {"unsupported url", "no suitable extractor"}))
    {
        return fill(
            "暂时无法识别该链接。请确认链接是公开视频、主页或笔记链接，并尝试复制完整链接。\n\n链接：{}"
            "\n\n原始错误：{}",
            {link, detail});
    }
    if (has_any(d, {"private", "permission", "403"}))
    {
        return fill(
            "该内容可能需要登录、无权限访问或已被作者限制。请登录后重试，或换用 cookies.txt。\n\n链接：{}"
            "\n\n原始错误：{}",
            {link, detail});
    }
    return fill("下载失败：{}\n\n链接：{}", {detail, link});
}

std::string friendly_ytdlp_error(std::string_view text, std::string_view link)
{
    auto const t = ascii::to_lower(text);
    auto const l = ascii::to_lower(link);
    bool const douyin = has(l, "douyin");
    bool const bilibili = has(l, "bilibili") || has(l, platform::BilibiliShortLinkDomain);
    bool const xiaohongshu = mentions_xiaohongshu(l);
    bool const youtube = has(l, "youtube") || has(l, platform::YouTubeShortLinkDomain);
    bool const wechat = wechat::is_wechat_sph_share_link(link) || wechat::is_wechat_resolved_media_link(link);
    auto const c = compact_error(text);
    auto with_c = [&c](std::string_view pattern) { return fill(pattern, {c}); };
    constexpr std::array<std::string_view, 6> split_words = {"dash",
                                                             "video only",
                                                             "audio only",
                                                             "merging formats",
                                                             "requested formats",
                                                             "ffmpeg is not installed"};
    auto const split_stream =
        std::any_of(split_words.begin(), split_words.end(), [&t](std::string_view w) { return has(t, w); });

    if (youtube && has(t, "no supported javascript runtime"))
    {
        return with_c("YouTube 下载失败：当前没有可用的 JavaScript runtime，Movuna "
                      "已尝试兼容单文件格式但仍未成功。请安装 "
                      "Node.js 或 Deno，或在“高级 > 工具诊断”更新 yt-dlp 后重试。\n\n原始错误：{}");
    }
    if (youtube && has_any(t, {"requested format is not available", "no video formats", "winerror 2"}))
    {
        return with_c(
            "YouTube 下载失败：平台未返回可合并的视频格式，已自动尝试兼容单文件格式。请稍后重试，或更新 "
            "yt-dlp / 安装 Node.js 或 Deno。\n\n原始错误：{}");
    }
    if (douyin && has_any(t, {"fresh cookies", "not necessarily logged in", "cookies are needed"}))
    {
        return fill("抖音需要新鲜浏览器 Cookies。请先在 Edge 或 Chrome 打开并登录 {}，然后在“偏好设置 > "
                    "下载”把“浏览器 Cookies”设为 edge 或 chrome；也可以填写 cookies.txt "
                    "文件路径后重试。\n\n原始错误：{}",
                    {platform::DouyinMainDomain, c});
    }
    if (is_browser_cookie_database_error(text))
    {
        return with_c("读取浏览器 Cookies 失败：浏览器 Cookie 数据库可能正在被 Edge/Chrome "
                      "占用。请关闭对应浏览器后重试，"
                      "或导出 cookies.txt 并在“偏好设置 > 下载”填写路径。\n\n原始错误：{}");
    }
    if (has(l, platform::BilibiliShortLinkDomain) && has_any(t,
                                                             {"generic information extractor",
                                                              "url could be a direct video link",
                                                              "invalid data found when processing input"}))
    {
        return with_c("B站短链接已失效或不存在。请从 B站重新复制最新分享链接后再试；这不是 ffmpeg "
                      "或登录组件缺失。\n\n原始错误：{}");
    }
    if (has(t, "could not find") && has(t, "cookies database"))
    {
        return with_c(
            "未找到所选浏览器的 Cookies 数据库。请在“偏好设置 > 下载”把“浏览器 Cookies”改为 edge 或 "
            "chrome，或填写 cookies.txt 文件路径。\n\n原始错误：{}");
    }
    if (has_any(t, {"older than 90 days", "current version", "please update"}))
    {
        return with_c("当前 yt-dlp 版本可能偏旧，建议先在“高级 > "
                      "工具诊断”里执行自动修复或更新后再重试。\n\n原始错误：{}");
    }
    if (douyin && has_any(t, {"video not available", "private", "not visible"}))
    {
        return with_c("抖音下载失败：该视频可能已删除、仅自己可见，或当前账号无权访问。\n\n原始错误：{}");
    }
    if (douyin && has_any(t, {"unable to download webpage", "timed out", "connection"}))
    {
        return with_c("抖音下载失败：网络请求失败，可能是当前网络不稳定或平台暂时限制访问，请稍后重试。\n\n原"
                      "始错误：{}");
    }
    if (douyin && has_any(t, {"429", "rate limit", "too many requests", "captcha"}))
    {
        return with_c(
            "抖音下载失败：疑似触发平台风控或限流。建议降低并发、等待冷却后再试，并刷新浏览器登录状态。\n\n"
            "原始错误：{}");
    }
    if (douyin && has_any(t, {"404", "unsupported url", "invalid url"}))
    {
        return with_c(
            "抖音下载失败：链接无效、分享链接已失效，或当前链接不是可下载的视频页。\n\n原始错误：{}");
    }
    if (douyin && has(t, "generic information extractor"))
    {
        return with_c("抖音解析失败：当前 yt-dlp 没有正确识别该链接，通常是版本偏旧、分享链接失效或风控导致。"
                      "建议先刷新链接，再在“高级 > 工具诊断”里修复 yt-dlp 后重试。\n\n原始错误：{}");
    }
    if (bilibili && bilibili_error_requires_cookies(text))
    {
        return with_c("B站下载需要登录状态：请导出 cookies.txt 并在“偏好设置 > 下载”填写路径，"
                      "或关闭浏览器后允许软件读取浏览器 Cookies。\n\n原始错误：{}");
    }
    if (bilibili && split_stream && has_any(t, {"ffmpeg", "not installed", "not found"}))
    {
        return fill("B站当前返回的是分离音视频流，需要 ffmpeg 合并。请先安装 ffmpeg "
                    "或在工具链设置中指定对应平台的 ffmpeg。\n\n链接：{}\n\n原始错误：{}",
                    {link, c});
    }
    if (bilibili && split_stream)
    {
        return fill("B站下载失败：当前视频返回了分离音视频流，已尝试 DASH/合并链路仍失败。Movuna "
                    "当前只下载当前视频/当前分P；如为合集或多分P，请逐条下载。\n\n链接：{}\n\n原始错误：{}",
                    {link, c});
    }
    if (bilibili && has_any(t, {"unsupported url", "403", "404"}))
    {
        return with_c(
            "B站下载失败：链接无效、分P 页面不可见，或当前网络请求被拒绝。建议刷新链接、切换 Cookie "
            "来源后重试。\n\n原始错误：{}");
    }
    if (bilibili)
    {
        return with_c(
            "B站下载失败：当前链接未能下载。建议先更新 yt-dlp；如果视频需要登录、会员或权限，请导出 "
            "cookies.txt 后在“偏好设置 > 下载”填写路径。\n\n原始错误：{}");
    }
    if (xiaohongshu && has_any(t, {"fresh cookies", "login", "cookies"}))
    {
        return with_c(
            "小红书下载失败：当前页面可能需要登录 Cookie。请先在浏览器登录小红书，再在“下载”里选择对应浏览器 "
            "Cookie 或 cookies.txt。\n\n原始错误：{}");
    }
    if (xiaohongshu && (has_any(t, {"no video", "video not found", "image only"}) ||
                        (has(t, "note") && has(t, "not available"))))
    {
        return fill("当前链接可能是图文笔记，未检测到可下载视频。Movuna "
                    "当前主要下载视频内容。\n\n链接：{}\n\n原始错误：{}",
                    {link, c});
    }
    if (xiaohongshu && has_any(t, {"unsupported url", "403", "404"}))
    {
        return with_c("小红书下载失败：分享链接无效、笔记不可见，或页面结构发生变化。建议刷新分享链接后重试。"
                      "\n\n原始错误：{}");
    }
    if (wechat)
    {
        return with_c(
            "视频号下载失败：当前任务已回退到 "
            "yt-dlp。建议优先开启“视频号专用解析”，并重新复制完整视频号分享链接后重试；"
            "如果你粘贴的是视频号直链，请重新从分享页复制，避免使用已过期签名链接。\n\n原始错误：{}");
    }
    return friendly_download_error(
        platform::infer_platform(link), c.empty() ? std::string("yt-dlp 下载失败") : c, link);
}

std::string select_ytdlp_error_message(std::vector<YtDlpAttemptError> const& errors,
                                       std::optional<std::string> const& note,
                                       std::string_view link)
{
    bool const b = std::any_of(errors.begin(),
                               errors.end(),
                               [](YtDlpAttemptError const& e)
                               { return e.uses_browser_cookies && e.cookie_database_error; });
    bool const r = std::any_of(
        errors.begin(), errors.end(), [](YtDlpAttemptError const& e) { return e.requires_cookies; });
    bool const f =
        std::any_of(errors.begin(),
                    errors.end(),
                    [](YtDlpAttemptError const& e)
                    {
                        auto const lower = ascii::to_lower(e.error_text);
                        return e.uses_cookies_file && (has(lower, "cookies") || has(lower, "cookie file"));
                    });
    bool const bilibili = is_bilibili_link(link);

    if (b && r && bilibili)
    {
        return "B站下载需要登录状态，但读取浏览器 Cookies 失败。请关闭对应浏览器后重试，或导出 cookies.txt "
               "并在“偏好设置 > 下载”填写路径。";
    }
    constexpr std::string_view HiddenBrowserLabel = "抖音内置浏览器兜底";
    if (platform::is_douyin_link(link))
    {
        auto const browser =
            std::find_if(errors.begin(),
                         errors.end(),
                         [&](YtDlpAttemptError const& e) { return e.label == HiddenBrowserLabel; });
        if (browser != errors.end())
        {
            std::string message =
                "抖音下载失败：普通解析和内置浏览器兜底均未完成。" + compact_error(browser->error_text);
            auto const other = std::find_if(errors.begin(),
                                            errors.end(),
                                            [&](YtDlpAttemptError const& e) {
                                                return e.label != HiddenBrowserLabel &&
                                                       !e.cookie_database_error &&
                                                       !state::is_blank(e.error_text);
                                            });
            if (other != errors.end())
            {
                message += "\n\nyt-dlp：" + compact_error(other->error_text);
            }
            if (b)
            {
                message += "\n\n浏览器 Cookies 也未能读取；如页面要求登录，请先在内置浏览器登录抖音后重试。";
            }
            return message;
        }
    }
    auto const telling = std::find_if(errors.begin(),
                                      errors.end(),
                                      [](YtDlpAttemptError const& e) {
                                          return !e.cookie_database_error && !e.requires_cookies &&
                                                 !state::is_blank(e.error_text);
                                      });
    if (telling != errors.end())
    {
        auto message = friendly_ytdlp_error(telling->error_text, link);
        if (b && !has(message, "浏览器 Cookies"))
        {
            message += "\n\n另外，尝试读取浏览器 Cookies 时失败，可能是浏览器正在运行。";
        }
        if (note && !has(message, *note))
        {
            message += "\n\n" + *note;
        }
        return message;
    }
    if (r && bilibili)
    {
        return "B站下载需要登录状态：请导出 cookies.txt 并在“偏好设置 > "
               "下载”填写路径，或关闭浏览器后允许软件读取浏览器 "
               "Cookies。";
    }
    if (note && (f || errors.empty()))
    {
        return *note;
    }
    auto const any = std::find_if(errors.begin(),
                                  errors.end(),
                                  [](YtDlpAttemptError const& e) { return !state::is_blank(e.error_text); });
    if (any != errors.end())
    {
        return friendly_ytdlp_error(any->error_text, link);
    }
    return friendly_download_error(platform::infer_platform(link), "yt-dlp 下载失败", link);
}

DateParts chrono_like_date_parts(state::Clock const& clock)
{
    auto const since = clock.now().time_since_epoch();
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    std::int64_t const days = seconds > 0 ? seconds / 86400 : 0;
    // Days to civil date (proleptic Gregorian, eras of 146097 days, years starting in March).
    std::int64_t const z = days + 719468;
    std::int64_t const era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t const doe = z - era * 146097;
    std::int64_t const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t const mp = (5 * doy + 2) / 153;
    auto const day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    auto const month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    std::int64_t const year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return DateParts{static_cast<std::int32_t>(year), month, day};
}

namespace
{

// Days since 1970-01-01 of a proleptic Gregorian date; any numbers give a value.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    std::int64_t const era = (year >= 0 ? year : year - 399) / 400;
    std::int64_t const yoe = year - era * 400;
    std::int64_t const doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    std::int64_t const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// A decimal field of a date text, as an integer parse reads it (an optional "+", or "-" when signed).
std::optional<std::int64_t> date_field(std::string_view text, bool is_signed)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || (is_signed && text.front() == '-')))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
    {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
        {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// The age in days of a "YYYYMMDD…" date; none when the first eight characters do not read as a date.
std::optional<std::int64_t> date_age_days(std::string_view date, std::int64_t today)
{
    if (date.size() < 8)
    {
        return std::nullopt;
    }
    auto const year = date_field(date.substr(0, 4), true);
    auto const month = date_field(date.substr(4, 2), false);
    auto const day = date_field(date.substr(6, 2), false);
    if (!year || !month || !day)
    {
        return std::nullopt;
    }
    return today - days_from_civil(*year, *month, *day);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles)
{
    return std::any_of(needles.begin(),
                       needles.end(),
                       [text](std::string_view needle)
                       { return text.find(needle) != std::string_view::npos; });
}

} // namespace

std::string homepage_listing_error(std::string_view last_error)
{
    if (last_error.empty())
    {
        return "未识别到主页作品列表（可能需登录抖音或当前网络受限）";
    }
    auto const lower = ascii::to_lower(last_error);
    if (contains_any(lower, {"fresh cookies", "not necessarily logged in", "cookie", "login"}))
    {
        return "主页识别失败：抖音需要新鲜 Cookie。请先在 Edge 或 Chrome 登录抖音，再到“偏好设置 > "
               "下载”选择浏览器 Cookies 后重试。";
    }
    if (contains_any(lower, {"unsupported url"}))
    {
        return "主页识别失败：主页链接格式无效。请粘贴抖音作者主页链接、主页分享文本或完整短链。";
    }
    if (contains_any(lower, {"older than 90 days", "current version", "please update"}))
    {
        return "主页识别失败：当前 yt-dlp 版本可能过旧，请先到“高级 > 工具诊断”刷新 yt-dlp 后重试。";
    }
    if (contains_any(lower, {"429", "rate limit", "too many requests", "captcha"}))
    {
        return "主页识别失败：疑似触发抖音风控或限流，请降低频率、稍后重试，并检查浏览器登录状态。";
    }
    if (contains_any(lower, {"empty playlist", "no entries", "playlist is empty"}))
    {
        return "主页识别失败：当前主页未返回作品，可能主页为空、作品不可见，或登录态不足。";
    }
    if (contains_any(lower, {"unable to download webpage", "timed out"}))
    {
        return "主页识别失败：网络请求失败，请检查网络或稍后重试。";
    }
    // yt-dlp's output may hold signed page and media links; the sentence shows them summarised.
    return "主页识别失败：" + links::truncate_text(wechat::sanitize_sensitive_text(last_error), 120);
}

Result<CreatorHomepageResolveResult>
resolve_creator_homepage_via_ytdlp(fs::path const& ytdlp,
                                   std::string_view homepage_link,
                                   std::uint64_t playlist_end,
                                   std::int64_t recent_days,
                                   bool skip_existing,
                                   std::set<std::string> const& existing_links,
                                   std::vector<std::string> const& cookie_browsers,
                                   state::Clock const& clock,
                                   std::chrono::milliseconds time_limit)
{
    auto const lower_link = ascii::to_lower(state::trim(homepage_link));
    if (!lower_link.starts_with("http://") && !lower_link.starts_with("https://"))
    {
        return make_error(ErrorKind::Invalid, std::string(links::InvalidLinkMessage));
    }
    std::vector<std::string> const base = {"--ignore-config",
                                           "--flat-playlist",
                                           "--dump-single-json",
                                           "--no-warnings",
                                           "--playlist-end",
                                           std::to_string(playlist_end)};
    std::vector<std::pair<std::string, std::vector<std::string>>> variants;
    variants.emplace_back("自动", base);
    for (auto const& browser : cookie_browsers)
    {
        auto args = base;
        args.push_back("--cookies-from-browser");
        args.push_back(browser);
        variants.emplace_back(browser, std::move(args));
    }

    CreatorHomepageResolveResult result;
    std::string last_error;
    std::optional<std::string> output;
    std::string succeeded_label;
    for (auto const& [label, args] : variants)
    {
        child_process::Command command{ytdlp, args, std::nullopt};
        command.arguments.push_back("--");
        command.arguments.emplace_back(homepage_link);
        auto started = child_process::ChildProcess::start(command);
        if (!started)
        {
            return make_error(ErrorKind::Tool, "无法启动 yt-dlp：" + started.error().message);
        }
        child_process::WaitOptions options;
        options.time_limit = time_limit;
        auto finished = started->wait(options);
        if (!finished)
        {
            return make_error(ErrorKind::Tool, "无法启动 yt-dlp：" + finished.error().message);
        }
        if (finished->ending == child_process::Ending::Exited && finished->exit_code == 0)
        {
            output = url::utf8_lossy(finished->standard_output);
            succeeded_label = label;
            break;
        }
        last_error = std::string(state::trim(url::utf8_lossy(finished->standard_error)));
        if (finished->ending == child_process::Ending::TimedOut)
        {
            // Said in the words the error table knows, so it reads as a network failure.
            last_error += last_error.empty() ? "yt-dlp timed out" : "\nyt-dlp timed out";
        }
        result.log_lines.push_back("[主页识别] yt-dlp 失败（" + label + "）：" +
                                   links::truncate_text(wechat::sanitize_sensitive_text(last_error), 120));
    }
    if (!output)
    {
        return make_error(ErrorKind::Tool, homepage_listing_error(last_error));
    }

    auto parsed = json::parse(*output);
    if (!parsed)
    {
        return make_error(ErrorKind::Invalid, "主页识别返回 JSON 解析失败：" + parsed.error().message);
    }
    auto const& root = *parsed;
    result.author_name =
        metadata::first_json_string(root, {"channel", "uploader", "playlist_uploader", "author"})
            .value_or("");

    auto const today = [&clock]
    {
        auto const parts = chrono_like_date_parts(clock);
        return days_from_civil(parts.year, parts.month, parts.day);
    }();
    json::Value const* entries = nullptr;
    if (root.is_object())
    {
        if (auto const found = root.find("entries"); found != root.end() && found->is_array())
        {
            entries = &*found;
        }
    }
    for (auto const& entry : entries != nullptr ? *entries : json::Value::array())
    {
        auto const link = metadata::first_json_string(entry, {"url", "webpage_url", "original_url"});
        if (!link)
        {
            continue;
        }
        auto const title =
            metadata::first_json_string(entry, {"title", "description"}).value_or("未命名视频");
        auto const date =
            metadata::first_json_string(entry, {"upload_date", "release_date", "timestamp"}).value_or("");
        ++result.listed_count;
        if (recent_days > 0)
        {
            if (auto const age = date_age_days(date, today); age && *age > recent_days)
            {
                continue;
            }
        }
        std::optional<std::string> id;
        if (entry.is_object())
        {
            if (auto const found = entry.find("id"); found != entry.end() && found->is_string())
            {
                id = found->get<std::string>();
            }
        }
        bool exists = existing_links.contains(ascii::to_lower(*link));
        if (!exists)
        {
            if (auto const page = metadata::first_json_string(entry, {"webpage_url", "original_url"}))
            {
                exists = existing_links.contains(ascii::to_lower(*page));
            }
        }
        if (!exists && id)
        {
            exists = existing_links.contains("aweme:" + *id);
        }
        if (exists && skip_existing)
        {
            ++result.skipped_existing_count;
            continue;
        }
        state::CreatorHomepageCandidateSnapshot candidate;
        candidate.id = id.value_or(uuid::to_string(uuid::new_v4()));
        candidate.title = title;
        candidate.publish_time = date;
        candidate.link = *link;
        candidate.already_exists = exists;
        candidate.downloadable = true;
        result.entries.push_back(std::move(candidate));
    }
    result.entry_count = result.entries.size();

    if (result.listed_count == 0)
    {
        result.notices.emplace_back("主页未返回可识别作品，可能是主页为空、Cookie 失效或触发了平台限制。");
    }
    if (result.skipped_existing_count > 0)
    {
        result.notices.push_back("已过滤 " + std::to_string(result.skipped_existing_count) +
                                 " 条已存在的作品。");
    }
    if (recent_days > 0)
    {
        result.notices.push_back("仅保留最近 " + std::to_string(recent_days) + " 天的作品。");
    }
    if (homepage_link.find("/share/user/") != std::string_view::npos ||
        homepage_link.find(std::string(platform::DouyinShortLinkHost) + "/") != std::string_view::npos)
    {
        result.notices.emplace_back("当前是分享页或短链；如识别不稳定，建议改用完整抖音主页链接。");
    }
    if (result.entries.empty())
    {
        result.status_text = "主页识别完成：未识别到可下载视频（可能限流或需登录）";
    }
    else
    {
        result.status_text = "主页识别完成：共 " + std::to_string(result.entry_count) + " 条";
        if (!state::trim(result.author_name).empty())
        {
            result.status_text += "，作者：" + result.author_name;
        }
    }
    result.log_lines.push_back("[主页识别] yt-dlp 平铺列表解析成功（" + succeeded_label + "）");
    return result;
}

} // namespace downloader::ytdlp
