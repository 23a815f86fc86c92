/*
 * Checks that a new download is kept only if ffprobe finds a playable video in it, that a probe
 * result is reused while the file stays the same, and that finished files get names built by rule.
 * Some tests run the real ffprobe on a generated clip and on decoys, while the reuse test puts in
 * a fake tool whose log counts the runs, which tells a reused answer from a fresh one. Verdicts
 * are also tested on hand-built probes without any file. The rename tests pass in a fixed clock,
 * since the date in a name can come from it.
 */
#include "downloader/validation.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/media_fixture.hpp"
#include "support/fake_tool.hpp"
#include "support/fixed_clock.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace downloader::validation;

// Tests that use this need a real ffprobe at exactly this path, whereas ffmpeg is started by its
// bare name.
fs::path const Ffprobe = "/usr/bin/ffprobe";

void write_text(fs::path const& path, std::string const& content)
{
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a probe reads them. Opening truncates, so a second call on the same path rewrites the file
    // in place.
    std::ofstream(path, std::ios::binary) << content;
}

TEST(Validation, RealProbeDecides)
{
    test_support::TempDir dir;
    auto const video = dir.path() / "ok.mp4";
    ASSERT_TRUE(test_support::make_test_clip(video));
    auto const png = dir.path() / "picture.png";
    ASSERT_EQ(0,
              test_support::run_program({"ffmpeg",
                                         "-v",
                                         "error",
                                         "-y",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc=size=64x64",
                                         "-frames:v",
                                         "1",
                                         png.string()})
                  .exit_code);
    // ffmpeg picks the output format from the extension, so the picture is made as .png and
    // renamed afterwards. The refusal must then come from the content, because the name claims a
    // video.
    auto const png_as_mp4 = dir.path() / "picture.mp4";
    fs::rename(png, png_as_mp4);
    auto const html = dir.path() / "page.mp4";
    write_text(html, "<!DOCTYPE html><html><body>blocked</body></html>");

    EXPECT_TRUE(validate_new_download_or_remove(Ffprobe, video));
    EXPECT_TRUE(fs::exists(video));

    // A refusal has two effects: the error names the container and codec that were found, and the
    // file is deleted.
    auto const image = validate_new_download_or_remove(Ffprobe, png_as_mp4);
    ASSERT_FALSE(image);
    EXPECT_EQ("下载后媒体校验失败：响应不是可播放视频（容器 png_pipe，编码 png，时长缺失）",
              image.error().message);
    EXPECT_FALSE(fs::exists(png_as_mp4));

    // ffprobe can make nothing of a web page, so the error is the unreadable text and not the one
    // that lists container and codec.
    auto const page = validate_new_download_or_remove(Ffprobe, html);
    ASSERT_FALSE(page);
    EXPECT_EQ(UnreadableMediaText, page.error().message);
    EXPECT_FALSE(fs::exists(html));

    // The same clip passed a moment ago, yet without a tool the call fails: an earlier good result
    // does not stand in for a missing ffprobe.
    auto const missing = validate_new_download_or_remove(std::nullopt, video);
    ASSERT_FALSE(missing);
    EXPECT_EQ(MissingFfprobeText, missing.error().message);
}

// Validation and enrichment probe the same new file: the second asks ffprobe nothing while the file is
// unchanged, and any change to the file (rewritten in place, replaced under the same name) asks again.
TEST(Validation, ProbeOfAnUnchangedFileIsReused)
{
    test_support::TempDir dir;
    auto const log = dir.path() / "runs.log";
    auto const fake = dir.path() / "bin" / "ffprobe";
    test_support::write_fake_tool(
        fake,
        {R"({"streams":[{"codec_name":"h264","width":640,"height":360}],"format":{"format_name":"mov,mp4","duration":"3.4"}})",
         "",
         0,
         log});
    auto const video = dir.path() / "clip.mp4";
    write_text(video, "first bytes");

    auto const first = probe_media(fake, video);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::optional<std::string>("640 × 360"), first->resolution_text);
    EXPECT_EQ(first, probe_media(fake, video));
    EXPECT_EQ(1U, test_support::fake_tool_runs(log).size());

    // Both texts are 11 bytes long, so path and size alone would not reveal this change. The fake
    // tool gives the same answer again, which leaves the run count as the only sign of a new
    // probe.
    write_text(video, "other bytes");
    EXPECT_EQ(first, probe_media(fake, video));
    EXPECT_EQ(2U, test_support::fake_tool_runs(log).size());

    // Same bytes under another name still cost a run: reuse belongs to the file, not to its
    // content.
    auto const other = dir.path() / "other.mp4";
    write_text(other, "other bytes");
    (void)probe_media(fake, other);
    EXPECT_EQ(3U, test_support::fake_tool_runs(log).size());

    // A failed probe is never kept: the next one asks again.
    test_support::write_fake_tool(fake, {"not json", "", 0, log});
    auto const broken = dir.path() / "broken.mp4";
    write_text(broken, "x");
    EXPECT_FALSE(probe_media(fake, broken));
    EXPECT_FALSE(probe_media(fake, broken));
    // Three earlier runs plus two failed ones; replacing the fake tool leaves its log in place.
    EXPECT_EQ(5U, test_support::fake_tool_runs(log).size());
}

