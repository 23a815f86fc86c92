#include "platform/gtk/gtk_platform.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/answer_pickup.hpp"
#include "platform/gtk/script_dialog.hpp"
#include "platform/linux/inotify_watcher.hpp"
#include "platform/linux/xdg_opener.hpp"

namespace platform::gtk
{
namespace
{

constexpr char const* BridgeHandlerName = "movuna";

// Defines how pages receive events; the UI's bridge listens on this function.
constexpr char const* EventScript = "window.__movunaReceiveEvent && window.__movunaReceiveEvent(%s, %s);";

// Without a GPU, WebKit's GPU painting runs on Mesa's software rasteriser, whose threads in the web
// process crash now and then beside the compositor's (a dead page mid-use). Painting on the CPU keeps
// one GL user, the compositor, and costs no more there. A render node is what any usable GPU offers.
// Set before any thread starts or any web process is spawned (they inherit it); a value the user set
// stays.
void choose_painting()
{
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/dev/dri", error))
    {
        if (entry.path().filename().string().starts_with("renderD"))
        {
            return;
        }
    }
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

void run_posted(gpointer data)
{
    auto* job = static_cast<std::function<void()>*>(data);
    (*job)();
}

gboolean run_posted_once(gpointer data)
{
    run_posted(data);
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

std::string json_string(std::string_view text)
{
    // Event names are ASCII identifiers; escape the few characters that could end the literal anyway.
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
        }
        if (static_cast<unsigned char>(c) < 0x20)
        {
            continue;
        }
        out += c;
    }
    out += '"';
    return out;
}

std::string html_text(std::string_view text)
{
    std::string out;
    for (char c : text)
    {
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Shown by the in-app browser in place of a page that could not be loaded. Its document is not the
// failed site's (the base is about:blank), so the page script stays out and the retry is a plain
// navigation that passes the navigation check again.
std::string load_error_page(std::string const& uri)
{
    std::string const address = html_text(uri);
    return R"(<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>无法打开页面</title><style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f5f7fb;color:#1f2330;
font:14px/1.7 "Noto Sans CJK SC","Microsoft YaHei UI",sans-serif}
main{max-width:560px;padding:28px 32px;background:#fff;border:1px solid #e3e6ef;border-radius:12px}
h1{margin:0 0 8px;font-size:20px}p{margin:0 0 8px}.address{color:#5b6275;word-break:break-all;font-size:12px}
.actions{display:flex;gap:8px;margin-top:16px}button{font:inherit;padding:6px 18px;border-radius:8px;border:1px solid #cfd4e2;background:#fff;cursor:pointer}
button.primary{background:#3a5bd9;border-color:#3a5bd9;color:#fff}
</style></head><body data-url=")" + address + R"("><main role="alert"><h1>无法打开页面</h1>
<p>内置浏览器没能连接到这个网页，可能是网络未连接，或网站暂时无法访问。</p>
<p class="address">)" + address + R"(</p><p>请检查网络连接后点击“重试”。</p>
<div class="actions"><button class="primary" id="retry" type="button">重试</button><button id="back" type="button">返回上一页</button></div>
</main><script>
document.getElementById("retry").addEventListener("click", function () { location.href = document.body.dataset.url; });
document.getElementById("back").addEventListener("click", function () { history.back(); });
</script></body></html>)";
}

// "CmdOrCtrl+Alt+0" -> "<Control><Alt>0"; "CmdOrCtrl+," -> "<Control>comma".
std::string gtk_accelerator(std::string_view accelerator)
{
    std::string out;
    std::size_t start = 0;
    while (start <= accelerator.size())
    {
        auto const plus = accelerator.find('+', start);
        bool const last = plus == std::string_view::npos || plus + 1 >= accelerator.size();
        std::string_view const part = last ? accelerator.substr(start) : accelerator.substr(start, plus - start);
        if (!last)
        {
            if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Cmd")
            {
                out += "<Control>";
            }
            else if (part == "Alt" || part == "Option")
            {
                out += "<Alt>";
            }
            else if (part == "Shift")
            {
                out += "<Shift>";
            }
            start = plus + 1;
            continue;
        }
        out += part == "," ? std::string("comma") : std::string(part);
        break;
    }
    return out;
}

Result<std::string> read_clipboard_now()
{
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr)
    {
        return make_error(ErrorKind::Io, "无法打开剪贴板");
    }
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (text == nullptr)
    {
        return std::string();
    }
    std::string out(text);
    g_free(text);
    return out;
}

Result<void> set_clipboard_image_now(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba)
{
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr)
    {
        return make_error(ErrorKind::Io, "无法打开剪贴板");
    }
    auto* held = new std::vector<std::uint8_t>(std::move(rgba));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, held);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes,
                                                  GDK_COLORSPACE_RGB,
                                                  TRUE,
                                                  8,
                                                  static_cast<int>(width),
                                                  static_cast<int>(height),
                                                  static_cast<int>(width) * 4);
    g_bytes_unref(bytes);
    if (pixbuf == nullptr)
    {
        return make_error(ErrorKind::Io, "剪贴板无法接收该图片");
    }
    // The clipboard keeps its own reference and serves the picture as PNG and the other image targets.
    gtk_clipboard_set_image(clipboard, pixbuf);
    g_object_unref(pixbuf);
    return {};
}

class GtkPlatform final : public Platform
{
public:
    explicit GtkPlatform(GtkOptions options) : options_(std::move(options)), main_thread_(std::this_thread::get_id())
    {
        choose_painting();
    }
    ~GtkPlatform() override = default;

