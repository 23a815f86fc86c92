// Cost of masking one stage text and one large log text. Every log line, stage text and error passes
// through the sanitiser, and a whole log of about 1 MiB may be sanitised at once; both must stay linear.

#include <string>

#include <benchmark/benchmark.h>

#include "downloader/wechat.hpp"
#include "repository/export.hpp"

namespace
{

// About 200 characters, as a download stage text with a signed link looks.
std::string stage_text()
{
    return "正在下载第 2 个尝试：https://v3-web.douyinvod.com/video/tos/cn/abc123/?a=6383&ch=26&cr=3&dr=0"
           "&expire=1700000000&l=202311150000&signature=0123456789abcdef&token=tok-42 进度 37%";
}

// A log of about 1 MiB: links with signed queries, prefix links, escaped links, header lines and
// plain Chinese lines.
std::string log_text(std::size_t target_bytes)
{
    std::string text;
    for (std::size_t i = 0; text.size() < target_bytes; ++i)
    {
        auto const n = std::to_string(i);
        text += "[下载] 任务 #" + n + " 开始：https://www.example.com/video/" + n + "/play?sign=s" + n +
                "&id=" + n + "\n";
        text += "[下载] 同一链接 https://www.example.com/video/" + n + " 与 https://www.example.com/video/" +
                n + "?token=t" + n + "\r\n";
        text += "页面数据 url=https:\\/\\/cdn.example.com\\/v\\/" + n + "?x-signature=abc\\u0026e=1\n";
        text += "Cookie: sessionid=" + n + "; ttwid=abc\n";
        text += "Authorization: Bearer key-" + n + "\n";
        text += "普通的中文日志行，没有链接也没有密钥，只是为了占据一些长度。\n";
    }
    return text;
}

void BM_SanitizeStageText(benchmark::State& state)
{
    auto const text = stage_text();
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(downloader::wechat::sanitize_sensitive_text(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SanitizeStageText);

void BM_SanitizeLogText(benchmark::State& state)
{
    auto const text = log_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(downloader::wechat::sanitize_sensitive_text(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(state.range(0));
}
// 1 MiB is the figure that matters; the smaller sizes show the growth is linear.
BENCHMARK(BM_SanitizeLogText)
    ->Arg(1 << 18)
    ->Arg(1 << 19)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_SanitizeExportLogText(benchmark::State& state)
{
    auto const text = log_text(std::size_t{1} << 20);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(repository::export_::sanitize_export_text(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SanitizeExportLogText)->Unit(benchmark::kMillisecond);

// Worst cases for the link scan: one line of 1 MiB holding nothing but "http://" prefixes, and one
// holding thousands of links each a prefix of the next.
void BM_SanitizeAdversarial(benchmark::State& state)
{
    std::string text;
    if (state.range(0) == 0)
    {
        while (text.size() < (std::size_t{1} << 20))
        {
            text += "http://";
        }
    }
    else
    {
        std::string link = "https://a.com/";
        while (text.size() < (std::size_t{1} << 20))
        {
            link += "x";
            text += link + "?token=1 ";
        }
    }
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(downloader::wechat::sanitize_sensitive_text(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SanitizeAdversarial)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
