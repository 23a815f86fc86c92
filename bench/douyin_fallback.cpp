// The Douyin fallback fetching a 200 MB video over loopback, beside the same curl command lines run
// bare in sequence, in one run each.
//
// Set-up (not timed): a temporary folder, 200 MB of random bytes served as the video by a loopback
// HTTP server that also answers the short link (a redirect), the item's pages and the detail API the
// fallback reads. A first fallback run goes through a recording stand-in for curl, which writes down
// each command line before running /usr/bin/curl with it.
//
// - bare_curl: the recorded command lines run one after the other with /usr/bin/curl.
// - fallback: douyin_fallback_download from the short link to the file on disk, with /usr/bin/curl;
//   its counter ratio_to_bare is its time over bare_curl's.
//
// Target: fallback at most 1.2x bare_curl.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "downloader/douyin_pages.hpp"
#include "downloader/resolver_fetch.hpp"
#include "state/child_process.hpp"
#include "support/http_server.hpp"

namespace
{
namespace fs = std::filesystem;
namespace rf = downloader::resolver_fetch;

// The size serves both ways: the generated video has this length, and a fetched file counts as
// whole only when its size equals it.
constexpr std::size_t TargetBytes = 200'000'000;
constexpr std::string_view ItemId = "7300000000000000001";

// Shared fixture of both benchmarks. The constructor does the whole set-up and leaves the
// replayable command lines in commands; a failed step clears ok and adds to failure instead of
// throwing. The process id in the folder name keeps two runs at the same time apart.
struct Environment
{
    Environment() : root(fs::temp_directory_path() / ("movuna-bench-douyin-fallback-" + std::to_string(::getpid())))
    {
        // Child processes inherit these variables, and a proxy taken from them could carry the
        // loopback requests away from the local server, so they go before anything is started.
        for (char const* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        {
            ::unsetenv(name);
        }
        fs::create_directories(root / "commands");
        fs::create_directories(folder());

        media.resize(TargetBytes);
        // The fixed seed gives the same bytes on each run. Eight bytes are written per step, and
        // 200,000,000 is a multiple of 8, so 25,000,000 words fill the buffer with no tail left at
        // zero.
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i + 8 <= media.size(); i += 8)
        {
            auto const word = random();
            std::copy_n(reinterpret_cast<char const*>(&word), 8, media.data() + i);
        }
        auto const id = std::string(ItemId);
        auto const page = std::string("<!DOCTYPE html><html><head><title>抖音</title></head><body></body></html>");
        server.add("/v.douyin.com/abc/", test_support::HttpRoute{302, "text/html", "", 0, {}, server.url("/share/video/" + id + "/?region=CN")});
        server.add("/share/video/" + id + "/", test_support::HttpRoute{200, "text/html; charset=utf-8", page});
        server.add("/video/" + id, test_support::HttpRoute{200, "text/html; charset=utf-8", page});
        // The play address inside this JSON points back at the same server, so the video transfer
        // stays on loopback too. The id must equal the one in the page paths above.
        server.add("/aweme/v1/web/aweme/detail/",
                   test_support::HttpRoute{200,
                                           "application/json",
                                           R"({"aweme_detail":{"aweme_id":")" + id +
                                               R"(","desc":"海边","author":{"nickname":"小王"},"video":{"play_addr":{"url_list":[")" +
                                               server.url("/aweme/v1/play/?video_id=v1") + R"("]}}}})"});
        server.add("/aweme/v1/play/", test_support::HttpRoute{200, "video/mp4", media});
        link = server.url("/v.douyin.com/abc/");

        auto const origin = server.url("");
        context.origins = {origin, origin, origin, origin, origin + "/"};
        // The filter accepts whatever address it is asked about, because the server used here sits
        // on loopback.
        context.address_filter = [](std::string_view, std::string_view) { return true; };

