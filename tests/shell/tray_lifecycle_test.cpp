/*
 * Tests how launches, deep links, tray entries and close or quit requests turn into targets,
 * window changes and events, on a headless platform that records what it is told. The parsing and
 * counting functions are checked first with tables. LifecycleTest then runs a Lifecycle over that
 * platform and a backend: targets are queued, announced by an event and taken later by the
 * consumer. Some actions run on threads, so those tests join them before checking results. Closing
 * and quitting both depend on the backend's exit flag, so the same request gets a different answer
 * once the exit has begun.
 */
#include "shell/tray_lifecycle.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/headless/headless_platform.hpp"

namespace
{

namespace fs = std::filesystem;
using tray_lifecycle::LifecycleOpenTarget;
using Targets = std::vector<LifecycleOpenTarget>;

TEST(TrayLifecycle, LaunchArgumentsBecomeTargets)
{
    struct Row
    {
        std::vector<std::string> arguments;
        Targets expected;
    };
    std::vector<Row> const rows{
        {{"movuna", "--flag", "", "   ", "-psn_0_1"}, {}},
        {{"movuna", R"( "/data/库/My.MVLB" )"}, {{"libraryFile", "/data/库/My.MVLB"}}},
        {{"movuna", "lib/a.movunadb"}, {{"libraryFile", "/work/dir/lib/a.movunadb"}}},
        {{"movuna", "HTTPS://WWW.Example.COM"}, {{"link", "https://www.example.com/"}}},
        {{"movuna", "ftp://host/file.txt", "ftp://host/file.mvlb"},
         {{"libraryFile", "/work/dir/ftp://host/file.mvlb"}}},
        {{"movuna", "file:///tmp/a%20b.mvlb", "file://other/x.mvlb", "file:///tmp/video.mp4"},
         {{"libraryFile", "/tmp/a b.mvlb"}}},
        {{"movuna", "file://localhost/tmp/c.mvlb"}, {{"libraryFile", "/tmp/c.mvlb"}}},
        {{"movuna", "/x/A.mvlb", "/x/a.MVLB", "https://v.example/1", "https://v.example/1"},
         {{"libraryFile", "/x/A.mvlb"}, {"link", "https://v.example/1"}}},
        {{"movuna", "/x/.mvlb", "/x/noext", "/x/a.mvlb.bak"}, {}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.arguments.back());
        EXPECT_EQ(row.expected, tray_lifecycle::parse_launch_arguments(row.arguments, "/work/dir"));
    }
}

TEST(TrayLifecycle, DeepLinksBecomeOpenAndRevealTargets)
{
    struct Row
    {
        std::vector<std::string> urls;
        Targets expected;
    };
    // Scheme and action match in any case, but the key must be exactly "path", and "//" is
    // required after the scheme. Values decode like form data: "a+b.txt" becomes "a b.txt", and
    // "a%2Bb.txt" becomes "a+b.txt". A path that is blank after decoding is dropped. /tmp/dir/ and
    // /tmp/dir count as one target, and the first spelling is kept.
    std::vector<Row> const rows{
        {{"MOVUNA://OPEN?path=/tmp/a.mp4"}, {{"open", "/tmp/a.mp4"}}},
        {{"movuna://reveal?Path=/tmp/a.mp4"}, {}},
        {{"movuna://delete?path=/tmp/a.mp4", "https://open?path=/x", "movuna:open?path=/x"}, {}},
        {{"movuna://open?path=/tmp/dir/", "movuna://open?path=/tmp/dir"}, {{"open", "/tmp/dir/"}}},
        {{"movuna://open?path=/tmp/a+b.txt", "movuna://reveal?path=/tmp/a%2Bb.txt"},
         {{"open", "/tmp/a b.txt"}, {"reveal", "/tmp/a+b.txt"}}},
        {{"movuna://open?path=%20%20"}, {}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.urls.front());
        EXPECT_EQ(row.expected, tray_lifecycle::parse_deep_link_targets(row.urls));
    }
}

TEST(TrayLifecycle, SplitDeepLinksKeepsTheOtherArguments)
{
    // Links are picked by scheme alone, so "Movuna:reveal" is taken out even without "//". The
    // first link ends in a library extension and must still leave the list, or it could be read as
    // a library file too. The remaining arguments are edited in place and keep their order.
    std::vector<std::string> arguments{"movuna", "movuna://open?path=/a.mvlb", "/b.mvlb", "Movuna:reveal"};
    auto const links = tray_lifecycle::split_deep_links(arguments);
    EXPECT_EQ((std::vector<std::string>{"movuna://open?path=/a.mvlb", "Movuna:reveal"}), links);
    EXPECT_EQ((std::vector<std::string>{"movuna", "/b.mvlb"}), arguments);
}

TEST(TrayLifecycle, TraySnapshotCountsVisibleTasks)
{
    using tray_lifecycle::TrayTask;
    // Kind and mode stay unset unless a row needs them; a task without them can still be paused.
    auto task = [](std::string state,
                   std::optional<std::string> kind = std::nullopt,
                   std::optional<std::string> mode = std::nullopt,
                   bool hidden = false) {
        return TrayTask{std::move(state), std::move(kind), std::move(mode), hidden};
    };
    struct Row
    {
        std::string name;
        std::vector<TrayTask> tasks;
        std::string tooltip;
        std::uint64_t active, queued, paused;
        bool pause_enabled;
    };
    // Queued tasks count twice, once as queued and once as active: two downloading and one queued
    // give active 3, queued 1. The tooltip names active tasks if there are any, then paused ones,
    // then falls back to the default. Pausing needs an active task that can be paused, so a
    // metadata task and a browserCapture download give active 2 with pausing off. State names
    // match by exact case.
    std::vector<Row> const rows{
        {"empty", {}, std::string(tray_lifecycle::DefaultTooltip), 0, 0, 0, false},
        {"two downloading one queued",
         {task("downloading"), task("downloading"), task("queued")},
         "Movuna · 3 个任务进行中",
         3,
         1,
         0,
         true},
        {"only paused",
         {task("paused"), task("paused"), task("paused"), task("paused")},
         "Movuna · 4 个任务已暂停",
         0,
         0,
         4,
         false},
        {"active wins", {task("paused"), task("queued")}, "Movuna · 1 个任务进行中", 1, 1, 1, true},
        {"hidden counts nothing",
         {task("downloading", std::nullopt, std::nullopt, true)},
         std::string(tray_lifecycle::DefaultTooltip),
         0,
         0,
         0,
         false},
        {"metadata and capture are not pausable",
         {task("queued", "metadata"), task("downloading", "download", "browserCapture")},
         "Movuna · 2 个任务进行中",
         2,
         1,
         0,
         false},
        {"case matters", {task("Queued")}, std::string(tray_lifecycle::DefaultTooltip), 0, 0, 0, false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Both labels and the first true are the same for each row, the empty list included, so
        // only the tooltip, the counts and the pause switch follow the tasks.
        tray_lifecycle::TrayTaskSnapshot const expected{"开始任务",
                                                        "暂停当前下载",
                                                        row.tooltip,
                                                        row.active,
                                                        row.queued,
                                                        row.paused,
                                                        true,
                                                        row.pause_enabled};
        EXPECT_EQ(expected, tray_lifecycle::compute_tray_snapshot(row.tasks));
    }
}

class LifecycleTest : public ::testing::Test
{
  protected:
    LifecycleTest()
    {
        // Only the main and preferences windows exist at the start. The runtime monitor is left
        // out so that a test can see it being opened on demand.
        platform::WindowOptions main;
        main.label = "main";
        platform.create_window(main);
        platform::WindowOptions settings;
        settings.label = "movuna-settings";
        platform.create_window(settings);
    }

    // Reduces the platform's record to name and payload in sending order. The record grows over a
    // test and is not cleared here, so expectations list all events since the test began.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> events() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto const& e : platform.events())
        {
            out.emplace_back(e.name, e.payload_json);
        }
        return out;
    }

    platform::headless::HeadlessPlatform platform;
    tray_lifecycle::StandaloneBackend backend;
    // Built after platform and backend and destroyed before them, since it is constructed from
    // both and its threads may still use them.
    tray_lifecycle::Lifecycle lifecycle{platform, backend};
};

TEST_F(LifecycleTest, QueueDrainsOnceAndAnnouncesEveryBatch)
{
    // An unknown flag yields no targets, and a batch without targets is not announced.
    lifecycle.enqueue_launch_arguments({"movuna", "--x"}, "/");
    EXPECT_TRUE(events().empty());
    lifecycle.enqueue_launch_arguments({"movuna", "/a.mvlb", "https://v.example/1"}, "/");
    // /a.mvlb is already queued, so no second copy is added, yet the batch is still announced.
    // That is why two events are expected but the queue holds just two targets, one from each
    // kind.
    lifecycle.enqueue_launch_arguments({"movuna", "/a.mvlb"}, "/");
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"movuna-open-targets-available", "null"},
                                                                {"movuna-open-targets-available", "null"}}),
              events());
    auto first = lifecycle.consume_lifecycle_open_targets();
    ASSERT_TRUE(first);
    EXPECT_EQ((Targets{{"libraryFile", "/a.mvlb"}, {"link", "https://v.example/1"}}), first.value());
    EXPECT_EQ(R"([{"kind":"libraryFile","value":"/a.mvlb"},{"kind":"link","value":"https://v.example/1"}])",
              tray_lifecycle::open_targets_json(first.value()));
    // Taking the targets empties the queue, and an empty queue is a success with no targets, not
    // an error.
    auto second = lifecycle.consume_lifecycle_open_targets();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second.value().empty());
}

