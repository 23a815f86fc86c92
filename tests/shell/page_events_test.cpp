/*
 * Checks how messages from a page in one window become window actions or events for another
 * window. Each test drives handle_window_event() with a sender label, an event name and a JSON
 * payload, then inspects a HeadlessPlatform for windows, geometry, drags and emitted events.
 * PlayerMemory goes along with every call and links successive player openings, so the calls
 * within a test depend on their order. A message from a window that may not send it still returns
 * success and simply changes nothing, which is why the tests look at the platform and not just at
 * the result. Payloads are compared as text, so dropped keys and key order count.
 */
#include "shell/page_events.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless/headless_platform.hpp"

namespace
{

using platform::headless::HeadlessPlatform;

// The values hold characters that would break an unencoded URL: # would start a fragment and &
// would split the title into two pairs. Tests that need a variant change a copy.
nlohmann::json const Clip{{"path", "/库/视频 #1.mp4"}, {"title", "片&名"}, {"videoId", "v-1"}, {"readOnly", false}};

TEST(PageEventsTest, OpeningThePlayerCreatesItOnceAndThenLoadsTheNextVideoIntoIt)
{
    HeadlessPlatform platform;
    page_events::PlayerMemory memory;
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "main", "movuna-player-open", Clip));
    auto const window = platform.window("movuna-player");
    ASSERT_TRUE(window);
    EXPECT_EQ("播放：片&名", window->title);
    // Even the slashes are encoded, as %2F, and the boolean becomes 0. The comparison is on the
    // full string, so the order of the parameters is fixed as well.
    EXPECT_EQ("index.html?movunaPlayer=1&path=%2F%E5%BA%93%2F%E8%A7%86%E9%A2%91%20%231.mp4&title=%E7%89%87%26%E5%90%8D"
              "&videoId=v-1&readOnly=0",
              window->url);
    EXPECT_EQ(720, window->width);
    EXPECT_EQ(520, window->height);
    // An unset minimum would read as 0 and fail the comparison without touching an empty optional.
    EXPECT_EQ(360, window->min_width.value_or(0));
    EXPECT_EQ(300, window->min_height.value_or(0));
    EXPECT_TRUE(window->always_on_top);
    // The first video travels in the window's URL, so no load event may follow; it would load the
    // video twice.
    EXPECT_TRUE(platform.events().empty());

    // Closing leaves the window there for reuse but not visible. That is why the next opening
    // shows it again and sends a load event with the new video.
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "movuna-player", "movuna-player-close", nullptr));
    EXPECT_FALSE(platform.window_visible("movuna-player"));
    auto next = Clip;
    // An empty title is replaced by the default 视频预览 in the payload checked below.
    next["title"] = "";
    next["extra"] = "dropped";
    // Switches the page set to something else than a boolean are off, not a failure.
    next["readOnly"] = "1";
    // The number 1 is not the boolean true, so this opening loads the video even though its id
    // equals the last one. With a real true it would be a toggle.
    next["toggle"] = 1;
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "main", "movuna-player-open", next));
    EXPECT_TRUE(platform.window_visible("movuna-player"));
    auto const events = platform.events();
    ASSERT_EQ(1U, events.size());
    EXPECT_EQ("movuna-player-load", events[0].name);
    EXPECT_EQ("movuna-player", events[0].target_label.value_or(""));
    // nlohmann::json keeps object keys sorted, hence path, readOnly, title, videoId. The extra and
    // toggle keys are gone because the payload is rebuilt from known fields.
    EXPECT_EQ(R"({"path":"/库/视频 #1.mp4","readOnly":false,"title":"视频预览","videoId":"v-1"})", events[0].payload_json);

    // A video without a path is an error and not a silent no-op: the caller gets a message it can
    // show.
    auto refused = page_events::handle_window_event(platform, memory, "main", "movuna-player-open", nlohmann::json{{"path", ""}});
    ASSERT_FALSE(refused);
    EXPECT_EQ("当前视频没有可播放的本地文件", refused.error().message);
}

