/*
 * Runs the application shell over the headless platform and checks what reaches the page, the
 * output file, the tray, the windows and the saved state. The simpler tests send commands or raw
 * page messages to an attached shell without an event loop. The run tests prepare their state,
 * post their steps and then enter the loop; a posted step waits for the start-up bootstrap and
 * picks the tray's quit, without which the loop would not end. They destroy the shell before
 * reading the saved state back, and the output file is closed after the shell that writes to it.
 */
#include "shell/lib.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "base/process_utils.hpp"
#include "ipc/command_table.hpp"
#include "platform/headless/headless_platform.hpp"
#include "state/child_process.hpp"
#include "state/state_store.hpp"
#include "state/task_registries.hpp"
#include "support/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace
{

// Returns the whole file from its start, not just what was added since the last call. The flush
// and rewind are needed between writing and reading the same stream. Reading on to the end of the
// file is what lets the shell write to it again afterwards.
std::string read_all(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[256];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
    {
        out.append(buf, n);
    }
    return out;
}

class ShellTest : public ::testing::Test
{
protected:
    // This shell gets no user-data root of its own, so tests that save or load state use another
    // fixture or helper.
    ShellTest() : output(std::tmpfile())
    {
        shell = std::make_unique<lib::Shell>(platform, lib::LaunchContext{{"movuna"}, "/"},
                                             [](std::string_view) { return platform::PageResponse{}; },
                                             lib::ShellOptions{output, false, nullptr});
        // Attaching takes the place of running the loop: commands reach the shell, but the tray
        // and the start-up work of a real run are not part of these tests.
        platform.attach(*shell);
    }
    ~ShellTest() override
    {
        // The destructor body runs before the members are destroyed, so the shell has to be reset
        // here or it would still hold a closed file.
        shell.reset();
        std::fclose(output);
    }

    platform::headless::HeadlessPlatform platform;
    std::FILE* output;
    std::unique_ptr<lib::Shell> shell;
};

TEST_F(ShellTest, NotifyActionWritesOneLineAndAnswersNull)
{
    auto const answer = platform.invoke("notify_action", R"({"action":"保存设置"})");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ("null", answer.json);
    // Exactly as received: no trimming, no escaping.
    auto const spaced = platform.invoke("notify_action", R"({"action":" a\"b "})");
    EXPECT_TRUE(spaced.ok);
    // The second line has two spaces after the bracket, one from the prefix and one from the
    // action, and the escaped quote comes out as a plain one.
    EXPECT_EQ("[Movuna] 保存设置\n[Movuna]  a\"b \n", read_all(output));
}

TEST_F(ShellTest, NotifyActionWithoutActionPrintsNothing)
{
    auto const answer = platform.invoke("notify_action", "{}");
    EXPECT_FALSE(answer.ok);
    // Errors reach the page as JSON strings, so the expected text is dumped as JSON before the two
    // are compared.
    EXPECT_EQ(nlohmann::json("invalid args `action` for command `notify_action`: command notify_action missing required "
                             "key action")
                  .dump(),
              answer.json);
    EXPECT_EQ("", read_all(output));
}

// A row without a handler would answer "该功能尚未完成" to every click; a handler without a row is
// never reached. Either is a command added on one side only.
TEST_F(ShellTest, EveryRowOfTheCommandTableIsBoundAndEveryBindingHasARow)
{
    for (auto const& row : ipc::command_table())
    {
        EXPECT_TRUE(shell->dispatcher().has_handler(row.name)) << row.name << " has no binding";
    }
    // Comparing with an empty list, instead of asking whether it is empty, puts the names of the
    // stray handlers into the failure text.
    EXPECT_EQ(std::vector<std::string>{}, shell->dispatcher().handlers_without_command());
}

