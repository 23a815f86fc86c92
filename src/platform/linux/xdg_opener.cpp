#include "platform/linux/xdg_opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace platform::xdg_opener
{
namespace
{

// Starts argv[0] from PATH in its own process group with stdin, stdout and stderr on /dev/null.
Result<pid_t> spawn(std::vector<std::string> const& argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
    {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Files opened through the standard streams are not close-on-exec; neither the opener nor the
    // application it starts may keep any of ours open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (auto const& arg : argv)
    {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    int const rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
    {
        return make_error(ErrorKind::Tool, std::strerror(rc));
    }
    return pid;
}

// What is stopped when a started program outlives its limit.
enum class StopScope : std::uint8_t
{
    Group,       // the program and everything it started: a helper of ours, such as the D-Bus call
    ProgramOnly, // the opener alone: what it started is the user's application and keeps running
};

// Waits for `pid` up to `limit`; then stops it (TERM, 2 s, KILL). The exit status, or none.
std::optional<int> wait_limited(pid_t pid, std::chrono::milliseconds limit, StopScope scope)
{
    pid_t const target = scope == StopScope::Group ? -pid : pid;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // A child that ends is reaped at once; polling the short interval only bounds the wait.
    while (std::chrono::steady_clock::now() < deadline)
    {
        pid_t const done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
        {
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        }
        if (done < 0 && errno != EINTR)
        {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(target, SIGTERM);
    for (int i = 0; i < 100; ++i)
    {
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(target, SIGKILL);
    (void)::waitpid(pid, &status, 0);
    return std::nullopt;
}

Result<void> start_detached(std::vector<std::string> const& argv,
                            std::string_view failure_prefix,
                            std::chrono::milliseconds limit)
{
    auto pid = spawn(argv);
    if (!pid)
    {
        return make_error(ErrorKind::Tool, std::string(failure_prefix) + pid.error().message);
    }
    try
    {
        std::thread([child = pid.value(), limit]
                    { (void)wait_limited(child, limit, StopScope::ProgramOnly); })
            .detach();
    }
    catch (std::system_error const&)
    {
        // No reaper: the child stays a zombie until the process ends, which is harmless.
    }
    return {};
}

} // namespace

std::string file_uri(std::filesystem::path const& path)
{
    std::string out = "file://";
    for (unsigned char c : path.string())
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
            c == '-' || c == '.' || c == '_' || c == '~')
        {
            out += static_cast<char>(c);
        }
        else
        {
            static constexpr char Hex[] = "0123456789ABCDEF";
            out += '%';
            out += Hex[c >> 4U];
            out += Hex[c & 0xFU];
        }
    }
    return out;
}

Result<void> XdgOpener::open_path(std::filesystem::path const& path)
{
    // "--" is not understood by xdg-open; an absolute path can never be read as an option.
    std::filesystem::path const absolute = std::filesystem::absolute(path);
    return start_detached({"xdg-open", absolute.string()}, "无法打开路径：", handoff_limit_);
}

Result<void> XdgOpener::reveal_path(std::filesystem::path const& path)
{
    std::filesystem::path const absolute = std::filesystem::absolute(path);
    auto pid = spawn({"gdbus",
                      "call",
                      "--session",
                      "--dest",
                      "org.freedesktop.FileManager1",
                      "--object-path",
                      "/org/freedesktop/FileManager1",
                      "--method",
                      "org.freedesktop.FileManager1.ShowItems",
                      "['" + file_uri(absolute) + "']",
                      ""});
    if (pid && wait_limited(pid.value(), std::chrono::seconds(5), StopScope::Group) == 0)
    {
        return {};
    }
    // No file manager on the bus: show the folder that holds the item.
    std::filesystem::path const folder =
        std::filesystem::is_directory(absolute) ? absolute : absolute.parent_path();
    return start_detached({"xdg-open", folder.string()}, "无法在文件管理器中显示路径：", handoff_limit_);
}

Result<void> XdgOpener::open_url(std::string_view url)
{
    if (url.empty() || url.front() == '-')
    {
        return make_error(ErrorKind::Invalid, "无法打开链接：链接无效");
    }
    return start_detached({"xdg-open", std::string(url)}, "无法打开链接：", handoff_limit_);
}

} // namespace platform::xdg_opener