TEST(PageEventsTest, EventsGoOnlyToTheWindowTheyAreMeantFor)
{
    HeadlessPlatform platform;
    page_events::PlayerMemory memory;
    // The main window is created by hand so that the subtitle event sent by the player has a
    // window to arrive at.
    platform::WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(platform.create_window(main));
    nlohmann::json const saved{{"videoId", "v-1"}, {"path", "/a.srt"}, {"srtText", "1\n"}};

    // No player open: the main window's events reach nobody.
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "main", "movuna-srt-saved", saved));
    EXPECT_TRUE(platform.events().empty());

    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "main", "movuna-player-open", Clip));
    // A row without a target expects that nothing is emitted.
    struct Row
    {
        std::string sender;
        std::string event;
        std::optional<std::string> target;
    };
    // The saved event goes to whichever of the two windows did not send it, while seek and toggle
    // run only from the main window to the player. The last row sends a close from a third window,
    // which must leave the player visible.
    for (auto const& row : std::vector<Row>{{"main", "movuna-srt-saved", "movuna-player"},
                                            {"movuna-player", "movuna-srt-saved", "main"},
                                            {"main", "movuna-player-seek", "movuna-player"},
                                            {"main", "movuna-player-toggle", "movuna-player"},
                                            {"movuna-player", "movuna-player-seek", std::nullopt},
                                            {"runtime-monitor", "movuna-player-close", std::nullopt}})
    {
        SCOPED_TRACE(row.sender + " " + row.event);
        // The platform keeps all events since its creation, so each row compares the count before
        // and after.
        auto const before = platform.events().size();
        ASSERT_TRUE(page_events::handle_window_event(platform, memory, row.sender, row.event, saved));
        auto const events = platform.events();
        if (!row.target)
        {
            EXPECT_EQ(before, events.size());
            // Skips the checks on the newest event, which would belong to an earlier row.
            continue;
        }
        ASSERT_EQ(before + 1, events.size());
        EXPECT_EQ(row.event, events.back().name);
        EXPECT_EQ(row.target, events.back().target_label);
        // Relayed events carry the sender's payload whole, srtText included, unlike the load event
        // with its chosen fields.
        EXPECT_EQ(saved.dump(), events.back().payload_json);
    }
    EXPECT_TRUE(platform.window_visible("movuna-player")) << "only the player closes itself";
    EXPECT_FALSE(page_events::is_window_event("movuna-anything-else"));
}

} // namespace

namespace
{

TEST(PageEventsTest, PreferencesOpenOnceAndLaterOpeningsOnlySwitchTheSection)
{
    HeadlessPlatform platform;
    page_events::PlayerMemory memory;
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "main", "movuna-settings-open", {{"pane", "download"}}));
    auto const window = platform.window("movuna-settings");
    ASSERT_TRUE(window);
    EXPECT_EQ("偏好设置", window->title);
    EXPECT_EQ("index.html?movunaSettings=1&pane=download", window->url);
    EXPECT_EQ(1020, window->width);
    EXPECT_EQ(752, window->height);
    // The minimum equals the opening size, so the window can grow but not shrink below it.
    EXPECT_EQ(1020, window->min_width.value_or(0));
    EXPECT_EQ(752, window->min_height.value_or(0));
    EXPECT_TRUE(window->center);
    // As with the player, the first pane is passed in the URL and needs no event.
    EXPECT_TRUE(platform.events().empty());

    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "movuna-settings", "movuna-settings-close", nullptr));
    EXPECT_FALSE(platform.window_visible("movuna-settings"));
    // A second opening for another section (an unknown one falls back to 常规) keeps the one window.
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "main", "movuna-settings-open", {{"pane", "nope"}}));
    EXPECT_TRUE(platform.window_visible("movuna-settings"));
    auto const events = platform.events();
    // Reuse shows as exactly one event that names the pane; a second window would have received
    // the pane in its URL.
    ASSERT_EQ(1U, events.size());
    EXPECT_EQ("movuna-settings-pane", events[0].name);
    EXPECT_EQ("movuna-settings", events[0].target_label.value_or(""));
    EXPECT_EQ(R"({"pane":"general"})", events[0].payload_json);

    // Other windows cannot open it, and only it closes itself.
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "main", "movuna-settings-close", nullptr));
    // The window is already visible, so visibility alone proves nothing about this call. The
    // unchanged event count does, because an accepted opening would have added a pane event.
    ASSERT_TRUE(
        page_events::handle_window_event(platform, memory, "movuna-player", "movuna-settings-open", nullptr));
    EXPECT_TRUE(platform.window_visible("movuna-settings"));
    EXPECT_EQ(1U, platform.events().size());
    // An empty pane name falls back to general, the same as an unknown one.
    EXPECT_EQ("index.html?movunaSettings=1&pane=general", page_events::settings_page_url(""));
}

