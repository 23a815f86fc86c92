/*
 * Makes test media in two ways. The clip and picture functions describe a synthetic lavfi source
 * to ffmpeg through run_program, overwrite what is at the path and take exit code 0 as success.
 * png_header_only needs no tool: it puts the chunks together in memory, each as length, type with
 * data, and checksum.
 */
#include "support/media_fixture.hpp"

#include "support/run_program.hpp"

namespace test_support
{

bool make_test_clip(std::filesystem::path const& path)
{
    return run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25",
                        "-f", "lavfi", "-i", "sine=duration=2", "-shortest", "-pix_fmt", "yuv420p", path.string()})
               .exit_code == 0;
}

bool make_video_only_clip(std::filesystem::path const& path, double seconds)
{
    return run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=duration=" + std::to_string(seconds) + ":size=320x240:rate=25", "-pix_fmt",
                        "yuv420p", path.string()})
               .exit_code == 0;
}

bool make_test_picture(std::filesystem::path const& path, int width, int height)
{
    return run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height), "-frames:v", "1",
                        path.string()})
               .exit_code == 0;
}

std::string png_header_only(std::uint32_t width, std::uint32_t height)
{
    auto crc32 = [](std::string_view bytes)
    {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char const c : bytes)
        {
            crc ^= c;
            for (int k = 0; k < 8; ++k)
            {
                // 0u - 1 is all ones and 0u - 0 is zero, so the polynomial is mixed in only when
                // the bit shifted out was set.
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
            }
        }
        return ~crc;
    };
    auto be32 = [](std::uint32_t v)
    {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // Type and data are joined here because the checksum covers both but not the length. The
    // length counts data alone: 4 + 4 + 5 = 13. The explicit 5 keeps the zero bytes, at which a
    // plain literal would end.
    std::string const body = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += be32(13) + body + be32(crc32(body));
    // One IDAT holding an empty zlib stream: a reader gets past the header, a decoder finds nothing.
    std::string const data = "IDAT" + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
    png += be32(8) + data + be32(crc32(data));
    png += be32(0) + "IEND" + be32(crc32("IEND"));
    return png;
}

} // namespace test_support