    int run(Application& application, std::vector<WindowOptions> const& initial_windows) override
    {
        application_ = &application;
        context_ = create_context();
        webkit_web_context_register_uri_scheme(context_, std::string(AppScheme).c_str(), on_scheme_request, this, nullptr);
        webkit_web_context_register_uri_scheme(context_, std::string(BrowserScheme).c_str(), on_browser_scheme_request, this,
                                               nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(AppScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(AppScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(BrowserScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(BrowserScheme).c_str());
        // The application's pages show the library's images and play its videos from file:// addresses;
        // WebKit's player takes no custom scheme. Other pages keep no access to local files.
        webkit_security_manager_register_uri_scheme_as_local(security, std::string(AppScheme).c_str());
        g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
        if (options_.allow_automation)
        {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
        }
        for (auto const& window : initial_windows)
        {
            create_window(window);
        }
        // The desktop's quit (session end, kill) becomes the application's own safe exit.
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        {
            g_unix_signal_add(signal_number, on_exit_signal, this);
        }
        application.on_ready();
        gtk_main();
        application_ = nullptr;
        return exit_code_;
    }

    void quit(int exit_code) override
    {
        post([this, exit_code] {
            exit_code_ = exit_code;
            gtk_main_quit();
        });
    }

    void post(std::function<void()> job) override
    {
        auto* heap = new std::function<void()>(std::move(job));
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_once, heap, delete_posted);
    }

    void emit(std::string_view name, std::string payload_json, std::optional<std::string> target_label) override
    {
        std::string script(std::strlen(EventScript) + name.size() + payload_json.size() + 16, '\0');
        int const n = std::snprintf(script.data(), script.size(), EventScript, json_string(name).c_str(), payload_json.c_str());
        script.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        post([this, script = std::move(script), target = std::move(target_label)] {
            for (auto& [label, window] : windows_)
            {
                if (target && *target != label)
                {
                    continue;
                }
                // Events are for application pages only.
                char const* uri = webkit_web_view_get_uri(window.view);
                if (uri == nullptr || !std::string_view(uri).starts_with(AppOrigin))
                {
                    continue;
                }
                webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
            }
        });
    }

    void set_default_icon(RgbaIcon icon) override
    {
        if (icon.pixels == nullptr || icon.width == 0 || icon.height == 0)
        {
            return;
        }
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                     static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                                     nullptr, nullptr);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }

    bool create_window(WindowOptions const& options) override
    {
        if (!on_main_thread())
        {
            return on_main([this, &options] { return create_window(options); });
        }
        if (windows_.contains(options.label))
        {
            return false;
        }
        WindowRecord record = window_shell(options.label, options.title, options.width, options.height, options.min_width,
                                           options.min_height);
        gtk_window_set_resizable(record.window, options.resizable);
        gtk_window_set_decorated(record.window, options.decorations);
        gtk_window_set_keep_above(record.window, options.always_on_top ? TRUE : FALSE);
        if (options.center)
        {
            gtk_window_set_position(record.window, GTK_WIN_POS_CENTER);
        }

        record.content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(record.content, BridgeHandlerName, nullptr);
        if (!options_.application_page_script.empty())
        {
            WebKitUserScript* script = webkit_user_script_new(
                options_.application_page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(record.content, script);
            webkit_user_script_unref(script);
        }
        // Every application window can be driven when automation is allowed (end-to-end tests).
        bool const automated = options_.allow_automation;
        // Only application pages open in these windows, and they start media only where the user asked
        // for it (the standalone player plays the video it was opened for): sound needs no extra gesture.
        WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
        record.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                   record.content, "is-controlled-by-automation", automated,
                                                   "website-policies", policies, nullptr));
        g_object_unref(policies);
        WebKitSettings* settings = webkit_web_view_get_settings(record.view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // The application's scheme counts as local (see run()); a local page may load its own scripts
        // and styles (module scripts are fetched like any request) only with this. Remote pages are not
        // local, so it grants them nothing.
        webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
        // A copy button writes the clipboard once the back end has answered, after the click's user
        // gesture has lapsed; WebKit refuses that unless the page may use the clipboard. These views
        // only ever show the application's own pages (see on_decide_policy).
        webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
        WindowRecord* stored = keep_window(options.label, std::move(record));
        g_signal_connect(stored->view, "decide-policy", G_CALLBACK(on_decide_policy), stored);
        g_signal_connect(stored->view, "notify::title", G_CALLBACK(on_page_title), stored);
        g_signal_connect(stored->view, "script-dialog", G_CALLBACK(on_script_dialog), stored);
        // Ahead of the view's own handlers, which still get every drag and drop.
        g_signal_connect(stored->view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
        g_signal_connect(stored->view, "drag-drop", G_CALLBACK(on_drag_drop), stored);
        g_signal_connect(stored->window, "delete-event", G_CALLBACK(on_delete_event), stored);
        g_signal_connect(stored->window, "destroy", G_CALLBACK(on_window_destroyed), stored);

        webkit_web_view_load_uri(stored->view, (std::string(AppOrigin) + "/" + options.url).c_str());
        if (options.maximized)
        {
            gtk_window_maximize(stored->window);
        }
        present(*stored, options.visible, options.focus);
        return true;
    }

    bool show_window(std::string_view label) override
    {
        if (!on_main_thread())
        {
            return on_main([this, label] { return show_window(label); });
        }
        WindowRecord* window = find(label);
        if (window == nullptr)
        {
            return false;
        }
        gtk_widget_show_all(GTK_WIDGET(window->window));
        return true;
    }

    bool hide_window(std::string_view label) override
    {
        if (!on_main_thread())
        {
            return on_main([this, label] { return hide_window(label); });
        }
        WindowRecord* window = find(label);
        if (window == nullptr)
        {
            return false;
        }
        gtk_widget_hide(GTK_WIDGET(window->window));
        return true;
    }

    bool focus_window(std::string_view label) override
    {
        if (!on_main_thread())
        {
            return on_main([this, label] { return focus_window(label); });
        }
        WindowRecord* window = find(label);
        if (window == nullptr)
        {
            return false;
        }
        gtk_window_present(window->window);
        return true;
    }

    // Asked from command and worker threads while the main thread opens and closes windows, so it reads
    // the labels kept beside the records rather than the records themselves.
    bool has_window(std::string_view label) const override
    {
        std::scoped_lock lock(labels_mutex_);
        return labels_.contains(label);
    }

    bool unminimize_window(std::string_view label) override
    {
        if (!on_main_thread())
        {
            return on_main([this, label] { return unminimize_window(label); });
        }
        WindowRecord* window = find(label);
        if (window == nullptr)
        {
            return false;
        }
        gtk_window_deiconify(window->window);
        return true;
    }

    Result<void> create_tray(TraySpec const& spec, MenuHandler handler) override
    {
        tray_handler_ = std::move(handler);
        tray_menu_ = GTK_MENU(gtk_menu_new());
        g_object_ref_sink(tray_menu_);
        for (auto const& entry : spec.menu)
        {
            GtkWidget* widget = nullptr;
            if (entry.kind == MenuItemKind::Separator)
            {
                widget = gtk_separator_menu_item_new();
            }
            else
            {
                widget = gtk_menu_item_new_with_label(entry.label.c_str());
                gtk_widget_set_sensitive(widget, entry.enabled);
                auto* id = new std::string(entry.id);
                g_signal_connect_data(widget, "activate", G_CALLBACK(on_tray_item), id,
                                      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                                      GConnectFlags(0));
                g_object_set_data(G_OBJECT(widget), "movuna-platform", this);
                tray_items_.emplace(entry.id, GTK_MENU_ITEM(widget));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), widget);
        }
        gtk_widget_show_all(GTK_WIDGET(tray_menu_));
        std::string const icon = tray_icon_path();
        // A desktop without a status-notifier host just never shows the indicator; nothing fails.
        indicator_ = app_indicator_new(spec.id.c_str(), icon.empty() ? "video-x-generic" : icon.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (indicator_ == nullptr)
        {
            return make_error(ErrorKind::Internal, "无法创建系统托盘图标");
        }
        app_indicator_set_title(indicator_, spec.tooltip.c_str());
        app_indicator_set_menu(indicator_, tray_menu_);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        if (!options_.tray_item_on_signal.empty())
        {
            g_unix_signal_add(SIGUSR2, on_tray_signal, this);
        }
        return {};
    }

    bool set_tray_item(std::string_view id, std::string const& label, bool enabled) override
    {
        auto it = tray_items_.find(id);
        if (it == tray_items_.end())
        {
            return false;
        }
        gtk_menu_item_set_label(it->second, label.c_str());
        gtk_widget_set_sensitive(GTK_WIDGET(it->second), enabled);
        return true;
    }

    bool set_tray_tooltip(std::string const& tooltip) override
    {
        if (indicator_ == nullptr)
        {
            return false;
        }
        app_indicator_set_title(indicator_, tooltip.c_str());
        return true;
    }

    Result<void> set_application_menu(std::vector<MenuItem> const& menus, MenuHandler handler) override
    {
        WindowRecord* main = find("main");
        if (main == nullptr)
        {
            return make_error(ErrorKind::Internal, "无法创建应用菜单：主窗口不存在");
        }
        menu_handler_ = std::move(handler);
        GtkAccelGroup* accelerators = gtk_accel_group_new();
        gtk_window_add_accel_group(main->window, accelerators);
        GtkWidget* bar = gtk_menu_bar_new();
        for (auto const& menu : menus)
        {
            gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_menu_entry(menu, accelerators, main));
        }
        g_object_unref(accelerators);
        gtk_box_pack_start(main->box, bar, FALSE, FALSE, 0);
        gtk_widget_show_all(bar);
        // The page keeps the size its window definition gives it: the window grows by the bar.
        int bar_height = 0;
        gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
        int width = 0;
        int height = 0;
        gtk_window_get_default_size(main->window, &width, &height);
        if (width > 0 && height > 0)
        {
            gtk_window_resize(main->window, width, height + bar_height);
        }
        return {};
    }

    Result<std::string> clipboard_text() override
    {
        if (std::this_thread::get_id() == main_thread_)
        {
            return read_clipboard_now();
        }
        using Answer = std::promise<Result<std::string>>;
        auto promise = std::make_shared<Answer>();
        auto answer = promise->get_future();
        // Asked without waiting on the main thread: the page polls the clipboard every second, and a
        // nested main loop there would run other windows' handlers in the middle of whatever was under way.
        post(
            [promise]
            {
                GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                if (clipboard == nullptr)
                {
                    promise->set_value(make_error(ErrorKind::Io, "无法打开剪贴板"));
                    return;
                }
                gtk_clipboard_request_text(
                    clipboard,
                    [](GtkClipboard*, gchar const* text, gpointer data)
                    {
                        std::unique_ptr<std::shared_ptr<Answer>> const held(
                            static_cast<std::shared_ptr<Answer>*>(data));
                        (*held)->set_value(text == nullptr ? std::string() : std::string(text));
                    },
                    new std::shared_ptr<Answer>(promise));
            });
        // A main thread stuck elsewhere, or an owner that never answers, must not hang the caller for good.
        if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        {
            return make_error(ErrorKind::Io, "读取剪贴板超时，请稍后重试");
        }
        return answer.get();
    }

    Result<void> set_clipboard_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba) override
    {
        if (width == 0 || height == 0 || width > INT32_MAX / 4 || height > INT32_MAX ||
            rgba.size() != std::uint64_t{4} * width * height)
        {
            return make_error(ErrorKind::Invalid, "图片数据无效");
        }
        if (std::this_thread::get_id() == main_thread_)
        {
            return set_clipboard_image_now(width, height, std::move(rgba));
        }
        auto promise = std::make_shared<std::promise<Result<void>>>();
        auto answer = promise->get_future();
        post([promise, width, height, pixels = std::move(rgba)]() mutable
             { promise->set_value(set_clipboard_image_now(width, height, std::move(pixels))); });
        if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        {
            return make_error(ErrorKind::Io, "写入剪贴板超时，请稍后重试");
        }
        return answer.get();
    }

