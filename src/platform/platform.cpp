#include "platform/platform.hpp"

namespace platform
{

Reply::~Reply()
{
    // A call dropped without an answer would leave the page's promise pending forever.
    if (!sent_.load() && sink_)
    {
        sink_(false, "\"内部错误：请求没有得到应答。\"");
    }
}

void Reply::send(bool ok, std::string json)
{
    if (sent_.exchange(true))
    {
        return;
    }
    Sink sink = std::move(sink_);
    sink_ = nullptr;
    if (sink)
    {
        sink(ok, std::move(json));
    }
}

} // namespace platform
