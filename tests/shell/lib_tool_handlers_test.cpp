// The tool-diagnostics commands as the pages call them through the shell.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/headless/headless_platform.hpp"
#include "shell/lib.hpp"
#include "support/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace
{

// Both calls go through platform.invoke, so the names, the JSON payloads and the answers are
// checked in the form a page sees them, not as C++ values.
TEST(ShellToolHandlersTest, InspectAnswersTheDiagnosticsAndAnUnsupportedRepairItsSentence)
{
    test_support::TempDir dir;
    platform::headless::HeadlessPlatform platform;
    // The temporary file outlives the inner block on purpose: the shell is given this handle, so
    // the shell has to be destroyed before fclose ends it.
    std::FILE* output = std::tmpfile();
    {
        auto const shell = test_support::make_headless_shell(platform, output, dir.path());

        auto const inspected = platform.invoke("inspect_toolchain", "{}");
        ASSERT_TRUE(inspected.ok) << inspected.json;
        // ordered_json keeps the keys in the order of the text, whereas plain json would sort
        // them. The vector comparison below therefore fails on a moved key as well as on a missing
        // or an extra one.
        auto const snapshot = nlohmann::ordered_json::parse(inspected.json);
        std::vector<std::string> keys;
        for (auto const& item : snapshot.items())
        {
            keys.push_back(item.key());
        }
        EXPECT_EQ((std::vector<std::string>{"ytDlp",
                                            "ffmpeg",
                                            "ffprobe",
                                            "whisper",
                                            "tesseract",
                                            "ytDlpPath",
                                            "ytDlpVersion",
                                            "ytDlpSource",
                                            "ytDlpOutdated",
                                            "ffmpegPath",
                                            "ffmpegVersion",
                                            "ffmpegSource",
                                            "ffprobePath",
                                            "ffprobeVersion",
                                            "ffprobeSource",
                                            "warnings"}),
                  keys);
        EXPECT_EQ("SenseVoiceSmall", snapshot.at("whisper").at("name"));

        // Blanks and capitals around the tool name still lead to the unsupported-repair sentence.
        // The refusal is itself a JSON string, so the expected text carries its own quotation
        // marks.
        auto const refused = platform.invoke("repair_toolchain", R"({"tool":" Tesseract "})");
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(R"("当前工具暂不支持自动修复")", refused.json);
    }
    std::fclose(output);
}

} // namespace