    void notify(std::string const& title, std::string const& body, std::string const& group) override
    {
        post([title, body, group] {
            if (!notify_is_initted() && !notify_init("Movuna"))
            {
                return;
            }
            NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
            if (!group.empty())
            {
                // The freedesktop protocol has no group of its own; a vendor hint carries it.
                notify_notification_set_hint(note, "x-movuna-group", g_variant_new_string(group.c_str()));
            }
            (void)notify_notification_show(note, nullptr); // no notification daemon: dropped
            g_object_unref(note);
        });
    }

    Opener& opener() override { return opener_; }

    void pick_files(std::string parent_label, PickerRequest request, PickerDone done) override
    {
        post([this, parent_label = std::move(parent_label), request = std::move(request), done = std::move(done)]() mutable {
            WindowRecord* parent = find(parent_label);
            show_picker(parent != nullptr ? parent->window : nullptr, request, std::move(done));
        });
    }

    Result<std::unique_ptr<FolderWatcher>> create_folder_watcher(FolderSink sink) override
    {
        return inotify_watcher::InotifyWatcher::create(std::move(sink));
    }

    void deliver_second_instance(std::vector<std::string> arguments, std::string working_directory) override
    {
        post([this, arguments = std::move(arguments), working_directory = std::move(working_directory)]() mutable {
            if (application_ != nullptr)
            {
                application_->on_second_instance(std::move(arguments), std::move(working_directory));
            }
        });
    }

    bool create_browser_window(BrowserWindowOptions const& options, BrowserWindowHandlers handlers) override
    {
        if (!on_main_thread())
        {
            return on_main([this, &options, &handlers] { return create_browser_window(options, std::move(handlers)); });
        }
        if (windows_.contains(options.label))
        {
            return false;
        }
        WindowRecord record = window_shell(options.label, options.title, options.width, options.height, options.min_width,
                                           options.min_height);
        record.browser = true;
        record.offscreen = options.offscreen;
        record.handlers = std::move(handlers);
        if (options.center)
        {
            gtk_window_set_position(record.window, GTK_WIN_POS_CENTER);
        }
        record.content = webkit_user_content_manager_new();
        // The page script reports through the same handler as application pages; the shell accepts only
        // the browser bridge event from this window.
        webkit_user_content_manager_register_script_message_handler_with_reply(record.content, BridgeHandlerName, nullptr);
        if (!options.init_script.empty())
        {
            WebKitUserScript* script =
                webkit_user_script_new(options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(record.content, script);
            webkit_user_script_unref(script);
        }
        WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
            "autoplay", options.allow_autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
        record.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                   record.content, "is-controlled-by-automation",
                                                   options_.allow_automation, "website-policies", policies, nullptr));
        g_object_unref(policies);
        WebKitSettings* settings = webkit_web_view_get_settings(record.view);
        if (options.allow_autoplay)
        {
            webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
        }
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        if (!options.user_agent.empty())
        {
            webkit_settings_set_user_agent(settings, options.user_agent.c_str());
        }
        WindowRecord* stored = keep_window(options.label, std::move(record));
        g_signal_connect(stored->view, "decide-policy", G_CALLBACK(on_browser_decide_policy), stored);
        g_signal_connect(stored->view, "create", G_CALLBACK(on_browser_create), stored);
        g_signal_connect(stored->view, "load-changed", G_CALLBACK(on_browser_load_changed), stored);
        g_signal_connect(stored->view, "load-failed", G_CALLBACK(on_browser_load_failed), stored);
        g_signal_connect(stored->view, "resource-load-started", G_CALLBACK(on_browser_resource_started), stored);
        g_signal_connect(stored->view, "script-dialog", G_CALLBACK(on_script_dialog), stored);
        g_signal_connect(stored->window, "configure-event", G_CALLBACK(on_browser_configure), stored);
        g_signal_connect(stored->window, "window-state-event", G_CALLBACK(on_browser_window_state), stored);
        g_signal_connect(stored->window, "delete-event", G_CALLBACK(on_browser_delete_event), stored);
        g_signal_connect(stored->window, "destroy", G_CALLBACK(on_window_destroyed), stored);

        webkit_web_view_load_uri(stored->view, options.url.c_str());
        if (options.fullscreen)
        {
            gtk_window_fullscreen(stored->window);
        }
        if (options.offscreen)
        {
            // Realised at its size inside a top-level that is never shown: WebKit starts no media for a
            // view in an offscreen window (it never counts as in a window), so one would capture nothing.
            gtk_widget_show(GTK_WIDGET(stored->box));
            gtk_widget_show(GTK_WIDGET(stored->view));
            gtk_widget_realize(GTK_WIDGET(stored->view));
            GtkAllocation area{0, 0, static_cast<int>(options.width), static_cast<int>(options.height)};
            gtk_widget_size_allocate(GTK_WIDGET(stored->window), &area);
        }
        else
        {
            present(*stored, options.visible, options.focus);
        }
        return true;
    }

    std::optional<std::vector<BrowserCookie>> browser_cookies(std::string_view label, std::string const& url) override
    {
        // The engine answers through the main loop, which this thread would block if it were the main one.
        if (on_main_thread())
        {
            return std::nullopt;
        }
        using Answer = std::optional<std::vector<BrowserCookie>>;
        auto done = std::make_shared<std::promise<Answer>>();
        auto answer = done->get_future();
        post([this, label = std::string(label), url, done] {
            WindowRecord* window = find(label);
            if (window == nullptr || !window->browser)
            {
                done->set_value(std::nullopt);
                return;
            }
            WebKitCookieManager* manager =
                webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(window->view));
            webkit_cookie_manager_get_cookies(manager, url.c_str(), nullptr, on_cookies,
                                              new std::shared_ptr<std::promise<Answer>>(done));
        });
        if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        {
            return std::nullopt;
        }
        return answer.get();
    }

