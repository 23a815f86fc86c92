/*
 * Turns outside requests (launch arguments, deep links, menu choices, window closings, exit
 * requests) into window calls, page events and backend calls. Open requests become targets, lose
 * their duplicates and enter a locked queue; an event without content then tells the page to drain
 * it. Task lists shrink to a small snapshot, which is posted to the main thread and compared with
 * the last one before the tray is touched. Menu actions that may block run on threads of their
 * own, which the destructor joins. Leaving sets the backend's exit flag first; from then on close
 * and exit requests pass, while one thread saves, waits for workers and quits.
 */
#include "shell/tray_lifecycle.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/url.hpp"
#include "json/writer.hpp"
#include "repository/relink.hpp"
#include "shell/local_open_server.hpp"
#include "shell/page_events.hpp"
#include "state/text.hpp"

namespace tray_lifecycle
{
namespace
{

using platform::MenuItem;
using platform::MenuItemKind;
using platform::StandardItem;
using platform::SubmenuRole;

// Bytes outside A to Z are copied unchanged, so multi-byte UTF-8 sequences survive and the result
// does not depend on the locale.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The lossy conversion replaces what is not valid UTF-8, so a result equal to the input proves the
// input valid.
bool valid_utf8(std::string_view bytes)
{
    return url::utf8_lossy(bytes) == bytes;
}

MenuItem item(std::string id, std::string label, bool enabled = true, std::string accelerator = {})
{
    MenuItem entry;
    entry.kind = MenuItemKind::Item;
    entry.id = std::move(id);
    entry.label = std::move(label);
    entry.enabled = enabled;
    entry.accelerator = std::move(accelerator);
    return entry;
}

MenuItem separator()
{
    MenuItem entry;
    entry.kind = MenuItemKind::Separator;
    return entry;
}

// Carries no id, so the menu handlers below, which match on ids, have no branch for these entries.
MenuItem standard(StandardItem which, std::string label = {})
{
    MenuItem entry;
    entry.kind = MenuItemKind::Standard;
    entry.standard = which;
    entry.label = std::move(label);
    return entry;
}

MenuItem submenu(std::string label, std::vector<MenuItem> children, SubmenuRole role = SubmenuRole::None)
{
    MenuItem entry;
    entry.kind = MenuItemKind::Submenu;
    entry.label = std::move(label);
    entry.children = std::move(children);
    entry.role = role;
    return entry;
}

// Trimmed of white space, then of double quotes at both ends, then of white space again.
std::string_view trim_argument(std::string_view text)
{
    text = state::trim(text);
    // Each end is stripped on its own, so an unpaired quote goes too: "/a/b.mvlb with a quote at
    // its front alone still becomes /a/b.mvlb.
    while (!text.empty() && text.front() == '"')
    {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == '"')
    {
        text.remove_suffix(1);
    }
    return state::trim(text);
}

// Trimmed, with a trailing "/" removed except for the root "/".
std::string compare_text(std::string_view path)
{
    std::string out(state::trim(path));
    // The result serves as a duplicate key, not as the path to open: "/a/b/" and "/a/b" both give
    // "/a/b", and "//" gives "/".
    while (out.size() > 1 && out.back() == '/')
    {
        out.pop_back();
    }
    return out;
}

bool is_deep_link(std::string_view argument)
{
    std::string_view const trimmed = trim_argument(argument);
    // The scheme with its colon is seven characters long, so a bare "movuna:" is no link, while
    // "MOVUNA:x" with eight is one.
    return trimmed.size() > 7 && ascii_lower(trimmed.substr(0, 7)) == "movuna:";
}

// A task with neither field set is pausable, since its kind counts as "download". Either
// "metadata" as kind or "browserCapture" as source is enough to rule it out.
bool pausable_kind(TrayTask const& task)
{
    return task.task_kind.value_or("download") != "metadata" &&
           task.source_mode.value_or("") != "browserCapture";
}

} // namespace

// An empty list gives "[]". Both strings go through the JSON writer, so a quote or backslash
// inside a path cannot break the surrounding text.
std::string open_targets_json(std::vector<LifecycleOpenTarget> const& targets)
{
    std::string out = "[";
    for (std::size_t i = 0; i < targets.size(); ++i)
    {
        if (i > 0)
        {
            out += ',';
        }
        out += R"({"kind":)";
        json::append_string(out, targets[i].kind);
        out += R"(,"value":)";
        json::append_string(out, targets[i].value);
        out += '}';
    }
    out += ']';
    return out;
}

bool is_movuna_database_path(std::filesystem::path const& path)
{
    std::string const name = path.filename().string();
    auto const dot = name.rfind('.');
    // A name without a dot has no extension, and one whose single dot comes first, such as
    // ".mvlb", is a hidden file's name. "a.b.MVLB" passes, because the last dot counts and case
    // does not.
    if (dot == std::string::npos || dot == 0)
    {
        return false;
    }
    std::string_view const extension = std::string_view(name).substr(dot + 1);
    if (!valid_utf8(extension))
    {
        return false;
    }
    std::string const lower = ascii_lower(extension);
    return lower == "movunadb" || lower == "mvlb";
}

std::vector<LifecycleOpenTarget> parse_launch_arguments(std::vector<std::string> const& arguments,
                                                        std::string const& working_directory)
{
    std::vector<LifecycleOpenTarget> targets;
    std::set<std::string> keys;
    for (std::size_t i = 1; i < arguments.size(); ++i)
    {
        std::string_view const text = trim_argument(arguments[i]);
        // Options are skipped before any parsing, so a file whose name starts with "-" has to be
        // given with a directory, as in "./-a.mvlb".
        if (text.empty() || text.front() == '-')
        {
            continue;
        }
        std::optional<LifecycleOpenTarget> target;
        auto const parsed = url::parse(text);
        if (parsed && (parsed->scheme == "https" || parsed->scheme == "http"))
        {
            // The parser's own spelling of the address is stored, so two arguments that parse to
            // the same text count as duplicates below.
            target = LifecycleOpenTarget{"link", parsed->href()};
        }
        else if (parsed && parsed->scheme == "file")
        {
            // The parser has already turned the host "localhost" into the empty host.
            if (!parsed->host || parsed->host->empty())
            {
                // A file URL that names another host yields no target. Its branch is already taken
                // by then, so it is not tried as a plain path either.
                auto const path = repository::relink::normalize_local_path_input(parsed->href());
                if (is_movuna_database_path(path))
                {
                    target = LifecycleOpenTarget{"libraryFile", url::utf8_lossy(path.string())};
                }
            }
        }
        else if (is_movuna_database_path(std::filesystem::path(std::string(text))))
        {
            std::filesystem::path path{std::string(text)};
            if (path.is_relative())
            {
                // The base is the directory of the launch that passed the argument, which for a
                // second launch can differ from this process's own. "lib.mvlb" with "/home/u"
                // gives "/home/u/lib.mvlb".
                path = std::filesystem::path(working_directory) / path;
            }
            target = LifecycleOpenTarget{"libraryFile", url::utf8_lossy(path.string())};
        }
        if (!target)
        {
            continue;
        }
        // Library paths are compared without regard to ASCII case: after "/a/X.mvlb", "/a/x.mvlb"
        // is dropped and the first spelling is the one kept. Links keep their case, since the path
        // part of an address may depend on it.
        std::string key =
            target->kind + ":" + (target->kind == "libraryFile" ? ascii_lower(target->value) : target->value);
        if (keys.insert(std::move(key)).second)
        {
            targets.push_back(std::move(*target));
        }
    }
    return targets;
}

std::vector<std::string> split_deep_links(std::vector<std::string>& arguments)
{
    std::vector<std::string> links;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        // Index 0 is the program path and stays in place whatever it looks like, because
        // parse_launch_arguments starts reading at index 1.
        if (i > 0 && is_deep_link(arguments[i]))
        {
            links.emplace_back(trim_argument(arguments[i]));
        }
        else
        {
            rest.push_back(std::move(arguments[i]));
        }
    }
    // The strings of the old vector have been moved out by now, so it must be replaced as a whole;
    // the remaining arguments keep their order.
    arguments = std::move(rest);
    return links;
}

