/*
 * Plays a desktop in memory: calls that would change the screen update records the caller can read
 * back, and the caller acts as user, page and system through methods that run the stored handlers.
 * The platform's state sits behind one mutex; handlers are copied out under the lock and run after
 * it is released, so they can call back into the platform. Posted jobs wait in a queue that `run`
 * or `drain` empties from the front. A browser window is held in two maps under one label.
 * RecordingOpener works apart from this and notes opener calls or fails them on request.
 */
#include "platform/headless/headless_platform.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/linux/inotify_watcher.hpp"

namespace platform::headless
{

// The application is attached before the windows are made and before on_ready, so page messages
// sent from then on find it. The calling thread then works through the jobs until quit has been
// called and the queue is empty.
int HeadlessPlatform::run(Application& application, std::vector<WindowOptions> const& initial_windows)
{
    attach(application);
    for (auto const& options : initial_windows)
    {
        // The result is dropped: when two initial windows share a label, the first stays and the
        // second is skipped.
        create_window(options);
    }
    application.on_ready();
    for (;;)
    {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return exit_code_.has_value() || !jobs_.empty(); });
            // Waiting jobs come before the exit. With quit(3) called while two jobs are queued,
            // both run, as do jobs they post, and only then does run return 3.
            if (exit_code_ && jobs_.empty())
            {
                return *exit_code_;
            }
            // Taken and removed in one locked step, so a drain on another thread cannot run the
            // same job twice.
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

// Only stores the code and wakes the loop, so a job or another thread may call it and it returns
// at once. A second call before run returns replaces the code.
void HeadlessPlatform::quit(int exit_code)
{
    std::scoped_lock lock(mutex_);
    exit_code_ = exit_code;
    wake_.notify_all();
}

void HeadlessPlatform::post(std::function<void()> job)
{
    std::scoped_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_all();
}

// The observer gets the event before it joins the list, so events() called from inside the
// observer does not contain it yet. The observer runs on the emitting thread.
void HeadlessPlatform::emit(std::string_view name, std::string payload_json, std::optional<std::string> target_label)
{
    EmittedEvent event{std::string(name), std::move(payload_json), std::move(target_label)};
    std::function<void(EmittedEvent const&)> observer;
    {
        std::scoped_lock lock(mutex_);
        observer = emit_observer_;
    }
    if (observer)
    {
        observer(event);
    }
    std::scoped_lock lock(mutex_);
    events_.push_back(std::move(event));
}

void HeadlessPlatform::set_emit_observer(std::function<void(EmittedEvent const&)> observer)
{
    std::scoped_lock lock(mutex_);
    emit_observer_ = std::move(observer);
}

void HeadlessPlatform::set_default_icon(RgbaIcon icon)
{
    std::scoped_lock lock(mutex_);
    icon_ = icon;
}

bool HeadlessPlatform::create_window(WindowOptions const& options)
{
    std::scoped_lock lock(mutex_);
    // Browser windows are entered in windows_ too, so one label cannot name a window of each kind.
    // On a duplicate the existing record stays unchanged.
    if (windows_.contains(options.label))
    {
        return false;
    }
    windows_.emplace(options.label, WindowRecord{options, options.visible, options.focus});
    return true;
}

bool HeadlessPlatform::show_window(std::string_view label)
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
    {
        return false;
    }
    it->second.visible = true;
    return true;
}

bool HeadlessPlatform::hide_window(std::string_view label)
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
    {
        return false;
    }
    it->second.visible = false;
    // A hidden window gives up the focus. show_window does not bring it back; that takes a
    // focus_window call.
    it->second.focused = false;
    return true;
}

bool HeadlessPlatform::focus_window(std::string_view label)
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
    {
        return false;
    }
    // Sets this one flag only: other windows keep theirs, and a hidden or minimized window stays
    // so.
    it->second.focused = true;
    return true;
}

bool HeadlessPlatform::has_window(std::string_view label) const
{
    std::scoped_lock lock(mutex_);
    return windows_.contains(label);
}

