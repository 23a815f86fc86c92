#include "ocr/region.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "ocr/grouping.hpp"
#include "ocr/worker.hpp"
#include "support/run_program.hpp"
#include "support/subtitle_clip.hpp"
#include "support/temp_dir.hpp"

namespace
{

namespace fs = std::filesystem;
using ocr::NormalizedRect;
using ocr::SubtitleObservation;

SubtitleObservation line(std::string text, std::size_t probe, double x, double y, double w, double h, double confidence = 0.9)
{
    return SubtitleObservation{std::move(text), probe, confidence, NormalizedRect{x, y, w, h}};
}

std::vector<std::string> const Texts{"今天天气很好", "我们出去走走", "你想去哪里呢", "公园还是商场", "人比较少的地方", "买点水果吧",
                                     "苹果特别新鲜", "三点回到家", "晚上看电影", "电影票买好了"};

TEST(OcrRegion, Quantile)
{
    EXPECT_DOUBLE_EQ(0.0, ocr::quantile({}, 0.5));
    EXPECT_DOUBLE_EQ(2.0, ocr::quantile({3, 1, 2}, 0.5));
    EXPECT_DOUBLE_EQ(2.5, ocr::quantile({4, 1, 3, 2}, 0.5));
    EXPECT_DOUBLE_EQ(1.0, ocr::quantile({4, 1, 3, 2}, -1));
    EXPECT_DOUBLE_EQ(4.0, ocr::quantile({4, 1, 3, 2}, 7));
    EXPECT_NEAR(1.15, ocr::quantile({1, 2, 3, 4}, 0.05), 1e-12);
}

TEST(OcrRegion, ProbeTimes)
{
    struct Row
    {
        double duration;
        std::size_t count;
    } const rows[] = {{2, 6}, {9, 6}, {15, 10}, {16, 10}, {30, 20}, {60, 20}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.duration);
        EXPECT_EQ(row.count, ocr::probe_count(row.duration));
        auto const times = ocr::probe_times(row.duration);
        ASSERT_EQ(row.count, times.size());
        EXPECT_NEAR(std::max(row.duration * 0.05, 0.5), times.front(), 1e-9);
        EXPECT_NEAR(row.duration * 0.95, times.back(), 1e-9);
    }
    for (double t : ocr::probe_times(0.3))
    {
        EXPECT_DOUBLE_EQ(0.3, t);
    }
}

TEST(OcrRegion, OneLineSubtitleBand)
{
    std::vector<SubtitleObservation> observations;
    for (std::size_t k = 0; k < 10; ++k)
    {
        observations.push_back(line(Texts[k], k, 0.3, 0.84, 0.4, 0.045));
    }
    // A short line at the very top of the probe: its centre 0.42 lies above the band area.
    observations.push_back(line("顶部文字", 0, 0.1, 0.40, 0.2, 0.04));
    auto const region = ocr::detect_subtitle_region(observations, 10);
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(10u, region->support);
    EXPECT_NEAR(0.3 - 0.045, region->rect.x, 1e-9);
    EXPECT_NEAR(0.4 + 0.09, region->rect.width, 1e-9);
    EXPECT_NEAR(0.10, region->rect.height, 1e-9);
    EXPECT_NEAR(0.8625 - 0.05, region->rect.y, 1e-9);
    EXPECT_GE(region->confidence, 0.48);
}

// The band's place and rhythm may look like subtitles while its lines were mostly misread: the
// confidence reported is then the lines' own, never the band's score.
TEST(OcrRegion, ConfidenceFollowsTheReading)
{
    struct Row
    {
        double line_confidence;
        double at_most;
        double at_least;
    } const rows[] = {{0.35, 0.35, 0.35}, {0.6, 0.6, 0.6}, {0.95, 1.0, 0.48}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.line_confidence);
        std::vector<SubtitleObservation> observations;
        for (std::size_t k = 0; k < 10; ++k)
        {
            observations.push_back(line(Texts[k], k, 0.3, 0.84, 0.4, 0.045, row.line_confidence));
        }
        auto const region = ocr::detect_subtitle_region(observations, 10);
        ASSERT_TRUE(region.has_value());
        EXPECT_LE(region->confidence, row.at_most + 1e-12);
        EXPECT_GE(region->confidence, row.at_least - 1e-12);
    }
}

