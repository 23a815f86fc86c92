/*
 * Checks how external tools are found, asked for their version and reported, by placing small fake
 * tools in a temporary folder and running the toolchain functions on them. The plain tests cover
 * the version probe, the lookup that demands a successful probe, the lookup that only wants a
 * regular file, and the age calculation. The fixture tests go on through host, settings and cache
 * to the complete snapshot. Fake tools can share a run log, and its entry count shows whether a
 * process was started, which tells a reused cached build from a fresh one. Fixture time comes from
 * a fixed clock and a hand-advanced counter, so results do not depend on the day of the run.
 */
#include "runtime/toolchain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "support/fake_tool.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace
{
namespace fs = std::filesystem;
using test_support::FakeTool;

// Standard output is preferred and standard error is read when the former is blank. The answer is
// trimmed, and a failed start or a non-zero exit status discards it even when text was printed.
TEST(ToolVersionProbe, ReadsTheAnswerAsTheDiagnosticsShowIt)
{
    struct Row
    {
        char const* probe;
        // The braces in the rows fill this in the order standard output, standard error, exit
        // status, run log, and whether the file gets its execute bit.
        FakeTool tool;
        std::optional<std::string> expected;
    };
    // The probe name decides how much of the answer is kept: "a\nb\n" from yt-dlp stays "a\nb",
    // while ffmpeg's "ffmpeg version 6.1\r\nbuilt with gcc\r\n" is cut to its first line and loses
    // the carriage return. The lone byte FF is not valid UTF-8 and becomes the replacement
    // character, whose encoding is EF BF BD.
    std::vector<Row> const rows{
        {"yt-dlp", {"2025.01.01\n", "", 0}, "2025.01.01"},
        {"yt-dlp", {"", "  2024.12.30 \n", 0}, "2024.12.30"}, // only standard error answers
        {"yt-dlp", {"2025.01.01\n", "", 1}, std::nullopt},    // an answer with a failure status
        {"yt-dlp", {" \n", " ", 0}, std::nullopt},            // nothing but white space
        {"yt-dlp", {"2025.01.01\n", "", 0, std::nullopt, false}, std::nullopt}, // cannot be started
        {"yt-dlp", {"a\nb\n", "", 0}, "a\nb"},                                  // the whole answer
        {"ffmpeg", {"ffmpeg version 6.1\r\nbuilt with gcc\r\n", "", 0}, "ffmpeg version 6.1"},
        {"ffprobe", {"ffprobe version 6.1 \nmore\n", "", 0}, "ffprobe version 6.1"},
        {"tesseract", {"", "tesseract 5.3.0\n leptonica\n", 0}, "tesseract 5.3.0"},
        {"ffmpeg", {"bad \xff bytes\n", "", 0}, "bad \xEF\xBF\xBD bytes"},
    };
    test_support::TempDir dir;
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.probe) + ": " + row.tool.out + row.tool.err);
        // Each row overwrites the same file, so an answer remembered by path would make the later
        // rows fail.
        auto const program = dir / "tool";
        test_support::write_fake_tool(program, row.tool);
        EXPECT_EQ(row.expected, toolchain::tool_version_result(row.probe, program));
    }
}