void HeadlessPlatform::attach(Application& application)
{
    std::scoped_lock lock(mutex_);
    // A bare pointer, not owned: the application must outlive every later message, close request
    // and second-instance job. Calling attach by itself lets a caller work with drain instead of
    // run.
    application_ = &application;
}

std::future<PageAnswer> HeadlessPlatform::send_page_message(std::string window_label, std::string page_url,
                                                            std::string text)
{
    auto promise = std::make_shared<std::promise<PageAnswer>>();
    auto future = promise->get_future();
    // The lambda shares ownership of the promise, so the application may keep the reply and answer
    // after this method has returned. A promise takes one value only.
    auto reply = std::make_shared<Reply>(
        [promise](bool ok, std::string json) { promise->set_value(PageAnswer{ok, std::move(json)}); });
    Application* application = nullptr;
    {
        std::scoped_lock lock(mutex_);
        application = application_;
    }
    if (application == nullptr)
    {
        // The answer is JSON text, so the message carries its own quotes to be a valid JSON
        // string.
        reply->send(false, "\"no application attached\"");
        return future;
    }
    application->on_page_message(PageMessage{std::move(window_label), std::move(page_url), std::move(text)},
                                 std::move(reply));
    return future;
}

// Blocks until the application replies. If the reply depends on a posted job, another thread has
// to be running the queue, or the wait never ends.
PageAnswer HeadlessPlatform::invoke(std::string_view command, std::string args_json, std::string window_label)
{
    // The arguments are parsed so that they nest as JSON and not as a quoted string: command
    // "open" with {"id":7} gives {"args":{"id":7},"cmd":"open","kind":"invoke"}. Text that is not
    // valid JSON throws here, before anything is sent.
    nlohmann::json message = {{"kind", "invoke"}, {"cmd", command}, {"args", nlohmann::json::parse(args_json)}};
    return send_page_message(std::move(window_label), std::string(AppOrigin) + "/index.html", message.dump()).get();
}

// Answers come from the queue filled by queue_picker_answer, oldest first and each used once. The
// call is recorded even when no answer is waiting, and `done` then gets an error. `done` runs
// before this method returns.
void HeadlessPlatform::pick_files(std::string parent_label, PickerRequest request, PickerDone done)
{
    std::optional<PickerAnswer> answer;
    {
        std::scoped_lock lock(mutex_);
        picker_calls_.push_back({std::move(parent_label), std::move(request)});
        if (!picker_answers_.empty())
        {
            answer.emplace(std::move(picker_answers_.front()));
            picker_answers_.pop_front();
        }
    }
    // Outside the lock: the answer goes straight back into the application.
    done(answer ? std::move(*answer) : PickerAnswer(make_error(ErrorKind::Internal, "没有可用的文件选择窗口")));
}

void HeadlessPlatform::queue_picker_answer(PickerAnswer answer)
{
    std::scoped_lock lock(mutex_);
    picker_answers_.push_back(std::move(answer));
}

std::vector<PickerCall> HeadlessPlatform::picker_calls() const
{
    std::scoped_lock lock(mutex_);
    return picker_calls_;
}

// Runs the queue on the calling thread without waiting for more, and ignores a pending quit. Jobs
// posted by running jobs count as well: two queued jobs, the first of which posts a third, give 3.
// A job that always posts itself again would keep this from returning.
std::size_t HeadlessPlatform::drain()
{
    std::size_t ran = 0;
    for (;;)
    {
        std::function<void()> job;
        {
            std::scoped_lock lock(mutex_);
            if (jobs_.empty())
            {
                return ran;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        ++ran;
    }
}

// Returns a copy, so the caller can walk the list while other threads go on emitting.
std::vector<EmittedEvent> HeadlessPlatform::events() const
{
    std::scoped_lock lock(mutex_);
    return events_;
}

std::optional<WindowOptions> HeadlessPlatform::window(std::string_view label) const
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
    {
        return std::nullopt;
    }
    return it->second.options;
}

bool HeadlessPlatform::window_visible(std::string_view label) const
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible;
}

RgbaIcon HeadlessPlatform::default_icon() const
{
    std::scoped_lock lock(mutex_);
    return icon_;
}

} // namespace platform::headless