    bool load_browser_url(std::string_view label, std::string const& url) override
    {
        return on_main([this, label, &url] {
            WindowRecord* window = find(label);
            if (window == nullptr || !window->browser)
            {
                return false;
            }
            webkit_web_view_load_uri(window->view, url.c_str());
            return true;
        });
    }

    bool run_browser_script(std::string_view label, std::string const& script) override
    {
        return on_main([this, label, &script] {
            WindowRecord* window = find(label);
            if (window == nullptr || !window->browser)
            {
                return false;
            }
            webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            return true;
        });
    }

    std::optional<std::string> browser_url(std::string_view label) override
    {
        return on_main([this, label]() -> std::optional<std::string> {
            WindowRecord* window = find(label);
            if (window == nullptr || !window->browser)
            {
                return std::nullopt;
            }
            char const* uri = webkit_web_view_get_uri(window->view);
            return uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
        });
    }

    std::optional<WindowGeometry> window_geometry(std::string_view label) override
    {
        return on_main([this, label]() -> std::optional<WindowGeometry> {
            WindowRecord* window = find(label);
            if (window == nullptr)
            {
                return std::nullopt;
            }
            // GTK 3 sizes are in logical points already (device pixels divided by the scale factor).
            int width = 0;
            int height = 0;
            gtk_window_get_size(window->window, &width, &height);
            return WindowGeometry{static_cast<double>(width), static_cast<double>(height),
                                  gtk_window_is_maximized(window->window) == TRUE, window->fullscreen};
        });
    }

    bool set_window_maximized(std::string_view label, bool maximized) override
    {
        return on_main([this, label, maximized] {
            WindowRecord* window = find(label);
            if (window == nullptr)
            {
                return false;
            }
            maximized ? gtk_window_maximize(window->window) : gtk_window_unmaximize(window->window);
            return true;
        });
    }

    bool set_window_fullscreen(std::string_view label, bool fullscreen) override
    {
        return on_main([this, label, fullscreen] {
            WindowRecord* window = find(label);
            if (window == nullptr)
            {
                return false;
            }
            fullscreen ? gtk_window_fullscreen(window->window) : gtk_window_unfullscreen(window->window);
            return true;
        });
    }

    bool resize_window(std::string_view label, int width, int height) override
    {
        return on_main([this, label, width, height] {
            WindowRecord* window = find(label);
            if (window == nullptr || width <= 0 || height <= 0)
            {
                return false;
            }
            gtk_window_resize(window->window, width, height);
            return true;
        });
    }

    bool begin_window_drag(std::string_view label) override
    {
        return on_main([this, label] {
            WindowRecord* window = find(label);
            if (window == nullptr)
            {
                return false;
            }
            // The press reached the page, not GTK, so the drag starts from where the pointer is now.
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window->window))));
            if (pointer == nullptr)
            {
                return false;
            }
            int x = 0;
            int y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(window->window, 1, x, y, gtk_get_current_event_time());
            return true;
        });
    }

    bool close_window(std::string_view label) override
    {
        return on_main([this, label] {
            WindowRecord* window = find(label);
            if (window == nullptr)
            {
                return false;
            }
            if (window->offscreen)
            {
                // Never shown, so no close request can go through a window manager.
                gtk_widget_destroy(GTK_WIDGET(window->window));
            }
            else
            {
                close_script_dialogs(window->window);
                gtk_window_close(window->window);
            }
            return true;
        });
    }

    void set_browser_scheme_handler(BrowserSchemeHandler handler) override
    {
        std::scoped_lock lock(scheme_handler_mutex_);
        browser_scheme_handler_ = std::move(handler);
    }

