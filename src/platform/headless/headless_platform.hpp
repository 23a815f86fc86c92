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

    // Test side.
    void attach(Application& application); // for tests that do not call run()
    [[nodiscard]] std::future<PageAnswer> send_page_message(std::string window_label, std::string page_url,
                                                            std::string text);
    // Convenience: an invoke message from the main window's application page.
    [[nodiscard]] PageAnswer invoke(std::string_view command, std::string args_json, std::string window_label = "main");
    std::size_t drain(); // runs posted jobs; returns how many ran
    [[nodiscard]] std::vector<EmittedEvent> events() const;
    [[nodiscard]] std::optional<WindowOptions> window(std::string_view label) const;
    [[nodiscard]] bool window_visible(std::string_view label) const;
    [[nodiscard]] RgbaIcon default_icon() const;

private:
    struct WindowRecord
    {
        WindowOptions options;
        bool visible = false;
        bool focused = false;
    };

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Application* application_ = nullptr;               // guarded by mutex_
    std::deque<std::function<void()>> jobs_;            // guarded by mutex_
    std::vector<EmittedEvent> events_;                  // guarded by mutex_
    std::map<std::string, WindowRecord, std::less<>> windows_; // guarded by mutex_
    RgbaIcon icon_;                                     // guarded by mutex_
    std::optional<int> exit_code_;                      // guarded by mutex_
};

} // namespace platform::headless
