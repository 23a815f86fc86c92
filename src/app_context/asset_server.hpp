#pragma once

// Answers a window's request for one of the application's own pages from the embedded front end: turns
// the request path into a key, falls back to the page for paths that name no file (views of the
// single-page application), decodes the file and labels its content type. The platform layer's URI
// scheme handler calls serve_app_request() and sends what it returns.
//
// Threading: reentrant; concurrent calls on one provider need no lock (see asset_provider.hpp). Each
// call allocates its own body.
// Errors: only when not even "/index.html" gives content (its stream does not decode) does a request
// fail; it then comes back with status 404, an empty body and an empty served key.
// No Content-Security-Policy header is produced: this build configures no policy.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/asset_provider.hpp"

namespace app_context::asset_server
{

struct ServedAsset
{
    int status = 0;
    std::string content_type;
    std::vector<std::uint8_t> body;
    // The key whose content was served ("/index.html" for every fallback); empty when nothing was.
    std::string served_key;

    friend bool operator==(ServedAsset const&, ServedAsset const&) = default;
};

// `request` is either the path with query and fragment ("/assets/x.js?v=1", "" for the bare origin) or
// the whole request address ("movuna://localhost/assets/x.js"); the origin, query and fragment play no
// part in choosing the file.
[[nodiscard]] ServedAsset serve_app_request(asset_provider::AssetProvider const& provider,
                                            std::string_view request);

} // namespace app_context::asset_server