std::vector<LifecycleOpenTarget> parse_deep_link_targets(std::vector<std::string> const& urls)
{
    std::vector<LifecycleOpenTarget> targets;
    std::set<std::string> keys;
    for (auto const& text : urls)
    {
        auto const parsed = url::parse(text);
        if (!parsed || parsed->scheme != "movuna" || !parsed->host)
        {
            continue;
        }
        std::string const kind = ascii_lower(state::trim(*parsed->host));
        if (kind != "open" && kind != "reveal")
        {
            continue;
        }
        std::optional<std::string> path;
        for (auto const& [name, value] : url::parse_form(parsed->query.value_or("")))
        {
            if (name == "path")
            {
                // The first "path" field decides, even when it is empty: the link is then skipped
                // and a later "path" is not tried.
                path = std::string(state::trim(value));
                break;
            }
        }
        if (!path || path->empty())
        {
            continue;
        }
        // The kind is part of the key, so opening and revealing the same file are two targets. The
        // stored path keeps its trailing slash; the key alone loses it.
        if (keys.insert(kind + ":" + compare_text(*path)).second)
        {
            targets.push_back({kind, std::move(*path)});
        }
    }
    return targets;
}

// Two queued tasks, one downloading and one paused give an active count of 3 and a tooltip that
// mentions those 3; paused tasks reach the tooltip when nothing is active. Tasks hidden from the
// center count nowhere.
TrayTaskSnapshot compute_tray_snapshot(std::span<TrayTask const> tasks)
{
    std::uint64_t queued = 0;
    std::uint64_t downloading = 0;
    std::uint64_t paused = 0;
    std::uint64_t pausable = 0;
    for (auto const& task : tasks)
    {
        if (task.hidden_from_center)
        {
            continue;
        }
        bool const is_queued = task.state_raw == "queued";
        bool const is_downloading = task.state_raw == "downloading";
        queued += is_queued ? 1 : 0;
        downloading += is_downloading ? 1 : 0;
        paused += task.state_raw == "paused" ? 1 : 0;
        // Narrower than the active count: a single queued "metadata" task makes the tooltip report
        // one running task while the pause entry stays disabled.
        if ((is_queued || is_downloading) && pausable_kind(task))
        {
            ++pausable;
        }
    }
    std::uint64_t const active = downloading + queued;
    std::string tooltip;
    if (active > 0)
    {
        tooltip = "Movuna · " + std::to_string(active) + " 个任务进行中";
    }
    else if (paused > 0)
    {
        tooltip = "Movuna · " + std::to_string(paused) + " 个任务已暂停";
    }
    else
    {
        tooltip = std::string(DefaultTooltip);
    }
    // The fields are given by position, so their order must follow the struct's declaration. Three
    // neighbouring counts share one type, and a swap among them would still compile.
    return TrayTaskSnapshot{
        "开始任务", "暂停当前下载", std::move(tooltip), active, queued, paused, true, pausable > 0};
}

