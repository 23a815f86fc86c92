#pragma once

// The addresses of the outside services that the settings name by default: the update server, the
// WeChat Channels resolver service and the Volcengine recording-file recognition service. This is the
// one place that names these hosts; tests reach loopback servers through constructor parameters,
// never through these values.
//
// Threading: constants only. Errors: none.

#include <string_view>

namespace service_endpoints
{

// The update server: HTTPS, no path. Also the default of the `controlServerURL` setting.
inline constexpr std::string_view DefaultControlServerUrl = "https://updates.movuna.app";

// Base address of the remote WeChat Channels resolver used when local resolution fails.
inline constexpr std::string_view DefaultWeChatSphParserEndpoint = "https://sph.movuna.app";

// The two submit addresses of Volcengine's recording-file recognition, in the order they are tried.
inline constexpr std::string_view VolcengineSubmitBigModel =
    "https://openspeech.bytedance.com/api/v3/auc/bigmodel/submit";
inline constexpr std::string_view VolcengineSubmitClassic =
    "https://openspeech.bytedance.com/api/v1/auc/submit";

} // namespace service_endpoints
