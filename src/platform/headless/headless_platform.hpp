#pragma once

// A platform without a display. It keeps windows as records, collects emitted events, and lets tests
// send page messages as if a page had posted them, then wait for the answer.
//
// Threading contract: as platform::Platform. `run` processes posted jobs on the calling thread until
// `quit`; tests that never call `run` use `drain` to run posted jobs on their own thread. Page
// messages go to the application on the thread that calls `send_page_message`, which the test treats
// as its main thread.

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "platform/platform.hpp"

namespace platform::headless
{

struct EmittedEvent
{
    std::string name;
    std::string payload_json;
    std::optional<std::string> target_label;
};

// One call the application made of the opener.
struct OpenerCall
{
    std::string action; // "open_path", "reveal_path" or "open_url"
    std::string target;

    friend bool operator==(OpenerCall const&, OpenerCall const&) = default;
};

struct Notification
{
    std::string title;
    std::string body;
    std::string group;

    friend bool operator==(Notification const&, Notification const&) = default;
};

// The opener without a desktop: records every call and succeeds, unless a test sets a failure.
class RecordingOpener final : public Opener
{
public:
    [[nodiscard]] Result<void> open_path(std::filesystem::path const& path) override;
    [[nodiscard]] Result<void> reveal_path(std::filesystem::path const& path) override;
    [[nodiscard]] Result<void> open_url(std::string_view url) override;

    // Every later call fails with `message` (nullopt: calls succeed again).
    void fail_with(std::optional<std::string> message);
    [[nodiscard]] std::vector<OpenerCall> calls() const;

private:
    Result<void> record(std::string action, std::string target);

    mutable std::mutex mutex_;
    std::vector<OpenerCall> calls_;       // guarded by mutex_
    std::optional<std::string> failure_; // guarded by mutex_
};

// The tray as the application left it.
struct TrayRecord
{
    TraySpec spec; // entries as created, then changed by set_tray_item / set_tray_tooltip
};

// A picture the application put on the clipboard.
struct ClipboardImage
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// One picker the application asked for.
struct PickerCall
{
    std::string parent_label;
    PickerRequest request;

    friend bool operator==(PickerCall const&, PickerCall const&) = default;
};

// A browser window as the application left it.
struct BrowserWindowRecord
{
    BrowserWindowOptions options;
    std::string url;                   // the page shown (the last load)
    std::vector<std::string> loads;    // every load_browser_url, in order
    std::vector<std::string> scripts;  // every run_browser_script, in order
    WindowGeometry geometry;
    std::vector<BrowserCookie> cookies; // what browser_cookies answers (set by the test)
};

struct PageAnswer
{
    bool ok = false;
    std::string json;
};

class HeadlessPlatform final : public Platform
{
public:
    int run(Application& application, std::vector<WindowOptions> const& initial_windows) override;
    void quit(int exit_code) override;
    void post(std::function<void()> job) override;
    void emit(std::string_view name, std::string payload_json, std::optional<std::string> target_label) override;
    void set_default_icon(RgbaIcon icon) override;
    bool create_window(WindowOptions const& options) override;
    bool show_window(std::string_view label) override;
    bool hide_window(std::string_view label) override;
    bool focus_window(std::string_view label) override;
    [[nodiscard]] bool has_window(std::string_view label) const override;
    bool unminimize_window(std::string_view label) override;
    [[nodiscard]] Result<void> create_tray(TraySpec const& spec, MenuHandler handler) override;
    bool set_tray_item(std::string_view id, std::string const& label, bool enabled) override;
    bool set_tray_tooltip(std::string const& tooltip) override;
    [[nodiscard]] Result<void> set_application_menu(std::vector<MenuItem> const& menus, MenuHandler handler) override;
    void notify(std::string const& title, std::string const& body, std::string const& group) override;
    [[nodiscard]] Opener& opener() override { return opener_; }
    void deliver_second_instance(std::vector<std::string> arguments, std::string working_directory) override;
    // Folder events need no display: the headless platform watches with inotify as the desktop does.
    [[nodiscard]] Result<std::unique_ptr<FolderWatcher>> create_folder_watcher(FolderSink sink) override;
    [[nodiscard]] Result<std::string> clipboard_text() override;
    // Records the picture; the clipboard's text is gone afterwards, as on a desktop.
    [[nodiscard]] Result<void> set_clipboard_image(std::uint32_t width,
                                                   std::uint32_t height,
                                                   std::vector<std::uint8_t> rgba) override;
    // Answers at once with the oldest queued answer; without one, fails as a desktop without pickers.
    void pick_files(std::string parent_label, PickerRequest request, PickerDone done) override;
    // Browser windows are records; their calls run at once on the calling thread.
    bool create_browser_window(BrowserWindowOptions const& options, BrowserWindowHandlers handlers) override;
    bool load_browser_url(std::string_view label, std::string const& url) override;
    bool run_browser_script(std::string_view label, std::string const& script) override;
    [[nodiscard]] std::optional<std::string> browser_url(std::string_view label) override;
    [[nodiscard]] std::optional<std::vector<BrowserCookie>> browser_cookies(std::string_view label,
                                                                            std::string const& url) override;
    [[nodiscard]] std::optional<WindowGeometry> window_geometry(std::string_view label) override;
    bool set_window_maximized(std::string_view label, bool maximized) override;
    bool set_window_fullscreen(std::string_view label, bool fullscreen) override;
    // Application windows: the size is recorded (window_geometry answers it); drags are counted.
    bool resize_window(std::string_view label, int width, int height) override;
    bool begin_window_drag(std::string_view label) override;
    // Fires CloseRequested, removes the window, then fires Destroyed.
    bool close_window(std::string_view label) override;
    void set_browser_scheme_handler(BrowserSchemeHandler handler) override;