// The ids are the link to the rest of the class: handle_tray_menu_event matches on them, and
// apply_tray_menu_snapshot updates the start and pause entries by id. Pause begins disabled
// because no task is known before the first snapshot.
std::vector<MenuItem> tray_menu_entries()
{
    return {
        item("movuna-tray-toggle", "打开界面"),
        item("movuna-tray-paste", "手动粘贴下载链接"),
        item("movuna-tray-start", "开始任务"),
        item("movuna-tray-pause", "暂停当前下载", false),
        separator(),
        item("movuna-tray-settings", "打开偏好设置…"),
        item("movuna-tray-logs", "查看日志"),
        item("movuna-tray-about", "关于 Movuna"),
        item("movuna-tray-update", "检查更新…", false),
        separator(),
        item("movuna-tray-quit", "完全退出 Movuna"),
    };
}

// Entries made with item() reach handle_application_menu_event through their ids, so an id changed
// here must change there too. The role arguments mark the window and help menus for the platform.
std::vector<MenuItem> application_menu_bar()
{
    return {
        submenu("Movuna",
                {
                    item("movuna-app-about", "关于 Movuna"),
                    item("movuna-app-check-update", "检查更新…", false),
                    separator(),
                    item("movuna-app-preferences", "偏好设置…", true, "CmdOrCtrl+,"),
                    separator(),
                    standard(StandardItem::Services, "服务"),
                    separator(),
                    standard(StandardItem::Hide, "隐藏Movuna"),
                    standard(StandardItem::HideOthers, "隐藏其他"),
                    standard(StandardItem::ShowAll, "全部显示"),
                    separator(),
                    item("movuna-app-quit", "完全退出 Movuna", true, "CmdOrCtrl+Q"),
                }),
        submenu("编辑",
                {
                    standard(StandardItem::Undo),
                    standard(StandardItem::Redo),
                    separator(),
                    standard(StandardItem::Cut),
                    standard(StandardItem::Copy),
                    standard(StandardItem::Paste),
                    standard(StandardItem::SelectAll),
                }),
        submenu("显示", {standard(StandardItem::Fullscreen)}),
        // One "窗口" menu: the monitor entry heads the system window menu, so the bar never shows two
        // menus of the same title.
        submenu("窗口",
                {
                    item("movuna-app-runtime-monitor", "运行监控中心", true, "CmdOrCtrl+Alt+0"),
                    separator(),
                    standard(StandardItem::CloseWindow, "关闭"),
                    standard(StandardItem::Minimize, "最小化"),
                    standard(StandardItem::Zoom, "缩放"),
                    separator(),
                    standard(StandardItem::BringAllToFront, "前置全部窗口"),
                },
                SubmenuRole::Window),
        submenu("帮助", {}, SubmenuRole::Help),
    };
}

