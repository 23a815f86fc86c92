#pragma once

// Where the burned-in subtitles sit: a few probe frames spread over the video, the lower part of each
// read in sparse-text mode, the lines grouped into horizontal bands, each band scored by how steadily
// and how subtitle-like its text appears (a caption that never changes scores low), neighbouring bands
// of a two-line subtitle merged, and a padded, clamped rectangle made from the chosen lines.
//
// Threading: detect_subtitle_region_from_video blocks an OCR worker thread and never takes the state
// lock; the probe images are made side by side like the frame runs (see ocr/engine.hpp), then read a
// few to a tesseract run, the runs side by side, and judged in probe order with the same skip rules, so
// the first error in probe order wins.
// Errors: "OCR 已取消" (a stop before a probe) and recognition errors of a probe.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ocr/engine.hpp"

namespace ocr
{

struct SubtitleObservation
{
    std::string text;
    std::size_t probe_index = 0;
    double confidence = 0;
    NormalizedRect rect;
};

struct DetectedSubtitleRegion
{
    NormalizedRect rect;
    double confidence = 0;
    std::size_t support = 0;
    // Median height of the region's lines, in fractions of the frame's height.
    double line_height = 0;
    // The colour of the region's text in the probe images (Unknown when none was marked there).
    TextColour text_colour = TextColour::Unknown;
};

// Linear interpolation between the neighbouring sorted values; 0 for an empty list.
[[nodiscard]] double quantile(std::vector<double> values, double q);

[[nodiscard]] std::size_t probe_count(double duration_seconds);
[[nodiscard]] std::vector<double> probe_times(double duration_seconds);

// The band analysis over the observations of `probe_total` probes (rectangles in whole-frame fractions).
[[nodiscard]] std::optional<DetectedSubtitleRegion> detect_subtitle_region(std::vector<SubtitleObservation> observations,
                                                                           std::size_t probe_total);

// The colour of the text inside `rect` (whole-frame fractions) of probe images made with
// ProbeIsolationFilter over the frames' lower part (40–99 % of the height): yellow when its marks
// outnumber white ones three to one (white text over a yellow part of the picture still has that part
// marked yellow between its strokes), white when any white marks are there, else Unknown. Images that
// cannot be read are passed over.
[[nodiscard]] TextColour probe_text_colour(std::vector<std::filesystem::path> const& images, NormalizedRect const& rect);

[[nodiscard]] Result<std::optional<DetectedSubtitleRegion>>
detect_subtitle_region_from_video(OcrHost const& host,
                                  std::filesystem::path const& ffmpeg,
                                  WindowsOcrPipeline const& pipeline,
                                  uuid::Uuid const& task_id,
                                  std::filesystem::path const& video,
                                  std::filesystem::path const& probe_folder,
                                  double duration_seconds);

} // namespace ocr