TEST_F(ShellTest, UnknownCommandIsRejectedByName)
{
    // The trailing space is intended: names are matched exactly, without trimming, and the message
    // repeats the name as received, hence its two spaces.
    auto const answer = platform.invoke("load_app_state ", "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(nlohmann::json("Command load_app_state  not found").dump(), answer.json);
}

TEST_F(ShellTest, OnlyApplicationPagesReachCommands)
{
    std::string const message = R"({"kind":"invoke","cmd":"notify_action","args":{"action":"x"}})";
    for (std::string_view url : {"https://www.douyin.com/", "movuna-app://localhost.evil.example/index.html",
                                 "movuna-app://localhost", "about:blank", ""})
    {
        SCOPED_TRACE(url);
        auto const answer = platform.send_page_message("main", std::string(url), message).get();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(nlohmann::json("该页面无权调用 Movuna 的功能").dump(), answer.json);
    }
    // The refused calls must also have printed nothing, which shows that the command did not run
    // before the error was answered. The accepted call below uses the same message, so the address
    // alone made the difference.
    EXPECT_EQ("", read_all(output));
    EXPECT_TRUE(platform.send_page_message("main", "movuna-app://localhost/", message).get().ok);
}

TEST_F(ShellTest, RemotePagesSendOnlyTheBrowserBridgeFromTheBrowserWindow)
{
    std::string const bridge = R"({"kind":"emit","event":"movuna-browser-bridge","payload":{"a":1}})";
    std::string const other = R"({"kind":"emit","event":"movuna-runtime-state-changed","payload":null})";
    struct Row
    {
        std::string window;
        std::string url;
        std::string text;
        bool ok;
    };
    // The first row is the one that passes. The others change the scheme, the host, the event or
    // the window, and the last sends a command instead of an event, so each condition is shown to
    // be needed.
    std::vector<Row> const rows{
        {"movuna-douyin-browser", "https://www.douyin.com/video/1", bridge, true},
        {"movuna-douyin-browser", "http://www.douyin.com/video/1", bridge, false},
        {"movuna-douyin-browser", "https://evil.example/", bridge, false},
        {"movuna-douyin-browser", "https://www.douyin.com/video/1", other, false},
        {"main", "https://www.douyin.com/video/1", bridge, false},
        {"movuna-douyin-browser", "https://www.douyin.com/", R"({"kind":"invoke","cmd":"plugin:event|emit","args":{}})", false},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.window + " " + row.url + " " + row.text);
        auto const answer = platform.send_page_message(row.window, row.url, row.text).get();
        EXPECT_EQ(row.ok, answer.ok) << answer.json;
    }
}

TEST_F(ShellTest, DrainsOpenTargetsOfTheLaunch)
{
    // The launch holds just the program name, so there is nothing to open and the answer is an
    // empty list, not null.
    auto const answer = platform.invoke("consume_lifecycle_open_targets", "{}");
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ("[]", answer.json);
}

TEST_F(ShellTest, MalformedAndTooDeepMessagesAreRefused)
{
    std::string deep = R"({"kind":"invoke","cmd":"notify_action","args":)";
    // The 200 opening brackets are all closed again, so the text is well-formed JSON and does not
    // fail as a mere syntax error.
    deep += std::string(200, '[') + std::string(200, ']') + "}";
    for (std::string const& text : {std::string("not json"), std::string("[]"), std::string(R"({"kind":"invoke"})"), deep})
    {
        SCOPED_TRACE(text.substr(0, 40));
        // Sent from the application's own page, so the address cannot be the reason for the
        // refusal.
        auto const answer = platform.send_page_message("main", "movuna-app://localhost/index.html", text).get();
        EXPECT_FALSE(answer.ok);
    }
    EXPECT_EQ("", read_all(output));
}

TEST(LaunchContext, CapturesArgumentsAndWorkingDirectory)
{
    // Writable arrays, because argv holds char pointers that are not const; the null at the end
    // follows the convention of main. The program name stays the first argument in the result.
    char arg0[] = "movuna";
    char arg1[] = "https://v.douyin.com/abc/";
    char* argv[] = {arg0, arg1, nullptr};
    auto const launch = lib::capture_launch_context(2, argv);
    EXPECT_EQ((std::vector<std::string>{"movuna", "https://v.douyin.com/abc/"}), launch.arguments);
    EXPECT_FALSE(launch.working_directory.empty());
}

} // namespace

namespace
{

TEST(ShellStateTest, LoadAppStateAnswersTheWholeStateWithItsStatusText)
{
    test_support::TempDir dir;
    platform::headless::HeadlessPlatform platform;
    std::FILE* output = std::tmpfile();
    {
        // The inner block destroys the shell before the output file is closed.
        auto const shell = test_support::make_headless_shell(platform, output, dir.path());
        auto const answer = platform.invoke("load_app_state", "{}");
        ASSERT_TRUE(answer.ok) << answer.json;
        auto const state = nlohmann::json::parse(answer.json);
        // The exact number of fields makes a field added to or lost from the answer show up here.
        EXPECT_EQ(40u, state.size());
        EXPECT_EQ("请打开或新建一个视频库", state.at("statusText"));
        EXPECT_EQ(answer.json.find('\n'), std::string::npos); // compact answer
    }
    std::fclose(output);
}

} // namespace