Result<std::string> StandaloneBackend::read_clipboard_text()
{
    return make_error(ErrorKind::NotFound, "剪贴板里没有可读取的文字");
}

Result<std::string> StandaloneBackend::add_download_tasks_from_text(std::string const&)
{
    return make_error(ErrorKind::Internal, std::string(UnavailableText));
}

Result<std::string> StandaloneBackend::start_tasks_from_tray()
{
    // The exit flag is looked at first, so a start after an exit request answers Cancelled rather
    // than the general "not available" error, and a caller can tell the two apart.
    if (exit_requested())
    {
        return make_error(ErrorKind::Cancelled, "Movuna 正在安全退出，已停止接收新任务");
    }
    return make_error(ErrorKind::Internal, std::string(UnavailableText));
}

Result<std::string> StandaloneBackend::pause_current_task_from_tray()
{
    return make_error(ErrorKind::Internal, std::string(UnavailableText));
}

Lifecycle::Lifecycle(platform::Platform& platform, Backend& backend, std::function<void(int)> end_process)
    : platform_(platform), backend_(backend), end_process_(std::move(end_process))
{
    if (!end_process_)
    {
        // std::_Exit runs no destructors and no exit handlers, so it does not wait for the threads
        // still at work. It need not flush open streams either, hence the flush before it.
        end_process_ = [](int code)
        {
            std::fflush(nullptr);
            std::_Exit(code);
        };
    }
}

Lifecycle::~Lifecycle()
{
    // Running actions hold a pointer to this object, so they must end before its members are
    // destroyed. A std::thread destroyed while still joinable would also terminate the program.
    join_action_threads();
}

void Lifecycle::show_main_window()
{
    (void)platform_.unminimize_window(MainWindowLabel);
    (void)platform_.show_window(MainWindowLabel);
    (void)platform_.focus_window(MainWindowLabel);
}

void Lifecycle::emit_lifecycle_action(std::string_view action, std::string_view message)
{
    std::string payload = R"({"action":)";
    json::append_string(payload, action);
    payload += R"(,"message":)";
    json::append_string(payload, message);
    payload += '}';
    platform_.emit(LifecycleActionEvent, std::move(payload), std::nullopt);
}

void Lifecycle::enqueue_open_targets(std::vector<LifecycleOpenTarget> const& targets)
{
    if (targets.empty())
    {
        return;
    }
    // The guard lives as long as this if statement, so the lock is free again before the event
    // goes out and a listener can drain the queue at once. With a broken lock the targets are
    // skipped.
    if (auto guard = pending_mutex_.lock())
    {
        for (auto const& target : targets)
        {
            if (std::find(pending_.begin(), pending_.end(), target) == pending_.end())
            {
                pending_.push_back(target);
            }
        }
    }
    // Sent also when nothing new was queued: the page may have missed the earlier event.
    platform_.emit(OpenTargetsEvent, "null", std::nullopt);
}

void Lifecycle::enqueue_launch_arguments(std::vector<std::string> const& arguments,
                                         std::string const& working_directory)
{
    enqueue_open_targets(parse_launch_arguments(arguments, working_directory));
}

