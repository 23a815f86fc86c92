#pragma once

// Which platform a link belongs to, and the platform-specific part of every yt-dlp command line:
// request headers, browser impersonation, the YouTube player client and JavaScript runtime, the ffmpeg
// location, the merge container and the format selection.
//
// The link tests are substring tests on the ASCII-lower-cased link; they never parse the URL, never
// touch the network and never fail. The label rules of infer_platform are looser than the boolean
// tests ("douyin" anywhere gives "抖音").
//
// Threading: pure functions, except ytdlp_javascript_runtime_arg, which looks at the file system;
// any thread may call them. Errors: none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/settings.hpp"

namespace downloader::platform
{

// Host names by the role the link tests and headers give them; the one place that spells them.
inline constexpr std::string_view DouyinMainDomain = "douyin.com";
inline constexpr std::string_view DouyinShareDomain = "iesdouyin.com";
inline constexpr std::string_view DouyinShortLinkHost = "v.douyin.com";
inline constexpr std::string_view XiaohongshuMainDomain = "xiaohongshu.com";
inline constexpr std::string_view XiaohongshuShortLinkDomain = "xhslink.com";
inline constexpr std::string_view XiaohongshuShortLinkDomainCn = "xhslink.cn";
inline constexpr std::string_view XiaohongshuShortLinkLabel = "xhslink";
inline constexpr std::string_view BilibiliMainDomain = "bilibili.com";
inline constexpr std::string_view BilibiliShortLinkDomain = "b23.tv";
inline constexpr std::string_view YouTubeShortLinkDomain = "youtu.be";
inline constexpr std::string_view WeChatWebDomain = "weixin.qq.com";
inline constexpr std::string_view WeChatChannelsWebHost = "channels.weixin.qq.com";
inline constexpr std::string_view WeChatChannelsCdnHost = "finder.video.qq.com";
inline constexpr std::string_view WeChatChannelsCdnHost2 = "findermp.video.qq.com";
inline constexpr std::string_view TencentDomain = "qq.com";
// Share links are the share host followed by "/sph/"; the first CDN host lies under the video domain.
inline constexpr std::string_view WeChatShareHost = "weixin.qq.com";
inline constexpr std::string_view WeChatVideoCdnDomain = "video.qq.com";
inline constexpr std::string_view YuanbaoWebHost = "yuanbao.tencent.com";
inline constexpr std::string_view DouyinWebRoot = "https://www.douyin.com/";
inline constexpr std::string_view BilibiliWebRoot = "https://www.bilibili.com/";
inline constexpr std::string_view BilibiliWebOrigin = "https://www.bilibili.com";
inline constexpr std::string_view XiaohongshuWebRoot = "https://www.xiaohongshu.com/";
inline constexpr std::string_view KuaishouWebRoot = "https://www.kuaishou.com/";
inline constexpr std::string_view WeChatChannelsWebRoot = "https://channels.weixin.qq.com/";
// The Douyin hosts the page readers fetch, as origins (scheme and host, no trailing "/").
inline constexpr std::string_view DouyinWebOrigin = "https://www.douyin.com";
inline constexpr std::string_view DouyinShareOrigin = "https://www.iesdouyin.com";
inline constexpr std::string_view DouyinMobileShareOrigin = "https://m.douyin.com";
inline constexpr std::string_view DouyinApiOrigin = "https://aweme.snssdk.com";
// Tokens of the hosts that serve Douyin video, and of those that serve its static files.
inline constexpr std::string_view DouyinVideoCdnTokens[] = {"douyinvod.com", "amemv.com", "zjcdn.com", "bytev"};
inline constexpr std::string_view DouyinStaticCdnTokens[] = {"douyinpic.com", "douyinstatic.com", "byteimg.com"};
inline constexpr std::string_view XiaohongshuCdnDomain = "xhscdn.com";
inline constexpr std::string_view XiaohongshuCdnDomain2 = "xhscdn.net";

// The seven platform labels.
inline constexpr std::string_view LabelDouyin = "抖音";
inline constexpr std::string_view LabelBilibili = "B站";
inline constexpr std::string_view LabelXiaohongshu = "小红书";
inline constexpr std::string_view LabelYouTube = "YouTube";
inline constexpr std::string_view LabelKuaishou = "快手";
inline constexpr std::string_view LabelWeChat = "视频号";
inline constexpr std::string_view LabelOther = "其他";

// The format fallback of one yt-dlp attempt.
enum class YtDlpFormatFallback : std::uint8_t
{
    Standard,
    BilibiliSafe,
    BilibiliDefault,
    YouTubeCombined,
    YouTubeAndroidVrCombined,
};

// "Standard", "BilibiliSafe", … : the variant's name (part of the attempt de-duplication key).
[[nodiscard]] std::string_view format_fallback_name(YtDlpFormatFallback fallback) noexcept;

// One of the seven labels; the first rule that matches wins (Douyin, Bilibili, Xiaohongshu, YouTube,
// Kuaishou, WeChat Channels, other).
[[nodiscard]] std::string_view infer_platform(std::string_view link);

[[nodiscard]] bool is_douyin_link(std::string_view link);
[[nodiscard]] bool is_xiaohongshu_link(std::string_view link);
[[nodiscard]] bool is_douyin_short_link(std::string_view link);
// A user page or a short link, unless "/video/" occurs; a short link is resolved by the caller.
[[nodiscard]] bool is_douyin_homepage_link(std::string_view link);
// "bilibili", the short-link domain, "/bv" or " bili" (a blank before it) anywhere.
[[nodiscard]] bool is_bilibili_link(std::string_view link);

// "node:/path" or "deno:/path" for the first directory (in order) holding a regular file "node", else
// one named "deno"; nothing when none does. Symbolic links to regular files count.
[[nodiscard]] std::optional<std::string>
ytdlp_javascript_runtime_arg(std::vector<std::filesystem::path> const& search_directories);

// Appends the platform's header block, then (with an ffmpeg path) the ffmpeg location, merge and remux
// options and the format selection; without ffmpeg only a Bilibili link gets "-f best". The link itself
// is not appended. `search_directories` are the tool search directories, walked for a JavaScript
// runtime on YouTube links.
void append_platform_specific_ytdlp_args(std::vector<std::string>& args,
                                         state::AppSettings const& settings,
                                         std::string_view link,
                                         std::optional<std::filesystem::path> const& ffmpeg_path,
                                         YtDlpFormatFallback fallback,
                                         std::vector<std::filesystem::path> const& search_directories);

} // namespace downloader::platform

// These functions under the names the rest of the subsystem knows them by.
namespace downloader::ytdlp
{
using downloader::platform::is_bilibili_link;
} // namespace downloader::ytdlp