        // The recording stand-in: one file per run, named by the time, holding the arguments
        // NUL-separated.
        recorder = root / "curl";
        // The folder is in single quotes while the date part stays outside them, so the shell
        // still expands it. Ending in exec lets the caller see the real curl's output and exit
        // code. The unnamed stream closes at the end of this statement, which matters because a
        // file still open for writing cannot be executed.
        std::ofstream(recorder) << "#!/bin/sh\n"
                                   "f='"
                                << (root / "commands").string()
                                << "'/$(date +%s%N)\n"
                                   "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$f\"; done\n"
                                   "exec /usr/bin/curl \"$@\"\n";
        fs::permissions(recorder, fs::perms::owner_all);
        // Only this copy points at the recorder. The timed runs use context itself, so they don't
        // pay for the extra shell and its writes.
        auto recording = context;
        recording.curl = recorder;
        auto recorded = downloader::douyin::douyin_fallback_download(recording, link, folder(), std::nullopt);
        if (!recorded)
        {
            fail("recording run: " + recorded.error().message);
            return;
        }
        if (rf::file_size_or_zero(recorded->file) != media.size())
        {
            fail("recording run: short file");
        }
        // The recordings lie in a sibling folder, so clearing the downloads leaves them to be read
        // next.
        clear_outputs();
        read_commands();
    }

    ~Environment() { fs::remove_all(root); }

    void read_commands()
    {
        std::vector<fs::path> files;
        for (auto const& entry : fs::directory_iterator(root / "commands"))
        {
            files.push_back(entry.path());
        }
        // Directory order is unspecified. The names are nanosecond times with the same number of
        // digits, so sorting them as text gives the order in which the commands started.
        std::sort(files.begin(), files.end());
        for (auto const& file : files)
        {
            std::ifstream in(file, std::ios::binary);
            std::string const text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            std::vector<std::string> arguments;
            std::size_t from = 0;
            // Each argument ends with a NUL. For "-s\0-L\0" the first end is 2, giving "-s" and
            // from 3; the next end is 5, giving "-L" and from 6, where the search stops. An empty
            // argument is kept as an empty string.
            for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', from))
            {
                arguments.push_back(text.substr(from, end - from));
                from = end + 1;
            }
            commands.push_back(std::move(arguments));
        }
        if (commands.empty())
        {
            fail("no curl command was recorded");
        }
    }

    fs::path folder() const { return root / "视频下载与文稿"; }

    // Run after each download so the next one starts without earlier files. The folder is made
    // again because replayed command lines may write into it. Errors are ignored through the
    // non-throwing overloads.
    void clear_outputs()
    {
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
        fs::create_directories(folder(), ignored);
    }

    void fail(std::string why)
    {
        ok = false;
        failure += why + "; ";
    }

    fs::path root;
    bool ok = true;
    std::string failure;
    std::string media;
    test_support::HttpServer server;
    std::string link;
    rf::Context context;
    fs::path recorder;
    std::vector<std::vector<std::string>> commands;
    // Written by bare_curl and read by fallback; zero means no bare time has been measured.
    double bare_seconds = 0.0;
};

Environment& environment()
{
    // Built on first use, so the first benchmark to run triggers the set-up, before its timing
    // starts. It is destroyed at normal program exit, which removes the temporary folder.
    static Environment env;
    return env;
}

// The environment, or nothing once the benchmark is skipped for its failed set-up.
Environment* environment_or_skip(benchmark::State& state)
{
    auto& env = environment();
    if (!env.ok)
    {
        state.SkipWithError(("set-up failed: " + env.failure).c_str());
        return nullptr;
    }
    return &env;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bare_curl(benchmark::State& state)
{
    auto* ready = environment_or_skip(state);
    if (ready == nullptr)
    {
        return;
    }
    auto& env = *ready;
    for (auto _ : state)
    {
        auto const start = std::chrono::steady_clock::now();
        // One after the other, since together they make up one download; starting each process is
        // part of the measured time.
        for (auto const& arguments : env.commands)
        {
            auto done = child_process::run(child_process::Command{"/usr/bin/curl", arguments, std::nullopt},
                                           std::chrono::minutes(10));
            if (!done)
            {
                state.SkipWithError(("bare curl: " + done.error().message).c_str());
                return;
            }
        }
        auto const took = seconds_since(start);
        state.SetIterationTime(took);
        env.bare_seconds = took;
        state.PauseTiming();
        env.clear_outputs();
        state.ResumeTiming();
    }
    state.counters["commands"] = static_cast<double>(env.commands.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(env.media.size()));
}
// Registered before fallback, because benchmarks run in registration order and the ratio needs
// this result first. Manual time makes the reported figure the one passed to SetIterationTime,
// leaving out the clean-up.
BENCHMARK(bare_curl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void fallback(benchmark::State& state)
{
    auto* ready = environment_or_skip(state);
    if (ready == nullptr)
    {
        return;
    }
    auto& env = *ready;
    for (auto _ : state)
    {
        auto const start = std::chrono::steady_clock::now();
        auto got = downloader::douyin::douyin_fallback_download(env.context, env.link, env.folder(), std::nullopt);
        auto const took = seconds_since(start);
        state.SetIterationTime(took);
        // Checked after the clock is read, so looking at the file size costs the measurement
        // nothing.
        if (!got || rf::file_size_or_zero(got->file) != env.media.size())
        {
            state.SkipWithError(got ? "fallback: short file" : ("fallback: " + got.error().message).c_str());
            return;
        }
        // When a filter leaves bare_curl out, there is nothing to divide by and the counter is
        // absent. With 0.50 s bare and 0.55 s here it would read 1.1.
        if (env.bare_seconds > 0)
        {
            state.counters["ratio_to_bare"] = took / env.bare_seconds;
        }
        state.PauseTiming();
        env.clear_outputs();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(env.media.size()));
}
BENCHMARK(fallback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
