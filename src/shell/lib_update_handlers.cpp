// The shell's update commands: check, skip, install (with its progress channel) and cancel, and the
// restart into the installed executable.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "runtime/updater.hpp"
#include "shell/lib.hpp"

namespace lib
{

updater::UpdaterHost Shell::updater_host()
{
    updater::UpdaterHost host;
    host.backend = backend_.clone();
    host.store = store_.get();
    host.ai_requests = &ai_requests_;
    if (!options_.updater_public_key.empty())
    {
        host.public_key = options_.updater_public_key;
    }
    host.ca_file = options_.updater_ca_file;
    host.executable = executable_path_;
    host.restart = [this](std::filesystem::path const& executable) { restart_after_update(executable); };
    return host;
}

void Shell::restart_after_update(std::filesystem::path const& executable)
{
    {
        std::scoped_lock lock(restart_mutex_);
        restart_target_ = executable;
    }
    // The preparation already rested the tasks and saved; the safe exit stops what is left and saves
    // once more, then the event loop ends and `run` starts the new executable.
    if (auto prepared = state_backend_->prepare_for_safe_exit(false); !prepared)
    {
        state_backend_->write_status_text("安全退出保存失败：" + prepared.error().message);
    }
    if (auto const stuck = state_backend_->join_tracked_monitors(); !stuck.empty())
    {
        // A thread that never ends would keep the teardown (and so the restart) waiting for ever; the
        // new executable takes the process over now, stuck thread and all. Saves are atomic.
        std::vector<std::string> arguments = launch_.arguments;
        std::vector<char*> argv;
        for (auto& argument : arguments)
        {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::fflush(nullptr);
        ::execv(executable.c_str(), argv.data());
        std::fprintf(stderr, "[Movuna] 无法启动更新后的程序：%s\n", std::strerror(errno));
        std::fflush(nullptr);
        std::_Exit(1);
    }
    platform_.quit(0);
}

std::optional<std::filesystem::path> Shell::restart_target()
{
    std::scoped_lock lock(restart_mutex_);
    return restart_target_;
}

void Shell::add_update_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    handlers.emplace("check_app_update",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string> {
                         return answer_state(*store_, updater::check_app_update(updater_host(), pending_update_,
                                                                       args.optional_flag("background").value_or(false)));
                     });
    handlers.emplace("skip_app_update_version",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer_state(*store_, updater::skip_app_update_version(updater_host(), pending_update_)); });
    handlers.emplace("cancel_app_update_download",
                     [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer_state(*store_, updater::cancel_app_update_download(updater_host(), pending_update_)); });
    handlers.emplace("install_app_update",
                     [this](ipc::Invocation const& call, ipc::Args const& args) -> Result<std::string>
                     {
                         // The channel's messages go to the calling window as events named by the channel.
                         std::string const channel = args.text("onEvent");
                         std::string const window = call.caller_label;
                         auto send = [this, channel, window](std::string const& event)
                         { platform_.emit(channel, event, window); };
                         return answer_nothing(updater::install_app_update(updater_host(), pending_update_, send));
                     });
}

} // namespace lib
