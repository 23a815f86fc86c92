/*
 * Runs the inspect and repair commands against fake tools in temporary folders: sys for the
 * system's programs, own for the copies that come with the application, and data/bin for what a
 * repair installs. An inspection reads the settings from the saved state and may reuse kept
 * diagnostics; a repair installs first and then builds the diagnostics again. The tests steer time
 * through a counter and read the fake tools' logs to see what was run. State lock and install lock
 * are separate, and the last test relies on that.
 */
#include "commands/toolchain_repair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "support/fake_tool.hpp"
#include "support/fixed_clock.hpp"
#include "support/https_server.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_downloads.hpp"
#include "json/record.hpp"

namespace
{
namespace fs = std::filesystem;

// Expected when no download is registered for the platform the test runs on, so the platform's
// names are asked for and not written out.
std::string const Refusal = "FFmpeg 7.1.1 (static-7.1.1) 未登记当前平台 " + std::string(toolchain::platform_os_name()) +
                          "/" + std::string(toolchain::platform_arch_name()) + "；为避免未校验下载，自动修复已拒绝";

class ToolchainCommandsTest : public ::testing::Test
{
  protected:
    ToolchainCommandsTest()
    {
        store = test_support::make_state_store(dir.path(), clock);
        host.store = store.get();
        host.diagnostics.user_data_root = [this]() -> Result<fs::path> { return dir / "data"; };
        host.diagnostics.search_directories = {dir / "sys"};
        host.diagnostics.clock = &clock;
        // Reads the member at the time of the call, so a test ages the kept diagnostics by adding
        // to seconds.
        host.diagnostics.monotonic_now = [this]
        { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds)); };
        host.diagnostics.cache = &cache;
        host.install_sources.tools_folders = {dir / "own"};
        // With no packaged folder, own is the one place a bundled tool can come from, and a tool
        // missing there makes the fallback fail.
        host.install_sources.packaged_folders = {};
        host.install_sources.user_data_root = host.diagnostics.user_data_root;
        host.install_sources.lock = &install_lock;
        system_ytdlp("2025.03.01\n");
        EXPECT_TRUE(store->save_state(state::AppState::defaults(clock)).has_value());
    }

    void system_ytdlp(std::string version)
    {
        test_support::write_fake_tool(dir / "sys" / "yt-dlp", {std::move(version), "", 0, dir / "sys.log"});
    }
    void own(std::string const& name, std::string version)
    {
        test_support::write_fake_tool(dir / "own" / name, {std::move(version), "", 0, dir / "own.log"});
    }
    [[nodiscard]] std::vector<std::string> own_runs() const
    {
        return test_support::fake_tool_runs(dir / "own.log");
    }
    [[nodiscard]] fs::path bin() const { return dir / "data" / "bin"; }
    [[nodiscard]] std::size_t system_runs() const
    {
        return test_support::fake_tool_runs(dir / "sys.log").size();
    }

    test_support::TempDir dir;
    test_support::FixedClock clock{1743508800};
    std::int64_t seconds = 1000;
    std::unique_ptr<state_store::StateStore> store;
    toolchain::ToolDiagnosticsCache cache;
    toolchain::InstallLock install_lock;
    commands::ToolchainHost host;
};

