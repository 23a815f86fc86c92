#include "downloader/pending_resolvers.hpp"

namespace downloader::pending_resolvers
{

Result<browser_capture::HiddenBrowserResource> resolve_douyin_media_with_hidden_browser(std::string_view,
                                                                                      std::chrono::seconds)
{
    return make_error(ErrorKind::Tool, std::string(HiddenBrowserUnavailableText));
}

} // namespace downloader::pending_resolvers