TEST(OcrRegion, TwoLineSubtitleIsOneRectangle)
{
    std::vector<SubtitleObservation> observations;
    for (std::size_t k = 0; k < 10; ++k)
    {
        observations.push_back(line(Texts[k], k, 0.3, 0.78, 0.4, 0.04));
        observations.push_back(line(Texts[(k + 5) % 10] + "二", k, 0.32, 0.83, 0.36, 0.04));
    }
    auto const region = ocr::detect_subtitle_region(observations, 10);
    ASSERT_TRUE(region.has_value());
    EXPECT_LE(region->rect.y, 0.78);
    EXPECT_GE(region->rect.y + region->rect.height, 0.87);
}

// The band's text colour is counted in probe images made from real frames: white text over testsrc2
// stands partly on its yellow bar, whose pieces between the strokes are marked yellow, and must still
// count as white; yellow text there is yellow; probes without text take nothing away; a page without
// marks, or a band outside the probed part, says nothing, and an image that cannot be read is passed over.
TEST(OcrRegion, TheBandsTextColourIsCountedInItsProbeImages)
{
    test_support::TempDir dir;
    auto const probe = [&](test_support::SubtitleStyle style, std::string const& background, std::string const& name)
    {
        test_support::SubtitleClip clip;
        clip.width = 720;
        clip.height = 1280;
        clip.seconds = 2;
        clip.subtitle_y = 0.80;
        clip.style = style;
        clip.background = background;
        clip.font_size = 48;
        clip.subtitles = {{"记得点赞关注收藏", 0, 2}};
        fs::path const video = dir / (name + ".mp4");
        EXPECT_TRUE(test_support::make_subtitle_clip(video, dir.path(), clip));
        fs::path const image = dir / (name + ".png");
        std::string const filter =
            std::string(ocr::ReadingScaleFilter) + ",crop=iw:ih*0.59:0:ih*0.40," + std::string(ocr::ProbeIsolationFilter);
        EXPECT_EQ(0, test_support::run_program({"ffmpeg", "-v", "error", "-y", "-ss", "1", "-i", video.string(), "-frames:v", "1",
                                                "-vf", filter, image.string()})
                         .exit_code);
        return image;
    };
    auto const white = probe(test_support::SubtitleStyle::WhiteOutline, "testsrc2", "white");
    auto const yellow = probe(test_support::SubtitleStyle::YellowOutline, "testsrc2", "yellow");
    auto const boxed = probe(test_support::SubtitleStyle::WhiteOnBox, "noise", "boxed");
    fs::path const blank = dir / "blank.png";
    ASSERT_EQ(0, test_support::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=white:s=720x755", "-frames:v",
                                            "1", blank.string()})
                     .exit_code);
    NormalizedRect const band{0.05, 0.74, 0.9, 0.12};
    struct Case
    {
        std::vector<fs::path> images;
        NormalizedRect rect;
        ocr::TextColour colour;
    };
    std::vector<Case> const cases{
        {{white}, band, ocr::TextColour::White},
        {{yellow}, band, ocr::TextColour::Yellow},
        {{boxed}, band, ocr::TextColour::White},
        {{blank, yellow, blank}, band, ocr::TextColour::Yellow},
        {{blank}, band, ocr::TextColour::Unknown},
        {{white}, NormalizedRect{0.05, 0.0, 0.9, 0.3}, ocr::TextColour::Unknown},
        {{dir / "missing.png", dir / "white.mp4", yellow}, band, ocr::TextColour::Yellow},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].colour, ocr::probe_text_colour(cases[i].images, cases[i].rect));
    }
}

