// The shell's runtime commands: the state delta, the video pages and the task overview, all read from
// the runtime state cache without the state lock; and the runtime monitor's activity center, row
// actions, resource sample and start-up health.

#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/thread_name.hpp"
#include "commands/platform_login.hpp"
#include "commands/runtime.hpp"
#include "downloader/yuanbao_login.hpp"
#include "runtime/runtime_health.hpp"
#include "runtime/system_monitor.hpp"
#include "shell/lib.hpp"

namespace lib
{

namespace
{

std::optional<std::filesystem::path> home_folder()
{
    char const* home = std::getenv("HOME");
    return home != nullptr && *home != '\0' ? std::optional<std::filesystem::path>(home) : std::nullopt;
}

} // namespace

system_monitor::StateSource Shell::runtime_state_source()
{
    // The store outlives the dispatcher and the warm-up thread.
    return {[this] { return store_->app_state_path(); },
            [this] { return store_->read_state_unlocked(); },
            [this](state::VideoList const& videos) { return store_->videos_sha256(videos); }};
}

void Shell::start_state_warmup()
{
    try
    {
        // Reading and hashing a large state.json takes longer than the window takes to load its page:
        // done now, the page's first delta is served from the built entry instead of waiting for it.
        // The decode leaves tens of MiB free in the allocator when it ends, often after the page's first
        // commands: it counts as work, so that the release after it gives them back.
        heap_release_.note_work_started();
        std::scoped_lock lock(state_warmup_mutex_);
        state_warmup_ = std::thread(
            [this, source = runtime_state_source()]
            {
                thread_name::set_current("state-warmup");
                (void)system_monitor::ensure_cached_runtime_state(source);
                heap_release_.note_work_done();
            });
    }
    catch (std::system_error const&)
    {
        // The first delta builds the entry then.
        heap_release_.note_work_done();
    }
}

void Shell::add_runtime_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    system_monitor::StateSource const source = runtime_state_source();
    auto answer = [](auto result) -> Result<std::string>
    {
        if (!result)
        {
            return std::move(result).error();
        }
        return json::to_text(*result);
    };
    handlers.emplace("get_runtime_state_delta",
                     [source, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto cursor = commands::runtime::decode_runtime_state_cursor(args.value("cursor"));
                         if (!cursor)
                         {
                             return std::move(cursor).error();
                         }
                         return answer(commands::runtime::get_runtime_state_delta(
                             source, *cursor, args.optional_flag("lightweight").value_or(false)));
                     });
    handlers.emplace("get_runtime_video_page",
                     [source, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         return answer(commands::runtime::get_runtime_video_page(
                             source, args.text("token"), args.unsigned_number("offset"), args.unsigned_number("limit")));
                     });
    handlers.emplace("get_runtime_task_overview",
                     [source, answer](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer(commands::runtime::get_runtime_task_overview(source)); });
    handlers.emplace("get_runtime_activity_center_snapshot",
                     [this, source, answer](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer(system_monitor::get_runtime_activity_center_snapshot(source, ai_requests_)); });
    handlers.emplace("get_ephemeral_runtime_activities",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return json::to_text(system_monitor::get_ephemeral_runtime_activities(ai_requests_)); });
    handlers.emplace("get_runtime_resource_snapshot",
                     [](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return json::to_text(commands::runtime::get_runtime_resource_snapshot()); });
    handlers.emplace(
        "perform_runtime_activity_action",
        [this, answer](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
        {
            namespace dt = commands::download_tasks;
            using system_monitor::RuntimeActivityAction;
            // The table lets only the five words through.
            auto const action = system_monitor::parse_runtime_activity_action(args.text("action"));
            if (!action)
            {
                return make_error(ErrorKind::Invalid, "未知的运行操作");
            }
            system_monitor::ActivityActionHost host;
            host.backend = backend_.clone();
            host.store = store_.get();
            host.control_task = [this](RuntimeActivityAction a, std::string_view id)
            {
                auto const task_action = a == RuntimeActivityAction::Pause    ? dt::TaskAction::Pause
                                         : a == RuntimeActivityAction::Resume ? dt::TaskAction::Resume
                                         : a == RuntimeActivityAction::Retry  ? dt::TaskAction::Retry
                                                                              : dt::TaskAction::Cancel;
                return dt::control_download_task(download_command_host(), task_action, id);
            };
            return answer(system_monitor::perform_runtime_activity_action(host, ai_requests_, args.text("activityId"), *action));
        });
    handlers.emplace("get_startup_health_snapshot",
                     [this, answer](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     {
                         runtime_health::HealthHost host;
                         host.store = store_.get();
                         host.backend = backend_.clone();
                         host.diagnostics = toolchain_host().diagnostics;
                         host.bilibili_login = [] { return commands::check_bilibili_login_status(home_folder()); };
                         host.yuanbao_status = [this] { return yuanbao_.status(); };
                         return answer(runtime_health::get_startup_health_snapshot(host));
                     });
    handlers.emplace("check_bilibili_login_status",
                     [](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return json::to_text(commands::check_bilibili_login_status(home_folder())); });
    handlers.emplace("get_wechat_yuanbao_status",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return json::to_text(yuanbao_.status()); });
    auto yuanbao_host = [this]
    {
        yuanbao::LoginHost host;
        host.store = store_.get();
        host.backend = backend_.clone();
        host.runtime = yuanbao_;
        host.opener = &platform_.opener();
        host.session_environment = [find = media_host().find_ytdlp](state::AppSettings const& settings)
        {
            yuanbao::SessionEnvironment environment;
            environment.find_ytdlp = [find, settings] { return find(settings); };
            environment.home = home_folder();
            return environment;
        };
        return host;
    };
    auto snapshot = [](Result<yuanbao::YuanbaoSessionStatusSnapshot> result) -> Result<std::string>
    {
        if (!result)
        {
            return std::move(result).error();
        }
        return json::to_text(*result);
    };
    handlers.emplace("check_wechat_yuanbao_login_status",
                     [yuanbao_host, snapshot](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return snapshot(yuanbao::check_wechat_yuanbao_login_status(yuanbao_host())); });
    handlers.emplace("open_wechat_yuanbao_login",
                     [yuanbao_host, snapshot](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return snapshot(yuanbao::open_wechat_yuanbao_login(yuanbao_host())); });
    handlers.emplace("check_douyin_login_status",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     {
                         auto media = media_host();
                         commands::DouyinLoginHost host;
                         host.store = store_.get();
                         host.backend = backend_.clone();
                         host.find_ytdlp = media.find_ytdlp;
                         host.search_directories = media.search_directories;
                         host.home = home_folder();
                         auto checked = commands::check_douyin_login_status(host);
                         if (!checked)
                         {
                             return std::move(checked).error();
                         }
                         return json::to_text(*checked);
                     });
    handlers.emplace("open_douyin_login_page",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer_nothing(commands::open_douyin_login_page(platform_.opener())); });
    handlers.emplace("open_bilibili_login_page",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer_nothing(commands::open_bilibili_login_page(platform_.opener())); });
}

} // namespace lib
