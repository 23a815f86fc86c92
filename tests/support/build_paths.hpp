#pragma once

// Where the checkout and the build keep what the suites read: the fixtures, the built tools and the
// speech library. Only build_paths.cpp is compiled with these folders, so every other test file
// compiles alike in any checkout and a second clone reuses its cached objects.

#include <string>

namespace test_support
{

[[nodiscard]] std::string fixtures_dir();       // tests/fixtures
[[nodiscard]] std::string tools_dir();          // the build's tools/
[[nodiscard]] std::string speech_library_dir(); // the speech recognition library the tests load
[[nodiscard]] std::string silero_vad_model();   // the voice activity model file

} // namespace test_support