void Lifecycle::enqueue_deep_link_urls(std::vector<std::string> const& urls)
{
    std::vector<LifecycleOpenTarget> kept;
    for (auto& target : parse_deep_link_targets(urls))
    {
        std::filesystem::path const path(target.value);
        std::error_code ec;
        (void)std::filesystem::status(path, ec);
        // Both calls use the overloads that set an error code instead of throwing. A status that
        // cannot be read, for instance behind a directory without access rights, is reported like
        // a missing file.
        if (ec || !std::filesystem::exists(path, ec))
        {
            // The message shows the file name without its directory. A path ending in "/" has an
            // empty file name and gets the placeholder, as does a name that is not valid UTF-8,
            // since the message becomes JSON text.
            std::string const name = path.filename().string();
            emit_lifecycle_action("error",
                                  "Movuna 链接中的文件不存在：" +
                                      (name.empty() || !valid_utf8(name) ? std::string("未知文件") : name));
            continue;
        }
        bool const reveal = target.kind == "reveal";
        // A link anyone can put on a web page must not run programs: the open service's rules apply.
        auto checked =
            local_open_server::check_open_target(path, reveal, local_open_server::Channel::DeepLink);
        // The opener receives the path the check returned, not the one from the link. A refusal is
        // turned into the same result type, so refused links and failed openings share the error
        // report below.
        Result<void> done = checked ? (reveal ? platform_.opener().reveal_path(checked.value())
                                              : platform_.opener().open_path(checked.value()))
                                    : Result<void>(checked.error());
        if (!done)
        {
            emit_lifecycle_action("error", "无法处理 Movuna 链接：" + done.error().message);
            continue;
        }
        // Reached after the file was opened or revealed, so an "open" or "reveal" target in the
        // queue tells the page of something done, whereas "link" and "libraryFile" targets are
        // still to be handled.
        kept.push_back(std::move(target));
    }
    enqueue_open_targets(kept);
}

void Lifecycle::handle_second_instance(std::vector<std::string> arguments,
                                       std::string const& working_directory)
{
    // Must come before the launch arguments are queued, because it removes the links from them.
    // The parameter is taken by value so that this can change it freely.
    std::vector<std::string> const links = split_deep_links(arguments);
    enqueue_launch_arguments(arguments, working_directory);
    if (!links.empty())
    {
        enqueue_deep_link_urls(links);
    }
    show_main_window();
    emit_lifecycle_action("focus", "已切回正在运行的 Movuna");
}

Result<std::vector<LifecycleOpenTarget>> Lifecycle::consume_lifecycle_open_targets()
{
    auto guard = pending_mutex_.lock();
    if (!guard)
    {
        return guard.error();
    }
    std::vector<LifecycleOpenTarget> taken;
    // Swapping under the lock hands each queued target out once: a second call right after this
    // one returns an empty list, and a target added meanwhile waits for the next call.
    taken.swap(pending_);
    return taken;
}

Result<void> Lifecycle::setup_application_menu()
{
    // The callback holds a bare pointer to this object, so the object must stay alive as long as
    // the platform can report menu choices. The tray's callback below depends on the same.
    return platform_.set_application_menu(
        application_menu_bar(), [this](std::string const& id) { handle_application_menu_event(id); });
}

Result<void> Lifecycle::setup_system_tray()
{
    platform::TraySpec spec;
    spec.id = std::string(TrayId);
    spec.tooltip = std::string(DefaultTooltip);
    spec.menu = tray_menu_entries();
    spec.menu_on_left_click = true;
    if (auto made =
            platform_.create_tray(spec, [this](std::string const& id) { handle_tray_menu_event(id); });
        !made)
    {
        return made;
    }
    {
        // Set after the tray has been created, so a snapshot is not sent to entries that do not
        // exist. The inner block frees this lock before the snapshot lock is taken.
        auto guard = tray_mutex_.lock();
        if (!guard)
        {
            return guard.error();
        }
        tray_ready_ = true;
    }
    // A snapshot applied before the tray existed changed nothing: apply the next one in full.
    if (auto guard = snapshot_mutex_.lock())
    {
        last_snapshot_.reset();
    }
    return {};
}

void Lifecycle::refresh_tray_menu(std::span<TrayTask const> tasks)
{
    // The counting is done here, on the caller's thread, because the span merely points at the
    // caller's tasks and may be dangling by the time the job runs. The job carries its own copy of
    // the result.
    platform_.post([this, snapshot = compute_tray_snapshot(tasks)] { apply_tray_menu_snapshot(snapshot); });
}

