#include "commands/toolchain_repair.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_tool.hpp"
#include "support/fixed_clock.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"
#include "json/record.hpp"

namespace
{
namespace fs = std::filesystem;

constexpr char const* NoOwnYtDlp = "未找到应用自带的可用 yt-dlp（为安全起见，不会下载未经校验的程序）";
constexpr char const* NoOwnFfmpeg =
    "未找到应用自带的可用 ffmpeg 和 ffprobe（为安全起见，不会下载未经校验的程序）";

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
        host.diagnostics.monotonic_now = [this]
        { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds)); };
        host.diagnostics.cache = &cache;
        host.install_sources.tools_folders = {dir / "own"};
        host.install_sources.packaged_folders = {};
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
    [[nodiscard]] std::size_t system_runs() const
    {
        return test_support::fake_tool_runs(dir / "sys.log").size();
    }

    test_support::TempDir dir;
    test_support::FixedClock clock{1743508800};
    std::int64_t seconds = 1000;
    std::unique_ptr<state_store::StateStore> store;
    toolchain::ToolDiagnosticsCache cache;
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
        std::vector<char const*> probed;
    };
    std::vector<Row> const rows{
        {" FFprobe ", "", {"ffmpeg", "ffprobe"}},
        {"FFMPEG", "", {"ffmpeg", "ffprobe"}},
        {"\tYT-DLP\n", "", {"yt-dlp"}},
        {"All", "", {"yt-dlp", "ffmpeg", "ffprobe"}},
        {"tesseract", "当前工具暂不支持自动修复", {}},
        {"", "当前工具暂不支持自动修复", {}},
        {"yt_dlp", "当前工具暂不支持自动修复", {}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.tool);
        std::error_code ignored;
        fs::remove(dir / "own.log", ignored);
        auto const before_runs = system_runs();
        auto const state_before = test_support::read_file(dir / "data" / "state.json");

        auto repaired = commands::repair_toolchain(host, row.tool);
        std::vector<std::string> expected_probes;
        for (auto const* name : row.probed)
        {
            expected_probes.push_back((dir / "own" / name).string());
        }
        EXPECT_EQ(expected_probes, own_runs());
        if (std::string(row.error).empty())
        {
            ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
            EXPECT_EQ("2025.03.01", repaired->yt_dlp_version);
            EXPECT_EQ(before_runs + 1, system_runs()); // the diagnostics ran again
        }
        else
        {
            ASSERT_FALSE(repaired.has_value());
            EXPECT_EQ(row.error, repaired.error().message);
            EXPECT_EQ(before_runs, system_runs()); // no diagnostics
            EXPECT_EQ(state_before, test_support::read_file(dir / "data" / "state.json"));
        }
    }
}

TEST_F(ToolchainCommandsTest, AllRunsTheFfmpegPairAfterAFailedYtDlpAndReportsOnlyTheFailures)
{
    own("ffmpeg", "ffmpeg version 6\n");
    own("ffprobe", "ffprobe version 6\n");
    auto partial = commands::repair_toolchain(host, "all");
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(std::string("工具链修复未全部完成：yt-dlp：") + NoOwnYtDlp, partial.error().message);
    EXPECT_EQ(
        (std::vector<std::string>{(dir / "own" / "ffmpeg").string(), (dir / "own" / "ffprobe").string()}),
        own_runs());

    fs::remove(dir / "own" / "ffprobe");
    auto failed = commands::repair_toolchain(host, "all");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(std::string("工具链修复未全部完成：yt-dlp：") + NoOwnYtDlp + "；ffmpeg：" + NoOwnFfmpeg,
              failed.error().message);

    // A single tool's failure is the installer's own text.
    auto single = commands::repair_toolchain(host, "ffprobe");
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(NoOwnFfmpeg, single.error().message);
}

TEST_F(ToolchainCommandsTest, InspectReusesRecentDiagnosticsAndARepairBuildsThemAnew)
{
    auto first = commands::inspect_toolchain(host, false);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ("2025.03.01", first->yt_dlp_version);
    EXPECT_EQ((dir / "sys" / "yt-dlp").string(), first->yt_dlp_path);

    system_ytdlp("2025.04.01\n");
    seconds += 30;
    auto cached = commands::inspect_toolchain(host, false);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(json::to_text(*first), json::to_text(*cached));

    own("yt-dlp", "2025.04.01\n");
    auto repaired = commands::repair_toolchain(host, "yt-dlp");
    ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
    EXPECT_EQ("2025.04.01", repaired->yt_dlp_version);

    // The repair's build is the one stored now.
    system_ytdlp("2025.05.01\n");
    auto after = commands::inspect_toolchain(host, false);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ("2025.04.01", after->yt_dlp_version);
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
    test_support::write_fake_tool(dir / "mine" / "yt-dlp", {"2025.02.02\n", "", 0});

    auto inspected = commands::inspect_toolchain(host, false);
    ASSERT_TRUE(inspected.has_value()) << inspected.error().message;
    EXPECT_EQ("configured", inspected->yt_dlp_source);
    EXPECT_EQ("2025.02.02", inspected->yt_dlp_version);
}

TEST_F(ToolchainCommandsTest, ABrokenStateLockRefusesBoth)
{
    {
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
    EXPECT_EQ(0u, system_runs());
}

} // namespace
