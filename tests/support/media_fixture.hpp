#pragma once

// Short media files made by the real ffmpeg for tests: no file is checked in, every test makes its own.

#include <cstdint>
#include <filesystem>
#include <string>

namespace test_support
{

// A 2-second 320x240 25 fps H.264/AAC test clip with a sine tone at `path`; true when ffmpeg made it.
[[nodiscard]] bool make_test_clip(std::filesystem::path const& path);
// A 320x240 25 fps clip without an audio track, of `seconds` (fractions allowed) at `path`; true when ffmpeg made it.
[[nodiscard]] bool make_video_only_clip(std::filesystem::path const& path, double seconds);
// One `width` x `height` test picture, its format from the extension (.jpg, .png, .webp); true when
// ffmpeg made it.
[[nodiscard]] bool make_test_picture(std::filesystem::path const& path, int width, int height);

// A PNG whose header claims `width` x `height` and that holds no pixels: decoding it fails, so a
// refusal of it shows that limits are checked on the header alone.
[[nodiscard]] std::string png_header_only(std::uint32_t width, std::uint32_t height);

} // namespace test_support
