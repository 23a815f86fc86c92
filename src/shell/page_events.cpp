#include "shell/page_events.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "base/url.hpp"
#include "shell/tray_lifecycle.hpp"

namespace page_events
{

namespace
{

constexpr std::string_view OpenEvent = "movuna-player-open";
constexpr std::string_view CloseEvent = "movuna-player-close";
constexpr std::string_view LoadEvent = "movuna-player-load";
constexpr std::string_view ToggleEvent = "movuna-player-toggle";
constexpr std::string_view ResizeEvent = "movuna-player-resize";
constexpr std::string_view DragEvent = "movuna-player-drag";
constexpr std::string_view SavedEvent = "movuna-srt-saved";
constexpr std::string_view SettingsOpenEvent = "movuna-settings-open";
constexpr std::string_view SettingsCloseEvent = "movuna-settings-close";
constexpr std::string_view SettingsPaneEvent = "movuna-settings-pane";
constexpr std::string_view InterfaceScaleEvent = "movuna-interface-scale";
constexpr std::string_view BrowserOpenEvent = "movuna-browser-open";
constexpr std::string_view SettingsDirtyEvent = "movuna-settings-dirty";
constexpr std::string_view SettingsDiscardEvent = "movuna-settings-discard";
constexpr std::string_view AiUsageEvent = "movuna-ai-usage-changed";
constexpr std::array<std::string_view, 15> Events{OpenEvent,
                                                 CloseEvent,
                                                 LoadEvent,
                                                 ToggleEvent,
                                                 ResizeEvent,
                                                 DragEvent,
                                                 "movuna-player-seek",
                                                 SavedEvent,
                                                 SettingsOpenEvent,
                                                 SettingsCloseEvent,
                                                 InterfaceScaleEvent,
                                                 BrowserOpenEvent,
                                                 SettingsDirtyEvent,
                                                 SettingsDiscardEvent,
                                                 AiUsageEvent};
constexpr std::array<std::string_view, 8> SettingsPanes{
    "general", "download", "grouping", "markdown", "aiAssistant", "creator", "transcription", "advanced"};
constexpr std::array<std::string_view, 3> ScalePresets{"small", "medium", "large"};

std::string text_of(nlohmann::json const& payload, char const* key)
{
    if (!payload.is_object())
    {
        return {};
    }
    auto const found = payload.find(key);
    return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A switch the sender set: only a JSON true counts (a page may send any value, and reading another
// type as a boolean would throw).
bool flag_of(nlohmann::json const& payload, char const* key)
{
    if (!payload.is_object())
    {
        return false;
    }
    auto const found = payload.find(key);
    return found != payload.end() && found->is_boolean() && found->get<bool>();
}

// The fields the player reads, and nothing else the sender put in.
nlohmann::json load_payload(nlohmann::json const& payload)
{
    std::string title = text_of(payload, "title");
    return nlohmann::json{{"path", text_of(payload, "path")},
                          {"title", title.empty() ? "视频预览" : title},
                          {"videoId", text_of(payload, "videoId")},
                          {"readOnly", flag_of(payload, "readOnly")}};
}

// A window side the player asks for: a finite number of logical points, kept to what a screen can hold.
std::optional<int> side_of(nlohmann::json const& payload, char const* key, int minimum)
{
    if (!payload.is_object() || !payload.contains(key) || !payload[key].is_number())
    {
        return std::nullopt;
    }
    double const value = payload[key].get<double>();
    if (!std::isfinite(value))
    {
        return std::nullopt;
    }
    return static_cast<int>(std::lround(std::clamp(value, static_cast<double>(minimum), 16384.0)));
}

template <std::size_t N>
std::string known_or(std::array<std::string_view, N> const& known, std::string const& value, std::string_view fallback)
{
    for (auto const name : known)
    {
        if (name == value)
        {
            return value;
        }
    }
    return std::string(fallback);
}

// An open window is shown, restored and brought to the front.
void bring_forward(platform::Platform& platform, std::string const& label)
{
    (void)platform.show_window(label);
    (void)platform.unminimize_window(label);
    (void)platform.focus_window(label);
}

Result<void> open_settings(platform::Platform& platform, std::string const& pane)
{
    std::string const label(SettingsWindowLabel);
    if (platform.has_window(label))
    {
        platform.emit(SettingsPaneEvent, nlohmann::json{{"pane", pane}}.dump(), label);
        bring_forward(platform, label);
        return {};
    }
    platform::WindowOptions options;
    options.label = label;
    options.url = settings_page_url(pane);
    options.title = "偏好设置";
    options.width = 1020;
    options.height = 752;
    options.min_width = 1020;
    options.min_height = 752;
    options.center = true;
    if (!platform.create_window(options))
    {
        return make_error(ErrorKind::Internal, "创建偏好设置窗口失败");
    }
    return {};
}

} // namespace

std::string settings_page_url(std::string_view pane)
{
    return "index.html?movunaSettings=1&pane=" + known_or(SettingsPanes, std::string(pane), "general");
}

bool is_window_event(std::string_view event)
{
    for (auto const name : Events)
    {
        if (name == event)
        {
            return true;
        }
    }
    return false;
}

std::string player_page_url(nlohmann::json const& payload)
{
    auto const load = load_payload(payload);
    return "index.html?movunaPlayer=1&path=" + url::percent_encode_component(load["path"].get<std::string>()) +
           "&title=" + url::percent_encode_component(load["title"].get<std::string>()) +
           "&videoId=" + url::percent_encode_component(load["videoId"].get<std::string>()) +
           "&readOnly=" + (load["readOnly"].get<bool>() ? "1" : "0");
}

Result<nlohmann::json> handle_window_event(platform::Platform& platform,
                                           PlayerMemory& memory,
                                           std::string_view sender,
                                           std::string_view event,
                                           nlohmann::json const& payload)
{
    std::string const player(PlayerWindowLabel);
    if (event == SettingsOpenEvent)
    {
        // The main window opens the preferences (its menu, tray and shortcut land there), and the runtime
        // monitor for the fixes of its health rows; the player and the preferences themselves cannot.
        if (sender != MainWindowLabel && sender != tray_lifecycle::RuntimeMonitorWindowLabel)
        {
            return nlohmann::json();
        }
        if (auto opened = open_settings(platform, known_or(SettingsPanes, text_of(payload, "pane"), "general")); !opened)
        {
            return std::move(opened).error();
        }
        return nlohmann::json();
    }
    if (event == SettingsCloseEvent)
    {
        if (sender == SettingsWindowLabel)
        {
            (void)platform.hide_window(SettingsWindowLabel);
        }
        return nlohmann::json();
    }
    if (event == InterfaceScaleEvent)
    {
        // The preview zooms every application window at once (the sender applies it a second time).
        auto const preset = known_or(ScalePresets, text_of(payload, "preset"), "medium");
        platform.emit(InterfaceScaleEvent, nlohmann::json{{"preset", preset}}.dump(), std::nullopt);
        return nlohmann::json();
    }
    if (event == SettingsDirtyEvent)
    {
        // Before replacing the open library the main window asks about unsaved preferences, which only
        // the preferences window knows of; it reports each change of its dirty flag.
        if (sender == SettingsWindowLabel && platform.has_window(MainWindowLabel))
        {
            bool const dirty = flag_of(payload, "dirty");
            platform.emit(
                SettingsDirtyEvent, nlohmann::json{{"dirty", dirty}}.dump(), std::string(MainWindowLabel));
        }
        return nlohmann::json();
    }
    if (event == SettingsDiscardEvent)
    {
        // The user chose to drop the unsaved preferences and go on with the library action.
        if (sender == MainWindowLabel && platform.has_window(SettingsWindowLabel))
        {
            platform.emit(SettingsDiscardEvent, "null", std::string(SettingsWindowLabel));
        }
        return nlohmann::json();
    }
    if (event == BrowserOpenEvent)
    {
        // The browser opens only at the main window's request: the preferences window hands its button
        // over (the main window then calls the browser command itself).
        if (sender == SettingsWindowLabel && platform.has_window(MainWindowLabel))
        {
            platform.emit(BrowserOpenEvent, nlohmann::json{{"url", text_of(payload, "url")}}.dump(), std::string(MainWindowLabel));
        }
        return nlohmann::json();
    }
    if (event == AiUsageEvent)
    {
        // AI requests run from the main window; the preferences window shows their counted usage.
        if (sender == MainWindowLabel && platform.has_window(SettingsWindowLabel))
        {
            platform.emit(AiUsageEvent, "null", std::string(SettingsWindowLabel));
        }
        return nlohmann::json();
    }
    if (event == OpenEvent)
    {
        if (text_of(payload, "path").empty())
        {
            return make_error(ErrorKind::Invalid, "当前视频没有可播放的本地文件");
        }
        auto const load = load_payload(payload);
        std::string const video_id = load["videoId"].get<std::string>();
        if (platform.has_window(player))
        {
            bring_forward(platform, player);
            bool const toggle = flag_of(payload, "toggle");
            if (toggle && !video_id.empty() && video_id == memory.last_video_id)
            {
                platform.emit(ToggleEvent, "null", player);
                return nlohmann::json(OpenToggled);
            }
            memory.last_video_id = video_id;
            platform.emit(LoadEvent, load.dump(), player);
            return nlohmann::json(OpenSwitched);
        }
        platform::WindowOptions options;
        options.label = player;
        options.url = player_page_url(payload);
        options.title = "播放：" + load_payload(payload)["title"].get<std::string>();
        options.width = 720;
        options.height = 520;
        options.min_width = 360;
        options.min_height = 300;
        options.center = true;
        options.always_on_top = true;
        if (!platform.create_window(options))
        {
            return make_error(ErrorKind::Internal, "播放器窗口创建失败");
        }
        memory.last_video_id = video_id;
        return nlohmann::json(OpenCreated);
    }
    if (event == CloseEvent || event == ResizeEvent || event == DragEvent)
    {
        // The player window manages only itself.
        if (sender != PlayerWindowLabel)
        {
            return nlohmann::json();
        }
        if (event == CloseEvent)
        {
            (void)platform.hide_window(player);
        }
        else if (event == DragEvent)
        {
            (void)platform.begin_window_drag(player);
        }
        else if (auto const width = side_of(payload, "width", 360), height = side_of(payload, "height", 300);
                 width && height)
        {
            (void)platform.resize_window(player, *width, *height);
        }
        return nlohmann::json();
    }
    // A save in the player goes to the main window; everything else the main window sends goes to the
    // player.
    std::string const target = sender == PlayerWindowLabel ? std::string(MainWindowLabel) : player;
    if (sender == target || (event != SavedEvent && sender == PlayerWindowLabel))
    {
        return nlohmann::json();
    }
    if (platform.has_window(target))
    {
        platform.emit(event, payload.dump(), target);
    }
    return nlohmann::json();
}

} // namespace page_events
