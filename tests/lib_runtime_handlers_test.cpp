// The runtime commands as the windows call them through the shell.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "lib.hpp"
#include "platform/headless/headless_platform.hpp"
#include "support/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace
{

class RuntimeHandlersTest : public ::testing::Test
{
  protected:
    RuntimeHandlersTest()
    {
        shell = test_support::make_headless_shell(platform, output, dir.path());
    }
    ~RuntimeHandlersTest() override
    {
        shell.reset();
        std::fclose(output);
    }

    nlohmann::json ok(std::string_view command, std::string args)
    {
        auto const answer = platform.invoke(command, std::move(args));
        EXPECT_TRUE(answer.ok) << answer.json;
        return answer.ok ? nlohmann::json::parse(answer.json) : nlohmann::json();
    }

    std::string refused(std::string_view command, std::string args)
    {
        auto const answer = platform.invoke(command, std::move(args));
        EXPECT_FALSE(answer.ok) << answer.json;
        return answer.ok ? std::string() : nlohmann::json::parse(answer.json).get<std::string>();
    }

    test_support::TempDir dir;
    platform::headless::HeadlessPlatform platform;
    std::FILE* output = std::tmpfile();
    std::unique_ptr<lib::Shell> shell;
};

TEST_F(RuntimeHandlersTest, DeltaAnswersEverySectionAndLightweightLeavesOutVideosAndAssets)
{
    auto const full = ok("get_runtime_state_delta", R"({"cursor":{}})");
    EXPECT_EQ(7u, full.size()); // the cursor and six sections
    EXPECT_TRUE(full.at("videos").is_object());
    EXPECT_EQ(nlohmann::json::parse(R"({"libraryCoverAssetsByTaskId":{}})"), full.at("assets"));
    EXPECT_TRUE(full.at("cursor").at("revision").is_number_unsigned());

    auto const light = ok("get_runtime_state_delta", R"({"cursor":{},"lightweight":true})");
    EXPECT_TRUE(light.at("videos").is_null());
    EXPECT_TRUE(light.at("assets").is_null());
    EXPECT_TRUE(light.at("settings").is_object());
    EXPECT_EQ(full.at("cursor").at("videosToken"), light.at("cursor").at("videosToken"));

    // The same cursor back: only the cursor.
    nlohmann::json request;
    request["cursor"] = full.at("cursor");
    auto const same = ok("get_runtime_state_delta", request.dump());
    EXPECT_TRUE(same.at("tasks").is_null() && same.at("settings").is_null() && same.at("videos").is_null());
}

TEST_F(RuntimeHandlersTest, ArgumentsAreCheckedBeforeTheBodyRuns)
{
    EXPECT_EQ(0u, refused("get_runtime_state_delta", R"({"cursor":null})").find("invalid args `cursor`"));
    EXPECT_EQ(0u,
              refused("get_runtime_state_delta", R"({"cursor":{"revision":"1"}})")
                  .find("invalid args `cursor` for command `get_runtime_state_delta`: invalid type"));
    EXPECT_EQ(0u,
              refused("get_runtime_video_page", R"({"token":"t","offset":-1,"limit":1})")
                  .find("invalid args `offset`"));
    EXPECT_EQ("视频列表已更新，请重新加载",
              refused("get_runtime_video_page", R"({"token":"stale","offset":0,"limit":1})"));
}

TEST_F(RuntimeHandlersTest, VideoPageAndOverviewAnswerTheirRecords)
{
    auto const delta = ok("get_runtime_state_delta", R"({"cursor":{}})");
    nlohmann::json request{{"token", delta.at("cursor").at("videosToken")}, {"offset", 3}, {"limit", 0}};
    auto const page = ok("get_runtime_video_page", request.dump());
    EXPECT_EQ(5u, page.size());
    EXPECT_TRUE(page.at("items").empty());
    EXPECT_EQ(0u, page.at("offset"));
    EXPECT_EQ(0u, page.at("total"));
    EXPECT_EQ(delta.at("cursor").at("revision"), page.at("revision"));

    auto const overview = ok("get_runtime_task_overview", "{}");
    EXPECT_EQ(
        nlohmann::json::parse(
            R"({"downloading":0,"transcribing":0,"ocr":0,"failed":0,"pending":0,"completedToday":0,"suggestions":[]})"),
        overview);
}

TEST_F(RuntimeHandlersTest, EverySaveRaisesANewerRevisionThanTheLastDelta)
{
    auto const before = ok("get_runtime_state_delta", R"({"cursor":{}})");
    auto const saved = platform.invoke("update_settings_patch", R"({"patch":{}})");
    ASSERT_TRUE(saved.ok) << saved.json;
    std::optional<std::uint64_t> event_revision;
    for (auto const& event : platform.events())
    {
        if (event.name == "movuna-runtime-state-changed")
        {
            event_revision = nlohmann::json::parse(event.payload_json).at("revision").get<std::uint64_t>();
        }
    }
    ASSERT_TRUE(event_revision) << "the save raised no event";
    EXPECT_GT(*event_revision, before.at("cursor").at("revision").get<std::uint64_t>());
    auto const after = ok("get_runtime_state_delta", R"({"cursor":{}})");
    EXPECT_GT(after.at("cursor").at("revision").get<std::uint64_t>(), *event_revision);
}

} // namespace