// The runtime monitor's health fixes open the preferences at the pane they name, whether or not the
// window is already open; the preferences window cannot open itself from its own page.
TEST(PageEventsTest, TheRuntimeMonitorOpensThePreferencesAtItsPane)
{
    HeadlessPlatform platform;
    page_events::PlayerMemory memory;
    // The call succeeds, yet no window may exist afterwards. Running it first matters, since a
    // window created earlier would hide the difference.
    ASSERT_TRUE(page_events::handle_window_event(
        platform, memory, "movuna-settings", "movuna-settings-open", {{"pane", "transcription"}}));
    EXPECT_FALSE(platform.window("movuna-settings"));
    ASSERT_TRUE(page_events::handle_window_event(
        platform, memory, "runtime-monitor", "movuna-settings-open", {{"pane", "transcription"}}));
    auto const window = platform.window("movuna-settings");
    ASSERT_TRUE(window);
    EXPECT_EQ("index.html?movunaSettings=1&pane=transcription", window->url);
    EXPECT_TRUE(platform.events().empty());

    ASSERT_TRUE(page_events::handle_window_event(
        platform, memory, "movuna-settings", "movuna-settings-close", nullptr));
    // The second opening names the same pane as the first, and the event is still sent: the switch
    // does not depend on the pane having changed.
    ASSERT_TRUE(page_events::handle_window_event(
        platform, memory, "runtime-monitor", "movuna-settings-open", {{"pane", "transcription"}}));
    EXPECT_TRUE(platform.window_visible("movuna-settings"));
    auto const events = platform.events();
    ASSERT_EQ(1U, events.size());
    EXPECT_EQ("movuna-settings-pane", events[0].name);
    EXPECT_EQ("movuna-settings", events[0].target_label.value_or(""));
    EXPECT_EQ(R"({"pane":"transcription"})", events[0].payload_json);
}

TEST(PageEventsTest, AnInterfaceScalePreviewReachesEveryWindowWithAKnownPreset)
{
    HeadlessPlatform platform;
    page_events::PlayerMemory memory;
    // A known preset passes through, while an unknown name and a null payload both become medium,
    // so receivers never see a value outside the known set in these cases.
    for (auto const& [sent, forwarded] : std::vector<std::pair<nlohmann::json, std::string>>{
             {{{"preset", "large"}}, R"({"preset":"large"})"},
             {{{"preset", "huge"}}, R"({"preset":"medium"})"},
             {nullptr, R"({"preset":"medium"})"}})
    {
        SCOPED_TRACE(sent.dump());
        auto const before = platform.events().size();
        ASSERT_TRUE(page_events::handle_window_event(platform, memory, "movuna-settings", "movuna-interface-scale", sent));
        auto const events = platform.events();
        ASSERT_EQ(before + 1, events.size());
        EXPECT_EQ("movuna-interface-scale", events.back().name);
        // No target label means the event is addressed to all windows, unlike the relayed player
        // events.
        EXPECT_FALSE(events.back().target_label.has_value());
        EXPECT_EQ(forwarded, events.back().payload_json);
    }
}

} // namespace

