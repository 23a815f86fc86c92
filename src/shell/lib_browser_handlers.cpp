#include "shell/lib.hpp"

#include "douyin_browser/library_link.hpp"
#include "json/record.hpp"

namespace lib
{

namespace
{

Result<std::string> answer_status(Result<douyin_browser::DouyinBrowserStatusSnapshot> result)
{
    if (!result)
    {
        return result.error();
    }
    return json::to_text(*result);
}

} // namespace

void Shell::add_browser_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    handlers.emplace("open_douyin_browser",
                     [this](ipc::Invocation const& call, ipc::Args const& args) -> Result<std::string>
                     { return answer_status(douyin_browser::open_douyin_browser(*browser_, call.caller_label, args.text("url"))); });
    handlers.emplace("get_douyin_browser_status",
                     [this](ipc::Invocation const& call, ipc::Args const&) -> Result<std::string>
                     { return answer_status(douyin_browser::get_douyin_browser_status(*browser_, call.caller_label)); });
    handlers.emplace("enqueue_douyin_browser_capture",
                     [this](ipc::Invocation const& call, ipc::Args const& args) -> Result<std::string>
                     {
                         return answer_state(*store_,
                             douyin_browser::enqueue_douyin_browser_capture(*browser_, call.caller_label, args.text("resourceId")));
                     });
    handlers.emplace("resolve_douyin_browser_homepage_snapshot",
                     [this](ipc::Invocation const& call, ipc::Args const& args) -> Result<std::string>
                     {
                         auto preview = douyin_browser::resolve_douyin_browser_homepage_snapshot(
                             *browser_, call.caller_label, static_cast<std::uint16_t>(args.unsigned_number("recentCount")),
                             static_cast<std::uint16_t>(args.unsigned_number("recentDays")), args.flag("skipDownloaded"));
                         if (!preview)
                         {
                             return std::move(preview).error();
                         }
                         return json::to_text(*preview);
                     });
    handlers.emplace("clear_douyin_browser_resources",
                     [this](ipc::Invocation const& call, ipc::Args const&) -> Result<std::string>
                     { return answer_status(douyin_browser::clear_douyin_browser_resources(*browser_, call.caller_label)); });
}

} // namespace lib
