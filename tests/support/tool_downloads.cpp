/*
 * Supplies program bytes for test downloads and a manifest that describes them. Size and digest
 * are worked out from the bytes passed in, so a server that sends the same bytes matches the
 * manifest and one that sends others does not.
 */
#include "support/tool_downloads.hpp"

#include <map>
#include <mutex>

#include "runtime/toolchain.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace test_support
{

std::string const& debian_program(std::string const& name)
{
    // Shared by all callers in the process. The returned reference stays valid after later
    // insertions, since std::map does not move its elements.
    static std::mutex lock;
    static std::map<std::string, std::string> read;
    std::scoped_lock guard(lock);
    auto found = read.find(name);
    if (found == read.end())
    {
        found = read.emplace(name, read_file("/usr/bin/" + name)).first;
    }
    return found->second;
}

std::string sha256_hex(std::string const& bytes)
{
    // sha256sum prints a file name after the digest; the first 64 characters are the 32 digest
    // bytes in hexadecimal.
    return run_program({"sha256sum"}, bytes).out.substr(0, 64);
}

nlohmann::json ffmpeg_pair_manifest(std::string const& ffmpeg_url,
                                    std::string const& ffmpeg,
                                    std::string const& ffprobe_url,
                                    std::string const& ffprobe)
{
    auto tool = [](char const* name, std::string const& url, std::string const& bytes)
    {
        return nlohmann::json{{"name", name},
                              {"fileName", name},
                              {"url", url},
                              {"sha256", sha256_hex(bytes)},
                              {"bytes", bytes.size()}};
    };
    // The "elsewhere" entry comes first and has no tools, so a reader that takes the first entry
    // without comparing os and arch finds nothing to install.
    return {{"schemaVersion", 1},
            {"component", "ffmpeg"},
            {"upstreamVersion", "7.1"},
            {"buildRelease", "test-1"},
            {"license", "LGPL"},
            {"artifacts",
             {{{"os", "elsewhere"}, {"arch", "x86_64"}, {"tools", nlohmann::json::array()}},
              {{"os", std::string(toolchain::platform_os_name())},
               {"arch", std::string(toolchain::platform_arch_name())},
               {"licenseUrl", "https://example.invalid/license"},
               {"tools", {tool("ffmpeg", ffmpeg_url, ffmpeg), tool("ffprobe", ffprobe_url, ffprobe)}}}}}};
}

} // namespace test_support
