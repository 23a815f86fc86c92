#pragma once

// Events that the application's own windows send each other: the main window drives the standalone
// player ("movuna-player-load", "-toggle", "-seek"), opens it ("movuna-player-open"), the player closes,
// resizes and drags itself ("movuna-player-close", "-resize" {width, height}, "-drag"), and the two tell
// each other about subtitle saves ("movuna-srt-saved").
// The main window and the runtime monitor open the preferences window or switch its section
// ("movuna-settings-open", then "movuna-settings-pane" to it), the preferences window closes itself
// ("movuna-settings-close"; a close from the window manager reaches its page first as
// "movuna-settings-close-request"), and an interface scale preview goes to every window
// ("movuna-interface-scale"), and the preferences window asks the main window to open the in-app browser
// ("movuna-browser-open" {url}). The preferences window tells the main window whether it holds unsaved
// edits ("movuna-settings-dirty" {dirty}), and the main window has them dropped before it replaces the
// open library ("movuna-settings-discard"); a finished AI request in the main window tells the
// preferences window to reread the counted usage ("movuna-ai-usage-changed").
// Only these names travel, only between application pages (the caller has checked the origin), and
// each goes to the one window it is meant for, never back to its sender.
//
// Threading: the main thread (where page messages arrive). Errors: none; an event for a window that
// is not open is dropped, and a player that cannot be opened answers with a sentence.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace page_events
{

inline constexpr std::string_view PlayerWindowLabel = "movuna-player";
inline constexpr std::string_view MainWindowLabel = "main";
inline constexpr std::string_view SettingsWindowLabel = "movuna-settings";
// Sent by the shell to the preferences window when the window manager asks to close it: the page
// decides, since only it knows whether edits would be lost, and closes itself through the event above.
inline constexpr std::string_view SettingsCloseRequestEvent = "movuna-settings-close-request";

// The page address of the preferences window on one section (an unknown section opens "general").
[[nodiscard]] std::string settings_page_url(std::string_view pane);

// The page address of the player window for one video.
[[nodiscard]] std::string player_page_url(nlohmann::json const& payload);

// What "movuna-player-open" did: created the window, loaded another video into it, or (asked with
// "toggle" for the video it last loaded) played or paused it.
inline constexpr std::string_view OpenCreated = "opened";
inline constexpr std::string_view OpenSwitched = "switched";
inline constexpr std::string_view OpenToggled = "toggled";

// Which video the player window was last given, so that a toggle request for it plays or pauses.
struct PlayerMemory
{
    std::string last_video_id;
};

// True when `event` is one of the events above; then it was handled (relayed, or the player opened,
// closed, resized or dragged), and the page gets null, the opening's outcome or the refusal's sentence.
[[nodiscard]] bool is_window_event(std::string_view event);
[[nodiscard]] Result<nlohmann::json> handle_window_event(platform::Platform& platform,
                                                         PlayerMemory& memory,
                                                         std::string_view sender,
                                                         std::string_view event,
                                                         nlohmann::json const& payload);

} // namespace page_events
