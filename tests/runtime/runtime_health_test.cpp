// Start-up health: the rows and their order, and that no command waits while a tool's probe runs.

#include "runtime/runtime_health.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;

// Builds one tool's snapshot; the arguments are status, outdated flag, detail and path, in that
// order.
state::ToolStatusSnapshot tool(std::string status, bool outdated, std::string detail, std::string path)
{
    state::ToolStatusSnapshot t;
    t.status_text = std::move(status);
    t.outdated = outdated;
    t.detail_text = std::move(detail);
    t.path_text = std::move(path);
    return t;
}

TEST(StartupHealth, ToolRows)
{
    struct Row
    {
        state::ToolStatusSnapshot tool;
        std::string status;
        std::string status_text;
        std::string detail;
    };
    // Only the exact text "正常" counts as working: the last row, with a leading blank, is an error
    // and keeps its text as given. Being outdated turns ok into warning, but an error stays an
    // error; both get the suffix "（版本较旧）". A blank detail gives way to the path, so "  " with "/p"
    // shows "/p".
    std::vector<Row> const rows{
        {tool("正常", false, "", "/usr/bin/yt-dlp"), "ok", "正常", "/usr/bin/yt-dlp"},
        {tool("正常", true, "版本 2023.01.01", "/p"), "warning", "正常（版本较旧）", "版本 2023.01.01"},
        {tool("未安装", false, "  ", "/p"), "error", "未安装", "/p"},
        {tool("检测到但不可运行", true, "", ""), "error", "检测到但不可运行（版本较旧）", ""},
        {tool(" 正常", false, "d", ""), "error", " 正常", "d"},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.tool.status_text);
        auto const item = runtime_health::tool_health_item("ytDlp", "yt-dlp", r.tool, "repair:yt-dlp", "自动修复");
        // Comparing whole items also proves that the id, title, fix action and fix label pass
        // through unchanged.
        EXPECT_EQ((runtime_health::StartupHealthItem{"ytDlp", "yt-dlp", r.status, r.status_text, r.detail, "repair:yt-dlp",
                                                     "自动修复"}),
                  item);
    }
}