TEST_F(ToolchainCommandsTest, TheToolNameIsTrimmedAndLowerCased)
{
    own("yt-dlp", "2025.04.01\n");
    own("ffmpeg", "ffmpeg version 6\n");
    own("ffprobe", "ffprobe version 6\n");
    struct Row
    {
        char const* tool;
        char const* error; // empty: success
        std::vector<char const*> installed;
    };
    // Either name of the ffmpeg pair installs both programs. Spaces, tabs and line ends around a
    // name and its case do not matter, but yt_dlp with an underscore is another name and is
    // refused.
    std::vector<Row> const rows{
        {" FFprobe ", "", {"ffmpeg", "ffprobe"}},
        {"FFMPEG", "", {"ffmpeg", "ffprobe"}},
        {"\tYT-DLP\n", "", {"yt-dlp"}},
        {"All", "", {"ffmpeg", "ffprobe", "yt-dlp"}},
        {"tesseract", "当前工具暂不支持自动修复", {}},
        {"", "当前工具暂不支持自动修复", {}},
        {"yt_dlp", "当前工具暂不支持自动修复", {}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.tool);
        std::error_code ignored;
        // Each row starts without installed tools and without a log, so what is found afterwards
        // belongs to this row. In the first round there is nothing to remove, hence the ignored
        // error.
        fs::remove(dir / "own.log", ignored);
        fs::remove_all(bin(), ignored);
        auto const state_before = test_support::read_file(dir / "data" / "state.json");

        auto repaired = commands::repair_toolchain(host, row.tool);
        std::vector<std::string> installed;
        // If a refused name leaves no bin folder, the error code makes the loop run zero times and
        // the list stays empty.
        for (auto const& entry : fs::directory_iterator(bin(), ignored))
        {
            installed.push_back(entry.path().filename().string());
        }
        std::sort(installed.begin(), installed.end());
        EXPECT_EQ(std::vector<std::string>(row.installed.begin(), row.installed.end()), installed);
        if (std::string(row.error).empty())
        {
            ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
            // The diagnostics ran again and see the installed copies.
            for (auto const* name : row.installed)
            {
                auto const& path = std::string(name) == "yt-dlp"   ? repaired->yt_dlp_path
                                   : std::string(name) == "ffmpeg" ? repaired->ffmpeg_path
                                                                   : repaired->ffprobe_path;
                EXPECT_EQ((bin() / name).string(), path) << name;
            }
        }
        else
        {
            ASSERT_FALSE(repaired.has_value());
            EXPECT_EQ(row.error, repaired.error().message);
            // A refused name must stop the command before the copies in own are run and before the
            // state is written.
            EXPECT_TRUE(own_runs().empty());
            EXPECT_EQ(state_before, test_support::read_file(dir / "data" / "state.json"));
        }
    }
}

// yt-dlp is handled first, and its failure does not keep the ffmpeg pair from being installed. The
// combined text lists the failures alone, in that order, joined by ；.
TEST_F(ToolchainCommandsTest, AllRunsTheFfmpegPairAfterAFailedYtDlpAndReportsOnlyTheFailures)
{
    own("ffmpeg", "ffmpeg version 6\n");
    own("ffprobe", "ffprobe version 6\n");
    auto const no_ytdlp = "未找到应用自带的可用 yt-dlp（为安全起见，不会下载未经校验的程序）\n\n内置 yt-dlp 兜底也不可用：未找到内置工具：" +
                          (dir / "own" / "yt-dlp").string();
    auto partial = commands::repair_toolchain(host, "all");
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ("工具链修复未全部完成：yt-dlp：" + no_ytdlp, partial.error().message);
    EXPECT_TRUE(fs::exists(bin() / "ffprobe"));

    // The pair counts as a whole: with ffprobe gone the fallback fails although ffmpeg is still
    // there. bin is cleared because the first call has filled it.
    fs::remove(dir / "own" / "ffprobe");
    fs::remove_all(bin());
    auto const no_ffmpeg =
        Refusal + "\n\n内置 ffmpeg/ffprobe 兜底也不可用：未找到内置工具：" + (dir / "own" / "ffprobe").string();
    auto failed = commands::repair_toolchain(host, "all");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ("工具链修复未全部完成：yt-dlp：" + no_ytdlp + "；ffmpeg：" + no_ffmpeg, failed.error().message);

    // A single tool's failure is the installer's own text.
    auto single = commands::repair_toolchain(host, "ffprobe");
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(no_ffmpeg, single.error().message);
}

TEST_F(ToolchainCommandsTest, InspectReusesRecentDiagnosticsAndARepairBuildsThemAnew)
{
    auto first = commands::inspect_toolchain(host, false);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ("2025.03.01", first->yt_dlp_version);
    EXPECT_EQ((dir / "sys" / "yt-dlp").string(), first->yt_dlp_path);

    system_ytdlp("2025.04.01\n");
    seconds += 30;
    // 30 seconds later the kept record still answers, so the new system version does not show.
    auto cached = commands::inspect_toolchain(host, false);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(json::to_text(*first), json::to_text(*cached));

    own("yt-dlp", "2025.04.01\n");
    auto repaired = commands::repair_toolchain(host, "yt-dlp");
    ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
    EXPECT_EQ("2025.04.01", repaired->yt_dlp_version);

    // The repair's build is the one stored now.
    test_support::write_fake_tool(bin() / "yt-dlp", {"2025.05.01\n", "", 0});
    auto after = commands::inspect_toolchain(host, false);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ("2025.04.01", after->yt_dlp_version);
    // 2025.05.01 was written to bin alone, so it proves both that the tool was run again and that
    // the installed copy comes before the system one.
    auto forced = commands::inspect_toolchain(host, true);
    ASSERT_TRUE(forced.has_value());
    EXPECT_EQ("2025.05.01", forced->yt_dlp_version);
}