namespace
{

TEST(PageEventsTest, TheOpenerTellsWhatItDidAndTogglesOnlyTheVideoItLastLoaded)
{
    HeadlessPlatform platform;
    page_events::PlayerMemory memory;
    // Folds success and failure into one string, so an unexpected error shows its message in the
    // failed comparison. The platform and the memory are captured by reference and carry over from
    // call to call.
    auto open = [&](nlohmann::json payload) -> std::string
    {
        auto answer = page_events::handle_window_event(platform, memory, "main", "movuna-player-open", payload);
        return answer ? answer->get<std::string>() : answer.error().message;
    };
    auto toggle = Clip;
    toggle["toggle"] = true;
    auto other = toggle;
    other["videoId"] = "v-2";
    // The answers follow the remembered id. The first opening stores v-1, the same id then
    // toggles, and v-2 switches and is stored in turn.
    EXPECT_EQ("opened", open(toggle)) << "a new window loads the video, whatever was asked";
    EXPECT_EQ("toggled", open(toggle));
    EXPECT_EQ("movuna-player-toggle", platform.events().back().name);
    EXPECT_EQ("switched", open(other));
    EXPECT_EQ("movuna-player-load", platform.events().back().name);
    // A plain load also updates the remembered id: it was v-2 before this call and is v-1 after
    // it, which is why the next toggle request succeeds.
    EXPECT_EQ("switched", open(Clip)) << "without the toggle request the video is loaded again";
    EXPECT_EQ("toggled", open(toggle));
    auto unnamed = toggle;
    unnamed["videoId"] = "";
    // Empties the remembered id so that it equals the empty id in the request. A bare comparison
    // would report a match and toggle; the answer has to be a fresh load.
    memory.last_video_id.clear();
    EXPECT_EQ("switched", open(unnamed)) << "a video without id is never taken for the last one";
}

TEST(PageEventsTest, OnlyThePlayerResizesAndDragsItself)
{
    HeadlessPlatform platform;
    page_events::PlayerMemory memory;
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "main", "movuna-player-open", Clip));
    // The sizes are those expected after the row has run, including rows that change nothing.
    struct Row
    {
        std::string sender;
        nlohmann::json payload;
        double width;
        double height;
    };
    // The rows build on each other. 640.4 comes out as 640; the main window's request is ignored;
    // 10 by 20 is raised to the minimum of 360 by 300. A width sent as text voids the whole
    // request, so the valid height of 700 is not applied either. 1e12 is held at 16384, and a null
    // payload keeps the size from the row before.
    for (auto const& row : std::vector<Row>{{"movuna-player", {{"width", 640.4}, {"height", 424}}, 640, 424},
                                            {"main", {{"width", 900}, {"height", 700}}, 640, 424},
                                            {"movuna-player", {{"width", 10}, {"height", 20}}, 360, 300},
                                            {"movuna-player", {{"width", "900"}, {"height", 700}}, 360, 300},
                                            {"movuna-player", {{"width", 1e12}, {"height", 700}}, 16384, 700},
                                            {"movuna-player", nullptr, 16384, 700}})
    {
        SCOPED_TRACE(row.sender + " " + row.payload.dump());
        ASSERT_TRUE(page_events::handle_window_event(platform, memory, row.sender, "movuna-player-resize", row.payload));
        auto const geometry = platform.window_geometry("movuna-player");
        ASSERT_TRUE(geometry);
        EXPECT_EQ(row.width, geometry->width);
        EXPECT_EQ(row.height, geometry->height);
    }
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "main", "movuna-player-drag", nullptr));
    // Reading the counter between the two calls shows that the main window's request did not start
    // a drag; a single check at the end could not tell who caused it.
    EXPECT_EQ(0U, platform.window_drags("movuna-player"));
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "movuna-player", "movuna-player-drag", nullptr));
    EXPECT_EQ(1U, platform.window_drags("movuna-player"));
    EXPECT_TRUE(platform.events().empty()) << "neither is relayed to another window";
}

} // namespace

namespace
{

TEST(PageEventsTest, OnlyTheMainWindowTellsThePreferencesWindowThatAiUsageChanged)
{
    HeadlessPlatform platform;
    page_events::PlayerMemory memory;
    // This key must not reach the receiver: the event is only a signal and is passed on with a
    // null payload.
    nlohmann::json const extra{{"requestId", "dropped"}};
    // No preferences window open: nobody to tell.
    ASSERT_TRUE(page_events::is_window_event("movuna-ai-usage-changed"));
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "main", "movuna-ai-usage-changed", extra));
    EXPECT_TRUE(platform.events().empty());

    // Created straight on the platform, with no opening event, so the event list stays empty until
    // the main window speaks.
    platform::WindowOptions settings;
    settings.label = "movuna-settings";
    ASSERT_TRUE(platform.create_window(settings));
    // The target window is open by now, so the silence for these senders comes from who they are
    // and not from a missing receiver. The preferences window can't signal itself either.
    for (auto const* sender : {"movuna-settings", "movuna-player", "runtime-monitor"})
    {
        SCOPED_TRACE(sender);
        ASSERT_TRUE(page_events::handle_window_event(platform, memory, sender, "movuna-ai-usage-changed", extra));
        EXPECT_TRUE(platform.events().empty());
    }
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "main", "movuna-ai-usage-changed", extra));
    auto const events = platform.events();
    ASSERT_EQ(1U, events.size());
    EXPECT_EQ("movuna-ai-usage-changed", events[0].name);
    EXPECT_EQ("movuna-settings", events[0].target_label.value_or(""));
    EXPECT_EQ("null", events[0].payload_json);
}