void Lifecycle::apply_tray_menu_snapshot(TrayTaskSnapshot const& snapshot)
{
    // A broken lock skips the comparison and not the update: the tray is then set again with
    // possibly equal values, which costs a few calls but keeps it current.
    if (auto guard = snapshot_mutex_.lock())
    {
        if (last_snapshot_ && *last_snapshot_ == snapshot)
        {
            return;
        }
    }
    bool ready = false;
    if (auto guard = tray_mutex_.lock())
    {
        ready = tray_ready_;
    }
    if (ready)
    {
        (void)platform_.set_tray_item("movuna-tray-start", snapshot.start_label, snapshot.start_enabled);
        (void)platform_.set_tray_item("movuna-tray-pause", snapshot.pause_label, snapshot.pause_enabled);
        (void)platform_.set_tray_tooltip(snapshot.tooltip);
    }
    if (auto guard = snapshot_mutex_.lock())
    {
        // Stored even when the tray was not ready, so the same snapshot would be taken as already
        // applied later; setup_system_tray clears it for that reason.
        last_snapshot_ = snapshot;
    }
}

// Called on the main thread, so paste, start and pause go to threads of their own and the menu
// does not freeze while they work. An id without a branch here does nothing.
void Lifecycle::handle_tray_menu_event(std::string const& id)
{
    if (id == "movuna-tray-toggle")
    {
        show_main_window();
    }
    else if (id == "movuna-tray-paste")
    {
        spawn_action([this] { handle_tray_paste(); });
    }
    else if (id == "movuna-tray-start")
    {
        spawn_action([this] { report(backend_.start_tasks_from_tray()); });
    }
    else if (id == "movuna-tray-pause")
    {
        spawn_action([this] { report(backend_.pause_current_task_from_tray()); });
    }
    else if (id == "movuna-tray-settings")
    {
        show_main_window();
        emit_lifecycle_action("preferences", "已从系统托盘打开偏好设置");
    }
    else if (id == "movuna-tray-logs")
    {
        show_main_window();
        show_runtime_monitor_window();
        emit_lifecycle_action("logs", "已从系统托盘打开运行日志");
    }
    else if (id == "movuna-tray-about")
    {
        show_main_window();
        emit_lifecycle_action("about", "已从系统托盘打开关于 Movuna");
    }
    else if (id == "movuna-tray-quit")
    {
        request_safe_exit(false);
    }
}

// Sends the same action words as the tray ("about", "preferences", "logs"), so the page can treat
// both menus alike; the message tells where the choice came from.
void Lifecycle::handle_application_menu_event(std::string const& id)
{
    if (id == "movuna-app-about")
    {
        show_main_window();
        emit_lifecycle_action("about", "已从应用菜单打开关于 Movuna");
    }
    else if (id == "movuna-app-preferences")
    {
        show_main_window();
        emit_lifecycle_action("preferences", "已从应用菜单打开偏好设置");
    }
    else if (id == "movuna-app-runtime-monitor")
    {
        show_main_window();
        show_runtime_monitor_window();
        emit_lifecycle_action("logs", "已从应用菜单打开运行监控中心");
    }
    else if (id == "movuna-app-quit")
    {
        request_safe_exit(false);
    }
}

void Lifecycle::show_runtime_monitor_window()
{
    // Reusing an existing window keeps a single monitor under this label. A window created here
    // needs none of the three calls at the end, which serve one that may be minimised, hidden or
    // behind others.
    if (!platform_.has_window(RuntimeMonitorWindowLabel))
    {
        // An application page of its own; the page picks the monitor view from the query.
        platform::WindowOptions options;
        options.label = RuntimeMonitorWindowLabel;
        options.url = "index.html?window=runtime-monitor";
        options.title = "运行监控中心";
        options.width = 1120;
        options.height = 780;
        options.min_width = 860;
        options.min_height = 560;
        options.center = true;
        (void)platform_.create_window(options);
        return;
    }
    (void)platform_.unminimize_window(RuntimeMonitorWindowLabel);
    (void)platform_.show_window(RuntimeMonitorWindowLabel);
    (void)platform_.focus_window(RuntimeMonitorWindowLabel);
}

bool Lifecycle::handle_close_request(std::string_view label)
{
    // Comes before the label tests: once an exit or an update install is under way, hiding the
    // main window or asking the settings page would hold up the closing.
    if (backend_.exit_requested() || backend_.update_installing())
    {
        return true;
    }
    if (label == page_events::SettingsWindowLabel)
    {
        // The title-bar button and Alt+F4 must not drop unsaved preferences without asking: the page
        // asks as its own close button does, and hides itself when the user agrees.
        platform_.emit(page_events::SettingsCloseRequestEvent, "null", std::string(label));
        return false;
    }
    if (label != MainWindowLabel)
    {
        return true;
    }
    (void)platform_.hide_window(MainWindowLabel);
    backend_.write_status_text(std::string(HiddenStatusText));
    return false;
}

