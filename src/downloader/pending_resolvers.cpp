#include "downloader/pending_resolvers.hpp"

namespace downloader::pending_resolvers
{

namespace fs = std::filesystem;

namespace
{

Result<fs::path> unavailable(std::string_view text)
{
    return make_error(ErrorKind::Tool, std::string(text));
}

} // namespace

Result<fs::path> download_browser_captured_media(fs::path const&)
{
    return unavailable(CaptureUnavailableText);
}

Result<fs::path> resolve_and_download_wechat_share(std::string_view, fs::path const&)
{
    return unavailable(WeChatUnavailableText);
}

Result<fs::path> download_wechat_media_link(std::string_view, fs::path const&)
{
    return unavailable(WeChatUnavailableText);
}

std::optional<std::string> resolve_douyin_canonical_video_link(std::string_view)
{
    return std::nullopt;
}

Result<fs::path> douyin_fallback_download(std::string_view, fs::path const&)
{
    return unavailable(DouyinFallbackUnavailableText);
}

Result<fs::path> resolve_douyin_media_with_hidden_browser(std::string_view)
{
    return unavailable(HiddenBrowserUnavailableText);
}

Result<fs::path> xiaohongshu_fallback_download(std::string_view, fs::path const&)
{
    return unavailable(XiaohongshuFallbackUnavailableText);
}

} // namespace downloader::pending_resolvers