TEST_F(LifecycleTest, SecondLaunchResolvesAgainstItsOwnDirectoryAndFocuses)
{
    // Hidden and minimized at once, so that bringing the window forward has to undo both.
    platform.hide_window("main");
    platform.minimize_window("main");
    lifecycle.handle_second_instance({"movuna", "b.mvlb", "https://v.example/2"}, "/second");
    EXPECT_TRUE(platform.window_visible("main"));
    EXPECT_TRUE(platform.window_focused("main"));
    EXPECT_FALSE(platform.window_minimized("main"));
    auto taken = lifecycle.consume_lifecycle_open_targets();
    ASSERT_TRUE(taken);
    EXPECT_EQ((Targets{{"libraryFile", "/second/b.mvlb"}, {"link", "https://v.example/2"}}), taken.value());
    // The targets are announced before the focus action, which is therefore the second event. The
    // size check stops the test before events()[1] could read past the end.
    ASSERT_EQ(2U, events().size());
    EXPECT_EQ(std::make_pair(std::string("movuna-lifecycle-action"),
                             std::string(R"({"action":"focus","message":"已切回正在运行的 Movuna"})")),
              events()[1]);
}

TEST_F(LifecycleTest, DeepLinksOpenCheckedFilesAndReportFailures)
{
    // Links are checked against the file system, so the test needs real files. The process id in
    // the name keeps test processes running at the same time apart.
    fs::path const root = fs::temp_directory_path() / ("movuna-deeplink-" + std::to_string(::getpid()));
    fs::create_directories(root / "dir");
    std::ofstream(root / "clip.mp4") << "x";
    std::ofstream(root / "run.sh") << "echo";
    std::string const clip = (root / "clip.mp4").string();
    // One launch carries five links: a file to open, a folder to reveal, a missing file, a folder
    // to open and a script. A folder may be revealed but not opened. The three bad links are
    // reported one by one and do not hold back the two good ones.
    lifecycle.handle_second_instance({"movuna",
                                      "movuna://open?path=" + clip,
                                      "movuna://reveal?path=" + (root / "dir").string(),
                                      "movuna://open?path=" + (root / "gone.mp4").string(),
                                      "movuna://open?path=" + (root / "dir").string(),
                                      "movuna://open?path=" + (root / "run.sh").string()},
                                     "/");
    auto taken = lifecycle.consume_lifecycle_open_targets();
    ASSERT_TRUE(taken);
    // The queue keeps the path as the link gave it, while the opener receives the canonical path.
    // The two differ when the temporary directory is reached through a symbolic link, hence the
    // fs::canonical calls in the expectation.
    EXPECT_EQ((Targets{{"open", clip}, {"reveal", (root / "dir").string()}}), taken.value());
    EXPECT_EQ(
        (std::vector<platform::headless::OpenerCall>{{"open_path", fs::canonical(clip).string()},
                                                     {"reveal_path", fs::canonical(root / "dir").string()}}),
        platform.recording_opener().calls());
    // Other events are sent for the same launch, so the error payloads are filtered out before
    // comparing. They follow the order of the links, and the one for the missing file shows only
    // its name, not the full path.
    auto const all = events();
    std::vector<std::string> errors;
    for (auto const& [name, payload] : all)
    {
        if (payload.find(R"("action":"error")") != std::string::npos)
        {
            errors.push_back(payload);
        }
    }
    EXPECT_EQ(
        (std::vector<std::string>{
            R"({"action":"error","message":"Movuna 链接中的文件不存在：gone.mp4"})",
            R"({"action":"error","message":"无法处理 Movuna 链接：安全限制：Movuna 链接只能打开普通文件，不能打开文件夹"})",
            R"({"action":"error","message":"无法处理 Movuna 链接：安全限制：不能通过 Movuna 链接执行程序或脚本"})"}),
        errors);
    fs::remove_all(root);
}

