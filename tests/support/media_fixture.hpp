#pragma once

// Short media files made by the real ffmpeg for tests: no file is checked in, every test makes its own.

#include <filesystem>

namespace test_support
{

// A 2-second 320x240 25 fps H.264/AAC test clip with a sine tone at `path`; true when ffmpeg made it.
[[nodiscard]] bool make_test_clip(std::filesystem::path const& path);

} // namespace test_support