namespace platform::headless
{

Result<void> RecordingOpener::open_path(std::filesystem::path const& path)
{
    return record("open_path", path.string());
}

Result<void> RecordingOpener::reveal_path(std::filesystem::path const& path)
{
    return record("reveal_path", path.string());
}

Result<void> RecordingOpener::open_url(std::string_view url)
{
    return record("open_url", std::string(url));
}

// Stays in force for every later call until it is set to nullopt, unlike the tray and menu
// failures, which are used up by one call.
void RecordingOpener::fail_with(std::optional<std::string> message)
{
    std::scoped_lock lock(mutex_);
    failure_ = std::move(message);
}

std::vector<OpenerCall> RecordingOpener::calls() const
{
    std::scoped_lock lock(mutex_);
    return calls_;
}

Result<void> RecordingOpener::record(std::string action, std::string target)
{
    std::scoped_lock lock(mutex_);
    // A failed call is not added to the list, so calls() holds only those that were reported as
    // successful.
    if (failure_)
    {
        return make_error(ErrorKind::Tool, *failure_);
    }
    calls_.push_back({std::move(action), std::move(target)});
    return {};
}

bool HeadlessPlatform::unminimize_window(std::string_view label)
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
    {
        return false;
    }
    // Neither focus nor visibility changes here, so a window restored after minimize_window is
    // still without focus.
    it->second.minimized = false;
    return true;
}

Result<void> HeadlessPlatform::create_tray(TraySpec const& spec, MenuHandler handler)
{
    std::scoped_lock lock(mutex_);
    if (tray_failure_)
    {
        // Moving the text out leaves the optional engaged, so the reset below is what makes the
        // failure happen once. An earlier tray and its handler stay in place when creation fails.
        std::string message = std::move(*tray_failure_);
        tray_failure_.reset();
        return make_error(ErrorKind::Internal, std::move(message));
    }
    tray_ = TrayRecord{spec};
    tray_handler_ = std::move(handler);
    return {};
}

bool HeadlessPlatform::set_tray_item(std::string_view id, std::string const& label, bool enabled)
{
    std::scoped_lock lock(mutex_);
    if (!tray_)
    {
        return false;
    }
    for (auto& item : tray_->spec.menu)
    {
        // Matches entries of kind Item in the top level of the menu and stops at the first with
        // this id; nothing inside a nested entry is searched.
        if (item.kind == MenuItemKind::Item && item.id == id)
        {
            item.label = label;
            item.enabled = enabled;
            // Counts accepted updates, not differences: setting the same label again still adds
            // one. Tooltip updates share this counter.
            ++tray_changes_;
            return true;
        }
    }
    return false;
}

bool HeadlessPlatform::set_tray_tooltip(std::string const& tooltip)
{
    std::scoped_lock lock(mutex_);
    if (!tray_)
    {
        return false;
    }
    tray_->spec.tooltip = tooltip;
    ++tray_changes_;
    return true;
}

// Follows create_tray: an armed failure is used up by this call and leaves the earlier menu and
// handler as they were.
Result<void> HeadlessPlatform::set_application_menu(std::vector<MenuItem> const& menus, MenuHandler handler)
{
    std::scoped_lock lock(mutex_);
    if (menu_failure_)
    {
        std::string message = std::move(*menu_failure_);
        menu_failure_.reset();
        return make_error(ErrorKind::Internal, std::move(message));
    }
    menu_ = menus;
    menu_handler_ = std::move(handler);
    return {};
}

void HeadlessPlatform::notify(std::string const& title, std::string const& body, std::string const& group)
{
    std::scoped_lock lock(mutex_);
    notifications_.push_back({title, body, group});
}

bool HeadlessPlatform::window_focused(std::string_view label) const
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.focused;
}

void HeadlessPlatform::minimize_window(std::string_view label)
{
    std::scoped_lock lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end())
    {
        it->second.minimized = true;
        // A minimized window loses the focus but keeps its visible flag, so window_visible can
        // still be true for it.
        it->second.focused = false;
    }
}

bool HeadlessPlatform::window_minimized(std::string_view label) const
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.minimized;
}