TEST_F(LifecycleTest, TrayIsBuiltAndFollowsSnapshotsOnlyWhenTheyChange)
{
    ASSERT_TRUE(lifecycle.setup_system_tray());
    auto tray = platform.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ("movuna-main-tray", tray->spec.id);
    EXPECT_EQ(std::string(tray_lifecycle::DefaultTooltip), tray->spec.tooltip);
    // Stops here if the menu has another size, because the checks below address the pause entry by
    // its index, 3. That entry starts disabled, as there is no task to pause yet.
    ASSERT_EQ(11U, tray->spec.menu.size());
    EXPECT_EQ("movuna-tray-pause", tray->spec.menu[3].id);
    EXPECT_FALSE(tray->spec.menu[3].enabled);

    // One downloading task gives active 1 and can be paused, so both the tooltip and the pause
    // entry have to change.
    std::vector<tray_lifecycle::TrayTask> tasks{{"downloading", std::nullopt, std::nullopt, false}};
    lifecycle.refresh_tray_menu(tasks);
    lifecycle.refresh_tray_menu(tasks); // the same counts again: the menu is touched once
    EXPECT_EQ(2U, platform.drain());
    EXPECT_EQ(3U, platform.tray_changes());
    // Fetched again after the drain, so the checks look at the refreshed tray and not at the one
    // read after setup.
    tray = platform.tray();
    EXPECT_EQ("Movuna · 1 个任务进行中", tray->spec.tooltip);
    EXPECT_TRUE(tray->spec.menu[3].enabled);
}

