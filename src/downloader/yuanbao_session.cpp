#include "downloader/yuanbao_session.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <system_error>

#include <sys/stat.h>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "downloader/douyin.hpp"
#include "downloader/platform.hpp"
#include "downloader/ytdlp.hpp"
#include "state/error_text.hpp"
#include "state/text.hpp"
#include "state/work_folder.hpp"

namespace yuanbao
{

namespace fs = std::filesystem;

namespace
{

struct KnownBrowser
{
    std::string_view key;
    std::string_view label;
};

constexpr KnownBrowser Edge{"edge", "Microsoft Edge"};
constexpr KnownBrowser Chrome{"chrome", "Google Chrome"};
constexpr KnownBrowser Firefox{"firefox", "Mozilla Firefox"};
constexpr KnownBrowser Safari{"safari", "Safari"};

std::optional<KnownBrowser> known_browser(std::string_view name)
{
    if (name == "edge" || name == "microsoftedge")
    {
        return Edge;
    }
    if (name == "chrome" || name == "googlechrome")
    {
        return Chrome;
    }
    if (name == "firefox" || name == "mozillafirefox")
    {
        return Firefox;
    }
#if defined(__APPLE__)
    if (name == "safari")
    {
        return Safari;
    }
#else
    // yt-dlp answers "unsupported platform" for Safari here, which would turn every summary into the
    // hint form.
    (void)Safari;
#endif
    return std::nullopt;
}

bool is_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::optional<std::string> first_profile(KnownBrowser const& browser, fs::path const& home)
{
    auto const folders = downloader::ytdlp::browser_cookie_folders(home);
    fs::path const root = browser.key == "edge"     ? folders.edge
                          : browser.key == "chrome" ? folders.chrome
                                                    : folders.firefox_profiles;
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(root, error);
    if (error)
    {
        return std::nullopt;
    }
    for (fs::directory_iterator end; it != end; it.increment(error))
    {
        if (error)
        {
            break;
        }
        std::error_code kind_error;
        if (!it->is_directory(kind_error))
        {
            continue;
        }
        auto const name = it->path().filename().string();
        bool qualifies = false;
        if (browser.key == "firefox")
        {
            qualifies = is_file(it->path() / "cookies.sqlite");
        }
        else
        {
            qualifies = (name == "Default" || ascii::to_lower(name).starts_with("profile ")) &&
                        (is_file(it->path() / "Network" / "Cookies") || is_file(it->path() / "Cookies"));
        }
        if (qualifies)
        {
            names.push_back(name);
        }
    }
    if (names.empty())
    {
        return std::nullopt;
    }
    std::sort(names.begin(),
              names.end(),
              [](std::string const& a, std::string const& b)
              {
                  if ((a == "Default") != (b == "Default"))
                  {
                      return a == "Default";
                  }
                  return ascii::to_lower(a) < ascii::to_lower(b);
              });
    return names.front();
}

std::string simple_uuid()
{
    auto text = uuid::to_string(uuid::new_v4());
    std::erase(text, '-');
    return text;
}

std::uint64_t unix_now()
{
    auto const seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

double seconds_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end)
{
    return std::chrono::duration<double>(end - start).count();
}

// Removes its folder and everything in it on every way out.
class TemporaryCookieDirectory
{
  public:
    explicit TemporaryCookieDirectory(fs::path path) : path_(std::move(path)) {}
    TemporaryCookieDirectory(TemporaryCookieDirectory const&) = delete;
    TemporaryCookieDirectory& operator=(TemporaryCookieDirectory const&) = delete;
    ~TemporaryCookieDirectory()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    [[nodiscard]] fs::path const& path() const { return path_; }