// The first request is refused and replaced by the safe exit, which quits by itself when the
// saving is done. Once the exit flag is set, further requests pass.
bool Lifecycle::handle_exit_request()
{
    if (backend_.exit_requested() || backend_.update_installing())
    {
        return true;
    }
    request_safe_exit(true);
    return false;
}

void Lifecycle::request_safe_exit(bool system_exit)
{
    // The flag is set and its old value read in one step, so of two requests arriving together,
    // say from the tray and from the desktop, exactly one sees false and goes on.
    if (backend_.mark_exit_requested())
    {
        return;
    }
    spawn_action(
        [this, system_exit]
        {
            if (auto prepared = backend_.prepare_for_safe_exit(system_exit); !prepared)
            {
                if (prepared.error().kind == ErrorKind::Cancelled)
                {
                    // The stuck holder keeps the lock, so neither the status text nor the monitors
                    // nor the event loop's teardown could finish.
                    end_process_(0);
                    // Needed although the default end_process_ does not come back: a replacement
                    // that merely records the call does, and the code below would then go on to
                    // quit a second time.
                    return;
                }
                // Any other failure is noted in the status text but does not stop the exit: the
                // workers are still waited for and the program still quits.
                backend_.write_status_text("安全退出保存失败：" + prepared.error().message);
            }
            // Follows the preparation, which has asked the workers to stop; waiting for them
            // before that could use up the time limit on threads that had not been told yet.
            if (auto const stuck = backend_.join_tracked_monitors(); !stuck.empty())
            {
                // A worker busy in work that never looks at its stop request: the teardown would wait
                // for it for ever. Every save is atomic, so the files already saved stand.
                std::string names;
                for (auto const& name : stuck)
                {
                    // The separator goes in front of each name but the first, so "a" and "b" give
                    // "a、b".
                    names += names.empty() ? name : "、" + name;
                }
                std::fprintf(stderr, "[Movuna] 安全退出：后台线程未在限时内结束，直接退出：%s\n", names.c_str());
                end_process_(0);
                return;
            }
            platform_.quit(0);
        });
}

void Lifecycle::join_action_threads()
{
    std::list<std::thread> threads;
    {
        std::scoped_lock lock(threads_mutex_);
        // The list is emptied under the lock and joined outside it, so a running action that
        // itself calls spawn_action does not wait for a lock held by its own joiner. Must not be
        // called from an action thread, which cannot join itself.
        threads.swap(threads_);
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
}

// The body must not let an exception out, since one leaving a thread's function terminates the
// program. The catch below covers a thread that could not be started, not what the body does.
void Lifecycle::spawn_action(std::function<void()> body)
{
    try
    {
        // The thread is created inside the list while the lock is held, so join_action_threads
        // cannot miss one that is already running. If creation fails, the list is left unchanged.
        std::scoped_lock lock(threads_mutex_);
        threads_.emplace_back(std::move(body));
    }
    catch (std::system_error const&)
    {
        // No thread: the tray stays usable, the user can choose the entry again.
        emit_lifecycle_action("error", "系统繁忙，无法执行托盘操作，请稍后重试");
    }
}

void Lifecycle::handle_tray_paste()
{
    auto text = backend_.read_clipboard_text();
    // A clipboard error is passed on as the outcome and no tasks are added, so both failures end
    // in the same error message below.
    Result<std::string> added =
        text ? backend_.add_download_tasks_from_text(text.value()) : Result<std::string>(text.error());
    // Window calls belong to the main thread; the event below is queued behind this job.
    platform_.post([this] { show_main_window(); });
    if (added)
    {
        emit_lifecycle_action("tasks", added.value());
    }
    else
    {
        emit_lifecycle_action("error", "托盘粘贴失败：" + added.error().message);
    }
}

// Success leaves the windows as they are and just informs the page; a failure also brings the main
// window up so that the error is seen. Paste differs: it shows the window either way.
void Lifecycle::report(Result<std::string> const& outcome)
{
    if (outcome)
    {
        emit_lifecycle_action("tasks", outcome.value());
        return;
    }
    // Window calls belong to the main thread.
    platform_.post([this] { show_main_window(); });
    emit_lifecycle_action("error", outcome.error().message);
}

} // namespace tray_lifecycle
