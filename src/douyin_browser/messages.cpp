#include "douyin_browser/messages.hpp"

namespace douyin_browser
{

Result<DouyinBrowserBridgeMessage> decode_bridge_message(std::string_view text)
{
    return json::read_text<DouyinBrowserBridgeMessage>(text);
}

} // namespace douyin_browser
