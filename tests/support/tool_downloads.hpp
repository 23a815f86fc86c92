#pragma once

// What the tool-installer tests serve: Debian's own programs as bytes, their digests as sha256sum
// computes them, and an FFmpeg manifest of this platform naming a served pair.

#include <string>

#include <nlohmann/json.hpp>

namespace test_support
{

// The bytes of /usr/bin/{name}, read once.
[[nodiscard]] std::string const& debian_program(std::string const& name);

// Lower-case hexadecimal SHA-256 as the sha256sum program gives it.
[[nodiscard]] std::string sha256_hex(std::string const& bytes);

// A manifest with an entry of another platform and one of this build's platform that names ffmpeg and
// ffprobe at the given addresses with the size and digest of the given bytes, plus the keys the reader
// ignores. upstreamVersion "7.1", buildRelease "test-1".
[[nodiscard]] nlohmann::json ffmpeg_pair_manifest(std::string const& ffmpeg_url,
                                                  std::string const& ffmpeg,
                                                  std::string const& ffprobe_url,
                                                  std::string const& ffprobe);

} // namespace test_support
