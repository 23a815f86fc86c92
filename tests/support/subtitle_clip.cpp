#include "support/subtitle_clip.hpp"

#include <cstdio>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace test_support
{

namespace
{

constexpr char const* FontFile = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

std::string clip_number(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

} // namespace

bool make_subtitle_clip(std::filesystem::path const& path, std::filesystem::path const& folder, SubtitleClip const& clip)
{
    int const size = clip.height / 16;
    std::string filter;
    auto const draw = [&](std::string const& text, double centre_y, std::string const& enable, std::size_t index)
    {
        auto const file = folder / ("drawtext-" + std::to_string(index) + ".txt");
        write_file(file, text);
        if (!filter.empty())
        {
            filter += ",";
        }
        filter += "drawtext=fontfile=" + std::string(FontFile) + ":textfile=" + file.string() +
                  ":fontcolor=white:fontsize=" + std::to_string(size) +
                  (clip.outline > 0 ? ":borderw=" + std::to_string(clip.outline) + ":bordercolor=black" : std::string()) +
                  ":x=(w-text_w)/2:y=h*" + clip_number(centre_y) +
                  "-text_h/2" + enable;
    };
    std::size_t index = 0;
    if (clip.caption)
    {
        draw(*clip.caption, clip.subtitle_y - 2.2 * size / clip.height, "", index++);
    }
    for (auto const& subtitle : clip.subtitles)
    {
        draw(subtitle.text, clip.subtitle_y, ":enable='between(t," + clip_number(subtitle.start) + "," + clip_number(subtitle.end) + ")'",
             index++);
    }
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "color=c=0x202020:size=" + std::to_string(clip.width) + "x" + std::to_string(clip.height) +
                                      ":rate=10:duration=" + clip_number(clip.seconds)};
    if (!filter.empty())
    {
        argv.insert(argv.end(), {"-vf", filter});
    }
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.string()});
    return run_program(argv).exit_code == 0;
}

std::vector<std::string> sample_subtitle_lines()
{
    return {"今天天气很好我们出去走走", "你想去公园还是去商场", "我觉得公园里人比较少", "那我们先去买点水果吧",
            "这家店的苹果特别新鲜", "下午三点之前要回到家", "晚上还要一起看电影", "电影票已经提前买好了",
            "记得带上雨伞以防下雨", "好的那我们现在出发吧"};
}

} // namespace test_support