  private:
    fs::path path_;
};

std::string with_note(std::optional<std::string> const& note, std::string message)
{
    return note ? *note + "；" + message : message;
}

std::string summary_of(std::vector<std::string> const& failures)
{
    std::vector<std::string> kept_bases;
    std::string hint;
    for (auto const& entry : failures)
    {
        if (kept_bases.size() >= 3)
        {
            break;
        }
        auto base = entry.substr(0, entry.find("："));
        base = base.substr(0, base.find("（"));
        if (std::find(kept_bases.begin(), kept_bases.end(), base) != kept_bases.end())
        {
            continue;
        }
        kept_bases.push_back(base);
        if (!hint.empty())
        {
            hint += "；";
        }
        hint += entry;
    }
    bool const all_quiet = std::all_of(failures.begin(),
                                       failures.end(),
                                       [](std::string const& entry)
                                       {
                                           auto const colon = entry.rfind("：");
                                           auto const tail = colon == std::string::npos
                                                                 ? entry
                                                                 : entry.substr(colon + std::string_view("：").size());
                                           return tail == NoProfileText || tail == NoYuanbaoCookieText;
                                       });
    if (all_quiet)
    {
        return "未从已安装浏览器读取到元宝专用 Cookie，请确认已在腾讯元宝官网完成登录";
    }
    return "未读取到元宝专用 Cookie。浏览器读取提示：" + hint;
}

} // namespace

std::vector<BrowserCookieCandidate> browser_cookie_candidates(std::string_view preferred,
                                                              std::optional<fs::path> const& home)
{
    std::vector<std::string> names;
    auto const first = ascii::to_lower(state::trim(preferred));
    if (!first.empty() && first != "auto" && first != "none")
    {
        names.push_back(first);
    }
    for (std::string_view name : {"edge", "chrome", "firefox", "safari"})
    {
        names.emplace_back(name);
    }
    std::vector<BrowserCookieCandidate> out;
    for (auto const& name : names)
    {
        auto const browser = known_browser(name);
        if (!browser || std::any_of(out.begin(), out.end(), [&](auto const& c) { return c.browser_key == browser->key; }))
        {
            continue;
        }
        BrowserCookieCandidate candidate{std::string(browser->key), std::string(browser->key), std::string(browser->label)};
        if (home && browser->key != "safari")
        {
            if (auto profile = first_profile(*browser, *home))
            {
                candidate.browser_argument += ":" + *profile;
                candidate.label += "（" + *profile + "）";
            }
        }
        out.push_back(std::move(candidate));
    }
    return out;
}

std::optional<std::string> parse_netscape_yuanbao_cookie(std::string_view text, std::uint64_t now_unix_seconds)
{
    std::map<std::string, std::string> cookies; // sorted by name bytes
    std::string const host(downloader::platform::YuanbaoWebHost);
    while (!text.empty())
    {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r'))
        {
            line.remove_suffix(1);
        }
        if (line.starts_with("#HttpOnly_"))
        {
            line.remove_prefix(10);
        }
        line = state::trim(line);
        if (line.empty() || line.starts_with('#'))
        {
            continue;
        }
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        while (true)
        {
            auto const tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
            if (tab == std::string_view::npos)
            {
                break;
            }
            start = tab + 1;
        }
        if (fields.size() != 7)
        {
            continue;
        }
        auto domain_view = state::trim(fields[0]);
        while (domain_view.starts_with('.'))
        {
            domain_view.remove_prefix(1);
        }
        auto const domain = ascii::to_lower(domain_view);
        if (domain.empty() || !(domain == host || host.ends_with("." + domain)))
        {
            continue;
        }
        auto expiry_text = fields[4];
        std::int64_t expiry = 0;
        bool parsed = false;
        if (!expiry_text.empty())
        {
            auto digits = expiry_text;
            bool negative = false;
            if (digits.front() == '+' || digits.front() == '-')
            {
                negative = digits.front() == '-';
                digits.remove_prefix(1);
            }
            if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            {
                std::uint64_t magnitude = 0;
                auto const [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
                if (ec == std::errc() && ptr == digits.data() + digits.size() &&
                    magnitude <= (negative ? 9223372036854775808ULL : 9223372036854775807ULL))
                {
                    parsed = true;
                    expiry = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
                }
            }
        }
        if (parsed && expiry >= 1 && static_cast<std::uint64_t>(expiry) <= now_unix_seconds)
        {
            continue;
        }
        auto const name = state::trim(fields[5]);
        if (name.empty())
        {
            continue;
        }
        cookies[std::string(name)] = std::string(fields[6]);
    }
    if (cookies.empty())
    {
        return std::nullopt;
    }
    std::string header;
    for (auto const& [name, value] : cookies)
    {
        if (!header.empty())
        {
            header += "; ";
        }
        header += name + "=" + value;
    }
    return header;
}

std::string browser_cookie_failure_message(std::string_view failure)
{
    auto const lower = ascii::to_lower(failure);
    auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    if (has("could not find") && (has("cookies database") || has("cookie database")))
    {
        return std::string(NoProfileText);
    }
    if (has("could not copy chrome cookie database") || (has("permission denied") && has("cookie")))
    {
        return "浏览器正在占用 Cookie 数据库；请完全退出 Edge/Chrome 后重试，或改用 Firefox / cookies.txt";
    }
    if (has("failed to decrypt") || has("could not decrypt") || has("app-bound") || has("dpapi"))
    {
        return "Windows 无法解密该浏览器 Cookie；请改用 Firefox 或 cookies.txt";
    }
    if (has("must provide at least one url") || has("unsupported url: file:") || has("file urls are disabled"))
    {
        return std::string(NoYuanbaoCookieText);
    }
    return safe_process_failure(failure);
}

std::optional<std::string> read_cookie_file(fs::path const& file)
{
    std::error_code error;
    if (!fs::is_regular_file(file, error))
    {
        return std::nullopt;
    }
    auto const size = fs::file_size(file, error);
    if (error || size > MaxCookieFileBytes)
    {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
    {
        return std::nullopt;
    }
    std::string text;
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // The file may have grown since its size was taken: anything past the cap makes it unreadable.
    if (in.peek() != std::char_traits<char>::eof() || !state::is_valid_utf8(text))
    {
        return std::nullopt;
    }
    return text;
}

Result<YuanbaoCookieSession> yuanbao_cookie_session(SessionEnvironment const& environment,
                                                    YuanbaoRuntime& runtime,
                                                    state::AppSettings const& settings,
                                                    bool force_refresh)
{
    auto const now = [&] { return environment.now ? environment.now() : std::chrono::steady_clock::now(); };
    if (!force_refresh)
    {
        if (auto live = runtime.live_session(now()))
        {
            return *live;
        }
    }
    runtime.clear_session();
    runtime.begin_checking(std::nullopt);

    std::optional<std::string> note;
    if (auto const configured = state::trim(settings.download_cookies_file); !configured.empty())
    {
        auto const started = now();
        auto const text = read_cookie_file(fs::path(std::string(configured)));
        if (!text)
        {
            note = "配置的 cookies.txt 不存在或不可读取";
        }
        else if (auto header = parse_netscape_yuanbao_cookie(*text, unix_now()))
        {
            auto const finished = now();
            YuanbaoCookieSession session{std::move(*header), "cookies.txt", finished + SessionLifetime,
                                         seconds_between(started, finished)};
            runtime.store_session(session);
            return session;
        }
        else
        {
            note = "配置的 cookies.txt 未包含有效的腾讯元宝 Cookie";
        }
    }

    auto const ytdlp = environment.find_ytdlp ? environment.find_ytdlp() : std::nullopt;
    if (!ytdlp)
    {
        return make_error(ErrorKind::Tool, std::string(NoDownloaderText));
    }
    auto const candidates = browser_cookie_candidates(settings.download_cookie_browser, environment.home);

    std::error_code error;
    fs::path temporary_root = environment.temporary_root;
    if (temporary_root.empty())
    {
        temporary_root = work_folder::temp_folder();
    }
    fs::create_directories(temporary_root, error);
    auto const folder = temporary_root / ("Movuna-Yuanbao-" + simple_uuid());
    // Made owner-only in one step: a folder created first and narrowed afterwards would be open to
    // others in between.
    if (::mkdir(folder.c_str(), 0700) != 0)
    {
        return make_error(ErrorKind::Io,
                          with_note(note, state::display_error(std::error_code(errno, std::generic_category()))));
    }
    TemporaryCookieDirectory directory(folder);

    std::string const root_url = environment.yuanbao_root_url.empty()
                                     ? "https://" + std::string(downloader::platform::YuanbaoWebHost) + "/"
                                     : environment.yuanbao_root_url;
    std::vector<std::string> failures;
    for (auto const& candidate : candidates)
    {
        runtime.begin_checking(candidate.label);
        auto const cookie_file = directory.path() / (simple_uuid() + ".cookies.txt");
        auto const started = now();
        std::optional<std::string> attempt_error;
        std::optional<child_process::Finished> finished;
        auto child = child_process::ChildProcess::start({*ytdlp,
                                                         {"--ignore-config",
                                                          "--skip-download",
                                                          "--simulate",
                                                          "--no-playlist",
                                                          "--no-warnings",
                                                          "--cookies-from-browser",
                                                          candidate.browser_argument,
                                                          "--cookies",
                                                          cookie_file.string(),
                                                          root_url},
                                                         std::nullopt},
                                                        environment.task);
        if (!child)
        {
            attempt_error = "无法启动 yt-dlp：" + state::display_error(child.error());
        }
        else
        {
            child_process::WaitOptions options;
            options.time_limit = environment.browser_time_limit;
            options.stop_requested = environment.stop_requested;
            auto waited = child->wait(options);
            if (!waited)
            {
                attempt_error = "读取 yt-dlp 结果失败：" + state::display_error(waited.error());
            }
            else if (waited->ending == child_process::Ending::TimedOut)
            {
                attempt_error = "浏览器 Cookie 读取超过 " + std::to_string(environment.browser_time_limit.count()) + " 秒";
            }
            else if (waited->ending == child_process::Ending::Stopped)
            {
                attempt_error = "浏览器 Cookie 读取已停止";
            }
            else
            {
                finished = std::move(*waited);
            }
        }
        auto const elapsed = seconds_between(started, now());
        auto const text = read_cookie_file(cookie_file).value_or("");
        std::error_code ignored;
        fs::remove(cookie_file, ignored);
        if (auto header = parse_netscape_yuanbao_cookie(text, unix_now()))
        {
            YuanbaoCookieSession session{std::move(*header), candidate.label, now() + SessionLifetime, elapsed};
            runtime.store_session(session);
            return session;
        }
        std::string message;
        if (attempt_error)
        {
            message = browser_cookie_failure_message(*attempt_error);
        }
        else if (finished->exit_code == 0)
        {
            message = std::string(NoYuanbaoCookieText);
        }
        else
        {
            message = browser_cookie_failure_message(url::utf8_lossy(finished->standard_error));
        }
        failures.push_back(candidate.label + "：" + message);
        if (environment.stop_requested && environment.stop_requested())
        {
            break;
        }
    }
    return make_error(ErrorKind::NotFound, with_note(note, summary_of(failures)));
}

} // namespace yuanbao
