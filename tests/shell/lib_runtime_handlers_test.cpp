// The runtime commands as the windows call them through the shell.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "platform/headless/headless_platform.hpp"
#include "runtime/system_monitor.hpp"
#include "shell/lib.hpp"
#include "support/fixed_clock.hpp"
#include "support/headless_shell.hpp"
#include "support/library_store.hpp"
#include "support/temp_dir.hpp"

namespace
{

class RuntimeHandlersTest : public ::testing::Test
{
  protected:
    // The members are initialized before this body runs, so the platform, the output file and the
    // temporary folder exist when the shell is built on them.
    RuntimeHandlersTest()
    {
        shell = test_support::make_headless_shell(platform, output, dir.path());
    }
    ~RuntimeHandlersTest() override
    {
        // The shell goes first because it was given the output file; left to the member
        // destructors, it would outlive the fclose below.
        shell.reset();
        std::fclose(output);
    }

    // Returns the parsed answer. A refusal is recorded as a failure and gives a JSON null, on
    // which a later at() throws, so the test cannot go on with made-up data.
    nlohmann::json ok(std::string_view command, std::string args)
    {
        auto const answer = platform.invoke(command, std::move(args));
        EXPECT_TRUE(answer.ok) << answer.json;
        return answer.ok ? nlohmann::json::parse(answer.json) : nlohmann::json();
    }

    // The counterpart of ok: an error answer is itself a JSON string, so it is parsed once more to
    // get the plain message. An unexpected success gives an empty string.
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
    // An empty cursor knows no section's token, so nothing counts as unchanged and all sections
    // are sent.
    auto const full = ok("get_runtime_state_delta", R"({"cursor":{}})");
    EXPECT_EQ(7u, full.size()); // the cursor and six sections
    EXPECT_TRUE(full.at("videos").is_object());
    EXPECT_EQ(nlohmann::json::parse(R"({"libraryCoverAssetsByTaskId":{}})"), full.at("assets"));
    EXPECT_TRUE(full.at("cursor").at("revision").is_number_unsigned());