std::optional<TrayRecord> HeadlessPlatform::tray() const
{
    std::scoped_lock lock(mutex_);
    return tray_;
}

std::optional<std::vector<MenuItem>> HeadlessPlatform::application_menu() const
{
    std::scoped_lock lock(mutex_);
    return menu_;
}

std::vector<Notification> HeadlessPlatform::notifications() const
{
    std::scoped_lock lock(mutex_);
    return notifications_;
}

// Plays a user's click on the calling thread, not through the job queue. The id goes to the
// handler as given, without a check that the tray has such an entry or that it is enabled. Without
// a handler nothing happens.
void HeadlessPlatform::select_tray_item(std::string const& id)
{
    MenuHandler handler;
    {
        std::scoped_lock lock(mutex_);
        handler = tray_handler_;
    }
    if (handler)
    {
        handler(id);
    }
}

void HeadlessPlatform::select_menu_item(std::string const& id)
{
    MenuHandler handler;
    {
        std::scoped_lock lock(mutex_);
        handler = menu_handler_;
    }
    if (handler)
    {
        handler(id);
    }
}

std::size_t HeadlessPlatform::tray_changes() const
{
    std::scoped_lock lock(mutex_);
    return tray_changes_;
}

// Arms a failure for the next create_tray alone. A second call before that replaces the message.
void HeadlessPlatform::fail_next_tray(std::string message)
{
    std::scoped_lock lock(mutex_);
    tray_failure_ = std::move(message);
}

void HeadlessPlatform::fail_next_menu(std::string message)
{
    std::scoped_lock lock(mutex_);
    menu_failure_ = std::move(message);
}

void HeadlessPlatform::deliver_second_instance(std::vector<std::string> arguments, std::string working_directory)
{
    // Queued, so the application hears of it on the thread that runs the jobs. The application is
    // looked up when the job runs, which means one attached after this call still gets the
    // message. `mutable` lets the job move its captured strings out.
    post([this, arguments = std::move(arguments), working_directory = std::move(working_directory)]() mutable {
        Application* application = nullptr;
        {
            std::scoped_lock lock(mutex_);
            application = application_;
        }
        if (application != nullptr)
        {
            application->on_second_instance(std::move(arguments), std::move(working_directory));
        }
    });
}

Result<std::unique_ptr<FolderWatcher>> HeadlessPlatform::create_folder_watcher(FolderSink sink)
{
    // Not simulated: this watches real folders through inotify, so callers need actual files on
    // disk to see events.
    return inotify_watcher::InotifyWatcher::create(std::move(sink));
}

bool HeadlessPlatform::request_close(std::string_view label)
{
    // A browser window is not put to the application; its own handlers hear of the close through
    // close_window.
    if (browser_handlers(label))
    {
        return close_window(label);
    }
    Application* application = nullptr;
    {
        std::scoped_lock lock(mutex_);
        application = application_;
    }
    // With no application attached nobody can object, so the close goes ahead. Otherwise a false
    // answer leaves the window's record in place.
    bool const close = application == nullptr || application->on_close_requested(label);
    if (close)
    {
        std::scoped_lock lock(mutex_);
        // Lookups take the string_view directly, but erasing by key with another type needs C++23,
        // hence the string.
        windows_.erase(std::string(label));
    }
    return close;
}

Result<std::string> HeadlessPlatform::clipboard_text()
{
    std::scoped_lock lock(mutex_);
    return clipboard_;
}

void HeadlessPlatform::set_clipboard_text(std::string text)
{
    std::scoped_lock lock(mutex_);
    clipboard_ = std::move(text);
    // The clipboard holds text or an image, not both: new text drops the image, and
    // set_clipboard_image clears the text.
    clipboard_image_.reset();
}

Result<void> HeadlessPlatform::set_clipboard_image(std::uint32_t width,
                                                   std::uint32_t height,
                                                   std::vector<std::uint8_t> rgba)
{
    // Four bytes per pixel: a 2 by 3 image needs exactly 24. The 64-bit factor comes first so that
    // the product is not computed in 32 bits, where 65536 by 65536 would wrap to 0. Rejected data
    // leaves the clipboard untouched.
    if (width == 0 || height == 0 || rgba.size() != std::uint64_t{4} * width * height)
    {
        return make_error(ErrorKind::Invalid, "图片数据无效");
    }
    std::scoped_lock lock(mutex_);
    clipboard_.clear();
    clipboard_image_ = ClipboardImage{width, height, std::move(rgba)};
    return {};
}