TEST(StartupHealth, SevenRowsInTheirOrderWithLoginRowsNeverErrors)
{
    toolchain::ToolDiagnosticsSnapshot tools;
    for (auto* slot : {&tools.yt_dlp, &tools.ffmpeg, &tools.ffprobe, &tools.whisper, &tools.tesseract})
    {
        *slot = tool("正常", false, "", "/x");
    }
    // One missing tool shows that a tool row can be an error, while the two login rows below stay
    // at warning.
    tools.tesseract = tool("未安装", false, "", "");
    // The message is blank, so the row has to supply its own text, "未检测到登录状态".
    commands::PlatformLoginStatusSnapshot bilibili{"  ", false, false, "自动"};
    yuanbao::YuanbaoSessionStatusSnapshot session;
    session.has_website_session = true; // logged in, not proven with a real link
    test_support::FixedClock clock{1'700'000'042};
    auto const health = runtime_health::build_startup_health(tools, bilibili, session, clock);
    EXPECT_EQ("1700000042", health.sampled_at);
    std::vector<std::vector<std::string>> got;
    for (auto const& item : health.items)
    {
        // The detail is left out here; the two login rows have theirs checked separately below.
        got.push_back({item.id, item.title, item.status, item.status_text, item.fix_action, item.fix_label});
    }
    // FFprobe shares FFmpeg's repair action, and the last two tool rows open settings where the
    // first three offer a repair.
    std::vector<std::vector<std::string>> const want{
        {"ytDlp", "yt-dlp", "ok", "正常", "repair:yt-dlp", "自动修复"},
        {"ffmpeg", "FFmpeg", "ok", "正常", "repair:ffmpeg", "自动修复"},
        {"ffprobe", "FFprobe", "ok", "正常", "repair:ffmpeg", "自动修复"},
        {"whisper", "SenseVoiceSmall", "ok", "正常", "transcription", "打开转写设置"},
        {"tesseract", "Tesseract", "error", "未安装", "transcription", "打开 OCR 设置"},
        {"bilibili", "B站登录", "warning", "未检测到登录状态", "bilibiliLogin", "打开 B站登录页"},
        {"yuanbao", "腾讯元宝登录", "warning", "尚未检查腾讯元宝登录状态", "yuanbaoLogin", "打开腾讯元宝"},
    };
    EXPECT_EQ(want, got);
    // Stops the test before items 5 and 6 are indexed in a list that is too short.
    ASSERT_EQ(7u, health.items.size());
    EXPECT_EQ("只读取本机 Cookie 数据库中的域名与登录标记，不上传 Cookie 内容。", health.items[5].detail);
    EXPECT_EQ("启动健康检查只读取进程内脱敏状态，不上传 Cookie，也不写入真实账号数据。", health.items[6].detail);

    bilibili = {"已自动检测到 B站登录 Cookie（Chrome）", true, false, "Chrome"};
    // The same session was a warning above with only the website session set; proof by a real link
    // is what makes it ok.
    session.verified_by_real_link = true;
    auto const ready = runtime_health::build_startup_health(tools, bilibili, session, clock);
    EXPECT_EQ("ok", ready.items[5].status);
    EXPECT_EQ("已自动检测到 B站登录 Cookie（Chrome）", ready.items[5].status_text);
    EXPECT_EQ("ok", ready.items[6].status);

    yuanbao::YuanbaoRuntime runtime;
    // A broken runtime still yields a status, and the row reports it as a warning with its own
    // text, not as an error.
    runtime.mark_broken();
    auto const broken = runtime_health::build_startup_health(tools, bilibili, runtime.status(), clock);
    EXPECT_EQ("warning", broken.items[6].status);
    EXPECT_EQ("腾讯元宝状态锁已损坏，请重启 Movuna", broken.items[6].status_text);
}

// A yt-dlp whose version probe waits for the test: it announces itself through one FIFO and answers
// only once the test writes to the other.
class SlowProbeTest : public ::testing::Test
{
  protected:
    SlowProbeTest()
    {
        store = test_support::make_state_store(dir.path(), clock);
        // Gives the store a saved state, which the second command later loads and changes.
        EXPECT_TRUE(store->save_state(state::AppState::defaults()).has_value());
        fs::create_directories(dir / "bin");
        // Both FIFOs must exist before the script runs: redirecting to a missing "started" would
        // create an ordinary file, and reading a missing "release" would fail at once, so nothing
        // would wait.
        EXPECT_EQ(0, ::mkfifo((dir / "started").c_str(), 0600));
        EXPECT_EQ(0, ::mkfifo((dir / "release").c_str(), 0600));
        // The script uses mkdir as its first-run test because it creates the directory or fails in
        // one step. The run that creates "ran" goes through the FIFOs; later runs only print the
        // version.
        auto const program = dir / "bin" / "yt-dlp";
        // Only the first run waits, should the diagnostics probe more than once.
        test_support::write_file(program, "#!/bin/sh\n"
                                          "if mkdir '" + (dir / "ran").string() + "' 2>/dev/null; then\n"
                                          "  echo started > '" + (dir / "started").string() + "'\n"
                                          "  read line < '" + (dir / "release").string() + "'\n"
                                          "fi\n"
                                          "echo 2025.01.20\n");
        // Without the execute bit the file could not be run as a tool.
        fs::permissions(program, fs::perms::owner_all);
        host.store = store.get();
        // The directory holds yt-dlp and nothing else, which is why the test expects an error for
        // FFmpeg.
        host.diagnostics.search_directories = {dir / "bin"};
        host.diagnostics.cache = &cache;
        host.diagnostics.clock = &clock;
        // A fixed "not logged in" answer, so the result does not depend on the browsers of the
        // machine.
        host.bilibili_login = [] { return commands::PlatformLoginStatusSnapshot{"", false, false, "自动"}; };
        host.clock = &clock;
    }

    void release_probe()
    {
        // Opening a FIFO for writing blocks until a reader has it open. The temporary stream is
        // flushed and closed at the end of the statement, which lets the script's read finish.
        std::ofstream(dir / "release") << "go\n";
    }

    // Members are destroyed in reverse order: the host, which points at the store, the cache and
    // the clock, goes first, and the directory goes last.
    test_support::TempDir dir;
    // One week after the version the script prints, 2025.01.20, so that version is recent and the
    // row can be ok.
    test_support::FixedClock clock{1'738'000'000}; // 2025-01-27
    std::unique_ptr<state_store::StateStore> store;
    toolchain::ToolDiagnosticsCache cache;
    runtime_health::HealthHost host;
};

TEST_F(SlowProbeTest, ASecondCommandCompletesWhileAToolProbeRuns)
{
    // The async policy is required: a deferred call would not start before get(), and the read
    // from "started" below would block for good.
    auto health = std::async(std::launch::async, [this] { return runtime_health::get_startup_health_snapshot(host); });
    {
        std::ifstream started(dir / "started"); // opens once the probe runs
        std::string line;
        std::getline(started, line);
        ASSERT_EQ("started", line);
    }
    // A command that needs the state lock, while the probe is still waiting.
    auto change = std::async(std::launch::async,
                             [this]() -> Result<void>
                             {
                                 // The result stays alive until the lambda returns, so loading,
                                 // changing and saving happen as one step.
                                 auto locked = state_store::lock_and_load(host.backend, *store);
                                 if (!locked)
                                 {
                                     return std::move(locked).error();
                                 }
                                 locked->state.status_text = "另一条命令";
                                 return store->save_state(locked->state);
                             });
    // A failure budget only: with the lock held across the probe this never becomes ready.
    bool const completed = change.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Must come before the assertion. A failed ASSERT leaves the test, and the destructors of the
    // futures wait for their threads; with the probe still blocked on its FIFO, that wait would
    // not end.
    release_probe();
    ASSERT_TRUE(completed) << "the state lock was held across the tool probe";
    EXPECT_TRUE(change.get().has_value());
    // Waits for the released probe and the rest of the health check.
    auto const result = health.get();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_EQ(7u, result->items.size());
    EXPECT_EQ("ok", result->items[0].status) << result->items[0].status_text;
    EXPECT_EQ("error", result->items[1].status);
}

TEST_F(SlowProbeTest, ABrokenStateLockFailsTheCheck)
{
    {
        // The inner scope ends the guard's life before the health check asks for the same lock;
        // the broken mark outlasts the guard.
        auto guard = host.backend.lock_state();
        ASSERT_TRUE(guard.has_value());
        guard->mark_broken();
    }
    auto const result = runtime_health::get_startup_health_snapshot(host);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ("状态锁已损坏", result.error().message);
}

} // namespace