TEST_F(LifecycleTest, TrayEntriesShowTheWindowThenSendTheirAction)
{
    ASSERT_TRUE(lifecycle.setup_system_tray());
    ASSERT_TRUE(lifecycle.setup_application_menu());
    // Minimized first, so the tray entry has to restore the window as well as focus it.
    platform.minimize_window("main");
    platform.select_tray_item("movuna-tray-logs");
    EXPECT_TRUE(platform.window_focused("main"));
    EXPECT_FALSE(platform.window_minimized("main"));
    // The runtime monitor opens as a window of its own, and later requests bring it forward.
    EXPECT_TRUE(platform.window_visible("runtime-monitor"));
    platform.minimize_window("runtime-monitor");
    // The monitor is open by now, so the same request from the menu bar must restore that window
    // and focus it. Tray and menu bar send the same "logs" action and differ only in the message.
    platform.select_menu_item("movuna-app-runtime-monitor");
    EXPECT_FALSE(platform.window_minimized("runtime-monitor"));
    EXPECT_TRUE(platform.window_focused("runtime-monitor"));
    platform.select_menu_item("movuna-app-about");
    platform.select_menu_item("movuna-tray-about"); // a tray id reaching the menu bar does nothing
    platform.select_tray_item("movuna-app-about");  // and the other way round
    // Five entries were selected but only three events are expected: the two ids sent to the wrong
    // menu add nothing.
    EXPECT_EQ(
        (std::vector<std::pair<std::string, std::string>>{
            {"movuna-lifecycle-action", R"({"action":"logs","message":"已从系统托盘打开运行日志"})"},
            {"movuna-lifecycle-action", R"({"action":"logs","message":"已从应用菜单打开运行监控中心"})"},
            {"movuna-lifecycle-action", R"({"action":"about","message":"已从应用菜单打开关于 Movuna"})"}}),
        events());
}