TEST(PageEventsTest, OnlyThePreferencesWindowHandsTheBrowserButtonToTheMainWindow)
{
    HeadlessPlatform platform;
    page_events::PlayerMemory memory;
    platform::WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(platform.create_window(main));
    // Only url may be forwarded; the second key shows that the payload is rebuilt and not relayed
    // as it came.
    nlohmann::json const ask{{"url", "https://www.douyin.com/"}, {"extra", "dropped"}};
    // With the main window already present, an empty event list can only mean the sender was
    // turned away. This includes the main window asking itself.
    for (auto const* sender : {"main", "movuna-player", "runtime-monitor"})
    {
        SCOPED_TRACE(sender);
        ASSERT_TRUE(page_events::handle_window_event(platform, memory, sender, "movuna-browser-open", ask));
        EXPECT_TRUE(platform.events().empty());
    }
    ASSERT_TRUE(page_events::handle_window_event(platform, memory, "movuna-settings", "movuna-browser-open", ask));
    auto const events = platform.events();
    ASSERT_EQ(1U, events.size());
    EXPECT_EQ("movuna-browser-open", events[0].name);
    EXPECT_EQ("main", events[0].target_label.value_or(""));
    EXPECT_EQ(R"({"url":"https://www.douyin.com/"})", events[0].payload_json);
}

// The dirty flag goes from the preferences window to the main window only, and the discard back only
// from the main window; a sender's extra keys are dropped.
TEST(PageEventsTest, UnsavedPreferencesAreReportedToAndDroppedFromTheMainWindowOnly)
{
    HeadlessPlatform platform;
    page_events::PlayerMemory memory;
    // Both windows exist from the start, so a row that expects no event tests the sender rule and
    // not the absence of a receiver.
    for (auto const* label : {"main", "movuna-settings"})
    {
        platform::WindowOptions options;
        options.label = label;
        ASSERT_TRUE(platform.create_window(options));
    }
    // The sent field is read only when there is a target, so rows without one leave it empty.
    struct Row
    {
        char const* sender;
        char const* event;
        nlohmann::json payload;
        char const* target; // nullptr: nothing is sent
        char const* sent;
    };
    // Only a real boolean true counts as dirty: the text "yes" and a null payload are both
    // forwarded as false, and still forwarded, so the main window hears of a cleared state too.
    // The discard carries no data and arrives as null.
    std::vector<Row> const rows{
        {"movuna-settings", "movuna-settings-dirty", {{"dirty", true}, {"extra", 1}}, "main", R"({"dirty":true})"},
        {"movuna-settings", "movuna-settings-dirty", {{"dirty", "yes"}}, "main", R"({"dirty":false})"},
        {"movuna-settings", "movuna-settings-dirty", nullptr, "main", R"({"dirty":false})"},
        {"movuna-player", "movuna-settings-dirty", {{"dirty", true}}, nullptr, ""},
        {"main", "movuna-settings-dirty", {{"dirty", true}}, nullptr, ""},
        {"main", "movuna-settings-discard", nullptr, "movuna-settings", "null"},
        {"movuna-settings", "movuna-settings-discard", nullptr, nullptr, ""},
        {"runtime-monitor", "movuna-settings-discard", nullptr, nullptr, ""},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.sender) + " " + row.event + " " + row.payload.dump());
        auto const before = platform.events().size();
        // Rows that send nothing must still name a recognised event, otherwise a misspelt name
        // would pass as a refused sender.
        ASSERT_TRUE(page_events::is_window_event(row.event));
        ASSERT_TRUE(page_events::handle_window_event(platform, memory, row.sender, row.event, row.payload));
        auto const events = platform.events();
        // This test has to come before the label comparison below, because comparing a std::string
        // with a null pointer is undefined.
        if (row.target == nullptr)
        {
            EXPECT_EQ(before, events.size());
            continue;
        }
        ASSERT_EQ(before + 1, events.size());
        EXPECT_EQ(row.event, events.back().name);
        EXPECT_EQ(row.target, events.back().target_label.value_or(""));
        EXPECT_EQ(row.sent, events.back().payload_json);
    }
}

} // namespace
