#pragma once

// What the cases of this suite share: the desktop whose event loop owns the main thread, and the
// application's answers to its pages, which a case may take over while it runs.

#include <functional>
#include <string_view>

#include "platform/platform.hpp"

namespace gtk_cases
{

using MessageHandler = std::function<void(platform::PageMessage, platform::ReplyPtr)>;
using RequestHandler = std::function<platform::PageResponse(std::string_view)>;

platform::Platform& desktop();

// Empty handlers give back the default: every message answered null, every page empty.
void set_page_handlers(MessageHandler message, RequestHandler request);

} // namespace gtk_cases