TEST_F(LifecycleTest, MenuBarHasOneMenuOfEachTitleWithTheMonitorInTheWindowMenu)
{
    ASSERT_TRUE(lifecycle.setup_application_menu());
    auto const bar = platform.application_menu();
    ASSERT_TRUE(bar.has_value());
    std::vector<std::string> titles;
    for (auto const& menu : *bar)
    {
        titles.push_back(menu.label);
    }
    // The whole list is compared in order, so a title that appears twice fails as well as a
    // missing one.
    EXPECT_EQ((std::vector<std::string>{"Movuna", "编辑", "显示", "窗口", "帮助"}), titles);
    ASSERT_EQ(5U, bar->size());
    auto const& window = (*bar)[3];
    EXPECT_EQ(platform::SubmenuRole::Window, window.role);
    std::vector<std::string> entries;
    for (auto const& entry : window.children)
    {
        // Separators are written as "-" so that their positions are part of the comparison too.
        entries.push_back(entry.kind == platform::MenuItemKind::Separator ? "-" : entry.label);
    }
    EXPECT_EQ((std::vector<std::string>{"运行监控中心", "-", "关闭", "最小化", "缩放", "-", "前置全部窗口"}), entries);
    ASSERT_FALSE(window.children.empty());
    // The id is checked besides the label because selections are dispatched by id.
    EXPECT_EQ("movuna-app-runtime-monitor", window.children[0].id);
}

TEST_F(LifecycleTest, TrayTaskActionsReportThroughTheBackend)
{
    ASSERT_TRUE(lifecycle.setup_system_tray());
    platform.hide_window("main");
    platform.select_tray_item("movuna-tray-start");
    // The task action runs on its own thread. Joining comes before draining, because a drain done
    // first could miss work the thread posts afterwards.
    lifecycle.join_action_threads();
    platform.drain();
    EXPECT_TRUE(platform.window_visible("main")); // a failure brings the window forward
    EXPECT_EQ(
        (std::vector<std::pair<std::string, std::string>>{
            {"movuna-lifecycle-action", R"({"action":"error","message":"任务功能尚未就绪，请稍后再试"})"}}),
        events());
}

TEST_F(LifecycleTest, CloseHidesMainOnlyUntilExitStarts)
{
    // True lets the window close and false keeps it. These two close freely, while main is refused
    // and hidden instead, which leaves the application running.
    EXPECT_TRUE(lifecycle.handle_close_request("runtime-monitor"));
    EXPECT_TRUE(lifecycle.handle_close_request("movuna-player"));
    EXPECT_FALSE(lifecycle.handle_close_request("main"));
    EXPECT_FALSE(platform.window_visible("main"));
    // The first request is refused because the exit work has to run first, on an action thread.
    // After the join the flag is set, and main, the preferences window and the exit itself are all
    // let through, the preferences window without its page being asked.
    EXPECT_FALSE(lifecycle.handle_exit_request()); // the desktop's quit becomes a safe exit
    lifecycle.join_action_threads();
    EXPECT_TRUE(backend.exit_requested());
    EXPECT_TRUE(lifecycle.handle_close_request("main"));
    EXPECT_TRUE(lifecycle.handle_close_request("movuna-settings"));
    EXPECT_TRUE(lifecycle.handle_exit_request());
}

// The window manager's close of the preferences window goes to its page, which asks about unsaved
// edits; the window itself stays as it is until the page closes it.
TEST_F(LifecycleTest, ClosingThePreferencesWindowAsksItsPageFirst)
{
    EXPECT_FALSE(lifecycle.handle_close_request("movuna-settings"));
    EXPECT_TRUE(platform.window_visible("movuna-settings"));
    // Read from the platform and not through the fixture's helper, which drops target_label. The
    // label matters here: the request is addressed to the preferences window alone.
    auto const events = platform.events();
    ASSERT_EQ(1U, events.size());
    auto const& sent = events[0];
    EXPECT_EQ("movuna-settings-close-request", sent.name);
    EXPECT_EQ("null", sent.payload_json);
    EXPECT_EQ(std::optional<std::string>("movuna-settings"), sent.target_label);
}