std::optional<ClipboardImage> HeadlessPlatform::clipboard_image() const
{
    std::scoped_lock lock(mutex_);
    return clipboard_image_;
}

} // namespace platform::headless

namespace platform::headless
{

// Hands out a copy, so the callbacks stay usable without the lock and even after the window's
// record is erased. nullopt also serves as the test for a label that is not a browser window.
std::optional<BrowserWindowHandlers> HeadlessPlatform::browser_handlers(std::string_view label) const
{
    std::scoped_lock lock(mutex_);
    auto it = browsers_.find(label);
    if (it == browsers_.end())
    {
        return std::nullopt;
    }
    return it->second.handlers;
}

bool HeadlessPlatform::create_browser_window(BrowserWindowOptions const& options, BrowserWindowHandlers handlers)
{
    std::function<void(BrowserWindowOptions const&)> opened;
    {
        std::scoped_lock lock(mutex_);
        if (!record_browser_window(options, std::move(handlers)))
        {
            return false;
        }
        // Counts windows ever created; closing one does not lower it, and a refused duplicate does
        // not raise it.
        ++browser_windows_created_;
        opened = window_opened_;
    }
    if (opened)
    {
        // The window is already recorded at this point, so the callback can load pages, run
        // scripts or close it by its label.
        opened(options);
    }
    return true;
}

void HeadlessPlatform::set_browser_window_opened(std::function<void(BrowserWindowOptions const& options)> opened)
{
    std::scoped_lock lock(mutex_);
    window_opened_ = std::move(opened);
}

std::size_t HeadlessPlatform::browser_windows_created() const
{
    std::scoped_lock lock(mutex_);
    return browser_windows_created_;
}

// Takes no lock itself: the caller must hold mutex_, so that the label check and both insertions
// are one step for other threads.
bool HeadlessPlatform::record_browser_window(BrowserWindowOptions const& options, BrowserWindowHandlers handlers)
{
    if (windows_.contains(options.label))
    {
        return false;
    }
    WindowOptions plain;
    plain.label = options.label;
    plain.url = options.url;
    plain.title = options.title;
    plain.width = options.width;
    plain.height = options.height;
    plain.min_width = options.min_width;
    plain.min_height = options.min_height;
    plain.center = options.center;
    plain.visible = options.visible;
    plain.focus = options.focus;
    // This plain record is what lets show, hide, focus, minimize and drag work on a browser window
    // by the same label.
    windows_.emplace(options.label, WindowRecord{plain, options.visible, options.focus});
    // The opening address is both the current one and the first load, so one later
    // load_browser_url call makes two loads. A browser window starts unmaximized.
    BrowserWindowRecord record{options, options.url, {options.url}, {}, WindowGeometry{options.width, options.height, false, options.fullscreen}};
    browsers_.emplace(options.label, BrowserRecord{std::move(record), std::move(handlers)});
    return true;
}

// Only records the address. It neither asks allow_navigation nor reports a page load; the caller
// plays those steps with report_navigation and report_page_load.
bool HeadlessPlatform::load_browser_url(std::string_view label, std::string const& url)
{
    std::scoped_lock lock(mutex_);
    auto it = browsers_.find(label);
    if (it == browsers_.end())
    {
        return false;
    }
    it->second.record.url = url;
    it->second.record.loads.push_back(url);
    return true;
}

bool HeadlessPlatform::run_browser_script(std::string_view label, std::string const& script)
{
    std::function<void(std::string_view, std::string const&)> page;
    {
        std::scoped_lock lock(mutex_);
        auto it = browsers_.find(label);
        if (it == browsers_.end())
        {
            return false;
        }
        it->second.record.scripts.push_back(script);
        page = script_page_;
    }
    // The function given to set_browser_page acts as the page here. It runs before this method
    // returns, with the script already recorded; without one the script is only noted.
    if (page)
    {
        page(label, script);
    }
    return true;
}

void HeadlessPlatform::set_browser_page(std::function<void(std::string_view label, std::string const& script)> page)
{
    std::scoped_lock lock(mutex_);
    script_page_ = std::move(page);
}

std::optional<std::string> HeadlessPlatform::browser_url(std::string_view label)
{
    std::scoped_lock lock(mutex_);
    auto it = browsers_.find(label);
    if (it == browsers_.end())
    {
        return std::nullopt;
    }
    return it->second.record.url;
}

std::optional<WindowGeometry> HeadlessPlatform::window_geometry(std::string_view label)
{
    std::scoped_lock lock(mutex_);
    // Browser windows are looked up first because their label is in both maps, and only their own
    // record keeps the maximized and fullscreen states. A plain window reports false for both.
    if (auto it = browsers_.find(label); it != browsers_.end())
    {
        return it->second.record.geometry;
    }
    if (auto it = windows_.find(label); it != windows_.end())
    {
        return WindowGeometry{it->second.options.width, it->second.options.height, false, false};
    }
    return std::nullopt;
}

// Works for browser windows only; a plain window's label gives false, as it does in
// set_window_fullscreen.
bool HeadlessPlatform::set_window_maximized(std::string_view label, bool maximized)
{
    std::scoped_lock lock(mutex_);
    auto it = browsers_.find(label);
    if (it == browsers_.end())
    {
        return false;
    }
    it->second.record.geometry.maximized = maximized;
    return true;
}

bool HeadlessPlatform::set_window_fullscreen(std::string_view label, bool fullscreen)
{
    std::scoped_lock lock(mutex_);
    auto it = browsers_.find(label);
    if (it == browsers_.end())
    {
        return false;
    }
    it->second.record.geometry.fullscreen = fullscreen;
    return true;
}

bool HeadlessPlatform::resize_window(std::string_view label, int width, int height)
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || width <= 0 || height <= 0)
    {
        return false;
    }
    // The toolkit keeps a window within its minimum size.
    it->second.options.width = std::max<double>(width, it->second.options.min_width.value_or(0));
    // With a minimum of 300, a request for 200 gives 300. Without a minimum the 0 lets the
    // requested height through, since zero and negative sizes were refused above.
    it->second.options.height = std::max<double>(height, it->second.options.min_height.value_or(0));
    return true;
}

