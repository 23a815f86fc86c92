#pragma once

// The desktop layer as the rest of Movuna sees it: windows by label, the application's own pages, IPC
// messages from pages, events to pages, and posting work to the main thread.
//
// Core modules include only this header; `platform/gtk` (GTK 3 + WebKitGTK 4.1) and
// `platform/headless` (no display; records what the application does) implement it, and the build picks
// one. `platform/linux` holds the display-free Linux pieces both use (instance socket, inotify watcher,
// xdg-open opener, clipboard text). Further facilities join this interface as the modules that need
// them arrive.
//
// Threading contract:
// - `run` occupies the calling thread (the main thread) until `quit`; every `Application` callback
//   arrives on that thread.
// - `post`, `emit` and `Reply::send` may be called from any thread and never wait for the main thread,
//   so a thread holding the state lock may call them.
// - Window calls (`create_window`, `show_window`, ...) must be made on the main thread; from elsewhere,
//   wrap them in `post`.
//
// - Tray and menu calls (`create_tray`, `set_tray_item`, `set_application_menu`, ...) are main-thread
//   calls too; their item handlers arrive on the main thread.
// - `opener()` and `notify` may be called from any thread; opening starts a program and never waits
//   for it to end.
// - `pick_files` may be called from any thread and never waits: the picker runs on the main thread
//   and its answer comes through a callback.
//
// Errors: window calls with an unknown label do nothing and return false. Tray, menu and opener calls
// return a sentence for the user when the desktop refuses them; a desktop without a tray area is no
// error (the icon just stays invisible and the application runs on).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace platform
{

// The origin under which the application's own pages are served; pages from anywhere else never reach
// application commands.
inline constexpr std::string_view AppScheme = "movuna-app";
inline constexpr std::string_view AppOrigin = "movuna-app://localhost";

// Sent to the window a drop from outside landed in, with the dropped files' local paths:
// {"paths": [...]}, an empty list when the drop held no local files (text, a web link). Pages see only
// the names of dropped files, never where they are.
inline constexpr std::string_view FileDropEvent = "movuna-file-drop";

struct WindowOptions
{
    std::string label;
    std::string url; // an application page ("index.html"), resolved under AppOrigin
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool center = false;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool decorations = true;
    bool drag_drop_enabled = true;
    // Keep timers running while hidden: the main window usually sits hidden behind the tray.
    bool background_throttling_disabled = false;
    // Stays above other windows (the standalone player beside the library).
    bool always_on_top = false;
};

struct RgbaIcon
{
    std::uint8_t const* pixels = nullptr; // width * height * 4 bytes, rows from the top, lives forever
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One answer to a request for an application page.
struct PageResponse
{
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
};

// One pending IPC call of a page. Exactly one `send` reaches the page; later ones are ignored.
class Reply
{
public:
    using Sink = std::function<void(bool ok, std::string json)>;

    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    Reply(Reply const&) = delete;
    Reply& operator=(Reply const&) = delete;
    ~Reply();

    // ok: resolve the page's promise with `json` (a JSON text); otherwise reject it with that value.
    // Safe from any thread.
    void send(bool ok, std::string json);

private:
    Sink sink_; // taken by the first send; only the thread that wins `sent_` touches it
    std::atomic<bool> sent_{false};
};

using ReplyPtr = std::shared_ptr<Reply>;

// A message that a page posted through the bridge, with who sent it.
struct PageMessage
{
    std::string window_label;
    std::string page_url; // address of the sending page when the message arrived
    std::string text;     // the bridge message, a JSON text (see ipc/bridge_message.hpp)
};

// One entry of a menu (tray menu or menu bar).
enum class MenuItemKind : std::uint8_t
{
    Item,      // plain entry with an id; selecting it calls the menu's handler with the id
    Separator,
    Standard,  // an entry the desktop provides (copy, paste, close window...); reaches no handler
    Submenu,   // a titled menu holding `children`
};

// Standard entries of the menu bar. On Linux those without a desktop meaning are left out.
enum class StandardItem : std::uint8_t
{
    None,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Fullscreen,
    CloseWindow,
    Minimize,
    Zoom,
    BringAllToFront,
};

enum class SubmenuRole : std::uint8_t
{
    None,
    Window, // the desktop's window menu
    Help,   // the desktop's help menu
};

struct MenuItem
{
    MenuItemKind kind = MenuItemKind::Item;
    std::string id;          // Item only
    std::string label;       // Item, Standard (empty: the desktop's own title), Submenu
    bool enabled = true;     // Item only
    std::string accelerator; // Item only: "CmdOrCtrl+Q" style, empty for none
    StandardItem standard = StandardItem::None;
    SubmenuRole role = SubmenuRole::None;
    std::vector<MenuItem> children; // Submenu only
};

using MenuHandler = std::function<void(std::string const& id)>;

struct TraySpec
{
    std::string id;
    std::string tooltip;
    std::vector<MenuItem> menu; // Item and Separator entries
    bool menu_on_left_click = true;
};

// Opening paths and links with the desktop's own programs.
//
// Errors: a program that cannot be started gives "无法打开路径：<reason>" or
// "无法在文件管理器中显示路径：<reason>" ("无法打开链接：<reason>" for links).
class Opener
{
public:
    virtual ~Opener() = default;
    // Opens `path` with its default application.
    [[nodiscard]] virtual Result<void> open_path(std::filesystem::path const& path) = 0;
    // Shows `path` selected in the file manager (or opens its folder when the file manager cannot).
    [[nodiscard]] virtual Result<void> reveal_path(std::filesystem::path const& path) = 0;
    // Opens a link with the default browser or mail program.
    [[nodiscard]] virtual Result<void> open_url(std::string_view url) = 0;
};

// File-system events of watched folders.
enum class FolderEventKind : std::uint8_t
{
    Any,
    Access,
    Create,
    Modify,
    Remove,
    Other,
};

// One notification: an event on `path`, or (kind absent) a watcher error with its message.
struct FolderNotification
{
    std::optional<FolderEventKind> kind;
    std::filesystem::path path;
    std::string error;

    friend bool operator==(FolderNotification const&, FolderNotification const&) = default;
};

using FolderSink = std::function<void(FolderNotification)>;

// Watches folders recursively: subfolders created later are watched as they appear, and what they
// already hold when the watch reaches them is reported as created. Notifications arrive on the
// watcher's own thread; destroying the watcher ends them.
class FolderWatcher
{
public:
    virtual ~FolderWatcher() = default;
    // Errors: the folder cannot be watched (missing, no permission, watch limit reached).
    [[nodiscard]] virtual Result<void> add_recursive(std::filesystem::path const& folder) = 0;
};

// One file-type choice of a picker: "视频文件" with {"mp4", "mov"}; the extension "*" takes every file.
struct FileFilter
{
    std::string name;
    std::vector<std::string> extensions; // without the dot

    friend bool operator==(FileFilter const&, FileFilter const&) = default;
};

// A file or folder picker as a page asks for it.
struct PickerRequest
{
    bool save = false;      // a save picker: one path, which may not exist yet
    bool directory = false; // open only: folders instead of files
    bool multiple = false;  // open only: several entries
    std::string title;
    // Where the picker starts: a folder, or a file whose folder is used (a save picker also takes its
    // name). Empty, relative or missing: the home folder.
    std::string default_path;
    std::vector<FileFilter> filters;

    friend bool operator==(PickerRequest const&, PickerRequest const&) = default;
};

// The chosen paths (one unless `multiple`), nullopt when the user cancelled; an error when no picker
// could be shown, with a sentence for the user.
using PickerAnswer = Result<std::optional<std::vector<std::string>>>;
using PickerDone = std::function<void(PickerAnswer)>;

// The in-app browser: a window whose web view shows outside pages. Such a view never reaches
// application commands; its page messages reach `Application::on_page_message` with the page's own
// address, where only the browser bridge message is accepted.
struct BrowserWindowOptions
{
    std::string label;
    std::string url; // an absolute https address
    std::string title;
    double width = 1180; // logical points
    double height = 820;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool center = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    std::string user_agent;  // empty: the engine's own
    std::string init_script; // runs at document start in the top frame of every page
    // Never mapped or focused, yet realised at its size so that its page loads and plays media (the
    // page sees itself hidden); `visible` and `focus` are then ignored.
    bool offscreen = false;
    // Media may start playing without a user gesture (the page mutes it itself).
    bool allow_autoplay = false;
};

// One file download a browser page started; `id` tells the downloads of one run apart.
struct BrowserDownload
{
    std::uint64_t id = 0;
    std::string url;
    std::string suggested_name; // the file name the page or the server proposes; may be empty
};

// One resource response the browser view saw: the request's address and headers, the response's
// Content-Type and Content-Length as sent (absent when not sent).
struct BrowserResource
{
    std::string url;
    std::vector<std::pair<std::string, std::string>> request_headers;
    std::optional<std::string> content_type;
    std::optional<std::string> content_length;
};

// One cookie the browser view holds for an address, as the engine gives it.
struct BrowserCookie
{
    std::string name;
    std::string value;
};

enum class BrowserWindowEvent : std::uint8_t
{
    Resized,
    CloseRequested, // the close goes ahead
    Destroyed,
};

// Callbacks of a browser window; all arrive on the main thread and must return quickly. Unset ones
// are skipped (an unset navigation check allows nothing).
struct BrowserWindowHandlers
{
    std::function<bool(std::string const& url)> allow_navigation;
    // The page asked for a new window at `url`; no native window is ever opened.
    std::function<void(std::string const& url)> new_window;
    // A page load started (finished = false) or finished.
    std::function<void(bool finished, std::string const& url)> page_load;
    // The page at `url` could not be loaded (no network, a refused address); the view shows the desktop
    // layer's own page with a retry in its place, whose loading is not reported as a page load.
    std::function<void(std::string const& url)> page_failed;
    std::function<void(BrowserResource const& resource)> resource;
    // A download the page started: the absolute file path to save it at, or none to cancel it
    // before anything is written. Unset: every download is cancelled.
    std::function<std::optional<std::string>(BrowserDownload const& download)> download_destination;
    // A download that was given a destination ended; `succeeded` false when it failed or stopped.
    std::function<void(BrowserDownload const& download, bool succeeded)> download_finished;
    std::function<void(BrowserWindowEvent event)> window_event;
};

// Content size in logical points and mode of a window.
struct WindowGeometry
{
    double width = 0;
    double height = 0;
    bool maximized = false;
    bool fullscreen = false;
};

// One request of a browser view to the "movuna-browser" scheme.
struct BrowserSchemeRequest
{
    std::string webview_label;
    std::string method;
    std::string path; // without the query
    std::optional<std::string> origin;
    std::string body;
};

inline constexpr std::string_view BrowserScheme = "movuna-browser";
// Answers a scheme request with a status; the body is always empty.
using BrowserSchemeHandler = std::function<int(BrowserSchemeRequest const& request)>;

// What the platform calls back into. Implemented by the application shell.
class Application
{
public:
    virtual ~Application() = default;

    // The event loop is ready and the configured windows exist: the setup hook.
    virtual void on_ready() = 0;

    // A page of an application window posted a message. Must not block: hand the work to another
    // thread and answer through `reply` later.
    virtual void on_page_message(PageMessage message, ReplyPtr reply) = 0;

    // A window asks for an application page; `path_and_query` is everything after AppOrigin.
    [[nodiscard]] virtual PageResponse on_page_request(std::string_view path_and_query) = 0;

    // The user asked to close a window. Return true to let it close, false to keep it as it is (the
    // application hides it itself when it should go out of sight).
    [[nodiscard]] virtual bool on_close_requested(std::string_view label) = 0;

    // Another launch of the program handed over its arguments (program path first) and working
    // directory.
    virtual void on_second_instance(std::vector<std::string> arguments, std::string working_directory) = 0;

    // The desktop asked to quit the whole application (session end, a signal). Return true to let it
    // quit now, false when the application ends itself later.
    [[nodiscard]] virtual bool on_exit_requested() = 0;
};

class Platform
{
public:
    virtual ~Platform() = default;

    // Runs the event loop until `quit`; returns the exit code given to `quit`.
    virtual int run(Application& application, std::vector<WindowOptions> const& initial_windows) = 0;
    virtual void quit(int exit_code) = 0;

    // Runs `job` on the main thread soon. Never waits.
    virtual void post(std::function<void()> job) = 0;

    // Sends event `name` with `payload_json` to every application window, or only to `target_label`.
    virtual void emit(std::string_view name, std::string payload_json, std::optional<std::string> target_label) = 0;

    virtual void set_default_icon(RgbaIcon icon) = 0;
    virtual bool create_window(WindowOptions const& options) = 0;
    virtual bool show_window(std::string_view label) = 0;
    virtual bool hide_window(std::string_view label) = 0;
    virtual bool focus_window(std::string_view label) = 0;
    [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
    // Leaves the minimised state; false for an unknown label.
    virtual bool unminimize_window(std::string_view label) = 0;

    // The status icon with its menu. Called once; a desktop without a tray area is no error.
    [[nodiscard]] virtual Result<void> create_tray(TraySpec const& spec, MenuHandler handler) = 0;
    // Changes one plain entry of the tray menu; false when there is no such entry.
    virtual bool set_tray_item(std::string_view id, std::string const& label, bool enabled) = 0;
    // false when no tray exists.
    virtual bool set_tray_tooltip(std::string const& tooltip) = 0;

    // The menu bar: top-level Submenu entries, left to right. Handles the ids of plain entries.
    [[nodiscard]] virtual Result<void> set_application_menu(std::vector<MenuItem> const& menus, MenuHandler handler) = 0;

    // A desktop notification, shown from the main thread (posted, never waited for), with `group`
    // (empty: none) carried so the desktop can keep one application's related notifications together;
    // failures are dropped.
    virtual void notify(std::string const& title, std::string const& body, std::string const& group) = 0;

    [[nodiscard]] virtual Opener& opener() = 0;

    // A later launch handed over its arguments: calls the application's `on_second_instance` on the
    // main thread. Safe from any thread; never waits.
    virtual void deliver_second_instance(std::vector<std::string> arguments, std::string working_directory) = 0;

    // A new folder watcher delivering to `sink`. Safe from any thread.
    [[nodiscard]] virtual Result<std::unique_ptr<FolderWatcher>> create_folder_watcher(FolderSink sink) = 0;

    // The clipboard's plain text: empty when it holds no text; an error when it cannot be read. The
    // clipboard lives on the main thread, so a call from another thread waits for the main thread:
    // never call it while holding the state lock.
    [[nodiscard]] virtual Result<std::string> clipboard_text() = 0;

    // Puts a picture on the clipboard in place of what it held: `width` x `height` pixels of 8-bit
    // RGBA, row by row (`rgba` holds exactly 4 x width x height bytes, else the call is refused). Waits
    // for the main thread like clipboard_text: never call it while holding the state lock.
    [[nodiscard]] virtual Result<void> set_clipboard_image(std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::vector<std::uint8_t> rgba) = 0;

    // Shows a picker over window `parent_label` (or unparented when there is no such window). `done`
    // runs exactly once with the answer, on the main thread.
    virtual void pick_files(std::string parent_label, PickerRequest request, PickerDone done) = 0;

    // Browser windows. These may be called from any thread; from another thread they wait for the
    // main thread, so never call them while holding the state lock. An unknown label gives false or
    // none.
    virtual bool create_browser_window(BrowserWindowOptions const& options, BrowserWindowHandlers handlers) = 0;
    virtual bool load_browser_url(std::string_view label, std::string const& url) = 0;
    // Runs a script in the page; its result is not awaited.
    virtual bool run_browser_script(std::string_view label, std::string const& script) = 0;
    [[nodiscard]] virtual std::optional<std::string> browser_url(std::string_view label) = 0;
    // The cookies the browser view's engine holds for `url`, in its order; none when the window is
    // gone or the cookies cannot be read within a few seconds.
    [[nodiscard]] virtual std::optional<std::vector<BrowserCookie>> browser_cookies(std::string_view label,
                                                                                    std::string const& url) = 0;
    [[nodiscard]] virtual std::optional<WindowGeometry> window_geometry(std::string_view label) = 0;
    virtual bool set_window_maximized(std::string_view label, bool maximized) = 0;
    virtual bool set_window_fullscreen(std::string_view label, bool fullscreen) = 0;
    // Any window: a new size in logical points (kept within its minimum by the toolkit).
    virtual bool resize_window(std::string_view label, int width, int height) = 0;
    // Any window: the window follows the pointer while its primary button stays pressed, as a press on
    // its title bar does.
    virtual bool begin_window_drag(std::string_view label) = 0;
    // Closes the window as the close button would, without asking the application.
    virtual bool close_window(std::string_view label) = 0;
    // Requests of browser views to the "movuna-browser" scheme go here (set once, at start).
    virtual void set_browser_scheme_handler(BrowserSchemeHandler handler) = 0;
};

} // namespace platform