// The script prints its own arguments, so the "version" that comes back is exactly the option the
// probe passed. A second argument would show up in the result as well.
TEST(ToolVersionProbe, AnOptionIsPassedByProbeName)
{
    test_support::TempDir dir;
    auto const program = dir / "echo-args";
    test_support::write_file(program, "#!/bin/sh\necho \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all);
    EXPECT_EQ("-version", toolchain::tool_version_result("ffmpeg", program));
    EXPECT_EQ("-version", toolchain::tool_version_result("ffprobe", program));
    EXPECT_EQ("--version", toolchain::tool_version_result("tesseract", program));
    EXPECT_EQ("--version", toolchain::tool_version_result("yt-dlp", program));
}

// The script prints a plausible version before it hangs. The empty result therefore shows that
// output received before the limit does not count unless the process also ends by itself.
TEST(ToolVersionProbe, AProbeThatNeverEndsIsStoppedAtItsLimit)
{
    test_support::TempDir dir;
    auto const program = dir / "hangs";
    // With exec the sleep takes over the shell's process, so stopping the started process stops
    // the sleep too, and no child is left holding the output pipe open.
    test_support::write_file(program, "#!/bin/sh\necho 1.0\nexec sleep 30\n");
    fs::permissions(program, fs::perms::owner_all);
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(std::nullopt, toolchain::command_version(program, "--version", std::chrono::milliseconds(200)));
    // A failure budget, not a timing assertion: the probe must not have waited for the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// The run log is the real evidence here: it lists the started tools in order, so it shows which
// candidates were tried, how often, and where the search stopped.
TEST(RunnableLookup, SkipsWhatDoesNotAnswerAndProbesEachPathOnce)
{
    test_support::TempDir dir;
    auto const log = dir / "runs.log";
    // This copy cannot be started, so it leaves no log entry although its folder is listed twice
    // below.
    test_support::write_fake_tool(dir / "a" / "ffmpeg", {"", "", 0, log, false}); // not executable
    test_support::write_fake_tool(dir / "b" / "ffmpeg", {"ffmpeg version 6\n", "", 1, log});
    test_support::write_fake_tool(dir / "c" / "ffmpeg", {"ffmpeg version 6\n", "", 0, log});
    // This copy would answer as well, but the search ends at the first success in "c", so it must
    // not appear in the log.
    test_support::write_fake_tool(dir / "d" / "ffmpeg", {"ffmpeg version 7\n", "", 0, log});
    fs::create_directories(dir / "e" / "ffmpeg"); // a folder is no candidate

    toolchain::ToolSearch search;
    search.configured_folder = dir / "e";
    search.user_data_bin = dir / "a";
    // "b" is listed here and again among the search directories, yet the log holds it once: a path
    // that has already failed is not probed a second time.
    search.tools_folders = {dir / "b", dir / "a"};
    search.search_directories = {dir / "b", dir / "c", dir / "d"};
    EXPECT_EQ(dir / "c" / "ffmpeg", toolchain::find_runnable_tool(search, "ffmpeg", "ffmpeg"));
    EXPECT_EQ((std::vector<std::string>{(dir / "b" / "ffmpeg").string(), (dir / "c" / "ffmpeg").string()}),
              test_support::fake_tool_runs(log));

    // With "c" and "d" gone, the remaining candidates are a folder, a file that cannot be started
    // and a tool that exits with 1, so the result is empty.
    search.search_directories = {dir / "b"};
    EXPECT_EQ(std::nullopt, toolchain::find_runnable_tool(search, "ffmpeg", "ffmpeg"));
}

// The digits are collected across separators and the rest is ignored, so "v2025-01-01 nightly"
// reads as 20250101. "2025.1.1" has only six digits and gives no age, and a date ahead of the
// clock gives a negative one.
TEST(YtDlpAge, CountsDaysFromTheFirstEightDigits)
{
    struct Row
    {
        char const* version;
        std::int64_t now;
        std::optional<std::int64_t> age;
    };
    // From 1 January to 1 April 2025 is 31 + 28 + 31 = 90 days. 1 January 2026 lies 365 - 91 = 274
    // days after 2 April 2025, hence -274. In the last row, rounding -5 seconds down to the
    // previous day would give -20090 instead of -20089.
    std::vector<Row> const rows{
        {"2025.01.01", 1743508800, 90}, // 1 April 2025
        {"2025.01.01", 1743595200, 91}, // 2 April 2025
        {"2025.01.01.235959", 1743595200, 91},
        {"v2025-01-01 nightly", 1743595200, 91},
        {"2025.1.1", 1743595200, std::nullopt},
        {"2026.01.01", 1743595200, -274},
        {"2025.01.01", -5, -20089}, // a clock before 1970 counts as 1970-01-01
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(std::string(row.version) + " at " + std::to_string(row.now));
        test_support::FixedClock clock(row.now);
        EXPECT_EQ(row.age, toolchain::ytdlp_version_age_days(row.version, clock));
    }
}

// Gives the tests a host whose folders all lie in a temporary directory, so tools installed on the
// machine cannot influence a result. A test places fake tools, adjusts the settings or the time,
// and then inspects one tool or builds the whole snapshot.
class ToolDiagnosticsTest : public ::testing::Test
{
  protected:
    ToolDiagnosticsTest()
    {
        // The root is computed on each call instead of being stored, and a test can replace the
        // function to simulate a root that cannot be resolved.
        host.user_data_root = [this]() -> Result<fs::path> { return root(); };
        // The order matters: path1 is searched before path2, and tests use this to tell precedence
        // by folder from precedence by file name.
        host.search_directories = {dir / "path1", dir / "path2"};
        host.clock = &clock;
        // The cache measures age with this function, so adding to the counter moves its time
        // forward without waiting.
        host.monotonic_now = [this]
        { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds)); };
        host.cache = &cache;
        settings.user_data_root_path = root().string();
    }

    [[nodiscard]] fs::path root() const { return dir / "data"; }
    [[nodiscard]] fs::path log() const { return dir / "runs.log"; }
    // Writes a tool that records each of its runs in the shared log. The default status 0 makes it
    // answer its probe; any other status makes it present but not runnable.
    void tool(fs::path const& path, std::string out, int status = 0)
    {
        test_support::write_fake_tool(path, {std::move(out), "", status, log()});
    }
    [[nodiscard]] std::size_t runs() const { return test_support::fake_tool_runs(log()).size(); }
    // Looks for the tool under its own name only. The repair flag ends up in the wording: when it
    // is false, the detail text of a broken tool also asks for the path to be configured again.
    [[nodiscard]] state::ToolStatusSnapshot inspect(std::string const& name, bool repair = true)
    {
        return toolchain::inspect_tool_status(host, settings, name, {name}, repair);
    }

    // The folder is declared first and so destroyed last. The clock and the cache also precede the
    // host, which holds pointers to both.
    test_support::TempDir dir;
    test_support::FixedClock clock{1743508800};
    std::int64_t seconds = 1000;
    toolchain::ToolDiagnosticsCache cache;
    toolchain::DiagnosticsHost host;
    state::AppSettings settings;
};

