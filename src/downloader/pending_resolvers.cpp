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

Result<fs::path> resolve_and_download_wechat_share(std::string_view, fs::path const&)
{
    return unavailable(WeChatUnavailableText);
}

Result<fs::path> download_wechat_media_link(std::string_view, fs::path const&)
{
    return unavailable(WeChatUnavailableText);
}

Result<browser_capture::HiddenBrowserResource> resolve_douyin_media_with_hidden_browser(std::string_view,
                                                                                      std::chrono::seconds)
{
    return make_error(ErrorKind::Tool, std::string(HiddenBrowserUnavailableText));
}

} // namespace downloader::pending_resolvers
