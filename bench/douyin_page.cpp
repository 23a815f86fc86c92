// Reading a Douyin work out of a 4 MB page must cost about what parsing its embedded blob costs: the
// target is at most twice json::parse of the blob alone (the page is cut, unescaped and walked once).

#include <string>

#include <benchmark/benchmark.h>

#include "downloader/douyin.hpp"
#include "json/reader.hpp"

namespace
{

// A router blob of about `bytes` with many comment-like entries and the work's item last.
std::string blob(std::size_t bytes)
{
    std::string text = R"({"loaderData":{"comments":[)";
    for (std::size_t i = 0; text.size() < bytes; ++i)
    {
        text += R"({"cid":")" + std::to_string(i) +
                R"(","text":"评论内容，带一点长度 {括号} 与 \"引号\"","digg_count":3,"user":{"nickname":"用户"}},)";
    }
    text += R"({"last":true}],"video_(id)/page":{"aweme":{"aweme_id":"7300000000000000001","desc":"海边",)"
            R"("create_time":1700000000,"author":{"nickname":"小王","unique_id":"xw"},)"
            R"("statistics":{"digg_count":5},"video":{"duration":15000,"width":1080,"height":1920}}}}})";
    return text;
}

std::string page(std::string const& data)
{
    return "<!DOCTYPE html><html><head><title>抖音</title></head><body><div id=\"root\"></div><script>"
           "window._ROUTER_DATA = " +
           data + ";</script></body></html>";
}

void BM_ParseEmbeddedBlob(benchmark::State& state)
{
    auto const data = blob(4U << 20U);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(json::parse(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ParseEmbeddedBlob)->Unit(benchmark::kMillisecond);

void BM_ExtractEnrichmentFromPage(benchmark::State& state)
{
    auto const text = page(blob(4U << 20U));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(downloader::douyin::extract_douyin_enrichment_from_html(text, "https://www.douyin.com"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractEnrichmentFromPage)->Unit(benchmark::kMillisecond);

} // namespace
