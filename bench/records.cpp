// Cost per item of the two record chores that run over whole lists: normalising every video record on
// each state load and library read, and appending entries to the runtime log (sanitising, bounding,
// the repeat scan for errors and the 800-entry and 1 MiB caps). "per_item" is the time of one record or
// one append.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "state/runtime_log.hpp"
#include "state/video_normalize.hpp"

namespace
{

constexpr int Items = 10'000;

// Records as an older library file holds them: titles only in the post text, links only in `link`,
// durations as text, hidden keys to copy, and a file path whose size must be looked up.
state::VideoList sample_videos()
{
    state::VideoList videos(Items);
    for (int i = 0; i < Items; ++i)
    {
        auto& v = videos[static_cast<std::size_t>(i)];
        auto const n = std::to_string(i);
        v.sequence_date = "20250101";
        v.sequence_number = static_cast<std::uint32_t>(i % 999 + 1);
        v.file_name = "视频-" + n + ".mp4";
        v.publish_text = "\n  第 " + n + " 条作品的标题 #话题 #生活\n正文第二行";
        v.link = "https://www.douyin.com/video/" + n;
        v.duration_text = i % 2 == 0 ? "03:25" : "2分30秒";
        v.downloaded_video_path = "/nonexistent/movuna-bench/视频-" + n + ".mp4";
        if (i % 3 == 0)
        {
            v.file_size_bytes = 1024;
        }
        v.transcript_text = i % 4 == 0 ? std::optional<std::string>("转写文本 " + n) : std::nullopt;
        v.custom_field_values["__transcriptSource"] = "speech";
        v.custom_field_values["__ocrSubtitleSRTPath"] = "/nonexistent/" + n + ".srt";
        v.custom_field_values["custom1"] = "自定义";
        v.deleted = i % 50 == 0;
    }
    return videos;
}

void BM_NormalizeVideoItems(benchmark::State& state)
{
    auto const source = sample_videos();
    for (auto _ : state)
    {
        state.PauseTiming();
        auto videos = source;
        state.ResumeTiming();
        for (auto& video : videos)
        {
            state::normalize_video_item(video);
        }
        benchmark::DoNotOptimize(&videos);
    }
    state.counters["per_item"] = benchmark::Counter(
        Items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NormalizeVideoItems)->Unit(benchmark::kMillisecond);

// Appends as workers make them: task state entries (every fourth a failure, so the repeat scan runs over
// the whole list) and plain entries with a link in the message, into a list that is full after 800.
void BM_PushRuntimeLog(benchmark::State& state)
{
    state::TaskList tasks(64);
    for (std::size_t i = 0; i < tasks.size(); ++i)
    {
        tasks[i] = state::new_download_task();
        tasks[i].sequence_number = static_cast<std::uint32_t>(i + 1);
        tasks[i].link = "https://v.douyin.com/abc" + std::to_string(i) + "/?token=secret&sign=xyz";
        tasks[i].message = "正在下载：已完成 37%，速度 2.1 MB/s";
    }
    for (auto _ : state)
    {
        std::vector<state::RuntimeLogEntry> logs;
        for (int i = 0; i < Items; ++i)
        {
            auto& task = tasks[static_cast<std::size_t>(i) % tasks.size()];
            if (i % 2 == 0)
            {
                task.state_raw = i % 4 == 0 ? "failed" : "downloading";
                task.message = "第 " + std::to_string(i) + " 次尝试失败：连接超时";
                state::push_task_runtime_log(logs, task);
            }
            else
            {
                state::push_runtime_log(logs,
                                        "导入",
                                        "info",
                                        nullptr,
                                        "导入表格",
                                        "已导入第 " + std::to_string(i) + " 行：https://www.example.com/v/" +
                                            std::to_string(i) + "?sig=abc",
                                        std::nullopt);
            }
        }
        benchmark::DoNotOptimize(logs.data());
    }
    state.counters["per_item"] = benchmark::Counter(
        Items, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PushRuntimeLog)->Unit(benchmark::kMillisecond);

} // namespace