bool HeadlessPlatform::begin_window_drag(std::string_view label)
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
    {
        return false;
    }
    ++it->second.drags;
    return true;
}

std::size_t HeadlessPlatform::window_drags(std::string_view label) const
{
    std::scoped_lock lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? 0 : it->second.drags;
}

// A browser window's handler hears CloseRequested while the window can still be looked up, and
// Destroyed once has_window is false. It cannot stop the close. A plain window is just removed,
// without an event and without asking the application.
bool HeadlessPlatform::close_window(std::string_view label)
{
    auto handlers = browser_handlers(label);
    if (!handlers)
    {
        std::scoped_lock lock(mutex_);
        return windows_.erase(std::string(label)) > 0;
    }
    if (handlers->window_event)
    {
        handlers->window_event(BrowserWindowEvent::CloseRequested);
    }
    {
        std::scoped_lock lock(mutex_);
        // Both entries go under one lock, so no other thread finds the label in one map and not in
        // the other.
        browsers_.erase(std::string(label));
        windows_.erase(std::string(label));
    }
    if (handlers->window_event)
    {
        handlers->window_event(BrowserWindowEvent::Destroyed);
    }
    return true;
}

void HeadlessPlatform::set_browser_scheme_handler(BrowserSchemeHandler handler)
{
    std::scoped_lock lock(mutex_);
    scheme_handler_ = std::move(handler);
}

std::optional<BrowserWindowRecord> HeadlessPlatform::browser_window(std::string_view label) const
{
    std::scoped_lock lock(mutex_);
    auto it = browsers_.find(label);
    if (it == browsers_.end())
    {
        return std::nullopt;
    }
    return it->second.record;
}