namespace
{

namespace fs = std::filesystem;

// The shell over the headless platform's event loop with a user-data root of its own, as the
// application runs it.
class ShellRunTest : public ::testing::Test
{
  protected:
    ShellRunTest() : output(std::tmpfile())
    {
        lib::ShellOptions options{output, false, nullptr};
        // The root is looked up through the fixture when the shell asks for it, so dir has to
        // outlive the shell; it is declared earlier and the destructor resets the shell first.
        options.user_data_root = [this]() -> Result<fs::path> { return dir.path(); };
        shell = std::make_unique<lib::Shell>(
            platform,
            lib::LaunchContext{{"movuna"}, "/"},
            [](std::string_view) { return platform::PageResponse{}; },
            std::move(options));
    }
    ~ShellRunTest() override
    {
        shell.reset();
        std::fclose(output);
    }

    // Replaces state.json the way a save does (whole file, one rename), so a reader never sees half.
    void write_state(state::AppState const& state)
    {
        test_support::write_file(dir / "state.json.tmp", state::app_state_file_text(state));
        // Both names are in the same folder, so the rename stays on one file system and replaces
        // the old file in one step.
        fs::rename(dir / "state.json.tmp", dir / "state.json");
    }

    // A failed read is reported with the file's name and gives a default state, so the checks that
    // follow still run and fail on their values.
    [[nodiscard]] state::AppState read_state(std::string const& name = "state.json")
    {
        auto read = state_store::read_state_file(dir / name);
        EXPECT_TRUE(read) << name << ": " << (read ? "" : read.error().message);
        return read ? read.value() : state::AppState{};
    }

    // Blocks until the loop ends and returns its exit code. Steps that are to run inside the loop,
    // the quit among them, must therefore be posted before this call.
    [[nodiscard]] int run()
    {
        platform::WindowOptions main;
        main.label = "main";
        return platform.run(*shell, {main});
    }