    // The lightweight answer sets the two large sections to null but still carries their place in
    // the cursor: the videos token equals the one of the full answer.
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
    // Comparing find with 0 checks that the message starts with this text; the rest of the wording
    // is left open.
    EXPECT_EQ(0u, refused("get_runtime_state_delta", R"({"cursor":null})").find("invalid args `cursor`"));
    EXPECT_EQ(0u,
              refused("get_runtime_state_delta", R"({"cursor":{"revision":"1"}})")
                  .find("invalid args `cursor` for command `get_runtime_state_delta`: invalid type"));
    EXPECT_EQ(0u,
              refused("get_runtime_video_page", R"({"token":"t","offset":-1,"limit":1})")
                  .find("invalid args `offset`"));
    // These arguments decode, so the body runs and refuses the token itself. That is why the whole
    // message is compared and has no "invalid args" prefix.
    EXPECT_EQ("视频列表已更新，请重新加载",
              refused("get_runtime_video_page", R"({"token":"stale","offset":0,"limit":1})"));
}

TEST_F(RuntimeHandlersTest, VideoPageAndOverviewAnswerTheirRecords)
{
    auto const delta = ok("get_runtime_state_delta", R"({"cursor":{}})");
    // Offset 3 lies past the end of the empty list. The page answers offset 0 and total 0 instead
    // of repeating the 3, and a limit of 0 is accepted.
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
    // An empty patch changes no setting but still counts as a save, so it has to raise the event
    // and a newer revision.
    auto const saved = platform.invoke("update_settings_patch", R"({"patch":{}})");
    ASSERT_TRUE(saved.ok) << saved.json;
    std::optional<std::uint64_t> event_revision;
    // Later events overwrite earlier ones, so the last revision raised is the one compared.
    for (auto const& event : platform.events())
    {
        if (event.name == "movuna-runtime-state-changed")
        {
            event_revision = nlohmann::json::parse(event.payload_json).at("revision").get<std::uint64_t>();
        }
    }
    ASSERT_TRUE(event_revision) << "the save raised no event";
    // The order must be strict: first delta, then event, then next delta. A page can then tell
    // that the event is newer than what it holds, and that its next request has gone past it.
    EXPECT_GT(*event_revision, before.at("cursor").at("revision").get<std::uint64_t>());
    auto const after = ok("get_runtime_state_delta", R"({"cursor":{}})");
    EXPECT_GT(after.at("cursor").at("revision").get<std::uint64_t>(), *event_revision);
}

// The shell builds the cache entry of the state on disk while the window loads: the first delta is then
// answered from it, with nothing read again.
TEST(RuntimeStateWarmup, TheFirstDeltaIsServedFromTheEntryBuiltAtStart)
{
    test_support::TempDir dir;
    test_support::FixedClock clock{1'700'000'000};
    {
        // The writer lives in its own block, so it is gone before the shell opens the same state.
        // It is given the parent folder and the shell the data folder below it, and both must lead
        // to data/state.json.
        auto writer = test_support::make_state_store(dir.path(), clock);
        auto s = state::AppState::defaults(clock);
        state::VideoItem v;
        v.id = uuid::new_v4();
        v.file_name = "预热.mp4";
        s.videos.push_back(v);
        ASSERT_TRUE(writer->save_state(s).has_value());
    }
    platform::headless::HeadlessPlatform platform;
    std::FILE* output = std::tmpfile();
    auto shell = test_support::make_headless_shell(platform, output, dir.path() / "data");
    // Without this wait the delta below could come before the entry is built and would then go to
    // the failing reader.
    shell->wait_for_state_warmup();

    int reads = 0;
    // The source names the real state file, so it matches the entry built at start, but its reader
    // counts and fails: a second read would show both as an error and as a count above 0.
    system_monitor::StateSource const counting{[&dir]() -> Result<std::filesystem::path>
                                               { return dir.path() / "data" / "state.json"; },
                                               [&reads]() -> Result<state::AppState>
                                               {
                                                   ++reads;
                                                   return make_error(ErrorKind::Io, "不应再读");
                                               }};
    auto const delta = system_monitor::cached_runtime_state_delta(counting, {});
    ASSERT_TRUE(delta.has_value()) << delta.error().message;
    EXPECT_EQ(0, reads);
    ASSERT_TRUE(delta->videos);
    ASSERT_EQ(1u, delta->videos->items.size());
    EXPECT_EQ("预热.mp4", delta->videos->items[0].file_name);

    auto const answer = platform.invoke("get_runtime_state_delta", R"({"cursor":{}})");
    ASSERT_TRUE(answer.ok) << answer.json;
    // The command must give the same revision as the direct call, which shows that both answer
    // from one entry.
    EXPECT_EQ(delta->cursor.revision, nlohmann::json::parse(answer.json).at("cursor").at("revision"));
    shell.reset();
    std::fclose(output);
}

} // namespace

TEST_F(RuntimeHandlersTest, MonitorCommandsAnswerTheirRecords)
{
    auto const center = ok("get_runtime_activity_center_snapshot", "{}");
    std::vector<std::string> keys;
    for (auto it = center.begin(); it != center.end(); ++it)
    {
        keys.push_back(it.key());
    }
    // nlohmann sorts keys; the order on the wire is checked by the record's own test.
    EXPECT_EQ((std::vector<std::string>{"activities", "header", "overview", "resourceIndicators", "resources", "sampledAt"}), keys);
    EXPECT_EQ("空闲", center.at("header").at("statusText"));
    // The equal times show that the snapshot and its resources come from one sample, not from two
    // taken one after the other.
    EXPECT_EQ(center.at("sampledAt"), center.at("resources").at("sampledAt"));
    EXPECT_TRUE(center.at("resources").at("memoryBytes").get<std::uint64_t>() > 0);

    EXPECT_EQ(nlohmann::json::array(), ok("get_ephemeral_runtime_activities", "{}"));
    auto const sample = ok("get_runtime_resource_snapshot", "{}");
    EXPECT_EQ(5u, sample.size());
    // Measured values differ from run to run, so the tests ask no more than that they are above
    // zero.
    EXPECT_GT(sample.at("threadCount").get<std::uint32_t>(), 0u);

    auto const yuanbao = ok("get_wechat_yuanbao_status", "{}");
    EXPECT_EQ("尚未检查腾讯元宝登录状态", yuanbao.at("statusText"));
    EXPECT_TRUE(yuanbao.at("readDurationSeconds").is_null());
}

TEST_F(RuntimeHandlersTest, ActivityActionsAreDecodedBeforeTheyRun)
{
    // An unknown action and a known one in the wrong case both fail while the arguments are
    // decoded. The id "x" is invalid as well, but it is not reached until the action decodes, as
    // in the third call.
    EXPECT_EQ(0u, refused("perform_runtime_activity_action", R"({"activityId":"x","action":"stop"})")
                      .find("invalid args `action`"));
    EXPECT_EQ(0u, refused("perform_runtime_activity_action", R"({"activityId":"x","action":"Pause"})")
                      .find("invalid args `action`"));
    EXPECT_EQ("运行任务标识无效", refused("perform_runtime_activity_action", R"({"activityId":"x","action":"copyLog"})"));
    // Here the "ai:" prefix makes the id valid, so the refusal is about the request that does not
    // exist.
    EXPECT_EQ("AI 请求已经结束或不存在",
              refused("perform_runtime_activity_action", R"({"activityId":"ai:none","action":"cancel"})"));
    // Registers a request without running one; its activity id is "ai:" followed by the request
    // id, here "ai:req-7".
    shell->ai_transcript_runtime().begin("req-7", "AI 改写");
    auto const copied = ok("perform_runtime_activity_action", R"({"activityId":"ai:req-7","action":"copyLog"})");
    EXPECT_EQ(nlohmann::json::parse(R"({"activityId":"ai:req-7","action":"copyLog","message":"已准备脱敏任务日志",
        "copyText":"类型：AI 文稿\n状态：进行中\n任务：AI 改写\n消息：正在生成 AI 文稿"})"),
              copied);
    auto const rows = ok("get_ephemeral_runtime_activities", "{}");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("ai:req-7", rows[0].at("id"));
}