void HeadlessPlatform::resize_browser_window(std::string_view label, double width, double height)
{
    std::optional<BrowserWindowHandlers> handlers;
    {
        std::scoped_lock lock(mutex_);
        auto it = browsers_.find(label);
        if (it == browsers_.end())
        {
            return;
        }
        // The new size is stored before the event goes out, so a handler that asks window_geometry
        // on Resized reads the new values.
        it->second.record.geometry.width = width;
        it->second.record.geometry.height = height;
        handlers = it->second.handlers;
    }
    if (handlers->window_event)
    {
        handlers->window_event(BrowserWindowEvent::Resized);
    }
}

// Plays both the start and the end of a load. The address is stored before the handler runs, so
// browser_url called from it gives the new page.
void HeadlessPlatform::report_page_load(std::string_view label, bool finished, std::string const& url)
{
    auto handlers = browser_handlers(label);
    if (!handlers)
    {
        return;
    }
    {
        std::scoped_lock lock(mutex_);
        browsers_.find(label)->second.record.url = url;
    }
    if (handlers->page_load)
    {
        handlers->page_load(finished, url);
    }
}

// Leaves the recorded address alone; only the handler learns of the failure.
void HeadlessPlatform::report_page_failed(std::string_view label, std::string const& url)
{
    if (auto handlers = browser_handlers(label); handlers && handlers->page_failed)
    {
        handlers->page_failed(url);
    }
}

void HeadlessPlatform::report_resource(std::string_view label, BrowserResource const& resource)
{
    if (auto handlers = browser_handlers(label); handlers && handlers->resource)
    {
        handlers->resource(resource);
    }
}

void HeadlessPlatform::report_new_window(std::string_view label, std::string const& url)
{
    if (auto handlers = browser_handlers(label); handlers && handlers->new_window)
    {
        handlers->new_window(url);
    }
}

bool HeadlessPlatform::report_navigation(std::string_view label, std::string const& url)
{
    auto handlers = browser_handlers(label);
    // Asks without loading anything. An unknown window or a missing check counts as a refusal.
    return handlers && handlers->allow_navigation && handlers->allow_navigation(url);
}

void HeadlessPlatform::set_browser_cookies(std::string_view label, std::vector<BrowserCookie> cookies)
{
    std::scoped_lock lock(mutex_);
    if (auto it = browsers_.find(label); it != browsers_.end())
    {
        it->second.record.cookies = std::move(cookies);
    }
}

std::optional<std::vector<BrowserCookie>> HeadlessPlatform::browser_cookies(std::string_view label, std::string const& url)
{
    std::scoped_lock lock(mutex_);
    auto it = browsers_.find(label);
    if (it == browsers_.end())
    {
        return std::nullopt;
    }
    // The address is noted but does not filter the result: all cookies set for the window come
    // back. A request for an unknown window is not noted and gives nullopt, while a window without
    // cookies gives an empty list.
    cookie_requests_.push_back(url);
    return it->second.record.cookies;
}

std::vector<std::string> HeadlessPlatform::cookie_requests() const
{
    std::scoped_lock lock(mutex_);
    return cookie_requests_;
}

// Returns the path the application's handler picks for the download. nullopt also comes back when
// the window is unknown or has no such handler.
std::optional<std::string> HeadlessPlatform::report_download_started(std::string_view label, BrowserDownload const& download)
{
    auto handlers = browser_handlers(label);
    if (!handlers || !handlers->download_destination)
    {
        return std::nullopt;
    }
    return handlers->download_destination(download);
}

void HeadlessPlatform::report_download_finished(std::string_view label, BrowserDownload const& download, bool succeeded)
{
    if (auto handlers = browser_handlers(label); handlers && handlers->download_finished)
    {
        handlers->download_finished(download, succeeded);
    }
}

int HeadlessPlatform::send_browser_scheme_request(BrowserSchemeRequest const& request)
{
    BrowserSchemeHandler handler;
    {
        std::scoped_lock lock(mutex_);
        handler = scheme_handler_;
    }
    // Without a handler the request is answered like a missing page, with HTTP status 404.
    return handler ? handler(request) : 404;
}

} // namespace platform::headless
