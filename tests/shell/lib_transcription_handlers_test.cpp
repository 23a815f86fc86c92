// The recognition commands as the pages call them through the shell.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/headless/headless_platform.hpp"
#include "shell/lib.hpp"
#include "support/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace
{

// The temporary directory starts without a model, so the status has to report it as not ready and
// name the folder under this root where it belongs.
TEST(ShellTranscriptionHandlersTest, CommandsAnswerThroughTheBridge)
{
    test_support::TempDir dir;
    platform::headless::HeadlessPlatform platform;
    std::FILE* output = std::tmpfile();
    {
        auto const shell = test_support::make_headless_shell(platform, output, dir.path());

        auto const status = platform.invoke("get_sensevoice_model_status", "{}");
        ASSERT_TRUE(status.ok) << status.json;
        auto const parsed = nlohmann::json::parse(status.json);
        EXPECT_FALSE(parsed.at("isReady"));
        EXPECT_EQ("未下载", parsed.at("source"));
        EXPECT_EQ((dir.path() / "models" / "SenseVoiceSmall").string(), parsed.at("directoryPath"));

        // Cancelling while no download runs is no error: the command still answers ok, with a
        // status whose downloadInProgress is false.
        auto const cancelled = platform.invoke("cancel_sensevoice_model_download", "{}");
        ASSERT_TRUE(cancelled.ok) << cancelled.json;
        EXPECT_FALSE(nlohmann::json::parse(cancelled.json).at("downloadInProgress"));

        // Without a library the queue commands refuse with their own action names.
        struct Row
        {
            char const* command;
            char const* payload;
            // Only the part that differs per command. The shared rest of the sentence is appended
            // in the loop, so a change of that wording is made in one place.
            std::string error;
        };
        for (auto const& row : std::vector<Row>{
                 {"transcribe_video", R"({"id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8"})", "识别逐字稿"},
                 {"add_batch_transcription_tasks", R"({"ids":["6ba7b811-9dad-11d1-80b4-00c04fd430c8"]})", "批量识别逐字稿"},
                 {"recognize_ocr_text", R"({"id":"6ba7b811-9dad-11d1-80b4-00c04fd430c8"})", "识别画面字幕"},
                 {"add_batch_ocr_tasks", R"({"ids":["6ba7b811-9dad-11d1-80b4-00c04fd430c8"],"forceOverwrite":false})",
                  "批量识别画面字幕"}})
        {
            // Names the command in a failure message, since the rows share the same two checks.
            SCOPED_TRACE(row.command);
            auto const refused = platform.invoke(row.command, row.payload);
            EXPECT_FALSE(refused.ok);
            // The error crosses the bridge as a JSON string, so dump() adds the quotation marks.
            // For transcribe_video the sentence is 识别逐字稿 followed by 不可用：请先创建或打开一个视频库。
            EXPECT_EQ(nlohmann::json(row.error + "不可用：请先创建或打开一个视频库。").dump(), refused.json);
        }
    }
    std::fclose(output);
}

} // namespace