// Compares the serialized text as a whole, so a renamed key, a changed field order or an altered
// message fails here. The host has no speech model reader, and the model slot then reports "not
// downloaded" instead of failing.
TEST_F(ToolDiagnosticsTest, EverythingMissing)
{
    auto const snapshot = toolchain::build_tool_diagnostics_uncached(host, settings);
    std::string const tool_missing =
        R"("statusText":"未安装","versionText":"","sourceText":"","pathText":"",)";
    // The top-level warnings repeat those of the slots in slot order. A missing yt-dlp or
    // tesseract contributes none, so the list holds ffmpeg, ffprobe and the speech model.
    std::string const expected =
        R"({"ytDlp":{"name":"yt-dlp",)" + tool_missing +
        R"("detailText":"未检测到可用 yt-dlp，可尝试自动修复或手动放入 tools 目录。","canAutoRepair":true,"outdated":false,"warnings":[]},)"
        R"("ffmpeg":{"name":"ffmpeg",)" +
        tool_missing +
        R"("detailText":"未检测到 ffmpeg，音视频合并、抽帧和部分平台下载会受影响。","canAutoRepair":true,"outdated":false,"warnings":["未检测到 ffmpeg，B站 DASH 合并和部分平台下载会失败。"]},)"
        R"("ffprobe":{"name":"ffprobe",)" +
        tool_missing +
        R"("detailText":"未检测到 ffprobe，媒体时长与分辨率读取会受影响。","canAutoRepair":true,"outdated":false,"warnings":["未检测到 ffprobe，媒体时长和分辨率读取会不完整。"]},)"
        R"("whisper":{"name":"SenseVoiceSmall","statusText":"未下载","versionText":"sherpa-onnx 1.13.4","sourceText":"","pathText":"",)"
        R"("detailText":"尚未安装 SenseVoiceSmall 本地模型，请在个人中心或偏好设置中下载。","canAutoRepair":false,"outdated":false,"warnings":["SenseVoiceSmall 本地模型未就绪；可在“转写”设置中下载并校验。"]},)"
        R"("tesseract":{"name":"tesseract",)" +
        tool_missing +
        R"("detailText":"未检测到 tesseract，OCR 字幕识别暂不可用。","canAutoRepair":false,"outdated":false,"warnings":[]},)"
        R"("ytDlpPath":"","ytDlpVersion":"","ytDlpSource":"","ytDlpOutdated":false,"ffmpegPath":"","ffmpegVersion":"","ffmpegSource":"",)"
        R"("ffprobePath":"","ffprobeVersion":"","ffprobeSource":"","warnings":[)"
        R"("未检测到 ffmpeg，B站 DASH 合并和部分平台下载会失败。","未检测到 ffprobe，媒体时长和分辨率读取会不完整。",)"
        R"("SenseVoiceSmall 本地模型未就绪；可在“转写”设置中下载并校验。"]})";
    EXPECT_EQ(expected, json::to_text(snapshot));
}

