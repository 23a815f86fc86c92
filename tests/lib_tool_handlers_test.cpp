// The tool-diagnostics commands as the pages call them through the shell.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib.hpp"
#include "platform/headless/headless_platform.hpp"
#include "support/temp_dir.hpp"

namespace
{

TEST(ShellToolHandlersTest, InspectAnswersTheDiagnosticsAndAnUnsupportedRepairItsSentence)
{
    test_support::TempDir dir;
    platform::headless::HeadlessPlatform platform;
    std::FILE* output = std::tmpfile();
    {
        lib::ShellOptions options{output, false, nullptr};
        options.user_data_root = [&]() -> Result<std::filesystem::path> { return dir.path(); };
        lib::Shell shell(
            platform,
            lib::LaunchContext{{"movuna"}, "/"},
            [](std::string_view) { return platform::PageResponse{}; },
            std::move(options));
        platform.attach(shell);

        auto const inspected = platform.invoke("inspect_toolchain", "{}");
        ASSERT_TRUE(inspected.ok) << inspected.json;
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

        auto const refused = platform.invoke("repair_toolchain", R"({"tool":" Tesseract "})");
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(R"("当前工具暂不支持自动修复")", refused.json);
    }
    std::fclose(output);
}

} // namespace