namespace
{

TEST_F(RuntimeHandlersTest, YuanbaoLoginCommands)
{
    EXPECT_EQ(nlohmann::json::parse(R"({"statusText":"尚未检查腾讯元宝登录状态","hasWebsiteSession":false,
        "isChecking":false,"browserLabel":"","readDurationSeconds":null,"verifiedByRealLink":false})"),
              ok("get_wechat_yuanbao_status", "{}"));

    // A cookies.txt holding a Yuanbao cookie: the check finds it at once.
    test_support::write_file(dir / "cookies.txt", ".yuanbao.tencent.com\tTRUE\t/\tTRUE\t0\tsid\tsecret-value\n");
    nlohmann::json patch;
    patch["patch"]["downloadCookiesFile"] = (dir / "cookies.txt").string();
    // The login check takes the cookie file from the saved settings, so the patch has to come
    // before it.
    ok("update_settings_patch", patch.dump());
    auto const checked = ok("check_wechat_yuanbao_login_status", "{}");
    EXPECT_EQ(true, checked.at("hasWebsiteSession"));
    EXPECT_EQ("cookies.txt", checked.at("browserLabel"));
    // Searches the whole answer, so the cookie's value may not appear in any field.
    EXPECT_EQ(std::string::npos, checked.dump().find("secret-value"));

    // Opening the login page forgets the session; a failing opener changes nothing.
    platform.recording_opener().fail_with("没有浏览器");
    EXPECT_EQ("无法打开目标：没有浏览器", refused("open_wechat_yuanbao_login", "{}"));
    // Equality with the earlier status shows that the session is forgotten after the opener has
    // succeeded, not before it is tried.
    EXPECT_EQ(checked, ok("get_wechat_yuanbao_status", "{}"));
    platform.recording_opener().fail_with(std::nullopt);
    auto const opened = ok("open_wechat_yuanbao_login", "{}");
    EXPECT_EQ("已在默认浏览器打开腾讯元宝；登录后请点“检查登录状态”", opened.at("statusText"));
    EXPECT_EQ(false, opened.at("hasWebsiteSession"));
    auto const calls = platform.recording_opener().calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ((platform::headless::OpenerCall{"open_url", "https://yuanbao.tencent.com/"}), calls.back());

    EXPECT_EQ(nlohmann::json(nullptr), ok("open_douyin_login_page", "{}"));
    EXPECT_EQ((platform::headless::OpenerCall{"open_url", "https://www.douyin.com/"}), platform.recording_opener().calls().back());
    platform.recording_opener().fail_with("坏了");
    // The same opener error gets a different prefix here than in the Yuanbao command, because the
    // message names the page that could not be opened.
    EXPECT_EQ("无法打开 B站登录页：坏了", refused("open_bilibili_login_page", "{}"));
}

} // namespace