// Places each tool in a different kind of folder, so that one build shows all four source labels
// next to the path each was found under.
TEST_F(ToolDiagnosticsTest, ReadyToolsWithTheirSourcesAndTopLevelCopies)
{
    settings.tools_dir = (dir / "configured").string();
    // The search goes into the "tools" subfolder of the resource folder, and a hit there counts as
    // "bundled". A hit in the tools_folders below is labelled "system".
    host.resource_folder = dir / "resources";
    host.tools_folders = {dir / "exe" / "tools", dir / "exe"};
    // On the fixture's date, 1 April 2025, this version is 31 days old, so it raises no age
    // warning.
    tool(dir / "configured" / "yt-dlp", "2025.03.01\n");
    tool(root() / "bin" / "ffmpeg", "ffmpeg version 6.1\nconfiguration\n");
    tool(dir / "resources" / "tools" / "ffprobe", "ffprobe version 6.1\n");
    tool(dir / "exe" / "tools" / "tesseract", "tesseract 5.3.0\n");

    auto const snapshot = toolchain::build_tool_diagnostics_uncached(host, settings);
    struct Row
    {
        // This refers into the snapshot instead of copying from it, so the snapshot has to outlive
        // the rows.
        state::ToolStatusSnapshot const& status;
        fs::path path;
        char const* version;
        char const* source;
    };
    for (auto const& row :
         {Row{snapshot.yt_dlp, dir / "configured" / "yt-dlp", "2025.03.01", "configured"},
          Row{snapshot.ffmpeg, root() / "bin" / "ffmpeg", "ffmpeg version 6.1", "managed"},
          Row{snapshot.ffprobe, dir / "resources" / "tools" / "ffprobe", "ffprobe version 6.1", "bundled"},
          Row{snapshot.tesseract, dir / "exe" / "tools" / "tesseract", "tesseract 5.3.0", "system"}})
    {
        SCOPED_TRACE(row.status.name);
        EXPECT_EQ("正常", row.status.status_text);
        EXPECT_EQ(row.path.string(), row.status.path_text);
        EXPECT_EQ(row.version, row.status.version_text);
        EXPECT_EQ(row.source, row.status.source_text);
        EXPECT_EQ("", row.status.detail_text);
        EXPECT_TRUE(row.status.warnings.empty());
        EXPECT_FALSE(row.status.outdated);
    }
    // The snapshot repeats path, version and source of yt-dlp, ffmpeg and ffprobe at its top
    // level; these copies must agree with the nested entries.
    EXPECT_EQ(snapshot.yt_dlp.path_text, snapshot.yt_dlp_path);
    EXPECT_EQ("2025.03.01", snapshot.yt_dlp_version);
    EXPECT_EQ("configured", snapshot.yt_dlp_source);
    EXPECT_EQ(snapshot.ffmpeg.path_text, snapshot.ffmpeg_path);
    EXPECT_EQ("ffmpeg version 6.1", snapshot.ffmpeg_version);
    EXPECT_EQ("managed", snapshot.ffmpeg_source);
    EXPECT_EQ(snapshot.ffprobe.path_text, snapshot.ffprobe_path);
    EXPECT_EQ("ffprobe version 6.1", snapshot.ffprobe_version);
    EXPECT_EQ("bundled", snapshot.ffprobe_source);
    EXPECT_EQ((std::vector<std::string>{"SenseVoiceSmall 本地模型未就绪；可在“转写”设置中下载并校验。"}),
              snapshot.warnings);
}

TEST_F(ToolDiagnosticsTest, SourceComparesWholeFolderNames)
{
    // toolsDir "…/bi" is no prefix of "…/bin", and blank toolsDir takes no part at all.
    host.search_directories = {root() / "binary", dir / "path1"};
    // The folder name "binary" begins with both "bi" and "bin", the configured and the managed
    // folder. A plain text prefix test would therefore report "configured" or "managed" instead of
    // "system".
    tool(root() / "binary" / "yt-dlp", "2025.03.01\n");
    settings.tools_dir = (root() / "bi").string();
    EXPECT_EQ("system", inspect("yt-dlp").source_text);
    settings.tools_dir = "   ";
    EXPECT_EQ("system", inspect("yt-dlp").source_text);
    // A trailing slash must not stop the folder from matching.
    settings.tools_dir = (root() / "binary").string() + "/";
    EXPECT_EQ("configured", inspect("yt-dlp").source_text);
    // A root that cannot be resolved only loses the "managed" classification and its folder.
    tool(root() / "bin" / "ffmpeg", "ffmpeg version 6\n");
    settings.tools_dir.clear();
    EXPECT_EQ("managed", inspect("ffmpeg").source_text);
    // ffmpeg is still on disk in the root's "bin" folder. It is reported as not installed because
    // that folder drops out of the search, and the error itself does not reach the caller.
    host.user_data_root = []() -> Result<fs::path>
    { return make_error(ErrorKind::NotFound, "无法确定用户数据目录"); };
    EXPECT_EQ("未安装", inspect("ffmpeg").status_text);
}