// The probe images are made several to an ffmpeg run, yet each must be the frame a seek to its own
// time gives: over a clip with one keyframe and a running clock (every frame differs), the 20 probes
// of 60 s, and the 6 probes of 2 s whose first two times are the same (one frame for two probes).
// The text colour the runs count as they go is the one all the images give.
TEST(OcrRegion, EachProbeImageIsTheFrameASeekToItsTimeGives)
{
    auto pipeline = ocr::WindowsOcrPipeline::create("chi_sim+eng", fs::path("/usr/bin/tesseract"));
    ASSERT_TRUE(pipeline);
    for (double const seconds : {60.0, 2.0})
    {
        SCOPED_TRACE(seconds);
        test_support::TempDir dir;
        test_support::SubtitleClip clip;
        clip.width = 640;
        clip.height = 360;
        clip.seconds = seconds;
        clip.background = "testsrc2";
        clip.subtitles = {{"记得点赞关注收藏", 0, seconds}};
        fs::path const video = dir / "clip.mp4";
        ASSERT_TRUE(test_support::make_subtitle_clip(video, dir.path(), clip));
        fs::create_directories(dir / "probe");
        ocr::OcrHost host;
        auto const region = ocr::detect_subtitle_region_from_video(host, "/usr/bin/ffmpeg", *pipeline, uuid::new_v4(), video,
                                                                   dir / "probe", seconds);
        ASSERT_TRUE(region);
        std::string const filter =
            std::string(ocr::ReadingScaleFilter) + ",crop=iw:ih*0.59:0:ih*0.40," + std::string(ocr::ProbeIsolationFilter);
        auto const times = ocr::probe_times(seconds);
        for (std::size_t k = 0; k < times.size(); ++k)
        {
            SCOPED_TRACE(k);
            char seek[32];
            std::snprintf(seek, sizeof seek, "%.3f", times[k]);
            fs::path const sought = dir / ("sought-" + std::to_string(k) + ".png");
            ASSERT_EQ(0, test_support::run_program({"ffmpeg", "-v", "error", "-y", "-threads", "1", "-ss", seek, "-i", video.string(),
                                                    "-frames:v", "1", "-filter_threads", "1", "-vf", filter, sought.string()})
                             .exit_code);
            char name[32];
            std::snprintf(name, sizeof name, "probe-%03zu.png", k);
            ASSERT_TRUE(fs::exists(dir / "probe" / name));
            EXPECT_TRUE(test_support::read_file(dir / "probe" / name) == test_support::read_file(sought));
        }
        // The colour the runs counted as they went is the one every probe image, counted afresh, gives.
        ASSERT_TRUE(*region);
        std::vector<fs::path> images;
        for (std::size_t k = 0; k < times.size(); ++k)
        {
            char name[32];
            std::snprintf(name, sizeof name, "probe-%03zu.png", k);
            images.push_back(dir / "probe" / name);
        }
        EXPECT_NE(ocr::TextColour::Unknown, (*region)->text_colour);
        EXPECT_EQ(ocr::probe_text_colour(images, (*region)->rect), (*region)->text_colour);
    }
}

// Three lines of 60-px text at 720×1280 (centres 0.068 apart): the outer lines are further from each
// other than neighbouring bands may be, yet all three are one subtitle. The line height the band is
// read at comes with the region.
TEST(OcrRegion, ThreeLargeLinesAreOneRectangle)
{
    std::vector<SubtitleObservation> observations;
    for (std::size_t k = 0; k < 10; ++k)
    {
        observations.push_back(line(Texts[k], k, 0.25, 0.709, 0.5, 0.046));
        observations.push_back(line(Texts[(k + 3) % 10], k, 0.25, 0.777, 0.5, 0.046));
        observations.push_back(line(Texts[(k + 6) % 10], k, 0.25, 0.845, 0.5, 0.046));
    }
    auto const region = ocr::detect_subtitle_region(observations, 10);
    ASSERT_TRUE(region.has_value());
    EXPECT_LE(region->rect.y, 0.709);
    EXPECT_GE(region->rect.y + region->rect.height, 0.891);
    EXPECT_NEAR(0.046, region->line_height, 1e-9);
}