    test_support::TempDir dir;
    platform::headless::HeadlessPlatform platform;
    std::FILE* output;
    std::unique_ptr<lib::Shell> shell;
    std::uint32_t child_pid = 0;
};

// Sets just the two fields the tests look at; the rest stays as new_download_task makes it.
state::DownloadTaskSnapshot task_in(std::string state_raw, std::uint32_t sequence_number)
{
    auto task = state::new_download_task();
    task.state_raw = std::move(state_raw);
    task.sequence_number = sequence_number;
    return task;
}

// The start-up bootstrap rests what the last run left running, and the tray follows the saved state.
TEST_F(ShellRunTest, BootstrapRestsInterruptedTasksAndTheTrayFollows)
{
    state::AppState prepared = state::AppState::defaults();
    // One task was cut off and one had finished. The first alone may change, which gives the count
    // of 1 in the tooltip and in the status text.
    prepared.download_task_history = {task_in("downloading", 1), task_in("completed", 2)};
    write_state(prepared);
    std::optional<std::string> tooltip;
    platform.post(
        [&]
        {
            // The bootstrap posts its tray refreshes to the same queue. Once it is done they are
            // all queued, so the step posted next runs after them and reads the final tooltip.
            shell->wait_for_bootstrap();
            // Behind the tray refreshes the bootstrap posted.
            platform.post(
                [&]
                {
                    tooltip = platform.tray()->spec.tooltip;
                    platform.select_tray_item("movuna-tray-quit");
                });
        });
    EXPECT_EQ(0, run());
    EXPECT_EQ(std::optional<std::string>("Movuna · 1 个任务已暂停"), tooltip);
    // The shell is gone before the file is read, so what is checked is what it left behind for the
    // next start.
    shell.reset();
    auto const after = read_state();
    EXPECT_EQ("已恢复上次中断任务：下载暂停 1 个，识别可重试 0 个", after.status_text);
    ASSERT_EQ(2U, after.download_task_history.size());
    EXPECT_EQ("paused", after.download_task_history[0].state_raw);
    EXPECT_EQ(std::optional<std::string>("上次运行被系统中断，已恢复为暂停，可点击开始任务继续"),
              after.download_task_history[0].message);
    EXPECT_EQ("completed", after.download_task_history[1].state_raw);
}

// The bootstrap settles an update that the last run left downloading, and the tray's quit cancels the
// AI requests still running.
TEST_F(ShellRunTest, BootstrapSettlesAnInterruptedUpdateAndQuitCancelsAiRequests)
{
    state::AppState prepared = state::AppState::defaults();
    prepared.update_phase = "downloading";
    prepared.update_status = "正在下载 Movuna 9.0.0…";
    write_state(prepared);
    shell->ai_transcript_runtime().begin("rewrite-1", "AI 改写");
    platform.post(
        [&]
        {
            // Without the wait the quit could come before the bootstrap has settled the update.
            shell->wait_for_bootstrap();
            platform.select_tray_item("movuna-tray-quit");
        });
    EXPECT_EQ(0, run());
    // Asked while the shell still exists, since it owns the runtime. A cancelled request leaves
    // the list of active ones but is still known as cancelled.
    EXPECT_TRUE(shell->ai_transcript_runtime().is_cancelled("rewrite-1"));
    EXPECT_TRUE(shell->ai_transcript_runtime().active_activities().empty());
    shell.reset();
    auto const after = read_state();
    EXPECT_EQ("idle", after.update_phase);
    EXPECT_EQ("上次更新未完成，请重新检查更新", after.update_status);
    EXPECT_EQ("上次更新未完成，请重新检查更新", after.status_text);
}

// Closing the main window hides it and says so in the saved status text; the preferences window is
// left to its page; other windows just close.
TEST_F(ShellRunTest, ClosingTheMainWindowHidesItAndWritesTheStatusText)
{
    platform::WindowOptions main;
    main.label = "main";
    platform.create_window(main);
    platform::WindowOptions settings;
    settings.label = "movuna-settings";
    platform.create_window(settings);
    platform::WindowOptions monitor;
    monitor.label = "runtime-monitor";
    platform.create_window(monitor);
    // No loop runs here, so the windows are created by hand and the shell is attached to receive
    // their close requests.
    platform.attach(*shell);
    // False means the shell kept the window from closing. The next two checks tell hiding from
    // closing: the window still exists but is no longer visible.
    EXPECT_FALSE(platform.request_close("main"));
    EXPECT_TRUE(platform.has_window("main"));
    EXPECT_FALSE(platform.window_visible("main"));
    // Read right after the request with the shell still alive, so the text must be on disk by the
    // time request_close returns.
    EXPECT_EQ("主界面已隐藏；下载、转写、OCR 和剪贴板监听继续运行，可从系统托盘恢复", read_state().status_text);
    // The preferences page decides (it asks about unsaved edits, then hides itself); other windows close.
    EXPECT_FALSE(platform.request_close("movuna-settings"));
    // The answer is false as for the main window, but this one stays visible: the shell holds back
    // the close and does nothing more.
    EXPECT_TRUE(platform.window_visible("movuna-settings"));
    EXPECT_TRUE(platform.request_close("runtime-monitor"));
    EXPECT_FALSE(platform.has_window("runtime-monitor"));
}

// The tray's quit while a download's registered child (a real, endless ffmpeg run) works: the child's
// process group is ended, the worker stops, the task rests with the quit's text, the loop ends with 0.
TEST_F(ShellRunTest, TrayQuitStopsARealChildAndRestsItsTask)
{
    fs::path const ffmpeg = "/usr/bin/ffmpeg";
    if (!fs::exists(ffmpeg))
    {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    auto const download = task_in("downloading", 12);
    // Carries the child's process id from the worker to the loop's thread; 0 stands for a child
    // that did not start.
    std::promise<std::uint32_t> child_started;
    // The outer optional tells a worker that did not get as far as waiting from a wait that
    // failed.
    std::optional<Result<child_process::Finished>> finished;
    std::thread worker;
    platform.post(
        [&]
        {
            // The running state is written after the bootstrap; earlier, the bootstrap would take
            // the downloading task for a leftover of the last run and pause it itself.
            shell->wait_for_bootstrap();
            // What a download worker leaves in the state and the registries while its tool runs.
            state::AppState running = state::AppState::defaults();
            running.download_task_history = {download};
            write_state(running);
            worker = std::thread(
                [&]
                {
                    auto& registries = shell->task_registries();
                    if (!state::try_mark_task_running(registries, download.id))
                    {
                        // The promise is kept on this path too, or the loop's thread would wait
                        // for it for good.
                        child_started.set_value(0);
                        return;
                    }
                    // The task link enters the child in the registries under the task's id. The
                    // quit finds it there, and the count of one process below checks it.
                    auto child = child_process::ChildProcess::start(
                        {ffmpeg,
                         {"-nostdin", "-hide_banner", "-f", "lavfi", "-i", "testsrc", "-f", "null", "-"},
                         {}},
                        child_process::TaskLink{&registries, download.id});
                    child_started.set_value(child ? child.value().pid() : 0);
                    if (child)
                    {
                        child_process::WaitOptions options;
                        options.time_limit = std::chrono::seconds(60); // failure budget only
                        // Lets the wait end when a stop of this download is asked for, a second
                        // way out beside the end of the process itself.
                        options.stop_requested = [&]
                        { return state::download_stop_requested(registries, download.id); };
                        finished = child.value().wait(options);
                    }
                    // Reached also when the child did not start, so the task does not stay marked
                    // as running.
                    state::finish_running_task(registries, download.id);
                });
            // Holds the loop's thread until the child is running and registered; a quit before
            // that would find nothing to stop.
            child_pid = child_started.get_future().get();
            EXPECT_EQ(1U, shell->task_registries().task_processes().size());
            // The quit runs also when the child did not start, so the loop always ends.
            platform.select_tray_item("movuna-tray-quit");
        });
    EXPECT_EQ(0, run());
    // The worker writes finished without a lock, so it must be joined before the value is read.
    worker.join();
    // Fatal, so that 0 does not reach the group check: on POSIX systems, process group 0 means the
    // caller's own group.
    ASSERT_NE(0U, child_pid);
    EXPECT_TRUE(process_utils::system_processes().group_gone(child_pid));
    ASSERT_TRUE(finished.has_value());
    ASSERT_TRUE(*finished) << finished->error().message;
    // The child can end by the quit's signal or by the stop request, whichever comes first, so the
    // test rules out the timeout instead of asking for one ending.
    EXPECT_NE(child_process::Ending::TimedOut, finished->value().ending);
    shell.reset();
    auto const after = read_state();
    EXPECT_EQ("安全退出前已保存：下载暂停 1 个，识别可重试 0 个", after.status_text);
    ASSERT_EQ(1U, after.download_task_history.size());
    EXPECT_EQ("paused", after.download_task_history[0].state_raw);
    EXPECT_EQ(std::optional<std::string>("Movuna 安全退出前已暂停，可在下次启动后继续"),
              after.download_task_history[0].message);
    (void)read_state("state.last-good.json");
}

} // namespace

namespace
{

// The clipboard reaches the page's command as a JSON string and the tray's paste as its text; an empty
// clipboard is the paste's "no readable text".
TEST(ShellClipboardTest, CommandAndTrayPasteReadThePlatformClipboard)
{
    test_support::TempDir dir;
    platform::headless::HeadlessPlatform platform;
    std::FILE* output = std::tmpfile();
    {
        auto const shell = test_support::make_headless_shell(platform, output, dir.path());

        // Quotes and non-ASCII text show that the command encodes the clipboard as a JSON string
        // instead of passing it through raw.
        platform.set_clipboard_text("看看 https://v.douyin.com/abc/ \"引号\"");
        auto const answer = platform.invoke("read_clipboard_text", "{}");
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(nlohmann::json("看看 https://v.douyin.com/abc/ \"引号\"").dump(), answer.json);

        // An empty clipboard is no error for the command, which answers an empty string. It stays
        // empty for the tray's paste below, which has to report it.
        platform.set_clipboard_text("");
        EXPECT_EQ("\"\"", platform.invoke("read_clipboard_text", "{}").json);

        // The tray exists once the event loop has run the setup hook; the loop runs on a thread of its
        // own here so that this thread can watch the events. The deadline is only a failure budget.
        platform::WindowOptions main;
        main.label = "main";
        // A value that a good run does not return, so a loop that ended without setting it is
        // noticed.
        int exit_code = -1;
        std::thread loop([&] { exit_code = platform.run(*shell, {main}); });
        platform.post([&] { platform.select_tray_item("movuna-tray-paste"); });
        std::optional<std::string> reported;
        for (auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !reported && std::chrono::steady_clock::now() < deadline;)
        {
            for (auto const& event : platform.events())
            {
                // The event name alone does not single out the paste's report, so the payload must
                // also contain "error".
                if (event.name == "movuna-lifecycle-action" && event.payload_json.find("error") != std::string::npos)
                {
                    reported = event.payload_json;
                }
            }
            std::this_thread::yield();
        }
        // Posted even when no report came, because the join below would otherwise wait for a loop
        // that does not end.
        platform.post([&] { platform.select_tray_item("movuna-tray-quit"); });
        loop.join();
        EXPECT_EQ(0, exit_code);
        // Placed after the join on purpose: leaving the test with the thread still joinable would
        // terminate the whole test program.
        ASSERT_TRUE(reported) << "the tray paste never reported";
        auto const action = nlohmann::json::parse(*reported);
        EXPECT_EQ("error", action.at("action"));
        EXPECT_EQ("托盘粘贴失败：剪贴板里没有可读取的文字", action.at("message"));
    }
    std::fclose(output);
}

} // namespace