TEST(Validation, AFileReplacedAfterAGoodProbeIsProbedAgain)
{
    test_support::TempDir dir;
    auto const video = dir.path() / "clip.mp4";
    ASSERT_TRUE(test_support::make_test_clip(video));
    EXPECT_TRUE(validate_new_download_or_remove(Ffprobe, video));

    auto const page = dir.path() / "page.html";
    write_text(page, "<!DOCTYPE html><html><body>blocked</body></html>");
    // The rename puts the page under the very path that has just been probed as good. A result
    // remembered by path alone would let it through.
    fs::rename(page, video);
    auto const refused = validate_new_download_or_remove(Ffprobe, video);
    ASSERT_FALSE(refused);
    EXPECT_EQ(UnreadableMediaText, refused.error().message);
}

TEST(Validation, ProbeVerdicts)
{
    MediaProbe mp4{12, "12秒", "320 × 240", "mov,mp4,m4a,3gp,3g2,mj2", "h264"};
    EXPECT_EQ(std::nullopt, refusal_for_probe(mp4));
    // Only the seconds are cleared. The duration text \"12秒\" stays, so the verdict rests on the
    // number.
    mp4.duration_seconds.reset();
    EXPECT_EQ(
        std::optional<std::string>(
            "下载后媒体校验失败：响应不是可播放视频（容器 mov,mp4,m4a,3gp,3g2,mj2，编码 h264，时长缺失）"),
        refusal_for_probe(mp4));
    // An image container is refused even when the probe has a duration. The message shows the
    // container in lower case and a missing codec as 未知.
    MediaProbe jpeg{5, "5秒", std::nullopt, "Image2 , other", std::nullopt};
    EXPECT_EQ(std::optional<std::string>(
                  "下载后媒体校验失败：响应不是可播放视频（容器 image2 , other，编码 未知，时长缺失）"),
              refusal_for_probe(jpeg));
}

TEST(Validation, RenameByRule)
{
    test_support::TempDir dir;
    test_support::FixedClock clock(1700000000); // 2023-11-15 at UTC+8
    struct Row
    {
        std::string date;
        std::uint32_t number;
        std::string expected;
    };
    // The number is padded to at least three digits and never cut (7 gives 007, 1234 stays), and 0
    // becomes 001. A date that is empty or not eight plain digits is replaced by the clock's day;
    // 2024-01-02 is not stripped of its dashes.
    for (auto const& row : std::vector<Row>{{"20240102", 7, "20240102-007-12.3M.mp4"},
                                            {"20240102", 1234, "20240102-1234-12.3M.mp4"},
                                            {"", 0, "20231115-001-12.3M.mp4"},
                                            {"2024-01-02", 3, "20231115-003-12.3M.mp4"}})
    {
        SCOPED_TRACE(row.expected);
        auto const file = dir.path() / "download.mp4";
        // Sizes count in units of 1,048,576 bytes: 12,900,000 / 1,048,576 is about 12.3, where
        // decimal megabytes would give 12.9.
        write_text(file, std::string(12900000, 'v'));
        auto const renamed = rename_downloaded_video_by_rule(file, row.date, row.number, clock);
        ASSERT_TRUE(renamed);
        EXPECT_EQ(dir.path() / row.expected, *renamed);
        EXPECT_FALSE(fs::exists(file));
        fs::remove(*renamed);
    }
    // A file that already carries its rule name gets "-2"; a vanished file is returned unchanged.
    auto const named = dir.path() / "20240102-007-0.0M.mp4";
    // One byte shows as 0.0M, so this name is already the one the rule would produce.
    write_text(named, "v");
    auto const again = rename_downloaded_video_by_rule(named, "20240102", 7, clock);
    ASSERT_TRUE(again);
    EXPECT_EQ(dir.path() / "20240102-007-0.0M-2.mp4", *again);
    auto const gone = dir.path() / "gone.mp4";
    // Success here does not prove that the file exists.
    EXPECT_EQ(gone, rename_downloaded_video_by_rule(gone, "20240102", 7, clock).value());
}

TEST(Validation, RenameCaptureByTitle)
{
    test_support::TempDir dir;
    test_support::FixedClock clock;
    auto const file = dir.path() / "capture.mp4";
    write_text(file, "v");
    auto const renamed = rename_browser_capture_by_page_title(file, "a/b", "20240102", 5, clock);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(dir.path() / "a-b-20240102-005-0.0M.mp4", *renamed);
    // The new name is built from the title alone, so the \"a-b\" of the current name disappears
    // and a blank title gets the fixed prefix.
    auto const untitled = rename_browser_capture_by_page_title(*renamed, "  ", "20240102", 5, clock);
    ASSERT_TRUE(untitled);
    EXPECT_EQ(dir.path() / "内置浏览器视频-20240102-005-0.0M.mp4", *untitled);
}

} // namespace