// What the probes read of two lines of 72-px yellow text at 720×1280 over testsrc2 (glyphs from 0.731 to
// 0.869): a few boxes span both lines or take in the picture below, so the bands' centres are 0.091
// apart and the members' outermost edges 0.27. Both lines are still one subtitle: the first line's top
// was cut off, and every first line was lost.
TEST(OcrRegion, TwoLargeLinesWithBoxesOverBothAreOneRectangle)
{
    std::vector<SubtitleObservation> const observations{
        line("先把钢频看完", 0, 0.206, 0.730, 0.588, 0.056, 0.67), line("eb M4 A", 0, 0.506, 0.810, 0.290, 0.038, 0.57),
        line("HE ZS", 0, 0.517, 0.831, 0.269, 0.035, 0.44),        line("SE", 1, 0.206, 0.703, 0.588, 0.083, 0.28),
        line("eb M4 A", 1, 0.506, 0.810, 0.296, 0.038, 0.53),      line("a", 1, 0.204, 0.813, 0.296, 0.055, 0.46),
        line("HB", 1, 0.517, 0.831, 0.176, 0.035, 0.48),           line("评论区告诉我", 2, 0.206, 0.705, 0.594, 0.108, 0.70),
        line("JX AR aE AR", 2, 0.099, 0.810, 0.797, 0.077, 0.36),  line("PRE", 3, 0.206, 0.731, 0.589, 0.052, 0.34),
        line("很香", 3, 0.668, 0.786, 0.231, 0.106, 0.77),         line("这家", 3, 0.104, 0.810, 0.554, 0.131, 0.62),
        line("了", 3, 0.661, 0.895, 0.122, 0.070, 0.33),           line("用 a 的 Vlog", 4, 0.156, 0.669, 0.689, 0.116, 0.73),
        line("明天量上七点出发", 4, 0.110, 0.809, 0.786, 0.073, 0.90), line("FA Sp log", 5, 0.156, 0.730, 0.689, 0.055, 0.61),
        line("明天量上七点出发", 5, 0.110, 0.809, 0.786, 0.073, 0.89)};
    auto const region = ocr::detect_subtitle_region(observations, 6);
    ASSERT_TRUE(region.has_value());
    EXPECT_LE(region->rect.y, 0.731);
    EXPECT_GE(region->rect.y + region->rect.height, 0.869);
}

// What the probes read of three lines of 42-px yellow text at 1080×1920 over a fractal zoom (boxes from
// 0.750 to 0.852; lines 0.032 apart, closer than a band reaches): the band over the first line alone gave
// way to a better one straddling the first and second lines, so the first line was left out of the
// rectangle and every first line was cut off.
TEST(OcrRegion, ThreeSmallLinesCloserThanABandReachesAreOneRectangle)
{
    std::vector<SubtitleObservation> const observations{
        line("ok", 0, 0.339, 0.446, 0.065, 0.019, 0.28), line("RAPS", 0, 0.368, 0.760, 0.015, 0.017, 0.41),
        line("我们起去吃火锅", 0, 0.346, 0.790, 0.307, 0.020, 0.90), line("第2集马上更新", 0, 0.374, 0.819, 0.251, 0.033, 0.95),
        line("RS ITH", 1, 0.368, 0.754, 0.258, 0.034, 0.39), line("Fe] tela", 1, 0.346, 0.790, 0.307, 0.020, 0.30),
        line("第2集马上更新", 1, 0.374, 0.819, 0.251, 0.030, 0.94), line("文件衣服", 2, 0.353, 0.759, 0.140, 0.020, 0.90),
        line("B99", 2, 0.536, 0.759, 0.082, 0.020, 0.68), line("oN", 2, 0.499, 0.770, 0.032, 0.008, 0.46),
        line("BREED", 2, 0.367, 0.784, 0.267, 0.026, 0.41), line("晚上8点不见不", 2, 0.354, 0.818, 0.250, 0.031, 0.94),
        line("这件衣服", 3, 0.342, 0.758, 0.151, 0.020, 0.93), line("#99", 3, 0.536, 0.759, 0.082, 0.020, 0.66),
        line("AAA", 3, 0.499, 0.770, 0.033, 0.008, 0.41), line("BREED", 3, 0.367, 0.784, 0.267, 0.026, 0.44),
        line("晚上8点不见不", 3, 0.354, 0.818, 0.257, 0.034, 0.88), line("先把视频看", 4, 0.386, 0.755, 0.193, 0.034, 0.94),
        line("ipa", 4, 0.401, 0.790, 0.058, 0.020, 0.22), line("LLBe", 4, 0.471, 0.798, 0.067, 0.013, 0.45),
        line("了", 4, 0.385, 0.803, 0.007, 0.005, 0.86), line("评论区告诉我", 4, 0.385, 0.809, 0.235, 0.041, 0.97),
        line("先把视频", 5, 0.386, 0.750, 0.163, 0.035, 0.76), line("新手也能", 5, 0.385, 0.787, 0.160, 0.034, 0.76),
        line("AS", 5, 0.579, 0.791, 0.036, 0.010, 0.64), line("评论区告诉我", 5, 0.385, 0.821, 0.229, 0.021, 0.97)
    };
    auto const region = ocr::detect_subtitle_region(observations, 6);
    ASSERT_TRUE(region.has_value());
    EXPECT_LE(region->rect.y, 0.750);
    EXPECT_GE(region->rect.y + region->rect.height, 0.852);
}