// yt-dlp and tesseract are located by file and probed afterwards, so a broken copy still has a
// path and a source to report. The exit status decides: yt-dlp prints "broken" but ends with 2, so
// its output is not taken as a version.
TEST_F(ToolDiagnosticsTest, FoundButNotRunnable)
{
    tool(dir / "path1" / "yt-dlp", "broken\n", 2);
    tool(dir / "path1" / "tesseract", "", 1);
    tool(dir / "path1" / "ffmpeg", "ffmpeg version 6\n", 1);

    auto const ytdlp = inspect("yt-dlp");
    EXPECT_EQ("检测到但不可运行", ytdlp.status_text);
    EXPECT_EQ("未检测到版本", ytdlp.version_text);
    EXPECT_EQ((dir / "path1" / "yt-dlp").string(), ytdlp.path_text);
    EXPECT_EQ("system", ytdlp.source_text);
    EXPECT_EQ("yt-dlp 文件存在但不可运行。", ytdlp.detail_text);
    EXPECT_EQ(
        (std::vector<std::string>{"检测到 yt-dlp 文件，但运行版本检测失败，当前工具不可作为可用依赖。"}),
        ytdlp.warnings);

    // Without automatic repair the detail text gains a second sentence that tells the user to
    // configure the path.
    auto const tesseract = inspect("tesseract", false);
    EXPECT_EQ("检测到但不可运行", tesseract.status_text);
    EXPECT_EQ("tesseract 文件存在但不可运行。 请重新配置正确的工具路径。", tesseract.detail_text);
    EXPECT_EQ(
        (std::vector<std::string>{"检测到 tesseract 文件，但运行版本检测失败，当前工具不可作为可用依赖。"}),
        tesseract.warnings);

    // ffmpeg is looked up by its probe, so a broken one is not found at all.
    auto const ffmpeg = inspect("ffmpeg");
    EXPECT_EQ("未安装", ffmpeg.status_text);
    EXPECT_EQ("", ffmpeg.path_text);
    EXPECT_EQ("未检测到 ffmpeg，音视频合并、抽帧和部分平台下载会受影响。", ffmpeg.detail_text);
}

// The age limit is passed between two consecutive days: 90 days is still current, 91 is outdated.
TEST_F(ToolDiagnosticsTest, YtDlpFallsBackToTheMacosNameAndReportsItsAge)
{
    tool(dir / "path2" / "yt-dlp_macos", "2025.01.01\n");
    auto found = toolchain::inspect_tool_status(host, settings, "yt-dlp", {"yt-dlp", "yt-dlp_macos"}, true);
    EXPECT_EQ((dir / "path2" / "yt-dlp_macos").string(), found.path_text);
    EXPECT_FALSE(found.outdated); // 90 days on 1 April 2025
    EXPECT_TRUE(found.warnings.empty());

    // Only the clock moves; the tool file stays as it is, so the changed result comes from the age
    // alone.
    clock.set(1743595200); // 2 April 2025
    found = toolchain::inspect_tool_status(host, settings, "yt-dlp", {"yt-dlp", "yt-dlp_macos"}, true);
    EXPECT_TRUE(found.outdated);
    EXPECT_EQ(
        (std::vector<std::string>{"yt-dlp 版本距今约 91 天，可能过旧，建议在“高级 > 工具诊断”里刷新。"}),
        found.warnings);

    // The complete build must also try the macOS name, and since yt-dlp is the first slot, its
    // warning leads the combined list.
    auto const snapshot = toolchain::build_tool_diagnostics_uncached(host, settings);
    EXPECT_TRUE(snapshot.yt_dlp_outdated);
    ASSERT_FALSE(snapshot.warnings.empty());
    EXPECT_EQ(found.warnings.front(), snapshot.warnings.front());

    // Now the plain name exists too and is preferred. Its version text is still shown, and without
    // an age it cannot be called outdated.
    tool(dir / "path1" / "yt-dlp", "nightly-7\n"); // fewer than eight digits: no age
    found = toolchain::inspect_tool_status(host, settings, "yt-dlp", {"yt-dlp", "yt-dlp_macos"}, true);
    EXPECT_EQ("nightly-7", found.version_text);
    EXPECT_FALSE(found.outdated);
}