// Quitting twice from the tray starts one safe exit, which ends the event loop with 0.
TEST_F(LifecycleTest, QuitTwiceRunsOneSafeExit)
{
    // Records what a safe exit asks of its backend. Lists and a counter are used instead of flags,
    // so that a second run would show up as an extra entry.
    class CountingBackend final : public tray_lifecycle::Backend
    {
      public:
        bool exit_requested() const override { return flag.load(); }
        // Returns the value from before the call: the first quit gets false and goes ahead, the
        // second gets true and finds the exit already claimed. Reading and setting in one atomic
        // step leaves no gap for two quits to both see false.
        bool mark_exit_requested() override { return flag.exchange(true); }
        bool update_installing() const override { return false; }
        Result<std::string> read_clipboard_text() override { return std::string(); }
        Result<std::string> add_download_tasks_from_text(std::string const&) override
        {
            return std::string();
        }
        Result<std::string> start_tasks_from_tray() override { return std::string(); }
        Result<std::string> pause_current_task_from_tray() override { return std::string(); }
        void write_status_text(std::string const& text) override { status.push_back(text); }
        // Fails on purpose: a failed save must be written as status text but must not stop the
        // exit, so the join still has to happen.
        Result<void> prepare_for_safe_exit(bool system_exit) override
        {
            prepared.push_back(system_exit);
            return make_error(ErrorKind::Io, "磁盘已满");
        }
        std::vector<std::string> join_tracked_monitors() override
        {
            ++joins;
            return {};
        }

        // Atomic because the exit flag may be touched from more than one thread. The plain fields
        // below have no lock and are read only after join_action_threads.
        std::atomic<bool> flag{false};
        std::vector<bool> prepared;
        std::vector<std::string> status;
        int joins = 0;
    };
    CountingBackend counting;
    // A second Lifecycle on the fixture's platform. The fixture's own one has not set up a tray in
    // this test, so the selections below go to this one.
    tray_lifecycle::Lifecycle quitting(platform, counting);
    ASSERT_TRUE(quitting.setup_system_tray());
    platform.select_tray_item("movuna-tray-quit");
    platform.select_tray_item("movuna-tray-quit");
    quitting.join_action_threads();
    // One entry means one exit, and its value false is the system_exit argument passed for a quit
    // from the tray.
    EXPECT_EQ(std::vector<bool>{false}, counting.prepared);
    EXPECT_EQ(std::vector<std::string>{"安全退出保存失败：磁盘已满"}, counting.status);
    EXPECT_EQ(1, counting.joins);
    // Agrees to everything and requests nothing, so the result of run comes from the exit asked
    // for above and not from this application.
    struct Idle final : platform::Application
    {
        void on_ready() override {}
        void on_page_message(platform::PageMessage, platform::ReplyPtr) override {}
        platform::PageResponse on_page_request(std::string_view) override { return {}; }
        bool on_close_requested(std::string_view) override { return true; }
        void on_second_instance(std::vector<std::string>, std::string) override {}
        bool on_exit_requested() override { return true; }
    } idle;
    EXPECT_EQ(0, platform.run(idle, {}));
}

// A tracked thread that does not end within the exit's limit: the process ends at once with 0 instead of
// the event loop's teardown, which would wait for the thread for ever.
TEST_F(LifecycleTest, SafeExitEndsTheProcessWhenAThreadWillNotEnd)
{
    // Stands for a worker that outlasts the exit: join_tracked_monitors returns the names of
    // threads still running, where an empty list means that all ended. Everything else succeeds,
    // so only the stuck thread can change the outcome.
    class StuckBackend final : public tray_lifecycle::Backend
    {
      public:
        bool exit_requested() const override { return flag.load(); }
        bool mark_exit_requested() override { return flag.exchange(true); }
        bool update_installing() const override { return false; }
        Result<std::string> read_clipboard_text() override { return std::string(); }
        Result<std::string> add_download_tasks_from_text(std::string const&) override { return std::string(); }
        Result<std::string> start_tasks_from_tray() override { return std::string(); }
        Result<std::string> pause_current_task_from_tray() override { return std::string(); }
        void write_status_text(std::string const&) override {}
        Result<void> prepare_for_safe_exit(bool) override { return {}; }
        std::vector<std::string> join_tracked_monitors() override { return {"dl-worker-1"}; }

        std::atomic<bool> flag{false};
    } stuck;
    std::vector<int> ended;
    // The third argument takes the place of ending the process; without it the test program itself
    // would end here. ended is declared before quitting because the callback holds it by
    // reference.
    tray_lifecycle::Lifecycle quitting(platform, stuck, [&ended](int code) { ended.push_back(code); });
    EXPECT_FALSE(quitting.handle_exit_request());
    quitting.join_action_threads();
    // A single 0 shows that the callback ran exactly once, with the code for a normal exit, even
    // though a thread was left behind.
    EXPECT_EQ(std::vector<int>{0}, ended);
}

} // namespace
