// A verified tool download of an 80 MB file over loopback https beside /usr/bin/curl writing the same
// file bare, in one run.
//
// Set-up (not timed): a temporary folder, a test certificate, the tests' loopback https server serving
// an 80,000,000-byte "ffmpeg" (a shell script that answers its version probe, padded with a comment)
// and a small "ffprobe", and a manifest of this platform naming both with their sizes and digests.
//
// - bare_curl: "/usr/bin/curl -sS --cacert … -o FILE URL" for the 80 MB file, run as a plain child.
//   After each timed run (and outside its time) the file is flushed to stable storage, which the
//   verified download must do and curl does not: its counter flush_ms is that flush's mean time. The
//   flush also keeps curl's write-back from landing in the next run's time (verified_pair's above
//   all, whose own flushes would otherwise wait behind it).
// - verified_pair: toolchain::install_ffmpeg from an empty data bin folder: both files streamed to the
//   staging folder with SHA-256 while writing, flushed, probed, the old pair set aside and the new one
//   renamed in and probed again. Its counter ratio_to_bare is its mean time over bare_curl's (the
//   target); ratio_to_flushed is over bare_curl's time plus its flush, the least any download that
//   keeps its file safe from a power cut can take.
// - version_probes: the four version probes that verified_pair runs (each tool in the staging folder
//   and again in place), alone: the part of its time that no transfer speed changes.
//
// Target: verified_pair at most 1.5x bare_curl.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/toolchain.hpp"
#include "state/child_process.hpp"
#include "state/record_digest.hpp"
#include "support/https_server.hpp"

namespace
{
namespace fs = std::filesystem;

constexpr std::size_t FileBytes = 80'000'000;

std::string digest(std::string const& bytes)
{
    state::Sha256 hash;
    hash.update(bytes);
    return hash.hex_digest();
}

std::string padded_script(std::string const& answer, std::size_t size)
{
    std::string script = "#!/bin/sh\necho '" + answer + "'\nexit 0\n#";
    script.append(size - script.size() - 1, 'x');
    script += "\n";
    return script;
}

struct Environment
{
    Environment() : root(fs::temp_directory_path() / ("movuna-bench-tool-download-" + std::to_string(::getpid())))
    {
        for (char const* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        {
            ::unsetenv(name);
        }
        fs::create_directories(root / "bare");
        certificate = test_support::make_test_certificate(root / "tls");
        server = std::make_unique<test_support::HttpsServer>(certificate);
        auto const ffmpeg = padded_script("ffmpeg version bench", FileBytes);
        auto const ffprobe = padded_script("ffprobe version bench", 4096);
        server->routes().add("/ffmpeg", test_support::HttpRoute{200, "application/octet-stream", ffmpeg});
        server->routes().add("/ffprobe", test_support::HttpRoute{200, "application/octet-stream", ffprobe});
        auto tool = [this](char const* name, std::string const& bytes)
        {
            return nlohmann::json{{"name", name},
                                  {"fileName", name},
                                  {"url", server->url(std::string("/") + name)},
                                  {"sha256", digest(bytes)},
                                  {"bytes", bytes.size()}};
        };
        sources.ffmpeg_manifest =
            nlohmann::json{{"upstreamVersion", "bench"},
                           {"buildRelease", "bench"},
                           {"artifacts",
                            {{{"os", std::string(toolchain::platform_os_name())},
                              {"arch", std::string(toolchain::platform_arch_name())},
                              {"tools", {tool("ffmpeg", ffmpeg), tool("ffprobe", ffprobe)}}}}}}
                .dump();
        sources.packaged_folders = {};
        sources.user_data_root = [r = root / "data"]() -> Result<fs::path> { return r; };
        sources.ca_file = certificate.certificate.string();
    }

    ~Environment()
    {
        server.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path root;
    test_support::TestCertificate certificate;
    std::unique_ptr<test_support::HttpsServer> server;
    toolchain::InstallSources sources;
    double bare_seconds = 0;
    double flush_seconds = 0;
};

Environment& environment()
{
    static Environment env;
    return env;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bare_curl(benchmark::State& state)
{
    auto& env = environment();
    auto const file = env.root / "bare" / "ffmpeg";
    double total = 0;
    double flushing = 0;
    for (auto _ : state)
    {
        fs::remove(file);
        auto const start = std::chrono::steady_clock::now();
        auto ran = child_process::run(
            child_process::Command{"/usr/bin/curl",
                                   {"-sS", "--cacert", env.sources.ca_file, "-o", file.string(), env.server->url("/ffmpeg")},
                                   std::nullopt},
            std::chrono::minutes(5));
        auto const took = seconds_since(start);
        if (!ran || ran->exit_code != 0 || fs::file_size(file) != FileBytes)
        {
            state.SkipWithError("curl failed");
            return;
        }
        state.SetIterationTime(took);
        total += took;
        auto const flush_start = std::chrono::steady_clock::now();
        int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        bool const flushed = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
        {
            ::close(fd);
        }
        if (!flushed)
        {
            state.SkipWithError("the file curl wrote cannot be flushed");
            return;
        }
        flushing += seconds_since(flush_start);
    }
    auto const iterations = static_cast<double>(state.iterations());
    env.bare_seconds = total / iterations;
    env.flush_seconds = flushing / iterations;
    state.counters["flush_ms"] = env.flush_seconds * 1000;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileBytes));
    std::printf("bare_curl: mean %.3f s, then its flush %.3f s\n", env.bare_seconds, env.flush_seconds);
}

void verified_pair(benchmark::State& state)
{
    auto& env = environment();
    double total = 0;
    for (auto _ : state)
    {
        fs::remove_all(env.root / "data");
        auto const start = std::chrono::steady_clock::now();
        auto installed = toolchain::install_ffmpeg(env.sources);
        auto const took = seconds_since(start);
        if (!installed)
        {
            state.SkipWithError(installed.error().message.c_str());
            return;
        }
        state.SetIterationTime(took);
        total += took;
    }
    auto const mean = total / static_cast<double>(state.iterations());
    if (env.bare_seconds > 0)
    {
        auto const flushed = env.bare_seconds + env.flush_seconds;
        state.counters["ratio_to_bare"] = mean / env.bare_seconds;
        state.counters["ratio_to_flushed"] = mean / flushed;
        std::printf("verified_pair: mean %.3f s, %.2fx bare curl (target at most 1.5x), %.2fx curl and its flush\n",
                    mean, mean / env.bare_seconds, mean / flushed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileBytes));
}

void version_probes(benchmark::State& state)
{
    auto& env = environment();
    auto const bin = env.root / "data" / "bin";
    for (auto _ : state)
    {
        for (int round = 0; round < 2; ++round)
        {
            if (!toolchain::tool_version_result("ffmpeg", bin / "ffmpeg") ||
                !toolchain::tool_version_result("ffprobe", bin / "ffprobe"))
            {
                state.SkipWithError("the installed pair does not answer");
                return;
            }
        }
    }
}

} // namespace

BENCHMARK(bare_curl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(verified_pair)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(version_probes)->Unit(benchmark::kMillisecond)->Iterations(5);