// The kind of error picks the status: Invalid means the files failed verification, NotFound means
// they were not downloaded. In both cases the error message becomes the detail text unchanged,
// while the warning is a fixed text for that kind.
TEST_F(ToolDiagnosticsTest, SpeechModelSlot)
{
    struct Row
    {
        Result<toolchain::SpeechModelFiles> files;
        char const* status;
        char const* detail;
        char const* source;
        std::vector<std::string> warnings;
    };
    std::vector<Row> const rows{
        {toolchain::SpeechModelFiles{"/models/SenseVoiceSmall", "本机下载"},
         "正常",
         "SenseVoiceSmall INT8、词表和 Silero VAD 已通过完整性检查。",
         "本机下载",
         {}},
        {make_error(
             ErrorKind::Invalid,
             "SenseVoiceSmall 完整性校验失败：本机下载模型 SHA-256 校验值不匹配。请删除损坏目录后重新下载。"),
         "校验失败",
         "SenseVoiceSmall 完整性校验失败：本机下载模型 SHA-256 校验值不匹配。请删除损坏目录后重新下载。",
         "",
         {"SenseVoiceSmall 文件已损坏或被替换；本次不会加载，请重新下载。"}},
        {make_error(ErrorKind::NotFound, "/m 缺少模型、词表或 VAD 文件"),
         "未下载",
         "/m 缺少模型、词表或 VAD 文件",
         "",
         {"SenseVoiceSmall 本地模型未就绪；可在“转写”设置中下载并校验。"}},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.detail);
        // The function refers to the current row without copying it. That works because the rows
        // outlive the loop and each pass installs a new function before it builds.
        host.speech_model = [&row] { return row.files; };
        auto const whisper = toolchain::build_tool_diagnostics_uncached(host, settings).whisper;
        EXPECT_EQ("SenseVoiceSmall", whisper.name);
        EXPECT_EQ("sherpa-onnx 1.13.4", whisper.version_text);
        EXPECT_EQ(row.status, whisper.status_text);
        EXPECT_EQ(row.detail, whisper.detail_text);
        EXPECT_EQ(row.source, whisper.source_text);
        EXPECT_EQ(row.files ? "/models/SenseVoiceSmall" : "", whisper.path_text);
        EXPECT_EQ(row.warnings, whisper.warnings);
        EXPECT_FALSE(whisper.can_auto_repair);
        EXPECT_FALSE(whisper.outdated);
    }
}

// The entry is stored at second 1000. At 1059 it is 59 seconds old and reused; at 1060 it has
// reached 60 and is built anew.
TEST_F(ToolDiagnosticsTest, CacheReusesABuildForFiftyNineSecondsOfTheSameKey)
{
    tool(dir / "path1" / "yt-dlp", "2025.03.01\n");
    auto const first = toolchain::build_tool_diagnostics_cached(host, settings, false);
    auto const probes = runs();
    ASSERT_EQ("正常", first.yt_dlp.status_text);

    // Deleting the tool makes the two outcomes differ: a reused snapshot still shows it as ready,
    // a rebuilt one cannot.
    fs::remove(dir / "path1" / "yt-dlp");
    seconds += 59;
    auto const reused = toolchain::build_tool_diagnostics_cached(host, settings, false);
    EXPECT_EQ(json::to_text(first), json::to_text(reused));
    EXPECT_EQ(probes, runs()); // no process started

    seconds += 1;
    auto const rebuilt = toolchain::build_tool_diagnostics_cached(host, settings, false);
    EXPECT_EQ("未安装", rebuilt.yt_dlp.status_text);
}

