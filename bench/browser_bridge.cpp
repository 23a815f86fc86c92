// Cost of one repeated media report through the page bridge while the registry holds 80 captures,
// beside decoding the same report alone. The page sends a media report for every sighting (its 1.5 s
// scan repeats them all), so the checks, the page-metadata update and the repeated-capture path must
// stay within a small multiple of the decode: target at most 5 times BM_DecodeMediaReport.

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "douyin_browser/bridge.hpp"

namespace
{

constexpr char const* Page = "https://www.douyin.com/video/7301234567890123456";

std::string media_report(std::string const& token)
{
    nlohmann::json report{{"bridge", "movuna-douyin-browser"},
                          {"token", token},
                          {"kind", "media"},
                          {"currentUrl", Page},
                          {"url", "https://v3-web.douyinvod.com/video/tos/cn/clip-40.mp4?a=6383&expire=1700000000&signature=abc"},
                          {"source", "performance"},
                          {"contentType", "video/mp4"},
                          {"title", "一个很普通的视频标题 #话题 #另一个话题"},
                          {"publishDate", "2024-05-01 12:00"},
                          {"authorNickname", "作者昵称"},
                          {"publishText", std::string(300, 'x')},
                          {"headers",
                           {{"Referer", Page},
                            {"Origin", "https://www.douyin.com"},
                            {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)"}}}};
    return report.dump();
}

void BM_DecodeMediaReport(benchmark::State& state)
{
    std::string const report = media_report("0123456789abcdef0123456789abcdef");
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(douyin_browser::decode_bridge_message(report));
    }
}
BENCHMARK(BM_DecodeMediaReport);

void BM_HandleRepeatedMediaReport(benchmark::State& state)
{
    douyin_browser::DouyinBrowserRuntime runtime;
    runtime.set_window_state(true, false, Page);
    for (int i = 0; i < 80; ++i)
    {
        (void)runtime.insert_resource(douyin_browser::CaptureRequest{
            "https://v3-web.douyinvod.com/video/tos/cn/clip-" + std::to_string(i) + ".mp4?sig=1", Page, std::nullopt,
            "performance", "video/mp4", "", {}});
    }
    std::string const report = media_report(*runtime.bridge_token());
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(douyin_browser::handle_bridge_message(runtime, Page, report));
    }
}
BENCHMARK(BM_HandleRepeatedMediaReport);

} // namespace
