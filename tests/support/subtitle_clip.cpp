/*
 * Turns a SubtitleClip into one ffmpeg command: a generated background, a chain of drawtext
 * filters for its lines, and an encode with fixed settings. Text is split into lines, each line
 * goes to its own file in the given folder, and its place is worked out as a fraction of the
 * picture height so that it suits any size. ocr_corpus builds such descriptions without running
 * anything; each can be passed to make_subtitle_clip and a reading compared with burned_in_text.
 */
#include "support/subtitle_clip.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace test_support
{

namespace
{

std::string clip_number(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

// The list is never empty: an empty text gives one empty line and a closing newline gives an empty
// last line. draw relies on this when it takes lines.size() - 1, which would wrap around at zero.
std::vector<std::string> split_lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true)
    {
        auto const end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
        {
            return lines;
        }
        start = end + 1;
    }
}

// drawtext's options for the colour, outline or box of a style.
std::string style_options(SubtitleClip const& clip, int size)
{
    // The outline grows with the letters but stays at least 2 pixels: size 36 gives 2, size 48
    // gives 3, size 72 gives 4.
    int const border = std::max(2, size / 16);
    switch (clip.style)
    {
    case SubtitleStyle::Plain:
        return ":fontcolor=white" +
               (clip.outline > 0 ? ":borderw=" + std::to_string(clip.outline) + ":bordercolor=black" : std::string());
    case SubtitleStyle::WhiteOutline:
        return ":fontcolor=white:borderw=" + std::to_string(border) + ":bordercolor=black";
    case SubtitleStyle::YellowOutline:
        return ":fontcolor=0xFFE020:borderw=" + std::to_string(border) + ":bordercolor=black";
    case SubtitleStyle::WhiteOnBox:
        return ":fontcolor=white:box=1:boxcolor=black@0.55:boxborderw=" + std::to_string(std::max(4, size / 4));
    }
    return {};
}

std::string background_source(SubtitleClip const& clip)
{
    std::string const size = "size=" + std::to_string(clip.width) + "x" + std::to_string(clip.height) + ":rate=10";
    std::string const duration = ":duration=" + clip_number(clip.seconds);
    if (clip.background == "testsrc2")
    {
        return "testsrc2=" + size + duration;
    }
    if (clip.background == "mandelbrot")
    {
        // This source takes no duration, so the -t option in make_subtitle_clip is what ends it.
        return "mandelbrot=" + size;
    }
    if (clip.background == "gradients")
    {
        // Colours, end points and seed given: the source picks them at random otherwise (with the
        // colours and points fixed, the motion still differs from run to run without a seed), and a clip
        // must be the same clip in every run for its reading to be compared.
        return "gradients=" + size + duration + ":speed=0.03:n=3:c0=0x3050a0:c1=0xc06030:c2=0x40a060:x0=0:y0=0:x1=" +
               std::to_string(clip.width) + ":y1=" + std::to_string(clip.height) + ":seed=1";
    }
    if (clip.background == "noise")
    {
        return "color=c=0x707070:" + size + duration + ",noise=alls=30:allf=t";
    }
    return "color=c=0x202020:" + size + duration;
}

} // namespace

char const* style_name(SubtitleStyle style)
{
    switch (style)
    {
    case SubtitleStyle::Plain:
        return "plain";
    case SubtitleStyle::WhiteOutline:
        return "white_outline";
    case SubtitleStyle::YellowOutline:
        return "yellow_outline";
    case SubtitleStyle::WhiteOnBox:
        return "white_box";
    }
    return "";
}

bool make_subtitle_clip(std::filesystem::path const& path, std::filesystem::path const& folder, SubtitleClip const& clip)
{
    int const size = clip.font_size > 0 ? clip.font_size : clip.height / 16;
    double const pitch = 1.45 * size / clip.height; // from one line's centre to the next, in picture heights
    std::string filter;
    std::size_t index = 0;
    // Each line is drawn on its own so that it is centred, as subtitles are.
    auto const draw = [&](std::string const& text, double centre_y, std::string const& enable)
    {
        auto const lines = split_lines(text);
        // Centres the block on centre_y. Three lines of size 80 in a height of 1280 have a pitch
        // of 0.0906, so around 0.8 they sit at 0.709, 0.8 and 0.891; a single line stays at 0.8.
        double const first = centre_y - pitch * static_cast<double>(lines.size() - 1) / 2;
        for (std::size_t i = 0; i < lines.size(); ++i)
        {
            // Text read from a file needs no escaping of colons, quotes or commas for the filter
            // chain. The index runs on through all draw calls because ffmpeg reads the files only
            // after the chain is complete, so none may be overwritten.
            auto const file = folder / ("drawtext-" + std::to_string(index++) + ".txt");
            write_file(file, lines[i]);
            filter += (filter.empty() ? "" : ",") + std::string("drawtext=fontfile=") + clip.font_file + ":textfile=" +
                      file.string() + ":fontsize=" + std::to_string(size) + style_options(clip, size) +
                      ":x=(w-text_w)/2:y=h*" + clip_number(first + pitch * static_cast<double>(i)) + "-" +
                      std::to_string(size / 2) + enable;
        }
    };
    if (clip.caption)
    {
        // 2.2 font sizes above the subtitle centre: size 80 in 1280 with subtitle_y 0.8 gives 0.8
        // - 0.1375 = 0.6625. With no enable part it shows for the whole clip.
        draw(*clip.caption, clip.subtitle_y - 2.2 * size / clip.height, "");
    }
    for (auto const& subtitle : clip.subtitles)
    {
        // The quotes keep the commas inside between() from being read as the end of the filter.
        draw(subtitle.text, clip.subtitle_y, ":enable='between(t," + clip_number(subtitle.start) + "," + clip_number(subtitle.end) + ")'");
    }
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", background_source(clip), "-t", clip_number(clip.seconds)};
    if (!filter.empty())
    {
        argv.insert(argv.end(), {"-vf", filter});
    }
    // A fixed number of encoder threads: the encoder's output depends on how many it runs, and left to
    // itself it runs as many as the machine lends, so the same clip was other bytes (and, for a reading on
    // the edge, another text) on another machine or under another load.
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-threads", "4", "-pix_fmt", "yuv420p", path.string()});
    return run_program(argv).exit_code == 0;
}

