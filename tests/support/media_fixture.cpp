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

} // namespace test_support