private:
    struct WindowRecord
    {
        GtkPlatform* platform = nullptr;
        std::string label;
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;
        GtkBox* box = nullptr; // menu bar (main window only) above the view
        // Browser windows only: the application's callbacks, the last content size reported (a move
        // reports nothing) and the full-screen state.
        bool browser = false;
        BrowserWindowHandlers handlers;
        int last_width = 0;
        int last_height = 0;
        bool fullscreen = false;
        bool offscreen = false;
        // Browser windows: the view shows the load-error page, from the failure until the next
        // navigation of the top frame; its own load events are not the application's page loads.
        bool showing_load_error = false;
    };

    // Puts the window's view in its box, keeps the record and routes the page's bridge messages to it.
    WindowRecord* keep_window(std::string const& label, WindowRecord record)
    {
        record.box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
        gtk_box_pack_end(record.box, GTK_WIDGET(record.view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(record.window), GTK_WIDGET(record.box));
        WindowRecord* stored = &windows_.emplace(label, std::move(record)).first->second;
        {
            std::scoped_lock lock(labels_mutex_);
            labels_.emplace(label);
        }
        std::string const signal = std::string("script-message-with-reply-received::") + BridgeHandlerName;
        g_signal_connect(stored->content, signal.c_str(), G_CALLBACK(on_script_message), stored);
        return stored;
    }

    // Shows the desktop's file chooser without waiting for it; `done` runs from its response.
    static void show_picker(GtkWindow* parent, PickerRequest const& request, PickerDone done)
    {
        GtkFileChooserAction const action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
        char const* fallback_title = request.save ? "保存" : request.directory ? "选择文件夹" : "打开";
        char const* accept = request.save ? "保存" : request.directory ? "选择" : "打开";
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            request.title.empty() ? fallback_title : request.title.c_str(), parent, action, accept, "取消");
        if (native == nullptr)
        {
            done(make_error(ErrorKind::Internal, "无法打开文件选择窗口"));
            return;
        }
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, !request.save && request.multiple);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, request.save);
        for (auto const& entry : request.filters)
        {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, entry.name.c_str());
            for (auto const& extension : entry.extensions)
            {
                gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
            }
            gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
        }
        // Always a folder, never the chooser's "Recent" view, where a typed path would not be taken.
        auto const [folder, name] = start_location(request);
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        if (request.save && !name.empty())
        {
            gtk_file_chooser_set_current_name(chooser, name.c_str());
        }
        auto* pending = new PickerDone(std::move(done));
        g_signal_connect(native, "response", G_CALLBACK(on_picker_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    }

    // "mp4" -> "*.[mM][pP]4": the chooser's patterns are case-sensitive, file names on disk are not
    // always lower case.
    static std::string extension_pattern(std::string_view extension)
    {
        if (extension == "*")
        {
            return "*";
        }
        std::string pattern = "*.";
        for (char c : extension)
        {
            char const lower = g_ascii_tolower(c);
            char const upper = g_ascii_toupper(c);
            if (lower != upper)
            {
                pattern += {'[', lower, upper, ']'};
            }
            else if (c == '*' || c == '?' || c == '[' || c == ']')
            {
                pattern += {'[', c, ']'}; // taken literally
            }
            else
            {
                pattern += c;
            }
        }
        return pattern;
    }

    // The folder the picker opens in and, for a save picker, the name it proposes.
    static std::pair<std::string, std::string> start_location(PickerRequest const& request)
    {
        std::string const home = g_get_home_dir();
        if (request.default_path.empty())
        {
            return {home, {}};
        }
        std::filesystem::path const path(request.default_path);
        std::error_code error;
        if (path.is_absolute() && std::filesystem::is_directory(path, error))
        {
            return {path.string(), {}};
        }
        std::string name = path.filename().string();
        std::filesystem::path const parent = path.parent_path();
        if (path.is_absolute() && std::filesystem::is_directory(parent, error))
        {
            return {parent.string(), std::move(name)};
        }
        return {home, std::move(name)};
    }

    static void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data)
    {
        std::unique_ptr<PickerDone> done(static_cast<PickerDone*>(data));
        std::optional<std::vector<std::string>> chosen;
        if (response == GTK_RESPONSE_ACCEPT)
        {
            std::vector<std::string> paths;
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* it = files; it != nullptr; it = it->next)
            {
                paths.emplace_back(static_cast<char*>(it->data));
                g_free(it->data);
            }
            g_slist_free(files);
            if (!paths.empty())
            {
                chosen = std::move(paths);
            }
        }
        g_object_unref(dialog);
        (*done)(std::move(chosen));
    }

    // Data of a drag over a view arrives while it moves, before the drop; the file list is kept on the
    // drag until then.
    static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                      guint, gpointer)
    {
        if (data == nullptr || gtk_selection_data_get_length(data) < 0)
        {
            return;
        }
        gchar** uris = gtk_selection_data_get_uris(data);
        if (uris == nullptr)
        {
            return;
        }
        auto* paths = new std::vector<std::string>();
        for (gchar** uri = uris; *uri != nullptr; ++uri)
        {
            // Only local files have a path the back end can read; other addresses are left out.
            if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr); file != nullptr)
            {
                paths->emplace_back(file);
                g_free(file);
            }
        }
        g_strfreev(uris);
        g_object_set_data_full(G_OBJECT(context), "movuna-drop-paths", paths,
                               [](gpointer kept) { delete static_cast<std::vector<std::string>*>(kept); });
    }

    // The page hears of every drop with the dropped files' paths (none for text and the like), since
    // WebKit gives pages only the names. The view then handles the drop as usual.
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        if (gtk_drag_get_source_widget(context) != nullptr)
        {
            return FALSE; // a drag inside the application's own pages brings no files
        }
        auto const* paths = static_cast<std::vector<std::string> const*>(
            g_object_get_data(G_OBJECT(context), "movuna-drop-paths"));
        nlohmann::json const payload = {{"paths", paths != nullptr ? *paths : std::vector<std::string>{}}};
        window->platform->emit(FileDropEvent, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                               window->label);
        return FALSE;
    }

    // A page's alert, confirm or prompt as the desktop's own dialog over its window. A view driven by
    // automation keeps WebKit's own, which the driver answers; a window nobody sees is answered at once.
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        if (window->platform->options_.allow_automation)
        {
            return FALSE;
        }
        if (window->offscreen)
        {
            dismiss_script_dialog(request);
            return TRUE;
        }
        show_script_dialog(window->window, request);
        return TRUE;
    }

    // The window's title follows the page's document title.
    static void on_page_title(WebKitWebView* view, GParamSpec*, gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        char const* title = webkit_web_view_get_title(view);
        if (title != nullptr && *title != '\0')
        {
            gtk_window_set_title(window->window, title);
        }
    }

    // The default icon written once as a PNG for the indicator, which takes file names only.
    std::string tray_icon_path()
    {
        GList* icons = gtk_window_get_default_icon_list();
        if (icons == nullptr)
        {
            return {};
        }
        auto* pixbuf = static_cast<GdkPixbuf*>(icons->data);
        std::string const folder = std::string(g_get_user_cache_dir()) + "/movuna";
        std::string const file = folder + "/tray-icon.png";
        g_mkdir_with_parents(folder.c_str(), 0700);
        bool const saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
        g_list_free(icons);
        return saved ? file : std::string();
    }

    GtkWidget* build_menu_entry(MenuItem const& entry, GtkAccelGroup* accelerators, WindowRecord* main)
    {
        switch (entry.kind)
        {
        case MenuItemKind::Separator:
            return gtk_separator_menu_item_new();
        case MenuItemKind::Submenu: {
            GtkWidget* top = gtk_menu_item_new_with_label(entry.label.c_str());
            GtkWidget* sub = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(sub), accelerators);
            bool previous_separator = true;
            for (auto const& child : entry.children)
            {
                GtkWidget* widget = build_menu_entry(child, accelerators, main);
                if (widget == nullptr)
                {
                    continue;
                }
                bool const is_separator = child.kind == MenuItemKind::Separator;
                if (is_separator && previous_separator)
                {
                    gtk_widget_destroy(widget); // entries left out leave no double separators
                    continue;
                }
                previous_separator = is_separator;
                gtk_menu_shell_append(GTK_MENU_SHELL(sub), widget);
            }
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
            return top;
        }
        case MenuItemKind::Standard:
            return standard_entry(entry, main);
        case MenuItemKind::Item:
            break;
        }
        GtkWidget* widget = gtk_menu_item_new_with_label(entry.label.c_str());
        gtk_widget_set_sensitive(widget, entry.enabled);
        if (!entry.accelerator.empty())
        {
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(gtk_accelerator(entry.accelerator).c_str(), &key, &mods);
            if (key != 0)
            {
                gtk_widget_add_accelerator(widget, "activate", accelerators, key, mods, GTK_ACCEL_VISIBLE);
            }
        }
        auto* id = new std::string(entry.id);
        g_object_set_data(G_OBJECT(widget), "movuna-platform", this);
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_item), id,
                              [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
        return widget;
    }

    // Standard entries act on the main window or its page; those without a meaning on a Linux desktop
    // (services, hiding other applications, showing all) are left out.
    GtkWidget* standard_entry(MenuItem const& entry, WindowRecord* main)
    {
        struct Standard
        {
            StandardItem which;
            char const* title;
            char const* command; // WebKit editing command, or nullptr
        };
        static constexpr Standard Table[] = {
            {StandardItem::Undo, "撤销", WEBKIT_EDITING_COMMAND_UNDO},
            {StandardItem::Redo, "重做", WEBKIT_EDITING_COMMAND_REDO},
            {StandardItem::Cut, "剪切", WEBKIT_EDITING_COMMAND_CUT},
            {StandardItem::Copy, "复制", WEBKIT_EDITING_COMMAND_COPY},
            {StandardItem::Paste, "粘贴", WEBKIT_EDITING_COMMAND_PASTE},
            {StandardItem::SelectAll, "全选", WEBKIT_EDITING_COMMAND_SELECT_ALL},
            {StandardItem::Fullscreen, "进入全屏", nullptr},
            {StandardItem::Hide, "隐藏", nullptr},
            {StandardItem::CloseWindow, "关闭", nullptr},
            {StandardItem::Minimize, "最小化", nullptr},
            {StandardItem::Zoom, "缩放", nullptr},
            {StandardItem::BringAllToFront, "前置全部窗口", nullptr},
        };
        for (auto const& row : Table)
        {
            if (row.which != entry.standard)
            {
                continue;
            }
            GtkWidget* widget = gtk_menu_item_new_with_label(entry.label.empty() ? row.title : entry.label.c_str());
            g_object_set_data(G_OBJECT(widget), "movuna-window", main);
            g_object_set_data(G_OBJECT(widget), "movuna-standard", GINT_TO_POINTER(static_cast<int>(row.which)));
            g_signal_connect(widget, "activate", G_CALLBACK(on_standard_item), const_cast<char*>(row.command));
            return widget;
        }
        return nullptr;
    }

    static void on_standard_item(GtkMenuItem* item, gpointer command)
    {
        auto* window = static_cast<WindowRecord*>(g_object_get_data(G_OBJECT(item), "movuna-window"));
        auto const which =
            static_cast<StandardItem>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "movuna-standard")));
        if (command != nullptr)
        {
            webkit_web_view_execute_editing_command(window->view, static_cast<char const*>(command));
            return;
        }
        switch (which)
        {
        case StandardItem::Fullscreen: {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->window));
            bool const full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
            full ? gtk_window_unfullscreen(window->window) : gtk_window_fullscreen(window->window);
            break;
        }
        case StandardItem::Hide:
        case StandardItem::CloseWindow:
            gtk_window_close(window->window); // the close request decides: the main window hides
            break;
        case StandardItem::Minimize:
            gtk_window_iconify(window->window);
            break;
        case StandardItem::Zoom:
            gtk_window_is_maximized(window->window) ? gtk_window_unmaximize(window->window)
                                                    : gtk_window_maximize(window->window);
            break;
        case StandardItem::BringAllToFront:
            for (auto& [label, record] : window->platform->windows_)
            {
                if (gtk_widget_get_visible(GTK_WIDGET(record.window)))
                {
                    gtk_window_present(record.window);
                }
            }
            break;
        default:
            break;
        }
    }

    // Test launcher only: a display without a status-notifier host shows no tray to click, so the
    // signal activates the chosen entry's menu item itself, as a click on it would.
    static gboolean on_tray_signal(gpointer data)
    {
        auto* self = static_cast<GtkPlatform*>(data);
        if (auto it = self->tray_items_.find(self->options_.tray_item_on_signal);
            it != self->tray_items_.end())
        {
            gtk_menu_item_activate(it->second);
        }
        return G_SOURCE_CONTINUE;
    }

    static void on_tray_item(GtkMenuItem* item, gpointer data)
    {
        auto* self = static_cast<GtkPlatform*>(g_object_get_data(G_OBJECT(item), "movuna-platform"));
        if (self->tray_handler_)
        {
            self->tray_handler_(*static_cast<std::string*>(data));
        }
    }

    static void on_menu_item(GtkMenuItem* item, gpointer data)
    {
        auto* self = static_cast<GtkPlatform*>(g_object_get_data(G_OBJECT(item), "movuna-platform"));
        if (self->menu_handler_)
        {
            self->menu_handler_(*static_cast<std::string*>(data));
        }
    }

    static gboolean on_exit_signal(gpointer data)
    {
        auto* self = static_cast<GtkPlatform*>(data);
        if (self->application_ == nullptr || self->application_->on_exit_requested())
        {
            self->exit_code_ = 0;
            gtk_main_quit();
        }
        return G_SOURCE_CONTINUE;
    }

    WindowRecord* find(std::string_view label)
    {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : &it->second;
    }

    // A top-level window with its title, default and minimum size; the caller adds the view.
    WindowRecord window_shell(std::string const& label, std::string const& title, double width, double height,
                              std::optional<double> min_width, std::optional<double> min_height)
    {
        WindowRecord record;
        record.platform = this;
        record.label = label;
        record.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(record.window, title.c_str());
        gtk_window_set_default_size(record.window, static_cast<int>(width), static_cast<int>(height));
        if (min_width || min_height)
        {
            GdkGeometry hints{};
            hints.min_width = static_cast<int>(min_width.value_or(0));
            hints.min_height = static_cast<int>(min_height.value_or(0));
            gtk_window_set_geometry_hints(record.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        return record;
    }

    // Shows a new window (bringing it forward when it takes focus), or realises its view while hidden.
    static void present(WindowRecord const& window, bool visible, bool focus)
    {
        if (visible)
        {
            gtk_widget_show_all(GTK_WIDGET(window.window));
            if (focus)
            {
                gtk_window_present(window.window);
            }
        }
        else
        {
            gtk_widget_show(GTK_WIDGET(window.box));
            gtk_widget_show(GTK_WIDGET(window.view));
        }
    }

    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Runs `job` on the main thread and waits for its result; at once when already there.
    template <typename Job>
    auto on_main(Job job) -> decltype(job())
    {
        if (on_main_thread())
        {
            return job();
        }
        using Value = decltype(job());
        auto done = std::make_shared<std::promise<Value>>();
        auto result = done->get_future();
        post([done, &job] { done->set_value(job()); });
        return result.get();
    }

    WindowRecord* find_by_view(WebKitWebView* view)
    {
        for (auto& [label, window] : windows_)
        {
            if (window.view == view)
            {
                return &window;
            }
        }
        return nullptr;
    }

    WebKitWebContext* create_context()
    {
        if (options_.website_data_folder.empty())
        {
            return webkit_web_context_get_default();
        }
        std::string const data = options_.website_data_folder.string();
        std::string const cache = (options_.website_data_folder / "Cache").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                            "base-cache-directory", cache.c_str(), nullptr);
        if (!options_.browser_proxy.empty())
        {
            std::string const proxy = "http://" + options_.browser_proxy;
            WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
            webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
            webkit_network_proxy_settings_free(settings);
        }
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        if (!options_.browser_certificate_file.empty())
        {
            GError* error = nullptr;
            GTlsCertificate* certificate =
                g_tls_certificate_new_from_file(options_.browser_certificate_file.string().c_str(), &error);
            if (certificate != nullptr)
            {
                for (auto const& host : options_.browser_certificate_hosts)
                {
                    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
                }
                g_object_unref(certificate);
            }
            if (error != nullptr)
            {
                g_error_free(error);
            }
        }
        return context;
    }

    static gboolean on_browser_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                             gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_mime_type_supported(response))
            {
                return FALSE;
            }
            // Not displayable: a download. Without the application's consent nothing is saved.
            char const* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            if (window->handlers.download_destination && uri != nullptr)
            {
                webkit_policy_decision_download(decision);
            }
            else
            {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string const uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        {
            webkit_policy_decision_ignore(decision);
            if (window->handlers.new_window)
            {
                window->handlers.new_window(uri);
            }
            return TRUE;
        }
        // Sub-frames load what the page embeds; only the top frame's navigation is the user's.
        if (webkit_navigation_action_get_frame_name(action) != nullptr &&
            webkit_navigation_action_get_frame_name(action)[0] != '\0')
        {
            return FALSE;
        }
        if (!window->handlers.allow_navigation || !window->handlers.allow_navigation(uri))
        {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // The error page's own load asks no policy: a navigation here is the user's (retry, back, an
        // address, a bookmark) or the application's.
        window->showing_load_error = false;
        return FALSE;
    }

    // window.open(): no native window; the application may open the page as a tab.
    static GtkWidget* on_browser_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (window->handlers.new_window && uri != nullptr)
        {
            window->handlers.new_window(uri);
        }
        return nullptr;
    }

    // A top-frame load that failed for want of a connection gets the in-app error page instead of
    // WebKit's English one. A stop, a download or a policy refusal is no failure the user must see.
    static gboolean on_browser_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                           gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        if (window->offscreen || failing_uri == nullptr ||
            g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
            g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
        {
            return FALSE;
        }
        std::string const uri = failing_uri;
        window->showing_load_error = true;
        webkit_web_view_load_alternate_html(view, load_error_page(uri).c_str(), uri.c_str(), nullptr);
        if (window->handlers.page_failed)
        {
            window->handlers.page_failed(uri);
        }
        return TRUE;
    }

    static void on_browser_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        if (window->showing_load_error)
        {
            return;
        }
        if ((event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) || !window->handlers.page_load)
        {
            return;
        }
        char const* uri = webkit_web_view_get_uri(view);
        window->handlers.page_load(event == WEBKIT_LOAD_FINISHED, uri != nullptr ? uri : "");
    }

    struct ResourceWatch
    {
        GtkPlatform* platform;
        std::string label;
        std::vector<std::pair<std::string, std::string>> request_headers;
    };

    static void on_browser_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request,
                                            gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        auto* watch = new ResourceWatch{window->platform, window->label, {}};
        if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request))
        {
            SoupMessageHeadersIter iter;
            soup_message_headers_iter_init(&iter, headers);
            char const* name = nullptr;
            char const* value = nullptr;
            while (soup_message_headers_iter_next(&iter, &name, &value))
            {
                watch->request_headers.emplace_back(name, value);
            }
        }
        g_signal_connect_data(resource, "notify::response", G_CALLBACK(on_browser_resource_response), watch,
                              [](gpointer kept, GClosure*) { delete static_cast<ResourceWatch*>(kept); },
                              GConnectFlags(0));
    }

    static void on_browser_resource_response(WebKitWebResource* resource, GParamSpec*, gpointer data)
    {
        auto* watch = static_cast<ResourceWatch*>(data);
        WindowRecord* window = watch->platform->find(watch->label);
        WebKitURIResponse* response = webkit_web_resource_get_response(resource);
        // A load cancelled before any answer (a media element restarting its load) carries an empty
        // response: nothing was served, and its request headers are missing.
        if (window == nullptr || !window->handlers.resource || response == nullptr ||
            webkit_uri_response_get_status_code(response) == 0)
        {
            return;
        }
        BrowserResource seen;
        char const* uri = webkit_web_resource_get_uri(resource);
        seen.url = uri != nullptr ? uri : "";
        seen.request_headers = watch->request_headers;
        if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response))
        {
            if (char const* type = soup_message_headers_get_one(headers, "Content-Type"))
            {
                seen.content_type = type;
            }
            if (char const* length = soup_message_headers_get_one(headers, "Content-Length"))
            {
                seen.content_length = length;
            }
        }
        window->handlers.resource(seen);
    }

    static gboolean on_browser_configure(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        int width = 0;
        int height = 0;
        gtk_window_get_size(window->window, &width, &height);
        if ((width != window->last_width || height != window->last_height) && window->handlers.window_event)
        {
            window->last_width = width;
            window->last_height = height;
            window->handlers.window_event(BrowserWindowEvent::Resized);
        }
        return FALSE;
    }

    static gboolean on_browser_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        window->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
    }

    static gboolean on_browser_delete_event(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        if (window->handlers.window_event)
        {
            window->handlers.window_event(BrowserWindowEvent::CloseRequested);
        }
        return FALSE;
    }

    static void on_browser_scheme_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* self = static_cast<GtkPlatform*>(data);
        BrowserSchemeRequest asked;
        if (WindowRecord const* window = self->find_by_view(webkit_uri_scheme_request_get_web_view(request)))
        {
            asked.webview_label = window->label;
        }
        char const* method = webkit_uri_scheme_request_get_http_method(request);
        asked.method = method != nullptr ? method : "GET";
        char const* path = webkit_uri_scheme_request_get_path(request);
        asked.path = path != nullptr ? path : "";
        if (auto query = asked.path.find('?'); query != std::string::npos)
        {
            asked.path.resize(query);
        }
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        {
            if (char const* origin = soup_message_headers_get_one(headers, "Origin"))
            {
                asked.origin = origin;
            }
        }
        // The body, read up to one byte past the bridge's cap so that an oversized one is seen as such.
        if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request))
        {
            constexpr std::size_t Cap = 1'048'576 + 1;
            std::string text(Cap, '\0');
            gsize read = 0;
            g_input_stream_read_all(body, text.data(), Cap, &read, nullptr, nullptr);
            text.resize(read);
            asked.body = std::move(text);
            g_object_unref(body);
        }
        int status = 404;
        {
            std::scoped_lock lock(self->scheme_handler_mutex_);
            if (self->browser_scheme_handler_)
            {
                status = self->browser_scheme_handler_(asked);
            }
        }
        GInputStream* empty = g_memory_input_stream_new();
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(empty);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* self = static_cast<GtkPlatform*>(data);
        std::string_view const uri = webkit_uri_scheme_request_get_uri(request);
        std::string const origin_slash = std::string(AppOrigin) + "/";
        WindowRecord const* asking = self->find_by_view(webkit_uri_scheme_request_get_web_view(request));
        if (!uri.starts_with(origin_slash) || self->application_ == nullptr || asking == nullptr || asking->browser)
        {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an application page");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        std::string_view const path = uri.substr(AppOrigin.size());
        if (path.starts_with(AnswerPathPrefix))
        {
            serve_answer(request, self->answers_.take(asking->label, path));
            return;
        }
        PageResponse page = self->application_->on_page_request(path);
        GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // A kept answer's bytes, handed to WebKit without a copy; a path that keeps nothing (unknown, already
    // fetched, another window's) is refused.
    static void serve_answer(WebKitURISchemeRequest* request, std::optional<ServedAnswer> served)
    {
        if (!served)
        {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such answer");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto const bytes_view = served->view();
        // A part of an answer is no JSON text of its own.
        bool const whole = !served->part;
        auto* owned = new std::shared_ptr<std::string const>(std::move(served->text));
        GBytes* bytes = g_bytes_new_with_free_func(bytes_view.data(), bytes_view.size(),
                                                   [](gpointer text)
                                                   { delete static_cast<std::shared_ptr<std::string const>*>(text); },
                                                   owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_response_set_content_type(response,
                                                    whole ? "application/json; charset=utf-8" : "application/octet-stream");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        GtkPlatform* self = window->platform;
        char const* uri = webkit_web_view_get_uri(window->view);
        std::string text;
        if (jsc_value_is_string(value))
        {
            char* raw = jsc_value_to_string(value);
            text = raw;
            g_free(raw);
        }
        // The reply is completed later on the main thread; its value is built then, in the script context
        // WebKit uses at that moment (see answer_in_current_context), never in this message's context.
        webkit_script_message_reply_ref(reply);
        // The answer the page says it holds, named in its message for a large answer to be fetched in part.
        std::optional<std::string> held;
        if (auto const named = held_answer_named(text))
        {
            held.emplace(*named);
        }
        // The members it reads, when it reads only a few of a large answer.
        auto only = members_read_named(text);
        auto send = [self, reply, label = window->label, held = std::move(held), only = std::move(only)](
                        bool ok, std::string json) {
            // A large answer stays here for the page to fetch; the reply names where. A small one
            // crosses inline in its envelope.
            std::string envelope;
            if (ok && json.size() >= AnswerPickupThreshold)
            {
                auto const kept = self->answers_.put(label, std::move(json), held, only);
                envelope.append("{\"ok\":true,\"fetch\":\"").append(AppOrigin).append(kept.path).push_back('"');
                if (kept.only)
                {
                    envelope.append(",\"only\":true");
                }
                if (kept.id)
                {
                    envelope.append(",\"id\":\"").append(*kept.id).push_back('"');
                }
                if (kept.splice)
                {
                    envelope.append(",\"base\":\"").append(kept.splice->base).append("\",\"members\":[");
                    for (std::size_t i = 0; i < kept.splice->members.size(); ++i)
                    {
                        envelope.append(i > 0 ? "," : "").append(std::to_string(kept.splice->members[i]));
                    }
                    envelope.push_back(']');
                }
                envelope.push_back('}');
            }
            else
            {
                envelope.reserve(json.size() + 24);
                envelope.append("{\"ok\":").append(ok ? "true" : "false").append(",\"value\":").append(json).push_back('}');
            }
            self->post([self, reply, label, envelope = std::move(envelope)]() mutable {
                self->answer_in_current_context(label, reply, std::move(envelope));
            });
        };
        auto shared = std::make_shared<Reply>(std::move(send));
        if (self->application_ == nullptr)
        {
            shared->send(false, "\"应用尚未就绪\"");
            return TRUE;
        }
        self->application_->on_page_message(PageMessage{window->label, uri != nullptr ? uri : "", std::move(text)},
                                            std::move(shared));
        return TRUE;
    }

    // A reply waiting for a script context to be built in.
    struct PendingAnswer
    {
        WebKitScriptMessageReply* reply; // one reference, given up when the answer is sent
        std::string envelope;
    };

    // WebKit converts a reply's value with the script context it holds when the reply is sent, and drops
    // that context after ten seconds without messages; a value built in a context kept from the message
    // corrupts its heap. So the answer is built in the context of a script result taken in the same turn
    // as the reply: evaluating a constant in the sending view hands over WebKit's context of the moment.
    void answer_in_current_context(std::string const& label, WebKitScriptMessageReply* reply, std::string envelope)
    {
        WindowRecord* window = find(label);
        if (window == nullptr)
        {
            // The page is gone with its window; dropping the reply settles nothing anyone waits for.
            webkit_script_message_reply_unref(reply);
            return;
        }
        auto* pending = new PendingAnswer{reply, std::move(envelope)};
        webkit_web_view_evaluate_javascript(window->view, "0", 1, nullptr, nullptr, nullptr, on_answer_context, pending);
    }

    static void on_answer_context(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
        GError* error = nullptr;
        JSCValue* current = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (current != nullptr)
        {
            JSCValue* answer = jsc_value_new_string(jsc_value_get_context(current), pending->envelope.c_str());
            webkit_script_message_reply_return_value(pending->reply, answer);
            g_object_unref(answer);
            g_object_unref(current);
        }
        else
        {
            // No script runs in the view now (it is loading another page or closing): the call fails
            // instead of staying pending, and the text needs no script context.
            webkit_script_message_reply_return_error_message(pending->reply,
                                                             error != nullptr ? error->message : "page unavailable");
            g_clear_error(&error);
        }
        webkit_script_message_reply_unref(pending->reply);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer)
    {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string_view const uri = webkit_uri_request_get_uri(request);
        bool const application_page = uri.starts_with(std::string(AppOrigin) + "/") || uri == "about:blank";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !application_page)
        {
            // Application windows never show foreign pages: they could post to the command bridge.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        GtkPlatform* self = window->platform;
        if (self->application_ != nullptr && !self->application_->on_close_requested(window->label))
        {
            // Kept as the application left it: it hides the main window itself, while the preferences
            // window stays up until its page has asked about unsaved edits.
            return TRUE;
        }
        if (window->label == "main")
        {
            // Without the main window there is nothing left to drive the application.
            self->exit_code_ = 0;
            gtk_main_quit();
        }
        return FALSE;
    }

    // A window whose close went through takes its web view along. Its record goes too, so that nothing
    // queued for it (an event posted before the close, a later show or focus) reaches a freed view.
    static void on_window_destroyed(GtkWidget*, gpointer data)
    {
        auto* window = static_cast<WindowRecord*>(data);
        GtkPlatform* self = window->platform;
        g_signal_handlers_disconnect_by_data(window->content, window);
        g_signal_handlers_disconnect_by_data(window->view, window);
        g_object_unref(window->content);
        std::string const label = window->label;
        auto const handler = window->browser ? window->handlers.window_event : std::function<void(BrowserWindowEvent)>();
        self->windows_.erase(label);
        {
            std::scoped_lock lock(self->labels_mutex_);
            self->labels_.erase(label);
        }
        self->answers_.drop_window(label);
        if (handler)
        {
            handler(BrowserWindowEvent::Destroyed);
        }
    }

    static void on_cookies(GObject* source, GAsyncResult* result, gpointer data)
    {
        using Answer = std::optional<std::vector<BrowserCookie>>;
        std::unique_ptr<std::shared_ptr<std::promise<Answer>>> done(static_cast<std::shared_ptr<std::promise<Answer>>*>(data));
        GError* error = nullptr;
        GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        if (error != nullptr)
        {
            g_error_free(error);
            (*done)->set_value(std::nullopt);
            return;
        }
        std::vector<BrowserCookie> cookies;
        for (GList* item = list; item != nullptr; item = item->next)
        {
            auto* cookie = static_cast<SoupCookie*>(item->data);
            char const* name = soup_cookie_get_name(cookie);
            char const* value = soup_cookie_get_value(cookie);
            cookies.push_back(BrowserCookie{name != nullptr ? name : "", value != nullptr ? value : ""});
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        (*done)->set_value(std::move(cookies));
    }

    // One download of a browser window. The handlers are a copy: the download may outlive its window.
    struct DownloadWatch
    {
        BrowserDownload download;
        BrowserWindowHandlers handlers;
        bool accepted = false;
        bool failed = false;
    };

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data)
    {
        auto* self = static_cast<GtkPlatform*>(data);
        WebKitWebView* view = webkit_download_get_web_view(download);
        WindowRecord* window = view != nullptr ? self->find_by_view(view) : nullptr;
        if (window == nullptr || !window->browser)
        {
            return;
        }
        auto* watch = new DownloadWatch;
        watch->download.id = ++self->download_count_;
        char const* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
        watch->download.url = uri != nullptr ? uri : "";
        watch->handlers = window->handlers;
        g_object_set_data_full(G_OBJECT(download), "movuna-download", watch,
                               [](gpointer kept) { delete static_cast<DownloadWatch*>(kept); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_decide_destination), watch);
        g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), watch);
        g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), watch);
    }

    static gboolean on_download_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data)
    {
        auto* watch = static_cast<DownloadWatch*>(data);
        watch->download.suggested_name = suggested != nullptr ? suggested : "";
        auto const destination =
            watch->handlers.download_destination ? watch->handlers.download_destination(watch->download) : std::nullopt;
        gchar* target = destination ? g_filename_to_uri(destination->c_str(), nullptr, nullptr) : nullptr;
        if (target == nullptr)
        {
            webkit_download_cancel(download);
            return TRUE;
        }
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, target);
        g_free(target);
        watch->accepted = true;
        return TRUE;
    }

    static void on_download_failed(WebKitDownload*, GError*, gpointer data)
    {
        static_cast<DownloadWatch*>(data)->failed = true;
    }

    static void on_download_finished(WebKitDownload*, gpointer data)
    {
        auto* watch = static_cast<DownloadWatch*>(data);
        if (watch->accepted && watch->handlers.download_finished)
        {
            watch->handlers.download_finished(watch->download, !watch->failed);
        }
        watch->accepted = false; // reported once
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
    {
        auto* self = static_cast<GtkPlatform*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->options_.application_name.c_str());
        webkit_application_info_set_version(info, 7, 35, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
    }

    // The driver asks for a browsing context: hand it the main window's view, which is the application.
    static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data)
    {
        auto* self = static_cast<GtkPlatform*>(data);
        WindowRecord* main = self->find("main");
        return main != nullptr ? main->view : nullptr;
    }

    GtkOptions options_;
    std::thread::id main_thread_; // the thread that built the platform, which runs the event loop
    Application* application_ = nullptr;     // main thread only
    WebKitWebContext* context_ = nullptr;    // main thread only
    // Main thread only; nodes never move while their window lives, and a destroyed window's record is erased.
    std::map<std::string, WindowRecord, std::less<>> windows_;
    mutable std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_; // the keys of windows_, for other threads; guarded by labels_mutex_
    int exit_code_ = 0;                      // main thread only
    xdg_opener::XdgOpener opener_;           // stateless; any thread
    MenuHandler tray_handler_;               // main thread only
    MenuHandler menu_handler_;               // main thread only
    GtkMenu* tray_menu_ = nullptr;           // main thread only; owned
    AppIndicator* indicator_ = nullptr;      // main thread only; owned
    std::map<std::string, GtkMenuItem*, std::less<>> tray_items_; // main thread only
    std::mutex scheme_handler_mutex_;
    BrowserSchemeHandler browser_scheme_handler_; // guarded by scheme_handler_mutex_
    std::uint64_t download_count_ = 0;            // main thread only
    AnswerPickup answers_;                        // any thread
};

} // namespace

std::unique_ptr<Platform> create_gtk_platform(int* argc, char*** argv, GtkOptions options)
{
    if (!gtk_init_check(argc, argv))
    {
        std::fprintf(stderr, "Movuna 无法打开图形界面：没有可用的显示器（DISPLAY 未设置或无法连接）。\n");
        return nullptr;
    }
    return std::make_unique<GtkPlatform>(std::move(options));
}

} // namespace platform::gtk