// yt-dlp is the only tool on disk and is probed once per build, so each rebuild adds exactly one
// entry to the run log and a cache hit adds none.
TEST_F(ToolDiagnosticsTest, ForceAndEveryKeySettingRebuild)
{
    tool(dir / "path1" / "yt-dlp", "2025.03.01\n");
    (void)toolchain::build_tool_diagnostics_cached(host, settings, false);
    auto expected_runs = runs();

    (void)toolchain::build_tool_diagnostics_cached(host, settings, true);
    EXPECT_EQ(++expected_runs, runs());
    (void)toolchain::build_tool_diagnostics_cached(host, settings, false); // the forced build was stored
    EXPECT_EQ(expected_runs, runs());

    // The changes pile up, but each pass differs from the stored entry in just one field. A field
    // left out of the key would therefore show as a run that did not happen.
    for (std::string state::AppSettings::*field : {&state::AppSettings::tools_dir,
                                                   &state::AppSettings::tesseract_cli_path,
                                                   &state::AppSettings::whisper_cli_path,
                                                   &state::AppSettings::whisper_model_path,
                                                   &state::AppSettings::user_data_root_path})
    {
        settings.*field += "x";
        (void)toolchain::build_tool_diagnostics_cached(host, settings, false);
        EXPECT_EQ(++expected_runs, runs());
    }
    host.resource_folder = dir / "resources";
    (void)toolchain::build_tool_diagnostics_cached(host, settings, false);
    EXPECT_EQ(++expected_runs, runs());
    // The key starts with a separator because the host given here has no resource folder, which is
    // the first part. Separators keep neighbouring values apart: "ab" followed by "c" must not
    // equal "a" followed by "bc".
    EXPECT_EQ(std::string("\x1f") + settings.user_data_root_path + "\x1f" + settings.tools_dir + "\x1f" +
                  settings.whisper_cli_path + "\x1f" + settings.whisper_model_path + "\x1f" +
                  settings.tesseract_cli_path,
              toolchain::tool_diagnostics_cache_key({.cache = &cache}, settings));
}

// An exception thrown during a cached build marks the cache lock as broken for good. Later calls
// still return a full snapshot, but they neither read nor fill the cache.
TEST_F(ToolDiagnosticsTest, ABrokenCacheLockBuildsEveryTimeAndStoresNothing)
{
    tool(dir / "path1" / "yt-dlp", "2025.03.01\n");
    host.speech_model = []() -> Result<toolchain::SpeechModelFiles>
    { throw std::runtime_error("model reader failed"); };
    EXPECT_THROW((void)toolchain::build_tool_diagnostics_cached(host, settings, false), std::runtime_error);

    host.speech_model = {};
    // Counted after the failed build, so that probes it may have run are not attributed to the
    // loop.
    auto expected_runs = runs();
    for (int i = 0; i < 2; ++i)
    {
        auto const built = toolchain::build_tool_diagnostics_cached(host, settings, false);
        EXPECT_EQ("正常", built.yt_dlp.status_text);
        EXPECT_EQ(++expected_runs, runs());
    }
}

} // namespace

