#include "downloader/platform.hpp"

#include <system_error>

#include "base/ascii.hpp"

namespace downloader::platform
{
namespace
{

[[nodiscard]] bool has(std::string const& lower, std::string_view needle)
{
    return lower.find(needle) != std::string::npos;
}

[[nodiscard]] std::string joined(std::string_view a, std::string_view b)
{
    std::string out(a);
    out += b;
    return out;
}

[[nodiscard]] bool mentions_bilibili(std::string const& lower)
{
    return has(lower, "bilibili") || has(lower, BilibiliShortLinkDomain);
}

[[nodiscard]] bool mentions_xiaohongshu(std::string const& lower)
{
    return has(lower, "xiaohongshu") || has(lower, XiaohongshuShortLinkLabel) || has(lower, "rednote");
}

[[nodiscard]] bool mentions_youtube(std::string const& lower)
{
    return has(lower, "youtube") || has(lower, YouTubeShortLinkDomain);
}

void add_header(std::vector<std::string>& args, std::string_view name_and_value)
{
    args.emplace_back("--add-header");
    args.emplace_back(name_and_value);
}

constexpr std::string_view IphoneShortAgent =
    "User-Agent:Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X)";
constexpr std::string_view IphoneLongAgent =
    "User-Agent:Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) "
    "AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148";

[[nodiscard]] bool is_regular_file_entry(std::filesystem::path const& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error); // follows symbolic links
}

[[nodiscard]] std::string bilibili_format(state::AppSettings const& settings, YtDlpFormatFallback fallback)
{
    auto const& quality = settings.bilibili_video_quality;
    auto fill = [](std::string_view pattern, int height)
    {
        std::string out;
        auto const h = std::to_string(height);
        for (std::size_t i = 0; i < pattern.size(); ++i)
        {
            if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}')
            {
                out += h;
                ++i;
            }
            else
            {
                out += pattern[i];
            }
        }
        return out;
    };
    if (fallback == YtDlpFormatFallback::BilibiliSafe)
    {
        int const height = quality == "p480" ? 480 : quality == "p720" ? 720 : 1080;
        return fill("bestvideo[height<={}]+bestaudio/best[height<={}]/best", height);
    }
    std::optional<int> height;
    if (quality == "p1080")
    {
        height = 1080;
    }
    else if (quality == "p720")
    {
        height = 720;
    }
    else if (quality == "p480")
    {
        height = 480;
    }
    auto const& mode = settings.bilibili_download_mode;
    if (mode == "default")
    {
        return height ? fill("best[height<={}]/best", *height) : std::string("best");
    }
    if (mode == "sizeFirst")
    {
        return height
                   ? fill("worstvideo[height<={}]+bestaudio/worst[height<={}]/best[height<={}]/best", *height)
                   : std::string("worstvideo+bestaudio/worst/best");
    }
    return height ? fill("bestvideo*[height<={}]+bestaudio/best[height<={}]/best", *height)
                  : std::string("bv*+ba/bestvideo*+bestaudio/best");
}

} // namespace

std::string_view format_fallback_name(YtDlpFormatFallback fallback) noexcept
{
    switch (fallback)
    {
    case YtDlpFormatFallback::Standard:
        return "Standard";
    case YtDlpFormatFallback::BilibiliSafe:
        return "BilibiliSafe";
    case YtDlpFormatFallback::BilibiliDefault:
        return "BilibiliDefault";
    case YtDlpFormatFallback::YouTubeCombined:
        return "YouTubeCombined";
    case YtDlpFormatFallback::YouTubeAndroidVrCombined:
        return "YouTubeAndroidVrCombined";
    }
    return "Standard";
}

std::string_view infer_platform(std::string_view link)
{
    auto const lower = ascii::to_lower(link);
    if (has(lower, "douyin"))
    {
        return LabelDouyin;
    }
    if (mentions_bilibili(lower))
    {
        return LabelBilibili;
    }
    if (mentions_xiaohongshu(lower))
    {
        return LabelXiaohongshu;
    }
    if (mentions_youtube(lower))
    {
        return LabelYouTube;
    }
    if (has(lower, "kuaishou"))
    {
        return LabelKuaishou;
    }
    if (has(lower, "weixin") || has(lower, "channels") || has(lower, WeChatChannelsCdnHost) ||
        has(lower, WeChatChannelsCdnHost2) || has(lower, "stodownload"))
    {
        return LabelWeChat;
    }
    return LabelOther;
}

bool is_douyin_link(std::string_view link)
{
    auto const lower = ascii::to_lower(link);
    return has(lower, DouyinMainDomain) || has(lower, DouyinShareDomain);
}

bool is_xiaohongshu_link(std::string_view link)
{
    auto const lower = ascii::to_lower(link);
    return has(lower, XiaohongshuMainDomain) || has(lower, XiaohongshuShortLinkDomain) ||
           has(lower, XiaohongshuShortLinkDomainCn) || has(lower, "rednote");
}

bool is_douyin_short_link(std::string_view link)
{
    return has(ascii::to_lower(link), joined(DouyinShortLinkHost, "/"));
}

