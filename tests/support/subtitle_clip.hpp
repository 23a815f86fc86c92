#pragma once

// Clips with burned-in subtitles made by the real ffmpeg (drawtext, Noto Sans CJK, white text on a
// dark plain background, the combination tesseract reads reliably), for the OCR tests and benchmark.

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
};

// `folder` receives the text files drawtext reads; true when ffmpeg made the clip.
[[nodiscard]] bool make_subtitle_clip(std::filesystem::path const& path,
                                      std::filesystem::path const& folder,
                                      SubtitleClip const& clip);

// Ten distinct, easily read lines of everyday speech.
[[nodiscard]] std::vector<std::string> sample_subtitle_lines();

} // namespace test_support