namespace
{
namespace fs = std::filesystem;
using test_support::FakeTool;

// This lookup starts nothing. The file name outranks the folder order: "yt-dlp" in path2 wins over
// "yt-dlp_macos" in path1, although path1 is searched first.
TEST(PresentLookup, FindsRegularFilesWhateverTheirExecuteBit)
{
    test_support::TempDir dir;
    toolchain::ToolSearch search;
    search.user_data_bin = dir / "bin";
    search.search_directories = {dir / "path1", dir / "path2"};
    // A folder named like the tool is no candidate; a copy without the execute bit still counts.
    fs::create_directories(dir / "bin" / "yt-dlp");
    test_support::write_fake_tool(dir / "path1" / "yt-dlp_macos", {"2025.01.01\n", "", 0});
    test_support::write_fake_tool(dir / "path2" / "yt-dlp", {"2025.01.01\n", "", 0, std::nullopt, false});
    EXPECT_EQ(dir / "path2" / "yt-dlp", toolchain::find_ytdlp(search).value_or(""));
    fs::remove(dir / "path2" / "yt-dlp");
    EXPECT_EQ(dir / "path1" / "yt-dlp_macos", toolchain::find_ytdlp(search).value_or(""));
    // A link leading to a regular file counts.
    fs::create_directories(dir / "path2");
    // The link's target stays available in path1 under the second name, so getting the link's path
    // back shows that the link itself was accepted and was not resolved.
    fs::create_symlink(dir / "path1" / "yt-dlp_macos", dir / "path2" / "yt-dlp");
    EXPECT_EQ(dir / "path2" / "yt-dlp", toolchain::find_ytdlp(search).value_or(""));
}

// The ordinary search comes first; only when no ffprobe answers is a runnable ffmpeg looked up and
// the ffprobe in its folder tried. That neighbour has to answer as well, so a broken one gives no
// result.
TEST(FfprobeLookup, FallsBackToTheFfprobeBesideARunnableFfmpeg)
{
    struct Row
    {
        char const* name;
        bool ffprobe_answers; // the ffprobe beside ffmpeg in the "late" folder
        bool ffmpeg_runs;
        std::optional<fs::path> expected; // relative to the test folder
    };
    std::vector<Row> const rows{
        {"ffprobe found by its own search", true, true, fs::path("late") / "ffprobe"},
        {"ffprobe beside ffmpeg broken", false, true, std::nullopt},
        {"no runnable ffmpeg either", false, false, std::nullopt},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        test_support::TempDir dir;
        auto const log = dir / "runs.log";
        // A failing ffprobe in the earlier folder makes the search go on to the later one in every
        // row.
        test_support::write_fake_tool(dir / "early" / "ffprobe", {"", "", 1, log});
        test_support::write_fake_tool(dir / "late" / "ffmpeg", {"ffmpeg version 6\n", "", row.ffmpeg_runs ? 0 : 1, log});
        test_support::write_fake_tool(dir / "late" / "ffprobe", {"ffprobe version 6\n", "", row.ffprobe_answers ? 0 : 1, log});
        toolchain::ToolSearch search;
        search.search_directories = {dir / "early", dir / "late"};
        auto const found = toolchain::find_ffprobe(search);
        EXPECT_EQ(row.expected ? std::optional<fs::path>(dir / *row.expected) : std::nullopt, found);
        if (!row.ffprobe_answers && row.ffmpeg_runs)
        {
            // Each ffprobe once in the search, the one beside ffmpeg once more.
            auto const runs = test_support::fake_tool_runs(log);
            EXPECT_EQ(2, std::count(runs.begin(), runs.end(), (dir / "late" / "ffprobe").string()));
        }
    }
}

TEST(TesseractLookup, TakesTheConfiguredFileUnprobedElseSearches)
{
    test_support::TempDir dir;
    // The configured copy exits with 1 and would fail a probe, so getting its path back proves
    // that it was not run.
    test_support::write_fake_tool(dir / "conf" / "tesseract", {"", "", 1});
    test_support::write_fake_tool(dir / "path" / "tesseract", {"tesseract 5\n", "", 0});
    fs::create_directories(dir / "folder");
    toolchain::ToolSearch search;
    search.search_directories = {dir / "path"};
    struct Row
    {
        std::string setting;
        fs::path expected;
    };
    // The setting is trimmed before use. A blank value, a folder or a path that does not exist is
    // passed over, and the search then finds the copy in "path".
    for (auto const& row : std::vector<Row>{{"  " + (dir / "conf" / "tesseract").string() + " ", dir / "conf" / "tesseract"},
                                           {(dir / "folder").string(), dir / "path" / "tesseract"},
                                           {"   ", dir / "path" / "tesseract"},
                                           {(dir / "missing").string(), dir / "path" / "tesseract"}})
    {
        SCOPED_TRACE(row.setting);
        EXPECT_EQ(row.expected, toolchain::find_tesseract(search, row.setting).value_or(""));
    }
}

// The resource folder contributes its "tools" subfolder; the executable contributes the "tools"
// folder beside it and then its own folder. When the resource folder is also the program's folder,
// /opt/app/tools comes up twice and is listed once.
TEST(BundledToolDirs, ListsTheApplicationsFoldersOnceEach)
{
    using Dirs = std::vector<fs::path>;
    EXPECT_EQ((Dirs{"/res/tools", "/opt/app/tools", "/opt/app"}), toolchain::bundled_tool_dirs(fs::path("/res"), fs::path("/opt/app/movuna")));
    EXPECT_EQ((Dirs{"/opt/app/tools", "/opt/app"}), toolchain::bundled_tool_dirs(fs::path("/opt/app"), fs::path("/opt/app/movuna")));
    EXPECT_EQ((Dirs{"/res/tools"}), toolchain::bundled_tool_dirs(fs::path("/res"), std::nullopt));
    EXPECT_EQ(Dirs{}, toolchain::bundled_tool_dirs(std::nullopt, std::nullopt));
}

} // namespace