bool is_douyin_homepage_link(std::string_view link)
{
    auto const lower = ascii::to_lower(link);
    bool const page = has(lower, joined(DouyinMainDomain, "/user/")) ||
                      has(lower, joined(DouyinMainDomain, "/share/user/")) ||
                      has(lower, joined(DouyinShortLinkHost, "/"));
    return page && !has(lower, "/video/");
}

bool is_bilibili_link(std::string_view link)
{
    auto const lower = ascii::to_lower(link);
    return has(lower, "bilibili") || has(lower, BilibiliShortLinkDomain) || has(lower, "/bv") ||
           has(lower, " bili");
}

std::optional<std::string>
ytdlp_javascript_runtime_arg(std::vector<std::filesystem::path> const& search_directories)
{
    for (auto const& directory : search_directories)
    {
        for (std::string_view const name : {std::string_view("node"), std::string_view("deno")})
        {
            auto const candidate = directory / name;
            if (is_regular_file_entry(candidate))
            {
                std::string out(name);
                out += ':';
                out += candidate.string();
                return out;
            }
        }
    }
    return std::nullopt;
}

void append_platform_specific_ytdlp_args(std::vector<std::string>& args,
                                         state::AppSettings const& settings,
                                         std::string_view link,
                                         std::optional<std::filesystem::path> const& ffmpeg_path,
                                         YtDlpFormatFallback fallback,
                                         std::vector<std::filesystem::path> const& search_directories)
{
    auto const lower = ascii::to_lower(link);
    bool const douyin = is_douyin_link(link);
    bool const bilibili = mentions_bilibili(lower);
    bool const xiaohongshu = mentions_xiaohongshu(lower);
    bool const wechat = has(lower, WeChatChannelsWebHost) || has(lower, WeChatWebDomain);
    bool const kuaishou = has(lower, "kuaishou");
    bool const youtube = mentions_youtube(lower);

    if (douyin)
    {
        args.insert(args.end(), {"--impersonate", "chrome-131"});
        add_header(args, joined("Referer:", DouyinWebRoot));
        add_header(args, IphoneShortAgent);
        add_header(args, "Accept:*/*");
    }
    else if (bilibili)
    {
        args.insert(args.end(), {"--impersonate", "chrome-131"});
        add_header(args, joined("Referer:", BilibiliWebRoot));
        add_header(args, joined("Origin:", BilibiliWebOrigin));
        add_header(args, "Accept-Language:zh-CN,zh;q=0.9,en;q=0.8");
        add_header(args, "Accept:application/json, text/plain, */*");
        add_header(args,
                   "User-Agent:Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like "
                   "Gecko) Chrome/131.0.0.0 Safari/537.36");
    }
    else if (xiaohongshu)
    {
        add_header(args, joined("Referer:", XiaohongshuWebRoot));
        add_header(args, IphoneLongAgent);
    }
    else if (kuaishou)
    {
        add_header(args, joined("Referer:", KuaishouWebRoot));
        add_header(args, IphoneLongAgent);
    }
    else if (wechat)
    {
        add_header(args, joined("Referer:", WeChatChannelsWebRoot));
        add_header(args, IphoneShortAgent);
    }
    else if (youtube)
    {
        std::string_view const client =
            fallback == YtDlpFormatFallback::YouTubeAndroidVrCombined ? "android_vr" : "web_embedded";
        args.emplace_back("--extractor-args");
        args.push_back(joined(joined("youtube:player_client=", client), ";player_skip=translated_subs"));
        if (auto runtime = ytdlp_javascript_runtime_arg(search_directories))
        {
            args.emplace_back("--js-runtimes");
            args.push_back(std::move(*runtime));
        }
    }

    if (!ffmpeg_path)
    {
        if (bilibili && fallback != YtDlpFormatFallback::BilibiliDefault)
        {
            args.insert(args.end(), {"-f", "best"});
        }
        return;
    }
    if (ffmpeg_path->has_parent_path())
    {
        args.emplace_back("--ffmpeg-location");
        args.push_back(ffmpeg_path->parent_path().string());
    }
    args.insert(args.end(), {"--merge-output-format", "mp4", "--remux-video", "mp4"});
    if (bilibili)
    {
        if (fallback != YtDlpFormatFallback::BilibiliDefault)
        {
            args.emplace_back("-f");
            args.push_back(bilibili_format(settings, fallback));
        }
        return;
    }
    args.emplace_back("-f");
    if (youtube)
    {
        bool const combined = fallback == YtDlpFormatFallback::YouTubeCombined ||
                              fallback == YtDlpFormatFallback::YouTubeAndroidVrCombined;
        args.emplace_back(combined ? "18/best[ext=mp4]/best" : "bestvideo*+bestaudio/best");
        return;
    }
    // A direct media link names no codecs, so the codec filters match nothing there; plain "best" is
    // the last choice, after every choice that is known to carry sound.
    args.emplace_back("bv*+ba/b[acodec!=none]/best[acodec!=none]/best");
}

} // namespace downloader::platform