    // Test side.
    void queue_picker_answer(PickerAnswer answer);
    [[nodiscard]] std::vector<PickerCall> picker_calls() const;
    void attach(Application& application); // for tests that do not call run()
    void set_clipboard_text(std::string text);
    // The last picture put on the clipboard, if it still holds one.
    [[nodiscard]] std::optional<ClipboardImage> clipboard_image() const;
    [[nodiscard]] std::future<PageAnswer> send_page_message(std::string window_label, std::string page_url,
                                                            std::string text);
    // Convenience: an invoke message from the main window's application page.
    [[nodiscard]] PageAnswer invoke(std::string_view command, std::string args_json, std::string window_label = "main");
    std::size_t drain(); // runs posted jobs; returns how many ran
    [[nodiscard]] std::vector<EmittedEvent> events() const;
    // Called on the emitting thread with each event before it is recorded, so a test can hold an
    // emission half-way.
    void set_emit_observer(std::function<void(EmittedEvent const&)> observer);
    [[nodiscard]] std::optional<WindowOptions> window(std::string_view label) const;
    [[nodiscard]] bool window_visible(std::string_view label) const;
    [[nodiscard]] RgbaIcon default_icon() const;
    [[nodiscard]] bool window_focused(std::string_view label) const;
    // Minimises a window as the user would.
    void minimize_window(std::string_view label);
    [[nodiscard]] bool window_minimized(std::string_view label) const;
    // How often the application started a drag of the window.
    [[nodiscard]] std::size_t window_drags(std::string_view label) const;
    [[nodiscard]] std::optional<TrayRecord> tray() const;
    [[nodiscard]] std::optional<std::vector<MenuItem>> application_menu() const;
    [[nodiscard]] std::vector<Notification> notifications() const;
    // Selecting an entry as the user would: runs the tray's (or menu bar's) handler on this thread.
    void select_tray_item(std::string const& id);
    void select_menu_item(std::string const& id);
    // Counts of tray item / tooltip changes, to see whether the application touched the tray.
    [[nodiscard]] std::size_t tray_changes() const;
    // The next create_tray / set_application_menu fails with `message`.
    void fail_next_tray(std::string message);
    void fail_next_menu(std::string message);
    // A close request of the user: asks the application, then closes or keeps the window as it says.
    // A browser window closes as with close_window.
    bool request_close(std::string_view label);
    [[nodiscard]] std::optional<BrowserWindowRecord> browser_window(std::string_view label) const;
    // The user resized a browser window to this content size: fires Resized.
    void resize_browser_window(std::string_view label, double width, double height);
    // What the browser view reports, as the engine would: a page load (the shown URL follows it), a
    // resource response, a new-window request, a navigation (false when the handler refused it).
    void report_page_load(std::string_view label, bool finished, std::string const& url);
    // A page the view could not load (it then shows its error page in place of the page).
    void report_page_failed(std::string_view label, std::string const& url);
    void report_resource(std::string_view label, BrowserResource const& resource);
    void report_new_window(std::string_view label, std::string const& url);
    [[nodiscard]] bool report_navigation(std::string_view label, std::string const& url);
    // What a page does with the scripts run in it: called after each run_browser_script is recorded,
    // on the calling thread, without the platform's lock (it may answer through the bridge at once).
    void set_browser_page(std::function<void(std::string_view label, std::string const& script)> page);
    // Called after each browser window is created, on the creating thread, without the platform's lock
    // (the page may report its loads and resources at once).
    void set_browser_window_opened(std::function<void(BrowserWindowOptions const& options)> opened);
    // How many browser windows were created so far.
    [[nodiscard]] std::size_t browser_windows_created() const;
    // The cookies the window's engine holds (for every address), and the addresses asked for.
    void set_browser_cookies(std::string_view label, std::vector<BrowserCookie> cookies);
    [[nodiscard]] std::vector<std::string> cookie_requests() const;
    // A download the page starts: the destination the application chose (none: cancelled). The test
    // writes the file and then reports the end, as the engine would.
    [[nodiscard]] std::optional<std::string> report_download_started(std::string_view label,
                                                                     BrowserDownload const& download);
    void report_download_finished(std::string_view label, BrowserDownload const& download, bool succeeded);
    // A request of a browser view to the "movuna-browser" scheme; the status the handler answers (404
    // without a handler).
    [[nodiscard]] int send_browser_scheme_request(BrowserSchemeRequest const& request);
    [[nodiscard]] RecordingOpener& recording_opener() { return opener_; }

private:
    struct WindowRecord
    {
        WindowOptions options;
        bool visible = false;
        bool focused = false;
        bool minimized = false;
        std::size_t drags = 0;
    };

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Application* application_ = nullptr;               // guarded by mutex_
    std::deque<std::function<void()>> jobs_;            // guarded by mutex_
    std::vector<EmittedEvent> events_;                  // guarded by mutex_
    std::function<void(EmittedEvent const&)> emit_observer_; // guarded by mutex_
    std::map<std::string, WindowRecord, std::less<>> windows_; // guarded by mutex_
    RgbaIcon icon_;                                     // guarded by mutex_
    std::optional<int> exit_code_;                      // guarded by mutex_
    std::optional<TrayRecord> tray_;                    // guarded by mutex_
    MenuHandler tray_handler_;                          // guarded by mutex_
    std::optional<std::vector<MenuItem>> menu_;         // guarded by mutex_
    MenuHandler menu_handler_;                          // guarded by mutex_
    std::vector<Notification> notifications_;           // guarded by mutex_
    std::string clipboard_;                             // guarded by mutex_
    std::optional<ClipboardImage> clipboard_image_;     // guarded by mutex_
    std::size_t tray_changes_ = 0;                      // guarded by mutex_
    std::optional<std::string> tray_failure_;           // guarded by mutex_
    std::optional<std::string> menu_failure_;           // guarded by mutex_
    std::deque<PickerAnswer> picker_answers_;           // guarded by mutex_
    std::vector<PickerCall> picker_calls_;              // guarded by mutex_
    RecordingOpener opener_;                            // has its own lock
    struct BrowserRecord
    {
        BrowserWindowRecord record;
        BrowserWindowHandlers handlers;
    };
    std::map<std::string, BrowserRecord, std::less<>> browsers_; // guarded by mutex_
    BrowserSchemeHandler scheme_handler_;                       // guarded by mutex_
    std::vector<std::string> cookie_requests_;                  // guarded by mutex_
    std::function<void(std::string_view, std::string const&)> script_page_; // guarded by mutex_
    std::function<void(BrowserWindowOptions const&)> window_opened_;       // guarded by mutex_
    std::size_t browser_windows_created_ = 0;                               // guarded by mutex_

    // Records a new browser window; false when the label is taken. Caller holds mutex_.
    bool record_browser_window(BrowserWindowOptions const& options, BrowserWindowHandlers handlers);
    // The handlers of a browser window, copied out so they run without mutex_.
    [[nodiscard]] std::optional<BrowserWindowHandlers> browser_handlers(std::string_view label) const;
};

} // namespace platform::headless
