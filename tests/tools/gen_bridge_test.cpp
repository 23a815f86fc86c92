// The UI's generated command bridge must be what the generator writes from today's command table;
// a stale file would let the UI call commands or keys the back end no longer has.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/build_paths.hpp"
#include "support/run_program.hpp"

namespace
{

namespace fs = std::filesystem;

std::string read(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(GenBridgeTool, CommittedBridgeMatchesTheCommandTable)
{
    char pattern[] = "/tmp/movuna-bridge-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    fs::path const dir = pattern;
    fs::path const out = dir / "commands.ts";
    auto const run =
        test_support::run_program({test_support::tools_dir() + "/gen_bridge/gen_bridge", out.string()});
    std::string const generated = read(out);
    std::error_code ec;
    fs::remove_all(dir, ec);
    ASSERT_EQ(0, run.exit_code);

    fs::path const committed = fs::path(test_support::fixtures_dir()) / ".." / ".." / "ui" / "src" /
                               "bridge" / "generated" / "commands.ts";
    EXPECT_EQ(read(committed), generated)
        << "regenerate with: gen_bridge ui/src/bridge/generated/commands.ts";
    EXPECT_NE(std::string::npos,
              generated.find(
                  "  add_download_task: {\n    link: string;\n    allowDuplicate?: boolean | null;\n  };\n"));
}

} // namespace