std::vector<std::string> sample_subtitle_lines()
{
    return {"今天天气很好我们出去走走", "你想去公园还是去商场", "我觉得公园里人比较少", "那我们先去买点水果吧",
            "这家店的苹果特别新鲜", "下午三点之前要回到家", "晚上还要一起看电影", "电影票已经提前买好了",
            "记得带上雨伞以防下雨", "好的那我们现在出发吧"};
}

// The text a perfect reading of the subtitles would return, in list order; the standing caption is
// not part of it.
std::string burned_in_text(SubtitleClip const& clip)
{
    std::string text;
    for (auto const& subtitle : clip.subtitles)
    {
        text += (text.empty() ? "" : "\n") + subtitle.text;
    }
    return text;
}

std::vector<CorpusClip> ocr_corpus(double seconds)
{
    // Short enough that 72-pixel text fits a 720-pixel-wide picture.
    static std::array<char const*, 24> const captions{
        "记得点赞关注收藏", "今天聊聊短视频", "这款App真的好用", "下午3点准时开播", "我们一起去吃火锅", "第2集马上更新",
        "这件衣服只要99元", "周末带你逛商场", "晚上8点不见不散", "先把视频看完", "新手也能学会", "评论区告诉我",
        "这家店的咖啡很香", "用手机拍的Vlog", "明天早上七点出发", "三个小技巧分享", "天气越来越冷了", "我们下期再见",
        "跟着我做第1步", "最后一天打卡", "这里风景太美了", "关注我看更多", "周五晚上见面", "给大家推荐5本书"};
    static std::array<char const*, 4> const fonts{
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
        "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", "/usr/share/fonts/truetype/arphic/uming.ttc"};
    static std::array<char const*, 4> const backgrounds{"testsrc2", "mandelbrot", "gradients", "noise"};
    static std::array<int, 8> const sizes{36, 42, 48, 54, 60, 66, 72, 52};
    static std::array<SubtitleStyle, 3> const styles{SubtitleStyle::WhiteOutline, SubtitleStyle::YellowOutline, SubtitleStyle::WhiteOnBox};
    std::vector<CorpusClip> corpus;
    std::size_t next_caption = 0;
    for (std::size_t s = 0; s < styles.size(); ++s)
    {
        for (std::size_t j = 0; j < sizes.size(); ++j)
        {
            SubtitleClip clip;
            bool const tall = j % 2 == 1;
            clip.width = tall ? 1080 : 720;
            clip.height = tall ? 1920 : 1280;
            clip.seconds = seconds;
            clip.style = styles[s];
            clip.font_size = sizes[j];
            // The indices step differently so that font, background and line count are mixed
            // across sizes: j = 2 and s = 1 give font 3, background 2 and 1 line. j / 2 gives each
            // small clip and the tall one after it the same background.
            clip.font_file = fonts[(j + s) % fonts.size()];
            clip.background = backgrounds[(j / 2 + s) % backgrounds.size()];
            clip.subtitle_y = 0.80;
            std::size_t const lines = 1 + (j + s) % 3;
            // One subtitle for each full 3 seconds, and at least one: 10 s gives 3, shown at 0.2
            // to 2.8, 3.2 to 5.8 and 6.2 to 8.8. That leaves 0.4 s without text between them.
            int const count = std::max(1, static_cast<int>(seconds / 3));
            for (int k = 0; k < count; ++k)
            {
                std::string text;
                for (std::size_t l = 0; l < lines; ++l)
                {
                    // The counter is not reset between clips, so captions follow in order and
                    // start over after 24.
                    text += (l == 0 ? "" : "\n") + std::string(captions[next_caption++ % captions.size()]);
                }
                clip.subtitles.push_back({text, k * 3.0 + 0.2, k * 3.0 + 2.8});
            }
            // Built before clip is moved from; the first is white_outline-720-36px-testsrc2-1l.
            std::string name = std::string(style_name(clip.style)) + "-" + std::to_string(clip.width) + "-" +
                               std::to_string(clip.font_size) + "px-" + clip.background + "-" + std::to_string(lines) + "l";
            corpus.push_back({std::move(name), std::move(clip)});
        }
    }
    return corpus;
}

} // namespace test_support