TEST_F(ToolchainCommandsTest, DiagnosticsFollowTheSettingsOfTheReloadedState)
{
    auto state = store->load_state();
    ASSERT_TRUE(state.has_value());
    state->settings.tools_dir = (dir / "mine").string();
    ASSERT_TRUE(store->save_state(*state).has_value());
    // sys still offers 2025.03.01, so 2025.02.02 can come from the configured folder alone.
    test_support::write_fake_tool(dir / "mine" / "yt-dlp", {"2025.02.02\n", "", 0});

    auto inspected = commands::inspect_toolchain(host, false);
    ASSERT_TRUE(inspected.has_value()) << inspected.error().message;
    EXPECT_EQ("configured", inspected->yt_dlp_source);
    EXPECT_EQ("2025.02.02", inspected->yt_dlp_version);
}

TEST_F(ToolchainCommandsTest, ABrokenStateLockRefusesBoth)
{
    {
        // The scope releases the guard before the commands ask for the same lock; the mark
        // outlives it.
        auto guard = host.backend.lock_state();
        ASSERT_TRUE(guard.has_value());
        guard->mark_broken();
    }
    auto inspected = commands::inspect_toolchain(host, true);
    ASSERT_FALSE(inspected.has_value());
    EXPECT_EQ("状态锁已损坏", inspected.error().message);
    auto repaired = commands::repair_toolchain(host, "all");
    ASSERT_FALSE(repaired.has_value());
    EXPECT_EQ("状态锁已损坏", repaired.error().message);
    EXPECT_TRUE(own_runs().empty());
    // The lock is tried before the diagnostics, so not even a version query ran.
    EXPECT_EQ(0u, system_runs());
}

TEST_F(ToolchainCommandsTest, TwoRepairsAtOnceInstallThePairOnceWithoutHoldingTheStateLock)
{
    auto const certificate = test_support::make_test_certificate(dir / "tls");
    test_support::HttpsServer server{certificate};
    auto const& ffmpeg = test_support::debian_program("ffmpeg");
    auto const& ffprobe = test_support::debian_program("ffprobe");
    host.install_sources.ca_file = certificate.certificate.string();
    // own is empty in this test, so the pair can come from this manifest's two downloads alone.
    host.install_sources.ffmpeg_manifest =
        test_support::ffmpeg_pair_manifest(server.url("/ffmpeg"), ffmpeg, server.url("/ffprobe"), ffprobe).dump();

    bool state_lock_free = false;
    bool second_waited = false;
    // Holding back the ffmpeg answer keeps the first repair in its download until the second one
    // is waiting, so the overlap does not depend on timing.
    test_support::HttpRoute held{200, "application/octet-stream", ffmpeg};
    held.before_answer = [&]
    {
        {
            // While the first repair downloads, other commands can take the state lock.
            auto taken = host.backend.state_lock->try_lock_for(std::chrono::milliseconds(0));
            // The outer value tells whether the attempt worked and the inner one whether the lock
            // was obtained. It is given back at the end of the block, before the long wait for the
            // second repair.
            state_lock_free = taken.has_value() && taken->has_value();
        }
        // ... and the second repair waits for the first one's installation.
        second_waited = install_lock.wait_for_waiters(1, std::chrono::seconds(60));
    };
    server.routes().add("/ffmpeg", held);
    server.routes().add("/ffprobe", test_support::HttpRoute{200, "application/octet-stream", ffprobe});

    auto first = std::async(std::launch::async, [this] { return commands::repair_toolchain(host, "ffmpeg"); });
    // The request shows that the first repair is already downloading, and so it is the second that
    // has to wait for the install lock.
    ASSERT_TRUE(server.routes().wait_for_requests(1, std::chrono::seconds(60)));
    auto second = std::async(std::launch::async, [this] { return commands::repair_toolchain(host, "ffprobe"); });
    auto const one = first.get();
    auto const two = second.get();
    ASSERT_TRUE(one.has_value()) << one.error().message;
    ASSERT_TRUE(two.has_value()) << two.error().message;
    EXPECT_TRUE(state_lock_free);
    EXPECT_TRUE(second_waited);
    // The second found the first one's verified pair in place and fetched nothing.
    EXPECT_EQ((std::vector<std::string>{"GET /ffmpeg", "GET /ffprobe"}), server.routes().requests());
    EXPECT_EQ(ffmpeg, test_support::read_file(bin() / "ffmpeg"));
    EXPECT_EQ(ffprobe, test_support::read_file(bin() / "ffprobe"));
    EXPECT_EQ((bin() / "ffprobe").string(), two->ffprobe_path);
}

} // namespace
