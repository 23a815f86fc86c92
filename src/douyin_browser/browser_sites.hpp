#pragma once

// The official platform sites that the in-app browser may show and that may talk to the back end: one
// list for the page rules, the persisted browser state, the command permissions of the browser window
// and (copied at build time, checked by a test) the injected page script. Also the platform home pages
// that the browser opens and offers as built-in bookmarks.
//
// A host belongs to a site when it equals the domain or ends with "." and the domain. The WeChat
// Channels host lies inside the WeChat web domain; it is listed in its own right and both accept the
// same hosts.
//
// Threading: constants only. Errors: none.

#include <array>
#include <string_view>

namespace browser_sites
{

inline constexpr std::array<std::string_view, 13> AllowedDomains{
    "douyin.com",
    "iesdouyin.com",
    "weixin.qq.com",
    "channels.weixin.qq.com",
    "xiaohongshu.com",
    "xhslink.com",
    "xhslink.cn",
    "bilibili.com",
    "b23.tv",
    "kuaishou.com",
    "youtube.com",
    "youtu.be",
    "xiaoe-tech.com",
};

// The Douyin domains among the allowed ones.
inline constexpr std::array<std::string_view, 2> DouyinDomains{"douyin.com", "iesdouyin.com"};

inline constexpr std::array<std::string_view, 2> YouTubeDomains{"youtube.com", "youtu.be"};
inline constexpr std::array<std::string_view, 2> BilibiliDomains{"bilibili.com", "b23.tv"};

// The Douyin web host: the home page and canonical video links live there.
inline constexpr std::string_view DouyinWebHost = "www.douyin.com";
inline constexpr std::string_view DouyinHomeUrl = "https://www.douyin.com/";
inline constexpr std::string_view BilibiliHomeUrl = "https://www.bilibili.com/";
inline constexpr std::string_view XiaohongshuHomeUrl = "https://www.xiaohongshu.com/";
inline constexpr std::string_view YouTubeHomeUrl = "https://www.youtube.com/";
inline constexpr std::string_view XiaoeStudentHomeUrl = "https://study.xiaoe-tech.com/";

} // namespace browser_sites