// Lines of ordinary size further apart than 0.09 stay apart, however they are read: the wider reach is
// for large text only.
TEST(OcrRegion, SmallLinesFarApartAreNotJoined)
{
    std::vector<SubtitleObservation> observations;
    for (std::size_t k = 0; k < 10; ++k)
    {
        observations.push_back(line(Texts[k], k, 0.3, 0.84, 0.4, 0.045));
        observations.push_back(line(Texts[(k + 5) % 10] + "上", k, 0.3, 0.745, 0.4, 0.045));
    }
    auto const region = ocr::detect_subtitle_region(observations, 10);
    ASSERT_TRUE(region.has_value());
    EXPECT_GT(region->rect.y, 0.745 + 0.045);
}

TEST(OcrRegion, StaticCaptionAloneGivesNoRegion)
{
    std::vector<SubtitleObservation> observations;
    for (std::size_t k = 0; k < 10; ++k)
    {
        observations.push_back(line("频道名称示例", k, 0.3, 0.84, 0.4, 0.045));
    }
    EXPECT_FALSE(ocr::detect_subtitle_region(observations, 10).has_value());
    // Beside real subtitles, the caption band loses: the subtitles' band is chosen.
    for (std::size_t k = 0; k < 10; ++k)
    {
        observations[k].rect.y = 0.74;
        observations.push_back(line(Texts[k], k, 0.3, 0.86, 0.4, 0.045));
    }
    auto const region = ocr::detect_subtitle_region(observations, 10);
    ASSERT_TRUE(region.has_value());
    EXPECT_GT(region->rect.y, 0.78);
}

TEST(OcrRegion, SupportAndClamping)
{
    // One readable probe of six: below the minimum support of 2.
    EXPECT_FALSE(ocr::detect_subtitle_region({line(Texts[0], 0, 0.3, 0.84, 0.4, 0.045)}, 6).has_value());

    std::vector<SubtitleObservation> narrow;
    std::vector<SubtitleObservation> wide;
    std::vector<SubtitleObservation> bottom;
    for (std::size_t k = 0; k < 6; ++k)
    {
        narrow.push_back(line(Texts[k], k, 0.45, 0.84, 0.1, 0.045));
        wide.push_back(line(Texts[k], k, 0.0, 0.84, 1.0, 0.045));
        bottom.push_back(line(Texts[k], k, 0.3, 0.94, 0.4, 0.045));
    }
    auto const a = ocr::detect_subtitle_region(narrow, 6);
    ASSERT_TRUE(a.has_value());
    EXPECT_NEAR(0.36, a->rect.width, 1e-9);
    EXPECT_NEAR(0.5 - 0.18, a->rect.x, 1e-9);
    auto const b = ocr::detect_subtitle_region(wide, 6);
    ASSERT_TRUE(b.has_value());
    EXPECT_NEAR(0.96, b->rect.width, 1e-9);
    EXPECT_NEAR(0.02, b->rect.x, 1e-9); // centred on the lines: (1 − 0.96) / 2
    auto const c = ocr::detect_subtitle_region(bottom, 6);
    ASSERT_TRUE(c.has_value());
    EXPECT_NEAR(0.99 - c->rect.height, c->rect.y, 1e-9);
}

TEST(OcrRegion, Labels)
{
    EXPECT_EQ("自动定位画面高度 62%–92%，置信度 88%，支持帧 7", ocr::band_label(0.62, 0.3, 0.875, 7));
    EXPECT_DOUBLE_EQ(0.25, ocr::pass_interval(0.5));
    EXPECT_DOUBLE_EQ(0.25, ocr::pass_interval(5));
    EXPECT_DOUBLE_EQ(0.2, ocr::pass_interval(0.2));
}

} // namespace
