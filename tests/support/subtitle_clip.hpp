#pragma once

// Clips with burned-in subtitles made by the real ffmpeg (drawtext over a plain or moving lavfi
// background), for the OCR tests and benchmarks. The defaults are white Noto Sans CJK text on a dark
// plain background; the corpus below holds the styles short videos really use.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support
{

struct Subtitle
{
    std::string text;
    double start = 0; // seconds
    double end = 0;
};

// How the subtitle text is drawn.
enum class SubtitleStyle
{
    Plain,         // white, with `outline` pixels of black outline (0: none)
    WhiteOutline,  // white with a black outline in proportion to the text size
    YellowOutline, // yellow with a black outline in proportion to the text size
    WhiteOnBox,    // white on a translucent dark box
};

struct SubtitleClip
{
    int width = 640;
    int height = 360;
    double seconds = 6;
    double subtitle_y = 0.86; // vertical centre of the subtitle line, as a fraction of the height
    std::vector<Subtitle> subtitles;
    // Width in pixels of the dark outline most videos draw around their subtitles; 0: none.
    int outline = 0;
    // A line that stays on screen for the whole clip, just above the subtitles.
    std::optional<std::string> caption;
    SubtitleStyle style = SubtitleStyle::Plain;
    // Text height in pixels; 0: a sixteenth of the height.
    int font_size = 0;
    std::string font_file = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
    // A lavfi source of the picture behind the text ("testsrc2", "mandelbrot", "gradients", "noise");
    // empty: a plain dark background.
    std::string background;
};

[[nodiscard]] char const* style_name(SubtitleStyle style);

// One clip of the OCR corpus: its settings (a subtitle's text may hold up to three lines, separated by
// line feeds) and what is burned in.
struct CorpusClip
{
    std::string name;
    SubtitleClip clip;
};

// The OCR accuracy corpus: the three common short-video styles at 36–72 pixels, at 720×1280 and
// 1080×1920, in four fonts, over moving backgrounds, one to three lines of everyday captions with a few
// Latin letters and digits; `seconds` long, a subtitle every 3 seconds.
[[nodiscard]] std::vector<CorpusClip> ocr_corpus(double seconds = 9);

// The text a clip burns in: its subtitles in order, joined by line feeds.
[[nodiscard]] std::string burned_in_text(SubtitleClip const& clip);

// `folder` receives the text files drawtext reads; true when ffmpeg made the clip.
[[nodiscard]] bool make_subtitle_clip(std::filesystem::path const& path,
                                      std::filesystem::path const& folder,
                                      SubtitleClip const& clip);

// Ten distinct, easily read lines of everyday speech.
[[nodiscard]] std::vector<std::string> sample_subtitle_lines();

} // namespace test_support
